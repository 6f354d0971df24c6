/*
 * Opens a UDP socket, drains it in batches and turns each datagram into events for the relay.
 * OpenUDP tries its candidate addresses in order and returns the first socket that binds.
 * ReadDatagrams waits until such a socket is readable, then calls its callback directly for each
 * datagram, with a view into a buffer that the next batch overwrites. ingestDatagram checks access
 * before it decodes anything, then routes the events one by one. The reader holds the socket by
 * reference, so the socket must outlive the coroutine.
 */
#include "server/transport/datagram.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/frame/config.hpp"
#include "server/hub/client.hpp"
#include "server/identity/identity.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

namespace {

// One more than the 16-bit length field of UDP can express, so a slot holds any datagram whole. A
// batch of 16 slots takes 1 MiB.
constexpr std::size_t kDatagramMax = 65536;
// Batches handled before the reader lets other work of its thread run.
constexpr int kBatchesPerTurn = 16;
// Room in the kernel for a burst while a batch is being handled.
constexpr int kReceiveBuffer = 4 << 20;

// Keeps the errno value but moves it to the generic category, which is what portError compares
// with std::errc::address_in_use.
std::error_code stdError(const error_code& ec) {
  return std::error_code(ec.value(), std::generic_category());
}

}  // namespace

std::string endpointText(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<udp::socket> OpenUDP(const net::any_io_executor& ex, std::string_view host, int64_t port) {
  std::string address = listenAddress(host, port);
  // Checked before the casts to uint16_t below: 65536 would wrap to 0, which asks the kernel for
  // any free port.
  if (port < 0 || port > 65535)
    return std::unexpected(Error(fmt::format("cannot listen on {}/udp: bad port", address)));
  std::vector<udp::endpoint> eps;
  error_code ec;
  // The IPv6 wildcard comes first because one such socket can also take IPv4; the IPv4 form is
  // only reached when that one cannot be opened or bound.
  if (host.empty()) {
    eps.emplace_back(udp::v6(), static_cast<uint16_t>(port));
    eps.emplace_back(udp::v4(), static_cast<uint16_t>(port));
  } else {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto a = net::ip::make_address(h, ec);
    if (ec) {
      // Not an address literal, so it is looked up as a name. This lookup blocks the calling
      // thread.
      udp::resolver r(ex);
      auto res =
          r.resolve(h, std::to_string(port), udp::resolver::passive | udp::resolver::numeric_service, ec);
      if (ec) return std::unexpected(portError("udp", address, stdError(ec)));
      for (const auto& e : res) eps.push_back(e.endpoint());
    } else {
      eps.emplace_back(a, static_cast<uint16_t>(port));
    }
  }
  std::error_code last;
  for (const auto& ep : eps) {
    udp::socket s(ex);
    s.open(ep.protocol(), ec);
    if (ec) {
      last = stdError(ec);
      continue;  // no IPv6 here: the next form
    }
    // Has to be set before bind. An error from this option or the next is overwritten by bind, so
    // neither stops the socket from opening.
    if (host.empty() && ep.address().is_v6()) s.set_option(net::ip::v6_only(false), ec);
    s.set_option(net::socket_base::receive_buffer_size(kReceiveBuffer), ec);
    s.bind(ep, ec);
    if (ec) {
      last = stdError(ec);
      // A taken port ends the search, so this error is the one reported and no later candidate is
      // opened in its place.
      if (ec == boost::system::errc::address_in_use) break;
      continue;
    }
    s.non_blocking(true, ec);
    return s;
  }
  return std::unexpected(portError("udp", address, last));
}

net::awaitable<void> ReadDatagrams(udp::socket& s, DatagramFn fn, int batch) {
  // The arrays below have kDatagramBatch entries, so a batch of 0 becomes 1 and one of 100 becomes
  // 16.
  batch = std::clamp(batch, 1, kDatagramBatch);
  std::vector<char> buf(static_cast<std::size_t>(batch) * kDatagramMax);
  mmsghdr msgs[kDatagramBatch];
  iovec iov[kDatagramBatch];
  sockaddr_storage from[kDatagramBatch];
  for (;;) {
    auto [ec] = co_await s.async_wait(udp::socket::wait_read, net::as_tuple(net::use_awaitable));
    if (ec || !s.is_open()) co_return;
    const int fd = s.native_handle();
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
      // recvmmsg writes the address length and flags back into the headers, so they are set up
      // afresh for every batch.
      std::memset(msgs, 0, sizeof msgs);
      for (int i = 0; i < batch; ++i) {
        iov[i].iov_base = buf.data() + static_cast<std::size_t>(i) * kDatagramMax;
        iov[i].iov_len = kDatagramMax;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      }
      int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EBADF || errno == ENOTSOCK) co_return;
        // EAGAIN: all read; anything else was an error the read consumed.
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        udp::endpoint ep;
        std::size_t len = msgs[i].msg_hdr.msg_namelen;
        if (len > ep.capacity()) continue;
        // The kernel's raw socket address becomes the endpoint; resize then records its length,
        // which the capacity check above has bounded.
        std::memcpy(ep.data(), &from[i], len);
        ep.resize(len);
        fn(std::string_view(static_cast<const char*>(iov[i].iov_base), msgs[i].msg_len), ep);
      }
      // Fewer than asked for, say 5 of 16, means the queue was drained, so the loop goes back to
      // waiting. The callback may also have closed the socket, after which fd must not be used
      // again.
      if (n < batch || !s.is_open()) break;
    }
  }
}

// The counts struct is passed by value but holds references, so the increments reach the caller's
// counters. An empty datagram yields no events and is not counted as unreadable.
void ingestDatagram(StreamService& streams, const std::shared_ptr<Client>& c, DatagramCounts n,
                    std::string_view data) {
  // CoT without a user only while anonymous access is on; configured groups
  // make the input's traffic the operator's own choice.
  if (c->Identity()->Anon && !streams.deps().config()->allowAnonymous) {
    n.refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::vector<cot::Event> evs = decodeDatagram(data);
  if (evs.empty()) {
    if (!data.empty()) n.unreadable.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (auto& ev : evs) {
    c->touch();
    n.events.fetch_add(1, std::memory_order_relaxed);
    streams.ingestRelay(c, std::move(ev), {});
  }
}

}  // namespace kelb::server
