// Federation version 2, the incoming side: the gRPC service
// "com.atakmap.FederatedChannel" on `ports.federationV2`, the dispatcher of
// its methods, and the sessions that bind every concurrent stream of one
// federate (one leaf certificate) to one hub client.
//
// Locks: mu_ guards the session table and the mutable fields of every
// session; it is never held while a stream waits or while the hub is
// called, except for the creation of a session (so that two first streams
// of one federate make one session).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pki/cert.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/hub/client.hpp"
#include "takproto/fed.hpp"

namespace kelb::grpcx {
class H2Call;
class ServerStream;
}  // namespace kelb::grpcx

namespace kelb::server {

// The gRPC path prefix of the federation service's methods.
inline constexpr std::string_view kFederatedChannel = "/com.atakmap.FederatedChannel/";
// What a federation v2 port answers a caller that does not speak gRPC.
inline constexpr std::string_view kOnlyGRPC = "this port only accepts TAK federation v2 (gRPC) connections";

class Federation;

// The ROL messages waiting for one federate: filled without waiting by the
// fan-out, drained by the federate's "ClientROLStream".
class RolQueue {
 public:
  // Besides the messages, the bytes of the payloads they hold are bounded
  // (one message is always taken into an empty queue).
  explicit RolQueue(std::size_t cap = 256, std::size_t maxBytes = std::size_t{64} << 20)
      : cap_(cap), maxBytes_(maxBytes) {}
  // False (the message dropped) when full or closed.
  bool TryPut(takproto::ROL r);
  std::optional<takproto::ROL> Take();
  // Run (from any thread, without the lock) after each put.
  void SetWaker(std::function<void()> fn);
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<takproto::ROL> q_;
  std::size_t cap_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  std::function<void()> waker_;
};

struct Fig2Session {
  std::string key, name, remote;
  ClientPtr c;
  std::chrono::system_clock::time_point since;
  std::atomic<bool> ended{false};
  // Under Fig2Server's mu_.
  int refs = 0;
  std::vector<std::string> groups;
  std::shared_ptr<grpcx::H2Call> evStream;
  std::string node;
  std::vector<std::weak_ptr<grpcx::H2Call>> streams;
  // The ROL queue (read through rolQueueOf): each ROL stream after the
  // session's first gets a fresh one, and the previous one is closed, which
  // ends the catch-up that was filling it.
  std::shared_ptr<RolQueue> rolOut = std::make_shared<RolQueue>(256);
  std::shared_ptr<grpcx::H2Call> rolStream;
  bool rolOpened = false;
};
using Fig2SessionPtr = std::shared_ptr<Fig2Session>;

// What a connection knows of its federate after the handshake.
struct Fig2Peer {
  std::vector<pki::Certificate> chain;  // verified, leaf first; empty on the token port without one
  std::string remote;
  bool tokenPort = false;  // accepted on the token port
};

// One outgoing version 2 link while it stands (in Federation's fig2Out
// table): what the ROL fan-out needs to reach the peer.
struct Fig2Link {
  ClientPtr c;
  std::vector<std::string> allowed;  // the policy's outbound groups at connect
  bool inOnly = false;
  std::shared_ptr<RolQueue> rolOut = std::make_shared<RolQueue>(256);
  std::atomic<bool> done{false};
  // Set before the link enters Federation's fig2Out table (under its lock)
  // and never written after, so readers of a registered link need no lock.
  std::string node;
};

class Fig2Server : public std::enable_shared_from_this<Fig2Server> {
 public:
  explicit Fig2Server(Federation& f) : f_(f) {}

  // The handler of one HTTP/2 request of the port.
  boost::asio::awaitable<void> serve(std::shared_ptr<const Fig2Peer> peer,
                                     std::shared_ptr<grpcx::H2Call> call);

  std::vector<Fig2SessionPtr> sessionsList() const;
  std::string nodeOf(const Fig2Session& s) const;
  std::vector<std::string> groupsOf(const Fig2Session& s) const;
  // The session's current ROL queue.
  std::shared_ptr<RolQueue> rolQueueOf(const Fig2Session& s) const;

  // The identity this server states about itself.
  takproto::Identity identity() const;

 private:
  Result<Fig2SessionPtr> acquire(const Fig2Peer& peer, const std::shared_ptr<grpcx::H2Call>& call);
  // The live session of that key gains the call (under mu_); null when none.
  Fig2SessionPtr joinSession(const std::string& key, const std::shared_ptr<grpcx::H2Call>& call);
  // The session of a bearer token on the token port.
  Result<Fig2SessionPtr> tokenSession(const Fig2Peer& peer, const std::shared_ptr<grpcx::H2Call>& call,
                                      std::string_view token);
  // A session made for a federate (under mu_): its hub client joined, noted
  // and registered.
  Result<Fig2SessionPtr> newSession(const Fig2Peer& peer, const std::shared_ptr<grpcx::H2Call>& call,
                                    std::string key, std::string name, FederationPolicy p,
                                    const pki::Certificate* leaf, bool token);
  // "GetAuthTokenByX509": a token for a trusted federate certificate.
  boost::asio::awaitable<Status> issueTokenByX509(grpcx::ServerStream& st, const Fig2Peer& peer);
  void release(const Fig2SessionPtr& s, const grpcx::H2Call* call);
  // The hub client closed: the session leaves the table and its streams end.
  void closed(const Fig2SessionPtr& s);
  void teardown(const Fig2SessionPtr& s);
  boost::asio::awaitable<void> noteNode(const Fig2SessionPtr& s, grpcx::ServerStream& st);
  void inbound(const Fig2SessionPtr& s, std::string_view bytes);
  boost::asio::awaitable<Status> streamEvents(grpcx::ServerStream& st, const Fig2SessionPtr& s);
  boost::asio::awaitable<Status> streamROL(grpcx::ServerStream& st, const Fig2SessionPtr& s);
  boost::asio::awaitable<Status> method(const std::string& name, grpcx::ServerStream& st,
                                        const Fig2SessionPtr& s);
  // The status of a session stream interrupted or ended.
  Status ended(const Fig2SessionPtr& s) const;

  Federation& f_;
  mutable std::mutex mu_;
  std::map<std::string, Fig2SessionPtr> sessions_;
};

}  // namespace kelb::server
