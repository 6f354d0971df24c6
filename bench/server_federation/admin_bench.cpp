// The federation administration API in process: the federate list with
// 1,000 configured and 10,000 seen federates (target below 50 ms), and
// group adds one after another, each one configuration change with one
// save of config.json.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/fed_edits.hpp"
#include "server/federation/fed_seen.hpp"

namespace {

using namespace kelb;
using namespace kelb::server;

// Runs a whole Server from a throwaway directory and fills it with federates before any timing
// starts. The benchmarks then call it through LocalRequest, or go straight to allFederates to
// leave out the request and reply. Setup aborts the process if the server cannot be made or
// started. The directory is named by process id and wiped on construction, so only one Fixture may
// exist at a time in a process. The server is stopped and destroyed before its directory is
// removed.
struct Fixture {
  std::string root;
  std::unique_ptr<Server> srv;
  explicit Fixture(int configured, int seen) {
    root =
        (std::filesystem::temp_directory_path() / fmt::format("kelb-fedadmin-bench-{}", ::getpid())).string();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // Server::New is given the directory.
    std::ofstream(std::filesystem::path(root) / "config.json")
        << R"({"address": "127.0.0.1", "mesh": {"enabled": false}, "ports": {"tcp": 0, "tcpAlt": 0, "tls": 0,
              "udp": 0, "http": 0, "https": 0, "enroll": 0, "websocket": 0, "api": 0}})";
    auto s = Server::New(root);
    if (!s) std::abort();
    srv = std::move(*s);
    if (!srv->Start()) std::abort();
    (void)srv->UpdateConfig([&](Config& c) {
      // All entries go in within one UpdateConfig call, so setup makes one configuration change
      // instead of one per federate.
      for (int i = 0; i < configured; ++i) {
        FederateConfig f;
        f.id = fmt::format("{:064x}", i);
        f.name = fmt::format("configured-{:05}", i);
        f.inboundGroups = {"G"};
        c.federation.federates.push_back(f);
      }
      return Ok();
    });
    for (int i = 0; i < seen; ++i) {
      SeenFederate f;
      // Offset so that seen and configured ids never meet: with 1,000 configured, those end at 999
      // and these begin at 1,000,000.
      f.id = fmt::format("{:064x}", 1000000 + i);
      f.name = fmt::format("seen-{:05}", i);
      (void)srv->FederatesSeen()->Put(f.id, f);
    }
  }
  ~Fixture() {
    srv->Stop();
    srv.reset();
    std::filesystem::remove_all(root);
  }
};

void BM_FederateList(benchmark::State& state) {
  Fixture fx(1000, 10000);
  (void)fx.srv->LocalRequest("GET", "/Marti/api/fednum", "");  // builds the route table
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = fx.srv->LocalRequest("GET", "/Marti/api/federates", "");
    if (r.status != 200) state.SkipWithError("list failed");
    bytes = r.body.size();
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FederateList)->MinTime(2)->Unit(benchmark::kMillisecond);

// The list without the HTTP request and the JSON reply.
void BM_FederateListRecords(benchmark::State& state) {
  Fixture fx(1000, 10000);
  for (auto _ : state) {
    // Config() is fetched again on each pass, so its cost is part of the figure.
    auto all = allFederates(*fx.srv->Config(), fx.srv->FederatesSeen());
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_FederateListRecords)->Unit(benchmark::kMillisecond);

void BM_GroupAdd(benchmark::State& state) {
  Fixture fx(0, 0);
  (void)fx.srv->LocalRequest("GET", "/Marti/api/fednum", "");  // builds the route table
  int i = 0;
  for (auto _ : state) {
    auto r = fx.srv->LocalRequest(
        "POST", "/Marti/api/federategroups",
        fmt::format(R"({{"federateId": "busy", "group": "G{}", "direction": "OUT"}})", i++ % 100));
    if (r.status != 200) state.SkipWithError("add failed");
  }
}
// The count is fixed because group names repeat after 100: passes 0 to 99 send G0 to G99 once
// each, and a further pass would send G0 again.
BENCHMARK(BM_GroupAdd)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
