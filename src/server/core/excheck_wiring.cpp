// ExCheck and CI-TRAP on the server's parts: the ExCheck area made once the
// mission and file stores are open (with the template mission made sure
// of), the report store in its step of the store table, and both route
// sets in the "marti" route step.
#include "server/core/server.hpp"
#include "server/devices/devices.hpp"
#include "server/files/files.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"
#include "server/missions/api.hpp"
#include "server/missions/citrap.hpp"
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

Status Server::openReports() {
  auto r = Reports::OpenReports(dataDir_);
  if (!r) return std::unexpected(r.error());
  reports_ = std::move(*r);
  return Ok();
}

void Server::closeReports() {
  if (!reports_) return;
  if (auto st = reports_->Close(); !st)
    log_.Warn("store close failed", {{"store", "citrap"}, {"err", st.error()}});
}

void Server::citrapRoutes(RouteTable& t) {
  if (!reports_ || !missions_ || !missionApi_ || !excheck_) return;
  CITrapDeps d;
  d.reports = reports_.get();
  d.missions = missions_.get();
  d.api = missionApi_;
  d.excheck = excheck_;
  d.files = [this] { return filesDeps(); };
  kelb::server::Directory* dir = dir_.get();
  d.mask = [dir](const std::vector<std::string>& names) { return dir->Mask(names); };
  d.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  d.log = log_;
  kelb::server::citrapRoutes(std::make_shared<CITrap>(std::move(d)), t.adder(Access::Client));
}

}  // namespace kelb::server
