#include "cot/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/utf8.hpp"

namespace kelb::cot {

bool Finite(double x) {
  return std::isfinite(x);
}

void AppendFloat(std::string& buf, double x) {
  if (!std::isfinite(x)) {
    buf.append("0.0");
    return;
  }
  char tmp[400];  // the longest fixed form of a double is about 330 characters
  if (x > -1e15 && x < 1e15) {
    const auto i = static_cast<int64_t>(x);
    if (static_cast<double>(i) == x) {
      if (i == 0 && std::signbit(x)) {
        buf.append("-0.0");
        return;
      }
      const auto r = std::to_chars(tmp, tmp + sizeof tmp, i);
      buf.append(tmp, r.ptr);
      buf.append(".0");
      return;
    }
  }
  const auto r = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::fixed);
  if (r.ec != std::errc()) {
    buf.append("0.0");
    return;
  }
  buf.append(tmp, r.ptr);
}

std::string FormatFloat(double x) {
  std::string s;
  AppendFloat(s, x);
  return s;
}

double parseFloat(std::string_view text, double def) {
  std::string_view s = utf8::TrimSpace(text);
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return def;
  }
  if (s.empty()) return def;
  double v;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return def;
  return v;
}

}  // namespace kelb::cot
