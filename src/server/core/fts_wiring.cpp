// The FreeTAKServer-compatible API of the API port over the server's hub,
// directory and stores.
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/client.hpp"
#include "server/identity/directory.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"

namespace kelb::server {

// Fills one dependency set for the API port and hands it to ftsRoutes, which turns it into a route
// table. The hub and the directory are taken as pointers right away and so must exist before the
// call. Nearly everything else is asked for through a callback at the time of use, so a store or
// peer set that is made later is still found, and a null result has to be expected where an
// accessor can return one.
std::shared_ptr<RouteTable> Server::FTSRoutes() {
  auto d = std::make_shared<FtsDeps>();
  d->hub = hub_.get();
  d->dir = dir_.get();
  d->config = [this] { return Config(); };
  d->apiClient = [this] { return apiClient(); };
  d->serverUID = [this] { return UID(); };
  d->repeated = [this] { return RepeatedMessages(); };
  d->videos = [this] { return VideoFeeds(); };
  d->log = log_;
  d->dashboard = [this] { return &DashboardAPI(); };
  d->devices = [this] { return DeviceRegister(); };
  d->files = [this] { return filesDeps(); };
  d->missions = [this] { return MissionStore(); };
  d->missionApi = [this]() -> MissionAPI* { return missionApi_.get(); };
  d->excheck = [this] { return excheck_; };
  d->peers = [this] { return Peers(); };
  d->federation = [this]() -> kelb::server::Federation* { return fed_.get(); };
  d->updateConfig = [this](const std::function<Status(kelb::server::Config&)>& edit) { return UpdateConfig(edit); };
  d->reloadPeers = [this] { reloadPeers(); };
  return ftsRoutes(std::move(d));
}

}  // namespace kelb::server
