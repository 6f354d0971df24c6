// Group memberships and the group routes. A TAK group is a groupOfNames
// entry named by its common name below the group base; it is made with its
// first member and goes with its last, when this API made it.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "ldap/auth.hpp"
#include "ldap/filter.hpp"
#include "server/identity/errors.hpp"
#include "server/ldapmgmt/ldapmgmt.hpp"
#include "server/ldapmgmt/user_json.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

constexpr size_t kGroupBodyLimit = 65536;
constexpr size_t kUIDBodyLimit = 262144;
constexpr int64_t kGroupListLimit = 5000;
constexpr std::string_view kGroupFilter =
    "(|(objectClass=groupOfNames)(objectClass=group)(objectClass=groupOfUniqueNames))";

int64_t codeOf(const Error& e) {
  auto r = ldap::AsError(e);
  return r ? r->Code : -1;
}

bool sameDN(std::string_view a, std::string_view b) {
  return ldap::NormalDN(a) == ldap::NormalDN(b);
}

// Exactly the classes this API gives the groups it makes.
bool ownGroup(const ldap::Entry& g) {
  bool top = false, names = false;
  for (const std::string& c : g.Get("objectClass")) {
    std::string l = asciiLower(c);
    if (l == "top") {
      top = true;
    } else if (l == "groupofnames") {
      names = true;
    } else {
      return false;
    }
  }
  return top && names;
}

bool isGroup(const ldap::Entry& g) {
  for (const std::string& c : g.Get("objectClass")) {
    std::string l = asciiLower(c);
    if (l == "groupofnames" || l == "group" || l == "groupofuniquenames") return true;
  }
  return false;
}

Status addMemberAt(ldap::Admin& a, std::string_view dn, std::string_view name, std::string_view member) {
  auto g = a.Read(dn, {"member"});
  if (!g) {
    // Only a group that is not there is made; any other failure to read it
    // says nothing about whether it exists.
    if (codeOf(g.error()) != 32) return std::unexpected(g.error());
    return a.Add(dn, {{"objectClass", {"top", "groupOfNames"}},
                      {"cn", {std::string(name)}},
                      {"member", {std::string(member)}}});
  }
  Status st = a.Modify(dn, {{ldap::OpAdd, "member", {std::string(member)}}});
  if (!st && codeOf(st.error()) == 20) return Ok();
  return st;
}

// The uids of a JSON array body read through limit; none when the body is
// not such an array (JSON null is an empty one).
std::optional<std::vector<std::string>> nameList(const Request& r, size_t limit) {
  std::vector<std::string> names;
  if (!decodeBody(r, names, limit)) return std::nullopt;
  return names;
}

}  // namespace

std::string ldapGroupBase(const LDAPConfig& l) {
  return l.groupBaseDn.empty() ? l.baseDn : l.groupBaseDn;
}

std::string ldapGroupDN(std::string_view name, const LDAPConfig& l) {
  return "cn=" + ldap::EscapeDN(name) + "," + ldapGroupBase(l);
}

Status ldapAddMember(ldap::Admin& a, std::string_view name, std::string_view member, const LDAPConfig& l) {
  return addMemberAt(a, ldapGroupDN(name, l), name, member);
}

Status removeMemberAt(ldap::Admin& a, std::string_view dn, std::string_view name, std::string_view member,
                      const Logger& log) {
  auto g = a.Read(dn, {"member", "objectClass"});
  if (!g) {
    if (codeOf(g.error()) == 32) return Ok();
    return std::unexpected(g.error());
  }
  bool others = false;
  for (const std::string& v : g->Get("member")) {
    if (!sameDN(v, member)) {
      others = true;
      break;
    }
  }
  // A group made elsewhere is never deleted here: the directory refuses to
  // take its last member, and that refusal is the answer.
  if (others || !ownGroup(*g)) return a.Modify(dn, {{ldap::OpDelete, "member", {std::string(member)}}});
  log.Info("LDAP group is now empty; deleting it", {{"group", name}});
  return a.Delete(dn);
}

Status ldapRemoveMember(ldap::Admin& a, std::string_view name, std::string_view member, const LDAPConfig& l,
                        const Logger& log) {
  return removeMemberAt(a, ldapGroupDN(name, l), name, member, log);
}

Status ldapSyncGroups(ldap::Admin& a, const ldap::Entry& user, const LDAPConfig& l,
                      const std::vector<std::string>& wanted, const Logger& log) {
  // Memberships are compared by DN: a group of the same name elsewhere in
  // the directory is another group.
  const std::vector<std::string> current = user.Get("memberOf");
  std::vector<std::string> wantedDNs;
  wantedDNs.reserve(wanted.size());
  for (const std::string& name : wanted) wantedDNs.push_back(ldapGroupDN(name, l));
  auto among = [](const std::vector<std::string>& dns, std::string_view dn) {
    for (const std::string& d : dns) {
      if (sameDN(d, dn)) return true;
    }
    return false;
  };
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (among(current, wantedDNs[i])) continue;
    if (auto st = addMemberAt(a, wantedDNs[i], wanted[i], user.DN); !st) return st;
  }
  for (const std::string& dn : current) {
    if (among(wantedDNs, dn)) continue;
    if (auto st = removeMemberAt(a, dn, ldap::CommonName(dn), user.DN, log); !st) return st;
  }
  return Ok();
}

Handler LDAPMgmt::ldapUserGroups(std::string action) {
  return [this, action](Request& r, Response& w) {
    auto names = nameList(r, kGroupBodyLimit);
    if (!names) return apiError(w, 400, "expected a JSON list of groups");
    auto m = ldapAdmin(w);
    if (!m) return;
    auto e = ldapFindUser(m->admin, r.pathValue("uid"), m->cfg);
    if (!e) return findFailed(w, e.error());
    // The new groups count at the next sign-in, not when the remembered one ends.
    Forgetting forgetting{*this, *e};
    Status st;
    if (action == "sync") {
      st = ldapSyncGroups(m->admin, *e, m->cfg, *names, log());
    } else {
      for (const std::string& name : *names) {
        st = action == "add" ? ldapAddMember(m->admin, name, e->DN, m->cfg)
                             : ldapRemoveMember(m->admin, name, e->DN, m->cfg, log());
        if (!st) break;
      }
    }
    if (!st) return apiError(w, 400, st.error());
  };
}

void LDAPMgmt::ldapGroupsList(Request&, Response& w) {
  auto m = ldapAdmin(w);
  if (!m) return;
  auto found =
      m->admin.Search(ldapGroupBase(m->cfg), kGroupFilter, {"cn", "description", "member"}, kGroupListLimit);
  if (!found) return apiError(w, 502, found.error());
  boost::json::array out;
  out.reserve(found->size());
  for (const ldap::Entry& g : *found) {
    out.push_back(boost::json::object{{"dn", g.DN},
                                      {"name", g.First("cn")},
                                      {"description", g.First("description")},
                                      {"memberCount", static_cast<int64_t>(g.Get("member").size())}});
  }
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

void LDAPMgmt::ldapGroupDelete(Request& r, Response& w) {
  auto m = ldapAdmin(w);
  if (!m) return;
  const std::string dn = ldapGroupDN(r.pathValue("groupName"), m->cfg);
  // Whatever else sits at that name (an account, an organisational unit)
  // is not this route's to delete.
  auto g = m->admin.Read(dn, {"objectClass"});
  if (!g) return apiError(w, entryMissing(g.error()) ? 404 : 502, g.error());
  if (!isGroup(*g)) return apiError(w, 404, kLDAPNotFound);
  if (auto st = m->admin.Delete(dn); !st) return apiError(w, 404, st.error());
  // Its members are any of the directory's users.
  forgetAll();
}

void LDAPMgmt::ldapGroupUsers(Request& r, Response& w) {
  auto m = ldapAdmin(w);
  if (!m) return;
  auto g = m->admin.Read(ldapGroupDN(r.pathValue("groupName"), m->cfg), {"member"});
  if (!g) return findFailed(w, g.error());
  const LDAPAttrNames n = ldapAttrNames(m->cfg);
  const std::vector<std::string> attrs{"uid",      "cn",       "sn",    "givenName", "mail",
                                       "memberOf", n.callsign, n.color, n.role};
  std::vector<takLdapUser> users;
  for (const std::string& member : g->Get("member")) {
    auto e = m->admin.Read(member, attrs);
    if (!e) {
      // A member entry that is gone is passed over; a directory that stops
      // answering is not an empty group.
      if (entryMissing(e.error())) continue;
      return apiError(w, 502, e.error());
    }
    users.push_back(replyUser(ldapUserFromEntry(m->cfg, *e)));
  }
  writeJSON(w, 200, users);
}

Handler LDAPMgmt::ldapGroupMembers(std::string action) {
  return [this, action](Request& r, Response& w) {
    auto uids = nameList(r, kUIDBodyLimit);
    if (!uids) return apiError(w, 400, "expected a JSON list of uids");
    auto m = ldapAdmin(w);
    if (!m) return;
    const std::string group = r.pathValue("groupName");
    for (const std::string& uid : *uids) {
      auto e = ldapFindUser(m->admin, uid, m->cfg);
      if (!e) {
        // An unknown uid is skipped; a failed search is no unknown uid.
        if (e.error().Is(ldap::ErrUserNotFound)) continue;
        return apiError(w, 502, e.error());
      }
      Forgetting forgetting{*this, *e};
      Status st = action == "add" ? ldapAddMember(m->admin, group, e->DN, m->cfg)
                                  : ldapRemoveMember(m->admin, group, e->DN, m->cfg, log());
      if (!st) return apiError(w, 400, st.error());
    }
  };
}

}  // namespace kelb::server
