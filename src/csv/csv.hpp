// Comma-separated values: fields split at commas, optionally enclosed in
// double quotes (a doubled quote stands for one; commas and line breaks are
// literal inside), lines ending in CR LF or LF, empty lines skipped, records
// of any length. Strict reading refuses stray quotes; forgiving reading takes
// them as ordinary characters, as spreadsheet exports sometimes need.
//
//   csv::Reader in(bytes, {.maxFields = 1024});
//   while (auto rec = in.Next()) {
//     if (!*rec) break;            // the end
//     use(**rec, in.line());
//   }
//   if (!rec) rec.error() ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::csv {

// Every syntax error carries this identity (its text names the line).
inline constexpr ErrorId ErrSyntax{"csv: syntax error"};

struct Options {
  // Strict: a quote inside an unquoted field, or a quote inside a quoted field
  // that is neither doubled nor its end, and an unclosed quoted field are
  // errors. Forgiving: such quotes stay in the text and the end of the input
  // closes an open field.
  bool strict = true;
  // Fields of one record at most; 0 is no limit.
  size_t maxFields = 0;
};

using Record = std::vector<std::string>;

class Reader {
 public:
  // data must outlive the reader.
  explicit Reader(std::string_view data, Options o = {}) : data_(data), o_(o) {}

  // The next record; none at the end of the input. After an error every
  // later call fails the same way.
  Result<std::optional<Record>> Next();
  // The line of the input on which the last record returned began (from 1).
  size_t line() const { return recordLine_; }
  // The offset of the first byte not read yet: past the last record returned
  // and its line end.
  size_t offset() const { return pos_; }

 private:
  Status fail(std::string_view what, size_t line);

  std::string_view data_;
  Options o_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t recordLine_ = 0;
  std::optional<Error> failed_;
};

// Every record of data.
Result<std::vector<Record>> ReadAll(std::string_view data, Options o = {});

}  // namespace kelb::csv
