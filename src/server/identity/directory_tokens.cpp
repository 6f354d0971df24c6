/*
 * Issues and checks secret tokens, counts their uses, and keeps login sessions. A token is stored
 * with the hash of its secret, and an index from hash to token, guarded by tmu_, spares a scan of
 * the collection. Limited tokens go through ReserveToken first, then either ConsumeToken, which
 * records the use, or ReleaseToken, which gives it back; the held uses live in pending_ under
 * pmu_, in memory alone. Sessions sit in their own table under smu_.
 */
#include "server/identity/directory.hpp"

#include <algorithm>

#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

constexpr auto kLastUsedEvery = std::chrono::minutes(5);

// A zero expiry means the token does not expire; at the exact expiry time it is still good.
bool expired(const Token& t, cot::Time now) {
  return !t.expires.IsZero() && now > t.expires;
}
// A limit below 1 means unlimited. With maxUses 3, the token is spent once uses reaches 3.
bool usedUp(const Token& t) {
  return t.maxUses >= 1 && t.uses >= t.maxUses;
}

}  // namespace

// ---- the secret index: hash -> token, so that a check decodes at most one record

void Directory::indexToken(const std::string& id) {
  std::unique_lock lock(tmu_);
  // The stored text is read again under the index lock: hooks of two quick changes
  // may run out of order, but the last one to run sees the latest text.
  store::Text text = tokens_->raw().Lookup(id);
  // The old entry is removed through the hash it was indexed under, as the new text may carry
  // another. Empty id lists are dropped so that the map does not grow with dead hashes.
  if (auto it = tokenById_.find(id); it != tokenById_.end()) {
    auto& ids = tokenIdsByHash_[it->second.hash];
    std::erase(ids, id);
    if (ids.empty()) tokenIdsByHash_.erase(it->second.hash);
    tokenById_.erase(it);
  }
  // A deleted or undecodable record ends here, already out of the index.
  if (!text) return;
  Token t;
  if (!json::Decode(*text, t)) return;
  auto& ids = tokenIdsByHash_[t.hash];
  // Keeps ids in ascending order, the same order reindexTokens produces, so lookups try duplicates
  // of a hash in a stable order.
  ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
  std::string hash = t.hash;
  tokenById_.emplace(id, TokenEntry{std::move(hash), std::move(text), std::move(t)});
}

// Rebuilds both maps under one exclusive lock, so readers never see them half filled. Records that
// do not decode are left out.
void Directory::reindexTokens() {
  std::unique_lock lock(tmu_);
  tokenById_.clear();
  tokenIdsByHash_.clear();
  for (auto& [id, text] : tokens_->raw().Snapshot()) {
    Token t;
    if (!json::Decode(*text, t)) continue;
    tokenIdsByHash_[t.hash].push_back(id);  // the snapshot is in ascending key order
    std::string hash = t.hash;
    tokenById_.emplace(id, TokenEntry{std::move(hash), std::move(text), std::move(t)});
  }
}

std::optional<Token> Directory::tokenByHash(const std::string& hash) {
  std::shared_lock lock(tmu_);
  auto it = tokenIdsByHash_.find(hash);
  if (it == tokenIdsByHash_.end()) return std::nullopt;
  for (const auto& id : it->second) {
    auto e = tokenById_.find(id);
    if (e == tokenById_.end()) continue;
    // The collection is the authority: a record changed behind the hook's back is
    // decoded afresh.
    store::Text now = tokens_->raw().Lookup(id);
    if (!now) continue;
    Token t;
    if (now == e->second.text) {
      t = e->second.token;
    } else if (!json::Decode(*now, t)) {
      continue;
    }
    // Compared again because a freshly decoded record may no longer carry the hash it was indexed
    // under.
    if (constantTimeEqual(t.hash, hash)) return t;
  }
  return std::nullopt;
}

// ---- tokens

Result<NewToken> Directory::CreateToken(std::string_view user, std::string_view kind, std::string_view name,
                                        std::chrono::nanoseconds lifetime, int64_t maxUses,
                                        std::string_view certSerial) {
  if (!users_->Get(user)) return Fail(ErrNoSuchUser);
  NewToken out;
  // The plain secret leaves only through the returned NewToken; the stored record holds its hash,
  // so it cannot be shown again later.
  out.secret = kind == "enroll" ? FriendlySecret() : NewSecret(24);
  Token& t = out.token;
  t.id = NewSecret(9);
  t.hash = tokenHash(out.secret);
  t.user = std::string(user);
  t.kind = std::string(kind);
  t.name = std::string(name);
  t.created = now();
  // A zero or negative lifetime leaves the expiry unset, which makes a token that does not expire.
  if (lifetime.count() > 0) t.expires = t.created + lifetime;
  t.maxUses = maxUses;
  t.certSerial = asciiLower(certSerial);
  if (auto st = tokens_->Put(t.id, t); !st) return std::unexpected(st.error());
  return out;
}

std::vector<Token> Directory::Tokens() const {
  return tokens_->All();
}

Status Directory::DeleteToken(std::string_view id) {
  auto st = tokens_->Delete(id);
  // Held uses are dropped only once the record is really gone; after a failed delete they still
  // count.
  if (st) {
    std::lock_guard lock(pmu_);
    pending_.erase(std::string(id));
  }
  return st;
}

Result<IdentityPtr> Directory::useToken(std::string_view secret, std::string_view user,
                                        std::string_view kind) {
  auto found = tokenByHash(tokenHash(secret));
  if (!found) return Fail(ErrInvalidToken);
  const Token& t = *found;
  // An empty user or kind skips that comparison: CheckToken passes no user and so accepts any
  // owner's "api" token.
  if ((!user.empty() && t.user != user) || (!kind.empty() && t.kind != kind))
    return Fail(ErrTokenNotValidHere);
  cot::Time n = now();
  if (expired(t, n)) {
    (void)DeleteToken(t.id);
    return Fail(ErrTokenExpired);
  }
  if (usedUp(t)) {
    (void)DeleteToken(t.id);
    return Fail(ErrTokenUsed);
  }
  // Asked at every use rather than swept at the revocation: a serial revoked
  // on another cluster node reaches this list alone.
  if (!t.certSerial.empty() && IsRevoked(t.certSerial)) {
    (void)DeleteToken(t.id);
    return Fail(ErrTokenCertRevoked);
  }
  auto u = users_->Get(t.user);
  if (!u || u->disabled) return Fail(ErrNoSuchUser);
  // Writes lastUsed at most about once in five minutes per token, not on every request. The result
  // is ignored, so a failed write does not refuse a valid token.
  if (t.lastUsed.IsZero() || n - t.lastUsed > kLastUsedEvery) {
    (void)tokens_->Update(t.id, [&](Token& rec, bool exists) -> Result<bool> {
      if (!exists) return Fail(ErrInvalidToken);
      rec.lastUsed = n;
      return true;
    });
  }
  auto id = buildIdentity("token", *u);
  id->TokenID = t.id;
  return IdentityPtr(std::move(id));
}

Status Directory::ReserveToken(std::string_view id) {
  cot::Time n = now();
  Status outcome = Ok();
  bool reserved = false;
  std::string key(id);
  // The callback reports expiry and exhaustion through outcome, since returning false is not an
  // error and r alone would look like success.
  auto r = tokens_->Update(id, [&](Token& t, bool exists) -> Result<bool> {
    if (!exists) return Fail(ErrInvalidToken);
    if (expired(t, n)) {
      outcome = Fail(ErrTokenExpired);
      return false;
    }
    if (usedUp(t)) {
      outcome = Fail(ErrTokenUsed);
      return false;
    }
    if (t.maxUses >= 1) {
      std::lock_guard lock(pmu_);
      int64_t& held = pending_[key];
      // Every remaining use is held by an enrollment still in progress.
      if (t.uses + held >= t.maxUses) {
        if (held == 0) pending_.erase(key);
        return Fail(ErrTokenUsed);
      }
      ++held;
      reserved = true;
    }
    return true;
  });
  if (!r) {
    // The hold was taken inside the callback, so a failed update has to give it back.
    if (reserved) ReleaseToken(id);
    return std::unexpected(r.error());
  }
  return outcome;
}

void Directory::ReleaseToken(std::string_view id) {
  std::lock_guard lock(pmu_);
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return;
  // The entry goes when its count reaches zero, so pending_ lists only tokens with uses in
  // progress.
  if (--it->second <= 0) pending_.erase(it);
}

Status Directory::ConsumeToken(std::string_view id) {
  cot::Time n = now();
  bool tookReservation = false;
  bool absent = false;
  std::string key(id);
  auto r = tokens_->Update(id, [&](Token& t, bool exists) -> Result<bool> {
    if (!exists) {
      absent = true;
      return Fail(ErrInvalidToken);
    }
    {
      std::lock_guard lock(pmu_);
      // Turns a held use into a stored one. A token without a reservation, such as an unlimited
      // one, is still counted below.
      if (auto it = pending_.find(key); it != pending_.end()) {
        if (--it->second <= 0) pending_.erase(it);
        tookReservation = true;
      }
    }
    ++t.uses;
    t.lastUsed = n;
    // False on the use that reaches the limit: with maxUses 3, going from 1 to 2 gives true and
    // from 2 to 3 gives false. Unlimited tokens give true.
    return t.maxUses <= 0 || t.uses < t.maxUses;
  });
  // A token deleted in the meantime counts as consumed, and any holds left on it are cleared.
  if (absent) {
    std::lock_guard lock(pmu_);
    pending_.erase(key);
    return Ok();
  }
  if (!r) {
    // The use was not stored: keep it held, so that the code cannot be spent again
    // through the gap.
    if (tookReservation) {
      std::lock_guard lock(pmu_);
      ++pending_[key];
    }
    return std::unexpected(r.error());
  }
  return Ok();
}

Result<IdentityPtr> Directory::CheckToken(std::string_view address, std::string_view secret) {
  if (limiter_->blocked(address)) return Fail(ErrTooManyAttempts);
  auto id = useToken(secret, "", "api");
  // Every refusal counts against the address, including expired or spent tokens, not just unknown
  // secrets.
  if (!id) limiter_->fail(address);
  return id;
}

// ---- sessions

Session Directory::NewSession(std::chrono::nanoseconds lifetime, const server::User& user) {
  Session s;
  s.ID = NewSecret(32);
  s.CSRF = NewSecret(18);
  s.User = user.name;
  // Name and admin flag are copied at sign-in; a later change to the user does not alter the
  // session by itself.
  s.Admin = user.admin;
  auto t = now().ToSys();
  s.Expires = t + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
  std::lock_guard lock(smu_);
  // The table may push out other sessions to make room, and put returns how many.
  SessionsEvicted += sessions_.put(s.ID, s.User, s.Expires, s, t);
  return s;
}

std::optional<Session> Directory::SessionFor(std::string_view id) {
  auto t = now().ToSys();
  std::lock_guard lock(smu_);
  const Session* s = sessions_.find(id, t);
  if (!s) return std::nullopt;
  // Returns a copy, because the pointer into the table is protected only while smu_ is held.
  return *s;
}

void Directory::EndSession(std::string_view id) {
  std::lock_guard lock(smu_);
  sessions_.erase(id);
}

void Directory::EndSessions(std::string_view user, std::string_view keep) {
  std::lock_guard lock(smu_);
  sessions_.eraseOwner(user, keep);
}

std::size_t Directory::SessionCount() const {
  std::lock_guard lock(smu_);
  return sessions_.size();
}

}  // namespace kelb::server
