// The node clock, one remote change applied to a collection that is not
// synced (a new key, or one of 1000 keys rewritten), and one change
// broadcast to four links (encoded once).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "server/cluster/link.hpp"
#include "server/cluster/versions.hpp"

using namespace kelb;
using namespace kelb::server;

namespace {

struct Rec {
  std::string name;
  static constexpr auto fields() { return std::tuple{json::field("name", &Rec::name)}; }
};

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-cluster-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_Tick(benchmark::State& state) {
  clusterClock c(clockNodeBits("bench-node"));
  for (auto _ : state) benchmark::DoNotOptimize(c.tick());
}
BENCHMARK(BM_Tick);

void BM_ApplyOne(benchmark::State& state) {
  const std::string dir = tempDir();
  auto coll = store::Collection<Rec>::Open(dir + "/devices.jsonl", false);
  ReplicaDeps d;
  // The batch's sync runs elsewhere in the server; here it is left out.
  d.later = [](std::chrono::milliseconds, std::function<void()>) {};
  auto rep = clusterReplica::Open(dir + "/versions.jsonl", "bench-node", std::move(d));
  (*rep)->add(replicated("devices", *coll));
  (*rep)->install();
  int64_t ts = (*rep)->clock().wall();
  int64_t i = 0;
  clusterMsg m;
  m.T = "kv";
  m.C = "devices";
  m.V.bytes = R"({"name":"a device with a name"})";
  // range(0) distinct keys written over and over (the live changes of a
  // busy node, with the store's compactions of both logs), or 0: every key
  // new (what a snapshot applies).
  const int64_t keys = state.range(0);
  for (auto _ : state) {
    m.K = "uid-" + std::to_string(keys > 0 ? i++ % keys : i++);
    m.TS = ++ts;
    benchmark::DoNotOptimize((*rep)->apply(m));
  }
  (void)(*rep)->close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ApplyOne)->Arg(0)->Arg(1000);

void BM_BroadcastFourLinks(benchmark::State& state) {
  std::vector<clusterLinkPtr> links;
  for (int i = 0; i < 4; ++i) links.push_back(std::make_shared<clusterLink>());
  clusterMsg m;
  m.T = "kv";
  m.C = "devices";
  m.K = "uid-1";
  m.V.bytes = R"({"uid":"uid-1","callsign":"ALPHA","lat":1.5,"lon":2.5})";
  m.TS = 1;
  std::vector<clusterBytes> taken;
  for (auto _ : state) {
    auto bytes = std::make_shared<const std::string>(encodeClusterMsg(m));
    for (auto& l : links) benchmark::DoNotOptimize(l->offer(bytes));
    for (auto& l : links) {
      taken.clear();
      benchmark::DoNotOptimize(l->popBatch(taken, kClusterWriteBatch));
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_BroadcastFourLinks);

}  // namespace
