// The mission store and views at the sizes busy missions reach: one update
// of a mission holding 5000 changes (each with a file record) and 1000 map
// items, durable and not; the mission list over 1000 missions with 20
// content entries each, answered by the real handler; and a GUID lookup
// among 10,000 missions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "json/value.hpp"
#include "server/files/resources.hpp"
#include "server/http/frame.hpp"
#include "server/missions/api.hpp"
#include "store/collection.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

// Each benchmark fills a store in its own scratch folder before the timed loop, then times one
// operation on it: an edit through Update, a call of the list handler with a hand-made Request, or
// a lookup through FindGUID. The records are derived from a running index alone, so every run
// builds the same names, hashes and times. The API object only borrows the stores, which the
// benchmark owns, closes after the loop and deletes with the folder.
Resource fileRecord(int i) {
  Resource r;
  r.UID = fmt::format("file-{}", i);
  r.Hash = fmt::format("{:064x}", i);
  r.Name = fmt::format("Plan-{}.zip", i);
  r.MIMEType = "application/zip";
  r.Size = 4096;
  r.Submitter = "alice";
  r.Submitted = cot::Time::FromUnix(1700000000 + i);
  r.Expiration = -1;
  return r;
}

Mission busyMission(const std::string& name) {
  Mission m;
  m.Name = name;
  m.GUID = "guid-" + name;
  m.Tool = "public";
  m.Groups = {"A"};
  for (int i = 0; i < 5000; ++i) {
    MissionChange c;
    c.Type = "ADD_CONTENT";
    c.CreatorUID = "ANDROID-1";
    // The same spelling as the UID that fileRecord(i) gives, so the change and the file record
    // embedded in it name the same content.
    c.ContentUID = fmt::format("file-{}", i);
    c.Resource = fileRecord(i);
    c.Time = cot::Time::FromUnix(1700000000 + i);
    m.addChange(c);
  }
  for (int i = 0; i < 1000; ++i) {
    MissionItem it;
    it.UID = fmt::format("item-{}", i);
    it.Type = "a-f-G";
    it.Callsign = fmt::format("Unit {}", i);
    // The items get distinct positions in a small area: latitude runs from 50.000 at i = 0 to
    // 50.999 at i = 999, longitude from 8.000 to 8.999.
    it.Lat = 50 + i * 0.001;
    it.Lon = 8 + i * 0.001;
    it.Added = cot::Time::FromUnix(1700000000 + i);
    m.Items.push_back(it);
  }
  return m;
}

void updateBusy(benchmark::State& state, bool durable) {
  std::string dir = tempDir("kelb-missions-bench");
  // The durable flag handed over here is the only thing that differs between the two update
  // benchmarks.
  auto ms = std::move(*Missions::OpenMissions(dir, {}, durable));
  (void)ms->Records().Put("busy", busyMission("busy"));
  int64_t i = 0;
  for (auto _ : state) {
    // The mission is not reset between iterations: each edit starts from the record the previous
    // one left, and the 5000 changes are only the starting size.
    auto r = ms->Update("busy", [&](Mission& m) -> Status {
      MissionChange c;
      c.Type = "CHANGE";
      // The counter moves on with each call of the callback, so the creators are u0, u1, u2 and no
      // two added changes are alike.
      c.CreatorUID = fmt::format("u{}", i++);
      m.addChange(c);
      return Ok();
    });
    benchmark::DoNotOptimize(r);
  }
  (void)ms->Close();
  std::filesystem::remove_all(dir);
}

void BM_MissionsUpdateDurable(benchmark::State& state) {
  updateBusy(state, true);
}
BENCHMARK(BM_MissionsUpdateDurable)->Name("Missions.Update/durable")->Unit(benchmark::kMillisecond);

void BM_MissionsUpdatePlain(benchmark::State& state) {
  updateBusy(state, false);
}
BENCHMARK(BM_MissionsUpdatePlain)->Name("Missions.Update/no-sync")->Unit(benchmark::kMillisecond);

void BM_MissionList(benchmark::State& state) {
  std::string dir = tempDir("kelb-missions-list");
  auto ms = std::move(*Missions::OpenMissions(dir));
  auto res = std::move(*Resources::OpenResources(dir));
  for (int f = 0; f < 200; ++f) {
    Resource r = fileRecord(f);
    (void)res->Put(r);
  }
  for (int i = 0; i < 1000; ++i) {
    Mission m;
    m.Name = fmt::format("mission-{:04}", i);
    m.GUID = fmt::format("guid-{}", i);
    m.Groups = {"A"};
    m.DefaultRole = "MISSION_SUBSCRIBER";
    for (int c = 0; c < 20; ++c) {
      // The missions share the 200 records stored above, and each content entry matches one of
      // them in UID and hash. Mission 195, for example, takes files 195 to 199 and then 0 to 14;
      // 20 consecutive numbers modulo 200 never repeat within a mission.
      const int f = (i + c) % 200;
      m.Contents.push_back(MissionContent{fmt::format("file-{}", f),
                                          fmt::format("{:064x}", f),
                                          "ANDROID-1",
                                          cot::Time::FromUnix(1700000000),
                                          {"k"}});
    }
    (void)ms->Records().Put(m.Name, m);
  }
  MissionsDeps d = benchDeps(ms.get());
  // The callback captures a plain pointer. It stays valid because res is declared before api and
  // is therefore destroyed after it.
  Resources* rp = res.get();
  d.files = [rp] { return rp; };
  MissionAPI api(std::move(d));
  auto id = std::make_shared<Identity>();
  id->Name = "alice";
  // Bit 0 is the one that the mask callback of benchDeps sets for whatever groups it is given, so
  // the caller's groups overlap those of the missions.
  id->In.Set(0);
  id->Out.Set(0);
  size_t bytes = 0;
  for (auto _ : state) {
    // Request and response are built anew for each call and count towards the time; sockets and
    // routing do not, as the handler is called directly.
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target("/Marti/api/missions");
    r.identity = id;
    Response w;
    api.missionList(r, w);
    bytes = w.body().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (void)ms->Close();
  (void)res->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MissionList)->Name("Missions.List/1000x20")->Unit(benchmark::kMillisecond);

void BM_ByGUID(benchmark::State& state) {
  std::string dir = tempDir("kelb-missions-guid");
  auto ms = std::move(*Missions::OpenMissions(dir));
  for (int i = 0; i < 10000; ++i) {
    Mission m;
    m.Name = fmt::format("mission-{:05}", i);
    m.GUID = fmt::format("guid-{}", i);
    (void)ms->Records().Put(m.Name, m);
  }
  int i = 0;
  for (auto _ : state) {
    // Stepping by 7919, which shares no factor with 10000, scatters the lookups instead of walking
    // the records in order: the first ones ask for guid-0, guid-7919 and guid-5838. Formatting the
    // GUID is part of the measured time.
    auto m = ms->FindGUID(fmt::format("guid-{}", (i++ * 7919) % 10000));
    benchmark::DoNotOptimize(m);
  }
  (void)ms->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ByGUID)->Name("Missions.ByGUID/10000")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelb::server
