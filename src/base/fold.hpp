// Unicode simple case folding (one code point to one code point, the C and
// S entries of CaseFolding.txt), from ICU.
#pragma once

#include <string>
#include <string_view>

namespace kelb::utf8 {

char32_t SimpleFold(char32_t c);

// s with every character folded; each invalid byte becomes U+FFFD, so two
// texts compare equal under folding when their folded forms are equal.
std::string FoldSimple(std::string_view s);

}  // namespace kelb::utf8
