/*
 * Splits a byte view into records with a single forward cursor, copying the field text out as
 * strings. Next skips empty lines, then reads field after field until a line end or the end of the
 * input closes the record, and ReadAll repeats it until no record comes back. The cursor and the
 * line counter move together: wherever a line break is consumed, the counter goes up by one. The
 * first error is kept, and later calls return it without reading on.
 */
#include "csv/csv.hpp"

#include <fmt/format.h>

namespace kelb::csv {

namespace {

constexpr std::string_view kQuoteInQuoted = "extraneous or missing \" in quoted field";
constexpr std::string_view kBareQuote = "bare \" in non-quoted field";

}  // namespace

// Syntax errors must be made here, since storing them in failed_ is what stops the next call from
// resuming in the middle of a record.
Status Reader::fail(std::string_view what, size_t line) {
  failed_ = Error(fmt::format("csv: line {}: {}", line, what), ErrSyntax);
  return Fail(*failed_);
}

Result<std::optional<Record>> Reader::Next() {
  if (failed_) return Fail(*failed_);
  const size_t size = data_.size();
  while (pos_ < size) {
    if (data_[pos_] == '\n') {
      ++pos_;
    } else if (data_[pos_] == '\r' && pos_ + 1 < size && data_[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      break;
    }
    ++line_;
  }
  if (pos_ >= size) return std::nullopt;
  // Taken after the empty lines and before the first field, so a record with quoted line breaks
  // still reports the line it began on.
  recordLine_ = line_;

  Record rec;
  // Each turn reads one field and what ends it: a comma (another field
  // follows), a line end or the end of the input (the record is complete).
  for (;;) {
    // Tested before the field is added: with maxFields 2, "a,b" passes, while "a,b," fails because
    // its last comma starts a third field.
    if (o_.maxFields > 0 && rec.size() >= o_.maxFields) {
      auto st = fail(fmt::format("more than {} fields", o_.maxFields), line_);
      return std::unexpected(st.error());
    }
    std::string& field = rec.emplace_back();
    if (pos_ < size && data_[pos_] == '"') {
      // An unclosed quote is only noticed at the end of the input, so the line of the opening
      // quote is kept for the message.
      const size_t opened = line_;
      ++pos_;
      for (;;) {
        const size_t q = data_.find_first_of("\"\n", pos_);
        if (q == std::string_view::npos) {
          if (o_.strict) return std::unexpected(fail(kQuoteInQuoted, opened).error());
          field.append(data_.substr(pos_));
          pos_ = size;
          return rec;
        }
        if (data_[q] == '\n') {
          // A line break kept inside the field is always a plain LF.
          size_t end = q > pos_ && data_[q - 1] == '\r' ? q - 1 : q;
          field.append(data_.substr(pos_, end - pos_));
          field.push_back('\n');
          pos_ = q + 1;
          ++line_;
          continue;
        }
        field.append(data_.substr(pos_, q - pos_));
        pos_ = q + 1;
        // In "a""b" the search stops after a, finds a second quote, keeps one and goes on inside
        // the field.
        if (pos_ < size && data_[pos_] == '"') {
          field.push_back('"');
          ++pos_;
          continue;
        }
        if (pos_ >= size) return rec;
        const char c = data_[pos_];
        if (c == ',') {
          ++pos_;
          break;
        }
        if (c == '\n' || (c == '\r' && pos_ + 1 < size && data_[pos_ + 1] == '\n')) {
          pos_ += c == '\n' ? 1 : 2;
          ++line_;
          return rec;
        }
        if (o_.strict) return std::unexpected(fail(kQuoteInQuoted, line_).error());
        // The quote becomes text and the field stays open, so "a"b", reads as a"b; the character
        // in c is not consumed yet.
        field.push_back('"');
      }
      continue;
    }
    const size_t e =
        data_.find_first_of(o_.strict ? std::string_view(",\n\"") : std::string_view(",\n"), pos_);
    if (e != std::string_view::npos && data_[e] == '"')
      return std::unexpected(fail(kBareQuote, line_).error());
    const size_t end = e == std::string_view::npos ? size : e;
    std::string_view piece = data_.substr(pos_, end - pos_);
    if (end < size && data_[end] == '\n' && piece.ends_with('\r')) piece.remove_suffix(1);
    field.assign(piece);
    pos_ = end;
    // Input that ends in a comma arrives here with pos_ equal to size, so "a," gives two fields,
    // the second empty.
    if (end == size) return rec;
    ++pos_;
    if (data_[end] == '\n') {
      ++line_;
      return rec;
    }
  }
}

Result<std::vector<Record>> ReadAll(std::string_view data, Options o) {
  Reader in(data, o);
  std::vector<Record> out;
  for (;;) {
    auto rec = in.Next();
    if (!rec) return std::unexpected(rec.error());
    // The outer result tells an error from success, the inner optional a record from the end. An
    // error discards the records gathered so far.
    if (!*rec) return out;
    out.push_back(std::move(**rec));
  }
}

}  // namespace kelb::csv
