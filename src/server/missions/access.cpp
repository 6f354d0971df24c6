// Who may see a mission and which mission role a request holds in it.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "server/identity/password.hpp"
#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Folds only A to Z and byte by byte, so bytes outside ASCII must be identical to match.
bool iequalsASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The token of "Bearer <token>", when the header holds one.
std::optional<std::string_view> bearerOf(std::string_view header) {
  // Splits at the first blank: "bearer  abc" gives the scheme "bearer" and, once trimmed, the
  // token "abc". A header without a blank holds no token.
  size_t blank = header.find(' ');
  if (blank == std::string_view::npos || !iequalsASCII(header.substr(0, blank), "bearer"))
    return std::nullopt;
  return utf8::TrimSpace(header.substr(blank + 1));
}

// The name must not be empty because callers compare it with stored user names, and an empty one
// would equal a record that has no user.
bool signedIn(const Identity* id) {
  return id && !id->Anon && !id->Name.empty();
}

}  // namespace

std::string userOf(const Identity* id) {
  return id && !id->Anon ? id->Name : std::string();
}

bool sameFolded(std::string_view a, std::string_view b) {
  return a == b || simpleFold(a) == simpleFold(b);
}

// Without an identity nothing is visible, not even a mission without groups. The mask is computed
// last, since administrators and missions without groups don't need it.
bool MissionAPI::missionVisible(const Identity* id, const Mission& m) const {
  if (!id) return false;
  if (id->Admin || m.Groups.empty()) return true;
  return visibleTo(id, d_.mask(m.Groups));
}

// groups must be the mask of m.Groups; m itself still decides whether the mission has groups at
// all.
bool MissionAPI::missionVisible(const Identity* id, const Mission& m, const GroupMask& groups) {
  if (!id) return false;
  if (id->Admin || m.Groups.empty()) return true;
  return visibleTo(id, groups);
}

// A token that fails to parse doesn't end the search, so the second header still counts. The
// claims may belong to another mission, which is why callers compare the GUID before granting
// anything for it.
std::optional<MissionClaims> MissionAPI::missionToken(const Request& r) const {
  // TAK tools send the token in a header of its own beside their sign-in.
  for (std::string_view header : {"Authorization", "MissionAuthorization"}) {
    auto token = bearerOf(r.header(header));
    if (!token) continue;
    if (auto c = parseMissionToken(d_.tokenKey, *token)) return *c;
  }
  return std::nullopt;
}

// The token's subject wins over the query, and empty parameters are passed over:
// "?creatorUid=&uid=A" gives "A". The query values are only the caller's word, so callerRoleAs
// passes the subscription found through subBelongsTo.
std::string MissionAPI::callerUID(const Request& r) const {
  if (auto t = missionToken(r); t && !t->Sub.empty()) return t->Sub;
  for (std::string_view name : {"creatorUid", "CreatorUid", "clientUid", "uid"}) {
    if (auto v = r.query(name); v && !v->empty()) return *v;
  }
  return {};
}

bool MissionAPI::subBelongsTo(const Request& r, const MissionSub& s, const Mission& m) const {
  // A token speaks for its subject only in the mission it was issued for:
  // a caller picks the subject of the tokens of missions it creates.
  if (auto t = missionToken(r); t && t->Sub == s.ClientUID && t->GUID == m.GUID) return true;
  if (s.Username.empty()) return true;
  // The directory keeps user names that differ only in case as two
  // accounts, so the name must match exactly.
  const Identity* id = r.identity.get();
  return signedIn(id) && id->Name == s.Username;
}

std::string MissionAPI::callerRole(const Request& r, const Mission& m) const {
  return callerRoleAs(r, m, callerUID(r));
}

// The first rule that applies decides: administrator, the device's own subscription, ownership by
// user name, a token of this mission, then open access. An empty result means no role.
std::string MissionAPI::callerRoleAs(const Request& r, const Mission& m, std::string_view uid) const {
  const Identity* id = r.identity.get();
  if (id && id->Admin) return std::string(kRoleOwner);
  auto sub =
      std::find_if(m.Subs.begin(), m.Subs.end(), [&](const MissionSub& s) { return s.ClientUID == uid; });
  // A subscription that belongs to someone else isn't a refusal; the caller drops to the rules
  // below and may still get the default role.
  if (sub != m.Subs.end() && subBelongsTo(r, *sub, m)) return normalizeRole(sub->Role);
  if (signedIn(id)) {
    // Ownership follows the user to other devices, while lesser roles stay with the subscribed
    // UID.
    for (const auto& s : m.Subs)
      if (s.Username == id->Name && s.Role == kRoleOwner) return std::string(kRoleOwner);
    if (!m.CreatorUser.empty() && m.CreatorUser == id->Name) return std::string(kRoleOwner);
  }
  // A token of this mission opens it despite a password or invite-only setting, but grants just
  // the default role.
  if (auto t = missionToken(r); t && t->GUID == m.GUID) return normalizeRole(m.DefaultRole);
  if (!m.InviteOnly && m.PasswordHash.empty()) return normalizeRole(m.DefaultRole);
  return {};
}

// A guid path value takes precedence over name. On null the reply is already written, so the
// caller must simply return.
MissionPtr MissionAPI::loadMission(Response& w, const Request& r) const {
  std::string guid = r.pathValue("guid");
  MissionPtr m = guid.empty() ? d_.store->Find(r.pathValue("name")) : d_.store->FindGUID(guid);
  if (!m) {
    apiError(w, 404, "mission not found");
    return nullptr;
  }
  if (!missionVisible(r.identity.get(), *m)) {
    apiError(w, 403, "you are not in a group that can see this mission");
    return nullptr;
  }
  return m;
}

// On false the 403 is already written.
bool MissionAPI::requirePermission(Response& w, const Request& r, std::string_view permission,
                                   const Mission& m) const {
  std::string role = callerRole(r, m);
  if (!role.empty() && roleAllows(role, permission)) return true;
  apiError(w, 403, fmt::format("your mission role does not allow {}", permission));
  return false;
}

bool MissionAPI::canWriteMission(const Request& r, const Mission& m) const {
  return roleAllows(callerRole(r, m), kPermWrite);
}

bool MissionAPI::missionUsesHash(std::string_view hash) const {
  return d_.store->UsesHash(hash);
}

// Only a mismatch counts against the address; a correct password adds no failure.
bool MissionAPI::passwordMatches(const Request& r, const Mission& m, std::string_view password) const {
  std::string ip = requestIP(r, r.remote);
  if (pwLimiter_.blocked(ip)) return false;
  if (checkHash(m.PasswordHash, password)) return true;
  pwLimiter_.fail(ip);
  return false;
}

}  // namespace kelb::server
