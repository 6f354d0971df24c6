// The Meshtastic bridge: Meshtastic gateways publish the packets they hear to
// the bridge's own MQTT broker or to an outside broker the bridge follows;
// the bridge keeps a table of the mesh nodes, turns their positions and
// broadcast texts into CoT on the hub (inbound.cpp) and, with the downlink
// on, sends TAK positions and broadcast chat back into the mesh
// (downlink.cpp). It publishes through a relay client of kind "meshtastic".
//
//   MeshBridgeDeps d;  d.hub = &hub; ... d.listen = ...;
//   auto b = meshBridge::Start(cfg.meshtastic, std::move(d));  // null: not started (logged)
//   writeJSON(w, 200, meshStatusJSON(b ? b->status() : meshStatusOff(cfg.meshtastic.enabled)));
//
// The bridge reaches the server only through MeshBridgeDeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "meshtastic/codec.hpp"
#include "server/frame/config.hpp"
#include "server/identity/group_mask.hpp"
#include "server/frame/log.hpp"
#include "server/meshtastic/keys.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kelb::mqtt {
class Broker;
class Client;
}  // namespace kelb::mqtt

namespace kelb::cot {
class Event;
}

namespace kelb::server {

class Hub;
class Directory;
class Client;
class Listener;
class Message;
class TaskGroup;
class StopSignal;
class Subscriber;
struct meshTasks;

using meshClock = std::chrono::system_clock;

// One mesh node heard by the bridge.
struct meshNode {
  uint32_t num = 0;
  std::string longName, shortName;
  uint32_t hw = 0;
  double lat = 0, lon = 0, alt = 0;
  bool hasAlt = false, hasPos = false;
  uint32_t battery = 0;  // percent, 0 until one arrives
  double speed = 0, course = 0;
  bool hasTrack = false;
  std::string takUID, callsign, team, role;
  meshClock::time_point lastSeen{}, lastPub{};
};

struct MeshNodeView {
  std::string id, name, shortName, callsign;
  double lat = 0, lon = 0;
  int64_t battery = 0;
  meshClock::time_point lastSeen{};
};

struct MeshStatus {
  bool enabled = false;
  std::string gatewayId;
  int64_t brokerPort = 0;
  int64_t brokerClients = 0;
  std::string brokerError, upstream, upstreamState, upstreamError;
  uint64_t packetsIn = 0, packetsOut = 0, undecryptable = 0;
  std::vector<MeshNodeView> nodes;  // newest first
};

// The status of a server without a running bridge: only enabled.
MeshStatus meshStatusOff(bool enabled);
// The JSON of GET /api/meshtastic and of the "meshtastic" member of the
// status; optional members are left out when empty.
boost::json::object meshStatusJSON(const MeshStatus& s);

// The bridge's times; tests shorten them and set their own clock. Read
// when a bridge starts.
struct MeshTimings {
  std::chrono::milliseconds announceFirst{20000};
  std::chrono::milliseconds announceEvery{3 * 3600 * 1000};
  std::chrono::milliseconds backoffUnit{1000};  // the first upstream retry; doubles up to 60 of it
  std::chrono::milliseconds maintainEvery{60000};
  // The wall clock of the tables (repeats, position spacing, housekeeping,
  // the downlink's spacing); empty is the system clock.
  std::function<meshClock::time_point()> now;
};

// What the bridge needs of the server.
struct MeshBridgeDeps {
  Hub* hub = nullptr;
  Directory* dir = nullptr;
  Logger log;
  TaskGroup* tasks = nullptr;
  StopSignal* stop = nullptr;
  boost::asio::io_context* io = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  // The server's configured name, read at each announcement.
  std::function<std::string()> serverName;
  // A signed-in relay client of kind "meshtastic" for these groups, not yet
  // added to the hub.
  std::function<std::shared_ptr<Client>(const std::vector<std::string>& groups)> relayClient;
  // A tracked TCP listener on the server's listen address; the portError text.
  std::function<Result<std::shared_ptr<Listener>>(int64_t port)> listen;
  // Registers a function that the server's stop runs.
  std::function<void(std::function<void()>)> addStopper;
};

// The most nodes and remembered packets the bridge keeps; the one seen
// longest ago makes room.
inline constexpr std::size_t kMeshMaxNodes = 10000;
inline constexpr std::size_t kMeshMaxSeen = 200000;
inline constexpr std::size_t kMeshMaxLastSent = 10000;
// Name and text limits (bytes, cut at a character boundary).
inline constexpr std::size_t kMeshMaxName = 64;
inline constexpr std::size_t kMeshMaxShortName = 8;
inline constexpr std::size_t kMeshMaxText = 2000;

// A table whose entries carry the time they were last touched, kept in that
// order: the oldest is dropped when it is full, and the old ones go first.
template <typename K, typename V>
class meshRecent {
 public:
  explicit meshRecent(std::size_t cap) : cap_(cap) {}
  struct Entry {
    K key;
    V value;
    meshClock::time_point at;
  };
  // The entry of key, made when new (dropping the oldest when full) or
  // found; either way it becomes the newest with time at. The bool says
  // whether it was there.
  std::pair<Entry*, bool> touch(const K& key, meshClock::time_point at) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      it->second->at = at;
      return {&*it->second, true};
    }
    if (index_.size() >= cap_ && !order_.empty()) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{key, V{}, at});
    index_.emplace(key, std::prev(order_.end()));
    return {&order_.back(), false};
  }
  Entry* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
  }
  // Drops the entries touched strictly before cutoff.
  void expire(meshClock::time_point cutoff) {
    while (!order_.empty() && order_.front().at < cutoff) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }
  std::size_t size() const { return index_.size(); }
  const std::list<Entry>& entries() const { return order_; }

 private:
  std::size_t cap_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

class meshBridge : public std::enable_shared_from_this<meshBridge> {
 public:
  // Starts the bridge of cfg (which must be enabled): the channel table,
  // the group, the relay client, the broker and the tasks. Null when the
  // channel list is bad ("Meshtastic bridge not started" is logged).
  static std::shared_ptr<meshBridge> Start(const MeshtasticConfig& cfg, MeshBridgeDeps deps);
  // Process-wide, for the bridges started after the call (tests).
  static void SetTimings(MeshTimings t);

  meshBridge(const MeshtasticConfig& cfg, meshKeyTable keys, MeshBridgeDeps deps);
  ~meshBridge();
  meshBridge(const meshBridge&) = delete;
  meshBridge& operator=(const meshBridge&) = delete;

  MeshStatus status() const;
  // Every MQTT message: the broker's publish hook and the upstream's feed.
  void inbound(std::string_view topic, std::string_view payload, std::string_view clientID);
  // The sign-in check of the built-in broker.
  bool auth(std::string_view clientID, std::string_view user, std::string_view password,
            std::string_view remote);
  // Ends the broker sessions of a user.
  void closeUser(std::string_view user);
  // One housekeeping pass.
  void maintain();
  // Whether the downlink takes a routed message (the hub subscriber's filter).
  bool downlinkTakes(const Message& m) const;
  // Sends what the downlink makes of one message.
  void downlinkMessage(const Message& m);
  // Sends the bridge's node information into the mesh.
  void announce();
  const std::string& gatewayId() const { return gatewayID_; }
  std::shared_ptr<Client> relay() const { return client_; }

 private:
  friend struct meshTasks;
  void start();
  void startBroker();
  void handlePacket(const meshtastic::Packet& p, std::string_view channelID);
  std::optional<meshtastic::Data> decrypt(const meshtastic::Packet& p, std::string_view channelID) const;
  void handleJSON(std::string_view payload);
  std::string nodeCallsign(const meshNode& n) const;
  cot::Event nodeEvent(const meshNode& n) const;
  void publish(cot::Event ev, bool noReplay);
  // Wraps, encrypts and publishes one packet of the downlink channel.
  void send(const meshtastic::Data& d);
  void setUpstream(std::shared_ptr<mqtt::Client> c, std::string state, std::string err);
  meshClock::time_point now() const;

  const MeshtasticConfig cfg_;
  const meshKeyTable keys_;
  MeshBridgeDeps d_;
  MeshTimings t_;
  meshKey down_;
  std::string root_;  // the topic root without trailing "/"
  std::string gatewayID_;
  bool hasGroup_ = false;
  GroupMask groups_;  // the relay client's groups
  std::shared_ptr<Client> client_;

  std::unique_ptr<mqtt::Broker> broker_;
  std::string brokerErr_;

  mutable std::mutex mu_;  // nodes_, seen_, lastSent_
  meshRecent<uint32_t, meshNode> nodes_{kMeshMaxNodes};
  meshRecent<uint64_t, char> seen_{kMeshMaxSeen};
  meshRecent<std::string, char> lastSent_{kMeshMaxLastSent};

  mutable std::mutex upMu_;  // up_, upState_, upErr_
  std::shared_ptr<mqtt::Client> up_;
  std::string upState_, upErr_;

  std::atomic<uint64_t> in_{0}, out_{0}, bad_{0};
};

// Printable text: not empty, valid UTF-8, only letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool meshPrintable(std::string_view s);
// Fit for a CoT uid: at most 128 bytes, no "<", ">", '"', "&" or white space.
bool validUIDChars(std::string_view s);
// The TAK team colour and role of Meshtastic's numbers (1 up; 0 is none).
std::string_view meshTeamName(uint32_t n);
std::string_view meshRoleName(uint32_t n);
// The numbers of a team colour and a role name (any letter case); 10 (Cyan)
// and 1 (Team Member) when none matches.
uint32_t meshTeamNumber(std::string_view name);
uint32_t meshRoleNumber(std::string_view name);

}  // namespace kelb::server
