// The catch-up of a federate whose ROL stream opened: the state of every
// mission that federates, as the ordinary messages, into the peer's queue,
// waiting for room where the live changes would be dropped.
#include <chrono>
#include <thread>

#include "server/federation/federation2.hpp"
#include "server/federation/rol_fed.hpp"
#include "server/feeds/catalog.hpp"
#include "server/files/resources.hpp"
#include "server/missions/missions.hpp"
#include "server/runtime/runtime.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace {

cot::Time missionLastChange(const Mission& m) {
  cot::Time t = m.Created;
  if (!m.Changes.empty() && m.Changes.back().Time.UnixNanos() > t.UnixNanos()) t = m.Changes.back().Time;
  return t;
}

}  // namespace

cot::Time MissionFed::snapshotSince(const RolTarget& t, const Mission& m, const Config& cfg) const {
  const auto& dt = cfg.federation.disruptionTolerance;
  if (!dt.enabled || !t.c) return {};
  auto p = t.c->fedPol();
  if (!p || !d_.lastSeen) return {};
  const cot::Time last = d_.lastSeen(*p);
  if (last.IsZero()) return {};
  int64_t back = dt.recencySeconds > 0 ? dt.recencySeconds : 172800;
  bool unlimited = dt.unlimited;
  if (auto it = dt.missions.find(m.Name); it != dt.missions.end()) {
    back = it->second;
    unlimited = back < 0;
  }
  // Beyond a century the look-back reaches every change there is (and
  // stays clear of overflow in the clock arithmetic).
  if (back > int64_t{3155760000}) unlimited = true;
  if (unlimited) return last;
  const cot::Time from = cot::Now() - std::chrono::seconds(back);
  return from.UnixNanos() > last.UnixNanos() ? from : last;
}

void MissionFed::rolSnapshot(RolTarget t) {
  if (!t.out) return;
  auto cfg = d_.config();
  if (!cfg->federation.enabled || cfg->federation.disableMissionFederation) return;
  std::weak_ptr<MissionFed> w = weak_from_this();
  auto run = [w, t = std::move(t)] {
    if (auto self = w.lock()) self->runSnapshot(t);
  };
  if (d_.goBlocking) {
    d_.goBlocking("federation catch-up", std::move(run));
  } else {
    run();
  }
}

void MissionFed::runSnapshot(const RolTarget& t) {
  ++snapshots_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{snapshots_};
  auto gone = [&] { return t.out->closed() || (d_.rt && d_.rt->stop().Fired()); };
  // The waiting put: false once the peer or the server went away.
  auto put = [&](takproto::ROL copy) {
    for (auto wait = std::chrono::milliseconds(1);;) {
      if (gone()) return false;
      if (t.out->TryPut(copy)) return true;
      std::this_thread::sleep_for(wait);
      if (wait < std::chrono::milliseconds(50)) wait *= 2;
    }
  };
  if (!d_.missions) return;
  // Names only: each mission is read again just before it is sent, so one
  // deleted meanwhile is not made again on the peer.
  std::vector<std::string> names;
  for (const MissionPtr& m : d_.missions->Shared()) names.push_back(m->Name);
  for (const std::string& name : names) {
    if (gone()) return;
    MissionPtr mp = d_.missions->Find(name);
    if (!mp) continue;
    const Mission& m = *mp;
    auto cfg = d_.config();
    if (!cfg->federation.enabled || cfg->federation.disableMissionFederation) return;
    if (!missionFederates(m, *cfg)) continue;
    if (!t.node.empty() && t.node == m.Origin) continue;
    if (const cot::Time since = snapshotSince(t, m, *cfg);
        !since.IsZero() && missionLastChange(m).UnixNanos() < since.UnixNanos())
      continue;
    auto send = [&](const takproto::ROL& msg) {
      auto copy = rolFor(t, m.Groups, msg, m.Name, *cfg);
      return !copy || put(std::move(*copy));
    };
    if (!send(rolMessage("create", "mission", rolJSON(missionMetaOf(m))))) return;
    std::vector<std::string> hashes;
    Resources* files = d_.files ? d_.files() : nullptr;
    for (const MissionContent& c : m.Contents) {
      if (!files) break;
      auto f = files->Get(c.UID);
      if (!f) continue;
      std::shared_ptr<const std::string> content;
      if (payloadFits(f->Size, cfg->limits.maxMessageBytes))
        if (auto b = files->Blobs().Read(f->Hash))
          content = std::make_shared<const std::string>(std::move(*b));
      if (!send(resourceROL(*f, std::move(content)))) return;
      hashes.push_back(f->Hash);
    }
    if (!hashes.empty() || !m.Items.empty()) {
      std::vector<std::string> uids;
      uids.reserve(m.Items.size());
      for (const MissionItem& i : m.Items) uids.push_back(i.UID);
      if (!send(missionUpdateROL(kAddContent, m.CreatorUID, std::move(hashes), m, std::move(uids)))) return;
    }
    for (const MissionLog& l : m.Logs)
      if (!send(logEntryROL(kAddUpdateLogEntry, m, l))) return;
    for (const MapLayer& l : m.MapLayers)
      if (!send(mapLayerROL(l.CreatorUID, kAddMapLayer, m, l))) return;
    for (const MissionFeed& mf : m.Feeds) {
      if (!d_.findFeed) break;
      auto feed = d_.findFeed(mf.DataFeedUID);
      if (!feed) continue;
      if (!send(dataFeedROL("create", m, mf, &*feed))) return;
    }
    if (!m.Parent.empty())
      if (!send(hierarchyROL(m))) return;
  }
}

}  // namespace kelb::server
