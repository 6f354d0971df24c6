// Cross-node delivery: every event that enters this node's hub goes to the
// other nodes as "cot" (its XML, its groups by name, the everyone flag) and
// is published there as if it had arrived there; mission notices travel as
// "msub" to the mission's subscribers on the other nodes; presence ("here")
// tells the other nodes which clients are connected here, so that a chat for
// a client connected elsewhere is not kept as a chat for an absent recipient.
//
// What came over a link is never sent on (an event crosses one link only),
// nor is what every node makes from replicated state (the repeat job's
// copies, which each node sends to its own clients).
//
//   auto d = std::make_shared<ClusterDelivery>(deps);
//   cluster.onDelivery = [d](clusterLink& l, const clusterMsg& m) { d->receive(l, m); };
//   d->clusterForward();                 // the forwarding subscription
//   chats.clusterHasDest = [d](const cot::Dest& x) { return d->clusterHasDest(x); };
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cot/event.hpp"
#include "server/cluster/message.hpp"
#include "server/hub/message.hpp"
#include "server/identity/group_mask.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

class Hub;
class Client;
class Runtime;
class Subscriber;
struct clusterLink;

inline constexpr std::size_t kClusterForwardQueue = 16384;
// A client that left this node this recently may still be the addressee of
// chats that another node routed here before it heard of the departure.
inline constexpr std::chrono::seconds kClusterDepartureWindow{15};
inline constexpr std::size_t kClusterMaxDepartures = 10000;
inline constexpr std::string_view kClusterAbsentChat = "cluster chat for absent recipient";

// Whether the message came over a cluster link.
bool fromCluster(const Message& m);

struct ClusterDeliveryDeps {
  Logger log;
  Hub* hub = nullptr;
  // Where the forwarding drain runs; without one, tests call forwardPending.
  Runtime* rt = nullptr;
  // cluster.enabled, read at every use.
  std::function<bool()> enabled;
  // Group masks as names and back, by this node's directory.
  std::function<std::vector<std::string>(const GroupMask&)> names;
  std::function<GroupMask(const std::vector<std::string>&)> mask;
  // Whether a message the server made itself comes from replicated state
  // (asked only for messages without a source).
  std::function<bool(const Message&)> fromReplicated;
  // Queues one message on every link without waiting.
  std::function<void(const clusterMsg&)> broadcast;
  // Delivers m to the local subscribers of the mission of that name (exact,
  // else ignoring case), leaving out the subscriber except; false when this
  // node has no such mission. Empty without missions.
  std::function<bool(const std::string& mission, const MessagePtr& m, const std::string& except)>
      missionDeliver;
};

class ClusterDelivery : public std::enable_shared_from_this<ClusterDelivery> {
 public:
  explicit ClusterDelivery(ClusterDeliveryDeps d);
  ~ClusterDelivery();
  ClusterDelivery(const ClusterDelivery&) = delete;
  ClusterDelivery& operator=(const ClusterDelivery&) = delete;

  // Subscribes to the hub; what the subscription takes is sent to the links
  // from the first event loop until stop.
  void clusterForward();
  void stop();
  // Sends what the subscription holds (at most max messages); how many.
  std::size_t forwardPending(std::size_t max = 1024);

  // The hub's identification (on) and removal (off) hooks.
  void clusterPresence(const std::shared_ptr<Client>& c, bool on);
  // A client with the addressee's UID, or a callsign equal to its callsign
  // ignoring case, is reported by a linked node.
  bool clusterHasDest(const cot::Dest& d) const;
  // The share of the other nodes in a delivery to a mission's subscribers.
  void clusterMissionDeliver(const MessagePtr& m, std::string_view except, const std::string& mission);
  // "cot", "msub" and "here" of a link (after the link updated its map).
  void receive(clusterLink& l, const clusterMsg& m);
  // A link's hub client came and went: its presence entries go with it.
  void linkUp(const std::shared_ptr<Client>& linkClient);
  void linkDown(const std::shared_ptr<Client>& linkClient);
  // The hub's offline hook: a chat from another node for a recipient who
  // has just left this node is neither delivered nor kept; it is counted.
  void noteOffline(const cot::Dest& d, const MessagePtr& m);

  std::atomic<std::uint64_t> Forwarded{0}, Received{0}, AbsentChats{0};
  // The forwarding subscription's losses (a full queue).
  std::uint64_t ForwardDrops() const;

 private:
  struct Presence {
    std::unordered_map<std::string, std::string> byUID;  // UID -> folded callsign
    std::unordered_map<std::string, int> callsigns;      // folded callsign -> entries
  };
  void drainSoon();
  void drainTask();
  bool departedRecently(const cot::Dest& d);

  ClusterDeliveryDeps d_;
  std::shared_ptr<Subscriber> sub_;
  std::atomic<bool> scheduled_{false}, stopped_{false};
  std::atomic<int> links_{0};

  mutable std::shared_mutex pmu_;  // presence_; taken after a link's hereMu, never before
  std::unordered_map<const Client*, Presence> presence_;

  std::mutex dmu_;  // departures_
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> departures_;
};

}  // namespace kelb::server
