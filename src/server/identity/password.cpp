/*
 * Turns passwords into salted PBKDF2 strings and checks passwords against them. A new hash runs
 * from a random salt through derive into four text fields; a check splits the text again, decodes
 * salt and key, and derives with the stored count before comparing. Both paths meet in derive,
 * which also feeds a process-wide counter. Separately, digest fingerprints a name and password
 * under a key held in this process's memory.
 */
#include "server/identity/password.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";

std::atomic<uint64_t> derivations{0};

bool derive(std::string_view password, std::string_view salt, int iterations, unsigned char* out, size_t n) {
  // Counted before the work, so a failed derivation counts too. Relaxed order is enough because
  // the counter guards no other data.
  derivations.fetch_add(1, std::memory_order_relaxed);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), static_cast<int>(n), out) == 1;
}

const std::array<unsigned char, 32>& processKey() {
  // Initialised once even when threads race for the first call. A restart draws a new key, so
  // digests from an earlier run no longer match.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    randomBytes(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

// Fixed salt and key of no known password; any well-formed values would do.
const std::string_view kPlaceholderHash =
    "pbkdf2-sha256$120000$c2lnbi1pbi1wbGFjZWhvbA$"
    "Zml4ZWQta2V5LW9mLW5vLWtub3duLXBhc3N3b3JkLTA";

// Checks no limits itself: a salt under 16 bytes gives a string that checkHashDetail calls
// Unusable. A failed derivation gives an empty string.
std::string hashPasswordWith(std::string_view password, std::string_view salt, int iterations) {
  unsigned char key[kKeyBytes];
  if (!derive(password, salt, iterations, key, sizeof key)) return {};
  return fmt::format("{}${}${}${}", kScheme, iterations, base64Std(salt),
                     base64Std(std::string_view(reinterpret_cast<const char*>(key), sizeof key)));
}

std::string HashPassword(std::string_view password) {
  char salt[kSaltBytes];
  randomBytes(salt, sizeof salt);
  return hashPasswordWith(password, std::string_view(salt, sizeof salt), kPasswordIterations);
}

HashCheck checkHashDetail(std::string_view hash, std::string_view password) {
  std::string_view fields[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dollar = hash.find('$', start);
    std::string_view field = hash.substr(start, dollar == std::string_view::npos ? dollar : dollar - start);
    // A fifth field, as in "a$b$c$d$e", is refused before it could be written past the end of
    // fields.
    if (count == 4) return HashCheck::Unusable;
    fields[count++] = field;
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (count != 4 || fields[0] != kScheme) return HashCheck::Unusable;

  int iterations = 0;
  auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), iterations);
  // from_chars stops at the first non-digit, so the end test refuses "120000x"; a number too large
  // for int shows in ec. The upper limit bounds the work one stored string can demand.
  if (fields[1].empty() || ec != std::errc() || end != fields[1].data() + fields[1].size() ||
      iterations < 1 || iterations > kMaxPasswordIterations) {
    return HashCheck::Unusable;
  }
  auto salt = unbase64Std(fields[2]);
  auto key = unbase64Std(fields[3]);
  // A short key or salt would make the stored hash cheap to match or to attack.
  if (!salt || !key || salt->size() < kSaltBytes || key->size() != kKeyBytes) return HashCheck::Unusable;

  unsigned char derived[kKeyBytes];
  if (!derive(password, *salt, iterations, derived, sizeof derived)) return HashCheck::Unusable;
  return constantTimeEqual(std::string_view(reinterpret_cast<const char*>(derived), sizeof derived), *key)
             ? HashCheck::Match
             : HashCheck::Mismatch;
}

uint64_t keyDerivations() {
  return derivations.load(std::memory_order_relaxed);
}

std::array<unsigned char, 32> digest(std::string_view name, std::string_view password) {
  std::vector<unsigned char> msg;
  msg.reserve(name.size() + 1 + password.size());
  msg.insert(msg.end(), name.begin(), name.end());
  // The zero byte keeps name "ab" with password "c" apart from name "a" with "bc".
  msg.push_back(0);
  msg.insert(msg.end(), password.begin(), password.end());
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  const auto& key = processKey();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

}  // namespace kelb::server
