/*
 * Keeps a register of devices in memory with a store behind it. live_ holds a small entry per
 * device, order_ sorts the entries by last sighting, and the full record sits in pending only
 * until the store has it. Seen updates an entry and marks it in dirty_; Flush writes the dirty
 * records and deletes the evicted ones. mu_ guards the tables, while fmu_ lets one Flush run at a
 * time and is taken before mu_.
 */
#include "server/devices/devices.hpp"

#include <algorithm>

#include "server/hub/client.hpp"
#include "server/hub/hooks.hpp"

namespace kelb::server {

Result<std::unique_ptr<Devices>> Devices::Open(const std::string& dir, Logger log, size_t maxDevices) {
  auto db = store::Collection<Device>::Open(dir + "/devices.jsonl", false);
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<Devices> d(new Devices(std::move(*db), std::move(log)));
  // A limit of 0 is raised to 1.
  d->max_ = std::max<size_t>(maxDevices, 1);
  std::lock_guard lk(d->mu_);
  d->db_.Each([&](const std::string&, Device& dev) {
    if (dev.uid.empty()) return true;
    auto [it, fresh] = d->live_.try_emplace(dev.uid);
    // If two records carry the same UID, the first one read is kept.
    if (!fresh) return true;
    Entry& e = it->second;
    e.callsign = std::move(dev.callsign);
    e.user = std::move(dev.user);
    e.firstSeen = dev.firstSeen;
    e.lastSeen = dev.lastSeen;
    d->order_.emplace(e.lastSeen, &it->first);
    return true;
  });
  // The store may hold more than the limit allows. The surplus goes to evicted_ and is deleted
  // from the store by the next Flush.
  d->evictOverLimit(0);
  return d;
}

void Devices::SetLimit(size_t maxDevices) {
  std::lock_guard lk(mu_);
  // Evicts nothing by itself; the new limit takes effect when a device is added or Prune runs.
  max_ = std::max<size_t>(maxDevices, 1);
}

// Builds the full record from pending if there is one, else from the store, and lays the entry's
// fields over it. With neither, only the entry's fields are filled in.
Device Devices::recordOf(const std::string& uid, const Entry& e) const {
  Device d;
  if (e.pending) {
    d = *e.pending;
  } else if (auto rec = db_.Get(uid)) {
    d = std::move(*rec);
  }
  d.uid = uid;
  d.callsign = e.callsign;
  d.user = e.user;
  d.firstSeen = e.firstSeen;
  d.lastSeen = e.lastSeen;
  d.lastStatus = std::string(e.connected ? kConnected : kDisconnected);
  return d;
}

void Devices::setLastSeen(Table::iterator it, cot::Time t) {
  Entry& e = it->second;
  if (e.lastSeen == t && order_.contains({t, &it->first})) return;
  // The time is part of the sort key, so the old pair must go while e.lastSeen still holds the old
  // value.
  order_.erase({e.lastSeen, &it->first});
  e.lastSeen = t;
  order_.emplace(t, &it->first);
}

void Devices::forget(Table::iterator it) {
  // order_ points at the key inside live_, so the live_ entry has to be erased last.
  order_.erase({it->second.lastSeen, &it->first});
  dirty_.erase(it->first);
  live_.erase(it);
}

void Devices::evictOverLimit(size_t room) {
  // Connected devices stay (there are no more of them than connections).
  for (auto o = order_.begin(); live_.size() + room > max_ && o != order_.end();) {
    auto it = live_.find(*o->second);
    // Advance first: forget erases the element that o stood on.
    ++o;
    if (it->second.connected) continue;
    evicted_.push_back(it->first);
    forget(it);
    Evicted.fetch_add(1, std::memory_order_relaxed);
  }
}

void Devices::Seen(const Client& c, std::string_view status, cot::Time now) {
  const ClientInfo info = c.Info();
  if (info.UID.empty()) return;
  const std::string user = c.User();
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(info.UID);
    if (it == live_.end()) {
      // Room is made before the insert, so the newcomer, not yet marked connected, cannot be the
      // one evicted.
      evictOverLimit(1);
      it = live_.try_emplace(info.UID).first;
      it->second.firstSeen = now;
      it->second.lastSeen = now;
      order_.emplace(now, &it->first);
      changed = true;
    }
    Entry& e = it->second;
    // Starts from the stored record, so fields the entry does not hold, such as team or phone,
    // survive when the client does not report them.
    if (!e.pending) e.pending = std::make_unique<Device>(recordOf(it->first, e));
    Device& d = *e.pending;
    // An empty value means not reported and keeps the last known one.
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
    // A position of exactly 0, 0 counts as none, so the last known position stays.
    if (!(info.Lat == 0 && info.Lon == 0)) {
      d.lat = info.Lat;
      d.lon = info.Lon;
    }
    e.callsign = d.callsign;
    e.user = d.user;
    setLastSeen(it, now);
    d.lastSeen = now;
    const bool connected = status == kConnected;
    changed = changed || e.connected != connected;
    e.connected = connected;
    d.lastStatus = std::string(status);
    dirty_.insert(info.UID);
  }
  // Only a new device or a change of connection state is written at once. Other updates, such as a
  // new position, stay in dirty_ for a later Flush.
  if (!changed) return;
  if (blocking) {
    // The status can be dropped here: noteWrite has counted the failure, and a refused record is
    // dirty again.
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
  // Held throughout, so that two flushes cannot write the same device in the wrong order.
  std::lock_guard flk(fmu_);
  std::vector<Device> out;
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    // Takes the work out under mu_ and writes after releasing it, so Seen and the lookups do not
    // wait for these writes.
    gone.swap(evicted_);
    for (const std::string& uid : dirty_) {
      if (auto it = live_.find(uid); it != live_.end()) out.push_back(recordOf(uid, it->second));
    }
    dirty_.clear();
  }
  Status first = Ok();
  // Deletes go before puts: a device that was evicted and has since come back is in both lists and
  // must end up stored.
  for (const std::string& uid : gone) {
    Status st = db_.Delete(uid);
    noteWrite(st);
    // Returns the first failure but carries on with the rest.
    if (!st && first) first = st;
  }
  std::vector<bool> stored(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    Status st = db_.Put(out[i].uid, out[i]);
    noteWrite(st);
    if (!st && first) first = st;
    stored[i] = static_cast<bool>(st);
  }
  // A device the store now holds keeps only its entry, unless it changed
  // again meanwhile; one the store refused waits for the next flush.
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < out.size(); ++i) {
    const Device& d = out[i];
    auto it = live_.find(d.uid);
    // If the device is dirty again, pending is newer than what was written and must stay.
    if (it == live_.end() || dirty_.contains(d.uid)) continue;
    if (stored[i]) {
      it->second.pending.reset();
    } else {
      dirty_.insert(d.uid);
    }
  }
  return first;
}

std::optional<Device> Devices::Get(std::string_view uid) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(std::string(uid));
  if (it == live_.end()) return std::nullopt;
  return recordOf(it->first, it->second);
}

std::optional<Device> Devices::ByCallsign(std::string_view callsign) const {
  std::lock_guard lk(mu_);
  // Newest first: the first match is the one seen last.
  for (auto o = order_.rbegin(); o != order_.rend(); ++o) {
    auto it = live_.find(*o->second);
    // An exact comparison, case included.
    if (it->second.callsign == callsign) return recordOf(it->first, it->second);
  }
  return std::nullopt;
}

std::vector<Device> Devices::All() const {
  std::vector<Device> out;
  std::lock_guard lk(mu_);
  out.reserve(live_.size());
  for (auto o = order_.rbegin(); o != order_.rend(); ++o) {
    auto it = live_.find(*o->second);
    out.push_back(recordOf(it->first, it->second));
  }
  return out;
}

std::vector<Devices::Brief> Devices::Briefs() const {
  std::vector<Brief> out;
  std::lock_guard lk(mu_);
  out.reserve(live_.size());
  for (auto o = order_.rbegin(); o != order_.rend(); ++o) {
    // Reads the entries alone, without the store lookups that recordOf may need for All.
    const Entry& e = live_.find(*o->second)->second;
    out.push_back({*o->second, e.callsign, e.user, e.lastSeen, e.firstSeen});
  }
  return out;
}

std::size_t Devices::Count() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

std::vector<Device> Devices::OfUser(std::string_view user) const {
  std::vector<Device> out;
  // Otherwise an empty name would match the devices that have no user.
  if (user.empty()) return out;
  std::lock_guard lk(mu_);
  for (const auto& [uid, e] : live_) {
    if (e.user == user) out.push_back(recordOf(uid, e));
  }
  return out;
}

void Devices::Delete(std::string_view uid) {
  {
    std::lock_guard lk(mu_);
    // A UID that is not in live_ is still deleted from the store below.
    if (auto it = live_.find(std::string(uid)); it != live_.end()) forget(it);
  }
  noteWrite(db_.Delete(uid));
}

int Devices::Prune(std::chrono::nanoseconds maxAge, cot::Time now) {
  const cot::Time cutoff = now - maxAge;
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    // order_ runs from oldest to newest, so the walk can stop at the first device not older than
    // the cutoff. One seen exactly at the cutoff stays.
    for (auto o = order_.begin(); o != order_.end() && o->first < cutoff;) {
      auto it = live_.find(*o->second);
      ++o;
      if (it->second.connected) continue;
      gone.push_back(it->first);
      forget(it);
    }
    // Earlier evictions still belong to the next Flush. If evicted_ held two and three are added
    // here, only those three move to gone and the two remain.
    const size_t before = evicted_.size();
    evictOverLimit(0);
    gone.insert(gone.end(), std::make_move_iterator(evicted_.begin() + before),
                std::make_move_iterator(evicted_.end()));
    evicted_.resize(before);
  }
  for (const std::string& uid : gone) noteWrite(db_.Delete(uid));
  return static_cast<int>(gone.size());
}

Status Devices::Close() {
  Status st = Flush();
  Status cl = db_.Close();
  // The store is closed even if the flush failed, and the flush's error is the one reported.
  return st ? cl : st;
}

void InstallDevices(Hub& hub, Devices& d) {
  AddHook(hub.OnIdentify, [&d](const ClientPtr& c) { d.Seen(*c, kConnected); });
  AddHook(hub.OnCoT, [&d](const MessagePtr& m) {
    const ClientPtr& src = m->Source;
    // Only a client's report about itself counts as a sighting; a relay passes on events of other
    // devices.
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
  auto it = live_.find(uid);
  if (!rec || rec->uid.empty()) {
    // No usable record is left in the store, so the device is dropped from memory too.
    if (it != live_.end()) forget(it);
    return;
  }
  if (it == live_.end()) {
    evictOverLimit(1);
    it = live_.try_emplace(uid).first;
    // Entered under its initial time so that setLastSeen below finds a pair to move.
    order_.emplace(it->second.lastSeen, &it->first);
  }
  Entry& e = it->second;
  e.callsign = rec->callsign;
  e.user = rec->user;
  e.firstSeen = rec->firstSeen;
  e.connected = rec->lastStatus == kConnected;
  // Without this recordOf would go on using the old pending record instead of the one just read.
  e.pending.reset();
  setLastSeen(it, rec->lastSeen);
}

}  // namespace kelb::server
