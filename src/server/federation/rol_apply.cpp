// What a federate's ROL messages change here: the checks that drop a
// message, the local groups it may touch, the missions it creates, deletes
// and edits (contents, log entries, expiration, parent), and the relay of
// an applied change to the other peers.
#include <algorithm>
#include <optional>
#include <span>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/rol_batch.hpp"
#include "server/federation/rol_fed.hpp"
#include "server/files/resources.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/identity.hpp"
#include "server/missions/api.hpp"
#include "server/missions/contents.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {

namespace {

// Edits that found nothing to do end with this, so that nothing is written.
constexpr ErrorId kUnchanged{"rol: nothing to change"};

// Returning this from an Update or Upsert callback makes that call fail; the callers here then
// take the message as not applied and neither announce nor ask for a relay.
Status unchanged() {
  return std::unexpected(Error(kUnchanged));
}

// The batch whose message this thread applies now, if any.
thread_local RolBatch* applying = nullptr;

// Scope guard around the handling of one message. It puts back the previous pointer instead of
// null, so nested scopes unwind correctly. A null batch is allowed and makes announce run its
// function at once.
struct Applying {
  RolBatch* prev;
  explicit Applying(RolBatch* b) : prev(applying) { applying = b; }
  ~Applying() { applying = prev; }
  Applying(const Applying&) = delete;
  Applying& operator=(const Applying&) = delete;
};

// Gives a view and not a copy, so the vector must outlive it. A list of 12000 entries is seen as
// its first 10000, a shorter one whole.
template <class T>
std::span<const T> bounded(const std::vector<T>& v) {
  return std::span<const T>(v.data(), std::min(v.size(), kMaxRolListEntries));
}

}  // namespace

// The held functions are moved to a local and the count is reset before the sync, so after a
// failure nothing held is left to go out with a later commit.
Status RolBatch::Commit() {
  std::vector<std::function<void()>> held = std::move(held_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  held_.clear();
  messages_ = 0;
  if (auto st = writes_.Commit(); !st) return st;
  // The loop runs over the local list; a function that calls Hold meanwhile adds to held_ for the
  // next commit and does not disturb this iteration.
  for (auto& fn : held) fn();
  return Ok();
}

// A name with outer white space is refused, not repaired: " ops" trims from 4 bytes to 3, the
// sizes differ and the result is false.
bool rolNameAcceptable(std::string_view name) {
  return utf8::TrimSpace(name).size() == name.size() && validMissionName(name);
}

// Folds upper case before testing each digit, so "AB..." and "ab..." give the same hash and later
// comparisons can be exact. A wrong length or any other character gives nullopt.
std::optional<std::string> rolHash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string h(text);
  for (char& c : h) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return h;
}

// Keeps the message's groups that the directory knows and, when the list in is not empty, that it
// contains, in the order sent and without duplicates. With groups {A, B, A, X} and in {A, B} the
// result is {A, B}. If none is left, the inbound groups of the peer's own identity are used, and
// without an identity the result is empty.
std::vector<std::string> MissionFed::rolGroups(const Client& c, const std::vector<std::string>& groups,
                                               const std::vector<std::string>& in) const {
  std::vector<std::string> kept;
  for (const std::string& g : bounded(groups)) {
    if (!in.empty() && std::find(in.begin(), in.end(), g) == in.end()) continue;
    if (!d_.dir->Group(g)) continue;
    if (std::find(kept.begin(), kept.end(), g) == kept.end()) kept.push_back(g);
  }
  if (!kept.empty()) return kept;
  IdentityPtr id = c.Identity();
  if (!id) return {};
  return d_.dir->Names(id->In);
}

// A mission without groups is open to every peer. Otherwise one group in common is enough; the
// lists need not be equal.
bool MissionFed::groupsOverlap(const std::vector<std::string>& mission,
                               const std::vector<std::string>& groups) const {
  if (mission.empty()) return true;
  return d_.dir->Mask(mission).Intersects(d_.dir->Mask(groups));
}

// The function may run long after the message was handled, so callers must capture by value or by
// shared pointer and never by reference to the message or to locals.
void MissionFed::announce(std::function<void()> fn) {
  if (applying) return applying->Hold(std::move(fn));
  fn();
}

void MissionFed::commitROL(RolBatch& b) const {
  if (b.Empty()) return;
  if (auto st = b.Commit(); !st)
    d_.log.Warn("federated changes could not be stored", {{"err", st.error().message()}});
}

// Applies one message in a fixed order: drop it if it is this server's own or not permitted,
// settle whether it joins the batch, work out the groups, dispatch on the noun, and relay only if
// the handler returned true.
void MissionFed::handleROL(const ClientPtr& c, const std::vector<std::string>& in, const std::string& node,
                           const takproto::ROL& m, RolBatch* batch) {
  if (!c) return;
  auto cfg = d_.config();
  // A peer that calls itself by this server's node id is no other server.
  if (!node.empty() && node == cfg->nodeId) return;
  // A provenance entry with this server's id means the message has already been here. Applying and
  // relaying it again would let it circle between peers.
  for (const auto& p : m.Provenance)
    if (p.ServerID == cfg->nodeId) return;
  if (cfg->federation.disableMissionFederation) return;
  const ROLCommand cmd = parseROL(m.Program);
  std::string mission = rolMissionOf(m.Program);
  if (!rolPermitted(*c, m, mission, *cfg)) return;
  // Changes of mission records join the batch; the others (files, map
  // layers, feeds, packages) store and announce through code of their own,
  // so they come after what the batch holds, in the order received.
  if (batch && (cmd.noun != "mission" || cmd.body.find("\"mapLayer\"") != std::string_view::npos)) {
    commitROL(*batch);
    batch = nullptr;
  }
  // Declared outside the if so that the scope lasts until the function returns and covers the
  // writes of whichever handler runs below.
  std::optional<store::SyncBatch::Scope> writes;
  if (batch) {
    writes.emplace(batch->writes());
    batch->Counted();
  }
  // Set for a null batch too, so that after the early commit above the handlers announce directly.
  const Applying held(batch);
  const std::vector<std::string> groups = rolGroups(*c, m.Groups, in);
  // The first provenance entry counts as the origin; the announced node id of the peer stands in
  // only when there is none.
  std::string origin = !m.Provenance.empty() ? m.Provenance.front().ServerID : node;
  bool relay = false;
  if (cmd.noun == "mission") {
    relay = rolMission(*c, cmd.verb, cmd.body, origin, groups, *cfg);
    // A log entry names its missions in a list of its own.
    if (relay && mission.empty())
      if (auto u = readROL<RolLogUpdate>(cmd.body); u && !u->logEntry.missionNames.empty())
        mission = u->logEntry.missionNames.front();
  } else if (cmd.noun == "package") {
    if (d_.packageAnnounce) d_.packageAnnounce(c, cmd.verb, cmd.body, m.Payload, groups);
  } else if (cmd.noun == "resource") {
    relay = rolResource(*c, cmd.verb, cmd.body, m.Payload, groups, *cfg);
  } else if (cmd.noun == "data_feed") {
    relay = rolDataFeed(cmd.verb, cmd.body, groups, *cfg);
  } else {
    d_.log.Debug("federated ROL not handled", {{"from", c->Name}, {"op", cmd.verb}, {"resource", cmd.noun}});
  }
  if (!relay) return;
  if (m.Payload.empty()) {
    if (!batch) return broadcastROL(groups, c.get(), m, mission);
    // The references c and m may be gone when the batch commits, so the function owns a copy of
    // the message and a pointer that keeps the client alive for the skip comparison.
    return announce([this, groups, skip = c, m, mission] { broadcastROL(groups, skip.get(), m, mission); });
  }
  // The peers' copies share one buffer of the payload.
  takproto::ROL out = m;
  // Works on the copy, so the caller's message keeps its data. A blob that already has a shared
  // buffer is left as it is.
  for (takproto::Blob& b : out.Payload) {
    if (b.Shared) continue;
    b.Shared = std::make_shared<const std::string>(std::move(b.Data));
    b.Data.clear();
  }
  broadcastROL(groups, c.get(), out, mission);
}

// True tells handleROL to relay the message, false ends it here. An update carries no explicit
// kind, so it is told apart by which key the body holds, tested in a fixed order; the typed record
// is then read from the same text.
bool MissionFed::rolMission(const Client& c, std::string_view verb, std::string_view body,
                            const std::string& origin, const std::vector<std::string>& groups,
                            const Config& cfg) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) {
    d_.log.Debug(
        "federated mission ROL has bad parameters",
        {{"from", c.Name}, {"err", v ? std::string("expected a JSON object") : v.error().message()}});
    return false;
  }
  const boost::json::object& o = v->as_object();
  if (verb == "create") {
    auto meta = readROL<RolMissionMeta>(body);
    if (!meta || !rolNameAcceptable(meta->name)) return false;
    return rolCreateMission(groups, origin, *meta);
  }
  if (verb == "delete") {
    auto meta = readROL<RolMissionMeta>(body);
    if (!meta || !rolNameAcceptable(meta->name) || !cfg.federation.allowFederatedDelete) return false;
    // The pointer is kept past the Delete, because the log line and the notice to local clients
    // still need the mission's name and record.
    MissionPtr mp = d_.missions->Find(meta->name);
    if (!mp || !missionFederates(*mp, cfg) || !groupsOverlap(mp->Groups, groups)) return false;
    if (auto st = d_.missions->Delete(mp->Name); !st) return false;
    d_.log.Info("federated mission deleted", {{"name", mp->Name}, {"from", c.Name}});
    if (d_.api)
      announce([api = d_.api, creator = meta->creatorUid, mp] {
        api->notifyMissionAllLocal("t-x-m-d", "DELETE", creator, *mp);
      });
    return true;
  }
  if (verb == "update") {
    if (o.contains("changeType")) {
      auto u = readROL<RolMissionUpdate>(body);
      return u && rolMissionContent(groups, origin, *u, cfg);
    }
    if (o.contains("mapLayer")) return rolMapLayer(body, groups, cfg);
    if (o.contains("missionUpdateDetailsForLogEntryType")) {
      auto u = readROL<RolLogUpdate>(body);
      return u && rolLog(c, groups, *u, cfg);
    }
  } else if (verb == "assign") {
    // An assign with this key sets the expiration; one without it is read as a change of parent.
    if (o.contains("missionExpiration")) {
      auto e = readROL<RolExpiration>(body);
      if (!e || !rolNameAcceptable(e->missionName)) return false;
      MissionPtr mp = d_.missions->Find(e->missionName);
      if (!mp || !missionFederates(*mp, cfg) || !groupsOverlap(mp->Groups, groups)) return false;
      const int64_t exp = e->missionExpiration;
      return d_.missions
          ->Update(mp->Name,
                   [exp](Mission& m) -> Status {
                     m.Expiration = exp;
                     return Ok();
                   })
          .has_value();
    }
    auto h = readROL<RolHierarchy>(body);
    if (!h || !rolNameAcceptable(h->missionName)) return false;
    MissionPtr mp = d_.missions->Find(h->missionName);
    if (!mp || !missionFederates(*mp, cfg) || !groupsOverlap(mp->Groups, groups)) return false;
    // Stays empty when the message names no parent, which clears the mission's parent. Otherwise
    // the stored name of the parent is used, not the spelling that was sent.
    std::string parent;
    if (!h->parentMissionName.empty()) {
      MissionPtr pp = d_.missions->Find(h->parentMissionName);
      // A mission is never its own parent, whatever the letter case.
      if (!pp || pp->Name == mp->Name) return false;
      parent = pp->Name;
    }
    return d_.missions
        ->Update(mp->Name,
                 [&parent](Mission& m) -> Status {
                   m.Parent = parent;
                   return Ok();
                 })
        .has_value();
  }
  // Reached by an unknown verb and also by an update that has none of the keys tested above.
  d_.log.Debug("federated mission ROL not handled", {{"from", c.Name}, {"op", verb}});
  return false;
}

// Returns true only when a new mission was made. An existing mission of that name is left
// untouched, so a repeated create is not relayed.
bool MissionFed::rolCreateMission(const std::vector<std::string>& groups, const std::string& origin,
                                  const RolMissionMeta& meta) {
  // A missing tool is taken as "public"; missions of other tools are not accepted from peers.
  if (!meta.tool.empty() && meta.tool != "public") return false;
  if (!rolNameAcceptable(meta.name)) return false;
  const std::string key = d_.missions->key(meta.name);
  std::string guid = meta.guid;
  // A GUID another mission holds would make look-ups by GUID ambiguous.
  if (guid.empty() || d_.missions->FindGUID(guid)) guid = cot::NewUID();
  bool created = false;
  auto r = d_.missions->Upsert(key, [&](Mission& m, bool exists) -> Status {
    if (exists) return unchanged();
    m.Name = meta.name;
    m.GUID = guid;
    m.Description = meta.description;
    m.ChatRoom = meta.chatRoom;
    m.BaseLayer = meta.baseLayer;
    m.BBox = meta.bbox;
    m.Path = meta.path;
    m.Classification = meta.classification;
    m.InviteOnly = meta.inviteOnly;
    m.PasswordHash = meta.passwordHash;
    m.CreatorUID = meta.creatorUid;
    m.Created = cot::Now();
    // Later messages about this mission are checked against these groups by groupsOverlap.
    m.Groups = groups;
    m.Tool = "public";
    m.DefaultRole = std::string(roleOfId(meta.defaultRoleId));
    // Zero is stored as -1; any other value is kept as sent.
    m.Expiration = meta.expiration == 0 ? -1 : meta.expiration;
    m.Origin = origin;
    MissionChange ch;
    ch.Type = std::string(kCreateMission);
    ch.CreatorUID = meta.creatorUid;
    m.addChange(ch);
    created = true;
    return Ok();
  });
  if (!r || !created) return false;
  // Must come before the announce below, which moves the mission out of the result.
  d_.log.Info("federated mission created", {{"name", r->Name}});
  if (d_.api)
    announce(
        [api = d_.api, creator = meta.creatorUid, made = std::make_shared<const Mission>(std::move(*r))] {
          api->notifyMissionAllLocal("t-x-m-n", "CREATE", creator, *made);
        });
  return true;
}

// Adds or removes files (by hash) and items (by UID) in a single Update, so one message becomes
// one change of the record. Afterwards it brings the stored events into line and tells local
// clients. Entries that are already in the wanted state are skipped; if all are, nothing is
// written or relayed.
bool MissionFed::rolMissionContent(const std::vector<std::string>& groups, const std::string& origin,
                                   const RolMissionUpdate& u, const Config& cfg) {
  if (!rolNameAcceptable(u.missionName)) return false;
  if (!u.missionTool.empty() && u.missionTool != "public") return false;
  // May be null while the file store is not open; files are then recorded by hash alone.
  Resources* files = d_.files ? d_.files() : nullptr;
  const bool add = u.changeType == kAddContent;
  if (!add && u.changeType != kRemoveContent) return false;
  if (!add && !cfg.federation.allowFederatedDelete) return false;
  // An add for an unknown mission first creates it from the details in the update. The result is
  // ignored because the Find below decides: whoever created the mission, it must exist, federate
  // and share a group. A removal never creates one.
  if (add && !d_.missions->Find(u.missionName)) {
    RolMissionMeta meta;
    meta.name = u.missionName;
    meta.creatorUid = u.missionCreatorUid;
    meta.chatRoom = u.missionChatRoom;
    meta.description = u.missionDescription;
    meta.tool = "public";
    (void)rolCreateMission(groups, origin, meta);
  }
  MissionPtr mp = d_.missions->Find(u.missionName);
  if (!mp || !missionFederates(*mp, cfg) || !groupsOverlap(mp->Groups, groups)) return false;

  // Items are filled only from events the peer's groups could have had.
  Identity reader;
  reader.Out = d_.dir->Mask(groups);
  reader.In = reader.Out;
  std::vector<Resource> doneFiles;
  std::vector<MissionItem> doneItems;
  std::vector<MessagePtr> events;
  auto r = d_.missions->Update(mp->Name, [&](Mission& m) -> Status {
    // Starting from empty lists keeps the results right even if Update should run this callback
    // more than once.
    doneFiles.clear();
    doneItems.clear();
    events.clear();
    for (const std::string& raw : bounded(u.content.hashes)) {
      if (add) {
        auto h = rolHash(raw);
        if (!h) continue;
        // Contents grow inside this loop, so this also catches a hash that appears twice in the
        // same message.
        if (std::any_of(m.Contents.begin(), m.Contents.end(),
                        [&](const MissionContent& c) { return c.Hash == *h; }))
          continue;
        Resource f;
        if (auto stored = files ? files->WithHash(*h) : std::vector<ResourcePtr>{}; !stored.empty()) {
          f = *stored.front();
        } else {
          // The file is not stored here, so its hash serves as UID too and the content entry still
          // has an identifier.
          f.UID = *h;
          f.Hash = *h;
        }
        MissionContent c;
        c.UID = f.UID;
        c.Hash = *h;
        c.CreatorUID = u.creatorUid;
        c.Added = cot::Now();
        m.Contents.push_back(std::move(c));
        recordContent(m, kAddContent, u.creatorUid, f.UID, &f, nullptr);
        doneFiles.push_back(std::move(f));
      } else {
        // No check by rolHash is needed for a removal: malformed text simply matches no entry.
        std::string h = LowerASCII(raw);
        auto it = std::find_if(m.Contents.begin(), m.Contents.end(),
                               [&](const MissionContent& c) { return c.Hash == h; });
        if (it == m.Contents.end()) continue;
        Resource f;
        // The file found counts only if it has exactly the UID of the entry; otherwise a record of
        // UID and hash stands in for it.
        if (auto stored = files ? files->Find(it->UID) : nullptr; stored && stored->UID == it->UID) {
          f = *stored;
        } else {
          f.UID = it->UID;
          f.Hash = h;
        }
        // Comes after the last use of the iterator, which the erase invalidates.
        m.Contents.erase(it);
        recordContent(m, kRemoveContent, u.creatorUid, f.UID, &f, nullptr);
        doneFiles.push_back(std::move(f));
      }
    }
    for (const std::string& uid : bounded(u.content.uids)) {
      if (uid.empty()) continue;
      auto has = [&](const MissionItem& i) { return i.UID == uid; };
      auto it = std::find_if(m.Items.begin(), m.Items.end(), has);
      if (add) {
        if (it != m.Items.end()) continue;
        MessagePtr used;
        // The reader limits which cached event may fill the item, and the event used comes back
        // through the last argument to be stored later. Without an API the item gets only UID,
        // creator and time.
        MissionItem item = d_.api ? d_.api->itemFromCache(uid, u.creatorUid, &reader, &used) : MissionItem{};
        if (!d_.api) {
          item.UID = uid;
          item.CreatorUID = u.creatorUid;
          item.Added = cot::Now();
        }
        m.Items.push_back(item);
        recordContent(m, kAddContent, u.creatorUid, uid, nullptr, &item);
        doneItems.push_back(std::move(item));
        // The events list stays parallel to doneItems, one slot for each item; removals add an
        // empty slot.
        events.push_back(std::move(used));
      } else {
        if (it == m.Items.end()) continue;
        // Copied before the erase, which drops every item with this UID and invalidates the
        // iterator; the change record and the notice still need it.
        MissionItem first = *it;
        std::erase_if(m.Items, has);
        recordContent(m, kRemoveContent, u.creatorUid, uid, nullptr, &first);
        doneItems.push_back(std::move(first));
        events.emplace_back();
      }
    }
    if (doneFiles.empty() && doneItems.empty()) return unchanged();
    return Ok();
  });
  if (!r) return false;
  const std::string_view type = add ? kAddContent : kRemoveContent;
  // Stored events are touched only after the mission was updated. An added item without a cached
  // event gets none stored.
  for (size_t i = 0; i < doneItems.size(); ++i) {
    if (add && events[i]) {
      d_.missions->SetCoT(r->Name, doneItems[i].UID, events[i]->Event.XML());
    } else if (!add) {
      d_.missions->DeleteCoT(r->Name, doneItems[i].UID);
    }
  }
  // The mission and both lists are moved into the function, so nothing after this point may use
  // them.
  if (d_.api)
    announce([api = d_.api, type = std::string(type), creator = u.creatorUid,
              changed = std::make_shared<const Mission>(std::move(*r)), items = std::move(doneItems),
              files = std::move(doneFiles)] {
      for (const MissionItem& item : items)
        api->notifyMissionChangeLocal(type, creator, nullptr, &item, *changed);
      for (const Resource& f : files) api->notifyMissionChangeLocal(type, creator, &f, nullptr, *changed);
    });
  return true;
}

// Writes or deletes one log entry in each mission it names. A mission that fails a check or is
// already up to date is skipped without stopping the rest, and one changed mission is enough to
// return true.
bool MissionFed::rolLog(const Client& c, const std::vector<std::string>& groups, const RolLogUpdate& u,
                        const Config& cfg) {
  // The id beside the entry wins over the one inside it. Without either the record is dropped,
  // since later edits and deletes find the entry by id.
  const std::string id = !u.id.empty() ? u.id : u.logEntry.id;
  if (id.empty()) return false;
  // A deleted log entry goes on every federate whatever
  // federation.allowFederatedDelete says: that setting keeps missions and
  // their contents, and a note taken back must not stay elsewhere.
  const bool del = u.missionUpdateDetailsForLogEntryType == kDeleteLogEntry;
  const RolLogEntry& e = u.logEntry;
  if (e.content.size() > kMaxMissionLogBytes) return false;
  auto pol = c.fedPol();
  bool any = false;
  for (const std::string& name : bounded(e.missionNames)) {
    if (!rolNameAcceptable(name)) continue;
    // The allow-list of the federate holds for every mission it writes into.
    if (pol && !pol->missionAllowed(name)) continue;
    MissionPtr mp = d_.missions->Find(name);
    if (!mp || !missionFederates(*mp, cfg) || !groupsOverlap(mp->Groups, groups)) continue;
    auto r = d_.missions->Update(mp->Name, [&](Mission& m) -> Status {
      auto it = std::find_if(m.Logs.begin(), m.Logs.end(), [&](const MissionLog& l) { return l.ID == id; });
      if (del) {
        if (it == m.Logs.end()) return unchanged();
        m.Logs.erase(it);
        return Ok();
      }
      // Only content and keywords are compared; when both are equal, the entry keeps its old times
      // and creator and no change is recorded.
      if (it != m.Logs.end() && it->Content == e.content && it->Keywords == e.keywords) return unchanged();
      MissionLog l;
      l.ID = id;
      l.Content = e.content;
      l.CreatorUID = e.creatorUid;
      l.ServerTime = cot::Now();
      l.Created = parseROLTime(e.created);
      // Missing times fall back in order: no creation time means now, and no DTG means the
      // creation time. If both are missing, both get the same value.
      if (l.Created.IsZero()) l.Created = cot::Now();
      l.DTG = parseROLTime(e.dtg);
      if (l.DTG.IsZero()) l.DTG = l.Created;
      l.ContentHashes.assign(bounded(e.contentHashes).begin(), bounded(e.contentHashes).end());
      l.Keywords.assign(bounded(e.keywords).begin(), bounded(e.keywords).end());
      // An existing entry is replaced at its place, so an edit still works in a full log; the
      // limit applies only to new entries.
      if (it != m.Logs.end()) {
        *it = std::move(l);
      } else {
        if (m.Logs.size() >= kMaxMissionLogs) return std::unexpected(Error(ErrMissionListFull));
        m.Logs.push_back(std::move(l));
      }
      MissionChange ch;
      ch.Type = std::string(kChange);
      ch.CreatorUID = e.creatorUid;
      m.addChange(ch);
      return Ok();
    });
    // Covers a failed write, a full log and an unchanged entry alike; the next mission is still
    // tried.
    if (!r) continue;
    any = true;
    if (d_.api)
      announce(
          [api = d_.api, creator = e.creatorUid, changed = std::make_shared<const Mission>(std::move(*r))] {
            api->sendToSubscribers(MissionAPI::missionEvent("t-x-m-c-l", "CHANGE", creator, *changed), "",
                                   *changed);
          });
  }
  return any;
}

}  // namespace kelb::server
