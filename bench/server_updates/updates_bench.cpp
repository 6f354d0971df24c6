// The install of a 512 MiB build from the stand-in site on loopback (bytes a
// second for download, digest and swap, and how much the resident memory
// grew), and the state that GET /api/update reads while a check waits on the
// site.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "cmd/proc.hpp"
#include "json/codec.hpp"
#include "server/updates/transport.hpp"
#include "server/updates/updates.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resident and peak resident memory of this process in bytes.
std::pair<int64_t, int64_t> residentMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  int64_t rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stoll(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) hwm = std::stoll(line.substr(6)) * 1024;
  }
  return {rss, hwm};
}

// A site with a 512 MiB build (random bytes), made once for the benchmarks
// that need it and removed at exit.
struct BigSite {
  static constexpr uint64_t kSize = uint64_t{512} << 20;
  std::string root;
  fs::path site, bin;
  std::unique_ptr<kelb::testing::Proc> server;
  std::string error;

  BigSite() {
    root = kelb::testing::TempDir("kelb-update-bench");
    site = fs::path(root) / "site";
    bin = fs::path(root) / "bin";
    fs::create_directories(site);
    fs::create_directories(bin);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    {
      std::ofstream out(site / update::AssetName(), std::ios::binary);
      for (uint64_t n = 0; n < kSize; n += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string sum = *update::fileSum((site / update::AssetName()).string());
    std::ofstream(site / update::kSumsName)
        << fmt::format("{0}  {1}\n{0}  {2}\n", sum, update::AssetName(), update::VersionedAssetName("9.9.9"));
    server = std::make_unique<kelb::testing::Proc>(
        "/usr/bin/python3",
        std::vector<std::string>{KELB_SOURCE_DIR "/tests/data/update/site.py", site.string()},
        kelb::testing::ExtraEnv{{"PYTHONUNBUFFERED=1"}});
    if (!server->WaitFor("\n", 20s)) error = "the stand-in site did not start";
    ::setenv("KELB_TAK_BASE", fmt::format("http://127.0.0.1:{}", std::atoi(server->out.c_str())).c_str(), 1);
  }
  ~BigSite() {
    server.reset();
    fs::remove_all(root);
  }
  static BigSite& get() {
    static BigSite s;
    return s;
  }
};

void BM_InstallA512MiBBuild(benchmark::State& state) {
  BigSite& s = BigSite::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // The build is not run: only the transfer, the digest and the swap count.
  auto savedProbe = update::probeVersion();
  update::probeVersion() = [](const std::string&) -> Result<std::string> { return std::string("9.9.9"); };
  const update::Transport t = updateTransport(600s);
  auto rel = update::Latest(t, "0.1.0");
  const std::string target = (s.bin / "kelb-tak").string();
  int64_t growth = 0;
  for (auto _ : state) {
    std::ofstream(target, std::ios::trunc) << "old";
    const int64_t before = residentMemory().first;
    auto st = rel ? rel->Install(t, target) : Status(std::unexpected(rel.error()));
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    const auto [after, peak] = residentMemory();
    growth = std::max(growth, std::max(after, peak) - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigSite::kSize));
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
  update::probeVersion() = savedProbe;
}
BENCHMARK(BM_InstallA512MiBBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The two parts of an install on their own: the transfer into a file, and
// the digest of the file.
void BM_Download512MiB(benchmark::State& state) {
  BigSite& s = BigSite::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const update::Transport t = updateTransport(600s);
  const std::string url = update::Base() + "/" + update::AssetName(), file = (s.bin / "download").string();
  for (auto _ : state) {
    auto got = t.download(url, file, update::kMaxDownload);
    if (!got || got->status != 200) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigSite::kSize));
}
BENCHMARK(BM_Download512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Digest512MiB(benchmark::State& state) {
  BigSite& s = BigSite::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(update::fileSum((s.site / update::AssetName()).string()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigSite::kSize));
}
BENCHMARK(BM_Digest512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StatusWhileACheckWaits(benchmark::State& state) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  UpdateDeps d;
  d.version = "0.1.0";
  d.config = [] { return std::make_shared<const kelb::server::Config>(); };
  d.transport = [&](std::chrono::seconds) {
    update::Transport t;
    t.get = [&](const std::string&, size_t) -> Result<update::Fetched> {
      entered.set_value();
      released.wait();
      return Fail("site unreachable");
    };
    return t;
  };
  Updates u(std::move(d));
  std::thread check([&] { (void)u.checkForUpdate(); });
  entered.get_future().wait();
  std::string body;
  for (auto _ : state) {
    body.clear();
    (void)json::EncodeTo(body, u.status());
    benchmark::DoNotOptimize(body.data());
  }
  release.set_value();
  check.join();
}
BENCHMARK(BM_StatusWhileACheckWaits)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelb::server
