/*
 * Checks user names and passwords against an LDAP directory and maps the entry found to TAK
 * groups, rights and display attributes. A sign-in passes from ldapAuth to ldapLookup, which
 * builds the client settings, takes a turn among limited slots, asks the directory and hands the
 * entry to mapLDAPEntry. The settings test uses the same lookup with posted settings, and the
 * service check shares the slots without mapping anything. Slot counts are guarded by slotMu_,
 * while the last busy warning is an atomic and the last noted section has its own mutex.
 */
#include "server/ldapauth/ldapauth.hpp"

#include <re2/re2.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "ldap/auth.hpp"
#include "server/frame/config_json.hpp"
#include "server/identity/errors.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

struct LDAPTestBody {
  std::string username;
  std::string password;
  // Kept undecoded so that apiLDAPTest can tell a missing or null section, which means the stored
  // settings, from a posted one.
  boost::json::value config;
};

}  // namespace kelb::server

// Stands outside kelb::server because a template is specialised in a namespace enclosing it, and
// must come before decodeBody first needs it for this type.
template <>
struct kelb::json::Describe<kelb::server::LDAPTestBody> {
  using T = kelb::server::LDAPTestBody;
  static constexpr auto fields() {
    return std::tuple{json::field("username", &T::username), json::field("password", &T::password),
                      json::field("config", &T::config)};
  }
};

namespace kelb::server {

namespace {

constexpr std::string_view kMaskedPassword = "********";
constexpr std::string_view kEmailUserFilter =
    "(|(uid={user})(sAMAccountName={user})(userPrincipalName={user})(mail={user}))";
constexpr auto kBusyLogEvery = std::chrono::minutes(1);

// The casts to unsigned char matter: std::isspace is undefined for negative values, which bytes of
// UTF-8 text can be where char is signed.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool iequals(std::string_view a, std::string_view b) {
  return asciiLower(a) == asciiLower(b);
}

// The administrator and read-only settings: a group name (any letter case)
// or, written with "=", one group's whole DN.
bool isGroup(const std::string& setting, std::string_view name, std::string_view dn) {
  // An unset setting matches nobody; without this line a group whose name came out empty would
  // equal it and grant the right.
  if (setting.empty()) return false;
  if (setting.find('=') != std::string::npos) return ldap::NormalDN(setting) == ldap::NormalDN(dn);
  return iequals(setting, name);
}

// The suffix must be shorter than the name, so stripping it never leaves an empty group: with
// suffix "_read", "Blue_READ" matches and becomes "Blue", while a group called just "_READ" does
// not match.
bool hasSuffix(std::string_view name, const std::string& suffix) {
  return !suffix.empty() && suffix.size() < name.size() &&
         iequals(name.substr(name.size() - suffix.size()), suffix);
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// Tells a wrong name or password from a directory or settings problem; ldapAuth treats the two
// differently.
bool credentialFailure(const Error& e) {
  return e.Is(ldap::ErrInvalidCredentials) || e.Is(ldap::ErrUserNotFound);
}

std::string scheme(std::string_view url) {
  size_t at = url.find("://");
  return asciiLower(url.substr(0, at == std::string_view::npos ? 0 : at));
}

}  // namespace

Result<ldap::Config> ldapConfig(const LDAPConfig& l) {
  ldap::Config c;
  c.URL = l.url;
  c.StartTLS = l.startTls;
  c.Insecure = l.insecure;
  c.BindDN = l.bindDn;
  c.BindPassword = l.bindPassword;
  c.BaseDN = l.baseDn;
  c.UserFilter = l.userFilter;
  c.UserDN = l.userDn;
  c.GroupFilter = l.groupFilter;
  c.GroupBaseDN = l.groupBaseDn;
  c.NestedGroups = l.nestedGroups;
  c.NestedDepth = l.nestedMaxDepth;
  c.Timeout = std::chrono::seconds(10);
  // A configured user filter wins; loginWithEmail only chooses the filter used when none is set.
  if (l.userFilter.empty() && l.loginWithEmail) c.UserFilter = std::string(kEmailUserFilter);
  // Asks the directory for the attributes that mapLDAPEntry later reads by the same settings;
  // unset ones are left out.
  for (const std::string* a : {&l.callsignAttribute, &l.colorAttribute, &l.roleAttribute}) {
    if (!a->empty()) c.Attributes.push_back(*a);
  }
  // A trust file that cannot be read or parsed fails the call, rather than going on without the
  // authorities the operator named.
  if (!l.trustFile.empty()) {
    auto pem = readFile(l.trustFile);
    if (!pem) return std::unexpected(pem.error());
    auto pool = ldap::CertPool::FromPEM(*pem, l.trustFile);
    if (!pool) return std::unexpected(pool.error());
    c.RootCAs = std::move(*pool);
  }
  return c;
}

Result<ExternalAuth> mapLDAPEntry(const ldap::Entry& e, const LDAPConfig& l) {
  std::optional<RE2> pattern;
  if (!l.groupNameRegex.empty()) {
    RE2::Options o;
    o.set_log_errors(false);
    pattern.emplace(l.groupNameRegex, o);
    // A pattern that does not compile must not widen the groups to every
    // directory group: the operator meant to narrow them.
    if (!pattern->ok()) return Fail(ErrGroupPattern);
  }
  ExternalAuth out;
  bool readOnly = false;
  // Keyed by kind and name, so two DNs that both give a plain "Blue" count once, while a read-only
  // "Blue" and a write-only "Blue" are both kept.
  std::set<std::pair<int, std::string>> taken;
  for (const std::string& dn : e.Groups) {
    std::string name;
    if (pattern) {
      re2::StringPiece m[2];
      // Slot 0 is the whole match and slot 1 the first capture, so n is 1 for a pattern without
      // captures and 2 for any other. The pattern "cn=tak_(\w+)" on "cn=tak_blue,dc=x" gives
      // "blue"; without the parentheses it gives "cn=tak_blue".
      int n = std::min(2, pattern->NumberOfCapturingGroups() + 1);
      // The pattern runs on the whole DN, not the common name, and a DN it does not match is
      // skipped before the administrator and read-only checks too.
      if (!pattern->Match(dn, 0, dn.size(), RE2::UNANCHORED, m, n)) continue;
      const re2::StringPiece& pick = n > 1 ? m[1] : m[0];
      name.assign(pick.data(), pick.size());
    } else {
      name = ldap::CommonName(dn);
    }
    // Both rights are tested before the prefix filter, so these groups need not carry groupPrefix,
    // and their names are compared with the prefix still on.
    if (isGroup(l.adminGroup, name, dn)) out.Admin = true;
    if (isGroup(l.readOnlyGroup, name, dn)) readOnly = true;
    if (!l.groupPrefix.empty()) {
      // A name equal to the prefix is skipped as well, since nothing would remain of it. With
      // prefix "tak_", "TAK_Blue" becomes "Blue".
      if (name.size() <= l.groupPrefix.size() ||
          !iequals(name.substr(0, l.groupPrefix.size()), l.groupPrefix))
        continue;
      name = name.substr(l.groupPrefix.size());
    }
    int kind = 0;  // 0 plain, 1 read, 2 write
    // The read suffix is tried first, so it decides when both suffixes fit.
    if (hasSuffix(name, l.readGroupSuffix)) {
      kind = 1;
      name.resize(name.size() - l.readGroupSuffix.size());
    } else if (hasSuffix(name, l.writeGroupSuffix)) {
      kind = 2;
      name.resize(name.size() - l.writeGroupSuffix.size());
    }
    // A group name TAK cannot use is dropped alone; the sign-in still succeeds with the others.
    if (!validGroupName(name)) continue;
    if (!taken.emplace(kind, name).second) continue;
    (kind == 1 ? out.ReadOnly : kind == 2 ? out.WriteOnly : out.Groups).push_back(name);
  }
  // Applied after the loop because the read-only group may come anywhere in the list. Plain groups
  // become read-only and write-only ones are dropped.
  if (readOnly) {
    out.ReadOnly.insert(out.ReadOnly.end(), out.Groups.begin(), out.Groups.end());
    out.Groups.clear();
    out.WriteOnly.clear();
  }
  // The directory's own name for the user (OpenLDAP's uid, Active
  // Directory's sAMAccountName), however the sign-in spelt it.
  out.Name = trimmed(e.First("uid"));
  if (out.Name.empty()) out.Name = trimmed(e.First("sAMAccountName"));
  if (!l.callsignAttribute.empty()) out.Callsign = trimmed(e.First(l.callsignAttribute));
  if (!l.colorAttribute.empty()) out.Team = trimmed(e.First(l.colorAttribute));
  if (!l.roleAttribute.empty()) out.Role = trimmed(e.First(l.roleAttribute));
  return out;
}

LDAPSignIn::LDAPSignIn(LDAPSignInDeps d) : d_(std::move(d)) {
  // Order matters: slots is raised to at least 1, an unset held takes that value, and slots is
  // then capped by held. Slots 8 with held 4 become 4 and 4; with held 0 both are 8, which leaves
  // no room for waiting.
  d_.slots = std::max(1, d_.slots);
  if (d_.held <= 0) d_.held = d_.slots;
  d_.slots = std::min(d_.slots, d_.held);
}

Error LDAPSignIn::busy() {
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = busyLogged_.load();
  // Converted to the clock's own ticks because now and last are raw tick counts.
  int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kBusyLogEvery).count();
  // Zero means no warning was logged yet. When several threads get here together, the exchange
  // succeeds for one of them and the others skip the message; all still return the error.
  if ((last == 0 || now - last >= every) && busyLogged_.compare_exchange_strong(last, now)) {
    d_.log.Warn("LDAP directory busy: sign-ins are refused while the directory server is slow to answer",
                {{"slots", int64_t{d_.slots}}});
  }
  return Error(ErrDirectoryBusy);
}

Result<std::shared_ptr<void>> LDAPSignIn::turn() {
  std::unique_lock lk(slotMu_);
  // Waiting callers hold a thread as running ones do, so both count. With slots 8 and held 12,
  // eight run, four wait and the next is refused at once.
  if (running_ + waiting_ >= d_.held) return Fail(busy());
  ++waiting_;
  bool got = slotFree_.wait_for(lk, d_.wait, [&] { return running_ < d_.slots; });
  // Must run whether or not a slot came free, or timed-out callers would use up held for good.
  --waiting_;
  if (!got) return Fail(busy());
  ++running_;
  // The pointer is null on purpose: a shared_ptr with a custom deleter runs it even then, so
  // dropping the last copy frees the slot on every return path. The deleter uses this, so the
  // LDAPSignIn must outlive each turn.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard g(slotMu_);
    --running_;
    slotFree_.notify_one();
  });
}

Result<ExternalAuth> LDAPSignIn::ldapLookup(const std::string& user, const std::string& password,
                                            const LDAPConfig& l) {
  auto c = ldapConfig(l);
  if (!c) return std::unexpected(c.error());
  // Taken after the settings are built, so reading the trust file does not occupy a slot; held
  // until this function returns.
  auto slot = turn();
  if (!slot) return std::unexpected(slot.error());
  auto entry = ldap::Authenticate(user, password, *c);
  if (!entry) return std::unexpected(entry.error());
  return mapLDAPEntry(*entry, l);
}

Result<ExternalAuth> LDAPSignIn::ldapAuth(const std::string& user, const std::string& password) {
  // One snapshot serves the enabled check, the lookup and the log, even if the configuration
  // changes meanwhile.
  auto cfg = d_.config();
  if (!cfg->ldap.enabled) return Fail(ErrLDAPDisabled);
  auto a = ldapLookup(user, password, cfg->ldap);
  if (!a) {
    const Error& e = a.error();
    // Passed on unchanged and not logged here; other failures below are logged and given the
    // identity ErrOutsideUnavailable.
    if (credentialFailure(e)) return a;
    if (e.Is(ErrGroupPattern)) {
      d_.log.Warn(e.message(), {{"user", user}, {"pattern", cfg->ldap.groupNameRegex}});
    } else {
      d_.log.Warn("LDAP sign-in failed", {{"user", user}, {"err", e.message()}});
    }
    return Fail(Error(e.message(), ErrOutsideUnavailable));
  }
  d_.log.Info(
      "LDAP sign-in",
      {{"user", user}, {"groups", fmt::format("{}", fmt::join(a->Groups, ","))}, {"admin", a->Admin}});
  return a;
}

Status LDAPSignIn::ldapCheckService(const LDAPConfig& l) {
  auto c = ldapConfig(l);
  if (!c) return std::unexpected(c.error());
  // Service checks take turns with sign-ins, so they count against the same limits.
  auto slot = turn();
  if (!slot) return std::unexpected(slot.error());
  return ldap::Check(*c);
}

void LDAPSignIn::apiLDAPTest(Request& r, Response& w) {
  LDAPTestBody b;
  if (auto st = decodeBody(r, b); !st) return apiError(w, 400, st.error());
  const LDAPConfig stored = d_.config()->ldap;
  LDAPConfig l = stored;
  if (!b.config.is_null()) {
    // Keys left out of a posted section are empty, not the defaults.
    l = LDAPConfig{};
    // Clears whatever filter LDAPConfig{} starts with, so that a section posted without one can
    // fall back to the email filter in ldapConfig.
    l.userFilter.clear();
    if (auto st = json::Decode(boost::json::serialize(b.config), l); !st) {
      return apiError(w, 400, "invalid JSON body: config: " + st.error().message());
    }
    // The mask stands for "unchanged" and is replaced by the stored password; any other value,
    // even an empty one, is used as posted.
    if (l.bindPassword == kMaskedPassword) {
      // The stored secret goes only to the server and account it was stored for.
      if (l.url != stored.url || l.bindDn != stored.bindDn) return apiError(w, 400, Error(ErrOtherSettings));
      l.bindPassword = stored.bindPassword;
    }
  }
  // Calls ldapLookup rather than ldapAuth, so settings can be tried while LDAP sign-in is disabled
  // and the administrator sees the error itself.
  auto a = ldapLookup(b.username, b.password, l);
  if (!a) return apiError(w, 400, a.error());
  boost::json::object o;
  o["ok"] = true;
  o["groups"] = a->Groups.empty()
                    ? boost::json::value(nullptr)
                    : boost::json::value(boost::json::array(a->Groups.begin(), a->Groups.end()));
  o["admin"] = a->Admin;
  o["callsign"] = a->Callsign;
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void LDAPSignIn::routes(const RouteAdder& admin) {
  // Blocking because the test may wait for a turn and then for the directory.
  admin("POST /api/ldap/test", [this](Request& r, Response& w) { apiLDAPTest(r, w); },
        {.name = "apiLDAPTest",
         .summary = "Try directory sign-in settings with a user name and password",
         .blocking = true});
}

void LDAPSignIn::noteConfig(const LDAPConfig& l) {
  {
    std::lock_guard lk(noteMu_);
    if (noted_ && *noted_ == l) return;
    // Remembered even when the section is disabled; enabling it later is a change and so brings
    // the warnings. The lock ends before anything is logged.
    noted_ = l;
  }
  if (!l.enabled) return;
  if (scheme(l.url) == "ldap" && !l.startTls) {
    d_.log.Warn("LDAP passwords are sent unencrypted; use ldaps:// or startTls", {{"url", l.url}});
  }
  if (l.insecure) d_.log.Warn("LDAP server certificates are not checked", {{"url", l.url}});
}

}  // namespace kelb::server
