// The recording list over 10,000 sidecars on disk (100 streams of 100
// segments), read as GET /api/video/recordings reads it. Target: under
// 300 ms.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "json/codec.hpp"
#include "server/video/recording.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Lays out dir/recordings/siteN/camN for 100 streams: stream 37 becomes site3/cam7. Odd streams
// belong to group A, even ones to B.
struct Folder {
  std::string dir;
  Folder() {
    dir = (fs::temp_directory_path() / fmt::format("kelb-rec-bench-{}", ::getpid())).string();
    for (int s = 0; s < 100; ++s) {
      const std::string stream = fmt::format("site{}/cam{}", s / 10, s % 10);
      const std::string at = dir + "/recordings/" + stream;
      fs::create_directories(at);
      for (int k = 0; k < 100; ++k) {
        RecordingMeta m;
        m.path = stream;
        // One segment a minute from midnight, so names stay unique within a stream: segment 75 is
        // 20261201-011500.mp4.
        m.file = fmt::format("20261201-{:02d}{:02d}00.mp4", k / 60, k % 60);
        m.start = fmt::format("2026-12-01T{:02d}:{:02d}:00Z", k / 60, k % 60);
        m.end = fmt::format("2026-12-01T{:02d}:{:02d}:59Z", k / 60, k % 60);
        m.duration = 59.9;
        m.size = 12345678;
        m.publisher = "alice";
        m.groups = std::vector<std::string>{s % 2 ? "A" : "B"};
        m.width = 1280;
        m.height = 720;
        std::ofstream(at + "/" + m.file + ".json") << json::Encode(m).value();
        // The media file beside the sidecar is left empty; the size of 12345678 exists only in the
        // metadata.
        std::ofstream(at + "/" + m.file);
      }
    }
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    fs::remove_all(dir, ec);
  }
};

void BM_RecordingList(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count, and the 20,000 files need writing only once.
  static Folder f;
  RecordingDeps d;
  d.dataDir = f.dir;
  Recordings rec(std::move(d));
  for (auto _ : state) {
    auto all = rec.recordings();
    if (all.size() != 10000) state.SkipWithError("not every sidecar was read");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_RecordingList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
