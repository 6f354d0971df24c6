/*
 * Reads JSON text in one forward pass over a single cursor, so a caller pulls out values one by
 * one instead of building a tree. A caller peeks at the kind of the next value, then reads a
 * scalar or begins a container and asks for its next member or element until none is left. The
 * cursor and a stack of open containers are the shared state: each value must be fully consumed
 * before the next member or element is requested. Validation, raw capture and the lookup of the
 * path at an offset all rest on the same skipping walk, so they accept the same grammar. Syntax
 * errors name the byte under the cursor, so it is left on the offending byte before one is built.
 */
#include "json/reader.hpp"

#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelb::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    // Peek's end and invalid results have no name of their own and share this one.
    default:
      return "value";
  }
}

namespace {

std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  // Only printable ASCII is shown as itself. Any other byte becomes hex, so a lone byte of a
  // multi-byte character, such as 0xc3, prints as '\xc3' and the message stays ASCII.
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Marks the bytes a string scan may run over without a decision: ASCII from 0x20 up, except the
// quote and the backslash. Control bytes and bytes from 0x80 up stay false because scanString must
// reject or decode them.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
inline bool plainByte(unsigned char c) {
  return kPlain[c];
}

}  // namespace

// At the end of input there is no byte to quote, so the context is dropped and the plain end
// message is returned. This lets callers test for "at the end or the wrong byte" in one condition.
Error Reader::endOrChar(std::string_view context) const {
  if (pos_ >= in_.size()) return Error("json: unexpected end of JSON input");
  return Error(fmt::format("json: invalid character {} {} at offset {}",
                           quoteChar(static_cast<unsigned char>(in_[pos_])), context, pos_));
}

Error Reader::SyntaxError(std::string_view context) const {
  return endOrChar(context);
}

Error Reader::TypeError(std::string_view what, std::string_view target) const {
  std::string message;
  if (path_.empty()) {
    message = fmt::format("json: cannot unmarshal {} into value of type {}", what, target);
  } else {
    std::string path;
    for (auto p : path_) {
      if (!path.empty()) path += '.';
      path += p;
    }
    message = fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", what, path, target);
  }
  // The offset is pos_ as it stands at the call, so it depends on whether the caller has already
  // read the value. The message is copied here before the return below moves it away.
  mismatch_ = TypeMismatch{pos_, std::string(what), std::string(target), message};
  return Error(std::move(message));
}

void Reader::skipSpace() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Decides from the first byte alone and consumes only white space. Text such as "nope" therefore
// reports kNull, and the mismatch surfaces when the value is read.
Kind Reader::Peek() {
  skipSpace();
  if (pos_ >= in_.size()) return Kind::kEnd;
  switch (in_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      return Kind::kInvalid;
  }
}

// Does not look at what follows the word: in "nullx" it succeeds and leaves the cursor on 'x',
// which the next structural call or Finish rejects.
Status Reader::literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= in_.size()) return Fail(Error("json: unexpected end of JSON input"));
    if (in_[pos_] != word[i]) {
      // With no letter matched, no literal has begun, so the general message fits better than one
      // naming the word.
      if (i == 0) return Fail(endOrChar("looking for beginning of value"));
      return Fail(endOrChar(fmt::format("in literal {} (expecting '{}')", word, word[i])));
    }
    ++pos_;
  }
  return Ok();
}

Status Reader::ReadNull() {
  skipSpace();
  return literal("null");
}

Status Reader::ReadBool(bool& out) {
  skipSpace();
  if (pos_ < in_.size() && in_[pos_] == 'f') {
    out = false;
    return literal("false");
  }
  // Anything not starting with 'f' is tried as "true", so literal reports a wrong first byte. The
  // output is set before the check and means nothing if the call fails.
  out = true;
  return literal("true");
}

Status Reader::scanNumber(std::string_view& lit) {
  const size_t start = pos_;
  auto at = [&](char lo, char hi) { return pos_ < in_.size() && in_[pos_] >= lo && in_[pos_] <= hi; };
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  // A leading zero ends the integer part. For "01" the literal is "0" and the '1' stays unread, to
  // be rejected by whatever is read next.
  if (at('0', '0')) {
    ++pos_;
  } else if (at('1', '9')) {
    while (at('0', '9')) ++pos_;
  } else {
    return Fail(endOrChar("in numeric literal"));
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!at('0', '9')) return Fail(endOrChar("after decimal point in numeric literal"));
    while (at('0', '9')) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!at('0', '9')) return Fail(endOrChar("in exponent of numeric literal"));
    while (at('0', '9')) ++pos_;
  }
  // The literal is the untouched source text. Only its grammar has been checked, so range and
  // precision are left to whoever converts it.
  lit = in_.substr(start, pos_ - start);
  return Ok();
}

Status Reader::ReadNumber(std::string_view& lit) {
  skipSpace();
  return scanNumber(lit);
}

// Scans the string at pos_. With out set, the text goes there; with view
// set, it is a view into the input or into scratch; with neither, the
// string is only checked.
Status Reader::scanString(std::string* out, std::string_view* view, std::string* scratch) {
  if (pos_ >= in_.size() || in_[pos_] != '"') return Fail(endOrChar("looking for beginning of value"));
  ++pos_;
  const size_t start = pos_;
  // With no destination, buf stays null throughout and the same checks run without storing text,
  // which is how Skip uses this scan.
  const bool keep = out != nullptr || view != nullptr;
  std::string* buf = nullptr;  // set once the text differs from the input bytes
  size_t copied = start;       // input bytes before this are already in buf
  // Must run before pos_ moves past the bytes that differ, since it saves the unchanged text up to
  // pos_. For a\nb written with an escape, the first call stores "a", the escape adds a newline,
  // and the closing quote appends "b" from copied onward. A string without such bytes never
  // reaches this and needs no buffer in view mode.
  auto diverge = [&]() {
    if (!keep) return;
    if (buf == nullptr) {
      buf = out != nullptr ? out : scratch;
      buf->assign(in_.data() + start, pos_ - start);
    } else {
      buf->append(in_.data() + copied, pos_ - copied);
    }
  };
  for (;;) {
    while (pos_ < in_.size() && plainByte(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ >= in_.size()) return Fail(Error("json: unexpected end of JSON input"));
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      if (buf != nullptr) buf->append(in_.data() + copied, pos_ - copied);
      if (keep) {
        if (buf == nullptr) {
          if (view != nullptr) {
            *view = in_.substr(start, pos_ - start);
          } else {
            out->assign(in_.data() + start, pos_ - start);
          }
        } else if (view != nullptr) {
          *view = *buf;
        }
      }
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return Fail(endOrChar("in string literal"));
    if (c >= 0x80) {
      size_t len;
      const char32_t cp = utf8::Decode(in_, pos_, len);
      // A genuine U+FFFD takes three bytes in UTF-8, so a length of one marks a malformed byte.
      // Advancing by just one byte lets the following byte be decoded afresh.
      if (cp == utf8::kReplacement && len == 1) {
        diverge();
        if (buf != nullptr) buf->append(utf8::kReplacementUTF8);
        ++pos_;
        copied = pos_;
      } else {
        pos_ += len;
      }
      continue;
    }
    // A backslash escape.
    diverge();
    ++pos_;
    if (pos_ >= in_.size()) return Fail(Error("json: unexpected end of JSON input"));
    const char e = in_[pos_];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Fail(endOrChar("in string escape code"));
    }
    if (e != 'u') {
      if (buf != nullptr) buf->push_back(plain);
      ++pos_;
      copied = pos_;
      continue;
    }
    // Leaves pos_ alone on success, so the callers advance it themselves. On failure it moves pos_
    // to the bad digit so that the error quotes the right byte.
    auto hex4 = [&](size_t at, char32_t& v) -> Status {
      v = 0;
      for (size_t i = 0; i < 4; ++i) {
        if (at + i >= in_.size()) {
          pos_ = at + i;
          return Fail(Error("json: unexpected end of JSON input"));
        }
        const int h = hexValue(in_[at + i]);
        if (h < 0) {
          pos_ = at + i;
          return Fail(endOrChar("in \\u hexadecimal character escape"));
        }
        v = v * 16 + static_cast<char32_t>(h);
      }
      return Ok();
    };
    char32_t cp;
    if (auto st = hex4(pos_ + 1, cp); !st) return st;
    // Steps over the 'u' and its four digits.
    pos_ += 5;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with an immediately following low one;
      // anything else leaves it unpaired, which reads as U+FFFD.
      char32_t lo;
      if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        const size_t save = pos_;
        if (auto st = hex4(pos_ + 2, lo); !st) return st;
        pos_ = save;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          pos_ += 6;
        } else {
          cp = utf8::kReplacement;
        }
      } else {
        cp = utf8::kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = utf8::kReplacement;
    }
    if (buf != nullptr) utf8::Append(*buf, cp);
    copied = pos_;
  }
}

Status Reader::ReadString(std::string& out) {
  skipSpace();
  return scanString(&out, nullptr, nullptr);
}

// The view points into the input when the text needed no change, otherwise into scratch. It must
// not be used after scratch is reused or either one is gone.
Status Reader::ReadStringView(std::string& scratch, std::string_view& out) {
  skipSpace();
  return scanString(nullptr, &out, &scratch);
}

// Callers have already checked the opening bracket, which is stepped over here. The limit bounds
// the stack however deeply the input nests, and the new level starts as "first", so no comma is
// expected yet.
Status Reader::open(bool object) {
  if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail(Error("json: exceeded max depth"));
  stack_.push_back({object, true});
  ++pos_;
  return Ok();
}

Status Reader::BeginObject() {
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '{') return Fail(endOrChar("looking for beginning of object"));
  return open(true);
}

Status Reader::BeginArray() {
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '[') return Fail(endOrChar("looking for beginning of array"));
  return open(false);
}

// Requires an open object on top of the stack and the previous member's value consumed. The name
// may live in scratch, so the next call with the same scratch can overwrite it.
Status Reader::NextMember(bool& more, std::string& scratch, std::string_view& name) {
  skipSpace();
  if (pos_ >= in_.size()) return Fail(Error("json: unexpected end of JSON input"));
  Level& top = stack_.back();
  const char c = in_[pos_];
  // Tested before the comma, so a '}' after a comma falls through to the key check and fails,
  // which rejects a trailing comma.
  if (c == '}') {
    ++pos_;
    stack_.pop_back();
    more = false;
    return Ok();
  }
  if (!top.first) {
    if (c != ',') return Fail(endOrChar("after object key:value pair"));
    ++pos_;
    skipSpace();
  }
  if (pos_ >= in_.size()) return Fail(Error("json: unexpected end of JSON input"));
  if (in_[pos_] != '"') return Fail(endOrChar("looking for beginning of object key string"));
  top.first = false;
  if (auto st = scanString(nullptr, &name, &scratch); !st) return st;
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return Fail(endOrChar("after object key"));
  ++pos_;
  more = true;
  return Ok();
}

Status Reader::NextElement(bool& more) {
  skipSpace();
  if (pos_ >= in_.size()) return Fail(Error("json: unexpected end of JSON input"));
  Level& top = stack_.back();
  if (in_[pos_] == ']') {
    ++pos_;
    stack_.pop_back();
    more = false;
    return Ok();
  }
  if (!top.first) {
    if (in_[pos_] != ',') return Fail(endOrChar("after array element"));
    ++pos_;
  }
  // Nothing checks that a value follows the comma. In "[1,]" this reports another element, and
  // reading that element fails on the ']'.
  top.first = false;
  more = true;
  return Ok();
}

// Walks nested values with a loop and the reader's own stack instead of recursion, so deep input
// costs no call stack. In "[[],1]" the inner array closes at once, the climb finds the outer comma
// and sets more, and the next round reads 1.
Status Reader::Skip() {
  const size_t base = stack_.size();
  std::string_view ignored;
  std::string scratch;
  for (;;) {
    bool more = false;
    switch (Peek()) {
      case Kind::kNull:
        if (auto st = literal("null"); !st) return st;
        break;
      case Kind::kBool: {
        bool b;
        if (auto st = ReadBool(b); !st) return st;
        break;
      }
      case Kind::kNumber:
        if (auto st = scanNumber(ignored); !st) return st;
        break;
      case Kind::kString:
        if (auto st = scanString(nullptr, nullptr, nullptr); !st) return st;
        break;
      case Kind::kArray:
        if (auto st = open(false); !st) return st;
        if (auto st = NextElement(more); !st) return st;
        break;
      case Kind::kObject:
        if (auto st = open(true); !st) return st;
        if (auto st = NextMember(more, scratch, ignored); !st) return st;
        break;
      default:
        return Fail(endOrChar("looking for beginning of value"));
    }
    // The value is complete (or a container expects its first value):
    // climb out of every container that closes here.
    while (!more) {
      // Back at the starting depth, the value asked for is complete. Containers the caller had
      // already opened are left alone.
      if (stack_.size() == base) return Ok();
      if (stack_.back().object) {
        if (auto st = NextMember(more, scratch, ignored); !st) return st;
      } else {
        if (auto st = NextElement(more); !st) return st;
      }
    }
  }
}

Status Reader::ReadRaw(std::string_view& raw) {
  skipSpace();
  const size_t start = pos_;
  if (auto st = Skip(); !st) return st;
  // White space around the value is excluded, and the bytes inside have been checked by Skip but
  // not altered.
  raw = in_.substr(start, pos_ - start);
  return Ok();
}

Status Reader::Finish() {
  skipSpace();
  if (pos_ != in_.size()) return Fail(endOrChar("after top-level value"));
  return Ok();
}

// Needs exactly one value: empty text fails in Skip, and "1 2" fails in Finish.
bool Valid(std::string_view text) {
  Reader r(text);
  if (!r.Skip()) return false;
  return r.Finish().has_value();
}

namespace {

// Walks the value r stands at, appending to path the members and elements
// that lead to offset; true once the value there is found.
bool locate(Reader& r, size_t offset, std::string& path, int depth) {
  const Kind k = r.Peek();
  const size_t start = r.offset();
  if (offset < start || depth > kMaxDepth) return false;
  // A copy finds where the value ends while r stays at its start, ready to descend into it.
  Reader probe = r;
  if (!probe.Skip()) return false;
  const size_t end = probe.offset();
  const bool container = k == Kind::kObject || k == Kind::kArray;
  // An offset just past a scalar still counts as that scalar, while a container matches only at
  // its opening bracket. Offsets further inside it are looked for among its children.
  if (offset == start || (!container && offset <= end)) return true;
  if (!container || offset >= end) {
    // Moving r past the value lets the caller's loop go on to the next sibling without scanning
    // this one again.
    r = std::move(probe);
    return false;
  }
  // Each sibling cuts the path back to this length before adding its own name or index. For offset
  // 9 in {"a":[1,22]} the path goes from "a" to "a[0]" to "a[1]", where 22 spans 8 to 10.
  const size_t mark = path.size();
  if (k == Kind::kObject) {
    if (!r.BeginObject()) return false;
    std::string scratch;
    std::string_view name;
    for (;;) {
      bool more = false;
      if (!r.NextMember(more, scratch, name) || !more) return false;
      path.resize(mark);
      if (!path.empty()) path += '.';
      path.append(name);
      if (locate(r, offset, path, depth + 1)) return true;
      // The reader has passed the offset without a match, so it lay between values, for example
      // inside a member name, and later siblings cannot contain it.
      if (r.offset() > offset) return false;
    }
  }
  if (!r.BeginArray()) return false;
  for (size_t i = 0;; ++i) {
    bool more = false;
    if (!r.NextElement(more) || !more) return false;
    path.resize(mark);
    path += fmt::format("[{}]", i);
    if (locate(r, offset, path, depth + 1)) return true;
    if (r.offset() > offset) return false;
  }
}

}  // namespace

// The result is also empty when the offset is at the top-level value itself, so an empty path does
// not tell that case from no match. A syntax error in a value that has to be skipped on the way
// gives an empty path too.
std::string MemberPathAt(std::string_view text, size_t offset) {
  Reader r(text);
  std::string path;
  return locate(r, offset, path, 0) ? path : std::string();
}

}  // namespace kelb::json
