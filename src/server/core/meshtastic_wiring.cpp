// The Meshtastic bridge on a running server: its start with what it needs
// of the server, its status and GET /api/meshtastic.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/meshtastic/bridge.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/listen.hpp"

namespace kelb::server {

// Starts the Meshtastic bridge when the configuration enables it, keeps it in meshtastic_, and
// serves its status to administrators. The enabled switch is read once at the start, while the
// status route looks for a running bridge on each request.
void Server::startMeshtastic() {
  auto cfg = Config();
  if (!cfg->meshtastic.enabled) return;
  MeshBridgeDeps d;
  d.hub = hub_.get();
  d.dir = dir_.get();
  d.log = log_;
  d.tasks = &tasks();
  d.stop = &context();
  d.io = &rt_->io();
  d.blocking = &rt_->blocking();
  // Read from the configuration in force on each call, so a changed server name is picked up
  // without a new start.
  d.serverName = [this] { return Config()->name; };
  d.relayClient = [this](const std::vector<std::string>& groups) {
    return relayClient("meshtastic", "Meshtastic", "mqtt", groups);
  };
  d.listen = [this](int64_t port) { return listenTCPOn("", port); };
  d.addStopper = [this](std::function<void()> fn) { addStopper(std::move(fn)); };
  // If Start() gives no bridge, meshtastic_ stays as it was and the server carries on without one.
  if (auto b = meshBridge::Start(cfg->meshtastic, std::move(d))) meshtastic_.store(std::move(b));
}

boost::json::object Server::meshStatus() {
  auto b = meshtasticBridge();
  // The "off" form is told whether the bridge is enabled, so one that is switched off can be told
  // from one that is enabled but not running.
  return meshStatusJSON(b ? b->status() : meshStatusOff(Config()->meshtastic.enabled));
}

void Server::meshtasticRoutes(RouteTable& t) {
  t.add(Access::Admin, "GET /api/meshtastic",
        [this](Request&, Response& w) { writeJSON(w, 200, boost::json::value(meshStatus())); },
        {.name = "apiMeshtastic", .summary = "The Meshtastic bridge: broker, upstream, counters and nodes"});
}

}  // namespace kelb::server
