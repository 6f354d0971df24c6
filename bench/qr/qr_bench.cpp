#include <benchmark/benchmark.h>

#include <string>

#include "qr/qr.hpp"

namespace {

void BM_EncodeBytes(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(kelb::qr::EncodeBytes(data, kelb::qr::LevelM));
}
// An iTAK connection string, an enrollment link, and the largest symbol at M.
BENCHMARK(BM_EncodeBytes)->Arg(30)->Arg(150)->Arg(2331);

// The renderings of GET /api/qr: an enrollment link, and version 40 (the
// largest symbol, as 2331 bytes at M give).
void BM_PNG(benchmark::State& state) {
  const auto code =
      kelb::qr::EncodeBytes(std::string(static_cast<std::size_t>(state.range(0)), 'k'), kelb::qr::LevelM);
  state.counters["version"] = code->Version();
  for (auto _ : state) benchmark::DoNotOptimize(code->PNG(8, 4));
}
BENCHMARK(BM_PNG)->Arg(150)->Arg(2331);

void BM_SVG(benchmark::State& state) {
  const auto code =
      kelb::qr::EncodeBytes(std::string(static_cast<std::size_t>(state.range(0)), 'k'), kelb::qr::LevelM);
  state.counters["version"] = code->Version();
  for (auto _ : state) benchmark::DoNotOptimize(code->SVG(6, 4));
}
BENCHMARK(BM_SVG)->Arg(150)->Arg(2331);

}  // namespace
