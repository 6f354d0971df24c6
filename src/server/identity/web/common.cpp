/*
 * Holds what the identity handlers share: the configuration snapshot, background mail, signed
 * blobs, the route tables, and free helpers for redirects, domains, forms, HTML and LDAP settings.
 * The route tables bind URL patterns to member handlers through the object's address, so the
 * object has to outlive its routes. Handlers take a snapshot from cfg() and hand parts of it to
 * the free helpers, which keep no state. For a registration, domainAllowed applies the block and
 * allow lists and registrationGroups applies the whitelist and picks the groups; the two are
 * independent, and the caller must consult both.
 */
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "server/frame/reply.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/identity/web/web_util.hpp"

namespace kelb::server {

IdentityWeb::IdentityWeb(IdentityWebDeps deps) : d_(std::move(deps)) {}

// Never returns null: without a config hook, or when the hook yields nothing, the defaults are
// used. The result is a shared snapshot, so a handler that reads several settings should keep one
// copy instead of calling again, or it may mix two configurations.
std::shared_ptr<const Config> IdentityWeb::cfg() const {
  auto c = d_.config ? d_.config() : nullptr;
  if (!c) c = std::make_shared<const Config>(DefaultConfig());
  return c;
}

std::string IdentityWeb::ip(const Request& r) const {
  return requestIP(r, r.remote);
}

// Runs fn outside the current request. Without a background hook it gets a detached thread that
// nobody joins, so fn must own everything it touches and may not refer to the request or the
// response.
void IdentityWeb::later(std::function<void()> fn) const {
  if (d_.background) {
    d_.background(std::move(fn));
  } else {
    std::thread(std::move(fn)).detach();
  }
}

void IdentityWeb::mailLater(std::string to, std::string subject, std::string body, std::string failMsg,
                            std::string user) const {
  // The mailer and logger are copied into the task instead of capturing this, so a task that runs
  // late does not depend on this object still existing.
  std::shared_ptr<Mailer> mail = d_.mail;
  Logger log = d_.log;
  later([mail, log, to = std::move(to), subject = std::move(subject), body = std::move(body),
         failMsg = std::move(failMsg), user = std::move(user)] {
    // A missing mailer becomes an ordinary failure, so the log still records that the message was
    // not sent.
    Status st = mail ? mail->sendMail(to, subject, body) : Fail(std::string(kMailNotSetUp));
    if (!st) log.Error(failMsg, {{"user", user}, {"err", st.error()}});
  });
}

boost::json::value IdentityWeb::envelope(const Config& c, std::string_view type,
                                         boost::json::value data) const {
  return server::envelope(c.nodeId, type, std::move(data));
}

void IdentityWeb::takValue(Response& w, int status, std::string_view type, boost::json::value data) const {
  // The temporary from cfg() lives until the end of this statement, which keeps the configuration
  // alive while envelope reads it.
  writeJSON(w, status, envelope(*cfg(), type, std::move(data)));
}

// Produces "data.mac", both parts in URL-safe base64, with the HMAC taken over the raw bytes. The
// data is signed but not encrypted: whoever holds the blob can read it.
std::string IdentityWeb::signBlob(std::string_view data) const {
  return base64Url(data) + "." + base64Url(hmacSha256(d_.stateKey, data));
}

// Reverses signBlob and gives the data back only if its HMAC matches. A missing dot, bad base64
// and a wrong MAC all yield nullopt, without telling which. Blobs made under another stateKey fail
// as well.
std::optional<std::string> IdentityWeb::openBlob(std::string_view text) const {
  // The base64 alphabet has no ".", so the first one is the separator; a second one would make the
  // MAC part undecodable.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto data = unbase64Url(text.substr(0, dot));
  auto mac = unbase64Url(text.substr(dot + 1));
  if (!data || !mac || !constantTimeEqual(*mac, hmacSha256(d_.stateKey, *data))) return std::nullopt;
  return data;
}

std::string IdentityWeb::oidcRedirectURI(const Config& c) const {
  if (!c.oauth.redirectUri.empty()) return c.oauth.redirectUri;
  // This path has to stay the one that routes() registers for loginRedirect.
  return publicBase(c) + "/login/redirect";
}

// Registers the handlers through the adder for each kind of caller, with secConfigRoutes adding
// its own group in the middle. The option name repeats the handler's name, and blocking is false
// unless given.
void IdentityWeb::routes(const RouteAdders& add) {
  auto bind = [this](void (IdentityWeb::*h)(Request&, Response&)) {
    // Captures this as a plain pointer, so the registered handlers are valid only while this
    // object exists.
    return [this, h](Request& r, Response& w) { (this->*h)(r, w); };
  };
  auto opt = [](const char* name, bool blocking = false) {
    RouteOptions o;
    o.name = name;
    o.blocking = blocking;
    return o;
  };
  add.pub("POST /oauth/token", bind(&IdentityWeb::oauthToken), opt("oauthToken", true));
  add.pub("GET /login/auth", bind(&IdentityWeb::loginAuth), opt("loginAuth", true));
  add.pub("GET /login/redirect", bind(&IdentityWeb::loginRedirect), opt("loginRedirect", true));
  add.pub("GET /login/refresh", bind(&IdentityWeb::loginRefresh), opt("loginRefresh"));
  add.pub("GET /login/authserver", bind(&IdentityWeb::loginAuthServer), opt("loginAuthServer"));
  add.pub("GET /login/.well-known/openid-configuration", bind(&IdentityWeb::loginOpenIDConfig),
          opt("loginOpenIDConfig", true));
  add.pub("GET /logout", bind(&IdentityWeb::loginLogout), opt("loginLogout", true));
  add.pub("POST /logout", bind(&IdentityWeb::loginLogout), opt("loginLogout", true));

  add.user("GET /token/access", bind(&IdentityWeb::tokenAccess), opt("tokenAccess", true));
  add.user("GET /token/callsign", bind(&IdentityWeb::tokenCallsign), opt("tokenCallsign"));
  add.admin("GET /Marti/api/token", bind(&IdentityWeb::martiTokens), opt("martiTokens"));
  add.admin("DELETE /Marti/api/token/{token}", bind(&IdentityWeb::martiTokenRevoke),
            opt("martiTokenRevoke", true));
  // Both DELETE patterns reach one handler, but the path parameter is called "token" in one and
  // "tokens" in the other.
  add.admin("DELETE /Marti/api/token/revoke/{tokens}", bind(&IdentityWeb::martiTokenRevoke),
            opt("martiTokenRevoke", true));

  add.admin("POST /api/settings/email/test", bind(&IdentityWeb::apiEmailTest), opt("apiEmailTest", true));

  add.pub("POST /login", bind(&IdentityWeb::formLogin), opt("formLogin", true));
  add.pub("POST /api/login/verify", bind(&IdentityWeb::apiLoginVerify), opt("apiLoginVerify", true));
  add.pub("GET /api/auth/options", bind(&IdentityWeb::apiAuthOptions), opt("apiAuthOptions"));

  add.pub("POST /api/password/forgot", bind(&IdentityWeb::apiPasswordForgot), opt("apiPasswordForgot", true));
  add.pub("POST /api/password/reset", bind(&IdentityWeb::apiPasswordReset), opt("apiPasswordReset", true));
  add.pub("POST /api/register", bind(&IdentityWeb::apiRegister), opt("apiRegister", true));
  add.pub("POST /api/register/verify", bind(&IdentityWeb::apiRegisterVerify), opt("apiRegisterVerify", true));
  add.admin("POST /api/users/{name}/approve", bind(&IdentityWeb::apiUserApprove),
            opt("apiUserApprove", true));

  secConfigRoutes(add.client, add.admin, add.pub);

  add.user("GET /api/account", bind(&IdentityWeb::apiAccount), opt("apiAccount"));
  add.user("PUT /api/account/email", bind(&IdentityWeb::apiAccountEmail), opt("apiAccountEmail", true));
  add.user("POST /api/account/2fa/totp", bind(&IdentityWeb::apiTOTPSetup), opt("apiTOTPSetup"));
  add.user("POST /api/account/2fa/enable", bind(&IdentityWeb::apiTwoFactorEnable),
           opt("apiTwoFactorEnable", true));
  add.user("DELETE /api/account/2fa", bind(&IdentityWeb::apiTwoFactorDisable),
           opt("apiTwoFactorDisable", true));
  add.admin("DELETE /api/users/{name}/2fa", bind(&IdentityWeb::apiUserReset2FA),
            opt("apiUserReset2FA", true));
}

// Takes the adders one by one, so it can be called without a full RouteAdders. The files
// configuration is registered under two paths, with and without "/Marti", and each pair shares a
// handler and has to be changed together.
void IdentityWeb::secConfigRoutes(const RouteAdder& client, const RouteAdder& admin, const RouteAdder& pub) {
  auto bind = [this](void (IdentityWeb::*h)(Request&, Response&)) {
    return [this, h](Request& r, Response& w) { (this->*h)(r, w); };
  };
  auto opt = [](const char* name, bool blocking = false) {
    RouteOptions o;
    o.name = name;
    o.blocking = blocking;
    return o;
  };
  admin("PUT /Marti/api/security/config", bind(&IdentityWeb::martiSecurityConfigPut),
        opt("martiSecurityConfigPut", true));
  admin("PUT /Marti/api/authentication/config", bind(&IdentityWeb::martiAuthConfigPut),
        opt("martiAuthConfigPut", true));
  admin("POST /Marti/api/authentication/config", bind(&IdentityWeb::martiAuthConfigTest),
        opt("martiAuthConfigTest", true));
  admin("POST /register/admin/invite", bind(&IdentityWeb::registerInvite), opt("registerInvite", true));
  admin("GET /register/admin/users", bind(&IdentityWeb::registerUsers), opt("registerUsers"));
  pub("POST /register/user", bind(&IdentityWeb::registerSignUp), opt("registerSignUp", true));
  pub("GET /register/token/{token}", bind(&IdentityWeb::registerConfirm), opt("registerConfirm"));
  pub("POST /register/token/{token}", bind(&IdentityWeb::registerCreate), opt("registerCreate", true));
  admin("POST /files/api/config", bind(&IdentityWeb::filesConfigSet), opt("filesConfigSet", true));
  client("GET /Marti/files/api/config", bind(&IdentityWeb::filesConfig), opt("filesConfig"));
  client("GET /files/api/config", bind(&IdentityWeb::filesConfig), opt("filesConfig"));
  admin("POST /Marti/files/api/config", bind(&IdentityWeb::filesConfigSet), opt("filesConfigSet", true));
  client("GET /vbm/api/config", bind(&IdentityWeb::vbmConfig), opt("vbmConfig"));
  admin("POST /vbm/api/config", bind(&IdentityWeb::vbmSet), opt("vbmSet", true));
  client("GET /vbm/api/classification", bind(&IdentityWeb::vbmClassification), opt("vbmClassification"));
}

// Reduces a redirect target to a path on this server, or "/" if it is not one. "/map?x=1" passes
// unchanged. "//example.org" is refused because browsers read it as another host, and a backslash
// because they treat it like "/". Line breaks could split the header, and browsers drop tabs, so
// "/", tab, "/" would turn into "//".
std::string localPath(std::string_view t) {
  if (t.empty() || t[0] != '/' || t.starts_with("//") ||
      t.find_first_of("\\\r\n\t") != std::string_view::npos)
    return "/";
  return std::string(t);
}

// The target always passes through localPath, so callers may hand in text taken from a request.
void redirectLocal(Response& w, const Request&, std::string_view target, int status) {
  w.result(static_cast<boost::beast::http::status>(status));
  w.set(boost::beast::http::field::location, localPath(target));
  w.body().clear();
}

std::string userNameFromEmail(std::string_view address) {
  std::string out;
  for (char c : asciiLower(address)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '@' || c == '-')
      out += c;
  }
  // Only ASCII is left by now, so the cut cannot split a UTF-8 character.
  if (out.size() > 64) out.resize(64);
  return out;
}

// Expects domain in lower case, as domainOf returns it; only the pattern is normalised here.
// "example.org" and "@example.org" match that domain and its subdomains, while ".example.org"
// matches subdomains only. A blank pattern matches nothing.
bool domainMatches(std::string_view domain, std::string_view rawPattern) {
  std::string p = asciiLower(utf8::TrimSpace(rawPattern));
  if (!p.empty() && p[0] == '@') p.erase(0, 1);
  if (p.empty()) return false;
  if (p[0] == '.') return domain.ends_with(p);
  // The added dot keeps the match on label borders: "tak.example.org" fits "example.org", but
  // "badexample.org" does not.
  return domain == p || domain.ends_with("." + p);
}

namespace {
std::optional<std::string> domainOf(std::string_view address) {
  // Searches from the end, since a quoted local part may itself contain "@".
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return asciiLower(address.substr(at + 1));
}
}  // namespace

bool domainAllowed(std::string_view address, const EmailConfig& e) {
  auto d = domainOf(address);
  if (!d) return false;
  for (const auto& p : e.blockedDomains) {
    if (domainMatches(*d, p)) return false;
  }
  if (e.allowedDomains.empty()) return true;
  for (const auto& p : e.allowedDomains) {
    if (domainMatches(*d, p)) return true;
  }
  return false;
}

// Returns the groups for a new account and whether it may register at all. Whitelist entries are
// tried in order and the first match decides, so specific entries belong before general ones. The
// groups mean nothing when the flag is false.
std::pair<std::vector<std::string>, bool> registrationGroups(std::string_view address, std::string_view token,
                                                             const EmailConfig& e) {
  auto d = domainOf(address);
  if (!d) return {{}, false};
  std::vector<std::string> fallback(e.registrationGroups.begin(), e.registrationGroups.end());
  // Without a whitelist no token can be valid, so giving one is refused rather than ignored.
  if (e.whitelist.empty()) return {fallback, token.empty()};
  for (const auto& w : e.whitelist) {
    // A token selects only entries with that token, and no token selects only entries without one.
    // A wrong token therefore never falls back to an open entry.
    if (!token.empty()) {
      if (w.token.empty() || !constantTimeEqual(w.token, token)) continue;
    } else if (!w.token.empty()) {
      continue;
    }
    std::string wd(utf8::TrimSpace(w.domain));
    // An entry with a blank domain accepts any domain.
    if (!wd.empty() && !domainMatches(*d, wd)) continue;
    std::vector<std::string> groups(w.groups.begin(), w.groups.end());
    std::string g(utf8::TrimSpace(w.group));
    if (!g.empty()) {
      // The entry's own group goes first, ahead of its further groups. A private group is used
      // only when no group is named: domain "@Example.org" with groups "Ops" gives "example.org",
      // "Ops".
      groups.insert(groups.begin(), g);
    } else if (w.privateGroup && !wd.empty()) {
      std::string pg = asciiLower(wd);
      if (!pg.empty() && pg[0] == '@') pg.erase(0, 1);
      if (!pg.empty() && pg[0] == '.') pg.erase(0, 1);
      groups.insert(groups.begin(), pg);
    }
    // A matching entry that names no groups still admits the address, with the general
    // registration groups.
    if (groups.empty()) groups = fallback;
    return {groups, true};
  }
  return {{}, false};
}

// Parses a URL-encoded form body. One bad escape rejects the whole form with nullopt, while an
// empty body gives an empty map. "a=1&a=2&b" gives a as "1" and b as an empty string.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // With i equal to the size, substr still gives an empty piece, which is skipped; amp + 1 then
  // ends the loop, also after a trailing "&".
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(i, amp - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      auto k = unescapeQuery(pair.substr(0, eq));
      auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!k || !v) return std::nullopt;
      out.emplace(std::move(*k), std::move(*v));  // the first value stays
    }
    i = amp + 1;
  }
  return out;
}

// Covers text as well as attribute values in either kind of quote. Each input character is
// replaced once, so text that is already escaped gets escaped again: "&lt;" becomes "&amp;lt;".
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Renders the LDAP settings under the key names clients read, which differ from the field names.
// The update interval is a constant, not a setting, and an empty style is reported as "DS".
boost::json::object ldapConfigJSON(const LDAPConfig& l) {
  boost::json::object o;
  o["url"] = l.url;
  o["userstring"] = l.userDn;
  o["updateinterval"] = 60;
  o["style"] = l.style.empty() ? std::string("DS") : l.style;
  o["ldapSecurityType"] = "simple";
  o["serviceAccountDN"] = l.bindDn;
  // The bind password itself is never put out; the mask only shows that one is set. Code that
  // takes this object back must not store the mask as a password.
  o["serviceAccountCredential"] = l.bindPassword.empty() ? "" : "********";
  o["groupBaseRDN"] = l.groupBaseDn;
  o["groupprefix"] = l.groupPrefix;
  o["groupNameExtractorRegex"] = l.groupNameRegex;
  o["callsignAttribute"] = l.callsignAttribute;
  o["colorAttribute"] = l.colorAttribute;
  o["roleAttribute"] = l.roleAttribute;
  o["adminGroup"] = l.adminGroup;
  o["readOnlyGroup"] = l.readOnlyGroup;
  o["readGroupSuffix"] = l.readGroupSuffix;
  o["writeGroupSuffix"] = l.writeGroupSuffix;
  o["ldapsTruststoreFile"] = l.trustFile;
  o["loginWithEmail"] = l.loginWithEmail;
  o["nestedGroupLookup"] = l.nestedGroups;
  o["nestedGroupMaxSearchDepth"] = l.nestedMaxDepth;
  o["enabled"] = l.enabled;
  o["userFilter"] = l.userFilter;
  o["groupFilter"] = l.groupFilter;
  o["baseDn"] = l.baseDn;
  return o;
}

}  // namespace kelb::server
