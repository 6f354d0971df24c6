// Listing, creating (or changing the settings of), reading and deleting
// missions.
#include <re2/re2.h>

#include <algorithm>

#include <boost/json/array.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/password.hpp"
#include "server/missions/api.hpp"
#include "server/provisioning/packages.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

constexpr ErrorId ErrNotMissionOwner{"only the mission owner can change this mission"};
constexpr ErrorId ErrMayNotCreate{"you are not in a group allowed to create missions"};
constexpr ErrorId ErrInvalidName{"invalid mission name"};

// The value is lowered letter by letter for ASCII only, so "TRUE" and "Yes" count as true, while
// "on", "2", an empty value or one with spaces around it count as false.
bool truthy(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "true" || s == "1" || s == "yes";
}

bool boolQuery(const Request& r, std::string_view name) {
  auto v = r.query(name);
  return v && truthy(*v);
}

// The rule names had before creation refused every control character:
// what is stored under it keeps working.
bool storableName(std::string_view name) {
  // The length 3 is spelled out because the literal starts with a NUL. Without it the view would
  // end there, be empty, and find_first_of would never match.
  return !name.empty() && name.size() <= 255 &&
         name.find_first_of(std::string_view("\0\r\n", 3)) == name.npos;
}

}  // namespace

// Keeps the values of a repeated parameter in the order queryValues gives them. An absent
// parameter yields an empty vector, which callers take as "not given".
std::vector<std::string> queryAll(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.queryValues())
    if (k == name) out.push_back(std::move(v));
  return out;
}

// The limit is 255 bytes, not characters. The UTF-8 check comes first so that the loop below
// decodes well-formed text only.
bool validMissionName(std::string_view name) {
  if (name.empty() || name.size() > 255 || !utf8::Valid(name)) return false;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    char32_t c = utf8::Decode(name, i, len);
    // Refuses the control ranges below 0x20 and from 0x7F to 0x9F by code point, not by byte. The
    // bytes C2 85 decode to 0x85 and are refused, while C3 85 decodes to 0xC5 and passes, although
    // both hold the byte 85.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += len;
  }
  return true;
}

MissionAPI::MissionAPI(MissionsDeps deps)
    : d_(std::move(deps)), pwLimiter_(kMissionPasswordAttempts, kMissionPasswordWindow) {}

// The payload is wrapped by the envelope under the given type name. A sizeHint of 0 means no
// estimate, and the body then grows as it is written.
void MissionAPI::reply(Response& w, int status, bjson::value data, std::string_view type,
                       size_t sizeHint) const {
  if (sizeHint) w.body().reserve(sizeHint);
  writeJSON(w, status, d_.envelope(type, std::move(data)));
}

// Matches the caller's groups against the policy expression, keeping the compiled form until the
// policy text changes. An empty expression lets everyone create. Administrators are not considered
// here: missionCreate tests for them before calling.
bool MissionAPI::mayCreateMission(const IdentityPtr& id, const MissionPolicy& p) const {
  if (p.createGroupsRegex.empty()) return true;
  std::shared_ptr<const RE2> re;
  {
    std::lock_guard lk(policyMu_);
    if (policyText_ != p.createGroupsRegex) {
      // The text is remembered before compiling, so an expression that fails is neither compiled
      // nor logged again until the text changes.
      policyText_ = p.createGroupsRegex;
      auto made = std::make_shared<const RE2>(policyText_, RE2::Quiet);
      // The settings check refuses such an expression; one that came in
      // another way (a file edited by hand) refuses all but administrators.
      if (made->ok()) {
        policyRE_ = std::move(made);
      } else {
        policyRE_.reset();
        d_.log.Warn(
            "missionPolicy.createGroupsRegex does not compile: only administrators may create missions",
            {{"err", made->error()}});
      }
    }
    // Taking a shared pointer under the lock lets the matching below run without it, even if
    // another request replaces the expression meanwhile.
    re = policyRE_;
  }
  if (!re) return false;
  for (const auto& g : d_.identityGroups(id))
    if (RE2::PartialMatch(g, *re)) return true;
  return false;
}

void MissionAPI::missionList(Request& r, Response& w) const {
  const bool withPassword = boolQuery(r, "passwordProtected");
  std::string tool = upperCase(r.query("tool").value_or(""));
  bjson::array list;
  for (const auto& m : d_.store->Shared()) {
    if (!missionVisible(r.identity.get(), *m)) continue;
    // Missions with a password are left out unless the caller asks for them with
    // passwordProtected.
    if (!m->PasswordHash.empty() && !withPassword) continue;
    // A mission stored without a tool is compared as "public", and case is ignored, so tool=Public
    // finds it.
    if (!tool.empty() && upperCase(m->Tool.empty() ? std::string_view("public") : m->Tool) != tool) continue;
    list.push_back(missionJSON(*m, false, false, {}, {}));
  }
  // The size of the previous list serves as the estimate for this one, with an eighth added for
  // growth: 8000 bytes last time reserves 9000 now. It is only a guess, so relaxed ordering is
  // enough.
  const size_t hint = listBytes_.load(std::memory_order_relaxed);
  reply(w, 200, std::move(list), "Mission", hint + hint / 8);
  listBytes_.store(w.body().size(), std::memory_order_relaxed);
}

// Groups and policy are settled first, then one Upsert either creates the mission or changes its
// settings, and the reply is built from the stored result. Inside the callback, ownership guards a
// change and the creation policy guards a new mission.
void MissionAPI::missionCreate(Request& r, Response& w) const {
  const std::string name(utf8::TrimSpace(r.pathValue("name")));
  // The weaker name rule applies here so that a mission already stored under an older name can
  // still be changed. The strict rule is applied further down, to new names.
  if (!storableName(name)) return apiError(w, 400, "invalid mission name");
  const IdentityPtr& id = r.identity;
  const bool admin = id && id->Admin;
  // The first non-empty of the three parameters wins. If all are empty, no owner subscription is
  // added and no token is returned.
  const std::string creatorUid = firstNonEmpty(
      r.query("creatorUid").value_or(""), r.query("uid").value_or(""), r.query("clientUid").value_or(""));

  const auto groupValues = queryAll(r, "group");
  const auto groupsValues = queryAll(r, "groups");
  std::vector<std::string> groups;
  // Values of "group" are split as lists, while values of "groups" are taken whole.
  for (const auto& g : groupValues)
    for (auto& item : splitList(g)) groups.push_back(std::move(item));
  for (const auto& g : groupsValues) groups.push_back(g);
  const std::vector<std::string> mine = d_.identityGroups(id);
  // With no group named, the caller's own groups are used, and they go through the same existence
  // check below. An administrator may name a group without being a member, but not one that does
  // not exist.
  if (groups.empty()) groups = mine;
  for (const auto& g : groups) {
    if (!d_.groupExists(g)) return apiError(w, 404, "group not found: " + quoteText(g));
    if (!admin && std::find(mine.begin(), mine.end(), g) == mine.end())
      return apiError(w, 403, "you are not a member of group " + quoteText(g));
  }

  auto cfg = d_.config();
  // This is a reference into the configuration cfg points to, and the Upsert callback still reads
  // it, so cfg has to stay in scope.
  const MissionPolicy& policy = cfg->missionPolicy;
  const bool mayCreate = admin || mayCreateMission(id, policy);
  if (!d_.store->Find(name)) {
    if (!validMissionName(name)) return apiError(w, 400, "invalid mission name");
    if (!mayCreate) return apiError(w, 403, ErrMayNotCreate.text);
  }
  // Needed because groups has been filled with the caller's own by now. Without this flag, a
  // change that names no group would overwrite the mission's groups.
  const bool groupGiven = r.query("group").has_value() || r.query("groups").has_value();
  const std::string user = id && !id->Anon ? id->Name : std::string();

  bool created = false;
  auto stored = d_.store->Upsert(name, [&](Mission& m, bool exists) -> Status {
    const cot::Time now = cot::Now();
    // Taken from what Upsert finds, not from the earlier Find, so the status code and the notice
    // follow what really happened.
    created = !exists;
    if (exists) {
      // Ownership can come from being administrator, from an owner subscription under creatorUid
      // that belongs to this caller, or from the login that created the mission.
      bool owner = admin;
      if (!owner && !creatorUid.empty()) {
        auto s = std::find_if(m.Subs.begin(), m.Subs.end(),
                              [&](const MissionSub& s) { return s.ClientUID == creatorUid; });
        owner = s != m.Subs.end() && s->Role == kRoleOwner && subBelongsTo(r, *s, m);
      }
      // An anonymous creator is stored as an empty CreatorUser, so an empty name must not count as
      // equal to it.
      if (!owner && id && !id->Anon && !id->Name.empty() && id->Name == m.CreatorUser) owner = true;
      // A mission the caller cannot see gives the same error as one owned by somebody else. The
      // visibility test applies to administrators too.
      if (!missionVisible(id.get(), m) || !owner) return Fail(ErrNotMissionOwner);
      if (policy.allowGroupChange && groupGiven) m.Groups = groups;
    } else {
      // Decided again here: the mission may have gone since the look above.
      if (!validMissionName(name)) return Fail(ErrInvalidName);
      if (!mayCreate) return Fail(ErrMayNotCreate);
      m.Name = name;
      m.GUID = cot::NewUID();
      m.Created = now;
      m.CreatorUID = creatorUid;
      m.CreatorUser = user;
      m.Groups = groups;
      // The defaults are set before the parameters are read, so that defaultRole and expiration
      // can replace them.
      m.DefaultRole = kRoleSubscriber;
      m.Expiration = -1;
    }
    struct TextParam {
      std::string_view name;
      std::string Mission::*field;
    };
    static constexpr TextParam kTexts[] = {{"description", &Mission::Description},
                                           {"chatRoom", &Mission::ChatRoom},
                                           {"baseLayer", &Mission::BaseLayer},
                                           {"bbox", &Mission::BBox},
                                           {"path", &Mission::Path},
                                           {"classification", &Mission::Classification},
                                           {"tool", &Mission::Tool}};
    // An absent parameter leaves the field alone, and one given empty clears it. An emptied tool
    // becomes "public" again below.
    for (const auto& p : kTexts)
      if (auto v = r.query(p.name)) m.*p.field = *v;
    if (auto v = r.query("defaultRole")) {
      // A role that does not normalize is ignored instead of failing the request, and so is an
      // expiration that is not a number.
      if (std::string role = normalizeRole(*v); !role.empty()) m.DefaultRole = role;
    }
    if (auto v = r.query("inviteOnly")) m.InviteOnly = truthy(*v);
    if (auto v = r.query("expiration")) {
      if (auto n = parseInt64(*v)) m.Expiration = *n;
    }
    if (auto kw = queryAll(r, "keywords"); !kw.empty()) {
      std::string joined;
      // Repeated parameters and lists within one value may be mixed: "a,b" and "c" are joined to
      // "a,b,c" before splitting.
      for (size_t i = 0; i < kw.size(); ++i) joined += (i ? "," : "") + kw[i];
      m.Keywords = splitList(joined);
    }
    if (m.Tool.empty()) m.Tool = "public";
    if (!exists) {
      if (auto pw = r.query("password"); pw && !pw->empty()) m.PasswordHash = HashPassword(*pw);
      // This subscription is what the ownership test above finds when the same client later
      // changes the mission.
      if (!creatorUid.empty()) m.Subs.push_back(MissionSub{creatorUid, user, std::string(kRoleOwner), now});
      MissionChange c;
      c.Type = kCreateMission;
      c.CreatorUID = creatorUid;
      m.addChange(c);
    }
    return Ok();
  });
  if (!stored) {
    const Error& e = stored.error();
    if (e.Is(ErrNotMissionOwner) || e.Is(ErrMayNotCreate)) return apiError(w, 403, e.message());
    if (e.Is(ErrInvalidName)) return apiError(w, 400, e.message());
    return missionStoreError(w, e);
  }
  const Mission& m = *stored;
  bjson::object view = missionJSON(m, false, false, {}, {});
  if (!creatorUid.empty()) {
    MissionClaims c;
    c.Sub = creatorUid;
    c.Mission = m.Name;
    // The GUID goes in beside the name because a mission deleted and created again under that name
    // gets a new one.
    c.GUID = m.GUID;
    view["token"] = signToken(c);
  }
  if (created) {
    view["ownerRole"] = roleJSON(kRoleOwner);
    // The members were inserted in key order; the two additions belong
    // between "name" and "passwordProtected", and after "name" respectively.
  }
  // A JSON object keeps insertion order, so token and ownerRole sit at the end of view. The
  // members are copied in key order instead. The keys point into view, which must not gain or lose
  // members until the copy is done.
  bjson::object sorted;
  std::vector<std::string_view> keys;
  for (const auto& kv : view) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (auto k : keys) sorted[k] = view[k];
  bjson::array list;
  list.push_back(std::move(sorted));
  if (created) {
    d_.log.Info("mission created", {{"name", m.Name}, {"by", user}, {"client", creatorUid}});
    notifyMissionAll("t-x-m-n", "CREATE", creatorUid, m);
  }
  reply(w, created ? 201 : 200, std::move(list));
}

// On a null mission or a refused password nothing is written here; loadMission and passwordGate
// have the response for that.
void MissionAPI::missionGet(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !passwordGate(w, r, *m)) return;
  auto [start, end] = timeWindow(r);
  bjson::array list;
  list.push_back(missionJSON(*m, boolQuery(r, "changes"), boolQuery(r, "logs"), start, end));
  reply(w, 200, std::move(list));
}

// The checks run before anything is removed, and the record m stays usable after the store delete
// for the file cleanup, the log and the notice.
void MissionAPI::missionDelete(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  if (!requirePermission(w, r, kPermDelete, *m)) return;
  if (d_.config()->missionPolicy.deleteRequiresOwner && callerRole(r, *m) != kRoleOwner)
    return apiError(w, 403, "only the mission owner can delete this mission");
  // The view is made while the files it names are still there.
  bjson::object view = missionJSON(*m, false, false, {}, {});
  if (auto st = d_.store->Delete(m->Name); !st) return apiError(w, 500, st.error());
  const IdentityPtr& id = r.identity;
  const std::string user = id && !id->Anon ? id->Name : std::string();
  // Files go only on request, and only those that no mission uses any more and that the caller
  // owns. This comes after the store delete so that the deleted mission does not hold back its own
  // files. A file that cannot be deleted does not change the reply.
  if (boolQuery(r, "deepDelete")) {
    if (Resources* res = d_.files ? d_.files() : nullptr) {
      for (const auto& c : m->Contents) {
        if (missionUsesHash(c.Hash)) continue;
        auto file = res->Find(c.UID);
        if (!file || !resourceOwner(id.get(), *file)) continue;
        (void)res->Delete(file->UID);
      }
    }
  }
  d_.log.Info("mission deleted", {{"name", m->Name}, {"by", user}});
  notifyMissionAll("t-x-m-d", "DELETE", callerUID(r), *m);
  bjson::array list;
  list.push_back(std::move(view));
  reply(w, 200, std::move(list));
}

}  // namespace kelb::server
