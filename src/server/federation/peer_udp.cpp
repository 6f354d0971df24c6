// CoT datagrams to another server: send only, one datagram per message,
// XML with this server's flow tag or, with protocol "protobuf", the TAK
// protocol mesh form.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "server/federation/peer_link.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::size_t kUDPBatch = 64;
constexpr std::size_t kMaxDatagram = 65000;

// Only this word selects the TAK form, in upper or lower case and with blanks around it: "
// Protobuf " does, "proto" fails on its length, and an empty protocol means XML. The cast matters
// where char is signed, as tolower is undefined for negative values other than EOF.
bool protobufMode(std::string_view protocol) {
  protocol = utf8::TrimSpace(protocol);
  static constexpr std::string_view kWord = "protobuf";
  if (protocol.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(protocol[i])) != kWord[i]) return false;
  }
  return true;
}

}  // namespace

net::awaitable<Status> PeerManager::connectUDP(PeerLinkPtr l, PeerTarget target) {
  if (target.port.empty()) co_return Fail("invalid peer URL: a UDP link needs a port");
  auto ex = co_await net::this_coro::executor;
  udp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(target.host, target.port, net::as_tuple(net::use_awaitable));
  if (rec) co_return Failf("resolve {}: {}", target.address(), rec.message());
  if (results.empty()) co_return Failf("resolve {}: no address", target.address());
  // Only the first address is used: connecting a UDP socket sends nothing, so it cannot tell which
  // address answers. It does let the system report refusals on later sends.
  udp::endpoint ep = results.begin()->endpoint();
  auto sock = std::make_shared<udp::socket>(ex);
  error_code ec;
  sock->open(ep.protocol(), ec);
  if (!ec) sock->connect(ep, ec);
  if (ec) co_return Failf("udp {}: {}", target.address(), ec.message());

  auto a = std::make_shared<LinkAttempt>(ex);
  // The socket knows nothing of the attempt, so holding it strongly here makes no cycle.
  a->closeConn = [sock] {
    error_code ignored;
    sock->close(ignored);
  };
  JoinedClient joined(*this, l, a);
  std::string remote = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                            : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  if (auto st = joined.Join(std::move(remote)); !st) co_return st;
  l->set("sending", "");
  const bool proto = protobufMode(l->cfg.protocol);
  Hub& hub = *d_.hub;
  std::vector<MessagePtr> batch;
  std::string buf;
  // No tasks are spawned: this loop is the whole link, without pings, presence or a reader. As
  // nothing falls due at a set time, it sleeps until its timer is cancelled.
  while (!a->first) {
    if (a->client->IsClosed()) {
      a->fail(Error("link closed"));
      break;
    }
    batch.clear();
    const std::size_t n = a->client->Out().Drain(batch, kUDPBatch);
    if (n == 0) {
      if (!a->woken) {
        a->wake.expires_at(net::steady_timer::time_point::max());
        co_await a->wake.async_wait(net::as_tuple(net::use_awaitable));
      }
      a->woken = false;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const MessagePtr& msg = batch[i];
      // Messages skipped here count neither as sent nor as dropped.
      if (msg->ForceXML || msg->SwitchProto) continue;
      buf.clear();
      if (proto) {
        buf.append("\xBF\x01\xBF", 3);
        buf.append(msg->Proto());
      } else {
        appendOutbound(buf, msg);
      }
      // The three leading bytes count too: Proto output of 64997 bytes still goes, 64998 bytes are
      // dropped. Only that message is lost, and it is counted in drops.
      if (buf.size() > kMaxDatagram) {
        a->client->drops.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // A refused datagram (reported on a connected socket) is not sent and
      // not counted; the link goes on.
      auto [sec, sent] = co_await sock->async_send(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (!sec && sent == buf.size()) {
        a->client->Sent();
        hub.Bytes.fetch_add(sent, std::memory_order_relaxed);
      }
    }
  }
  // The loop ends only once first is set, seen by its own test or left by the fail before the
  // break, so it can be read here.
  co_return std::unexpected(*a->first);
}

}  // namespace kelb::server
