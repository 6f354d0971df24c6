// The update area of a running server: the state of the last check, the
// hourly job, and GET /api/update, POST /api/update/check and POST
// /api/update/install for administrators. The package update does the
// network and file work; this keeps the state and the policy.
//
//   auto area = std::make_unique<Updates>(deps);
//   area->routes(table.adders());
//   Status st = area->runJob();   // the hourly job: blocks for the check
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_json.hpp"
#include "server/frame/log.hpp"
#include "server/http/routes.hpp"
#include "update/update.hpp"

namespace kelb::server {

struct UpdateDeps {
  std::string version;  // the server's own
  Logger log;
  std::function<std::shared_ptr<const kelb::server::Config>()> config;
  // The wall clock whose local hour the automatic install follows.
  std::function<std::chrono::system_clock::time_point()> now;
  // A transport whose requests end after limit and when the server stops.
  std::function<update::Transport(std::chrono::seconds limit)> transport;
  // Asks the serve loop to stop about a second from now, once.
  std::function<void()> exitSoon;
  // The file an install replaces; empty: the running executable.
  std::function<Result<std::string>()> target;
};

// The JSON of GET /api/update.
struct UpdateStatus {
  bool available = false;
  std::string blocked;
  kelb::server::ConfigTime checked{};
  std::string current, error, latest;
  kelb::server::ConfigTime published{};
  UpdatesConfig settings;
  std::string url;
  static constexpr auto fields() {
    using S = UpdateStatus;
    return std::tuple{json::field("available", &S::available),
                      json::field("blocked", &S::blocked),
                      json::field<TimeCodec>("checked", &S::checked),
                      json::field("current", &S::current),
                      json::field("error", &S::error),
                      json::field("latest", &S::latest),
                      json::field<TimeCodec>("published", &S::published, json::omitempty),
                      json::field("settings", &S::settings),
                      json::field("url", &S::url)};
  }
};

class Updates {
 public:
  explicit Updates(UpdateDeps d);

  // Why this build cannot update itself; empty when it can.
  std::string updateBlocked() const;
  // Asks the download site for the newest release and keeps the outcome. One
  // check runs at a time: a caller arriving during one waits for it and gets
  // its result.
  Result<update::Release> checkForUpdate();
  // Checks, then installs a newer release over the running executable and
  // asks the server to stop. One install at a time.
  Status installUpdate(const std::string& by);
  // The job's work: a check, and the automatic install at the configured
  // hour. Blocks for the whole of it.
  Status updateJob();
  // What the job registry runs, on the blocking pool: updateJob, its
  // failure logged, its result the job's.
  Status runJob();
  // The callers waiting for the check in progress.
  int checkWaiters();

  // The state as GET /api/update shows it; reads under the lock only.
  UpdateStatus status() const;

  void routes(const RouteAdders& add);

 private:
  struct Flight;
  Result<update::Release> runCheck();
  void apiStatus(Request& r, Response& w);
  void apiInstall(Request& r, Response& w);

  UpdateDeps d_;
  // The update state: the last release found, when the last check ended,
  // the last failure, and whether an install runs.
  mutable std::mutex mu_;
  update::Release latest_;
  std::chrono::system_clock::time_point checked_{};
  std::string err_;
  bool busy_ = false;

  std::mutex flightMu_;
  std::shared_ptr<Flight> flight_;
};

// The answer of the check-and-install job at a given local hour: whether it
// installs a release (auto on, release newer, not blocked, hour matching).
bool autoInstallDue(const UpdatesConfig& c, bool newer, bool blocked, int localHour);

}  // namespace kelb::server
