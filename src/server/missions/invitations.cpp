// Invitations to a mission (by team, group, callsign, user name or client
// UID), their delivery to connected clients, their listing, and a mission's
// contacts.
#include <algorithm>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "json/value.hpp"
#include "server/devices/devices.hpp"
#include "server/frame/reply.hpp"
#include "server/hub/client.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Kept in lower case, because the types from requests are lowered before they are looked up here.
constexpr std::string_view kInviteTypes[] = {"team", "group", "callsign", "username", "clientuid"};

// The type is compared without regard to case and the invitee exactly: "Team" and "team" for "Red"
// are the same invitation, "Red" and "red" are not.
bool samePair(const MissionInvite& a, std::string_view type, std::string_view invitee) {
  return a.Invitee == invitee && ascii::Lower(a.Type) == ascii::Lower(type);
}

// The entries of a JSON list of {type, invitee, role: {type}}; none when
// the body is anything else.
std::optional<std::vector<MissionInvite>> inviteList(std::string_view body) {
  // Strict about shape and lenient about gaps: one entry of the wrong form refuses the whole list,
  // while a missing or null field stays empty. An empty type is caught later, when missionInvite
  // checks the types.
  boost::system::error_code ec;
  bjson::value v = bjson::parse(body, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<MissionInvite> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) return std::nullopt;
    const bjson::object& o = e.as_object();
    MissionInvite inv;
    for (auto [key, field] :
         {std::pair{"type", &MissionInvite::Type}, {"invitee", &MissionInvite::Invitee}}) {
      const bjson::value* s = o.if_contains(key);
      if (!s || s->is_null()) continue;
      if (!s->is_string()) return std::nullopt;
      inv.*field = std::string(s->as_string());
    }
    if (const bjson::value* role = o.if_contains("role"); role && !role->is_null()) {
      if (!role->is_object()) return std::nullopt;
      if (const bjson::value* t = role->as_object().if_contains("type"); t && !t->is_null()) {
        if (!t->is_string()) return std::nullopt;
        inv.Role = std::string(t->as_string());
      }
    }
    out.push_back(std::move(inv));
  }
  return out;
}

}  // namespace

// POST carries a list in the body; other methods name a single invitation by path and query. Both
// end up in one list, which is checked completely, stored in one update and only then delivered.
void MissionAPI::missionInvite(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  std::vector<MissionInvite> invites;
  if (r.method_string() == "POST") {
    // The size is tested first, so an oversized body is not parsed at all; it gets the same 400 as
    // a malformed one.
    auto list = r.body().size() > kMaxInviteBody ? std::nullopt : inviteList(r.body());
    if (!list) return apiError(w, 400, "expected a JSON list of invitations");
    invites = std::move(*list);
  } else {
    MissionInvite inv;
    inv.Type = r.pathValue("type");
    inv.Invitee = r.pathValue("invitee");
    inv.Role = r.query("role").value_or("");
    invites.push_back(std::move(inv));
  }
  const std::string creator = callerUID(r);
  const cot::Time now = cot::Now();
  bool offersOwner = false;
  // The loop finishes before anything is stored, so one invalid type refuses the whole request.
  // Creator and time are set here and are not taken from the body.
  for (auto& inv : invites) {
    const std::string type = ascii::Lower(inv.Type);
    if (std::find(std::begin(kInviteTypes), std::end(kInviteTypes), type) == std::end(kInviteTypes))
      return apiError(w, 400, "invalid invitation type " + quoteText(inv.Type));
    inv.Role = normalizeRole(inv.Role);
    inv.CreatorUID = creator;
    inv.Created = now;
    offersOwner = offersOwner || inv.Role == kRoleOwner;
  }
  // An owner's role is handed on only by one who may set roles: else a
  // subscriber could invite a second UID of its own and come back as owner.
  if (offersOwner && !roleAllows(callerRole(r, *m), kPermSetRole))
    return apiError(w, 403, fmt::format("your mission role does not allow {}", kPermSetRole));
  // An empty list is a success that changes nothing, and the store is not touched for it.
  if (invites.empty()) return emptyOK(w);
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    for (const auto& inv : invites) {
      // A new invitation takes the place of an earlier one for the same type and invitee, so
      // inviting again updates the role instead of adding a second entry. Within one list the
      // later of two equal pairs is the one that stays.
      std::erase_if(x.Invites,
                    [&](const MissionInvite& old) { return samePair(old, inv.Type, inv.Invitee); });
      x.Invites.push_back(inv);
    }
    return Ok();
  });
  if (!stored) return missionStoreError(w, stored.error());
  // Sent only after storing, so a client that reacts at once finds its invitation in the mission.
  for (const auto& inv : invites) deliverInvite(*stored, inv);
  emptyOK(w);
}

// Goes through the connected clients, picks those the invitation names and returns how many sends
// succeeded. Clients that are not connected are not reached here; they can find the invitation
// through the listing.
size_t MissionAPI::deliverInvite(const Mission& m, const MissionInvite& inv) const {
  if (!d_.clients) return 0;
  // The role falls back in steps: the invitation's own, then the mission's default, then
  // subscriber.
  std::string role = inv.Role.empty() ? normalizeRole(m.DefaultRole) : inv.Role;
  if (role.empty()) role = kRoleSubscriber;
  const std::string type = ascii::Lower(inv.Type);
  // Folded once, ahead of the loop, and only for the types whose names are compared loosely. For
  // the others it stays empty and is not used.
  const std::string folded =
      type == "team" || type == "callsign" || type == "username" ? simpleFold(inv.Invitee) : std::string();
  auto sameText = [&](std::string_view s) { return s == inv.Invitee || simpleFold(s) == folded; };
  const GroupMask groups = type == "group" && d_.mask ? d_.mask({inv.Invitee}) : GroupMask{};
  // One notice for the invitation: each named client gets a copy with its
  // own token, so nothing but the token is made per client.
  const cot::Event base = missionEvent("t-x-m-i", "INVITE", inv.CreatorUID, m);
  MissionTokenSigner signer(d_.tokenKey);
  size_t sent = 0;
  for (const ClientPtr& c : d_.clients()) {
    if (c->Relay) continue;
    const std::string uid = c->UID();
    // The token is issued to a client UID, so a client that has not given one yet cannot be
    // invited.
    if (uid.empty()) continue;
    bool named = false;
    if (type == "clientuid") {
      named = uid == inv.Invitee;
    } else if (type == "group") {
      IdentityPtr id = c->Identity();
      named = id && (id->In.Intersects(groups) || id->Out.Intersects(groups));
    } else if (type == "callsign") {
      named = sameText(c->Callsign());
    } else if (type == "team") {
      named = sameText(c->Info().Team);
    } else if (type == "username") {
      std::string user = c->User();
      // A connection without a user name must not match, not even an invitation whose invitee is
      // empty.
      named = !user.empty() && sameText(user);
    }
    if (!named) continue;
    cot::Event ev = base;
    // Works on this client's own copy of the event. The element comes from missionEvent, and the
    // dereference depends on it being there.
    xmltree::Node& el = *ev.Detail().Child("mission");
    MissionClaims claims;
    // The claims tie the token to this client's UID and to the mission by both name and GUID.
    claims.Sub = uid;
    claims.Mission = m.Name;
    claims.GUID = m.GUID;
    el.SetAttr("token", signer.sign(claims));
    addRoleXML(el, role);
    if (c->Send(NewMessage(std::move(ev), nullptr, GroupMask{}))) ++sent;
  }
  return sent;
}

// Removing an invitation that does not exist is also answered with success. The connected clients
// are not told about the removal.
void MissionAPI::missionUninvite(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  const std::string type = r.pathValue("type"), invitee = r.pathValue("invitee");
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    std::erase_if(x.Invites, [&](const MissionInvite& inv) { return samePair(inv, type, invitee); });
    return Ok();
  });
  if (!stored) return apiError(w, 500, stored.error());
  emptyOK(w);
}

// Works in two modes. With clientUid only the invitations that match that client or the caller are
// listed; without it, all invitations of the missions the caller can see.
void MissionAPI::missionInvitations(Request& r, Response& w) const {
  const Identity* id = r.identity.get();
  const std::string clientUid = r.query("clientUid").value_or("");
  const std::string name = r.pathValue("name"), guid = r.pathValue("guid");
  bjson::array list;
  for (const MissionPtr& m : d_.store->Shared()) {
    if (m->Invites.empty()) continue;
    // A GUID in the path decides alone, otherwise a name does, compared folded; with neither, no
    // mission is filtered out here.
    if (!guid.empty() ? m->GUID != guid : !name.empty() && !sameFolded(m->Name, name)) continue;
    // Visibility is tested only when no client is named. With one named, the match on the
    // invitation decides instead, so an invited client finds a mission that is otherwise hidden
    // from it.
    if (clientUid.empty() && !missionVisible(id, *m)) continue;
    for (const auto& inv : m->Invites) {
      const bool matches = inviteMatches(clientUid, id, inv);
      if (!clientUid.empty() && !matches) continue;
      bjson::object o;
      o["createTime"] = viewTime(inv.Created);
      o["creatorUid"] = inv.CreatorUID;
      o["invitee"] = inv.Invitee;
      o["missionGuid"] = m->GUID;
      o["missionName"] = m->Name;
      o["role"] = roleJSON(inv.Role.empty() ? m->DefaultRole : inv.Role);
      // A token admits its holder past the password and the invitation
      // check: only the invited get one.
      std::string token;
      if (matches) {
        MissionClaims c;
        c.Sub = clientUid;
        c.Mission = m->Name;
        c.GUID = m->GUID;
        token = signToken(c);
      }
      // The field is present for the others too, as an empty text.
      o["token"] = std::move(token);
      o["type"] = inv.Type;
      list.push_back(std::move(o));
    }
  }
  reply(w, 200, std::move(list), "MissionInvitation");
}

// Lists each subscriber, also one whose device is unknown. Such an entry has empty device fields
// and the disconnected status, but keeps its UID and user name from the subscription.
void MissionAPI::missionContacts(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  bjson::array list;
  for (const auto& s : m->Subs) {
    std::optional<Device> dev = d_.device ? d_.device(s.ClientUID) : std::nullopt;
    bjson::object o;
    o["callsign"] = dev ? dev->callsign : std::string();
    o["lastEventTime"] = dev ? viewTime(dev->lastSeen) : std::string();
    // A known device that has not reported a status is shown as disconnected as well.
    o["lastStatus"] = dev && !dev->lastStatus.empty() ? dev->lastStatus : std::string(kDisconnected);
    o["role"] = dev ? dev->role : std::string();
    o["team"] = dev ? dev->team : std::string();
    o["uid"] = s.ClientUID;
    o["username"] = s.Username;
    list.push_back(std::move(o));
  }
  writeJSON(w, 200, bjson::value(std::move(list)));
}

}  // namespace kelb::server
