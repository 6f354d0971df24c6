/*
 * Holds RSA keys made beforehand in one process-wide queue behind a mutex and hands them out
 * oldest first. Keys come from a caller, from a PEM file that is deleted after reading, or from a
 * loader run when a key is first taken. A full queue drops what does not fit; an empty one yields
 * nullopt.
 */
#include "pki/spare_keys.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "pki/cert.hpp"
#include "pki/files.hpp"

namespace kelb::pki {

namespace {

struct Spares {
  std::mutex mu;
  std::deque<PrivateKey> keys;
  std::function<std::vector<PrivateKey>()> load;
};

Spares& spares() {
  static Spares s;
  return s;
}

// The caller holds s.mu. With 250 keys held and 10 given, 6 go in and the other 4 are destroyed
// with the vector.
void addLocked(Spares& s, std::vector<PrivateKey> keys) {
  for (auto& k : keys) {
    if (s.keys.size() >= kMaxSpareKeys) break;
    s.keys.push_back(std::move(k));
  }
}

}  // namespace

std::vector<PrivateKey> ParseSpareRSAKeys(std::string_view text) {
  static constexpr std::string_view kEnd = "-----END ";
  std::vector<PrivateKey> out;
  size_t at = 0;
  while (out.size() < kMaxSpareKeys) {
    const size_t begin = text.find("-----BEGIN ", at);
    if (begin == std::string_view::npos) break;
    const size_t end = text.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    const size_t close = text.find('\n', end);
    const size_t stop = close == std::string_view::npos ? text.size() : close + 1;
    // Moved on before parsing, so that a block skipped below is not found again.
    at = stop;
    auto key = ParseKeyPEM(text.substr(begin, stop - begin));
    if (!key || EVP_PKEY_get_base_id(key->native()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(key->native()) != 2048)
      continue;
    out.push_back(std::move(*key));
  }
  return out;
}

void AddSpareRSAKeys(std::vector<PrivateKey> keys) {
  auto& s = spares();
  std::lock_guard lk(s.mu);
  addLocked(s, std::move(keys));
}

void SetSpareRSAKeyLoader(std::function<std::vector<PrivateKey>()> load) {
  auto& s = spares();
  std::lock_guard lk(s.mu);
  s.load = std::move(load);
}

std::optional<PrivateKey> TakeSpareRSAKey() {
  auto& s = spares();
  std::lock_guard lk(s.mu);
  if (s.load) {
    auto load = std::move(s.load);
    // A moved-from std::function may still hold a target, so it is emptied explicitly and the
    // loader runs once. mu stays held meanwhile: a loader that called AddSpareRSAKeys would
    // deadlock.
    s.load = nullptr;
    addLocked(s, load());
  }
  if (s.keys.empty()) return std::nullopt;
  PrivateKey k = std::move(s.keys.front());
  s.keys.pop_front();
  return k;
}

Status LoadSpareRSAKeys(const std::filesystem::path& file) {
  struct stat st {};
  // lstat looks at a symbolic link itself, which then fails the S_ISREG test.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Failf("pki: {}: {}", file.string(), std::strerror(errno));
  }
  // 077 masks the group and other bits: 0600 passes, 0640 does not.
  const bool own = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  auto text = own ? ReadFile(file) : Result<std::string>(std::string());
  // Removed whatever it holds: a spare is never handed out twice.
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (!own) return Failf("pki: {} is not a file of this user readable by it alone; ignored", file.string());
  if (!text) return std::unexpected(text.error());
  AddSpareRSAKeys(ParseSpareRSAKeys(*text));
  return Ok();
}

}  // namespace kelb::pki
