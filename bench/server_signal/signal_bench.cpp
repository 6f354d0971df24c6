// Finding a client's bundle among 10,000 stored bundles (two devices each
// for 5,000 clients), and a hand-out, which also writes the rest back. The
// 100 MiB transfer figures come from bench/server_files/transfer.py --xmpp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "json/codec.hpp"
#include "server/signal/signal.hpp"

namespace kelb::server {
namespace {

struct Directory {
  std::string dir;
  std::unique_ptr<SignalStore> store;
  Directory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-signal-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // Written as the store's log, so that setting up does not sync 10,000 times.
    std::filesystem::create_directories(dir + "/db");
    std::ofstream out(dir + "/db/signal-prekeys.jsonl");
    for (int i = 0; i < 5000; ++i) {
      for (int dev : {1, 2}) {
        SignalBundle b;
        b.uid = fmt::format("ANDROID-{:08x}", i * 2654435761u);
        b.deviceId = dev;
        b.identityKey = std::string(44, 'k');
        for (int k = 0; k < 100; ++k) b.preKeys.push_back({k, std::string(44, 'p')});
        out << "{\"k\":" << *json::Encode(signalKey(b.uid, dev)) << ",\"v\":" << *json::Encode(b) << "}\n";
      }
    }
    out.close();
    store = std::move(*SignalStore::Open(dir));
  }
  ~Directory() {
    store->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_BundleFor(benchmark::State& state) {
  static Directory d;
  int i = 0;
  for (auto _ : state) {
    auto b = d.store->bundleFor(fmt::format("ANDROID-{:08x}", (i++ % 5000) * 2654435761u));
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BundleFor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelb::server
