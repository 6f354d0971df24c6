/*
 * Turns outside text and errno values into words fit for a message, reading the text through
 * utf8::Decode so that each bad byte is escaped alone.
 */
#include "base/text.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelb {

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = utf8::Decode(s, i, len);
    // Decode reports a bad byte as U+FFFD with len 1; a U+FFFD that the text itself holds has len
    // 3 and is copied as it is by the last branch.
    if (c == utf8::kReplacement && len == 1 && s.substr(i, 3) != utf8::kReplacementUTF8) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029 || c == 0xfeff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string ErrnoText(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace kelb
