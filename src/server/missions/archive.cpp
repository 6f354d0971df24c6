/*
 * Moves idle missions out of the live store into durable archive records, brings them back on
 * request, and drops records that have been archived too long. A pass picks candidates from a
 * snapshot without holding the lock; each one is then read and checked again under the mutex that
 * archiving and restoring share. In both directions the new copy is written before the old one is
 * deleted, so a failure in between leaves two copies rather than none. The archive keeps the
 * mission as encoded JSON text, which also serves to notice a change made while it was being
 * archived.
 */
#include "server/missions/archive.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "store/catalog.hpp"

namespace kelb::server {

namespace {

constexpr ErrorId ErrNoArchived{"no archived mission with that id"};

// The tool is compared without regard to letter case, the name exactly. An archiveMission call
// with a zero cutoff does not ask this function.
bool neverArchived(const Mission& m) {
  return simpleFold(m.Tool) == simpleFold("citrap") || m.Name == "exchecktemplates";
}

// The cached item events of a mission: key name NUL uid.
std::map<std::string, std::string> itemsOf(Missions& ms, std::string_view name) {
  std::map<std::string, std::string> out;
  std::string prefix(name);
  // The NUL ends the name, so a search for "alpha" does not pick up the items of "alpha2". The key
  // "alpha", NUL, "u1" gives the uid "u1".
  prefix.push_back('\0');
  for (const std::string& k : ms.Items().Keys()) {
    if (!k.starts_with(prefix)) continue;
    if (auto xml = ms.Items().Get(k)) out.emplace(k.substr(prefix.size()), std::move(*xml));
  }
  return out;
}

}  // namespace

std::optional<std::chrono::nanoseconds> archiveDays(double days) {
  // Both tests are negated comparisons so that NaN, for which every comparison is false, also ends
  // here.
  if (!(days > 0) || !(days <= kMaxArchiveDays)) return std::nullopt;
  // Half a day gives 43,200 seconds, or 43,200,000,000,000 ns. The largest accepted count gives
  // about 3.15e18 ns, below the int64_t limit of about 9.22e18, so the cast cannot overflow.
  return std::chrono::nanoseconds(static_cast<int64_t>(days * 86400.0 * 1e9));
}

// The missions store is held by reference and must outlive this object.
MissionArchive::MissionArchive(store::Collection<ArchivedMission> db, Missions& missions, Logger log)
    : db_(std::move(db)), missions_(missions), log_(std::move(log)) {}

Result<std::unique_ptr<MissionArchive>> MissionArchive::openMissionArchive(const std::string& dataDir,
                                                                           Missions& missions, Logger log,
                                                                           store::Options opts) {
  auto db = store::OpenCataloged<ArchivedMission>(dataDir, store::catalog::kMissionArchive, std::move(opts));
  if (!db) return std::unexpected(db.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<MissionArchive>(new MissionArchive(std::move(*db), missions, std::move(log)));
}

Status MissionArchive::Close() {
  return db_.Close();
}

cot::Time MissionArchive::missionLastActivity(const Mission& m, const MissionArchiveConfig& cfg) {
  // Equal flags, both set or both clear, mean that both kinds of activity count. For a mission
  // created on day 1, last changed on day 5 and last subscribed to on day 3, equal flags give day
  // 5, content alone day 5 and subscriptions alone day 3.
  const bool both = cfg.byNoContentActivity == cfg.byNoSubscriptionActivity;
  cot::Time t = m.Created;
  // Only the last change is looked at, which relies on the log being in time order; the
  // subscriptions below are all scanned.
  if ((both || cfg.byNoContentActivity) && !m.Changes.empty()) t = std::max(t, m.Changes.back().Time);
  if (both || cfg.byNoSubscriptionActivity)
    for (const auto& s : m.Subs) t = std::max(t, s.Created);
  return t;
}

Result<int64_t> MissionArchive::archiveMission(std::string_view name, const MissionArchiveConfig& cfg,
                                               cot::Time cutoff, cot::Time now) {
  std::lock_guard lk(mu_);
  // Read again under the lock: a pass started meanwhile may have moved it,
  // or someone used it since the snapshot was taken.
  auto m = missions_.Get(name);
  if (!m) return 0;
  // A zero cutoff skips both the exemption and the idle test. Activity exactly at the cutoff still
  // counts as in use.
  if (!cutoff.IsZero() && (neverArchived(*m) || !(missionLastActivity(*m, cfg) < cutoff))) return 0;
  // This text is stored in the record and is also what the live mission is compared with before it
  // is deleted.
  auto text = json::Encode(*m);
  if (!text) return std::unexpected(text.error());

  ArchivedMission rec;
  rec.ID = store::NextID(db_);
  rec.Name = m->Name;
  rec.GUID = m->GUID;
  rec.Created = m->Created;
  rec.ArchivedAt = now;
  rec.Mission = json::Raw(*text);
  rec.CoT = itemsOf(missions_, m->Name);
  const std::string key = std::to_string(rec.ID);
  if (auto st = db_.Put(key, rec); !st) return std::unexpected(st.error());

  // The live record goes only while it is still the copy just archived.
  auto gone = missions_.DeleteIf(m->Name, [&](const Mission& cur) {
    // This now hides the time parameter. A mission that cannot be encoded counts as changed and
    // stays live.
    auto now = json::Encode(cur);
    return now && *now == *text;
  });
  // The mission stays live, so its archive copy is taken out again. A mission that changed or
  // vanished meanwhile is no error and gives 0.
  if (!gone || !*gone) {
    (void)db_.Delete(key);
    if (!gone) return std::unexpected(gone.error());
    return 0;
  }
  // The item events go last: they are already in the record, and a mission that stayed live has
  // kept its own.
  missions_.DeleteAllCoT(m->Name);
  log_.Info("mission archived", {{"name", m->Name}, {"id", rec.ID}});
  return rec.ID;
}

Result<Mission> MissionArchive::restoreMission(int64_t id, std::string_view serverUID, cot::Time now) {
  std::lock_guard lk(mu_);
  const std::string key = std::to_string(id);
  auto rec = db_.Get(key);
  if (!rec) return std::unexpected(Error(ErrNoArchived));
  auto m = json::DecodeAs<Mission>(rec->Mission.bytes);
  if (!m) return std::unexpected(m.error());
  const std::string name = m->Name;
  auto taken = [&] { return Error(fmt::format("a mission named {} already exists", name)); };
  MissionChange c;
  c.Type = "CHANGE";
  c.CreatorUID = std::string(serverUID);
  c.Time = now;
  // Added to the decoded copy before the write, so the mission never appears in the store without
  // it.
  m->addChange(c);

  // Stored only while the name is free: the check and the write are one
  // update of the record.
  static constexpr ErrorId kTaken{"mission: name taken"};
  std::string written;
  auto put = missions_.Upsert(name, [&](Mission& cur, bool exists) -> Status {
    if (exists) return Fail(kTaken);
    cur = *m;
    return Ok();
  });
  if (!put) {
    if (put.error().Is(kTaken)) return std::unexpected(taken());
    return std::unexpected(put.error());
  }
  // A mission of the same name in another letter case made at the same
  // moment: the first one stays, this one goes again.
  const std::string folded = simpleFold(name);
  const auto keys = missions_.Records().Keys();
  if (std::any_of(keys.begin(), keys.end(),
                  [&](const std::string& k) { return k != name && simpleFold(k) == folded; })) {
    // The new mission is removed only while it still encodes as it was just stored. The archive
    // entry has not been touched, so the restore can be tried again.
    auto back = json::Encode(*put);
    (void)missions_.DeleteIf(name, [&](const Mission& cur) {
      auto t = json::Encode(cur);
      return back && t && *t == *back;
    });
    return std::unexpected(taken());
  }
  // Items are written only once the name is settled, so the removal above has none to clean up.
  for (const auto& [uid, xml] : rec->CoT) missions_.SetCoT(name, uid, xml);
  // The mission is already back, so a failed delete is only logged and the restore still succeeds.
  if (auto st = db_.Delete(key); !st) {
    log_.Warn("archived mission record kept after restore",
              {{"name", name}, {"id", id}, {"err", st.error()}});
  }
  log_.Info("mission restored from archive", {{"name", name}, {"id", id}});
  return *put;
}

void MissionArchive::runMissionArchive(const MissionArchiveConfig& cfg, cot::Time now) {
  if (auto span = archiveDays(cfg.afterNoActivityDays)) {
    const cot::Time cutoff = now - *span;
    // The test here is a first sieve without the lock. archiveMission takes the mutex itself, and
    // as it is not recursive this pass must not hold it.
    for (const MissionPtr& m : missions_.Shared()) {
      if (neverArchived(*m) || !(missionLastActivity(*m, cfg) < cutoff)) continue;
      if (auto r = archiveMission(m->Name, cfg, cutoff, now); !r)
        log_.Warn("mission archive failed", {{"name", m->Name}, {"err", r.error()}});
    }
  }
  if (auto span = archiveDays(cfg.removeAfterDays)) {
    // This age counts from the time of archiving, not from the mission's last activity.
    const cot::Time cutoff = now - *span;
    // Old entries are gathered first and deleted after the walk, so the collection is not changed
    // from inside its own callback.
    std::vector<std::pair<std::string, ArchivedMission>> old;
    db_.Each([&](const std::string& key, ArchivedMission& rec) {
      if (rec.ArchivedAt < cutoff) old.emplace_back(key, std::move(rec));
      return true;
    });
    for (const auto& [key, rec] : old) {
      if (auto st = db_.Delete(key); !st) {
        log_.Warn("archived mission not removed", {{"name", rec.Name}, {"id", rec.ID}, {"err", st.error()}});
        continue;
      }
      log_.Info("archived mission removed", {{"name", rec.Name}, {"id", rec.ID}});
    }
  }
}

std::unordered_set<std::string> MissionArchive::archivedHashes() const {
  std::unordered_set<std::string> out;
  // Naming only the contents list spares building the rest of each mission just to read its
  // hashes.
  struct Contents {
    std::vector<MissionContent> contents;
    static constexpr auto fields() { return std::tuple{json::field("contents", &Contents::contents)}; }
  };
  db_.Each([&](const std::string&, ArchivedMission& rec) {
    Contents c;
    if (json::Decode(rec.Mission.bytes, c))
      for (auto& e : c.contents) out.insert(std::move(e.Hash));
    return true;
  });
  return out;
}

std::vector<ArchivedMission> MissionArchive::list() const {
  std::vector<ArchivedMission> out = db_.All();
  // The sort is not stable: entries with the same archive time come in no fixed order.
  std::sort(out.begin(), out.end(),
            [](const ArchivedMission& a, const ArchivedMission& b) { return a.ArchivedAt > b.ArchivedAt; });
  return out;
}

}  // namespace kelb::server
