// Points in time for CoT events and for every module that stores or sends them.
//
// Representation: whole seconds since 0001-01-01T00:00:00Z (proleptic Gregorian
// calendar, UTC, no leap seconds) in a signed 64-bit integer, plus nanoseconds
// in [0, 999999999]. So:
//  - the zero value Time{} is the first instant of year 1 and means "unset";
//    the Unix epoch (1970-01-01T00:00:00Z) is an ordinary, set value;
//  - it is 16 bytes, trivially copyable, ordered by <=> and compared with ==;
//  - it reaches far beyond the years 0000-9999 that the text form can show,
//    and every conversion and every addition saturates at the ends of its
//    range instead of overflowing.
// A std::chrono::system_clock::time_point (nanoseconds since 1970 in 64 bits)
// only spans the years 1678-2262, which is why it is not used directly.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::cot {

// A calendar date and clock time in UTC.
struct CivilTime {
  int64_t Year = 1;
  int Month = 1;   // 1-12
  int Day = 1;     // 1-31
  int Hour = 0;    // 0-23
  int Minute = 0;  // 0-59
  int Second = 0;  // 0-59
  int Nanosecond = 0;
};

class Time {
 public:
  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kUnixToInternal = 62135596800;

  constexpr Time() = default;

  // The current wall-clock time.
  static Time Now();
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Unix seconds plus nanoseconds (any value; it is carried into the seconds).
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMillis(int64_t ms);
  static Time FromUnixNanos(int64_t ns);
  // Every field is normalised, so 2024-02-30 is 2024-03-01. Year 1 January 1
  // midnight gives the zero Time.
  static Time FromCivil(const CivilTime& c);

  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Unix seconds (rounded down), milliseconds (rounded down) and nanoseconds;
  // each saturates at the ends of int64. The zero Time is not special here:
  // it gives the Unix value of year 1.
  int64_t UnixSeconds() const;
  int64_t UnixMillis() const;
  int64_t UnixNanos() const;
  // Saturates to the range of system_clock (years 1678-2262).
  std::chrono::system_clock::time_point ToSys() const;
  CivilTime ToCivil() const;
  int Nanosecond() const { return nsec_; }
  // Drops the part below a millisecond (towards the past).
  Time TruncateToMillis() const;

  // Saturating arithmetic.
  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the limits of nanoseconds (about 292 years).
  std::chrono::nanoseconds Sub(Time other) const;

  friend Time operator+(Time t, std::chrono::nanoseconds d) { return t.Add(d); }
  friend Time operator-(Time t, std::chrono::nanoseconds d) {
    return t.Add(d == std::chrono::nanoseconds::min() ? std::chrono::nanoseconds::max() : -d);
  }
  friend std::chrono::nanoseconds operator-(Time a, Time b) { return a.Sub(b); }
  Time& operator+=(std::chrono::nanoseconds d) { return *this = Add(d); }

  friend constexpr bool operator==(Time, Time) = default;
  friend constexpr auto operator<=>(Time, Time) = default;

  // The internal seconds, for code that stores a Time exactly.
  constexpr int64_t InternalSeconds() const { return sec_; }
  static Time FromInternal(int64_t sec, int32_t nsec);

 private:
  int64_t sec_ = 0;   // since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
};

// The current time; the same as Time::Now().
inline Time Now() {
  return Time::Now();
}

inline constexpr ErrorId ErrEmptyTime{"cot: empty time"};

// CoT time text: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated.
// The four-digit year bounds what text can show: a time before
// 0000-01-01T00:00:00Z is written as that instant and one after
// 9999-12-31T23:59:59.999Z as that one, so every written time reads back.
std::string FormatTime(Time t);
void AppendTime(std::string& buf, Time t);
// Writes the kTimeSize characters of FormatTime at out and returns the end.
inline constexpr size_t kTimeSize = 24;
char* WriteTime(char* out, Time t);

// Reads the CoT time forms: date "T" or " " clock, optional fraction ("." or
// ","), zone "Z", "+hh:mm", "+hhmm" (after "T" only) or none (UTC); date "T"
// hours and minutes with a zone; or a bare integer of Unix seconds (up to
// 10^12) or milliseconds (above). White space around it is ignored. Errors:
// "cot: empty time", or "cot: bad time " and the quoted text.
Result<Time> ParseTime(std::string_view text);

}  // namespace kelb::cot
