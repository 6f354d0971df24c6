// What the stream, WebSocket and UDP attempts of a peer link share (internal
// to the federation area): the state of one attempt on its executor, the
// wake-up of its writer, and the joining of its hub client.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/hub/queue.hpp"

namespace kelb::server {

// One attempt: its tasks run on ex and end on the first error (the link
// task waits for it on done). Every member is used on ex only.
struct LinkAttempt : std::enable_shared_from_this<LinkAttempt> {
  explicit LinkAttempt(boost::asio::any_io_executor ex) : ex(ex), done(ex), wake(ex) {}
  boost::asio::any_io_executor ex;
  boost::asio::steady_timer done;  // cancelled by the first error
  boost::asio::steady_timer wake;  // the writer's wait, cancelled by new messages
  std::optional<Error> first;
  bool woken = false;
  ClientPtr client;
  // Closes the connection at once; pending reads and writes end.
  std::function<void()> closeConn;

  // The first error wins; the writer is woken to see it.
  void fail(Error e);
  // fail from any thread, on ex.
  void failLater(Error e);
  // Waits for the first error and returns it.
  boost::asio::awaitable<Error> firstError();
};

// The writer's wake-up, installed as the client's queue sink.
class AttemptWaker final : public QueueSink {
 public:
  explicit AttemptWaker(std::weak_ptr<LinkAttempt> a) : a_(std::move(a)) {}
  void Wake() noexcept override;

 private:
  std::weak_ptr<LinkAttempt> a_;
};

// The attempt's hub client while the connection stands: made, added to the
// hub and set as the link's client by Join; removed and cleared, then the
// connection closed, when it goes.
class JoinedClient {
 public:
  JoinedClient(PeerManager& m, PeerLinkPtr l, std::shared_ptr<LinkAttempt> a)
      : m_(m), l_(std::move(l)), a_(std::move(a)) {}
  ~JoinedClient();
  JoinedClient(const JoinedClient&) = delete;
  JoinedClient& operator=(const JoinedClient&) = delete;
  // The end of the link's life or the hub closing the client ends the attempt.
  Status Join(std::string remote);

 private:
  PeerManager& m_;
  PeerLinkPtr l_;
  std::shared_ptr<LinkAttempt> a_;
  bool added_ = false;
  bool watching_ = false;
  StopSignal::Id lifeId_ = 0;
};

}  // namespace kelb::server
