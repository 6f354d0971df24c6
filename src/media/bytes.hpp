// Big-endian numbers in byte strings, as RTMP, AMF0 and RTP write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelb::media {

// n bytes (up to 4) at offset i; the caller has checked they are there.
inline std::uint32_t readBE(std::string_view b, std::size_t i, int n) {
  std::uint32_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<std::uint8_t>(b[i + k]);
  return v;
}

inline void appendBE(std::string& out, std::uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k)));
}

}  // namespace kelb::media
