/*
 * Answers the HTTP routes for two services of encrypted chat: a directory of key bundles and a
 * store of file transfers. A published bundle is checked for size and ownership before it is
 * stored. A fetch passes the hand-out limit first and then takes one-time keys out of the stored
 * bundle, so it changes the record it reads. An upload is staged without a lock; its content and
 * record are then placed under the lock that expiry also takes, so content that several records
 * share goes only with the last of them. The handlers turn store errors into status codes.
 */
#include "server/signal/signal.hpp"

#include <algorithm>

#include <boost/beast/http/field.hpp>

#include "server/http/body.hpp"
#include "server/http/content.hpp"
#include "server/frame/reply.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

// ----- the prekey directory

std::string signalKey(std::string_view uid, int64_t deviceId) {
  // For uid "ab" and device 12 the key is five bytes: a, b, zero, 1, 2. The zero byte ends the
  // uid, so a search for "ab" plus zero does not also find the bundles of "abc". This relies on
  // validSignalUID refusing control characters, zero among them.
  std::string key(uid);
  key.push_back('\0');
  key += std::to_string(deviceId);
  return key;
}

bool validSignalUID(std::string_view uid) {
  if (uid.empty() || uid.size() > kMaxSignalUID) return false;
  return std::none_of(uid.begin(), uid.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // below 0x20; the cast keeps such UIDs valid.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The limits are inclusive: 200 prekeys of a kind and a text of 8192 bytes pass, 201 or 8193 do
// not. Only counts and lengths are checked, so empty texts pass here; signalPost refuses an empty
// identity key itself.
bool signalBundleWithinBounds(const SignalBundle& b) {
  auto fits = [](const std::string& s) { return s.size() <= kMaxSignalKeyText; };
  if (b.preKeys.size() > kMaxSignalPreKeys || b.kyberPreKeys.size() > kMaxSignalPreKeys) return false;
  if (!fits(b.identityKey)) return false;
  if (b.signedPreKey && (!fits(b.signedPreKey->publicKey) || !fits(b.signedPreKey->signature))) return false;
  for (const auto& k : b.preKeys)
    if (!fits(k.publicKey)) return false;
  for (const auto& k : b.kyberPreKeys)
    if (!fits(k.publicKey) || !fits(k.signature)) return false;
  return true;
}

Result<std::unique_ptr<SignalStore>> SignalStore::Open(const std::string& dataDir) {
  auto db = store::Collection<SignalBundle>::Open(store::CatalogPath(dataDir, store::catalog::kSignalPrekeys), true);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<SignalStore>(new SignalStore(std::move(*db)));
}

void SignalStore::Close() {
  (void)db_.Close();
}

// Takes no lock of its own: handOut calls it with mu_ held, and a std::mutex must not be locked
// twice by one thread.
std::optional<SignalBundle> SignalStore::bundleFor(std::string_view uid) const {
  std::string prefix(uid);
  prefix.push_back('\0');
  std::optional<SignalBundle> best;
  for (auto& [key, b] : db_.Prefixed(prefix)) {
    if (b.uid != uid) continue;
    // Ids are compared as numbers because the keys hold them as text, where "10" sorts before "2".
    if (!best || b.deviceId < best->deviceId) best = std::move(b);
  }
  return best;
}

Status SignalStore::publish(const SignalBundle& b, bool admin) {
  std::lock_guard lk(mu_);
  const std::string key = signalKey(b.uid, b.deviceId);
  if (auto old = db_.Get(key)) {
    // A record published without a username has no owner, so this check lets it be replaced.
    if (!old->username.empty() && old->username != b.username && !admin) return Fail(ErrSignalForbidden);
  } else {
    std::string prefix(b.uid);
    prefix.push_back('\0');
    // Only a device without a record is counted: with 15 stored a sixteenth is accepted, with 16 a
    // new one is refused, yet those 16 can still republish. The lock keeps two new devices from
    // both passing on the same count.
    if (db_.Prefixed(prefix).size() >= kMaxSignalDevices) return Fail(ErrSignalTooManyDevices);
  }
  return db_.Put(key, b);
}

std::optional<SignalBundle> SignalStore::handOut(std::string_view uid) {
  // Held from the read to the write-back; otherwise two requests could be given the same one-time
  // prekey, or a bundle published in between be overwritten with the older keys.
  std::lock_guard lk(mu_);
  auto stored = bundleFor(uid);
  if (!stored) return std::nullopt;
  // The copy keeps the identity key and signed prekey, loses both key lists and gets back at most
  // one key of each. With two fresh Kyber keys and one last-resort key, the first two calls use up
  // the fresh ones and later calls repeat the last-resort key.
  SignalBundle reply = *stored;
  reply.preKeys.clear();
  reply.kyberPreKeys.clear();
  auto& kyber = stored->kyberPreKeys;
  auto fresh = std::find_if(kyber.begin(), kyber.end(), [](const SignalKyberPreKey& k) { return !k.lastResort; });
  if (fresh != kyber.end()) {
    reply.kyberPreKeys.push_back(*fresh);
    kyber.erase(fresh);
  } else if (!kyber.empty()) {
    reply.kyberPreKeys.push_back(kyber.front());
  }
  // Running out of one-time prekeys is not an error: the reply then goes out with an empty list.
  if (!stored->preKeys.empty()) {
    reply.preKeys.push_back(stored->preKeys.front());
    stored->preKeys.erase(stored->preKeys.begin());
  }
  // What is left is written back; a key handed out twice after a failed
  // write costs forward secrecy only for that key, and the reply goes out.
  (void)db_.Put(signalKey(stored->uid, stored->deviceId), *stored);
  return reply;
}

// ----- hand-out bounds

bool HandoutLimiter::allow(std::string_view requester, std::string_view uid, cot::Time now) {
  std::string key(requester);
  key.push_back('\0');
  key.append(uid);
  std::lock_guard lk(mu_);
  auto it = pairs_.find(key);
  if (it == pairs_.end()) {
    // The table is full, so the pair at the back of the list, the one unused for longest, makes
    // room. If it returns, its count starts again from nothing.
    if (pairs_.size() >= maxPairs_) {
      pairs_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    // The entry keeps its place in order_ as an iterator, which stays valid while other list nodes
    // come, go or move.
    it = pairs_.emplace(std::move(key), Entry{{}, order_.begin()}).first;
  } else {
    order_.splice(order_.begin(), order_, it->second.lru);
  }
  auto& times = it->second.times;
  const cot::Time since = now - std::chrono::hours(1);
  // A hand-out exactly one hour old no longer counts. With a limit of 20 all used at 10:00, a
  // request at 10:59 is refused and one at 11:00 is allowed.
  std::erase_if(times, [&](cot::Time t) { return t <= since; });
  if (static_cast<int>(times.size()) >= perHour_) return false;
  times.push_back(now);
  return true;
}

void HandoutLimiter::refund(std::string_view requester, std::string_view uid) {
  std::string key(requester);
  key.push_back('\0');
  key.append(uid);
  std::lock_guard lk(mu_);
  auto it = pairs_.find(key);
  if (it != pairs_.end() && !it->second.times.empty()) it->second.times.pop_back();
}

// ----- the transfer store

Result<std::unique_ptr<XmppStore>> XmppStore::Open(const std::string& dataDir, Clock now) {
  auto db = store::Collection<XmppTransfer>::Open(store::CatalogPath(dataDir, store::catalog::kXmppTransfers), true);
  if (!db) return std::unexpected(db.error());
  auto blobs = store::Blobs::Open(dataDir + "/" + std::string(store::catalog::kXmppTransfers.blobs));
  if (!blobs) {
    (void)db->Close();
    return std::unexpected(blobs.error());
  }
  if (!now) now = [] { return cot::Now(); };
  return std::unique_ptr<XmppStore>(new XmppStore(std::move(*db), std::move(*blobs), std::move(now)));
}

void XmppStore::Close() {
  (void)db_.Close();
}

std::string XmppStore::transferKey(std::string_view uid, std::string_view filename) {
  return std::string(uid) + "/" + safeFileName(filename);
}

std::optional<XmppTransfer> XmppStore::get(std::string_view key) const {
  return db_.Get(key);
}

// A named user's file is closed to anonymous callers as well, since their empty user does not
// match the stored name.
bool XmppStore::mayReplace(const std::optional<XmppTransfer>& old, std::string_view user, bool admin) {
  return !old || old->user.empty() || old->user == user || admin;
}

// Call it only after the record that named the hash has been replaced or deleted, or the scan
// finds that record and keeps the content.
void XmppStore::dropUnnamed(const std::string& hash) {
  for (const XmppTransfer& t : db_.All())
    if (t.hash == hash) return;
  (void)blobs_->Delete(hash);
}

Result<XmppTransfer> XmppStore::put(std::string_view key, const store::Source& body, int64_t limit,
                                    std::string_view user, bool admin) {
  // Refused before the body is read when the answer is already known; the
  // check is made again below, where it holds.
  if (!mayReplace(db_.Get(key), user, admin)) return Fail(ErrNotUploader);
  // The content is written and hashed outside the lock; placing it, the
  // record and any deletion of content happen under it.
  auto staged = blobs_->Stage(body, limit);
  if (!staged) return std::unexpected(staged.error());
  std::lock_guard lk(mu_);
  auto old = db_.Get(key);
  if (!mayReplace(old, user, admin)) return Fail(ErrNotUploader);
  auto stored = blobs_->Commit(*staged);
  if (!stored) return std::unexpected(stored.error());
  XmppTransfer t{.key = std::string(key), .hash = stored->hash, .size = stored->size, .user = std::string(user),
                 .created = now_()};
  // If the record cannot be written, the new content is dropped again unless the old record, which
  // put read under this lock, has the same hash.
  if (auto st = db_.Put(t.key, t); !st) {
    if (!old || old->hash != t.hash) dropUnnamed(t.hash);
    return std::unexpected(st.error());
  }
  if (old && old->hash != t.hash) dropUnnamed(old->hash);
  if (t.created - lastExpiry_ >= std::chrono::minutes(1)) {
    lastExpiry_ = t.created;
    // Calls the locked variant because mu_ is already held here; expire would lock it a second
    // time.
    expireLocked(kXmppTransferAge);
  }
  return t;
}

size_t XmppStore::expire(std::chrono::seconds age) {
  std::lock_guard lk(mu_);
  return expireLocked(age);
}

size_t XmppStore::expireLocked(std::chrono::seconds age) {
  // A record exactly as old as age stays; only older ones go. They are collected first, so nothing
  // is deleted while the records are being walked.
  const cot::Time before = now_() - age;
  std::vector<XmppTransfer> gone;
  for (XmppTransfer& t : db_.All())
    if (t.created < before) gone.push_back(std::move(t));
  size_t removed = 0;
  for (const XmppTransfer& t : gone) {
    // When a record cannot be deleted it still names its content, so the content stays too and the
    // record is not counted.
    if (!db_.Delete(t.key)) continue;
    ++removed;
    dropUnnamed(t.hash);
  }
  return removed;
}

// ----- routes

namespace {

void statusOnly(Response& w, unsigned code) {
  w.result(static_cast<http::status>(code));
  w.body().clear();
}

bool anonymous(const IdentityPtr& id) {
  return !id || id->Name.empty();
}

void signalPost(const SignalDeps& d, Request& r, Response& w) {
  const std::string uid = r.query("clientUid").value_or("");
  if (!validSignalUID(uid)) return statusOnly(w, 400);
  SignalBundle b;
  if (!decodeBody(r, b, kMaxSignalBody) || b.identityKey.empty() || !signalBundleWithinBounds(b))
    return statusOnly(w, 400);
  const IdentityPtr id = identityOf(r);
  const bool admin = id && id->Admin;
  // Set after decoding, so a uid, username or time in the body is overwritten. An anonymous caller
  // gets an empty username, which also fails the owner check below for a registered device.
  b.uid = uid;
  b.username = anonymous(id) ? std::string() : id->Name;
  b.updated = d.now();
  // A device that the register ties to a user publishes only as that user:
  // UIDs are visible in every position report, and whoever publishes first
  // would otherwise own the keys others use to reach that device.
  if (d.deviceUser && !admin) {
    const std::string owner = d.deviceUser(uid);
    if (!owner.empty() && owner != b.username) return statusOnly(w, 403);
  }
  auto st = d.signal->publish(b, admin);
  if (!st) {
    if (st.error().Is(ErrSignalForbidden)) return statusOnly(w, 403);
    if (st.error().Is(ErrSignalTooManyDevices)) return statusOnly(w, 400);
    return statusOnly(w, 500);
  }
  statusOnly(w, 200);
}

// The UID of a read: empty answers 404, one that can name no bundle 400.
std::optional<std::string> readUID(const Request& r, Response& w) {
  // A missing parameter is treated like an empty one. On failure the response is already filled
  // in, so callers simply return.
  std::string uid = r.query("clientUid").value_or("");
  if (uid.empty()) {
    statusOnly(w, 404);
    return std::nullopt;
  }
  if (!validSignalUID(uid)) {
    statusOnly(w, 400);
    return std::nullopt;
  }
  return uid;
}

void signalNextBundle(const SignalDeps& d, Request& r, Response& w) {
  auto uid = readUID(r, w);
  if (!uid) return;
  const IdentityPtr id = identityOf(r);
  // Anonymous callers are counted by address, marked with "@", so those behind one address share a
  // limit per UID.
  const std::string requester =
      anonymous(id) ? "@" + (d.clientAddress ? d.clientAddress(r) : r.remote) : id->Name;
  // Asked before handOut, so a refused request uses up no prekey. The count is given back below
  // when there was no bundle to hand out.
  if (d.limiter && !d.limiter->allow(requester, *uid, d.now())) return statusOnly(w, 429);
  auto reply = d.signal->handOut(*uid);
  if (!reply) {
    if (d.limiter) d.limiter->refund(requester, *uid);
    return statusOnly(w, 404);
  }
  writeJSON(w, 200, *reply);
}

void signalPreKeyCount(const SignalDeps& d, Request& r, Response& w) {
  auto uid = readUID(r, w);
  if (!uid) return;
  auto b = d.signal->bundleFor(*uid);
  if (!b) return statusOnly(w, 404);
  // The body is a bare JSON number: the one-time prekeys left on the device with the smallest id,
  // which is the one handOut serves.
  writeJSON(w, 200, static_cast<int64_t>(b->preKeys.size()));
}

// signalMetadata fills this by position, so the member order matters: swapping deviceId and
// registrationId would still compile.
struct SignalMetadata {
  std::string uid;
  int64_t deviceId = 0;
  int64_t registrationId = 0;
  std::string identityKey;
  int64_t preKeyCount = 0;
  int64_t kyberPreKeyCount = 0;
  static constexpr auto fields() {
    return std::tuple{json::field("uid", &SignalMetadata::uid),
                      json::field("deviceId", &SignalMetadata::deviceId),
                      json::field("registrationId", &SignalMetadata::registrationId),
                      json::field("identityKey", &SignalMetadata::identityKey),
                      json::field("preKeyCount", &SignalMetadata::preKeyCount),
                      json::field("kyberPreKeyCount", &SignalMetadata::kyberPreKeyCount)};
  }
};

void signalMetadata(const SignalDeps& d, Request& r, Response& w) {
  auto uid = readUID(r, w);
  if (!uid) return;
  auto b = d.signal->bundleFor(*uid);
  if (!b) return statusOnly(w, 404);
  writeJSON(w, 200,
            SignalMetadata{b->uid, b->deviceId, b->registrationId, b->identityKey,
                           static_cast<int64_t>(b->preKeys.size()), static_cast<int64_t>(b->kyberPreKeys.size())});
}

// Upload and download both build the key here, so a name changed by safeFileName is still found
// under the same path.
std::string transferKeyOf(const Request& r) {
  return XmppStore::transferKey(r.pathValue("uid"), r.pathValue("filename"));
}

void xmppPut(const SignalDeps& d, Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  const int64_t limit = d.uploadLimit();
  auto t = d.xmpp->put(transferKeyOf(r), bodySource(r, limit), limit, anonymous(id) ? "" : id->Name,
                       id && id->Admin);
  if (!t) {
    if (t.error().Is(ErrNotUploader)) return writeText(w, 403, t.error().message());
    // The store's own size error is recognised by the start of its message; if that wording
    // changes, an oversized upload answers 500 instead of 400.
    if (t.error().Is(ErrBodyTooLarge) || t.error().message().starts_with("store: file larger"))
      return writeText(w, 400, ErrBodyTooLarge.text);
    // The content could not be placed or the record written: nothing is stored.
    return writeTextError(w, 500, t.error());
  }
  statusOnly(w, 200);
}

void xmppGet(const SignalDeps& d, Request& r, Response& w) {
  auto t = d.xmpp->get(transferKeyOf(r));
  if (!t) return writeText(w, 404, "no such file");
  // No lock is held between the lookup and this open, so a replacement or expiry may delete the
  // content first; a file that cannot be opened answers 404.
  auto f = openContentFile(d.xmpp->contentPath(*t), t->created.UnixSeconds());
  if (!f) return writeText(w, 404, "file content missing");
  w.set(http::field::content_type, "application/octet-stream");
  serveContent(r, w, *f);
}

}  // namespace

void signalXMPPRoutes(const RouteAdders& add, const SignalDeps& d) {
  // Each handler holds its own copy of d, but the stores and the limiter behind its pointers must
  // outlive the routes.
  auto bind = [d](void (*h)(const SignalDeps&, Request&, Response&)) {
    return [d, h](Request& r, Response& w) { h(d, r, w); };
  };
  // Bodies past the 4 MiB a bundle may take are read no further, and
  // answered 400 as bundles that do not end within them.
  add.client("POST /Marti/api/signal/identity", bind(signalPost),
             {.name = "signalPost", .maxBody = 2 * kMaxSignalBody, .blocking = true});
  // Although a GET, this writes the reduced bundle back to the store and is marked blocking; the
  // two reads below are not.
  add.client("GET /Marti/api/signal/identity", bind(signalNextBundle), {.name = "signalNextBundle", .blocking = true});
  add.client("GET /Marti/api/signal/identity/preKeyCount", bind(signalPreKeyCount), {.name = "signalPreKeyCount"});
  add.client("GET /Marti/api/signal/identity/metadata", bind(signalMetadata), {.name = "signalMetadata"});
  auto limit = d.uploadLimit;
  add.client("PUT /Marti/api/xmpp/transfer/{uid}/{filename}", bind(xmppPut),
             {.name = "xmppPut",
              .bodyLimit = [limit] { return static_cast<size_t>(limit()); },
              .blocking = true,
              .streamBody = true});
  add.client("GET /Marti/api/xmpp/transfer/{uid}/{filename}", bind(xmppGet), {.name = "xmppGet", .blocking = true});
}

}  // namespace kelb::server
