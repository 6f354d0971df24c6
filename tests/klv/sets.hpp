// UAS Datalink Local Sets built from raw items for the tests: tags, BER
// lengths and the checksum, with nothing checked, so that broken sets can be
// built as easily as sound ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "klv/klv.hpp"
#include "ldap/hex.hpp"

namespace kelb::klv::test {

// Bytes from hex digits; anything else (spaces) is skipped.
inline std::string hex(std::string_view h) {
  return ldap::test::unhex(h);
}

inline std::string berLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string b;
  for (std::size_t v = n; v; v >>= 8) b.insert(b.begin(), static_cast<char>(v & 0xff));
  return std::string(1, static_cast<char>(0x80 | b.size())) + b;
}

inline std::string tagBytes(std::uint32_t tag) {
  std::string out(1, static_cast<char>(tag & 0x7f));
  for (tag >>= 7; tag; tag >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (tag & 0x7f)));
  return out;
}

inline std::string item(std::uint32_t tag, std::string_view v) {
  return tagBytes(tag) + berLength(v.size()) + std::string(v);
}

using Items = std::vector<std::pair<std::uint32_t, std::string>>;

inline std::uint16_t checksumOf(std::string_view b) {
  std::uint16_t s = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    s = static_cast<std::uint16_t>(s + (i % 2 == 0 ? c << 8 : c));
  }
  return s;
}

// Key, length and the items; with a checksum item at the end unless told not to.
inline std::string localSet(const Items& items, bool checksum = true) {
  std::string body;
  for (const auto& [t, v] : items) body += item(t, v);
  std::string out(kUASKey);
  out += berLength(body.size() + (checksum ? 4 : 0));
  out += body;
  if (checksum) {
    out += "\x01\x02";
    std::uint16_t s = checksumOf(out);
    out.push_back(static_cast<char>(s >> 8));
    out.push_back(static_cast<char>(s & 0xff));
  }
  return out;
}

// A typical set: identity, attitude, sensor, pointing and frame centre.
inline std::string typicalSet() {
  return localSet({{2, hex("0005 F3A1 2B4C 5D00")},
                   {3, "MISSION 7"},
                   {4, "N123"},
                   {5, hex("0E39")},
                   {6, hex("FD3D")},
                   {7, hex("0832")},
                   {10, "MQ-1"},
                   {11, "EO Nose"},
                   {13, hex("36C16C16")},
                   {14, hex("C9111111")},
                   {15, hex("2A00")},
                   {16, hex("2AAA")},
                   {17, hex("1C72")},
                   {18, hex("F8E38E39")},
                   {19, hex("F5555556")},
                   {20, hex("00000000")},
                   {21, hex("00051EB8")},
                   {23, hex("36C0F000")},
                   {24, hex("C9120000")},
                   {25, hex("1800")},
                   {56, hex("2D")},
                   {75, hex("2A10")}});
}

}  // namespace kelb::klv::test
