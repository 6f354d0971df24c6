// Joining multicast groups, for every input that listens to one (the mesh,
// multicast data feeds and multicast inputs): the interfaces that can take
// multicast, one looked up by name, and a socket that hears one group.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace kelb::server {

struct MulticastInterface {
  std::string name;
  unsigned index = 0;
  boost::asio::ip::address_v4 addr;  // unspecified when it has no IPv4 address
};

// Every IPv4 address of an interface that is up and takes multicast, one
// entry per address.
std::vector<MulticastInterface> MulticastInterfaces();

// The interface of that name (its first IPv4 address, if any); an unknown
// name fails with "network interface NAME: no such network interface".
Result<MulticastInterface> InterfaceByName(std::string_view name);

// Joins s to group on iface, or on the system's choice when iface is null:
// IPv4 by the interface's address (by its index when it has none), IPv6 by
// its index.
boost::system::error_code JoinMulticast(boost::asio::ip::udp::socket& s,
                                        const boost::asio::ip::address& group,
                                        const MulticastInterface* iface);

// A non-blocking socket bound to the group's address and port (shared with
// other listeners of the group) that has joined it on iface.
Result<boost::asio::ip::udp::socket> OpenMulticast(const boost::asio::any_io_executor& ex,
                                                   const boost::asio::ip::udp::endpoint& group,
                                                   const MulticastInterface* iface);

}  // namespace kelb::server
