// Joining and leaving a mission with a device UID, the subscriber lists and
// the mission roles of subscribers.
#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "server/devices/devices.hpp"
#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Manages the Subs list of a mission, where the client UID is the key of an entry. Joining and
// leaving check ownership twice: first on the loaded mission for an early answer, then again
// inside the Update callback, because the stored list may have changed in between. Joining also
// settles the role and hands out a signed token, which later requests can show in place of a
// password or an invite. Setting a role adds, changes or removes an entry and sends a notice to
// that client. The remaining handlers only read.
constexpr ErrorId ErrSubscribedByOther{"this client uid is subscribed by another user"};
constexpr ErrorId ErrNotYourSubscription{"your mission role does not allow MISSION_SET_ROLE"};

constexpr std::string_view kSubscriptionType = "com.bbn.marti.sync.model.MissionSubscription";

// The pointer leads into m.Subs: it holds only while the mission lives and that list is not
// changed. UIDs are compared exactly.
const MissionSub* findSub(const Mission& m, std::string_view uid) {
  for (const auto& s : m.Subs)
    if (s.ClientUID == uid) return &s;
  return nullptr;
}

}  // namespace

// Decides whether one invite covers this client. The invite type is read without regard to case,
// and a type not listed here matches nobody. A client UID must match exactly, while user names,
// teams and callsigns are compared folded.
bool MissionAPI::inviteMatches(std::string_view clientUid, const Identity* id,
                               const MissionInvite& inv) const {
  const std::string type = upperCase(inv.Type);
  if (type == "CLIENTUID") return clientUid == inv.Invitee;
  if (type == "GROUP") {
    // A client is invited by the groups it reads as well as those it
    // writes: delivery goes by read groups, so admission must agree.
    if (!id || !d_.mask) return false;
    GroupMask g = d_.mask({inv.Invitee});
    return id->In.Intersects(g) || id->Out.Intersects(g);
  }
  // An anonymous or nameless identity matches no user name invite, not even one with an empty
  // invitee.
  if (type == "USERNAME") return id && !id->Anon && !id->Name.empty() && sameFolded(id->Name, inv.Invitee);
  if (type == "TEAM" || type == "CALLSIGN") {
    if (!d_.device || clientUid.empty()) return false;
    auto dev = d_.device(clientUid);
    // Team and callsign come from the device record, so a client without one can't be matched by
    // them.
    if (!dev) return false;
    return sameFolded(type == "TEAM" ? dev->team : dev->callsign, inv.Invitee);
  }
  return false;
}

void MissionAPI::addRoleXML(xmltree::Node& el, std::string_view role) {
  // Builds role, permissions and one permission element per right inside el, so the receiver gets
  // the rights spelled out along with the role name.
  auto& perms = el.AddNew("role", "type", role).AddNew("permissions");
  for (std::string_view p : missionRolePermissions(role)) perms.AddNew("permission", "type", p);
}

void MissionAPI::missionSubscribe(Request& r, Response& w) const {
  const std::string name = r.pathValue("name");
  // The reports mission of CI-TRAP clients exists as soon as one asks for it.
  if (r.pathValue("guid").empty() && simpleFold(name) == "citrap" && !d_.store->Find(name)) {
    if (auto st = ensureSystemMission("citrap", "Reports", r.identity); !st)
      return apiError(w, 500, st.error());
  }
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  const std::string uid =
      firstNonEmpty(r.query("uid").value_or(""), r.query("clientUid").value_or(""), callerUID(r));
  if (uid.empty()) return apiError(w, 400, "uid is required");

  const IdentityPtr& id = r.identity;
  const bool admin = id && id->Admin;
  auto token = missionToken(r);
  // A token for another mission is ignored: only a matching GUID lets the caller past the password
  // and the invite check.
  const bool tokenHere = token && token->GUID == m->GUID;
  const MissionSub* existing = findSub(*m, uid);
  if (existing && !admin && !subBelongsTo(r, *existing, *m))
    return apiError(w, 403, ErrSubscribedByOther.text);
  // A client that is already subscribed is not asked again, so it can renew its token after the
  // password has changed or its invite is used up.
  if (!existing && !tokenHere && !admin) {
    if (!m->PasswordHash.empty() && !passwordMatches(r, *m, r.query("password").value_or("")))
      return apiError(w, 401, "invalid mission password");
    // Comes on top of the password: a mission that has one and is invite only asks for both.
    if (m->InviteOnly && std::none_of(m->Invites.begin(), m->Invites.end(), [&](const MissionInvite& inv) {
          return inviteMatches(uid, id.get(), inv);
        }))
      return apiError(w, 403, "this mission is invite only");
  }

  const std::string user = id && !id->Anon ? id->Name : std::string();
  MissionSub sub;
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    auto matches = [&](const MissionInvite& inv) { return inviteMatches(uid, id.get(), inv); };
    if (const MissionSub* s = findSub(x, uid)) {
      // Decided again on the stored record: another user may have taken the
      // UID since the look above.
      if (!admin && !subBelongsTo(r, *s, x)) return Fail(ErrSubscribedByOther);
      // Subscribing again keeps the stored role and creation time. The copy is needed because the
      // reply is built after the callback has ended.
      sub = *s;
    } else {
      std::string role = normalizeRole(x.DefaultRole);
      for (const auto& inv : x.Invites) {
        if (inv.Role.empty() || !matches(inv)) continue;
        // The last matching invite with a valid role wins: if two match and offer different roles,
        // the second one counts. A role that normalizeRole rejects leaves the earlier choice in
        // place.
        if (std::string offered = normalizeRole(inv.Role); !offered.empty()) role = std::move(offered);
      }
      if (role.empty()) role = kRoleSubscriber;
      sub = MissionSub{uid, user, std::move(role), cot::Now()};
      x.Subs.push_back(sub);
    }
    // Uses up the matching invites. This has to come after the loop above, which still reads the
    // roles they offer.
    std::erase_if(x.Invites, matches);
    return Ok();
  });
  if (!stored) {
    if (stored.error().Is(ErrSubscribedByOther)) return apiError(w, 403, stored.error().message());
    return missionStoreError(w, stored.error());
  }

  auto [start, end] = timeWindow(r);
  MissionClaims c;
  c.Sub = uid;
  c.Mission = stored->Name;
  // The GUID is what a later subscribe request compares to decide whether the token belongs to
  // this mission.
  c.GUID = stored->GUID;
  bjson::object data;
  data["clientUid"] = uid;
  data["createTime"] = viewTime(sub.Created);
  data["mission"] = missionJSON(*stored, !start.IsZero(), false, start, end);
  data["role"] = roleJSON(sub.Role);
  data["token"] = signToken(c);
  data["username"] = sub.Username;
  d_.log.Info("mission subscription",
              {{"mission", stored->Name}, {"client", uid}, {"user", user}, {"role", sub.Role}});
  reply(w, 201, std::move(data), kSubscriptionType);
}

void MissionAPI::missionSubscription(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  const std::string uid = firstNonEmpty(r.query("uid").value_or(""), callerUID(r));
  const MissionSub* s = uid.empty() ? nullptr : findSub(*m, uid);
  // The token acts as the subscription, its role included: only its holder
  // (or an administrator) gets one.
  const bool admin = r.identity && r.identity->Admin;
  // A missing subscription and one that belongs to somebody else get the same answer.
  if (!s || (!admin && !subBelongsTo(r, *s, *m))) return apiError(w, 404, "not subscribed");
  MissionClaims c;
  c.Sub = uid;
  c.Mission = m->Name;
  c.GUID = m->GUID;
  bjson::object data;
  data["clientUid"] = s->ClientUID;
  data["createTime"] = viewTime(s->Created);
  data["role"] = roleJSON(s->Role);
  data["token"] = signToken(c);
  data["username"] = s->Username;
  reply(w, 200, std::move(data), kSubscriptionType);
}

void MissionAPI::missionUnsubscribe(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  const std::string uid = firstNonEmpty(r.query("uid").value_or(""), callerUID(r));
  // The subscription stays in place here; the request is just acknowledged.
  if (boolParam(r, "disconnectOnly")) return emptyOK(w);
  const bool mayAll = roleAllows(callerRole(r, *m), kPermSetRole);
  // Applies only to the entry about to be removed: it is refused when the caller neither owns it
  // nor has a role that may set roles. A UID without a subscription is never refused, so leaving
  // twice succeeds both times.
  auto refused = [&](const MissionSub& s) {
    return s.ClientUID == uid && !mayAll && !subBelongsTo(r, s, *m);
  };
  if (std::any_of(m->Subs.begin(), m->Subs.end(), refused))
    return apiError(w, 403, ErrNotYourSubscription.text);
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    if (std::any_of(x.Subs.begin(), x.Subs.end(), refused)) return Fail(ErrNotYourSubscription);
    std::erase_if(x.Subs, [&](const MissionSub& s) { return s.ClientUID == uid; });
    return Ok();
  });
  if (!stored) {
    if (stored.error().Is(ErrNotYourSubscription)) return apiError(w, 403, stored.error().message());
    return apiError(w, 500, stored.error());
  }
  emptyOK(w);
}

void MissionAPI::missionSubscriptions(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  bjson::array list;
  for (const auto& s : m->Subs) list.emplace_back(s.ClientUID);
  reply(w, 200, std::move(list), "MissionSubscription");
}

void MissionAPI::missionRoles(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  bjson::array list;
  for (const auto& s : m->Subs) {
    bjson::object o;
    o["clientUid"] = s.ClientUID;
    o["createTime"] = viewTime(s.Created);
    o["role"] = roleJSON(s.Role);
    o["username"] = s.Username;
    list.push_back(std::move(o));
  }
  reply(w, 200, std::move(list), "MissionSubscription");
}

void MissionAPI::missionMyRole(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  std::string role = callerRole(r, *m);
  // An empty role means the caller has none in this mission; it is shown as read only.
  reply(w, 200, roleJSON(role.empty() ? kRoleReadOnly : role), "com.bbn.marti.sync.model.MissionRole");
}

void MissionAPI::missionSetRole(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  // clientUid names the device whose role changes, not the caller: else a
  // device's own new role would decide whether its role may change again.
  auto token = missionToken(r);
  const std::string self = firstNonEmpty(token ? std::string_view(token->Sub) : std::string_view(),
                                         r.query("creatorUid").value_or(""),
                                         r.query("CreatorUid").value_or(""), r.query("uid").value_or(""));
  if (!roleAllows(callerRoleAs(r, *m, self), kPermSetRole))
    return apiError(w, 403, ErrNotYourSubscription.text);
  const std::string uid = r.query("clientUid").value_or("");
  if (uid.empty()) return apiError(w, 400, "clientUid is required");
  const std::string given = r.query("role").value_or("");
  // An empty role asks for the subscription's removal. An unknown name also normalizes to empty,
  // so given has to be tested too, or a misspelled role would unsubscribe the client.
  const std::string role = given.empty() ? std::string() : normalizeRole(given);
  if (!given.empty() && role.empty()) return apiError(w, 400, "invalid role");
  std::string user;
  // The user name is needed only for a new entry. It is looked up before the update so that the
  // device lookup doesn't run inside the callback.
  if (!role.empty() && !findSub(*m, uid) && d_.device) {
    if (auto dev = d_.device(uid)) user = dev->user;
  }
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    if (role.empty()) {
      std::erase_if(x.Subs, [&](const MissionSub& s) { return s.ClientUID == uid; });
      return Ok();
    }
    auto it =
        std::find_if(x.Subs.begin(), x.Subs.end(), [&](const MissionSub& s) { return s.ClientUID == uid; });
    // An existing entry keeps its user name and creation time; only the role changes.
    if (it != x.Subs.end())
      it->Role = role;
    else
      x.Subs.push_back(MissionSub{uid, user, role, cot::Now()});
    return Ok();
  });
  if (!stored) return missionStoreError(w, stored.error());
  cot::Event ev = missionEvent("t-x-m-r", "INVITE", callerUID(r), *stored);
  // After a removal the notice goes out without a role element.
  if (!role.empty()) addRoleXML(*ev.Detail().Child("mission"), role);
  sendToUID(uid, std::move(ev));
  emptyOK(w);
}

void MissionAPI::missionAllSubscriptions(Request& r, Response& w) const {
  const Identity* id = r.identity.get();
  // Three roles at most: each view is built once and copied.
  std::unordered_map<std::string, bjson::object> roles;
  // The returned reference stays valid when more roles are added, since unordered_map doesn't move
  // its elements on a rehash.
  auto roleOf = [&](const std::string& role) -> const bjson::object& {
    auto it = roles.find(role);
    if (it == roles.end()) it = roles.emplace(role, roleJSON(role)).first;
    return it->second;
  };
  bjson::array list;
  for (const MissionPtr& m : d_.store->Shared()) {
    if (m->Subs.empty() || !missionVisible(id, *m)) continue;
    for (const auto& s : m->Subs) {
      bjson::object o;
      o["clientUid"] = s.ClientUID;
      o["createTime"] = viewTime(s.Created);
      o["missionGuid"] = m->GUID;
      o["missionName"] = m->Name;
      o["role"] = roleOf(s.Role);
      o["username"] = s.Username;
      list.push_back(std::move(o));
    }
  }
  // Uses the size of the previous answer, plus an eighth for growth, as a hint for this one: 8000
  // bytes give 9000. The first call passes 0. Relaxed order is enough because no other data
  // depends on this number.
  const size_t hint = allSubsBytes_.load(std::memory_order_relaxed);
  reply(w, 200, std::move(list), "MissionSubscription", hint + hint / 8);
  // Has to follow the reply, which is what fills the body.
  allSubsBytes_.store(w.body().size(), std::memory_order_relaxed);
}

}  // namespace kelb::server
