// Request bodies that do not fit in memory: a route that asks for it
// (RouteOptions::streamBody) gets its body spooled by the frame to an
// anonymous temporary file, and every handler reads a body, held in memory
// or spooled, through one source of bounded chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace kelb::server {

class Request;

// A body longer than the route's limit, found while reading it.
inline constexpr ErrorId ErrBodyTooLarge{"http: request body too large"};

// An open file for reading, with the size and modification time it had
// when opened: a spooled body (a file without a name, so nothing is left
// behind by a crash or a client that goes away) or the content of a reply.
// Closed with its last holder.
class ContentFile {
 public:
  ContentFile(int fd, int64_t size, int64_t mtime = 0) : fd_(fd), size_(size), mtime_(mtime) {}
  ~ContentFile();
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;

  int64_t size() const { return size_; }
  int64_t mtime() const { return mtime_; }  // Unix seconds; 0 when unknown
  // The open file, for readers that take a descriptor (a zip archive).
  int fd() const { return fd_; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const;

 private:
  int fd_;
  int64_t size_;
  int64_t mtime_;
};

// Opens an anonymous file for writing a body into dir (made when missing);
// the file descriptor, or the error.
Result<int> openSpoolFile(const std::string& dir);
// Where bodies are spooled: "tmp" under the data directory, else the
// system's temporary folder.
std::string spoolDirectory(const std::string& dataDir);

// Fills buf with up to n bytes and returns how many; 0 at the end.
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;

// The request's body from its start, whether spooled or in memory; more
// than limit bytes (limit > 0) fail with ErrBodyTooLarge once read.
BodySource bodySource(const Request& r, int64_t limit = 0);

// The whole body as text, at most max bytes (the rest is cut off).
Result<std::string> bodyText(const Request& r, size_t max);

}  // namespace kelb::server
