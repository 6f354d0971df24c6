// The dashboard's missions: the same TAK Data Sync missions clients reach
// under /Marti/api/missions, listed, created, read and deleted with the
// same visibility rules and the same notices to clients and federates.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/devices/devices.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/password.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

namespace bj = boost::json;

// Lists, creates, reads and deletes missions for the dashboard, using the mission store for the
// data and the mission API for visibility, JSON and notices. Both come from optional hooks and may
// be absent. A change is stored first, then logged, and only then announced, so no notice goes out
// for a change that failed. Reads and deletes answer a missing store, an unknown name and a hidden
// mission with the same 404.
constexpr std::string_view kMissionNotFound = "mission not found";
// A marker as well as a text: the Upsert callback fails with it, and the handler recognises it to
// answer 400 instead of treating it as a store failure.
constexpr ErrorId ErrDashMissionExists{"a mission with that name already exists"};

// The body of a creation. Only the name is required; empty groups, role and password each have a
// fallback in apiMissionCreate.
struct MissionBody {
  std::string name, description;
  std::vector<std::string> groups;
  std::string password, defaultRole;
  bool inviteOnly = false;
  static constexpr auto fields() {
    using T = MissionBody;
    return std::tuple{json::field("name", &T::name),
                      json::field("description", &T::description),
                      json::field("groups", &T::groups),
                      json::field("password", &T::password),
                      json::field("defaultRole", &T::defaultRole),
                      json::field("inviteOnly", &T::inviteOnly)};
  }
};

// One subscriber as the dashboard shows it: the stored subscription joined with the callsign from
// the device registry.
struct SubscriptionView {
  std::string clientUid, callsign, username, role;
  cot::Time created;
  static constexpr auto fields() {
    using T = SubscriptionView;
    return std::tuple{json::field("clientUid", &T::clientUid), json::field("callsign", &T::callsign),
                      json::field("username", &T::username), json::field("role", &T::role),
                      json::field<RecordTime>("created", &T::created)};
  }
};

// A value that cannot be encoded becomes JSON null, so one bad entry does not fail the whole
// reply.
template <class T>
bj::value jsonOf(const T& v) {
  auto out = json::ToValue(v);
  return out ? std::move(*out) : bj::value();
}

}  // namespace

// Gives an empty array when the store, the API or the identity is missing, so callers need no
// error path.
bj::array Dashboard::missionList(const IdentityPtr& id) {
  bj::array list;
  Missions* store = d_.missionStore ? d_.missionStore() : nullptr;
  MissionAPI* api = d_.missionApi ? d_.missionApi() : nullptr;
  if (!store || !api || !id) return list;
  const std::vector<MissionPtr> all = store->Shared();
  list.reserve(all.size());
  for (const MissionPtr& m : all) {
    if (!api->missionVisible(id.get(), *m)) continue;
    bj::object o = api->missionJSON(*m, false, false, {}, {});
    // The list carries only the sizes of these collections, which keeps it short; apiMissionGet
    // sends the subscriptions themselves.
    o["subscribers"] = static_cast<std::int64_t>(m->Subs.size());
    o["items"] = static_cast<std::int64_t>(m->Items.size());
    o["files"] = static_cast<std::int64_t>(m->Contents.size());
    o["changes"] = static_cast<std::int64_t>(m->Changes.size());
    list.push_back(std::move(o));
  }
  return list;
}

void Dashboard::apiMissions(Request& r, Response& w) {
  writeJSON(w, 200, bj::value(missionList(identityOf(r))));
}

// Checks the caller, the input and the right to create before it touches the store, then lets
// Upsert both test for the name and write the mission in one step.
void Dashboard::apiMissionCreate(Request& r, Response& w) {
  Missions* store = d_.missionStore ? d_.missionStore() : nullptr;
  MissionAPI* api = d_.missionApi ? d_.missionApi() : nullptr;
  const IdentityPtr id = identityOf(r);
  if (!id) return apiError(w, 403, "sign in first");
  if (!store || !api) return apiError(w, 503, "the mission store is not open");
  MissionBody body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  const std::string name(utf8::TrimSpace(body.name));
  // The limit counts bytes, not letters: 127 two-byte letters take 254 and pass, 128 take 256 and
  // are refused.
  if (name.empty() || name.size() > 255) return apiError(w, 400, "mission name is required");
  if (!validMissionName(name)) return apiError(w, 400, "mission names cannot contain control characters");
  if (auto bad = checkGroups(id, body.groups)) return apiError(w, bad->status, bad->message);
  // Groups the caller named have just been checked; with none, the mission gets the caller's own
  // groups.
  std::vector<std::string> groups = body.groups.empty() ? d_.dir->identityGroups(id) : body.groups;
  // Administrators skip the mission policy; everyone else must satisfy it.
  if (!id->Admin && !api->mayCreateMission(id, config()->missionPolicy))
    return apiError(w, 403, "you are not in a group allowed to create missions");
  std::string role = normalizeRole(body.defaultRole);
  // A role that normalizes to nothing falls back to subscriber, so a mission is not stored with an
  // empty default role.
  if (role.empty()) role = kRoleSubscriber;
  const std::string self = d_.serverUID ? d_.serverUID() : std::string();
  // Hashed before the store's lock is taken: it is slow on purpose.
  const std::string hash = body.password.empty() ? std::string() : HashPassword(body.password);

  // Upsert finds a stored mission in any letter case: "Alpha" is refused
  // beside "alpha", so the lookups that fall back to any case stay sure.
  auto stored = store->Upsert(name, [&](Mission& m, bool exists) -> Status {
    // Failing here makes creation refuse a taken name; without it, the assignments below would
    // overwrite the existing mission.
    if (exists) return Fail(ErrDashMissionExists);
    m = Mission{};
    m.Name = name;
    m.GUID = cot::NewUID();
    m.Description = body.description;
    m.Created = cot::Now();
    m.CreatorUID = self;
    m.CreatorUser = id->Name;
    m.Groups = groups;
    m.DefaultRole = role;
    m.InviteOnly = body.inviteOnly;
    m.Keywords = {};
    m.PasswordHash = hash;
    // The creation is entered as the mission's first change, inside the same callback, so the
    // mission and its history are stored together.
    MissionChange c;
    c.Type = kCreateMission;
    c.CreatorUID = self;
    m.addChange(c);
    return Ok();
  });
  if (!stored) {
    if (stored.error().Is(ErrDashMissionExists)) return apiError(w, 400, stored.error());
    return missionStoreError(w, stored.error());
  }
  d_.log.Info("mission created from dashboard", {{"name", stored->Name}, {"by", id->Name}});
  api->notifyMissionAll("t-x-m-n", "CREATE", self, *stored);
  // The reply is built from the stored mission, not from the request, so it shows the generated
  // GUID and the defaults filled in above.
  writeJSON(w, 200, bj::value(api->missionJSON(*stored, false, false, {}, {})));
}

void Dashboard::apiMissionGet(Request& r, Response& w) {
  Missions* store = d_.missionStore ? d_.missionStore() : nullptr;
  MissionAPI* api = d_.missionApi ? d_.missionApi() : nullptr;
  const IdentityPtr id = identityOf(r);
  // A mission is looked up only when both the store and the API are there, so a non-null one also
  // proves that api can be used below.
  MissionPtr m = store && api ? store->Find(r.pathValue("name")) : nullptr;
  if (!m || !api->missionVisible(id.get(), *m)) return apiError(w, 404, kMissionNotFound);
  bj::object o = api->missionJSON(*m, true, true, {}, {});
  Devices* reg = devices();
  bj::array subs;
  subs.reserve(m->Subs.size());
  for (const MissionSub& s : m->Subs) {
    // The callsign starts empty and stays so when there is no registry or it does not know the
    // device; the subscription is listed either way.
    SubscriptionView v{s.ClientUID, {}, s.Username, s.Role, s.Created};
    if (reg) {
      if (auto dev = reg->Get(s.ClientUID)) v.callsign = dev->callsign;
    }
    subs.push_back(jsonOf(v));
  }
  o["subscriptions"] = std::move(subs);
  bj::array invites;
  invites.reserve(m->Invites.size());
  for (const MissionInvite& inv : m->Invites) invites.push_back(jsonOf(inv));
  o["invitations"] = std::move(invites);
  writeJSON(w, 200, bj::value(std::move(o)));
}

// Finds the mission, checks visibility and then the right to delete; a caller who may see it but
// not delete it gets 403 instead of 404.
void Dashboard::apiMissionDelete(Request& r, Response& w) {
  Missions* store = d_.missionStore ? d_.missionStore() : nullptr;
  MissionAPI* api = d_.missionApi ? d_.missionApi() : nullptr;
  const IdentityPtr id = identityOf(r);
  MissionPtr m = store && api ? store->Find(r.pathValue("name")) : nullptr;
  // A mission the caller may not see is answered as one that is not there.
  if (!m || !api->missionVisible(id.get(), *m)) return apiError(w, 404, kMissionNotFound);
  if (!id->Admin && m->CreatorUser != id->Name)
    return apiError(w, 403, "only the mission creator or an administrator can delete it");
  // Deletes by the stored name rather than the text of the path, which may differ from it in
  // letter case.
  if (auto st = store->Delete(m->Name); !st) {
    // Another request may have deleted the mission since the lookup.
    if (st.error().Is(store::ErrNotFound)) return apiError(w, 404, kMissionNotFound);
    return apiError(w, 500, st.error());
  }
  d_.log.Info("mission deleted from dashboard", {{"name", m->Name}, {"by", id->Name}});
  // The pointer taken before the deletion keeps the mission alive, so the log line and the notice
  // can still describe it.
  api->notifyMissionAll("t-x-m-d", "DELETE", d_.serverUID ? d_.serverUID() : std::string(), *m);
  writeJSON(w, 200, bj::value{{"ok", true}});
}

}  // namespace kelb::server
