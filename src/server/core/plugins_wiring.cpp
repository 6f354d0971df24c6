// The server plugins: the area made on first use (its routes serve the
// command line's in-process server too), the supervisor started last at the
// server's start, told to end its plugins when the stop signal fires and
// waited for among the stoppers.
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/files/files.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"
#include "server/plugins/admin_routes.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

ServerPlugins& Server::Plugins() {
  std::call_once(pluginsOnce_, [this] {
    PluginAreaDeps d;
    d.host.dataDir = dataDir_;
    d.host.version = version_;
    d.host.log = log_;
    d.host.dir = dir_.get();
    d.host.config = [this] { return Config(); };
    d.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& edit) {
      return UpdateConfig(edit);
    };
    d.envelope = [this](std::string_view type, boost::json::value data) {
      return server::envelope(Config()->nodeId, type, std::move(data));
    };
    d.guard = [this](Access level, Request& r, Response& w) { return http_ && http_->guard(level, r, w); };
    d.groups = [this](const IdentityPtr& id) { return dir_->identityGroups(id); };
    d.bodyLimit = [this] { return static_cast<size_t>(uploadLimit(*Config())); };
    d.rt = rt_.get();
    plugins_ = std::make_shared<ServerPlugins>(std::move(d));
  });
  return *plugins_;
}

void Server::startPlugins() {
  ServerPlugins& p = Plugins();
  addStopper([&p] { p.stopAll(); });
  // Every run ends its process group as soon as the server stops.
  (void)rt_->stop().OnStop([&p] { p.cancelAll(); });
  if (rt_->stop().Fired()) return;
  p.start();
}

void Server::reloadPlugins() {
  if (!startRan_) return;
  Plugins().reload();
}

}  // namespace kelb::server
