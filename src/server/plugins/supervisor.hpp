// The plugin supervisor: one child process for every enabled entry of
// `plugins`, restarted with a growing delay when it ends (1 s doubling to a
// minute, back to 1 s after a run of a minute or more), whole process groups
// ended when a plugin is stopped, changed or removed and when the server
// stops, and per plugin its state, the last 300 lines of its output and the
// loopback address it was told to serve HTTP on.
//
//   auto m = std::make_shared<pluginManager>(host);
//   m->reload(cfg->plugins);          // after every change of the list
//   m->stopAll();                     // waits until every process has ended
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"

namespace kelb::safe {
class Child;
struct SpawnOptions;
}  // namespace kelb::safe

namespace kelb::server {

class Directory;

// What the supervisor needs of the server.
struct PluginHost {
  std::string dataDir;
  std::string version;
  Logger log;
  Directory* dir = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  // The server's own environment; the process's when empty.
  std::function<std::vector<std::string>()> serverEnv;
  // Tests: the clock that measures a run, and a wait for the restart delay
  // that takes the place of the real one (returning at once).
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<void(std::chrono::milliseconds)> sleeper;
  // How long a plugin has to end after SIGTERM before it is killed, and to
  // close its output after its end.
  std::chrono::milliseconds stopGrace{5000};
  std::chrono::milliseconds drainGrace{1000};
};

// The last lines of a plugin's output, each "YYYY-MM-DD HH:MM:SS  text" in
// local time with the text cut to 2000 bytes.
class PluginLogRing {
 public:
  static constexpr size_t kLines = 300;
  static constexpr size_t kLineBytes = 2000;
  void add(std::string_view text, std::chrono::system_clock::time_point now);
  std::vector<std::string> lines() const;  // oldest first
  size_t size() const { return count_; }

 private:
  std::vector<std::string> ring_;
  size_t head_ = 0;  // the slot of the oldest line once full
  size_t count_ = 0;
  time_t stampSec_ = -1;
  std::string stamp_;
};

// One launch of a plugin: its supervise thread and how it is told to end.
struct PluginLaunch {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  int wakeFd = -1;  // readable once cancelled
  std::thread thread;
  PluginLaunch();
  ~PluginLaunch();
  void cancel();
  bool isCancelled();
  // Waits d or until cancelled; true when cancelled.
  bool waitFor(std::chrono::milliseconds d);
};

// What a status row reads of a proc.
struct PluginProcState {
  PluginConfig cfg;
  std::string state;  // "stopped", "starting", "running", "restarting"
  int64_t pid = 0;
  std::chrono::system_clock::time_point started{}, nextStart{};
  int64_t restarts = 0;
  std::string lastExit;
};

// One valid configured plugin known to the manager, enabled or not.
class pluginProc {
 public:
  pluginProc(PluginConfig c, std::string k) : cfg(std::move(c)), key(std::move(k)) {}
  const PluginConfig cfg;
  const std::string key;
  // Set and cleared by the manager alone, under its reload lock.
  std::shared_ptr<PluginLaunch> launch;

  void set(const std::function<void(pluginProc&)>& change);
  void addLog(std::string_view text);
  void addLogs(std::span<const std::string_view> texts);
  std::vector<std::string> logs() const;
  std::string httpAddrNow() const;  // while running
  // The address and the proxy secret of this run while running; both
  // empty otherwise.
  std::pair<std::string, std::string> httpTargetNow() const;
  PluginProcState snapshot() const;

  // Guarded by mu.
  mutable std::mutex mu;
  std::string state = "stopped";
  int64_t pid = 0;
  std::chrono::system_clock::time_point started{}, nextStart{};
  int64_t restarts = 0;
  std::string lastExit;
  PluginLogRing ring;
  std::string httpAddr;
  std::string httpSecret;
};

// Starts children from one thread that lives as long as the manager: the
// parent-death signal of a child follows the thread that started it.
class pluginSpawner {
 public:
  pluginSpawner();
  ~pluginSpawner();
  Result<safe::Child> spawn(const std::string& program, const std::vector<std::string>& args,
                            const safe::SpawnOptions& o);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
  bool done_ = false;
  std::thread thread_;
};

class pluginManager {
 public:
  explicit pluginManager(PluginHost host);
  ~pluginManager();  // stops every plugin
  pluginManager(const pluginManager&) = delete;
  pluginManager& operator=(const pluginManager&) = delete;

  // Reconciles the processes with the list: invalid entries are logged and
  // left out, entries whose change key changed are stopped (in parallel)
  // and started anew, the others are left alone.
  void reload(std::span<const PluginConfig> list);
  // Stops and starts the plugin again when it is enabled; false when no
  // plugin has that name (any case).
  bool restart(std::string_view name);
  // Ends every plugin process and waits; later reloads do nothing.
  void stopAll();
  // Tells every run to end, without waiting (the server's stop signal).
  void cancelAll();

  std::optional<std::vector<std::string>> logs(std::string_view name) const;
  std::string httpAddr(std::string_view name) const;
  // The address and proxy secret of the plugin's HTTP service while it runs.
  std::pair<std::string, std::string> httpTarget(std::string_view name) const;
  // One state per known plugin, by name folded to lower case.
  std::vector<PluginProcState> status() const;

  const PluginHost& host() const { return h_; }

 private:
  using ProcMap = std::map<std::string, std::shared_ptr<pluginProc>>;
  std::shared_ptr<const ProcMap> procs() const;
  void launch(const std::shared_ptr<pluginProc>& p);
  void stop(pluginProc& p);
  void stopMany(const std::vector<std::shared_ptr<pluginProc>>& list);
  void supervise(pluginProc& p, PluginLaunch& l);
  std::optional<std::string> runOnce(pluginProc& p, PluginLaunch& l);

  PluginHost h_;
  std::mutex reloadMu_;  // one reload, restart or stopAll at a time
  mutable std::mutex mapMu_;
  std::shared_ptr<const ProcMap> procs_ = std::make_shared<const ProcMap>();
  bool closed_ = false;  // under reloadMu_
  std::atomic<bool> cancelling_{false};
  pluginSpawner spawner_;
};

// A restart delay as users read it: 1s, 32s, 1m0s.
std::string pluginDelayText(std::chrono::milliseconds d);
// "exited with status N" (-1 when the code is unknown).
std::string describeExit(int code);

}  // namespace kelb::server
