/*
 * Checks that FormatFloat and parseFloat agree with the standard library's conversions and with
 * each other. Tables fix the rules and edge cases, and then large random runs compare each
 * function with std::to_chars or std::from_chars. The generators have fixed seeds and are reduced
 * with plain remainders, so a failing input comes up again on the next run.
 */
#include "cot/number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace kelb::cot {
namespace {

TEST(CotNumber, FormatFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole numbers below 1e15 in magnitude end in ".0", and from 1e15 on they do not. Everything
  // else is written without an exponent, so 5e-324 takes 323 zeros after the point. NaN and
  // infinities become "0.0", but negative zero keeps its sign.
  struct Case {
    double x;
    std::string out;
  } cases[] = {
      {9999999, "9999999.0"},
      {5, "5.0"},
      {-3, "-3.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0, "0.0"},
      {std::nan(""), "0.0"},
      {inf, "0.0"},
      {-inf, "0.0"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {999999999999999, "999999999999999.0"},
      {123456789.25, "123456789.25"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {45.5, "45.5"},
      {-122.25, "-122.25"},
      {1e20, "100000000000000000000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.x), c.out) << c.x;
  const std::string big = FormatFloat(std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.find_first_not_of("0123456789"), std::string::npos);
}

TEST(CotNumber, ParseFloat) {
  // Blanks around the number and a single plus are accepted. Text that is not wholly a decimal
  // number gives def, and so do NaN, infinities and the overflowing 1e400. Since -0.0 == 0.0, the
  // sign of zero needs the separate check below.
  struct Case {
    std::string in;
    double def, want;
  } cases[] = {
      {"45.5", 0, 45.5},   {"  -122.25\t", 0, -122.25},
      {"+3", 0, 3},        {"1e3", 0, 1000},
      {"", 7, 7},          {" ", 7, 7},
      {"abc", 7, 7},       {"1.5x", 7, 7},
      {"NaN", 7, 7},       {"inf", 7, 7},
      {"-Infinity", 7, 7}, {"1e400", 7, 7},
      {"+-1", 7, 7},       {"++1", 7, 7},
      {"0x10", 7, 7},      {"-0", 7, -0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.in, c.def), c.want) << c.in;
  EXPECT_TRUE(std::signbit(parseFloat("-0", 1)));
}

// Every written number reads back as exactly the same number.
TEST(CotNumber, WrittenNumbersReadBack) {
  const double samples[] = {0.1,
                            1.0 / 3,
                            -2.5e-300,
                            4.9e-324,
                            1.7976931348623157e308,
                            123456789012345678.0,
                            1e15 + 1,
                            0.30000000000000004,
                            9999999,
                            -1e-7};
  // The default 42 is not among the samples, so a refused text cannot pass for a match.
  for (double x : samples) EXPECT_EQ(parseFloat(FormatFloat(x), 42), x) << FormatFloat(x);
  EXPECT_TRUE(Finite(1));
  EXPECT_FALSE(Finite(std::nan("")));
  EXPECT_FALSE(Finite(-std::numeric_limits<double>::infinity()));
}

// The reference for FormatFloat: the rule written out with the general
// conversion only.
std::string referenceFormat(double x) {
  if (!std::isfinite(x)) return "0.0";
  // The range test must come before the cast, which is undefined for values int64_t cannot hold.
  // Casting back finds fractions: 2.5 becomes 2, which differs. The cast also loses the sign of
  // zero, hence the next line.
  if (x > -1e15 && x < 1e15 && static_cast<double>(static_cast<int64_t>(x)) == x) {
    if (x == 0 && std::signbit(x)) return "-0.0";
    return std::to_string(static_cast<int64_t>(x)) + ".0";
  }
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The quick path for short decimals writes exactly what the general
// conversion writes: decimals as clients send them, values near the edges of
// the quick path (powers of two and ten, 17 decimals, 2^50), and random bits.
TEST(CotNumber, WrittenNumbersMatchTheGeneralConversion) {
  std::mt19937_64 rng(11);
  // ASSERT_EQ leaves just this lambda, so the random loop asks HasFatalFailure() to stop at the
  // first bad value.
  auto check = [](double x) { ASSERT_EQ(FormatFloat(x), referenceFormat(x)) << std::hexfloat << x; };
  for (int n = 0; n < 300000; ++n) {
    // A decimal of up to 17 digits, read as a double.
    std::string s;
    if (rng() % 2) s += '-';
    const int digits = 1 + static_cast<int>(rng() % 17);
    const int point = static_cast<int>(rng() % digits);
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    double x;
    std::from_chars(s.data(), s.data() + s.size(), x);
    check(x);
    if (HasFatalFailure()) return;
    // Its neighbours, which need all 17 digits.
    check(std::nextafter(x, 1e300));
    check(std::nextafter(x, -1e300));
    // Any double at all.
    check(std::bit_cast<double>(rng()));
    // Magnitudes across the range of the quick path.
    const double scale = std::ldexp(1.0, static_cast<int>(rng() % 120) - 70);
    check(scale * static_cast<double>(rng() % 1000003) / 997);
    if (HasFatalFailure()) return;
  }
  for (int e = -80; e <= 52; ++e) {
    const double p2 = std::ldexp(1.0, e);
    // The spacing of doubles changes at a power of two, so its two neighbours lie at unequal
    // distances, which affects how many digits are needed.
    for (double x : {p2, std::nextafter(p2, 0.0), std::nextafter(p2, 1e300), p2 * 1.1, p2 / 3}) {
      check(x);
      check(-x);
    }
  }
  for (int e = -30; e <= 16; ++e) {
    const double p10 = std::pow(10.0, e);
    for (double x : {p10, std::nextafter(p10, 0.0), std::nextafter(p10, 1e300), 1.5 * p10, 0.7 * p10}) {
      check(x);
      check(-x);
    }
  }
  for (double x : {0.1, 0.2, 0.3, 0.1 + 0.2, 271.3, 1.5, 47.6062095, -122.3320708, 56.221, 4.9, 1e-17, 1e-18,
                   5e-18, 1125899906842623.5, 1125899906842624.25, 999999999999999.9, 1e15 - 0.5, 0.5e-17})
    check(x);
}

// The quick path for short decimals gives exactly what the general
// conversion gives.
TEST(CotNumber, ShortDecimalsMatchTheGeneralConversion) {
  std::mt19937_64 rng(7);
  for (int n = 0; n < 200000; ++n) {
    std::string s;
    if (rng() % 2) s += '-';
    const int digits = 1 + static_cast<int>(rng() % 18);
    // The range is -1 to digits. A draw of 0 gives a leading point, as in ".123", and a draw equal
    // to digits is not reached by the loop, so it also means no point.
    const int point = static_cast<int>(rng() % (digits + 2)) - 1;  // -1: no point
    for (int d = 0; d < digits; ++d) {
      if (d == point) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    double want;
    const char* b = s.data();
    const auto r = std::from_chars(b, b + s.size(), want);
    ASSERT_EQ(r.ec, std::errc()) << s;
    ASSERT_EQ(parseFloat(s, 42), want) << s;
    ASSERT_EQ(std::signbit(parseFloat(s, 42)), std::signbit(want)) << s;
  }
  // Forms the loop above does not produce: a trailing point is accepted, while a lone point, a
  // lone minus or a second point gives the default.
  EXPECT_EQ(parseFloat("5.", 1), 5);
  EXPECT_EQ(parseFloat(".25", 1), 0.25);
  EXPECT_EQ(parseFloat(".", 1), 1);
  EXPECT_EQ(parseFloat("-", 1), 1);
  EXPECT_EQ(parseFloat("1.2.3", 1), 1);
}

}  // namespace
}  // namespace kelb::cot
