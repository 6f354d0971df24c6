// The cluster: the node links that carry replication between the servers
// of one cluster, the dial loops that keep them up, and membership (invite,
// join, leave, status) with its routes.
//
// A link is one WebSocket over TLS to the peer's enrollment port at
// /api/cluster/ws, authorized by the cluster secret. Both ends greet
// ("hello"), the accepting end sends the node URLs it knows ("members"),
// then both send their snapshot ("kv" records and tombstones, "here" for
// each local client, "synced") while live changes flow beside it. The
// writer takes from two queues in turn: the live queue (8192 messages; a
// broadcast that finds it full drops the link) and the snapshot queue,
// into which the snapshot waits for room, so a snapshot never makes a live
// broadcast drop the link.
//
//   auto c = std::make_shared<Cluster>(deps, std::move(replica));
//   c->routes(table.adders());
//   (void)c->startCluster();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "server/cluster/message.hpp"
#include "server/cluster/versions.hpp"
#include "server/frame/log.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"

struct ssl_ctx_st;

namespace kelb::pki {
class PKI;
}
namespace kelb::websocket {
class Conn;
}

namespace kelb::server {

struct Config;
class Runtime;
class Client;
class Limiter;
class ClusterDelivery;
class ClusterBlobs;

inline constexpr std::size_t kClusterLiveQueue = 8192;
inline constexpr std::size_t kClusterSnapshotQueue = 1024;
inline constexpr std::size_t kClusterMaxMessage = 64u << 20;
inline constexpr std::size_t kClusterMaxURL = 2048;
inline constexpr std::chrono::seconds kClusterGreeting{20};
inline constexpr std::chrono::seconds kClusterWrite{30};
inline constexpr std::chrono::seconds kClusterPing{20};
inline constexpr std::chrono::seconds kClusterSendWait{30};
inline constexpr std::chrono::seconds kClusterDialTimeout{20};
inline constexpr std::chrono::seconds kClusterMaxBackoff{30};
// Member URLs the status remembers beyond those of the configuration.
inline constexpr std::size_t kClusterMaxSeen = 1024;

using clusterBytes = std::shared_ptr<const std::string>;

// What the writer sends in one go: at most this many messages, and no more
// once this many bytes are gathered.
inline constexpr std::size_t kClusterWriteBatch = 256;
inline constexpr std::size_t kClusterWriteBytes = 4 << 20;

// One open link.
struct clusterLink {
  std::string node;  // the peer's node id, its key in the links
  std::string name;  // its display name, else its node id
  std::string url;   // dialed, else from its greeting
  std::shared_ptr<Client> client;
  std::chrono::system_clock::time_point since;
  bool dialer = false;
  std::atomic<bool> synced{false};
  std::atomic<uint64_t> rx{0}, tx{0};
  std::atomic<bool> futureWarned{false};

  std::mutex hereMu;
  std::map<std::string, std::string> here;  // UID -> callsign reported by the peer

  // A live message without waiting; false when the live queue is full.
  bool offer(clusterBytes m);
  // A snapshot message, waiting up to kClusterSendWait for room; false when
  // the link ended or the queue stayed full.
  bool send(const clusterMsg& m);
  bool sendBytes(clusterBytes m);
  // The writer's next messages, live and snapshot in turn: up to max of
  // them (fewer once kClusterWriteBytes are gathered), appended to out. The
  // first message queued after this call asks for the writer's next
  // wake-up.
  std::size_t popBatch(std::vector<clusterBytes>& out, std::size_t max);
  void close();
  bool closed() const { return done_.load(); }

  // Told (from any thread) when the writer has something to do.
  std::function<void()> wake;
  // Ends the connection at once; set before the link is entered.
  std::function<void()> abort;

 private:
  std::mutex qmu_;
  std::condition_variable room_;
  std::deque<clusterBytes> live_, snap_;
  bool snapTurn_ = false;
  std::atomic<bool> done_{false};
  // Set by the first message after the writer's last popBatch: one wake-up
  // per batch, not one per message.
  std::atomic<bool> wakeAsked_{false};
  void wakeWriter() {
    if (!wakeAsked_.exchange(true) && wake) wake();
  }
};
using clusterLinkPtr = std::shared_ptr<clusterLink>;

// One row of the status: a link, or a member without one.
struct ClusterNodeStatus {
  std::string name, node, url, state, error;
  std::chrono::system_clock::time_point since{};
  // When its current link began or, without one, when its last link ended;
  // none when no link with it stood since this server started.
  std::optional<std::chrono::system_clock::time_point> lastLink;
  bool synced = false;
  uint64_t received = 0, sent = 0;
  int64_t devices = 0;
};

// The copying of stored files from other nodes.
struct ClusterFileStatus {
  int64_t queued = 0;  // waiting or running
  int64_t copied = 0, failed = 0;
  // Turned away by the full queue, in all; and whether some of them are not
  // queued again yet.
  int64_t deferred = 0;
  bool awaitingRoom = false;
};

struct ClusterStatusReply {
  bool enabled = false;
  std::string node, url;
  std::vector<ClusterNodeStatus> nodes;
  ClusterFileStatus files;
};

struct ClusterDeps {
  Runtime* rt = nullptr;
  Logger log;
  std::string dataDir;
  std::function<std::shared_ptr<const Config>()> config;
  std::function<Status(const std::function<Status(Config&)>&)> updateConfig;
  std::shared_ptr<pki::PKI> pki;
  // The hub's side: a signed-in relay client for a link, registering and
  // removing it, and the local clients of a snapshot's "here" messages.
  std::function<std::shared_ptr<Client>(const std::string& name, const std::string& remote)> linkClient;
  std::function<void(const std::shared_ptr<Client>&)> addClient, removeClient;
  std::function<std::vector<std::shared_ptr<Client>>()> clients;
  std::function<void()> requestRestart;
  // Client certificates issued so far (not revoked, not expired): those no
  // longer chain up once a join replaces the authority.
  std::function<int64_t()> issuedClientCerts;
  // Runs fn on the blocking pool as a counted task.
  std::function<void(std::string label, std::function<void()> fn)> blocking;
};

struct clusterDialer;

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  Cluster(ClusterDeps d, std::unique_ptr<clusterReplica> rep);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  clusterReplica& replica() { return *rep_; }
  const Logger& log() const { return d_.log; }
  bool clusterOn() const;
  std::string nodeURL() const;

  // ---- links (link.cpp)
  bool clusterAuthorized(const Request& r) const;
  // Whether a request of another node may go on: the cluster secret, with
  // the limit on wrong guesses per address that every cluster route shares.
  // Otherwise writes the refusal (403, or 429 for an address over the
  // limit) and returns false.
  bool admitSecret(const Request& r, Response& w);
  void apiClusterSocket(Request& r, Response& w);
  boost::asio::awaitable<void> runClusterLink(std::shared_ptr<websocket::Conn> c, bool dialer,
                                              std::string url);
  void clusterBroadcast(const clusterMsg& m);
  void clusterReceive(clusterLink& l, const clusterMsg& m);
  std::vector<clusterLinkPtr> links() const;
  // The messages of cross-node delivery ("cot", "msub") and presence
  // beyond the map of "here"; empty until delivery exists.
  std::function<void(clusterLink&, const clusterMsg&)> onDelivery;
  // Cross-node delivery and presence (forward.hpp) and the copying of stored
  // files (blobs.hpp), set when the server wires the cluster.
  std::shared_ptr<ClusterDelivery> delivery;
  std::shared_ptr<ClusterBlobs> blobs;

  // ---- dial loops (dial.cpp)
  std::shared_ptr<ssl_ctx_st> clusterTLS() const;
  void clusterDialAll();
  // once: a single attempt, for a member that dials this node itself (it
  // hears at once that this node is back instead of at the end of its
  // back-off).
  void clusterDial(const std::string& url, bool once = false);
  Status startCluster();

  // ---- membership (membership.cpp)
  Result<std::string> ClusterInvite();
  Status ClusterJoin(std::string code);
  Status ClusterLeave();
  ClusterStatusReply ClusterStatus() const;
  void routes(const RouteAdders& add);

  // Dial loops' waits (tests shorten them); the first wait and the cap.
  void SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) {
    backoff_ = first;
    maxBackoff_ = cap;
  }

 private:
  // What the status remembers of a member URL: the node that answered
  // there and when its last link ended.
  struct memberSeen {
    std::string node, name;
    std::optional<std::chrono::system_clock::time_point> lastLink;
  };

  boost::asio::awaitable<void> dialLoop(std::string url, bool once);
  // Whether a link with the node of url stands, whoever dialed it (mu_ held).
  bool linkedLocked(const std::string& url) const;
  // Ends the wait of the dial loops that reach node or url, but not the
  // loop of except (the one whose own link this is).
  void wakeDialers(const std::string& node, const std::string& url, const std::string& except);
  void noteSeenLocked(const clusterLink& l, bool ended);
  void snapshotTask(clusterLinkPtr l);
  void addMember(const std::string& url);
  void noteMembers(const std::vector<std::string>& urls);
  bool acceptableURL(const std::string& url) const;

  ClusterDeps d_;
  std::unique_ptr<clusterReplica> rep_;
  // Wrong cluster secrets per address, apart from users' failed sign-ins: a
  // member behind the address of someone who mistypes a password keeps its
  // link.
  std::unique_ptr<Limiter> secretTries_;
  mutable std::mutex mu_;  // links_, dialErr_, dialers_, seen_
  std::map<std::string, clusterLinkPtr> links_;
  std::map<std::string, std::string> dialErr_;
  std::map<std::string, std::shared_ptr<clusterDialer>> dialers_;
  std::map<std::string, memberSeen> seen_;
  std::chrono::milliseconds backoff_{1000}, maxBackoff_{30000};
};

// The node URL of an address and an enrollment port.
std::string clusterNodeURL(std::string_view address, int64_t port);
// Whether an Authorization value carries the secret ("Cluster <secret>",
// scheme in any case), compared in constant time.
bool clusterSecretMatches(std::string_view authorization, std::string_view secret);

}  // namespace kelb::server
