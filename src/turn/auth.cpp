/*
 * Derives TURN logins and nonces from secrets alone, so checking one means computing it again.
 * Credentials builds a login through credentialsUntil; password repeats the same HMAC over the
 * received user name, and longTermKey turns its result into the key that signs messages. nonce and
 * nonceOK share tagOf, which binds the time text to the relay's key.
 */
#include "turn/auth.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "json/writer.hpp"
#include "turn/digest.hpp"

namespace kelb::turn {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string base64HMAC(std::string_view secret, std::string_view username) {
  std::string_view parts[] = {username};
  auto mac = hmacSHA1(secret, parts);
  std::string out;
  json::AppendBase64(out, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return out;
}

// The 16 hexadecimal characters of the tag of t.
void tagOf(const NonceKey& k, std::string_view t, char out[16]) {
  std::string_view parts[] = {std::string_view(reinterpret_cast<const char*>(k.data()), k.size()), t};
  auto h = sha256(parts);
  // Only the first 8 of the 32 hash bytes are used, high nibble first: 0xA7 gives 'a', '7'.
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[h[i] >> 4];
    out[2 * i + 1] = kHex[h[i] & 0x0F];
  }
}

}  // namespace

Login credentialsUntil(std::string_view secret, std::string_view user, int64_t expiry) {
  Login l;
  l.Username = std::to_string(expiry);
  l.Username += ':';
  l.Username += user;
  l.Password = base64HMAC(secret, l.Username);
  return l;
}

Login Credentials(std::string_view secret, std::string_view user, std::chrono::seconds ttl) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + ttl);
  return credentialsUntil(secret, user, now.time_since_epoch().count());
}

Result<std::string> password(std::string_view secret, std::string_view username, int64_t now) {
  // Only the first colon separates, so the user part may hold colons itself.
  auto colon = username.find(':');
  if (colon == std::string_view::npos) return Fail(ErrBadUserName);
  std::string_view num = username.substr(0, colon);
  int64_t expiry = 0;
  // from_chars takes no sign but '-', no spaces and no exponent; the whole
  // part must be the number.
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), expiry, 10);
  // An expiry of 1000 still passes at now = 1000 and fails at 1001.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || expiry < now)
    return Fail(ErrExpired);
  return base64HMAC(secret, username);
}

std::string_view userOf(std::string_view username) {
  auto colon = username.find(':');
  return colon == std::string_view::npos ? std::string_view() : username.substr(colon + 1);
}

std::string longTermKey(std::string_view username, std::string_view realm, std::string_view pw) {
  std::string_view parts[] = {username, ":", realm, ":", pw};
  auto h = md5(parts);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

std::string nonce(const NonceKey& k, int64_t now) {
  char t[16];
  // Sixteen digits hold any 64-bit value; to_chars writes no terminator, hence r.ptr as the end.
  auto r = std::to_chars(t, t + sizeof t, static_cast<uint64_t>(now), 16);
  std::string out(t, r.ptr);
  char tag[16];
  tagOf(k, out, tag);
  out.append(tag, sizeof tag);
  return out;
}

bool nonceOK(const NonceKey& k, std::string_view text, int64_t now) {
  // At least one time digit plus the 16 tag characters; the substr below relies on it.
  if (text.size() < 17) return false;
  std::string_view t = text.substr(0, text.size() - 16);
  char tag[16];
  tagOf(k, t, tag);
  // The comparison takes equally long wherever the tags differ, and the time text is parsed only
  // once its tag matches.
  if (CRYPTO_memcmp(tag, text.data() + t.size(), sizeof tag) != 0) return false;
  uint64_t made = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), made, 16);
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  if (made > static_cast<uint64_t>(INT64_MAX)) return true;  // in the future
  // A nonce made at 1000 passes up to 4599 and fails at 4600.
  return now - static_cast<int64_t>(made) < kNonceSeconds;
}

}  // namespace kelb::turn
