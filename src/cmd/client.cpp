/*
 * Gives commands one way to send API requests, whether the server object lives in this process or
 * runs elsewhere and is reached over HTTP. openClient tries to start the server in process first
 * and turns to remoteClient when the data directory is already in use; Client::Do then picks the
 * route by whether local is set. call adds JSON and error handling on top of Do, and withClient
 * wraps opening, use and closing around a command's function. While root works on another owner's
 * folder, the effective identity of the whole process is changed, and close must run to restore
 * it.
 */
#include "cmd/client.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cmd/manage.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// An unlisted status gives an empty phrase, so apiError can end up with an empty message when the
// body is of no use either.
std::string_view reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// A wildcard address is for listening, not for connecting, so it becomes the loopback address.
// Brackets are stripped because hostPort adds them itself: "[::1]" becomes "::1" here and
// "[::1]:8080" there.
std::string localHost(const std::string& bind) {
  if (bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "[::]") return "127.0.0.1";
  std::string h = bind;
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  return h;
}

// A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
// the port's.
std::string hostPort(const std::string& host, int64_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// libcurl takes any count other than the one it passed as a failure and aborts the transfer, so
// the full size is returned.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Called once for each header line. The status line, such as "HTTP/1.1 200 OK", has no colon and
// is skipped. The split is at the first colon, so values may contain more; a repeated name keeps
// its last value.
size_t collectHeader(char* p, size_t size, size_t n, void* out) {
  std::string_view line(p, size * n);
  auto c = line.find(':');
  if (c != std::string_view::npos) {
    (*static_cast<std::map<std::string, std::string>*>(out))[std::string(line.substr(0, c))] =
        trim(line.substr(c + 1));
  }
  return size * n;
}

}  // namespace

Error apiError(int status, std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string() && !e->as_string().empty()) {
      return Error(std::string(e->as_string()));
    }
  }
  std::string t = trim(body);
  if (!t.empty() && t.size() <= 300) return Error(t);
  return Error(std::string(reason(status)));
}

Client::~Client() {
  close();
}

namespace {

// The effective identity of the folder's owner (group first, while root may
// still change it); false when it stays root.
bool becomeOwner(const std::string& dir) {
  struct stat st {};
  // False also covers a caller that is not root and a folder that cannot be examined; in these
  // cases no identity has changed and there is nothing to undo.
  if (::geteuid() != 0 || ::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return false;
  if (::setegid(st.st_gid) != 0) return false;
  // On failure the group, already changed above, is set back, so that false means the process is
  // as it was before.
  if (::seteuid(st.st_uid) != 0) {
    (void)::setegid(0);
    return false;
  }
  return true;
}

// The reverse order of becomeOwner: the user goes first, because setting the group back to 0 needs
// root's rights. This works because just the effective ids were changed and the real user is still
// root.
void becomeRoot() {
  (void)::seteuid(0);
  (void)::setegid(0);
}

}  // namespace

// The server is stopped and destroyed before root returns, so files it writes on the way out still
// belong to the folder's owner. A second call finds nothing left to do, which lets the destructor
// follow an explicit close.
void Client::close() {
  if (local) local->Stop();
  local.reset();
  if (asOwner) becomeRoot();
  asOwner = false;
}

namespace {

struct sinkTarget {
  const std::function<Status(std::string_view)>* sink;
  Status st = Ok();
};

// Returning 0 makes libcurl abort the transfer. The sink's own error stays in st, so Do can report
// it instead of libcurl's general write error.
size_t toSink(char* p, size_t size, size_t n, void* out) {
  auto* t = static_cast<sinkTarget*>(out);
  if (!t->st) return 0;
  t->st = (*t->sink)(std::string_view(p, size * n));
  return t->st ? size * n : 0;
}

}  // namespace

Result<Reply> Client::Do(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                         const std::function<Status(std::string_view)>& sink, bool secure) {
  if (local) {
    auto r = local->LocalRequest(method, path, body.value_or(""), sink);
    if (r.cut) return Failf("{} {}: the answer broke off", method, path);
    Reply out;
    out.status = r.status;
    out.body = std::move(r.body);
    for (auto& [k, v] : r.header) out.header[k] = v;
    return out;
  }
  CURL* h = curl_easy_init();
  if (!h) return Fail("cannot make an HTTP request");
  // secure is a preference: without a tlsBase the request goes to base, which is either already
  // HTTPS or the sole address there is.
  std::string url = (secure && !tlsBase.empty() ? tlsBase : base) + std::string(path);
  Reply out;
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + token).c_str());
  if (body) hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  std::string m(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (body) {
    // libcurl does not copy the body, so it must stay alive until the transfer is done. The size
    // is set explicitly because a string_view need not end in a null byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  sinkTarget target{&sink};
  if (sink) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, toSink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.header);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  // Checked before rc: a sink that refused data also makes the transfer fail, and its error names
  // the real cause. The handle and header list are freed by now, so no return below leaks them.
  if (!target.st) return std::unexpected(target.st.error());
  if (rc != CURLE_OK) return Failf("{} {}: {}", m, url, curl_easy_strerror(rc));
  out.status = static_cast<int>(status);
  return out;
}

Status Client::call(std::string_view method, std::string_view path, const boost::json::value* send,
                    boost::json::value* fill) {
  // Holds the serialized text for the whole of Do, which gets just a view of it. Without send
  // there is no body and no Content-Type header.
  std::optional<std::string> body;
  if (send) body = boost::json::serialize(*send);
  auto r = Do(method, path, body ? std::optional<std::string_view>(*body) : std::nullopt);
  if (!r) return std::unexpected(r.error());
  // A redirect is no answer of the API (a path the server cleans, such as
  // one segment "..", is redirected): it must not read as success.
  if (r->status >= 300) return std::unexpected(apiError(r->status, r->body));
  if (fill) {
    boost::system::error_code ec;
    *fill = boost::json::parse(r->body, ec);
    if (ec) return Failf("bad JSON reply: {}", ec.message());
  }
  return Ok();
}

// Reads the token and the configuration from the data directory, so the caller needs read access
// to both.
Result<std::unique_ptr<Client>> remoteClient(const std::string& dataDir) {
  std::ifstream in(fs::path(dataDir) / "control.token");
  if (!in) return Failf("open {}: {}", (fs::path(dataDir) / "control.token").string(), std::strerror(errno));
  std::string tok((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto cfg = server::LoadConfig(dataDir);
  if (!cfg) return std::unexpected(cfg.error());
  auto c = std::make_unique<Client>();
  c->dataDir = dataDir;
  c->token = trim(tok);
  std::string host = localHost(cfg->bind);
  // The enrollment port is preferred over the https port. With http 8080, enroll 0 and https 8443,
  // base uses 8080 and tlsBase 8443; with http 0, base itself is the HTTPS address and tlsBase
  // stays empty.
  const int64_t tlsPort = cfg->ports.enroll > 0 ? cfg->ports.enroll : cfg->ports.https;
  if (tlsPort > 0) c->caFile = (fs::path(dataDir) / "certs" / "ca.pem").string();
  if (cfg->ports.http > 0) {
    c->base = "http://" + hostPort(host, cfg->ports.http);
    if (tlsPort > 0) c->tlsBase = "https://" + hostPort(host, tlsPort);
  } else {
    if (tlsPort <= 0)
      return Fail("all web ports are disabled in config.json; stop the server to manage it offline");
    c->base = "https://" + hostPort(host, tlsPort);
  }
  // A trial request, so that a server that is not answering yet or rejects the token shows up here
  // and not in the middle of a command. openClient relies on this failure to try again.
  auto r = c->Do("GET", "/api/me", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) {
    return Failf("server refused the local control token: {}", apiError(r->status, r->body).message());
  }
  return c;
}

Result<std::unique_ptr<Client>> openClient(const std::string& dataDir) {
  std::error_code ec;
  if (!fs::exists(fs::path(dataDir) / "config.json", ec)) {
    if (ec) return Failf("{}: {}", (fs::path(dataDir) / "config.json").string(), ec.message());
    return Failf(
        "no KELB TAK data in {} yet; run 'kelb-tak setup' (or 'kelb-tak run') first, or pass --data DIR",
        dataDir);
  }
  // Gives a server that is still starting or stopping time to settle. Both routes are tried anew
  // in each round, so if the other server has gone meanwhile, the next round opens the directory
  // in process.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Must come before the server is made, since New may already create files in the folder.
    const bool owner = becomeOwner(dataDir);
    auto s = server::Server::New(dataDir, {}, Version());
    if (s) {
      auto c = std::make_unique<Client>();
      c->dataDir = dataDir;
      c->local = std::move(*s);
      c->asOwner = owner;
      return c;
    }
    // Root is needed again before the next round, where becomeOwner changes nothing unless the
    // effective user is root.
    if (owner) becomeRoot();
    if (!server::IsAlreadyRunning(s.error())) return std::unexpected(s.error());
    auto r = remoteClient(dataDir);
    if (r) return r;
    // Tested after an attempt, so there is at least one. The total can pass 20 seconds, because a
    // request under way is not cut short.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(r.error().Wrap("the server is running but did not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int64_t intOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  // A fraction is dropped toward zero: 8080.9 gives 8080.
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

std::string textOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool boolOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

Status withClient(const Args& a, const std::function<Status(Client&)>& fn) {
  auto c = openClient(manageDataDir(a));
  if (!c) return std::unexpected(c.error());
  // The status is kept while the client is closed, so the in-process server has stopped by the
  // time the caller sees the result, whether fn succeeded or not.
  Status st = fn(**c);
  (*c)->close();
  return st;
}

}  // namespace kelb::cmd
