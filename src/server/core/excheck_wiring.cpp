// ExCheck on the server's parts: the area made once the mission and file
// stores are open (with the template mission made sure of), and its routes
// in the "marti" route step.
#include "server/core/server.hpp"
#include "server/devices/devices.hpp"
#include "server/files/files.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"

namespace kelb::server {

Status Server::openExCheck() {
  if (!missions_ || !missionApi_) return Ok();
  ExCheckDeps d;
  d.store = missions_.get();
  d.api = missionApi_;
  d.files = [this] { return filesDeps(); };
  kelb::server::Directory* dir = dir_.get();
  d.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  d.callsign = [this](std::string_view uid) -> std::string {
    if (uid.empty()) return {};
    if (kelb::server::Devices* devs = DeviceRegister())
      if (auto dev = devs->Get(uid)) return dev->callsign;
    return {};
  };
  // The HTTP frame is made after the stores; requests come only once it is.
  d.baseURL = [this](const Request& r) { return http_->baseURL(r); };
  d.log = log_;
  excheck_ = std::make_shared<ExCheck>(std::move(d));
  if (auto st = excheck_->ensureExCheckTemplates(); !st)
    log_.Warn("exchecktemplates not made", {{"err", st.error()}});
  return Ok();
}

void Server::excheckRoutes(RouteTable& t) {
  if (excheck_) kelb::server::excheckRoutes(excheck_, t.adder(Access::Client));
}

}  // namespace kelb::server
