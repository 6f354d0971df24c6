// The user routes: list, read, create, change, delete, lock and unlock.
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "ldap/auth.hpp"
#include "ldap/filter.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/errors.hpp"
#include "server/ldapmgmt/ldapmgmt.hpp"
#include "server/ldapmgmt/user_json.hpp"

namespace kelb::server {

namespace {

// Turns user requests into directory searches and changes, and directory entries back into API
// records. A data route opens its connection with ldapAdmin, finds the entry by uid, applies its
// changes and, for create and update, reads the entry again so that the reply shows what the
// directory holds. ldapAttrNames supplies the configurable attribute names to reading, filtering
// and writing alike, which keeps the three in step. Searches go through userAttrs, because the
// conversion and the later steps see just the attributes that were asked for.
constexpr size_t kUserBodyLimit = 65536;
// Two results are enough to tell a single match from an ambiguous one.
constexpr int64_t kFindLimit = 2;
constexpr int64_t kListLimit = 5000;
constexpr std::string_view kExpectedUser = "expected a user";
// ppolicy's value for an account locked until an administrator unlocks it.
constexpr std::string_view kLockedForever = "000001010000Z";
// userAccountControl: the account is disabled.
constexpr int64_t kAccountDisable = 2;
// The starting value when the entry shows no userAccountControl: locking then writes 512 | 2 =
// 514, and unlocking writes 512.
constexpr int64_t kNormalAccount = 512;
// Four classes, numbered 0 to 3, so the takUser that ldapCreateUser appends is value 4.
// takSchemaMissing looks for that number, so a change in length or order here must be matched
// there.
const std::vector<std::string> kPersonClasses{"top", "person", "organizationalPerson", "inetOrgPerson"};

// memberOf and pwdAccountLockedTime must be named: a directory may keep them as operational
// attributes, which a search returns only on request. Deletion, group sync and unlocking read them
// from the found entry.
std::vector<std::string> userAttrs(const LDAPConfig& l) {
  LDAPAttrNames n = ldapAttrNames(l);
  return {"uid",      "cn",    "sn",  "givenName", "mail", "description", "memberOf", "pwdAccountLockedTime",
          n.callsign, n.color, n.role};
}

// Going through replyUser matters because create and update may pass the request's own record,
// which can still hold the password.
void writeUser(Response& w, takLdapUser u) {
  writeJSON(w, 200, replyUser(std::move(u)));
}

// Used for a common name joined from two parts: an empty given name with "Smith" gives " Smith"
// and comes out as "Smith", while two empty parts come out empty.
std::string trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Whether the directory refused the first add because it lacks the takUser
// schema: objectClassViolation; an undefined TAK attribute; or, as OpenLDAP
// answers before it looks at attributes, an object class value it does not
// know at the place of takUser.
bool takSchemaMissing(const Error& e, const LDAPAttrNames& n) {
  auto r = ldap::AsError(e);
  if (!r) return false;
  const std::string msg = asciiLower(r->Message);
  if (r->Code == 65) return true;
  // Code 17 is an undefined attribute type. It counts only when the message begins with one of the
  // three TAK names, such as "takcolor:"; another unknown attribute is a real failure that a
  // second add would not cure.
  if (r->Code == 17) {
    for (const std::string* a : {&n.callsign, &n.color, &n.role}) {
      if (msg.starts_with(asciiLower(*a) + ":")) return true;
    }
    return false;
  }
  return r->Code == 21 && msg.starts_with("objectclass: value #4 ");
}

}  // namespace

bool entryMissing(const Error& e) {
  if (e.Is(ldap::ErrUserNotFound)) return true;
  // An error that is not a directory result falls through to false, so findFailed answers it with
  // 502.
  auto r = ldap::AsError(e);
  // No such entry (32), or a name that is no DN at all (34).
  return r && (r->Code == 32 || r->Code == 34);
}

void findFailed(Response& w, const Error& e) {
  // A directory that cannot be asked is no proof that the user is not there.
  if (entryMissing(e)) return apiError(w, 404, kLDAPNotFound);
  apiError(w, 502, e);
}

// An empty setting falls back to the takUser schema's name.
LDAPAttrNames ldapAttrNames(const LDAPConfig& l) {
  return {firstNonEmpty(l.callsignAttribute, "takCallSign"), firstNonEmpty(l.colorAttribute, "takColor"),
          firstNonEmpty(l.roleAttribute, "takRole")};
}

// Each memberOf DN is cut down to its common name, which loses where the group sits;
// ldapSyncGroups therefore compares the entry's raw DNs. Groups is set even without memberships,
// so it is told apart from an absent list.
takLdapUser ldapUserFromEntry(const LDAPConfig& l, const ldap::Entry& e) {
  const LDAPAttrNames n = ldapAttrNames(l);
  takLdapUser u;
  u.DN = e.DN;
  u.CommonName = e.First("cn");
  u.GivenName = e.First("givenName");
  u.Surname = e.First("sn");
  u.Email = e.First("mail");
  u.Description = e.First("description");
  u.UID = e.First("uid");
  u.CallSign = e.First(n.callsign);
  u.Color = e.First(n.color);
  u.Role = e.First(n.role);
  u.Locked = e.First("pwdAccountLockedTime");
  u.Groups.emplace();
  for (const std::string& dn : e.Get("memberOf")) u.Groups->push_back(ldap::CommonName(dn));
  return u;
}

Result<ldap::Entry> ldapFindUser(ldap::Admin& a, std::string_view uid, const LDAPConfig& l) {
  // Persons only: a service account or another entry that carries a uid is
  // no user of this API.
  const std::string filter = "(&(objectClass=person)(uid=" + ldap::EscapeFilter(uid) + "))";
  auto found = a.Search(l.baseDn, filter, userAttrs(l), kFindLimit);
  if (!found) return std::unexpected(found.error());
  // No match, several matches and a match without a DN end in the same error, so a caller never
  // changes an entry picked from an ambiguous set.
  if (found->size() != 1 || found->front().DN.empty()) return Fail(ldap::ErrUserNotFound);
  return std::move(found->front());
}

// Works in a fixed order: checks, entry, password, memberships. The password operation and the
// memberships both need the entry's DN to exist first.
Result<std::string> ldapCreateUser(ldap::Admin& a, const LDAPConfig& l, const takLdapUser& u) {
  if (!ValidUserName(u.UID)) return Fail("invalid uid " + quoteText(u.UID));
  if (u.Password.empty()) return Fail("a password is required");
  const std::string dn = "uid=" + ldap::EscapeDN(u.UID) + "," + l.baseDn;
  const LDAPAttrNames n = ldapAttrNames(l);
  ldap::AttrSet attrs;
  attrs["objectClass"] = kPersonClasses;
  attrs["objectClass"].push_back("takUser");
  attrs["uid"] = {u.UID};
  // The person class requires cn and sn, so both end at the uid when no name was given. Given name
  // "Ann" without a surname yields cn "Ann" and sn the uid.
  attrs["cn"] = {firstNonEmpty(u.CommonName, trimSpaces(u.GivenName + " " + u.Surname), u.UID)};
  attrs["sn"] = {firstNonEmpty(u.Surname, u.UID)};
  // A directory that offers it hashes the password by its own policy; a
  // value written to userPassword may be stored as it stands.
  const bool viaExtension = a.Supports(ldap::kPasswordModifyOID);
  if (!viaExtension) attrs["userPassword"] = {u.Password};
  // Empty fields are left out, since an attribute may not be added with an empty value.
  auto optional = [&](const std::string& name, const std::string& value) {
    if (!value.empty()) attrs[name] = {value};
  };
  optional("givenName", u.GivenName);
  optional("mail", u.Email);
  optional("description", u.Description);
  optional(n.callsign, u.CallSign);
  optional(n.color, u.Color);
  optional(n.role, u.Role);

  Status st = a.Add(dn, attrs);
  if (!st && takSchemaMissing(st.error(), n)) {
    // The second try is a plain inetOrgPerson. The callsign, color and role go with the class that
    // allowed them, so the user is created without those values.
    attrs["objectClass"] = kPersonClasses;
    attrs.erase(n.callsign);
    attrs.erase(n.color);
    attrs.erase(n.role);
    st = a.Add(dn, attrs);
  }
  if (!st) return std::unexpected(st.error());
  if (viaExtension) {
    // The entry is taken back when this fails, and the result of that deletion is ignored so that
    // the caller gets the password error.
    if (auto ps = a.SetPassword(dn, u.Password); !ps) {
      // An account without its password is no account the caller asked for.
      (void)a.Delete(dn);
      return std::unexpected(ps.error().Wrap("the password could not be set"));
    }
  }
  for (const std::string& g : u.Groups.value_or(std::vector<std::string>{})) {
    if (auto ms = ldapAddMember(a, g, dn, l); !ms) {
      return std::unexpected(
          ms.error().Wrap(fmt::format("user created, but adding to group {} failed", quoteText(g))));
    }
  }
  return dn;
}

void LDAPMgmt::ldapUsersList(Request& r, Response& w) {
  auto m = ldapAdmin(w);
  if (!m) return;
  const LDAPAttrNames n = ldapAttrNames(m->cfg);
  std::string filter = "(&(objectClass=person)";
  const std::pair<const char*, std::string> params[] = {{"uid", "uid"},
                                                        {"email", "mail"},
                                                        {"givenName", "givenName"},
                                                        {"surname", "sn"},
                                                        {"callsign", n.callsign}};
  // Each given parameter adds a substring test, and all must hold: uid=an with email=x gives
  // (&(objectClass=person)(uid=*an*)(mail=*x*)). Without parameters every person matches, up to
  // kListLimit.
  for (const auto& [param, attr] : params) {
    std::string v = r.query(param).value_or("");
    if (!v.empty()) filter += "(" + attr + "=*" + ldap::EscapeFilter(v) + "*)";
  }
  filter += ")";
  auto found = m->admin.Search(m->cfg.baseDn, filter, userAttrs(m->cfg), kListLimit);
  if (!found) return apiError(w, 502, found.error());
  std::vector<takLdapUser> users;
  users.reserve(found->size());
  for (const ldap::Entry& e : *found) users.push_back(ldapUserFromEntry(m->cfg, e));
  writeJSON(w, 200, users);
}

void LDAPMgmt::ldapUserCreate(Request& r, Response& w) {
  takLdapUser u;
  if (!decodeBody(r, u, kUserBodyLimit)) return apiError(w, 400, kExpectedUser);
  auto m = ldapAdmin(w);
  if (!m) return;
  auto dn = ldapCreateUser(m->admin, m->cfg, u);
  if (!dn) return apiError(w, 400, dn.error());
  // The entry read back can differ from the request, for instance in a derived cn or dropped TAK
  // values. If it cannot be read, the creation still stands and the request's record is the reply.
  if (auto e = ldapFindUser(m->admin, u.UID, m->cfg)) return writeUser(w, ldapUserFromEntry(m->cfg, *e));
  writeUser(w, std::move(u));
}

void LDAPMgmt::ldapUserGet(Request& r, Response& w) {
  auto m = ldapAdmin(w);
  if (!m) return;
  auto e = ldapFindUser(m->admin, r.pathValue("uid"), m->cfg);
  if (!e) return findFailed(w, e.error());
  writeUser(w, ldapUserFromEntry(m->cfg, *e));
}

void LDAPMgmt::ldapUserUpdate(Request& r, Response& w) {
  takLdapUser u;
  if (!decodeBody(r, u, kUserBodyLimit)) return apiError(w, 400, kExpectedUser);
  const std::string uid = r.pathValue("uid");
  // The comparison is exact, so "Bob" in the body against "bob" in the path is refused. A body
  // without a uid is accepted.
  if (!u.UID.empty() && u.UID != uid) {
    return apiError(w, 400, "Changing UID forms an identity mutation and is not permitted after creation.");
  }
  auto m = ldapAdmin(w);
  if (!m) return;
  auto e = ldapFindUser(m->admin, uid, m->cfg);
  if (!e) return findFailed(w, e.error());
  // A new password, groups or callsign count at the next sign-in.
  Forgetting forgetting{*this, *e};

  const LDAPAttrNames n = ldapAttrNames(m->cfg);
  // False also when no password was sent; userPassword then joins the pairs with an empty value
  // and is dropped below.
  const bool viaExtension = !u.Password.empty() && m->admin.Supports(ldap::kPasswordModifyOID);
  std::vector<std::pair<std::string, const std::string*>> pairs = {
      {"cn", &u.CommonName},           {"givenName", &u.GivenName}, {"sn", &u.Surname},  {"mail", &u.Email},
      {"description", &u.Description}, {n.callsign, &u.CallSign},   {n.color, &u.Color}, {n.role, &u.Role}};
  if (!viaExtension) pairs.emplace_back("userPassword", &u.Password);
  // The later pair for an attribute wins, before empty values are left out.
  std::map<std::string, std::pair<std::string, const std::string*>> byAttr;
  // A configured name may coincide with a standard one in any letter case. With the callsign kept
  // in "Description", the callsign pair replaces the description pair, even when the callsign is
  // empty.
  for (const auto& [attr, value] : pairs) byAttr[asciiLower(attr)] = {attr, value};
  std::vector<ldap::Change> changes;
  for (const auto& [key, p] : byAttr) {
    // An empty or absent field means unchanged, so this route cannot clear an attribute.
    if (!p.second->empty()) changes.push_back({ldap::OpReplace, p.first, {*p.second}});
  }
  if (!changes.empty()) {
    if (auto st = m->admin.Modify(e->DN, changes); !st) return apiError(w, 400, st.error());
  }
  if (viaExtension) {
    if (auto st = m->admin.SetPassword(e->DN, u.Password); !st) return apiError(w, 400, st.error());
  }
  // An absent list leaves memberships alone, while an empty one removes them all. The attribute
  // and password changes made before a failure here stay in place.
  if (u.Groups) {
    if (auto st = ldapSyncGroups(m->admin, *e, m->cfg, *u.Groups, log()); !st) {
      return apiError(w, 400, st.error());
    }
  }
  // The first entry still carries the old values and memberships, so it cannot serve as the reply.
  if (auto again = ldapFindUser(m->admin, uid, m->cfg))
    return writeUser(w, ldapUserFromEntry(m->cfg, *again));
  writeUser(w, std::move(u));
}

void LDAPMgmt::ldapUserDelete(Request& r, Response& w) {
  const std::string uid = r.pathValue("uid");
  auto m = ldapAdmin(w);
  if (!m) return;
  auto e = ldapFindUser(m->admin, uid, m->cfg);
  if (!e) return findFailed(w, e.error());
  // Leaving a group that cannot be left would keep a member DN pointing at
  // nothing: the deletion stops there.
  for (const std::string& group : e->Get("memberOf")) {
    // The raw DN is passed on so that groups outside the group base are left too. A group of this
    // API's own kind that loses its last member here is deleted with it.
    if (auto st = removeMemberAt(m->admin, group, ldap::CommonName(group), e->DN, log()); !st) {
      return apiError(w, 400, st.error());
    }
  }
  if (auto st = m->admin.Delete(e->DN); !st) return apiError(w, 400, st.error());
  forget(*e);
  w.result(200);
}

void LDAPMgmt::ldapUserLock(Request& r, Response& w) {
  const std::string uid = r.pathValue("uid");
  auto m = ldapAdmin(w);
  if (!m) return;
  auto e = ldapFindUser(m->admin, uid, m->cfg);
  if (!e) return findFailed(w, e.error());
  // Only the exact text "false" unlocks; a missing parameter or any other value locks.
  const bool lock = r.query("lock").value_or("") != "false";
  Status st;
  if (asciiLower(m->cfg.style) == "ad") {
    // Only the disable bit changes: the account's other flags are the
    // directory administrators' settings.
    auto cur = m->admin.Read(e->DN, {"userAccountControl"});
    if (!cur) return apiError(w, 400, cur.error());
    const std::string text = cur->First("userAccountControl");
    int64_t flags = kNormalAccount;
    if (!text.empty()) {
      // The whole text must be a number: "512x" stops early and is refused, because writing back a
      // partly read value would lose the account's other flags.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), flags);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return apiError(w, 400, "userAccountControl is not a number: " + text);
      }
    }
    // Locking turns 66048 into 66050 and unlocking turns it back; the remaining bits pass through.
    const int64_t next = lock ? (flags | kAccountDisable) : (flags & ~kAccountDisable);
    // An account already in the wanted state is not written, unless the attribute was missing and
    // has to be created.
    if (next != flags || text.empty()) {
      st = m->admin.Modify(e->DN, {{ldap::OpReplace, "userAccountControl", {std::to_string(next)}}});
    }
  } else if (lock) {
    st = m->admin.Modify(e->DN, {{ldap::OpReplace, "pwdAccountLockedTime", {std::string(kLockedForever)}}});
  } else if (!e->First("pwdAccountLockedTime").empty()) {
    // Deleting without values removes the whole attribute. It is tried only when present, since a
    // directory refuses to delete an attribute that is not there.
    st = m->admin.Modify(e->DN, {{ldap::OpDelete, "pwdAccountLockedTime", {}}});
  }
  // When nothing had to be written, st is still the success it started as, and the request is
  // logged and answered like a change.
  if (!st) return apiError(w, 400, st.error());
  auto id = identityOf(r);
  log().Info("LDAP account lock changed", {{"uid", uid}, {"locked", lock}, {"by", id ? id->Name : ""}});
  forget(*e);
  w.result(200);
}

}  // namespace kelb::server
