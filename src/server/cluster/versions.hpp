// Replication between cluster nodes: every local change of a replicated
// collection is stamped with a version of the node clock, kept in the
// version log db/cluster-versions.jsonl and handed to the transport; a
// change from another node is applied when its version is newer than the
// one held (last writer wins, deletions kept as tombstones).
//
// The rules live here, apart from the node links that carry the messages.
// Whatever carries them (the node links of link.hpp today, a message bus
// later) meets replication at these points only, all in clusterMsg form:
//   out, live:      ReplicaDeps::broadcast, one change to every other node;
//   out, snapshot:  snapshot(send), this node's state to one new peer;
//   in:             apply(msg) for each "kv", flush() once a peer's
//                   snapshot is complete ("synced").
// Nothing here knows links, sockets or peers.
//
//   auto rep = clusterReplica::Open(dataDir + "/db/cluster-versions.jsonl", nodeId, deps);
//   (*rep)->add(replicated("devices", devices.Records()));
//   (*rep)->install();                        // the replication hooks
//   (*rep)->apply(msg);                       // a "kv" from a link
//   (*rep)->snapshot([&](const clusterMsg& m) { return link.send(m); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/cluster/message.hpp"
#include "server/cluster/replicated.hpp"
#include "server/frame/log.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct clusterVersion {
  int64_t t = 0;
  bool d = false;  // a tombstone
  static constexpr auto fields() {
    return std::tuple{json::field("t", &clusterVersion::t),
                      json::field("d", &clusterVersion::d, json::omitempty)};
  }
};

// The collection name, NUL and the record key; split at the first NUL.
std::string versionKey(std::string_view coll, std::string_view key);
std::pair<std::string_view, std::string_view> splitVersionKey(std::string_view vkey);

// Low bits of every clock value this node hands out: equal versions on two
// nodes then only come from the same change.
inline constexpr int kClockNodeBits = 10;
uint32_t clockNodeBits(std::string_view nodeId);

// The node clock: nanoseconds since 1970, strictly rising, never below the
// wall clock, raised to every version observed, saturating at the top.
class clusterClock {
 public:
  using Now = std::function<int64_t()>;
  explicit clusterClock(uint32_t nodeBits, Now now = {});
  int64_t tick();
  void observe(int64_t t);
  int64_t last() const { return clock_.load(std::memory_order_relaxed); }
  int64_t wall() const;
  // The largest value tick can give.
  int64_t top() const { return top_; }

 private:
  std::atomic<int64_t> clock_{0};
  int64_t bits_;
  int64_t top_;
  Now now_;
};

// A remote version this far ahead of the wall clock is neither applied nor
// observed: one bad clock must not lift every node's clock for good.
inline constexpr std::chrono::hours kClusterFuture{24};
// Tombstones older than this go at the clean-up.
inline constexpr std::chrono::hours kTombstoneLife{24 * 30};
// Replicated changes are synced at least this often, and at "synced".
inline constexpr int kApplySyncEvery = 1000;
inline constexpr std::chrono::milliseconds kApplySyncAfter{100};

struct ReplicaDeps {
  Logger log;
  // cluster.enabled, read at every use.
  std::function<bool()> enabled;
  // Hands one message to every link without waiting.
  std::function<void(const clusterMsg&)> broadcast;
  // Runs fn after d (the deferred sync of a batch); in place when empty.
  std::function<void(std::chrono::milliseconds d, std::function<void()> fn)> later;
  // Runs fn on another task: local changes are stamped there, so that an
  // owner that writes while holding its own lock (the directory's groups)
  // never waits for the apply lock; in place when empty.
  std::function<void(std::function<void()>)> defer;
  clusterClock::Now now;
  store::Options store;
};

class clusterReplica {
 public:
  static Result<std::unique_ptr<clusterReplica>> Open(const std::string& path, std::string_view nodeId,
                                                      ReplicaDeps d);
  ~clusterReplica();

  // Registers a collection (before install).
  void add(replColl c);
  // Installs the replication hook of every registered collection.
  void install();
  const std::map<std::string, replColl>& colls() const { return colls_; }
  clusterClock& clock() { return clock_; }

  // The replication hook: queues the change for stampLocal, in order.
  void localChange(const std::string& coll, const std::string& key);
  // Stamps the value the collection holds now, under the apply lock, and
  // hands it to the transport while the cluster is on. Nothing while the
  // version log is empty and the cluster is off.
  void stampLocal(const std::string& coll, const std::string& key);

  // With an empty version log, gives every record a version: one tick per
  // collection, or 1 with versionOne (after a join, so that the cluster's
  // copies win and records only this node has still spread).
  Status stamp(bool versionOne = false);
  int64_t versionCount() const;
  std::optional<clusterVersion> version(std::string_view coll, std::string_view key) const;
  // Empties the version log (a join).
  Status clear();

  enum class Applied { Applied, Ignored, Future, Failed };
  Applied apply(const clusterMsg& m);
  // Syncs the collections touched by remote changes and settles their owners.
  void flush();

  // The node's whole state: records with their versions, then tombstones,
  // collection by collection in name order; stops at the first false send.
  bool snapshot(const std::function<bool(const clusterMsg&)>& send);

  // Removes tombstones older than kTombstoneLife; how many.
  int pruneTombstones();
  Status close();

 private:
  clusterReplica(store::Collection<clusterVersion> v, std::string_view nodeId, ReplicaDeps d);
  void touched(const std::string& coll);

  ReplicaDeps d_;
  store::Collection<clusterVersion> versions_;
  clusterClock clock_;
  std::map<std::string, replColl> colls_;
  // One change at a time, remote or local: cluster, then collection.
  std::recursive_mutex applying_;
  // The version key apply builds, kept for its capacity (under applying_).
  std::string vkey_;
  // Remote changes leave their lines in the write buffers of their
  // collections and of the version log until the batch ends. A version
  // must never reach its file before its record: every write of the
  // version log first hands these collections' lines to their files, and
  // the version log's buffered bytes (at most versionBytes_) stay far below
  // what would make its buffer write them by itself. Under applying_.
  std::vector<const replColl*> unwritten_;
  std::size_t versionBytes_ = 0;
  void writeRecords();
  void writeVersions();

  // Local changes waiting for stampLocal, and whether a task drains them.
  std::mutex localMu_;
  std::deque<std::pair<std::string, std::string>> local_;
  bool draining_ = false;
  bool overflowTold_ = false;
  void drainLocal();

  std::mutex batchMu_;
  std::map<std::string, int> dirty_;
  int pending_ = 0;
  bool flushQueued_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelb::server
