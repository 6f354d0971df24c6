// Time-limited TURN credentials and the relay's stateless nonces.
//
// A user name is "<expiry>:<user>" with the expiry in Unix seconds, and its
// password the base64 HMAC-SHA1 of the user name under a secret only the
// server knows, so the relay needs no user table. A nonce is the time it was
// made in hexadecimal followed by a tag under the relay's own key, so it
// needs no table either.
//
//   auto login = Credentials(secret, "alice", std::chrono::hours(12));
//   // hand login.Username and login.Password to the browser
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::turn {

inline constexpr ErrorId ErrBadUserName{"bad user name"};
inline constexpr ErrorId ErrExpired{"expired credentials"};

struct Login {
  std::string Username;
  std::string Password;
};

// Valid until now + ttl.
Login Credentials(std::string_view secret, std::string_view user, std::chrono::seconds ttl);
// Valid until the given Unix second (included).
Login credentialsUntil(std::string_view secret, std::string_view user, int64_t expiry);

// The password of a user name that has not expired at the Unix second now.
Result<std::string> password(std::string_view secret, std::string_view username, int64_t now);
// The user part: everything after the first colon.
std::string_view userOf(std::string_view username);

// The long-term key of RFC 5389: MD5 of "username:realm:password".
std::string longTermKey(std::string_view username, std::string_view realm, std::string_view password);

using NonceKey = std::array<uint8_t, 32>;

// The validity of a nonce: less than this after the time written in it.
inline constexpr int64_t kNonceSeconds = 3600;

std::string nonce(const NonceKey& k, int64_t now);
bool nonceOK(const NonceKey& k, std::string_view text, int64_t now);

}  // namespace kelb::turn
