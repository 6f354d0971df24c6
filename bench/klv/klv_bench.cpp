// Decoding one typical Local Set (about 150 bytes; target under 1 us) and
// searching a 64 KiB unit that holds one set at its end (target at least
// 1 GB/s), over video-like bytes and over bytes full of the key's first byte.
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "klv/klv.hpp"
#include "klv/sets.hpp"

namespace kelb::klv {
namespace {

void BM_Parse(benchmark::State& st) {
  const std::string set = test::typicalSet();
  for (auto _ : st) {
    auto u = Parse(set);
    benchmark::DoNotOptimize(u);
  }
  st.counters["bytes"] = static_cast<double>(set.size());
}
BENCHMARK(BM_Parse);

void BM_FindAll(benchmark::State& st) {
  std::string unit(64 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : unit) c = st.range(0) ? '\x06' : static_cast<char>(rng());
  const std::string set = test::typicalSet();
  unit.replace(unit.size() - set.size(), set.size(), set);
  for (auto _ : st) {
    auto all = FindAll(unit);
    if (all.size() != 1) st.SkipWithError("set not found");
    benchmark::DoNotOptimize(all);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(unit.size()));
}
BENCHMARK(BM_FindAll)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kelb::klv
