#include "cot/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace kelb::cot {

bool Finite(double x) {
  return std::isfinite(x);
}

char* WriteFloat(char* out, double x) {
  auto put = [&](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
  };
  if (!std::isfinite(x)) return put("0.0");
  if (x > -1e15 && x < 1e15) {
    const auto i = static_cast<int64_t>(x);
    if (static_cast<double>(i) == x) {
      if (i == 0 && std::signbit(x)) return put("-0.0");
      out = std::to_chars(out, out + kMaxFloatSize, i).ptr;
      return put(".0");
    }
  }
  // The longest fixed form of a double is about 330 characters.
  const auto r = std::to_chars(out, out + kMaxFloatSize, x, std::chars_format::fixed);
  if (r.ec != std::errc()) return put("0.0");
  return r.ptr;
}

void AppendFloat(std::string& buf, double x) {
  char tmp[kMaxFloatSize];
  buf.append(tmp, WriteFloat(tmp, x));
}

std::string FormatFloat(double x) {
  std::string s;
  AppendFloat(s, x);
  return s;
}

double parseFloat(std::string_view text, double def) {
  auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  std::string_view s =
      !text.empty() && visible(text.front()) && visible(text.back()) ? text : utf8::TrimSpace(text);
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
