// Fan-out through Publish into the clients' queues: every client sends one
// position report, every recipient whose read groups meet it gets it queued.
// Reports deliveries per second per publishing core, the encodings made per
// message once writers have drained the queues (must be 1 per form), and
// latencies: p99 of one Publish (until the last recipient has it queued) and
// p99 of a single enqueue. With filter=1 the whole message filter (every
// synchronous step switched on), the history hand-over with its writer
// running, and the device register sit in front of routing, as the server
// wires them. BM_PublishIntoCache and BM_PublishWithDeliveryQoS show that a
// full last-known cache and large delivery-QoS records keep the cost of a
// publish constant.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>

#include "../timing.hpp"
#include "cot/event.hpp"
#include "server/devices/devices.hpp"
#include "server/filter/interceptors.hpp"
#include "server/filter/message_filter.hpp"
#include "server/history/history.hpp"
#include "server/hub/hub.hpp"

#include <boost/asio/io_context.hpp>
#include <filesystem>

namespace kelb::server {
namespace {

using Clock = std::chrono::steady_clock;

IdentityPtr identity(int i, int groups) {
  auto id = std::make_shared<Identity>();
  id->Name = "user" + std::to_string(i);
  GroupMask g;
  g.Set(static_cast<unsigned>(i % groups));
  id->In = g;
  id->Out = g;
  return id;
}

cot::Event report(int i) {
  cot::Event ev = cot::New("uid-" + std::to_string(i), "a-f-G-U-C", "m-g", std::chrono::minutes(5));
  ev.Point.Lat = 50 + i * 1e-4;
  ev.Point.Lon = 8 + i * 1e-4;
  ev.Detail().AddNew("contact", "callsign", "CS" + std::to_string(i), "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("takv", "device", "Pixel", "platform", "ATAK-CIV", "os", "34", "version", "5.1");
  ev.Detail().AddNew("track", "speed", "1.5", "course", "90");
  return ev;
}

using kelb::bench::percentile;
using kelb::bench::threadCPU;

struct Setup {
  Setup(int n, int groups) : hub(HubOptions{.queueLength = n + 64, .maxClients = n + 10}) {
    for (int i = 0; i < n; ++i) {
      ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), identity(i, groups));
      c->SetProto((i / groups) % 2 == 0);  // both forms in every group
      hub.Add(c);
      clients.push_back(c);
    }
  }
  std::vector<MessagePtr> reports() {
    std::vector<MessagePtr> ms;
    ms.reserve(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ms.push_back(NewMessage(report(static_cast<int>(i)), clients[i], clients[i]->InMask()));
    }
    return ms;
  }
  // What the writers do: take everything, encode in the client's form.
  void drain() {
    std::vector<MessagePtr> batch;
    for (const ClientPtr& c : clients) {
      batch.clear();
      while (c->Out().Drain(batch, 256) > 0) {
      }
      for (const MessagePtr& m : batch) benchmark::DoNotOptimize(c->UseProto() ? m->StreamFrame() : m->XML());
    }
  }
  Hub hub;
  std::vector<ClientPtr> clients;
};

// The filter, the history and the device register, installed on a hub.
struct Screening {
  explicit Screening(Hub& hub) {
    char tmpl[] = "/tmp/kelb-hub-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto cfg = std::make_shared<Config>();
    MessageFilters& f = cfg->filters;
    f.ignoreStaleMessages = f.validateXml = f.validateClientUid = f.scrubber = f.flowTag = true;
    f.dropTypes = Strings{std::string("b-m-p-s-*")};
    f.stripDetails = Strings{std::string("__video")};
    f.dropRules = List<DropRule>{DropRule{"a-h-*", "", 10}};
    f.images.thumbnail = f.images.urlAdd = true;
    MessageFilterDeps d;
    d.config = [cfg] { return std::shared_ptr<const Config>(cfg); };
    d.interceptors = &interceptors;
    d.enrolledUID = [](const Client& c) { return c.UID(); };
    filter = std::make_unique<MessageFilter>(d);
    InstallMessageFilter(hub, *filter);
    history = std::move(*History::Open(dir + "/history"));
    history->names = [](const GroupMask&) { return std::vector<std::string>{"g"}; };
    InstallHistory(hub, *history);
    writer = std::thread([this] { history->Run(); });
    devices = std::move(*Devices::Open(dir + "/db"));
    InstallDevices(hub, *devices);
  }
  ~Screening() {
    history->Stop();
    writer.join();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  boost::asio::io_context io;
  InterceptorSet interceptors{io, Logger()};
  std::unique_ptr<MessageFilter> filter;
  std::unique_ptr<History> history;
  std::thread writer;
  std::unique_ptr<Devices> devices;
};

void BM_Publish(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const int groups = static_cast<int>(st.range(1));
  const int threads = static_cast<int>(st.range(2));
  Setup s(n, groups);
  std::unique_ptr<Screening> screening;
  if (st.range(3) != 0) screening = std::make_unique<Screening>(s.hub);
  std::uint64_t delivered = 0, messages = 0;
  double cpu = 0;
  std::vector<double> publishUs;
  EncodingCounts enc0 = Encodings();
  for (auto _ : st) {
    std::vector<MessagePtr> ms = s.reports();
    const std::uint64_t d0 = s.hub.Delivered.load();
    std::vector<std::vector<double>> lat(threads);
    std::vector<double> cpus(threads);
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    auto publisher = [&](int t) {
      lat[t].reserve(ms.size() / threads + 1);
      const double c0 = threadCPU();
      for (std::size_t i = t; i < ms.size(); i += threads) {
        const auto a = Clock::now();
        s.hub.Publish(ms[i]);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
      cpus[t] = threadCPU() - c0;
    };
    // One publisher runs on the benchmark's own thread, so no thread start-up
    // is measured; more run on threads of their own.
    for (int t = 1; t < threads; ++t) ts.emplace_back(publisher, t);
    publisher(0);
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(secs);
    delivered += s.hub.Delivered.load() - d0;
    for (double c : cpus) cpu += c;
    messages += ms.size();
    for (auto& l : lat) publishUs.insert(publishUs.end(), l.begin(), l.end());
    ms.clear();
    s.drain();
  }
  const EncodingCounts enc = Encodings();
  // Manual time is the wall time of the publishing threads.
  st.counters["deliveries_per_s_per_core"] =
      benchmark::Counter(static_cast<double>(delivered) / threads, benchmark::Counter::kIsRate);
  st.counters["deliveries_per_cpu_s"] = static_cast<double>(delivered) / cpu;
  st.counters["deliveries_per_msg"] = static_cast<double>(delivered) / static_cast<double>(messages);
  st.counters["xml_per_msg"] = static_cast<double>(enc.xml - enc0.xml) / static_cast<double>(messages);
  st.counters["frame_per_msg"] = static_cast<double>(enc.frame - enc0.frame) / static_cast<double>(messages);
  st.counters["proto_per_msg"] = static_cast<double>(enc.proto - enc0.proto) / static_cast<double>(messages);
  st.counters["p99_publish_us"] = percentile(publishUs, 0.99);
  if (screening) st.counters["history_dropped"] = static_cast<double>(screening->history->Dropped.load());
}

// A single enqueue, timed one by one (the clock read is included).
void BM_Enqueue(benchmark::State& st) {
  Hub hub(HubOptions{.queueLength = 1 << 20});
  ClientPtr c = hub.NewClient("tls", "x", identity(0, 1));
  MessagePtr m = NewMessage(report(0), nullptr, c->OutMask());
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::vector<MessagePtr> batch;
  for (auto _ : st) {
    for (int i = 0; i < 4096; ++i) {
      const auto a = Clock::now();
      c->Send(m);
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
    }
    batch.clear();
    while (c->Out().Drain(batch, 4096) > 0) {
    }
  }
  st.counters["p50_enqueue_ns"] = percentile(ns, 0.5);
  st.counters["p99_enqueue_ns"] = percentile(ns, 0.99);
}

// n TLS clients in the one group, added to the hub, that read everything.
std::vector<ClientPtr> addReaders(Hub& hub, int n) {
  std::vector<ClientPtr> readers;
  for (int i = 0; i < n; ++i) {
    readers.push_back(hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), identity(0, 1)));
    hub.Add(readers.back());
  }
  return readers;
}

// Publishing positions of UIDs the hub has not seen, into a last-known
// cache that is empty (full=0) or already holds limits.cacheLimit (50,000)
// live events, so that every new UID makes room for itself. Ten clients
// read everything. Reports messages published per second. Every message
// is kept alive, so that neither case counts the freeing of event trees.
void BM_PublishIntoCache(benchmark::State& st) {
  const bool full = st.range(0) != 0;
  constexpr int kLimit = 50000, kBatch = 5000;
  Hub hub(HubOptions{.queueLength = 1 << 16, .cacheLimit = kLimit});
  std::vector<ClientPtr> readers = addReaders(hub, 10);
  ClientPtr src = hub.NewClient("udp", "udp", identity(0, 1));
  hub.Add(src);
  int next = 0;
  std::vector<MessagePtr> kept;
  auto batch = [&](int n) {
    std::vector<MessagePtr> ms;
    ms.reserve(n);
    for (int i = 0; i < n; ++i) ms.push_back(NewMessage(report(next++), src, src->InMask()));
    kept.insert(kept.end(), ms.begin(), ms.end());
    return ms;
  };
  auto drain = [&] {
    std::vector<MessagePtr> b;
    for (const ClientPtr& c : readers) {
      b.clear();
      while (c->Out().Drain(b, 4096) > 0) b.clear();
    }
  };
  if (full) {
    for (int done = 0; done < kLimit; done += kBatch) {
      for (const MessagePtr& m : batch(kBatch)) hub.Publish(m);
      drain();
    }
  }
  std::uint64_t messages = 0;
  for (auto _ : st) {
    // The cache stays as it was: empty, or full.
    if (!full) {
      for (int i = next - kBatch; i < next; ++i) hub.forget("uid-" + std::to_string(i));
    }
    std::vector<MessagePtr> ms = batch(kBatch);
    const auto t0 = Clock::now();
    for (const MessagePtr& m : ms) hub.Publish(m);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    messages += ms.size();
    drain();
  }
  st.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  st.counters["cached"] = static_cast<double>(hub.CachedCount());
}

// Delivery QoS (one report per UID and window) for ten readers whose
// records already hold uids UIDs inside the window: the publish rate of
// reports of further UIDs.
void BM_PublishWithDeliveryQoS(benchmark::State& st) {
  const int uids = static_cast<int>(st.range(0));
  constexpr int kBatch = 2000;
  Hub hub(HubOptions{.queueLength = 1 << 16});
  QoSConfig q;
  q.deliveryEnabled = true;
  q.deliveryRules = {{0, 600}};
  hub.SetQoS(q);
  std::vector<ClientPtr> readers = addReaders(hub, 10);
  ClientPtr src = hub.NewClient("tls", "192.0.2.2:1", identity(0, 1));
  hub.Add(src);
  int next = 0;
  auto drain = [&] {
    std::vector<MessagePtr> b;
    for (const ClientPtr& c : readers) {
      b.clear();
      while (c->Out().Drain(b, 4096) > 0) b.clear();
    }
  };
  auto publish = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Every UID is new, so each report reaches every reader; the cache
      // is not what is measured.
      MessagePtr m = NewMessage(report(next++), src, src->InMask());
      m->NoReplay = true;
      hub.Publish(m);
    }
  };
  for (int done = 0; done < uids; done += kBatch) {
    publish(std::min(kBatch, uids - done));
    drain();
  }
  std::uint64_t messages = 0;
  const std::uint64_t d0 = hub.Delivered.load();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    publish(kBatch);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    messages += kBatch;
    drain();
    // Back to uids UIDs in each record (outside the measured time).
    for (const ClientPtr& c : readers) {
      std::lock_guard lk(c->qos.mu);
      while (c->qos.delivered.size() > static_cast<std::size_t>(uids)) c->qos.delivered.popFront();
    }
  }
  st.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  st.counters["deliveries_per_msg"] =
      static_cast<double>(hub.Delivered.load() - d0) / static_cast<double>(messages);
}

BENCHMARK(BM_Publish)
    ->ArgNames({"clients", "groups", "threads", "filter"})
    ->ArgsProduct({{100, 1000, 5000}, {1, 10}, {1}, {0, 1}})
    ->Args({1000, 1, 4, 0})
    ->Args({1000, 1, 4, 1})
    ->Args({5000, 1, 4, 0})
    ->Args({5000, 1, 4, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enqueue);
BENCHMARK(BM_PublishIntoCache)
    ->ArgName("full")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishWithDeliveryQoS)
    ->ArgName("uids")
    ->Arg(1000)
    ->Arg(25000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
