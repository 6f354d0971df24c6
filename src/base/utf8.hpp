// UTF-8 checks and the two repair rules used across the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelb::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Decodes one code point at s[i]. On success returns the code point and sets
// len to its byte length (1-4). On an invalid or truncated sequence returns
// kReplacement with len 1, so that each invalid byte is stepped over alone.
// Surrogates, overlong forms and values above U+10FFFF are invalid.
char32_t Decode(std::string_view s, size_t i, size_t& len);

bool Valid(std::string_view s);
// The offset of the first byte that is not part of valid UTF-8; npos when
// the whole text is valid.
size_t InvalidAt(std::string_view s);

// Replaces each maximal run of invalid bytes by one U+FFFD (the XML rule).
std::string RepairRuns(std::string_view s);

// Replaces every invalid byte by its own U+FFFD (the store's JSON rule).
std::string RepairBytes(std::string_view s);

// Appends the UTF-8 form of c (c must be a valid scalar value).
void Append(std::string& out, char32_t c);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsSpace(char32_t c);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// True when s contains a character that is not Unicode white space
// (invalid bytes count as non-space).
bool HasNonSpace(std::string_view s);

// Largest n <= max such that s[0:n] does not end inside a multi-byte
// sequence that is valid where it stands.
size_t CutBoundary(std::string_view s, size_t max);

}  // namespace kelb::utf8
