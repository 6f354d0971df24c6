// The costs paid on every routed message and request: reading the
// configuration snapshot and writing (or skipping) a log line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "server/frame/config_holder.hpp"
#include "server/frame/log.hpp"
#include "server/frame/log_buffer.hpp"

using namespace kelb::server;

namespace {

// Drops what it is given, so a benchmark that logs to it times the making of the line and not its
// storage. DoNotOptimize keeps the compiler from removing the work behind the text.
struct Discard : LogSink {
  void Write(std::string_view b) override { benchmark::DoNotOptimize(b.data()); }
};

// ThreadRange runs the whole function in each thread, so each thread logs to a buffer and logger
// of its own; the threads do not share this ring.
void BM_LogTextLineToRing(benchmark::State& state) {
  auto buf = std::make_shared<LogBuffer>();
  Logger log = NewLogger(buf);
  for (auto _ : state) {
    log.Info("client connected", {{"uid", "ANDROID-1234"}, {"callsign", "Alpha 1"}, {"count", 3}});
  }
}
BENCHMARK(BM_LogTextLineToRing)->ThreadRange(1, 4);

void BM_LogTextLineToFile(benchmark::State& state) {
  // The process id keeps two runs at the same time out of each other's directory.
  std::string dir = "/tmp/kelb-bench-" + std::to_string(::getpid());
  auto buf = std::make_shared<LogBuffer>(dir + "/kelb-tak.log");
  Logger log = NewLogger(buf);
  for (auto _ : state) {
    log.Info("client connected", {{"uid", "ANDROID-1234"}, {"callsign", "Alpha 1"}, {"count", 3}});
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogTextLineToFile);

void BM_LogFormatOnly(benchmark::State& state) {
  Logger log = NewLogger(std::make_shared<Discard>());
  for (auto _ : state) log.Info("client connected", {{"uid", "ANDROID-1234"}, {"count", 3}});
}
BENCHMARK(BM_LogFormatOnly);

void BM_LogJSONLine(benchmark::State& state) {
  Logger log = NewLogger(std::make_shared<Discard>());
  SetJSONLogs(true);
  for (auto _ : state) log.Info("client connected", {{"uid", "ANDROID-1234"}, {"count", 3}});
  // The switch takes no logger and so outlives this one: left on, the benchmarks that run later
  // would write JSON too.
  SetJSONLogs(false);
}
BENCHMARK(BM_LogJSONLine);

void BM_LogDebugWhenOff(benchmark::State& state) {
  // Debug lies below the Info threshold, so this is the price of a line that is not written,
  // including its arguments, which are still built at the call.
  Logger log = NewLogger(std::make_shared<Discard>(), Level::Info);
  for (auto _ : state) log.Debug("frame", {{"uid", "ANDROID-1234"}, {"bytes", 512}});
}
BENCHMARK(BM_LogDebugWhenOff);

void BM_ConfigGet(benchmark::State& state) {
  // Static, so that all threads read one holder and the figures for up to 4 threads include their
  // contention.
  static ConfigHolder holder("/nonexistent", DefaultConfig());
  for (auto _ : state) {
    auto c = holder.Get();
    benchmark::DoNotOptimize(c->limits.queueLength);
  }
}
BENCHMARK(BM_ConfigGet)->ThreadRange(1, 4);

void BM_ConfigCopy(benchmark::State& state) {
  Config c = DefaultConfig();
  c.fill();
  for (auto _ : state) {
    Config copy = c;
    benchmark::DoNotOptimize(copy.nodeId.data());
  }
}
BENCHMARK(BM_ConfigCopy);

}  // namespace
