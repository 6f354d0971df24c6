// Android binary XML written byte by byte for the reader's tests: string
// pools in either encoding, start elements with chosen attributes, and the
// document chunk around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelb::server::testing {

inline std::string le16(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}
inline std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// One UTF-8 pool string: character and byte counts (two bytes each past
// 127), the bytes, a terminating zero.
inline std::string utf8PoolString(const std::string& s) {
  auto len = [](size_t n) {
    return n > 0x7F ? std::string{static_cast<char>(0x80 | n >> 8), static_cast<char>(n & 0xFF)}
                    : std::string(1, static_cast<char>(n));
  };
  return len(s.size()) + len(s.size()) + s + std::string(1, '\0');
}

inline std::string utf16PoolString(const std::u16string& s) {
  std::string out = le16(static_cast<uint32_t>(s.size()));
  for (char16_t u : s) out += le16(u);
  return out + le16(0);
}

// A string pool; count, when given, is what the header announces.
inline std::string axmlPool(const std::vector<std::string>& strings, bool utf8, int64_t count = -1) {
  std::string data, offsets;
  for (const auto& s : strings) {
    offsets += le32(static_cast<uint32_t>(data.size()));
    if (utf8) {
      data += utf8PoolString(s);
    } else {
      std::u16string u(s.begin(), s.end());  // ASCII only
      data += utf16PoolString(u);
    }
  }
  while (data.size() % 4) data += '\0';
  const uint32_t header = 28;
  const uint32_t start = header + static_cast<uint32_t>(offsets.size());
  const uint32_t size = start + static_cast<uint32_t>(data.size());
  return le16(0x0001) + le16(header) + le32(size) +
         le32(count < 0 ? static_cast<uint32_t>(strings.size()) : static_cast<uint32_t>(count)) + le32(0) +
         le32(utf8 ? 0x100 : 0) + le32(start) + le32(0) + offsets + data;
}

struct AxmlAttr {
  uint32_t name;
  uint32_t raw = 0xFFFFFFFF;
  uint8_t type = 0x03;
  uint32_t data = 0;
};

inline std::string axmlElement(uint32_t name, const std::vector<AxmlAttr>& attrs, uint16_t attrSize = 20) {
  std::string body = le32(0xFFFFFFFF) + le32(name) + le16(20) + le16(attrSize) +
                     le16(static_cast<uint32_t>(attrs.size())) + le16(0) + le16(0) + le16(0);
  for (const auto& a : attrs) {
    std::string one = le32(0xFFFFFFFF) + le32(a.name) + le32(a.raw) + le16(8) + std::string(1, '\0') +
                      std::string(1, static_cast<char>(a.type)) + le32(a.data);
    if (attrSize > 20) one += std::string(attrSize - 20, '\0');
    body += one;
  }
  const uint32_t size = 16 + static_cast<uint32_t>(body.size());
  return le16(0x0102) + le16(16) + le32(size) + le32(1) + le32(0xFFFFFFFF) + body;
}

inline std::string axmlDoc(const std::string& chunks) {
  return le16(0x0003) + le16(8) + le32(8 + static_cast<uint32_t>(chunks.size())) + chunks;
}

}  // namespace kelb::server::testing
