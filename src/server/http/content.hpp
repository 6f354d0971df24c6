// File-backed replies: a reply whose body the frame writes from a file in
// chunks (never read whole), and the content server that answers a file
// with the conditional request headers and byte ranges of RFC 9110.
//
//   auto f = openContentFile(path);
//   if (!f) { writeText(w, 404, "File content missing"); return; }
//   w.set(http::field::content_type, "application/zip");
//   w.set(http::field::etag, "\"" + hash + "\"");
//   serveContent(r, w, *f);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/http/body.hpp"
#include "server/http/request.hpp"

namespace kelb::server {

inline constexpr ErrorId ErrNoContentFile{"http: content file not found"};

// ErrNoContentFile when nothing (or no regular file) is at path.
Result<std::shared_ptr<const ContentFile>> openContentFile(const std::string& path);
// The same with the modification time the replies announce (Unix seconds)
// instead of the file's: content stored once for several records.
Result<std::shared_ptr<const ContentFile>> openContentFile(const std::string& path, int64_t mtime);

// What the frame writes as the body of a Response with a file: each piece's
// text, then length bytes of the file from offset.
struct FileReply {
  struct Piece {
    std::string text;
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::shared_ptr<const ContentFile> file;
  std::vector<Piece> pieces;
  int64_t total = 0;  // the Content-Length
};

// Ranges beyond this many, or ranges that overlap, are answered with the
// whole file, so that no request multiplies the size of its answer.
inline constexpr size_t kMaxRanges = 16;

// Answers the request with the file: Last-Modified and Accept-Ranges are
// set, the ETag the caller set (if any) is what If-Match, If-None-Match
// and If-Range compare with; a matching If-None-Match or an
// If-Modified-Since not older than the file gives 304, a failed If-Match
// or If-Unmodified-Since 412; a Range gives 206 (one range) or a
// multipart/byteranges 206 (several), an unsatisfiable one 416; a Range
// that does not parse is ignored. The caller sets Content-Type first.
void serveContent(const Request& r, Response& w, std::shared_ptr<const ContentFile> file);

// Whether an If-None-Match list names etag, by the weak comparison ("*"
// names every tag); allocates nothing.
bool noneMatchNames(std::string_view list, std::string_view etag);

// A reply body written piece by piece into an anonymous file under dir, so
// that a long answer is never held whole in memory:
//
//   auto out = SpooledBody::Open(spoolDirectory(dataDir));
//   for (...) if (auto st = out->Append(piece); !st) ...;
//   auto file = out->Finish();
//   w.set(http::field::content_type, "application/json");
//   writeFileBody(w, 200, *file);
class SpooledBody {
 public:
  static Result<SpooledBody> Open(const std::string& dir);
  SpooledBody(SpooledBody&& o) noexcept;
  SpooledBody& operator=(SpooledBody&&) = delete;
  ~SpooledBody();

  // Buffered; the first write error is kept and answered by every later call.
  Status Append(std::string_view text);
  // The written file; the body cannot be appended to afterwards.
  Result<std::shared_ptr<const ContentFile>> Finish();

 private:
  explicit SpooledBody(int fd) : fd_(fd) {}
  Status flush();
  int fd_ = -1;
  int64_t size_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
};

// The whole file as the body with status, without the conditional and
// range handling of serveContent: for answers made for this request.
void writeFileBody(Response& w, int status, std::shared_ptr<const ContentFile> file);

// "attachment; filename=..." for a file name: quoted with quotes and
// backslashes escaped when it is printable ASCII, else in the extended
// form of RFC 5987 (UTF-8, percent-encoded), so that no control character
// or raw non-ASCII byte ever reaches the header.
std::string attachmentDisposition(std::string_view name);

}  // namespace kelb::server
