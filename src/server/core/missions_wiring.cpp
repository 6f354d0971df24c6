// Missions on the server's parts: the store in its place of the store
// table with the mission area made beside it, the hub's mission hook, the
// minute sync of item events and moves, the expiry step of the clean-up
// job, the mission token check of the HTTP frame and the mission endpoints.
#include "server/config.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hooks.hpp"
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

  MissionsDeps d;
  d.store = missions_.get();
  d.files = [this] { return res_.get(); };
  d.config = [this] { return Config(); };
  kelb::server::Directory* dir = dir_.get();
  d.mask = [dir](const std::vector<std::string>& names) { return dir->Mask(names); };
  d.groupExists = [dir](std::string_view name) { return dir->Group(name).has_value(); };
  d.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  // The HTTP frame is made after the stores; requests come only once it is.
  d.guard = [this](Request& r, Response& w) { return http_->guard(Access::Client, r, w); };
  d.envelope = [this](std::string_view type, boost::json::value data) {
    return http_->envelope(type, std::move(data));
  };
  d.unknown = [this](Response& w, const Request& r) { http_->martiUnknown(w, r); };
  if (Keys().set) d.tokenKey = Keys().mission;
  kelb::server::Hub* hub = hub_.get();
  d.broadcast = [hub](const MessagePtr& msg) { hub->broadcast(msg); };
  d.byUID = [hub](std::string_view uid) { return hub->ByUID(uid); };
  d.post = [this](std::function<void()> fn) { goBlocking("mission worker", std::move(fn)); };
  d.log = log_;
  missionApi_ = std::make_shared<MissionAPI>(std::move(d));

  AddHook(hub_->OnMissions,
          [api = missionApi_](const MessagePtr& msg, const std::vector<std::string>& names) {
            api->onMissionCoT(msg, names);
          });
  subs_->minute.push_back([](Server& s) {
    if (!s.missions_) return;
    s.missionApi_->syncItems();
    if (auto st = s.missions_->SyncCoT(); !st)
      s.log_.Warn("store sync failed", {{"store", "mission-cot"}, {"err", st.error()}});
  });
  subs_->cleanup.push_back([](Server& s) {
    if (s.missionApi_) s.missionApi_->expireMissions();
  });
  return Ok();
}

void Server::closeMissions() {
  if (!missions_) return;
  if (missionApi_) {
    // What the worker still holds, and the moves not yet in the records.
    missionApi_->drainItems();
    missionApi_->syncItems();
    missionApi_->drainItems();
  }
  if (auto st = missions_->Close(); !st)
    log_.Warn("store close failed", {{"store", "missions"}, {"err", st.error()}});
}

bool Server::isMissionToken(std::string_view token) const {
  return Keys().set && kelb::server::isMissionToken(Keys().mission, token);
}

void Server::missionRoutes(RouteTable& t) {
  if (missionApi_) MissionAPI::routes(missionApi_, t);
}

}  // namespace kelb::server
