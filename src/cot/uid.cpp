#include "cot/uid.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <random>

namespace kelb::cot {

namespace {

void randomBytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) == 1) return;
  // OpenSSL's generator can only fail when the system gives it no entropy at
  // all; the operating system's device is the last resort before giving up.
  try {
    std::random_device rd;
    for (int i = 0; i < n; i += 4) {
      const uint32_t v = rd();
      for (int k = 0; k < 4 && i + k < n; ++k) out[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  } catch (...) {
    std::abort();
  }
}

}  // namespace

std::string NewUID() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(36, '-');
  size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    s[o++] = kHex[b[i] >> 4];
    s[o++] = kHex[b[i] & 0x0F];
  }
  return s;
}

}  // namespace kelb::cot
