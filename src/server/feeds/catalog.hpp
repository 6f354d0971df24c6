// The data feed catalogue and the statistics of each feed.
//
// A data feed is a source of CoT that is not a TAK client: a configured
// listener or receiver, a built-in poller, the Meshtastic bridge, a feed that
// a federate announced or a predicate feed. Every message such a source
// publishes carries the feed's uuid (Message::Feed); FeedState counts it and
// keeps the latest message of each UID for an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/frame/config.hpp"
#include "server/hub/message.hpp"

namespace kelb::server {

// One row of the catalogue; also the stored record of the federated feed
// collection (db/federated-feeds.jsonl).
struct DataFeedView {
  std::string uuid, name, type;
  std::vector<std::string> tags;
  std::string auth;
  int64_t port = 0;
  bool authRequired = false;
  std::string protocol, group, iface;
  bool archive = false;
  bool anongroup = false;
  bool archiveOnly = false;
  bool sync = false;
  int64_t coreVersion = 0;
  std::vector<std::string> filterGroups;
  int64_t syncCacheRetentionSeconds = 0;
  bool federated = false;
  bool binaryPayloadWebsocketOnly = false;
  bool enabled = false;
  int64_t messages = 0;
  std::string lastSeen, error;
  bool builtIn = false;
  std::string predicateLang, dataSourceEndpoint, predicate;
  bool operator==(const DataFeedView&) const = default;
};

// The uuids of the three built-in feeds.
inline constexpr std::string_view kADSBFeedUUID = "kelb-tak-adsb";
inline constexpr std::string_view kAISFeedUUID = "kelb-tak-ais";
inline constexpr std::string_view kMeshtasticFeedUUID = "kelb-tak-meshtastic";

// How long the latest messages of a feed are kept, and the bounds of what one
// feed holds.
inline constexpr std::chrono::seconds kFeedCacheAge{3600};
inline constexpr std::size_t kMaxFeedTypes = 1000;
inline constexpr std::size_t kMaxFeedLatest = 20000;

// The listening port of a receiver kind configured with port 0.
int64_t feedDefaultPort(std::string_view protocol);

// The catalogue row of one configured entry, and the three built-in rows of
// a configuration, before the finishing step.
DataFeedView configuredFeedView(const DataFeedConfig& f);
std::vector<DataFeedView> builtInFeedViews(const Config& c);
// Null lists made empty, the fixed retention and core version.
void finishFeedView(DataFeedView& v);

// Statistics of one feed. Every member is guarded by the state's own lock.
class FeedState {
 public:
  explicit FeedState(std::string uuid) : uuid_(std::move(uuid)) {}
  FeedState(const FeedState&) = delete;
  FeedState& operator=(const FeedState&) = delete;

  const std::string& uuid() const { return uuid_; }

  // Adds one message: counts and XML bytes, first and last arrival, the box
  // of its positions, its type (up to kMaxFeedTypes) and, with keep, the
  // latest message of its UID (up to kMaxFeedLatest UIDs; a new UID that
  // meets a full cache first sweeps entries older than maxAge or stale).
  void record(const MessagePtr& m, bool keep, std::chrono::nanoseconds maxAge,
              cot::Time now = cot::Time::Now());
  // The latest message per UID received within maxAge (older ones are
  // removed), sorted by event UID in byte order.
  std::vector<MessagePtr> cached(std::chrono::nanoseconds maxAge, cot::Time now = cot::Time::Now());
  // The same in no particular order, for searches that need no order.
  std::vector<MessagePtr> recent(std::chrono::nanoseconds maxAge, cot::Time now = cot::Time::Now());

  void setError(std::string err);
  // Frees the cached messages; the counters stay.
  void releaseCache();

  struct Stats {
    int64_t count = 0, bytes = 0;
    cot::Time first, last;  // zero while count is 0
    // 0 in all four until a message with a position other than 0, 0.
    double minLat = 0, minLon = 0, maxLat = 0, maxLon = 0;
    std::vector<std::string> types;  // sorted
    std::string err;
  };
  Stats stats() const;
  // The live fields of a catalogue row: messages, lastSeen and, when the row
  // has none of its own, error.
  void fillView(DataFeedView& v) const;

 private:
  struct Entry {
    MessagePtr m;
    cot::Time received;
  };
  const std::string uuid_;
  mutable std::mutex mu_;
  int64_t count_ = 0, bytes_ = 0;
  cot::Time first_, last_;
  bool hasBox_ = false;
  double minLat_ = 0, minLon_ = 0, maxLat_ = 0, maxLon_ = 0;
  std::unordered_set<std::string> types_;
  std::unordered_map<std::string, Entry> latest_;
  std::string err_;
};

// The statistics object of the TAK read API.
boost::json::object feedStatsJSON(std::string_view uuid, const FeedState::Stats& s);

}  // namespace kelb::server

namespace kelb::json {

template <>
struct Describe<server::DataFeedView> {
  using T = server::DataFeedView;
  static constexpr auto fields() {
    return std::tuple{json::field("uuid", &T::uuid),
                      json::field("name", &T::name),
                      json::field("type", &T::type),
                      json::field("tags", &T::tags),
                      json::field("auth", &T::auth),
                      json::field("port", &T::port, json::omitempty),
                      json::field("authRequired", &T::authRequired),
                      json::field("protocol", &T::protocol, json::omitempty),
                      json::field("group", &T::group, json::omitempty),
                      json::field("iface", &T::iface, json::omitempty),
                      json::field("archive", &T::archive),
                      json::field("anongroup", &T::anongroup),
                      json::field("archiveOnly", &T::archiveOnly),
                      json::field("sync", &T::sync),
                      json::field("coreVersion", &T::coreVersion),
                      json::field("filterGroups", &T::filterGroups),
                      json::field("syncCacheRetentionSeconds", &T::syncCacheRetentionSeconds),
                      json::field("federated", &T::federated),
                      json::field("binaryPayloadWebsocketOnly", &T::binaryPayloadWebsocketOnly),
                      json::field("enabled", &T::enabled),
                      json::field("messages", &T::messages),
                      json::field("lastSeen", &T::lastSeen, json::omitempty),
                      json::field("error", &T::error, json::omitempty),
                      json::field("builtIn", &T::builtIn, json::omitempty),
                      json::field("predicateLang", &T::predicateLang, json::omitempty),
                      json::field("dataSourceEndpoint", &T::dataSourceEndpoint, json::omitempty),
                      json::field("predicate", &T::predicate, json::omitempty)};
  }
};

}  // namespace kelb::json
