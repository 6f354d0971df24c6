// The HTTP side of identity and sign-in: the OAuth token endpoint, browser
// sign-in through the outside provider, the TAK token endpoints, dashboard
// sign-in with two-factor, password reset and self-registration, the TAK
// security and registration endpoints, the account and two-factor endpoints
// and the mail test.
//
// The server builds one IdentityWeb from what it owns and registers its routes
// into the route table:
//
//   IdentityWeb web({.config = ..., .updateConfig = ..., .dir = dir, .oauth = oauth, ...});
//   web.routes(table.adders());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/records.hpp"
#include "server/identity/session.hpp"

namespace kelb::server {

class Directory;
class OAuthIssuer;
class OidcProvider;
class AccountSecurity;
class Mailer;

struct IdentityWebDeps {
  // The configuration in force, and UpdateConfig of the server (fill, check,
  // save, swap and re-apply).
  std::function<std::shared_ptr<const Config>()> config;
  std::function<Result<std::shared_ptr<const Config>>(const std::function<Status(Config&)>&)> updateConfig;
  Directory* dir = nullptr;
  OAuthIssuer* oauth = nullptr;
  OidcProvider* oidc = nullptr;
  AccountSecurity* acct = nullptr;
  // Shared with the mail tasks that outlive a request.
  std::shared_ptr<Mailer> mail;
  Logger log;
  // The sign-in state purpose key (TokenKeys::state).
  Key32 stateKey{};
  // Runs work after the reply (mail that must not delay it); a thread of its
  // own when empty. The server hands its blocking pool.
  std::function<void(std::function<void()>)> background;
  // An SVG QR code of a text (qrSVG); the reply carries "" when empty.
  std::function<std::string(std::string_view)> qrSVG;
  // The LDAP service check (ldapCheckService); "LDAP test failed" when empty.
  std::function<Status(const LDAPConfig&)> ldapCheck;
  // Removes the first-start administrator password file of that user.
  std::function<void(const std::string& user)> forgetInitialPassword;
};

class IdentityWeb {
 public:
  explicit IdentityWeb(IdentityWebDeps deps);

  // Every route of this area.
  void routes(const RouteAdders& add);
  // The TAK security and registration routes alone (client, admin, public).
  void secConfigRoutes(const RouteAdder& client, const RouteAdder& admin, const RouteAdder& pub);

  // For the dashboard's JSON password sign-in (apiLogin): after the password
  // of user was accepted, startLogin writes the second-step reply and returns
  // true, or returns false having written nothing (no second factor); then
  // finishLogin makes the session and answers {user, admin, csrf}.
  bool startLogin(const Request& r, Response& w, const User& user);
  Session startSession(const Request& r, Response& w, const User& user);
  void finishLogin(const Request& r, Response& w, const User& user);

  // Handlers, public for tests and for the server's own dispatch.
  void oauthToken(Request& r, Response& w);
  void loginAuth(Request& r, Response& w);
  void loginRedirect(Request& r, Response& w);
  void loginRefresh(Request& r, Response& w);
  void loginAuthServer(Request& r, Response& w);
  void loginOpenIDConfig(Request& r, Response& w);
  void loginLogout(Request& r, Response& w);
  void tokenAccess(Request& r, Response& w);
  void tokenCallsign(Request& r, Response& w);
  void martiTokens(Request& r, Response& w);
  void martiTokenRevoke(Request& r, Response& w);
  void apiEmailTest(Request& r, Response& w);
  void formLogin(Request& r, Response& w);
  void apiLoginVerify(Request& r, Response& w);
  void apiAuthOptions(Request& r, Response& w);
  void apiPasswordForgot(Request& r, Response& w);
  void apiPasswordReset(Request& r, Response& w);
  void apiRegister(Request& r, Response& w);
  void apiRegisterVerify(Request& r, Response& w);
  void apiUserApprove(Request& r, Response& w);
  void martiSecurityConfigPut(Request& r, Response& w);
  void martiAuthConfigPut(Request& r, Response& w);
  void martiAuthConfigTest(Request& r, Response& w);
  void registerInvite(Request& r, Response& w);
  void registerUsers(Request& r, Response& w);
  void registerSignUp(Request& r, Response& w);
  void registerConfirm(Request& r, Response& w);
  void registerCreate(Request& r, Response& w);
  void filesConfig(Request& r, Response& w);
  void filesConfigSet(Request& r, Response& w);
  void vbmConfig(Request& r, Response& w);
  void vbmSet(Request& r, Response& w);
  void vbmClassification(Request& r, Response& w);
  void apiAccount(Request& r, Response& w);
  void apiAccountEmail(Request& r, Response& w);
  void apiTOTPSetup(Request& r, Response& w);
  void apiTwoFactorEnable(Request& r, Response& w);
  void apiTwoFactorDisable(Request& r, Response& w);
  void apiUserReset2FA(Request& r, Response& w);

  // Signed blobs of the sign-in state (the state purpose key).
  std::string signBlob(std::string_view data) const;
  std::optional<std::string> openBlob(std::string_view text) const;
  // The redirect URI at the provider: oauth.redirectUri, else the public base
  // address and "/login/redirect".
  std::string oidcRedirectURI(const Config& cfg) const;

 private:
  std::shared_ptr<const Config> cfg() const;
  std::string ip(const Request& r) const;
  void later(std::function<void()> fn) const;
  void mailLater(std::string to, std::string subject, std::string body, std::string failMsg,
                 std::string user) const;
  boost::json::value envelope(const Config& cfg, std::string_view type, boost::json::value data) const;
  void takValue(Response& w, int status, std::string_view type, boost::json::value data) const;
  template <class D>
  void tak(Response& w, int status, std::string_view type, D&& data) const {
    takValue(w, status, type, boost::json::value(std::forward<D>(data)));
  }

  IdentityWebDeps d_;
};

// The text as a path of this site: itself when it begins with one "/" and
// holds no backslash, CR, LF or tab; "/" otherwise.
std::string localPath(std::string_view text);
// A redirect to localPath(target).
void redirectLocal(Response& w, const Request& r, std::string_view target, int status);
// Lower-case letters, digits, ".", "_", "@" and "-" of the address, at most 64 bytes.
std::string userNameFromEmail(std::string_view address);
// Registration rules of the email section.
bool domainMatches(std::string_view domain, std::string_view pattern);
bool domainAllowed(std::string_view address, const EmailConfig& e);
std::pair<std::vector<std::string>, bool> registrationGroups(std::string_view address, std::string_view token,
                                                             const EmailConfig& e);
// The LDAP settings as TAK shows them (password masked).
boost::json::object ldapConfigJSON(const LDAPConfig& l);
// The URL-encoded pairs of a form body, each key with its first value; none
// when an escape is malformed.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body);
std::string htmlEscape(std::string_view s);

}  // namespace kelb::server
