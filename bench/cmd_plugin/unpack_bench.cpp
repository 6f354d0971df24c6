// Unpacking a plugin archive of 10,000 files and 200 MiB (20 KiB each, half
// of them random so that they do not shrink) as `kelb-tak plugin install`
// does it, with every check on names, sizes and CRCs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "cmd/plugin_install.hpp"
#include "zip/zip.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;

struct Archive {
  std::string root, path;
  Archive() {
    std::string tmpl = (fs::temp_directory_path() / "kelb-unpack-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    path = root + "/plugin.zip";
    auto sink = zip::FileSink::Create(path);
    zip::Writer w((*sink)->sink());
    std::mt19937_64 rng(7);
    std::string data(20 * 1024, 'a');
    for (int i = 0; i < 10000; ++i) {
      if (i % 2 == 0) {
        for (size_t k = 0; k + 8 <= data.size(); k += 8) {
          const uint64_t v = rng();
          std::memcpy(data.data() + k, &v, 8);
        }
      } else {
        std::fill(data.begin(), data.end(), static_cast<char>('a' + i % 26));
      }
      (void)w.Add(fmt::format("plugin/d{}/f{}.bin", i / 100, i), data);
    }
    (void)w.Finish();
    (void)(*sink)->Close();
  }
  ~Archive() { fs::remove_all(root); }
};

void BM_UnpackPlugin(benchmark::State& state) {
  static Archive a;
  int run = 0;
  for (auto _ : state) {
    const std::string dest = fmt::format("{}/out{}", a.root, run++);
    auto st = extractPlugin(a.path, dest);
    if (!st) state.SkipWithError(st.error().message().c_str());
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{10000} * 20 * 1024);
  state.counters["files"] = 10000;
}
BENCHMARK(BM_UnpackPlugin)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kelb::cmd
