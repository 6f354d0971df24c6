// The TAK REST basics (server/marti) on the server's parts.
#include <memory>

#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/http/frame.hpp"
#include "server/marti/marti.hpp"

namespace kelb::server {

void martiRoutes(Server& s, RouteTable& t) {
  MartiDeps d;
  d.config = [&s] { return s.Config(); };
  d.updateConfig = [&s](const std::function<Status(kelb::server::Config&)>& fn)
      -> Result<std::shared_ptr<const kelb::server::Config>> {
    auto [cfg, st] = s.UpdateConfig(fn);
    if (!st) return std::unexpected(st.error());
    return cfg;
  };
  d.hub = &s.Hub();
  d.dir = &s.Directory();
  d.devices = [&s] { return s.DeviceRegister(); };
  d.frame = &s.HTTP();
  d.version = s.Version();
  d.refreshUser = [&s](const std::string& user) { s.refreshUser(user); };
  d.reloadPeers = [&s] { s.reloadPeers(); };
  d.log = s.Log();
  Marti::routes(std::make_shared<Marti>(std::move(d)), t.adders());
}

}  // namespace kelb::server
