#include "turn/ports.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include "turn/relay.hpp"

namespace kelb::turn {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

namespace {

// The first port of the windows UsableRange tries, and the last port a
// window may hold (below the IANA dynamic range).
constexpr int kWindowsFrom = 40000;
constexpr int kWindowsTo = 49151;

}  // namespace

Result<udp::socket> openRelaySocket(net::io_context& io, uint16_t port, const net::ip::address* on) {
  error_code ec;
  if (on && !on->is_unspecified()) {
    udp::socket s(io);
    s.open(on->is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(*on, port), ec);
    if (ec) return Fail(ec.message());
    return s;
  }
  {
    udp::socket s(io);
    s.open(udp::v6(), ec);
    if (!ec) {
      s.set_option(net::ip::v6_only(false), ec);
      s.bind(udp::endpoint(udp::v6(), port), ec);
      if (!ec) return s;
      // In use on some address: the IPv4 form would find the same.
      if (ec == boost::system::errc::address_in_use) return Fail(ec.message());
    }
  }
  udp::socket s(io);
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) return Fail(ec.message());
  return s;
}

int Bindable(int lo, int hi) {
  if (hi < lo) return 0;
  net::io_context io;
  int n = 0;
  for (int p = std::max(lo, 1); p <= std::min(hi, 65535); ++p) {
    if (openRelaySocket(io, static_cast<uint16_t>(p))) ++n;
  }
  return n;
}

PortRange UsableRange(int lo, int hi) {
  int n = hi - lo + 1;
  if (n <= 0) return {lo, hi, false};
  if (2 * Bindable(lo, hi) >= n) return {lo, hi, false};
  for (int start = kWindowsFrom; start + n - 1 <= kWindowsTo; start += n) {
    if (Bindable(start, start + n - 1) == n) return {start, start + n - 1, true};
  }
  return {lo, hi, false};
}

}  // namespace kelb::turn
