// Byte strings written as hexadecimal octets ("30 0c 02 01 01"), for tables.
#pragma once

#include <string>
#include <string_view>

namespace kelb::ldap::test {

// Converts between raw bytes and hexadecimal text: unhex pairs up digits, skips other characters
// and drops an unpaired last digit, while hex writes lower-case pairs with single spaces between
// them.
inline std::string unhex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    out.push_back(d[static_cast<unsigned char>(b[i]) >> 4]);
    out.push_back(d[static_cast<unsigned char>(b[i]) & 15]);
  }
  return out;
}

}  // namespace kelb::ldap::test
