/*
 * Folds text code point by code point through ICU, with ASCII handled inline to spare the call.
 */
#include "base/fold.hpp"

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace kelb::utf8 {

char32_t SimpleFold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::string FoldSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = Decode(s, i, len);
    if (c < 0x80) {
      const char b = s[i];
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
    } else {
      // An invalid byte arrives here as U+FFFD and leaves as three bytes, so out can outgrow s.
      Append(out, SimpleFold(c));
    }
    i += len;
  }
  return out;
}

}  // namespace kelb::utf8
