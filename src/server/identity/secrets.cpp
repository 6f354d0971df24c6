/*
 * Makes random secrets and holds the text encodings, hash and comparison used with them. Random
 * bytes become text through base64Url or the friendly alphabet. The URL forms are the standard
 * base64 forms with two characters swapped, so both decoders share the checks in unbase64Std.
 */
#include "server/identity/secrets.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "json/writer.hpp"

namespace kelb::server {

namespace {

// 31 characters, leaving out i, l, o, 0 and 1, which are easily misread.
constexpr char kFriendly[] = "abcdefghjkmnpqrstuvwxyz23456789";

bool stdAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

void randomBytes(void* out, size_t n) {
  if (n == 0) return;
  // Aborts because callers get no failure result and would go on with a buffer that is not random.
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    std::fputs("identity: the secure random source failed\n", stderr);
    std::abort();
  }
}

// n counts random bytes, not characters: 32 bytes give 43 characters.
std::string NewSecret(size_t n) {
  std::string raw(n, '\0');
  randomBytes(raw.data(), n);
  return base64Url(raw);
}

std::string FriendlySecret() {
  unsigned char raw[16];
  randomBytes(raw, sizeof raw);
  std::string out;
  out.reserve(19);
  for (size_t i = 0; i < sizeof raw; ++i) {
    if (i == 4 || i == 8 || i == 12) out += '-';
    // The divisor must equal the number of characters in kFriendly: byte 40 gives index 9, "k".
    out += kFriendly[raw[i] % 31];
  }
  return out;
}

// Unsalted, so the same secret always gives the same 64 characters.
std::string tokenHash(std::string_view secret) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), md);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers differences without stopping early, so the time does not show where the first one
  // lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string base64Std(std::string_view bytes) {
  std::string out;
  json::AppendBase64(out, bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string base64Url(std::string_view bytes) {
  std::string out = base64Std(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A length of 4n+1 is refused because one left-over character carries six bits, too few for a
// byte.
std::optional<std::string> unbase64Std(std::string_view text) {
  // The shared decoder wants padding and passes over line breaks; these forms have
  // neither.
  if (text.size() % 4 == 1 || !std::all_of(text.begin(), text.end(), stdAlphabet)) return std::nullopt;
  std::string padded(text);
  // 22 characters get two "=", 43 get one; the outer remainder makes it none for a multiple of
  // four.
  padded.append((4 - text.size() % 4) % 4, '=');
  std::string out;
  if (!json::DecodeBase64(padded, out)) return std::nullopt;
  return out;
}

std::optional<std::string> unbase64Url(std::string_view text) {
  std::string std(text);
  for (char& c : std) {
    // Refused before the swap, or text in the standard alphabet would pass as the URL form.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return unbase64Std(std);
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not give a negative index; 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace kelb::server
