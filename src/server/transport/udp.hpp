// The UDP CoT input on ports.udp: every datagram is decoded (decodeDatagram)
// and its events routed through one relay client of kind "udp" that holds
// the udpGroups (or the anonymous group). The port only listens: nothing is
// sent back.
//
//   auto u = UDPInput::Open(streams, *cfg);   // the portError text on failure
//   (*u)->Start();
//   ...
//   (*u)->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/hub/client.hpp"

namespace kelb::server {

class StreamService;

class UDPInput : public std::enable_shared_from_this<UDPInput> {
 public:
  static Result<std::shared_ptr<UDPInput>> Open(StreamService& streams, const Config& cfg);
  UDPInput(StreamService& streams, boost::asio::ip::udp::socket sock, std::string address);
  ~UDPInput();

  // Registers the relay client with the hub and starts the reader as a
  // server task.
  void Start();
  // From any thread; the reader ends and the client leaves the hub.
  void Close();
  uint16_t port() const { return port_; }
  const ClientPtr& client() const { return client_; }

  struct Stats {
    std::atomic<uint64_t> datagrams{0}, events{0}, unreadable{0}, refused{0};
  };
  const Stats& stats() const { return stats_; }

  // One datagram from an address (the reader's step; benchmarks call it).
  void handle(std::string_view data, const boost::asio::ip::udp::endpoint& from);

 private:
  StreamService& streams_;
  boost::asio::ip::udp::socket sock_;
  std::string address_;
  uint16_t port_ = 0;
  ClientPtr client_;
  Stats stats_;
};

}  // namespace kelb::server
