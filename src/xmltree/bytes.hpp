// The byte classes of the writer: what needs escaping in element text and in
// attribute values, what Sanitize cleans, and the ASCII name characters. The
// writer, Sanitize and the check of plain markup read the same table, so
// that the check accepts exactly what the writer would leave as it is.
#pragma once

#include <cstdint>

namespace kelb::xmltree::bytes {

// kText: the byte needs care in element text; kAttrV: in an attribute value;
// kUnclean: not clean for Sanitize (a C0 control other than tab, line feed,
// carriage return, or any byte of a multi-byte sequence); kNameStart: ASCII
// byte allowed to start a name; kNameChar: ASCII byte allowed inside a name;
// kHigh: a byte of a multi-byte sequence.
enum : uint8_t { kText = 1, kAttrV = 2, kUnclean = 4, kNameStart = 8, kNameChar = 16, kHigh = 32 };

struct ByteTable {
  uint8_t c[256];
};

constexpr ByteTable makeTable() {
  ByteTable t{};
  for (int b = 0; b < 256; ++b) {
    uint8_t v = 0;
    if (b >= 0x80) v |= kText | kAttrV | kUnclean | kHigh;
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') v |= kText | kAttrV | kUnclean;
    if (b == '&' || b == '<' || b == '>' || b == '\r') v |= kText | kAttrV;
    if (b == '\t' || b == '\n' || b == '"') v |= kAttrV;
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == ':') v |= kNameStart | kNameChar;
    if ((b >= '0' && b <= '9') || b == '-' || b == '.') v |= kNameChar;
    t.c[b] = v;
  }
  return t;
}

inline constexpr ByteTable kTable = makeTable();

inline uint8_t cls(char c) {
  return kTable.c[static_cast<unsigned char>(c)];
}

}  // namespace kelb::xmltree::bytes
