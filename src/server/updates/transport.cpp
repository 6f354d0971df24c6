/*
 * Builds the two callbacks, get and download, through which the update package reaches the
 * network. Both share one HTTP client: get returns the body in memory, while download writes it to
 * a file and reports the byte count instead. The lambdas own the client jointly, so it lives as
 * long as a copy of either callback does. When no client can be made, the returned transport
 * answers each call with that error, so callers meet the failure where they already handle a
 * failed request.
 */
#include "server/updates/transport.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "server/identity/http_client.hpp"

namespace kelb::server {

namespace {

OutgoingRequest updateRequest(const std::string& url, const std::function<bool()>& cancelled) {
  OutgoingRequest r;
  r.url = url;
  r.userAgent = std::string(update::kUserAgent);
  r.cancelled = cancelled;
  // A plain http base is only ever a mirror on this machine (CheckBase).
  r.httpsOnly = ascii::Lower(url.substr(0, 8)) == "https://";
  return r;
}

}  // namespace

update::Transport updateTransport(std::chrono::seconds limit, std::function<bool()> cancelled) {
  HttpClientSettings s;
  s.timeout = limit;
  // The client's own body limit; get also sets the caller's maxBody on each request.
  s.maxBody = update::kMaxSumsBytes;
  // An empty variable counts as unset and leaves trustFile alone.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) s.trustFile = bundle;
  auto made = NewCurlClient(s);
  update::Transport t;
  if (!made) {
    Error e = made.error();
    t.get = [e](const std::string&, size_t) -> Result<update::Fetched> { return std::unexpected(e); };
    t.download = [e](const std::string&, const std::string&, uint64_t) -> Result<update::Fetched> {
      return std::unexpected(e);
    };
    return t;
  }
  std::shared_ptr<HttpClient> c = *made;
  t.get = [c, cancelled](const std::string& url, size_t maxBody) -> Result<update::Fetched> {
    OutgoingRequest r = updateRequest(url, cancelled);
    r.maxBody = maxBody;
    auto got = c->send(r);
    if (!got) return std::unexpected(got.error());
    update::Fetched f;
    f.status = got->status;
    f.body = std::move(got->body);
    f.truncated = got->truncated;
    f.lastModified = got->header("last-modified");
    return f;
  };
  t.download = [c, cancelled](const std::string& url, const std::string& file,
                              uint64_t maxBytes) -> Result<update::Fetched> {
    auto got = c->download(updateRequest(url, cancelled), file, maxBytes);
    if (!got) return std::unexpected(got.error());
    update::Fetched f;
    f.status = got->status;
    f.truncated = got->truncated;
    f.bytes = got->bytes;
    f.lastModified = got->header("last-modified");
    return f;
  };
  return t;
}

}  // namespace kelb::server
