/*
 * Turns points in time into RFC 3339 text and back. Both directions go through a day count from
 * 1970-01-01: writing shifts the seconds to the zone's local time, splits them into day and time
 * of day and derives the date, while parsing checks the fields, counts the days and takes the zone
 * offset off again. The functions share no state.
 */
#include "json/time.hpp"

#include <fmt/format.h>

namespace kelb::json {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's method).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day falls at its end and one formula fits the
  // month lengths. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: day 0 gives doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down, which times before 1970 need: second -1 belongs to day -1 and leaves 86399 seconds
// of that day, not a negative time of day.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

bool leapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

Status AppendRFC3339(std::string& out, const TimeParts& t) {
  if (t.nanos < 0 || t.nanos > 999999999) return Fail(Error("json: time has an invalid fraction"));
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // The year is judged in local time, and before the first append, so a refused time leaves out
  // untouched.
  if (y < 0 || y > 9999) return Fail(Error("json: time year outside of range [0,9999]"));
  // By hand: records hold thousands of times, and formatting each through
  // fmt costs more than the rest of their encoding.
  char buf[30];
  auto put = [&buf](size_t at, int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, y, 4);
  buf[4] = '-';
  put(5, m, 2);
  buf[7] = '-';
  put(8, d, 2);
  buf[10] = 'T';
  put(11, secs / 3600, 2);
  buf[13] = ':';
  put(14, (secs / 60) % 60, 2);
  buf[16] = ':';
  put(17, secs % 60, 2);
  size_t n = 19;
  // A fraction of 500000000 comes out as ".5". The loop that drops zeros stops inside the fraction
  // because nanos is not zero here.
  if (t.nanos != 0) {
    buf[n++] = '.';
    put(n, t.nanos, 9);
    n += 9;
    while (buf[n - 1] == '0') --n;
  }
  out.append(buf, n);
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    const int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', off / 3600,
                   (off / 60) % 60);
  }
  return Ok();
}

Result<TimeParts> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Failf("json: cannot parse time \"{}\"", std::string(s)); };
  int year, mon, day, hh, mm, ss;
  // Twenty bytes are the 19 of date and time plus at least one for the zone; the size test must
  // precede the indexing after it.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hh) || s[13] != ':' ||
      !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12) return bad();
  const int maxDay = kMonthDays[mon - 1] + (mon == 2 && leapYear(year) ? 1 : 0);
  // A leap second, written as 60, is refused too.
  if (day < 1 || day > maxDay || hh > 23 || mm > 59 || ss > 59) return bad();
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are passed over without rounding; shorter fractions are scaled up
      // below, so ".5" becomes 500000000.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return bad();
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  TimeParts t;
  // The fields are local time, so the offset is subtracted: 1970-01-01T05:30:00+05:30 has offset
  // 19800 and gives 0.
  t.unix_seconds = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                   hh * 3600 + mm * 60 + ss - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace kelb::json
