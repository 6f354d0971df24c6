// The route set of the management API, the opening of the connection every
// data route shares, and the two check routes.
#include <boost/json/value.hpp>

#include "ldap/admin.hpp"
#include "server/ldapauth/ldapauth.hpp"
#include "server/ldapmgmt/ldapmgmt.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

// Opens one directory connection per request and wires the API's URLs to their handlers.
// ldapMgmtRoutes builds a single shared LDAPMgmt, and its handlers call ldapAdmin, which checks
// the settings, converts them and binds, then hands back the connection with the settings copy it
// was opened from. On failure ldapAdmin has already written the answer, 400 for incomplete
// settings and 502 for a conversion or connection error, so a caller must return without writing
// again. The two check routes read the current configuration without calling ldapAdmin.
std::optional<MgmtConn> LDAPMgmt::ldapAdmin(Response& w) {
  const LDAPConfig l = d_.config()->ldap;
  if (!l.enabled || l.url.empty() || l.baseDn.empty()) {
    apiError(w, 400, "LDAP is not configured with a base DN");
    return std::nullopt;
  }
  auto c = ldapConfig(l);
  if (!c) {
    apiError(w, 502, c.error());
    return std::nullopt;
  }
  auto a = ldap::OpenAdmin(*c);
  if (!a) {
    apiError(w, 502, "LDAP: " + a.error().message());
    return std::nullopt;
  }
  return MgmtConn{std::move(*a), l};
}

void LDAPMgmt::isBulkImportEnabled(Request&, Response& w) {
  writeJSON(w, 200, d_.config()->ldap.bulkImport);
}

// The tests run left to right, so the directory is contacted only once the settings are complete,
// and an unset checkService gives false instead of a call on an empty function. A failed check is
// still a 200 with false as its body.
void LDAPMgmt::isLdapTakComplient(Request&, Response& w) {
  const LDAPConfig l = d_.config()->ldap;
  bool ok = l.enabled && !l.url.empty() && !l.baseDn.empty() && d_.checkService && d_.checkService(l);
  writeJSON(w, 200, ok);
}

void ldapMgmtRoutes(const RouteAdder& admin, LDAPMgmtDeps d) {
  // The handlers made by bind share ownership of this object and keep it alive after the function
  // returns. Those from ldapUserGroups and ldapGroupMembers capture a plain this and rely on that.
  auto m = std::make_shared<LDAPMgmt>(std::move(d));
  const std::string p(kLDAPMgmtPrefix);
  // Options come in by value, so one upload value can serve two routes. A path of /users with GET
  // registers as "GET /Marti/api/ldap-user-management/users".
  auto add = [&](std::string_view method, std::string_view path, Handler h, std::string name,
                 std::string summary, RouteOptions o = {}) {
    o.name = std::move(name);
    o.summary = std::move(summary);
    o.blocking = true;
    admin(std::string(method) + " " + p + std::string(path), std::move(h), std::move(o));
  };
  auto bind = [m](void (LDAPMgmt::*fn)(Request&, Response&)) {
    return [m, fn](Request& r, Response& w) { ((*m).*fn)(r, w); };
  };
  // A CSV file of at most 8 MiB; a little more is read so that a larger one
  // is answered as the import's own refusal, not the frame's.
  RouteOptions upload{.maxBody = 2 * kMaxImportBody, .streamBody = true};

  add("GET", "/users", bind(&LDAPMgmt::ldapUsersList), "ldapUsersList", "List the directory's TAK users");
  add("POST", "/users", bind(&LDAPMgmt::ldapUserCreate), "ldapUserCreate", "Create a directory user");
  add("GET", "/users/{uid}", bind(&LDAPMgmt::ldapUserGet), "ldapUserGet", "Read a directory user");
  add("PUT", "/users/{uid}", bind(&LDAPMgmt::ldapUserUpdate), "ldapUserUpdate", "Change a directory user");
  add("DELETE", "/users/{uid}", bind(&LDAPMgmt::ldapUserDelete), "ldapUserDelete",
      "Delete a directory user and its memberships");
  add("POST", "/users/{uid}/lock", bind(&LDAPMgmt::ldapUserLock), "ldapUserLock",
      "Lock or unlock a directory user");
  // The action text is compared inside the handler: "sync" and "add" are recognised, and any other
  // word removes, so a misspelt action would take memberships away.
  add("POST", "/users/{uid}/groups/add", m->ldapUserGroups("add"), "ldapUserGroups",
      "Add a directory user to groups");
  add("POST", "/users/{uid}/groups/remove", m->ldapUserGroups("remove"), "ldapUserGroups",
      "Remove a directory user from groups");
  add("POST", "/users/{uid}/groups/sync", m->ldapUserGroups("sync"), "ldapUserGroups",
      "Set a directory user's groups");
  // The body cap works out at 2 * 8388608 = 16777216 bytes.
  add("POST", "/users/bulkImport", m->ldapBulk(false), "ldapBulk", "Create directory users from a CSV file",
      upload);
  add("POST", "/users/validateBulkImport", m->ldapBulk(true), "ldapBulk",
      "Check a CSV file of directory users", upload);
  add("GET", "/groups", bind(&LDAPMgmt::ldapGroupsList), "ldapGroupsList", "List the directory's groups");
  add("DELETE", "/groups/{groupName}", bind(&LDAPMgmt::ldapGroupDelete), "ldapGroupDelete",
      "Delete a directory group");
  add("GET", "/groups/{groupName}/users", bind(&LDAPMgmt::ldapGroupUsers), "ldapGroupUsers",
      "List the members of a directory group");
  add("POST", "/groups/{groupName}/users/add", m->ldapGroupMembers("add"), "ldapGroupMembers",
      "Add directory users to a group");
  add("POST", "/groups/{groupName}/users/remove", m->ldapGroupMembers("remove"), "ldapGroupMembers",
      "Remove directory users from a group");
  add("GET", "/isBulkImportEnabled", bind(&LDAPMgmt::isBulkImportEnabled), "isBulkImportEnabled",
      "Whether the CSV import of directory users is on");
  add("GET", "/isLdapTakComplient", bind(&LDAPMgmt::isLdapTakComplient), "isLdapTakComplient",
      "Whether the directory settings are complete and the directory answers");
}

}  // namespace kelb::server
