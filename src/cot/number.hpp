// The CoT number text.
#pragma once

#include <string>
#include <string_view>

namespace kelb::cot {

// One knot in metres per second: CoT speeds are in m/s, feeds often give knots.
inline constexpr double kKnot = 0.514444;

// The CoT value for an unknown height above the ellipsoid, circular error or
// linear error.
inline constexpr double kUnknown = 9999999.0;

// NaN and the infinities give "0.0"; a whole number of magnitude below 10^15 is
// written with one decimal ("5.0", "-0.0", "9999999.0"); any other value in the
// shortest decimal form that reads back exactly, never with an exponent
// ("0.1", "0.0000001", "1000000000000000").
std::string FormatFloat(double x);
void AppendFloat(std::string& buf, double x);
// Writes FormatFloat(x) at out, which has room for kMaxFloatSize bytes, and
// returns the end.
inline constexpr size_t kMaxFloatSize = 400;
char* WriteFloat(char* out, double x);

// Neither NaN nor an infinity.
bool Finite(double x);

// The number in a text (white space around it ignored; optional sign, fraction
// and exponent), or def when the text is empty, is no number, is out of range,
// or names NaN or an infinity.
double parseFloat(std::string_view text, double def);

}  // namespace kelb::cot
