// The mission store: every mission as one record of db/missions.jsonl
// (durable, keyed by the mission name), its change records apart from it in
// db/mission-changes.jsonl (durable; key: mission name, NUL, the sequence
// number in 20 decimal digits), so that a change writes its new records
// only, and the latest CoT event of every map item of every mission in
// db/mission-cot.jsonl (flushed, synced once a minute; key: mission name,
// NUL, item uid). A record that still holds its changes (the form written
// before they were kept apart, or one written straight into the records)
// loads with them; opening moves them into their own records.
//
//   auto ms = Missions::OpenMissions(dataDir);
//   (*ms)->Upsert("alpha", [](Mission& m, bool exists) -> Status { ...; return Ok(); });
//   auto m = (*ms)->Get("ALPHA");            // names ignore case (Unicode simple folding)
//   (*ms)->Update("Alpha", [](Mission& m) -> Status { m.Description = "x"; return Ok(); });
//
// Decoded records are kept beside the stored texts they came from (the
// collection shares each text as an immutable pointer), so a read decodes
// only what changed since the last one; a record that arrives through the
// collection's own ApplyRaw is a new text and is decoded anew.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "server/missions/mission.hpp"
#include "store/collection.hpp"

namespace kelb::server {

inline constexpr ErrorId ErrMissionNotFound{"mission not found"};
inline constexpr ErrorId ErrMissionTooLarge{"mission is too large"};
inline constexpr ErrorId ErrMissionUnreadable{"mission: the stored record cannot be read"};

// A change that would grow one of a mission's lists past its bound; the
// message names the list.
inline constexpr ErrorId ErrMissionListFull{"mission: a list is full"};
// The bounds of the lists one mission record holds.
inline constexpr size_t kMaxMissionSubs = 10000;
inline constexpr size_t kMaxMissionInvites = 10000;
inline constexpr size_t kMaxMissionLogs = 10000;
inline constexpr size_t kMaxMissionKeywords = 1000;
inline constexpr size_t kMaxMissionExternalData = 256;
inline constexpr size_t kMaxMissionFeeds = 1000;
// The text of one log entry at most.
inline constexpr size_t kMaxMissionLogBytes = 65536;

// The default bound of one stored mission record.
inline constexpr size_t kDefaultMaxMissionBytes = size_t{32} << 20;

using MissionPtr = std::shared_ptr<const Mission>;

class Missions {
 public:
  // durable false opens the mission records without syncing each write:
  // only benchmarks ask for it, to tell the disk's share from the rest.
  static Result<std::unique_ptr<Missions>> OpenMissions(const std::string& dataDir, store::Options opts = {},
                                                        bool durable = true);
  ~Missions();
  Status Close();

  // The stored key of a name: the name itself when stored, else the first
  // key (byte order) equal to it under simple case folding, else the name.
  std::string key(std::string_view name) const;
  std::optional<Mission> Get(std::string_view name) const;
  MissionPtr Find(std::string_view name) const;
  // The mission stored under exactly this key, without the search by case.
  MissionPtr FindKey(const std::string& key) const;
  // The first mission (key order) whose GUID is exactly guid.
  std::optional<Mission> ByGUID(std::string_view guid) const;
  MissionPtr FindGUID(std::string_view guid) const;
  // Every mission that decodes, in key order.
  std::vector<Mission> All() const;
  std::vector<MissionPtr> Shared() const;

  // A read-modify-write of an existing mission: "mission not found" for an
  // unknown name; a failing change writes nothing.
  Result<Mission> Update(std::string_view name, const std::function<Status(Mission&)>& change);
  // The same for creation and change in one step: change sees whether the
  // mission exists (a new one is an empty record under the name).
  Result<Mission> Upsert(std::string_view name, const std::function<Status(Mission&, bool exists)>& change);
  // Removes the record under exactly name, then its cached item events.
  Status Delete(std::string_view name);
  // Removes the record under exactly name only while remove is true of
  // the stored record, decided inside the same update; whether it went.
  Result<bool> DeleteIf(std::string_view name, const std::function<bool(const Mission&)>& remove);
  // Whether any mission lists a content entry with exactly this hash.
  bool UsesHash(std::string_view hash) const;

  // Drops the decoded copy of the mission a change record belongs to (a
  // replicated change record arrived).
  void ForgetChangeRecord(std::string_view recordKey);

  // A change that makes a record larger than this fails with "mission is
  // too large"; one that does not grow it always passes.
  void SetMaxRecordBytes(std::function<size_t()> limit) { maxBytes_ = std::move(limit); }

  // ---- cached item events (errors are not reported: it is a cache)
  void SetCoT(std::string_view mission, std::string_view uid, std::string xml);
  std::optional<std::string> CoT(std::string_view mission, std::string_view uid) const;
  void DeleteCoT(std::string_view mission, std::string_view uid);
  void DeleteAllCoT(std::string_view mission);
  Status SyncCoT();

  store::Collection<Mission>& Records() { return db_; }
  store::Collection<std::string>& Items() { return items_; }
  store::Collection<MissionChange>& ChangeRecords() { return changes_; }

 private:
  Missions(store::Collection<Mission> db, store::Collection<MissionChange> changes,
           store::Collection<std::string> items);
  // Moves the changes that records hold into their own records.
  Status separateChanges();
  // The change records of a mission, the newest kMaxChanges up to seq.
  ChangeLog storedChanges(const std::string& key, int64_t upTo) const;
  Status deleteChanges(const std::string& key);
  Result<Mission> change(std::string_view name, bool create,
                         const std::function<Status(Mission&, bool exists)>& fn);
  // The decoded record of a stored text, from the cache when it holds that text.
  MissionPtr decoded(const std::string& key, const store::Text& text, bool* embedded = nullptr) const;

  store::Collection<Mission> db_;
  store::Collection<MissionChange> changes_;
  store::Collection<std::string> items_;
  std::function<size_t()> maxBytes_;  // set before the store is shared

  struct Cached {
    store::Text text;
    MissionPtr mission;  // null: the text does not decode
    bool embedded = false;  // the text holds change records of its own
  };
  mutable std::mutex cmu_;
  mutable std::unordered_map<std::string, Cached> cache_;
  mutable std::unordered_map<std::string, std::string> guidKey_;  // a hint, checked on use
};

}  // namespace kelb::server
