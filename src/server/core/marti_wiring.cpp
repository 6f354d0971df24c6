// The TAK REST API (server/marti) on the server's parts: the handlers made
// once with what they reach, the injector and property stores in their steps
// of the store table, and the route steps of the main routes and the older
// servlets.
#include <memory>

#include "json/value.hpp"
#include "pki/pki.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/dashboard/access.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/http/frame.hpp"
#include "server/marti/file_metadata.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/marti/injectors.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/predicate_feeds.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/video/feeds.hpp"
#include "server/marti/properties.hpp"
#include "server/missions/api.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

// Builds the TAK REST handler object the first time it is asked for and gives the same shared
// object to both route steps that register its handlers. Hub, directory and HTTP frame go in as
// plain pointers, and the injector, property and predicate feed stores as copied handles, so all
// of these must exist before the first TakREST() call. Configuration, mission area, peers and
// federation are reached through lambdas that look at the server again on each call. The open
// steps pass a store's error back to the caller; the close steps do nothing when their store was
// not opened.
std::shared_ptr<Marti> Server::TakREST() {
  std::lock_guard lk(martiMu_);
  // The lock covers both the test and the build, so two threads asking at the same time cannot
  // make two objects.
  if (!marti_) {
    MartiDeps d;
    d.config = [this] { return Config(); };
    d.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& fn)
        -> Result<std::shared_ptr<const kelb::server::Config>> {
      // The pair is turned into one Result: on failure the error alone is passed on and cfg is not
      // looked at.
      auto [cfg, st] = UpdateConfig(fn);
      if (!st) return std::unexpected(st.error());
      return cfg;
    };
    d.hub = hub_.get();
    d.dir = dir_.get();
    d.devices = [this] { return DeviceRegister(); };
    // A plain pointer gives no ownership, so the frame must outlive the handlers built here.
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
      // The local copy keeps the PKI object alive between the null test and the call. Having no
      // PKI counts as having no server certificate.
      auto p = PKI();
      return p && p->ServerCert() != nullptr;
    };
    d.props = props_;
    d.missions.all = [this] {
      return missions_ ? missions_->Shared() : std::vector<std::shared_ptr<const Mission>>{};
    };
    d.missions.visible = [this](const Identity* id, const Mission& m) {
      // The copied pointer holds the mission area for the length of the call. Without a mission
      // area the answer is false, so no mission is shown.
      auto api = missionApi_;
      return api && api->missionVisible(id, m);
    };
    d.missions.json = [this](const Mission& m) {
      auto api = missionApi_;
      // A missing mission area and a failed serialisation both give the JSON literal null, so the
      // caller gets valid JSON text in each case.
      if (!api) return std::string("null");
      auto text = json::Serialize(boost::json::value(api->missionJSON(m, false, false, {}, {})));
      return text ? std::move(*text) : std::string("null");
    };
    d.missions.ensureSystem = [this](std::string_view name, std::string_view description) -> Status {
      auto api = missionApi_;
      if (!api) return Fail("missions: the store is not open");
      return api->ensureSystemMission(name, description, nullptr);
    };
    // Three handlers below capture this plain pointer, so the sign-in object has to live as long
    // as they do.
    IdentityWeb* web = &SignInWeb();
    d.vbm.get = [web](Request& r, Response& w) { web->vbmConfig(r, w); };
    d.vbm.set = [web](Request& r, Response& w) { web->vbmSet(r, w); };
    d.vbm.classification = [web](Request& r, Response& w) { web->vbmClassification(r, w); };
    d.links.outgoing = [this] {
      // Peers() gives null until startPeers() has run; the list of outgoing links is then empty,
      // not an error.
      auto peers = Peers();
      return peers ? peers->Status() : std::vector<PeerStatus>{};
    };
    d.links.federation = [this] { return fed_ ? fed_->clients() : std::vector<FedConn>{}; };
    d.resolveIdentity = [this](const Request& r) { return Auth().resolveIdentity(r); };
    d.feeds = [this] { return &Feeds(); };
    d.predicates = predFeeds_;
    d.videos = [this] { return videos_.get(); };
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
  // There is no caller to give the error to, so it is logged and the remaining close steps can
  // still run.
  if (auto st = injectors_->Close(); !st)
    log_.Warn("store close failed", {{"store", "injectors"}, {"err", st.error()}});
}

Status Server::openProps() {
  // The callback keeps a plain pointer to the server, so the store must not report anything after
  // the server is gone.
  auto p = Properties::openProps(dataDir_, {.log = [this](std::string_view msg) {
                                   log_.Warn("property store notice", {{"err", msg}});
                                 }});
  if (!p) return std::unexpected(p.error());
  props_ = std::move(*p);
  return Ok();
}

void Server::closeProps() {
  if (!props_) return;
  if (auto st = props_->Close(); !st)
    log_.Warn("store close failed", {{"store", "properties"}, {"err", st.error()}});
}

Status Server::openPredFeeds() {
  auto p = PredicateFeeds::openPredicateFeeds(dataDir_, {.log = [this](std::string_view msg) {
                                                 log_.Warn("predicate feed store notice", {{"err", msg}});
                                               }});
  if (!p) return std::unexpected(p.error());
  predFeeds_ = std::move(*p);
  // The catalogue lists every stored record; it exists by the time a record
  // can change.
  predFeeds_->setOnChange([this] {
    // A change that arrives while feeds_ is null is skipped here and does not refresh anything.
    if (feeds_) feeds_->refresh();
  });
  return Ok();
}

void Server::closePredFeeds() {
  if (!predFeeds_) return;
  if (auto st = predFeeds_->Close(); !st)
    log_.Warn("store close failed", {{"store", "predFeeds"}, {"err", st.error()}});
}

// Registering the routes is also what builds the Marti object if nothing asked for it earlier, so
// this step belongs after the stores are opened. mapLayerRoutes() adds nothing when its store is
// not open, and those paths then stay unregistered.
void martiRoutes(Server& s, RouteTable& t) {
  Marti::routes(s.TakREST(), t.adders());
  s.mapLayerRoutes(t);
  s.excheckRoutes(t);
  s.citrapRoutes(t);
}

void Server::fileMetadataRoutes(RouteTable& t) {
  if (!res_) return;
  // The full name is needed: inside this member an unqualified fileMetadataRoutes would find the
  // member itself and not the free function.
  kelb::server::fileMetadataRoutes(t.adders(), filesDeps());
}

// Works on the same shared object as martiRoutes(), so whichever step runs first builds it. One
// adder registers paths for clients, the other for administrators.
void legacyServletRoutes(Server& s, RouteTable& t) {
  Marti::legacyServletRoutes(s.TakREST(), t.adder(Access::Client), t.adder(Access::Admin));
}

}  // namespace kelb::server
