// The call hub's state under its one lock: the open connections with an
// index by user, the rooms, and the presence list each connection was last
// sent. Presence is brought up to date for the connections an open or a
// close concerns and sent only where a list changed, so one event costs a
// pass over the connections and messages for the affected ones, never a
// list for every pair. Everything sent goes into queues that never wait.
#include <algorithm>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/calls/calls.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

using Clock = std::chrono::steady_clock;

// Walks both lists in step and moves past the smaller name, so both must be sorted the same way;
// apiCallsSocket sorts groups before a connection is opened. With {"a","c"} and {"b","c"}, "a" is
// passed, then "b", and the two "c" meet. An empty list shares nothing.
bool sharesName(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Room names: 4 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool validRoom(std::string_view r) {
  if (r.size() < 4 || r.size() > 64) return false;
  return std::all_of(r.begin(), r.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '-';
  });
}

// What the hub reads of a browser's message. A member of the wrong type
// makes the whole message unreadable, as a typed decode would.
struct incoming {
  std::string t, room;
  // Kept as raw JSON because "to" is a list of names in a ring and a single text in a signal;
  // names and text decode it once the type is known. These are views and own nothing, so they must
  // not outlive the bytes given to callMessage.
  std::string_view to, data;
  bool video = false;
};

// A null counts as an absent member: it is consumed and out keeps its value. Any other kind but a
// string returns false, which makes parse give up the whole message.
bool readText(json::Reader& r, std::string& out) {
  json::Kind k = r.Peek();
  if (k == json::Kind::kNull) return static_cast<bool>(r.ReadNull());
  return k == json::Kind::kString && r.ReadString(out);
}

bool parse(std::string_view in, incoming& m) {
  json::Reader r(in);
  if (r.Peek() != json::Kind::kObject || !r.BeginObject()) return false;
  std::string scratch, key;
  for (;;) {
    bool more = false;
    std::string_view name;
    if (!r.NextMember(more, scratch, name)) return false;
    if (!more) break;
    key.assign(name);
    bool ok = true;
    if (key == "t") {
      ok = readText(r, m.t);
    } else if (key == "room") {
      ok = readText(r, m.room);
    } else if (key == "video") {
      json::Kind k = r.Peek();
      if (k == json::Kind::kNull) {
        ok = static_cast<bool>(r.ReadNull());
      } else {
        ok = k == json::Kind::kBool && r.ReadBool(m.video);
      }
    } else if (key == "to") {
      ok = static_cast<bool>(r.ReadRaw(m.to));
    } else if (key == "data") {
      ok = static_cast<bool>(r.ReadRaw(m.data));
    } else {
      // An unknown member is stepped over and does not make the message unreadable.
      ok = static_cast<bool>(r.Skip());
    }
    if (!ok) return false;
  }
  return static_cast<bool>(r.Finish());
}

// "to" of a ring: its first names when it is a list of texts, else none.
std::vector<std::string> names(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  json::Reader r(raw);
  if (r.Peek() != json::Kind::kArray || !r.BeginArray()) return out;
  std::string s;
  for (;;) {
    bool more = false;
    if (!r.NextElement(more)) return {};
    if (!more) break;
    // One element of another type voids the whole list: ["ann", 5] gives no names, not "ann"
    // alone.
    if (r.Peek() != json::Kind::kString || !r.ReadString(s)) return {};
    // Names past the limit are still read, so a bad element after them voids the list too.
    if (out.size() < kCallMaxRingNames) out.push_back(s);
  }
  return out;
}

// "to" of a signal: a text, else empty.
std::string text(std::string_view raw) {
  std::string s;
  if (raw.empty()) return s;
  json::Reader r(raw);
  if (r.Peek() != json::Kind::kString || !r.ReadString(s)) return {};
  return s;
}

// Starts with a comma, so it can only follow an earlier member; message supplies that first one.
void field(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  json::AppendString(out, name);
  out += ':';
  json::AppendString(out, value);
}

// Leaves the object open for further members; whoever finishes the message adds the closing brace.
std::string message(std::string_view type) {
  std::string out = "{\"t\":";
  json::AppendString(out, type);
  return out;
}

std::string roomMessage(std::string_view type, std::string_view room) {
  std::string out = message(type);
  field(out, "room", room);
  return out;
}

// Unlike roomMessage this returns a finished object. For "left", room "team", id "x1" and user
// "ann" it is {"t":"left","room":"team","peer":"x1","user":"ann"}.
std::string peerMessage(std::string_view type, std::string_view room, const callConn& c) {
  std::string out = roomMessage(type, room);
  field(out, "peer", c.id);
  field(out, "user", c.user);
  out += '}';
  return out;
}

// A binary search, so the list must be sorted; presenceOpenLocked and presenceCloseLocked keep
// each presence list that way.
bool contains(const std::vector<std::string>& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

constexpr std::string_view kEnded = "the call has ended or you were not invited";
constexpr std::string_view kFull = "the call is full";
constexpr std::string_view kBadRoom = "a call room name has 4 to 64 letters, digits, \"_\" or \"-\"";

}  // namespace

// Reads the same with a and b swapped, so two connections can either both call each other or
// neither can. An admin on one side is enough.
bool canCall(const callPeer& a, const callPeer& b) {
  return a.admin || b.admin || a.user == b.user || sharesName(a.groups, b.groups);
}

bool callConn::push(std::string msg) {
  std::function<void()> w;
  {
    std::lock_guard lk(mu_);
    if (out_.size() >= kCallQueue) return false;
    out_.push_back(std::move(msg));
    // Only the step from empty to one message wakes the writer. It pops until the queue is empty,
    // so messages added behind the first are found without another wake. The callback is copied
    // here and run after the lock is released, so it never runs with the queue's lock held.
    if (out_.size() == 1) w = wake;
  }
  if (w) w();
  return true;
}

std::optional<std::string> callConn::pop() {
  std::lock_guard lk(mu_);
  // An empty result is what ends the writer's draining loop and lets it go on to pings and sleep.
  if (out_.empty()) return std::nullopt;
  std::string m = std::move(out_.front());
  out_.pop_front();
  return m;
}

callHub::callHub(CallsDeps d) : d_(std::move(d)) {
  // One secret per hub, used both by the relay started in startCalls and for the credentials made
  // in iceServers. The two must agree, and credentials from an earlier hub do not match a new one.
  secret_.resize(32);
  randomBytes(secret_.data(), secret_.size());
}

Clock::time_point callHub::now() const {
  return d_.now ? d_.now() : Clock::now();
}

std::size_t callHub::conns() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

std::size_t callHub::rooms() const {
  std::lock_guard lk(mu_);
  return rooms_.size();
}

void callHub::SetTimings(std::chrono::milliseconds ping, std::chrono::milliseconds silence) {
  pingMs_ = ping.count();
  silenceMs_ = silence.count();
}

// Counts places apart from byUser_, because a place is taken before the upgrade, when there is no
// connection to count yet. Each true needs exactly one release, which callPlace gives in its
// destructor.
bool callHub::reserve(const std::string& user) {
  std::lock_guard lk(mu_);
  std::size_t& n = places_[user];
  if (n >= kCallMaxSockets) return false;
  ++n;
  return true;
}

void callHub::release(const std::string& user) {
  std::lock_guard lk(mu_);
  auto it = places_.find(user);
  if (it == places_.end()) return;
  // The entry goes with the last place, so users who have left do not pile up in the map.
  if (--it->second == 0) places_.erase(it);
}

void callHub::sendLocked(callConn& c, std::string msg) {
  // A full queue loses the message for this connection only.
  (void)c.push(std::move(msg));
}

// Sends the whole list, not the change, so the next one delivered makes up for one lost to a full
// queue.
void callHub::sendPresenceLocked(callConn& c) {
  std::string out = message("presence");
  out += ",\"users\":[";
  for (std::size_t i = 0; i < c.presence.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, c.presence[i]);
  }
  out += "]}";
  sendLocked(c, std::move(out));
}

void callHub::open(const std::shared_ptr<callConn>& c, std::string_view ice) {
  std::string hello = message("hello");
  field(hello, "id", c->id);
  field(hello, "user", c->user);
  hello += ",\"ice\":";
  // Appended unquoted, so ice must already be JSON text; an empty one becomes an empty list.
  hello.append(ice.empty() ? std::string_view("[]") : ice);
  hello += '}';

  std::lock_guard lk(mu_);
  // The slot is the connection's index in conns_. It lets close and refreshUser reach the entry
  // without a search, so whatever moves an entry must update its slot.
  c->slot = conns_.size();
  conns_.push_back(c);
  byUser_[c->user].push_back(c.get());
  // Queued before the presence list, so the browser learns its own id first.
  sendLocked(*c, std::move(hello));
  presenceOpenLocked(*c);
}

void callHub::presenceOpenLocked(callConn& x) {
  std::vector<std::string> own;
  for (const auto& d : conns_) {
    if (d->user == x.user || !canCall(x, *d)) continue;
    // A user with two sockets is added twice here; the sort and unique below leave one.
    own.push_back(d->user);
    // d's list gains x's user unless another socket of that user was there.
    if (canCall(*d, x) && !contains(d->presence, x.user)) {
      // Inserting at the lower bound keeps the list sorted: "bob" goes between "ann" and "cat".
      d->presence.insert(std::lower_bound(d->presence.begin(), d->presence.end(), x.user), x.user);
      sendPresenceLocked(*d);
    }
  }
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  x.presence = std::move(own);
  // Sent even when empty, so a new connection always has a list queued for it.
  sendPresenceLocked(x);
}

// Must run after x has been taken out of byUser_. Were x still listed there, it would count as a
// remaining socket of its user and the name would never be removed.
void callHub::presenceCloseLocked(callConn& x) {
  auto same = byUser_.find(x.user);
  for (const auto& d : conns_) {
    if (d->user == x.user || !canCall(*d, x) || !contains(d->presence, x.user)) continue;
    bool still = false;
    if (same != byUser_.end()) {
      // Another socket of the user is not enough by itself: groups and the admin flag belong to
      // each connection, so each remaining one is checked against d.
      for (const callConn* o : same->second) still = still || canCall(*d, *o);
    }
    if (still) continue;
    d->presence.erase(std::lower_bound(d->presence.begin(), d->presence.end(), x.user));
    sendPresenceLocked(*d);
  }
}

void callHub::close(const std::shared_ptr<callConn>& c) {
  std::lock_guard lk(mu_);
  // A second close does nothing: the first sets the slot to the largest value, which fails the
  // range check.
  if (c->slot >= conns_.size() || conns_[c->slot] != c) return;
  // Rooms hold plain pointers to their members, so c must be out of its room before its owner lets
  // it go. The same holds for byUser_ below.
  leaveRoomLocked(*c);
  const std::size_t at = c->slot;
  if (at + 1 != conns_.size()) {
    // The last entry fills the gap, so nothing else shifts. Closing slot 1 of four moves the
    // connection at slot 3 to slot 1.
    conns_[at] = std::move(conns_.back());
    conns_[at]->slot = at;
  }
  conns_.pop_back();
  c->slot = static_cast<std::size_t>(-1);
  auto it = byUser_.find(c->user);
  if (it != byUser_.end()) {
    std::erase(it->second, c.get());
    if (it->second.empty()) byUser_.erase(it);
  }
  presenceCloseLocked(*c);
}

void callHub::leaveRoomLocked(callConn& c) {
  if (c.room.empty()) return;
  const std::string name = std::move(c.room);
  c.room.clear();
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return;
  // Taken out before the message goes round, so c is not told of its own leaving.
  std::erase(it->second.members, &c);
  const std::string left = peerMessage("left", name, c);
  for (callConn* m : it->second.members) sendLocked(*m, left);
  // The last member out ends the room at once, and its invitations go with it: a later join is
  // answered with kEnded.
  if (it->second.members.empty()) rooms_.erase(it);
}

void callHub::expireLocked() {
  const auto t = now();
  // Entries are ordered by end time, so the loop stops at the first one still ahead. No timer
  // drives this; ring, join and decline call it first, and a lapsed room stays in the map until
  // then.
  while (!expiry_.empty() && expiry_.begin()->first <= t) {
    const std::string name = expiry_.begin()->second;
    expiry_.erase(expiry_.begin());
    auto it = rooms_.find(name);
    if (it == rooms_.end() || !it->second.idle) continue;
    auto h = idleRooms_.find(it->second.holder);
    // Gives the holder back one of the idle rooms counted in ring.
    if (h != idleRooms_.end() && --h->second <= 0) idleRooms_.erase(h);
    rooms_.erase(it);
  }
}

void callHub::occupiedLocked(const std::string& name, callRoom& r) {
  if (!r.idle) return;
  r.idle = false;
  // The entry is found by its end time and name together, so r.ends must still be the value it was
  // stored with.
  expiry_.erase({r.ends, name});
  auto h = idleRooms_.find(r.holder);
  if (h != idleRooms_.end() && --h->second <= 0) idleRooms_.erase(h);
}

void callHub::callMessage(callConn& c, std::string_view bytes) {
  incoming m;
  // An unreadable message, like one of an unknown type, is dropped without an answer.
  if (!parse(bytes, m)) return;
  if (m.t == "ring") {
    ring(c, m.room, m.to, m.video);
  } else if (m.t == "join") {
    join(c, m.room);
  } else if (m.t == "leave") {
    // The other branches take the lock in the method they call; leaveRoomLocked expects it to be
    // held.
    std::lock_guard lk(mu_);
    leaveRoomLocked(c);
  } else if (m.t == "signal") {
    signal(c, m.to, m.data);
  } else if (m.t == "decline") {
    decline(c, m.room);
  }
}

void callHub::ring(callConn& c, std::string_view room, std::string_view to, bool video) {
  const std::string name(room);
  std::lock_guard lk(mu_);
  if (!validRoom(room)) {
    // The browser made the name up: without an answer its caller would
    // wait for a ring that never goes out.
    std::string e = roomMessage("error", name);
    field(e, "error", kBadRoom);
    e += '}';
    sendLocked(c, std::move(e));
    return;
  }
  const std::vector<std::string> rung = names(to);
  expireLocked();
  auto it = rooms_.find(name);
  if (it != rooms_.end()) {
    callRoom& r = it->second;
    const bool member = std::find(r.members.begin(), r.members.end(), &c) != r.members.end();
    if (!member && !r.invited.contains(c.user)) return;
    if (r.idle) {
      // The end time is part of the entry's key, so the old entry goes before r.ends changes.
      // Ringing again thus restarts the idle life of a room nobody has joined.
      expiry_.erase({r.ends, name});
      r.ends = now() + kCallIdleRoomLife;
      expiry_.emplace(r.ends, name);
    }
  } else {
    // A room nobody joins ends on its own, and one user holds only so many
    // of them: otherwise rings alone would grow the hub without bound and
    // a forgotten name would stay blocked for everybody else.
    int& held = idleRooms_[c.user];
    if (held >= kCallMaxIdleRooms) return;
    ++held;
    callRoom r;
    // The caller is invited too, or its own join would be refused.
    r.invited.insert(c.user);
    r.created = now();
    r.holder = c.user;
    r.ends = r.created + kCallIdleRoomLife;
    expiry_.emplace(r.ends, name);
    it = rooms_.emplace(name, std::move(r)).first;
  }
  std::string msg = roomMessage("ring", name);
  field(msg, "from", c.user);
  msg += video ? ",\"video\":true}" : ",\"video\":false}";
  for (const std::string& user : rung) {
    auto u = byUser_.find(user);
    // A user with no open connection is not invited, so connecting later does not let them join
    // through this ring.
    if (u == byUser_.end()) continue;
    for (callConn* d : u->second) {
      if (!canCall(c, *d)) continue;
      // The invitation is for the user, not the socket: one reachable connection is enough for any
      // of their connections to join.
      it->second.invited.insert(user);
      sendLocked(*d, msg);
    }
  }
}

void callHub::join(callConn& c, const std::string& room) {
  std::lock_guard lk(mu_);
  expireLocked();
  auto it = rooms_.find(room);
  // A missing room and a missing invitation get the same answer, so the reply does not tell
  // whether the room exists.
  if (it == rooms_.end() || !it->second.invited.contains(c.user)) {
    std::string e = roomMessage("error", room);
    field(e, "error", kEnded);
    e += '}';
    sendLocked(c, std::move(e));
    return;
  }
  callRoom& r = it->second;
  const bool already = c.room == room;
  // Checked before c leaves its present room, so a refused join leaves it where it was. A member
  // joining again is not refused by a full room; it just gets the peer list once more.
  if (!already && r.members.size() >= kCallMaxMembers) {
    std::string e = roomMessage("error", room);
    field(e, "error", kFull);
    e += '}';
    sendLocked(c, std::move(e));
    return;
  }
  if (!c.room.empty() && !already) {
    leaveRoomLocked(c);
    // Leaving cannot end this room: c was not in it.
  }
  std::string peers = roomMessage("peers", room);
  peers += ",\"peers\":[";
  bool first = true;
  const std::string joined = peerMessage("joined", room, c);
  for (callConn* m : r.members) {
    if (m == &c) continue;
    if (!first) peers += ',';
    first = false;
    peers += "{\"id\":";
    json::AppendString(peers, m->id);
    peers += ",\"user\":";
    json::AppendString(peers, m->user);
    peers += '}';
    if (!already) sendLocked(*m, joined);
  }
  peers += "]}";
  if (!already) {
    r.members.push_back(&c);
    c.room = room;
    // Without this the room would still count as idle, and expireLocked would end it under its
    // members.
    occupiedLocked(room, r);
  }
  sendLocked(c, std::move(peers));
}

void callHub::signal(callConn& c, std::string_view to, std::string_view data) {
  if (data.size() > kCallMaxSignal) return;
  const std::string target = text(to);
  if (target.empty()) return;
  std::string msg = message("signal");
  // Sender id and user come from the connection, not from the message, so a browser cannot choose
  // them.
  field(msg, "from", c.id);
  field(msg, "user", c.user);
  msg += ",\"data\":";
  if (data.empty()) {
    msg += "null";
  } else if (!json::AppendRaw(msg, data)) {
    return;
  }
  msg += '}';
  std::lock_guard lk(mu_);
  if (c.room.empty()) return;
  auto it = rooms_.find(c.room);
  if (it == rooms_.end()) return;
  for (callConn* m : it->second.members) {
    // The target is looked up only in the sender's own room; an id from elsewhere reaches nobody
    // and gets no answer.
    if (m->id == target) sendLocked(*m, msg);
  }
}

void callHub::decline(callConn& c, const std::string& room) {
  std::lock_guard lk(mu_);
  expireLocked();
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  callRoom& r = it->second;
  // Only someone the room concerns may speak of declining it: anybody who
  // merely learnt the name could otherwise tell its members so in their
  // own name.
  const bool member = std::find(r.members.begin(), r.members.end(), &c) != r.members.end();
  if (!member && !r.invited.contains(c.user)) return;
  std::string msg = roomMessage("declined", room);
  field(msg, "user", c.user);
  msg += '}';
  // Declining leaves the invitation in place, so the user can still join later.
  for (callConn* m : r.members) sendLocked(*m, msg);
}

}  // namespace kelb::server
