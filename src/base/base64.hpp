// Strict base64 decoding with the place of the first bad byte in the error,
// for texts that people type (configuration keys) and must be told where
// they went wrong. No byte is skipped: white space and line breaks inside
// the text are errors like any other character outside the alphabet.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::base64 {

inline constexpr ErrorId ErrInvalid{"base64: invalid data"};

enum class Alphabet {
  Std,  // A-Z a-z 0-9 + /
  Url,  // A-Z a-z 0-9 - _
};

enum class Padding {
  Required,  // the text is whole groups of four, the last one filled up with "="
  None,      // no "=" anywhere; a last group of two or three characters
};

// The decoded bytes, or "base64: invalid data at byte N" (identity
// ErrInvalid) with N the offset of the first byte that cannot stand where
// it is (the text's length when the text ends too early). Unused low bits
// of the last character are not checked.
Result<std::string> Decode(std::string_view text, Alphabet alphabet, Padding padding);

}  // namespace kelb::base64
