// Outgoing HTTP for the identity features (the outside provider's discovery,
// keys and token endpoint), through libcurl. Every call blocks: callers run on
// the blocking pool, never on a network thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::server {

struct HttpResult {
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;        // at most the call's limit
};

struct HttpClientSettings {
  // PEM certificate authorities trusted for TLS; empty: the system's roots.
  std::string trustFile;
  bool insecure = false;  // no TLS certificate check
  std::chrono::seconds timeout{15};
  size_t maxBody = 1 << 20;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResult> get(const std::string& url) = 0;
  // An URL-encoded form.
  virtual Result<HttpResult> postForm(const std::string& url,
                                      const std::map<std::string, std::string>& fields) = 0;
};

// A libcurl client: TLS 1.2 at least, proxies from the environment, only http
// and https. A trust file that cannot be read is an error, never a silent
// fallback to the system's roots.
Result<std::shared_ptr<HttpClient>> NewCurlClient(const HttpClientSettings& s);

// "key=value&..." with keys in ascending order, spaces as "+".
std::string formEncode(const std::map<std::string, std::string>& fields);
std::string queryEscape(std::string_view s);

}  // namespace kelb::server
