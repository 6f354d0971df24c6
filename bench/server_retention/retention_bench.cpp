// Retention passes at size: file expiry over 100,000 records against
// 1,000 missions of 1,000 contents each (nothing removed, so every run
// judges everything), the GeoChat purge of a large day file, and the
// hashes of 10,000 archived missions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "json/codec.hpp"
#include "server/files/expiry.hpp"
#include "server/history/history.hpp"
#include "server/missions/archive.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Times three retention operations by calling their code directly on generated data in temporary
// directories. For expiry and for the archive, the setup writes the store's log itself, one JSON
// object with key "k" and value "v" per line, and then opens the store on it. The chat purge
// changes its input, so its day file is written again before each run with the timer paused. The
// hashes come from seeded generators, so the data is the same each time the program runs.
std::string tempDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// Four 64-bit numbers, each padded to 16 digits, give 64 hex digits, the length of a SHA-256 hash.
// No content stands behind them.
std::string hashOf(std::mt19937_64& rng) {
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
}

void BM_ExpireResources(benchmark::State& state) {
  const std::string dir = tempDir("kelb-expiry-bench");
  fs::create_directories(dir + "/db");
  std::mt19937_64 rng(7);
  std::vector<std::string> hashes;
  {
    std::ofstream out(dir + "/db/resources.jsonl");
    for (int i = 0; i < 100000; ++i) {
      Resource r;
      r.Hash = hashOf(rng);
      r.UID = fmt::format("uid-{}", i);
      r.Name = fmt::format("file-{}.zip", i);
      // Counts up by a second per record from September 2020, so all of them are far older than
      // the 30 days set below.
      r.Submitted = cot::Time::FromUnix(1600000000 + i);
      r.Expiration = -1;
      r.Key = i + 1;
      // Nine in ten are listed by a mission, the rest hold an exempt keyword.
      if (i % 10 == 0) r.Keywords = std::vector<std::string>{"other", "Keep"};
      // Collects 90,000 hashes, which the missions below will list.
      if (i % 10 != 0) hashes.push_back(r.Hash);
      out << "{\"k\":\"" << r.UID << "\",\"v\":" << *json::Encode(r) << "}\n";
    }
  }
  auto res = Resources::OpenResources(dir);
  if (!res) {
    state.SkipWithError(res.error().message().c_str());
    return;
  }
  std::vector<Mission> missions(1000);
  for (size_t m = 0; m < missions.size(); ++m) {
    for (int c = 0; c < 1000; ++c) {
      const size_t k = m * 1000 + static_cast<size_t>(c);
      // The collected hashes fill missions 0 to 89 (mission 89, content 999 is index 89,999); the
      // other 910 missions get new hashes that match no record. The expiry thus has to look
      // through a million hashes, of which 90,000 matter.
      missions[m].Contents.push_back(
          MissionContent{"", k < hashes.size() ? hashes[k] : hashOf(rng), "", {}, {}});
    }
  }
  RetentionConfig cfg;
  cfg.fileDays = 30;
  // Written in another case than the "Keep" on the records, so the exemption holds only if case is
  // ignored in the comparison.
  cfg.exemptKeywords = {"KEEP"};
  ExpiryDeps d;
  d.res = res->get();
  // As the server builds it: views into the records, sized once.
  d.missionHashes = [&](HashViews& out) -> std::shared_ptr<const void> {
    // Room for a million entries at once, so the set does not rehash while it is being filled.
    out.reserve(missions.size() * 1000);
    for (const auto& m : missions)
      for (const auto& c : m.Contents) out.insert(c.Hash);
    // The returned pointer is there to keep the owner of the views alive. Here missions outlives
    // every call, so null is enough.
    return nullptr;
  };
  d.archivedHashes = [] { return HashSet{}; };
  for (auto _ : state) benchmark::DoNotOptimize(expireResources(d, cfg));
  (void)(*res)->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_ExpireResources)->Unit(benchmark::kMillisecond)->Iterations(3);

// ru_maxrss is the peak resident size, in KiB on Linux. It never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
long residentKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_GeoChatPurge(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20;
  const std::string dir = tempDir("kelb-purge-bench");
  const std::string file = dir + "/2020-01-01.jsonl";
  const std::string chat = R"({"t":"2020-01-01T00:00:00Z","u":"GeoChat.a.b.c","y":"b-t-f","g":["A"],"x":")" +
                           std::string(300, 'c') + "\"}\n";
  const std::string pos = R"({"t":"2020-01-01T00:00:00Z","u":"ANDROID-1","y":"a-f-G-U-C","g":["A"],"x":")" +
                          std::string(400, 'p') + "\"}\n";
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Truncates and writes the file anew, since the previous run's purge has worked on it. The
      // block closes the stream before History opens the directory.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      int64_t n = 0;
      // Every fifth line is chat, starting with the first. Writing stops at the first whole line
      // that reaches the target, so the file can be larger than it by less than one line.
      for (int i = 0; n < bytes; ++i) {
        const std::string& l = i % 5 == 0 ? chat : pos;
        out << l;
        n += static_cast<int64_t>(l.size());
      }
    }
    auto h = History::Open(dir);
    const long before = residentKiB();
    state.ResumeTiming();
    benchmark::DoNotOptimize((*h)->PurgeGeoChat(1));
    state.PauseTiming();
    // The peak stays raised after the first run, so a later run may show no growth at all; taking
    // the maximum keeps the largest figure.
    growth = std::max(growth, residentKiB() - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024;
  fs::remove_all(dir);
}
BENCHMARK(BM_GeoChatPurge)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ArchivedHashes(benchmark::State& state) {
  const std::string dir = tempDir("kelb-archive-bench");
  fs::create_directories(dir + "/db");
  {
    // Written as the store writes it: one synced write per record would
    // make the setup the slow part.
    std::ofstream out(dir + "/db/mission-archive.jsonl");
    std::mt19937_64 rng(3);
    for (int i = 0; i < 10000; ++i) {
      Mission m;
      m.Name = fmt::format("mission-{}", i);
      // 20 contents in each of 10,000 missions give 200,000 hashes to collect.
      for (int c = 0; c < 20; ++c) m.Contents.push_back(MissionContent{"", hashOf(rng), "", {}, {}});
      ArchivedMission rec;
      rec.ID = i + 1;
      rec.Name = m.Name;
      // The mission is encoded first and embedded as JSON, and then the record around it is
      // encoded.
      rec.Mission = json::Raw(*json::Encode(m));
      out << "{\"k\":\"" << rec.ID << "\",\"v\":" << *json::Encode(rec) << "}\n";
    }
  }
  auto ms = Missions::OpenMissions(dir, {}, false);
  if (!ms) {
    state.SkipWithError(ms.error().message().c_str());
    return;
  }
  // The archive is opened with a reference to the mission store, so that store is opened first and
  // closed last.
  auto a = MissionArchive::openMissionArchive(dir, **ms, {});
  if (!a) {
    state.SkipWithError(a.error().message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*a)->archivedHashes().size());
  (void)(*a)->Close();
  (void)(*ms)->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_ArchivedHashes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kelb::server
