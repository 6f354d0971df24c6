// Hex helpers for the golden vectors of the takproto tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kelb::takproto::testing {

// "12 08 0A" -> bytes; white space is ignored.
inline std::string Unhex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// bytes -> "12 08 0A"
inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Hex with a line break after every 32 bytes, for fixture files.
inline std::string HexLines(std::string_view b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 32) out += Hex(b.substr(i, 32)) + "\n";
  return out;
}

}  // namespace kelb::takproto::testing
