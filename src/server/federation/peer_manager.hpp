// The outgoing links to other servers that the configuration list `peers`
// names: one running link per enabled entry, each one task that connects,
// serves the connection until it ends and reconnects after a growing wait
// (1, 2, 4 ... 64 s; 1 s again after a connection that stood for over a
// minute), and a status row per link.
//
//   PeerManager peers(deps);
//   peers.Reload(cfg->peers);        // at start and after every change
//   for (auto& row : peers.Status()) PeerStatusJSON(row);
//   peers.Stop();                    // at server stop
//
// Locks: the manager's, then a link's, then (inside Status) the hub client's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/federation/peer_config.hpp"
#include "server/federation/peer_frame.hpp"
#include "server/hub/client.hpp"
#include "server/frame/log.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

class Hub;

// The timings of every link, one value so that tests can run them in
// milliseconds.
struct PeerTimings {
  using ms = std::chrono::milliseconds;
  ms ping{30000};         // ping event on stream links
  ms presence{60000};     // presence renewal
  ms wsPing{20000};       // WebSocket ping frame
  ms readIdle{300000};    // nothing received for this long ends the connection
  ms streamWrite{60000};  // one stream write
  ms wsWrite{30000};      // one WebSocket frame
  ms connect{15000};      // stream dial, TLS handshake included
  ms wsDial{20000};       // WebSocket dial, handshakes included
  ms firstWait{1000};     // wait after the first failure
  ms growBelow{60000};    // the wait doubles while below this
  ms longAttempt{60000};  // an attempt longer than this starts the waits again
};

// One running link. The link task writes state, err, since and attempts;
// the connection sets client while it stands. All under mu.
struct PeerLink {
  PeerConfig cfg;
  std::string key;
  StopSignal life;  // fired when the link is removed or the server stops
  StopSignal done;  // fired when the link task has ended
  mutable std::mutex mu;
  std::string state = "starting";
  std::string err;
  std::chrono::system_clock::time_point since;
  std::int64_t attempts = 0;
  // The wait before the next attempt: the one under way while waiting,
  // else the one a failure now would bring.
  std::chrono::milliseconds wait{0};
  ClientPtr client;

  // A change of state or a new failure text moves since to now.
  void set(std::string_view state, std::string_view err);
};
using PeerLinkPtr = std::shared_ptr<PeerLink>;

struct PeerStatus {
  std::string name, url, direction, state, error;
  std::chrono::system_clock::time_point since;
  std::int64_t attempts = 0;
  std::uint64_t rx = 0, tx = 0;
  std::int64_t contacts = 0;
  std::chrono::milliseconds wait{0};  // PeerLink::wait
};

// A status row's time in RFC 3339 form (UTC, nanoseconds where there are any).
std::string statusTime(std::chrono::system_clock::time_point t);

// name, url, direction, state, error (left out when empty), since, attempts,
// rx, tx, contacts.
boost::json::object PeerStatusJSON(const PeerStatus& s);

struct PeerDeps {
  Runtime* rt = nullptr;
  Logger log;
  kelb::server::Hub* hub = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  // The server's signed-in relay client, not yet added (StreamService::relayClient).
  std::function<ClientPtr(std::string kind, std::string name, std::string remote,
                          const std::vector<std::string>& groups)>
      relayClient;
  // Routes an event the link received (StreamService::ingestRelay).
  std::function<void(const ClientPtr&, cot::Event, std::string_view remote)> ingestRelay;
  // The server's version text, for the presence.
  std::string version;
  // The server's stop signal: every link ends with it.
  StopSignal* stop = nullptr;
  // The schemes fed and fed2: one attempt of a federation link, returning
  // when it ends. Empty until the federation links exist.
  using FedConnect = std::function<boost::asio::awaitable<Status>(PeerLinkPtr, PeerTarget)>;
  FedConnect connectFederation, connectFederationV2;
};

class PeerManager : public std::enable_shared_from_this<PeerManager> {
 public:
  explicit PeerManager(PeerDeps deps, PeerTimings t = {});
  ~PeerManager();
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Starts a link for every enabled entry with a URL that has none, ends the
  // links whose entry is gone or changed; does not wait for them.
  void Reload(const std::vector<PeerConfig>& peers);
  // Ends every link; later Reloads start nothing.
  void Stop();
  // One row per running link, in no defined order.
  std::vector<PeerStatus> Status() const;

  const PeerDeps& deps() const { return d_; }
  const PeerTimings& timings() const { return t_; }

  // ---- used by the link protocols
  // This server's UID on links: "kelb-tak-" + nodeId.
  std::string serverUID() const;
  // The relay client of one connection of the link, not yet added: kind
  // "peer", the entry's groups; receive-only with direction "in"; the
  // entry's area (an area that does not parse fails the attempt).
  Result<ClientPtr> newPeerClient(const PeerLink& l, std::string remote);
  // One message received on a link (an XML element, or a TAK protocol
  // message when proto): bad ones are dropped, this server's own presence
  // too, everything else is routed.
  void peerFrame(const ClientPtr& c, bool proto, std::string_view bytes);
  // The flow-tagged XML of a message, appended to out.
  void appendOutbound(std::string& out, const MessagePtr& m);
  OutboundCache& outboundCache() { return *out_; }
  // The largest message a link reads.
  std::int64_t maxMessage() const;

 private:
  boost::asio::awaitable<void> run(PeerLinkPtr l);
  boost::asio::awaitable<kelb::Status> connect(PeerLinkPtr l);
  boost::asio::awaitable<kelb::Status> connectStream(PeerLinkPtr l, PeerTarget t);
  boost::asio::awaitable<kelb::Status> connectWS(PeerLinkPtr l, PeerTarget t);
  boost::asio::awaitable<kelb::Status> connectUDP(PeerLinkPtr l, PeerTarget t);
  void warnClearCredentials(const PeerLink& l) const;

  PeerDeps d_;
  PeerTimings t_;
  std::unique_ptr<OutboundCache> out_;
  mutable std::mutex mu_;
  std::map<std::string, PeerLinkPtr> links_;
  bool stopped_ = false;
};

}  // namespace kelb::server
