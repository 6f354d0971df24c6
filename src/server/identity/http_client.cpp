#include "server/identity/http_client.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kelb::server {

namespace {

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

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool cut = false;
  std::string statusLine;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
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
  }
  return size * n;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(HttpClientSettings s, std::string trust) : s_(std::move(s)), trust_(std::move(trust)) {}

  Result<HttpResult> get(const std::string& url) override { return run(url, nullptr); }
  Result<HttpResult> postForm(const std::string& url,
                              const std::map<std::string, std::string>& fields) override {
    std::string body = formEncode(fields);
    return run(url, &body);
  }

 private:
  Result<HttpResult> run(const std::string& url, const std::string* post) {
    CURL* c = curl_easy_init();
    if (!c) return Fail("http: could not start a request");
    Transfer t;
    t.limit = s_.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s_.timeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kelb-tak");
    if (s_.insecure) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!s_.trustFile.empty()) {
      curl_blob blob{const_cast<char*>(trust_.data()), trust_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_slist* headers = nullptr;
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
      headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
      headers = curl_slist_append(headers, "Accept: application/json");
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return Failf("{} {}: {}", post ? "Post" : "Get", url, detail);
    }
    HttpResult r;
    r.status = code;
    r.statusLine = t.statusLine;
    if (r.statusLine.empty() || r.statusLine.find(' ') == std::string::npos) {
      r.statusLine = fmt::format("{} {}", code, reasonOf(code));
      while (!r.statusLine.empty() && r.statusLine.back() == ' ') r.statusLine.pop_back();
    }
    r.body = std::move(t.body);
    return r;
  }

  HttpClientSettings s_;
  std::string trust_;
};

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
  }
  return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(s, std::move(trust)));
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
  return out;
}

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
