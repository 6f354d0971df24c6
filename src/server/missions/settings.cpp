// The small settings of a mission: keywords, password, expiration and its
// place under a parent mission.
#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "server/identity/directory.hpp"
#include "server/identity/password.hpp"
#include "server/missions/api.hpp"
#include "server/provisioning/packages.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Each changing handler here loads the mission, checks the caller's permission, prepares the new
// value and only then calls Update with a short callback. Whatever can be refused in the request
// is refused before the update starts. The callback works on the stored record, not on the mission
// loaded earlier, and the record Update returns is the one passed to subscribers, hooks and
// replies. Parents are linked by name, so the parent and child handlers look names up or compare
// them with letter case folded.
constexpr std::string_view kPermSetPassword = "MISSION_SET_PASSWORD";

bool sameMissionName(std::string_view a, std::string_view b) {
  return a == b || simpleFold(a) == simpleFold(b);
}

}  // namespace

// Gives nullopt for text that isn't JSON, for anything but an array, and for an array with even
// one element that isn't a string. An empty array is a valid, empty list: missionKeywords accepts
// it, while missionItemKeywords refuses it.
std::optional<std::vector<std::string>> textList(std::string_view body) {
  boost::system::error_code ec;
  bjson::value v = bjson::parse(body, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

void MissionAPI::missionKeywords(Request& r, Response& w) const {
  const std::string_view method = r.method_string();
  const bool put = method == "PUT", del = method == "DELETE";
  if (!put && !del && method != "GET") return d_.unknown(w, r);
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  if (method == "GET") {
    bjson::array list;
    list.push_back(missionJSON(*m, false, false, {}, {}));
    return reply(w, 200, std::move(list));
  }
  std::vector<std::string> added;
  if (put) {
    auto list = r.body().size() > kMaxKeywordBody ? std::nullopt : textList(r.body());
    if (!list) return apiError(w, 400, "expected a JSON list of keywords");
    added = std::move(*list);
  }
  // Asks whether the parameter is there, not whether it has text. Going by an empty value would
  // turn a request to delete one empty keyword into one that clears the whole list.
  const bool one =
      std::any_of(r.params.begin(), r.params.end(), [](const auto& kv) { return kv.first == "keyword"; });
  const std::string keyword = r.pathValue("keyword");
  const std::string creator = callerUID(r);
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    if (put) {
      // Starts from the stored keywords, not from those of m, so keywords added by another request
      // since the load are kept. Adding {a, b} to {b, c} gives {a, b, c}.
      std::vector<std::string> all = x.Keywords;
      all.insert(all.end(), added.begin(), added.end());
      x.Keywords = uniqueSorted(std::move(all));
    } else if (one) {
      std::erase(x.Keywords, keyword);
    } else {
      x.Keywords.clear();
    }
    MissionChange c;
    c.Type = kChange;
    c.CreatorUID = creator;
    x.addChange(c);
    return Ok();
  });
  if (!stored) return missionStoreError(w, stored.error());
  sendToSubscribers(missionEvent("t-x-m-c-k", "CHANGE", creator, *stored), "", *stored);
  bjson::array list;
  list.push_back(missionJSON(*stored, false, false, {}, {}));
  reply(w, 200, std::move(list));
}

void MissionAPI::missionPassword(Request& r, Response& w) const {
  const std::string_view method = r.method_string();
  const bool put = method == "PUT";
  if (!put && method != "DELETE") return d_.unknown(w, r);
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermSetPassword, *m)) return;
  // Stays empty for DELETE, and an empty PasswordHash is what marks a mission without a password.
  std::string hash;
  if (put) {
    const std::string pw = r.query("password").value_or("");
    if (pw.empty()) return apiError(w, 400, "password is required");
    // Derived before the update: the key derivation is slow and the store
    // holds its write lock while the change runs.
    hash = HashPassword(pw);
  }
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    x.PasswordHash = hash;
    return Ok();
  });
  if (!stored) return apiError(w, 500, stored.error());
  emptyOK(w);
}

void MissionAPI::missionExpiration(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermSetPassword, *m)) return;
  auto v = r.query("expiration");
  // A missing parameter becomes a failed result, so it shares the 400 below with text that doesn't
  // parse.
  auto expiration = v ? parseInt64(*v) : Result<int64_t>(Fail("missing"));
  if (!expiration) return apiError(w, 400, "expiration must be seconds since 1970 or -1");
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    x.Expiration = *expiration;
    return Ok();
  });
  if (!stored) return apiError(w, 500, stored.error());
  // The hook is optional and runs only once the new expiration is stored.
  if (d_.rolMissionExpiration) d_.rolMissionExpiration(*stored);
  emptyOK(w);
}

void MissionAPI::missionSetParent(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  // Stays empty for methods other than PUT, which detaches the mission from its parent.
  std::string parent;
  if (r.method_string() == "PUT") {
    // A parent the caller may not see is no parent for it: the answer must
    // not tell that such a name exists.
    MissionPtr p = d_.store->Find(r.pathValue("parent"));
    if (!p || !missionVisible(r.identity.get(), *p)) return apiError(w, 404, "parent mission not found");
    MissionPtr up = p;
    // Walks up from the new parent and refuses if it meets the mission itself. With A under B and
    // B under C, putting C under A visits A, B, then C and stops with the error. The walk also
    // ends at a mission without a parent or at a parent name that no longer exists, and the depth
    // limit ends it if the stored links already form a loop.
    for (size_t i = 0; up && i <= kMaxParentDepth; ++i) {
      if (sameMissionName(up->Name, m->Name)) return apiError(w, 400, "a mission cannot be its own parent");
      if (up->Parent.empty()) break;
      up = d_.store->Find(up->Parent);
    }
    // Keeps the parent's own spelling of its name instead of the one in the path.
    parent = p->Name;
  }
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    x.Parent = parent;
    return Ok();
  });
  if (!stored) return apiError(w, 500, stored.error());
  if (d_.rolMissionParent) d_.rolMissionParent(*stored);
  emptyOK(w);
}

void MissionAPI::missionParent(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  MissionPtr p = m->Parent.empty() ? nullptr : d_.store->Find(m->Parent);
  // A parent the caller may not see gets the same answer as no parent.
  if (!p || !missionVisible(r.identity.get(), *p)) return apiError(w, 404, "no parent mission");
  reply(w, 200, missionJSON(*p, false, false, {}, {}));
}

void MissionAPI::missionChildren(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  const std::string name = simpleFold(m->Name);
  bjson::array list;
  for (const MissionPtr& c : d_.store->Shared()) {
    // There is no index of children, so this goes through all missions. Missions without a parent
    // are skipped before any folding is done.
    if (c->Parent.empty() || simpleFold(c->Parent) != name) continue;
    if (missionVisible(r.identity.get(), *c)) list.push_back(missionJSON(*c, false, false, {}, {}));
  }
  reply(w, 200, std::move(list));
}

}  // namespace kelb::server
