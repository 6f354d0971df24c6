// What a mission holds: stored files (by file uid or content hash) and map
// items (by CoT uid) added and removed, and mission packages uploaded into
// it. Each change is written in one mission update and announced only once
// it is stored.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "cot/uid.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/filter/routes.hpp"
#include "server/frame/reply.hpp"
#include "server/missions/api.hpp"
#include "server/missions/contents.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// The three handlers add, remove and upload the contents of a mission, and they share one path.
// Each loads the mission, checks write permission, edits a fresh copy of the record inside a store
// update and adds one change record per edit. Values gathered in the update are used after it to
// write cached events and send notices, so a failed update announces nothing. Each success is
// answered with the mission as the update returned it, not as it was first loaded.
constexpr ErrorId ErrContentNotFound{"content not found in mission"};

struct ContentsBody {
  std::vector<std::string> hashes;
  std::vector<std::string> uids;
  static constexpr auto fields() {
    return std::tuple{kelb::json::field("hashes", &ContentsBody::hashes),
                      kelb::json::field("uids", &ContentsBody::uids)};
  }
};

}  // namespace

// The uid names the content while creator names the client that made this change. File and item
// may each be null; what is given is copied into the change, so the pointers need to live only for
// the call.
void recordContent(Mission& m, std::string_view type, const std::string& creator, const std::string& uid,
                   const Resource* file, const MissionItem* item) {
  MissionChange c;
  c.Type = std::string(type);
  c.CreatorUID = creator;
  c.ContentUID = uid;
  if (file) c.Resource = *file;
  if (item) c.Item = *item;
  m.addChange(c);
}

// Errors the caller can act on get their own status and message; whatever else the store reports
// becomes a 500.
void missionStoreError(Response& w, const Error& e) {
  if (e.Is(ErrMissionNotFound)) return apiError(w, 404, e.message());
  if (e.Is(ErrMissionTooLarge)) return apiError(w, 413, e.message());
  if (e.Is(ErrMissionListFull)) return apiError(w, 400, e.message());
  apiError(w, 500, e);
}

void emptyReply(Response& w) {
  w.result(200);
  w.body().clear();
}

// Gives null alike when no cache is wired, no event is cached or the caller may not see it, so
// callers treat these cases as one.
MessagePtr MissionAPI::visibleEvent(std::string_view uid, const Identity* id) const {
  if (!d_.cachedEvent) return nullptr;
  MessagePtr msg = d_.cachedEvent(uid);
  // What another group was sent stays with that group, even through a mission.
  if (!msg || !visibleTo(id, *msg)) return nullptr;
  return msg;
}

// An item without a visible event is still returned, with just uid, creator and time set. Through
// used the caller also gets the event, or null, and so can store the same message the item was
// filled from.
MissionItem MissionAPI::itemFromCache(std::string_view uid, std::string_view creatorUid, const Identity* id,
                                      MessagePtr* used) const {
  MissionItem item;
  item.UID = std::string(uid);
  item.CreatorUID = std::string(creatorUid);
  item.Added = cot::Now();
  MessagePtr msg = visibleEvent(uid, id);
  if (msg) fillItem(item, msg->Event);
  // The move comes last because fillItem still reads the event.
  if (used) *used = std::move(msg);
  return item;
}

void MissionAPI::missionContentsAdd(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  if (!requirePermission(w, r, kPermWrite, *m)) return;
  ContentsBody body;
  if (!decodeBody(r, body)) return apiError(w, 400, "expected JSON with hashes and/or uids");
  const Identity* id = r.identity.get();
  std::optional<FilesDeps> files;
  if (!body.hashes.empty()) {
    if (d_.fileArea) files = d_.fileArea();
    // A file the caller may not see is no file to it: attaching it would
    // show its record to the whole mission.
    for (const auto& h : body.hashes) {
      // One unknown hash rejects the whole request before the mission is touched, so no part of
      // the list is added.
      if (!files || !lookupFor(*files, id, h)) return apiError(w, 404, "no file with hash " + quoteText(h));
    }
  }
  const std::string caller = callerUID(r);

  std::vector<Resource> addedFiles;
  std::vector<MissionItem> addedItems;
  std::vector<MessagePtr> itemEvents;
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    // The lists start empty on each run of the update, so they hold only what that run added.
    addedFiles.clear();
    addedItems.clear();
    itemEvents.clear();
    const cot::Time now = cot::Now();
    std::unordered_set<std::string> hashes;
    for (const auto& c : x.Contents) hashes.insert(c.Hash);
    for (const auto& h : body.hashes) {
      // The lookup is repeated because the file may have gone since the check above; such a file
      // is skipped. With no hashes in the body the loop does not run, and files is never read
      // while unset.
      ResourcePtr f = lookupFor(*files, id, h);
      // The set holds what the mission lists plus what this request added, keyed by the stored
      // hash and not by the caller's spelling. Two entries that lead to the same file therefore
      // give one content and one change.
      if (!f || !hashes.insert(f->Hash).second) continue;
      x.Contents.push_back(MissionContent{f->UID, f->Hash, caller, now, {}});
      recordContent(x, kAddContent, caller, f->UID, f.get(), nullptr);
      addedFiles.push_back(*f);
    }
    std::unordered_set<std::string> uids;
    for (const auto& i : x.Items) uids.insert(i.UID);
    for (const auto& uid : body.uids) {
      // A uid already in the mission, or repeated in the body, is skipped: with item A present, A,
      // B, B adds only B.
      if (!uids.insert(uid).second) continue;
      MessagePtr ev;
      MissionItem item = itemFromCache(uid, caller, id, &ev);
      x.Items.push_back(item);
      recordContent(x, kAddContent, caller, uid, nullptr, &item);
      addedItems.push_back(std::move(item));
      // A null event is pushed too, which keeps itemEvents and addedItems equal in length and
      // matched by index for the loop after the update.
      itemEvents.push_back(std::move(ev));
    }
    return Ok();
  });
  if (!stored) return missionStoreError(w, stored.error());
  const Mission& after = *stored;
  for (size_t i = 0; i < addedItems.size(); ++i) {
    if (itemEvents[i]) d_.store->SetCoT(after.Name, addedItems[i].UID, std::string(itemEvents[i]->XML()));
  }
  for (const auto& f : addedFiles) notifyMissionChange(kAddContent, caller, &f, nullptr, after);
  for (const auto& i : addedItems) notifyMissionChange(kAddContent, caller, nullptr, &i, after);
  bjson::array list;
  list.push_back(missionJSON(after, false, false, {}, {}));
  reply(w, 200, std::move(list));
}

// Hash and uid may come together, and both removals then go into one update. With neither, nothing
// is removed and the mission is returned as it stands.
void MissionAPI::missionContentsRemove(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  if (!requirePermission(w, r, kPermWrite, *m)) return;
  const std::string hash = r.query("hash").value_or("");
  const std::string uid = r.query("uid").value_or("");
  const std::string caller = callerUID(r);
  Resources* res = d_.files ? d_.files() : nullptr;

  std::optional<Resource> file;
  std::optional<MissionItem> item;
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    file.reset();
    item.reset();
    if (!hash.empty()) {
      const std::string lower = ascii::Lower(hash);
      // The hash parameter also accepts a file uid. Only the hash comparison uses the lowered
      // text; a uid must match exactly.
      auto it = std::find_if(x.Contents.begin(), x.Contents.end(),
                             [&](const MissionContent& c) { return c.Hash == lower || c.UID == hash; });
      if (it == x.Contents.end()) return Fail(ErrContentNotFound);
      ResourcePtr f = res ? res->Find(it->UID) : nullptr;
      // The record counts only if it carries the uid of the entry, so a hit under another uid is
      // not reported as the removed file.
      if (f && f->UID == it->UID) {
        file = *f;
      } else {
        // The file itself may have been purged: the change still names it.
        file.emplace();
        file->UID = it->UID;
        file->Hash = it->Hash;
      }
      // Erasing invalidates the iterator, so the uid and hash were copied into file first and the
      // change is recorded from there.
      x.Contents.erase(it);
      recordContent(x, kRemoveContent, caller, file->UID, &*file, nullptr);
    }
    if (!uid.empty()) {
      auto it =
          std::find_if(x.Items.begin(), x.Items.end(), [&](const MissionItem& i) { return i.UID == uid; });
      if (it == x.Items.end()) return Fail(ErrContentNotFound);
      // The item is copied before erase_if shifts or destroys the elements; the change record and
      // the notice both need it.
      item = *it;
      std::erase_if(x.Items, [&](const MissionItem& i) { return i.UID == uid; });
      recordContent(x, kRemoveContent, caller, uid, nullptr, &*item);
    }
    return Ok();
  });
  if (!stored) {
    if (stored.error().Is(ErrContentNotFound)) return apiError(w, 404, stored.error().message());
    return missionStoreError(w, stored.error());
  }
  const Mission& after = *stored;
  if (item) {
    d_.store->DeleteCoT(after.Name, item->UID);
    notifyMissionChange(kRemoveContent, caller, nullptr, &*item, after);
  }
  if (file) notifyMissionChange(kRemoveContent, caller, &*file, nullptr, after);
  bjson::array list;
  list.push_back(missionJSON(after, false, false, {}, {}));
  reply(w, 200, std::move(list));
}

void MissionAPI::missionContentsPackage(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  if (!requirePermission(w, r, kPermWrite, *m)) return;
  std::optional<FilesDeps> files;
  if (d_.fileArea) files = d_.fileArea();
  if (!files || !files->res) return apiError(w, 500, "files: the store is not open");
  const std::string caller = callerUID(r);

  Resource t;
  t.UID = cot::NewUID();
  t.Name = m->Name + ".zip";
  t.MIMEType = "application/zip";
  t.Keywords = std::vector<std::string>{"missionpackage"};
  t.Tool = "public";
  t.CreatorUID = caller;
  t.Submitter = userOf(r.identity.get());
  // The file takes the groups of the mission, not those of the uploader.
  t.Groups = m->Groups;
  t.Package = true;
  // The upload is stored before the mission is updated, since the content entry needs the uid and
  // hash of the finished record. A failed update must therefore clean up the file below.
  UploadResult up = storeUpload(*files, r, std::move(t));
  if (!up.err) return apiError(w, up.status, up.err.error().message());
  const Resource& rec = up.record;

  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    x.Contents.push_back(MissionContent{rec.UID, rec.Hash, caller, cot::Now(), {}});
    recordContent(x, kAddContent, caller, rec.UID, &rec, nullptr);
    return Ok();
  });
  if (!stored) {
    // The file was made for this mission alone; it goes unless another
    // mission has come to list it meanwhile.
    bool listed = false;
    for (const MissionPtr& other : d_.store->Shared()) {
      listed = std::any_of(other->Contents.begin(), other->Contents.end(),
                           [&](const MissionContent& c) { return c.UID == rec.UID; });
      // The flag is assigned anew for each mission, so without this break a later mission could
      // overwrite a match.
      if (listed) break;
    }
    if (!listed) {
      // A failed removal is only logged; the caller still gets the error of the mission update.
      if (auto st = files->res->Delete(rec.UID); !st)
        d_.log.Warn("mission package not removed", {{"uid", rec.UID}, {"err", st.error()}});
    }
    return missionStoreError(w, stored.error());
  }
  notifyMissionChange(kAddContent, caller, &rec, nullptr, *stored);
  bjson::array list;
  list.push_back(missionJSON(*stored, false, false, {}, {}));
  reply(w, 200, std::move(list));
}

}  // namespace kelb::server
