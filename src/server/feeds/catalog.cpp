/*
 * Turns configuration entries into catalogue rows and keeps the running statistics of each feed. A
 * row starts in one of the two builders, gets its common values in the finishing step and its live
 * numbers from the feed's state. The state takes its own mutex whenever it touches counters or
 * cache, and sorts results after releasing it. The JSON writer works on copied statistics, so it
 * needs no lock.
 */
#include "server/feeds/catalog.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "server/hub/text.hpp"

namespace kelb::server {

namespace {

DataFeedView builtIn(std::string_view uuid, std::string_view name, std::string_view type,
                     std::vector<std::string> tags, bool archive, bool enabled, const std::string& group) {
  DataFeedView v;
  v.uuid = uuid;
  v.name = name;
  v.type = type;
  v.tags = std::move(tags);
  v.auth = "ANONYMOUS";
  v.archive = archive;
  v.sync = true;
  v.enabled = enabled;
  if (!group.empty()) v.filterGroups.push_back(group);
  v.anongroup = v.filterGroups.empty();
  v.builtIn = true;
  return v;
}

}  // namespace

int64_t feedDefaultPort(std::string_view protocol) {
  if (protocol == "sbs") return 30003;
  if (protocol == "ais") return 10110;
  if (protocol == "osmand") return 5055;
  return 0;
}

DataFeedView configuredFeedView(const DataFeedConfig& f) {
  DataFeedView v;
  v.type = "Streaming";
  v.uuid = f.uuid;
  v.name = f.name;
  v.tags.assign(f.tags.begin(), f.tags.end());
  // Both TLS spellings require a client certificate.
  const bool tls = EqualFoldASCII(f.protocol, "tls") || EqualFoldASCII(f.protocol, "ssl");
  v.auth = tls ? "X_509" : "ANONYMOUS";
  v.authRequired = tls;
  v.protocol = LowerASCII(f.protocol);
  // The defaults are compared in lower case, so the lowered protocol is passed: "AIS" with port 0
  // becomes 10110, while "tcp" with port 0 stays 0.
  v.port = f.port != 0 ? f.port : feedDefaultPort(v.protocol);
  if (v.protocol == "dump1090" || v.protocol == "traccar") v.port = 0;
  v.group = f.address;
  v.iface = f.iface;
  v.archive = f.archive;
  v.sync = f.sync;
  v.enabled = f.enabled;
  v.filterGroups.assign(f.groups.begin(), f.groups.end());
  v.anongroup = f.groups.empty();
  return v;
}

std::vector<DataFeedView> builtInFeedViews(const Config& c) {
  std::vector<DataFeedView> out;
  out.push_back(builtIn(kADSBFeedUUID, "ADS-B aircraft", "API", {"adsb", "aircraft"}, false,
                        c.feeds.adsb.enabled, c.feeds.adsb.group));
  out.push_back(builtIn(kAISFeedUUID, "AIS ships", "API", {"ais", "maritime"}, false, c.feeds.ais.enabled,
                        c.feeds.ais.group));
  out.push_back(builtIn(kMeshtasticFeedUUID, "Meshtastic", "Plugin", {"meshtastic", "lora"}, true,
                        c.meshtastic.enabled, c.meshtastic.group));
  return out;
}

void finishFeedView(DataFeedView& v) {
  // The vectors are never null; what a stored record lacked reads as [].
  v.syncCacheRetentionSeconds = kFeedCacheAge.count();
  v.coreVersion = 2;
}

void FeedState::record(const MessagePtr& m, bool keep, std::chrono::nanoseconds maxAge, cot::Time now) {
  const cot::Event& ev = m->Event;
  // Measured before the lock, so that whatever work XML() does holds up no other user of the
  // state.
  const std::size_t xmlBytes = m->XML().size();
  std::lock_guard lk(mu_);
  // Has to come before the increment, since a count of 0 is what marks the first message.
  if (count_ == 0) first_ = now;
  ++count_;
  bytes_ += static_cast<int64_t>(xmlBytes);
  last_ = now;
  const double lat = ev.Point.Lat, lon = ev.Point.Lon;
  // A message without a position (0, 0) says nothing about where the feed
  // reports; the box starts at the first one that has one.
  if (lat != 0 || lon != 0) {
    // The first position sets both ends, otherwise the initial zeros would pull the box to 0, 0.
    // Positions 10, 20 and 12, 18 give latitudes 10 to 12 and longitudes 18 to 20.
    if (!hasBox_) {
      minLat_ = maxLat_ = lat;
      minLon_ = maxLon_ = lon;
      hasBox_ = true;
    } else {
      minLat_ = std::min(minLat_, lat);
      maxLat_ = std::max(maxLat_, lat);
      minLon_ = std::min(minLon_, lon);
      maxLon_ = std::max(maxLon_, lon);
    }
  }
  if (types_.size() < kMaxFeedTypes) types_.insert(ev.Type);
  if (!keep) return;
  auto it = latest_.find(ev.UID);
  // A known UID is replaced even when the cache is full, because the map does not grow.
  if (it != latest_.end()) {
    it->second = Entry{m, now};
    return;
  }
  // Sweeping only at the limit spares ordinary messages a walk over the whole map. If it frees
  // nothing, the new UID is not cached, though it has already been counted above.
  if (latest_.size() >= kMaxFeedLatest) {
    const cot::Time oldest = now - maxAge;
    std::erase_if(latest_, [&](const auto& kv) {
      return kv.second.received < oldest || kv.second.m->Event.IsStale(now);
    });
    if (latest_.size() >= kMaxFeedLatest) return;
  }
  latest_.emplace(ev.UID, Entry{m, now});
}

std::vector<MessagePtr> FeedState::recent(std::chrono::nanoseconds maxAge, cot::Time now) {
  const cot::Time oldest = now - maxAge;
  std::vector<MessagePtr> out;
  std::lock_guard lk(mu_);
  // Drops by age alone: an event past its own stale time is still returned, and so is an entry
  // exactly maxAge old.
  std::erase_if(latest_, [&](const auto& kv) { return kv.second.received < oldest; });
  out.reserve(latest_.size());
  for (const auto& [uid, e] : latest_) out.push_back(e.m);
  return out;
}

std::vector<MessagePtr> FeedState::cached(std::chrono::nanoseconds maxAge, cot::Time now) {
  std::vector<MessagePtr> out = recent(maxAge, now);
  std::sort(out.begin(), out.end(),
            [](const MessagePtr& a, const MessagePtr& b) { return a->Event.UID < b->Event.UID; });
  return out;
}

void FeedState::setError(std::string err) {
  std::lock_guard lk(mu_);
  err_ = std::move(err);
}

void FeedState::releaseCache() {
  std::unordered_map<std::string, Entry> gone;
  {
    std::lock_guard lk(mu_);
    // The swap empties the cache under the lock; the old entries are destroyed when gone leaves
    // scope, after the unlock, so a large cache does not block record.
    gone.swap(latest_);
  }
}

FeedState::Stats FeedState::stats() const {
  Stats s;
  {
    std::lock_guard lk(mu_);
    s.count = count_;
    s.bytes = bytes_;
    s.first = first_;
    s.last = last_;
    if (hasBox_) {
      s.minLat = minLat_;
      s.minLon = minLon_;
      s.maxLat = maxLat_;
      s.maxLon = maxLon_;
    }
    s.types.assign(types_.begin(), types_.end());
    s.err = err_;
  }
  std::sort(s.types.begin(), s.types.end());
  return s;
}

void FeedState::fillView(DataFeedView& v) const {
  std::lock_guard lk(mu_);
  v.messages = count_;
  if (count_ > 0) v.lastSeen = cot::FormatTime(last_);
  if (v.error.empty()) v.error = err_;
}

boost::json::object feedStatsJSON(std::string_view uuid, const FeedState::Stats& s) {
  boost::json::object o;
  o["dataFeedUUID"] = uuid;
  boost::json::array types;
  for (const auto& t : s.types) types.emplace_back(t);
  o["dataFeedCotTypes"] = std::move(types);
  o["dataFeedMinLat"] = s.minLat;
  o["dataFeedMinLon"] = s.minLon;
  o["dataFeedMaxLat"] = s.maxLat;
  o["dataFeedMaxLon"] = s.maxLon;
  o["dataFeedNumMessages"] = s.count;
  o["dataFeedTotalByteSize"] = s.bytes;
  if (s.count > 0) {
    o["dataFeedMsgMillis"] = s.last.UnixMillis();
    o["dataFeedFirstMsgMillis"] = s.first.UnixMillis();
    const double span = std::chrono::duration<double>(s.last - s.first).count();
    // A single message has a span of 0 and gets no rates, which also avoids a division by zero.
    // Eleven messages over 10 seconds give 1.1 per second.
    if (span > 0) {
      o["dataFeedMsgAvgRatePerSec"] = static_cast<double>(s.count) / span;
      o["dataFeedMsgAvgBytesPerSec"] = static_cast<double>(s.bytes) / span;
    }
  }
  return o;
}

}  // namespace kelb::server
