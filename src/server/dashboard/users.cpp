// Account administration: list, create, read, edit and delete users, and
// revoke a user's certificates or one certificate by serial. Nothing that
// can be refused is applied before every check has passed, so a refused
// request leaves the account as it was.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/dashboard/users.hpp"
#include "server/filter/message_filter.hpp"
#include "server/frame/reply.hpp"
#include "server/http/request.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/refusal.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

// The stored record without what never leaves the server.
struct UserViewRec {
  std::string name;
  bool admin = false;
  bool disabled = false;
  std::vector<std::string> in, out, inactive;
  std::string callsign, team, teamRole, note;
  cot::Time created, lastLogin;
  std::vector<CertRecord> certs;
  bool external = false;
  // Not part of the stored record: makeView takes the count from its caller, which reads it from
  // the hub.
  std::int64_t online = 0;
  bool hasPassword = false;
  std::string email, twoFactor, pending;
  static constexpr auto fields() {
    using json::omitempty;
    using R = UserViewRec;
    // The member names the browser reads. The two times go through RecordTime, and pending is left
    // out when it is empty, while every other member is written even when empty.
    return std::tuple{json::field("name", &R::name),
                      json::field("admin", &R::admin),
                      json::field("disabled", &R::disabled),
                      json::field("in", &R::in),
                      json::field("out", &R::out),
                      json::field("inactive", &R::inactive),
                      json::field("callsign", &R::callsign),
                      json::field("team", &R::team),
                      json::field("teamRole", &R::teamRole),
                      json::field("note", &R::note),
                      json::field<RecordTime>("created", &R::created),
                      json::field<RecordTime>("lastLogin", &R::lastLogin),
                      json::field("certs", &R::certs),
                      json::field("external", &R::external),
                      json::field("online", &R::online),
                      json::field("hasPassword", &R::hasPassword),
                      json::field("email", &R::email),
                      json::field("twoFactor", &R::twoFactor),
                      json::field("pending", &R::pending, omitempty)};
  }
};

// Absent or null members leave their setting alone.
struct UserBody {
  // An empty password counts as not given: creating then generates one, and updating leaves the
  // stored one alone.
  std::string name, password;
  // Optional so that an explicit false differs from an absent member: {"disabled": false} enables
  // the account, {} leaves it as it is.
  std::optional<bool> admin, disabled;
  // Read when an account is created; an update takes in and out instead.
  std::vector<std::string> groups;
  // A present but empty list is still a value and replaces the stored groups with none; an absent
  // one keeps them.
  std::optional<std::vector<std::string>> in, out;
  std::optional<std::string> callsign, team, teamRole, note;
  static constexpr auto fields() {
    using B = UserBody;
    return std::tuple{json::field("name", &B::name),     json::field("password", &B::password),
                      json::field("admin", &B::admin),   json::field("disabled", &B::disabled),
                      json::field("groups", &B::groups), json::field("in", &B::in),
                      json::field("out", &B::out),       json::field("callsign", &B::callsign),
                      json::field("team", &B::team),     json::field("teamRole", &B::teamRole),
                      json::field("note", &B::note)};
  }
  // Tells apiUserUpdate whether UpdateUser is needed at all. It tests presence, not value, so
  // {"admin": false} counts. Password and groups are not asked about because they have directory
  // calls of their own.
  bool profile() const { return admin || disabled || callsign || team || teamRole || note; }
  // Writes the members that were sent onto the record. An empty string is a value too and clears
  // the setting. The callsign alone is trimmed; the other texts are kept as sent.
  void applyProfile(User& u) const {
    if (admin) u.admin = *admin;
    if (disabled) u.disabled = *disabled;
    if (callsign) u.callsign = std::string(utf8::TrimSpace(*callsign));
    if (team) u.team = *team;
    if (teamRole) u.teamRole = *teamRole;
    if (note) u.note = *note;
  }
};

// The answer to a creation. The password is filled when the server generated it and stays empty
// when the caller chose it, so a chosen password is not echoed back.
struct CreateReply {
  UserViewRec user;
  std::string password;
  static constexpr auto fields() {
    return std::tuple{json::field("user", &CreateReply::user),
                      json::field("password", &CreateReply::password)};
  }
};

// Accounts that apiUsers keeps off its list. The handlers that take a name from the path do not
// ask this.
bool selfTest(std::string_view name) {
  return name == "kelb-tak-selftest" || name == "kelb_selftest";
}

// Used for the checks that stop callers from locking themselves out: ASCII case is ignored, so
// "Anna" in the path still matches a caller named "anna".
bool sameName(std::string_view a, std::string_view b) {
  return EqualFoldASCII(a, b);
}

// The directory's refusals of bad input; anything else is the store failing.
int refusalStatus(const Error& e) {
  // Tested before refusedInput, so an unknown user gives 404 whatever that function says of it.
  if (e.Is(ErrNoSuchUser)) return 404;
  return refusedInput(e) ? 400 : 500;
}

// A certificate serial as people paste it (colons, spaces, upper case, the
// leading zero openssl prints) in the stored form; none when it is no
// hexadecimal number of at most 40 digits.
std::optional<std::string> storedSerial(std::string_view raw) {
  std::string s;
  for (char c : raw) {
    if (c == ':' || c == ' ') continue;
    s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Leading zeros go before the length is checked, so padding does not count towards the 40
  // digits. "00:AB:0C" becomes "00ab0c" and then "ab0c". A serial of zeros alone, such as "00",
  // becomes "0", while an empty one stays empty and is refused below.
  const size_t first = s.find_first_not_of('0');
  s = first == std::string::npos ? (s.empty() ? s : "0") : s.substr(first);
  if (s.empty() || s.size() > 40) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return s;
}

UserViewRec makeView(const User& u, std::int64_t online) {
  UserViewRec v;
  v.name = u.name;
  v.admin = u.admin;
  v.disabled = u.disabled;
  v.in = u.in;
  v.out = u.out;
  v.inactive = u.inactive;
  v.callsign = u.callsign;
  v.team = u.team;
  v.teamRole = u.teamRole;
  v.note = u.note;
  v.created = u.created;
  v.lastLogin = u.lastLogin;
  v.certs = u.certs;
  // Clears the bytes in the view's own copy; the record passed in keeps them.
  for (CertRecord& c : v.certs) c.der.clear();
  v.external = u.external;
  v.online = online;
  // The hash itself stays behind; the page learns only whether there is one.
  v.hasPassword = !u.hash.empty();
  v.email = u.email;
  v.twoFactor = u.twoFactor;
  v.pending = u.pending;
  return v;
}

}  // namespace

// Clients without an identity, without a name or already closed are not counted. A user with no
// open client has no entry, so callers use find and take a miss as 0.
std::unordered_map<std::string, std::int64_t> onlineByUser(Hub& hub) {
  std::unordered_map<std::string, std::int64_t> n;
  for (const ClientPtr& c : hub.Clients()) {
    const IdentityPtr id = c->Identity();
    if (id && !id->Name.empty() && !c->IsClosed()) ++n[id->Name];
  }
  return n;
}

std::string viewUser(const User& u, std::int64_t online) {
  auto text = json::Encode(makeView(u, online));
  // Callers pass the text on as raw JSON, so a failed encoding must still yield a valid object.
  return text ? *text : std::string("{}");
}

// Walks all the hub's clients for a single user. apiUsers therefore builds the map once and calls
// makeView itself rather than calling this for each account.
std::string Dashboard::viewUser(const User& u) {
  std::int64_t online = 0;
  if (d_.hub) {
    auto n = onlineByUser(*d_.hub);
    if (auto it = n.find(u.name); it != n.end()) online = it->second;
  }
  // The qualification is needed: inside the class the member of the same name hides the free
  // function.
  return server::viewUser(u, online);
}

size_t closeUserClients(Hub& hub, std::string_view name, const std::function<bool(const Client&)>& also) {
  size_t closed = 0;
  for (const ClientPtr& c : hub.Clients()) {
    const IdentityPtr id = c->Identity();
    if (!id || id->Name != name || c->IsClosed()) continue;
    // An empty function accepts every client. It is asked last, so it sees only open clients of
    // this user.
    if (also && !also(*c)) continue;
    c->Close();
    ++closed;
  }
  return closed;
}

void Dashboard::apiUsers(Request&, Response& w) {
  std::vector<User> users = d_.dir->Users();
  // Plain byte order, so upper-case names come before lower-case ones.
  std::sort(users.begin(), users.end(), [](const User& a, const User& b) { return a.name < b.name; });
  const auto online = onlineByUser(*d_.hub);
  std::vector<UserViewRec> out;
  out.reserve(users.size());
  for (const User& u : users) {
    if (selfTest(u.name)) continue;
    auto it = online.find(u.name);
    out.push_back(makeView(u, it == online.end() ? 0 : it->second));
  }
  writeJSON(w, 200, out);
}

void Dashboard::apiUserGet(Request& r, Response& w) {
  auto u = d_.dir->User(r.pathValue("name"));
  if (!u) return apiError(w, 404, ErrNoSuchUser.text);
  writeJSON(w, 200, json::Raw(viewUser(*u)));
}

void Dashboard::apiUserCreate(Request& r, Response& w) {
  UserBody b;
  if (auto st = decodeBody(r, b); !st) return apiError(w, 400, st.error());
  // A misspelt member would make an account without what it meant ("username"
  // for "name" fails later, as a name that breaks the rules).
  if (auto st = knownMembers<UserBody>(r); !st) return apiError(w, 400, st.error());
  // generated stays empty unless the server makes the password; the reply carries generated, never
  // password.
  std::string password = b.password, generated;
  if (password.empty()) password = generated = FriendlySecret();
  // The profile goes into the same write that makes the account.
  auto made = d_.dir->AddUserWith(b.name, password, b.admin.value_or(false), b.groups, [&](User& u) {
    // A copy without the two flags: admin already went in as an argument above, and disabled is
    // not applied to a new account.
    UserBody profile = b;
    profile.admin.reset();
    profile.disabled.reset();
    profile.applyProfile(u);
  });
  if (!made) return apiError(w, refusedInput(made.error()) ? 400 : 500, made.error());
  const IdentityPtr by = identityOf(r);
  d_.log.Info("user created", {{"name", made->name}, {"admin", made->admin}, {"by", by ? by->Name : ""}});
  auto stored = d_.dir->User(made->name);
  // Falls back to the record AddUserWith returned if the account cannot be read back. The online
  // count is 0 without asking the hub.
  CreateReply reply{makeView(stored ? *stored : *made, 0), generated};
  writeJSON(w, 200, reply);
}

void Dashboard::apiUserUpdate(Request& r, Response& w) {
  UserBody b;
  if (auto st = decodeBody(r, b); !st) return apiError(w, 400, st.error());
  const std::string name = r.pathValue("name");
  const IdentityPtr caller = identityOf(r);
  const bool self = caller && sameName(name, caller->Name);
  // Only giving up the right is refused; sending admin as true for oneself passes.
  if (self && b.admin && !*b.admin)
    return apiError(w, 400, "you cannot remove your own administrator access");
  if (self && b.disabled && *b.disabled) return apiError(w, 400, "you cannot disable your own account");
  // Serves twice: an unknown name is answered before anything is written, and its group lists fill
  // in for one that was not sent.
  auto before = d_.dir->User(name);
  if (!before) return apiError(w, 404, ErrNoSuchUser.text);
  // The length is in bytes, not characters, so a letter that takes two bytes in UTF-8 counts as
  // two.
  if (!b.password.empty() && b.password.size() < 8)
    return apiError(w, 400, "password must be at least 8 characters");
  // Both lists are checked in full before the first write below, so a bad name in out cannot leave
  // a new password behind.
  for (const auto* list : {&b.in, &b.out}) {
    if (!*list) continue;
    for (const std::string& g : trimmedNames(**list)) {
      if (!validGroupName(g)) return apiError(w, 400, "invalid group name " + quoteText(g));
    }
  }

  if (!b.password.empty()) {
    if (auto st = d_.dir->SetPassword(name, b.password); !st)
      return apiError(w, refusalStatus(st.error()), st.error());
    if (d_.forgetInitialPassword) d_.forgetInitialPassword(name);
    // Whoever held a session opened with the old password loses it; the
    // caller editing themselves keeps theirs.
    auto sess = sessionOf(r);
    d_.dir->EndSessions(name, self && sess ? std::string_view(sess->ID) : std::string_view());
  }
  if (b.in || b.out) {
    // SetGroups takes both directions at once. With only in sent, out is passed again as it was
    // read into before.
    if (auto st = d_.dir->SetGroups(name, b.in ? *b.in : before->in, b.out ? *b.out : before->out); !st)
      return apiError(w, refusalStatus(st.error()), st.error());
  }
  if (b.profile()) {
    auto done = d_.dir->UpdateUser(name, [&](User& u) {
      b.applyProfile(u);
      return Ok();
    });
    if (!done) return apiError(w, refusalStatus(done.error()), done.error());
  }
  // Comes after the flag is stored; closing first would let a client reconnect while the account
  // was still enabled. No session is spared here, since callers cannot disable themselves.
  if (b.disabled && *b.disabled) {
    d_.dir->EndSessions(name);
    closeUserClients(*d_.hub, name, {});
  }
  // Read again so that the reply shows what was stored; the account may have been deleted
  // meanwhile, hence the second 404.
  auto after = d_.dir->User(name);
  if (!after) return apiError(w, 404, ErrNoSuchUser.text);
  writeJSON(w, 200, json::Raw(viewUser(*after)));
}

void Dashboard::apiUserDelete(Request& r, Response& w) {
  const std::string name = r.pathValue("name");
  const IdentityPtr caller = identityOf(r);
  if (caller && sameName(name, caller->Name)) return apiError(w, 400, "you cannot delete your own account");
  // Status and count come back side by side, so the clients can be closed before the status is
  // looked at.
  Counted done = d_.dir->DeleteUser(name);
  // The revoked serials are refused at the next handshake; what is connected
  // now goes at once, also when the store failed half way.
  closeUserClients(*d_.hub, name, {});
  if (!done.status)
    return apiError(w, done.status.error().Is(ErrNoSuchUser) ? 404 : 500, done.status.error());
  d_.log.Info("user deleted",
              {{"name", name}, {"revokedCertificates", done.count}, {"by", caller ? caller->Name : ""}});
  writeJSON(w, 200, boost::json::value{{"ok", true}, {"revoked", done.count}});
}

void Dashboard::apiUserRevoke(Request& r, Response& w) {
  const std::string name = r.pathValue("name");
  Counted done = d_.dir->RevokeAll(name);
  // A certificate client is one whose identity a client certificate proved,
  // on whatever transport it came.
  closeUserClients(*d_.hub, name, [](const Client& c) {
    const IdentityPtr id = c.Identity();
    // Connections of the user that rest on no certificate, such as a password sign-in over another
    // transport, stay open. The identity is fetched anew and may be null, so it is tested before
    // Cert is read.
    return c.Kind == "tls" || c.Kind == "quic" || (id && id->Cert);
  });
  if (!done.status) return apiError(w, 500, done.status.error());
  writeJSON(w, 200, boost::json::value{{"ok", true}, {"revoked", done.count}});
}

void Dashboard::apiCertRevoke(Request& r, Response& w) {
  auto serial = storedSerial(r.pathValue("serial"));
  if (!serial) return apiError(w, 400, "serial must be hexadecimal");
  // A mistyped serial is no revocation: only what this server issued (every
  // client certificate is recorded on its account) or its own certificate.
  auto ca = d_.pki ? d_.pki() : nullptr;
  // Both sides are brought to the stored form, so case and leading zeros cannot make them differ.
  // serial holds a value here, so a server serial that failed to convert does not match.
  const bool own = ca && storedSerial(pki::SerialHex(ca->ServerLeaf())) == serial;
  if (!own && !d_.dir->KnowsCert(*serial))
    return apiError(w, 404,
                    fmt::format("no certificate with serial {} was issued by this server",
                                quoteText(r.pathValue("serial"))));
  Status st = d_.dir->RevokeCert(*serial);
  if (!st) return apiError(w, 500, st.error());
  const IdentityPtr caller = identityOf(r);
  d_.log.Info("certificate revoked", {{"serial", *serial}, {"by", caller ? caller->Name : ""}});
  writeJSON(w, 200, boost::json::value{{"ok", true}});
}

}  // namespace kelb::server
