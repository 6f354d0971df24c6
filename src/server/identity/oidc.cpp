/*
 * Turns signed tokens of an external OpenID Connect provider into local identities. oidcIdentity
 * is the way in: it looks in a cache, has verifyExternalJWT check the signature and the standard
 * claims, maps the claims to a user with claimsToAuth, and signs that user in at the Directory.
 * The signature check pulls its keys through oidcKeys, which in turn relies on oidcDiscover and
 * oidcHTTPClient. The HTTP client, the discovery result, the key set and the identity cache share
 * mu_, which is released before a request goes out and before one of these methods calls another.
 * oidcTokenRequest is a separate path that posts a grant to the provider's token endpoint.
 */
#include "server/identity/oidc.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

constexpr auto kDiscoveryFor = std::chrono::seconds(3600);
constexpr auto kKeysFor = std::chrono::seconds(600);
// A forced reload still gets the stored key set while that is younger than this, so a run of
// tokens with unknown key ids does not cause one fetch each.
constexpr auto kRefetchAfter = std::chrono::seconds(30);
// The longest an identity stays cached; a token that expires sooner shortens it.
constexpr auto kCacheFor = std::chrono::minutes(5);
// A threshold, not a cap: above it an insert first drops the expired entries, and live ones stay
// however many there are.
constexpr size_t kCacheSweepAbove = 5000;

// Takes over the caller's reference: EVP_PKEY_free runs as the deleter, so k must not be freed
// again after this.
PublicKey wrap(EVP_PKEY* k) {
  return PublicKey(k, EVP_PKEY_free);
}

// A missing member and one that is not a string both come back empty, so callers need a single
// test for "not given".
std::string member(const bj::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Valid JSON of another kind, such as an array or a bare string, is an error too, so callers can
// look up members at once.
Result<bj::object> parseObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return Fail("json: cannot unmarshal into an object");
  return std::move(v->as_object());
}

bool isNumber(const bj::value& v) {
  return v.is_int64() || v.is_uint64() || v.is_double();
}
// Call it after isNumber has said yes, since the last line takes whatever is left to be a double.
double numberOf(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  return v.as_double();
}

// Null for any other size, which verifyJWTSignature treats as an unsupported algorithm.
const EVP_MD* digestFor(std::string_view bits) {
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// Being switched on is not enough: there must also be some source of keys, either an address to
// find them at or configured public keys.
bool oauthUsable(const OAuthConfig& c) {
  return c.enabled &&
         (!c.issuer.empty() || !c.discoveryUrl.empty() || !c.jwksUrl.empty() || !c.publicKeys.empty());
}

// Empty when neither value is configured, and verifyExternalJWT then makes no audience comparison.
std::string expectedAudience(const OAuthConfig& c) {
  return c.audience.empty() ? c.clientId : c.audience;
}

// Padding is stripped before decoding, so a key member written with trailing "=" gives the same
// bytes as one without.
Result<std::string> b64n(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto raw = unbase64Url(text);
  if (!raw) return Fail("illegal base64 data in a key");
  return *raw;
}

// Builds an OpenSSL public key from one JSON Web Key, choosing by kty. A missing member reads as
// empty text. Each failure after OpenSSL was called also clears its error queue, because the queue
// belongs to the thread and a stale entry could be taken for the failure of a later, unrelated
// call.
Result<PublicKey> parseJWK(const bj::object& jwk) {
  std::string kty = member(jwk, "kty");
  EVP_PKEY* pkey = nullptr;
  if (kty == "RSA") {
    auto n = b64n(member(jwk, "n"));
    if (!n) return std::unexpected(n.error());
    auto e = b64n(member(jwk, "e"));
    if (!e) return std::unexpected(e.error());
    // The exponent is read as a 64-bit number.
    std::string ebytes = e->size() > 8 ? e->substr(e->size() - 8) : *e;
    BIGNUM* bn =
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(ebytes.data()),
                           static_cast<int>(ebytes.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to the numbers and reads them in OSSL_PARAM_BLD_to_param, so bn
    // and be may be freed only after that call.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    bool ok = ctx && params && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    if (!ok) {
      ERR_clear_error();
      return Fail("bad RSA key");
    }
    return wrap(pkey);
  }
  if (kty == "EC") {
    std::string crv = member(jwk, "crv");
    const char* group = nullptr;
    size_t size = 0;
    if (crv == "P-256") {
      group = "prime256v1";
      size = 32;
    } else if (crv == "P-384") {
      group = "secp384r1";
      size = 48;
    } else if (crv == "P-521") {
      group = "secp521r1";
      // Coordinates are whole bytes: 521 bits need 65.125 bytes, so 66.
      size = 66;
    } else {
      return Fail("unsupported curve");
    }
    auto x = b64n(member(jwk, "x"));
    if (!x) return std::unexpected(x.error());
    auto y = b64n(member(jwk, "y"));
    if (!y) return std::unexpected(y.error());
    // Must come before the padding below, where size minus a longer length would wrap around to a
    // huge unsigned count.
    if (x->size() > size || y->size() > size) return Fail("bad EC key");
    // The uncompressed point format is the byte 4, then x, then y, each at full width. Leading
    // zero bytes may be absent from the input, so they are put back: on P-256 an x of 31 bytes
    // gets one zero in front, and the point is 1 + 32 + 32 = 65 bytes.
    std::string point = "\x04";
    point += std::string(size - x->size(), '\0') + *x;
    point += std::string(size - y->size(), '\0') + *y;
    // These parameters refer to group and point without copying them, so both must live until
    // EVP_PKEY_fromdata has returned.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
      // A point off the curve is no key at all.
      EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey, nullptr);
      ok = check && EVP_PKEY_public_check(check) == 1;
      EVP_PKEY_CTX_free(check);
    }
    if (!ok) {
      // pkey is set when the key was built but failed the curve check, and null when it was never
      // built; EVP_PKEY_free accepts both.
      EVP_PKEY_free(pkey);
      ERR_clear_error();
      return Fail("bad EC key");
    }
    return wrap(pkey);
  }
  if (kty == "OKP") {
    auto x = b64n(member(jwk, "x"));
    if (!x || x->size() != 32) return Fail("bad Ed25519 key");
    pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(x->data()), x->size());
    if (!pkey) {
      ERR_clear_error();
      return Fail("bad Ed25519 key");
    }
    return wrap(pkey);
  }
  return Fail("unsupported key type");
}

// Each entry is either PEM text, recognised by its BEGIN marker, or the path of a PEM file. Files
// that cannot be opened, blocks of other types and blocks that do not decode are passed over, so
// the result may be shorter than the input or empty, and no error is reported.
std::vector<PublicKey> parsePEMPublicKeys(const std::vector<std::string>& entries) {
  std::vector<PublicKey> out;
  for (const auto& entry : entries) {
    std::string text;
    if (entry.find("-----BEGIN") != std::string::npos) {
      text = entry;
    } else {
      std::ifstream in(entry, std::ios::binary);
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // Each turn reads one block, so a bundle with several certificates or keys yields them all in
    // order. The read that finds no further block ends the loop and leaves an error queued, which
    // is cleared after it.
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
      std::string_view type(name);
      // The d2i functions advance the pointer they are given. They get this copy so that data
      // still points to the start of the buffer when it is freed.
      const unsigned char* p = data;
      EVP_PKEY* key = nullptr;
      if (type == "CERTIFICATE") {
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          // X509_get_pubkey returns a reference of its own, so the key outlives the certificate
          // freed on the next line.
          key = X509_get_pubkey(cert);
          X509_free(cert);
        }
      } else if (type == "PUBLIC KEY") {
        key = d2i_PUBKEY(nullptr, &p, len);
      } else if (type == "RSA PUBLIC KEY") {
        key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
      }
      if (key) out.push_back(wrap(key));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  return out;
}

// True only if the signature over signedText verifies. The algorithm name comes from the token, so
// each branch also requires the key to be of the matching type: an RSA key is never tried with an
// ES algorithm, for instance. A null key, an unknown algorithm and an OpenSSL failure all give
// false.
bool verifyJWTSignature(std::string_view alg, evp_pkey_st* key, std::string_view signedText,
                        std::string_view signature) {
  if (!key) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(signedText.data());
  int type = EVP_PKEY_get_base_id(key);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (alg == "EdDSA") {
    // Ed25519 hashes internally, so no digest is named and the message is verified in a single
    // call.
    ok = type == EVP_PKEY_ED25519 && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          data, signedText.size()) == 1;
  } else if (alg.size() == 5) {
    // A five-letter name splits into scheme and digest size: "PS384" gives "PS" and SHA-384.
    const EVP_MD* md = digestFor(alg.substr(2));
    std::string_view scheme = alg.substr(0, 2);
    EVP_PKEY_CTX* pctx = nullptr;
    if (md && (scheme == "RS" || scheme == "PS") && type == EVP_PKEY_RSA) {
      // pctx is owned by ctx and goes with it, so it is not freed here.
      ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
      if (ok && scheme == "PS") {
        // PSS uses the same digest for its mask function as for the message, and the salt length
        // is taken from the signature itself.
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
      } else if (ok) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
      }
      ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), data, signedText.size()) == 1;
    } else if (md && scheme == "ES" && type == EVP_PKEY_EC && !signature.empty() &&
               signature.size() % 2 == 0) {
      // A JWT carries an ECDSA signature as r followed by s in equal halves, while OpenSSL
      // verifies the DER form, so it is re-encoded first. For ES256 the 64 bytes split into 32 for
      // r and 32 for s.
      size_t half = signature.size() / 2;
      const auto* s = reinterpret_cast<const unsigned char*>(signature.data());
      ECDSA_SIG* sig = ECDSA_SIG_new();
      BIGNUM* r = BN_bin2bn(s, static_cast<int>(half), nullptr);
      BIGNUM* sv = BN_bin2bn(s + half, static_cast<int>(half), nullptr);
      // From here sig owns r and sv; freeing sig frees them as well.
      ECDSA_SIG_set0(sig, r, sv);
      unsigned char* der = nullptr;
      int derLen = i2d_ECDSA_SIG(sig, &der);
      ok = derLen > 0 && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen), data, signedText.size()) == 1;
      OPENSSL_free(der);
      ECDSA_SIG_free(sig);
    }
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// Follows a dotted path through nested objects and returns a copy of what it ends at. For
// "realm.roles" the first turn finds "realm" and moves into it, and the second returns its
// "roles". A missing step, or a step into something that is not an object, gives a JSON null, the
// same as a claim that is null. A claim whose own name contains a dot cannot be reached.
bj::value claimValue(const bj::object& claims, std::string_view path) {
  const bj::object* obj = &claims;
  const bj::value* cur = nullptr;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string_view name =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!obj) return nullptr;
    auto it = obj->find(name);
    if (it == obj->end()) return nullptr;
    cur = &it->value();
    if (dot == std::string_view::npos) return *cur;
    obj = cur->is_object() ? &cur->as_object() : nullptr;
    start = dot + 1;
  }
}

// Takes a claim that is either a list or one string. Strings in an array are kept whole and other
// elements skipped; a lone string is split at commas and spaces with empty pieces dropped, so "a,
// b" gives "a" and "b". Any other kind of value gives an empty list.
std::vector<std::string> claimStrings(const bj::value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (e.is_string()) out.emplace_back(e.as_string());
    }
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find_first_of(", ", i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i) out.emplace_back(s.substr(i, j - i));
      i = j + 1;
    }
  }
  return out;
}

// Maps verified claims to a user name, groups, the admin flag and a callsign. It does no checking
// of the token itself, so the claims must have come through verifyExternalJWT. An unusable name is
// the one thing that makes it fail.
Result<ClaimedUser> claimsToAuth(const bj::object& claims, const OAuthConfig& c, std::string_view anonGroup) {
  ClaimedUser u;
  // Tried in this order, the configured claim first. The first one that holds a non-empty string
  // decides: if that name is not valid, the sign-in fails and later candidates are not tried.
  std::vector<std::string> candidates;
  if (!c.usernameClaim.empty()) candidates.push_back(c.usernameClaim);
  for (const char* n : {"preferred_username", "username", "email", "sub"}) candidates.emplace_back(n);
  auto emailVerified = claimValue(claims, "email_verified");
  // Needs a JSON true; the text "true" does not count as verified.
  bool verified = emailVerified.is_bool() && emailVerified.as_bool();
  std::string name;
  bool found = false;
  for (const auto& cand : candidates) {
    // An address that the provider has not verified could be anybody's: it
    // never names an account.
    if (cand == "email" && !verified) continue;
    auto v = claimValue(claims, cand);
    if (v.is_string() && !v.as_string().empty()) {
      name = std::string(v.as_string());
      found = true;
      break;
    }
  }
  if (!found || !ValidUserName(name)) return Failf("token user name {} cannot be used", quoteText(name));
  u.name = name;

  std::unique_ptr<RE2> re;
  if (!c.groupNameRegex.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_unique<RE2>(c.groupNameRegex, opts);
    if (!re->ok()) re.reset();
  }
  std::string groupsClaim = c.groupsClaim.empty() ? "groups" : c.groupsClaim;
  // Each group is trimmed, cut to what follows its last slash, matched, checked for prefix and
  // validity, and added once. "/org/ops" becomes "ops" before the pattern sees it, so a pattern
  // that expects the full path does not match.
  for (auto entry : claimStrings(claimValue(claims, groupsClaim))) {
    std::string g(utf8::TrimSpace(entry));
    if (size_t slash = g.rfind('/'); slash != std::string::npos) g = g.substr(slash + 1);
    if (re) {
      // With a capturing group in the pattern, the first capture replaces the name; without one,
      // the pattern merely selects. Either way a group that does not match is left out.
      if (re->NumberOfCapturingGroups() > 0) {
        std::string cap;
        if (!RE2::PartialMatch(g, *re, &cap)) continue;
        g = cap;
      } else if (!RE2::PartialMatch(g, *re)) {
        continue;
      }
    }
    // Tested on the name after any capture, and the prefix stays part of the name.
    if (!c.groupPrefix.empty() && !g.starts_with(c.groupPrefix)) continue;
    if (!validGroupName(g)) continue;
    if (std::find(u.groups.begin(), u.groups.end(), g) != u.groups.end()) continue;
    u.groups.push_back(g);
  }
  // Added after the loop, so the pattern and the prefix do not apply to it.
  if (c.addAnonymous) u.groups.emplace_back(anonGroup);

  // Compared without regard to ASCII case, and against the names that are left after filtering: an
  // admin group dropped by the pattern or prefix gives no admin rights.
  if (!c.adminGroup.empty()) {
    for (const auto& g : u.groups) {
      if (asciiLower(g) == asciiLower(c.adminGroup)) u.admin = true;
    }
  }
  if (!c.adminClaimName.empty()) {
    auto v = claimValue(claims, c.adminClaimName);
    // With a configured value, the claim must contain exactly that string, case included, so a
    // JSON true does not match the value "true". Without one, the claim must be a JSON true.
    if (!c.adminClaimValue.empty()) {
      auto vals = claimStrings(v);
      if (std::find(vals.begin(), vals.end(), c.adminClaimValue) != vals.end()) u.admin = true;
    } else if (v.is_bool() && v.as_bool()) {
      u.admin = true;
    }
  }
  if (!c.callsignClaim.empty()) {
    auto v = claimValue(claims, c.callsignClaim);
    if (v.is_string()) u.callsign = std::string(v.as_string());
  }
  return u;
}

OidcProvider::OidcProvider(OidcOptions opts)
    : log_(std::move(opts.log)), now_(std::move(opts.now)), newClient_(std::move(opts.newClient)) {
  if (!newClient_) newClient_ = NewCurlClient;
}

void OidcProvider::checkAtStart(const OAuthConfig& c) const {
  if (c.enabled && c.insecure) {
    log_.Warn("the identity provider's TLS certificate is not checked (oauth.insecure)");
  }
}

// Returns the shared HTTP client, rebuilt when the trust file or the insecure setting has changed.
// It locks mu_ itself, so the other methods call it before they take the lock.
Result<std::shared_ptr<HttpClient>> OidcProvider::oidcHTTPClient(const OAuthConfig& c) {
  std::string key = c.trustFile + "|" + (c.insecure ? "true" : "false");
  std::lock_guard lock(mu_);
  if (client_ && cfgKey_ == key) return client_;
  HttpClientSettings s;
  s.trustFile = c.trustFile;
  s.insecure = c.insecure;
  auto client = newClient_(s);
  // Leaves on failure with the former client and its key untouched, so the next call tries again.
  if (!client) return std::unexpected(client.error().Wrap("identity provider"));
  client_ = *client;
  cfgKey_ = key;
  // What was fetched under the former TLS settings is dropped with the client, so that it is
  // fetched again under the new ones.
  disc_.reset();
  keys_.reset();
  return client_;
}

// Returns the provider's endpoints, from memory for up to an hour. The lock is not held during the
// request, so two callers may fetch at the same time, and the later one to finish is kept. A
// failure is not stored, so the next call tries again.
Result<OidcDiscovery> OidcProvider::oidcDiscover(const OAuthConfig& c) {
  auto client = oidcHTTPClient(c);
  if (!client) return std::unexpected(client.error());
  {
    std::lock_guard lock(mu_);
    if (disc_ && now() - discAt_ < kDiscoveryFor) return *disc_;
  }
  OidcDiscovery d;
  d.issuer = c.issuer;
  d.authorization = c.authEndpoint;
  d.token = c.tokenEndpoint;
  d.jwks = c.jwksUrl;
  std::string url = c.discoveryUrl;
  // The explicit discovery address wins over the one derived from the issuer. With neither,
  // nothing is fetched and the configured endpoints are the whole result.
  if (url.empty() && !c.issuer.empty()) url = trimSlashes(c.issuer) + "/.well-known/openid-configuration";
  if (!url.empty()) {
    auto res = (*client)->get(url);
    if (!res) return std::unexpected(res.error());
    if (res->status != 200) return Failf("identity provider discovery returned {}", res->statusLine);
    auto doc = parseObject(res->body);
    if (!doc) return std::unexpected(doc.error());
    d.raw = res->body;
    // Fills only what the configuration left empty, so a configured endpoint overrides the one in
    // the document.
    auto pick = [&](std::string& field, const char* name) {
      if (field.empty()) field = member(*doc, name);
    };
    pick(d.issuer, "issuer");
    pick(d.authorization, "authorization_endpoint");
    pick(d.token, "token_endpoint");
    pick(d.jwks, "jwks_uri");
    d.endSession = member(*doc, "end_session_endpoint");
  }
  std::lock_guard lock(mu_);
  disc_ = d;
  discAt_ = now();
  return d;
}

// Returns the verification keys, stored or freshly fetched. A caller asks first with refresh
// false, and again with true when no key fitted. The set is built without the lock and replaced as
// a whole, so a key the provider has withdrawn disappears at the next fetch.
Result<KeySet> OidcProvider::oidcKeys(std::string_view kid, bool refresh, const OAuthConfig& c) {
  {
    std::lock_guard lock(mu_);
    if (keys_) {
      auto age = now() - keysAt_;
      bool known = !kid.empty() && keys_->byId.count(std::string(kid));
      // Take a set 100 seconds old. Without refresh it is returned, whatever the kid. With refresh
      // it is returned if it holds the kid, since a reload is meant for new keys; an unknown or
      // empty kid leads to a fetch. At 10 seconds old, even that gets the stored set.
      if ((age < kKeysFor && (known || !refresh)) || (refresh && age < kRefetchAfter)) return *keys_;
    }
  }
  KeySet set;
  // Configured keys carry no key id, so they join the ones that are tried in turn.
  set.anon = parsePEMPublicKeys(std::vector<std::string>(c.publicKeys.begin(), c.publicKeys.end()));
  auto disc = oidcDiscover(c);
  if (disc && !disc->jwks.empty()) {
    auto client = oidcHTTPClient(c);
    if (!client) return std::unexpected(client.error());
    if (c.insecure) log_.Warn("fetching the identity provider's keys without checking its TLS certificate");
    auto res = (*client)->get(disc->jwks);
    if (!res) return std::unexpected(res.error());
    auto doc = parseObject(res->body);
    if (!doc) return std::unexpected(doc.error());
    if (auto it = doc->find("keys"); it != doc->end() && it->value().is_array()) {
      for (const auto& k : it->value().as_array()) {
        if (!k.is_object()) continue;
        const auto& jwk = k.as_object();
        std::string use = member(jwk, "use");
        if (!use.empty() && use != "sig") continue;
        auto key = parseJWK(jwk);
        // A key of an unsupported type or curve is skipped, so that it does not cost the
        // provider's other keys.
        if (!key) continue;
        std::string id = member(jwk, "kid");
        if (!id.empty()) {
          set.byId[id] = *key;
        } else {
          set.anon.push_back(*key);
        }
      }
    }
  } else if (!disc && set.anon.empty()) {
    // A failed discovery is an error only when there are no configured keys to fall back on.
    return std::unexpected(disc.error());
  }
  std::lock_guard lock(mu_);
  keys_ = set;
  keysAt_ = now();
  return set;
}

// Checks a compact JWT and returns its claims. The signature comes before the payload is even
// decoded, so the claims examined further down are ones the provider has signed.
Result<bj::object> OidcProvider::verifyExternalJWT(std::string_view token, const OAuthConfig& c) {
  size_t d1 = token.find('.');
  // Without a first dot the search is skipped, because npos + 1 would wrap to 0 and start over. A
  // third dot is refused as well: exactly three segments are accepted.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      token.find('.', d2 + 1) != std::string_view::npos)
    return Fail("malformed token");
  auto headerRaw = unbase64Url(token.substr(0, d1));
  if (!headerRaw) return Fail("illegal base64 data in the token header");
  auto header = parseObject(*headerRaw);
  if (!header) return std::unexpected(header.error());
  std::string alg = member(*header, "alg");
  std::string kid = member(*header, "kid");
  // HS algorithms use one secret for both signing and verifying. The keys here are public, so a
  // token signed with one of them as the secret would prove nothing.
  if (alg.empty() || alg == "none" || alg.starts_with("HS")) return Fail("unsupported token algorithm");
  auto sig = unbase64Url(token.substr(d2 + 1));
  if (!sig) return Fail("illegal base64 data in the token signature");
  // The signature covers the header and payload exactly as received, still encoded, so the text is
  // not rebuilt from the parsed parts.
  std::string_view signedText = token.substr(0, d2);

  // A kid found in the set settles it: that key alone is tried. A kid that is not found leaves the
  // keys without an id, and a token without a kid is tried against them all.
  auto tryKeys = [&](const KeySet& ks) {
    if (!kid.empty()) {
      if (auto it = ks.byId.find(kid); it != ks.byId.end())
        return verifyJWTSignature(alg, it->second.get(), signedText, *sig);
    }
    for (const auto& k : ks.anon) {
      if (verifyJWTSignature(alg, k.get(), signedText, *sig)) return true;
    }
    if (kid.empty()) {
      for (const auto& [_, k] : ks.byId) {
        if (verifyJWTSignature(alg, k.get(), signedText, *sig)) return true;
      }
    }
    return false;
  };
  auto keys = oidcKeys(kid, false, c);
  if (!keys) return std::unexpected(keys.error());
  if (!tryKeys(*keys)) {
    // The provider may have changed its keys since the set was stored, so one more attempt is made
    // with refresh on; oidcKeys decides whether that really fetches.
    keys = oidcKeys(kid, true, c);
    if (!keys) return std::unexpected(keys.error());
    if (!tryKeys(*keys)) return Fail("token signature does not match the identity provider's keys");
  }

  auto payload = unbase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return Fail("illegal base64 data in the token payload");
  auto claims = parseObject(*payload);
  if (!claims) return std::unexpected(claims.error());

  double t = static_cast<double>(now().UnixSeconds());
  auto exp = claimValue(*claims, "exp");
  // exp is required and nbf optional, both with 60 seconds of leeway for clocks that differ. With
  // exp 1000 the token passes at 1060 and fails at 1061; with nbf 1000 it passes from 940.
  if (!isNumber(exp) || t > numberOf(exp) + 60) return Fail("token expired");
  auto nbf = claimValue(*claims, "nbf");
  if (isNumber(nbf) && numberOf(nbf) > t + 60) return Fail("token not valid yet");

  std::string issuer;
  // The discovery result already prefers a configured issuer. If discovery fails, the configured
  // one is used directly, and if none is known the comparison is skipped. Trailing slashes are
  // ignored on both sides.
  if (auto disc = oidcDiscover(c); disc && !disc->issuer.empty()) {
    issuer = disc->issuer;
  } else {
    issuer = c.issuer;
  }
  if (!issuer.empty() && trimSlashes(member(*claims, "iss")) != trimSlashes(issuer))
    return Fail("token issuer does not match");

  std::string aud = expectedAudience(c);
  if (!aud.empty()) {
    auto auds = claimStrings(claimValue(*claims, "aud"));
    // The audience may be one of several in aud, or stand in azp, the party the token was issued
    // to.
    bool ok = std::find(auds.begin(), auds.end(), aud) != auds.end() || member(*claims, "azp") == aud;
    if (!ok) return Fail("token audience does not match");
  }
  return std::move(*claims);
}

// Gives the identity behind an external token. A cache hit skips both the verification and the
// directory; failures are not cached, so a refused token is checked anew each time.
Result<IdentityPtr> OidcProvider::oidcIdentity(std::string_view token, const OAuthConfig& c, Directory& dir) {
  if (!oauthUsable(c)) return Fail("external sign-in is off");
  // The cache is keyed by a hash, so it does not hold the tokens themselves.
  std::string key = tokenHash(token);
  cot::Time t = now();
  {
    std::lock_guard lock(mu_);
    if (auto it = idCache_.find(key); it != idCache_.end() && it->second.expires > t) return it->second.id;
  }
  auto claims = verifyExternalJWT(token, c);
  if (!claims) return std::unexpected(claims.error());
  auto user = claimsToAuth(*claims, c, dir.AnonGroup());
  if (!user) return std::unexpected(user.error());
  ExternalAuth auth;
  auth.Groups = user->groups;
  auth.Admin = user->admin;
  auth.Callsign = user->callsign;
  auto id = dir.externalLogin(user->name, auth);
  if (!id) return std::unexpected(id.error());
  // The Directory's identity is shared, so Via is set on a copy and other holders do not see the
  // change.
  auto own = std::make_shared<Identity>(**id);
  own->Via = "oauth";
  IdentityPtr out = own;
  // The entry ends at the earlier of five minutes and the token's exp: with two minutes left it is
  // kept for two. A token accepted within the leeway after its exp gets an entry that has already
  // expired, and so is verified again next time.
  cot::Time expires = t + kCacheFor;
  auto exp = claimValue(*claims, "exp");
  if (isNumber(exp)) {
    cot::Time e = cot::Time::FromUnix(static_cast<int64_t>(numberOf(exp)));
    if (e < expires) expires = e;
  }
  std::lock_guard lock(mu_);
  if (idCache_.size() > kCacheSweepAbove) {
    for (auto it = idCache_.begin(); it != idCache_.end();) {
      it = it->second.expires <= t ? idCache_.erase(it) : std::next(it);
    }
  }
  idCache_[key] = Cached{out, expires};
  return out;
}

// Counts expired entries that have not been swept yet as well.
size_t OidcProvider::cachedIdentities() const {
  std::lock_guard lock(mu_);
  return idCache_.size();
}

// Posts a grant to the provider's token endpoint and returns the JSON reply. fields is a copy, so
// the client credentials added here do not reach the caller's map, and they replace any client_id
// or, when a secret is configured, client_secret already in it.
Result<bj::object> OidcProvider::oidcTokenRequest(std::map<std::string, std::string> fields,
                                                  const OAuthConfig& c) {
  auto disc = oidcDiscover(c);
  if (!disc) return std::unexpected(disc.error());
  if (disc->token.empty()) return Fail("the identity provider has no token endpoint");
  fields["client_id"] = c.clientId;
  if (!c.clientSecret.empty()) fields["client_secret"] = c.clientSecret;
  auto client = oidcHTTPClient(c);
  if (!client) return std::unexpected(client.error());
  auto res = (*client)->postForm(disc->token, fields);
  if (!res) return std::unexpected(res.error());
  // A reply that is not a JSON object leaves body empty. With status 200 that empty object is
  // returned as a success, so callers must check for the members they need.
  bj::object body;
  if (auto doc = parseObject(res->body)) body = std::move(*doc);
  if (res->status != 200) {
    // Stands in the message when the provider gave no description; a description that is not a
    // string is shown as its JSON text.
    std::string desc = "<nil>";
    if (auto it = body.find("error_description"); it != body.end()) {
      if (it->value().is_string()) {
        desc = std::string(it->value().as_string());
      } else if (auto text = json::Serialize(it->value())) {
        desc = *text;
      }
    }
    return Failf("token endpoint returned {}: {}", res->statusLine, desc);
  }
  return body;
}

}  // namespace kelb::server
