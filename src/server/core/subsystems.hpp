// The table of the server's subsystems: the stores it opens in a fixed
// order and the services it starts, each entry empty until the area that
// owns it is built. An empty entry is skipped: it is a seam, not a fake.
#pragma once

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

struct Subsystems {
  std::vector<StoreStep> stores;
  std::vector<bool> opened;
  std::vector<StartStep> starts;
  // Bodies of the jobs whose work lives in other areas.
  std::vector<std::function<void(Server&)>> minute;
  std::vector<std::function<void(Server&)>> cleanup;
};

// The fixed order of the stores, the starts and the job steps.
Subsystems MakeSubsystems();

}  // namespace kelb::server
