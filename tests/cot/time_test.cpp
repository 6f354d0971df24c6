/*
 * Pins how Time converts from and to Unix counts, civil fields and system_clock, how its
 * arithmetic saturates, and how FormatTime and ParseTime write and read it. Many checks compare
 * the text of FormatTime, which cuts to milliseconds and clamps to years 0000 to 9999; finer or
 * farther values are therefore checked through the accessors. The random tests use fixed seeds and
 * compare two routes to the same instant, so that neither route serves as its own proof.
 */
#include "cot/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace kelb::cot {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(CotTime, ZeroIsYearOneAndUnset) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(FormatTime(z), "0001-01-01T00:00:00.000Z");
  // Empty braces leave the CivilTime at its default fields, and these must name the same instant
  // as a default Time, midnight on 1 January of year 1.
  EXPECT_TRUE(Time::FromCivil({}).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // Seconds count from year 1 internally, so the zero value lies kUnixToInternal seconds before
  // 1970. This is also why the Unix epoch above is not IsZero.
  EXPECT_EQ(z.UnixSeconds(), -Time::kUnixToInternal);
  EXPECT_EQ(sizeof(Time), 16u);
  static_assert(std::is_trivially_copyable_v<Time>);
}

TEST(CotTime, UnixConversions) {
  const Time t = Time::FromUnixMillis(1704164645678);
  EXPECT_EQ(FormatTime(t), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(t.UnixMillis(), 1704164645678);
  EXPECT_EQ(t.UnixSeconds(), 1704164645);
  EXPECT_EQ(t.UnixNanos(), 1704164645678000000);
  // Before the epoch the seconds round down and the fraction stays positive: -1 ms is second -1
  // plus 999 ms. Rounding toward zero would put it in second 0 and break the text below.
  EXPECT_EQ(Time::FromUnixMillis(-1).UnixMillis(), -1);
  EXPECT_EQ(FormatTime(Time::FromUnixMillis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::FromUnixNanos(-1).Nanosecond(), 999999999);
  const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(1704164645678));
  EXPECT_EQ(Time::FromSys(sys), t);
  EXPECT_EQ(t.ToSys(), sys);
  const Time now = Time::Now();
  // The clock is read twice, the second time normally later, so the difference is taken as an
  // absolute value and given 5 s of room for a slow machine.
  EXPECT_LT(std::chrono::abs(now - Time::FromSys(std::chrono::system_clock::now())), 5s);
}

TEST(CotTime, CivilRoundTrip) {
  const CivilTime c{2024, 2, 29, 23, 59, 58, 123456789};
  const Time t = Time::FromCivil(c);
  const CivilTime back = t.ToCivil();
  EXPECT_EQ(back.Year, 2024);
  EXPECT_EQ(back.Month, 2);
  EXPECT_EQ(back.Day, 29);
  EXPECT_EQ(back.Second, 58);
  EXPECT_EQ(back.Nanosecond, 123456789);
  // FromCivil carries a day or month beyond its range into the next one instead of failing.
  // ParseTime is stricter and refuses 2023-02-29 and month 13, as ParseForms shows.
  EXPECT_EQ(Time::FromCivil({2023, 2, 29}), Time::FromCivil({2023, 3, 1}));
  EXPECT_EQ(Time::FromCivil({2023, 13, 1}), Time::FromCivil({2024, 1, 1}));
  EXPECT_EQ(FormatTime(Time::FromCivil({0, 1, 1})), "0000-01-01T00:00:00.000Z");
}

TEST(CotTime, ArithmeticAndOrder) {
  // The last nanosecond of second 100, so that adding 1 ns has to carry into second 101 and leave
  // no fraction.
  const Time t = Time::FromUnix(100, 999'999'999);
  EXPECT_EQ((t + 1ns).UnixNanos(), 101'000'000'000);
  EXPECT_EQ((t - 1s).UnixSeconds(), 99);
  EXPECT_EQ((t + 20s) - t, 20s);
  EXPECT_LT(t, t + 1ns);
  EXPECT_EQ(t + 24h, t + 86400s);
  Time u = t;
  u += 2min;
  EXPECT_EQ(u - t, 120s);
}

// Nothing near the ends of the range may overflow (the suite also runs under
// UBSan, which turns any signed overflow into a failure).
TEST(CotTime, ExtremesSaturate) {
  // Storing a Unix count adds the offset from year 1, so kMax seconds cannot fit and must clamp to
  // the largest Time. The sums below then have to leave it where it is.
  const Time hi = Time::FromUnix(kMax, 999'999'999);
  const Time lo = Time::FromInternal(kMin, 0);
  EXPECT_EQ(FormatTime(Time::FromUnix(kMin)), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(hi + std::chrono::nanoseconds::max(), hi);
  EXPECT_EQ(hi + 1ns, hi);
  EXPECT_GT(hi, lo);
  EXPECT_EQ(hi.UnixMillis(), kMax);
  EXPECT_EQ(hi.UnixNanos(), kMax);
  EXPECT_EQ(lo.UnixMillis(), kMin);
  EXPECT_EQ(lo - std::chrono::nanoseconds::max(), lo);
  // Subtracting the smallest duration means adding 2^63 ns, a number that int64_t cannot hold.
  // Negating the duration first and then adding would overflow.
  EXPECT_GT(lo - std::chrono::nanoseconds::min(), lo);
  // The true distance is near 2^64 seconds, far beyond a nanosecond count, so the difference is
  // capped with the right sign in both directions.
  EXPECT_EQ(hi - lo, std::chrono::nanoseconds::max());
  EXPECT_EQ(lo - hi, std::chrono::nanoseconds::min());
  EXPECT_EQ(FormatTime(hi), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatTime(lo), "0000-01-01T00:00:00.000Z");
  // Not a clamped Time: kMax milliseconds lie about 292 million years ahead and are held exactly.
  // Here FormatTime does the clamping.
  EXPECT_EQ(FormatTime(Time::FromUnixMillis(kMax)), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatTime(Time::FromUnixMillis(kMin)), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatTime(Time::FromCivil({kMax, 12, 31, 23, 59, 59})), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatTime(Time::FromCivil({kMin, 1, 1})), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(lo.ToSys().time_since_epoch(), std::chrono::system_clock::duration::min());
  (void)Time::FromUnixNanos(kMin).ToCivil();
  (void)hi.ToCivil();
  (void)lo.ToCivil();
  (void)Time::FromInternal(kMax, -1);
  (void)Time::FromInternal(kMin, -1);
}

// Every count of milliseconds is a time and reads back as itself; the time
// is the one built from seconds and nanoseconds.
TEST(CotTime, EveryMillisecondCountRoundTrips) {
  std::mt19937_64 rng(5);
  std::vector<int64_t> counts = {0, 1, -1, 999, -999, 1000, -1000, -1001, kMax, kMin, kMax - 999, kMin + 999};
  // A shift by 0 to 63 bits spreads the counts over all magnitudes; unshifted draws would nearly
  // all be huge. The shift keeps the sign, so small negative counts occur too.
  for (int i = 0; i < 20000; ++i) counts.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
  for (const int64_t ms : counts) {
    const Time t = Time::FromUnixMillis(ms);
    ASSERT_EQ(t.UnixMillis(), ms) << ms;
    // Rounds down without subtracting from ms first, which would overflow at kMin. For -1001 the
    // quotient is -1 and the remainder -1, giving second -2 and 999 ms; for -1000 it is second -1
    // and 0 ms.
    const int64_t sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    const int64_t rest = ms % 1000 < 0 ? ms % 1000 + 1000 : ms % 1000;
    ASSERT_EQ(t, Time::FromUnix(sec, rest * 1'000'000)) << ms;
  }
}

TEST(CotTime, FormatTruncatesMilliseconds) {
  // Rounding would give 00:00:01.000 here, and on the next line it would push the last second of
  // 9999 into a year that the text form cannot show.
  EXPECT_EQ(FormatTime(Time::FromUnix(0, 999'999'999)), "1970-01-01T00:00:00.999Z");
  EXPECT_EQ(FormatTime(Time::FromCivil({9999, 12, 31, 23, 59, 59, 999'999'999})), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatTime(Time::FromCivil({10000, 1, 1})), "9999-12-31T23:59:59.999Z");
}

struct ParseCase {
  std::string in;
  std::string want;  // FormatTime of the result, or the error text
  // Set where the text hides digits below the millisecond; -1 leaves it unchecked.
  int64_t nanos = -1;
};

TEST(CotTime, ParseForms) {
  // An offset is subtracted to reach UTC, so 03:04:05+02:00 becomes 01:04:05. Fraction digits
  // after the ninth are dropped. A bare number is seconds up to 1000000000000, and one more is
  // already read as milliseconds, which lands in 2001.
  const ParseCase cases[] = {
      {"2024-01-02T03:04:05.678Z", "2024-01-02T03:04:05.678Z"},
      {"  2024-01-02T03:04:05Z\n", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123Z", 123456789},
      {"2024-01-02T03:04:05.1234567891234Z", "2024-01-02T03:04:05.123Z", 123456789},
      {"2024-01-02T03:04:05,5Z", "2024-01-02T03:04:05.500Z"},
      {"2024-01-02T03:04:05+02:00", "2024-01-02T01:04:05.000Z"},
      {"2024-01-02T03:04:05.25-0130", "2024-01-02T04:34:05.250Z"},
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02T3:04:05Z", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02 03:04:05.5Z", "2024-01-02T03:04:05.500Z"},
      {"2024-01-02 03:04:05+01:00", "2024-01-02T02:04:05.000Z"},
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05.000Z"},
      {"2024-01-02T03:04Z", "2024-01-02T03:04:00.000Z"},
      {"2024-01-02T03:04-05:00", "2024-01-02T08:04:00.000Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
      {"0", "1970-01-01T00:00:00.000Z"},
      {"1000000000000", "9999-12-31T23:59:59.999Z"},  // seconds, far beyond the text form
      {"1000000000001", "2001-09-09T01:46:40.001Z"},
      {"-86400", "1969-12-31T00:00:00.000Z"},
      {"+86400", "1970-01-02T00:00:00.000Z"},
      {"", "cot: empty time"},
      {" \t\xE2\x80\x83", "cot: empty time"},
      {"now", "cot: bad time \"now\""},
      {"2024-01-02T03:04", "cot: bad time \"2024-01-02T03:04\""},
      {"2024-01-02 03:04Z", "cot: bad time \"2024-01-02 03:04Z\""},
      {"2024-01-02 03:04:05+0100", "cot: bad time \"2024-01-02 03:04:05+0100\""},
      {"2024-01-02T03:04.5Z", "cot: bad time \"2024-01-02T03:04.5Z\""},
      {"2023-02-29T00:00:00Z", "cot: bad time \"2023-02-29T00:00:00Z\""},
      {"2024-13-01T00:00:00Z", "cot: bad time \"2024-13-01T00:00:00Z\""},
      {"2024-01-02T24:00:00Z", "cot: bad time \"2024-01-02T24:00:00Z\""},
      {"2024-01-02T03:04:60Z", "cot: bad time \"2024-01-02T03:04:60Z\""},
      {"2024-01-02T03:04:05.Z", "cot: bad time \"2024-01-02T03:04:05.Z\""},
      {"2024-01-02T03:04:05ZZ", "cot: bad time \"2024-01-02T03:04:05ZZ\""},
      {"24-01-02T03:04:05Z", "cot: bad time \"24-01-02T03:04:05Z\""},
      {"99999999999999999999", "cot: bad time \"99999999999999999999\""},
      {"+-5", "cot: bad time \"+-5\""},
      {"a\"b\\c\n\x01\xFF\xC2\xA0\xC3\xA9", "cot: bad time \"a\\\"b\\\\c\\n\\x01\\xff\\u00a0\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    auto r = ParseTime(c.in);
    // Success and failure fold into one string, so a case that parses when it should fail shows
    // the time it produced.
    const std::string got = r ? FormatTime(*r) : r.error().message();
    EXPECT_EQ(got, c.want) << c.in;
    if (c.nanos >= 0 && r) {
      EXPECT_EQ(r->Nanosecond(), c.nanos) << c.in;
    }
  }
  EXPECT_TRUE(ParseTime("").error().Is(ErrEmptyTime));
}

// The quick path for the usual form agrees with the general reader on
// every date, valid or not, and on texts of the same length that are not
// dates at all.
TEST(CotTime, UsualFormMatchesTheGeneralReader) {
  std::mt19937 rng(11);
  for (int n = 0; n < 50000; ++n) {
    char buf[32];
    // Month, day, hour, minute and second each run just past both or one of their limits, such as
    // month 0 to 13 and second 0 to 60, so valid and invalid dates both turn up often.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", static_cast<int>(rng() % 10000),
                  static_cast<int>(rng() % 14), static_cast<int>(rng() % 33), static_cast<int>(rng() % 25),
                  static_cast<int>(rng() % 61), static_cast<int>(rng() % 61), static_cast<int>(rng() % 1000));
    std::string base = buf;
    // One byte in four runs changed to anything, so that each place of the
    // usual form also meets bytes it must refuse.
    const bool changed = rng() % 4 == 0;
    if (changed) base[rng() % base.size()] = static_cast<char>(rng() % 256);
    // Both suffixes mean UTC, so the two texts name the same instant while only the first has the
    // usual form.
    auto quick = ParseTime(base + "Z");
    auto general = ParseTime(base + "+00:00");
    ASSERT_EQ(quick.has_value(), general.has_value()) << base;
    if (quick) {
      ASSERT_EQ(*quick, *general) << base;
      // A changed text may still be valid yet be written back differently: a space in place of the
      // T parses, but FormatTime writes the T.
      if (!changed) {
        ASSERT_EQ(FormatTime(*quick), base + "Z");
      }
    }
  }
}

TEST(CotTime, IntegerExtremes) {
  EXPECT_EQ(ParseTime("1000000000000")->UnixSeconds(), 1'000'000'000'000);
  auto lo = ParseTime("-9223372036854775808");
  ASSERT_TRUE(lo);
  // The rule that reads large numbers as milliseconds does not reach this negative one, which
  // stays seconds; kMax below is above the limit and comes back as milliseconds.
  EXPECT_EQ(lo->UnixSeconds(), kMin);
  EXPECT_EQ(FormatTime(*lo), "0000-01-01T00:00:00.000Z");
  auto hi = ParseTime("9223372036854775807");
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->UnixMillis(), kMax);
  // One more than int64_t holds is refused, not clamped.
  EXPECT_FALSE(ParseTime("9223372036854775808"));
}

TEST(CotTime, WrittenTimesReadBack) {
  const Time samples[] = {Time(),
                          Time::FromUnix(0),
                          Time::FromUnixMillis(kMax),
                          Time::FromUnix(kMin),
                          Time::FromCivil({0, 6, 15, 12, 0, 0, 1}),
                          Time::FromUnixMillis(1704164645678)};
  for (const Time t : samples) {
    auto back = ParseTime(FormatTime(t));
    ASSERT_TRUE(back) << FormatTime(t);
    // Compares texts, not times: writing has already dropped the single nanosecond of one sample
    // and clamped the far ones.
    EXPECT_EQ(FormatTime(*back), FormatTime(t));
  }
}

}  // namespace
}  // namespace kelb::cot
