// The built-in online feeds: aircraft around a point from an ADS-B
// point-query service and ships inside a box from AISHub, for servers
// without a receiver of their own. Each feed has a scheduler that ticks
// every second, polls on its interval (longer after failures), can be paused
// as its job and woken at once by a run-now signal, and records its last
// run for GET /api/feeds and the dashboard status.
//
//   auto feeds = std::make_shared<OnlineFeeds>(deps);
//   feeds->start(ctx);            // both schedulers, whatever the settings
//   feeds->kick("adsb");          // the job's run action
//   feeds->status(*config());     // [{"name": "adsb", ...}, {"name": "ais", ...}]
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/frame/config.hpp"
#include "server/http/routes.hpp"
#include "server/identity/http_client.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

class Runtime;
class StopSignal;

// The AISHub web service; the feeds' dependencies may point elsewhere (tests).
inline constexpr std::string_view kAISHubURL = "https://data.aishub.net/ws.php";
// Bodies of the feed services are read up to this many bytes.
inline constexpr size_t kMaxFeedBody = 32 << 20;
// Texts of the services kept in errors and logs.
inline constexpr size_t kMaxServiceText = 200;

// The last run of one built-in feed.
struct FeedStatus {
  std::string name;
  bool enabled = false;
  cot::Time lastRun;
  cot::Time lastOk;
  int64_t items = 0;
  std::string error;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &FeedStatus::name), json::field("enabled", &FeedStatus::enabled),
                      json::field<RecordTime>("lastRun", &FeedStatus::lastRun),
                      json::field<RecordTime>("lastOk", &FeedStatus::lastOk),
                      json::field("items", &FeedStatus::items),
                      json::field("error", &FeedStatus::error, json::omitempty)};
  }
};

// The statuses of the feeds, by name.
class OnlineFeedState {
 public:
  // Records a run (enabled) or only the flag (disabled); err empty for a success.
  void set(const std::string& name, bool enabled, int64_t items, const std::string& err, cot::Time now);
  // A copy of the name's status, or one holding only the name.
  FeedStatus get(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, FeedStatus> status_;
};

// A text of a feed service as it may go into a status, a log or a reply:
// trimmed, at most 200 bytes cut at a character boundary, invalid UTF-8 and
// control characters replaced.
std::string serviceText(std::string_view text);

// The point query: the URL without a trailing "/", then /lat/lon/radius
// (five decimals, five decimals, the shortest form).
std::string adsbURL(const ADSBFeed& f);
// The AISHub query, URL-encoded, its parameters in name order.
std::string aisQuery(const AISFeed& f);
// The back-off: the interval times 2^min(failures, 4), at most 600 s once failing.
std::chrono::seconds feedInterval(std::chrono::seconds interval, int failures);
// A failed run is logged the first time and every tenth.
inline bool feedFailureLogged(int failures) {
  return failures == 1 || (failures > 0 && failures % 10 == 0);
}

struct OnlineFeedDeps {
  Runtime* rt = nullptr;
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  std::string version;  // in the User-Agent
  std::string aisURL{kAISHubURL};
  // Made with the feeds when empty: libcurl with a 30 s limit per request.
  std::shared_ptr<HttpClient> http;
  // Publishes one event of a feed into its group (everyone when empty);
  // fails when the group cannot be made.
  std::function<Status(cot::Event ev, const std::string& group, std::string_view feedUID)> publish;
  // The job registry: whether the job is paused, and a forced run of fn as
  // the job, false when the registry declined it (the job is running).
  std::function<bool(const std::string& job)> paused;
  std::function<bool(const std::string& job, std::function<Status()> fn)> runJob;
  // How long a run may take, and the tick of the schedulers.
  std::chrono::milliseconds runLimit{45000};
  std::chrono::milliseconds tick{1000};
};

class OnlineFeeds : public std::enable_shared_from_this<OnlineFeeds> {
 public:
  explicit OnlineFeeds(OnlineFeedDeps d);
  // Starts the two schedulers until ctx fires.
  Status start(const std::shared_ptr<StopSignal>& ctx);
  bool started() const { return started_.load(); }
  // Puts a run-now signal for the feed (a signal waiting already absorbs it);
  // "feeds are not running" before start.
  Status kick(const std::string& name);
  // The statuses in the order "adsb", "ais", enabled as configured now.
  std::vector<FeedStatus> status(const Config& cfg) const;

  // One poll each; the number of events published. Exposed for the tests.
  Result<int64_t> pollADSB(const std::function<bool()>& cancelled);
  Result<int64_t> pollAIS(const std::function<bool()>& cancelled);

  // GET of a feed service: the body of a 200 reply, else the error.
  Result<std::string> feedGet(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                              const std::function<bool()>& cancelled, std::string_view label);

 private:
  struct Feed;
  void schedule(const std::shared_ptr<StopSignal>& ctx, std::shared_ptr<Feed> f);
  void runOnce(Feed& f);

  OnlineFeedDeps d_;
  std::atomic<bool> started_{false};
  std::map<std::string, std::shared_ptr<Feed>> feeds_;
  OnlineFeedState state_;
};

// GET /api/feeds (administrators).
void onlineFeedRoutes(const RouteAdders& add, std::function<std::vector<FeedStatus>()> status);

}  // namespace kelb::server
