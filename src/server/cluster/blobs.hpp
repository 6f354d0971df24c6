// Stored files between cluster nodes: only the resource records travel over
// the links; a node that applies a record whose content it lacks fetches the
// content from a linked node over HTTPS (the cluster's own authority as the
// only trust, the secret as credential), streams it into the file store
// while hashing it, and places it only when it matches the record's hash.
//
// Fetches wait in one queue: at most kClusterBlobWorkers downloads at a
// time, one entry per hash however many records name it.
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
#include "server/http/request.hpp"
#include "server/frame/log.hpp"
#include "store/blobs.hpp"

struct x509_st;

namespace kelb::server {

struct Config;
class Resources;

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
  std::atomic<std::uint64_t> Copied{0}, Failed{0}, Dropped{0};
  // Downloads running now, and the most that ever ran at once.
  std::atomic<int> Running{0}, MostRunning{0};

 private:
  struct job {
    std::string hash, name;
  };
  void worker();
  void fetch(const job& j);

  ClusterBlobDeps d_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<job> queue_;
  std::set<std::string> pending_;  // hashes queued or being fetched
  std::vector<std::thread> workers_;
  bool closed_ = false;
};

// Places staged content fetched for a record that names expected: refused
// with "downloaded file does not match its hash" when the content has
// another hash, and dropped when nothing keeps the hash any more.
Status placeFetched(Resources& res, store::Blobs::Staged& staged, std::string_view expected);

}  // namespace kelb::server
