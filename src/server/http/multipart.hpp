// Media types with parameters and a streaming reader of multipart bodies
// (RFC 7578 forms, RFC 2046 mixed), for every handler that takes files or
// fields out of a multipart request: parts are read one at a time through
// a source of bounded chunks, so a part of any size passes in constant
// memory, and every quantity a sender controls has a fixed bound.
//
//   auto mp = MultipartReader::Open(r.header("Content-Type"), bodySource(r, limit));
//   if (!mp) return 400 ...;
//   while (auto part = (*mp)->Next()) {
//     if (!*part) break;                          // the closing delimiter
//     if ((*part)->formName == "file") { ... (*mp)->Read(buf, n) ... }
//   }
//   if (!part) the error ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/http/body.hpp"

namespace kelb::server {

// A media type or disposition: the type in lower case and its parameters
// (names in lower case, values unquoted; an RFC 2231 "name*" value decoded
// and stored under "name", in place of a plain one).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of a parameter; none when absent.
  std::optional<std::string> param(std::string_view name) const;
};
// Fails with "mime: ..." on anything that is not a token, "/" and a token
// (a disposition may be a single token) with well-formed parameters.
Result<MediaType> parseMediaType(std::string_view text, bool disposition = false);

struct MultipartLimits {
  int64_t maxBytes = 0;           // the whole body; 0 is no limit beyond the source's
  size_t maxHeaderBytes = 16384;  // one part's header block
  size_t maxParts = 1000;
};

// One part as its header describes it.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::string disposition;                                   // "form-data", lower case; empty when none
  std::string formName;                                      // the parameter "name"
  std::optional<std::string> fileName;                       // the parameter "filename", as sent
  std::string contentType;                                   // the part's Content-Type, as sent
  std::string_view header(std::string_view name) const;      // first value, any letter case
};

class MultipartReader {
 public:
  // Accepts multipart/form-data and multipart/mixed with a boundary of 1
  // to 70 characters; anything else fails with "multipart: ...".
  static Result<std::unique_ptr<MultipartReader>> Open(std::string_view contentType, BodySource src,
                                                       MultipartLimits limits = {});

  // Passes over what is left of the current part and reads the next
  // part's header; none after the closing delimiter. A body cut short, a
  // header block beyond its cap, too many parts or a malformed delimiter
  // fail, and so does every later call.
  Result<std::optional<PartHeader>> Next();
  // The current part's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  MultipartReader(std::string boundary, BodySource src, MultipartLimits limits);
  Status fill();
  Status fail(Error e);

  std::string delim_;  // CR LF "--" boundary
  BodySource src_;
  MultipartLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  int64_t read_ = 0;
  size_t parts_ = 0;
  bool eof_ = false;
  bool partDone_ = false;
  bool finished_ = false;
  std::optional<Error> failed_;
};

}  // namespace kelb::server
