// Mission traffic at the sizes busy missions reach: item moves published
// to a mission of 1000 items, 5000 changes and 100 subscribers (the cost on
// the publishing thread and the bytes written to db/missions.jsonl), one
// notice to 1000 subscribers, token signing and parsing, and layer edits on
// a mission of 10,000 layers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "../timing.hpp"
#include "server/http/frame.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/missions/api.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

using kelb::bench::percentile;
using kelb::bench::threadCPU;

// Measures mission traffic through a MissionAPI joined to a real hub and store. Area writes
// mission m1 to the store, creates the subscribers' clients and gives the API two hooks: one finds
// a client by uid, the other keeps posted jobs in a list. Those jobs run only when runPosted is
// called, on the calling thread, so their cost stays out of what is measured around the publishing
// call. Messages pile up in the client queues until a benchmark drains them. Before file sizes are
// compared or the store is closed, runPosted and then drainItems must be called.
IdentityPtr member(bool admin) {
  auto id = std::make_shared<Identity>();
  id->Name = admin ? "admin" : "user";
  id->Admin = admin;
  id->In.Set(0);
  id->Out.Set(0);
  return id;
}

// A mission area over a real store, with connected subscribers found by UID
// the way the hub finds them.
struct Area {
  explicit Area(int subscribers, int items, int changes, bool durable = true)
      : hub(HubOptions{.queueLength = 1 << 16, .maxClients = subscribers + 10}) {
    dir = tempDir("kelb-mission-cot-bench");
    store = std::move(*Missions::OpenMissions(dir, {}, durable));
    Mission m;
    m.Name = "m1";
    m.GUID = "guid-m1";
    m.Groups = {"A"};
    m.DefaultRole = "MISSION_SUBSCRIBER";
    for (int i = 0; i < changes; ++i) {
      MissionChange c;
      c.Type = "ADD_CONTENT";
      c.CreatorUID = "ANDROID-1";
      // The max keeps the divisor above zero for an Area without items. With 5000 changes over
      // 1000 items each uid gets five, item-0 at changes 0, 1000, 2000, 3000 and 4000.
      c.ContentUID = fmt::format("item-{}", i % std::max(items, 1));
      c.Time = cot::Time::FromUnix(1700000000 + i);
      m.addChange(c);
    }
    for (int i = 0; i < items; ++i) {
      MissionItem it;
      it.UID = fmt::format("item-{}", i);
      it.Type = "a-f-G";
      it.Callsign = fmt::format("Unit {}", i);
      m.Items.push_back(it);
    }
    for (int i = 0; i < subscribers; ++i) {
      std::string uid = fmt::format("SUB-{}", i);
      ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), member(false));
      // Even-numbered clients take the protobuf form and odd ones XML, so a notice has to be
      // produced in both.
      c->SetProto(i % 2 == 0);
      clients.push_back(c);
      byUID.emplace(uid, c);
      // The uid here must equal the key in byUID, or the lookup for this subscriber ends in an
      // empty pointer.
      m.Subs.push_back(MissionSub{uid, "user", "MISSION_SUBSCRIBER", cot::Now()});
    }
    (void)store->Records().Put("m1", m);
    MissionsDeps d = benchDeps(store.get());
    d.byUID = [this](std::string_view uid) {
      auto it = byUID.find(std::string(uid));
      return it == byUID.end() ? ClientPtr() : it->second;
    };
    // The worker runs on a thread of its own, as on the blocking pool.
    d.post = [this](std::function<void()> fn) { pool.emplace_back(std::move(fn)); };
    api = std::make_unique<MissionAPI>(std::move(d));
    publisher = hub.NewClient("tls", "192.0.2.9:1", member(true));
  }
  // Outstanding work is finished while the store is still open; closing comes next, and the
  // directory goes last.
  ~Area() {
    runPosted();
    api->drainItems();
    (void)store->Close();
    fs::remove_all(dir);
  }
  void runPosted() {
    // The list is moved out before anything runs, because a job may post another one. That would
    // grow the vector during the loop and invalidate its iterators; this way the new job waits for
    // the next call.
    auto jobs = std::move(pool);
    pool.clear();
    for (auto& j : jobs) j();
  }
  void drain() {
    std::vector<MessagePtr> batch;
    for (const ClientPtr& c : clients) {
      batch.clear();
      // Repeats until a call yields nothing, since a queue can hold more than the 4096 messages
      // taken at a time.
      while (c->Out().Drain(batch, 4096) > 0) {
      }
    }
  }
  uintmax_t recordBytes() const { return fs::file_size(fs::path(dir) / "db" / "missions.jsonl"); }

  // Declared first and so destroyed last, after the API and the clients that were made from it.
  Hub hub;
  std::string dir;
  std::unique_ptr<Missions> store;
  std::vector<ClientPtr> clients;
  std::unordered_map<std::string, ClientPtr> byUID;
  std::vector<std::function<void()>> pool;
  std::unique_ptr<MissionAPI> api;
  ClientPtr publisher;
};

cot::Event move(int i, int items) {
  cot::Event ev = cot::New(fmt::format("item-{}", i % items), "a-f-G", "h-e", std::chrono::minutes(5));
  ev.Point.Lat = 50 + i * 1e-5;
  ev.Point.Lon = 8 + i * 1e-5;
  ev.Detail().AddNew("contact", "callsign", fmt::format("Unit {}", i % items));
  ev.Detail().AddNew("marti").AddNew("dest", "mission", "m1");
  return ev;
}

void BM_ItemMoves(benchmark::State& state) {
  Area a(100, 1000, 5000);
  const std::vector<std::string> names{"m1"};
  std::vector<double> costs;
  int i = 0;
  // Read after the Area is built, so the first full record of the mission does not count as
  // growth.
  const uintmax_t before = a.recordBytes();
  for (auto _ : state) {
    MessagePtr m = NewMessage(move(i++, 1000), a.publisher, a.publisher->InMask());
    // Building the message comes before this reading, so the percentiles cover only the CPU time
    // that onMissionCoT takes on this thread. The benchmark's own time per iteration also includes
    // the building and the draining.
    const double t0 = threadCPU();
    a.api->onMissionCoT(m, names);
    costs.push_back(threadCPU() - t0);
    // Emptied now and then so that the subscribers' queues do not fill during a long run.
    if (i % 256 == 0) a.drain();
  }
  // Writes that were put off must reach the file before its size is read again, or the growth
  // would come out too small.
  a.runPosted();
  a.api->drainItems();
  const uintmax_t after = a.recordBytes();
  state.counters["p50_us"] = percentile(costs, 0.50) * 1e6;
  state.counters["p99_us"] = percentile(costs, 0.99) * 1e6;
  // Scaled to 1000 moves so that runs of different length compare: 50,000 bytes over 2000 moves
  // give 25,000. The max avoids a division by zero.
  state.counters["record_bytes_per_1000"] = static_cast<double>(after - before) * 1000.0 / std::max(i, 1);
  state.counters["worker_jobs"] = static_cast<double>(a.pool.size());
}
BENCHMARK(BM_ItemMoves)->Name("MissionCoT.Move/1000items-5000changes-100subs")->Unit(benchmark::kMicrosecond);

void BM_NoticeFanOut(benchmark::State& state) {
  Area a(1000, 0, 0);
  auto m = a.store->Find("m1");
  size_t encodings = 0;
  for (auto _ : state) {
    a.api->sendToSubscribers(MissionAPI::missionEvent("t-x-m-c", "CHANGE", "ANDROID-1", *m), "", *m);
    // What the writers do: each takes the bytes of its own wire form.
    std::unordered_set<const char*> distinct;
    std::vector<MessagePtr> batch;
    for (const ClientPtr& c : a.clients) {
      batch.clear();
      while (c->Out().Drain(batch, 16) > 0) {
      }
      // Reads batch after the loop has ended, so it relies on the last, empty Drain leaving the
      // earlier messages in place.
      for (const MessagePtr& msg : batch)
        distinct.insert((c->UseProto() ? msg->StreamFrame() : msg->XML()).data());
    }
    // Counts different buffer addresses, not different contents. An encoding shared by all clients
    // of a wire form gives 2, one per form; one made for each client would push the count towards
    // 1000.
    encodings = distinct.size();
  }
  state.counters["encodings_per_notice"] = static_cast<double>(encodings);
}
BENCHMARK(BM_NoticeFanOut)->Name("MissionNotice.FanOut/1000subs")->Unit(benchmark::kMicrosecond);

void BM_TokenSignParse(benchmark::State& state) {
  Key32 key;
  key.fill(9);
  for (auto _ : state) {
    MissionClaims c;
    c.Sub = "ANDROID-1";
    c.Mission = "alpha";
    c.GUID = "1c7a2a4e-0b8c-4a40-9f57-36c1b0a1d2e3";
    std::string t = signMissionToken(key, c);
    auto back = parseMissionToken(key, t);
    benchmark::DoNotOptimize(back);
  }
  // One item is a whole round, a signature and the parse of its token, so the rate counts pairs.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenSignParse)->Name("MissionToken.SignAndParse");

// Layer edits through the handler on a mission of about 10,000 layers (100
// groups of 98, below the bound so that creation still passes; durable off:
// the edit, not the disk, is measured).
void layerEdit(benchmark::State& state, int kind) {
  // Starts with no subscribers, items or changes, so the layers are what gives the record its
  // size: 100 groups and 9800 items, 9900 in all.
  Area a(0, 0, 0, false);
  (void)a.store->Update("m1", [](Mission& m) -> Status {
    for (int g = 0; g < 100; ++g) {
      m.Layers.push_back(MissionLayerRec{fmt::format("G{}", g), "g", "GROUP", "", "", cot::Now()});
      for (int i = 0; i < 98; ++i)
        m.Layers.push_back(
            MissionLayerRec{fmt::format("G{}-{}", g, i), "l", "ITEM", fmt::format("G{}", g), "", cot::Now()});
    }
    return Ok();
  });
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string target;
    if (kind == 0) {
      // The counter makes each uid new, so every request is a real creation and the mission grows
      // by one layer each time.
      target = fmt::format("/Marti/api/missions/m1/layers?type=ITEM&name=n&uid=N{}&parentUid=G5", n);
    } else if (kind == 1) {
      // The target runs from G1 to G99 and never hits G0, where the layers start out. As it
      // changes with each request, no move leaves them where they already are.
      target = fmt::format("/Marti/api/missions/m1/layers/parent?parentUid=G{}", (n % 99) + 1);
      // G0 has only 98 items, so the list of 100 wraps round and names G0-0 and G0-1 twice.
      for (int i = 0; i < 100; ++i) target += fmt::format("&layerUid=G0-{}", i % 98);
    } else {
      // A subtree to remove, put back outside the timing.
      (void)a.store->Update("m1", [&](Mission& m) -> Status {
        // One group and 49 children, 50 layers in all. The previous round deleted them, so they
        // are added again before each request.
        m.Layers.push_back(MissionLayerRec{"D", "d", "GROUP", "", "", cot::Now()});
        for (int i = 0; i < 49; ++i)
          m.Layers.push_back(MissionLayerRec{fmt::format("D-{}", i), "l", "ITEM", "D", "", cot::Now()});
        return Ok();
      });
      target = "/Marti/api/missions/m1/layers?uid=D";
    }
    ++n;
    Request r;
    r.method(kind == 2 ? boost::beast::http::verb::delete_ : boost::beast::http::verb::put);
    r.target(target);
    r.identity = member(true);
    r.params.emplace_back("name", "m1");
    // What the dispatcher hands on: the segments after "layers".
    std::vector<std::string> rest;
    if (kind == 1) rest.push_back("parent");
    Response w;
    // The clock has been stopped since the top of the loop; building the target, the request and
    // the subtree is not counted.
    state.ResumeTiming();
    a.api->missionLayers(r, w, rest);
    benchmark::DoNotOptimize(w.result());
  }
}
void BM_LayerCreate(benchmark::State& s) {
  layerEdit(s, 0);
}
void BM_LayerMove100(benchmark::State& s) {
  layerEdit(s, 1);
}
void BM_LayerSubtreeDelete(benchmark::State& s) {
  layerEdit(s, 2);
}
// The fixed count also bounds the growth: 50 creations take the mission from 9900 to 9950 layers.
BENCHMARK(BM_LayerCreate)->Name("MissionLayers.Create/10000")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_LayerMove100)
    ->Name("MissionLayers.Move100/10000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_LayerSubtreeDelete)
    ->Name("MissionLayers.SubtreeDelete/10000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace kelb::server
