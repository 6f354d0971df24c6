// A pull reader over one JSON text, in the program's dialect: strings with
// invalid UTF-8 are accepted and each bad byte reads as U+FFFD, numbers are
// handed out as their literal text (so callers convert them exactly with
// std::from_chars), and any value can be taken as its raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::json {

// Containers nested deeper than this are refused, so that hostile input
// cannot exhaust the stack of the recursive decoders.
inline constexpr int kMaxDepth = 1000;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

// The last type error of a reader: where it stood in the input (at the
// value that did not fit, or just past it) and the two sides of it, so that
// a caller can word it for the author of the text (see MemberPathAt).
struct TypeMismatch {
  size_t offset = 0;
  std::string found;    // "string", "number 1.5", "bool" ...
  std::string target;   // "int64", "bool", "array", "object", "time" ...
  std::string message;  // the error TypeError gave
};

// The JSON word for a kind, as used in type errors ("string", "number" ...).
std::string_view KindName(Kind k);

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Skips white space and tells what the next value is without consuming it.
  // kEnd at the end of the input, kInvalid on a byte that starts no value.
  Kind Peek();

  Status ReadNull();
  Status ReadBool(bool& out);
  // The literal as it stands in the input ("-1.5e+3").
  Status ReadNumber(std::string_view& literal);
  // Unescapes into out (replacing its contents).
  Status ReadString(std::string& out);
  // Like ReadString but avoids the copy when the string has no escape and no
  // invalid byte: the view then points into the input, else into scratch.
  Status ReadStringView(std::string& scratch, std::string_view& out);

  // Objects: BeginObject, then NextMember until it yields false; after each
  // true the member's value must be read (or skipped) before the next call.
  Status BeginObject();
  Status NextMember(bool& more, std::string& scratch, std::string_view& name);
  // Arrays: BeginArray, then NextElement until it yields false.
  Status BeginArray();
  Status NextElement(bool& more);

  // Checks and passes over one whole value.
  Status Skip();
  // Checks one whole value and returns its exact bytes.
  Status ReadRaw(std::string_view& raw);
  // Succeeds when only white space remains.
  Status Finish();

  size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }

  // Error helpers, shared with the typed decoders.
  Error SyntaxError(std::string_view context) const;
  Error TypeError(std::string_view what, std::string_view target) const;
  const TypeMismatch* LastMismatch() const { return mismatch_.message.empty() ? nullptr : &mismatch_; }
  // Field path of the record members being decoded, for type errors.
  void PushField(std::string_view name) { path_.push_back(name); }
  void PopField() { path_.pop_back(); }

 private:
  struct Level {
    bool object;
    bool first;
  };
  void skipSpace();
  Status literal(std::string_view word);
  Status scanNumber(std::string_view& literal);
  Status scanString(std::string* out, std::string_view* view, std::string* scratch);
  Status open(bool object);
  Error endOrChar(std::string_view context) const;

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<Level> stack_;
  std::vector<std::string_view> path_;
  mutable TypeMismatch mismatch_;
};

// The member path of the value at offset of a JSON text, in the names the
// text uses: "limits.maxClients", "inputs[2].port"; empty for the top value.
// Offset may be the value's first byte or, for a number, string or literal,
// the byte just past it.
std::string MemberPathAt(std::string_view text, size_t offset);

// True when text is exactly one JSON value with optional white space
// around it (repeated member names and invalid UTF-8 in strings accepted).
bool Valid(std::string_view text);

}  // namespace kelb::json
