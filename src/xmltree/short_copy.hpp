// Copying the short pieces that names and values nearly always are, with a
// few fixed-size moves instead of a call to memcpy. Internal to the reader
// and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelb::xmltree {

inline constexpr size_t kShortCopy = 16;

// Copies n <= kShortCopy bytes from src to p.
inline void copyShort(char* p, const char* src, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 0) {
    p[0] = src[0];
    p[n / 2] = src[n / 2];
    p[n - 1] = src[n - 1];
  }
}

}  // namespace kelb::xmltree
