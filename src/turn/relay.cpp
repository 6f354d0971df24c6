/*
 * Runs a TURN relay over UDP on two threads of one io_context. The serve task reads the main
 * socket, answers requests and forwards client data to peers; each allocation has a task of its
 * own that carries peer datagrams back to the client. A janitor task ends allocations whose time
 * is over. Allocations sit in a map by client address under the server's lock, while each one's
 * permissions and channels have their own lock. Listen completes the set-up before it starts the
 * tasks; close raises the flags, cancels the waits and waits for the tasks to end.
 */
#include "turn/relay.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "safe/guard.hpp"
#include "turn/digest.hpp"
#include "turn/ports.hpp"
#include "turn/stun.hpp"

namespace kelb::turn {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kDefaultLifetime = 600s;
constexpr std::chrono::seconds kMaxLifetime = 3600s;
constexpr std::chrono::seconds kPermissionLife = 300s;
// A binding outlives the permission set with it by 300 s; in that time the channel carries nothing
// unless the permission was renewed, since both are checked for each datagram.
constexpr std::chrono::seconds kChannelLife = 600s;
constexpr std::chrono::seconds kJanitorPeriod = 30s;
// How often the janitor looks at the clock: a clock of its own in tests
// moves in jumps, the system clock ticks on.
constexpr std::chrono::milliseconds kJanitorWake = 1000ms;
constexpr std::chrono::milliseconds kReadPause = 10ms;
constexpr std::chrono::seconds kReadErrorLogEvery = 60s;
constexpr std::size_t kBuffer = 65536;
// Room before a relayed datagram for the ChannelData header, written in place.
constexpr std::size_t kHeadroom = 4;
constexpr int kThreads = 2;
// Datagrams read in one go before the task lets others of its thread run.
constexpr int kPerTurn = 64;
constexpr int kReceiveBuffer = 4 << 20;
constexpr uint16_t kChannelMin = 0x4000;
constexpr uint16_t kChannelMax = 0x7FFF;
constexpr uint8_t kUDP = 17;

using Executor = net::io_context::executor_type;
using Strand = net::strand<Executor>;

// An IP in 16 bytes, IPv4 in its mapped form, so that an IPv4 client seen
// on an IPv6 socket and on an IPv4 socket is the same.
using ipKey = std::array<uint8_t, 16>;

ipKey keyOf(const net::ip::address& a) {
  if (a.is_v4()) return net::ip::make_address_v6(net::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

struct epKey {
  ipKey ip{};
  uint16_t port = 0;
  bool operator==(const epKey&) const = default;
};

epKey keyOf(const udp::endpoint& e) {
  return epKey{keyOf(e.address()), e.port()};
}

// For a mapped IPv4 address the first eight bytes are zero, so a adds nothing and the hash comes
// from b, which holds the four IPv4 bytes.
struct keyHash {
  std::size_t operator()(const ipKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ b);
  }
  std::size_t operator()(const epKey& k) const { return (*this)(k.ip) * 31 + k.port; }
};

// IPv4-mapped IPv6 as plain IPv4: the peer policy must see ::ffff:127.0.0.1
// as the loopback address it is.
net::ip::address plain(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}
udp::endpoint plain(const udp::endpoint& e) {
  return udp::endpoint(plain(e.address()), e.port());
}

std::string addrText(const udp::endpoint& e) {
  auto p = plain(e);
  if (p.address().is_v6()) return fmt::format("[{}]:{}", p.address().to_string(), p.port());
  return fmt::format("{}:{}", p.address().to_string(), p.port());
}

// One datagram to an address on fd. The kernel takes it whole or not at
// all; a full buffer or any other failure loses it, as UDP may.
void sendTo(int fd, bool v6socket, std::string_view bytes, const udp::endpoint& to) {
  // The family has to match the socket: an IPv6 socket takes an IPv4 target only in mapped form,
  // and a true IPv6 target on an IPv4 socket is dropped.
  udp::endpoint target = to;
  if (v6socket && to.address().is_v4()) {
    target = udp::endpoint(net::ip::make_address_v6(net::ip::v4_mapped, to.address().to_v4()), to.port());
  } else if (!v6socket && to.address().is_v6()) {
    if (!to.address().to_v6().is_v4_mapped()) return;
    target = plain(to);
  }
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, target.data(),
                 static_cast<socklen_t>(target.size()));
}

bool linkLocal(const net::ip::address& a) {
  if (a.is_v6()) return a.to_v6().is_link_local();
  auto b = a.to_v4().to_bytes();
  return b[0] == 169 && b[1] == 254;
}

// The addresses of the machine's interfaces.
std::vector<net::ip::address> ownAddresses() {
  std::vector<net::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(net::ip::address_v4(ntohl(s->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      out.push_back(net::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Counts the tasks of the relay; Close waits until none is left.
class waitGroup {
 public:
  // Holding a token counts as one task. The moved-from token forgets its group, so each join is
  // matched by exactly one leave.
  class token {
   public:
    token() = default;
    explicit token(waitGroup* g) : g_(g) {}
    token(token&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    token& operator=(token&&) = delete;
    ~token() {
      if (g_ != nullptr) g_->leave();
    }

   private:
    waitGroup* g_ = nullptr;
  };

  token join() {
    std::lock_guard l(mu_);
    ++n_;
    return token(this);
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Read errors of one socket are logged at most once a minute.
struct errorGate {
  std::chrono::steady_clock::time_point last{};
  // Needed because last starts at the clock's epoch: where the steady clock counts from boot, an
  // error in the first minute would otherwise look like a repeat.
  bool logged = false;
  bool allow() {
    auto now = std::chrono::steady_clock::now();
    if (logged && now - last < kReadErrorLogEvery) return false;
    logged = true;
    last = now;
    return true;
  }
};

// Entries are never erased, only renewed, so a channel number and a peer once bound stay tied to
// each other until the allocation ends.
struct binding {
  udp::endpoint peer;  // plain form
  Time ends;
};

// One client's relay socket with its permissions and channels. The members above mu are set before
// the allocation enters the map and are then read without a lock, apart from relay, which belongs
// to strand, and the atomics. Those below mu are shared between the serve task, the relay task and
// the janitor.
struct allocation : std::enable_shared_from_this<allocation> {
  allocation(net::io_context& io, udp::socket s)
      : relay(std::move(s)), strand(net::make_strand(io)), relayFd(relay.native_handle()) {
    error_code ec;
    relayV6 = relay.local_endpoint(ec).address().is_v6();
  }

  std::string key;   // the client's address text
  std::string user;  // the user part of the credential that made it
  udp::endpoint client;
  udp::socket relay;
  Strand strand;
  // Has to stay declared after relay: members are initialised in declaration order, and this one
  // reads the handle of that socket.
  int relayFd = -1;
  bool relayV6 = false;
  udp::endpoint relayed;
  // The Allocate that made it, so that its retransmission gets the same answer.
  TxID txid{};
  uint32_t lifetime = 0;
  std::shared_ptr<std::atomic<uint64_t>> bytes;  // of the user, shared by its allocations
  std::atomic<bool> closed{false};

  std::mutex mu;
  Time expires;
  std::unordered_map<ipKey, Time, keyHash> perms;
  std::unordered_map<uint16_t, binding> channels;
  std::unordered_map<epKey, uint16_t, keyHash> byPeer;

  // Under mu.
  bool permitted(const ipKey& ip, Time now) const {
    auto it = perms.find(ip);
    return it != perms.end() && now < it->second;
  }
  // Under mu: permissions that have lapsed go whenever one is added.
  void dropLapsed(Time now) {
    std::erase_if(perms, [&](const auto& p) { return !(now < p.second); });
  }

  void count(std::size_t n) { bytes->fetch_add(n, std::memory_order_relaxed); }

  // Ends the relay task; the socket closes with the last reference.
  void stop() {
    // The flag goes up before the cancellation is posted, so a task woken by it sees closed and
    // ends. The cancel runs on the strand because stop is called from other tasks and threads;
    // self keeps the allocation alive until then.
    closed.store(true, std::memory_order_release);
    net::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->relay.cancel(ec);
    });
  }
};

struct authResult {
  std::string key;
  std::string user;
};

}  // namespace

// The state behind Server. io comes first so that it is destroyed last, after the sockets,
// strands, timer and allocations that use it. Lock order: sweep takes an allocation's mu while it
// holds the server's mu, so nothing may take the server's mu with an allocation's mu held. ownMu
// is not nested in either.
struct Server::impl {
  net::io_context io{kThreads};
  Config cfg;
  udp::socket conn{io};
  int fd = -1;
  bool connV6 = false;
  udp::endpoint local;
  Strand serveStrand{net::make_strand(io)};
  Strand janitorStrand{net::make_strand(io)};
  net::steady_timer janitorTimer{janitorStrand};
  std::optional<net::executor_work_guard<Executor>> work;
  std::vector<std::thread> threads;
  NonceKey nonceK{};
  std::atomic<bool> done{false};
  waitGroup wg;

  mutable std::mutex mu;
  std::unordered_map<epKey, std::shared_ptr<allocation>, keyHash> allocs;
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> userBytes;

  std::mutex ownMu;
  std::vector<net::ip::address> own;

  message msg;  // the serve task's parsed request, reused

  ~impl() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  Time now() const { return cfg.Now ? cfg.Now() : std::chrono::system_clock::now(); }
  int64_t unixNow() const {
    return std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
  }

  // ---- tasks ----

  void spawn(const Strand& ex, net::awaitable<void> task, std::string_view label) {
    // The handler can run when the task's token is already gone; this still exists then because
    // close joins the threads before it returns. The label is copied because the handler runs
    // later.
    net::co_spawn(ex, std::move(task), [this, label = std::string(label)](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (...) {
        safe::Recover(&cfg.Log, label);
      }
    });
  }

  // Reads datagrams from s until stop is raised (by Close, a Refresh of 0 or
  // the janitor), handing each to fn with kHeadroom bytes free before it.
  // Other read errors are logged, at most once a minute, and reading goes on.
  template <typename Fn>
  net::awaitable<void> readLoop(udp::socket& s, const std::atomic<bool>& stop, std::string_view what, Fn fn) {
    std::vector<char> buf(kHeadroom + kBuffer);
    errorGate gate;
    net::steady_timer pause(co_await net::this_coro::executor);
    for (;;) {
      if (stop.load(std::memory_order_acquire)) co_return;
      // Only waits until the socket is readable; non-blocking recvfrom calls then take many
      // datagrams for one wake-up. as_tuple makes a cancellation arrive as ec and not as an
      // exception.
      auto [ec] = co_await s.async_wait(udp::socket::wait_read, net::as_tuple(net::use_awaitable));
      if (stop.load(std::memory_order_acquire)) co_return;
      if (ec) {
        // A cancelled wait is no error: the loop goes round and stop decides whether to end.
        if (ec != net::error::operation_aborted) co_await readFailed(gate, pause, what, ec.value());
        continue;
      }
      for (int i = 0; i < kPerTurn; ++i) {
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(s.native_handle(), buf.data() + kHeadroom, kBuffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
          int err = errno;
          if (err == EINTR) continue;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          co_await readFailed(gate, pause, what, err);
          break;
        }
        udp::endpoint ep;
        // recvfrom reports the full length of the address even when it did not fit, so this guards
        // the copy into ep.
        if (fl > ep.capacity()) continue;
        std::memcpy(ep.data(), &from, fl);
        ep.resize(fl);
        fn(buf.data(), static_cast<std::size_t>(n), ep);
        if (stop.load(std::memory_order_relaxed)) co_return;
      }
    }
  }

  net::awaitable<void> readFailed(errorGate& gate, net::steady_timer& pause, std::string_view what, int err) {
    if (gate.allow()) {
      cfg.Log.Error("turn: read failed", {{"socket", what}, {"err", std::string_view(std::strerror(err))}});
    }
    // Without the pause a lasting error would spin the thread; with it there are at most about 100
    // tries a second.
    pause.expires_after(kReadPause);
    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
  }

  net::awaitable<void> serve(waitGroup::token) {
    co_await readLoop(conn, done, "main", [this](char* base, std::size_t n, const udp::endpoint& from) {
      std::string_view d(base + kHeadroom, n);
      safe::Guard(&cfg.Log, "TURN packet", [&] { packet(d, from); });
    });
  }

  // Locals go in reverse order, self before t, so once the count is zero no relay task holds an
  // allocation any more.
  net::awaitable<void> relayLoop(waitGroup::token tok, std::shared_ptr<allocation> a) {
    waitGroup::token t = std::move(tok);  // leaves after a is released
    std::shared_ptr<allocation> self = std::move(a);
    co_await readLoop(self->relay, self->closed, "relay",
                      [this, &self](char* base, std::size_t n, const udp::endpoint& from) {
                        safe::Guard(&cfg.Log, "TURN relay", [&] { fromPeer(*self, base, n, from); });
                      });
  }

  // Wakes every second of real time but sweeps by the server's own clock. Since next is counted
  // from t and not from the old next, a clock that jumps ahead by ten minutes causes one sweep,
  // not twenty.
  net::awaitable<void> janitor(waitGroup::token, Time first) {
    Time next = first;
    for (;;) {
      if (done.load(std::memory_order_acquire)) co_return;
      janitorTimer.expires_after(kJanitorWake);
      co_await janitorTimer.async_wait(net::as_tuple(net::use_awaitable));
      if (done.load(std::memory_order_acquire)) co_return;
      Time t = now();
      if (t < next) continue;
      next = t + kJanitorPeriod;
      sweep(t);
      if (!cfg.AllowPeer) refreshOwn();
    }
  }

  // expires is read nowhere else, so an allocation past its time keeps working until the next
  // sweep, about half a minute later at most when the clock runs evenly. The expired ones are
  // collected first and stopped after the server's lock is released.
  void sweep(Time t) {
    std::vector<std::shared_ptr<allocation>> gone;
    {
      std::lock_guard l(mu);
      for (auto it = allocs.begin(); it != allocs.end();) {
        bool expired;
        {
          std::lock_guard al(it->second->mu);
          expired = it->second->expires < t;
        }
        if (expired) {
          gone.push_back(std::move(it->second));
          it = allocs.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& a : gone) a->stop();
  }

  void refreshOwn() {
    auto list = ownAddresses();
    if (!local.address().is_unspecified()) list.push_back(plain(local.address()));
    for (auto& a : list) a = plain(a);
    std::lock_guard l(ownMu);
    own = std::move(list);
  }

  // ---- one datagram of the main socket ----

  void packet(std::string_view d, const udp::endpoint& from) {
    if (isChannelData(d)) {
      channelData(from, d);
      return;
    }
    if (!parseInto(d, msg)) return;
    handle(from, msg);
  }

  // Indications are never answered, and Binding needs no credentials, as it tells the sender only
  // its own address. Every other request must pass authenticate, which has already sent the error
  // when it returns nothing.
  void handle(const udp::endpoint& from, message& m) {
    if (m.klass == ClassIndication) {
      if (m.method == MethodSend) sendIndication(from, m);
      return;
    }
    if (m.klass != ClassRequest) return;
    if (m.method == MethodBinding) {
      std::string mapped = xorAddr(from, m.txid);
      reply(from, m, ClassSuccess, {}, {{AttrXorMappedAddress, mapped}});
      return;
    }
    m.keepSigned();
    auto auth = authenticate(from, m);
    if (!auth) return;
    switch (m.method) {
      case MethodAllocate:
        allocate(from, m, *auth);
        break;
      case MethodRefresh:
        refresh(from, m, *auth);
        break;
      case MethodCreatePermission:
        createPermission(from, m, *auth);
        break;
      case MethodChannelBind:
        channelBind(from, m, *auth);
        break;
      default:
        fail(from, m, 400, "Bad Request", auth->key);
    }
  }

  // A client's first request usually has no credentials and gets a 401 with the realm and a nonce,
  // with which it signs the next. The name proves nothing before checkIntegrity: password gives a
  // result for whatever name starts with a number that is not past, and only a sender who knows
  // that result can have made the signature.
  std::optional<authResult> authenticate(const udp::endpoint& from, const message& m) {
    auto user = m.get(AttrUsername);
    auto nonceText = m.get(AttrNonce);
    if (!user || !nonceText || !m.get(AttrMessageIntegrity)) {
      fail(from, m, 401, "Unauthorized", {});
      return std::nullopt;
    }
    int64_t t = unixNow();
    if (!nonceOK(nonceK, *nonceText, t)) {
      fail(from, m, 438, "Stale Nonce", {});
      return std::nullopt;
    }
    auto pw = password(cfg.Secret, *user, t);
    if (!pw) {
      fail(from, m, 401, "Unauthorized", {});
      return std::nullopt;
    }
    authResult r{longTermKey(*user, cfg.Realm, *pw), std::string(userOf(*user))};
    if (!m.checkIntegrity(r.key)) {
      fail(from, m, 401, "Unauthorized", {});
      return std::nullopt;
    }
    return r;
  }

  void reply(const udp::endpoint& to, const message& req, uint16_t klass, std::string_view key,
             std::initializer_list<attr> attrs) {
    builder b(msgType(req.method, klass), req.txid);
    for (const auto& a : attrs) b.add(a.typ, a.value);
    b.add(AttrSoftware, kSoftware);
    // The signature covers what was added before it and the fingerprint has to be the last
    // attribute, so no attribute may be added after this point.
    if (!key.empty()) b.integrity(key);
    sendTo(fd, connV6, b.fingerprint(), to);
  }

  void fail(const udp::endpoint& to, const message& req, int code, std::string_view reason,
            std::string_view key) {
    std::string ec = errorCode(code, reason);
    // These two go out unsigned, whatever key is given, as none has been proved; the realm and
    // fresh nonce are what the client needs to try again.
    if (code == 401 || code == 438) {
      std::string n = nonce(nonceK, unixNow());
      reply(to, req, ClassError, {}, {{AttrErrorCode, ec}, {AttrRealm, cfg.Realm}, {AttrNonce, n}});
      return;
    }
    reply(to, req, ClassError, key, {{AttrErrorCode, ec}});
  }

  std::shared_ptr<allocation> allocationOf(const udp::endpoint& from) {
    std::lock_guard l(mu);
    auto it = allocs.find(keyOf(from));
    // The shared pointer is copied under the lock, so the allocation lasts for the caller even if
    // the janitor drops it from the map meanwhile.
    return it == allocs.end() ? nullptr : it->second;
  }

  // The allocation of a request that must have one of its own user; answers
  // 437 or 441 otherwise.
  std::shared_ptr<allocation> ownAllocation(const udp::endpoint& from, const message& m,
                                            const authResult& auth) {
    auto a = allocationOf(from);
    if (!a) {
      fail(from, m, 437, "Allocation Mismatch", auth.key);
      return nullptr;
    }
    // Only the user part counts, so a new credential with a later expiry, such as 2000:alice after
    // 1000:alice, still controls the allocation.
    if (a->user != auth.user) {
      fail(from, m, 441, "Wrong Credentials", auth.key);
      return nullptr;
    }
    return a;
  }

  // No attribute or one of the wrong size gives 600 s, 7200 gives 3600, and 0 stays 0: refresh
  // takes that as an order to end the allocation, while allocate replaces it with the default.
  static std::chrono::seconds lifetimeOf(const message& m) {
    auto v = m.get(AttrLifetime);
    if (!v || v->size() != 4) return kDefaultLifetime;
    return std::min(std::chrono::seconds(be32(v->data())), kMaxLifetime);
  }

  static std::string lifetimeAttr(std::chrono::seconds s) {
    std::string v(4, '\0');
    putBE32(v.data(), static_cast<uint32_t>(s.count()));
    return v;
  }

  void allocateSuccess(const udp::endpoint& from, const message& m, const allocation& a,
                       std::string_view key) {
    std::string relayed = xorAddr(a.relayed, m.txid);
    std::string mapped = xorAddr(from, m.txid);
    std::string life = lifetimeAttr(std::chrono::seconds(a.lifetime));
    reply(from, m, ClassSuccess, key,
          {{AttrXorRelayedAddress, relayed}, {AttrXorMappedAddress, mapped}, {AttrLifetime, life}});
  }

  Result<udp::socket> listenRelay() {
    int span = cfg.PortMax - cfg.PortMin + 1;
    uint8_t r[2];
    randomBytes(r, sizeof r);
    // Starts at a random port and walks the range once round. With ports 50000 to 50099 and the
    // bytes 0x12 0x34, 4660 % 100 = 60: the first try is 50060, and after 50099 comes 50000.
    // Listen has made sure that span is positive.
    int start = ((r[0] << 8) | r[1]) % span;
    // A relay bound to one address keeps its relayed ports there too,
    // unless they are given an address of their own.
    const net::ip::address on = cfg.RelayBind ? *cfg.RelayBind : local.address();
    for (int i = 0; i < span; ++i) {
      auto s = openRelaySocket(io, static_cast<uint16_t>(cfg.PortMin + (start + i) % span), &on);
      if (s) return s;
    }
    return Failf("no free relay port between {} and {}", cfg.PortMin, cfg.PortMax);
  }

  std::shared_ptr<std::atomic<uint64_t>> bytesOf(const std::string& user) {
    // Under mu.
    auto it = userBytes.find(user);
    if (it != userBytes.end()) return it->second;
    // With the table full, further names share one slot under the empty name, so the map grows to
    // one entry above the limit at most.
    const std::string& k = userBytes.size() < kMaxCountedUsers ? user : std::string();
    auto& slot = userBytes[k];
    if (!slot) slot = std::make_shared<std::atomic<uint64_t>>(0);
    return slot;
  }

  void allocate(const udp::endpoint& from, const message& m, const authResult& auth) {
    if (auto a = allocationOf(from)) {
      // The success of this very request was lost on the way: the same again.
      if (a->txid == m.txid && a->user == auth.user) {
        allocateSuccess(from, m, *a, auth.key);
      } else {
        fail(from, m, 437, "Allocation Mismatch", auth.key);
      }
      return;
    }
    auto rt = m.get(AttrRequestedTransport);
    if (!rt || rt->empty() || static_cast<uint8_t>((*rt)[0]) != kUDP) {
      fail(from, m, 442, "Unsupported Transport Protocol", auth.key);
      return;
    }
    {
      // The lock is released between this count and the insertion below; the count stays good
      // because only the serve task adds allocations, one datagram at a time.
      std::lock_guard l(mu);
      auto held = std::count_if(allocs.begin(), allocs.end(),
                                [&](const auto& e) { return e.second->user == auth.user; });
      if (held >= cfg.MaxPerUser) {
        fail(from, m, 486, "Allocation Quota Reached", auth.key);
        return;
      }
    }
    auto sock = listenRelay();
    if (!sock) {
      cfg.Log.Warn("turn: no relay port could be opened; run kelb-tak setup again to move the relay range",
                   {{"err", sock.error()}});
      fail(from, m, 508, "Insufficient Capacity", auth.key);
      return;
    }
    auto life = lifetimeOf(m);
    if (life.count() == 0) life = kDefaultLifetime;
    auto a = std::make_shared<allocation>(io, std::move(*sock));
    a->key = addrText(from);
    a->user = auth.user;
    a->client = from;
    a->txid = m.txid;
    a->lifetime = static_cast<uint32_t>(life.count());
    a->expires = now() + life;
    error_code ec;
    // The address told to clients can differ from the one bound, but the port is the one the
    // socket really got.
    a->relayed = udp::endpoint(cfg.RelayIP ? *cfg.RelayIP : plain(local.address()),
                               a->relay.local_endpoint(ec).port());
    {
      // close sets done before it takes this lock, so either done is seen here or close finds the
      // new entry; no allocation slips between.
      std::lock_guard l(mu);
      if (done.load(std::memory_order_acquire)) return;  // Close has taken the allocations already
      a->bytes = bytesOf(a->user);
      allocs[keyOf(from)] = a;
    }
    // Close may already be stopping this allocation. The serve task still holds its own token, so
    // the count cannot reach zero before join, and the new task ends at once when it sees closed.
    spawn(a->strand, relayLoop(wg.join(), a), "TURN relay");
    cfg.Log.Debug("turn allocation",
                  {{"user", a->user}, {"client", a->key}, {"relay", addrText(a->relayed)}});
    allocateSuccess(from, m, *a, auth.key);
  }

  void refresh(const udp::endpoint& from, const message& m, const authResult& auth) {
    auto a = ownAllocation(from, m, auth);
    if (!a) return;
    auto life = lifetimeOf(m);
    if (life.count() > 0) {
      std::lock_guard l(a->mu);
      a->expires = now() + life;
    } else {
      {
        std::lock_guard l(mu);
        auto it = allocs.find(keyOf(from));
        // The janitor may have removed the entry since ownAllocation looked it up, so it is erased
        // only if it is still this one.
        if (it != allocs.end() && it->second == a) allocs.erase(it);
      }
      a->stop();
    }
    std::string v = lifetimeAttr(life);
    reply(from, m, ClassSuccess, auth.key, {{AttrLifetime, v}});
  }

  // AllowPeer, where given, replaces the built-in rule completely. ip must be in plain form,
  // because Boost's IPv6 loopback test does not recognise a mapped IPv4 loopback address.
  bool peerAllowed(const net::ip::address& ip) const {
    if (cfg.AllowPeer) return cfg.AllowPeer(ip);
    if (ip.is_unspecified() || ip.is_multicast() || ip.is_loopback() || linkLocal(ip)) return false;
    return true;
  }

  // The machine's own addresses are reached only on relay ports: otherwise a
  // signed-in user could send from the server to its own CoT, voice and
  // relay sockets. Checked wherever data leaves, since permissions are per IP.
  bool portAllowed(const udp::endpoint& peer) {
    if (cfg.AllowPeer) return true;
    // Relay ports stay open even on the machine's own addresses, so two clients of this relay can
    // reach each other through their relayed addresses.
    if (peer.port() >= cfg.PortMin && peer.port() <= cfg.PortMax) return true;
    std::lock_guard l(ownMu);
    return std::find(own.begin(), own.end(), peer.address()) == own.end();
  }

  // Works in two passes, so that one bad or forbidden address leaves no permission changed: the
  // loop checks every peer address before the locked part grants them together.
  void createPermission(const udp::endpoint& from, const message& m, const authResult& auth) {
    auto a = ownAllocation(from, m, auth);
    if (!a) return;
    std::vector<ipKey> peers;
    for (const auto& at : m.attrs) {
      if (at.typ != AttrXorPeerAddress) continue;
      auto p = parseXorAddr(at.value, m.txid);
      if (!p) {
        fail(from, m, 400, "Bad Request", auth.key);
        return;
      }
      auto ip = plain(p->address());
      if (!peerAllowed(ip)) {
        fail(from, m, 403, "Forbidden", auth.key);
        return;
      }
      peers.push_back(keyOf(ip));
    }
    if (peers.empty()) {
      fail(from, m, 400, "Bad Request", auth.key);
      return;
    }
    bool full = false;
    {
      Time t = now();
      std::lock_guard l(a->mu);
      a->dropLapsed(t);
      std::size_t fresh = 0;
      std::sort(peers.begin(), peers.end());
      // A repeated address must count once. From A, A, B with B already held, fresh is 1, so one
      // free place is enough; renewals cost none.
      peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
      for (const auto& p : peers) fresh += a->perms.count(p) == 0 ? 1 : 0;
      full = a->perms.size() + fresh > kMaxPermissions;
      if (!full) {
        for (const auto& p : peers) a->perms[p] = t + kPermissionLife;
      }
    }
    if (full) {
      fail(from, m, 508, "Insufficient Capacity", auth.key);
      return;
    }
    reply(from, m, ClassSuccess, auth.key, {});
  }

  void channelBind(const udp::endpoint& from, const message& m, const authResult& auth) {
    auto a = ownAllocation(from, m, auth);
    if (!a) return;
    auto cn = m.get(AttrChannelNumber);
    auto pa = m.get(AttrXorPeerAddress);
    if (!cn || cn->size() < 2 || !pa) return fail(from, m, 400, "Bad Request", auth.key);
    auto p = parseXorAddr(*pa, m.txid);
    if (!p) return fail(from, m, 400, "Bad Request", auth.key);
    uint16_t ch = be16(cn->data());
    udp::endpoint peer = plain(*p);
    if (ch < kChannelMin || ch > kChannelMax) return fail(from, m, 400, "Bad Request", auth.key);
    // A peer the relay's policy refuses is refused as CreatePermission
    // refuses it (RFC 8656: 403), so clients tell policy from a malformed
    // request.
    if (!peerAllowed(peer.address()) || !portAllowed(peer)) return fail(from, m, 403, "Forbidden", auth.key);
    int code = 0;
    {
      Time t = now();
      epKey pk = keyOf(peer);
      std::lock_guard l(a->mu);
      auto c = a->channels.find(ch);
      auto b = a->byPeer.find(pk);
      // Each channel has one peer and each peer one channel. Binding the same pair again passes
      // both tests and renews it, but channel 0x4001 bound to one peer cannot be given to another,
      // nor that peer a second channel.
      if ((c != a->channels.end() && c->second.peer != peer) || (b != a->byPeer.end() && b->second != ch)) {
        code = 400;
      } else {
        a->dropLapsed(t);
        if (a->perms.count(pk.ip) == 0 && a->perms.size() >= kMaxPermissions) {
          code = 508;
        } else {
          a->channels[ch] = binding{peer, t + kChannelLife};
          a->byPeer[pk] = ch;
          a->perms[pk.ip] = t + kPermissionLife;
        }
      }
    }
    if (code == 400) return fail(from, m, 400, "Bad Request", auth.key);
    if (code == 508) return fail(from, m, 508, "Insufficient Capacity", auth.key);
    reply(from, m, ClassSuccess, auth.key, {});
  }

  void toPeer(allocation& a, std::string_view data, const udp::endpoint& peer) {
    a.count(data.size());
    sendTo(a.relayFd, a.relayV6, data, peer);
  }

  // Drops silently whatever does not fit, as an indication has no answer. Data passes only with an
  // allocation for the sender's address, an allowed port and a live permission for the peer's IP.
  void sendIndication(const udp::endpoint& from, const message& m) {
    auto a = allocationOf(from);
    if (!a) return;
    auto pa = m.get(AttrXorPeerAddress);
    auto data = m.get(AttrData);
    if (!pa || !data) return;
    auto p = parseXorAddr(*pa, m.txid);
    if (!p) return;
    udp::endpoint peer = plain(*p);
    if (!portAllowed(peer)) return;
    {
      Time t = now();
      std::lock_guard l(a->mu);
      if (!a->permitted(keyOf(peer.address()), t)) return;
    }
    toPeer(*a, *data, peer);
  }

  // The channel number stands for the peer address. The peer is copied out under the lock, and
  // portAllowed is asked again for each datagram because the machine's own addresses can have
  // changed since the binding.
  void channelData(const udp::endpoint& from, std::string_view d) {
    auto a = allocationOf(from);
    if (!a) return;
    auto cd = splitChannelData(d);
    if (!cd) return;
    udp::endpoint peer;
    {
      Time t = now();
      std::lock_guard l(a->mu);
      auto c = a->channels.find(cd->channel);
      if (c == a->channels.end() || t > c->second.ends) return;
      if (!a->permitted(keyOf(c->second.peer.address()), t)) return;
      peer = c->second.peer;
    }
    if (!portAllowed(peer)) return;
    toPeer(*a, cd->data, peer);
  }

  // One datagram that arrived on a relay socket; its bytes start kHeadroom
  // into base.
  void fromPeer(allocation& a, char* base, std::size_t n, const udp::endpoint& src) {
    udp::endpoint from = plain(src);
    epKey k = keyOf(from);
    Time t = now();
    int channel = -1;
    {
      std::lock_guard l(a.mu);
      if (!a.permitted(k.ip, t)) return;
      auto b = a.byPeer.find(k);
      if (b != a.byPeer.end()) {
        auto c = a.channels.find(b->second);
        // A lapsed binding only changes the form: the datagram then goes out as a Data indication.
        if (c != a.channels.end() && !(t > c->second.ends)) channel = b->second;
      }
    }
    a.count(n);
    std::string_view data(base + kHeadroom, n);
    if (channel >= 0) {
      // The header goes into the four free bytes before the payload, so nothing is copied: channel
      // 0x4001 with 100 bytes gives 40 01 00 64 and one send of 104 bytes.
      putBE16(base, static_cast<uint16_t>(channel));
      putBE16(base + 2, static_cast<uint16_t>(n));
      sendTo(fd, connV6, std::string_view(base, kHeadroom + n), a.client);
    } else {
      // The header and xorAddr need the same transaction id: the client undoes the XOR of an IPv6
      // address with the id it finds in the header.
      TxID tx;
      randomBytes(tx.data(), tx.size());
      builder b(msgType(MethodData, ClassIndication), tx);
      b.add(AttrXorPeerAddress, xorAddr(from, tx));
      b.add(AttrData, data);
      sendTo(fd, connV6, b.fingerprint(), a.client);
    }
  }

  void close() {
    // Only the first caller does the work; a later one returns at once, even if the first is still
    // waiting. Must not run on one of the relay's own threads, for it joins them.
    if (done.exchange(true)) return;
    // The cancellations run on the strands of the tasks they wake, after done is set. A task that
    // tested done just before therefore has its wait in place when the cancel runs.
    net::post(serveStrand, [this] {
      error_code ec;
      conn.cancel(ec);
    });
    net::post(janitorStrand, [this] { janitorTimer.cancel(); });
    std::vector<std::shared_ptr<allocation>> all;
    {
      std::lock_guard l(mu);
      for (auto& [k, a] : allocs) all.push_back(std::move(a));
      allocs.clear();
    }
    for (auto& a : all) a->stop();
    all.clear();
    wg.wait();
    // With no task left the threads run out of work, after every posted
    // cancellation, and the last relay sockets close with their allocations.
    work.reset();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    // Closed last, because relay tasks send through the bare fd; after an earlier close the system
    // could give that number to another file while they still use it.
    error_code ec;
    conn.close(ec);
  }
};

Server::Server(std::shared_ptr<impl> s) : s_(std::move(s)) {}
Server::~Server() {
  Close();
}
void Server::Close() {
  s_->close();
}
udp::endpoint Server::Addr() const {
  return s_->local;
}

std::size_t Server::Allocations() const {
  std::lock_guard l(s_->mu);
  return s_->allocs.size();
}

std::map<std::string, uint64_t> Server::RelayedBytes() const {
  std::map<std::string, uint64_t> out;
  std::lock_guard l(s_->mu);
  // Bytes of both directions, also of users whose allocations have ended.
  for (const auto& [user, n] : s_->userBytes) out[user] = n->load(std::memory_order_relaxed);
  return out;
}

namespace {

// host and port of "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  // The last colon separates: ":3478" gives an empty host and port "3478". An IPv6 host needs its
  // brackets, or its last group would be taken as the port.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port", addr);
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, std::string(addr.substr(colon + 1)));
}

}  // namespace

// Socket, settings, nonce key and address list are in place before a second thread exists, which
// is why the tasks read cfg, fd and local without a lock. The error returns all come before that
// point, when s can simply be dropped.
Result<std::unique_ptr<Server>> Listen(std::string_view addr, Config cfg) {
  auto s = std::make_shared<Server::impl>();
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  error_code ec;
  udp::resolver r(s->io);
  auto res = r.resolve(hp->first, hp->second, udp::resolver::passive | udp::resolver::numeric_service, ec);
  if (ec) return Failf("resolve {}: {}", addr, ec.message());
  if (res.empty()) return Failf("resolve {}: no address", addr);
  udp::endpoint ep = res.begin()->endpoint();
  s->conn.open(ep.protocol(), ec);
  if (!ec) s->conn.set_option(net::socket_base::receive_buffer_size(kReceiveBuffer), ec);
  if (!ec) s->conn.bind(ep, ec);
  if (ec) return Failf("listen udp {}: {}", addr, ec.message());
  s->local = s->conn.local_endpoint(ec);
  s->fd = s->conn.native_handle();
  s->connV6 = s->local.address().is_v6();
  if (cfg.RelayBind) {
    // Found now rather than by the first allocation, which would only be
    // refused.
    udp::socket probe(s->io);
    probe.open(cfg.RelayBind->is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) probe.bind(udp::endpoint(*cfg.RelayBind, 0), ec);
    if (ec) {
      return Fail(Error(fmt::format("turn: the relay sockets cannot listen on {}: {}",
                                    cfg.RelayBind->to_string(), ec.message()),
                        ErrRelayBind));
    }
  }

  if (cfg.Realm.empty()) cfg.Realm = kDefaultRealm;
  // The two limits are replaced as a pair: a range from 50000 to 70000 becomes the default one,
  // not one cut at 65535.
  if (cfg.PortMin <= 0 || cfg.PortMax < cfg.PortMin || cfg.PortMax > 65535) {
    cfg.PortMin = kDefaultPortMin;
    cfg.PortMax = kDefaultPortMax;
  }
  if (cfg.MaxPerUser <= 0) cfg.MaxPerUser = kDefaultMaxPerUser;
  s->cfg = std::move(cfg);
  randomBytes(s->nonceK.data(), s->nonceK.size());
  if (!s->cfg.AllowPeer) s->refreshOwn();

  // Without this guard a thread could find nothing to do and leave run before the first task is
  // spawned.
  s->work.emplace(s->io.get_executor());
  for (int i = 0; i < kThreads; ++i) s->threads.emplace_back([io = &s->io] { io->run(); });
  // join runs here, not in the task, so a Close that comes at once already waits for both.
  s->spawn(s->serveStrand, s->serve(s->wg.join()), "TURN serve");
  s->spawn(s->janitorStrand, s->janitor(s->wg.join(), s->now() + kJanitorPeriod), "TURN janitor");
  return std::make_unique<Server>(std::move(s));
}

}  // namespace kelb::turn
