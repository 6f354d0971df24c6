// Stored files between cluster nodes: only the resource records travel over
// the links; a node that applies a record whose content it lacks fetches the
// content from a linked node over HTTPS (the cluster's own authority as the
// only trust, the secret as credential), streams it into the file store
// while hashing it, and places it only when it matches the record's hash.
//
// Fetches wait in one queue: at most kClusterBlobWorkers downloads at a
// time, one entry per hash however many records name it. A fetch that finds
// the queue full is deferred, not lost: it is counted, logged once a minute,
// and once the queue is down to half its bound every record is looked at
// again and what is still missing queued.
//
//   auto b = std::make_shared<ClusterBlobs>(deps);
//   resources.after = [b](auto& key, auto& raw, bool del) { b->clusterFetchBlob(key, raw, del); };
//   add.pub("GET /api/cluster/blob/{hash}", [b](Request& r, Response& w) { b->apiClusterBlob(r, w); });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/frame/log.hpp"
#include "server/http/request.hpp"
#include "store/blobs.hpp"

struct x509_st;

namespace kelb::server {

struct Config;
class Resources;
struct ClusterFileStatus;

inline constexpr int kClusterBlobWorkers = 4;
inline constexpr std::size_t kClusterBlobQueue = 100000;
inline constexpr std::chrono::seconds kClusterBlobTimeout{600};

struct ClusterBlobDeps {
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  // The stored files; null while they do not exist.
  Resources* res = nullptr;
  // The links that have a URL, as (name, node URL).
  std::function<std::vector<std::pair<std::string, std::string>>()> links;
  // The cluster's certificate authority.
  std::function<x509_st*()> ca;
  // True once the server stops: waiting and running fetches end.
  std::function<bool()> stopping;
  // Whether the request may go on (the cluster secret while the cluster is
  // on, under the limit on wrong guesses); writes the refusal otherwise.
  std::function<bool(const Request&, Response&)> admit;
  // Calls fn with the content hash and name of every record that keeps
  // content in the file store, until fn returns false: where deferred
  // fetches are found again.
  std::function<void(const std::function<bool(const std::string& hash, const std::string& name)>& fn)>
      eachContent;
  // Fetches waiting at most (tests make it small), and how often a full
  // queue is reported.
  std::size_t queueLimit = kClusterBlobQueue;
  std::chrono::milliseconds reportEvery{std::chrono::minutes(1)};
};

class ClusterBlobs {
 public:
  explicit ClusterBlobs(ClusterBlobDeps d);
  ~ClusterBlobs();
  ClusterBlobs(const ClusterBlobs&) = delete;
  ClusterBlobs& operator=(const ClusterBlobs&) = delete;

  // The after hook of the replicated resource records: queues a fetch of
  // content this node lacks.
  void clusterFetchBlob(const std::string& key, const std::string& raw, bool deleted);
  // Queues a fetch of content this node lacks that some other replicated
  // record (a profile item, a plugin package) keeps in the file store.
  void fetchContent(const std::string& hash, const std::string& name);
  // One download from a node, placed in the file store when it matches.
  Status clusterDownload(const std::string& nodeURL, const std::string& hash);
  // GET /api/cluster/blob/{hash}: the content, streamed from its file.
  void apiClusterBlob(Request& r, Response& w) const;
  // Ends the workers (after the server's stop).
  void close();

  // Fetches waiting or running.
  std::size_t Pending() const;
  // True while some fetch that a full queue turned away has not been queued
  // again.
  bool AwaitingRoom() const;
  // The figures of the cluster status.
  ClusterFileStatus FileStatus() const;
  // Deferrals counts every fetch a full queue turned away, also those
  // queued again since.
  std::atomic<std::uint64_t> Copied{0}, Failed{0}, Deferrals{0};
  // Downloads running now, and the most that ever ran at once.
  std::atomic<int> Running{0}, MostRunning{0};

 private:
  struct job {
    std::string hash, name;
  };
  void worker();
  void fetch(const job& j);
  // Queues a fetch under mu_; false when the queue is full.
  bool queueLocked(const std::string& hash, const std::string& name);
  // Down to half the bound: room for a look over every record to be worth it.
  bool hasRoomLocked() const;
  // While fetches are deferred: reports them once a period, and looks over
  // every record again when the queue has room.
  void recoverer();
  // Queues what the records name and the file store lacks, counting them in
  // queued; false when the queue filled up (or the server stops) before the
  // last record.
  bool requeueMissing(int64_t& queued);

  ClusterBlobDeps d_;
  mutable std::mutex mu_;
  std::condition_variable wake_, room_;
  std::deque<job> queue_;
  std::set<std::string> pending_;  // hashes queued or being fetched
  std::vector<std::thread> workers_;
  std::thread recoverer_;
  // Turned away since the last report.
  std::size_t unreported_ = 0;
  // Some fetch turned away is not queued again yet.
  bool awaiting_ = false;
  bool closed_ = false;
};

// Places staged content fetched for a record that names expected: refused
// with "downloaded file does not match its hash" when the content has
// another hash, and dropped when nothing keeps the hash any more.
Status placeFetched(Resources& res, store::Blobs::Staged& staged, std::string_view expected);

}  // namespace kelb::server
