#include "server/http/no_space_http.hpp"

#include <cstring>

#include <fmt/format.h>

#include "server/http/request.hpp"
#include "server/http/router.hpp"

namespace kelb::server {

std::string routeOf(std::string_view method, const Pattern* pattern, std::string_view target) {
  if (pattern && !pattern->text().empty()) {
    const std::string& p = pattern->text();
    return p.starts_with('/') ? fmt::format("{} {}", method, p) : p;
  }
  return fmt::format("{} {}", method, target.substr(0, target.find('?')));
}

NoSpaceWatch watchNoSpace(NoSpaceLog& said, const Request& r, const Logger& log) {
  return NoSpaceWatch(said, log, [&r] {
    if (r.pattern.empty() || r.pattern.starts_with('/'))
      return fmt::format("{} {}", std::string_view(r.method_string()),
                         r.pattern.empty() ? r.path() : r.pattern);
    return r.pattern;
  });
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
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text = fmt::format("http: writing a request body: {}", reason);
  return spoolRefusal(said, log, route,
                      IsNoSpaceErrno(err) ? Error(std::move(text), ErrNoSpace) : Error(std::move(text)));
}

}  // namespace kelb::server
