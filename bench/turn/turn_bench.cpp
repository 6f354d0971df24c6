// The relay on loopback: ChannelData both ways through one allocation (200
// bytes a datagram), the delay it adds to one datagram, the cost of parsing
// and checking one authenticated Refresh and of a nonce check, and Allocate
// exchanges (401, then success) from 100 client addresses.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "turn/harness.hpp"

namespace {

using namespace kelb::turn;
using namespace kelb::turn::test;
using Clock = std::chrono::steady_clock;

const std::string kUDPTransport("\x11\0\0\0", 4);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void BM_ParseAndCheckRefresh(benchmark::State& state) {
  Login l = credentialsUntil(kSecret, "alice", 4000000000);
  Client c(ep("127.0.0.1", 9), l);
  NonceKey k{};
  c.nonce = nonce(k, 1700000000);
  TxID tx = newTx();
  std::string req = c.build(MethodRefresh, {{AttrLifetime, u32(600)}}, tx);
  std::string key = c.key();
  message m;
  for (auto _ : state) {
    if (!parseInto(req, m) || !m.checkIntegrity(key)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(m.attrs.data());
  }
}
BENCHMARK(BM_ParseAndCheckRefresh);

// What the relay does for every request: the password, the long-term key
// and the integrity check.
void BM_AuthenticateRefresh(benchmark::State& state) {
  Login l = credentialsUntil(kSecret, "alice", 4000000000);
  Client c(ep("127.0.0.1", 9), l);
  NonceKey k{};
  c.nonce = nonce(k, 1700000000);
  TxID tx = newTx();
  std::string req = c.build(MethodRefresh, {{AttrLifetime, u32(600)}}, tx);
  message m;
  for (auto _ : state) {
    parseInto(req, m);
    auto user = *m.get(AttrUsername);
    auto pw = password(kSecret, user, 1700000000);
    if (!nonceOK(k, *m.get(AttrNonce), 1700000000) || !m.checkIntegrity(longTermKey(user, "kelb-tak", *pw))) {
      state.SkipWithError("refused");
    }
  }
}
BENCHMARK(BM_AuthenticateRefresh);

void BM_NonceOK(benchmark::State& state) {
  NonceKey k{};
  std::string n = nonce(k, 1700000000);
  for (auto _ : state) benchmark::DoNotOptimize(nonceOK(k, n, 1700000100));
}
BENCHMARK(BM_NonceOK);

struct Allocated {
  Relay relay;
  UDP peer;
  std::unique_ptr<Client> client = relay.client();
  bool ok = false;
  Allocated() {
    ok = client->allocate({{AttrRequestedTransport, kUDPTransport}, {AttrLifetime, u32(3600)}}) &&
         client->bind(0x4000, peer.ep()) && client->relayed.port() != 0;
    int big = 8 << 20;
    for (int fd : {peer.fd(), client->sock.fd()}) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
  }
};

// Counts what arrives on fd until stop.
void drain(int fd, std::atomic<bool>& stop, std::atomic<uint64_t>& got) {
  char buf[2048];
  while (!stop.load(std::memory_order_relaxed)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) got.fetch_add(1, std::memory_order_relaxed);
  }
}

// Sends as fast as the socket takes it, at most rate a second.
void flood(int fd, const std::string& d, const boost::asio::ip::udp::endpoint& to, std::atomic<bool>& stop,
           std::atomic<uint64_t>& sent, double rate) {
  auto start = Clock::now();
  uint64_t n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    double due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
    if (static_cast<double>(n) >= due) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    // In bursts, so that pacing costs no CPU of its own.
    for (int i = 0; i < 64; ++i) {
      if (::sendto(fd, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size())) > 0) ++n;
    }
  }
  sent.store(n);
}

// Both directions at once for a second, offered at the rate of the
// argument (datagrams a second per direction); counters give what arrived.
void BM_ChannelDataBothWays(benchmark::State& state) {
  Allocated a;
  if (!a.ok) return state.SkipWithError("no allocation");
  std::string toPeer = u16(0x4000) + u16(200) + std::string(200, 'c');
  std::string toClient(200, 'p');
  double rate = static_cast<double>(state.range(0));
  uint64_t upGot = 0, downGot = 0, upSent = 0, downSent = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> up{0}, down{0}, us{0}, ds{0};
    std::thread r1(drain, a.peer.fd(), std::ref(stop), std::ref(up));
    std::thread r2(drain, a.client->sock.fd(), std::ref(stop), std::ref(down));
    auto t0 = Clock::now();
    std::thread s1(flood, a.client->sock.fd(), std::cref(toPeer), a.client->relay(), std::ref(stop),
                   std::ref(us), rate);
    std::thread s2(flood, a.peer.fd(), std::cref(toClient), a.client->relayed, std::ref(stop), std::ref(ds),
                   rate);
    std::this_thread::sleep_for(1s);
    stop = true;
    s1.join();
    s2.join();
    std::this_thread::sleep_for(50ms);
    r1.join();
    r2.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count() - 0.05;
    upGot += up;
    downGot += down;
    upSent += us;
    downSent += ds;
  }
  state.counters["to_peer/s"] = static_cast<double>(upGot) / seconds;
  state.counters["to_client/s"] = static_cast<double>(downGot) / seconds;
  state.counters["offered/s"] = static_cast<double>(upSent + downSent) / 2 / seconds;
}
BENCHMARK(BM_ChannelDataBothWays)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(
             v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]) /
         1000.0;
}

// One-way delays (µs) of n datagrams sent 100 µs apart from one socket to
// another, through the relay or directly.
std::vector<int64_t> delays(const UDP& from, const boost::asio::ip::udp::endpoint& to, const UDP& at,
                            bool channel, int n) {
  std::vector<int64_t> out;
  std::atomic<bool> done{false};
  std::thread rx([&] {
    char buf[2048];
    while (!done.load() || out.size() < static_cast<std::size_t>(n)) {
      pollfd p{at.fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (done.load()) break;
        continue;
      }
      ssize_t got = ::recv(at.fd(), buf, sizeof buf, 0);
      int64_t t = nowNs();
      // The relay delivers the payload alone, as the direct path does.
      if (got >= 8) {
        int64_t sent;
        std::memcpy(&sent, buf, 8);
        out.push_back(t - sent);
      }
    }
  });
  std::string d(channel ? 204 : 200, 'x');
  if (channel) {
    putBE16(d.data(), 0x4000);
    putBE16(d.data() + 2, 200);
  }
  auto next = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(next);
    next += 100us;
    int64_t t = nowNs();
    std::memcpy(d.data() + (channel ? 4 : 0), &t, 8);
    ::sendto(from.fd(), d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  done = true;
  rx.join();
  return out;
}

void BM_AddedLatency(benchmark::State& state) {
  Allocated a;
  if (!a.ok) return state.SkipWithError("no allocation");
  for (auto _ : state) {
    auto relayed = delays(a.client->sock, a.client->relay(), a.peer, true, 20000);
    UDP direct;
    auto plain = delays(direct, a.peer.ep(), a.peer, false, 20000);
    state.counters["relay_p50_us"] = percentile(relayed, 0.5);
    state.counters["relay_p99_us"] = percentile(relayed, 0.99);
    state.counters["direct_p99_us"] = percentile(plain, 0.99);
    state.counters["added_p99_us"] = percentile(relayed, 0.99) - percentile(plain, 0.99);
    state.counters["lost"] = 20000.0 - static_cast<double>(relayed.size());
  }
}
BENCHMARK(BM_AddedLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 clients, each in turn: Allocate without credentials (401), Allocate
// signed (success), Refresh 0 so that the port is free again.
void BM_AllocateExchanges(benchmark::State& state) {
  Relay r(Relay::Options{.ports = 150});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(r.client("user" + std::to_string(i)));
  int64_t exchanges = 0;
  for (auto _ : state) {
    for (auto& c : clients) {
      c->nonce.clear();
      auto a = c->allocate();
      if (!a || a->m.klass != ClassSuccess) return state.SkipWithError("allocate failed");
      c->refresh(0);
      ++exchanges;
    }
  }
  state.counters["exchanges/s"] =
      benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllocateExchanges)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
