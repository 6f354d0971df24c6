/*
 * Gives the program's version and product name as compile-time strings.
 */
#pragma once

namespace kelb {
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kProductName = "KELB TAK";
}  // namespace kelb
