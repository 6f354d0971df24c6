// The program's JSON writer: compact text with HTML-safe strings, invalid
// UTF-8 repaired byte by byte, and numbers in their shortest exact form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::json {

// Appends s as a JSON string: quotation mark and backslash escaped, control
// characters as \b \f \n \r \t or \u00xx, '<' '>' '&' and U+2028/U+2029 as
// \u escapes, and every byte that is not valid UTF-8 as U+FFFD.
void AppendString(std::string& out, std::string_view s);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// The shortest text that reads back to the same value: plain decimal,
// exponent form (1e+21, 1e-7) only below 1e-6 or from 1e21 on. NaN and the
// infinities cannot be written: the call fails and appends nothing.
Status AppendDouble(std::string& out, double v);
// The same for a 32-bit float, shortest in its own precision.
Status AppendFloat(std::string& out, float v);

// Appends a raw JSON value: it must be one valid JSON text; white space
// between its tokens is dropped, '<' '>' '&' and U+2028/U+2029 inside its
// strings are escaped, every other byte stands as it was.
Status AppendRaw(std::string& out, std::string_view raw);

// Standard base64 with padding.
void AppendBase64(std::string& out, std::string_view bytes);
// Decodes standard base64 (padding required; CR and LF ignored).
bool DecodeBase64(std::string_view text, std::string& out);

// The same decoding for a text that arrives in pieces: Feed appends what
// each piece decodes to, Finish what is left; false once the text is not
// base64 (and from then on).
class Base64Decoder {
 public:
  bool Feed(std::string_view text, std::string& out);
  bool Finish(std::string& out);

 private:
  uint32_t acc_ = 0;
  int n_ = 0;
  int pad_ = 0;
  bool bad_ = false;
};

// Re-indents a compact JSON text by two spaces per level, "key": value,
// empty containers as [] and {}. No final line feed.
std::string Indent(std::string_view compact);

// Drops a leading UTF-8 byte-order mark.
std::string_view StripBOM(std::string_view text);

}  // namespace kelb::json
