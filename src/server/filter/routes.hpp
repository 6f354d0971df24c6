// The HTTP routes of this area: the image of a cached event and the
// WebSocket that interceptors attach through.
//
//   FilterRoutes(table.adders(), {.hub = &hub, .interceptors = &set,
//                                 .config = cfgFn, .accept = websocketAccept});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/frame/config.hpp"
#include "server/filter/interceptors.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

// An interceptor's open WebSocket: what the filter writes to, and its read loop.
class InterceptSocket : public InterceptConn {
 public:
  // Starts reading: onMessage for every whole data message, then onEnd once
  // when reading stops for any reason.
  virtual void Start(std::function<void(std::string_view)> onMessage, std::function<void()> onEnd) = 0;
};
// Upgrades the request to a WebSocket without subprotocol and calls opened
// with the socket; on failure it has answered the request itself.
using InterceptAccept =
    std::function<void(Request&, Response&, std::function<void(std::shared_ptr<InterceptSocket>)> opened)>;

struct FilterRouteDeps {
  Hub* hub = nullptr;
  InterceptorSet* interceptors = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  InterceptAccept accept;  // empty until the WebSocket layer is wired
  Logger log;
};

void FilterRoutes(const RouteAdders& add, FilterRouteDeps deps);

// Administrators and the accounts of configured plugins ("plugin-" and the
// plugin's name in lower case, made by the supervisor) may intercept.
bool mayIntercept(const Identity* id, const Config& cfg);
// timeoutMs of 1 to 5000; anything else 250 milliseconds.
std::chrono::milliseconds interceptTimeout(const std::optional<std::string>& value);
// Whether an identity may see a routed message (to everyone, administrator,
// or a read or write group in common).
bool visibleTo(const Identity* id, const Message& m);

}  // namespace kelb::server
