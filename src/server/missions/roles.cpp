// Subscription roles set many at once, the administrators' list of every
// subscription, and the keywords of one map item or attached file.
#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "base/text.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/directory.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Handles requests that reach across many subscriptions or into the parts of a mission. The bulk
// role change parses and checks the whole list before it opens a store update, so one bad entry
// leaves each role as it was. It then applies the entries in a single Update and sends the notices
// from the stored result. The keyword handler uses one callback for setting and clearing, and
// reports an unknown item from inside it. The list for administrators only reads.
constexpr ErrorId ErrNotInMission{"not in this mission"};

struct RoleEntry {
  std::string clientUid;
  std::string username;
  std::string role;
  std::string target;  // who gets the notice
};

// A member that must be a text when present; false for anything else.
bool textMember(const bjson::object& o, std::string_view key, std::string& out) {
  const bjson::value* v = o.if_contains(key);
  // Absent and null both leave out untouched, so the caller's empty string stands for "not given".
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// The role an entry names: {"type": name} or the name itself; absent is
// the empty name (the subscriber role). None for a member of another kind.
std::optional<std::string> roleText(const bjson::object& o) {
  const bjson::value* v = o.if_contains("role");
  if (!v || v->is_null()) return std::string();
  if (v->is_string()) return std::string(v->as_string());
  if (const bjson::object* ro = v->if_object()) {
    const bjson::value* t = ro->if_contains("type");
    // An object without a usable "type" ends in nullopt and is refused, unlike an absent role,
    // which is accepted as the empty name.
    if (t && t->is_string() && !t->as_string().empty()) return std::string(t->as_string());
  }
  return std::nullopt;
}

}  // namespace

void MissionAPI::missionAllSubscriptionsGUID(Request& r, Response& w) const {
  if (!r.identity || !r.identity->Admin) return apiError(w, 403, "administrators only");
  const std::vector<MissionPtr> all = d_.store->Shared();
  // The subscriptions are counted first so that the array is allocated once and does not regrow
  // while it fills.
  size_t n = 0;
  for (const MissionPtr& m : all) n += m->Subs.size();
  bjson::array list;
  list.reserve(n);
  for (const MissionPtr& m : all) {
    for (const MissionSub& s : m->Subs) {
      // The object is created with the array's own storage, so it can be moved into place without
      // a copy. The reference is good only until the next emplace_back.
      bjson::object& o = list.emplace_back(bjson::object(list.storage())).as_object();
      o.reserve(4);
      o.emplace("missionName", m->Name);
      o.emplace("missionGuid", m->GUID);
      o.emplace("clientUid", s.ClientUID);
      o.emplace("username", s.Username);
    }
  }
  reply(w, 200, std::move(list), "MissionSubscription");
}

void MissionAPI::missionSetSubscriptionRoles(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermSetRole, *m)) return;
  boost::system::error_code ec;
  bjson::value v = bjson::parse(r.body(), ec);
  if (ec || !v.is_array()) return apiError(w, 400, "expected a JSON list of mission subscriptions");
  std::vector<RoleEntry> entries;
  entries.reserve(v.as_array().size());
  for (const bjson::value& e : v.as_array()) {
    const bjson::object* o = e.if_object();
    RoleEntry entry;
    if (!o || !textMember(*o, "clientUid", entry.clientUid) || !textMember(*o, "username", entry.username))
      return apiError(w, 400, "expected a JSON list of mission subscriptions");
    auto role = roleText(*o);
    // A role of the wrong kind and a name that normalizeRole rejects both end up empty here and
    // share one answer.
    std::string normal = role ? normalizeRole(*role) : std::string();
    if (normal.empty())
      return apiError(
          w, 400,
          "invalid role for " + quoteText(entry.clientUid.empty() ? entry.username : entry.clientUid));
    entry.role = std::move(normal);
    entries.push_back(std::move(entry));
  }
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    for (RoleEntry& e : entries) {
      // Starts as the name given in the entry, so an entry that matches no subscription still has
      // somewhere to send its notice. A match replaces it with the subscription's client UID.
      e.target = e.clientUid.empty() ? e.username : e.clientUid;
      const std::string folded = e.clientUid.empty() && !e.username.empty() ? simpleFold(e.username) : "";
      for (MissionSub& s : x.Subs) {
        // A clientUid decides alone and must match exactly; the username is looked at only when
        // there is none, and then "Alice" also finds "alice". An entry with neither matches
        // nothing.
        const bool match = !e.clientUid.empty() ? s.ClientUID == e.clientUid
                                                : !e.username.empty() && (s.Username == e.username ||
                                                                          simpleFold(s.Username) == folded);
        if (!match) continue;
        // Entries are applied in list order, so the later of two entries for the same client sets
        // the role.
        s.Role = e.role;
        e.target = s.ClientUID;
      }
    }
    return Ok();
  });
  if (!stored) return apiError(w, 500, stored.error());
  const std::string author = firstNonEmpty(r.query("creatorUid").value_or(""), callerUID(r));
  for (const RoleEntry& e : entries) {
    cot::Event ev = missionEvent("t-x-m-r", "INVITE", author, *stored);
    // The Child result is dereferenced without a test: this relies on missionEvent having put a
    // "mission" element into the detail.
    addRoleXML(*ev.Detail().Child("mission"), e.role);
    sendToUID(e.target, std::move(ev));
  }
  emptyReply(w);
}

void MissionAPI::missionItemKeywords(Request& r, Response& w) const {
  const std::string_view method = r.method_string();
  if (method != "PUT" && method != "DELETE") return d_.unknown(w, r);
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  std::vector<std::string> keywords;
  if (method == "PUT") {
    // The size is checked before parsing, so an oversized body is never parsed. It gets the same
    // answer as a malformed or empty list.
    auto list = r.body().size() > kMaxKeywordBody ? std::nullopt : textList(r.body());
    if (!list || list->empty()) return apiError(w, 400, "empty keywords array");
    keywords = uniqueSorted(std::move(*list));
  }
  // For DELETE, keywords is still empty at this point, so the assignment in the callback below
  // clears the item's list.
  const bool content = r.pathValue("kind") == "content";
  const std::string id = r.pathValue("item");
  const std::string caller = callerUID(r);
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    bool found = false;
    if (content) {
      for (MissionContent& c : x.Contents) {
        // Attached files answer to their hash or their UID, map items to their UID only. The loop
        // has no break, so each entry that matches gets the keywords.
        if (c.Hash != id && c.UID != id) continue;
        c.Keywords = keywords;
        found = true;
      }
    } else {
      for (MissionItem& i : x.Items) {
        if (i.UID != id) continue;
        i.Keywords = keywords;
        found = true;
      }
    }
    // Leaves before addChange, so an unknown item adds no entry to the mission's changes.
    if (!found) return Fail(ErrNotInMission);
    MissionChange c;
    c.Type = kChange;
    c.CreatorUID = caller;
    c.ContentUID = id;
    x.addChange(c);
    return Ok();
  });
  if (!stored) {
    if (stored.error().Is(ErrNotInMission)) return apiError(w, 404, stored.error().message());
    return missionStoreError(w, stored.error());
  }
  sendToSubscribers(missionEvent("t-x-m-c", "CHANGE", caller, *stored), "", *stored);
  emptyReply(w);
}

}  // namespace kelb::server
