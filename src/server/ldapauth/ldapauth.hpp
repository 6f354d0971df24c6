// Directory sign-in for the server. The directory calls ldapAuth for names
// it cannot check itself; the result is an ExternalAuth with the user's TAK
// groups, administrator flag and callsign, team and role.
//
//   LDAPSignIn ldap({.config = [&] { return srv.Config(); }, .log = log});
//   dir.SetExternal([&](auto& u, auto& p) { return ldap.ldapAuth(u, p); });
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "ldap/conn.hpp"
#include "server/frame/config.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

inline constexpr ErrorId ErrLDAPDisabled{"LDAP sign-in is not enabled"};
inline constexpr ErrorId ErrGroupPattern{"LDAP group pattern does not compile"};
inline constexpr ErrorId ErrDirectoryBusy{"ldap: directory busy"};
inline constexpr ErrorId ErrOtherSettings{"enter the service account password to test other settings"};

// The ldap section as the LDAP client's settings; the trust file is read anew
// at every call.
Result<ldap::Config> ldapConfig(const LDAPConfig& l);
// The user's directory groups as TAK groups; ErrGroupPattern when
// groupNameRegex does not compile.
Result<ExternalAuth> mapLDAPEntry(const ldap::Entry& e, const LDAPConfig& l);

struct LDAPSignInDeps {
  std::function<std::shared_ptr<const Config>()> config;
  Logger log;
  // Directory sign-ins (and checks) that may run at once, and how long one
  // waits for its turn.
  int slots = 8;
  std::chrono::milliseconds wait{2000};
  // Threads that running and waiting sign-ins may hold together (0: slots);
  // beyond it a sign-in is refused at once. The server keeps it at half its
  // blocking pool, so a directory that does not answer never takes the
  // threads that hashing, stores and certificate checks need.
  int held = 0;
};

class LDAPSignIn {
 public:
  explicit LDAPSignIn(LDAPSignInDeps d);

  Result<ExternalAuth> ldapLookup(const std::string& user, const std::string& password, const LDAPConfig& l);
  // The directory's outside check: refuses while ldap.enabled is off; a
  // failure that is not about the user's name or password carries the
  // identity ErrOutsideUnavailable.
  Result<ExternalAuth> ldapAuth(const std::string& user, const std::string& password);
  Status ldapCheckService(const LDAPConfig& l);
  // POST /api/ldap/test.
  void apiLDAPTest(Request& r, Response& w);
  void routes(const RouteAdder& admin);
  // Warns about settings that weaken sign-in, once per change of the section.
  void noteConfig(const LDAPConfig& l);

 private:
  // A turn among the slots, or ErrDirectoryBusy.
  Result<std::shared_ptr<void>> turn();

  Error busy();

  LDAPSignInDeps d_;
  std::mutex slotMu_;
  std::condition_variable slotFree_;
  int running_ = 0, waiting_ = 0;
  std::atomic<int64_t> busyLogged_{0};
  std::mutex noteMu_;
  std::optional<LDAPConfig> noted_;
};

}  // namespace kelb::server
