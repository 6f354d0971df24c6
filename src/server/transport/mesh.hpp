// Situational awareness over multicast on the local network (the `mesh`
// settings): the configured groups are joined on the chosen interface (or
// on every multicast interface), what arrives is decoded like a UDP datagram
// and routed through one relay client of kind "mesh" that holds the
// filterGroups (or the anonymous group); with `send` on, what the hub routes
// to that client goes out into every group, as XML or as TAK protocol mesh
// datagrams, with the configured hop limit.
//
// Start reports its own problems in the log ("mesh interface not found;
// using the default", "ignoring invalid mesh group") and fails only when no
// group could be opened at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/hub/client.hpp"
#include "server/transport/multicast.hpp"

namespace kelb::server {

class StreamService;

// One configured group as host:port ("239.2.3.1:6969", "[ff02::1]:6969");
// none when the text is not a multicast address and a port.
std::optional<boost::asio::ip::udp::endpoint> ParseMeshGroup(std::string_view text);

class Mesh : public std::enable_shared_from_this<Mesh> {
 public:
  static Result<std::shared_ptr<Mesh>> Start(StreamService& streams, const MeshConfig& cfg);
  explicit Mesh(StreamService& streams);
  ~Mesh();

  // From any thread: the sockets close, the tasks end, the client leaves the hub.
  void Close();

  // The groups joined and the interfaces used ("default" for the system's choice).
  const std::vector<boost::asio::ip::udp::endpoint>& Groups() const { return groups_; }
  const std::vector<std::string>& Interfaces() const { return ifaceNames_; }
  const ClientPtr& client() const { return client_; }

  struct Stats {
    std::atomic<uint64_t> datagrams{0}, events{0}, unreadable{0}, refused{0}, own{0}, sent{0}, sendFailed{0},
        tooLarge{0};
  };
  const Stats& stats() const { return stats_; }

  void handle(std::string_view data, const boost::asio::ip::udp::endpoint& from);
  void wake();

 private:
  using Iface = MulticastInterface;
  Status open(const MeshConfig& cfg);
  boost::asio::awaitable<void> writer(std::shared_ptr<Mesh> self);
  bool isOwn(const boost::asio::ip::udp::endpoint& from) const;

  StreamService& streams_;
  boost::asio::any_io_executor ex_;  // one strand for every socket of the mesh
  MeshConfig cfg_;
  std::vector<boost::asio::ip::udp::endpoint> groups_;
  std::vector<std::string> ifaceNames_;
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> recv_, send_;
  std::vector<uint16_t> ownPorts_;
  std::vector<boost::asio::ip::address> ownAddrs_;
  boost::asio::steady_timer wakeTimer_;
  bool woken_ = false;
  bool closed_ = false;
  ClientPtr client_;
  Stats stats_;
};

}  // namespace kelb::server
