/*
 * Makes federation tokens, checks them and decides whether the configuration admits them.
 * fedTokenRequest turns a request body into claims, signFedToken completes and signs them, and
 * saveTokenFederate writes the federates entry that fedTokenAllowed can later accept. On the way
 * back parseFedToken proves form, signature and expiry without looking at the configuration, so
 * fedTokenAllowed has to follow it. The current time is passed in as Unix seconds throughout.
 */
#include "server/federation/fed_token.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cot/uid.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: every token of this server
// starts with exactly this part.
constexpr std::string_view kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

bool keySet(const Key32& k) {
  return std::any_of(k.begin(), k.end(), [](unsigned char b) { return b != 0; });
}

}  // namespace

std::string signFedToken(const Key32& key, FedTokenClaims& c, std::int64_t now) {
  c.Aud = std::string(kFedTokenAudience);
  c.Iat = now;
  // An id the caller has set is kept, so claims signed again stay the same token to the checks
  // that go by Jti.
  if (c.Jti.empty()) c.Jti = NewSecret(12);
  std::string payload;
  (void)json::EncodeTo(payload, c);
  std::string signing = std::string(kHeader) + "." + base64Url(payload);
  std::string sig = base64Url(hmacSha256(key, signing));
  return signing + "." + sig;
}

Result<FedTokenClaims> parseFedToken(const Key32* key, std::string_view token, std::int64_t now) {
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are accepted, and the first part must equal kHeader as text. The algorithm is
  // therefore fixed here and not chosen by the token.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos ||
      token.substr(0, d1) != kHeader || !key || !keySet(*key))
    return Fail("not a federation token from this server");
  auto sig = unbase64Url(token.substr(d2 + 1));
  // The signature covers the text before the second dot as received, and is checked before the
  // payload is decoded.
  if (!sig || !constantTimeEqual(*sig, hmacSha256(*key, token.substr(0, d2))))
    return Fail("bad token signature");
  auto payload = unbase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return Fail("malformed token");
  // Only an object decodes: a payload of another JSON kind is no claims.
  if (payload->empty() || payload->front() != '{') return Fail("malformed token");
  FedTokenClaims c;
  if (auto st = json::Decode(*payload, c); !st) return Fail("malformed token");
  if (c.Aud != kFedTokenAudience || c.Name.empty()) return Fail("not a federation token");
  // The expiry second itself is too late: with Exp 1000, 999 passes and 1000 fails. An Exp of 0
  // means no expiry.
  if (c.Exp > 0 && now >= c.Exp) return Fail("token expired");
  return c;
}

Status fedTokenAllowed(const Config& cfg, const FedTokenClaims& c, std::int64_t now) {
  const FederationHubConfig& h = cfg.federationHub;
  // A token with a group stands or falls with the hub; the federates and CA entries below are not
  // asked.
  if (!c.Group.empty()) {
    if (hubTokenAllowed(h, c.Group, c.Jti, c.CAFingerprint, now)) return Ok();
    return Fail("this federation hub token has been revoked or has expired");
  }
  if (hubTokenAllowed(h, "", c.Jti, c.CAFingerprint, now)) return Ok();
  if (const FederateConfig* e = findFederate(cfg.federation, c.Fingerprint, c.Name, false);
      e && e->tokenFederate && !e->disabled)
    return Ok();
  if (const FederateCAConfig* ca = findFederateCA(cfg.federation, c.CAFingerprint); ca && ca->allowTokenAuth)
    return Ok();
  return Fail("token is valid but not defined in the config");
}

std::string bearerOf(std::string_view a) {
  if (a.size() <= 7) return {};
  for (size_t i = 0; i < 7; ++i) {
    const char ch = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (ch != "bearer "[i]) return {};
  }
  std::string_view rest = a.substr(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r' || rest.back() == '\n'))
    rest.remove_suffix(1);
  return std::string(rest);
}

std::int64_t fedTokenExpiry(std::int64_t now, std::int64_t seconds) {
  if (seconds <= 0) return 0;
  // The cap is applied before the addition, so a huge request cannot overflow the sum.
  return now + std::min(seconds, kMaxFedTokenLifetime);
}

Result<FedTokenClaims> fedTokenRequest(std::string_view body, std::int64_t now) {
  auto bad = [] { return Fail("expected a token request"); };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return bad();
  const boost::json::object& o = v.as_object();
  std::int64_t expiration = 0;
  if (const boost::json::value* e = o.if_contains("expiration"); e && !e->is_null()) {
    if (e->is_int64()) {
      expiration = e->as_int64();
    } else if (e->is_uint64()) {
      // The parser uses the unsigned kind only for numbers too large for a signed one, so the
      // value is held at the signed maximum.
      expiration = std::numeric_limits<std::int64_t>::max();
    } else if (e->is_double()) {
      const double d = e->as_double();
      // Outside the 64-bit range nothing meaningful is asked for.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return bad();
      // Fractions are cut towards zero: 3600.9 becomes 3600, and 0.5 becomes 0, which sets no
      // expiry.
      expiration = static_cast<std::int64_t>(d);
    } else {
      return bad();
    }
  }
  const boost::json::object* attrs = nullptr;
  if (const boost::json::value* a = o.if_contains("attributes"); a && !a->is_null()) {
    if (!a->is_object()) return bad();
    attrs = &a->as_object();
  }
  auto text = [&](std::initializer_list<std::string_view> keys) -> std::string {
    if (!attrs) return {};
    for (std::string_view k : keys) {
      const boost::json::value* x = attrs->if_contains(k);
      if (x && x->is_string() && !x->as_string().empty()) return std::string(x->as_string());
    }
    return {};
  };
  FedTokenClaims c;
  c.Name = text({"name", "clientName", "federateName", "federate"});
  if (c.Name.empty()) c.Name = "token-federate-" + cot::NewUID().substr(0, 8);
  c.Fingerprint = normFingerprint(text({"fingerprint", "clientFingerprint"}));
  if (expiration > 0) {
    std::int64_t x = expiration;
    // Size decides the meaning. 3600 is a lifetime and gives now + 3600; 1800000000 is taken as a
    // Unix time; 1800000000000 is taken as milliseconds and becomes 1800000000.
    if (x > 1000000000000LL) x /= 1000;
    c.Exp = x < 1000000000LL ? now + x : x;
  }
  return c;
}

void saveTokenFederate(FederationConfig& f, const FedTokenClaims& c) {
  FederateConfig* hit = nullptr;
  const std::string fp = normFingerprint(c.Fingerprint);
  for (FederateConfig& e : f.federates) {
    if (fp.empty() ? e.id == c.Name : normFingerprint(e.id) == fp) {
      hit = &e;
      break;
    }
  }
  // Names are compared only after the whole list has failed the first test, so a fingerprint match
  // late in the list beats a name match near its start.
  if (!hit) {
    for (FederateConfig& e : f.federates) {
      if (!e.name.empty() && equalFoldUnicode(e.name, c.Name)) {
        hit = &e;
        break;
      }
    }
  }
  if (!hit) {
    FederateConfig e;
    e.id = fp.empty() ? c.Name : fp;
    e.name = c.Name;
    f.federates.push_back(std::move(e));
    hit = &f.federates.back();
  }
  // An entry that was found keeps its id, name and other settings. A token without expiry resets
  // tokenExpiration to 0.
  hit->tokenFederate = true;
  hit->tokenExpiration = c.Exp;
}

}  // namespace kelb::server
