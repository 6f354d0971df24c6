/*
 * Signs, verifies and revokes HS256 bearer tokens and answers token grant requests. oauthGrant()
 * checks a password or a refresh token, then issuePair() signs an access and a refresh token and
 * records both before they are handed out. Two stores hold the issued and the revoked records; the
 * indexes by expiry and user, and revSet_, mirror them in memory and must change along with them.
 * check() decides by signature, claims and revSet_ alone, without reading the stores. openOIDC()
 * loads everything before the issuer is used.
 */
#include "server/identity/oauth.hpp"

#include <algorithm>
#include <mutex>

#include "base/text.hpp"
#include "json/time.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace {

std::vector<std::string_view> splitDots(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      return parts;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

// Only the whole seconds are written, so a time read back can differ from the encoded one by a
// fraction of a second.
Status SecondsTime::Encode(std::string& out, const cot::Time& t) {
  json::TimeParts parts;
  parts.unix_seconds = t.UnixSeconds();
  std::string text;
  if (auto st = json::AppendRFC3339(text, parts); !st) return st;
  json::AppendString(out, text);
  return Ok();
}

Status SecondsTime::Decode(json::Reader& r, cot::Time& t) {
  return RecordTime::Decode(r, t);
}

// check() compares a token's first part with this text byte for byte, so a token naming another
// algorithm, or the same members in another order, is refused.
std::string_view jwtHeaderSegment() {
  static const std::string seg = base64Url(R"({"alg":"HS256","typ":"JWT"})");
  return seg;
}

// Puts spaces before the closing brace, where JSON ignores them, until the length divides by 3 and
// base64 needs no padding: 100 bytes become 102, which encode to 136 characters. An empty text is
// returned unchanged, as 0 divides by 3.
std::string padClaims(std::string claimsJSON) {
  while (claimsJSON.size() % 3 != 0) claimsJSON.insert(claimsJSON.size() - 1, 1, ' ');
  return claimsJSON;
}

std::string signJWT(const Key32& key, std::string_view claimsJSON) {
  std::string text(jwtHeaderSegment());
  text += '.';
  text += base64Url(padClaims(std::string(claimsJSON)));
  std::string sig = base64Url(hmacSha256(key, text));
  text += '.';
  text += sig;
  return text;
}

OAuthIssuer::OAuthIssuer(const Key32& key, OAuthOptions opts)
    : key_(key),
      log_(std::move(opts.log)),
      now_(std::move(opts.now)),
      maxPerAccount_(std::max<size_t>(opts.maxTokensPerAccount, 1)) {}

Result<std::unique_ptr<OAuthIssuer>> OAuthIssuer::openOIDC(const std::string& dataDir, const Key32& key,
                                                           OAuthOptions opts) {
  store::Options so = opts.store;
  std::unique_ptr<OAuthIssuer> s(new OAuthIssuer(key, std::move(opts)));
  auto issued = store::OpenCataloged<IssuedToken>(dataDir, store::catalog::kOAuthTokens, so);
  if (!issued) return std::unexpected(issued.error());
  s->issued_.emplace(std::move(*issued));
  auto revoked = store::OpenCataloged<IssuedToken>(dataDir, store::catalog::kOAuthRevoked, so);
  if (!revoked) {
    (void)s->issued_->Close();
    return std::unexpected(revoked.error());
  }
  s->revoked_.emplace(std::move(*revoked));
  for (const auto& rec : s->revoked_->All()) {
    s->revSet_.insert(rec.jti);
    s->indexRevoked(rec);
  }
  for (const auto& rec : s->issued_->All()) s->indexIssued(rec);
  // Comes last because prune() finds expired records only through the indexes filled above.
  s->prune();
  return s;
}

// Stamps pair seconds with the jti, so the sets run oldest first and tokens of the same second
// stay apart. unindexIssued() rebuilds the same stamps from the record, hence expires and issued
// must not change once indexed.
void OAuthIssuer::indexIssued(const IssuedToken& rec) {
  std::lock_guard lock(indexMu_);
  issuedByExpiry_.emplace(rec.expires.UnixSeconds(), rec.jti);
  byUser_[rec.user].emplace(rec.issued.UnixSeconds(), rec.jti);
}

void OAuthIssuer::unindexIssued(const IssuedToken& rec) {
  std::lock_guard lock(indexMu_);
  issuedByExpiry_.erase(Stamp(rec.expires.UnixSeconds(), rec.jti));
  auto it = byUser_.find(rec.user);
  if (it == byUser_.end()) return;
  it->second.erase(Stamp(rec.issued.UnixSeconds(), rec.jti));
  if (it->second.empty()) byUser_.erase(it);
}

void OAuthIssuer::indexRevoked(const IssuedToken& rec) {
  std::lock_guard lock(indexMu_);
  revokedByExpiry_.emplace(rec.expires.UnixSeconds(), rec.jti);
}

// Lists the oldest tokens beyond the bound, never keep: with a bound of 3 and 5 tokens, extra is
// 2. Only the names are returned, because revoke() takes indexMu_ itself.
std::vector<std::string> OAuthIssuer::overBound(const std::string& user, const std::string& keep) {
  std::vector<std::string> out;
  std::lock_guard lock(indexMu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end() || it->second.size() <= maxPerAccount_) return out;
  size_t extra = it->second.size() - maxPerAccount_;
  for (auto r = it->second.begin(); extra > 0 && r != it->second.end(); ++r) {
    if (r->second == keep) continue;
    out.push_back(r->second);
    --extra;
  }
  return out;
}

void OAuthIssuer::Close() {
  if (issued_) (void)issued_->Close();
  if (revoked_) (void)revoked_->Close();
}

// Signs without recording; the token is unknown to revoke() until record() has stored it.
Result<SignedToken> OAuthIssuer::signOAuthTokenOf(std::string_view user, std::string_view typ,
                                                  std::chrono::seconds lifetime) const {
  cot::Time t = now();
  SignedToken out;
  out.claims.sub = std::string(user);
  out.claims.aud = std::string(kTokenAudience);
  out.claims.iat = t.UnixSeconds();
  // nbf lies 5 seconds back, so a verifier whose clock is that far behind still accepts a fresh
  // token: iat 1000 gives nbf 995.
  out.claims.nbf = out.claims.iat - 5;
  out.claims.exp = (t + lifetime).UnixSeconds();
  out.claims.jti = NewSecret(12);
  out.claims.typ = std::string(typ);
  auto text = json::Encode(out.claims);
  if (!text) return std::unexpected(text.error());
  out.text = signJWT(key_, *text);
  return out;
}

// Tests the form, the signature, the claims and last the revocation, so nothing of the payload is
// decoded before the signature holds.
Result<OAuthClaims> OAuthIssuer::check(std::string_view token, OAuthClaims* read) const {
  auto parts = splitDots(token);
  if (parts.size() != 3 || parts[0] != jwtHeaderSegment()) return Fail(ErrNotOAuthToken);
  // The signature covers the header, the dot and the payload as received, so nothing is encoded
  // anew for the comparison.
  std::string signedText(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  auto sig = unbase64Url(parts[2]);
  if (!sig || !constantTimeEqual(*sig, hmacSha256(key_, signedText))) return Fail(ErrBadTokenSignature);
  auto payload = unbase64Url(parts[1]);
  if (!payload) return Fail("illegal base64 data in the token payload");
  OAuthClaims c;
  auto st = json::Decode(*payload, c);
  // Filled before the later tests, so a caller learns whose expired or revoked token it was; after
  // a bad form or signature it stays untouched.
  if (read) *read = c;
  if (!st) return std::unexpected(st.error());
  int64_t t = now().UnixSeconds();
  if (c.aud != kTokenAudience || c.sub.empty() || c.exp <= t || c.nbf > t) return Fail(ErrTokenNotValid);
  if (isRevoked(c.jti)) return Fail(ErrTokenRevoked);
  return c;
}

Result<OAuthClaims> OAuthIssuer::parseOAuthToken(std::string_view token) const {
  return check(token, nullptr);
}

Result<OAuthClaims> OAuthIssuer::parseOAuthAccess(std::string_view token, OAuthClaims* read) const {
  OAuthClaims got;
  auto c = check(token, &got);
  if (read) *read = got;
  if (!c) return c;
  if (c->typ == "refresh") return Fail(ErrRefreshNotAccess);
  return c;
}

Status OAuthIssuer::record(std::string_view clientId, bool refresh, const OAuthClaims& claims) {
  if (claims.jti.empty()) return Ok();
  IssuedToken rec;
  rec.jti = claims.jti;
  rec.user = claims.sub;
  rec.clientId = std::string(clientId);
  rec.refresh = refresh;
  rec.issued = cot::Time::FromUnix(claims.iat);
  rec.expires = cot::Time::FromUnix(claims.exp);
  // Stored before indexed: a failed write leaves no stamp without a record, and issuePair() then
  // hands nothing out.
  if (auto st = issued_->Put(rec.jti, rec); !st) return st;
  indexIssued(rec);
  // The token is handed out whatever happens to the older ones: a failed
  // revocation keeps it refused until the restart (revSet_), and the next
  // grant tries again.
  for (const std::string& jti : overBound(rec.user, rec.jti)) {
    if (auto r = revoke(jti); !r)
      log_.Error("oauth token over the account's bound could not be revoked",
                 {{"user", rec.user}, {"err", r.error()}});
  }
  bool due = false;
  {
    std::lock_guard lock(indexMu_);
    due = now().UnixSeconds() - lastPrune_ >= kTokenPruneEvery.count();
  }
  if (due) prune();
  return Ok();
}

void OAuthIssuer::prune() {
  const int64_t t = now().UnixSeconds();
  std::vector<std::string> issued, revoked;
  {
    std::lock_guard lock(indexMu_);
    lastPrune_ = t;
    // The set is sorted by expiry, so the walk ends at the first stamp not yet past. A token whose
    // exp equals t stays although check() already refuses it; a revocation is thus forgotten only
    // when the expiry alone refuses the token. extract(it++) steps on before the node leaves the
    // set, and lets the text be moved out of it.
    for (auto it = issuedByExpiry_.begin(); it != issuedByExpiry_.end() && it->first < t;)
      issued.push_back(std::move(issuedByExpiry_.extract(it++).value().second));
    for (auto it = revokedByExpiry_.begin(); it != revokedByExpiry_.end() && it->first < t;)
      revoked.push_back(std::move(revokedByExpiry_.extract(it++).value().second));
  }
  for (const std::string& jti : issued) {
    // The expiry stamp is already gone, but the one in byUser_ is not, and finding it needs the
    // record, so this precedes the deletion.
    if (auto rec = issued_->Get(jti)) unindexIssued(*rec);
    (void)issued_->Delete(jti);
  }
  for (const std::string& jti : revoked) {
    (void)revoked_->Delete(jti);
    std::unique_lock lock(revokedMu_);
    revSet_.erase(jti);
  }
}

bool OAuthIssuer::isRevoked(std::string_view jti) const {
  if (jti.empty()) return false;
  std::shared_lock lock(revokedMu_);
  return revSet_.count(std::string(jti)) > 0;
}

// Returns true only for the call that took the record out of the issued store; an unknown, pruned
// or already revoked jti gives false.
Result<bool> OAuthIssuer::revoke(std::string_view jti) {
  if (jti.empty()) return false;
  auto rec = issued_->Get(jti);
  if (!rec) return false;
  {
    // In memory first, so check() refuses the token at once, even if the store write below fails.
    std::unique_lock lock(revokedMu_);
    revSet_.insert(rec->jti);
  }
  // The revocation is stored before the issued record goes, so that a failure
  // in between leaves the token revoked rather than forgotten.
  if (auto st = revoked_->Put(rec->jti, *rec); !st) return std::unexpected(st.error());
  indexRevoked(*rec);
  bool removed = false;
  auto st = issued_->Update(jti, [&](IssuedToken&, bool exists) -> Result<bool> {
    removed = exists;
    return false;
  });
  if (!st) return std::unexpected(st.error());
  if (removed) unindexIssued(*rec);
  // Of two concurrent revocations only the one that removed the record counts.
  return removed;
}

// The names are copied first, because revoke() locks indexMu_ and removes stamps from the very set
// being walked. One failure does not stop the rest: errors are joined and count holds the
// successes.
Counted OAuthIssuer::revokeUser(std::string_view user) {
  Counted out;
  std::vector<std::string> jtis;
  {
    std::lock_guard lock(indexMu_);
    if (auto it = byUser_.find(user); it != byUser_.end())
      for (const Stamp& s : it->second) jtis.push_back(s.second);
  }
  for (const std::string& jti : jtis) {
    auto r = revoke(jti);
    if (!r) {
      joinError(out.status, std::unexpected(r.error()));
    } else if (*r) {
      ++out.count;
    }
  }
  return out;
}

std::vector<IssuedToken> OAuthIssuer::issuedTokens() const {
  return issued_->All();
}

std::optional<IssuedToken> OAuthIssuer::issuedToken(std::string_view jti) const {
  return issued_->Get(jti);
}

Result<OAuthIssuer::Pair> OAuthIssuer::issuePair(std::string_view user) {
  // Both are signed before either is recorded, so a signing error leaves no record behind.
  auto access = signOAuthTokenOf(user, "", kAccessLifetime);
  if (!access) return std::unexpected(access.error());
  auto refresh = signOAuthTokenOf(user, "refresh", kRefreshLifetime);
  if (!refresh) return std::unexpected(refresh.error());
  if (auto st = record(kEndpointClient, false, access->claims); !st) return std::unexpected(st.error());
  if (auto st = record(kEndpointClient, true, refresh->claims); !st) {
    // The access token is not handed out either: take its record back.
    (void)revoke(access->claims.jti);
    return std::unexpected(st.error());
  }
  return Pair{std::move(*access), std::move(*refresh)};
}

OAuthReply oauthError(int status, std::string_view error, std::string_view description) {
  OAuthReply r;
  r.status = status;
  r.body["error"] = error;
  r.body["error_description"] = description;
  return r;
}

namespace {

std::string field(const std::map<std::string, std::string>& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

OAuthReply pairReply(OAuthIssuer& issuer, std::string_view user) {
  auto pair = issuer.issuePair(user);
  if (!pair) {
    issuer.log().Error("oauth tokens could not be recorded", {{"user", user}, {"err", pair.error()}});
    return oauthError(500, "server_error", "the tokens could not be recorded; try again later");
  }
  OAuthReply r;
  r.body["access_token"] = pair->access.text;
  r.body["token_type"] = "bearer";
  r.body["refresh_token"] = pair->refresh.text;
  r.body["expires_in"] = kAccessLifetime.count();
  r.body["scope"] = "read write";
  r.body["jti"] = pair->access.claims.jti;
  return r;
}

}  // namespace

OAuthReply oauthGrant(OAuthIssuer& issuer, Directory& dir, const std::map<std::string, std::string>& fields,
                      std::string_view address) {
  std::string grant = field(fields, "grant_type");
  if (grant == "password") {
    std::string user = field(fields, "username");
    auto id = dir.CheckPassword(address, user, field(fields, "password"), PasswordUse::SignIn);
    if (!id) {
      issuer.log().Warn("oauth sign-in failed", {{"user", user}, {"remote", address}, {"err", id.error()}});
      // An unreachable directory is told apart, since the password was found neither right nor
      // wrong.
      if (id.error().Is(ErrDirectoryUnreachable))
        return oauthError(503, "temporarily_unavailable", id.error().message());
      bool limited = id.error().Is(ErrTooManyAttempts);
      return oauthError(limited ? 429 : 400, "invalid_grant", "Bad credentials");
    }
    issuer.log().Info("oauth sign-in", {{"user", (*id)->Name}, {"remote", address}});
    return pairReply(issuer, (*id)->Name);
  }
  if (grant == "refresh_token") {
    auto c = issuer.parseOAuthToken(field(fields, "refresh_token"));
    // A token without typ counts as a refresh token if it lives longer than an access token; those
    // signed here with an empty typ live exactly kAccessLifetime and fail the comparison.
    bool refresh =
        c && (c->typ == "refresh" || (c->typ.empty() && c->exp - c->iat > kAccessLifetime.count()));
    if (!refresh) return oauthError(400, "invalid_grant", "Invalid refresh token");
    // Looked up before the revocation, so a failed lookup does not use the token up.
    if (!dir.Identity(c->sub, "oauth")) return oauthError(400, "invalid_grant", "Bad credentials");
    // A refresh token buys one new pair: it is revoked before the pair is made,
    // so a copy that leaked, or a second request racing the first, gets nothing.
    auto revoked = issuer.revoke(c->jti);
    if (!revoked) {
      issuer.log().Error("oauth refresh token could not be revoked",
                         {{"user", c->sub}, {"err", revoked.error()}});
      return oauthError(500, "server_error", "the tokens could not be recorded; try again later");
    }
    // False when the issued record is gone, as after an earlier use of the same token.
    if (!*revoked) return oauthError(400, "invalid_grant", "Invalid refresh token");
    return pairReply(issuer, c->sub);
  }
  return oauthError(400, "unsupported_grant_type", "Unsupported grant type: " + quoteText(grant));
}

std::string jtiOf(std::string_view text) {
  // Two dots and the usual beginning of a base64 JSON object mark a token; other text is taken for
  // a jti itself. The signature is not checked, so the result names a token but proves nothing
  // about it.
  bool jwtShaped =
      std::count(text.begin(), text.end(), '.') == 2 && text.size() > 20 && text.starts_with("eyJ");
  if (jwtShaped) {
    auto parts = splitDots(text);
    if (auto payload = unbase64Url(parts[1])) {
      OAuthClaims c;
      if (json::Decode(*payload, c) && !c.jti.empty()) return c.jti;
    }
  }
  return std::string(text);
}

}  // namespace kelb::server
