// One stream connection (internal to the transport area).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pki/handles.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::takproto {
struct StreamMessage;
}
namespace kelb::xmltree {
class Node;
}

namespace kelb::server {

class ByteStream;

// Lives on one loop of the runtime (the one its socket belongs to); every
// coroutine of it runs there, one at a time, so its state needs no lock.
class StreamConn : public std::enable_shared_from_this<StreamConn>, public Runtime::LoopTask {
 public:
  StreamConn(StreamService& svc, boost::asio::ip::tcp::socket sock, std::size_t loop, std::string kind,
             std::shared_ptr<pki::SslContext> tls, std::shared_ptr<const StreamInput> in = nullptr);
  // Over a stream some other transport made (its handshake already made when
  // it has one), on the loop of executor ex, numbered loop.
  StreamConn(StreamService& svc, std::unique_ptr<ByteStream> stream, boost::asio::any_io_executor ex,
             std::size_t loop, std::string remote, std::string kind,
             std::shared_ptr<const StreamInput> in = nullptr);
  ~StreamConn();

  boost::asio::awaitable<void> run();
  // From any thread: the writer looks at the queue again. Wakes from other
  // loops arrive in one batch per loop (Runtime::Hand).
  void wake();
  void closeAsync();
  const boost::asio::any_io_executor& executor() const { return ex_; }
  void OnLoop() noexcept override;

 private:
  boost::asio::awaitable<void> writer();
  // Writes batch[from, n) packed into TLS records, the first from byte skip on.
  boost::asio::awaitable<bool> writeRecords(const std::vector<MessagePtr>& batch, std::size_t from,
                                            std::size_t n, std::size_t skip);
  boost::asio::awaitable<bool> sendPacked();
  // Writes batch[from, n), the first of them from byte skip on.
  boost::asio::awaitable<bool> writeGathered(const std::vector<MessagePtr>& batch, std::size_t from,
                                             std::size_t n, std::size_t skip);
  // On the loop's flush (see flushQueued): writes what is queued without
  // resuming the writer, which takes over what the socket does not take.
  // Returns the bytes encrypted and written (TLS; 0 for plain TCP).
  std::size_t flushQueued();
  std::size_t flushRecords();
  void relist();
  // The loop's flush of every listed connection. Posted, it first lets the
  // handlers queued behind it run once (the reads of the reactor's last
  // wait), so that what they publish goes out with it.
  static void flushLoop();
  boost::asio::awaitable<void> watchdog();
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<bool> certificateIdentity();
  bool admit(const std::shared_ptr<const Config>& cfg);
  void afterAdmission(const std::shared_ptr<const Config>& cfg);
  bool onMessage(takproto::StreamMessage& m, const std::shared_ptr<const Config>& cfg);
  // The sign-in that onMessage set aside, checked on the blocking pool.
  boost::asio::awaitable<bool> signIn(const std::shared_ptr<const Config>& cfg);
  // A whole frame whose body does not decode: counted and logged, skipped.
  void skipFrame(const Error& err, std::size_t bytes);
  bool badInput(const Error& err);
  void closeNow();
  void setDeadline(std::chrono::milliseconds d, const char* phase);

  StreamService& svc_;
  const std::string kind_;
  boost::asio::any_io_executor ex_;  // the connection's loop
  const std::size_t loop_;
  std::unique_ptr<ByteStream> sock_;
  std::string remote_, host_;
  boost::asio::steady_timer wakeTimer_, dog_;
  bool woken_ = false;
  // The writer waits for a wake-up with nothing in hand: a flush of the loop
  // may write for it.
  bool parked_ = false;
  bool listed_ = false;  // on its loop's flush list
  // Taken by a flush but not (all) taken by the socket: the writer sends
  // pend_[pendFrom_...) first, the first of them from byte pendSkip_ on.
  std::vector<MessagePtr> pend_;
  std::size_t pendFrom_ = 0, pendSkip_ = 0;
  // TLS: a packed record the socket did not take, sent before pend_. Empty
  // whenever the socket has room: an idle connection holds no record.
  std::string slow_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  const char* phase_ = "";
  std::chrono::milliseconds idle_{600000};
  IdentityPtr ident_;
  ClientPtr client_;
  std::unique_ptr<xmltree::Node> pendingAuth_;
  // Counts the connection among the unfinished ones until it is admitted.
  PendingGate::Ticket unfinished_;
  // Set for a connection of an input (StreamService::acceptLoop).
  const std::shared_ptr<const StreamInput> in_;
};

}  // namespace kelb::server
