// Browser calls: signed-in dashboard users see whom they can call, ring
// each other into named rooms of up to eight and pass their WebRTC offers,
// answers and candidates through the signalling socket GET /api/calls/ws;
// GET /api/calls and every socket's greeting hand out the STUN and TURN
// addresses of the server's own relay with credentials valid for 12 hours.
// The hub keeps everything in memory; each server object makes its own, so
// a restart ends every call and voids every credential handed out.
//
//   auto hub = std::make_shared<callHub>(deps);   // while the server is built
//   hub->routes(table.adder(Access::User));
//   (void)hub->startCalls();                      // the start step "calls"
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/identity.hpp"
#include "server/frame/log.hpp"

namespace kelb::turn {
class Server;
}

namespace kelb::server {

struct Config;
struct CallsConfig;
class Runtime;

inline constexpr std::size_t kCallMaxMembers = 8;
inline constexpr std::size_t kCallQueue = 64;
inline constexpr std::size_t kCallMaxMessage = 65536;
inline constexpr std::size_t kCallMaxSignal = 60000;
// Sockets one user may hold (open or being opened).
inline constexpr std::size_t kCallMaxSockets = 8;
// Names one ring reads; the rest are ignored.
inline constexpr std::size_t kCallMaxRingNames = 32;
// Rooms without members that one user may hold at a time.
inline constexpr int kCallMaxIdleRooms = 20;
inline constexpr std::chrono::minutes kCallIdleRoomLife{2};
inline constexpr std::chrono::seconds kCallPing{25};
inline constexpr std::chrono::seconds kCallWrite{15};
// No frame at all, pongs included, for this long ends a socket.
inline constexpr std::chrono::seconds kCallSilence{60};
inline constexpr std::chrono::hours kCallCredentials{12};
inline constexpr int kCallDefaultTurnPort = 3478;
inline constexpr int kCallDefaultRelayMin = 49160;
inline constexpr int kCallDefaultRelayMax = 49200;

// The relay port of the section: 0 (no relay) for a negative turnPort, 3478
// for 0, any other value as it stands.
int64_t callTurnPort(const CallsConfig& c);

// The relay's UDP port range of a relayPorts text "A-B" (spaces allowed
// around either number and the whole), both ends included; 49160-49200 for
// anything else, and for A below 1024, B above 65535 or B below A.
std::pair<int, int> RelayRange(std::string_view relayPorts);

// The reach rule: either is an administrator, both are the same user, or
// their group lists (sorted) share a name.
struct callPeer {
  std::string user;
  bool admin = false;
  std::vector<std::string> groups;  // sorted by byte value, no repeats
};
bool canCall(const callPeer& a, const callPeer& b);

// One signalling connection. Its queue is the only thing other threads
// touch; room and presence are the hub's, under the hub's lock.
struct callConn : callPeer {
  std::string id;   // 12 characters, names the connection to its peers
  std::string via;  // how the identity was established, for refreshUser

  // Offers an encoded message without waiting; false (dropped) when 64 are
  // already waiting.
  bool push(std::string msg);
  // The oldest waiting message.
  std::optional<std::string> pop();
  // Told (from any thread, must not block) when a message was queued into an
  // empty queue, or when the connection must end with code and reason.
  std::function<void()> wake;
  std::function<void(uint16_t code, std::string reason)> end;

  // The hub's.
  std::string room;
  std::vector<std::string> presence;  // the list last sent
  std::size_t slot = 0;               // place in the hub's list

 private:
  std::mutex mu_;
  std::deque<std::string> out_;
};

struct CallsDeps {
  Runtime* rt = nullptr;
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  // The caller's group names (identityGroups).
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // Whether the account still gives an identity established this way.
  std::function<bool(const std::string& user, const std::string& via)> accountValid;
  // The machine's primary address, the announced address of last resort.
  std::function<std::string()> primaryIP;
  // The address to listen on for a port (the bind setting with it).
  std::function<std::string(int64_t port)> listenAddress;
  // Runs fn when the server stops, after its clients are closed.
  std::function<void(std::function<void()>)> addStopper;
  // Tests: the clock of room lifetimes (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class callHub : public std::enable_shared_from_this<callHub> {
 public:
  explicit callHub(CallsDeps d);
  ~callHub();
  callHub(const callHub&) = delete;
  callHub& operator=(const callHub&) = delete;

  // GET /api/calls and GET /api/calls/ws.
  void routes(const RouteAdder& user);
  void apiCallsInfo(Request& r, Response& w);
  void apiCallsSocket(Request& r, Response& w);

  // Starts the relay unless calls are off or turnPort gives 0; a relay that
  // does not start is logged and leaves the hub without one.
  Status startCalls();
  // The running relay; null when there is none.
  std::shared_ptr<turn::Server> relay() const;
  // The key of the relay credentials.
  const std::string& secret() const { return secret_; }

  // The ICE server list (JSON text) for a request's Host header and a user;
  // empty only without a relay. Without a usable host name it points at the
  // relay's own listening address.
  std::string iceServers(std::string_view host, std::string_view user) const;

  // Ends the sockets of a user whose account no longer gives an identity.
  void refreshUser(const std::string& user);

  // The hub itself, driven by the sockets (and by tests and benchmarks
  // without them). open greets the connection with hello (ice is the ICE
  // list text) and brings presence up to date; close leaves its room and
  // does the same.
  void open(const std::shared_ptr<callConn>& c, std::string_view ice);
  void callMessage(callConn& c, std::string_view bytes);
  void close(const std::shared_ptr<callConn>& c);

  // Takes one of the user's socket places; false when all are held.
  bool reserve(const std::string& user);
  void release(const std::string& user);

  std::size_t conns() const;
  std::size_t rooms() const;

  // Tests: the ping period and the silence limit of sockets opened from now on.
  void SetTimings(std::chrono::milliseconds ping, std::chrono::milliseconds silence);
  std::chrono::milliseconds pingEvery() const { return std::chrono::milliseconds(pingMs_.load()); }
  std::chrono::milliseconds silence() const { return std::chrono::milliseconds(silenceMs_.load()); }

 private:
  struct callRoom {
    std::vector<callConn*> members;
    std::set<std::string> invited;
    std::chrono::steady_clock::time_point created;
    // While nobody has joined: who holds it and when it ends.
    std::string holder;
    std::chrono::steady_clock::time_point ends;
    bool idle = true;
  };

  std::chrono::steady_clock::time_point now() const;
  void sendLocked(callConn& c, std::string msg);
  void presenceOpenLocked(callConn& c);
  void presenceCloseLocked(callConn& c);
  void sendPresenceLocked(callConn& c);
  void leaveRoomLocked(callConn& c);
  void expireLocked();
  void occupiedLocked(const std::string& name, callRoom& r);
  void ring(callConn& c, std::string_view room, std::string_view to, bool video);
  void join(callConn& c, const std::string& room);
  void signal(callConn& c, std::string_view to, std::string_view data);
  void decline(callConn& c, const std::string& room);

  CallsDeps d_;
  std::string secret_;
  std::atomic<int64_t> pingMs_{std::chrono::milliseconds(kCallPing).count()};
  std::atomic<int64_t> silenceMs_{std::chrono::milliseconds(kCallSilence).count()};

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<callConn>> conns_;
  std::unordered_map<std::string, std::vector<callConn*>> byUser_;
  std::unordered_map<std::string, std::size_t> places_;  // user -> sockets held
  std::unordered_map<std::string, callRoom> rooms_;
  std::unordered_map<std::string, int> idleRooms_;  // holder -> rooms without members
  std::set<std::pair<std::chrono::steady_clock::time_point, std::string>> expiry_;

  mutable std::mutex relayMu_;
  std::shared_ptr<turn::Server> relay_;
};

}  // namespace kelb::server
