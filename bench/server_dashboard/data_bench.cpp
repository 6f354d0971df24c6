// The dashboard's data lists: GET /api/files over 100,000 stored file
// records and GET /api/missions over 1,000 missions, each answered to a
// caller who is no administrator (half of the records are in its group) and
// to an administrator. Target: each under 200 ms.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "server/dashboard/dashboard.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/http/frame.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {
namespace {

// Each benchmark fills a store in a new temporary directory, puts a Dashboard over it through the
// callbacks in DashboardDeps, and calls the handler as a plain member function, so no socket or
// HTTP frame is in the timing. Filling the store comes before the measured loop. The callbacks
// borrow the store by reference or raw pointer, so it has to outlive the requests. It is closed
// before its directory is removed.
std::string scratch(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// Both callers hold group bit 0 in both directions and differ only in name and the Admin flag, so
// the two runs compare the cost of that flag.
IdentityPtr caller(bool admin) {
  auto id = std::make_shared<Identity>();
  id->Name = admin ? "admin" : "alice";
  id->Admin = admin;
  id->In.Set(0);
  id->Out.Set(0);
  return id;
}

// "A" becomes bit 0, the bit caller() sets; every other name becomes bit 1, which no caller here
// holds. An empty list sets no bit.
GroupMask maskOf(const std::vector<std::string>& names) {
  GroupMask m;
  for (const auto& n : names) m.Set(n == "A" ? 0 : 1);
  return m;
}

// Request and Response are made anew for each pass, so no reply builds on the one before. Returns
// the body size of the last pass, or 0 if none ran.
std::size_t serve(benchmark::State& state, Dashboard& dash, void (Dashboard::*handler)(Request&, Response&),
                  const char* target) {
  const IdentityPtr id = caller(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target(target);
    r.identity = id;
    Response w;
    (dash.*handler)(r, w);
    bytes = w.body().size();
    benchmark::DoNotOptimize(w.body().data());
  }
  return bytes;
}

void BM_Files100k(benchmark::State& state) {
  const std::string dir = scratch("kelb-dash-files");
  std::filesystem::create_directories(dir + "/db");
  {
    // The enclosing block ends before the store is opened, because the stream's destructor is what
    // flushes and closes the file.
    std::ofstream out(dir + "/db/resources.jsonl");
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
      Resource r;
      r.Hash = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
      r.UID = fmt::format("uid-{}", i);
      r.Name = fmt::format("Flight-Plan-{}.zip", i);
      r.MIMEType = "application/zip";
      r.Size = 4096;
      r.Keywords = std::vector<std::string>{"missionpackage"};
      r.Tool = "public";
      r.CreatorUID = "kelb-tak-bench";
      // Every third record is alice's, independent of its group: 3 is hers and in A, 6 is hers and
      // in B.
      r.Submitter = i % 3 ? "bob" : "alice";
      r.Submitted = cot::Time::FromUnix(1700000000 + i);
      r.Groups = std::vector<std::string>{i % 2 ? "A" : "B"};
      r.Expiration = -1;
      r.Key = i + 1;
      // The key goes into the JSON unescaped, which holds because a UID here is only "uid-" and
      // digits.
      out << "{\"k\":\"" << r.UID << "\",\"v\":" << *json::Encode(r) << "}\n";
    }
  }
  auto res = std::move(*Resources::OpenResources(dir));
  DashboardDeps d;
  d.fileArea = [&res] {
    FilesDeps f;
    f.res = res.get();
    f.config = [] { return std::make_shared<const Config>(); };
    f.mask = maskOf;
    return f;
  };
  auto dash = std::make_shared<Dashboard>(std::move(d));
  const std::size_t bytes = serve(state, *dash, &Dashboard::apiFiles, "/api/files");
  state.counters["records"] = static_cast<double>(res->Len());
  state.counters["reply MiB"] = static_cast<double>(bytes) / (1 << 20);
  (void)res->Close();
  std::filesystem::remove_all(dir);
}
// The argument reaches serve() as state.range(0). The library may call the function several times
// to settle the iteration count, and each call builds the store again.
BENCHMARK(BM_Files100k)->Arg(0)->Arg(1)->ArgName("admin")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Missions1000(benchmark::State& state) {
  const std::string dir = scratch("kelb-dash-missions");
  auto ms = std::move(*Missions::OpenMissions(dir, {}, false));
  for (int i = 0; i < 1000; ++i) {
    (void)ms->Upsert(fmt::format("mission-{:04}", i), [i](Mission& m, bool) -> Status {
      m.Name = fmt::format("mission-{:04}", i);
      m.GUID = fmt::format("guid-{}", i);
      m.Description = "a mission of the benchmark";
      m.Tool = "public";
      m.CreatorUID = "kelb-tak-bench";
      m.CreatorUser = "alice";
      m.Created = cot::Time::FromUnix(1700000000 + i);
      m.Groups = {i % 2 ? "A" : "B"};
      m.DefaultRole = "MISSION_SUBSCRIBER";
      for (int k = 0; k < 10; ++k) {
        // i * 10 + k stays distinct across missions because k is below 10: mission 12, file 3
        // gives 123, written as 7b with zeros in front up to 64 digits.
        m.Contents.push_back(
            {fmt::format("file-{}-{}", i, k), fmt::format("{:064x}", i * 10 + k), "dev", {}, {}});
        m.Items.push_back({.UID = fmt::format("item-{}-{}", i, k), .Type = "a-f-G", .Lat = 50, .Lon = 8});
        m.Subs.push_back(
            {fmt::format("dev-{}", k), "bob", "MISSION_SUBSCRIBER", cot::Time::FromUnix(1700000000)});
      }
      MissionChange c;
      c.Type = kCreateMission;
      c.CreatorUID = "kelb-tak-bench";
      m.addChange(c);
      return Ok();
    });
  }
  MissionsDeps md;
  md.store = ms.get();
  md.config = [] { return std::make_shared<const Config>(); };
  md.mask = maskOf;
  // Has to agree with caller(): maskOf turns "A" into the same bit 0.
  md.identityGroups = [](const IdentityPtr&) { return std::vector<std::string>{"A"}; };
  md.envelope = [](std::string_view, boost::json::value v) { return v; };
  auto api = std::make_shared<MissionAPI>(std::move(md));
  DashboardDeps d;
  d.missionStore = [&ms] { return ms.get(); };
  // The lambda's copy of the shared pointer keeps the API alive, while the store behind it is only
  // borrowed from ms.
  d.missionApi = [api]() -> MissionAPI* { return api.get(); };
  auto dash = std::make_shared<Dashboard>(std::move(d));
  const std::size_t bytes = serve(state, *dash, &Dashboard::apiMissions, "/api/missions");
  state.counters["reply MiB"] = static_cast<double>(bytes) / (1 << 20);
  (void)ms->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Missions1000)->Arg(0)->Arg(1)->ArgName("admin")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelb::server
