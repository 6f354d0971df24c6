// Voice: the UDP receive task (pings, learning which user sends from which
// address), routing one packet to its listeners, and delivering it to one
// user by UDP or inside its TLS connection.
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/runtime/spawn.hpp"
#include "server/voice/impl.hpp"

namespace kelb::server::voice {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;
namespace msg = mumble::msg;

namespace {

struct EndpointHash {
  std::size_t operator()(const udp::endpoint& e) const noexcept {
    std::string_view raw(reinterpret_cast<const char*>(e.data()), e.size());
    return std::hash<std::string_view>{}(raw);
  }
};

// The form the control connection's peer is written in: an IPv4 source on
// the dual-stack socket arrives IPv4-mapped.
std::string plainIP(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool isPing(std::string_view d) {
  return d.size() == 12 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

void putBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

void Server::ListenUDP(udp::socket sock) {
  auto s = std::make_shared<udp::socket>(std::move(sock));
  {
    std::unique_lock ul(impl_->udpMu);
    bool closed;
    {
      std::lock_guard lk(impl_->mu);
      closed = impl_->closed;
    }
    if (closed || impl_->udp) {
      error_code ec;
      s->close(ec);
      return;
    }
    impl_->udp = s;
    impl_->udpOn.store(true);
  }
  auto self = impl_;
  Spawn(self->rt, s->get_executor(), "voice udp", Log,
        [](std::shared_ptr<Impl> self, std::shared_ptr<udp::socket> s, TaskGroup::Token)
            -> net::awaitable<void> { co_await self->receive(std::move(s)); }(self, s, self->wg.Join()));
}

int64_t Server::VoicePackets() const {
  return impl_->voicePackets.load(std::memory_order_relaxed);
}

int64_t Server::VoiceDropped() const {
  return impl_->voiceDropped.load(std::memory_order_relaxed);
}

void Server::Impl::sendDatagram(const udp::endpoint& to, std::string_view data) {
  std::shared_lock lk(udpMu);
  if (!udp || !udp->is_open()) return;
  // Straight to the descriptor: senders on many tasks share the socket with
  // the receive task. A full send buffer drops the datagram, as the network
  // would.
  (void)::sendto(udp->native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                 static_cast<socklen_t>(to.size()));
}

void Server::Impl::sendVoice(User& u, std::string_view packet) {
  auto to = u.udpAddr.load();
  if (to && udpOn.load(std::memory_order_relaxed)) {
    sendDatagram(*to, u.crypt->encrypt(packet));
    return;
  }
  u.send(msg::UDPTunnel, packet);
}

void Server::Impl::voice(const UserPtr& sp, std::string_view packet) {
  if (packet.size() < 2) return;
  const auto h = static_cast<uint8_t>(packet[0]);
  const unsigned type = h >> 5, target = h & 0x1f;
  if (type == 1) {
    sendVoice(*sp, packet);
    return;
  }
  struct Dest {
    UserPtr u;
    uint8_t flag;
  };
  std::vector<Dest> dests;
  {
    std::lock_guard lk(mu);
    // A kicked or replaced user may still have packets on their way.
    if (auto me = users.find(sp->session); me == users.end() || me->second != sp) return;
    if (sp->mute || sp->selfMute) return;
    // One speaker at line rate would have the server encrypt and send every
    // packet to every listener: beyond its share it is not routed at all.
    const auto now = SteadyClock::now();
    if (now - sp->voiceWindow >= std::chrono::seconds(1)) {
      sp->voiceWindow = now;
      sp->voiceBytes = 0;
    }
    if (srv.VoiceBudget > 0 && sp->voiceBytes + static_cast<int64_t>(packet.size()) > srv.VoiceBudget) {
      voiceDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sp->voiceBytes += static_cast<int64_t>(packet.size());
    auto hears = [](const User& u) { return !u.deaf && !u.selfDeaf; };
    if (target == 31) {
      dests.push_back({sp, 0});
    } else if (target >= 1) {
      auto t = sp->targets.find(target);
      if (t != sp->targets.end()) {
        std::unordered_set<const User*> handled{sp.get()};
        for (uint32_t sid : t->second.sessions) {
          auto it = users.find(sid);
          if (it == users.end() || !hears(*it->second) || !handled.insert(it->second.get()).second) continue;
          dests.push_back({it->second, 2});
        }
        std::set<uint32_t> set;
        for (uint32_t cid : t->second.channels) {
          auto c = channels.find(cid);
          if (c == channels.end() || !canEnter(*sp, c->second)) continue;
          if (!t->second.children) {
            set.insert(cid);
            continue;
          }
          std::set<uint32_t> tree;
          channelTree(cid, tree);
          for (uint32_t sub : tree)
            if (auto sc = channels.find(sub); sc != channels.end() && canEnter(*sp, sc->second))
              set.insert(sub);
        }
        if (!set.empty()) {
          for (auto& [sid, u] : users) {
            if (!set.contains(u->channel) || !hears(*u) || !handled.insert(u.get()).second) continue;
            dests.push_back({u, 1});
          }
        }
      }
    } else if (auto c = channels.find(sp->channel); c != channels.end() && canEnter(*sp, c->second)) {
      const uint32_t here = sp->channel;
      for (auto& [sid, u] : users) {
        if (u == sp || !hears(*u)) continue;
        if (u->channel == here || u->listening.contains(here)) dests.push_back({u, 0});
      }
    }
  }
  if (dests.empty()) return;
  voicePackets.fetch_add(1, std::memory_order_relaxed);
  // At most three forms of the outgoing packet, one per flag.
  std::array<std::string, 3> out;
  for (const Dest& d : dests) {
    std::string& o = out[d.flag];
    if (o.empty()) {
      o.reserve(packet.size() + 9);
      o.push_back(static_cast<char>((h & 0xe0) | d.flag));
      mumble::appendVarint(o, sp->session);
      o.append(packet.substr(1));
    }
    sendVoice(*d.u, o);
  }
}

net::awaitable<void> Server::Impl::receive(std::shared_ptr<udp::socket> sock) {
  auto self = shared_from_this();
  std::array<char, kDatagramMax + 1> buf;
  std::unordered_map<udp::endpoint, UserPtr, EndpointHash> bound;
  auto purgeAt = SteadyClock::now();
  std::optional<SteadyClock::time_point> warnedAt;
  net::steady_timer pause(sock->get_executor());
  udp::endpoint from;
  for (;;) {
    auto [ec, n] =
        co_await sock->async_receive_from(net::buffer(buf), from, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || !sock->is_open())
        co_return;
      // A lasting socket error must not spin a core.
      const auto now = SteadyClock::now();
      if (!warnedAt || now - *warnedAt >= std::chrono::minutes(1)) {
        warnedAt = now;
        srv.Log.Warn("voice UDP read failed", {{"err", ec.message()}});
      }
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    if (n > kDatagramMax) continue;
    const std::string_view d(buf.data(), n);
    if (isPing(d)) {
      uint32_t count;
      {
        std::lock_guard lk(mu);
        count = static_cast<uint32_t>(users.size());
      }
      char reply[24] = {0, 1, 4, 0};
      std::memcpy(reply + 4, d.data() + 4, 8);
      putBE32(reply + 12, count);
      putBE32(reply + 16, static_cast<uint32_t>(srv.MaxUsers));
      putBE32(reply + 20, static_cast<uint32_t>(kBandwidth));
      sendDatagram(from, std::string_view(reply, sizeof reply));
      continue;
    }
    // Nothing shorter than the nonce and tag can be a voice datagram.
    if (n < 4) continue;
    const auto now = SteadyClock::now();
    if (now - purgeAt > std::chrono::seconds(60)) {
      std::erase_if(bound, [](const auto& e) { return e.second->gone.load(); });
      purgeAt = now;
    }
    UserPtr who;
    Result<std::string> plain = Fail(mumble::ErrDecrypt);
    if (auto it = bound.find(from); it != bound.end()) {
      plain = it->second->crypt->decrypt(d);
      if (plain) {
        who = it->second;
      } else {
        // The address may have passed to another client (the same NAT
        // mapping, later): once it is not its user's present one, it is
        // searched again.
        auto cur = it->second->udpAddr.load();
        if (!it->second->gone.load() && cur && *cur == from) continue;
        bound.erase(it);
      }
    }
    if (!who) {
      const std::string ip = plainIP(from.address());
      std::vector<UserPtr> candidates;
      {
        std::lock_guard lk(mu);
        for (auto& [sid, u] : users)
          if (u->crypt && u->ip == ip) candidates.push_back(u);
      }
      for (auto& u : candidates) {
        plain = u->crypt->decrypt(d);
        if (plain) {
          who = u;
          break;
        }
      }
      if (!who) continue;
      auto old = who->udpAddr.exchange(std::make_shared<const udp::endpoint>(from));
      if (old) {
        if (auto o = bound.find(*old); o != bound.end() && o->second == who) bound.erase(o);
      }
      bound[from] = who;
    }
    if (!plain->empty()) voice(who, *plain);
  }
}

}  // namespace kelb::server::voice
