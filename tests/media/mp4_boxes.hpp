// Reading MP4 boxes back in tests: a box's payload found by its path of
// types ("moov/trak/tkhd"), and big-endian fields at offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/mp4_writer.hpp"

namespace kelb::media::test {

// Payload bytes before the children of the boxes that hold some.
inline std::size_t childOffset(std::string_view type) {
  if (type == "stsd") return 8;
  if (type == "avc1") return 78;
  if (type == "dref") return 8;
  return 0;
}

// The payload of the first box at path, or none.
inline std::optional<std::string_view> findBox(std::string_view data, std::string_view path) {
  std::string_view here = data;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view want = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    std::optional<std::string_view> got;
    (void)boxes(here, [&](std::string_view type, std::string_view payload) -> Status {
      if (!got && type == want) got = payload;
      return Ok();
    });
    if (!got) return std::nullopt;
    here = got->substr(std::min(childOffset(want), got->size()));
    if (path.empty()) return got;
  }
  return std::nullopt;
}

// The types of the boxes at the top of data, in order.
inline std::vector<std::string> boxTypes(std::string_view data) {
  std::vector<std::string> out;
  (void)boxes(data, [&](std::string_view type, std::string_view) -> Status {
    out.emplace_back(type);
    return Ok();
  });
  return out;
}

inline std::uint64_t be(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b.at(at + i));
  return v;
}

inline std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A High 4.0 1280x720 SPS and its PPS, as libx264 writes them.
// A High-profile SPS and its PPS (named apart from the RTMP client's baseline
// ones: both headers go into one test binary).
inline const std::string kHighSPS = unhex("67640028acb200a00b760220000003002000000781e30649");
inline const std::string kHighPPS = unhex("68ebc3cb22c0");

}  // namespace kelb::media::test
