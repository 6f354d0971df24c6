// The record updates of ExCheck: the template mission, the stored
// documents, their content entries in missions, the checklist missions and
// the reference entries a checklist leaves in the missions it is linked to.
// Each mission change is one read-modify-write of the mission store,
// announced after it is stored.
#include <cstring>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"

namespace kelb::server {

// Keeps two stores in step: documents in the file store, and mission content entries that name
// them by UID and hash. A writer stores the document with storeXMLResource, then points the
// mission at it with missionPutContent, which also releases replaced content.
// createChecklistMission runs that pair for the checklist without its tasks and again for each
// task, with ofChecklist deciding which stored documents may be replaced. Hold serialises work per
// key: it waits until the key is free and marks it held until the hold is destroyed.
KeyedLocks::Hold::Hold(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {
  std::unique_lock lk(owner_->mu_);
  // The waiting count goes up before the wait, because the destructor of the current holder erases
  // an entry nobody waits for. With one holder and two waiters the count is 2, so the entry
  // survives the release.
  Entry& e = owner_->entries_[key_];
  ++e.waiting;
  owner_->cv_.wait(lk, [&] { return !owner_->entries_[key_].held; });
  Entry& now = owner_->entries_[key_];
  --now.waiting;
  now.held = true;
}

KeyedLocks::Hold::~Hold() {
  if (!owner_) return;
  {
    std::lock_guard lk(owner_->mu_);
    auto it = owner_->entries_.find(key_);
    if (it != owner_->entries_.end()) {
      it->second.held = false;
      if (it->second.waiting == 0) owner_->entries_.erase(it);
    }
  }
  // One condition variable serves all keys, so everyone is woken: a single wake-up could reach a
  // thread waiting for another key and leave the right one asleep.
  owner_->cv_.notify_all();
}

size_t KeyedLocks::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

ExCheck::ExCheck(ExCheckDeps deps) : d_(std::move(deps)) {}

Resources* ExCheck::res() const {
  return d_.files ? d_.files().res : nullptr;
}

// A missing or anonymous identity gives an empty name, which then goes into the submitter and
// creator fields as it is.
std::string ExCheck::userOf(const Request& r) const {
  const IdentityPtr& id = r.identity;
  return id && !id->Anon ? id->Name : std::string();
}

std::vector<std::string> ExCheck::groupsOf(const Request& r) const {
  return d_.identityGroups ? d_.identityGroups(r.identity) : std::vector<std::string>{};
}

bool ExCheck::visible(const Request& r, const Resource& file) const {
  return d_.files && resourceVisible(d_.files(), r.identity.get(), file);
}

bool ExCheck::mayChangeTemplate(const Identity* id, const Resource& file) {
  return resourceOwner(id, file);
}

// The lookup spares a write once the mission exists. Two callers can both miss it; the exists flag
// inside Update then decides, so the second keeps the mission and GUID made by the first.
Status ExCheck::ensureExCheckTemplates() const {
  if (!d_.store) return Fail("missions: the store is not open");
  if (d_.store->Records().raw().Lookup(kTemplatesMission)) return Ok();
  auto st = d_.store->Records().Update(
      kTemplatesMission, [](Mission& m, bool exists) -> Result<bool> {
        // Made in between: kept as it is (false would remove it).
        if (exists) return true;
        m = Mission{};
        m.Name = std::string(kTemplatesMission);
        m.GUID = cot::NewUID();
        m.Description = "ExCheck templates";
        m.Tool = std::string(kExCheckTool);
        // Template entries change only through the template endpoints, where
        // the author rule holds: subscribers may read them, not edit them.
        m.DefaultRole = std::string(kRoleReadOnly);
        m.Expiration = -1;
        m.Created = cot::Now();
        return true;
      });
  if (!st) return std::unexpected(st.error());
  return Ok();
}

// Stages the bytes first, since the record needs the hash and size that come out of that. A new
// uid needs no consent; for one already in use may must agree, and an empty may refuses with
// ErrFileTaken.
Result<Resource> ExCheck::storeXMLResource(const std::string& uid, const std::string& bytes,
                                           std::vector<std::string> keywords, const std::string& submitter,
                                           std::optional<std::vector<std::string>> groups,
                                           const std::function<bool(const Resource&)>& may) const {
  Resources* files = res();
  if (!files) return Fail("files: the store is not open");
  if (uid.empty()) return Fail(store::ErrEmptyKey);
  size_t at = 0;
  store::Source src = [&](char* buf, size_t n) -> Result<size_t> {
    // Hands out the next piece and moves the offset on: 10 bytes read through a 4-byte buffer give
    // 4, 4, 2 and then 0. The offset is not reset, so the source is good for one pass.
    const size_t k = std::min(n, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return k;
  };
  auto staged = files->Blobs().Stage(src, static_cast<int64_t>(bytes.size()));
  if (!staged) return std::unexpected(staged.error());
  Missions* missions = d_.store;
  return files->StoreStaged(
      *staged,
      [&](const store::Stored& content) -> Result<Resource> {
        Resource rec;
        if (ResourcePtr old = files->Find(uid); old && old->UID == uid) {
          if (!may || !may(*old)) return Fail(ErrFileTaken);
          rec.Key = old->Key;
        }
        rec.UID = uid;
        rec.Name = uid;
        rec.Hash = content.hash;
        rec.Size = content.size;
        rec.MIMEType = "application/xml";
        rec.Tool = std::string(kExCheckTool);
        rec.Keywords = std::move(keywords);
        rec.Submitter = submitter;
        rec.Submitted = cot::Now();
        rec.Groups = std::move(groups);
        rec.Expiration = -1;
        return rec;
      },
      // A mission may still list the old content: it stays until the
      // content entries move on (missionPutContent releases it then).
      [missions](const std::string& hash) { return missions && missions->UsesHash(hash); });
}

// Every failure, from a closed store to XML with too many elements, becomes nullopt, so callers
// cannot tell a missing document from an unreadable one. The record comes back with the tree
// because excheckTask checks visibility on it.
std::optional<std::pair<xmltree::Node, Resource>> ExCheck::loadXMLResource(std::string_view uid) const {
  Resources* files = res();
  if (!files) return std::nullopt;
  auto rec = files->Get(uid);
  // Only ExCheck's own documents are read, and never one larger than a
  // template may be: a video listed in a checklist is not parsed as XML.
  if (!rec || rec->Tool != kExCheckTool || rec->Size > static_cast<int64_t>(kMaxTemplateBytes))
    return std::nullopt;
  auto bytes = files->Blobs().Read(rec->Hash);
  if (!bytes) return std::nullopt;
  auto root = parseExCheckXML(*bytes);
  if (!root) return std::nullopt;
  return std::make_pair(std::move(*root), std::move(*rec));
}

// Leaves one entry for the file's UID: those already there are removed before the new one is
// appended, so a repeated put replaces instead of adding. The entry gets a new time and creator
// even if the hash is the same.
Result<Mission> ExCheck::missionPutContent(std::string_view mission, std::string_view clientUid,
                                           const Resource& file) const {
  std::vector<std::string> oldHashes;
  auto m = d_.store->Update(mission, [&](Mission& m) -> Status {
    oldHashes.clear();
    std::erase_if(m.Contents, [&](const MissionContent& c) {
      if (c.UID != file.UID) return false;
      // Only a differing hash is noted. If the same bytes are put again, the new entry still needs
      // that content, so it must not become a candidate for release.
      if (c.Hash != file.Hash) oldHashes.push_back(c.Hash);
      return true;
    });
    MissionContent c;
    c.UID = file.UID;
    c.Hash = file.Hash;
    c.CreatorUID = std::string(clientUid);
    c.Added = cot::Now();
    m.Contents.push_back(std::move(c));
    MissionChange ch;
    ch.Type = kAddContent;
    ch.CreatorUID = std::string(clientUid);
    ch.ContentUID = file.UID;
    ch.Resource = file;
    m.addChange(ch);
    return Ok();
  });
  if (!m) return m;
  d_.api->notifyMissionChange(kAddContent, clientUid, &file, nullptr, *m);
  // Content that was kept for this entry goes once nothing names it.
  if (Resources* files = res())
    for (const auto& h : oldHashes)
      if (!d_.store->UsesHash(h)) (void)files->ReleaseBlob(h);
  return m;
}

// Removes the entry, not the file; excheckTask deletes the document afterwards. ErrMissionNotFound
// also stands for a missing entry here, and excheckTask answers it with 404.
Result<Mission> ExCheck::missionDropContent(std::string_view mission, std::string_view uid,
                                            std::string_view clientUid) const {
  Resource rec;
  auto m = d_.store->Update(mission, [&](Mission& m) -> Status {
    auto it = std::find_if(m.Contents.begin(), m.Contents.end(),
                           [&](const MissionContent& c) { return c.UID == uid; });
    if (it == m.Contents.end()) return Fail(ErrMissionNotFound);
    rec = Resource{};
    if (Resources* files = res(); files)
      if (auto found = files->Get(uid)) rec = *found;
    // Without a file record the change is described from the uid and the entry's hash. This has to
    // happen before the erase, which invalidates the iterator.
    if (rec.UID.empty()) {
      rec.UID = std::string(uid);
      rec.Hash = it->Hash;
    }
    m.Contents.erase(it);
    MissionChange ch;
    ch.Type = kRemoveContent;
    ch.CreatorUID = std::string(clientUid);
    ch.ContentUID = std::string(uid);
    ch.Resource = rec;
    m.addChange(ch);
    return Ok();
  });
  if (!m) return m;
  d_.api->notifyMissionChange(kRemoveContent, clientUid, &rec, nullptr, *m);
  return m;
}

// Builds the consent check for storeXMLResource. The mission is looked up when the check runs, so
// entries added since then count. If checklist A lists document t1 and B does not, t1 can be
// replaced through A, while an upload through B is refused.
std::function<bool(const Resource&)> ExCheck::ofChecklist(const std::string& mission) const {
  Missions* store = d_.store;
  return [store, mission](const Resource& old) {
    if (old.Tool != kExCheckTool) return false;
    MissionPtr m = store->Find(mission);
    if (!m || m->Tool != kExCheckTool) return false;
    for (const auto& c : m->Contents)
      if (c.UID == old.UID) return true;
    return false;
  };
}

// Moves the tasks out of a clone, so the caller's tree stays whole, and stores them as documents
// of their own beside a checklist with an empty task list. If a mission of this name exists, its
// record is kept and the documents are written into it, as far as ofChecklist allows.
Result<Mission> ExCheck::createChecklistMission(const Request& r, const xmltree::Node& checklist,
                                                std::string_view clientUid, std::string_view role) const {
  const xmltree::Node* details = checklist.Child("checklistDetails");
  const std::string uid = childText(details, "uid");
  if (!validMissionName(uid)) return Fail("invalid checklist uid");
  const std::string user = userOf(r);
  const std::vector<std::string> groups = groupsOf(r);

  xmltree::Node doc = checklist.Clone();
  std::vector<xmltree::Node> tasks;
  if (xmltree::Node* list = doc.Child("checklistTasks")) {
    for (auto& t : list->Children)
      if (t.Name == "checklistTask") tasks.push_back(std::move(t));
    list->Children.clear();
  }

  (void)ensureExCheckTemplates();
  std::string normalized = normalizeRole(role);
  // An absent role, or one that normalizes to nothing, falls back to subscriber.
  if (role.empty() || normalized.empty()) normalized = std::string(kRoleSubscriber);
  auto made = d_.store->Records().Update(uid, [&](Mission& m, bool exists) -> Result<bool> {
    // An existing record stays as it is (false would remove it).
    if (exists) return true;
    m = Mission{};
    m.Name = uid;
    m.GUID = cot::NewUID();
    m.Description = childText(details, "description");
    m.Tool = std::string(kExCheckTool);
    m.Parent = std::string(kTemplatesMission);
    m.Expiration = -1;
    m.Created = cot::Now();
    m.CreatorUID = std::string(clientUid);
    m.CreatorUser = user;
    m.Groups = groups;
    m.DefaultRole = normalized;
    if (!clientUid.empty())
      m.Subs.push_back(MissionSub{std::string(clientUid), user, std::string(kRoleOwner), cot::Now()});
    MissionChange c;
    c.Type = kCreateMission;
    c.CreatorUID = std::string(clientUid);
    m.addChange(c);
    return true;
  });
  if (!made) return std::unexpected(made.error());
  const std::string name = made->Name;
  auto mayReplace = ofChecklist(name);

  // The groups come from the stored mission, not from the caller, so documents added to an
  // existing mission follow that mission's groups.
  auto stored = storeXMLResource(uid, excheckDocument(doc), {"Template"}, user, made->Groups, mayReplace);
  if (!stored) return std::unexpected(stored.error());
  if (auto put = missionPutContent(name, clientUid, *stored); !put) return put;
  for (size_t i = 0; i < tasks.size(); ++i) {
    xmltree::Node& t = tasks[i];
    if (childText(&t, "uid").empty()) setChildText(t, "uid", cot::NewUID());
    // A missing number becomes the position counted from 0: the third task gets 2. Numbers already
    // given are kept.
    if (childText(&t, "number").empty()) setChildText(t, "number", std::to_string(i));
    auto file = storeXMLResource(childText(&t, "uid"), excheckDocument(t), {"Task"}, user, made->Groups,
                                 mayReplace);
    if (!file) return std::unexpected(file.error());
    if (auto put = missionPutContent(name, clientUid, *file); !put) return put;
  }
  // The earlier result predates the content entries, so the mission is read again for the caller.
  auto now = d_.store->Get(name);
  if (!now) return Fail(ErrMissionNotFound);
  return *now;
}

// Refreshes the note that linked missions show for this checklist. Caller ALPHA, kind "completed",
// checklist Preflight and value Fuel give "ALPHA completed Preflight; Fuel". Without a callsign
// the client uid is used, and without a document or links it returns quietly.
void ExCheck::notifyChecklistReferences(const xmltree::Node& task, std::string_view kind,
                                        std::string_view clientUid, const Mission& checklist) const {
  auto doc = assembleChecklist(checklist, false);
  if (!doc) return;
  const xmltree::Node* details = doc->Child("checklistDetails");
  const xmltree::Node* missions = xmltree::ChildOf(details, "missions");
  if (!missions) return;
  std::string who = d_.callsign ? d_.callsign(clientUid) : std::string();
  if (who.empty()) who = std::string(clientUid);
  std::string summary = who + " " + std::string(kind) + " " + childText(details, "name");
  if (task.Child("value")) summary += "; " + childText(&task, "value");
  for (const xmltree::Node* ref : missions->All("mission")) {
    const std::string name(utf8::TrimSpace(ref->Text));
    if (name.empty() || !d_.store->Find(name)) continue;
    auto m = d_.store->Update(name, [&](Mission& m) -> Status {
      for (auto& raw : m.ExternalData) {
        auto v = json::Parse(raw.bytes);
        if (!v || !v->is_object()) continue;
        auto& o = v->as_object();
        const auto* id = o.if_contains("id");
        // The id is the checklist's mission name, as excheckMissionRef writes it; entries with
        // another id are left alone.
        if (!id || !id->is_string() || id->as_string() != checklist.Name) continue;
        o["notes"] = summary;
        if (auto text = json::Serialize(*v)) raw = json::Raw(std::move(*text));
      }
      MissionChange c;
      c.Type = kChange;
      c.CreatorUID = std::string(clientUid);
      m.addChange(c);
      return Ok();
    });
    if (!m) continue;
    d_.api->sendToSubscribers(MissionAPI::missionEvent("t-x-m-c-e", kChange, clientUid, *m), "", *m);
  }
}

}  // namespace kelb::server
