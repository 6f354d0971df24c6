// GET /api/peers in process with 200 configured server links (target below
// 5 ms): every link's status row and the JSON reply.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "server/core/server.hpp"

namespace {

using namespace kelb;
using namespace kelb::server;

struct PeersFixture {
  std::string root;
  std::unique_ptr<Server> srv;
  explicit PeersFixture(int links) {
    root = (std::filesystem::temp_directory_path() / fmt::format("kelb-peers-bench-{}", ::getpid())).string();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::ofstream(std::filesystem::path(root) / "config.json")
        << R"({"address": "127.0.0.1", "mesh": {"enabled": false}, "ports": {"tcp": 0, "tcpAlt": 0, "tls": 0,
              "udp": 0, "http": 0, "https": 0, "enroll": 0, "websocket": 0, "api": 0}})";
    auto s = Server::New(root);
    if (!s) std::abort();
    srv = std::move(*s);
    if (!srv->Start()) std::abort();
    // Links to a loopback port where nothing listens: each keeps a row with
    // its last failure while it waits to try again.
    std::string peers;
    for (int i = 0; i < links; ++i) {
      if (i) peers += ',';
      peers += fmt::format(
          R"({{"name": "link-{:03}", "url": "tcp://user:secret@127.0.0.1:9", "enabled": true}})", i);
    }
    auto r = srv->LocalRequest("PUT", "/api/settings", fmt::format(R"({{"peers": [{}]}})", peers));
    if (r.status != 200) std::abort();
  }
  ~PeersFixture() {
    srv->Stop();
    srv.reset();
    std::filesystem::remove_all(root);
  }
};

void BM_PeerStatusList(benchmark::State& state) {
  PeersFixture fx(200);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = fx.srv->LocalRequest("GET", "/api/peers", "");
    if (r.status != 200) state.SkipWithError("list failed");
    bytes = r.body.size();
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PeerStatusList)->MinTime(1)->Unit(benchmark::kMillisecond);

}  // namespace
