// The data feeds of a running server: the catalogue of every feed with its
// live statistics, the hub hook that records each feed message, and the
// runner that keeps the configured listener feeds (TCP, TLS, UDP, multicast)
// in step with the configuration.
//
//   DataFeeds feeds(deps);            // when the server is built
//   AddHook(hub.OnCoT, [&](const MessagePtr& m) { if (!m->Feed.empty()) feeds.onFeedMessage(m); });
//   feeds.refresh();                  // after every change of what the catalogue lists
//   feeds.setStarted(); feeds.syncDataFeeds();   // at start and after each change of dataFeeds
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/feeds/catalog.hpp"
#include "server/hub/client.hpp"
#include "server/hub/queue.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

class Runtime;
class Hub;
class Directory;
class StreamService;
class Listener;
class StopSignal;

struct DataFeedDeps {
  Runtime* rt = nullptr;
  Logger log;
  kelb::server::Hub* hub = nullptr;
  kelb::server::Directory* dir = nullptr;
  StreamService* streams = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  // Opens a tracked TCP listener on the bind address (Server::listenTCPOn).
  std::function<Result<std::shared_ptr<Listener>>(int64_t port)> listenTCP;
  // Registers a closer that the server's stop runs first (Server::track).
  std::function<void(std::function<void()>)> track;
  // The records of the federated feed collection in its listing order;
  // empty: none.
  std::function<std::vector<DataFeedView>()> federated;
  // The rows of the predicate feed store; empty while that store is not open.
  std::function<std::vector<DataFeedView>()> predicates;
  // Hands a recorded feed message to the mission data feeds; empty until
  // they exist.
  std::function<void(const MessagePtr&)> feedToMissions;
  // Starts a receiver kind (sbs, ais, osmand, traccar, dump1090) in the
  // feed's context: none when the protocol is not one of them, else its
  // start result. Empty until the receivers exist.
  std::function<std::optional<Status>(const std::shared_ptr<StopSignal>& ctx, const DataFeedConfig& f)>
      startInputFeed;
};

class DataFeeds {
 public:
  explicit DataFeeds(DataFeedDeps deps);
  ~DataFeeds();
  DataFeeds(const DataFeeds&) = delete;
  DataFeeds& operator=(const DataFeeds&) = delete;

  // ---- catalogue and statistics
  // The state of a uuid, made on first use (any uuid gets one).
  std::shared_ptr<FeedState> state(std::string_view uuid);
  // Sets the feed's last error; an empty text clears it.
  void setError(std::string_view uuid, std::string text);
  // Rebuilds the cached catalogue from the configuration in force, the
  // federated records and the predicate rows. Called on every change of any
  // of them; the hub hook reads the cache only.
  void refresh();
  // Every feed of every origin in catalogue order, the live fields filled.
  std::vector<DataFeedView> allDataFeeds() const;
  // The first catalogue entry with that uuid (compared exactly).
  std::optional<DataFeedView> find(std::string_view uuid) const;
  bool listed(std::string_view uuid) const;
  // The hub hook for a message whose Feed is set: statistics, the latest
  // message per UID (as the feed's sync says; an unknown feed keeps it),
  // then the mission data feeds.
  void onFeedMessage(const MessagePtr& m);

  // ---- the runner
  // syncDataFeeds does nothing until this was called (the server started).
  void setStarted();
  // Reconciles the running feeds with the enabled entries of dataFeeds:
  // unchanged ones keep running, changed ones restart, disabled and removed
  // ones stop.
  void syncDataFeeds();
  // Stops every running feed.
  void stopAll();

  // A hub client of kind "feed" for one feed, added to the hub: named like
  // the feed, in the feed's groups (made when missing), never sent anything.
  // problem tells when none of the groups can be used.
  ClientPtr feedClient(std::string remote, const DataFeedConfig& f, std::string* problem = nullptr);
  // Publishes one event of a feed under the feed's uuid, groups and history
  // choice; control types and this server's own events are dropped.
  void ingestFeed(const ClientPtr& c, cot::Event ev, std::string_view remote, const DataFeedConfig& f);

  // The bound port of a running listener feed (tests); 0 when none.
  int port(std::string_view uuid) const;
  // Connections refused by the per-address and per-feed limits, over all feeds.
  uint64_t refusedConnections() const { return refused_.load(std::memory_order_relaxed); }

  const DataFeedDeps& deps() const { return d_; }

  struct Run;

 private:
  struct Catalogue;
  Status startDataFeed(const std::shared_ptr<Run>& run, const DataFeedConfig& f);
  Status startStream(const std::shared_ptr<Run>& run, const DataFeedConfig& f, bool tls);
  Status startDatagram(const std::shared_ptr<Run>& run, const DataFeedConfig& f, bool multicast);
  std::shared_ptr<const Catalogue> catalogue() const;
  void stopRun(const std::shared_ptr<Run>& run);

  DataFeedDeps d_;
  mutable std::mutex mu_;  // states_ only; never held with a state's lock
  std::unordered_map<std::string, std::shared_ptr<FeedState>> states_;

  std::mutex refreshMu_;  // one rebuild at a time
  AtomicShared<const Catalogue> cat_;

  mutable std::mutex runMu_;  // reconciles, one at a time
  std::unordered_map<std::string, std::shared_ptr<Run>> runs_;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> refused_{0};

  friend struct FeedConnTask;
};

}  // namespace kelb::server
