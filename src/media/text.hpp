// Small text helpers of the media messages (ASCII only: RTSP and SDP are).
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace kelb::media {

// A fixed ASCII set, so the result doesn't depend on the locale and bytes above 127 are never
// white space.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text and is valid only as long as that text; all white
// space gives an empty view.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Every piece between separators, empty ones included.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    // Without a further separator i is npos and substr takes the rest. "a,,b" gives "a", "" and
    // "b"; an empty text gives one empty piece.
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The pieces between runs of white space.
inline std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    // Trailing white space brings i to the end with j equal to it; the test keeps that from adding
    // an empty piece.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Changes a to z only; other bytes, those of UTF-8 sequences included, pass through as they are.
inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds byte by byte without building lowered copies; letters outside ASCII must match exactly.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A whole decimal integer (with an optional sign), or false.
template <typename T>
bool parseInt(std::string_view s, T& out) {
  // from_chars accepts a minus sign but no plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing text fails the whole parse, but out has been written by then: "12x" returns false and
  // leaves 12 in it.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Zero also stands for empty, malformed and out-of-range text; use parseInt where the difference
// matters.
inline int atoiOr0(std::string_view s) {
  int v = 0;
  return parseInt(s, v) ? v : 0;
}

}  // namespace kelb::media
