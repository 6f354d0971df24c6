// What the relay tests share: a clock the test moves, a relay on 127.0.0.1
// with a range of free relay ports, and a raw-socket TURN client that builds
// its requests byte by byte and waits for answers with generous limits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/proc.hpp"
#include "server/frame/log.hpp"
#include "server/frame/log_buffer.hpp"
#include "turn/auth.hpp"
#include "turn/relay.hpp"
#include "turn/stun.hpp"

namespace kelb::turn::test {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

inline constexpr std::string_view kSecret = "test-secret";

// Whole seconds only, so that the Unix second the relay reads is the one
// the test writes into user names.
class TestClock {
 public:
  TestClock() { set(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())); }
  Time now() const { return Time(std::chrono::nanoseconds(ns_.load())); }
  void set(Time t) {
    ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }
  void advance(std::chrono::seconds d) { set(now() + d); }
  int64_t unix() const { return std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

// Polls cond every 10 ms for up to limit.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A port range of n ports that all opened a moment ago, each claimed across
// the suite's processes (kelb::testing::ClaimPort) so that no other test's
// server is handed one of them, and below the kernel's ephemeral ports so
// that outgoing sockets of other programs do not take them; different for
// every call.
inline std::pair<int, int> freeRange(int n) {
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int lo = std::uniform_int_distribution<int>(kelb::testing::kClaimLow, kelb::testing::kClaimHigh - n)(rng);
    bool claimed = true;
    for (int p = lo; p < lo + n && claimed; ++p) claimed = kelb::testing::ClaimPort(p);
    if (claimed && Bindable(lo, lo + n - 1) == n) return {lo, lo + n - 1};
  }
  return {0, -1};
}

// A UDP socket on 127.0.0.1 (or bound to a given port on every address).
class UDP {
 public:
  UDP() : UDP("127.0.0.1", 0) {}
  UDP(const char* host, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    ep_ = ip::udp::endpoint(ip::make_address_v4(host), ntohs(a.sin_port));
  }
  ~UDP() { ::close(fd_); }
  UDP(const UDP&) = delete;
  UDP& operator=(const UDP&) = delete;

  bool ok() const { return ok_; }
  const ip::udp::endpoint& ep() const { return ep_; }
  int fd() const { return fd_; }

  void send(std::string_view bytes, const ip::udp::endpoint& to) const {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // The next datagram within limit.
  std::optional<std::string> recv(std::chrono::milliseconds limit = 5s,
                                  ip::udp::endpoint* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    sockaddr_storage src{};
    socklen_t n = sizeof src;
    ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &n);
    if (got < 0) return std::nullopt;
    if (from != nullptr) {
      std::memcpy(from->data(), &src, n);
      from->resize(n);
    }
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }
  // Nothing arrives for a while. Only ever used to show that something was
  // dropped: a slow machine can make it pass wrongly, never fail wrongly.
  bool quiet(std::chrono::milliseconds d = 300ms) const { return !recv(d).has_value(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  ip::udp::endpoint ep_;
};

// A received STUN message, parsed over bytes it owns.
struct Reply {
  std::string bytes;
  message m;
  explicit Reply(std::string b) : bytes(std::move(b)) {
    auto r = parse(bytes);
    if (r) m = std::move(*r);
    ok = r.has_value();
  }
  Reply(const Reply&) = delete;
  bool ok = false;

  int code() const {
    auto v = m.get(AttrErrorCode);
    if (!v || v->size() < 4) return 0;
    return static_cast<uint8_t>((*v)[2]) * 100 + static_cast<uint8_t>((*v)[3]);
  }
  std::string reason() const {
    auto v = m.get(AttrErrorCode);
    return v && v->size() >= 4 ? std::string(v->substr(4)) : std::string();
  }
  std::vector<uint16_t> types() const {
    std::vector<uint16_t> t;
    for (const auto& a : m.attrs) t.push_back(a.typ);
    return t;
  }
  std::optional<uint32_t> lifetime() const {
    auto v = m.get(AttrLifetime);
    if (!v || v->size() != 4) return std::nullopt;
    return be32(v->data());
  }
  std::optional<ip::udp::endpoint> addr(uint16_t type) const {
    auto v = m.get(type);
    if (!v) return std::nullopt;
    auto e = parseXorAddr(*v, m.txid);
    if (!e) return std::nullopt;
    return *e;
  }
};

inline TxID newTx() {
  static std::mt19937 rng(std::random_device{}());
  TxID t;
  for (auto& b : t) b = static_cast<uint8_t>(rng());
  return t;
}

inline std::string u32(uint32_t v) {
  std::string s(4, '\0');
  putBE32(s.data(), v);
  return s;
}
inline std::string u16(uint16_t v) {
  std::string s(2, '\0');
  putBE16(s.data(), v);
  return s;
}
inline ip::udp::endpoint ep(const char* host, int port) {
  return ip::udp::endpoint(ip::make_address(host), static_cast<uint16_t>(port));
}

struct Attr {
  uint16_t type;
  std::string value;
};

// A TURN client over a raw socket: sign-in details, the nonce the relay last
// gave, and requests built attribute by attribute.
class Client {
 public:
  Client(ip::udp::endpoint relay, Login login) : relay_(std::move(relay)), login_(std::move(login)) {}

  UDP sock;
  Login login_;
  std::string nonce;
  std::string realm = "kelb-tak";

  std::string key() const { return longTermKey(login_.Username, realm, login_.Password); }

  // A request with USERNAME, REALM, NONCE and MESSAGE-INTEGRITY after attrs,
  // then extra (unsigned) attributes, then FINGERPRINT.
  std::string build(uint16_t method, const std::vector<Attr>& attrs, const TxID& tx, bool sign = true,
                    const std::vector<Attr>& extra = {}) const {
    builder b(msgType(method, ClassRequest), tx);
    for (const auto& a : attrs) b.add(a.type, a.value);
    if (sign) {
      b.add(AttrUsername, login_.Username);
      b.add(AttrRealm, realm);
      b.add(AttrNonce, nonce);
      b.integrity(key());
    }
    for (const auto& a : extra) b.add(a.type, a.value);
    return b.fingerprint();
  }

  // Sends and waits for the answer of that transaction (others are skipped).
  std::unique_ptr<Reply> roundTrip(std::string_view bytes, const TxID& tx) {
    sock.send(bytes, relay_);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      auto d = sock.recv(1s);
      if (!d) continue;
      auto r = std::make_unique<Reply>(std::move(*d));
      if (!r->ok || r->m.txid != tx) continue;
      if (auto n = r->m.get(AttrNonce)) nonce = std::string(*n);
      return r;
    }
    return nullptr;
  }

  std::unique_ptr<Reply> request(uint16_t method, const std::vector<Attr>& attrs, bool sign = true,
                                 const std::vector<Attr>& extra = {}) {
    TxID tx = newTx();
    return roundTrip(build(method, attrs, tx, sign, extra), tx);
  }

  // Gets a nonce, then allocates; the success or the failure.
  std::unique_ptr<Reply> allocate(std::vector<Attr> attrs = {
                                      {AttrRequestedTransport, std::string("\x11\0\0\0", 4)}}) {
    if (nonce.empty()) request(MethodAllocate, attrs, false);
    auto r = request(MethodAllocate, attrs);
    if (r && r->m.klass == ClassSuccess) relayed = *r->addr(AttrXorRelayedAddress);
    return r;
  }

  std::unique_ptr<Reply> permit(const std::vector<ip::udp::endpoint>& peers) {
    std::vector<Attr> a;
    TxID tx = newTx();
    for (const auto& p : peers) a.push_back({AttrXorPeerAddress, xorAddr(p, tx)});
    return roundTrip(build(MethodCreatePermission, a, tx), tx);
  }

  std::unique_ptr<Reply> bind(uint16_t channel, const ip::udp::endpoint& peer) {
    TxID tx = newTx();
    return roundTrip(build(MethodChannelBind,
                           {{AttrChannelNumber, u16(channel) + std::string(2, '\0')},
                            {AttrXorPeerAddress, xorAddr(peer, tx)}},
                           tx),
                     tx);
  }

  std::unique_ptr<Reply> refresh(std::optional<uint32_t> life) {
    std::vector<Attr> a;
    if (life) a.push_back({AttrLifetime, u32(*life)});
    return request(MethodRefresh, a);
  }

  void sendIndication(const ip::udp::endpoint& peer, std::string_view data) {
    TxID tx = newTx();
    builder b(msgType(MethodSend, ClassIndication), tx);
    b.add(AttrXorPeerAddress, xorAddr(peer, tx));
    b.add(AttrData, data);
    sock.send(b.fingerprint(), relay_);
  }

  void channelData(uint16_t channel, std::string_view data) {
    std::string d = u16(channel) + u16(static_cast<uint16_t>(data.size()));
    d += data;
    sock.send(d, relay_);
  }

  const ip::udp::endpoint& relay() const { return relay_; }
  ip::udp::endpoint relayed;

 private:
  ip::udp::endpoint relay_;
};

// Data a peer's datagram reached the client as.
struct Delivered {
  bool channel = false;  // ChannelData rather than a Data indication
  uint16_t number = 0;
  std::string data;
  ip::udp::endpoint peer;       // of a Data indication
  std::vector<uint16_t> types;  // of a Data indication
};

inline std::optional<Delivered> delivered(const UDP& s, std::chrono::milliseconds limit = 5s) {
  auto d = s.recv(limit);
  if (!d) return std::nullopt;
  Delivered out;
  if (isChannelData(*d)) {
    auto cd = splitChannelData(*d);
    if (!cd) return std::nullopt;
    out.channel = true;
    out.number = cd->channel;
    out.data = std::string(cd->data);
    return out;
  }
  Reply r(std::move(*d));
  if (!r.ok || r.m.method != MethodData || r.m.klass != ClassIndication) return std::nullopt;
  out.data = std::string(r.m.get(AttrData).value_or(""));
  out.types = r.types();
  if (auto p = r.addr(AttrXorPeerAddress)) out.peer = *p;
  return out;
}

// A relay on 127.0.0.1 whose clock is the test's and whose peer policy
// admits 127.0.0.1 only (the built-in one refuses loopback).
struct Relay {
  TestClock clock;
  std::shared_ptr<server::LogBuffer> logs = std::make_shared<server::LogBuffer>();
  std::unique_ptr<Server> server;
  int lo = 0, hi = 0;

  struct Options {
    int ports = 20;
    bool builtInPolicy = false;
    std::function<bool(const ip::address&)> policy;
    // Announced and listened on by the relay sockets; absent: 127.0.0.1.
    std::optional<ip::address> relayAt;
  };

  Relay() : Relay(Options{}) {}
  explicit Relay(Options o) {
    auto [l, h] = freeRange(o.ports);
    lo = l;
    hi = h;
    Config cfg;
    cfg.Secret = std::string(kSecret);
    cfg.PortMin = lo;
    cfg.PortMax = hi;
    cfg.Log = server::NewLogger(logs, server::Level::Debug);
    cfg.Now = [this] { return clock.now(); };
    cfg.RelayIP = o.relayAt;
    cfg.RelayBind = o.relayAt;
    if (o.policy) {
      cfg.AllowPeer = o.policy;
    } else if (!o.builtInPolicy) {
      cfg.AllowPeer = [](const ip::address& a) { return a == ip::make_address("127.0.0.1"); };
    }
    auto s = Listen("127.0.0.1:0", std::move(cfg));
    if (!s) {
      std::fprintf(stderr, "turn test relay: %s\n", s.error().message().c_str());
      std::abort();
    }
    server = std::move(*s);
  }

  ip::udp::endpoint addr() const { return server->Addr(); }
  Login login(std::string_view user = "alice", int64_t validFor = 3600) const {
    return credentialsUntil(kSecret, user, clock.unix() + validFor);
  }
  std::unique_ptr<Client> client(std::string_view user = "alice") const {
    return std::make_unique<Client>(addr(), login(user));
  }
  bool logged(std::string_view text) const {
    for (const auto& l : logs->Tail()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace kelb::turn::test
