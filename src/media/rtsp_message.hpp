// RTSP 1.0 messages (RFC 2326): requests and responses read off a buffer
// that grows as bytes arrive, responses written in one piece, and the
// helpers that take the headers the server uses apart.
//
//   MessageReader r;
//   for (;;) {
//     auto n = r.Scan(buf);            // 0: the message is not complete yet
//     if (!n) return close();          // too large or unreadable: no answer
//     if (*n == 0) { readMore(buf); continue; }
//     auto req = r.TakeRequest(buf);   // the first *n bytes of buf
//     buf.erase(0, *n);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::media {

inline constexpr std::size_t kMaxHead = 65536;
inline constexpr std::size_t kMaxBody = 262144;

inline constexpr ErrorId ErrHeadTooLarge{"rtsp header too large"};
inline constexpr ErrorId ErrBadLength{"bad rtsp content length"};
// The bytes end before the message does (the whole-text readers only).
inline constexpr ErrorId ErrShortMessage{"rtsp: unexpected end of message"};

// Header values by trimmed lower-case name.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

struct Request {
  std::string Method;  // upper case
  std::string URL;     // as sent
  HeaderMap Header;
  std::string Body;

  std::string_view header(std::string_view name) const {
    auto it = Header.find(name);
    return it == Header.end() ? std::string_view() : std::string_view(it->second);
  }
};

struct Response {
  int Status = 0;
  std::string Reason;
  HeaderMap Header;
  std::string Body;
};

// Finds where one message ends in a buffer that grows between calls,
// scanning each byte of the head once however the bytes arrive.
class MessageReader {
 public:
  // The size of the whole message at the front of buf once it is all there,
  // 0 while more bytes are needed. buf must keep the bytes of earlier calls.
  Result<std::size_t> Scan(std::string_view buf);
  // The message Scan measured, taken from the front of buf; the reader is
  // ready for the next message afterwards.
  Result<Request> TakeRequest(std::string_view buf);
  Result<Response> TakeResponse(std::string_view buf);
  void Reset() { *this = MessageReader(); }

 private:
  std::size_t pos_ = 0;  // bytes scanned
  std::size_t lineStart_ = 0;
  std::size_t startLine_ = std::string_view::npos;  // offset of the start line
  std::size_t headEnd_ = 0;                         // 0 until the head is complete
  std::size_t total_ = 0;
  std::string start_;
  HeaderMap header_;
};

// One message off the front of in (moved past it); ErrShortMessage when in
// ends first.
Result<Request> ReadRequest(std::string_view& in);
Result<Response> ReadResponse(std::string_view& in);

// Reason phrases of the status codes the media server uses; empty for others.
std::string_view statusText(int code);

// Appends a whole response: status line, CSeq, Server, Date, the extra
// headers (a value with line feeds gives one line per piece), Content-Length
// when there is a body, and the body.
void writeResponse(std::string& out, std::string_view cseq, int status,
                   const std::vector<std::pair<std::string, std::string>>& extra, std::string_view body);

// 2n lower-case hexadecimal digits from n secure random bytes.
std::string newID(std::size_t n);

struct transportSpec {
  bool tcp = false;
  int ch0 = -1, ch1 = -1;    // interleaved channels, -1 when not given
  int port0 = 0, port1 = 0;  // client ports, 0 when not given
};
inline constexpr ErrorId ErrNoTransport{"no supported transport"};
Result<transportSpec> parseTransport(std::string_view value);
// "a-b" or "a": (a, b) or (a, a+1); (-1, -1) when a is not a number.
std::pair<int, int> parseRange(std::string_view s);

// User name and password of a Basic header; both empty when not usable.
std::pair<std::string, std::string> basicAuth(std::string_view value);
// The decoded URL path without leading and trailing "/".
Result<std::string> urlPath(std::string_view url);
// The stream path and the track control of a URL path (the control is the
// last segment when it looks like one, else empty).
std::pair<std::string_view, std::string_view> splitControl(std::string_view path);
// The host of "host:port" (without IPv6 brackets), or the whole text.
std::string hostOnly(std::string_view addr);

}  // namespace kelb::media
