// Directory sign-in on a running server: ldapAuth as the directory's outside
// check, the configuration check of the TAK security endpoint, the test
// route, the warnings about weak settings at start and after a change, and
// TAK's LDAP user and group management endpoints.
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/ldapauth/ldapauth.hpp"
#include "server/ldapmgmt/ldapmgmt.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

void Server::installLDAP() {
  LDAPSignInDeps d;
  d.config = [this] { return Config(); };
  d.log = log_;
  d.held = std::max(1, rt_->blockingThreads() / 2);
  ldap_ = std::make_shared<LDAPSignIn>(std::move(d));
  // The check holds its own reference: a sign-in still running while the
  // server goes keeps what it uses.
  dir_->SetExternal([l = ldap_](const std::string& user, const std::string& password) {
    return l->ldapAuth(user, password);
  });
  ldap_->noteConfig(Config()->ldap);
}

Status Server::ldapCheckService(const LDAPConfig& l) {
  if (!ldap_) return Fail("directory sign-in is not set up");
  return ldap_->ldapCheckService(l);
}

void Server::ldapRoutes(RouteTable& t) {
  if (ldap_) ldap_->routes(t.adder(Access::Admin));
  LDAPMgmtDeps d;
  d.config = [this] { return Config(); };
  d.log = log_;
  d.checkService = [this](const LDAPConfig& l) { return ldapCheckService(l); };
  // A locked, deleted, re-passworded or regrouped directory user must not
  // go on signing in on a remembered password (or with its old groups).
  d.forget = [this](const std::string& uid) { dir_->forget(uid); };
  d.forgetAll = [this] { dir_->forgetOutside(); };
  ldapMgmtRoutes(t.adder(Access::Admin), std::move(d));
}

void Server::ldapApply(const kelb::server::Config& c) {
  if (ldap_) ldap_->noteConfig(c.ldap);
}

}  // namespace kelb::server
