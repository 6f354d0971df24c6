// Password hash strings "pbkdf2-sha256$<count>$<salt>$<key>" (also used for mission passwords).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelb::server {

inline constexpr int kPasswordIterations = 120000;
inline constexpr int kMaxPasswordIterations = 10000000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;

// A new hash: 16 random salt bytes, 120000 iterations, 87 characters.
std::string HashPassword(std::string_view password);

// The same form with a chosen salt and count; for carried-over data and tests.
std::string hashPasswordWith(std::string_view password, std::string_view salt, int iterations);

enum class HashCheck {
  Match,
  Mismatch,
  // The string is not a hash this server accepts: wrong form, a count outside
  // 1..10,000,000, a key that is not 32 bytes or a salt shorter than 16 bytes.
  Unusable,
};

// Derives only for a usable hash; the key comparison is constant time.
HashCheck checkHashDetail(std::string_view hash, std::string_view password);

inline bool checkHash(std::string_view hash, std::string_view password) {
  return checkHashDetail(hash, password) == HashCheck::Match;
}

// A well-formed hash that matches no password, checked for names that have no usable
// hash so that they cost the same key derivation as a real account.
extern const std::string_view kPlaceholderHash;

// Key derivations run by this process so far; lets tests see which sign-in paths
// paid for one.
uint64_t keyDerivations();

// HMAC-SHA256 under a random key drawn once per process, over name, a zero byte and
// the password: the verified-password cache keeps this instead of the password.
std::array<unsigned char, 32> digest(std::string_view name, std::string_view password);

}  // namespace kelb::server
