/*
 * Turns version text into three numbers, which the comparisons and the search through a program's
 * output share, so they all accept the same spellings. Text that is no version makes both
 * comparisons false.
 */
#include "update/version.hpp"

#include <limits>

#include "base/ascii.hpp"

namespace kelb::update {

namespace {

std::optional<uint64_t> versionPart(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit 5 still fits, the largest 64-bit value, while a 6 is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text) {
  std::string_view s = ascii::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = s.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    auto part = versionPart(s.substr(0, dot));
    if (!part) return std::nullopt;
    out[i] = *part;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return out;
}

bool Newer(std::string_view candidate, std::string_view current) {
  auto a = parseVersion(candidate), b = parseVersion(current);
  return a && b && *a > *b;
}

bool SameVersion(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  return x && y && *x == *y;
}

Result<std::string> VersionFrom(std::string_view output) {
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && ascii::IsSpace(output[i])) ++i;
    size_t j = i;
    while (j < output.size() && !ascii::IsSpace(output[j])) ++j;
    std::string_view word = output.substr(i, j - i);
    if (!word.empty() && parseVersion(word)) {
      if (word.starts_with('v')) word.remove_prefix(1);
      return std::string(word);
    }
    i = j;
  }
  return Fail("the published build did not report a version");
}

}  // namespace kelb::update
