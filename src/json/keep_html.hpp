// A scope in which the JSON writer leaves '<', '>' and '&' unescaped.
#pragma once

namespace kelb::json {

// While one lives, strings written on this thread (AppendString, AppendRaw
// and so every Encode) leave '<', '>' and '&' as they are: the form some
// peers compare byte for byte. Everything else is escaped as always.
class KeepHTMLChars {
 public:
  KeepHTMLChars();
  ~KeepHTMLChars();
  KeepHTMLChars(const KeepHTMLChars&) = delete;
  KeepHTMLChars& operator=(const KeepHTMLChars&) = delete;

 private:
  bool prev_;
};

}  // namespace kelb::json
