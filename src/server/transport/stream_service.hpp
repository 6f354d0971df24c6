// The CoT stream listeners (TCP and TLS) and everything that happens on one
// stream connection: connection rate and per-address limits, the TLS
// handshake, the identity from a client certificate or an `auth` element,
// registration in the hub, protocol negotiation, replay, then one reader and
// one writer coroutine until the connection ends.
//
// The server object makes one StreamService with its parts and starts one
// accept loop per listener:
//
//   StreamService streams({.rt = &rt, .log = log, .hub = &hub, .dir = &dir,
//                          .config = [&] { return cfg(); }, .pki = pki, ...});
//   auto tls = streams.streamTLSConfig(false);
//   streams.acceptLoop(listener, "tls", *tls);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/admission.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

namespace kelb::pki {
class PKI;
class Certificate;
class SslContext;
}  // namespace kelb::pki
namespace kelb::revocation {
class Checker;
}

namespace kelb::server {

class Runtime;
class Listener;
class StreamConn;
class StopSignal;
struct InputStats;

// What every stream connection of an input carries (the inputs area fills
// it once per start of the input; the connections share it read-only).
struct StreamInput {
  std::shared_ptr<const InputConfig> entry;
  std::shared_ptr<InputStats> stats;
  // Fired when the input stops: its connections close.
  std::shared_ptr<StopSignal> done;
  // Events from outside it are dropped and nothing outside it is delivered;
  // null: no area.
  std::shared_ptr<const GeoFilter> area;
  // The identity of a client that shows no certificate; empty unless the
  // input admits anonymous clients.
  std::function<IdentityPtr()> anonymous;
};

// The unrouted control types: consumed by the stream handling, never routed.
bool unroutedControlType(std::string_view type);

struct StreamDeps {
  Runtime* rt = nullptr;
  Logger log;
  kelb::server::Hub* hub = nullptr;
  kelb::server::Directory* dir = nullptr;
  std::function<std::shared_ptr<const kelb::server::Config>()> config;
  std::shared_ptr<const pki::PKI> pki;
  // CRL and OCSP checks after the handshake; null or off: none.
  revocation::Checker* revocation = nullptr;
  // The server's own UID ("kelb-tak-" + nodeId): sender of its control events
  // and the name of its flow tag.
  std::function<std::string()> serverUID;
  // Called once per stream client after it signed in and the cache was
  // replayed (the repeated messages go out there once that store exists).
  std::function<void(const ClientPtr&)> afterAuth;
  // The identity of a bearer token of unknown origin (the server's own OAuth
  // access token or the outside provider's); tried first when a sign-in's
  // password is shaped like a JSON Web Token. Empty: passwords only.
  std::function<Result<IdentityPtr>(std::string_view)> tokenIdentity;
  // Offers a message to the history queue without waiting (the archive-only
  // inputs); empty: no history.
  std::function<void(const MessagePtr&)> archive;
  // Limits of the admission phases.
  std::chrono::milliseconds handshakeTimeout{20000};
  std::chrono::milliseconds signInTimeout{30000};
};

class StreamService {
 public:
  explicit StreamService(StreamDeps deps);
  ~StreamService();
  StreamService(const StreamService&) = delete;
  StreamService& operator=(const StreamService&) = delete;

  // TLS settings of the CoT stream listeners: TLS 1.2 at least, the server
  // certificate, client certificates verified against the client trust when
  // sent (required with the flag), revoked serials refused in the handshake.
  Result<std::shared_ptr<pki::SslContext>> streamTLSConfig(bool requireClientCert) const;

  // Accepts connections until the listener closes or the server stops, each
  // served on a task of its own (TLS when tls is given). Runs as a task of
  // the server's wait group.
  // With in, every connection belongs to that input (serveStreamInput): it
  // carries the input's name, entry, counters and area, counts its reads
  // after the handshake, signs in by the input's rule instead of
  // allowAnonymous, and closes when the input stops.
  void acceptLoop(std::shared_ptr<Listener> l, std::string kind, std::shared_ptr<pki::SslContext> tls,
                  std::shared_ptr<const StreamInput> in = nullptr);

  // The identity of a verified client certificate, Via "cert".
  Result<IdentityPtr> identityFromCert(const pki::Certificate& cert) const;
  // The stream `auth` element: <auth><cot username=".." password=".."/></auth>;
  // with no user name the password is tried as an API token.
  Result<IdentityPtr> handleAuth(std::string_view remoteHost, const xmltree::Node& auth) const;
  // One event read from an admitted client.
  void handleEvent(const ClientPtr& c, cot::Event ev);
  // Probe routing: true when the event was a probe (handled, not routed).
  bool routeProbe(const ClientPtr& c, const cot::Event& ev);

  // A signed-in hub client for a relay source (not added to the hub): it
  // reads and writes the named groups, via kind, when they name a known
  // group, else it is the anonymous identity in the anonymous group.
  ClientPtr relayClient(std::string kind, std::string name, std::string remote,
                        const std::vector<std::string>& groups) const;
  // Routes an event a relay client received: pings, the unrouted control
  // types, "t-x-takp" types and events with this server's flow tag are
  // dropped; the rest is identified and published under the client's write
  // groups. The sender's address is not used.
  void ingestRelay(const ClientPtr& c, cot::Event ev, std::string_view remote, bool noHistory = false);
  // The archive-only path of an input: the message is never routed; unless
  // it is marked no-history or is a "t-x-" type other than "t-x-d-d" it is
  // offered to the history queue.
  void archiveOnly(const MessagePtr& m) const;

  // The limits of the TLS handshake and of the sign-in; set before the
  // listeners start (tests shorten them).
  void setAdmissionLimits(std::chrono::milliseconds handshake, std::chrono::milliseconds signIn) {
    d_.handshakeTimeout = handshake;
    d_.signInTimeout = signIn;
  }

  // Closes every connection that is still being admitted; admitted ones
  // close with their hub client.
  void CloseAll();

  // The reason of kelb_tak_messages_dropped_total for unreadableFrames.
  static constexpr std::string_view kUnreadableFrames = "unreadable TAK protocol message";

  // Counters for the dashboard and tests.
  struct Stats {
    std::atomic<uint64_t> accepted{0}, refused{0}, handshakeFailed{0}, signInFailed{0}, admitted{0},
        badInput{0};
    // TLS connections closed before their first byte (health checks, port probes).
    std::atomic<uint64_t> closedUnused{0};
    // TAK protocol messages whose frame was whole but whose body did not
    // decode: skipped, the connection kept.
    std::atomic<uint64_t> unreadableFrames{0};
  };
  const Stats& stats() const { return stats_; }

  const StreamDeps& deps() const { return d_; }

  // Internal to the transport area: one accepted connection, served on a task.
  void serveConn(std::shared_ptr<StreamConn> c);
  // A connection refused before it is served; true when the refusal is to
  // be logged (once in ten seconds under a flood).
  bool refusedOne() {
    stats_.refused++;
    return logFlood();
  }
  bool logFlood();

 private:
  friend class StreamConn;
  void track(const std::shared_ptr<StreamConn>& c);
  void untrack(StreamConn* c);
  static boost::asio::awaitable<void> serveTask(StreamService* s, std::shared_ptr<StreamConn> c,
                                                StreamConn* raw);
  void answerProtocol(const ClientPtr& c, const cot::Event& ev);
  void sendTo(const ClientPtr& c, cot::Event ev, bool forceXML, bool switchProto);

  StreamDeps d_;
  Stats stats_;
  // Connections not yet past their handshake and sign-in.
  PendingGate pending_;
  // When a refusal of a flood was last logged (steady clock, ms).
  std::atomic<int64_t> floodLogged_{0};
  std::mutex mu_;
  std::unordered_map<StreamConn*, std::weak_ptr<StreamConn>> live_;
  uint64_t stopId_ = 0;
};

// The announcement of protobuf support, the answer to a protocol request
// and the ping answer, as the stream handling sends them.
cot::Event ProtocolSupportEvent(std::string_view uid);
cot::Event ProtocolResponseEvent(std::string_view uid, bool ok);
cot::Event PongEvent();

}  // namespace kelb::server
