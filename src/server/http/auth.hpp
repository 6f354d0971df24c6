// The identity of a request and the route guard. The frame knows no directory,
// PKI or token store of its own: the server object hands it an IdentitySource
// that answers for them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/frame/log.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/identity.hpp"
#include "server/identity/session.hpp"

namespace kelb::server {

struct Config;
// The configuration in force, read afresh for every request.
using ConfigFn = std::function<std::shared_ptr<const Config>()>;

// What the directory, the PKI and the token stores say about credentials.
// Methods may be called from many requests at once; those that can be slow
// (password checks, outside providers) run on the blocking pool.
class IdentitySource {
 public:
  virtual ~IdentitySource() = default;

  // A verified TLS client certificate (identityFromCert).
  virtual Result<IdentityPtr> certIdentity(x509_st* cert) = 0;
  // CheckPassword of the directory, with the client address as limiter key.
  virtual Result<IdentityPtr> checkPassword(std::string_view address, std::string_view user,
                                            std::string_view password) = 0;
  // CheckToken of the directory (API tokens).
  virtual Result<IdentityPtr> checkToken(std::string_view address, std::string_view secret) = 0;
  // SessionFor of the directory; none when unknown or expired.
  virtual std::optional<Session> sessionFor(std::string_view id) = 0;
  // Identity of the directory for a user name and a way of sign-in.
  virtual Result<IdentityPtr> identityFor(std::string_view user, std::string_view via) = 0;
  // The directory's anonymous identity.
  virtual IdentityPtr anonymous() = 0;

  // The local control token (empty while there is none) and its identity.
  virtual std::string controlToken() { return {}; }
  virtual IdentityPtr controlIdentity() { return nullptr; }
  // The machine's own addresses as the server lists them (LocalIPs); loopback
  // needs no entry.
  virtual std::vector<std::string> localIPs() { return {}; }
  // Whether certIdentity of this certificate may write (a user seen for the
  // first time is added to the directory), so that it must not run on a
  // network thread.
  virtual bool certWrites(x509_st* cert) { return false; }
  // A mission token signs nobody in.
  virtual bool isMissionToken(std::string_view token) { return false; }
  // The server's own OAuth access token: the identity of its "sub" claim, or
  // an error when the text is not such a token.
  virtual Result<IdentityPtr> oauthIdentity(std::string_view token) { return Fail("not an oauth token"); }
  // Sign-in through an outside OpenID Connect provider.
  virtual bool oidcUsable() { return false; }
  virtual Result<IdentityPtr> oidcIdentity(std::string_view token) { return Fail("outside sign-in is off"); }
};

// What the credentials of a request give.
struct ResolvedIdentity {
  IdentityPtr identity;                    // null when none was presented
  std::shared_ptr<const Session> session;  // set when the session cookie was used
};

// Whether a request of this method may change state: any but GET, HEAD and OPTIONS.
bool changesState(boost::beast::http::verb m);
// True when text holds exactly two ".", is longer than 20 bytes and begins "eyJ".
bool looksLikeJWT(std::string_view text);
// Loopback, or one of the given addresses as written.
bool isLocalAddress(std::string_view host, const std::vector<std::string>& own);
// The host part of a remote address ("1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1").
std::string_view hostPart(std::string_view remote);
// The user name of a Basic Authorization value, cut to 64 bytes, for log
// lines; empty for any other value.
std::string basicUserName(std::string_view authorization);

// The check of a WebSocket upgrade (or any request) that a browser signed in
// here could be made to send by a page of another site, with the cookie,
// Basic credentials or client certificate it adds by itself: unless the
// request is of its own origin or carries a bearer token, it answers 403
// with message, logs the refusal once and returns true.
bool refuseCrossOrigin(const Request& r, Response& w, const Logger& log, std::string_view message);

class Authenticator {
 public:
  Authenticator(IdentitySource* source, ConfigFn config, Logger log)
      : source_(source), config_(std::move(config)), log_(std::move(log)) {}

  // The identity of a request, tried in order: verified client certificate,
  // Basic, Bearer (control token from this machine, mission token, OAuth,
  // outside provider, API token), a "token" query value on /api/ paths, the
  // session cookie. No identity and no error when nothing is presented.
  // A route's own password check, when given, takes Basic credentials.
  Result<ResolvedIdentity> resolveIdentity(const Request& r, const PasswordCheck* check = nullptr) const;

  // The route guard of levels 1 to 3: true when the handler may run (the
  // identity and session are then stored in r), false when w holds the refusal.
  // A request that may change state needs the session's CSRF token when the
  // cookie signed it in; signed by a client certificate or Basic credentials,
  // it is refused 403 when crossSite says another site's page made it (unless
  // its Origin is one of the credentialed CORS origins).
  bool guard(Access level, Request& r, Response& w, const PasswordCheck* check = nullptr) const;

  // 401: {"error": message} for a request with X-Requested-With, else a Basic
  // challenge for the realm "KELB TAK" with the message as text.
  static void deny(Response& w, const Request& r, std::string_view message);
  // 503 for a sign-in that could not be decided (the outside directory is
  // down): {"error": message} with X-Requested-With, else the text, and no
  // challenge, since other credentials would fare no better.
  static void unavailable(Response& w, const Request& r, std::string_view message);

 private:
  // Whether the request's Origin is one the settings allow to read answers
  // made with the browser's credentials (web.corsOrigins with corsCredentials).
  bool credentialedOrigin(const Request& r) const;
  Result<IdentityPtr> bearer(const Request& r, std::string_view token, std::string_view ip) const;

  IdentitySource* source_;
  ConfigFn config_;
  Logger log_;
};

}  // namespace kelb::server
