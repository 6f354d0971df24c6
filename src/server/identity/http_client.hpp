// Outgoing HTTP for the identity features (the outside provider's discovery,
// keys and token endpoint), through libcurl. Every call blocks: callers run on
// the blocking pool, never on a network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::server {

struct HttpResult {
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;        // at most the call's limit
  bool truncated = false;  // the body was longer than the limit and cut there
  uint64_t bytes = 0;      // bytes written by a download (`HttpClient::download`)
  // Header fields of the last response, names in lower case, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header field (any letter case); empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpClientSettings {
  // PEM certificate authorities trusted for TLS; empty: the system's roots.
  std::string trustFile;
  bool insecure = false;  // no TLS certificate check
  // The trust file is added to the system's roots instead of replacing them.
  bool addSystemRoots = false;
  std::chrono::seconds timeout{15};
  size_t maxBody = 1 << 20;
};

// A request of any method. Header fields go out as given (a "Host" field
// replaces the one libcurl would write); a body is sent for every method but
// GET and HEAD, without a Content-Type unless the fields name one.
struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t maxBody = 0;                    // reply bytes kept; 0: the client's limit
  std::chrono::milliseconds timeout{0};  // shorter than the client's limit; 0: that limit
  bool noProxy = false;                  // no proxy, whatever the environment says
  bool followRedirects = true;           // up to five, http and https only
  bool httpsOnly = false;                // the URL and every redirect must be https
  std::function<bool()> cancelled;       // asked while the request runs: true ends it
  std::string userAgent;                 // empty: "kelb-tak"
  // Credentials handed to libcurl's own authentication, which never sends
  // them on to another host after a redirect: Basic with a user name (NTLM
  // instead with ntlm set, the scheme learnt from the server's challenge),
  // else Bearer with a token.
  std::string user, password, bearer;
  bool ntlm = false;
  // What a transport error names instead of the URL (whose user part or
  // query may hold a secret); empty: the URL.
  std::string label;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResult> get(const std::string& url) = 0;
  // An URL-encoded form.
  virtual Result<HttpResult> postForm(const std::string& url,
                                      const std::map<std::string, std::string>& fields) = 0;
  virtual Result<HttpResult> send(const OutgoingRequest& r) {
    return Fail("http: requests of any method are not supported");
  }
  // Sends `r` and writes the answer's body straight into `file` (created or
  // truncated, mode 0600) as it arrives, counting it: a body of more than
  // `maxBytes` ends the transfer there with `truncated` set. The file is
  // kept only for a complete 2xx answer (`bytes` holds its size); otherwise
  // it is removed and `body` holds the first 4 KiB of the answer. A
  // transport error removes the file too. Without a trust file of its own
  // the client trusts the bundle named by SSL_CERT_FILE when that is set.
  virtual Result<HttpResult> download(const OutgoingRequest& r, const std::string& file, uint64_t maxBytes) {
    return Fail("http: downloads are not supported");
  }
};

// A libcurl client: TLS 1.2 at least, proxies from the environment, only http
// and https. A trust file that cannot be read is an error, never a silent
// fallback to the system's roots.
Result<std::shared_ptr<HttpClient>> NewCurlClient(const HttpClientSettings& s);

// "key=value&..." with keys in ascending order, spaces as "+".
std::string formEncode(const std::map<std::string, std::string>& fields);
std::string queryEscape(std::string_view s);
void appendQueryEscaped(std::string& out, std::string_view s);

}  // namespace kelb::server
