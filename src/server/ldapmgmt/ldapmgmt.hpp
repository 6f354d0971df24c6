// TAK's LDAP user-management endpoints: administrators manage the TAK users
// and groups of the configured directory server. Nothing is kept here:
// every request opens its own connection bound as the service account,
// works on the directory's entries and closes it before it returns.
//
//   ldapMgmtRoutes(table.adder(Access::Admin),
//                  {.config = cfg, .log = log, .checkService = check, .forget = forget});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ldap/admin.hpp"
#include "server/frame/config.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

inline constexpr std::string_view kLDAPMgmtPrefix = "/Marti/api/ldap-user-management";
// What a request about an entry that does not exist is answered.
inline constexpr std::string_view kLDAPNotFound = "LDAP Resource not found";

// One directory user as the API exchanges it.
struct takLdapUser {
  std::string DN;
  std::string CommonName;
  std::string GivenName;
  std::string Surname;
  std::string Email;
  std::string Description;
  std::string UID;
  std::string Password;  // written, never read back
  std::string CallSign;
  std::string Role;
  std::string Color;
  // Absent (or null) in a request: memberships are left alone.
  std::optional<std::vector<std::string>> Groups;
  std::string Locked;  // pwdAccountLockedTime
};

struct LDAPMgmtDeps {
  std::function<std::shared_ptr<const Config>()> config;
  Logger log;
  // The directory server's check of a configuration (ldapCheckService).
  std::function<Status(const LDAPConfig&)> checkService;
  // Drops what the server remembers of a directory user's sign-in (any
  // letter case of the uid), and of every directory user's.
  std::function<void(const std::string& uid)> forget;
  std::function<void()> forgetAll;
};

// The management connection of one request: the handle and the copy of the
// ldap section it was opened from. Closed when it goes.
struct MgmtConn {
  ldap::Admin admin;
  LDAPConfig cfg;
};

// ---- users (users.cpp)
// The callsign, color and role attribute names of a section.
struct LDAPAttrNames {
  std::string callsign, color, role;
};
LDAPAttrNames ldapAttrNames(const LDAPConfig& l);
takLdapUser ldapUserFromEntry(const LDAPConfig& l, const ldap::Entry& e);
// The one person entry with that uid below the user base; ErrUserNotFound
// for none or several.
Result<ldap::Entry> ldapFindUser(ldap::Admin& a, std::string_view uid, const LDAPConfig& l);
// Creates the entry and its memberships; the new DN. A membership failure
// leaves the entry (and the memberships made so far) and is returned.
Result<std::string> ldapCreateUser(ldap::Admin& a, const LDAPConfig& l, const takLdapUser& u);

// Whether a failed read or find means the entry is not there (rather than
// that the directory could not be asked).
bool entryMissing(const Error& e);
// Answers a failed find: 404 "LDAP Resource not found" when the entry is
// not there, else 502 with the directory's error.
void findFailed(Response& w, const Error& e);

// ---- groups (groups.cpp)
std::string ldapGroupBase(const LDAPConfig& l);
std::string ldapGroupDN(std::string_view name, const LDAPConfig& l);
// Adds the member, creating the group when it does not exist.
Status ldapAddMember(ldap::Admin& a, std::string_view name, std::string_view member, const LDAPConfig& l);
// Removes the member; a group of this API's own kind that is left empty is
// deleted. A group that does not exist is no error.
Status ldapRemoveMember(ldap::Admin& a, std::string_view name, std::string_view member, const LDAPConfig& l,
                        const Logger& log);
// The same for the group at dn (a memberOf value), named name in the log.
Status removeMemberAt(ldap::Admin& a, std::string_view dn, std::string_view name, std::string_view member,
                      const Logger& log);
// Brings the memberships of the user entry to exactly wanted.
Status ldapSyncGroups(ldap::Admin& a, const ldap::Entry& user, const LDAPConfig& l,
                      const std::vector<std::string>& wanted, const Logger& log);

// ---- bulk import (bulk.cpp)
inline constexpr size_t kMaxImportUsers = 10000;
inline constexpr size_t kMaxImportBody = 8u << 20;
struct LDAPUserCSV {
  std::vector<takLdapUser> users;     // the accepted records, in file order
  std::vector<std::string> problems;  // in file order
};
LDAPUserCSV parseLDAPUserCSV(std::string_view data);

class LDAPMgmt {
 public:
  explicit LDAPMgmt(LDAPMgmtDeps d) : d_(std::move(d)) {}

  // The management connection, or the request answered and none.
  std::optional<MgmtConn> ldapAdmin(Response& w);

  void ldapUsersList(Request& r, Response& w);
  void ldapUserCreate(Request& r, Response& w);
  void ldapUserGet(Request& r, Response& w);
  void ldapUserUpdate(Request& r, Response& w);
  void ldapUserDelete(Request& r, Response& w);
  void ldapUserLock(Request& r, Response& w);
  Handler ldapUserGroups(std::string action);
  Handler ldapBulk(bool validateOnly);
  void ldapGroupsList(Request& r, Response& w);
  void ldapGroupDelete(Request& r, Response& w);
  void ldapGroupUsers(Request& r, Response& w);
  Handler ldapGroupMembers(std::string action);
  void isBulkImportEnabled(Request& r, Response& w);
  void isLdapTakComplient(Request& r, Response& w);

  const Logger& log() const { return d_.log; }
  void forget(const std::string& uid) const {
    if (d_.forget) d_.forget(uid);
  }
  // The user of the entry, by the uid the directory holds.
  void forget(const ldap::Entry& e) const {
    if (std::string uid = e.First("uid"); !uid.empty()) forget(uid);
  }
  void forgetAll() const {
    if (d_.forgetAll) d_.forgetAll();
  }
  // Forgets the entry's user when it goes, however the request ends: a
  // change half made is a change too.
  struct Forgetting {
    const LDAPMgmt& m;
    const ldap::Entry& e;
    ~Forgetting() { m.forget(e); }
  };

 private:
  LDAPMgmtDeps d_;
};

// Registers the 18 routes through the administrator adder.
void ldapMgmtRoutes(const RouteAdder& admin, LDAPMgmtDeps d);

}  // namespace kelb::server
