// The dashboard's files as the frame serves them: GET /assets/api.js over
// keep-alive measured with wrk against the frame on one network thread
// (so the figures are per core), whole answers and 304 answers to the
// current ETag; and the lookup in the embedded table on its own.
// Prints figures; never fails (without wrk the run gives no figure).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "../count_allocs.hpp"
#include "../frame_on_port.hpp"
#include "server/dashboard/assets.hpp"

namespace {

using namespace kelb::server;

void wrkAsset(benchmark::State& state, bool conditional) {
  const Asset* js = findAsset("api.js");
  if (!js) {
    state.SkipWithError("api.js is not embedded");
    return;
  }
  kelb::bench::FrameOnPort f;
  f.frame().setStaticFiles([](std::string_view path) -> std::optional<HttpFrame::StaticFile> {
    const Asset* a = findAsset(path);
    if (!a) return std::nullopt;
    return HttpFrame::StaticFile{a->bytes, a->type, a->etag};
  });
  auto table = std::make_shared<RouteTable>();
  f.frame().addFrameRoutes(*table);
  auto port = f.listen(table);
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  const std::string header = conditional ? "If-None-Match: " + std::string(js->etag) : "";
  kelb::bench::WrkReport out;
  double cpu0 = kelb::bench::processCPU();
  for (auto _ : state) out = kelb::bench::runWrk(*port, "/assets/api.js", header);
  kelb::bench::reportWrk(state, out, kelb::bench::processCPU() - cpu0);
  // A path that missed (404) would show here.
  state.counters["answers_not_2xx_3xx"] = out.non2xx;
  state.SetLabel(std::to_string(js->bytes.size()) + " bytes");
}

void BM_WrkAssetFull(benchmark::State& state) {
  wrkAsset(state, false);
}
void BM_WrkAssetNotModified(benchmark::State& state) {
  wrkAsset(state, true);
}
BENCHMARK(BM_WrkAssetFull)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkAssetNotModified)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The lookup takes no allocation.
void BM_FindAsset(benchmark::State& state) {
  const char* names[] = {"api.js", "kt.css", "index.html", "missing.js"};
  size_t i = 0;
  long before = gAllocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(findAsset(names[i++ & 3]));
  }
  state.counters["allocs_per_lookup"] = static_cast<double>(gAllocs.load() - before) /
                                        static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_FindAsset);

}  // namespace
