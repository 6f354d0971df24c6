// Mission data feeds on the server's parts: the index made beside the
// mission store with the store's change hook, its first build in the start
// step "feeds and inputs", the data feed hook that hands it feed messages
// (Feeds()) and the two endpoints of the mission router (missionRoutes).
#include "server/core/server.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/mission_feeds.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {

void Server::openMissionFeeds() {
  if (!missions_ || !missionApi_) return;
  MissionFeedDeps d;
  d.store = missions_.get();
  d.api = missionApi_;
  d.findFeed = [this](std::string_view uuid) { return Feeds().find(uuid); };
  d.log = log_;
  auto mf = std::make_shared<MissionFeeds>(std::move(d));
  missions_->Records().SetOnChange([mf](const std::string& key, const store::Text& text, bool deleted) {
    mf->missionStored(key, text, deleted);
  });
  missionFeeds_ = std::move(mf);
}

void Server::rebuildFeedIndex() {
  if (missionFeeds_) missionFeeds_->rebuildFeedIndex();
}

}  // namespace kelb::server
