#include "cot/number.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace kelb::cot {

bool Finite(double x) {
  return std::isfinite(x);
}

namespace {

// Powers of ten that are exact doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPow10Int[] = {1ull,
                                  10ull,
                                  100ull,
                                  1000ull,
                                  10000ull,
                                  100000ull,
                                  1000000ull,
                                  10000000ull,
                                  100000000ull,
                                  1000000000ull,
                                  10000000000ull,
                                  100000000000ull,
                                  1000000000000ull,
                                  10000000000000ull,
                                  100000000000000ull,
                                  1000000000000000ull,
                                  10000000000000000ull,
                                  100000000000000000ull,
                                  1000000000000000000ull};

// The number of decimal digits of v, which is below 10^18 and has more than
// from digits.
inline int countDigits(uint64_t v, int from) {
  int n = from + 1;
  while (n < 18 && v >= kPow10Int[n]) ++n;
  return n;
}

// Writes the decimal digits of v so that they end just before end, and
// returns where they start.
inline char* digitsBackward(char* end, uint64_t v) {
  while (v >= 100) {
    const auto r = static_cast<size_t>(v % 100);
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// The shortest form of a non-integral x of magnitude below 10^15 that has at
// most 17 decimals, or null when x needs more (or is too small to tell).
//
// With a = |x| below 2^(e+1) and D decimals chosen so that 10^D <= 2^(49-e),
// the reals that read as a span at most 2^-3 once scaled by 10^D, so at most
// one integer m has m / 10^D reading back as a, and the rounded product is
// that integer when there is one. One exact division checks it (m and 10^D
// are exact doubles, so the quotient is what reading the text gives). A form
// with fewer decimals is m with trailing zeros dropped, since its scaled value
// would be another such integer. So this is the shortest form and, being the
// only one of its length, the one the general conversion picks.
char* writeShortDecimal(char* out, double x) {
  constexpr double kTwo50 = 1125899906842624.0;
  const double a = std::fabs(x);
  const int e = static_cast<int>((std::bit_cast<uint64_t>(a) >> 52) & 0x7FF) - 1023;
  if (e > 49) return nullptr;
  int d = ((49 - e) * 1233) >> 12;  // floor((49 - e) * log10(2)), never above
  if (d > 17) d = 17;
  const double scaled = a * kPow10[d];
  if (!(scaled < kTwo50)) return nullptr;
  uint64_t m = static_cast<uint64_t>(scaled + 0.5);
  if (static_cast<double>(m) / kPow10[d] != a) return nullptr;
  // Trailing zeros, eight, four, two and one at a time.
  while (d >= 8 && m % 100000000 == 0) {
    m /= 100000000;
    d -= 8;
  }
  if (d >= 4 && m % 10000 == 0) {
    m /= 10000;
    d -= 4;
  }
  if (d >= 2 && m % 100 == 0) {
    m /= 100;
    d -= 2;
  }
  if (d >= 1 && m % 10 == 0) {
    m /= 10;
    --d;
  }
  if (d == 0) return nullptr;  // an integer: not this path's case
  // Written from the end: the d decimals, the point, then the whole part ("0"
  // when m has no more than d digits).
  const bool noWhole = m < kPow10Int[d];
  const int whole = noWhole ? 1 : countDigits(m, d) - d;
  if (std::signbit(x)) *out++ = '-';
  char* const end = out + whole + 1 + d;
  char* p = end;
  int left = d;
  for (; left >= 2; left -= 2) {
    const auto r = static_cast<size_t>(m % 100);
    m /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * r, 2);
  }
  if (left == 1) {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  *--p = '.';
  if (noWhole) {
    *--p = '0';
  } else {
    digitsBackward(p, m);
  }
  return end;
}

}  // namespace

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
    if (char* end = writeShortDecimal(out, x)) return end;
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

// Plain decimals of at most 19 digits whose digits make an integer of at most
// 2^53, with at most 22 decimals: the digits and the power of ten are both
// exact doubles, so one division gives the correctly rounded value. Covers
// every coordinate and error a client sends.
bool quickDecimal(std::string_view s, double& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool neg = p != end && *p == '-';
  if (neg) ++p;
  uint64_t m = 0;
  const char* const whole = p;
  while (p != end && static_cast<unsigned char>(*p - '0') < 10)
    m = m * 10 + static_cast<unsigned>(*p++ - '0');
  auto digits = static_cast<size_t>(p - whole);
  size_t frac = 0;
  if (p != end && *p == '.') {
    const char* const f = ++p;
    while (p != end && static_cast<unsigned char>(*p - '0') < 10)
      m = m * 10 + static_cast<unsigned>(*p++ - '0');
    frac = static_cast<size_t>(p - f);
    digits += frac;
  }
  // Nineteen digits cannot overflow the integer.
  if (p != end || digits == 0 || digits > 19 || frac > 22 || m > (uint64_t{1} << 53)) return false;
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
