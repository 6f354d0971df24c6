// The name table of schedules: one table for every field, so a name stands
// for its number wherever it is written (MON in the minute field is 1).
#include <array>
#include <utility>

#include "server/frame/cron.hpp"

namespace kelb::server {

std::optional<int> cronName(std::string_view upper) {
  static constexpr std::array<std::pair<std::string_view, int>, 19> kNames{{
      {"SUN", 0}, {"MON", 1}, {"TUE", 2},  {"WED", 3},  {"THU", 4},  {"FRI", 5}, {"SAT", 6},
      {"JAN", 1}, {"FEB", 2}, {"MAR", 3},  {"APR", 4},  {"MAY", 5},  {"JUN", 6}, {"JUL", 7},
      {"AUG", 8}, {"SEP", 9}, {"OCT", 10}, {"NOV", 11}, {"DEC", 12},
  }};
  for (const auto& [name, value] : kNames) {
    if (name == upper) return value;
  }
  return std::nullopt;
}

}  // namespace kelb::server
