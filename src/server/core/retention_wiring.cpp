// Retention on the server's parts: the mission archive in its place of the
// store table, the clean-up steps of file expiry and of the archive pass,
// and the job "missionarchive".
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/files/expiry.hpp"
#include "server/files/resources.hpp"
#include "server/missions/archive.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {

Status Server::openArchive() {
  subs_->cleanup.add(CleanupStep::FileExpiry, [](Server& s) {
    if (!s.res_) return;
    ExpiryDeps d;
    d.res = s.res_.get();
    d.log = s.log_;
    Missions* ms = s.missions_.get();
    d.missionHashes = [ms](HashViews& out) -> std::shared_ptr<const void> {
      if (!ms) return nullptr;
      auto all = std::make_shared<const std::vector<MissionPtr>>(ms->Shared());
      size_t n = 0;
      for (const auto& m : *all) n += m->Contents.size();
      out.reserve(n);
      for (const auto& m : *all)
        for (const auto& c : m->Contents) out.insert(c.Hash);
      return all;
    };
    MissionArchive* a = s.archive_.get();
    d.archivedHashes = [a] { return a ? a->archivedHashes() : HashSet{}; };
    expireResources(d, s.Config()->retention);
  });
  // Inside every clean-up run while the archive has no schedule of its own.
  subs_->cleanup.add(CleanupStep::MissionArchive, [](Server& s) {
    if (s.Config()->retention.missionArchive.schedule.empty()) s.runMissionArchive();
  });
  if (!missions_) return Ok();
  auto a = MissionArchive::openMissionArchive(dataDir_, *missions_, log_, {.log = [this](std::string_view m) {
                                                log_.Warn("mission archive store notice", {{"err", m}});
                                              }});
  if (!a) return std::unexpected(a.error());
  archive_ = std::move(*a);

  return Ok();
}

void Server::closeArchive() {
  if (!archive_) return;
  if (auto st = archive_->Close(); !st)
    log_.Warn("store close failed", {{"store", "archive"}, {"err", st.error()}});
}

void Server::runMissionArchive() {
  if (archive_)
    archive_->runMissionArchive(Config()->retention.missionArchive, cot::Time::FromSys(WallNow()));
}

}  // namespace kelb::server
