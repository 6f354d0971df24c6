/*
 * Keeps chats for absent recipients and hands them over when a matching client identifies itself.
 * storeOffline binds a chat to an account, reserves room under the caps and passes the write to
 * run; deliverStored passes the search and sending to run as well. The counts under mu_ mirror the
 * store: they are built at construction, raised before a write, lowered after a failed write or a
 * delete, and rebuilt by recount.
 */
#include "server/devices/chats.hpp"
#include "server/hub/text.hpp"

#include "server/hub/client.hpp"
#include "server/hub/hooks.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace {

// The prefixes keep the two kinds of key apart, so a device whose UID equals some account's name
// does not share that account's cap.
std::string senderKey(const StoredChat& c) {
  return c.fromUser.empty() ? "uid:" + c.from : "user:" + c.fromUser;
}

}  // namespace

Chats::Chats(store::Collection<StoredChat> db, ChatDeps deps) : db_(std::move(db)), d_(std::move(deps)) {
  for (const StoredChat& c : db_.All()) {
    ++perRecipient_[c.user];
    ++perSender_[senderKey(c)];
    ++total_;
  }
}

Result<std::unique_ptr<Chats>> Chats::Open(const std::string& dataDir, ChatDeps deps) {
  auto db = store::OpenCataloged<StoredChat>(dataDir, store::catalog::kPendingChat);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<Chats>(new Chats(std::move(*db), std::move(deps)));
}

Status Chats::Close() {
  return db_.Close();
}

void Chats::run(std::function<void()> fn) {
  if (d_.blocking) {
    d_.blocking(std::move(fn));
  } else {
    fn();
  }
}

void Chats::noteWrite(const Status& st) {
  std::lock_guard lk(mu_);
  if (st) {
    failing_ = false;
    return;
  }
  WriteFailed.fetch_add(1, std::memory_order_relaxed);
  // Logs only the first failure of a run of them; the next successful write arms the message
  // again, while WriteFailed counts every one.
  if (!failing_) d_.log.Error("stored chat write failed", {{"err", st.error()}});
  failing_ = true;
}

void Chats::storeOffline(const cot::Dest& dest, const MessagePtr& m) {
  if (m->Source && m->Source->Kind == "cluster") return;
  if (d_.clusterHasDest && d_.clusterHasDest(dest)) return;
  if (m->Event.Type != "b-t-f") return;
  const std::shared_ptr<const Config> cfg = d_.config ? d_.config() : std::make_shared<const Config>();
  const std::int64_t days = cfg->retention.chatDays;
  if (days <= 0) return;
  std::string uid = dest.UID;
  std::string user;
  // A callsign that no registered device has leaves uid empty; no account can then be found, and
  // the chat is counted as Unbound below.
  if (uid.empty() && !dest.Callsign.empty() && d_.devices) {
    if (auto dev = d_.devices->ByCallsign(dest.Callsign)) uid = dev->uid;
  }
  if (uid.empty() && dest.Callsign.empty()) return;
  // The account that may receive it: whoever the certificate for that UID
  // was issued to, else the user that device last signed in as. A chat
  // nobody can be bound to is not kept: anyone could claim the UID later.
  if (!uid.empty() && d_.enrolledUser) user = d_.enrolledUser(uid);
  if (user.empty() && !uid.empty() && d_.devices) {
    if (auto dev = d_.devices->Get(uid)) user = dev->user;
  }
  if (user.empty()) {
    Unbound.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  StoredChat c;
  c.id = cot::NewUID();
  c.uid = uid;
  c.callsign = dest.Callsign;
  c.xml = std::string(m->XML());
  c.from = m->Source ? m->Source->UID() : std::string();
  c.fromUser = m->Source ? m->Source->User() : std::string();
  c.created = cot::Now();
  c.expires = c.created + std::chrono::hours(24) * days;
  c.user = user;
  c.everyone = m->Everyone;
  // The groups are stored by name and turned back into a mask at delivery. A chat for everyone
  // needs none.
  if (!m->Everyone && d_.names) c.groups = d_.names(m->Groups);
  {
    std::lock_guard lk(mu_);
    // Check and reservation happen under one lock and before the write, so chats still waiting in
    // the blocking pool count too. With 199 stored for a recipient one more is taken; at 200 the
    // next is refused.
    if (total_ >= kTotal || perRecipient_[c.user] >= kPerRecipient ||
        perSender_[senderKey(c)] >= kPerSender) {
      Refused.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++total_;
    ++perRecipient_[c.user];
    ++perSender_[senderKey(c)];
  }
  // The task holds a bare this, so the Chats object must outlive whatever is still queued.
  run([this, c = std::move(c)]() mutable { put(std::move(c)); });
}

void Chats::put(StoredChat c) {
  Status st = db_.Put(c.id, c);
  noteWrite(st);
  // Gives back the room that storeOffline reserved, since nothing was stored.
  if (!st) {
    std::lock_guard lk(mu_);
    --total_;
    --perRecipient_[c.user];
    --perSender_[senderKey(c)];
    return;
  }
  Stored.fetch_add(1, std::memory_order_relaxed);
  d_.log.Info("message stored for offline recipient",
              {{"to", c.callsign.empty() ? c.uid : c.callsign}, {"from", c.from}});
}

void Chats::remove(const StoredChat& c) {
  Status st = db_.Delete(c.id);
  noteWrite(st);
  // After a failed delete the record is still there, so it goes on counting against the caps.
  if (!st) return;
  std::lock_guard lk(mu_);
  // The counts are unsigned and must not drop below zero. A record that came in through Records()
  // may not be counted until recount has run.
  if (total_) --total_;
  if (auto it = perRecipient_.find(c.user); it != perRecipient_.end() && it->second) --it->second;
  if (auto it = perSender_.find(senderKey(c)); it != perSender_.end() && it->second) --it->second;
}

void Chats::deliverStored(const ClientPtr& c) {
  if (c->UID().empty() && c->Callsign().empty()) return;
  run([this, c] { deliverNow(c); });
}

void Chats::deliverNow(const ClientPtr& c) {
  const ClientInfo info = c->Info();
  if (info.UID.empty() && info.Callsign.empty()) return;
  const IdentityPtr id = c->Identity();
  // A client without an identity, or with an anonymous one, gets an empty user and so receives no
  // stored chat, even if its UID matches.
  const std::string user = id && !id->Anon ? id->Name : std::string();
  const std::shared_ptr<const Config> cfg = d_.config ? d_.config() : std::make_shared<const Config>();
  const cot::Time now = cot::Now();
  for (const StoredChat& chat : db_.All()) {
    if (chat.expires < now) {
      remove(chat);
      continue;
    }
    // A stored UID alone decides; the callsign is compared, ignoring ASCII case, only for a chat
    // without one.
    const bool match = chat.uid.empty()
                           ? (!chat.callsign.empty() && EqualFoldASCII(chat.callsign, info.Callsign))
                           : chat.uid == info.UID;
    if (!match || user.empty() || chat.user != user) continue;
    auto ev = cot::Parse(chat.xml);
    if (!ev) {
      // Text that does not parse now will not parse later either, so it is dropped instead of
      // being tried at each sign-in.
      remove(chat);
      continue;
    }
    GroupMask groups = d_.mask ? d_.mask(chat.groups) : GroupMask{};
    const bool everyone = chat.everyone;
    // Skipped but kept: the client may share a group with the chat at a later sign-in, until the
    // chat expires.
    if (cfg->strictGroups && !everyone && !c->OutMask().Intersects(groups)) continue;
    MessagePtr m = NewMessage(std::move(*ev), nullptr, std::move(groups));
    m->Everyone = everyone;
    m->NoReplay = true;
    // Removed only once Send has accepted it; otherwise the chat waits for the client to identify
    // again.
    if (c->Send(m)) {
      Delivered.fetch_add(1, std::memory_order_relaxed);
      remove(chat);
    }
  }
}

int Chats::expireChats(cot::Time now) {
  int n = 0;
  for (const StoredChat& chat : db_.All()) {
    if (chat.expires < now) {
      remove(chat);
      ++n;
    }
  }
  return n;
}

std::vector<StoredChat> Chats::PendingChats() const {
  return db_.All();
}

std::size_t Chats::Count() const {
  return static_cast<std::size_t>(db_.Len());
}

void Chats::recount() {
  std::map<std::string, std::size_t> rec, snd;
  std::size_t total = 0;
  for (const StoredChat& c : db_.All()) {
    ++rec[c.user];
    ++snd[senderKey(c)];
    ++total;
  }
  // The store is walked before the lock is taken, so mu_ is held just to swap in the results.
  std::lock_guard lock(mu_);
  perRecipient_ = std::move(rec);
  perSender_ = std::move(snd);
  total_ = total;
}

// The hooks keep a reference to chats, which must live as long as the hub can call them.
void InstallChats(Hub& hub, Chats& chats) {
  AddHook(hub.OnOffline, [&chats](const cot::Dest& d, const MessagePtr& m) { chats.storeOffline(d, m); });
  AddHook(hub.OnIdentify, [&chats](const ClientPtr& c) { chats.deliverStored(c); });
}

}  // namespace kelb::server

#include "server/identity/directory.hpp"

namespace kelb::server {

std::function<std::string(const std::string& uid)> EnrolledUsers(Directory& dir) {
  return [&dir](const std::string& uid) -> std::string {
    if (uid.empty()) return {};
    for (const User& u : dir.Users()) {
      for (const CertRecord& r : u.certs) {
        // Revoked certificates do not bind a UID. If several users hold a valid one for it, the
        // first in the directory's order wins.
        if (!r.revoked && r.clientUid == uid) return u.name;
      }
    }
    return {};
  };
}

}  // namespace kelb::server
