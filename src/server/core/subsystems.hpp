// The table of the server's subsystems: the stores it opens in a fixed
// order and the services it starts, each entry empty until the area that
// owns it is built. An empty entry is skipped: it is a seam, not a fake.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::server {

class Server;

struct StoreStep {
  std::string_view name;   // the field of the server
  std::string_view files;  // under the data directory
  std::function<Status(Server&)> open;
  std::function<void(Server&)> close;
};

enum class StartPolicy {
  Returned,  // a failure stops the start
  Warned,    // a failure is logged at warn and the start goes on
  Own,       // the service reports its own failures
};

struct StartStep {
  std::string_view name;
  StartPolicy policy;
  std::function<Status(Server&)> start;
  std::string_view warning = {};  // the warn text of a Warned step
};

// The steps of the clean-up job in the order they run, whichever area
// installs its step first.
enum class CleanupStep {
  FileExpiry,
  MissionExpiry,
  ChatExpiry,
  RecordingExpiry,
  HistoryTrim,
  GeoChatPurge,
  MissionArchive,
  DevicePruning,
  ClusterTombstones,
  Count,
};

struct CleanupSteps {
  std::array<std::vector<std::function<void(Server&)>>, static_cast<size_t>(CleanupStep::Count)> at;
  void add(CleanupStep step, std::function<void(Server&)> fn) {
    at[static_cast<size_t>(step)].push_back(std::move(fn));
  }
  void run(Server& s) const {
    for (const auto& steps : at)
      for (const auto& fn : steps) fn(s);
  }
};

struct Subsystems {
  std::vector<StoreStep> stores;
  std::vector<bool> opened;
  std::vector<StartStep> starts;
  // Bodies of the jobs whose work lives in other areas.
  std::vector<std::function<void(Server&)>> minute;
  CleanupSteps cleanup;
};

// The fixed order of the stores, the starts and the job steps.
Subsystems MakeSubsystems();

}  // namespace kelb::server
