// The supervisor draining a plugin that writes 100 MB of 80-byte lines
// (bytes per second, and the ring's size after it), the status list of 50
// plugins with 20 settings each, and a reload that changes 20 running
// plugins which each take half a second to end after SIGTERM.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "server/identity/directory.hpp"
#include "server/plugins/admin_routes.hpp"
#include "server/plugins/supervisor.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Scratch {
  std::string root;
  std::unique_ptr<Directory> dir;
  std::shared_ptr<const Config> cfg = std::make_shared<const Config>();
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kelb-plugins-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    dir = std::move(*Directory::OpenDirectory(root + "/db"));
  }
  ~Scratch() {
    dir->Close();
    fs::remove_all(root);
  }
  PluginHost host() {
    PluginHost h;
    h.dataDir = root;
    h.dir = dir.get();
    h.config = [this] { return cfg; };
    return h;
  }
};

PluginConfig shPlugin(std::string name, std::string script) {
  PluginConfig p;
  p.name = std::move(name);
  p.command = "/bin/sh";
  p.args = {"-c", std::move(script)};
  p.enabled = true;
  return p;
}

void BM_DrainChattyPlugin(benchmark::State& state) {
  Scratch s;
  constexpr int64_t kBytes = 100'000'000;
  size_t ringLines = 0, ringBytes = 0;
  for (auto _ : state) {
    pluginManager m(s.host());
    // 79 characters and a line feed per line. The exit counts once both
    // pipes have been read to their end, which they are at once here.
    std::vector<PluginConfig> list{
        shPlugin("chatty", fmt::format("yes {} | head -c {}", std::string(79, 'x'), kBytes))};
    m.reload(list);
    while (m.status().front().restarts < 1) std::this_thread::sleep_for(1ms);
    auto logs = *m.logs("chatty");
    ringLines = logs.size();
    ringBytes = 0;
    for (const auto& l : logs) ringBytes += l.size();
    m.stopAll();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["ringLines"] = static_cast<double>(ringLines);
  state.counters["ringBytes"] = static_cast<double>(ringBytes);
}
BENCHMARK(BM_DrainChattyPlugin)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StatusListOf50Plugins(benchmark::State& state) {
  Scratch s;
  Config c;
  std::vector<PluginConfig> list;
  for (int i = 0; i < 50; ++i) {
    PluginConfig p = shPlugin(fmt::format("plugin{:02}", i), "sleep 1");
    const fs::path work = fs::path(s.root) / "plugins" / p.name;
    fs::create_directories(work);
    std::string settings;
    for (int k = 0; k < 20; ++k) {
      settings += fmt::format(R"({}{{"key":"k{}","label":"Setting {}","type":"{}","default":"{}"}})",
                              k ? "," : "", k, k, k % 5 == 0 ? "secret" : "text", k);
      p.settings[fmt::format("k{}", k)] = "configured";
    }
    std::ofstream(work / "plugin.json") << R"({"version":"1.0","description":"bench","http":true,"settings":[)"
                                        << settings << "]}";
    list.push_back(p);
  }
  c.plugins = list;
  s.cfg = std::make_shared<const Config>(c);
  PluginAreaDeps d;
  d.host = s.host();
  ServerPlugins area(std::move(d));
  for (auto _ : state) {
    auto rows = area.statusList();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_StatusListOf50Plugins)->Unit(benchmark::kMillisecond);

void BM_ReloadChanging20Plugins(benchmark::State& state) {
  Scratch s;
  pluginManager m(s.host());
  std::vector<PluginConfig> list;
  for (int i = 0; i < 20; ++i) {
    list.push_back(shPlugin(fmt::format("slow{:02}", i),
                            "trap 'sleep 0.5; exit 0' TERM; while :; do sleep 0.1 & wait $!; done"));
  }
  m.reload(list);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every plugin running before the reload is timed.
    while (true) {
      int running = 0;
      for (const auto& st : m.status()) running += st.state == "running";
      if (running == 20) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    for (auto& p : list) p.settings["round"] = std::to_string(++round);
    state.ResumeTiming();
    m.reload(list);
  }
  m.stopAll();
}
BENCHMARK(BM_ReloadChanging20Plugins)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kelb::server
