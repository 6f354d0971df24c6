/*
 * Works out who sent a request and decides whether its handler may run. guard calls
 * resolveIdentity, which takes the first kind of credential it recognises and asks the
 * IdentitySource about it, then applies the access level and the checks against requests made by
 * other sites. Only when these pass are the identity and session stored in the request; otherwise
 * the response already holds the refusal. refuseCrossOrigin is a separate check that reads the
 * identity through identityOf, so it is of use after an identity has been stored.
 */
#include "server/http/auth.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/errors.hpp"
#include "server/identity/limiter.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

// A test of shape only, used by bearer to pick the outside provider; no part of the text is
// decoded or verified here.
bool looksLikeJWT(std::string_view text) {
  return std::count(text.begin(), text.end(), '.') == 2 && text.size() > 20 && text.starts_with("eyJ");
}

// Returns a view into remote, so the caller's text must outlive the result.
std::string_view hostPart(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t end = remote.find(']');
    if (end != std::string_view::npos) return remote.substr(1, end - 1);
    return remote;
  }
  // Only a single colon separates a port. A bare IPv6 address such as "fe80::1" has more than one
  // and is returned whole, not cut at its first colon.
  size_t colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos)
    return remote.substr(0, colon);
  return remote;
}

// Text that does not parse as an address is not local, so a host name gives false even if own
// lists it.
bool isLocalAddress(std::string_view host, const std::vector<std::string>& own) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (a.is_loopback()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped() &&
      boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback())
    return true;
  // This compares text, not parsed addresses: another spelling of the same IPv6 address does not
  // match.
  return std::find(own.begin(), own.end(), host) != own.end();
}

namespace {

// The scheme name of an Authorization value is case-insensitive, so "basic " and "BASIC " both
// match "Basic ".
bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // above 0x7f can have.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Accepts the error by its id or by its message text, so an error that carries only the text still
// leads to 429 in guard.
bool isTooMany(const Error& e) {
  return e.Is(ErrTooManyAttempts) || e.message() == kTooManyAttempts;
}

}  // namespace

// Decodes the value the same way as resolveIdentity, but returns an empty name where that one
// fails, since guard calls it for the log line of a sign-in that has already failed.
std::string basicUserName(std::string_view authz) {
  if (!iequalsPrefix(authz, "Basic ")) return {};
  std::string_view b64 = authz.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == '=') b64.remove_suffix(1);
  auto raw = unbase64Std(b64);
  if (!raw) return {};
  std::string user = raw->substr(0, raw->find(':'));
  // A log line carries at most this much of a name.
  if (user.size() > 64) user.resize(64);
  return user;
}

namespace {

// Credentials a browser adds by itself to a request that another site's page
// makes: a client certificate (which signs the request in whatever else it
// carries) or Basic credentials it cached.
bool ambientCredentials(const Request& r) {
  return (r.tls && r.peerCert) || iequalsPrefix(ascii::TrimBlanks(r.header("Authorization")), "Basic ");
}

}  // namespace

// Reads the configuration on each call. The shared pointer in cfg keeps that configuration alive
// while its origin list is searched.
bool Authenticator::credentialedOrigin(const Request& r) const {
  std::string_view origin = r.header("Origin");
  auto cfg = config_ ? config_() : nullptr;
  if (origin.empty() || !cfg || !cfg->web.corsCredentials) return false;
  // The origins named for answers made with the browser's credentials may
  // also send them; "*" names none.
  return std::any_of(cfg->web.corsOrigins.begin(), cfg->web.corsOrigins.end(),
                     [&](const std::string& o) { return ascii::IEquals(ascii::TrimBlanks(o), origin); });
}

bool changesState(http::verb m) {
  return m != http::verb::get && m != http::verb::head && m != http::verb::options;
}

// Tries the kinds of token from the most specific to the general API token. A failed control or
// OAuth attempt falls through to the next kind, while the answers of oidcIdentity and checkToken
// are final.
Result<IdentityPtr> Authenticator::bearer(const Request& r, std::string_view token,
                                          std::string_view ip) const {
  std::string control = source_->controlToken();
  // The empty check comes first because an empty control token means there is none, and an empty
  // bearer token would compare equal to it. The right token from another machine is not refused
  // here but goes on to the checks below.
  if (!control.empty() && constantTimeEqual(control, token) &&
      isLocalAddress(hostPart(r.remote), source_->localIPs())) {
    if (auto id = source_->controlIdentity()) return id;
  }
  // Success with a null identity: guard then treats the request as not signed in, so it passes
  // only where anonymous access is allowed.
  if (source_->isMissionToken(token)) return IdentityPtr();
  if (auto id = source_->oauthIdentity(token)) return id;
  // With a usable provider, a token of this shape gets the provider's answer even when that is an
  // error, and is not tried as an API token.
  if (looksLikeJWT(token) && source_->oidcUsable()) return source_->oidcIdentity(token);
  return source_->checkToken(ip, token);
}

// The first credential recognised decides: if it is refused, the error is returned and no later
// kind is tried. An Authorization value of another scheme is passed over, so the query token and
// the cookie still count.
Result<ResolvedIdentity> Authenticator::resolveIdentity(const Request& r, const PasswordCheck* check) const {
  ResolvedIdentity out;
  if (r.tls && r.peerCert) {
    auto id = source_->certIdentity(r.peerCert.get());
    if (!id) return std::unexpected(id.error());
    out.identity = std::move(*id);
    return out;
  }
  // Filled only on the paths that need the client address, which the password and token checks
  // take as their limiter key.
  std::string ip;
  std::string_view authz = r.header("Authorization");
  if (!authz.empty()) {
    ip = requestIP(r, r.remote);
    if (iequalsPrefix(authz, "Basic ")) {
      std::string_view b64 = authz.substr(6);
      while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
      while (!b64.empty() && b64.back() == '=') b64.remove_suffix(1);
      auto raw = unbase64Std(b64);
      size_t colon = raw ? raw->find(':') : std::string::npos;
      // Text without a colon cannot be split into user and password, so it is an error and not an
      // empty password.
      if (!raw || colon == std::string::npos) return Fail("malformed basic authorization");
      std::string_view user = std::string_view(*raw).substr(0, colon);
      // The split is at the first colon, so a password may contain colons: "ann:a:b" gives user
      // "ann" and password "a:b".
      std::string_view password = std::string_view(*raw).substr(colon + 1);
      // The null test covers a route without its own check, and the second test an empty function
      // object, which would throw when called.
      auto id =
          check && *check ? (*check)(r, ip, user, password) : source_->checkPassword(ip, user, password);
      if (!id) return std::unexpected(id.error());
      out.identity = std::move(*id);
      return out;
    }
    if (iequalsPrefix(authz, "Bearer ")) {
      std::string_view token = authz.substr(7);
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      auto id = bearer(r, token, ip);
      if (!id) return std::unexpected(id.error());
      out.identity = std::move(*id);
      return out;
    }
  }
  // Query tokens count only under /api/; elsewhere a "token" parameter is left for the handler to
  // interpret.
  if (r.path().starts_with("/api/")) {
    if (auto token = r.query("token"); token && !token->empty()) {
      if (ip.empty()) ip = requestIP(r, r.remote);
      auto id = source_->checkToken(ip, *token);
      if (!id) return std::unexpected(id.error());
      out.identity = std::move(*id);
      return out;
    }
  }
  // A cookie whose session is unknown or expired is no error: the request goes on as one without
  // credentials.
  if (auto cookie = r.cookie(kSessionCookie); cookie && !cookie->empty()) {
    if (auto s = source_->sessionFor(*cookie)) {
      // The identity is looked up for each request, so it reflects the directory now and not at
      // sign-in. This must precede the move of *s below, which empties s->User.
      auto id = source_->identityFor(s->User, "session");
      if (!id) return std::unexpected(id.error());
      out.identity = std::move(*id);
      out.session = std::make_shared<const Session>(std::move(*s));
      return out;
    }
  }
  return out;
}

// A true result means the 403 is already in w, and the caller must stop there.
bool refuseCrossOrigin(const Request& r, Response& w, const Logger& log, std::string_view message) {
  if (sameOrigin(r) || bearerCredentials(r)) return false;
  const IdentityPtr id = identityOf(r);
  log.Warn("cross-origin request refused", {{"remote", requestIP(r, r.remote)},
                                            {"user", id ? id->Name : std::string()},
                                            {"origin", r.header("Origin")},
                                            {"path", r.path()}});
  apiError(w, 403, message);
  return true;
}

// A WWW-Authenticate header makes a browser open its own password dialog, so requests marked with
// X-Requested-With get the JSON answer without a challenge.
void Authenticator::deny(Response& w, const Request& r, std::string_view message) {
  if (!r.header("X-Requested-With").empty()) {
    apiError(w, 401, message);
    return;
  }
  w.set(http::field::www_authenticate, "Basic realm=\"KELB TAK\", charset=\"UTF-8\"");
  writeText(w, 401, message);
}

void Authenticator::unavailable(Response& w, const Request& r, std::string_view message) {
  if (!r.header("X-Requested-With").empty()) {
    apiError(w, 503, message);
    return;
  }
  writeText(w, 503, message);
}

bool Authenticator::guard(Access level, Request& r, Response& w, const PasswordCheck* check) const {
  static constexpr std::string_view kSignIn = "sign in with your user name and password";
  static constexpr std::string_view kSignInAdmin = "sign in as an administrator";
  auto got = resolveIdentity(r, check);
  if (!got) {
    // Answered before the warning below, so repeated attempts past the limit add no log lines
    // here.
    if (isTooMany(got.error())) {
      writeText(w, 429, got.error().message());
      return false;
    }
    log_.Warn("http sign-in failed", {{"user", basicUserName(r.header("Authorization"))},
                                      {"remote", requestIP(r, r.remote)},
                                      {"path", r.path()},
                                      {"err", got.error()}});
    // Kept apart from deny because the credentials were not judged, and a 401 would tell the
    // client that they are wrong.
    if (got.error().Is(ErrDirectoryUnreachable)) {
      unavailable(w, r, got.error().message());
      return false;
    }
    deny(w, r, kSignIn);
    return false;
  }
  // Only the identity is moved out; got->session stays for the CSRF check and is handed to the
  // request at the end.
  IdentityPtr id = std::move(got->identity);
  switch (level) {
    // Both levels accept any identity, including the anonymous one, which is asked for only when
    // no credentials gave an identity and the settings allow it.
    case Access::Public:
    case Access::Client:
      if (!id) {
        auto cfg = config_ ? config_() : nullptr;
        if (cfg && cfg->allowAnonymous) id = source_->anonymous();
      }
      if (!id) {
        deny(w, r, kSignIn);
        return false;
      }
      break;
    case Access::User:
      // The anonymous identity is a real object, so testing for null is not enough to require a
      // signed-in user.
      if (!id || id->Anon) {
        deny(w, r, kSignIn);
        return false;
      }
      break;
    case Access::Admin:
      if (!id || id->Anon) {
        deny(w, r, kSignInAdmin);
        return false;
      }
      // Here the user is known but lacks the right, so the answer is 403 without a challenge,
      // while the case above asks for a sign-in with 401.
      if (!id->Admin) {
        apiError(w, 403, "administrator access required");
        return false;
      }
      break;
  }
  if (got->session && changesState(r.method())) {
    std::string_view sent = r.header("X-CSRF-Token");
    // A session without a CSRF value refuses every change; without the empty checks, a missing
    // header would compare equal to an empty stored value.
    if (sent.empty() || got->session->CSRF.empty() || !constantTimeEqual(sent, got->session->CSRF)) {
      apiError(w, 403, "missing or invalid CSRF token");
      return false;
    }
  } else if (id && changesState(r.method()) && ambientCredentials(r) && crossSite(r) &&
             !credentialedOrigin(r)) {
    // A certificate installed in the browser, or Basic credentials it keeps
    // after our own challenge, ride along with any page's form post; TAK
    // clients send neither Origin nor fetch metadata.
    log_.Warn("cross-site request refused", {{"remote", requestIP(r, r.remote)},
                                             {"user", id->Name},
                                             {"origin", r.header("Origin")},
                                             {"site", r.header("Sec-Fetch-Site")},
                                             {"path", r.path()}});
    apiError(w, 403, "cross-site request refused");
    return false;
  }
  // Reached only when all checks passed, so a refused request keeps its identity and session
  // fields untouched by guard.
  r.identity = std::move(id);
  r.session = std::move(got->session);
  return true;
}

}  // namespace kelb::server
