// ExCheck at busy sizes: assembling a checklist of 500 task documents from
// the file store, the active list over 200 checklists, and the conversion
// of a 1 MiB CSV template.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "server/files/resources.hpp"
#include "server/missions/excheck.hpp"
#include "support.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {
namespace {

// Times checklist assembly, the active list and CSV conversion, the first two over an Area that
// wires an ExCheck to a mission store and a file store in one temporary directory. Checklists go
// in through createChecklistMission, before the timed loop, and are then read back through the
// same ExCheck. The ExCheck holds bare pointers to both stores, so the stores are declared before
// it and outlive it. The destructor closes them before it deletes the directory.
struct Area {
  std::string dir;
  std::unique_ptr<Missions> missions;
  std::unique_ptr<Resources> files;
  std::shared_ptr<ExCheck> ex;
  IdentityPtr id;

  Area() {
    dir = tempDir("kelb-excheck");
    missions = std::move(*Missions::OpenMissions(dir, {}, false));
    files = std::move(*Resources::OpenResources(dir));
    ExCheckDeps d;
    d.store = missions.get();
    d.api = std::make_shared<MissionAPI>(benchDeps(missions.get()));
    // The lambda outlives this constructor, so it captures the pointer by value; ownership stays
    // with the files member.
    Resources* res = files.get();
    d.files = [res] {
      FilesDeps f;
      f.res = res;
      f.config = [] { return std::make_shared<const Config>(); };
      return f;
    };
    d.identityGroups = [](const IdentityPtr&) { return std::vector<std::string>{"A"}; };
    ex = std::make_shared<ExCheck>(std::move(d));
    auto who = std::make_shared<Identity>();
    who->Name = "alice";
    who->Admin = true;
    id = who;
  }
  ~Area() {
    (void)missions->Close();
    (void)files->Close();
    std::filesystem::remove_all(dir);
  }
  // A checklist mission of n tasks, made as a post makes it.
  Mission checklist(const std::string& uid, int tasks) {
    std::string doc = fmt::format(
        "<checklist><checklistDetails><uid>{}</uid><name>Walk {}</name></checklistDetails>"
        "<checklistColumns><checklistColumn><columnName>Item</columnName></checklistColumn></checklistColumns>"
        "<checklistTasks>",
        uid, uid);
    // Numbers run against document order: with 500 tasks, t0 gets number 500 and t499 gets number
    // 1. A result in number order is thus the reverse of the input.
    for (int i = 0; i < tasks; ++i)
      doc += fmt::format("<checklistTask><uid>{}-t{}</uid><number>{}</number><value>Item {}</value>"
                         "<status>Pending</status></checklistTask>",
                         uid, i, tasks - i, i);
    doc += "</checklistTasks></checklist>";
    Request r;
    r.identity = id;
    return *ex->createChecklistMission(r, *xmltree::Parse(doc), "ANDROID-1", "");
  }
};

void BM_Assemble(benchmark::State& state) {
  Area a;
  const Mission m = a.checklist("cl-big", 500);
  for (auto _ : state) {
    auto doc = a.ex->assembleChecklist(m, true);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Assemble)->Name("ExCheck.Assemble/500tasks")->Unit(benchmark::kMillisecond);

void BM_Active(benchmark::State& state) {
  Area a;
  // The returned missions are dropped, since the list is read from what creation leaves in the
  // store.
  for (int i = 0; i < 200; ++i) a.checklist(fmt::format("cl-{}", i), 10);
  for (auto _ : state) {
    Request r;
    r.identity = a.id;
    Response w;
    a.ex->excheckActive(r, w);
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_Active)->Name("ExCheck.ActiveList/200")->Unit(benchmark::kMillisecond);

void BM_CSV(benchmark::State& state) {
  // Each row has five cells to match the header. The data rows put a bgcolor setting in the first
  // cell, a quoted cell with a comma inside in the third, and leave the last one empty, so quoting
  // and empty cells are part of the measured work.
  std::string csv = "Task,Item,Where,Notes,Check\nformat,type=ShortString|width=200,,,type=Boolean\n";
  // The size is tested before each append, so the text ends less than one row past 1 MiB.
  for (int i = 0; csv.size() < (size_t{1} << 20); ++i)
    csv += fmt::format(
        "bgcolor=#fff,Item number {} of the outer perimeter,\"Gate {}, north side of the yard\","
        "check the lock and the chain twice,\n",
        i, i);
  // Tried once before the loop: an early error return would otherwise be timed as a very quick
  // conversion. After SkipWithError the loop runs no iterations.
  if (!parseCSVTemplate(csv)) state.SkipWithError("the table does not convert");
  for (auto _ : state) {
    auto t = parseCSVTemplate(csv);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
}
BENCHMARK(BM_CSV)->Name("ExCheck.CSVTemplate/1MiB")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
