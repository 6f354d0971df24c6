// Random identifiers for events and records.
#pragma once

#include <string>

namespace kelb::cot {

// A new random (version 4) UUID: 36 characters, lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by hyphens. Safe on any thread; never fails.
std::string NewUID();

}  // namespace kelb::cot
