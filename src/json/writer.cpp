/*
 * Appends JSON tokens to a string owned by the caller, and holds the base64 and indentation
 * helpers. Strings, whether new or inside a checked raw value, pass through appendBody, which
 * copies runs of plain bytes and replaces the rest by means of lookup tables. Which tables it uses
 * depends on a flag of the current thread that KeepHTMLChars sets for its lifetime. Base64
 * decoding is a small state machine: Feed takes the text in pieces and Finish settles the last
 * incomplete group.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/keep_html.hpp"
#include "json/reader.hpp"

namespace kelb::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves inside a string written by us: printable
// ASCII except the quotation mark, the backslash and the HTML characters.
constexpr std::array<bool, 256> kSafe = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends them through the UTF-8 check in appendBody. 0x7F
  // counts as plain.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Bytes that need a look inside the string of a raw value: its escapes and
// quotes stand, only HTML characters and the start of U+2028/U+2029 matter.
constexpr std::array<bool, 256> kRawSpecial = [] {
  std::array<bool, 256> t{};
  t['<'] = t['>'] = t['&'] = true;
  // 0xE2 also starts many other characters, such as the euro sign (E2 82 AC), so appendBody looks
  // at the two bytes after it.
  t[0xE2] = true;
  return t;
}();

// The same two tables with '<', '>' and '&' standing for themselves.
constexpr std::array<bool, 256> kSafeKeep = [] {
  std::array<bool, 256> t = kSafe;
  t['<'] = t['>'] = t['&'] = true;
  return t;
}();
constexpr std::array<bool, 256> kRawSpecialKeep = [] {
  std::array<bool, 256> t{};
  t[0xE2] = true;
  return t;
}();

// One flag per thread: a KeepHTMLChars on one thread does not change what others write.
thread_local bool keepHTML = false;

void appendU00(std::string& out, unsigned char c) {
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, 6);
}

// Appends the string body s (no quotes). With raw set, s is the inside of a
// string token of a raw value: its escapes and invalid bytes stay as they
// are, only '<' '>' '&' and U+2028/U+2029 are escaped.
void appendBody(std::string& out, std::string_view s, bool raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // The bytes from start to i are accepted but not yet copied. Each replacement first appends that
  // run and then moves start past the replaced bytes; skipping either step would lose or repeat
  // text.
  size_t start = 0;
  const std::array<bool, 256>& safe = keepHTML ? kSafeKeep : kSafe;
  const std::array<bool, 256>& special = keepHTML ? kRawSpecialKeep : kRawSpecial;
  while (i < n) {
    if (raw) {
      while (i < n && !special[p[i]]) ++i;
    } else {
      while (i < n && safe[p[i]]) ++i;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          appendU00(out, c);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    if (raw) {
      // Only the byte pattern of U+2028 and U+2029 is escaped; every other
      // byte, valid UTF-8 or not, stands as it was.
      if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else {
        ++i;
      }
      continue;
    }
    size_t len;
    const char32_t cp = utf8::Decode(s, i, len);
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied as it stands.
    if (cp == utf8::kReplacement && len == 1) {
      out.append(s.data() + start, i - start);
      out.append(utf8::kReplacementUTF8);
      ++i;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
}

// Rewrites "e-07" as "e-7"; "e+21" and longer exponents stay.
void cleanExponent(std::string& out, size_t from) {
  const size_t n = out.size();
  // The test against from keeps the look back inside the number just written, as out may hold
  // earlier text.
  if (n - from >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

// Writes the shortest digits that read back as the same F, so a float is not padded out with the
// digits of its double value. Nothing is appended for NaN or an infinity.
template <typename F>
Status appendFloating(std::string& out, F v) {
  if (!std::isfinite(v)) {
    return Failf("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  const F a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent. 0.000001 stays
  // fixed, 1e-7 is written "1e-7" and 1e21 is written "1e+21".
  const bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  // Fixed notation is limited to values below 1e21 and not under 1e-6, so 64 bytes hold either
  // form and r.ec needs no test.
  char buf[64];
  const auto r = exp ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  const size_t from = out.size();
  out.append(buf, r.ptr);
  if (exp) cleanExponent(out, from);
  return Ok();
}

}  // namespace

// Saves the earlier setting, so guards can be nested: when an inner one ends, the outer one still
// holds. A guard must end on the thread that created it.
KeepHTMLChars::KeepHTMLChars() : prev_(keepHTML) {
  keepHTML = true;
}
KeepHTMLChars::~KeepHTMLChars() {
  keepHTML = prev_;
}

// s must not point into out, since the first push_back may move the buffer.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendBody(out, s, false);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, as does the largest uint64
  // below, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Status AppendDouble(std::string& out, double v) {
  return appendFloating(out, v);
}
Status AppendFloat(std::string& out, float v) {
  return appendFloating(out, v);
}

Status AppendRaw(std::string& out, std::string_view raw) {
  // Check first so that nothing is appended for an invalid value.
  Reader r(raw);
  // Skip checks one value and Finish that nothing but white space follows. The copying loop below
  // relies on both, above all on each string being closed.
  Status st = r.Skip();
  if (st) st = r.Finish();
  if (!st) {
    std::string_view msg = st.error().message();
    // The prefix is removed because the new message starts with it again.
    if (msg.starts_with("json: ")) msg.remove_prefix(6);
    return Fail(Error(fmt::format("json: invalid raw value: {}", msg)));
  }
  out.reserve(out.size() + raw.size());
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    const char c = raw[i];
    // White space between tokens is dropped, so { "a" : 1 } is appended as {"a":1}; inside strings
    // it stays.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      size_t j = i + 1;
      while (j < n && raw[j] != '"' && raw[j] != ' ' && raw[j] != '\t' && raw[j] != '\n' && raw[j] != '\r')
        ++j;
      out.append(raw.data() + i, j - i);
      i = j;
      continue;
    }
    // A string token: find its closing quote, stepping over escapes.
    size_t j = i + 1;
    for (;;) {
      // The search finds a quote each time, because the check above has shown that the string
      // ends.
      const void* q = std::memchr(raw.data() + j, '"', n - j);
      j = static_cast<const char*>(q) - raw.data();
      size_t back = 0;
      while (raw[j - 1 - back] == '\\') ++back;
      // An even number of backslashes before the quote means they escape one another and the quote
      // closes the string; an odd number means the quote itself is escaped. The count stops at the
      // opening quote at the latest.
      if (back % 2 == 0) break;
      ++j;
    }
    out.push_back('"');
    appendBody(out, raw.substr(i + 1, j - i - 1), true);
    out.push_back('"');
    i = j + 1;
  }
  return Ok();
}

// Three bytes make four characters, and a rest of one or two bytes is padded with '=': "M" gives
// "TQ==" and "Ma" gives "TWE=".
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = b(i) << 16;
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back('=');
  }
}

// On failure out may still hold the bytes decoded before the fault, so only the result tells
// whether it can be used.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  Base64Decoder d;
  return d.Feed(text, out) && d.Finish(out);
}

// The text may be cut anywhere between calls, even inside a group of four, as the unfinished group
// and the padding count are carried over. After a failure every later call fails too, and bytes
// already appended stay in out.
bool Base64Decoder::Feed(std::string_view text, std::string& out) {
  if (bad_) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  uint32_t acc = acc_;
  int n = n_;
  int pad = pad_;
  out.reserve(out.size() + text.size() / 4 * 3 + 3);
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is only counted here; whether its amount fits is decided in Finish, since more may
      // follow in the next piece.
      ++pad;
      continue;
    }
    const int v = pad > 0 ? -1 : val(c);  // data after padding is not base64
    if (v < 0) {
      bad_ = true;
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  acc_ = acc;
  n_ = n;
  pad_ = pad;
  return true;
}

// Must be called once after the last Feed, as a final partial group is written only here. A second
// call returns false.
bool Base64Decoder::Finish(std::string& out) {
  if (bad_) return false;
  bad_ = true;  // nothing more is taken
  const uint32_t acc = acc_;
  const int n = n_, pad = pad_;
  if (n == 0) return pad == 0;
  // One character carries six bits, too few for a byte.
  if (n == 1) return false;
  if (n + pad != 4) return false;
  if (n == 2) {
    // Two characters carry 12 bits, of which the low four must be zero: "TQ==" leaves 1232 and
    // yields 77, 'M', while "TR==" leaves 1233 and is refused. Three characters carry 18 bits,
    // with two to spare.
    if (acc & 0xF) return false;  // non-canonical trailing bits
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    if (acc & 0x3) return false;
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return true;
}

// Expects well-formed JSON. White space outside strings is discarded, so text that is already
// indented can be passed in again.
std::string Indent(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  bool needIndent = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits until something other than a closing one
    // follows, which keeps {} and [] together.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      newline(depth);
    }
    switch (c) {
      case '"': {
        // Strings are copied whole, so brackets and commas in them do not affect the layout. A
        // backslash skips two bytes, so that an escaped quote does not end the string.
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;
        ++depth;
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        --depth;
        if (needIndent) {
          needIndent = false;  // an empty container stays on its line
        } else {
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

// Removes one mark at most; the result is a view of the same bytes, which must outlive it.
std::string_view StripBOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace kelb::json
