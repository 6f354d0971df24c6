// The federation area's places in the server: the seen-federates store, the
// registry of live links with the version 1 listener, the hub's delivery
// hook for the federation hub policy and its identification hook, what a
// configuration change re-applies, and GET /api/federation.
#include <filesystem>

#include "json/value.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/federation.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hooks.hpp"
#include "server/hub/hub.hpp"
#include "server/missions/missions.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

// Ties federation to the hub and the configuration. The seen-federates store has to be opened
// before installFedHooks, which passes on its bare pointer, makes the hub policy and the
// Federation, and hangs both on the hub. The start steps and applyFederation then work on that
// Federation, and without one they succeed or do nothing.
Status Server::openFedSeen() {
  auto s = SeenFederates::Open(dataDir_);
  if (!s) return std::unexpected(s.error());
  fedSeen_ = std::move(*s);
  return Ok();
}

void Server::closeFedSeen() {
  if (fedSeen_) fedSeen_->Close();
}

// Dereferences the directory and the hub, so both have to exist by now.
void Server::installFedHooks() {
  fedHub_ = std::make_unique<HubPolicy>(*dir_);
  // The policy is filled before the hook goes in, so the hub cannot ask one that is not yet set.
  fedHub_->Set(Config()->federationHub);
  hub_->FedHubAllows = [p = fedHub_.get()](const Message& m, const Client& c) { return p->Allows(m, c); };

  FederationDeps d;
  d.rt = rt_.get();
  d.log = log_;
  d.hub = hub_.get();
  d.dir = dir_.get();
  d.config = [this] { return Config(); };
  d.pki = pki_;
  d.revocation = revoc_.get();
  d.seen = fedSeen_.get();
  d.hubPolicy = fedHub_.get();
  d.listen = [this](std::int64_t port) { return listenTCPOn("", port); };
  // Null until the keys are set; asked at each call, so keys set later are found.
  d.fedTokenKey = [this]() -> const Key32* { return Keys().set ? &Keys().federation : nullptr; };
  d.selfTestFile = (std::filesystem::path(dataDir_) / "certs" / "selftest.pem").string();
  // Without a mission store both lookups stay unset. With one, an unknown name or GUID gives an
  // empty string.
  if (Missions* ms = missions_.get()) {
    d.missionGUID = [ms](std::string_view name) {
      MissionPtr m = ms->Find(name);
      return m ? m->GUID : std::string();
    };
    d.missionName = [ms](std::string_view guid) {
      MissionPtr m = ms->FindGUID(guid);
      return m ? m->Name : std::string();
    };
  }
  // Adds the package hooks to d, so it has to come before d is moved into the Federation below.
  makeFedPackages(d);
  makeMissionFed(d);
  fed_ = std::make_shared<kelb::server::Federation>(std::move(d));
  AddHook(hub_->OnIdentify, [f = fed_.get()](const ClientPtr& c) { f->announceLocalContact(c); });
}

Status Server::startFederation() {
  return fed_ ? fed_->Start() : Ok();
}

Status Server::startFederationV2() {
  return fed_ ? fed_->StartV2() : Ok();
}

Status Server::startFederationToken() {
  return fed_ ? fed_->StartToken() : Ok();
}

// The order matters: the new policy is set first, so that the links are then refreshed and checked
// for admission against it and not against the old one.
void Server::applyFederation(const kelb::server::Config& c) {
  if (fedHub_) fedHub_->Set(c.federationHub);
  if (fed_) {
    fed_->refreshFedPolicies();
    fed_->enforceHubAdmission();
  }
}

// Has no effect before installFedHooks has made the Federation.
void Server::SetFedTimings(const FedTimings& t) {
  if (fed_) fed_->setTimings(t);
}

// The pointer is taken once, when the routes are registered, and used unchecked per request, so
// installFedHooks has to run first.
void Server::federationRoutes(RouteTable& t) {
  t.adders().admin("GET /api/federation",
                   [f = fed_.get()](Request&, Response& w) {
                     writeJSON(w, 200, boost::json::value(f->federationStatus()));
                   },
                   {.name = "apiFederation", .summary = "Federation settings and the live federation links"});
}

}  // namespace kelb::server
