/*
 * Decodes base64 in one pass, gathering six bits per character and writing three bytes for each
 * group of four, then settles a short last group and its padding. A character out of place ends
 * the work with an error that carries a byte offset, and no partial output is returned.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace kelb::base64 {

namespace {

int base64Digit(char c, Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (a == Alphabet::Std) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

std::unexpected<Error> base64BadAt(size_t at) {
  return Fail(Error(fmt::format("{} at byte {}", ErrInvalid.text, at), ErrInvalid));
}

}  // namespace

Result<std::string> Decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int n = 0;  // characters of the current group
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = base64Digit(text[i], alphabet);
    if (v < 0) return base64BadAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  // A single left-over character holds six bits, too few for a byte. The error points at that
  // character when the text ends there, otherwise at the '=' after it.
  if (n == 1) return base64BadAt(i == text.size() ? i - 1 : i);
  if (padding == Padding::None) {
    if (i < text.size()) return base64BadAt(i);
  } else if (n == 0) {
    if (i < text.size()) return base64BadAt(i);
  } else {
    const size_t need = static_cast<size_t>(4 - n);
    for (size_t k = 0; k < need; ++k) {
      if (i + k >= text.size()) return base64BadAt(text.size());
      if (text[i + k] != '=') return base64BadAt(i + k);
    }
    if (i + need < text.size()) return base64BadAt(i + need);
  }
  if (n == 2) {
    // Two characters hold 12 bits, and the top eight are the byte: "TQ==" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77, the letter M.
    out.push_back(static_cast<char>(acc >> 4));
  } else if (n == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace kelb::base64
