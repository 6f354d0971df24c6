// Control messages after sign-in, the channel table, user state and text
// messages.
#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "server/voice/impl.hpp"

namespace kelb::server::voice {

using mumble::pbBuf;
using mumble::pbMsg;
namespace msg = mumble::msg;

namespace {

std::string_view blockView(const mumble::Block& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads the values of a client-grown repeated field: each value once, and
// no more of them than there are things they could name.
template <typename Fn>
void eachDistinct(const pbMsg& m, uint64_t n, std::size_t bound, Fn&& fn) {
  std::unordered_set<uint64_t> seen;
  m.eachUint(n, [&](uint64_t v) {
    // With bound 3 and the values 7, 7, 9, 4, 5, fn sees 7, 9 and 4: the repeat of 7 takes no
    // place, and at 5 the set is full, so nothing more is passed on.
    if (seen.size() >= bound) return false;
    if (seen.insert(v).second) fn(v);
    return true;
  });
}

}  // namespace

// Describes the user to someone who has not seen them yet; authenticate uses it both for the
// newcomer's first view and to announce the newcomer. mute, deaf and comment go out just when set,
// so to a client that starts fresh their absence means off or empty.
std::string User::state(bool complete) const {
  pbBuf b;
  b.Uint(1, session).Str(3, name).Uint(5, channel);
  if (complete || selfMute) b.Bool(9, selfMute);
  if (complete || selfDeaf) b.Bool(10, selfDeaf);
  if (mute) b.Bool(6, true);
  if (deaf) b.Bool(7, true);
  if (!comment.empty()) b.Str(14, comment);
  for (uint32_t c : listening) b.Uint(21, c);
  return b.take();
}

bool User::hasBudget(std::chrono::system_clock::time_point now) {
  // The first call has no earlier time to measure from, so it starts the clock and leaves the
  // initial burst as it is.
  if (budgetAt.time_since_epoch().count() == 0) budgetAt = now;
  const double secs = std::chrono::duration<double>(now - budgetAt).count();
  // Refills at 2 per second up to 10: a user who spends all 10 at once has 1 again after half a
  // second. If the clock steps back, secs is negative and nothing is added or taken away.
  if (secs > 0) budget = std::min(kBudgetBurst, budget + secs * kBudgetPerSecond);
  budgetAt = now;
  return budget >= 1;
}

bool User::spend(std::chrono::system_clock::time_point now) {
  if (!hasBudget(now)) return false;
  budget -= 1;
  return true;
}

// Fields 12 and 13 tell a client that entry is restricted and whether it may enter. Field 13
// depends on u, so the body is built for one recipient and must not be shared through
// broadcastLocked.
std::string Server::Impl::channelState(const Channel& c, const User& u) const {
  pbBuf b;
  b.Uint(1, c.ID);
  if (c.ID != 0) b.Uint(2, c.Parent);
  b.Str(3, c.Name);
  if (!c.Description.empty()) b.Str(5, c.Description);
  b.Int(9, c.Position);
  if (!c.Group.empty()) b.Bool(12, true).Bool(13, canEnter(u, c));
  return b.take();
}

void Server::Impl::channelTree(uint32_t id, std::set<uint32_t>& out) const {
  // Iterative, so that a deep chain of channels cannot exhaust the stack;
  // the membership test ends cycles.
  std::vector<uint32_t> todo{id};
  out.insert(id);
  while (!todo.empty()) {
    const uint32_t cur = todo.back();
    todo.pop_back();
    for (auto& [cid, c] : channels) {
      // The root is not taken as anyone's child, so its own Parent value does not matter. Each
      // step scans the whole table, because a channel knows its parent but not its children.
      if (cid != 0 && c.Parent == cur && out.insert(cid).second) todo.push_back(cid);
    }
  }
}

// Runs on the user's reader after sign-in and must be entered without mu: the branches and helpers
// that touch shared state lock it themselves. u->crypt can be used unchecked, because authenticate
// makes it before it gives out a session.
void Server::Impl::handle(const UserPtr& u, uint16_t type, std::string_view payload) {
  pbMsg m;
  switch (type) {
    case msg::UDPTunnel:
      voice(u, payload);
      return;
    case msg::Ping: {
      (void)mumble::pbParse(payload, m);
      u->send(msg::Ping, pbBuf()
                             .Uint(1, m.uint(1))
                             .Uint(2, u->crypt->good())
                             .Uint(3, u->crypt->late())
                             .Uint(4, u->crypt->lost())
                             .Uint(5, 0)
                             .take());
      return;
    }
    case msg::ChannelRemove:
    case msg::ChannelState:
    case msg::BanList:
    case msg::ACL:
    case msg::QueryUsers:
    case msg::ContextAction:
    case msg::UserList:
      u->send(msg::PermissionDenied, denyBody(u->session));
      return;
    case msg::UserRemove: {
      bool admin;
      {
        // The lock has to end before Kick, which takes mu itself; std::mutex is not recursive.
        std::lock_guard lk(mu);
        admin = u->admin;
      }
      if (!admin) {
        u->send(msg::PermissionDenied, denyBody(u->session));
        return;
      }
      if (!mumble::pbParse(payload, m)) return;
      std::string reason = m.str(3);
      if (reason.empty()) reason = "removed by " + u->name;
      srv.Kick(static_cast<uint32_t>(m.uint(1)), reason);
      return;
    }
    case msg::UserState:
      userState(u, payload);
      return;
    case msg::TextMessage:
      textMessage(u, payload);
      return;
    case msg::CryptSetup: {
      (void)mumble::pbParse(payload, m);
      const std::string_view nonce = m.bytes(2);
      // A 16-byte nonce is the client's own and becomes the decrypt IV here, without a reply. Any
      // other length, including none at all, counts as a request, and the answer carries the
      // encrypt IV so that the client can follow the stream again.
      if (nonce.size() == 16) {
        mumble::Block iv;
        std::copy(nonce.begin(), nonce.end(), iv.begin());
        u->crypt->setDecryptIV(iv);
        return;
      }
      u->send(msg::CryptSetup, pbBuf().Bytes(3, blockView(u->crypt->encryptIV())).take());
      return;
    }
    case msg::VoiceTarget:
      voiceTarget(u, payload);
      return;
    case msg::PermissionQuery: {
      (void)mumble::pbParse(payload, m);
      const auto id = static_cast<uint32_t>(m.uint(1));
      std::lock_guard lk(mu);
      auto it = channels.find(id);
      if (it == channels.end()) return;
      // perms reads the groups and the admin flag, which Refresh may change from another thread,
      // hence the lock around the answer.
      u->send(msg::PermissionQuery, pbBuf().Uint(1, id).Uint(2, perms(*u, it->second)).take());
      return;
    }
    case msg::UserStats: {
      if (!mumble::pbParse(payload, m)) return;
      const auto id = static_cast<uint32_t>(m.uint(1));
      const auto now = this->now();
      std::lock_guard lk(mu);
      auto it = users.find(id);
      if (it == users.end()) return;
      const User& o = *it->second;
      const auto online = std::chrono::duration_cast<std::chrono::seconds>(now - o.since).count();
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
                            now.time_since_epoch() - std::chrono::nanoseconds(o.lastSeen.load()))
                            .count();
      // The clock may step back between the two readings. Without the floor at 0, minus 3 seconds
      // would turn into 18446744073709551613 in the cast to unsigned.
      u->send(msg::UserStats, pbBuf()
                                  .Uint(1, id)
                                  .Uint(16, static_cast<uint64_t>(std::max<int64_t>(online, 0)))
                                  .Uint(17, static_cast<uint64_t>(std::max<int64_t>(idle, 0)))
                                  .Bool(19, o.opus)
                                  .take());
      return;
    }
    case msg::RequestBlob:
      requestBlob(u, payload);
      return;
    default:  // Version, Authenticate, Reject, ServerSync, PermissionDenied, ContextActionModify,
              // CodecVersion, 24 and above
      return;
  }
}

// Ids run from 1 to 30; anything else is ignored without an answer. The target is built from the
// message alone before the lock is taken, so its sessions and channels are not checked against the
// tables here and may name something that does not exist.
void Server::Impl::voiceTarget(const UserPtr& u, std::string_view body) {
  auto m = mumble::pbParse(body);
  if (!m) return;
  const auto id = static_cast<uint32_t>(m->uint(1));
  if (id == 0 || id > kMaxTargets) return;
  // Every target is walked for each voice packet: bounded, without repeats.
  Target t;
  std::unordered_set<uint32_t> sessions, chans;
  pbMsg tm;
  for (std::string_view raw : m->all(2)) {
    if (!mumble::pbParse(raw, tm)) continue;
    tm.eachUint(1, [&](uint64_t v) {
      // The set spans all entries of the message, so the limit of 256 holds for the target as a
      // whole, not for each entry.
      if (sessions.size() >= kTargetSessions) return false;
      if (sessions.insert(static_cast<uint32_t>(v)).second) t.sessions.push_back(static_cast<uint32_t>(v));
      return true;
    });
    if (tm.has(2)) {
      const auto c = static_cast<uint32_t>(tm.uint(2));
      if (chans.size() < kTargetChannels && chans.insert(c).second) t.channels.push_back(c);
      if (!t.children) t.children = tm.Bool(5);
    }
  }
  std::lock_guard lk(mu);
  // Sending a target with no session and no channel is how a client withdraws one it set earlier.
  if (t.sessions.empty() && t.channels.empty()) {
    u->targets.erase(id);
  } else if (u->targets.size() < kMaxTargets) {
    u->targets[id] = std::move(t);
  }
}

void Server::Impl::requestBlob(const UserPtr& u, std::string_view body) {
  auto m = mumble::pbParse(body);
  if (!m) return;
  std::lock_guard lk(mu);
  const std::size_t bound = users.size() + channels.size();
  eachDistinct(*m, 2, bound, [&](uint64_t v) {
    auto it = users.find(static_cast<uint32_t>(v));
    // 4294967301 is cast to 5, so the lookup can find a user who was not asked for; the range test
    // on the full value discards that hit.
    if (v > UINT32_MAX || it == users.end()) return;
    u->send(msg::UserState, pbBuf().Uint(1, it->first).Str(14, it->second->comment).take());
  });
  eachDistinct(*m, 3, bound, [&](uint64_t v) {
    auto it = channels.find(static_cast<uint32_t>(v));
    if (v > UINT32_MAX || it == channels.end()) return;
    u->send(msg::ChannelState, pbBuf().Uint(1, it->first).Str(5, it->second.Description).take());
  });
}

// Runs under one hold of mu. Each accepted field changes the target and adds the stored value to
// out, and out then goes to everybody in the table, the actor included. Clients therefore learn
// what the server kept, which may differ from what was asked, as with a shortened comment.
void Server::Impl::userState(const UserPtr& actor, std::string_view body) {
  auto parsed = mumble::pbParse(body);
  if (!parsed) return;
  const pbMsg& m = *parsed;
  const auto target = static_cast<uint32_t>(m.has(1) ? m.uint(1) : actor->session);
  const auto now = this->now();
  std::lock_guard lk(mu);
  auto it = users.find(target);
  if (it == users.end()) return;
  User& t = *it->second;
  const bool self = it->second == actor;
  if (!self && !actor->admin) {
    actor->send(msg::PermissionDenied, pbBuf().Uint(5, 1).Uint(1, 32).Uint(3, target).take());
    return;
  }
  // A user who has spent the budget causes no more broadcasts for a while.
  if (!actor->hasBudget(now)) return;
  pbBuf out;
  out.Uint(1, target).Uint(2, actor->session);
  bool applied = false;
  if (m.has(5)) {
    const auto id = static_cast<uint32_t>(m.uint(5));
    auto c = channels.find(id);
    // The rights of the target decide, not those of the actor: an admin cannot move someone into a
    // channel which that user may not enter. The move is handled before the other fields, so a
    // refusal returns with nothing half applied.
    if (c == channels.end() || !canEnter(t, c->second)) {
      actor->send(msg::PermissionDenied, pbBuf().Uint(5, 1).Uint(1, 4).Uint(2, id).Uint(3, target).take());
      return;
    }
    t.channel = id;
    out.Uint(5, id);
    applied = true;
  }
  if (self && m.has(9)) {
    t.selfMute = m.uint(9) != 0;
    // Being deafened implies being muted, so unmuting has to end the deafness too.
    if (!t.selfMute) t.selfDeaf = false;
    out.Bool(9, t.selfMute);
    applied = true;
  }
  if (self && m.has(10)) {
    t.selfDeaf = m.uint(10) != 0;
    // This follows field 9 and overrides it: selfMute false with selfDeaf true in one message
    // leaves both true. out then holds field 9 twice, first false and then true, and a protobuf
    // reader keeps the last value.
    if (t.selfDeaf) {
      t.selfMute = true;
      out.Bool(9, true);
    }
    out.Bool(10, t.selfDeaf);
    applied = true;
  }
  // An admin sets these flags for others; for the admin's own session fields 6 and 7 are ignored.
  if (!self && actor->admin && m.has(6)) {
    t.mute = m.uint(6) != 0;
    out.Bool(6, t.mute);
    applied = true;
  }
  if (!self && actor->admin && m.has(7)) {
    t.deaf = m.uint(7) != 0;
    out.Bool(7, t.deaf);
    applied = true;
  }
  // A field 14 that is present but empty clears the comment.
  if (self && m.has(14)) {
    const std::string_view c = m.bytes(14);
    // Cut where a character ends: the comment is a protobuf string that
    // every client decodes.
    t.comment.assign(c.substr(0, utf8::CutBoundary(c, kCommentMax)));
    out.Str(14, t.comment);
    applied = true;
  }
  if (self) {
    const std::size_t bound = users.size() + channels.size();
    eachDistinct(m, 21, bound, [&](uint64_t v) {
      auto c = channels.find(static_cast<uint32_t>(v));
      if (v > UINT32_MAX || c == channels.end() || !canEnter(t, c->second)) return;
      // At the limit of 32 a channel already listened to is still confirmed, since it takes no new
      // place.
      if (!t.listening.contains(c->first) && t.listening.size() >= kMaxListening) return;
      t.listening.insert(c->first);
      out.Uint(21, c->first);
      applied = true;
    });
    // Removals come after additions, so a channel named in both 21 and 22 ends up not listened to.
    eachDistinct(m, 22, bound, [&](uint64_t v) {
      t.listening.erase(static_cast<uint32_t>(v));
      out.Uint(22, static_cast<uint32_t>(v));
      applied = true;
    });
  }
  if (!applied) return;
  // hasBudget above took nothing; the charge falls here, once something has changed, so a message
  // without effect is free. The result needs no check: now is the same and the lock was held
  // throughout.
  actor->spend(now);
  broadcastLocked(msg::UserState, out.data());
}

// Gathers the recipients from users, channels and channel trees into one set, so someone reached
// in several ways gets one copy. Channels that do not exist or that the sender may not enter are
// left out without notice, and a message that reaches nobody ends quietly.
void Server::Impl::textMessage(const UserPtr& sender, std::string_view body) {
  auto parsed = mumble::pbParse(body);
  if (!parsed) return;
  const pbMsg& m = *parsed;
  const std::string_view text = m.bytes(5);
  if (text.empty()) return;
  // Sizes are in bytes. 6000 bytes of plain text are refused, 6000 with an "<img" in them pass,
  // and 131073 are refused either way. This comes before the budget, so a refusal costs nothing.
  if (text.size() > kImageTextMax ||
      (text.size() > kTextMax && text.find("<img") == std::string_view::npos)) {
    sender->send(msg::PermissionDenied, pbBuf().Uint(5, 4).take());
    return;
  }
  const auto now = this->now();
  std::lock_guard lk(mu);
  // Charged up front, unlike in userState, so a message that turns out to reach nobody is paid for
  // as well.
  if (!sender->spend(now)) {
    sender->send(msg::PermissionDenied, pbBuf().Uint(5, 0).Str(4, "too many messages; wait a moment").take());
    return;
  }
  const std::size_t bound = users.size() + channels.size();
  pbBuf out;
  out.Uint(1, sender->session);
  std::set<UserPtr> to;
  eachDistinct(m, 2, bound, [&](uint64_t v) {
    // The ids are repeated as the sender gave them, known or not, so recipients can see how the
    // message was addressed.
    out.Uint(2, v);
    if (auto it = users.find(static_cast<uint32_t>(v)); v <= UINT32_MAX && it != users.end())
      to.insert(it->second);
  });
  std::set<uint32_t> chans;
  eachDistinct(m, 3, bound, [&](uint64_t v) {
    out.Uint(3, v);
    if (v <= UINT32_MAX) chans.insert(static_cast<uint32_t>(v));
  });
  eachDistinct(m, 4, bound, [&](uint64_t v) {
    out.Uint(4, v);
    if (v <= UINT32_MAX && !chans.contains(static_cast<uint32_t>(v)))
      channelTree(static_cast<uint32_t>(v), chans);
  });
  std::set<uint32_t> open;
  for (uint32_t id : chans) {
    auto c = channels.find(id);
    if (c != channels.end() && canEnter(*sender, c->second)) open.insert(id);
  }
  if (!open.empty()) {
    for (auto& [sid, u] : users)
      if (open.contains(u->channel)) to.insert(u);
  }
  // The sender gets no copy, even after naming their own session or channel.
  to.erase(sender);
  if (to.empty()) return;
  out.Str(5, text);
  // One immutable frame is shared by the queues of all recipients instead of being copied for
  // each.
  auto f = std::make_shared<const std::string>(mumble::frame(msg::TextMessage, out.data()));
  for (auto& u : to) u->offer(msg::TextMessage, f);
}

// Matches channels by name, so one that stays keeps its id and its users. With A as 1 and B as 2,
// the list B, C keeps B as 2, adds C as 3 and removes 1, whose users go to the root. A rename
// therefore counts as a removal and an addition.
void Server::SetChannels(const std::vector<Channel>& list) {
  auto& s = *impl_;
  std::lock_guard lk(s.mu);
  std::map<std::string, uint32_t> byName;
  for (auto& [id, c] : s.channels)
    if (id != 0) byName.emplace(c.Name, id);
  // The root is kept whatever the list says; authenticate relies on finding channel 0.
  std::set<uint32_t> keep{0};
  std::vector<uint32_t> added;
  for (const Channel& e : list) {
    if (auto it = byName.find(e.Name); it != byName.end()) {
      Channel& c = s.channels[it->second];
      c.Description = e.Description;
      c.Group = e.Group;
      c.Position = e.Position;
      keep.insert(c.ID);
      continue;
    }
    Channel c = e;
    // The ID in the caller's entry is overwritten. The counter moves on even when channels are
    // removed, so a removed id is not handed to the next new channel.
    c.ID = s.nextChannel++;
    keep.insert(c.ID);
    added.push_back(c.ID);
    s.channels[c.ID] = std::move(c);
  }
  std::vector<uint32_t> removed;
  for (auto it = s.channels.begin(); it != s.channels.end();) {
    if (!keep.contains(it->first)) {
      removed.push_back(it->first);
      it = s.channels.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<uint32_t> moved;
  for (auto& [sid, u] : s.users) {
    if (!keep.contains(u->channel)) {
      u->channel = 0;
      moved.push_back(sid);
    }
    std::erase_if(u->listening, [&](uint32_t c) { return !keep.contains(c); });
  }
  // The order matters to clients: new channels first, then the users moved to the root, and the
  // removals last, so no client is told to drop a channel while it still shows users there.
  for (uint32_t id : added) {
    const Channel& c = s.channels.at(id);
    for (auto& [sid, u] : s.users) u->send(msg::ChannelState, s.channelState(c, *u));
  }
  for (uint32_t sid : moved) s.broadcastLocked(msg::UserState, pbBuf().Uint(1, sid).Uint(5, 0).take());
  for (uint32_t id : removed) s.broadcastLocked(msg::ChannelRemove, pbBuf().Uint(1, id).take());
}

}  // namespace kelb::server::voice

namespace kelb::server::voice {

// Applies a changed account to its open sessions; anonymous users are passed over even if the name
// matches. Without an identity the session ends with a reason, otherwise the user stays connected
// and loses just what the new rights no longer allow.
void Server::Refresh(std::string_view account, const std::optional<Identity>& id) {
  auto& s = *impl_;
  std::vector<std::string> closed;
  {
    std::lock_guard lk(s.mu);
    // Collected first because detachLocked erases from s.users, which would invalidate the
    // iterator of a loop over it.
    std::vector<UserPtr> mine;
    for (auto& [sid, u] : s.users)
      if (!u->anon && u->name == account) mine.push_back(u);
    for (auto& u : mine) {
      if (!id) {
        u->sendFinal(msg::UserRemove, userRemoveBody(u->session, "your account is no longer valid"));
        s.detachLocked(u);
        closed.push_back(u->name);
        continue;
      }
      // Access is noted before the rights change, so the user is sent just those channels whose
      // answer differs afterwards.
      std::map<uint32_t, bool> before;
      for (auto& [cid, c] : s.channels) before[cid] = s.canEnter(*u, c);
      u->groups = id->Groups;
      u->admin = id->Admin;
      for (auto& [cid, c] : s.channels)
        if (before[cid] != s.canEnter(*u, c)) u->send(msg::ChannelState, s.channelState(c, *u));
      if (auto c = s.channels.find(u->channel); c == s.channels.end() || !s.canEnter(*u, c->second)) {
        u->channel = 0;
        s.broadcastLocked(msg::UserState, pbBuf().Uint(1, u->session).Uint(5, 0).take());
      }
      pbBuf left;
      left.Uint(1, u->session);
      bool any = false;
      for (auto it = u->listening.begin(); it != u->listening.end();) {
        auto c = s.channels.find(*it);
        if (c != s.channels.end() && s.canEnter(*u, c->second)) {
          ++it;
          continue;
        }
        left.Uint(22, *it);
        any = true;
        it = u->listening.erase(it);
      }
      if (any) s.broadcastLocked(msg::UserState, left.data());
    }
  }
  for (auto& n : closed) Log.Info("voice user disconnected: account no longer valid", {{"user", n}});
}

}  // namespace kelb::server::voice
