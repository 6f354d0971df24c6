/*
 * Makes a full disk or an exhausted quota look the same to clients whichever way it surfaces:
 * status 507 with one fixed sentence, and a log entry that carries the request's route. A handler
 * runs under a watch; an answer in which it repeated the system's own text is rewritten while that
 * watch still stands. A body that fails to spool takes a shorter way, straight to the log with a
 * route the caller has worked out.
 */
#include "server/http/no_space_http.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "server/frame/reply.hpp"
#include "server/http/request.hpp"
#include "server/http/router.hpp"

namespace kelb::server {

namespace {

// A pattern that names its method already ("POST /api/users") stands alone.
std::string routeText(std::string_view method, std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return fmt::format("{} {}", method, path);
  return pattern.starts_with('/') ? fmt::format("{} {}", method, pattern) : std::string(pattern);
}

}  // namespace

std::string routeOf(std::string_view method, const Pattern* pattern, std::string_view target) {
  return routeText(method, pattern ? std::string_view(pattern->text()) : std::string_view(),
                   target.substr(0, target.find('?')));
}

NoSpaceWatch watchNoSpace(NoSpaceLog& said, const Request& r, const Logger& log) {
  // The callback holds r by reference and builds the route when it is called, so the request must
  // outlive the watch.
  return NoSpaceWatch(said, log,
                      [&r] { return routeText(std::string_view(r.method_string()), r.pattern, r.path()); });
}

namespace {

// What strerror says of ENOSPC and EDQUOT, in the case the store writes it.
constexpr std::string_view kNoSpaceTexts[] = {"no space left on device", "disk quota exceeded"};
// A refusal's body is looked at up to here: the texts sit in short messages.
constexpr size_t kNoSpaceLook = 4096;

bool tellsNoSpace(std::string_view body) {
  // Cutting before lowering bounds the copy; a text that straddles the 4096th byte is not found.
  std::string lower(body.substr(0, kNoSpaceLook));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view t : kNoSpaceTexts) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void mendNoSpaceAnswer(Response& w) {
  const unsigned status = w.result_int();
  if (status < 400 || status == 507 || w.file || !tellsNoSpace(w.body())) return;
  // The cause is copied out of the body here, before the reply below overwrites it.
  noteNoSpace(Error(std::string(w.body().substr(0, kNoSpaceLook)), ErrNoSpace));
  const bool json = w[boost::beast::http::field::content_type].starts_with("application/json");
  w.erase(boost::beast::http::field::content_disposition);
  if (json) {
    apiError(w, 507, ErrNoSpace.text);
  } else {
    writeText(w, 507, ErrNoSpace.text);
  }
}

SpoolRefusal spoolRefusal(NoSpaceLog& said, const Logger& log, const std::string& route, const Error& e) {
  if (isNoSpace(e)) {
    said.Refused(log, route, e);
    return {507, ErrNoSpace.text};
  }
  log.Error("http request body not spooled", {{"route", route}, {"err", e}});
  return {500, "internal error"};
}

SpoolRefusal spoolWriteRefusal(NoSpaceLog& said, const Logger& log, const std::string& route, int err) {
  std::string text = fmt::format("http: writing a request body: {}", ErrnoText(err));
  // The ErrNoSpace cause is what lets spoolRefusal tell a full disk from another write error, and
  // so choose 507 over 500.
  return spoolRefusal(said, log, route,
                      IsNoSpaceErrno(err) ? Error(std::move(text), ErrNoSpace) : Error(std::move(text)));
}

}  // namespace kelb::server
