/*
 * Joins multicast groups, feeds what arrives to a relay client and, when sending is on, writes
 * that client's queued messages to the groups. Start builds the object and calls open, which sets
 * up groups, interfaces, sockets and client in that order before it spawns the tasks. One read
 * task per receiving socket calls handle, and a single writer task drains the client's queue. The
 * tasks, wake and Close share one strand, which is why woken_ and closed_ need no lock. Each task
 * holds a shared pointer to the mesh, so the mesh lives until its tasks end.
 */
#include "server/transport/mesh.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/multicast.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/stream_service.hpp"
#include "takproto/frame.hpp"

namespace kelb::server {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

namespace {

// The largest payload of one UDP datagram.
constexpr std::size_t kMaxPayload = 65507;
// The most messages taken from the client's queue at once; closed_ is still checked before each of
// them.
constexpr std::size_t kMeshWriteBatch = 64;

net::ip::address plain(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

// Tells the mesh that its client's queue has something. The pointer is weak because the mesh owns
// the client and the client's queue is given this sink; a shared one would close the circle and
// keep all three alive.
class MeshWaker final : public QueueSink {
 public:
  explicit MeshWaker(std::weak_ptr<Mesh> m) : m_(std::move(m)) {}
  void Wake() noexcept override {
    if (auto m = m_.lock()) m->wake();
  }

 private:
  std::weak_ptr<Mesh> m_;
};

// self stays in the coroutine's frame for as long as the reading lasts. That keeps valid both the
// raw pointer in the callback and s, which points into recv_.
net::awaitable<void> readTask(std::shared_ptr<Mesh> self, udp::socket* s) {
  Mesh* m = self.get();
  co_await ReadDatagrams(*s,
                         [m](std::string_view data, const udp::endpoint& from) { m->handle(data, from); });
}

}  // namespace

std::optional<udp::endpoint> ParseMeshGroup(std::string_view text) {
  text = ascii::TrimBlanks(text);
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // In "[ff02::1]:6969" the bracket closes at 8, so a colon must stand at 9 and the port starts
    // at 10.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address without brackets is refused, since in "ff02::1:6969" the last part could
    // belong to the address.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // At most five digits and nothing else, so stoul below can neither throw nor see a sign. 99999
  // gets past this and is refused by the range check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long p = std::stoul(std::string(port));
  if (p == 0 || p > 65535) return std::nullopt;
  error_code ec;
  auto a = net::ip::make_address(std::string(host), ec);
  // Names are not looked up; only a literal multicast address passes.
  if (ec || !a.is_multicast()) return std::nullopt;
  return udp::endpoint(a, static_cast<uint16_t>(p));
}

// wakeTimer_ is built from ex_, so ex_ must stay declared before it in the class.
Mesh::Mesh(StreamService& streams)
    : streams_(streams), ex_(net::make_strand(streams.deps().rt->io())), wakeTimer_(ex_) {}

Mesh::~Mesh() = default;

// Two steps, because open uses shared_from_this, which works only once a shared pointer owns the
// object. If open fails, Close still releases the sockets opened so far.
Result<std::shared_ptr<Mesh>> Mesh::Start(StreamService& streams, const MeshConfig& cfg) {
  auto m = std::make_shared<Mesh>(streams);
  if (auto st = m->open(cfg); !st) {
    m->Close();
    return std::unexpected(st.error());
  }
  return m;
}

Status Mesh::open(const MeshConfig& cfg) {
  const StreamDeps& d = streams_.deps();
  const Logger& log = d.log;
  cfg_ = cfg;
  // Zero or less becomes one hop, which keeps the datagrams on the local network.
  if (cfg_.ttl <= 0) cfg_.ttl = 1;
  for (const auto& g : cfg.groups) {
    auto ep = ParseMeshGroup(g);
    if (!ep) {
      log.Warn("ignoring invalid mesh group", {{"group", g}});
      continue;
    }
    // A group listed twice would otherwise get two receiving sockets and every outgoing message
    // twice.
    if (std::find(groups_.begin(), groups_.end(), *ep) == groups_.end()) groups_.push_back(*ep);
  }
  // Not a failure: the mesh stays idle, with no sockets, no tasks and a null client().
  if (groups_.empty()) {
    log.Info("mesh has no groups to join");
    return Ok();
  }

  // The interfaces that can take multicast; none chosen means the system's
  // default for each group.
  std::vector<Iface> all;
  ifaddrs* list = nullptr;
  // If the list cannot be had, all stays empty and the groups are joined on the system's default
  // interface.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      int fam = i->ifa_addr->sa_family;
      if (fam == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        // Recorded even for interfaces that are down or cannot multicast, since isOwn needs the
        // machine's addresses and not only the chosen ones. ntohl is there because address_v4
        // takes a number in host order.
        ownAddrs_.push_back(net::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        // There is one entry per IPv4 address, so an interface with two of them appears twice in
        // the list; ifaceNames_ still gets its name once.
        if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST)) {
          Iface f;
          f.name = i->ifa_name;
          f.index = ::if_nametoindex(i->ifa_name);
          f.addr = net::ip::address_v4(ntohl(sin->sin_addr.s_addr));
          all.push_back(std::move(f));
        }
      } else if (fam == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        net::ip::address_v6::bytes_type b;
        std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
        ownAddrs_.push_back(net::ip::address_v6(b));
      }
    }
    ::freeifaddrs(list);
  }
  ownAddrs_.push_back(net::ip::address_v4::loopback());
  std::vector<Iface> chosen;
  if (!cfg.interface.empty()) {
    std::string want(ascii::TrimBlanks(cfg.interface));
    for (const auto& f : all) {
      // The setting may be an interface name or its IPv4 address, compared as text.
      if (f.name == want || f.addr.to_string() == want) chosen.push_back(f);
    }
    if (chosen.empty())
      log.Warn("mesh interface not found; using the default", {{"interface", cfg.interface}});
  } else {
    chosen = all;
  }
  for (const auto& f : chosen) {
    if (std::find(ifaceNames_.begin(), ifaceNames_.end(), f.name) == ifaceNames_.end())
      ifaceNames_.push_back(f.name);
  }
  // A label for the log and Interfaces() only; the joins below go by chosen, which is still empty.
  if (ifaceNames_.empty()) ifaceNames_.push_back("default");

  std::string firstErr;
  for (const auto& g : groups_) {
    auto s = std::make_unique<udp::socket>(ex_);
    error_code ec;
    s->open(g.protocol(), ec);
    // Lets other programs on this machine that also set it listen on the same group and port.
    if (!ec) s->set_option(net::socket_base::reuse_address(true), ec);
    // Bound to the group itself: the socket sees that group's traffic only.
    if (!ec) s->bind(g, ec);
    if (ec) {
      log.Warn("mesh group unavailable", {{"group", endpointText(g)}, {"err", ec.message()}});
      if (firstErr.empty()) firstErr = ec.message();
      continue;
    }
    int joined = 0;
    error_code jec;
    if (chosen.empty()) {
      jec = JoinMulticast(*s, g.address(), nullptr);
      if (!jec) ++joined;
    } else {
      // One interface that joins is enough to keep the socket. With three interfaces and two
      // failures joined is 1, and the error in jec goes unreported.
      for (const auto& f : chosen) {
        error_code one = JoinMulticast(*s, g.address(), &f);
        if (one)
          jec = one;
        else
          ++joined;
      }
    }
    if (joined == 0) {
      log.Warn("mesh group could not be joined", {{"group", endpointText(g)}, {"err", jec.message()}});
      if (firstErr.empty()) firstErr = jec.message();
      continue;
    }
    s->non_blocking(true, ec);
    recv_.push_back(std::move(s));
  }
  if (recv_.empty()) return Failf("mesh: no group could be joined: {}", firstErr);

  if (cfg_.send) {
    // Opens one sending socket, on interface f or on the system's default when f is null. A
    // failure is logged and costs only this socket; the mesh carries on with the rest.
    auto sender = [&](const udp::endpoint& local, const Iface* f) {
      auto s = std::make_unique<udp::socket>(ex_);
      error_code ec;
      s->open(local.protocol(), ec);
      // Port 0 in local makes the kernel pick a free port, which is recorded below for isOwn.
      if (!ec) s->bind(local, ec);
      if (!ec) s->set_option(net::ip::multicast::hops(static_cast<int>(cfg_.ttl)), ec);
      // Lets other programs on this machine hear what is sent. The copies that reach this mesh are
      // dropped in handle.
      if (!ec) s->set_option(net::ip::multicast::enable_loopback(true), ec);
      if (!ec && f) {
        // IPv4 names the outgoing interface by its address, IPv6 by its index.
        if (local.address().is_v4()) {
          s->set_option(net::ip::multicast::outbound_interface(f->addr), ec);
        } else {
          s->set_option(net::ip::multicast::outbound_interface(f->index), ec);
        }
      }
      if (ec) {
        log.Warn("mesh sender unavailable", {{"interface", f ? f->name : "default"}, {"err", ec.message()}});
        return;
      }
      ownPorts_.push_back(s->local_endpoint(ec).port());
      send_.push_back(std::move(s));
    };
    bool v4 = false, v6 = false;
    // Senders are opened only for address families that some group uses.
    for (const auto& g : groups_) (g.address().is_v4() ? v4 : v6) = true;
    if (v4) {
      if (chosen.empty()) {
        sender(udp::endpoint(udp::v4(), 0), nullptr);
      } else {
        for (const auto& f : chosen) sender(udp::endpoint(f.addr, 0), &f);
      }
    }
    // IPv6 gets a single sender, on the first chosen interface, while IPv4 gets one for each
    // chosen address.
    if (v6) sender(udp::endpoint(udp::v6(), 0), chosen.empty() ? nullptr : &chosen.front());
  }

  std::string remote;
  for (const auto& g : groups_) {
    if (!remote.empty()) remote += ",";
    remote += endpointText(g);
  }
  std::vector<std::string> filterGroups(cfg.filterGroups.begin(), cfg.filterGroups.end());
  client_ = streams_.relayClient("mesh", "mesh", remote, filterGroups);
  // Done before the client enters the hub. A mesh that only receives has no writer to drain the
  // queue, so its filter turns every message away.
  if (cfg_.send) {
    client_->Out().SetSink(std::make_shared<MeshWaker>(weak_from_this()));
  } else {
    client_->SetFilter([](const Message&) { return false; });
  }
  d.hub->Add(client_);
  // The tasks start last because handle needs client_ and the own ports and addresses. They may
  // already run on other threads, so from here on those members are only read.
  for (auto& s : recv_) Spawn(*d.rt, ex_, "mesh input", log, readTask(shared_from_this(), s.get()));
  if (cfg_.send) Spawn(*d.rt, ex_, "mesh output", log, writer(shared_from_this()));
  std::string ifaces;
  for (const auto& n : ifaceNames_) ifaces += (ifaces.empty() ? "" : ",") + n;
  log.Info("mesh joined", {{"groups", remote},
                           {"interface", ifaces},
                           {"send", cfg_.send},
                           {"ttl", cfg_.ttl},
                           {"protobuf", cfg_.protobuf}});
  if (client_->Identity()->Anon && !d.config()->allowAnonymous)
    log.Warn("mesh input ignores datagrams: anonymous access is off and mesh.filterGroups names no group");
  return Ok();
}

// The flag is needed besides the cancel: cancelling does nothing while the writer is busy sending,
// and the flag then makes it look at the queue again before it sleeps.
void Mesh::wake() {
  net::post(ex_, [self = shared_from_this()] {
    self->woken_ = true;
    self->wakeTimer_.cancel();
  });
}

// Returns before anything is closed. The work runs as one handler on the strand, so no task sees a
// half-closed mesh. The client is null when open failed early or found no groups.
void Mesh::Close() {
  net::post(ex_, [self = shared_from_this()] {
    self->closed_ = true;
    error_code ec;
    for (auto& s : self->recv_) s->close(ec);
    for (auto& s : self->send_) s->close(ec);
    self->wakeTimer_.cancel();
    if (self->client_) {
      self->client_->Close();
      self->streams_.deps().hub->Remove(self->client_);
    }
  });
}

// Both must match: another program on this machine shares the address but not the port, and
// another machine may happen to use the same port.
bool Mesh::isOwn(const udp::endpoint& from) const {
  if (std::find(ownPorts_.begin(), ownPorts_.end(), from.port()) == ownPorts_.end()) return false;
  auto a = plain(from.address());
  return std::find(ownAddrs_.begin(), ownAddrs_.end(), a) != ownAddrs_.end();
}

void Mesh::handle(std::string_view data, const udp::endpoint& from) {
  stats_.datagrams.fetch_add(1, std::memory_order_relaxed);
  // What this server sent into a group comes back through the loop.
  if (isOwn(from)) {
    stats_.own.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ingestDatagram(streams_, client_, {stats_.events, stats_.unreadable, stats_.refused}, data);
}

// self is not used in the body; it keeps the mesh alive while the coroutine is suspended.
net::awaitable<void> Mesh::writer(std::shared_ptr<Mesh> self) {
  std::vector<MessagePtr> batch;
  std::string frame;
  while (!closed_) {
    batch.clear();
    std::size_t n = client_->Out().Drain(batch, kMeshWriteBatch);
    if (n == 0) {
      if (client_->IsClosed()) break;
      // If a wake ran during the last sends, woken_ is already true: the wait is skipped, the flag
      // cleared and the queue drained once more. A wake posted after this test can only run once
      // the wait has begun, and then cancels it.
      if (!woken_) {
        // This time is never reached, so only a cancel from wake or Close ends the wait.
        wakeTimer_.expires_at(net::steady_timer::time_point::max());
        co_await wakeTimer_.async_wait(net::as_tuple(net::use_awaitable));
      }
      woken_ = false;
      continue;
    }
    for (std::size_t i = 0; i < n && !closed_; ++i) {
      const Message& m = *batch[i];
      std::string_view bytes;
      if (cfg_.protobuf) {
        // frame is declared outside the loop because bytes refers to it across the sends below. In
        // the XML case the message in batch keeps the text alive.
        frame = takproto::MeshFrame(m.Proto());
        bytes = frame;
      } else {
        bytes = m.XML();
      }
      // A payload of 65507 bytes is still sent; one of 65508 is counted and skipped, since it
      // cannot go out as a single datagram.
      if (bytes.size() > kMaxPayload) {
        stats_.tooLarge.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      for (const auto& g : groups_) {
        // Each sender of the group's address family sends its own copy: two IPv4 groups and three
        // IPv4 senders make six sends, each counted as sent or failed.
        for (auto& s : send_) {
          error_code pec;
          if (s->local_endpoint(pec).protocol() != g.protocol()) continue;
          auto [ec, sent] = co_await s->async_send_to(net::buffer(bytes.data(), bytes.size()), g,
                                                      net::as_tuple(net::use_awaitable));
          if (ec)
            stats_.sendFailed.fetch_add(1, std::memory_order_relaxed);
          else
            stats_.sent.fetch_add(1, std::memory_order_relaxed);
        }
      }
      // Called once per message after its last send, whatever the number of copies and even if
      // some failed.
      client_->Sent();
    }
  }
}

}  // namespace kelb::server
