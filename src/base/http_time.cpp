/*
 * Tries three strptime patterns in turn and takes the first that reads the whole text.
 */
#include "base/http_time.hpp"

#include <ctime>
#include <string>

#include "base/ascii.hpp"

namespace kelb {

std::optional<int64_t> ParseHTTPTime(std::string_view text) {
  std::string s(ascii::TrimBlanks(text));
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kForms) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    // The end check refuses trailing text; timegm takes the fields as UTC, whatever the local
    // zone.
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace kelb
