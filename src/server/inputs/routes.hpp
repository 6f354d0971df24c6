// The TAK input API under "/Marti/api/inputs" (administrators only): the
// list of every listener with its counters, one listener, the creation,
// change and deletion of an input, and the messaging settings.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/http/routes.hpp"
#include "server/inputs/inputs.hpp"

namespace kelb::server {

struct InputRouteDeps {
  Inputs* inputs = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  // Server::UpdateConfig; the edits run the checks themselves.
  std::function<std::pair<std::shared_ptr<const Config>, Status>(const std::function<Status(Config&)>&)>
      updateConfig;
};

void InputRoutes(const RouteAdders& add, InputRouteDeps deps);

}  // namespace kelb::server
