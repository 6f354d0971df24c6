// What the RTSP and RTMP servers share around their connections: the
// accept loop with its connection limit, tasks counted in a server's own
// wait group, and the access decision taken off the network threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/error.hpp"
#include "media/rtsp_server.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media {

// A task counted in the server's own wait group, which its Close waits for.
boost::asio::awaitable<void> counted(boost::asio::awaitable<void> task, server::TaskGroup::Token tok);

// Accepts until the acceptor is closed, each socket on the next loop, and
// hands it over with that loop's index. While maxConns (when above 0)
// connections are open, a new one is closed at once.
boost::asio::awaitable<void> acceptEach(server::Runtime& rt, boost::asio::ip::tcp::acceptor& l,
                                        const std::atomic<std::int64_t>& open, int maxConns,
                                        std::function<void(boost::asio::ip::tcp::socket, std::size_t)> take);

// The listeners and open connections of a server and whether it has been
// closed, under one lock: a connection accepted while Close runs is refused
// (its acceptor closes it) instead of outliving the server. Conn has an
// executor `ex` and a `close()` that runs on it.
template <typename Conn>
class ConnSet {
 public:
  using Acceptor = std::shared_ptr<boost::asio::ip::tcp::acceptor>;

  // Keeps the listener; after Close it is closed and ErrServerClosed returned.
  Status AddListener(const Acceptor& l) {
    std::lock_guard lk(mu_);
    if (closed_) {
      closeOnLoop(l);
      return Fail(ErrServerClosed);
    }
    lns_.push_back(l);
    return Ok();
  }
  // False after Close.
  bool Add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    conns_.insert(c);
    return true;
  }
  void Remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Marks the set closed and closes every listener and connection, each on
  // its own loop, where its operations run.
  void CloseAll() {
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<Acceptor> lns;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      conns.assign(conns_.begin(), conns_.end());
      lns = lns_;
    }
    for (auto& l : lns) closeOnLoop(l);
    for (auto& c : conns) boost::asio::post(c->ex, [c] { c->close(); });
  }

 private:
  // A listener is closed on its own loop. Closed from another thread, the
  // kernel may still be polling it for that loop's epoll wait, which then
  // holds the last reference: the socket keeps listening, its port taken,
  // until the loop next wakes, which on an idle server may be never.
  static void closeOnLoop(const Acceptor& l) {
    boost::asio::post(l->get_executor(), [l] {
      boost::system::error_code ec;
      l->close(ec);
    });
  }

  mutable std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool closed_ = false;
  std::vector<Acceptor> lns_;
};

// The access decision on the blocking pool, since it may hash a password:
// the connection waits without holding its network thread.
boost::asio::awaitable<Result<std::string>> authorize(server::Runtime& rt, const AuthFunc& auth,
                                                      std::string user, std::string password, bool publish,
                                                      std::string path, std::string remote);

}  // namespace kelb::media
