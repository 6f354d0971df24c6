// RFC 3339 text for points in time, in the form the store writes: the
// fraction of a second to at most nine digits with trailing zeros dropped,
// the zone as Z or as an offset. The program's time type lives elsewhere;
// its json::Codec builds on these two functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::json {

struct TimeParts {
  int64_t unix_seconds = 0;    // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // the zone's offset east of UTC
};

// 0001-01-01T00:00:00Z, the zero point in time.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// Appends the text without quotes. Years outside 0000-9999 cannot be
// written: the call fails and appends nothing.
Status AppendRFC3339(std::string& out, const TimeParts& t);

Result<TimeParts> ParseRFC3339(std::string_view text);

}  // namespace kelb::json
