// The dashboard's costs on the server: hub publishing with 0, 10 and 50
// live streams subscribed (their filters run on the publishing thread; one
// drainer turns what they get into shared JSON views), the last-known list
// of 50,000 cached events, the history reply of 100,000 stored events, and
// the KML of 1,000 devices over 7 days of history against reading those
// days once, and the status reply over 100,000 stored files, 30 history
// days and 50,000 cached events.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <time.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../timing.hpp"
#include "cot/event.hpp"
#include "pki/pki.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/dashboard/view_cache.hpp"
#include "server/history/history.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/loop_seam_of.hpp"
#include "server/runtime/runtime.hpp"
#include "store/blobs.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using kelb::bench::threadCPU;

IdentityPtr identity(int group, bool admin = false) {
  auto id = std::make_shared<Identity>();
  id->Name = "user" + std::to_string(group);
  id->Admin = admin;
  GroupMask g;
  g.Set(static_cast<unsigned>(group));
  id->In = g;
  id->Out = g;
  return id;
}

cot::Event report(int i, cot::Time t = cot::Now()) {
  cot::Event ev = cot::New("uid-" + std::to_string(i), "a-f-G-U-C", "m-g", std::chrono::hours(24 * 400));
  ev.Time = ev.Start = t;
  ev.Point.Lat = 50 + (i % 1000) * 1e-4;
  ev.Point.Lon = 8 + (i % 997) * 1e-4;
  ev.Detail().AddNew("contact", "callsign", "CS" + std::to_string(i), "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("takv", "device", "Pixel", "platform", "ATAK-CIV", "os", "34", "version", "5.1");
  ev.Detail().AddNew("track", "speed", "1.5", "course", "90");
  return ev;
}

std::string tempDir(const char* name) {
  std::string d =
      (fs::temp_directory_path() / (std::string("kelb-bench-") + name + "-" + std::to_string(::getpid())))
          .string();
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// args: subscribers, full (0 views without xml, 1 with). As in the server,
// each stream subscribes with the mask of what its caller may see and lives
// on an event loop of its own (here the one loop of a runtime, which also
// drains the streams and turns what they get into shared JSON views), so the
// publisher tests masks and hands each message to that loop. Each round
// publishes a burst and waits until every stream got all of it, so nothing
// is dropped and every configuration does all of its work. The clients'
// queues are emptied between bursts by the publisher, outside the count:
// a drainer polling them while the publisher pushes would make the figure
// depend on how often it polls (and so on how busy the streams keep the
// loop) rather than on what a publish costs.
void BM_PublishWithStreams(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const bool full = state.range(1) != 0;
  Hub hub(HubOptions{.queueLength = 1 << 16, .maxClients = 1000});
  Runtime rt(1, 1);
  hub.SetLoops(LoopSeamOf(rt));
  // 200 clients in 10 groups, so that a publish also delivers.
  std::vector<ClientPtr> clients;
  for (int i = 0; i < 200; ++i) {
    ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), identity(i % 10));
    hub.Add(c);
    clients.push_back(c);
  }
  std::vector<SubscriberPtr> streams;
  for (int i = 0; i < subs; ++i) {
    IdentityPtr id = identity(i % 10, i % 5 == 0);
    streams.push_back(hub.Subscribe(1024, SubscriberMask{id->Admin, id->Out.Union(id->In)}, 0));
  }
  ViewCache views;
  std::atomic<bool> stop{false};
  std::atomic<bool> drained{false};
  std::atomic<std::uint64_t> got{0};
  std::vector<MessagePtr> batch;
  std::vector<std::shared_ptr<const std::string>> texts;
  std::function<void()> drain = [&] {
    std::uint64_t n = 0;
    for (auto& s : streams) {
      batch.clear();
      n += s->C.Drain(batch, 256);
      texts.clear();
      views.getAll(batch, full, texts);
      benchmark::DoNotOptimize(texts.data());
    }
    if (n) got.fetch_add(n, std::memory_order_release);
    if (stop.load(std::memory_order_relaxed)) {
      drained = true;
      return;
    }
    if (!n) std::this_thread::yield();
    net::post(rt.Loop(0), drain);
  };
  net::post(rt.Loop(0), drain);
  rt.Run();
  std::vector<ClientPtr> senders(clients.begin(), clients.begin() + 10);
  std::int64_t n = 0;
  double cpu = 0;
  // The publisher's clock is read once per burst: a read of a thread's CPU
  // clock is a system call (over a microsecond on a virtual machine), which
  // read around every message would be counted as the hub's.
  constexpr int kBurst = 64;
  std::vector<MessagePtr> burst;
  std::vector<MessagePtr> sink;
  std::uint64_t want = 0;
  while (state.KeepRunningBatch(kBurst)) {
    for (int k = 0; k < kBurst; ++k, ++n) {
      burst.push_back(
          NewMessage(report(static_cast<int>(n % 5000)), senders[n % 10], senders[n % 10]->InMask()));
      for (const SubscriberPtr& s : streams) want += s->takes(*burst.back()) ? 1 : 0;
    }
    const double t0 = threadCPU();
    for (const MessagePtr& m : burst) hub.Publish(m);
    cpu += threadCPU() - t0;
    burst.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.load(std::memory_order_acquire) < want) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the streams did not get every message");
        break;
      }
      std::this_thread::yield();
    }
    for (auto& c : clients) {
      sink.clear();
      while (c->Out().Drain(sink, 4096) > 0) sink.clear();
    }
  }
  stop = true;
  while (!drained.load()) std::this_thread::yield();
  rt.Join();
  state.counters["publish/s per core"] = cpu > 0 ? static_cast<double>(n) / cpu : 0;
  std::uint64_t drops = 0;
  for (auto& s : streams) drops += s->drops.load();
  state.counters["stream drops"] = static_cast<double>(drops);
  state.counters["views per message"] = n ? static_cast<double>(views.encoded()) / static_cast<double>(n) : 0;
  // How often a publish had to wake the streams' loop: 1 when every message
  // crosses on its own, less the more each hand-over carries.
  state.counters["wake-ups per message"] =
      n ? static_cast<double>(rt.HandOvers()) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_PublishWithStreams)
    ->ArgsProduct({{0, 10, 50}, {0, 1}})
    ->ArgNames({"streams", "full"})
    ->UseRealTime();

// A Dashboard over a hub only: the handlers that read the cache.
std::shared_ptr<Dashboard> dashboardOver(Hub& hub, History* h = nullptr) {
  DashboardDeps d;
  d.hub = &hub;
  d.history = [h] { return h; };
  return std::make_shared<Dashboard>(std::move(d));
}

Request request(std::string target, IdentityPtr id) {
  Request r;
  r.method(boost::beast::http::verb::get);
  r.target(target);
  r.identity = std::move(id);
  return r;
}

// 50,000 map items of others, all cached.
void fillCache(Hub& hub, const ClientPtr& src) {
  for (int i = 0; i < 50000; ++i) {
    cot::Event ev = report(i);
    ev.Type = "a-f-G";
    hub.Publish(NewMessage(std::move(ev), src, src->InMask()));
  }
}

// Serves target to a viewer of group 0 once per iteration; the last reply's size.
std::size_t serveRepeatedly(benchmark::State& state, Dashboard& dash,
                            void (Dashboard::*handler)(Request&, Response&), const char* target) {
  const IdentityPtr viewer = identity(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Request r = request(target, viewer);
    Response w;
    (dash.*handler)(r, w);
    bytes = w.body().size();
  }
  return bytes;
}

void BM_Latest50k(benchmark::State& state) {
  Hub hub(HubOptions{.queueLength = 16, .maxClients = 10, .cacheLimit = 60000});
  ClientPtr src = hub.NewClient("tls", "192.0.2.1:1", identity(0));
  hub.Add(src);
  fillCache(hub, src);
  auto dash = dashboardOver(hub);
  std::size_t bytes = serveRepeatedly(state, *dash, &Dashboard::apiLatest, "/api/cot/latest");
  const auto c0 = std::chrono::steady_clock::now();
  const std::size_t cachedNow = hub.Cached().size();
  state.counters["of it the cache ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
  state.counters["cached"] = static_cast<double>(cachedNow);
  state.counters["reply MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Latest50k)->Unit(benchmark::kMillisecond)->UseRealTime();

struct StoredHistory {
  std::string dir;
  std::unique_ptr<History> h;
  StoredHistory(const char* name, int uids, int days, int perDay) : dir(tempDir(name)) {
    h = std::move(*History::Open(dir));
    h->names = [](const GroupMask&) { return std::vector<std::string>{"G"}; };
    std::thread writer([this] { h->Run(); });
    const cot::Time now = cot::Now();
    for (int d = days - 1; d >= 0; --d) {
      for (int k = 0; k < perDay; ++k) {
        for (int u = 0; u < uids; ++u) {
          const cot::Time t = now - std::chrono::hours(24 * d) + std::chrono::seconds(k);
          MessagePtr m = NewMessage(report(u, t), nullptr, GroupMask{});
          m->Received = t;
          h->Record(m);
          while (h->Written.load() + h->Dropped.load() + History::kQueue / 2 <
                 static_cast<std::uint64_t>((days - 1 - d) * perDay * uids + k * uids + u)) {
            std::this_thread::yield();
          }
        }
      }
    }
    h->Stop();
    writer.join();
  }
  ~StoredHistory() { fs::remove_all(dir); }
};

void BM_History100k(benchmark::State& state) {
  static StoredHistory stored("history", 1000, 1, 100);
  auto hub = std::make_unique<Hub>();
  auto dash = dashboardOver(*hub, stored.h.get());
  const IdentityPtr admin = identity(0, true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Request r = request(
        state.range(0) ? "/api/cot/history?limit=100000&xml=1" : "/api/cot/history?limit=100000", admin);
    Response w;
    dash->apiHistory(r, w);
    bytes = w.body().size();
  }
  state.counters["reply MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["stored"] = static_cast<double>(stored.h->Written.load());
}
BENCHMARK(BM_History100k)->Arg(0)->Arg(1)->ArgName("xml")->Unit(benchmark::kMillisecond)->UseRealTime();

// The KML of every device against one plain read of the same days.
void BM_KML1000Devices7Days(benchmark::State& state) {
  static StoredHistory stored("kml", 1000, 7, 2);
  std::vector<std::string> uids;
  for (int u = 0; u < 1000; ++u) uids.push_back("uid-" + std::to_string(u));
  const cot::Time from = cot::Now() - std::chrono::hours(24 * 8);
  const bool once = state.range(0) == 1;
  for (auto _ : state) {
    if (once) {
      HistoryQuery q;
      q.Start = from;
      benchmark::DoNotOptimize(stored.h->Query(q).size());
    } else {
      benchmark::DoNotOptimize(tracksKML(*stored.h, "S", uids, from, {}, {}).size());
    }
  }
  state.counters["stored"] = static_cast<double>(stored.h->Written.load());
}
BENCHMARK(BM_KML1000Devices7Days)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("readOnce")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// GET /api/status as every open dashboard polls it: the file store's figure
// is walked once and then kept, the cache is counted without a copy.
void BM_Status(benchmark::State& state) {
  static StoredHistory stored("status", 100, 30, 1);
  static const std::string files = [] {
    std::string d = tempDir("status-files");
    for (int i = 0; i < 100000; ++i) {
      char hash[65];
      std::snprintf(hash, sizeof hash, "%064x", i * 2654435761u);
      fs::path sub = fs::path(d) / std::string(hash, 2);
      fs::create_directories(sub);
      std::FILE* f = std::fopen((sub / hash).c_str(), "w");
      if (f) {
        std::fputs("content", f);
        std::fclose(f);
      }
    }
    return d;
  }();
  auto blobs = std::move(*store::Blobs::Open(files));
  const std::string pkiDir = tempDir("status-pki");
  auto ca = pki::OpenPKI(pkiDir, pki::Options{}, pki::ServerNames{.address = "127.0.0.1", .name = "bench"});
  std::shared_ptr<pki::PKI> authority = ca ? *ca : nullptr;

  Hub hub(HubOptions{.queueLength = 16, .maxClients = 10, .cacheLimit = 60000});
  ClientPtr src = hub.NewClient("tls", "192.0.2.1:1", identity(0));
  hub.Add(src);
  fillCache(hub, src);
  DashboardDeps d;
  d.hub = &hub;
  d.history = [h = stored.h.get()] { return h; };
  d.pki = [authority] { return authority; };
  d.fileStoreUsage = [&blobs] {
    auto u = blobs->GetUsage();
    return std::pair<std::int64_t, std::int64_t>{u.files, u.bytes};
  };
  auto dash = std::make_shared<Dashboard>(std::move(d));
  const auto w0 = std::chrono::steady_clock::now();
  const auto usage = blobs->GetUsage();
  state.counters["file walk ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
  {
    // The first call walks the file store; the dashboards' polls after it do not.
    Request r = request("/api/status", identity(0));
    Response w;
    dash->apiStatus(r, w);
  }
  std::size_t bytes = serveRepeatedly(state, *dash, &Dashboard::apiStatus, "/api/status");
  state.counters["files"] = static_cast<double>(usage.files);
  state.counters["cached"] = static_cast<double>(hub.CachedCount());
  state.counters["reply bytes"] = static_cast<double>(bytes);
  fs::remove_all(pkiDir);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelb::server
