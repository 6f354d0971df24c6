/*
 * Makes and checks mission tokens of three dot-separated parts: a fixed header, the claims as
 * base64url JSON, and a base64url HMAC-SHA256 over the first two. Signing goes through
 * MissionTokenSigner, whose Impl holds a keyed OpenSSL context and a pool of random bytes for ids;
 * signMissionToken builds such a signer for a single token. Parsing uses neither and recomputes
 * the signature with hmacSha256, so both ways of hashing must give the same bytes.
 */
#include "server/missions/token.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>

#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: every token starts with it.
constexpr std::string_view kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
constexpr size_t kTokenIDBytes = 12;

}  // namespace

struct MissionTokenSigner::Impl {
  // Kept beside the context because mac256 needs it when it hashes without one.
  Key32 key{};
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // HMAC-SHA256 with the key set, copied per token
  unsigned char random[kTokenIDBytes * 64];
  // Starting at the full size marks the pool as spent, so the first tokenID call fills it.
  size_t used = sizeof random;

  ~Impl() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
  std::string mac256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // Finishing a MAC uses up its context, so each text is hashed on a duplicate and the keyed
    // original stays ready for the next.
    EVP_MAC_CTX* c = keyed ? EVP_MAC_CTX_dup(keyed) : nullptr;
    const bool ok = c &&
                    EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) &&
                    EVP_MAC_final(c, md, &len, sizeof md);
    EVP_MAC_CTX_free(c);
    // Without the prepared context the one-shot form gives the same bytes.
    if (!ok) return hmacSha256(key, data);
    return std::string(reinterpret_cast<const char*>(md), len);
  }
  std::string tokenID() {
    // The pool holds 768 bytes, exactly 64 ids of 12 bytes; on the 65th call 768 + 12 exceeds it
    // and it is refilled.
    if (used + kTokenIDBytes > sizeof random) {
      randomBytes(random, sizeof random);
      used = 0;
    }
    std::string raw(reinterpret_cast<const char*>(random + used), kTokenIDBytes);
    used += kTokenIDBytes;
    return base64Url(raw);
  }
};

MissionTokenSigner::MissionTokenSigner(const Key32& key) : impl_(std::make_unique<Impl>()) {
  impl_->key = key;
  impl_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  impl_->keyed = impl_->mac ? EVP_MAC_CTX_new(impl_->mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A null context is what sends mac256 to the one-shot form, so a half-prepared one must not stay
  // here.
  if (impl_->keyed && !EVP_MAC_init(impl_->keyed, key.data(), key.size(), params)) {
    EVP_MAC_CTX_free(impl_->keyed);
    impl_->keyed = nullptr;
  }
}

MissionTokenSigner::~MissionTokenSigner() = default;

std::string MissionTokenSigner::sign(MissionClaims& claims) {
  if (claims.JTI.empty()) claims.JTI = impl_->tokenID();
  if (claims.IAT == 0)
    claims.IAT =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  claims.Iss = "KELB TAK";
  std::string payload;
  (void)json::EncodeTo(payload, claims);
  std::string signing = std::string(kHeader) + "." + base64Url(payload);
  std::string sig = base64Url(impl_->mac256(signing));
  return signing + "." + sig;
}

std::string signMissionToken(const Key32& key, MissionClaims& claims) {
  // With the id set here, sign does not fill a whole pool for one token.
  if (claims.JTI.empty()) claims.JTI = NewSecret(kTokenIDBytes);
  return MissionTokenSigner(key).sign(claims);
}

Result<MissionClaims> parseMissionToken(const Key32& key, std::string_view token) {
  size_t d1 = token.find('.');
  // Without a first dot d2 becomes npos too, so one test below covers both cases.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos ||
      token.substr(0, d1) != kHeader)
    return Fail(ErrNotMissionToken);
  bool keySet = false;
  for (unsigned char b : key) keySet = keySet || b != 0;
  if (!keySet) return Fail(ErrNotMissionToken);
  auto sig = unbase64Url(token.substr(d2 + 1));
  std::string want = hmacSha256(key, token.substr(0, d2));
  // The signature is checked before the payload is decoded, so the JSON decoder sees only claims
  // signed with this key.
  if (!sig || !constantTimeEqual(*sig, want)) return Fail(ErrBadMissionTokenSignature);
  auto payload = unbase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return Fail("mission token: bad base64 payload");
  MissionClaims c;
  if (auto st = json::Decode(*payload, c); !st) return std::unexpected(st.error());
  return c;
}

bool isMissionToken(const Key32& key, std::string_view token) {
  auto c = parseMissionToken(key, token);
  return c && (!c->Mission.empty() || !c->GUID.empty());
}

}  // namespace kelb::server
