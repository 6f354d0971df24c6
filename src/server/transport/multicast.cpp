/*
 * Lists the machine's IPv4 multicast interfaces, finds one by name, and opens UDP sockets joined
 * to a group. OpenMulticast does the socket work and calls JoinMulticast last, which picks the
 * join request from the group's family and from what is known of the interface. Nothing is shared
 * between calls.
 */
#include "server/transport/multicast.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/ip/multicast.hpp>

namespace kelb::server {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

std::vector<MulticastInterface> MulticastInterfaces() {
  std::vector<MulticastInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    out.push_back(
        {i->ifa_name, ::if_nametoindex(i->ifa_name), net::ip::address_v4(ntohl(sin->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return out;
}

Result<MulticastInterface> InterfaceByName(std::string_view name) {
  std::string n(name);
  // An empty name gets 0 without a lookup, the same value if_nametoindex returns for an unknown
  // one.
  unsigned index = n.empty() ? 0 : ::if_nametoindex(n.c_str());
  if (index == 0) return Failf("network interface {}: no such network interface", n);
  MulticastInterface f{n, index, {}};
  ifaddrs* list = nullptr;
  // A failed listing is no error here: addr stays unspecified, and JoinMulticast then joins by
  // index.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || n != i->ifa_name) continue;
      f.addr = net::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
      break;
    }
    ::freeifaddrs(list);
  }
  return f;
}

error_code JoinMulticast(udp::socket& s, const net::ip::address& group, const MulticastInterface* iface) {
  error_code ec;
  if (!iface) {
    s.set_option(net::ip::multicast::join_group(group), ec);
  } else if (group.is_v6()) {
    s.set_option(net::ip::multicast::join_group(group.to_v6(), iface->index), ec);
  } else if (!iface->addr.is_unspecified()) {
    s.set_option(net::ip::multicast::join_group(group.to_v4(), iface->addr), ec);
  } else {
    // Boost's IPv4 join names the interface by address, so one without an address needs the system
    // call with its index.
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(group.to_v4().to_uint());
    req.imr_ifindex = static_cast<int>(iface->index);
    if (::setsockopt(s.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
      ec = error_code(errno, boost::system::system_category());
  }
  return ec;
}

Result<udp::socket> OpenMulticast(const net::any_io_executor& ex, const udp::endpoint& group,
                                  const MulticastInterface* iface) {
  udp::socket s(ex);
  error_code ec;
  s.open(group.protocol(), ec);
  // Must come before bind, or a second listener on the same group and port is refused. After a
  // failure the later steps are skipped, so ec still holds the first error.
  if (!ec) s.set_option(net::socket_base::reuse_address(true), ec);
  // Bound to the group itself: the socket hears that group's traffic only.
  if (!ec) s.bind(group, ec);
  if (!ec) ec = JoinMulticast(s, group.address(), iface);
  if (!ec) s.non_blocking(true, ec);
  if (ec)
    return Failf("cannot join multicast group {}:{}: {}", group.address().to_string(), group.port(),
                 ec.message());
  return s;
}

}  // namespace kelb::server
