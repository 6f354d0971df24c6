/*
 * Runs the connection side that media servers share: a loop that accepts sockets, refuses those
 * over a limit and passes the others on, a wrapper that ties a task to a wait group, and a way to
 * run the access callback on the blocking pool. The connection count is only read here, so whoever
 * receives the sockets has to keep it up to date.
 */
#include "media/serve_util.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/frame/admission.hpp"

namespace kelb::media {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The token does its work by being a parameter: it lives in this coroutine's frame, so the group
// counts the task until the frame is destroyed, also when the task ends by an exception.
net::awaitable<void> counted(net::awaitable<void> task, server::TaskGroup::Token tok) {
  co_await std::move(task);
}

net::awaitable<void> acceptEach(server::Runtime& rt, tcp::acceptor& l, const std::atomic<std::int64_t>& open,
                                int maxConns, std::function<void(tcp::socket, std::size_t)> take) {
  for (;;) {
    // Chosen before the accept because the new socket is bound to that loop's executor from the
    // start; take gets the same index.
    std::size_t loop = rt.NextLoop();
    auto [ec, sock] = co_await l.async_accept(rt.Loop(loop), net::as_tuple(net::use_awaitable));
    if (ec) {
      if (!l.is_open() || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      // An error that persists, such as having no free descriptors, would otherwise make the loop
      // spin; it retries after 50 ms.
      net::steady_timer t(l.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    // The descriptors left near the open-file limit are kept for the API.
    if ((maxConns > 0 && open.load() >= maxConns) ||
        server::InDescriptorReserve(sock.native_handle(), server::DescriptorUse::Clients)) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // Runs inline, so the next accept waits until take returns.
    take(std::move(sock), loop);
  }
}

net::awaitable<Result<std::string>> authorize(server::Runtime& rt, const AuthFunc& auth, std::string user,
                                              std::string password, bool publish, std::string path,
                                              std::string remote) {
  // Capturing by reference works because this coroutine stays suspended, with its parameters
  // alive, until the pool has answered. auth itself belongs to the caller and must outlive the
  // wait.
  co_return co_await net::co_spawn(
      rt.blocking().get_executor(),
      [&]() -> net::awaitable<Result<std::string>> { co_return auth(user, password, publish, path, remote); },
      net::use_awaitable);
}

}  // namespace kelb::media
