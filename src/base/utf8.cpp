/*
 * Decodes, checks, repairs and trims UTF-8, with Decode under all the loops, which step on by the
 * len it sets. A bad byte comes back as kReplacement with len 1 and a U+FFFD written in the text
 * with len 3, so callers must look at both values to tell them apart. Append goes the other way
 * and checks nothing.
 */
#include "base/utf8.hpp"

namespace kelb::utf8 {

// The caller must keep i below s.size(), since the first byte is read unchecked.
char32_t Decode(std::string_view s, size_t i, size_t& len) {
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  const size_t n = s.size() - i;
  // The test of k against n comes first, so a sequence cut off by the end of s fails without a
  // read past it.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so they drop to the last return, as do
  // lone continuation bytes. C3 A9 gives 3 << 6 | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kReplacement;
    len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return kReplacement;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // After E0 a second byte below A0 would spell a value under U+0800, which fits in two bytes.
    // After ED one above 9F would spell a surrogate: ED A0 80 is U+D800.
    if (b0 == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return kReplacement;
    if (b0 == 0xED && (b1 < 0x80 || b1 > 0x9F)) return kReplacement;
    if (!cont(1) || !cont(2)) return kReplacement;
    len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return kReplacement;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // The same for four bytes: F0 8F would stay below U+10000, and F4 90 would start at U+110000,
    // past the last code point.
    if (b0 == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return kReplacement;
    if (b0 == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return kReplacement;
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacement;
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3F);
  }
  return kReplacement;
}

namespace {
// True when the byte at i starts a valid sequence; sets len.
inline bool ValidAt(std::string_view s, size_t i, size_t& len) {
  const char32_t c = Decode(s, i, len);
  return !(c == kReplacement && len == 1);
}
}  // namespace

size_t InvalidAt(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (!ValidAt(s, i, len)) return i;
    i += len;
  }
  return std::string_view::npos;
}

bool Valid(std::string_view s) {
  return InvalidAt(s) == std::string_view::npos;
}

std::string RepairRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 3);
  size_t i = 0;
  bool inRun = false;
  while (i < s.size()) {
    size_t len;
    if (static_cast<unsigned char>(s[i]) < 0x80 || ValidAt(s, i, len)) {
      // The ASCII test short-circuits ValidAt, which leaves len unset, so it is set here.
      if (static_cast<unsigned char>(s[i]) < 0x80) len = 1;
      out.append(s.substr(i, len));
      i += len;
      inRun = false;
      continue;
    }
    // Only the first bad byte of a run writes the mark; a valid character ends the run, so FF FE
    // "a" FF gives two marks.
    if (!inRun) out.append(kReplacementUTF8);
    inRun = true;
    ++i;
  }
  return out;
}

std::string RepairBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 3);
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
    } else if (ValidAt(s, i, len)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacementUTF8);
      ++i;
    }
  }
  return out;
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Length of the white-space character that ends at s[end-1], or 0 when the
// last character is not white space (or is an invalid byte).
size_t SpaceBefore(std::string_view s, size_t end) {
  // Needs end of at least 1. The loop steps back at most three continuation bytes, as far as the
  // start of a four-byte sequence.
  size_t b = end - 1;
  while (b > 0 && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  size_t len;
  const char32_t c = Decode(s, b, len);
  // A sequence that stops short of end leaves a stray byte last: in a blank followed by 80, Decode
  // reads just the blank, and nothing may be trimmed.
  if (b + len != end) return 0;
  if (c == kReplacement && len == 1 && static_cast<unsigned char>(s[b]) >= 0x80) return 0;
  return IsSpace(c) ? len : 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    const char32_t c = Decode(s, b, len);
    if (c == kReplacement && len == 1 && static_cast<unsigned char>(s[b]) >= 0x80) break;
    if (!IsSpace(c)) break;
    b += len;
  }
  size_t e = s.size();
  // Stopping at b keeps the two trims from crossing; a text of white space alone ends as an empty
  // view.
  while (e > b) {
    const size_t len = SpaceBefore(s, e);
    if (len == 0) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

bool HasNonSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    const char32_t c = Decode(s, i, len);
    if ((c == kReplacement && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) || !IsSpace(c)) return true;
    i += len;
  }
  return false;
}

size_t CutBoundary(std::string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  size_t n = max;
  // Step back over continuation bytes to the start of the sequence at n.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // The byte at max starts a character or is no continuation byte, or max is 0, so a cut there
  // splits nothing.
  if (n == max) return n;
  size_t len;
  // With 61 E2 82 AC and max 2, n steps back to 1; the sequence there runs to 4, past the cut, so
  // the result is 1. Stray continuation bytes belong to no character and may be cut at max.
  if (ValidAt(s, n, len) && n + len > max) return n;
  return max;
}

}  // namespace kelb::utf8
