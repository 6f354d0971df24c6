// Release versions: three decimal numbers, "X.Y.Z", optionally written with
// a leading "v".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::update {

// The three numbers of a version, after trimming white space and one
// leading "v"; each part a decimal integer with an optional "+" sign. None
// for anything else ("dev", "1.2", "1.2.3-rc1", "1.2.3.4", a part that
// overflows).
std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text);

// True only when both are versions and the candidate is the greater.
bool Newer(std::string_view candidate, std::string_view current);

// Both versions and the same three numbers.
bool SameVersion(std::string_view a, std::string_view b);

// The first word of a program's output that is a version, without its "v";
// "the published build did not report a version" when none is.
Result<std::string> VersionFrom(std::string_view output);

}  // namespace kelb::update
