#include "server/files/expiry.hpp"

#include <chrono>
#include <optional>

namespace kelb::server {

namespace {

enum class Verdict { Keep, Expired, Old };

}  // namespace

int expireResources(const ExpiryDeps& d, const RetentionConfig& cfg, cot::Time now) {
  if (!d.res) return 0;
  const int64_t nowSec = now.UnixSeconds();
  std::unordered_set<std::string> exempt;
  for (const auto& k : cfg.exemptKeywords) exempt.insert(foldCase(k));
  std::optional<HashViews> live;
  std::shared_ptr<const void> liveOwner;
  std::optional<HashSet> archived;

  // Whether the file is past its period, the period in days.
  auto oldEnough = [&](const Resource& r) {
    int64_t days = cfg.fileDays;
    if (r.Package && cfg.packageDays > 0) days = cfg.packageDays;
    if (days <= 0 || r.Enrollment || r.Connection) return false;
    // A period past a hundred years keeps the file (and stays clear of
    // what a clock in nanoseconds can hold).
    if (days > 36'500) return false;
    return now.Sub(r.Submitted) > std::chrono::hours(24) * days;
  };
  auto exemptKeyword = [&](const Resource& r) {
    if (!r.Keywords || exempt.empty()) return false;
    for (const auto& k : *r.Keywords)
      if (exempt.contains(foldCase(k))) return true;
    return false;
  };
  auto judge = [&](const Resource& r) {
    if (r.Expiration > 0 && r.Expiration < nowSec) return Verdict::Expired;
    if (!oldEnough(r) || exemptKeyword(r)) return Verdict::Keep;
    if (!live) {
      live.emplace();
      if (d.missionHashes) liveOwner = d.missionHashes(*live);
    }
    if (live->contains(r.Hash)) return Verdict::Keep;
    if (!archived) archived = d.archivedHashes ? d.archivedHashes() : HashSet{};
    if (archived->contains(r.Hash)) return Verdict::Keep;
    return Verdict::Old;
  };

  int removed = 0;
  for (const ResourcePtr& r : d.res->Newest()) {
    const Verdict v = judge(*r);
    if (v == Verdict::Keep) continue;
    // Deleted only while the stored record is still the one judged: a new
    // upload under the uid, or an expiration moved, keeps it.
    auto gone = d.res->DeleteIf(r->UID, [&](const Resource& cur) {
      return cur.Hash == r->Hash && cur.Submitted == r->Submitted && cur.Expiration == r->Expiration &&
             cur.Package == r->Package && cur.Enrollment == r->Enrollment &&
             cur.Connection == r->Connection && cur.Keywords == r->Keywords;
    });
    if (!gone) {
      d.log.Warn("file expiry could not remove a file", {{"name", r->Name}, {"err", gone.error()}});
      continue;
    }
    if (!*gone) continue;
    ++removed;
    d.log.Info(v == Verdict::Expired ? "expired file removed" : "old file removed by retention policy",
               {{"name", r->Name}});
  }
  return removed;
}

}  // namespace kelb::server
