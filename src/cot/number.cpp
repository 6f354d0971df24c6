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

namespace {

// Plain decimals of at most 15 significant digits and 22 decimals: the digits
// and the power of ten are both exact doubles, so one division gives the
// correctly rounded value. Covers every coordinate and error a client sends.
bool quickDecimal(std::string_view s, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) ++i;
  uint64_t m = 0;
  int nd = 0;
  int frac = -1;
  bool any = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (m != 0 || c != '0') ++nd;
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (frac >= 0) ++frac;
      if (nd > 15 || frac > 22) return false;
    } else if (c == '.' && frac < 0) {
      frac = 0;
    } else {
      return false;
    }
  }
  if (!any) return false;
  double v = static_cast<double>(m);
  if (frac > 0) v /= kPow10[frac];
  out = neg ? -v : v;
  return true;
}

}  // namespace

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
  if (quickDecimal(s, v)) return v;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return def;
  return v;
}

}  // namespace kelb::cot
