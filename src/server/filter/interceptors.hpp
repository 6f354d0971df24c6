// Interceptors: outside programs (as a rule server plugins) attached over a
// WebSocket that see matching events before they are routed and let them
// pass, drop them or replace them. A publisher never waits on a thread: each
// question is a request id with a timer on the server's io_context, and the
// message is routed when the verdict or the timer fires.
//
//   InterceptorSet set(io, log);
//   // the route, once the WebSocket is open:
//   auto ic = set.Attach("plugin-x", {"a-f-*"}, 250ms, conn, "a-f-*");
//   conn reads: ic->OnMessage(payload) ...; at the end set.Detach(ic);
//   // the message filter:
//   if (set.Wants(*m)) set.Run(m, [](bool keep) { ... });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/hub/message.hpp"
#include "server/hub/queue.hpp"
#include "server/frame/log.hpp"

namespace boost::asio {
class io_context;
}

namespace kelb::server {

// The socket of one interceptor, as the message filter uses it. The
// WebSocket layer implements it; the tests drive one in process.
class InterceptConn {
 public:
  virtual ~InterceptConn() = default;
  // Writes one text message; done(false) when the write failed or did not
  // finish within deadline. done may run on any thread, also before return.
  virtual void WriteText(std::string text, std::chrono::milliseconds deadline,
                         std::function<void(bool ok)> done) = 0;
  // Closes the socket at once; later calls do nothing.
  virtual void CloseNow() = 0;
};

struct InterceptVerdict {
  std::uint64_t id = 0;
  std::string action;
  std::string xml;
};
// {"id": n, "action": "...", "xml": "..."}; none for anything else.
std::optional<InterceptVerdict> parseVerdict(std::string_view text);

class Interceptor : public std::enable_shared_from_this<Interceptor> {
 public:
  Interceptor(boost::asio::io_context& io, std::string name, std::vector<std::string> types,
              std::chrono::milliseconds timeout, std::shared_ptr<InterceptConn> conn);
  ~Interceptor();

  const std::string name;
  const std::vector<std::string> types;  // empty: every type
  const std::chrono::milliseconds timeout;

  bool Dead() const { return dead_.load(std::memory_order_acquire); }
  bool Wants(std::string_view type) const;
  // One message received from the interceptor: a verdict for a waiting
  // request, or ignored.
  void OnMessage(std::string_view payload);
  // Asks about m: done gets the verdict, or none when the write failed or no
  // verdict came within timeout after the write. done runs exactly once.
  void Call(const Message& m, std::function<void(std::optional<InterceptVerdict>)> done);
  // Requests waiting for a verdict.
  std::size_t Pending() const;

 private:
  friend class InterceptorSet;
  struct Waiting;
  void resolve(std::uint64_t id, std::uint64_t gen, std::optional<InterceptVerdict> v);
  void arm(const std::shared_ptr<Waiting>& w, std::uint64_t id);

  boost::asio::io_context& io_;
  std::shared_ptr<InterceptConn> conn_;
  std::atomic<bool> dead_{false};
  std::atomic<std::uint64_t> next_{0};
  mutable std::mutex pmu_;
  std::map<std::uint64_t, std::shared_ptr<Waiting>> pending_;
};

using InterceptorPtr = std::shared_ptr<Interceptor>;
using InterceptorList = std::vector<InterceptorPtr>;

class InterceptorSet {
 public:
  InterceptorSet(boost::asio::io_context& io, Logger log);

  // Appends a new interceptor and logs "message interceptor attached".
  InterceptorPtr Attach(std::string name, std::vector<std::string> types, std::chrono::milliseconds timeout,
                        std::shared_ptr<InterceptConn> conn, std::string_view rawTypes);
  // Logs "message interceptor detached", removes it and closes its socket.
  void Detach(const InterceptorPtr& ic);
  // The interceptors in the order they attached; a snapshot never changed.
  std::shared_ptr<const InterceptorList> active() const { return list_.load(); }

  // Whether Run would ask anyone: an event that is no control event, from a
  // source that is not a cluster node, and a live interceptor for its type.
  bool Wants(const Message& m) const;
  // Asks the interceptors one after the other; done(false) drops the
  // message, done(true) lets it pass (its event possibly replaced).
  void Run(const MessagePtr& m, std::function<void(bool keep)> done);

  std::atomic<std::uint64_t> Asked{0}, Dropped{0}, Replaced{0}, NoVerdict{0};

 private:
  void ask(const MessagePtr& m, std::shared_ptr<const InterceptorList> list, std::size_t from,
           std::function<void(bool)> done);

  boost::asio::io_context& io_;
  Logger log_;
  std::mutex mu_;  // serialises Attach and Detach; readers take the snapshot
  AtomicShared<const InterceptorList> list_;
  std::atomic<bool> any_{false};
};

}  // namespace kelb::server
