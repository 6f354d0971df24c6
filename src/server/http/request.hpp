// What a handler of the route table sees: the request with the context the
// frame adds to it (listener, remote address, TLS, path values, identity), and
// the response it fills. Both are Beast messages, so every helper written for
// Beast's request and response types takes them as they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/identity/identity.hpp"
#include "server/identity/session.hpp"

struct x509_st;

namespace kelb::server {

class Stream;
class ContentFile;
struct FileReply;

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Access levels of the route table.
enum class Access : int { Public = 0, Client = 1, User = 2, Admin = 3 };

class Request : public BeastRequest {
 public:
  Request() = default;
  explicit Request(BeastRequest&& m) : BeastRequest(std::move(m)) {}

  // Set by the listener that accepted the connection.
  std::string remote;    // "ip:port", as a peer address is written ("[::1]:5000" for IPv6)
  std::string listener;  // "http", "https", "enroll", "api" ...; empty when untagged
  bool tls = false;
  // Whether the connection can be handed over (Response::takeover): set by
  // the frame for a request read from one of its listeners; false for a
  // request served in process, whatever listener it is tagged with.
  bool upgradable = false;
  // The client certificate, set only when the TLS layer verified it.
  std::shared_ptr<x509_st> peerCert;
  // The trustedProxies setting in force (requestIP); null: none.
  std::shared_ptr<const std::vector<std::string>> trustedProxies;

  // Set by the router: the matched pattern and its path values.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> params;

  // Set by the route guard.
  IdentityPtr identity;
  std::shared_ptr<const Session> session;

  // The body of a route with streamBody, spooled to a file (body() is then
  // empty); read either through bodySource (server/http/body.hpp).
  std::shared_ptr<const ContentFile> bodyFile;

  // The escaped path and the raw query of the request target (an absolute-form
  // target gives its path and query too).
  std::string_view path() const;
  std::string_view rawQuery() const;
  // Replaces the query of the target (no "?" in q); an empty q drops it.
  void setRawQuery(std::string_view q);

  // A path value by name; empty when the pattern has none of that name.
  std::string pathValue(std::string_view name) const;
  // The first value of a query parameter, decoded; none when absent.
  std::optional<std::string> query(std::string_view name) const;
  // Every query parameter, decoded, in order.
  std::vector<std::pair<std::string, std::string>> queryValues() const;
  // A header's value; empty when absent.
  std::string_view header(std::string_view name) const;
  // A cookie's value; none when absent.
  std::optional<std::string> cookie(std::string_view name) const;
};

class Response : public BeastResponse {
 public:
  Response() { result(boost::beast::http::status::ok); }

  // Hands the connection over once this response is written: the WebSocket
  // upgrade and long streamed answers take the stream, with the bytes already
  // read past this request. The frame forgets the connection then.
  using Takeover = std::function<void(std::unique_ptr<Stream> stream, std::string leftover)>;
  Takeover takeover;
  // With a takeover: write only the header and leave the body to the taker.
  bool headerOnly = false;
  // With a takeover: write nothing; the taker sends the whole answer later
  // (an answer that waits for something without holding a thread).
  bool deferred = false;
  // A body written from a file in chunks instead of body() (serveContent,
  // server/http/content.hpp); it sets Content-Length itself.
  std::shared_ptr<const FileReply> file;
};

using Handler = std::function<void(Request&, Response&)>;

// The identity that the route guard stored in the request; none on routes
// without a guard. It never resolves credentials itself.
inline IdentityPtr identityOf(const Request& r) {
  return r.identity;
}
// The gate of handlers that sit at a lower access level but act only for
// administrators: true for an administrator; otherwise it answers 403
// {"error": "administrators only"} and returns false.
bool requireAdmin(const Request& r, Response& w);
// The dashboard session that authenticated the request, when the cookie did.
inline std::shared_ptr<const Session> sessionOf(const Request& r) {
  return r.session;
}
// The name under which the request's listener tagged it.
inline std::string_view listenerName(const Request& r) {
  return r.listener;
}

// Whether the request comes from a page of this very origin: true without an
// Origin header (TAK tools and curl send none), else when the Origin's
// scheme, host and port are the request's own. Another port of the same host
// is another origin, though the browser sends it the same cookies.
bool sameOrigin(const Request& r);
// Whether a browser says the request was made by a page of another site:
// fetch metadata that is not "same-origin" or "none" (typed or bookmarked);
// without it, an Origin that is not the request's own.
bool crossSite(const Request& r);
// The client's address (forwardedClientIP) with the trustedProxies setting
// the frame attached to r; remote is r.remote, or another peer address of it.
std::string requestIP(const Request& r, std::string_view remote);
// Whether the request's socket peer is one of the trusted proxies, whose
// X-Forwarded-* headers count.
bool fromTrustedProxy(const Request& r);
// Whether a trusted proxy says it took the request over TLS (X-Forwarded-Proto
// "https") where the listener itself has none.
bool forwardedHTTPS(const Request& r);
// The check of a JSON sign-in, so that no page of another site puts the
// browser into an account of its choosing: unless the request is of this
// origin (crossSite false) and sends an application/json body (which no
// plain form can), it answers 403 (415 for another body type) and returns true.
bool refuseForeignSignIn(const Request& r, Response& w);
// Whether the request carries a credential no browser adds on its own: an
// Authorization: Bearer header, or a "token" query value on an /api/ path.
bool bearerCredentials(const Request& r);

// The escaped path after prefix (when it starts with it), trimmed of "/" at
// both ends, split at "/", each segment percent-decoded (kept raw when that
// fails); empty when nothing is left.
std::vector<std::string> pathSegments(const Request& r, std::string_view prefix);

// Caps the body at 1 MiB, parses the form (query and a form-encoded body) and,
// when that succeeds, replaces the request's query with all form values
// re-encoded (keys in ascending order, body values first), then calls h and
// puts the original query back; a form that cannot be read (longer than the
// cap, malformed) leaves the query as it was.
inline constexpr size_t kFormLimit = 1 << 20;
Handler formAsQuery(Handler h);

// The escaped path of a request target ("/" when it has none).
std::string_view targetPath(std::string_view target);

// Percent-decoding of one path segment or query component; none on a bad escape.
std::optional<std::string> unescapePath(std::string_view s);
std::optional<std::string> unescapeQuery(std::string_view s);  // "+" is a space
std::string escapeQuery(std::string_view s);                   // space as "+"
std::string escapePath(std::string_view s);                    // keeps "/"
std::string escapeSegment(std::string_view s);                 // one segment: "/" as %2F

}  // namespace kelb::server
