/*
 * Turns instants into and out of Unix counts, calendar dates and CoT text. A Time is a count of
 * seconds from 0001-01-01 UTC plus nanoseconds that stay within 0 to 999,999,999, also before that
 * day, where the seconds are negative. Constructors whose input could leave the range go through
 * fromWide, which carries and saturates in 128-bit arithmetic instead of wrapping. Reading text
 * tries three parsers in turn, from the fixed 24-character form to plain integers; writing clamps
 * to the years 0000 to 9999 first.
 */
#include "cot/time.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"

namespace kelb::cot {

namespace {

using i128 = __int128;

constexpr int64_t kSecPerDay = 86400;
constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToUnix = Time::kUnixToInternal / kSecPerDay;

// C++ division rounds toward zero; this rounds down, so that floorMod is never negative for a
// positive b. For a = -1 and b = 12 the plain quotient 0 becomes -1 and floorMod gives 11.
constexpr i128 floorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr i128 floorMod(i128 a, i128 b) {
  return a - floorDiv(a, b) * b;
}

int64_t saturate(i128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day).
constexpr i128 daysFromCivil(i128 y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of the year, so January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const i128 era = floorDiv(y, 400);
  const int yoe = static_cast<int>(y - era * 400);
  // The month term is the number of days from 1 March to the start of the month: April is month 1
  // in this count, and (153 + 2) / 5 = 31.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the length of 400 Gregorian years in days, and 719468 the distance from 0000-03-01
  // to 1970-01-01. For 1970-01-01 itself: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
void civilFromDays(int64_t days, int64_t& y, int& m, int& d) {
  const int64_t z = days + 719468;  // |days| < 2^47 here
  // Floor division by hand, so that days before 0000-03-01 fall into era -1 and below, and doe
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 the sum is 145999 and gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Builds a Time from internal seconds and nanoseconds given as wide values,
// saturating at both ends.
Time fromWide(i128 sec, i128 nsec) {
  // Values already in range skip the 128-bit divisions.
  if (nsec >= 0 && nsec < kNsPerSec && sec >= kInt64Min && sec <= kInt64Max) {
    return Time::FromInternal(static_cast<int64_t>(sec), static_cast<int32_t>(nsec));
  }
  // Whole seconds move out of nsec, downward for negative values: 5 s and -1 ns become 4 s and
  // 999,999,999 ns. The seconds must be adjusted before nsec is reduced, and the range check has
  // to follow the carry.
  sec += floorDiv(nsec, kNsPerSec);
  nsec = floorMod(nsec, kNsPerSec);
  if (sec > kInt64Max) return Time::FromInternal(kInt64Max, kNsPerSec - 1);
  if (sec < kInt64Min) return Time::FromInternal(kInt64Min, 0);
  return Time::FromInternal(static_cast<int64_t>(sec), static_cast<int32_t>(nsec));
}

// The range that the four-digit text form shows.
constexpr int64_t kMinText = static_cast<int64_t>((daysFromCivil(0, 1, 1) + kDaysToUnix) * kSecPerDay);
constexpr int64_t kMaxText =
    static_cast<int64_t>((daysFromCivil(10000, 1, 1) + kDaysToUnix) * kSecPerDay) - 1;

}  // namespace

Time Time::FromInternal(int64_t sec, int32_t nsec) {
  // fromWide calls back with nanoseconds already in range, so this detour is taken at most once.
  if (nsec < 0 || nsec >= kNsPerSec) return fromWide(sec, nsec);
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::Now() {
  return FromSys(std::chrono::system_clock::now());
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto d = tp.time_since_epoch();
  // Rounding down rather than toward zero keeps the rest non-negative before 1970: -0.25 s splits
  // into -1 s and 750,000,000 ns.
  const auto s = std::chrono::floor<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return FromUnix(s.count(), ns.count());
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Widened before the addition, which could overflow int64 for a count near its upper end.
  return fromWide(i128(sec) + kUnixToInternal, nsec);
}

Time Time::FromUnixMillis(int64_t ms) {
  // Every int64 count of milliseconds lands inside the range in seconds, so
  // plain arithmetic gives what the wide path would.
  int64_t sec = ms / 1000;
  int64_t milli = ms % 1000;
  // The remainder has the sign of ms: -1 gives 0 s and -1 ms, corrected here to -1 s and 999 ms.
  if (milli < 0) {
    --sec;
    milli += 1000;
  }
  return FromInternal(sec + kUnixToInternal, static_cast<int32_t>(milli * 1'000'000));
}

Time Time::FromUnixNanos(int64_t ns) {
  // The whole count goes in as nanoseconds, and fromWide splits off the seconds.
  return fromWide(i128(kUnixToInternal), ns);
}

Time Time::FromCivil(const CivilTime& c) {
  // Fold the month into the year first, then let days and clock carry freely.
  const i128 m0 = i128(c.Month) - 1;
  // Month 14 of 2023 becomes February 2024, and month 0 becomes December of the year before.
  const i128 year = i128(c.Year) + floorDiv(m0, 12);
  const int month = static_cast<int>(floorMod(m0, 12)) + 1;
  // The day is added to the first of the month in wide arithmetic, so day 0 is the last day of the
  // previous month and large values cannot overflow.
  const i128 days = daysFromCivil(year, month, 1) + kDaysToUnix + (i128(c.Day) - 1);
  const i128 sec = days * kSecPerDay + i128(c.Hour) * 3600 + i128(c.Minute) * 60 + c.Second;
  return fromWide(sec, c.Nanosecond);
}

int64_t Time::UnixSeconds() const {
  return saturate(i128(sec_) - kUnixToInternal);
}

int64_t Time::UnixMillis() const {
  int64_t sec, ms;
  // An overflow in a step does not mean that the result is out of range. For the lowest int64
  // count, the seconds times 1000 fall below the range and the 192 ms added afterwards bring it
  // back, so the wide path below decides.
  if (!__builtin_sub_overflow(sec_, kUnixToInternal, &sec) && !__builtin_mul_overflow(sec, 1000, &ms) &&
      !__builtin_add_overflow(ms, nsec_ / 1'000'000, &ms)) {
    return ms;
  }
  return saturate((i128(sec_) - kUnixToInternal) * 1000 + nsec_ / 1'000'000);
}

int64_t Time::UnixNanos() const {
  // An int64 of nanoseconds spans about 292 years on either side of 1970; times further away give
  // the nearest limit.
  return saturate((i128(sec_) - kUnixToInternal) * kNsPerSec + nsec_);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using namespace std::chrono;
  // Inherits the limits of UnixNanos. A clock with coarser ticks drops the rest toward zero.
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(UnixNanos())));
}

CivilTime Time::ToCivil() const {
  CivilTime c;
  int64_t days = sec_ / kSecPerDay;
  int64_t rem = sec_ % kSecPerDay;
  // One second before 0001-01-01 gives day 0 and rem -1, corrected to day -1 and 86399, which is
  // 23:59:59.
  if (rem < 0) {
    rem += kSecPerDay;
    --days;
  }
  civilFromDays(days - kDaysToUnix, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int>(rem / 3600);
  c.Minute = static_cast<int>(rem / 60 % 60);
  c.Second = static_cast<int>(rem % 60);
  c.Nanosecond = nsec_;
  return c;
}

Time Time::TruncateToMillis() const {
  // Since nsec_ is not negative, this moves to the earlier millisecond on both sides of 1970.
  return FromInternal(sec_, nsec_ - nsec_ % 1'000'000);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // The sum may be negative or exceed a second; fromWide carries it into the seconds and
  // saturates.
  return fromWide(sec_, i128(nsec_) + d.count());
}

std::chrono::nanoseconds Time::Sub(Time other) const {
  // Both nanosecond parts are below 10^9, so their difference fits 32 bits; the seconds need the
  // wide type. The result saturates at about 292 years.
  const i128 ns = (i128(sec_) - other.sec_) * kNsPerSec + (nsec_ - other.nsec_);
  return std::chrono::nanoseconds(saturate(ns));
}

// ---- text form ----

char* WriteTime(char* out, Time t) {
  // The digit writer below handles two-digit values only: year 10000 would make y / 100 = 100 and
  // put a colon where a digit belongs. Clamping also keeps the year within int.
  if (t.InternalSeconds() < kMinText) {
    t = Time::FromInternal(kMinText, 0);
  } else if (t.InternalSeconds() > kMaxText) {
    t = Time::FromInternal(kMaxText, kNsPerSec - 1);
  }
  const CivilTime c = t.ToCivil();
  auto two = [&](int at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(c.Year);
  two(0, y / 100);
  two(2, y % 100);
  out[4] = '-';
  two(5, c.Month);
  out[7] = '-';
  two(8, c.Day);
  out[10] = 'T';
  two(11, c.Hour);
  out[13] = ':';
  two(14, c.Minute);
  out[16] = ':';
  two(17, c.Second);
  out[19] = '.';
  // Cut, not rounded, so 999,999,999 ns shows as 999 and no carry into the seconds can arise.
  const int ms = c.Nanosecond / 1'000'000;
  out[20] = static_cast<char>('0' + ms / 100);
  two(21, ms % 100);
  out[23] = 'Z';
  return out + kTimeSize;
}

void AppendTime(std::string& buf, Time t) {
  char out[kTimeSize];
  buf.append(out, WriteTime(out, t));
}

std::string FormatTime(Time t) {
  std::string s;
  s.reserve(24);
  AppendTime(s, t);
  return s;
}

namespace {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly n digits at position at. The bounds check makes it usable past the end of the
// text; v is meaningful only when the result is true.
bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// daysFromCivil for the four-digit years of the text form, without the wide
// arithmetic.
int64_t days64(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  // January of year 0 counts as year -1 here, and needs the rounding down to land in era -1 with
  // yoe 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return int64_t(era) * 146097 + doe - 719468;
}

// The form every CoT writer uses, "YYYY-MM-DDTHH:MM:SS.mmmZ", read without
// the general machinery; false for anything else. The text is taken as three
// words, each checked at once: separators equal, digits all digits.
bool parseCanonical(std::string_view s, Time& out) {
  if (s.size() != kTimeSize) return false;
  uint64_t w[3];
  std::memcpy(w, s.data(), sizeof w);
  // Byte i of a word is bits 8i..8i+7 on every platform once loaded this way.
  if constexpr (std::endian::native != std::endian::little) {
    for (auto& x : w) x = std::byteswap(x);
  }
  // Which bytes are separators in each word, and what they hold.
  constexpr uint64_t kSepMask[3] = {0xFF0000FF00000000ull, 0x0000FF0000FF0000ull, 0xFF000000FF0000FFull};
  constexpr uint64_t kSep[3] = {0x2D00002D00000000ull, 0x00003A0000540000ull, 0x5A0000002E00003Aull};
  constexpr uint64_t kF0 = 0xF0F0F0F0F0F0F0F0ull, k30 = 0x3030303030303030ull, k06 = 0x0606060606060606ull;
  for (int k = 0; k < 3; ++k) {
    if ((w[k] & kSepMask[k]) != kSep[k]) return false;
    // With the separators known to be small no sum below carries out of a
    // byte: a byte of the form 0x3N is a digit when 0x3N + 6 stays below 0x40.
    const uint64_t hi = kF0 & ~kSepMask[k];
    // The first test demands a high half of 3 in each digit byte. The second rejects 0x3A to 0x3F:
    // '9' + 6 is 0x3F and passes, ':' + 6 is 0x40 and does not.
    if ((w[k] & hi) != (k30 & hi) || ((w[k] + k06) & hi) != (k30 & hi)) return false;
  }
  auto d = [&](int i) { return static_cast<int>(s[static_cast<size_t>(i)] - '0'); };
  const int year = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3);
  const int month = d(5) * 10 + d(6), day = d(8) * 10 + d(9);
  const int hour = d(11) * 10 + d(12), minute = d(14) * 10 + d(15), second = d(17) * 10 + d(18);
  const int milli = d(20) * 100 + d(21) * 10 + d(22);
  // The word checks prove only that these are digits; a month 13 or a 30 February is caught here.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  const int64_t unix = days64(year, month, day) * kSecPerDay + hour * 3600 + minute * 60 + second;
  out = Time::FromInternal(unix + Time::kUnixToInternal, milli * 1'000'000);
  return true;
}

enum class Zone { None, Z, Colon, NoColon };

// The date-and-clock forms; false when none matches the whole text.
bool parseDateTime(std::string_view s, Time& out) {
  int year, month, day, hour, minute, second = 0;
  // The length test has to come before the fixed positions are indexed, since digits vouches only
  // for the first four characters.
  if (!digits(s, 0, 4, year) || s.size() < 11 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return false;
  }
  const char sep = s[10];
  if (sep != 'T' && sep != ' ') return false;
  size_t p = 11;
  if (p >= s.size() || !isDigit(s[p])) return false;
  hour = s[p++] - '0';
  // The hour may have a single digit, so positions from here on are relative to p.
  if (p < s.size() && isDigit(s[p])) hour = hour * 10 + (s[p++] - '0');
  if (p >= s.size() || s[p] != ':' || !digits(s, p + 1, 2, minute)) return false;
  p += 3;
  bool hasSec = false;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, second)) return false;
    p += 3;
    hasSec = true;
    // A point or comma counts only with a digit after it; otherwise p stays on it and the zone
    // check refuses the text.
    if (p + 1 < s.size() && (s[p] == '.' || s[p] == ',') && isDigit(s[p + 1])) {
      ++p;
      int64_t scale = 100'000'000;
      while (p < s.size() && isDigit(s[p])) {
        // ".25" gives 2 * 100,000,000 + 5 * 10,000,000 = 250,000,000 ns. After nine digits scale
        // is 0, so further ones are consumed without effect.
        nanos += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
    }
  }
  Zone zone = Zone::None;
  int offset = 0;
  if (p < s.size()) {
    const char z = s[p];
    if (z == 'Z' && p + 1 == s.size()) {
      zone = Zone::Z;
    } else if (z == '+' || z == '-') {
      int zh, zm;
      // The length comparison comes first because it guarantees that s[p + 3] exists.
      if (p + 6 == s.size() && s[p + 3] == ':' && digits(s, p + 1, 2, zh) && digits(s, p + 4, 2, zm)) {
        zone = Zone::Colon;
      } else if (p + 5 == s.size() && digits(s, p + 1, 2, zh) && digits(s, p + 3, 2, zm)) {
        zone = Zone::NoColon;
      } else {
        return false;
      }
      if (zh > 23 || zm > 59) return false;
      offset = (zh * 60 + zm) * 60 * (z == '-' ? -1 : 1);
    } else {
      return false;
    }
  }
  // With 'T', seconds may be left out only before "Z" or an offset with a colon:
  // "2024-05-01T12:30Z" is read, "2024-05-01T12:30" is not. With a space, seconds are required and
  // an offset without a colon is refused. A missing zone leaves offset 0, which means UTC.
  if (sep == 'T' && !hasSec && zone != Zone::Z && zone != Zone::Colon) return false;
  if (sep == ' ' && (!hasSec || zone == Zone::NoColon)) return false;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00.
  const int64_t unix = days64(year, month, day) * kSecPerDay + hour * 3600 + minute * 60 + second - offset;
  out = Time::FromInternal(unix + Time::kUnixToInternal, static_cast<int32_t>(nanos));
  return true;
}

bool parseInteger(std::string_view s, Time& out) {
  std::string_view d = s;
  // std::from_chars takes a minus but no plus, so the plus is removed here; the check below keeps
  // "+-5" from being read as -5.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || (d[0] != '-' && !isDigit(d[0]))) return false;
  if (d[0] == '-' && s[0] == '+') return false;
  int64_t n;
  const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc() || end != d.data() + d.size()) return false;
  // The size tells the unit: 1,700,000,000 is taken as seconds and 1,700,000,000,000 as
  // milliseconds, both the same moment in November 2023. Negative counts are seconds.
  out = n <= 1'000'000'000'000 ? Time::FromUnix(n, 0) : Time::FromUnixMillis(n);
  return true;
}

// Code points shown as they are in a quoted text: the visible ones.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x80) return true;
  if (c < 0xA1 || c == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  // Unicode spaces, zero-width and direction marks, line separators and the byte order mark: shown
  // raw, they would be invisible or disturb the message.
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
    return false;
  }
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  return true;
}

// The text in double quotes with backslash escapes, the way error messages
// show outside input.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    const char32_t c = utf8::Decode(s, i, len);
    const auto b = static_cast<unsigned char>(s[i]);
    // A byte that is not valid UTF-8 is shown as hex. A genuine U+FFFD in the text takes three
    // bytes, so the length tells the two apart.
    if (c == utf8::kReplacement && len == 1 && b >= 0x80) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out.append(s.data() + i, len);
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          const int width = c < 0x80 ? 2 : c < 0x10000 ? 4 : 8;
          out += c < 0x80 ? "\\x" : c < 0x10000 ? "\\u" : "\\U";
          for (int k = width - 1; k >= 0; --k) out += kHex[(c >> (4 * k)) & 15];
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

Result<Time> ParseTime(std::string_view text) {
  // Text that starts and ends with a visible ASCII character has nothing to
  // trim; that is every time a client writes.
  auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  const std::string_view s =
      !text.empty() && visible(text.front()) && visible(text.back()) ? text : utf8::TrimSpace(text);
  // Tested after trimming, so text of white space alone also reports ErrEmptyTime.
  if (s.empty()) return Fail(ErrEmptyTime);
  Time t;
  // The cheapest and most common form goes first. Each parser sets t only when it succeeds, so a
  // failed attempt leaves nothing behind for the next.
  if (parseCanonical(s, t) || parseDateTime(s, t) || parseInteger(s, t)) return t;
  return Fail("cot: bad time " + quote(s));
}

}  // namespace kelb::cot
