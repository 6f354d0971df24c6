// UDP sockets of the datagram inputs (the UDP CoT port, the multicast mesh):
// opening one the way the stream listeners open theirs, and reading it in
// batches of datagrams per system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"

namespace kelb::server {

// Bound to host:port; an empty host takes every interface (IPv6 and IPv4
// together where the machine has IPv6). A failure is the portError text for
// "udp".
Result<boost::asio::ip::udp::socket> OpenUDP(const boost::asio::any_io_executor& ex, std::string_view host,
                                             int64_t port);

// "host:port" of a UDP address, the host in brackets for IPv6.
std::string endpointText(const boost::asio::ip::udp::endpoint& ep);

// A datagram as received; from is the sender.
using DatagramFn = std::function<void(std::string_view data, const boost::asio::ip::udp::endpoint& from)>;

// Datagrams are read up to this many per system call (recvmmsg).
inline constexpr int kDatagramBatch = 16;

// Hands every datagram of s to fn until s is closed, up to batch (1 to
// kDatagramBatch) per system call. A datagram cut short by the buffer
// (longer than any UDP payload) is dropped.
boost::asio::awaitable<void> ReadDatagrams(boost::asio::ip::udp::socket& s, DatagramFn fn,
                                           int batch = kDatagramBatch);

class StreamService;
class Client;

// What a datagram input counts of the datagrams it takes in.
struct DatagramCounts {
  std::atomic<uint64_t>& events;
  std::atomic<uint64_t>& unreadable;
  std::atomic<uint64_t>& refused;
};

// One datagram of a relay source: refused while its client has no user and
// anonymous access is off; otherwise every event decoded from it is routed
// through ingestRelay.
void ingestDatagram(StreamService& streams, const std::shared_ptr<Client>& c, DatagramCounts n,
                    std::string_view data);

}  // namespace kelb::server
