// The STUN and TURN relay of browser calls: one UDP socket answers STUN
// Binding requests and the TURN requests of clients signed in with
// time-limited credentials (Credentials), and relays UDP between each
// client and the peers it names through one relay socket per allocation.
// The relay runs on threads of its own until Close.
//
//   turn::Config cfg;
//   cfg.Secret = secret;   // 32 random bytes, made with the server object
//   cfg.Log = log;
//   auto relay = turn::Listen("0.0.0.0:3478", std::move(cfg));
//   if (!relay) log.Warn(...);
//   ...
//   (*relay)->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "server/frame/log.hpp"
#include "turn/auth.hpp"

namespace kelb::turn {

using Time = std::chrono::system_clock::time_point;

struct Config {
  std::string Realm;                                // empty: "kelb-tak"
  std::string Secret;                               // the key of Credentials
  std::optional<boost::asio::ip::address> RelayIP;  // absent: the main socket's IP
  int PortMin = 0;                                  // the relay range, both ends included;
  int PortMax = 0;                                  // 49160-49200 when unusable
  int MaxPerUser = 0;                               // 0 or less: 10
  server::Logger Log;                               // default: discards everything
  // Where the relay sockets listen; absent: on the main socket's address
  // (every address when that is unspecified). Listen fails with
  // ErrRelayBind when the machine cannot listen there.
  std::optional<boost::asio::ip::address> RelayBind;
  // The peer policy; empty: the built-in one, which refuses unspecified,
  // multicast, loopback and link-local addresses, and reaches the machine's
  // own addresses only on ports of the relay range.
  std::function<bool(const boost::asio::ip::address&)> AllowPeer;
  // Tests only: the time source (empty: the system clock).
  std::function<Time()> Now;
};

inline constexpr ErrorId ErrRelayBind{"turn: the relay sockets cannot listen on that address"};

inline constexpr std::string_view kDefaultRealm = "kelb-tak";
inline constexpr int kDefaultPortMin = 49160;
inline constexpr int kDefaultPortMax = 49200;
inline constexpr int kDefaultMaxPerUser = 10;
// Live permissions one allocation may hold.
inline constexpr std::size_t kMaxPermissions = 1000;
// Users whose relayed bytes are counted apart; the rest are counted under "".
inline constexpr std::size_t kMaxCountedUsers = 10000;

class Server {
 public:
  struct impl;
  explicit Server(std::shared_ptr<impl> s);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the relay and waits for its tasks; later calls return at once.
  // Never call it from inside the relay's peer policy or clock.
  void Close();
  boost::asio::ip::udp::endpoint Addr() const;
  std::size_t Allocations() const;
  // Bytes relayed, both ways, per user since Listen (for the metrics).
  std::map<std::string, uint64_t> RelayedBytes() const;

 private:
  std::shared_ptr<impl> s_;
};

// addr is "host:port" (an IPv6 host in brackets).
Result<std::unique_ptr<Server>> Listen(std::string_view addr, Config cfg);

// How many ports of lo..hi can be bound for UDP on every local address.
int Bindable(int lo, int hi);

struct PortRange {
  int lo = 0;
  int hi = 0;
  bool changed = false;
};
// A relay range the machine lets the server bind: the given one while at
// least half its ports open, else the first wholly free window of the same
// size from 40000 on (below 49152).
PortRange UsableRange(int lo, int hi);

}  // namespace kelb::turn
