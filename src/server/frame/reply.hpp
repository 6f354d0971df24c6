// The small functions every HTTP handler uses to answer and to read
// requests, so that JSON replies, error bodies, request bodies, client
// addresses, times and file names follow one set of rules.
#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.hpp"
#include "json/codec.hpp"

namespace kelb::server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Request bodies are read up to this many bytes.
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

// Turns the JSON writer's \u003c, \u003e and \u0026 from offset from on
// back into the characters, as replies and stream frames carry them.
void plainMarkup(std::string& json, size_t from = 0);

namespace detail {
// Sets the JSON headers and status; the body is then encoded into w.body().
void beginJSON(HttpResponse& w, int status);
// Turns the writer's \u003c, \u003e and \u0026 back into the characters,
// as replies carry them unescaped; ends the body with a line feed.
void finishJSON(HttpResponse& w, size_t from);
}  // namespace detail

// Status, "Content-Type: application/json", "Cache-Control: no-store" and
// the value as JSON with one line feed. An encoding failure leaves the body
// cut short (the status is already set).
template <typename T>
void writeJSON(HttpResponse& w, int status, const T& value) {
  detail::beginJSON(w, status);
  (void)json::EncodeTo(w.body(), value);
  detail::finishJSON(w, 0);
}

// "text/plain; charset=utf-8", the text unchanged; no cache header.
void writeText(HttpResponse& w, int status, std::string_view text);
// writeText of the error's text; a full disk (ErrNoSpace) as apiError has it.
void writeTextError(HttpResponse& w, int status, const Error& err);
// 200 with an empty body.
void emptyOK(HttpResponse& w);
// "application/xml", the text unchanged.
void writeXML(HttpResponse& w, int status, std::string_view text);
// {"error": message} through writeJSON. An error of a write the disk had
// no room for (ErrNoSpace) is answered 507 with its sentence instead, and
// its cause logged with the route (server/frame/no_space.hpp).
void apiError(HttpResponse& w, int status, const Error& err);
void apiError(HttpResponse& w, int status, std::string_view message);

namespace detail {
Status bodyError(const Error& e);
}  // namespace detail

// Decodes the first JSON value of the body (read up to 4 MiB) over target:
// names matched exactly, then ignoring case; unknown members ignored; absent
// members leave target as it was; anything after the first value ignored.
// Failures read "invalid JSON body: ...".
template <typename T>
Status decodeBody(const HttpRequest& r, T& target, size_t limit = kMaxBodyBytes) {
  std::string_view body = r.body();
  if (body.size() > limit) body = body.substr(0, limit);
  json::Reader reader(body);
  if (auto st = json::DecodeValue(reader, target); !st) return detail::bodyError(st.error());
  return Ok();
}

namespace detail {
Status unknownMember(std::string_view name);
}  // namespace detail

// For a body decodeBody reads into a T: the first member of its object that
// none of T's fields takes (names matched as decodeBody matches them), as
// the error 'unknown member "name"'; Ok when every member is known or the
// body is no object (decodeBody tells what is wrong with it).
template <typename T>
Status knownMembers(const HttpRequest& r, size_t limit = kMaxBodyBytes) {
  std::string_view body = r.body();
  if (body.size() > limit) body = body.substr(0, limit);
  json::Reader reader(body);
  if (reader.Peek() != json::Kind::kObject || !reader.BeginObject()) return Ok();
  std::string scratch;
  for (;;) {
    bool more = false;
    std::string_view name;
    if (!reader.NextMember(more, scratch, name) || !more) return Ok();
    if (json::detail::findField<T>(name) < 0) return detail::unknownMember(name);
    if (!reader.Skip()) return Ok();
  }
}

// The JSON bodies of the TAK handlers are read up to this many bytes.
inline constexpr size_t kJSONBodyLimit = 1 << 20;

// decodeBody through 1 MiB: a body that runs past it is cut there and then
// fails to decode; an empty body is an error.
template <typename T>
Status readJSON(const HttpRequest& r, T& target) {
  return decodeBody(r, target, kJSONBodyLimit);
}

// The client's address behind the proxies trusted: the socket peer (remote
// is "host:port" as the connection reports it) unless it is one of
// trustedProxies (addresses or CIDR blocks); then the rightmost
// X-Forwarded-For entry that is not a trusted proxy itself (each proxy
// appends the peer it saw, so entries to the left of that one are the
// client's own words), else X-Real-Ip. No other client can choose its address.
std::string forwardedClientIP(const HttpRequest& r, std::string_view remote,
                              std::span<const std::string> trustedProxies);
// Whether text is an IP address or a CIDR network, as trustedProxies holds them.
bool isAddressBlock(std::string_view text);
// Whether host (an IP address) is in one of the addresses or networks.
bool inAddressBlocks(std::string_view host, std::span<const std::string> blocks);

// 2024-05-01T12:30:05.042Z in UTC, milliseconds truncated; the epoch (the
// program's zero time) gives "".
std::string isoTime(std::chrono::system_clock::time_point t);

// RFC 3339 text with the fraction of a second, in UTC; the zero time_point
// is written as the zero time (0001-01-01T00:00:00Z).
std::string RFC3339Time(std::chrono::system_clock::time_point t);
// The same in the server's local time zone, with its numeric offset.
std::string RFC3339Local(std::chrono::system_clock::time_point t);

// The first value of query parameter name, lower-cased, is "true", "1" or "yes".
bool boolParam(const HttpRequest& r, std::string_view name);
// The first value of query parameter name, percent-decoded; "" when absent.
std::string queryParam(std::string_view target, std::string_view name);

// XML text of printable ASCII only: markup characters as entities, other
// control characters dropped, everything above "~" as a numeric reference.
std::string xmlEscapeASCII(std::string_view text);
// The same, appended to out.
void appendXMLEscapeASCII(std::string& out, std::string_view text);

// A name that any common file system accepts: at most 200 bytes (cut at a
// character boundary), "file" when nothing usable is left.
std::string safeFileName(std::string_view text);

// A file name without its extension: the text before the last "." that
// follows the last "/" or "\"; a name without one stays whole.
std::string_view nameWithoutExtension(std::string_view name);

// Comma-separated pieces, trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view text);

// The first text that is not empty (no trimming), or "".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
template <typename... S>
std::string firstNonEmpty(const S&... texts) {
  return firstNonEmpty({std::string_view(texts)...});
}

}  // namespace kelb::server
