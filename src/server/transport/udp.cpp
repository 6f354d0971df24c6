/*
 * Receives CoT datagrams on one UDP socket and feeds them to the hub through a single relay client
 * that stands for all senders. Open binds the socket on a strand of its own, Start makes the
 * client and spawns the reader, and each datagram then goes through handle to ingestDatagram.
 * Start has to run before handle, which needs the client it makes.
 */
#include "server/transport/udp.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/hub/hub.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server {

namespace net = boost::asio;
using udp = net::ip::udp;

namespace {

// The task holds self, so the socket and counters that the callback uses through the bare pointer
// last until the read loop ends.
net::awaitable<void> readTask(std::shared_ptr<UDPInput> self, udp::socket* s) {
  UDPInput* u = self.get();
  co_await ReadDatagrams(*s,
                         [u](std::string_view data, const udp::endpoint& from) { u->handle(data, from); });
}

}  // namespace

Result<std::shared_ptr<UDPInput>> UDPInput::Open(StreamService& streams, const Config& cfg) {
  auto& io = streams.deps().rt->io();
  auto s = OpenUDP(net::make_strand(io), cfg.bind, cfg.ports.udp);
  if (!s) return std::unexpected(s.error());
  return std::make_shared<UDPInput>(streams, std::move(*s), listenAddress(cfg.bind, cfg.ports.udp));
}

UDPInput::UDPInput(StreamService& streams, udp::socket sock, std::string address)
    : streams_(streams), sock_(std::move(sock)), address_(std::move(address)) {
  // Asks the bound socket for its real port; port_ stays 0 if that fails.
  boost::system::error_code ec;
  auto ep = sock_.local_endpoint(ec);
  if (!ec) port_ = ep.port();
}

UDPInput::~UDPInput() = default;

void UDPInput::Start() {
  const StreamDeps& d = streams_.deps();
  auto cfg = d.config();
  std::vector<std::string> groups(cfg->udpGroups.begin(), cfg->udpGroups.end());
  client_ = streams_.relayClient("udp", "udp", address_, groups);
  // Input only: whatever the hub would route to it has no way out.
  client_->SetFilter([](const Message&) { return false; });
  d.hub->Add(client_);
  const bool anon = client_->Identity()->Anon;
  d.log.Info("udp listening", {{"address", address_}, {"anonymous", anon}});
  if (anon && !cfg->allowAnonymous)
    d.log.Warn("udp input ignores datagrams: anonymous access is off and udpGroups names no group");
  Spawn(*d.rt, sock_.get_executor(), "udp input", d.log, readTask(shared_from_this(), &sock_));
}

void UDPInput::Close() {
  // The reader uses the socket on this executor, so the close is queued there instead of running
  // beside it. client_ is null if Start never ran.
  net::post(sock_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->sock_.close(ec);
    if (self->client_) {
      self->client_->Close();
      self->streams_.deps().hub->Remove(self->client_);
    }
  });
}

void UDPInput::handle(std::string_view data, const udp::endpoint& from) {
  // Relaxed is enough: the count orders no other memory access.
  stats_.datagrams.fetch_add(1, std::memory_order_relaxed);
  ingestDatagram(streams_, client_, {stats_.events, stats_.unreadable, stats_.refused}, data);
}

}  // namespace kelb::server
