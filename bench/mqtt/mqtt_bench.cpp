// The MQTT hot paths: cutting a 200-byte PUBLISH out of buffered bytes and
// parsing it (what readPacket does once the bytes are in its buffer),
// matching a topic against ten typical filters, and the broker's fan-out
// from one publishing client to 1,000 subscribed sessions over loopback
// sockets, with the allocations per published message.
#include <sys/epoll.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "count_allocs.hpp"
#include "mqtt/harness.hpp"

namespace {

using namespace kelb::mqtt;
using namespace kelb::mqtt::test;

void BM_ReadAndParsePublish200(benchmark::State& state) {
  std::string pkt = publishPacket("msh/US/2/e/LongFast/!a1b2c3d4", std::string(200 - 32, 'p'));
  for (auto _ : state) {
    std::size_t used = 0;
    auto p = SplitPacket(pkt, kDefaultMaxPacket, &used);
    if (!p || !*p) state.SkipWithError("not read");
    auto pub = ParsePublish((*p)->Flags, (*p)->Body);
    if (!pub || !ValidTopic(pub->Topic)) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(pub->Payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK(BM_ReadAndParsePublish200);

void BM_Match10Filters(benchmark::State& state) {
  const std::vector<std::string> filters = {"msh/US/2/e/#",  "msh/EU_868/2/e/#", "msh/+/2/json/#", "msh/US/2/map/#",
                                            "sport/#",       "+/status",         "a/b/c",          "msh/US/2/e/+/+",
                                            "$SYS/broker/#", "home/+/temperature"};
  const std::string topic = "msh/US/2/e/LongFast/!a1b2c3d4";
  for (auto _ : state) {
    int n = 0;
    for (const auto& f : filters) n += Match(f, topic);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Match10Filters);

// One publisher, 1,000 subscribers; each iteration publishes a burst and
// waits until every subscriber has read all of it.
void BM_BrokerFanOut1000(benchmark::State& state) {
  constexpr int kSubs = 1000;
  constexpr int kBurst = 20;
  Io io;  // two network threads
  BrokerOnPort bp(io, [](Broker& b) { b.Log = kelb::server::Logger(); });
  std::vector<std::unique_ptr<Raw>> subs;
  for (int i = 0; i < kSubs; ++i) {
    auto r = signedIn(bp.port, "s" + std::to_string(i));
    r->send(subscribePacket(1, {"msh/US/2/e/#"}));
    if (r->packet().size() != 5) {
      state.SkipWithError("no SUBACK");
      return;
    }
    subs.push_back(std::move(r));
  }
  auto pub = signedIn(bp.port, "gw1");
  std::string one = publishPacket("msh/US/2/e/LongFast/!a1b2c3d4", std::string(150, 'm'));
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += one;

  // Readers: two threads, each draining half the sockets through epoll.
  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      for (int i = t; i < kSubs; i += 2) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = subs[static_cast<std::size_t>(i)]->fd();
        ::epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev);
      }
      epoll_event evs[256];
      char buf[65536];
      while (!stop.load()) {
        int n = ::epoll_wait(ep, evs, 256, 50);
        for (int i = 0; i < n; ++i) {
          ssize_t k = ::recv(evs[i].data.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (k > 0) received.fetch_add(k, std::memory_order_relaxed);
        }
      }
      ::close(ep);
    });
  }
  long target = 0;
  // A first burst outside the measure: the queues and write batches of the
  // sessions reach their working size, which they then keep.
  target += static_cast<long>(one.size()) * kBurst * kSubs;
  pub->send(burst);
  while (received.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  long allocs = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    target += static_cast<long>(one.size()) * kBurst * kSubs;
    long before = gAllocs.load();
    pub->send(burst);
    while (received.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    allocs += gAllocs.load() - before;
    messages += kBurst;
  }
  stop = true;
  for (auto& t : readers) t.join();
  state.counters["delivered/s"] =
      benchmark::Counter(static_cast<double>(messages) * kSubs, benchmark::Counter::kIsRate);
  state.counters["allocs/msg"] = messages ? static_cast<double>(allocs) / static_cast<double>(messages) : 0;
  state.counters["dropped"] = static_cast<double>(bp.broker.Dropped());
}
BENCHMARK(BM_BrokerFanOut1000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
