/*
 * Performs HTTP requests through libcurl and turns each answer into an HttpResult. NewCurlClient
 * loads the trust settings and returns a client whose get, postForm, send and download all end in
 * run. That method sets up a fresh libcurl handle, performs the transfer and releases the handle;
 * meanwhile onHeader and onBody fill one Transfer, the state they share with run. An HTTP status
 * such as 404 is an ordinary result, a reply cut at its limit is a result with truncated set, and
 * a transport failure is an error. The escaping functions at the end build form bodies.
 */
#include "server/identity/http_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <strings.h>

#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kelb::server {

namespace {

// curl_global_init has to finish before other threads use libcurl, and call_once makes concurrent
// first callers wait for it. NewCurlClient calls this before it builds a client.
void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view reasonOf(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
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
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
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

// State of one transfer. With file null the body gathers in memory up to limit; with file set,
// fileLimit applies instead. cut and writeFailed record why a callback stopped the transfer, since
// libcurl reports CURLE_WRITE_ERROR for both.
struct Transfer {
  std::string body;
  size_t limit = 0;
  bool cut = false;
  // A download writes here instead of `body`, at most `fileLimit` bytes.
  std::FILE* file = nullptr;
  uint64_t fileLimit = 0;
  uint64_t written = 0;
  bool writeFailed = false;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
};

// libcurl calls this for each piece of the body. Returning a number other than the piece's length
// stops the transfer with CURLE_WRITE_ERROR, so 0 is the stop signal and the flag set before it
// gives the reason.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->file) {
    // written never exceeds fileLimit, so the subtraction cannot wrap. A piece that would cross
    // the limit is not written even in part: with a limit of 100 and 90 written, 20 more bytes
    // leave the file at 90.
    if (len > t->fileLimit - t->written) {
      t->cut = true;
      return 0;
    }
    if (std::fwrite(data, 1, len, t->file) != len) {
      t->writeFailed = true;
      return 0;
    }
    t->written += len;
    return len;
  }
  // In memory the part that still fits is kept: with limit 10 and 8 bytes stored, a piece of 5
  // adds 2 and ends the transfer.
  if (t->body.size() + len > t->limit) {
    t->body.append(data, t->limit - t->body.size());
    t->cut = true;
    return 0;  // ends the transfer: the rest is not read
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    t->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    // A redirect or an authentication round came first: only the last counts.
    t->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over. Fields after the first
  // 200 are dropped, which bounds the list's length.
  if (colon != std::string_view::npos && t->headers.size() < 200) {
    std::string name(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->headers.emplace_back(std::move(name), std::string(v));
  }
  return size * n;
}

// Holds only the settings and the trust text, which no method changes. Each request has its own
// libcurl handle and Transfer, so no connection is reused between requests.
class CurlClient final : public HttpClient {
 public:
  CurlClient(HttpClientSettings s, std::string trust) : s_(std::move(s)), trust_(std::move(trust)) {}

  Result<HttpResult> get(const std::string& url) override {
    OutgoingRequest r;
    r.url = url;
    return run(r);
  }
  Result<HttpResult> postForm(const std::string& url,
                              const std::map<std::string, std::string>& fields) override {
    OutgoingRequest r;
    r.method = "POST";
    r.url = url;
    r.body = formEncode(fields);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    return run(r);
  }
  Result<HttpResult> send(const OutgoingRequest& r) override { return run(r); }

  // Runs the request with a Transfer that points at the file, then decides from its flags and the
  // status whether the file stays.
  Result<HttpResult> download(const OutgoingRequest& r, const std::string& file, uint64_t maxBytes) override {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Failf("{}: {}", file, std::strerror(errno));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
      ::close(fd);
      std::remove(file.c_str());
      return Failf("{}: {}", file, std::strerror(errno));
    }
    Transfer t;
    t.file = f;
    t.fileLimit = maxBytes;
    auto res = run(r, &t);
    // Closing flushes the buffered end of the file, so a full disk may show up only here. It must
    // also precede reading the file back below.
    bool closed = std::fclose(f) == 0;
    if (res && !t.writeFailed && !closed) t.writeFailed = true;
    bool keep = res && !t.cut && !t.writeFailed && res->status >= 200 && res->status < 300;
    if (res && t.writeFailed) {
      std::remove(file.c_str());
      return Failf("{}: the download could not be written", file);
    }
    if (res && !keep && !t.cut) {
      // The error page went to the file: keep its start for the caller.
      std::ifstream in(file, std::ios::binary);
      std::string head(4096, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<size_t>(in.gcount()));
      res->body = std::move(head);
    }
    if (!keep) std::remove(file.c_str());
    if (res) res->bytes = keep ? t.written : 0;
    return res;
  }

 private:
  // A non-zero return makes libcurl abort, which run reports as a transport error. It is installed
  // only when cancelled holds a function, because calling an empty std::function throws.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* r = static_cast<const OutgoingRequest*>(user);
    return r->cancelled() ? 1 : 0;
  }

  Result<HttpResult> run(const OutgoingRequest& req, Transfer* sink = nullptr) {
    CURL* c = curl_easy_init();
    if (!c) return Fail("http: could not start a request");
    Transfer own;
    Transfer& t = sink ? *sink : own;
    t.limit = req.maxBody ? req.maxBody : s_.maxBody;
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s_.timeout);
    // A request can shorten the client's timeout but not lengthen it: with a client limit of 15 s,
    // 5000 ms is used as given and 60000 ms becomes 15000.
    if (req.timeout.count() > 0 && req.timeout < timeout) timeout = req.timeout;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
    if (t.file) {
      // An announced length over the limit is refused before any byte.
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.fileLimit));
    }
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_USERAGENT, req.userAgent.empty() ? "kelb-tak" : req.userAgent.c_str());
    if (!req.user.empty() || !req.password.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPAUTH,
                       static_cast<long>(req.ntlm ? CURLAUTH_BASIC | CURLAUTH_NTLM : CURLAUTH_BASIC));
      // Credentials never follow a redirect to another host.
      curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    } else if (!req.bearer.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
      curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, req.bearer.c_str());
    }
    if (req.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (req.cancelled) {
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    // The first matching case wins: insecure makes a trust file irrelevant, and SSL_CERT_FILE
    // counts only for a download without a trust file. If none applies, libcurl's default roots
    // stay in use.
    if (s_.insecure) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!s_.trustFile.empty()) {
      curl_blob blob{const_cast<char*>(trust_.data()), trust_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    } else if (const char* env = t.file ? std::getenv("SSL_CERT_FILE") : nullptr; env && *env) {
      curl_easy_setopt(c, CURLOPT_CAINFO, env);
    }
    bool withBody = req.method != "GET" && req.method != "HEAD";
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    bool typed = false;
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) {
      if (k.size() == 12 && strncasecmp(k.c_str(), "Content-Type", 12) == 0) typed = true;
      headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    }
    if (withBody) {
      // CURLOPT_POSTFIELDS keeps the pointer without copying, so req.body must stay unchanged
      // until the transfer ends. The explicit size lets a body contain zero bytes. Other methods,
      // such as PUT, use the same setup with the verb replaced.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // libcurl would add a form Content-Type of its own and wait for a
      // "100 Continue" before larger bodies.
      if (!typed) headers = curl_slist_append(headers, "Content-Type:");
      headers = curl_slist_append(headers, "Expect:");
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // libcurl can refuse an announced length before onBody runs, so the flag has to be set here.
    if (rc == CURLE_FILESIZE_EXCEEDED) t.cut = true;
    bool limited = (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED) && t.cut;
    // A stop at the limit counts as a result. A failed file write also passes, so that download
    // can report it with the file's name; other failures become the error below.
    if (rc != CURLE_OK && !limited && !(rc == CURLE_WRITE_ERROR && t.writeFailed)) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      std::string verb = req.method;
      for (size_t i = 1; i < verb.size(); ++i)
        verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
      return Failf("{} {}: {}", verb, req.label.empty() ? req.url : req.label, detail);
    }
    HttpResult r;
    r.status = code;
    r.statusLine = t.statusLine;
    // A status line of just "200" has no space and is rebuilt as "200 OK". Code 418 is not known
    // to reasonOf, so the trailing space is removed and "418" remains.
    if (r.statusLine.empty() || r.statusLine.find(' ') == std::string::npos) {
      r.statusLine = fmt::format("{} {}", code, reasonOf(code));
      while (!r.statusLine.empty() && r.statusLine.back() == ' ') r.statusLine.pop_back();
    }
    r.body = std::move(t.body);
    r.truncated = t.cut;
    r.headers = std::move(t.headers);
    return r;
  }

  HttpClientSettings s_;
  std::string trust_;
};

}  // namespace

// Comparing the lengths first keeps "content" from matching "content-type". The copy of name
// supplies the closing zero byte that a string_view need not have.
std::string HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.c_str(), std::string(name).c_str(), k.size()) == 0) return v;
  }
  return {};
}

namespace {

// The bundle libcurl verifies against by default.
std::string systemRoots() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::string path = v && v->cainfo ? v->cainfo : "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::shared_ptr<HttpClient>> NewCurlClient(const HttpClientSettings& s) {
  curlInitOnce();
  std::string trust;
  if (!s.trustFile.empty()) {
    std::ifstream in(s.trustFile, std::ios::binary);
    if (!in) return Failf("the trust file {} cannot be read", s.trustFile);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Failf("the trust file {} cannot be read", s.trustFile);
    trust = ss.str();
    // The newline keeps the last line of one PEM bundle apart from the first line of the next.
    if (s.addSystemRoots) trust = systemRoots() + "\n" + trust;
  }
  return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(s, std::move(trust)));
}

// Works byte by byte, so a character of several UTF-8 bytes gives several escapes: "é" becomes
// "%C3%A9", and "a b&c" becomes "a+b%26c".
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string queryEscape(std::string_view s) {
  std::string out;
  appendQueryEscaped(out, s);
  return out;
}

// Escaping keeps a "&" or "=" inside a value from being read as a separator: b = "2 3" and a =
// "1=1" give "a=1%3D1&b=2+3".
std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

}  // namespace kelb::server
