// Map items that clients keep in a mission by sending CoT addressed to it,
// and the expiry of missions on the clean-up run.
//
// The hub calls onMissionCoT on the publishing thread. Delivery happens
// there at once; what must reach the disk goes to the mission worker, one
// transaction at a time in the order handed over. A move of a known item
// only replaces its cached event and is written into the mission record
// by the minute sync, so a stream of moves costs no disk sync at all.
#include <algorithm>

#include "server/hub/client.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

namespace {

const MissionItem* itemOf(const Mission& m, std::string_view uid) {
  auto it = std::find_if(m.Items.begin(), m.Items.end(), [&](const MissionItem& i) { return i.UID == uid; });
  return it == m.Items.end() ? nullptr : &*it;
}

// The missions kept out of the age rule: the checklist templates and the
// CI-TRAP missions that other records refer to.
bool systemMission(const Mission& m) {
  return simpleFold(m.Name) == "exchecktemplates" || simpleFold(m.Tool) == "citrap";
}

}  // namespace

MissionItem MissionAPI::movedItem(const MissionItem& item, const MissionItem& move) {
  // The fields an item takes from its events: all but identity and keywords.
  MissionItem out = item;
  out.Type = move.Type;
  out.Callsign = move.Callsign;
  out.IconsetPath = move.IconsetPath;
  out.Color = move.Color;
  out.Lat = move.Lat;
  out.Lon = move.Lon;
  return out;
}

std::unordered_map<std::string, MissionItem> MissionAPI::pendingMoves(const std::string& name) const {
  std::lock_guard lk(rmu_);
  auto it = refreshes_.find(name);
  if (it == refreshes_.end()) return {};
  return it->second;
}

void fillItem(MissionItem& item, const cot::Event& ev) {
  item.Type = ev.Type;
  if (ev.D("contact")) item.Callsign = ev.Callsign();
  item.Lat = ev.Point.Lat;
  item.Lon = ev.Point.Lon;
  if (const auto* icon = ev.D("usericon"))
    item.IconsetPath = icon->HasAttr("iconsetpath") ? icon->Attr("iconsetpath") : icon->Attr("iconsetPath");
  if (const auto* color = ev.D("color"))
    item.Color = color->HasAttr("argb") ? color->Attr("argb") : color->Attr("value");
}

std::string MissionAPI::senderRole(const Client& c, const Mission& m, const MissionPolicy& p) const {
  IdentityPtr id = c.Identity();
  if (id && id->Admin) return std::string(kRoleOwner);
  const std::string uid = c.UID();
  if (!uid.empty()) {
    // A UID can be taken over by another device: a named subscription
    // counts only for its own user.
    for (const MissionSub& s : m.Subs) {
      if (s.ClientUID != uid) continue;
      if (s.Username.empty() ||
          (id && !id->Anon && (id->Name == s.Username || simpleFold(id->Name) == simpleFold(s.Username))))
        return normalizeRole(s.Role);
    }
  }
  if (missionVisible(id.get(), m) && !m.InviteOnly && m.PasswordHash.empty() && !p.strictUidMembership)
    return normalizeRole(m.DefaultRole);
  return {};
}

void MissionAPI::onMissionCoT(const MessagePtr& msg, const std::vector<std::string>& names) const {
  const Client* src = msg->Source.get();
  // Cluster members hand mission traffic over in messages of their own.
  if (src && src->Kind == "cluster") return;
  const std::string sender = src ? src->UID() : std::string();
  const cot::Event& ev = msg->Event;
  const bool deliverOnly =
      ev.Type.starts_with("b-t-f") || (ev.Type.starts_with("t-x-") && ev.Type != "t-x-d-d");
  std::shared_ptr<const Config> cfg;
  size_t handled = 0;
  for (const std::string& name : names) {
    if (handled++ == kMaxMissionsPerEvent) break;
    MissionPtr m = d_.store->Find(name);
    if (!m) continue;
    if (src && !src->Relay) {
      if (!cfg) cfg = d_.config();
      if (!roleAllows(senderRole(*src, *m, cfg->missionPolicy), kPermWrite)) continue;
    }
    if (deliverOnly) {
      deliverToSubscribers(msg, "", *m);
    } else if (ev.Type == "t-x-d-d") {
      removalEvent(msg, sender, m);
    } else {
      itemEvent(msg, sender, m);
    }
  }
}

void MissionAPI::itemEvent(const MessagePtr& msg, const std::string& sender, const MissionPtr& m) const {
  const cot::Event& ev = msg->Event;
  // The cached events are keyed by mission, NUL, item uid.
  if (ev.UID.empty() || ev.UID.find('\0') != std::string::npos) return deliverToSubscribers(msg, "", *m);
  d_.store->SetCoT(m->Name, ev.UID, std::string(msg->XML()));
  deliverToSubscribers(msg, "", *m);
  if (const MissionItem* known = itemOf(*m, ev.UID)) {
    MissionItem item = *known;
    fillItem(item, ev);
    std::lock_guard lk(rmu_);
    refreshes_[m->Name].insert_or_assign(ev.UID, std::move(item));
    return;
  }
  work([this, msg, sender, name = m->Name] {
    const cot::Event& ev = msg->Event;
    std::optional<MissionItem> added;
    auto stored = d_.store->Update(name, [&](Mission& mm) -> Status {
      added.reset();
      auto it = std::find_if(mm.Items.begin(), mm.Items.end(),
                             [&](const MissionItem& i) { return i.UID == ev.UID; });
      if (it != mm.Items.end()) {
        fillItem(*it, ev);
        return Ok();
      }
      MissionItem item;
      item.UID = ev.UID;
      item.CreatorUID = sender;
      item.Added = cot::Now();
      fillItem(item, ev);
      mm.Items.push_back(item);
      MissionChange c;
      c.Type = kAddContent;
      c.CreatorUID = sender;
      c.ContentUID = ev.UID;
      c.Item = item;
      mm.addChange(c);
      added = std::move(item);
      return Ok();
    });
    if (!stored) {
      if (!stored.error().Is(ErrMissionNotFound))
        d_.log.Warn("mission item not stored", {{"mission", name}, {"uid", ev.UID}, {"err", stored.error()}});
      d_.store->DeleteCoT(name, ev.UID);
      return;
    }
    if (added) notifyMissionChange(kAddContent, sender, nullptr, &*added, *stored);
  });
}

void MissionAPI::removalEvent(const MessagePtr& msg, const std::string& sender, const MissionPtr& m) const {
  std::vector<std::string> uids;
  for (const cot::Link& l : msg->Event.Links()) {
    if (uids.size() == kMaxDeleteLinks) break;
    if (!l.UID.empty() && std::find(uids.begin(), uids.end(), l.UID) == uids.end()) uids.push_back(l.UID);
  }
  deliverToSubscribers(msg, "", *m);
  if (uids.empty()) return;
  // Decided on the worker, behind any addition of the same items still
  // waiting there.
  work([this, sender, uids = std::move(uids), name = m->Name] {
    MissionPtr now = d_.store->Find(name);
    if (!now || std::none_of(uids.begin(), uids.end(), [&](const std::string& u) { return itemOf(*now, u); }))
      return;
    std::vector<MissionItem> removed;
    auto stored = d_.store->Update(name, [&](Mission& mm) -> Status {
      removed.clear();
      for (const std::string& uid : uids) {
        const MissionItem* first = itemOf(mm, uid);
        if (!first) continue;
        MissionItem copy = *first;
        std::erase_if(mm.Items, [&](const MissionItem& i) { return i.UID == uid; });
        MissionChange c;
        c.Type = kRemoveContent;
        c.CreatorUID = sender;
        c.ContentUID = uid;
        c.Item = copy;
        mm.addChange(c);
        removed.push_back(std::move(copy));
      }
      return Ok();
    });
    if (!stored) {
      if (!stored.error().Is(ErrMissionNotFound))
        d_.log.Warn("mission item not removed", {{"mission", name}, {"err", stored.error()}});
      return;
    }
    {
      std::lock_guard lk(rmu_);
      if (auto it = refreshes_.find(name); it != refreshes_.end())
        for (const auto& item : removed) it->second.erase(item.UID);
    }
    for (const auto& item : removed) {
      d_.store->DeleteCoT(name, item.UID);
      notifyMissionChange(kRemoveContent, sender, nullptr, &item, *stored);
    }
  });
}

void MissionAPI::work(std::function<void()> job) const {
  bool start = false;
  {
    std::lock_guard lk(wmu_);
    if (work_.size() >= kMaxMissionWork) {
      // Counted and told once per thousand: a flood must not flood the log too.
      if (workDropped_.fetch_add(1, std::memory_order_relaxed) % 1000 == 0)
        d_.log.Warn("mission worker full: item change not stored",
                    {{"dropped", std::to_string(workDropped_.load(std::memory_order_relaxed))}});
      return;
    }
    work_.push_back(std::move(job));
    start = !working_;
    working_ = true;
  }
  if (!start) return;
  if (d_.post)
    d_.post([this] { runWork(); });
  else
    runWork();
}

void MissionAPI::runWork() const {
  std::lock_guard run(runMu_);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(wmu_);
      if (work_.empty()) {
        working_ = false;
        return;
      }
      job = std::move(work_.front());
      work_.pop_front();
    }
    job();
  }
}

void MissionAPI::drainItems() const {
  runWork();
}

void MissionAPI::writeRefreshes() const {
  std::unordered_map<std::string, std::unordered_map<std::string, MissionItem>> taken;
  {
    std::lock_guard lk(rmu_);
    taken.swap(refreshes_);
  }
  for (const auto& [name, items] : taken) {
    auto st = d_.store->Update(name, [&](Mission& m) -> Status {
      for (MissionItem& i : m.Items)
        if (auto f = items.find(i.UID); f != items.end()) i = movedItem(i, f->second);
      return Ok();
    });
    if (!st && !st.error().Is(ErrMissionNotFound)) {
      d_.log.Warn("mission item moves not stored", {{"mission", name}, {"err", st.error()}});
      // Kept for the next sync, unless a newer move came in meanwhile.
      std::lock_guard lk(rmu_);
      auto& pending = refreshes_[name];
      for (const auto& [uid, item] : items) pending.try_emplace(uid, item);
    }
  }
}

void MissionAPI::syncItems() const {
  // Through the worker, so that a move never overtakes an earlier
  // transaction of the same item.
  work([this] { writeRefreshes(); });
}

int MissionAPI::expireMissions() const {
  const int64_t days = d_.config()->retention.missionDays;
  auto expired = [days](const Mission& m) {
    const cot::Time now = cot::Now();
    if (m.Expiration > 0 && m.Expiration < now.UnixSeconds()) return true;
    if (days <= 0 || days > 1000000 || systemMission(m)) return false;
    cot::Time last = m.Created;
    for (const auto& c : m.Changes) last = std::max(last, c.Time);
    return now.UnixSeconds() - last.UnixSeconds() > days * 86400;
  };
  int n = 0;
  for (const MissionPtr& m : d_.store->Shared()) {
    if (!expired(*m)) continue;
    // Decided again inside the deletion: the mission may have changed, or
    // been made anew under its name, since the list was read.
    auto gone = d_.store->DeleteIf(m->Name, expired);
    if (!gone) {
      d_.log.Warn("expired mission not removed", {{"name", m->Name}, {"err", gone.error()}});
      continue;
    }
    if (!*gone) continue;
    {
      std::lock_guard lk(rmu_);
      refreshes_.erase(m->Name);
    }
    d_.log.Info("mission expired", {{"name", m->Name}});
    ++n;
  }
  return n;
}

}  // namespace kelb::server
