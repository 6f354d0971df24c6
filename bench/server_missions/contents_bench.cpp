// Mission contents and history at busy sizes: the squashed change log of
// 5000 changes over 500 content uids (selection alone and the whole reply),
// the CoT and KML documents of a mission with 5000 items, and one contents
// request that adds 1000 uids to a durable store, sync included.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "server/missions/api.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

// Builds missions in memory, hands them to the change selection or the API handlers, and times the
// calls. Handlers are called directly, with no router in between, so the requests carry their
// target, name parameter and identity by hand. Benchmarks that need a store open one in a
// temporary directory, close it after the loop and only then delete the directory. In the history
// every third change is a removal; since 3 does not divide 500, each uid sees both kinds: item-0
// is added at change 0, removed at 500 and added again at 1000.
Mission historyMission() {
  Mission m;
  m.Name = "busy";
  m.GUID = "guid-busy";
  for (int i = 0; i < 5000; ++i) {
    MissionChange c;
    c.Type = i % 3 == 2 ? "REMOVE_CONTENT" : "ADD_CONTENT";
    c.CreatorUID = "ANDROID-1";
    c.ContentUID = fmt::format("item-{}", i % 500);
    MissionItem it;
    it.UID = c.ContentUID;
    it.Type = "a-f-G";
    c.Item = it;
    c.Time = cot::Time::FromUnix(1700000000 + i);
    m.addChange(c);
  }
  return m;
}

Mission itemMission(int n) {
  Mission m;
  m.Name = "busy";
  m.GUID = "guid-busy";
  for (int i = 0; i < n; ++i) {
    MissionItem it;
    it.UID = fmt::format("item-{}", i);
    it.Type = "a-f-G-U-C";
    it.Callsign = fmt::format("Unit {}", i);
    // Positions climb in steps of 0.0001 degrees, so no two items share one: item 4999 lies at
    // 50.4999, 8.4999.
    it.Lat = 50 + i * 0.0001;
    it.Lon = 8 + i * 0.0001;
    m.Items.push_back(it);
  }
  return m;
}

std::shared_ptr<Identity> member() {
  auto id = std::make_shared<Identity>();
  id->Name = "alice";
  id->Admin = true;
  return id;
}

void BM_SquashedChanges(benchmark::State& state) {
  const Mission m = historyMission();
  for (auto _ : state) {
    auto sel = selectChanges(m, {}, {}, true);
    benchmark::DoNotOptimize(sel);
  }
}
BENCHMARK(BM_SquashedChanges)->Name("MissionChanges.Squashed/5000x500")->Unit(benchmark::kMicrosecond);

void BM_SquashedChangesReply(benchmark::State& state) {
  std::string dir = tempDir("kelb-mission-changes");
  auto ms = std::move(*Missions::OpenMissions(dir, {}, false));
  (void)ms->Records().Put("busy", historyMission());
  // The API works on a bare pointer to the store. It is declared after ms and therefore destroyed
  // first, so the pointer stays valid for as long as the API exists.
  MissionAPI api(benchDeps(ms.get()));
  auto id = member();
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target("/Marti/api/missions/busy/changes?squashed=true");
    r.params.emplace_back("name", "busy");
    r.identity = id;
    Response w;
    api.missionChanges(r, w);
    benchmark::DoNotOptimize(w.body());
  }
  (void)ms->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SquashedChangesReply)
    ->Name("MissionChanges.SquashedReply/5000x500")
    ->Unit(benchmark::kMillisecond);

// The mission is never put in the store: it goes to the document methods as an argument, and only
// the event of each item is stored, under the mission's name and the item's uid. Both must match
// what m holds.
void BM_Documents(benchmark::State& state, bool kml) {
  std::string dir = tempDir("kelb-mission-docs");
  auto ms = std::move(*Missions::OpenMissions(dir, {}, false));
  const Mission m = itemMission(5000);
  for (const auto& it : m.Items) {
    ms->SetCoT(
        m.Name, it.UID,
        fmt::format(R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" )"
                    R"(time="2026-01-01T00:00:00.000Z" start="2026-01-01T00:00:00.000Z" )"
                    R"(stale="2026-01-01T00:05:00.000Z"><point lat="{}" lon="{}" hae="0" ce="9" le="9"/>)"
                    R"(<detail><contact callsign="{}"/></detail></event>)",
                    it.UID, it.Lat, it.Lon, it.Callsign));
  }
  MissionAPI api(benchDeps(ms.get()));
  auto id = member();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = kml ? api.missionKMLText(m) : api.missionCoTText(m, id.get());
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (void)ms->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_Documents, cot, false)->Name("MissionDocuments.CoT/5000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Documents, kml, true)->Name("MissionDocuments.KML/5000")->Unit(benchmark::kMillisecond);

void BM_AddThousandUIDs(benchmark::State& state) {
  std::string dir = tempDir("kelb-mission-add");
  auto ms = std::move(*Missions::OpenMissions(dir));
  MissionAPI api(benchDeps(ms.get()));
  auto id = member();
  std::string body = R"({"uids": [)";
  // The comma goes before every element but the first, which gives "uid-0","uid-1" and so on with
  // none trailing.
  for (int i = 0; i < 1000; ++i) body += fmt::format("{}\"uid-{}\"", i ? "," : "", i);
  body += "]}";
  int status = 0;
  for (auto _ : state) {
    // Each round starts from an empty mission, written back while the clock is stopped. Without
    // this, every request after the first would name uids that the mission was already given.
    state.PauseTiming();
    Mission fresh;
    fresh.Name = "busy";
    fresh.GUID = "guid-busy";
    (void)ms->Records().Put("busy", fresh);
    Request r;
    r.method(boost::beast::http::verb::put);
    r.target("/Marti/api/missions/busy/contents");
    r.params.emplace_back("name", "busy");
    r.identity = id;
    r.body() = body;
    Response w;
    state.ResumeTiming();
    api.missionContentsAdd(r, w);
    // Keeps the status of the last request for the counter below, so that a refused request shows
    // in the results and is not taken for a fast one.
    status = w.result_int();
  }
  state.counters["status"] = status;
  (void)ms->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddThousandUIDs)->Name("MissionContents.Add/1000uids")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
