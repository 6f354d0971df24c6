// The mission archive: missions nobody has used for the configured days
// move out of the missions store, with their cached map items, into
// db/mission-archive.jsonl (durable, keyed by the decimal archive id), and
// can be brought back. The files they list stay in the file store, kept by
// file expiry while an archive entry lists them.
//
//   auto a = MissionArchive::openMissionArchive(dataDir, missions, log);
//   (*a)->runMissionArchive(cfg.retention.missionArchive);
//   auto m = (*a)->restoreMission(12, "kelb-tak-node");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "server/frame/config.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"
#include "server/missions/missions.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct ArchivedMission {
  int64_t ID = 0;
  std::string Name;
  std::string GUID;
  cot::Time Created;
  cot::Time ArchivedAt;
  json::Raw Mission;                       // the record as the missions store encodes it
  std::map<std::string, std::string> CoT;  // item uid -> CoT XML

  static constexpr auto fields() {
    using T = ArchivedMission;
    return std::tuple{json::field("id", &T::ID),
                      json::field("name", &T::Name),
                      json::field("guid", &T::GUID),
                      json::field<RecordTime>("createTime", &T::Created),
                      json::field<RecordTime>("archiveTime", &T::ArchivedAt),
                      json::field("mission", &T::Mission),
                      json::field("cot", &T::CoT, json::omitempty)};
  }
};

// A day count as a time span: none (never) when it is 0 or less, or when
// the span does not fit a clock (more than 36,500 days).
std::optional<std::chrono::nanoseconds> archiveDays(double days);
inline constexpr double kMaxArchiveDays = 36'500;

class MissionArchive {
 public:
  static Result<std::unique_ptr<MissionArchive>> openMissionArchive(const std::string& dataDir,
                                                                    Missions& missions, Logger log,
                                                                    store::Options opts = {});
  Status Close();

  // The mission's last activity under the rule the configuration flags set.
  static cot::Time missionLastActivity(const Mission& m, const MissionArchiveConfig& cfg);

  // Moves the mission into the archive when, read again under the archive
  // lock, it is still idle since before cutoff (a zero cutoff: always);
  // the archive id, or 0 when it was left in place.
  Result<int64_t> archiveMission(std::string_view name, const MissionArchiveConfig& cfg,
                                 cot::Time cutoff = {}, cot::Time now = cot::Now());
  // Brings entry id back under its name with one "CHANGE" by serverUID.
  Result<Mission> restoreMission(int64_t id, std::string_view serverUID, cot::Time now = cot::Now());
  // One pass: archive idle missions, drop entries past removeAfterDays.
  void runMissionArchive(const MissionArchiveConfig& cfg, cot::Time now = cot::Now());
  // The file hashes listed by archived missions.
  std::unordered_set<std::string> archivedHashes() const;
  // Every entry, newest archive time first.
  std::vector<ArchivedMission> list() const;
  store::Collection<ArchivedMission>& Records() { return db_; }

 private:
  MissionArchive(store::Collection<ArchivedMission> db, Missions& missions, Logger log);

  store::Collection<ArchivedMission> db_;
  Missions& missions_;
  Logger log_;
  std::mutex mu_;  // serialises archiving and restoring
};

}  // namespace kelb::server
