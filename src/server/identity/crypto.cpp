/*
 * Wraps OpenSSL for digests, MACs and key derivation, and converts bytes to and from base32 by
 * hand. TokenKeys::From runs DeriveTokenKey once per purpose, and keyLabel supplies the text that
 * makes each result differ. The functions share no mutable state, so the order of calls does not
 * matter.
 */
#include "server/identity/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

namespace kelb::server {

std::string sha256Raw(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string hmacSha256(const Key32& key, std::string_view data) {
  // The buffer has room for the largest digest OpenSSL offers; HMAC sets len to the real size, 32
  // bytes here and 20 in hmacSha1.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hmacSha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string_view keyLabel(KeyPurpose p) {
  switch (p) {
    case KeyPurpose::OAuthToken:
      return "kelb-tak oauth access and refresh tokens";
    case KeyPurpose::MissionToken:
      return "kelb-tak mission tokens";
    case KeyPurpose::SignInState:
      return "kelb-tak sign-in state cookie";
    case KeyPurpose::FederationToken:
      return "kelb-tak federation tokens";
  }
  return "";
}

// The same stored key and purpose give the same 32 bytes after every restart. Changing the salt or
// a label changes the derived key, so tokens signed before no longer verify.
Key32 DeriveTokenKey(const Key32& stored, KeyPurpose purpose) {
  static constexpr std::string_view kSalt = "kelb-tak token key";
  Key32 out{};
  std::string_view info = keyLabel(purpose);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The parameters hold pointers, not copies, so stored, kSalt and info must outlive the derive
  // call. OpenSSL takes non-const pointers here, hence the casts; length 0 makes it measure the
  // digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(stored.data()),
                                        stored.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // A failed fetch leaves ctx null and ok false, and both free calls accept null, so one cleanup
  // path serves every outcome.
  bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) {
    // A key that is not derived must never stand in for one that is.
    std::fputs("identity: HKDF is not available\n", stderr);
    std::abort();
  }
  return out;
}

TokenKeys TokenKeys::From(const Key32& stored) {
  TokenKeys k;
  k.oauth = DeriveTokenKey(stored, KeyPurpose::OAuthToken);
  k.mission = DeriveTokenKey(stored, KeyPurpose::MissionToken);
  k.state = DeriveTokenKey(stored, KeyPurpose::SignInState);
  k.federation = DeriveTokenKey(stored, KeyPurpose::FederationToken);
  k.set = true;
  return k;
}

namespace {
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

// Collects bits and emits a character for every 5. The byte 0x66 (01100110) gives 01100 = 12, 'M',
// and the remaining 110 is filled with zeros to 11000 = 24, 'Y', so the result is "MY".
std::string base32Encode(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits fall off the top of the unsigned buffer harmlessly, since at most 12 low bits are
    // still needed.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kB32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kB32[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  // Lengths that leave 1, 3 or 6 characters in the last group of 8 cannot come
  // from whole bytes.
  size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= '2' && ch <= '7') {
      v = ch - '2' + 26;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    // For "MY" the buffer is 12 * 32 + 24 = 408 with 10 bits; shifting right by 2 gives 102, the
    // byte 0x66, and 2 filler bits are left over.
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace kelb::server
