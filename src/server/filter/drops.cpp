/*
 * Decides which messages are dropped and repairs events with bad positions or times. dropByRules
 * matches type and detail, and for rules with a positive threshold asks a DropCounter, whose table
 * is shared under a mutex. scrubEvent is independent of the rules and edits the event in place.
 */
#include "server/filter/drops.hpp"
#include "server/hub/text.hpp"

#include <chrono>
#include <cmath>

#include "server/filter/checks.hpp"
#include "server/hub/client.hpp"

namespace kelb::server {

namespace {

double clampTo(double v, double lo, double hi) {
  if (!std::isfinite(v)) v = 0;
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// The window opens with a key's first match. With threshold 2, two matches pass and the third
// returns true, until more than 60 seconds have gone by.
bool DropCounter::over(const std::string& key, std::int64_t threshold, cot::Time now) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end() || now - it->second.start > std::chrono::seconds(60)) {
    if (windows_.size() > kMaxWindows) {
      // Every key starts again rather than letting senders grow the table.
      windows_.clear();
    }
    it = windows_.insert_or_assign(key, Window{now, 0}).first;
  }
  return ++it->second.n > threshold;
}

std::size_t DropCounter::size() const {
  std::lock_guard lk(mu_);
  return windows_.size();
}

bool dropByRules(const Message& m, std::span<const DropRule> rules, DropCounter& counter, cot::Time now) {
  const cot::Event& ev = m.Event;
  if (ev.IsControl()) return false;
  for (const DropRule& r : rules) {
    if (r.type.empty() || !typeMatches(ev.Type, std::string_view(r.type))) continue;
    if (!r.detail.empty() && !ev.HasDetail(r.detail)) continue;
    // Such a rule drops at once and touches no counter.
    if (r.threshold <= 0) return true;
    // Counts are kept per sender and rule; messages without a source share one empty sender.
    std::string key = m.Source ? std::to_string(m.Source->ID) : std::string();
    key += '|';
    key += r.type;
    key += '|';
    key += r.detail;
    if (counter.over(key, r.threshold, now)) return true;
  }
  return false;
}

bool scrubEvent(cot::Event& ev, std::string_view action) {
  cot::Point& p = ev.Point;
  const bool bad = std::isnan(p.Lat) || std::isnan(p.Lon) || p.Lat < -90 || p.Lat > 90 || p.Lon < -180 ||
                   p.Lon > 180 || ev.UID.empty() || ev.Type.empty();
  if (bad) {
    // Overwriting can mend coordinates but not a missing UID or type.
    if (!EqualFoldASCII(action, "overwrite") || ev.UID.empty() || ev.Type.empty()) return false;
    // 95 becomes 90, while NaN and infinity become 0.
    p.Lat = clampTo(p.Lat, -90, 90);
    p.Lon = clampTo(p.Lon, -180, 180);
  }
  if (!std::isfinite(p.Hae)) p.Hae = cot::kUnknown;
  // The negated comparison also catches NaN.
  if (!(p.Ce >= 0) || std::isinf(p.Ce)) p.Ce = cot::kUnknown;
  if (!(p.Le >= 0) || std::isinf(p.Le)) p.Le = cot::kUnknown;
  if (!ev.Stale.IsZero() && !ev.Time.IsZero() && ev.Stale < ev.Time)
    ev.Stale = ev.Time + std::chrono::seconds(60);
  return true;
}

}  // namespace kelb::server
