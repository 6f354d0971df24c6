// Missions on the server's parts: the store in its place of the store
// table, the minute sync of the cached item events, the mission token
// check of the HTTP frame and the mission endpoints.
#include "server/config.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/directory.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"
#include "server/missions/token.hpp"

namespace kelb::server {

Status Server::openMissions() {
  auto m = Missions::OpenMissions(dataDir_, {.log = [this](std::string_view msg) {
                                    log_.Warn("mission store notice", {{"err", msg}});
                                  }});
  if (!m) return std::unexpected(m.error());
  missions_ = std::move(*m);
  missions_->SetMaxRecordBytes(
      [this] { return static_cast<size_t>(Config()->missionPolicy.maxRecordMB) << 20; });
  subs_->minute.push_back([](Server& s) {
    if (!s.missions_) return;
    if (auto st = s.missions_->SyncCoT(); !st)
      s.log_.Warn("store sync failed", {{"store", "mission-cot"}, {"err", st.error()}});
  });
  return Ok();
}

void Server::closeMissions() {
  if (!missions_) return;
  if (auto st = missions_->Close(); !st)
    log_.Warn("store close failed", {{"store", "missions"}, {"err", st.error()}});
}

bool Server::isMissionToken(std::string_view token) const {
  return Keys().set && kelb::server::isMissionToken(Keys().mission, token);
}

void Server::missionRoutes(RouteTable& t) {
  if (!missions_) return;
  MissionsDeps d;
  d.store = missions_.get();
  d.files = [this] { return res_.get(); };
  d.config = [this] { return Config(); };
  kelb::server::Directory* dir = dir_.get();
  d.mask = [dir](const std::vector<std::string>& names) { return dir->Mask(names); };
  d.groupExists = [dir](std::string_view name) { return dir->Group(name).has_value(); };
  d.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  HttpFrame* frame = http_.get();
  d.guard = [frame](Request& r, Response& w) { return frame->guard(Access::Client, r, w); };
  d.envelope = [frame](std::string_view type, boost::json::value data) {
    return frame->envelope(type, std::move(data));
  };
  d.unknown = [frame](Response& w, const Request& r) { frame->martiUnknown(w, r); };
  if (Keys().set) d.tokenKey = Keys().mission;
  kelb::server::Hub* hub = hub_.get();
  d.broadcast = [hub](const MessagePtr& m) { hub->broadcast(m); };
  d.log = log_;
  MissionAPI::routes(std::make_shared<MissionAPI>(std::move(d)), t);
}

}  // namespace kelb::server
