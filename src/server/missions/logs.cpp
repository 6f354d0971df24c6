// Mission log entries: short dated notes written into one or several
// missions at once, read by id across missions, listed and deleted.
#include <algorithm>
#include <unordered_set>

#include <boost/json/array.hpp>

#include "base/text.hpp"
#include "cot/uid.hpp"
#include "server/frame/reply.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

constexpr std::string_view kLogType = "com.bbn.marti.sync.model.LogEntry";

// The request body for writing an entry; fields() ties the JSON keys to the members for readJSON.
struct LogBody {
  std::string id;
  std::string content;
  std::string creatorUid;
  std::vector<std::string> missionNames;
  std::string dtg;
  std::vector<std::string> contentHashes;
  std::vector<std::string> keywords;
  static constexpr auto fields() {
    using kelb::json::field;
    using T = LogBody;
    return std::tuple{field("id", &T::id),
                      field("content", &T::content),
                      field("creatorUid", &T::creatorUid),
                      field("missionNames", &T::missionNames),
                      field("dtg", &T::dtg),
                      field("contentHashes", &T::contentHashes),
                      field("keywords", &T::keywords)};
  }
};

// The note's own time when it reads and the store can write it back (a
// time past year 9999 would fail the whole mission update), else now.
cot::Time noteTime(std::string_view text, cot::Time now) {
  if (text.empty()) return now;
  auto t = cot::ParseTime(text);
  if (!t) return now;
  std::string scratch;
  if (!RecordTime::Encode(scratch, *t)) return now;
  return *t;
}

}  // namespace

void MissionAPI::missionLogs(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !passwordGate(w, r, *m)) return;
  bjson::array list;
  list.reserve(m->Logs.size());
  for (const auto& l : m->Logs) list.push_back(logJSON(*m, l));
  reply(w, 200, std::move(list), kLogType);
}

// Builds one entry and stores it in the named missions one after another, each with its own check,
// write and notice. A refusal at the third name therefore comes after the first two have been
// stored and announced.
void MissionAPI::missionLogCreate(Request& r, Response& w) const {
  LogBody b;
  if (!readJSON(r, b) || b.missionNames.empty())
    return apiError(w, 400, "expected a log entry with missionNames");
  // Each name is another synced write of a whole mission record.
  if (b.missionNames.size() > kMaxLogMissions) return apiError(w, 400, "too many missionNames");
  if (b.content.size() > kMaxMissionLogBytes) return apiError(w, 400, "a log entry holds at most 64 KiB");
  const bool put = r.method() == boost::beast::http::verb::put;
  // Only a PUT with an id edits. A POST with an id adds an entry under that id, and a PUT without
  // one adds an entry under a new id.
  const bool update = put && !b.id.empty();
  const cot::Time now = cot::Now();
  MissionLog entry;
  // The id is chosen once, outside the loop, so the copies in the different missions share it.
  // missionLogGet and missionLogDelete look across missions by that id.
  entry.ID = b.id.empty() ? cot::NewUID() : b.id;
  entry.Content = b.content;
  entry.CreatorUID = b.creatorUid;
  entry.ServerTime = now;
  entry.Created = now;
  entry.DTG = noteTime(b.dtg, now);
  entry.ContentHashes = b.contentHashes;
  entry.Keywords = b.keywords;

  const Identity* id = r.identity.get();
  std::unordered_set<std::string> done;
  bjson::array out;
  for (const std::string& name : b.missionNames) {
    MissionPtr m = d_.store->Find(name);
    if (!m || !missionVisible(id, *m)) return apiError(w, 404, "mission not found: " + quoteText(name));
    if (!canWriteMission(r, *m))
      return apiError(w, 403, "your mission role does not allow MISSION_WRITE in " + quoteText(name));
    // Compared by the store's own key, so two spellings that the store treats as one mission lead
    // to a single write.
    if (!done.insert(d_.store->key(name)).second) continue;
    MissionLog reported;
    auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
      // Starts as the new entry and is replaced by the stored one after an edit, so the reply and
      // the hook show the creator and times the mission really holds.
      reported = entry;
      bool changed = false;
      if (update) {
        for (auto& l : x.Logs) {
          if (l.ID != b.id) continue;
          // An edit replaces the content, keywords and hashes. The creator, the creation time and
          // the note's own time stay as they were.
          l.Content = b.content;
          l.Keywords = b.keywords;
          l.ContentHashes = b.contentHashes;
          reported = l;
          changed = true;
        }
      }
      // An id the mission does not hold yet is a new entry there, so that
      // what the reply and the notices report is what is stored.
      if (!changed) {
        x.Logs.push_back(entry);
        MissionChange c;
        c.Type = kChange;
        c.CreatorUID = b.creatorUid;
        x.addChange(c);
      }
      return Ok();
    });
    if (!stored) {
      // The mission was found above but can be deleted before the update runs, which is answered
      // like an unknown name.
      if (stored.error().Is(ErrMissionNotFound))
        return apiError(w, 404, "mission not found: " + quoteText(name));
      return missionStoreError(w, stored.error());
    }
    out.push_back(logJSON(*stored, reported));
    // The hook is optional. Its last argument is false for a written entry and true for a deleted
    // one, as in missionLogDelete.
    if (d_.rolMissionLog) d_.rolMissionLog(*stored, reported, false);
    sendToSubscribers(missionEvent("t-x-m-c-l", "CHANGE", b.creatorUid, *stored), "", *stored);
  }
  reply(w, put ? 200 : 201, std::move(out), kLogType);
}

// The same id may be held by several missions; the first readable one answers. Missions the caller
// cannot read without a password are skipped, so an id found only there gives 404.
void MissionAPI::missionLogGet(Request& r, Response& w) const {
  const std::string id = r.pathValue("id");
  for (const MissionPtr& m : d_.store->Shared()) {
    if (!readableWithoutPassword(r, *m)) continue;
    for (const auto& l : m->Logs) {
      if (l.ID != id) continue;
      bjson::array list;
      list.push_back(logJSON(*m, l));
      return reply(w, 200, std::move(list), kLogType);
    }
  }
  apiError(w, 404, "log entry not found");
}

// Removes the id from each visible mission that holds it, stopping with 403 at the first one the
// caller may not write to.
void MissionAPI::missionLogDelete(Request& r, Response& w) const {
  const std::string id = r.pathValue("id");
  auto holds = [&](const Mission& m) {
    return std::any_of(m.Logs.begin(), m.Logs.end(), [&](const MissionLog& l) { return l.ID == id; });
  };
  bool removed = false;
  for (const MissionPtr& m : d_.store->Shared()) {
    if (!missionVisible(r.identity.get(), *m) || !holds(*m)) continue;
    if (!canWriteMission(r, *m)) return apiError(w, 403, "your mission role does not allow MISSION_WRITE");
    bool here = false;
    auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
      // The entry can disappear between the look at the shared list and this update, so the count
      // erased here decides whether anything was removed.
      here = std::erase_if(x.Logs, [&](const MissionLog& l) { return l.ID == id; }) > 0;
      return Ok();
    });
    if (!stored) {
      // A mission deleted meanwhile took its entries with it, so the search goes on with the next.
      if (stored.error().Is(ErrMissionNotFound)) continue;
      return missionStoreError(w, stored.error());
    }
    if (!here) continue;
    removed = true;
    if (d_.rolMissionLog) {
      // The hook gets an entry with just the id filled in, which is what identifies it as deleted.
      MissionLog gone;
      gone.ID = id;
      d_.rolMissionLog(*m, gone, true);
    }
  }
  if (!removed) return apiError(w, 404, "log entry not found");
  emptyReply(w);
}

// Gathers entries across missions, so there is no single mission whose password could be asked
// for. Missions that need one are skipped instead of failing the request.
void MissionAPI::missionAllLogs(Request& r, Response& w) const {
  bjson::array list;
  for (const MissionPtr& m : d_.store->Shared()) {
    if (!readableWithoutPassword(r, *m)) continue;
    for (const auto& l : m->Logs) list.push_back(logJSON(*m, l));
  }
  reply(w, 200, std::move(list), kLogType);
}

}  // namespace kelb::server
