// The TAK REST API (server/marti) on the server's parts: the handlers made
// once with what they reach, the injector store in its step of the store
// table, and the route steps of the main routes and the older servlets.
#include <memory>

#include "pki/pki.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/dashboard/access.hpp"
#include "server/http/frame.hpp"
#include "server/marti/file_metadata.hpp"
#include "server/marti/injectors.hpp"
#include "server/marti/marti.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

std::shared_ptr<Marti> Server::TakREST() {
  std::lock_guard lk(martiMu_);
  if (!marti_) {
    MartiDeps d;
    d.config = [this] { return Config(); };
    d.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& fn)
        -> Result<std::shared_ptr<const kelb::server::Config>> {
      auto [cfg, st] = UpdateConfig(fn);
      if (!st) return std::unexpected(st.error());
      return cfg;
    };
    d.hub = hub_.get();
    d.dir = dir_.get();
    d.devices = [this] { return DeviceRegister(); };
    d.frame = http_.get();
    d.version = version_;
    d.refreshUser = [this](const std::string& user) { refreshUser(user); };
    d.reloadPeers = [this] { reloadPeers(); };
    d.history = [this] { return CoTHistory(); };
    d.historyAccess = [this](const IdentityPtr& id) {
      return historyAccessFor(id, hub_.get(), DeviceRegister(), dir_.get());
    };
    d.injectors = injectors_;
    d.runCleanup = [this] { runJobFn("cleanup", false); };
    d.io = &io();
    d.tasks = &tasks();
    d.stop = &context();
    d.repeated = [this] { return RepeatedMessages(); };
    d.hasServerCert = [this] {
      auto p = PKI();
      return p && p->ServerCert() != nullptr;
    };
    d.log = log_;
    marti_ = std::make_shared<Marti>(std::move(d));
  }
  return marti_;
}

Status Server::openInjectors() {
  auto inj = Injectors::OpenInjectors(dataDir_);
  if (!inj) return std::unexpected(inj.error());
  injectors_ = std::move(*inj);
  return Ok();
}

void Server::closeInjectors() {
  if (!injectors_) return;
  if (auto st = injectors_->Close(); !st)
    log_.Warn("store close failed", {{"store", "injectors"}, {"err", st.error()}});
}

void martiRoutes(Server& s, RouteTable& t) {
  Marti::routes(s.TakREST(), t.adders());
}

void Server::fileMetadataRoutes(RouteTable& t) {
  if (!res_) return;
  kelb::server::fileMetadataRoutes(t.adders(), filesDeps());
}

void legacyServletRoutes(Server& s, RouteTable& t) {
  Marti::legacyServletRoutes(s.TakREST(), t.adder(Access::Client), t.adder(Access::Admin));
}

}  // namespace kelb::server
