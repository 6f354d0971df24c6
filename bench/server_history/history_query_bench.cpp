// History queries over one large day: 300 devices reporting every 2 s make
// about 10 GiB a day; the file here has KELB_HISTORY_BENCH_MB of such lines
// (1024 unless set) spread evenly over the day. A query of the last 60 s of
// one UID and one of the whole 24 hours of the same UID; the figures to
// compare are their times against the size of the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cot/time.hpp"
#include "server/history/history.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

constexpr int kDevices = 300;

struct Day {
  std::string dir;
  cot::Time start;
  std::int64_t bytes = 0;
  std::int64_t lines = 0;
  std::unique_ptr<History> h;

  Day() {
    std::string tmpl = (fs::temp_directory_path() / "kelb-history-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    start = cot::Time::FromUnix(1767225600);  // 2026-01-01
    const char* env = std::getenv("KELB_HISTORY_BENCH_MB");
    const std::int64_t want = (env ? std::atoll(env) : 1024) << 20;
    const std::string pad(700, 'r');
    // First the line count of the wanted size, then the lines spread over the day.
    const std::string sample = line(0, start, pad);
    const std::int64_t count = std::max<std::int64_t>(want / static_cast<std::int64_t>(sample.size()), 1);
    const std::int64_t stepNs = 86'400'000'000'000LL / count;
    std::FILE* f = std::fopen((dir + "/" + historyDayName(start) + ".jsonl").c_str(), "wb");
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string l =
          line(static_cast<int>(i % kDevices), start + std::chrono::nanoseconds(i * stepNs), pad);
      std::fwrite(l.data(), 1, l.size(), f);
      bytes += static_cast<std::int64_t>(l.size());
    }
    std::fclose(f);
    lines = count;
    h = std::move(*History::Open(dir));
  }
  ~Day() {
    h.reset();
    fs::remove_all(dir);
  }

  static std::string line(int device, cot::Time t, const std::string& pad) {
    const std::string ts = cot::FormatTime(t);
    const std::string uid = fmt::format("ANDROID-{:04}", device);
    return fmt::format(
        R"({{"t":"{0}","u":"{1}","y":"a-f-G-U-C","g":["Cyan"],"s":"{1}","n":"user{2}","x":"<event version=\"2.0\" uid=\"{1}\" type=\"a-f-G-U-C\" how=\"m-g\" time=\"{0}\" start=\"{0}\" stale=\"{0}\"><point lat=\"48.1\" lon=\"11.5\" hae=\"500\" ce=\"9999999\" le=\"9999999\"/><detail><contact callsign=\"C{2}\"/><remarks>{3}</remarks></detail></event>"}})"
        "\n",
        ts, uid, device, pad);
  }
};

Day& day() {
  static Day d;
  return d;
}

void query(benchmark::State& state, std::chrono::seconds window) {
  Day& d = day();
  const cot::Time end = d.start + std::chrono::hours(24);
  HistoryQuery q;
  q.UID = "ANDROID-0007";
  q.Start = end - window;
  q.End = end;
  std::size_t found = 0;
  for (auto _ : state) {
    auto got = d.h->Query(q);
    found = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["events"] = static_cast<double>(found);
  state.counters["day_MiB"] = static_cast<double>(d.bytes >> 20);
  state.counters["day_lines"] = static_cast<double>(d.lines);
}

void BM_HistoryLast60s(benchmark::State& state) {
  query(state, std::chrono::seconds(60));
}
void BM_HistoryWholeDay(benchmark::State& state) {
  query(state, std::chrono::hours(24));
}

BENCHMARK(BM_HistoryLast60s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWholeDay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kelb::server
