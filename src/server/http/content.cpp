/*
 * Builds replies whose content comes from a file. SpooledBody collects generated text in a
 * nameless file and turns it into a ContentFile, while openContentFile opens an existing one.
 * serveContent then evaluates the conditional and range headers and describes the answer as a
 * FileReply, a list of pieces that each hold some text and a stretch of the file. It reads the
 * ETag and Content-Type already set on the response, so callers must set them first.
 */
#include "server/http/content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "base/http_time.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

// The -1 asks for the file's own modification time; 0 or more would be taken as given.
Result<std::shared_ptr<const ContentFile>> openContentFile(const std::string& path) {
  return openContentFile(path, -1);
}

Result<std::shared_ptr<const ContentFile>> openContentFile(const std::string& path, int64_t mtime) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a path that runs through something that is not a folder, gets its own
    // error id, so callers can tell it from a real failure such as missing permission.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNoContentFile);
    return Failf("http: open {}: {}", path, std::strerror(errno));
  }
  struct stat sb;
  // Examining the open descriptor and not the path ties size and type to the file that will be
  // read, even if the path is replaced meanwhile. The type check is needed because a directory can
  // be opened read-only too.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return Fail(ErrNoContentFile);
  }
  return std::make_shared<const ContentFile>(fd, static_cast<int64_t>(sb.st_size),
                                             mtime >= 0 ? mtime : static_cast<int64_t>(sb.st_mtim.tv_sec));
}

Result<SpooledBody> SpooledBody::Open(const std::string& dir) {
  auto fd = openSpoolFile(dir);
  if (!fd) return Fail(fd.error());
  return SpooledBody(*fd);
}

// Leaving -1 behind keeps the moved-from object's destructor from closing the descriptor that now
// belongs to this one.
SpooledBody::SpooledBody(SpooledBody&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), buf_(std::move(o.buf_)), failed_(std::move(o.failed_)) {}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes the whole buffer, going on after short writes and interrupted calls. size_ grows and the
// buffer is emptied only after everything is written.
Status SpooledBody::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is kept for good: part of the buffer may already be in the file, and a second
      // flush would write that part again.
      failed_ = Error(fmt::format("http: writing a reply file: {}", std::strerror(n < 0 ? errno : ENOSPC)));
      return Fail(*failed_);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  return Ok();
}

Status SpooledBody::Append(std::string_view text) {
  // After a failed write each later call returns the same error, so a caller may append many times
  // and look only at the result of Finish.
  if (failed_) return Fail(*failed_);
  if (fd_ < 0) return Fail("http: reply file already finished");
  buf_ += text;
  // Gathers small pieces so that a write call is made per 64 KiB or more, not per Append.
  if (buf_.size() >= 64 * 1024) return flush();
  return Ok();
}

// Writes what is still buffered, then hands the descriptor to the ContentFile. fd_ becomes -1, so
// the destructor closes nothing and a later Append or Finish fails.
Result<std::shared_ptr<const ContentFile>> SpooledBody::Finish() {
  if (failed_) return Fail(*failed_);
  if (fd_ < 0) return Fail("http: reply file already finished");
  if (auto st = flush(); !st) return Fail(st.error());
  return std::make_shared<const ContentFile>(std::exchange(fd_, -1), size_,
                                             static_cast<int64_t>(std::time(nullptr)));
}

namespace {

// The date form of HTTP headers, in GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpTime(int64_t t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(static_cast<std::time_t>(t)));
}

// The entity tags of an If-Match or If-None-Match list; "*" stands alone.
struct TagList {
  bool any = false;
  // The tags are views into the header text and must not outlive the request.
  std::vector<std::pair<bool, std::string_view>> tags;  // weak, opaque tag with quotes
};

// For W/"a", "b" this gives a weak "a" and a strong "b", both with their quotes. At the first
// malformed item it stops and keeps the tags read so far.
TagList parseTags(std::string_view s) {
  TagList out;
  s = ascii::TrimBlanks(s);
  if (s == "*") {
    out.any = true;
    return out;
  }
  while (!s.empty()) {
    s = ascii::TrimBlanks(s);
    if (s.starts_with(',')) {
      s.remove_prefix(1);
      continue;
    }
    bool weak = false;
    if (s.starts_with("W/")) {
      weak = true;
      s.remove_prefix(2);
    }
    if (!s.starts_with('"')) break;
    size_t end = s.find('"', 1);
    if (end == std::string_view::npos) break;
    out.tags.emplace_back(weak, s.substr(0, end + 1));
    s.remove_prefix(end + 1);
  }
  return out;
}

// The strong comparison that If-Match needs: a weak tag on either side matches nothing, since it
// does not promise identical bytes.
bool strongMatch(const TagList& l, std::string_view etag) {
  if (l.any) return true;
  if (etag.empty() || etag.starts_with("W/")) return false;
  for (const auto& [weak, t] : l.tags) {
    if (!weak && t == etag) return true;
  }
  return false;
}

struct Range {
  int64_t start = 0, length = 0;
};

// The byte ranges of a Range header against size; none when the header
// does not parse (the whole file is sent), an empty list when no range is
// satisfiable.
std::optional<std::vector<Range>> parseRanges(std::string_view s, int64_t size) {
  s = ascii::TrimBlanks(s);
  if (!s.starts_with("bytes=")) return std::nullopt;
  s.remove_prefix(6);
  std::vector<Range> out;
  bool any = false;
  auto number = [](std::string_view t) -> std::optional<int64_t> {
    // Eighteen digits fit in an int64_t without overflow, which nineteen may not. A longer number
    // makes the whole header count as unparsable.
    if (t.empty() || t.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view spec = ascii::TrimBlanks(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = ascii::TrimBlanks(spec.substr(0, dash)),
                     b = ascii::TrimBlanks(spec.substr(dash + 1));
    // Marks that a well-formed item was seen, which separates "nothing satisfiable" (an empty
    // list) from a header such as "bytes=," that holds no range at all.
    any = true;
    if (a.empty()) {
      auto n = number(b);
      if (!n) return std::nullopt;
      if (*n == 0) continue;  // a suffix of nothing is not satisfiable
      // A suffix counts from the end: with size 1000, "-200" gives start 800 and length 200, and
      // "-5000" is cut to the whole file. With size 0 nothing is added.
      int64_t len = std::min(*n, size);
      if (len > 0) out.push_back({size - len, len});
      continue;
    }
    auto first = number(a);
    if (!first) return std::nullopt;
    std::optional<int64_t> last;
    if (!b.empty()) {
      last = number(b);
      if (!last || *last < *first) return std::nullopt;
    }
    // A range that starts past the end is skipped, and the other ranges still count.
    if (*first >= size) continue;
    // Both ends are inclusive: with size 1000, "900-1999" is cut to end 999, giving start 900 and
    // length 100.
    int64_t end = last ? std::min(*last, size - 1) : size - 1;
    out.push_back({*first, end - *first + 1});
    if (out.size() > kMaxRanges * 4) break;  // judged below; no need to read further
  }
  if (!any) return std::nullopt;
  return out;
}

// Takes a copy because sorting must not change the order in which the client asked for the ranges.
// Once sorted by start, comparing neighbours is enough.
bool overlapping(std::vector<Range> rs) {
  std::sort(rs.begin(), rs.end(), [](const Range& x, const Range& y) { return x.start < y.start; });
  for (size_t i = 1; i < rs.size(); ++i) {
    // Ranges that only touch do not overlap: 0-99 followed by 100-149 compares 100 < 0 + 100,
    // which is false.
    if (rs[i].start < rs[i - 1].start + rs[i - 1].length) return true;
  }
  return false;
}

// Twelve random bytes give 24 hex digits, so the boundary is very unlikely to occur in the file's
// own content.
std::string randomBoundary() {
  unsigned char b[12];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A 304 carries no content, so the headers describing it are removed; ETag and Last-Modified stay
// for the client's cache.
void notModified(Response& w) {
  w.erase(http::field::content_type);
  w.erase(http::field::content_length);
  w.erase(http::field::content_disposition);
  w.result(http::status::not_modified);
  w.body().clear();
}

// The caller may already have set headers for the file; they are replaced here so that the short
// text is not offered as a download.
void failedPrecondition(Response& w) {
  w.erase(http::field::content_disposition);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.result(http::status::precondition_failed);
  w.body() = "precondition failed";
}

}  // namespace

// The weak comparison: W/ is dropped on both sides, so W/"a" in the list matches the tag "a".
// Reading stops with no match at the first malformed item.
bool noneMatchNames(std::string_view list, std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.empty()) return false;
  list = ascii::TrimBlanks(list);
  if (list == "*") return true;
  while (!list.empty()) {
    list = ascii::TrimBlanks(list);
    if (list.starts_with(',')) {
      list.remove_prefix(1);
      continue;
    }
    if (list.starts_with("W/")) list.remove_prefix(2);
    if (!list.starts_with('"')) return false;
    size_t end = list.find('"', 1);
    if (end == std::string_view::npos) return false;
    if (list.substr(0, end + 1) == etag) return true;
    list.remove_prefix(end + 1);
  }
  return false;
}

void serveContent(const Request& r, Response& w, std::shared_ptr<const ContentFile> file) {
  const int64_t size = file->size();
  const int64_t mtime = file->mtime();
  // Copied out of the response, because the tag is compared again for If-Range after other headers
  // have been changed.
  std::string etag(w[http::field::etag]);
  // Set before the preconditions, so that a 304 carries it too. A time of 0 means unknown and
  // sends no header.
  if (mtime > 0) w.set(http::field::last_modified, httpTime(mtime));
  const bool getOrHead = r.method() == http::verb::get || r.method() == http::verb::head;

  // Preconditions in the order of RFC 9110 section 13.2.2.
  std::string_view im = r.header("If-Match");
  // If-Match, when present, decides alone and If-Unmodified-Since is ignored; If-None-Match takes
  // precedence over If-Modified-Since in the same way.
  if (!im.empty()) {
    if (!strongMatch(parseTags(im), etag)) return failedPrecondition(w);
  } else if (auto ius = r.header("If-Unmodified-Since"); !ius.empty()) {
    auto t = ParseHTTPTime(ius);
    if (t && mtime > *t) return failedPrecondition(w);
  }
  std::string_view inm = r.header("If-None-Match");
  if (!inm.empty()) {
    if (noneMatchNames(inm, etag)) {
      // For a read, a match means the client's copy is current; for other methods it means the
      // condition for acting has failed.
      if (getOrHead) return notModified(w);
      return failedPrecondition(w);
    }
  } else if (auto ims = r.header("If-Modified-Since"); !ims.empty() && getOrHead) {
    auto t = ParseHTTPTime(ims);
    if (t && mtime > 0 && mtime <= *t) return notModified(w);
  }

  auto reply = std::make_shared<FileReply>();
  reply->file = file;
  w.set(http::field::accept_ranges, "bytes");
  w.body().clear();
  std::string_view rangeHeader = r.header("Range");
  std::optional<std::vector<Range>> ranges;
  if (!rangeHeader.empty() && getOrHead) {
    bool useRange = true;
    // If-Range asks for the ranges only if the file is still the one the client has part of.
    // Otherwise ranges stays unset and the whole file is sent, so old and new bytes are not
    // joined.
    if (std::string_view ir = ascii::TrimBlanks(r.header("If-Range")); !ir.empty()) {
      if (ir.starts_with('"') || ir.starts_with("W/")) {
        auto tags = parseTags(ir);
        // Only a strong tag will do, because pieces can be joined only when the bytes are
        // identical.
        useRange = !tags.tags.empty() && !tags.tags[0].first && tags.tags[0].second == etag && !etag.empty();
      } else {
        auto t = ParseHTTPTime(ir);
        // The date must be equal, not merely later, to count as the same version.
        useRange = t && mtime > 0 && *t == mtime;
      }
    }
    if (useRange) ranges = parseRanges(rangeHeader, size);
  }
  if (ranges && ranges->empty()) {
    w.erase(http::field::content_disposition);
    w.set(http::field::content_range, fmt::format("bytes */{}", size));
    w.set(http::field::content_type, "text/plain; charset=utf-8");
    w.result(http::status::range_not_satisfiable);
    w.body() = "requested range not satisfiable";
    return;
  }
  // Many or overlapping ranges could make the reply far larger than the file, so the whole file is
  // sent once instead.
  if (ranges && (ranges->size() > kMaxRanges || overlapping(*ranges))) ranges.reset();

  if (!ranges) {
    reply->pieces.push_back({{}, 0, size});
    reply->total = size;
    w.result(http::status::ok);
  } else if (ranges->size() == 1) {
    const Range& g = ranges->front();
    // The last position is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000".
    w.set(http::field::content_range, fmt::format("bytes {}-{}/{}", g.start, g.start + g.length - 1, size));
    reply->pieces.push_back({{}, g.start, g.length});
    reply->total = g.length;
    w.result(http::status::partial_content);
  } else {
    // Each part repeats the file's own type, so it is saved before the header is overwritten with
    // the multipart type below.
    std::string type(w[http::field::content_type]);
    if (type.empty()) type = "application/octet-stream";
    const std::string boundary = randomBoundary();
    bool first = true;
    for (const Range& g : *ranges) {
      // The line break that ends one part's bytes is written at the head of the next, so the first
      // part has none.
      std::string head =
          fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                      first ? "" : "\r\n", boundary, type, g.start, g.start + g.length - 1, size);
      first = false;
      // total must equal the bytes of all heads, ranges and the tail. It is added up before head
      // is moved into the piece, which would leave its size unreliable.
      reply->total += static_cast<int64_t>(head.size()) + g.length;
      reply->pieces.push_back({std::move(head), g.start, g.length});
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    reply->total += static_cast<int64_t>(tail.size());
    // The closing boundary is a piece of text alone, with no bytes from the file.
    reply->pieces.push_back({std::move(tail), 0, 0});
    w.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    w.result(http::status::partial_content);
  }
  w.file = std::move(reply);
}

// Sends the whole file under the given status, without looking at conditional or range headers.
// The size is read before the pointer is moved into the reply.
void writeFileBody(Response& w, int status, std::shared_ptr<const ContentFile> file) {
  auto reply = std::make_shared<FileReply>();
  reply->total = file->size();
  reply->pieces.push_back({{}, 0, file->size()});
  reply->file = std::move(file);
  w.body().clear();
  w.result(static_cast<http::status>(status));
  w.file = std::move(reply);
}

// Printable ASCII names go into a quoted string, with quotes and backslashes escaped. One control
// or non-ASCII byte switches the whole name to the percent-encoded form, so line breaks cannot
// enter the header.
std::string attachmentDisposition(std::string_view name) {
  bool plain = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  // Works byte by byte and labels the result UTF-8, so name must be UTF-8 already: "é.txt" becomes
  // %C3%A9.txt.
  for (unsigned char c : name) {
    const bool attrChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::strchr("!#$&+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its string, so a zero byte in the name would pass
    // as allowed without the second test.
    if (attrChar && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kelb::server
