#include "server/hub/hub.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "server/hub/inbox.hpp"
#include "xmltree/node.hpp"

namespace kelb::server {

namespace {

bool staleAt(const cot::Event& ev, cot::Time now) {
  return ev.IsStale(now);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool namedUser(const IdentityPtr& id) {
  return id && !id->Anon && !id->Name.empty();
}

// Whether the sender of by may delete, cancel or replace entry (a cached
// event or an active emergency): the server itself, the entry's own source or
// user, an administrator, or a sender whose groups meet the entry's groups.
// Anyone else could otherwise wipe the picture of groups it cannot even see.
bool mayAlter(const Message& by, const Message& entry) {
  if (!by.Source || by.Source == entry.Source || entry.Everyone) return true;
  const Client& s = *by.Source;
  if (by.Groups.Intersects(entry.Groups) || s.OutMask().Intersects(entry.Groups)) return true;
  const IdentityPtr id = s.Identity();
  if (id && id->Admin) return true;
  if (entry.Source && namedUser(id)) {
    const IdentityPtr owner = entry.Source->Identity();
    if (namedUser(owner) && equalFold(id->Name, owner->Name)) return true;
  }
  return false;
}

// What one publish has for the receivers on each other loop, gathered by the
// publishing thread in lists of its own that it reuses.
template <class T>
class Gathered {
 public:
  static Gathered& mine() {
    thread_local Gathered g;
    return g;
  }
  void add(std::size_t loop, T* p) {
    if (lists_.size() <= loop) lists_.resize(loop + 1);
    if (lists_[loop].empty()) touched_.push_back(loop);
    lists_[loop].push_back(p);
  }
  // Calls fn(loop, list) once per loop with receivers and empties the
  // lists, keeping their room.
  template <class Fn>
  void handOver(Fn&& fn) {
    for (std::size_t l : touched_) {
      fn(l, lists_[l]);
      lists_[l].clear();
    }
    touched_.clear();
  }

 private:
  std::vector<std::vector<T*>> lists_;
  std::vector<std::size_t> touched_;
};

bool hasExplicitDest(const cot::Event& ev) {
  for (const cot::Dest& d : ev.Dests()) {
    if (!d.UID.empty() || !d.Callsign.empty()) return true;
  }
  return false;
}

std::string_view hostOf(std::string_view remote) {
  // host:port, [v6]:port; anything else is compared whole.
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':') {
      return remote.substr(1, close - 1);
    }
    return remote;
  }
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

std::string rfc3339Local(cot::Time t) {
  std::int64_t secs = t.UnixSeconds();
  const std::int64_t frac = t.Nanosecond();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- settings

Hub::Hub(HubOptions opts) : opts_(opts) {
  snap_ = std::make_shared<const Snapshot>();
  settings_.store(std::make_shared<const Settings>());
}

// Clients still registered when the hub goes may hold each other's messages
// in their queues, and their last reports refer back to them: closing them
// and dropping those reports lets everything be freed.
Hub::~Hub() {
  // What waits for a loop that will not drain any more goes first: it holds
  // messages and the snapshots that hold clients.
  inboxes_.reset();
  std::map<std::uint64_t, ClientPtr> left;
  {
    std::unique_lock lk(mu_);
    left.swap(clients_);
    byUID_.clear();
    byCallsign_.clear();
  }
  for (auto& [id, c] : left) {
    MessagePtr last;
    {
      std::lock_guard ck(c->mu_);
      last = std::move(c->lastSA_);
      c->remote_.clear();
    }
    c->Close();
  }
}

void Hub::SetLoops(LoopSeam s) {
  loops_ = std::move(s);
  inboxes_.reset();
  if (!loops_.run) return;
  inboxes_ =
      std::make_unique<LoopInboxes>([this](std::size_t l) { loops_.run(l, [this, l] { drainAsked(l); }); });
}

std::size_t Hub::InboxHeld(std::size_t loop) const {
  return inboxes_ ? inboxes_->Held(loop) : 0;
}

void Hub::drainAsked(std::size_t l) {
  const LoopInboxes::Answer a = inboxes_->DrainAsked(l, static_cast<bool>(loops_.later));
  if (a.queued) Delivered.fetch_add(a.queued, std::memory_order_relaxed);
  if (a.again) loops_.later(l, [this, l] { drainAsked(l); });
}

int Hub::settle() {
  if (!loops_.run) return -1;
  const int here = loops_.current();
  if (here >= 0 && inboxes_->Waiting(static_cast<std::size_t>(here))) {
    if (const std::uint64_t n = inboxes_->Drain(static_cast<std::size_t>(here))) {
      Delivered.fetch_add(n, std::memory_order_relaxed);
    }
  }
  return here;
}

template <class Change>
void Hub::changeSettings(Change change) {
  std::lock_guard lk(setMu_);
  auto next = std::make_shared<Settings>(*settings());
  change(*next);
  settings_.store(std::move(next));
}

void Hub::SetRateLimits(const RateLimitConfig& s) {
  changeSettings([&](Settings& x) { x.limits = s; });
}

void Hub::SetQoS(const QoSConfig& s) {
  QoSConfig filled = WithDefaults(s);
  changeSettings([&](Settings& x) {
    x.qos = std::move(filled);
    x.hasQoS = true;
  });
}

void Hub::SetVBM(const VBMConfig& s) {
  changeSettings([&](Settings& x) { x.vbm = s; });
}

void Hub::SetRouting(const RoutingSettings& s) {
  changeSettings([&](Settings& x) { x.routing = s; });
}

std::shared_ptr<const QoSConfig> Hub::QoS() const {
  auto s = settings();
  if (!s->hasQoS) return nullptr;
  return std::shared_ptr<const QoSConfig>(s, &s->qos);
}

std::shared_ptr<const RateLimitConfig> Hub::RateLimits() const {
  auto s = settings();
  return std::shared_ptr<const RateLimitConfig>(s, &s->limits);
}

// ---------------------------------------------------------------- registry

ClientPtr Hub::NewClient(std::string kind, std::string remote, IdentityPtr ident) {
  const std::uint64_t id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t q = opts_.queueLength >= 64 ? static_cast<std::size_t>(opts_.queueLength) : 4096;
  return std::make_shared<server::Client>(this, id, std::move(kind), std::move(remote), std::move(ident), q);
}

namespace {

// Runs of about this many clients; one is split at twice as many.
constexpr std::size_t kSnapChunk = 128;

}  // namespace

void Hub::publishSnapshotLocked(std::uint64_t id, server::Client* added) {
  // Only this (under mu_) replaces snap_: it is read here without snapMu_.
  const Snapshot& cur = *snap_;
  auto snap = std::make_shared<Snapshot>(cur);
  auto& chunks = snap->chunks;
  // The run that holds id, or where it goes: the last that starts at or below it.
  auto at = std::upper_bound(chunks.begin(), chunks.end(), id,
                             [](std::uint64_t v, const auto& ch) { return v < ch->clients.front()->ID; });
  if (at != chunks.begin()) --at;
  auto ch = at == chunks.end() ? std::make_shared<Chunk>() : std::make_shared<Chunk>(**at);
  auto pos = std::lower_bound(ch->clients.begin(), ch->clients.end(), id,
                              [](const ClientPtr& c, std::uint64_t v) { return c->ID < v; });
  const std::size_t i = static_cast<std::size_t>(pos - ch->clients.begin());
  const bool there = pos != ch->clients.end() && (*pos)->ID == id;
  auto it = clients_.find(id);
  if (it == clients_.end()) {
    if (!there) return;
    ch->clients.erase(pos);
    ch->routes.erase(ch->routes.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    const ClientPtr& c = it->second;
    const Route r{c->out0_.load(std::memory_order_relaxed),
                  c->out1_.load(std::memory_order_relaxed),
                  c.get(),
                  c->wideOut_.load(std::memory_order_relaxed),
                  c->Relay,
                  c->Loop};
    if (there) {
      *pos = c;
      ch->routes[i] = r;
    } else {
      ch->clients.insert(pos, c);
      ch->routes.insert(ch->routes.begin() + static_cast<std::ptrdiff_t>(i), r);
    }
  }
  if (at == chunks.end()) {
    chunks.push_back(std::move(ch));
  } else if (ch->clients.empty()) {
    chunks.erase(at);
  } else if (ch->clients.size() >= 2 * kSnapChunk) {
    auto tail = std::make_shared<Chunk>();
    tail->clients.assign(ch->clients.begin() + kSnapChunk, ch->clients.end());
    tail->routes.assign(ch->routes.begin() + kSnapChunk, ch->routes.end());
    ch->clients.resize(kSnapChunk);
    ch->routes.resize(kSnapChunk);
    *at = std::move(ch);
    chunks.insert(at + 1, std::move(tail));
  } else if (at + 1 == chunks.end() && ch->clients.size() > kSnapChunk && added &&
             ch->clients.back().get() == added) {
    // Joins come in ID order: the last run fills to kSnapChunk, then a new one starts.
    auto tail = std::make_shared<Chunk>();
    tail->clients.push_back(ch->clients.back());
    tail->routes.push_back(ch->routes.back());
    ch->clients.pop_back();
    ch->routes.pop_back();
    *at = std::move(ch);
    chunks.push_back(std::move(tail));
  } else {
    *at = std::move(ch);
  }
  std::shared_ptr<const Snapshot> old(std::move(snap));
  {
    std::lock_guard lk(snapMu_);
    snap_.swap(old);
    // Only the first entry sets the cut.
    std::uint64_t unset = ~std::uint64_t{0};
    if (added) added->liveFrom_.compare_exchange_strong(unset, ticket_, std::memory_order_relaxed);
  }
  // The old set is released outside the lock.
}

std::shared_ptr<const Hub::Snapshot> Hub::loadSnapshot() const {
  std::lock_guard lk(snapMu_);
  return snap_;
}

std::shared_ptr<const Hub::Snapshot> Hub::stampSnapshot(const Message& m) {
  std::lock_guard lk(snapMu_);
  m.ticket_.store(++ticket_, std::memory_order_relaxed);
  return snap_;
}

void Hub::masksChanged(const server::Client* c) {
  std::unique_lock lk(mu_);
  auto it = clients_.find(c->ID);
  if (it != clients_.end() && it->second.get() == c) publishSnapshotLocked(c->ID);
}

namespace {

// Relays and data feeds are the server's own sources: they never take the
// place of a TAK client, in all or from an address.
bool countedClient(const server::Client& c) {
  return !c.Relay && c.Kind != "feed";
}

}  // namespace

void Hub::countLocked(const server::Client& c, int delta) {
  if (!c.Relay) nonRelay_.fetch_add(delta, std::memory_order_relaxed);
  if (!countedClient(c)) return;
  counted_ += delta;
  const std::string_view host = hostOf(c.Remote);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) {
    if (delta > 0) byHost_.emplace(std::string(host), delta);
    return;
  }
  it->second += delta;
  if (it->second <= 0) byHost_.erase(it);
}

bool Hub::Add(const ClientPtr& c) {
  if (!c) return false;
  std::unique_lock lk(mu_);
  auto it = clients_.find(c->ID);
  if (it != clients_.end() && it->second == c) return true;
  if (countedClient(*c) && opts_.maxClients > 0 && counted_ >= opts_.maxClients) return false;
  if (it != clients_.end()) {
    countLocked(*it->second, -1);
    it->second = c;
  } else {
    clients_.emplace(c->ID, c);
  }
  countLocked(*c, +1);
  publishSnapshotLocked(c->ID, c.get());
  return true;
}

void Hub::setUIDLocked(const std::string& uid, const ClientPtr& c) {
  auto [it, inserted] = byUID_.try_emplace(uid, c);
  if (!inserted) {
    if (it->second != c && !it->second->Relay) it->second->holdsUID_.store(false, std::memory_order_relaxed);
    it->second = c;
  }
  if (!c->Relay) c->holdsUID_.store(true, std::memory_order_relaxed);
}

void Hub::eraseUIDLocked(std::string_view uid) {
  auto it = byUID_.find(uid);
  if (it == byUID_.end()) return;
  if (!it->second->Relay) it->second->holdsUID_.store(false, std::memory_order_relaxed);
  byUID_.erase(it);
}

void Hub::setCallsignLocked(const std::string& cs, const ClientPtr& c) {
  auto [it, inserted] = byCallsign_.try_emplace(cs, c);
  if (!inserted) {
    if (it->second != c && !it->second->Relay) {
      it->second->holdsCallsign_.store(false, std::memory_order_relaxed);
    }
    it->second = c;
  }
  if (!c->Relay) c->holdsCallsign_.store(true, std::memory_order_relaxed);
}

void Hub::eraseCallsignLocked(std::string_view cs) {
  auto it = byCallsign_.find(cs);
  if (it == byCallsign_.end()) return;
  if (!it->second->Relay) it->second->holdsCallsign_.store(false, std::memory_order_relaxed);
  byCallsign_.erase(it);
}

// A callsign follows the same rule as a UID: a direct client may take it from
// a relay, or from another direct client only where mayTakeUID allows, so a
// stranger cannot capture the chats addressed to a signed-in user's callsign.
bool Hub::mayTakeCallsignLocked(std::string_view cs, const server::Client& c) const {
  auto it = byCallsign_.find(cs);
  if (it == byCallsign_.end()) return true;
  const server::Client& holder = *it->second;
  return &holder == &c || holder.Relay || mayTakeUID(holder, c);
}

void Hub::Remove(const ClientPtr& c) {
  if (!c) return;
  std::vector<MessagePtr> noted;
  MessagePtr last;
  {
    std::unique_lock lk(mu_);
    auto it = clients_.find(c->ID);
    if (it == clients_.end() || it->second != c) {
      lk.unlock();
      {
        std::lock_guard ck(c->mu_);
        last = std::move(c->lastSA_);
      }
      c->Close();
      return;
    }
    clients_.erase(it);
    countLocked(*c, -1);

    std::string uid, cs;
    OrderedMap<server::Client::RemoteContact> remote;
    {
      std::lock_guard ck(c->mu_);
      uid = c->info_.UID;
      cs = c->info_.Callsign;
      // Taken, not copied: the client keeps no report that refers back to it.
      last = std::move(c->lastSA_);
      remote.swap(c->remote_);
    }
    c->holdsUID_.store(false, std::memory_order_relaxed);
    c->holdsCallsign_.store(false, std::memory_order_relaxed);

    auto successor = [&](auto field) -> ClientPtr {
      for (const auto& [id, x] : clients_) {
        if (!x->Relay && field(*x)) return x;
      }
      return nullptr;
    };
    if (!uid.empty()) {
      auto u = byUID_.find(uid);
      if (u != byUID_.end() && u->second == c) {
        if (ClientPtr s = successor([&](const server::Client& x) { return x.UID() == uid; })) {
          u->second = s;
          s->holdsUID_.store(true, std::memory_order_relaxed);
        } else {
          byUID_.erase(u);
          if (last) noted.push_back(last);
        }
      }
    }
    if (!cs.empty()) {
      auto p = byCallsign_.find(cs);
      if (p != byCallsign_.end() && p->second == c) {
        if (ClientPtr s = successor([&](const server::Client& x) { return x.Callsign() == cs; })) {
          p->second = s;
          s->holdsCallsign_.store(true, std::memory_order_relaxed);
        } else {
          byCallsign_.erase(p);
        }
      }
    }
    for (const auto& e : remote) {
      const std::string& ruid = e.key;
      const std::string& rcs = e.value.callsign;
      auto u = byUID_.find(ruid);
      if (u != byUID_.end() && u->second == c) {
        byUID_.erase(u);
        if (MessagePtr cm = cachedLocked(ruid)) noted.push_back(std::move(cm));
      }
      if (!rcs.empty()) {
        auto p = byCallsign_.find(rcs);
        if (p != byCallsign_.end() && p->second == c) byCallsign_.erase(p);
      }
    }
    publishSnapshotLocked(c->ID);
  }
  last = nullptr;
  c->Close();
  if (OnRemove) OnRemove(c);
  for (const MessagePtr& n : noted) {
    forget(n->Event.UID);
    broadcast(disconnectNotice(*n, c));
  }
}

MessagePtr Hub::disconnectNotice(const Message& noted, const ClientPtr& c) {
  MessagePtr m = NewMessage(cot::DeleteFor(noted.Event.UID, noted.Event.Type), c, noted.Groups);
  m->Everyone = noted.Everyone;
  m->NoReplay = true;
  m->Disconnect = true;
  return m;
}

struct Hub::IdentifyFields {
  std::string uid, callsign, team, role, device, platform, os, version, phone, type, battery;
  double lat = 0, lon = 0, hae = 0, speed = 0, course = 0;
  bool hasTrack = false, hasStatus = false;
};

namespace {

void applyInfo(ClientInfo& info, const auto& f) {
  info.UID = f.uid;
  info.Callsign = f.callsign;
  info.Team = f.team;
  info.Role = f.role;
  if (!f.platform.empty()) {
    info.Device = f.device;
    info.Platform = f.platform;
    info.OS = f.os;
    info.Version = f.version;
  }
  if (!f.phone.empty()) info.Phone = f.phone;
  info.Type = f.type;
  info.Lat = f.lat;
  info.Lon = f.lon;
  info.Hae = f.hae;
  if (f.hasTrack) {
    info.Speed = std::isfinite(f.speed) ? f.speed : 0;
    info.Course = std::isfinite(f.course) ? f.course : 0;
  }
  if (f.hasStatus) info.Battery = f.battery;
  info.LastSA = cot::Now();
}

}  // namespace

Hub::IdentifyStep Hub::identifyLocked(const ClientPtr& c, const IdentifyFields& f, const MessagePtr& m,
                                      bool write, bool& first) {
  server::Client& cl = *c;
  // A client that is not (or no longer) registered enters no index.
  auto reg = clients_.find(cl.ID);
  if (reg == clients_.end() || reg->second != c) return IdentifyStep::Done;

  auto heldByOrDirect = [&](auto& index, std::string_view key) {
    auto it = index.find(key);
    return it != index.end() && (it->second == c || !it->second->Relay);
  };

  if (cl.Relay) {
    // A contact belongs to one federation link: copies of its reports that
    // come round by another federate give that link no claim on it.
    if (cl.IsFederation()) {
      auto held = byUID_.find(f.uid);
      if (held != byUID_.end() && held->second != c && held->second->IsFederation())
        return IdentifyStep::Done;
    }
    std::unique_lock ck(cl.mu_);
    auto it = cl.remote_.find(f.uid);
    const bool had = it != cl.remote_.end();
    const std::string previous = had ? it->value.callsign : std::string();
    if (!write) {
      if (had && previous == f.callsign && heldByOrDirect(byUID_, f.uid) &&
          (f.callsign.empty() || heldByOrDirect(byCallsign_, f.callsign))) {
        it->value.stale = m->Event.Stale;
        cl.remote_.touch(it);
        return IdentifyStep::Done;
      }
      return IdentifyStep::NeedWrite;
    }
    std::vector<std::pair<std::string, std::string>> evicted;
    server::Client::RemoteContact& rc = contactLocked(cl, f.uid, evicted);
    rc.callsign = f.callsign;
    rc.stale = m->Event.Stale;
    ck.unlock();
    dropContactsLocked(c, evicted);
    auto u = byUID_.find(f.uid);
    if (had && previous == f.callsign && u != byUID_.end() && u->second == c) return IdentifyStep::Done;
    if (!previous.empty() && previous != f.callsign) {
      auto p = byCallsign_.find(previous);
      if (p != byCallsign_.end() && p->second == c) eraseCallsignLocked(previous);
    }
    if (u == byUID_.end() || u->second->Relay) setUIDLocked(f.uid, c);
    if (!f.callsign.empty()) {
      auto p = byCallsign_.find(f.callsign);
      if (p == byCallsign_.end() || p->second->Relay) setCallsignLocked(f.callsign, c);
    }
    return IdentifyStep::Done;
  }

  std::unique_lock ck(cl.mu_);
  if (!cl.info_.UID.empty() && cl.info_.UID != f.uid) return IdentifyStep::Done;
  auto u = byUID_.find(f.uid);
  const ClientPtr holder = u != byUID_.end() ? u->second : nullptr;
  if (holder && holder != c && !holder->Relay && !mayTakeUID(*holder, cl)) return IdentifyStep::Done;
  const std::string prevCallsign = cl.info_.Callsign;
  const bool hadUID = !cl.info_.UID.empty();
  const bool takeCallsign = !f.callsign.empty() && mayTakeCallsignLocked(f.callsign, cl);
  auto holdsCallsign = [&](std::string_view cs) {
    auto p = byCallsign_.find(cs);
    return p != byCallsign_.end() && p->second == c;
  };
  const bool dropPrevious =
      !prevCallsign.empty() && prevCallsign != f.callsign && holdsCallsign(prevCallsign);
  if (!write && (holder != c || dropPrevious || (takeCallsign && !holdsCallsign(f.callsign)))) {
    return IdentifyStep::NeedWrite;
  }
  applyInfo(cl.info_, f);
  cl.lastSA_ = m;
  ck.unlock();
  if (!write) return IdentifyStep::Done;

  setUIDLocked(f.uid, c);
  if (dropPrevious) eraseCallsignLocked(prevCallsign);
  if (takeCallsign) {
    setCallsignLocked(f.callsign, c);
  } else {
    cl.holdsCallsign_.store(false, std::memory_order_relaxed);
  }
  first = !hadUID;
  return IdentifyStep::Done;
}

void Hub::Identify(const ClientPtr& c, const MessagePtr& m) {
  if (!c || !m) return;
  const cot::Event& ev = m->Event;
  if (!ev.IsSA()) return;

  IdentifyFields f;
  f.uid = ev.UID;
  f.callsign = ev.Callsign();
  f.type = ev.Type;
  f.lat = ev.Point.Lat;
  f.lon = ev.Point.Lon;
  f.hae = ev.Point.Hae;
  if (!c->Relay) {
    const cot::TeamInfo team = ev.Team();
    f.team = team.Name;
    f.role = team.Role;
    const cot::TakvInfo takv = ev.Takv();
    f.device = takv.Device;
    f.platform = takv.Platform;
    f.os = takv.OS;
    f.version = takv.Version;
    f.phone = ev.DetailAttr("contact", "phone");
    if (ev.HasDetail("track")) {
      f.hasTrack = true;
      f.speed = parseF(ev.DetailAttr("track", "speed"));
      f.course = parseF(ev.DetailAttr("track", "course"));
    }
    if (ev.HasDetail("status")) {
      f.hasStatus = true;
      f.battery = ev.DetailAttr("status", "battery");
    }
    // A repeated report under the same UID and callsign changes no index:
    // it updates the client under its own lock only.
    std::lock_guard ck(c->mu_);
    if (!c->info_.UID.empty() && c->info_.UID == f.uid && c->info_.Callsign == f.callsign &&
        c->holdsUID_.load(std::memory_order_relaxed) &&
        (f.callsign.empty() || c->holdsCallsign_.load(std::memory_order_relaxed))) {
      applyInfo(c->info_, f);
      c->lastSA_ = m;
      return;
    }
  }

  bool first = false;
  {
    std::shared_lock lk(mu_);
    if (identifyLocked(c, f, m, false, first) == IdentifyStep::Done) return;
  }
  {
    std::unique_lock lk(mu_);
    identifyLocked(c, f, m, true, first);
  }
  if (first && OnIdentify) OnIdentify(c);
}

void Hub::AddRemote(const ClientPtr& c, std::string_view uid, std::string_view callsign) {
  if (!c || uid.empty()) return;
  std::unique_lock lk(mu_);
  // The link whose federate announces a contact owns it (its server is
  // where the contact is): another link that held it through copies of its
  // reports lets it go, so that it is listed once and leaves when its own
  // link says so.
  if (auto held = byUID_.find(uid);
      held != byUID_.end() && held->second != c && held->second->IsFederation() && c->IsFederation()) {
    const ClientPtr other = held->second;
    std::string cs;
    {
      std::lock_guard ok(other->mu_);
      if (auto it = other->remote_.find(uid); it != other->remote_.end()) {
        cs = std::move(it->value.callsign);
        other->remote_.erase(it);
      }
    }
    if (!cs.empty()) {
      auto p = byCallsign_.find(cs);
      if (p != byCallsign_.end() && p->second == other) eraseCallsignLocked(cs);
    }
  }
  std::string earlier;
  std::vector<std::pair<std::string, std::string>> evicted;
  {
    std::lock_guard ck(c->mu_);
    server::Client::RemoteContact& rc = contactLocked(*c, uid, evicted);
    earlier = rc.callsign;
    if (!callsign.empty()) rc.callsign = std::string(callsign);
    rc.announced = true;
  }
  dropContactsLocked(c, evicted);
  if (!callsign.empty() && !earlier.empty() && earlier != callsign) {
    auto p = byCallsign_.find(earlier);
    if (p != byCallsign_.end() && p->second == c) eraseCallsignLocked(earlier);
  }
  auto u = byUID_.find(uid);
  if (u == byUID_.end() || u->second->Relay) setUIDLocked(std::string(uid), c);
  if (!callsign.empty()) {
    auto p = byCallsign_.find(callsign);
    if (p == byCallsign_.end() || p->second->Relay) setCallsignLocked(std::string(callsign), c);
  }
}

server::Client::RemoteContact& Hub::contactLocked(server::Client& c, std::string_view uid,
                                                  std::vector<std::pair<std::string, std::string>>& evicted) {
  const std::size_t most = opts_.contactLimit > 0 ? static_cast<std::size_t>(opts_.contactLimit) : 50000;
  if (auto it = c.remote_.find(uid); it != c.remote_.end()) {
    c.remote_.touch(it);
    return it->value;
  }
  while (c.remote_.size() >= most) {
    auto& oldest = c.remote_.front();
    evicted.emplace_back(oldest.key, std::move(oldest.value.callsign));
    c.remote_.erase(c.remote_.begin());
    ContactsEvicted.fetch_add(1, std::memory_order_relaxed);
  }
  return c.remote_.put(uid).first->value;
}

void Hub::dropContactsLocked(const ClientPtr& c,
                             const std::vector<std::pair<std::string, std::string>>& gone) {
  for (const auto& [uid, cs] : gone) {
    if (auto u = byUID_.find(uid); u != byUID_.end() && u->second == c) eraseUIDLocked(uid);
    if (cs.empty()) continue;
    if (auto p = byCallsign_.find(cs); p != byCallsign_.end() && p->second == c) eraseCallsignLocked(cs);
  }
}

void Hub::expireContacts(cot::Time now) {
  // Held while the loop runs: a range over a temporary's member would not be.
  const std::shared_ptr<const Snapshot> snap = loadSnapshot();
  for (const auto& ch : snap->chunks)
    for (const ClientPtr& c : ch->clients) {
      if (!c->Relay) continue;
      std::vector<std::pair<std::string, std::string>> gone;
      {
        std::lock_guard ck(c->mu_);
        c->remote_.eraseIf([&](auto& e) {
          if (!e.value.expired(now)) return false;
          gone.emplace_back(e.key, std::move(e.value.callsign));
          return true;
        });
      }
      if (gone.empty()) continue;
      std::unique_lock lk(mu_);
      // A report that came meanwhile made the contact anew: its indexes stay.
      {
        std::lock_guard ck(c->mu_);
        std::erase_if(gone, [&](const auto& g) { return c->remote_.contains(g.first); });
      }
      dropContactsLocked(c, gone);
    }
}

void Hub::Sweep() {
  Prune();
  PruneEmergencies();
  expireContacts(cot::Now());
  // After a storm every client's queue would keep the slots its share of the
  // storm's reports grew, tens of KiB each, while its client sits idle.
  std::shared_ptr<const Snapshot> snap = loadSnapshot();
  for (const auto& ch : snap->chunks) {
    for (const ClientPtr& c : ch->clients) c->Out().Trim();
  }
  // And every loop's inbox the room the storm's receiver lists grew.
  if (inboxes_) inboxes_->Trim();
}

MessagePtr Hub::RemoveRemote(const ClientPtr& c, std::string_view uid) {
  if (!c) return nullptr;
  {
    std::unique_lock lk(mu_);
    bool had = false;
    std::string cs;
    {
      std::lock_guard ck(c->mu_);
      auto it = c->remote_.find(uid);
      if (it != c->remote_.end()) {
        had = true;
        cs = std::move(it->value.callsign);
        c->remote_.erase(it);
      }
    }
    auto u = byUID_.find(uid);
    if (u != byUID_.end() && u->second == c) eraseUIDLocked(uid);
    if (had && !cs.empty()) {
      auto p = byCallsign_.find(cs);
      if (p != byCallsign_.end() && p->second == c) eraseCallsignLocked(cs);
    }
  }
  // Only the relay's own report is forgotten: a link must not erase what a
  // local client or another link holds under the same UID. A report that
  // came round by another federation link that holds no such contact is a
  // copy of this link's contact's own.
  MessagePtr m = CachedEvent(uid);
  if (!m) return nullptr;
  const bool copy = m->Source && m->Source != c && c->IsFederation() && m->Source->IsFederation() &&
                    !m->Source->HasRemote(uid);
  if (m->Source != c && !copy) return nullptr;
  forget(uid);
  return m;
}

std::int64_t Hub::Count() const {
  std::shared_lock lk(mu_);
  return nonRelay_.load(std::memory_order_relaxed);
}

std::int64_t Hub::CountFrom(std::string_view host) const {
  std::shared_lock lk(mu_);
  auto it = byHost_.find(host);
  return it == byHost_.end() ? 0 : it->second;
}

std::vector<ClientPtr> Hub::Clients() const {
  // The snapshot is kept in ascending ID order (clients_ is ordered).
  std::shared_ptr<const Snapshot> snap = loadSnapshot();
  std::vector<ClientPtr> out;
  for (const auto& ch : snap->chunks) out.insert(out.end(), ch->clients.begin(), ch->clients.end());
  return out;
}

ClientPtr Hub::Client(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

ClientPtr Hub::ByUID(std::string_view uid) const {
  std::shared_lock lk(mu_);
  auto it = byUID_.find(uid);
  return it == byUID_.end() ? nullptr : it->second;
}

ClientPtr Hub::ByCallsign(std::string_view callsign) const {
  std::shared_lock lk(mu_);
  auto it = byCallsign_.find(callsign);
  return it == byCallsign_.end() ? nullptr : it->second;
}

bool Hub::mayTakeUID(const server::Client& holder, const server::Client& newcomer) {
  const IdentityPtr h = holder.Identity();
  if (!namedUser(h)) return true;
  const IdentityPtr n = newcomer.Identity();
  if (!namedUser(n)) return false;
  return equalFold(h->Name, n->Name);
}

double Hub::parseF(std::string_view text) {
  const std::string_view t = utf8::TrimSpace(text);
  if (t.empty()) return 0;
  double v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return 0;
  return v;
}

// ---------------------------------------------------------------- routing

void Hub::Publish(const MessagePtr& m) {
  if (!m) return;
  if (screener_.screen) {
    if (m->Source && m->Source->held_.load(std::memory_order_acquire) != 0 && holdBehind(*m->Source, m))
      return;
    switch (screener_.screen(m)) {
      case Screening::Drop:
        return;
      case Screening::Later:
        screenLater(m);
        return;
      case Screening::Pass:
        break;
    }
  }
  if (Filter && !Filter(m)) return;
  route(m);
}

// Queues m behind the messages of its source that wait; false when none
// waits any more (then m is screened at once).
bool Hub::holdBehind(server::Client& src, const MessagePtr& m) {
  std::lock_guard lk(src.heldMu_);
  if (src.held_.load(std::memory_order_relaxed) == 0) return false;
  if (src.heldQ_.size() >= kMaxHeld) {
    HeldDropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  src.heldQ_.push_back(m);
  src.held_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Hub::screenLater(const MessagePtr& m) {
  if (m->Source) {
    std::lock_guard lk(m->Source->heldMu_);
    m->Source->held_.fetch_add(1, std::memory_order_relaxed);
  }
  screener_.finish(m, [this, m](bool keep) { resumeHeld(m, keep); });
}

// Routes a message whose screening has ended, then screens the messages of
// the same source that queued behind it, until one has to wait again.
void Hub::resumeHeld(const MessagePtr& first, bool keep) {
  MessagePtr m = first;
  for (;;) {
    if (keep && (!Filter || Filter(m))) route(m);
    server::Client* src = m->Source.get();
    if (!src) return;
    MessagePtr next;
    {
      std::lock_guard lk(src->heldMu_);
      src->held_.fetch_sub(1, std::memory_order_relaxed);
      if (src->heldQ_.empty()) return;
      next = std::move(src->heldQ_.front());
      src->heldQ_.pop_front();
    }
    // next stays counted in held_ while it is screened, so that newer
    // messages of the source keep queueing behind it.
    switch (screener_.screen(next)) {
      case Screening::Later:
        screener_.finish(next, [this, next](bool k) { resumeHeld(next, k); });
        return;
      case Screening::Drop:
        keep = false;
        break;
      case Screening::Pass:
        keep = true;
        break;
    }
    m = std::move(next);
  }
}

void Hub::route(const MessagePtr& m) {
  if (Inject) Inject(m);
  Events.fetch_add(1, std::memory_order_relaxed);
  if (OnCoT) OnCoT(m);
  notifySubs(m);

  const cot::Event& ev = m->Event;
  if (ev.Type == "t-x-d-d") honourDelete(m);
  if (ev.Type.starts_with("b-a-")) trackEmergency(m);

  std::vector<std::string> missions;
  std::vector<cot::Dest> explicitDests;
  for (cot::Dest& d : ev.Dests()) {
    if (!d.Mission.empty()) missions.push_back(d.Mission);
    if (!d.UID.empty() || !d.Callsign.empty()) explicitDests.push_back(std::move(d));
  }
  if (!missions.empty() && OnMissions) OnMissions(m, missions);
  if (!explicitDests.empty()) {
    deliverExplicit(m, explicitDests);
    return;
  }
  if (!missions.empty()) return;

  // Stamped before it can be found in the cache, so that a Replay that finds
  // it knows whether this broadcast already reaches its client.
  const std::shared_ptr<const Snapshot> snap = stampSnapshot(*m);
  remember(m);
  const std::shared_ptr<const Settings> set = settings();
  if (set->routing.disableBroadcastMapItems && m->Source && !m->Source->Relay && isMapItem(ev)) return;
  broadcastWith(m, *set, snap);
}

void Hub::honourDelete(const MessagePtr& m) {
  for (const cot::Link& l : m->Event.Links()) {
    if (l.UID.empty()) continue;
    MessagePtr gone;
    {
      CacheShard& sh = shardOf(l.UID);
      std::lock_guard lk(sh.mu);
      auto it = sh.map.find(l.UID);
      if (it != sh.map.end() && mayAlter(*m, *it->value)) {
        gone = std::move(it->value);
        sh.map.erase(it);
        cacheCount_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    std::lock_guard lk(emu_);
    auto it = emergency_.find(l.UID);
    if (it != emergency_.end() && mayAlter(*m, *it->value)) emergency_.erase(it);
  }
}

void Hub::trackEmergency(const MessagePtr& m) {
  const cot::Event& ev = m->Event;
  const bool cancel = ev.EmergencyCancel();
  if (!cancel && !ev.IsEmergency()) return;
  // An alert that is over when it arrives is nobody's emergency.
  if (!cancel && staleAt(ev, cot::Now())) return;
  const std::size_t most = opts_.emergencyLimit > 0 ? static_cast<std::size_t>(opts_.emergencyLimit) : 1000;
  MessagePtr gone;  // released after the lock
  std::vector<MessagePtr> over;
  std::lock_guard lk(emu_);
  auto it = emergency_.find(ev.UID);
  // Cancelling or replacing someone's alert takes the same right as deleting
  // it; otherwise a stranger could replace an alert and then cancel it as its
  // new owner.
  if (it != emergency_.end() && !mayAlter(*m, *it->value)) return;
  if (cancel) {
    if (it != emergency_.end()) emergency_.erase(it);
  } else if (it != emergency_.end()) {
    gone = std::exchange(it->value, m);
    emergency_.touch(it);
  } else {
    // Full: alerts gone stale since the last sweep make room first (a walk
    // of at most emergencyLimit entries), then the oldest live one.
    if (emergency_.size() >= most) {
      const cot::Time now = cot::Now();
      emergency_.eraseIf([&](auto& e) {
        if (!staleAt(e.value->Event, now)) return false;
        over.push_back(std::move(e.value));
        return true;
      });
    }
    if (emergency_.size() >= most) {
      gone = emergency_.popFront();
      EmergenciesEvicted.fetch_add(1, std::memory_order_relaxed);
    }
    emergency_.put(ev.UID).first->value = m;
  }
}

// Subscribers that read by mask come in groups of one loop and one mask
// (dashboards of administrators on one loop are one group), so that a
// publish tests each mask once, walking a short array, and hands a loop one
// item per group that takes the message rather than every subscriber.
struct Hub::SubList {
  struct Group {
    int loop;
    SubscriberMask mask;
    std::vector<Subscriber*> members;
  };
  // Owns them, in the order they came.
  std::vector<SubscriberPtr> all;
  // Ordered by loop.
  std::vector<Group> groups;
  // Those with a filter function of their own, asked one by one.
  std::vector<Subscriber*> filtered;

  explicit SubList(std::vector<SubscriberPtr> subs) : all(std::move(subs)) {
    for (const SubscriberPtr& s : all) {
      if (!s->masked) {
        filtered.push_back(s.get());
        continue;
      }
      const SubscriberMask& k = s->mask;
      auto same = [&](const Group& g) {
        return g.loop == s->Loop && g.mask.all == k.all && (k.all || g.mask.groups == k.groups);
      };
      auto g = std::find_if(groups.begin(), groups.end(), same);
      if (g == groups.end()) g = groups.insert(groups.end(), Group{s->Loop, k, {}});
      g->members.push_back(s.get());
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.loop < b.loop; });
  }
};

void Hub::notifySubs(const MessagePtr& m) {
  if (!hasSubs_.load(std::memory_order_acquire)) return;
  const std::shared_ptr<const SubList> subs = subs_.load();
  if (!subs) return;
  const Message& msg = *m;
  for (Subscriber* s : subs->filtered) {
    if (s->takes(msg)) s->push(m);
  }
  if (subs->groups.empty()) return;
  // Groups of other loops get the message from their loop's inbox, all
  // groups of one loop in one hand-over; the list keeps them alive until
  // then.
  const int here = settle();
  thread_local std::vector<std::span<Subscriber* const>> away;
  int awayLoop = -1;
  auto handOver = [&] {
    if (away.empty()) return;
    if (!inboxes_->Add(static_cast<std::size_t>(awayLoop), m, away, subs)) {
      for (const auto& to : away) {
        for (Subscriber* s : to) s->push(m);
      }
    }
    away.clear();
  };
  for (const SubList::Group& g : subs->groups) {
    if (!g.mask.takes(msg)) continue;
    if (g.loop < 0 || g.loop == here || !loops_.run) {
      for (Subscriber* s : g.members) s->push(m);
      continue;
    }
    if (g.loop != awayLoop) {
      handOver();
      awayLoop = g.loop;
    }
    away.emplace_back(g.members);
  }
  handOver();
}

void Hub::broadcast(const MessagePtr& m) {
  if (!m) return;
  const std::shared_ptr<const Snapshot> snap = stampSnapshot(*m);
  broadcastWith(m, *settings(), snap);
}

void Hub::sendOn(int here, const ClientPtr& c, const MessagePtr& m) {
  if (c->Loop < 0 || c->Loop == here || !loops_.run) {
    if (c->Send(m)) Delivered.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  server::Client* to = c.get();
  if (!inboxes_->Add(static_cast<std::size_t>(c->Loop), m, &to, 1, c) && c->Send(m)) {
    Delivered.fetch_add(1, std::memory_order_relaxed);
  }
}

void Hub::broadcastWith(const MessagePtr& m, const Settings& s,
                        const std::shared_ptr<const Snapshot>& snapPtr) {
  const Settings* set = &s;
  const Snapshot& snap = *snapPtr;
  // Receivers on other loops are left to their loops; with no seam every
  // receiver is queued here.
  const int here = settle();
  Gathered<server::Client>& away = Gathered<server::Client>::mine();
  const Message& msg = *m;
  const server::Client* src = msg.Source.get();

  const bool blocked = vbmBlocks(*set, msg);
  const bool askFed = FedHubAllows && src && (src->peer_ || src->federation_);
  std::int64_t qosSeconds = 0;
  if (set->hasQoS && set->qos.deliveryEnabled && qosApplies(msg)) {
    if (auto r = ActiveQoSRule(set->qos.deliveryRules, nonRelay_.load(std::memory_order_relaxed))) {
      qosSeconds = r->value > 0 ? r->value : 0;
    }
  }
  const bool bucket = set->limits.enabled && !rateExempt(&msg) && set->limits.deliveryPerSec > 0;
  const MonoTime now = (qosSeconds > 0 || bucket) ? MonoClock::now() : MonoTime{};

  const std::uint64_t g0 = MaskWord(msg.Groups, 0), g1 = MaskWord(msg.Groups, 1);
  std::uint64_t delivered = 0, refused = 0;
  for (const auto& ch : snap.chunks) {
    for (const Route& r : ch->routes) {
      if (r.c == src) continue;
      if (!msg.Everyone) {
        if (r.wide ? !r.c->OutMask().Intersects(msg.Groups) : ((r.out0 & g0) | (r.out1 & g1)) == 0) continue;
      }
      if (blocked && !r.relay) continue;
      server::Client& c = *r.c;
      if (askFed && !FedHubAllows(msg, c)) continue;
      if (qosSeconds > 0 && !c.relay_ && !qosDeliveryCheck(c, msg.Event.UID, qosSeconds, now)) {
        ++refused;
        continue;
      }
      if (bucket && !c.peer_ &&
          !c.sendBucket.Allow(set->limits.deliveryBurst, now, set->limits.deliveryPerSec)) {
        ++refused;
        continue;
      }
      if (r.loop >= 0 && r.loop != here && loops_.run) {
        away.add(static_cast<std::size_t>(r.loop), &c);
        continue;
      }
      if (c.Send(m)) ++delivered;
    }
  }
  if (delivered) Delivered.fetch_add(delivered, std::memory_order_relaxed);
  if (refused) RateDropped.fetch_add(refused, std::memory_order_relaxed);
  // Into each loop's inbox: the snapshot keeps its clients alive until the
  // loop has queued the message for them.
  away.handOver([&](std::size_t l, const std::vector<server::Client*>& to) {
    if (inboxes_->Add(l, m, to.data(), to.size(), snapPtr)) return;
    std::uint64_t n = 0;
    for (server::Client* c : to) n += c->Send(m) ? 1 : 0;
    if (n) Delivered.fetch_add(n, std::memory_order_relaxed);
  });
}

void Hub::deliverExplicit(const MessagePtr& m, const std::vector<cot::Dest>& dests) {
  const Message& msg = *m;
  const std::shared_ptr<const Settings> set = settings();
  const bool strict = set->routing.strictGroups;
  const bool blocked = vbmBlocks(*set, msg);
  const server::Client* src = msg.Source.get();
  const bool askFed = FedHubAllows && src && (src->peer_ || src->federation_);

  std::vector<const cot::Dest*> offline;
  std::vector<const server::Client*> served;
  const int here = settle();
  {
    std::shared_lock lk(mu_);
    for (const cot::Dest& d : dests) {
      const ClientPtr* rp = nullptr;
      if (!d.UID.empty()) {
        if (auto it = byUID_.find(d.UID); it != byUID_.end()) rp = &it->second;
      }
      if (!rp && !d.Callsign.empty()) {
        if (auto it = byCallsign_.find(d.Callsign); it != byCallsign_.end()) rp = &it->second;
      }
      if (!rp) {
        offline.push_back(&d);
        continue;
      }
      server::Client* r = rp->get();
      if (r == src || std::find(served.begin(), served.end(), r) != served.end()) continue;
      if (blocked && !r->Relay) continue;
      if (askFed && !FedHubAllows(msg, *r)) continue;
      served.push_back(r);
      if (strict && !msg.Everyone && !r->OutMask().Intersects(msg.Groups)) continue;
      sendOn(here, *rp, m);
    }
  }
  if (OnOffline) {
    for (const cot::Dest* d : offline) OnOffline(*d, m);
  }
}

SubscriberPtr Hub::Subscribe(std::size_t capacity, std::function<bool(const Message&)> filter) {
  auto s = std::make_shared<Subscriber>(capacity, std::move(filter));
  addSub(s);
  return s;
}

SubscriberPtr Hub::Subscribe(std::size_t capacity, SubscriberMask mask, int loop) {
  auto s = std::make_shared<Subscriber>(capacity, std::move(mask), loop);
  addSub(s);
  return s;
}

void Hub::addSub(SubscriberPtr s) {
  std::lock_guard lk(smu_);
  const std::shared_ptr<const SubList> old = subs_.load();
  std::vector<SubscriberPtr> all = old ? old->all : std::vector<SubscriberPtr>{};
  all.push_back(std::move(s));
  subs_.store(std::make_shared<const SubList>(std::move(all)));
  hasSubs_.store(true, std::memory_order_release);
}

void Hub::Unsubscribe(const SubscriberPtr& s) {
  std::lock_guard lk(smu_);
  const std::shared_ptr<const SubList> old = subs_.load();
  if (!old) return;
  std::vector<SubscriberPtr> all = old->all;
  std::erase(all, s);
  const bool any = !all.empty();
  subs_.store(std::make_shared<const SubList>(std::move(all)));
  hasSubs_.store(any, std::memory_order_release);
}

void Hub::cancelEmergency(std::string_view uid) {
  std::lock_guard lk(emu_);
  emergency_.erase(uid);
}

void Hub::PruneEmergencies() {
  std::vector<MessagePtr> gone;
  const cot::Time now = cot::Now();
  std::lock_guard lk(emu_);
  emergency_.eraseIf([&](auto& e) {
    if (!staleAt(e.value->Event, now)) return false;
    gone.push_back(std::move(e.value));
    return true;
  });
}

void Hub::RepeatEmergencies() {
  PruneEmergencies();
  for (const MessagePtr& m : Emergencies()) broadcast(m);
}

std::vector<MessagePtr> Hub::Emergencies() const {
  const cot::Time now = cot::Now();
  std::lock_guard lk(emu_);
  std::vector<MessagePtr> out;
  out.reserve(emergency_.size());
  for (const auto& e : emergency_) {
    if (!staleAt(e.value->Event, now)) out.push_back(e.value);
  }
  return out;
}

bool Hub::isMapItem(const cot::Event& ev) {
  if (ev.IsSA()) return false;
  const std::string_view t = ev.Type;
  return !(t.starts_with("b-t-f") || t.starts_with("t-x-") || t.starts_with("b-a-") ||
           t.starts_with("b-f-t-"));
}

// ---------------------------------------------------------------- cache

bool Hub::cacheable(const cot::Event& ev) {
  const std::string_view t = ev.Type;
  return !(t.starts_with("t-x-") || t.starts_with("b-t-f") || t.starts_with("y-") ||
           t.starts_with("b-f-t-") || t.starts_with("t-"));
}

void Hub::remember(const MessagePtr& m) {
  if (!m || m->NoReplay || !cacheable(m->Event)) return;
  const cot::Time now = cot::Now();
  if (staleAt(m->Event, now)) return;
  const std::size_t limit = opts_.cacheLimit > 0 ? static_cast<std::size_t>(opts_.cacheLimit) : 50000;
  const std::string& uid = m->Event.UID;
  CacheShard& sh = shardOf(uid);
  // What leaves the cache is released after the lock: the last reference to a
  // message frees its whole event tree.
  MessagePtr replaced;
  auto replace = [&](OrderedMap<MessagePtr>::iterator e) {
    const Message& old = *e->value;
    if (old.Source != m->Source && !staleAt(old.Event, now) && !mayAlter(*m, old)) return;
    replaced = std::exchange(e->value, m);
    sh.map.touch(e);
    noteStale(m->Event);
  };
  auto insert = [&] {
    sh.map.put(uid).first->value = m;
    cacheCount_.fetch_add(1, std::memory_order_relaxed);
    noteStale(m->Event);
  };
  {
    std::lock_guard lk(sh.mu);
    if (auto it = sh.map.find(uid); it != sh.map.end()) {
      replace(it);
      return;
    }
    if (cacheCount_.load(std::memory_order_relaxed) < limit) {
      insert();
      return;
    }
  }
  makeRoom(limit, now);
  std::lock_guard lk(sh.mu);
  if (auto it = sh.map.find(uid); it != sh.map.end()) {
    replace(it);
  } else {
    insert();
  }
}

// Frees room for one new entry: the stale entries when some are (at most
// one sweep a second), then the oldest.
void Hub::makeRoom(std::size_t limit, cot::Time now) {
  const std::int64_t at = now.UnixNanos();
  if (at >= earliestStale_.load(std::memory_order_relaxed)) {
    std::int64_t last = lastSweep_.load(std::memory_order_relaxed);
    if (at - last >= 1'000'000'000 &&
        lastSweep_.compare_exchange_strong(last, at, std::memory_order_relaxed)) {
      Prune();
    }
  }
  for (int i = 0; i < 64 && cacheCount_.load(std::memory_order_relaxed) >= limit; ++i) {
    if (!evictOldest()) return;
    CacheEvicted.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Hub::evictOldest() {
  CacheShard* oldest = nullptr;
  cot::Time first{};
  for (CacheShard& sh : cache_) {
    std::lock_guard lk(sh.mu);
    if (sh.map.empty()) continue;
    const cot::Time t = sh.map.front().value->Received;
    if (!oldest || t < first) {
      oldest = &sh;
      first = t;
    }
  }
  if (!oldest) return false;
  MessagePtr gone;
  std::lock_guard lk(oldest->mu);
  if (oldest->map.empty()) return true;
  gone = oldest->map.popFront();
  cacheCount_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Hub::forget(std::string_view uid) {
  MessagePtr gone;
  CacheShard& sh = shardOf(uid);
  std::lock_guard lk(sh.mu);
  if (auto it = sh.map.find(uid); it != sh.map.end()) {
    gone = std::move(it->value);
    sh.map.erase(it);
    cacheCount_.fetch_sub(1, std::memory_order_relaxed);
  }
}

MessagePtr Hub::cachedLocked(std::string_view uid) {
  CacheShard& sh = shardOf(uid);
  std::lock_guard lk(sh.mu);
  auto it = sh.map.find(uid);
  return it == sh.map.end() ? nullptr : it->value;
}

void Hub::eachCached(const std::function<void(const MessagePtr&)>& fn) {
  std::vector<MessagePtr> gone;  // released after the locks
  const cot::Time now = cot::Now();
  for (CacheShard& sh : cache_) {
    std::lock_guard lk(sh.mu);
    const std::size_t n = sh.map.eraseIf([&](auto& e) {
      if (staleAt(e.value->Event, now)) {
        gone.push_back(std::move(e.value));
        return true;
      }
      fn(e.value);
      return false;
    });
    if (n) cacheCount_.fetch_sub(n, std::memory_order_relaxed);
  }
}

std::vector<MessagePtr> Hub::Cached() {
  std::vector<MessagePtr> out;
  eachCached([&](const MessagePtr& m) { out.push_back(m); });
  std::stable_sort(out.begin(), out.end(),
                   [](const MessagePtr& a, const MessagePtr& b) { return a->Received < b->Received; });
  return out;
}

void Hub::VisitCached(const std::function<void(const Message&)>& fn) {
  eachCached([&](const MessagePtr& m) { fn(*m); });
}

MessagePtr Hub::CachedEvent(std::string_view uid) {
  const cot::Time now = cot::Now();
  MessagePtr gone;
  CacheShard& sh = shardOf(uid);
  std::lock_guard lk(sh.mu);
  auto it = sh.map.find(uid);
  if (it == sh.map.end()) return nullptr;
  if (staleAt(it->value->Event, now)) {
    gone = std::move(it->value);
    sh.map.erase(it);
    cacheCount_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return it->value;
}

std::size_t Hub::CachedCount() {
  if (cot::Now().UnixNanos() >= earliestStale_.load(std::memory_order_relaxed)) Prune();
  return cacheCount_.load(std::memory_order_relaxed);
}

void Hub::noteStale(const cot::Event& ev) {
  if (ev.Stale.IsZero()) return;
  const std::int64_t at = ev.Stale.UnixNanos();
  std::int64_t seen = earliestStale_.load(std::memory_order_relaxed);
  while (at < seen && !earliestStale_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
  }
}

void Hub::Prune() {
  const cot::Time now = cot::Now();
  std::vector<MessagePtr> gone;
  // Set before the walk: an event offered meanwhile lowers it again.
  earliestStale_.store(INT64_MAX, std::memory_order_relaxed);
  for (CacheShard& sh : cache_) {
    std::lock_guard lk(sh.mu);
    const std::size_t n = sh.map.eraseIf([&](auto& e) {
      if (staleAt(e.value->Event, now)) {
        gone.push_back(std::move(e.value));
        return true;
      }
      noteStale(e.value->Event);
      return false;
    });
    if (n) cacheCount_.fetch_sub(n, std::memory_order_relaxed);
  }
}

std::int64_t Hub::Replay(const ClientPtr& c, std::string_view mode, std::int64_t limit) {
  if (!c || mode == "none" || limit == 0) return 0;
  const std::shared_ptr<const Settings> set = settings();
  // Whatever was broadcast after the client entered the broadcast set has
  // been queued for it live already.
  const std::uint64_t cut = c->liveFrom_.load(std::memory_order_relaxed);
  std::vector<MessagePtr> sa, rest;
  for (MessagePtr& m : Cached()) {
    const Message& msg = *m;
    if (msg.Source.get() == c.get()) continue;
    if (msg.ticket_.load(std::memory_order_relaxed) > cut) continue;
    if (!msg.Everyone && !c->OutMask().Intersects(msg.Groups)) continue;
    // What live delivery would withhold from this client, replay withholds too.
    if (!c->Relay && vbmBlocks(*set, msg)) continue;
    if (!fedHubAllows(msg, *c)) continue;
    if (msg.Event.IsSA()) {
      sa.push_back(std::move(m));
    } else if (mode != "sa") {
      rest.push_back(std::move(m));
    }
  }
  std::int64_t queued = 0;
  auto walk = [&](const std::vector<MessagePtr>& list) {
    for (const MessagePtr& m : list) {
      if (limit > 0 && queued >= limit) return;
      if (qosAllowDelivery(*set, *c, *m) && c->Send(m)) ++queued;
    }
  };
  walk(sa);
  walk(rest);
  return queued;
}

ClientView Hub::View(const ClientPtr& c) const {
  ClientView v;
  if (!c) return v;
  v.ID = c->ID;
  v.Kind = c->Kind;
  v.Name = c->Name;
  v.Remote = c->Remote;
  v.User = c->User();
  v.Connected = c->Connected;
  v.LastSeen = c->LastSeen();
  v.Rx = c->rx.load(std::memory_order_relaxed);
  v.Tx = c->tx.load(std::memory_order_relaxed);
  v.Dropped = c->drops.load(std::memory_order_relaxed);
  v.Info = c->Info();
  v.Internal = c->Internal();
  v.Protocol = c->UseProto() ? "protobuf" : "xml";
  if (GroupNames) v.Groups = GroupNames(c->InMask().Union(c->OutMask()));
  {
    std::lock_guard ck(c->mu_);
    v.Contacts = static_cast<std::int64_t>(c->remote_.size());
  }
  return v;
}

std::vector<ClientInfo> Hub::Contacts() {
  std::vector<ClientInfo> out;
  const std::vector<ClientPtr> all = Clients();
  const cot::Time now = cot::Now();
  // Each UID once: a device here, else the first link that names it.
  std::unordered_set<std::string> listed;
  for (const ClientPtr& c : all) {
    if (!c->Relay) {
      if (std::string uid = c->UID(); !uid.empty()) listed.insert(std::move(uid));
    }
  }
  for (const ClientPtr& c : all) {
    if (!c->Relay) {
      ClientInfo info = c->Info();
      if (!info.UID.empty()) out.push_back(std::move(info));
      continue;
    }
    // Only what is listed leaves the table, under its lock; what the cache
    // knows of it is added after.
    const std::size_t first = out.size();
    {
      std::lock_guard ck(c->mu_);
      for (const auto& e : c->remote_) {
        if (e.value.expired(now) || !listed.insert(e.key).second) continue;
        ClientInfo& info = out.emplace_back();
        info.UID = e.key;
        info.Callsign = e.value.callsign;
      }
    }
    for (std::size_t i = first; i < out.size(); ++i) {
      ClientInfo& info = out[i];
      if (MessagePtr m = CachedEvent(info.UID)) {
        const cot::Event& ev = m->Event;
        info.Type = ev.Type;
        info.Lat = ev.Point.Lat;
        info.Lon = ev.Point.Lon;
        const cot::TeamInfo team = ev.Team();
        info.Team = team.Name;
        info.Role = team.Role;
        const cot::TakvInfo takv = ev.Takv();
        info.Platform = takv.Platform;
        info.Version = takv.Version;
        info.LastSA = m->Received;
      }
    }
  }
  return out;
}

boost::json::object ClientInfoJSON(const ClientInfo& i) {
  return boost::json::object{{"uid", i.UID},
                             {"callsign", i.Callsign},
                             {"team", i.Team},
                             {"role", i.Role},
                             {"device", i.Device},
                             {"platform", i.Platform},
                             {"os", i.OS},
                             {"version", i.Version},
                             {"phone", i.Phone},
                             {"type", i.Type},
                             {"lat", i.Lat},
                             {"lon", i.Lon},
                             {"hae", i.Hae},
                             {"speed", i.Speed},
                             {"course", i.Course},
                             {"battery", i.Battery},
                             {"lastSA", rfc3339Local(i.LastSA)}};
}

boost::json::object ClientViewJSON(const ClientView& v) {
  boost::json::object o;
  o["id"] = v.ID;
  o["kind"] = v.Kind;
  if (!v.Name.empty()) o["name"] = v.Name;
  o["remote"] = v.Remote;
  o["user"] = v.User;
  boost::json::array groups;
  for (const std::string& g : v.Groups) groups.push_back(boost::json::string(g));
  o["groups"] = std::move(groups);
  o["protocol"] = v.Protocol;
  o["connected"] = rfc3339Local(v.Connected);
  o["lastSeen"] = rfc3339Local(v.LastSeen);
  o["rx"] = v.Rx;
  o["tx"] = v.Tx;
  o["dropped"] = v.Dropped;
  if (v.Contacts != 0) o["contacts"] = v.Contacts;
  if (v.Internal) o["internal"] = true;
  o["info"] = ClientInfoJSON(v.Info);
  return o;
}

// ---------------------------------------------------------------- QoS and
// limits

bool Hub::rateExempt(const Message* m) {
  if (!m) return true;
  const std::string_view t = m->Event.Type;
  if (t.starts_with("b-a") || t.starts_with("b-t-f") || t.starts_with("t-x-")) return true;
  // Only an addressee that explicit delivery really serves exempts a message;
  // a group- or mission-only dest would otherwise lift every limit from a
  // broadcast.
  if (hasExplicitDest(m->Event)) return true;
  return m->Source && m->Source->peer_;
}

bool Hub::qosApplies(const Message& m) {
  return !rateExempt(&m) && m.Event.IsSA();
}

bool Hub::qosAllowRead(server::Client& c, const Message& m) {
  const std::shared_ptr<const Settings> set = settings();
  if (!set->hasQoS || c.Relay || rateExempt(&m)) return true;
  const QoSConfig& q = set->qos;
  const std::int64_t n = nonRelay_.load(std::memory_order_relaxed);
  const MonoTime now = MonoClock::now();
  std::lock_guard lk(c.qos.mu);
  if (q.dosEnabled) {
    if (auto r = ActiveDOSRule(q.dosRules, n); r && r->value > 0) {
      if (!c.qos.hasDOS || now - c.qos.dosStart > std::chrono::seconds(q.dosIntervalSeconds)) {
        c.qos.dosStart = now;
        c.qos.dosCount = 0;
        c.qos.hasDOS = true;
      }
      if (++c.qos.dosCount > r->value) return false;
    }
  }
  if (q.readEnabled && qosApplies(m)) {
    if (auto r = ActiveQoSRule(q.readRules, n); r && r->value > 0) {
      if (c.qos.hasRead && now - c.qos.lastRead < std::chrono::seconds(r->value)) return false;
      c.qos.lastRead = now;
      c.qos.hasRead = true;
    }
  }
  return true;
}

bool Hub::qosDeliveryCheck(server::Client& c, const std::string& uid, std::int64_t seconds, MonoTime now) {
  const auto window = std::chrono::seconds(seconds);
  // A UID forgotten early is only delivered once more: the record keeps no
  // more UIDs than the cache does.
  const std::size_t most = opts_.cacheLimit > 0 ? static_cast<std::size_t>(opts_.cacheLimit) : 50000;
  std::lock_guard lk(c.qos.mu);
  OrderedMap<MonoTime>& sent = c.qos.delivered;
  while (!sent.empty() && now - sent.front().value >= window) sent.popFront();
  if (sent.contains(uid)) return false;
  sent.put(uid).first->value = now;
  while (sent.size() > most) sent.popFront();
  return true;
}

bool Hub::qosAllowDelivery(const Settings& set, server::Client& c, const Message& m) {
  if (!set.hasQoS || !set.qos.deliveryEnabled || c.Relay || !qosApplies(m)) return true;
  auto r = ActiveQoSRule(set.qos.deliveryRules, nonRelay_.load(std::memory_order_relaxed));
  if (!r || r->value <= 0) return true;
  return qosDeliveryCheck(c, m.Event.UID, r->value, MonoClock::now());
}

bool Hub::qosAllowDelivery(server::Client& c, const Message& m) {
  return qosAllowDelivery(*settings(), c, m);
}

bool Hub::allowRead(server::Client& c, const Message& m) {
  if (!qosAllowRead(c, m)) {
    RateDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const std::shared_ptr<const Settings> set = settings();
  const RateLimitConfig& l = set->limits;
  if (!l.enabled || c.peer_ || rateExempt(&m)) return true;
  if (c.readBucket.Allow(l.readBurst, MonoClock::now(), l.readPerSec)) return true;
  RateDropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool Hub::allowDelivery(server::Client& c, const Message& m) {
  const std::shared_ptr<const Settings> set = settings();
  if (!qosAllowDelivery(*set, c, m)) {
    RateDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const RateLimitConfig& l = set->limits;
  if (!l.enabled || c.peer_ || rateExempt(&m)) return true;
  if (c.sendBucket.Allow(l.deliveryBurst, MonoClock::now(), l.deliveryPerSec)) return true;
  RateDropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool Hub::allowConnect(std::string_view address) {
  const std::shared_ptr<const Settings> set = settings();
  if (!set->limits.enabled) return true;
  if (connects_.Allow(address, set->limits.connectPerMinute, MonoClock::now())) return true;
  RateRefused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool Hub::vbmBlocks(const Settings& s, const Message& m) {
  if (!s.vbm.vbmEnabled || !m.Source || m.Source->Relay) return false;
  if (s.vbm.saDisabled && m.Event.IsSA()) return true;
  return s.vbm.chatDisabled && m.Event.Type.size() > 4 && m.Event.Type.starts_with("b-t-f");
}

bool Hub::vbmBlocks(const Message& m) const {
  return vbmBlocks(*settings(), m);
}

bool Hub::fedHubAllows(const Message& m, const server::Client& c) const {
  if (!FedHubAllows || !m.Source || !(m.Source->peer_ || m.Source->federation_)) return true;
  return FedHubAllows(m, c);
}

}  // namespace kelb::server
