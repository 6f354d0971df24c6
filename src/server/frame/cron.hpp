// Cron schedules of the background jobs ("cleanup", "missionarchive"):
// five fields "minute hour day month weekday", or six whose first
// (seconds) is skipped unread. "" and "-" mean off. The text is parsed
// again at every use; nothing parsed is kept.
//
//   validSchedule("*/15 * * * *");           // Ok()
//   scheduleDue("0 2 * * SUN", tickTime);    // true on Sundays at 02:00 local time
#pragma once

#include <bitset>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::server {

struct cronField {
  bool any = false;      // written exactly "*" or "?"
  std::bitset<64> vals;  // the values allowed when any is false
  bool allows(int v) const { return any || (v >= 0 && v < 64 && vals.test(static_cast<size_t>(v))); }
};

struct cronSpec {
  cronField min, hour, dom, mon, dow;
  // At minute resolution, in the calendar fields given (local time).
  bool matches(const std::tm& t) const;
  // The time read in the process's local time zone.
  bool matches(std::chrono::system_clock::time_point t) const;
};

// The three-letter names of weekdays (SUN 0 .. SAT 6) and months (JAN 1 ..
// DEC 12), looked up in upper case; any other text is no name.
std::optional<int> cronName(std::string_view upper);

Result<cronField> parseCronField(std::string_view text, int lo, int hi);
Result<cronSpec> parseCron(std::string_view text);
// Trimmed; "" or "-" is never due, nor is a text that does not parse.
bool scheduleDue(std::string_view text, std::chrono::system_clock::time_point t);
// Trimmed; "" or "-" is valid, otherwise the parser's error.
Status validSchedule(std::string_view text);

// A text in double quotes with special characters escaped, as schedule
// errors show an item.
std::string cronQuote(std::string_view s);

}  // namespace kelb::server
