// HTTP dates (Last-Modified, If-Modified-Since): the three forms a
// recipient accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelb {

// Unix seconds of "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT" or "Sun Nov  6 08:49:37 1994"; none for anything else.
std::optional<int64_t> ParseHTTPTime(std::string_view text);

}  // namespace kelb
