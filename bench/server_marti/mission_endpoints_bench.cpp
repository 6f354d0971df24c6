// The mission endpoints at the sizes of a large server, each request run by
// the real code on one core (no sockets): the dispatcher alone over the
// documented paths (split, unescape, table); a GUID-addressed request among
// 10,000 missions; the paged mission list over 10,000 missions answering a
// page of 500; and the count of visible files over 100,000 records.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "server/files/files.hpp"
#include "server/http/frame.hpp"
#include "server/http/routes.hpp"
#include "server/marti/file_metadata.hpp"
#include "server/marti/mission_router.hpp"
#include "server/missions/api.hpp"
#include "store/collection.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Measures mission requests at two depths. The routing benchmarks send requests through
// missionRouter into empty handlers, so the figure is the cost of finding the route, with or
// without a real GUID lookup. The paged list and the file count call real handlers over stores
// filled beforehand. Stores live in fresh directories made by mkdtemp, which writes the unique
// name into the string it is given, and are closed before their directory is removed.
std::string tempDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// A documented pattern with its wildcards filled in.
std::pair<boost::beast::http::verb, std::string> concrete(const std::string& pattern) {
  // A pattern is a method, a blank and a path. "GET /a/{name}/b" has its blank at 3 and becomes
  // GET with /a/Op%20North/b.
  const size_t blank = pattern.find(' ');
  std::string path;
  for (size_t i = blank + 1; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      path += pattern[i];
      continue;
    }
    // Jumps to the closing brace, and the loop's own step then moves past it. Each wildcard must
    // therefore be closed.
    i = pattern.find('}', i);
    // The escaped blank gives the router something to unescape in each filled wildcard.
    path += "Op%20North";
  }
  return {boost::beast::http::string_to_verb(pattern.substr(0, blank)), path};
}

// Puts the same empty handler into each slot listed here. The list is kept by hand, so a slot
// added to MissionHandlers must be added here as well to be filled.
MissionRouterDeps noopTable() {
  MissionRouterDeps d;
  Handler noop = [](Request&, Response&) {};
  MissionHandlers& h = d.handlers;
  for (Handler* slot : {&h.missionList,
                        &h.missionCreate,
                        &h.missionGet,
                        &h.missionDelete,
                        &h.missionSubscribe,
                        &h.missionSubscription,
                        &h.missionUnsubscribe,
                        &h.missionSubscriptions,
                        &h.missionRoles,
                        &h.missionMyRole,
                        &h.missionSetRole,
                        &h.missionAllSubscriptions,
                        &h.missionContentsAdd,
                        &h.missionContentsRemove,
                        &h.missionContentsPackage,
                        &h.missionChanges,
                        &h.missionCoT,
                        &h.missionKML,
                        &h.missionLogs,
                        &h.missionLogCreate,
                        &h.missionLogDelete,
                        &h.missionLogGet,
                        &h.missionAllLogs,
                        &h.missionKeywords,
                        &h.missionPassword,
                        &h.missionExpiration,
                        &h.missionSetParent,
                        &h.missionParent,
                        &h.missionChildren,
                        &h.missionInvite,
                        &h.missionUninvite,
                        &h.missionInvitations,
                        &h.missionContacts,
                        &h.excheckTemplateMission,
                        &h.missionMapLayerSave,
                        &h.missionMapLayerDelete,
                        &h.missionDeleteByQuery,
                        &h.missionProperties,
                        &h.missionContentsList,
                        &h.missionSend,
                        &h.missionCopy,
                        &h.missionAccessToken,
                        &h.missionItemKeywords,
                        &h.missionLayers,
                        &h.missionAllSubscriptionsGUID,
                        &h.missionExternalData,
                        &h.missionExternalDataChanged,
                        &h.missionArchive,
                        &h.missionSetSubscriptionRoles,
                        &h.missionFeedAdd,
                        &h.missionFeedDelete,
                        &h.missionFeedList,
                        &h.missionMapLayerList})
    *slot = noop;
  d.unknown = [](Response&, const Request&) {};
  return d;
}

void BM_Dispatch(benchmark::State& state) {
  MissionRouterDeps d = noopTable();
  // Answers any GUID with a fixed name, which keeps the store lookup out of this figure;
  // BM_GUIDRequest uses a real one.
  d.guidName = [](std::string_view) -> std::optional<std::string> { return "Op North"; };
  std::vector<std::pair<boost::beast::http::verb, std::string>> requests;
  // The concrete requests are prepared before the loop, so filling in the patterns is not timed.
  for (const auto& p : missionDocumentedPatterns()) requests.push_back(concrete(p));
  size_t i = 0;
  for (auto _ : state) {
    // Takes the requests in turn, so the figure is an average over the documented paths, not the
    // cost of a single one.
    const auto& [method, target] = requests[i++ % requests.size()];
    Request r;
    r.method(method);
    r.target(target);
    Response w;
    missionRouter(d, r, w);
    benchmark::DoNotOptimize(r.params.data());
  }
}
BENCHMARK(BM_Dispatch)->Name("MissionRouter.Dispatch/110 paths")->Unit(benchmark::kMicrosecond);

struct MissionWorld {
  // Must stay ahead of ms, because members are initialized in the order of their declaration and
  // ms opens this directory.
  std::string dir = tempDir("kelb-mission-endpoints");
  std::unique_ptr<Missions> ms = std::move(*Missions::OpenMissions(dir, {}, false));
  // Works on a plain pointer to ms. Being declared after ms, it is destroyed before it.
  std::shared_ptr<MissionAPI> api;
  IdentityPtr alice;

  explicit MissionWorld(int n) {
    for (int i = 0; i < n; ++i) {
      Mission m;
      // 7919 is prime and does not divide 10,000, so the names are distinct but come in scattered
      // order: i = 1 gives Mission-07919 and i = 2 gives Mission-05838. Another n must not be a
      // multiple of 7919, or names would repeat and overwrite records.
      m.Name = fmt::format("Mission-{:05}", (i * 7919) % n);
      m.GUID = fmt::format("guid-{}", i);
      m.Groups = {"A"};
      m.Tool = "public";
      m.Keywords = {"k"};
      // With 10,000 missions each of the 100 creators has 100, so a sort by creator meets long
      // runs of equal keys.
      m.CreatorUID = fmt::format("ANDROID-{}", i % 100);
      m.Created = cot::Time::FromUnix(1700000000 + i);
      m.DefaultRole = "MISSION_SUBSCRIBER";
      (void)ms->Records().Put(m.Name, m);
    }
    MissionsDeps d;
    d.store = ms.get();
    d.config = [] { return std::make_shared<const Config>(); };
    // Ignores the group names and returns bit 0 for any list. The caller alice has bit 0 in both
    // directions, so her groups meet those of each mission.
    d.mask = [](const std::vector<std::string>&) {
      GroupMask g;
      g.Set(0);
      return g;
    };
    d.envelope = [](std::string_view type, boost::json::value data) {
      return envelope("node", type, std::move(data));
    };
    api = std::make_shared<MissionAPI>(std::move(d));
    auto id = std::make_shared<Identity>();
    id->Name = "alice";
    id->In.Set(0);
    id->Out.Set(0);
    alice = id;
  }
  ~MissionWorld() {
    (void)ms->Close();
    fs::remove_all(dir);
  }
};

void BM_GUIDRequest(benchmark::State& state) {
  MissionWorld world(10000);
  MissionRouterDeps d = noopTable();
  Missions* store = world.ms.get();
  // Looks the GUID up in the real store and returns the mission's name, or nothing when the GUID
  // is unknown.
  d.guidName = [store](std::string_view guid) -> std::optional<std::string> {
    if (MissionPtr m = store->FindGUID(guid)) return m->Name;
    return std::nullopt;
  };
  (void)store->Shared();  // the server has read its missions once
  int i = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    // 31 shares no factor with 10,000, so the steps 0, 31, 62 and so on reach each mission once
    // before any repeats.
    r.target(fmt::format("/Marti/api/missions/guid/guid-{}/changes", (i++ * 31) % 10000));
    Response w;
    missionRouter(d, r, w);
    benchmark::DoNotOptimize(r.params.data());
  }
}
BENCHMARK(BM_GUIDRequest)->Name("MissionRouter.GUIDRequest/10000 missions")->Unit(benchmark::kMicrosecond);

void BM_PagedMissions(benchmark::State& state) {
  MissionWorld world(10000);
  size_t bytes = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    // Asks for one of 20 pages, in descending order of creator, the key that 100 missions at a
    // time have in common.
    r.target("/Marti/api/pagedmissions?page=3&pagesize=500&sort=creatorUid&ascending=false");
    r.identity = world.alice;
    Response w;
    world.api->martiPagedMissions(r, w);
    bytes = w.body().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PagedMissions)->Name("Missions.Paged/500 of 10000")->Unit(benchmark::kMillisecond);

void BM_FilesCount(benchmark::State& state) {
  const std::string dir = tempDir("kelb-files-count");
  // The five lists are dealt out in turn, 20,000 records to each. Group B occurs in two of them,
  // so 40,000 records name it, and 20,000 name no group.
  const std::vector<std::vector<std::string>> groupLists = {{"A"}, {"B"}, {"A", "B"}, {"C"}, {}};
  {
    // Written without a sync per record, then opened as the server does.
    fs::create_directories(fs::path(dir) / "db");
    auto db = store::Collection<Resource>::Open((fs::path(dir) / "db" / "resources.jsonl").string(), false);
    for (int i = 0; i < 100000; ++i) {
      Resource r;
      r.UID = fmt::format("file-{}", i);
      // Pads the number to 64 hex digits, the length of a SHA-256 digest, so that hashes are
      // distinct and of realistic size.
      r.Hash = fmt::format("{:064x}", i);
      r.Name = fmt::format("f{}.bin", i);
      // One record in ten belongs to alice and the others to bob. The caller carol has submitted
      // none, so no record is her own.
      r.Submitter = i % 10 ? "bob" : "alice";
      r.Submitted = cot::Time::FromUnix(1700000000 + i);
      r.Groups = groupLists[i % groupLists.size()];
      r.Key = i + 1;
      (void)db->Put(r.UID, r);
    }
    (void)db->Close();
  }
  // Opens the file that the block above has written and closed.
  auto res = std::move(*Resources::OpenResources(dir));
  FilesDeps d;
  d.res = res.get();
  d.mask = [](const std::vector<std::string>& names) {
    GroupMask g;
    // Turns the first letter into a bit, A to 0, B to 1 and C to 2, so group names here must be
    // non-empty and start with a capital letter.
    for (const auto& n : names) g.Set(static_cast<unsigned>(n[0] - 'A'));
    return g;
  };
  d.envelope = [](std::string_view type, boost::json::value data) {
    return envelope("node", type, std::move(data));
  };
  RouteTable t;
  fileMetadataRoutes(t.adders(), d);
  // The route is looked up once, outside the loop, so the figure covers the handler and the
  // building of the request but no route matching.
  auto match = t.find("GET", "/Marti/api/files/metadata/count");
  auto id = std::make_shared<Identity>();
  id->Name = "carol";
  // Bit 1 is group B in the mask function above.
  id->Out.Set(1);
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target("/Marti/api/files/metadata/count");
    r.identity = id;
    Response w;
    match.value->handler(r, w);
    benchmark::DoNotOptimize(w.body().data());
  }
  (void)res->Close();
  // The store is closed first, so its file is no longer in use when the directory goes.
  fs::remove_all(dir);
}
BENCHMARK(BM_FilesCount)->Name("Files.Count/100000")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
