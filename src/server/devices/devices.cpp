#include "server/devices/devices.hpp"

#include <algorithm>

#include "server/hub/client.hpp"
#include "server/hub/hooks.hpp"

namespace kelb::server {

Result<std::unique_ptr<Devices>> Devices::Open(const std::string& dir, Logger log) {
  auto db = store::Collection<Device>::Open(dir + "/devices.jsonl", false);
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<Devices> d(new Devices(std::move(*db), std::move(log)));
  for (Device& dev : d->db_.All()) {
    if (dev.uid.empty()) continue;
    if (dev.lastStatus == kConnected) dev.lastStatus = std::string(kDisconnected);
    d->live_.emplace(dev.uid, std::move(dev));
  }
  return d;
}

void Devices::Seen(const Client& c, std::string_view status, cot::Time now) {
  const ClientInfo info = c.Info();
  if (info.UID.empty()) return;
  const std::string user = c.User();
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    auto [it, fresh] = live_.try_emplace(info.UID);
    Device& d = it->second;
    if (fresh) d.firstSeen = now;
    d.uid = info.UID;
    auto take = [](std::string& field, const std::string& v) {
      if (!v.empty()) field = v;
    };
    take(d.callsign, info.Callsign);
    take(d.team, info.Team);
    take(d.role, info.Role);
    take(d.platform, info.Platform);
    take(d.version, info.Version);
    take(d.device, info.Device);
    take(d.os, info.OS);
    take(d.phone, info.Phone);
    take(d.type, info.Type);
    take(d.user, user);
    d.kind = c.Kind;
    d.remote = c.Remote;
    if (!(info.Lat == 0 && info.Lon == 0)) {
      d.lat = info.Lat;
      d.lon = info.Lon;
    }
    d.lastSeen = now;
    changed = d.lastStatus != status;
    d.lastStatus = std::string(status);
    dirty_.insert(info.UID);
  }
  if (!changed) return;
  if (blocking) {
    blocking([this] { (void)Flush(); });
  } else {
    (void)Flush();
  }
}

void Devices::noteWrite(const Status& st) {
  if (st) {
    failing_ = false;
    return;
  }
  WriteFailed.fetch_add(1, std::memory_order_relaxed);
  if (!failing_) log_.Error("device register write failed", {{"err", st.error()}});
  failing_ = true;
}

Status Devices::Flush() {
  std::lock_guard flk(fmu_);
  std::vector<Device> out;
  {
    std::lock_guard lk(mu_);
    for (const std::string& uid : dirty_) {
      if (auto it = live_.find(uid); it != live_.end()) out.push_back(it->second);
    }
    dirty_.clear();
  }
  Status first = Ok();
  for (const Device& d : out) {
    Status st = db_.Put(d.uid, d);
    noteWrite(st);
    if (!st && first) first = st;
  }
  return first;
}

std::optional<Device> Devices::Get(std::string_view uid) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(std::string(uid));
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::optional<Device> Devices::ByCallsign(std::string_view callsign) const {
  std::lock_guard lk(mu_);
  const Device* best = nullptr;
  for (const auto& [uid, d] : live_) {
    if (d.callsign == callsign && (!best || d.lastSeen > best->lastSeen)) best = &d;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<Device> Devices::All() const {
  // Ordered by pointer and copied once in order: tens of thousands of
  // records are too large to move around while sorting.
  std::vector<Device> out;
  std::lock_guard lk(mu_);
  std::vector<const Device*> order;
  order.reserve(live_.size());
  for (const auto& [uid, d] : live_) order.push_back(&d);
  std::sort(order.begin(), order.end(),
            [](const Device* a, const Device* b) { return a->lastSeen > b->lastSeen; });
  out.reserve(order.size());
  for (const Device* d : order) out.push_back(*d);
  return out;
}

std::vector<Devices::Brief> Devices::Briefs() const {
  std::vector<Brief> copy;
  {
    std::lock_guard lk(mu_);
    copy.reserve(live_.size());
    for (const auto& [uid, d] : live_) copy.push_back({d.uid, d.callsign, d.user, d.lastSeen, d.firstSeen});
  }
  // Sorted as (time, place) pairs, then moved once into that order.
  std::vector<std::pair<cot::Time, size_t>> order;
  order.reserve(copy.size());
  for (size_t i = 0; i < copy.size(); ++i) order.emplace_back(copy[i].lastSeen, i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Brief> out;
  out.reserve(copy.size());
  for (const auto& [t, i] : order) out.push_back(std::move(copy[i]));
  return out;
}

std::size_t Devices::Count() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

std::vector<Device> Devices::OfUser(std::string_view user) const {
  std::vector<Device> out;
  if (user.empty()) return out;
  std::lock_guard lk(mu_);
  for (const auto& [uid, d] : live_) {
    if (d.user == user) out.push_back(d);
  }
  return out;
}

void Devices::Delete(std::string_view uid) {
  {
    std::lock_guard lk(mu_);
    live_.erase(std::string(uid));
    dirty_.erase(std::string(uid));
  }
  noteWrite(db_.Delete(uid));
}

int Devices::Prune(std::chrono::nanoseconds maxAge, cot::Time now) {
  const cot::Time cutoff = now - maxAge;
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->second.lastStatus != kConnected && it->second.lastSeen < cutoff) {
        gone.push_back(it->first);
        dirty_.erase(it->first);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& uid : gone) noteWrite(db_.Delete(uid));
  return static_cast<int>(gone.size());
}

Status Devices::Close() {
  Status st = Flush();
  Status cl = db_.Close();
  return st ? cl : st;
}

void InstallDevices(Hub& hub, Devices& d) {
  AddHook(hub.OnIdentify, [&d](const ClientPtr& c) { d.Seen(*c, kConnected); });
  AddHook(hub.OnCoT, [&d](const MessagePtr& m) {
    const ClientPtr& src = m->Source;
    if (src && !src->Relay && m->Event.IsSA() && m->Event.UID == src->UID()) d.Seen(*src, kConnected);
  });
  AddHook(hub.OnRemove, [&d](const ClientPtr& c) {
    if (!c->Relay && !c->UID().empty()) d.Seen(*c, kDisconnected);
  });
}

}  // namespace kelb::server

namespace kelb::server {

void Devices::reload(const std::string& uid) {
  auto rec = db_.Get(uid);
  std::lock_guard lk(mu_);
  // A device written since by this node waits for its own flush, which wins.
  if (dirty_.contains(uid)) return;
  if (!rec || rec->uid.empty()) {
    live_.erase(uid);
    return;
  }
  live_[uid] = std::move(*rec);
}

}  // namespace kelb::server
