// Opening relay sockets: one UDP port on every local address (IPv6 and IPv4
// together where the machine has IPv6), the way both the relay and Bindable
// need it, or on the one address the relay's own socket is bound to.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"

namespace kelb::turn {

// on: the one address to open it on; null or unspecified: every address.
Result<boost::asio::ip::udp::socket> openRelaySocket(boost::asio::io_context& io, uint16_t port,
                                                     const boost::asio::ip::address* on = nullptr);

}  // namespace kelb::turn
