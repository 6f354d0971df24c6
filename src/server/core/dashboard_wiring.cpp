// The dashboard API of the running server: its view of the hub, the
// directory, the device register, the history and the log, and the relay
// client in whose name it posts.
#include "server/core/server.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

Dashboard& Server::DashboardAPI() {
  std::lock_guard lk(dashMu_);
  if (!dash_) {
    DashboardDeps d;
    d.hub = hub_.get();
    d.dir = dir_.get();
    d.logs = logs_.get();
    d.rt = rt_.get();
    d.log = log_;
    d.config = [this] { return Config(); };
    d.devices = [this] { return DeviceRegister(); };
    d.history = [this] { return CoTHistory(); };
    d.serverUID = [this] { return UID(); };
    d.relayClient = [this](std::string kind, std::string name, std::string remote) {
      return relayClient(std::move(kind), std::move(name), std::move(remote), {});
    };
    dash_ = std::make_shared<Dashboard>(std::move(d));
  }
  return *dash_;
}

ClientPtr Server::apiClient() {
  return DashboardAPI().apiClient();
}

}  // namespace kelb::server
