#include "server/http/weblog.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "server/http/auth.hpp"
#include "server/frame/log.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

bool secretParam(std::string_view key) {
  auto k = unescapeQuery(key).value_or(std::string(key));
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k == "token" || k == "access_token" || k == "password" || k == "refresh_token" ||
         k == "client_secret";
}

// The escaped value with the user information of a URL in it (a camera's
// "rtsp://user:password@host/") replaced; none when it carries none.
std::optional<std::string> withoutUserInfo(std::string_view escaped) {
  auto v = unescapeQuery(escaped);
  if (!v) return std::nullopt;
  const size_t scheme = v->find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const size_t host = scheme + 3;
  const size_t end = std::min(v->find_first_of("/?#", host), v->size());
  const size_t at = std::string_view(*v).substr(host, end - host).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return escapeQuery(v->substr(0, host) + "REDACTED" + v->substr(host + at));
}

std::string nowText() {
  auto t = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(t)),
                     ms);
}

void pair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line.push_back(' ');
  line.append(key);
  line.push_back('=');
  line += quoteValue(value);
}

}  // namespace

std::string maskedTarget(const Request& r) {
  std::string_view q = r.rawQuery();
  std::string out(r.path());
  if (q.empty()) return out;
  out.push_back('?');
  bool first = true;
  while (true) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    if (secretParam(part.substr(0, eq))) {
      out.append(part.substr(0, eq));
      out += "=REDACTED";
    } else if (auto clean = eq == std::string_view::npos ? std::nullopt : withoutUserInfo(part.substr(eq + 1))) {
      out.append(part.substr(0, eq + 1));
      out += *clean;
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

WebLogs::WebLogs() = default;
WebLogs::~WebLogs() {
  close();
}

void WebLogs::open(const std::string& dataDir) {
  if (dataDir.empty()) return;
  std::lock_guard lk(mu_);
  if (!access_) access_ = std::make_shared<LogBuffer>(dataDir + "/logs/access.log");
  if (!audit_) audit_ = std::make_shared<LogBuffer>(dataDir + "/logs/audit.log");
}

void WebLogs::close() {
  std::shared_ptr<LogBuffer> a, b;
  {
    std::lock_guard lk(mu_);
    a = std::move(access_);
    b = std::move(audit_);
  }
  if (a) (void)a->Close();
  if (b) (void)b->Close();
}

void WebLogs::access(const Request& r, const Response& w, std::chrono::steady_clock::duration took) {
  std::shared_ptr<LogBuffer> f;
  {
    std::lock_guard lk(mu_);
    f = access_;
  }
  if (!f) return;
  std::string line;
  pair(line, "time", nowText());
  pair(line, "remote", requestIP(r, r.remote));
  pair(line, "user", r.identity ? std::string_view(r.identity->Name) : std::string_view("-"));
  // A request whose first line could not be read has neither.
  pair(line, "method",
       r.method_string().empty() ? std::string_view("-") : std::string_view(r.method_string()));
  pair(line, "uri", r.target().empty() ? std::string("-") : maskedTarget(r));
  pair(line, "status", std::to_string(w.result_int()));
  pair(line, "bytes", std::to_string(w.body().size()));
  pair(line, "ms", fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(took).count()));
  pair(line, "listener", r.listener);
  std::string_view authz = r.header("Authorization");
  if (!authz.empty()) {
    std::string_view scheme = authz.substr(0, authz.find(' '));
    pair(line, "auth", fmt::format("{} REDACTED", scheme));
  }
  pair(line, "ua", r.header("User-Agent"));
  line.push_back('\n');
  f->Write(line);
}

void WebLogs::audit(const Request& r, const Response& w) {
  std::shared_ptr<LogBuffer> f;
  {
    std::lock_guard lk(mu_);
    f = audit_;
  }
  if (!f) return;
  std::string line;
  pair(line, "time", nowText());
  pair(line, "user", r.identity ? std::string_view(r.identity->Name) : std::string_view("-"));
  pair(line, "via", r.identity ? std::string_view(r.identity->Via) : std::string_view("-"));
  pair(line, "remote", requestIP(r, r.remote));
  pair(line, "method", r.method_string());
  pair(line, "uri", maskedTarget(r));
  pair(line, "status", std::to_string(w.result_int()));
  line.push_back('\n');
  f->Write(line);
}

}  // namespace kelb::server
