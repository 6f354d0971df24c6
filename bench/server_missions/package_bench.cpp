// Missions as packages and the administrators' list at busy sizes: the
// archive of a mission holding 1 GiB of files (MiB/s and the growth of the
// resident set while it is written), the list of every subscription over
// 10,000 missions, and one keyword change of a mission of 5,000 changes,
// 1,000 items and 1,000 subscriptions written to a durable store.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "server/files/resources.hpp"
#include "server/http/content.hpp"
#include "server/missions/api.hpp"
#include "store/blobs.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

// The resident set now, from /proc (the peak of getrusage never falls).
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // A line such as "VmRSS:    5120 kB" yields 5120: substr drops the six characters of the label,
  // and stol skips the blanks and stops at the unit.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  // Without the file or the line every reading is 0, and the growth computed from two readings is
  // 0 as well.
  return 0;
}

// Only the name and the Admin flag are set; no group bit is, unlike the identity used for the
// mission list.
IdentityPtr admin() {
  auto id = std::make_shared<Identity>();
  id->Name = "admin";
  id->Admin = true;
  return id;
}

void BM_Archive(benchmark::State& state) {
  const int64_t files = state.range(0);
  // The total stays at 1 GiB whatever the number of files: with the registered argument of 16,
  // each file gets 67,108,864 bytes (64 MiB).
  const int64_t fileBytes = (int64_t{1} << 30) / files;
  std::string dir = tempDir("kelb-mission-archive-bench");
  auto store = std::move(*Missions::OpenMissions(dir, {}, false));
  auto res = std::move(*Resources::OpenResources(dir));
  Mission m;
  m.Name = "big";
  m.GUID = "guid-big";
  std::string chunk(size_t{1} << 20, '\0');
  // The generator's state must not be zero, since shifts and XORs of zero stay zero. It lives
  // outside the loop so that each file continues the sequence; restarting it would give all files
  // the same bytes and so the same hash.
  uint64_t x = 88172645463325252ull;
  for (int64_t f = 0; f < files; ++f) {
    // Random bytes: the deflater works as hard as it does on photos.
    int64_t left = fileBytes;
    int64_t pos = 0;
    // Hands out at most n bytes per call and counts down what is left, so the last block may be
    // shorter and every later call returns 0. The lambda refers to locals of this loop pass, so it
    // must be used up within it.
    store::Source src = [&](char* buf, size_t n) -> Result<size_t> {
      const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
      for (size_t i = 0; i < take; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The cast keeps the lowest byte of the 64-bit state, so each output byte costs one full
        // step of the generator.
        buf[i] = static_cast<char>(x);
      }
      left -= static_cast<int64_t>(take);
      pos += static_cast<int64_t>(take);
      return take;
    };
    auto stored = res->Blobs().Put(src, 0);
    Resource r;
    // The blob's hash serves as UID and as Hash, and the mission's content entry below repeats
    // both, which ties the entry to this record and its bytes.
    r.UID = stored->hash;
    r.Hash = stored->hash;
    r.Name = fmt::format("file-{}.bin", f);
    r.Size = stored->size;
    (void)res->Put(r);
    m.Contents.push_back(MissionContent{r.UID, r.Hash, "ANDROID-1", cot::Now(), {}});
  }
  (void)store->Records().Put(m.Name, m);
  MissionsDeps d = benchDeps(store.get());
  Resources* rp = res.get();
  d.files = [rp] { return rp; };
  // The spool folder lies inside the scratch folder, so the final remove_all clears whatever is
  // left in it.
  d.spoolDir = dir + "/tmp";
  std::filesystem::create_directories(d.spoolDir);
  MissionAPI api(std::move(d));
  long growth = 0;
  int64_t size = 0;
  for (auto _ : state) {
    // Readings are taken before the call and after it, while the result is still held. As growth
    // starts at 0 and only rises, a shrinking resident set is reported as 0.
    const long before = residentKiB();
    auto file = api.missionArchiveFile(m);
    growth = std::max(growth, residentKiB() - before);
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      break;
    }
    size = (*file)->size();
  }
  // Throughput counts the 1 GiB of input per iteration, not the size of the archive, which has its
  // own counter.
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
  state.counters["residentGrowthMiB"] = static_cast<double>(growth) / 1024;
  state.counters["archiveMiB"] = static_cast<double>(size) / (1 << 20);
  (void)res->Close();
  (void)store->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Archive)->Arg(16)->Name("MissionArchive/1GiB")->Unit(benchmark::kSecond)->Iterations(1);

void BM_AllSubscriptionsGUID(benchmark::State& state) {
  std::string dir = tempDir("kelb-mission-allsubsguid-bench");
  auto store = std::move(*Missions::OpenMissions(dir, {}, false));
  for (int i = 0; i < 10000; ++i) {
    Mission m;
    m.Name = fmt::format("mission-{:05}", i);
    m.GUID = fmt::format("guid-{}", i);
    m.Groups = {"A"};
    // The same five client UIDs subscribe to every mission, which makes 50,000 subscriptions in
    // total.
    for (int s = 0; s < 5; ++s)
      m.Subs.push_back(MissionSub{fmt::format("ANDROID-{}", s), "user", "MISSION_SUBSCRIBER", cot::Now()});
    (void)store->Records().Put(m.Name, m);
  }
  MissionAPI api(benchDeps(store.get()));
  IdentityPtr id = admin();
  size_t bytes = 0;
  // One lambda serves the warm-up call and the timed loop, so both take exactly the same path; the
  // size of the last answer stays in bytes.
  auto once = [&] {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target("/Marti/api/missions/all/subscriptions/guid");
    r.identity = id;
    Response w;
    api.missionAllSubscriptionsGUID(r, w);
    bytes = w.body().size();
  };
  once();  // a running server has the records decoded
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (void)store->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AllSubscriptionsGUID)
    ->Name("MissionAllSubscriptionsGUID/10000x5")
    ->Unit(benchmark::kMillisecond);

void BM_ItemKeywords(benchmark::State& state) {
  std::string dir = tempDir("kelb-mission-txn-bench");
  // The durability argument is left at its default here, whereas the other two benchmarks pass
  // false.
  auto store = std::move(*Missions::OpenMissions(dir));
  Mission m;
  m.Name = "busy";
  m.GUID = "guid-busy";
  m.DefaultRole = "MISSION_SUBSCRIBER";
  for (int i = 0; i < 1000; ++i) {
    MissionItem it;
    it.UID = fmt::format("item-{}", i);
    it.Type = "a-f-G-U-C";
    m.Items.push_back(it);
    m.Subs.push_back(MissionSub{fmt::format("ANDROID-{}", i), "user", "MISSION_SUBSCRIBER", cot::Now()});
  }
  for (int i = 0; i < 5000; ++i) {
    MissionChange c;
    c.Type = "ADD_CONTENT";
    c.CreatorUID = "ANDROID-1";
    // The 5,000 changes spread evenly over the 1,000 items, five for each: item-0 is named by
    // changes 0, 1000, 2000, 3000 and 4000.
    c.ContentUID = fmt::format("item-{}", i % 1000);
    m.addChange(c);
  }
  (void)store->Records().Put(m.Name, m);
  MissionAPI api(benchDeps(store.get()));
  IdentityPtr id = admin();
  size_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::put);
    r.target("/Marti/api/missions/busy/uid/item-1/keywords");
    // No router runs here, so the path parameters are filled in by hand. The item cycles from
    // item-0 to item-999 while the target text stays the same.
    r.params = {{"name", "busy"}, {"kind", "uid"}, {"item", fmt::format("item-{}", n++ % 1000)}};
    // n has already been advanced above, so the first pass sets k1 on item-0. When item-0 comes
    // round again after 1,000 passes it gets k1001, so no request repeats the keyword an item
    // already has.
    r.body() = fmt::format(R"(["k{}"])", n);
    r.identity = id;
    Response w;
    api.missionItemKeywords(r, w);
    if (w.result_int() != 200) {
      state.SkipWithError("keyword change failed");
      break;
    }
  }
  // Read back after the loop, so neither the lookup nor the encoding is timed. The counter stays 0
  // if the mission is not found or cannot be encoded.
  if (auto stored = store->Find("busy")) {
    auto text = json::Encode(*stored);
    bytes = text ? text->size() : 0;
  }
  state.counters["recordBytes"] = static_cast<double>(bytes);
  (void)store->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ItemKeywords)
    ->Name("MissionTransaction/ItemKeywords/5000changes")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
