// Mission federation on the server's parts: the mission area's senders, the
// version 2 sessions and outgoing links as the peers of the fan-out, and
// the received ROL and catch-up hooks of the federation links.
#include "server/core/server.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/rol_fed.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/mission_feeds.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

void Server::missionFedSenders(MissionsDeps& d) {
  // The mission area is made before federation: each call finds the
  // mission federation of the moment (none before it is made).
  d.federate = [this](std::string_view kind, std::string_view author, const Mission& m) {
    if (!rolFed_) return;
    if (kind == "CREATE") rolFed_->rolMissionCreated(m);
    if (kind == "DELETE") rolFed_->rolMissionDeleted(author, m);
  };
  d.rolChanged = [this](std::string_view type, std::string_view creator, const Resource* file,
                        const MissionItem* item, const Mission& m) {
    if (rolFed_) rolFed_->rolMissionChanged(type, creator, file, item, m);
  };
  d.rolMissionExpiration = [this](const Mission& m) {
    if (rolFed_) rolFed_->rolMissionExpiration(m);
  };
  d.rolMissionParent = [this](const Mission& m) {
    if (rolFed_) rolFed_->rolMissionParent(m);
  };
  d.rolMissionLog = [this](const Mission& m, const MissionLog& l, bool deleted) {
    if (rolFed_) rolFed_->rolMissionLog(deleted, m, l);
  };
  d.rolMissionMapLayer = [this](std::string_view creator, std::string_view type, const Mission& m,
                                const MapLayer& layer) {
    if (rolFed_) rolFed_->rolMissionMapLayer(creator, type, m, layer);
  };
  d.rolMissionFeed = [this](std::string_view verb, const Mission& m, const MissionFeed& f,
                            const DataFeedView* v) {
    if (rolFed_) rolFed_->rolMissionFeed(verb, m, f, v);
  };
}

void Server::makeMissionFed(FederationDeps& fd) {
  MissionFedDeps d;
  d.rt = rt_.get();
  d.log = log_;
  d.config = [this] { return Config(); };
  d.dir = dir_.get();
  d.missions = missions_.get();
  d.api = missionApi_.get();
  d.files = [this] { return res_.get(); };
  d.targets = [this] {
    std::vector<RolTarget> out;
    if (!fed_) return out;
    if (auto f2 = fed_->fig2()) {
      for (const Fig2SessionPtr& s : f2->sessionsList()) {
        if (s->ended.load()) continue;
        RolTarget t;
        t.c = s->c;
        if (auto p = s->c->fedPol()) t.allowed = p->out;
        t.out = f2->rolQueueOf(*s);
        t.node = f2->nodeOf(*s);
        out.push_back(std::move(t));
      }
    }
    for (const auto& l : fed_->fig2Links()) {
      if (l->inOnly || l->done.load()) continue;
      out.push_back(RolTarget{l->c, l->allowed, l->rolOut, l->node});
    }
    return out;
  };
  d.lastSeen = [this](const FederationPolicy& p) { return fed_ ? fed_->federateLastSeen(p) : cot::Time{}; };
  d.findFeed = [this](std::string_view uuid) { return Feeds().find(uuid); };
  d.putFederatedFeed = [this](const DataFeedView& v) { return putFederatedFeed(v); };
  // The mission data feeds are opened after federation's hooks: each call
  // finds them as they are then.
  d.addMissionFeed = [this](std::string_view mission, const MissionFeed& f) {
    MissionFeeds* mf = MissionFeedIndex();
    if (!mf) return false;
    auto r = mf->addMissionFeed(mission, "", f, !f.FilterCotTypes.empty());
    return r && r->added;
  };
  d.removeMissionFeed = [this](std::string_view mission, std::string_view uid) {
    MissionFeeds* mf = MissionFeedIndex();
    if (!mf) return false;
    auto r = mf->removeMissionFeed(mission, uid, "");
    return r && r->removed;
  };
  d.goBlocking = [this](std::string label, std::function<void()> fn) {
    goBlocking(std::move(label), std::move(fn));
  };
  // Data package offers ride the same dispatch (the package exchange fills
  // rolPackage before this runs).
  d.packageAnnounce = fd.rolPackage;
  if (!d.missions) return;  // nothing to federate without the mission store
  rolFed_ = std::make_shared<MissionFed>(std::move(d));
  fd.handleROL = [mf = rolFed_](const ClientPtr& c, const std::vector<std::string>& in,
                                const std::string& node, const takproto::ROL& rol,
                                RolBatch* batch) { mf->handleROL(c, in, node, rol, batch); };
  fd.commitROL = [mf = rolFed_](RolBatch& batch) { mf->commitROL(batch); };
  fd.rolSnapshot = [mf = rolFed_](const ClientPtr& c, const std::vector<std::string>& allowed,
                                  std::shared_ptr<RolQueue> q, const std::string& node) {
    mf->rolSnapshot(RolTarget{c, allowed, std::move(q), node});
  };
}

}  // namespace kelb::server
