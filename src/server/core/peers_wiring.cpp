// The outgoing links to other servers: the manager made at the start step
// "peers" from the configuration in force, reloaded after changes, stopped
// first when the server stops.
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server {

// Makes the manager of outgoing links, publishes it for Peers() and hands it the configured peers.
// Later configuration changes reach it through reloadPeers(), which does nothing before the
// manager exists and startRan_ is set. SetPeerTimings() has an effect only if called before
// startPeers(), which copies the timings once.
Status Server::startPeers() {
  PeerDeps d;
  d.rt = rt_.get();
  d.log = log_;
  d.hub = hub_.get();
  d.config = [this] { return Config(); };
  d.relayClient = [this](std::string kind, std::string name, std::string remote,
                         const std::vector<std::string>& groups) {
    return relayClient(std::move(kind), std::move(name), std::move(remote), groups);
  };
  d.ingestRelay = [this](const ClientPtr& c, cot::Event ev, std::string_view remote) {
    ingestRelay(c, std::move(ev), remote);
  };
  d.version = version_;
  d.stop = &rt_->stop();
  // The capture copies fed_ now, so it must be set before this step; a later change of the member
  // would not be seen.
  d.connectFederation = [f = fed_](PeerLinkPtr l, PeerTarget t) {
    return f->connectFederation(std::move(l), std::move(t));
  };
  d.connectFederationV2 = [f = fed_](PeerLinkPtr l, PeerTarget t) {
    return f->connectFederationV2(std::move(l), std::move(t));
  };
  PeerTimings t = peerTimings_ ? *peerTimings_ : PeerTimings{};
  auto m = std::make_shared<PeerManager>(std::move(d), t);
  {
    // The lock covers only the assignment, so Peers() does not have to wait for the reload below.
    std::lock_guard lk(lmu_);
    peers_ = m;
  }
  // Registered before the first Reload(), so any link that call opens already has its stop in
  // place.
  track([m] { m->Stop(); });
  m->Reload(Config()->peers);
  return Ok();
}

void Server::reloadPeers() {
  auto m = Peers();
  if (!m || !startRan_) return;
  m->Reload(Config()->peers);
}

std::shared_ptr<PeerManager> Server::Peers() const {
  std::lock_guard lk(lmu_);
  return peers_;
}

void Server::SetPeerTimings(const PeerTimings& t) {
  peerTimings_ = std::make_shared<PeerTimings>(t);
}

}  // namespace kelb::server
