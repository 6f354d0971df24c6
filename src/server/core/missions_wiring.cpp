// Missions on the server's parts: the store in its place of the store
// table with the mission area made beside it, the hub's mission hook, the
// minute sync of item events and moves, the expiry step of the clean-up
// job, the mission token check of the HTTP frame, and the mission endpoints
// with the dispatcher's table of mission handlers.
#include "server/cluster/forward.hpp"
#include "server/cluster/link.hpp"
#include "server/frame/config.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/devices/devices.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/mission_feeds.hpp"
#include "server/files/files.hpp"
#include "server/http/body.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hooks.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/mission_router.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"
#include "server/missions/maplayers.hpp"
#include "server/missions/missions.hpp"
#include "server/missions/token.hpp"

namespace kelb::server {

// Opens the mission store, builds the mission area on it and ties that area to the hub, the
// periodic jobs and the HTTP routes. Messages from the hub enter through the OnMissions hook;
// requests enter through the handler table that missionRoutes() fills. The hub, the directory and
// subs_ must exist before openMissions(), while the HTTP frame is needed only by the time requests
// arrive. closeMissions() lets queued work finish before it closes the store. The map layer store
// has its own open, close and route steps, which work without the mission store.
Status Server::openMissions() {
  auto m = Missions::OpenMissions(dataDir_, {.log = [this](std::string_view msg) {
                                    log_.Warn("mission store notice", {{"err", msg}});
                                  }});
  if (!m) return std::unexpected(m.error());
  missions_ = std::move(*m);
  // The shift turns megabytes into bytes: 8 gives 8,388,608. The cast comes first so that the
  // shift is done in size_t. As a function, it lets a changed limit count without reopening the
  // store.
  missions_->SetMaxRecordBytes(
      [this] { return static_cast<size_t>(Config()->missionPolicy.maxRecordMB) << 20; });

  MissionsDeps d;
  d.store = missions_.get();
  // Looked up on each call, so a file store that is not there yet gives null now and is found
  // later.
  d.files = [this] { return res_.get(); };
  d.config = [this] { return Config(); };
  // The lambdas below capture this as a plain pointer, as they do the hub further down; both
  // objects must outlive the mission area.
  kelb::server::Directory* dir = dir_.get();
  d.mask = [dir](const std::vector<std::string>& names) { return dir->Mask(names); };
  d.groupExists = [dir](std::string_view name) { return dir->Group(name).has_value(); };
  d.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  // The HTTP frame is made after the stores; requests come only once it is.
  d.guard = [this](Request& r, Response& w) { return http_->guard(Access::Client, r, w); };
  d.envelope = [this](std::string_view type, boost::json::value data) {
    return http_->envelope(type, std::move(data));
  };
  d.unknown = [this](Response& w, const Request& r) { http_->martiUnknown(w, r); };
  // Without a loaded key set tokenKey keeps its default. isMissionToken() follows the same rule
  // and then accepts no token.
  if (Keys().set) d.tokenKey = Keys().mission;
  kelb::server::Hub* hub = hub_.get();
  d.broadcast = [hub](const MessagePtr& msg) { hub->broadcast(msg); };
  d.byUID = [hub](std::string_view uid) { return hub->ByUID(uid); };
  d.sendTo = [hub](const ClientPtr& c, const MessagePtr& m) { hub->SendTo(c, m); };
  d.post = [this](std::function<void()> fn) { goBlocking("mission worker", std::move(fn)); };
  d.dataFeedName = [this](std::string_view uuid) -> std::optional<std::string> {
    if (auto v = Feeds().find(uuid)) return v->name;
    return std::nullopt;
  };
  d.log = log_;
  d.device = [this](std::string_view uid) -> std::optional<Device> {
    // A missing device register gives the same answer as an unknown device, so the mission area
    // has one case to handle.
    if (kelb::server::Devices* devs = DeviceRegister()) return devs->Get(uid);
    return std::nullopt;
  };
  d.clients = [hub] { return hub->Clients(); };
  d.cachedEvent = [hub](std::string_view uid) { return hub->CachedEvent(uid); };
  d.fileArea = [this] { return filesDeps(); };
  d.spoolDir = spoolDirectory(dataDir_);
  d.publish = [hub](const MessagePtr& msg) { hub->Publish(msg); };
  // The cluster is made after the stores; asked only once the server runs.
  d.clusterDeliver = [this](const MessagePtr& msg, std::string_view exceptUid, const Mission& m) {
    // Nothing is forwarded when there is no cluster or when it has no delivery part. The mission
    // is passed on by its name, not as an object.
    if (Cluster* c = ClusterState(); c && c->delivery)
      c->delivery->clusterMissionDeliver(msg, exceptUid, m.Name);
  };
  // Has to run before the next statement, which moves d away; whatever is set on d after that
  // would not reach the mission area.
  missionFedSenders(d);
  missionApi_ = std::make_shared<MissionAPI>(std::move(d));

  // The hook holds its own shared pointer, so the mission area stays alive for as long as the hub
  // can call it.
  AddHook(hub_->OnMissions,
          [api = missionApi_](const MessagePtr& msg, const std::vector<std::string>& names) {
            api->onMissionCoT(msg, names);
          });
  // The step captures nothing and is handed the server when it runs. A failed sync is only logged;
  // the step stays in the list and runs again in the next round.
  subs_->minute.push_back([](Server& s) {
    if (!s.missions_) return;
    s.missionApi_->syncItems();
    if (auto st = s.missions_->SyncCoT(); !st)
      s.log_.Warn("store sync failed", {{"store", "mission-cot"}, {"err", st.error()}});
  });
  subs_->cleanup.add(CleanupStep::MissionExpiry, [](Server& s) {
    if (s.missionApi_) s.missionApi_->expireMissions();
  });
  // Comes last because it returns without doing anything unless both missions_ and missionApi_ are
  // set.
  openMissionFeeds();
  return Ok();
}

void Server::closeMissions() {
  if (!missions_) return;
  if (missionApi_) {
    // What the worker still holds, and the moves not yet in the records.
    missionApi_->drainItems();
    // Between two drains on purpose: the first lets the worker finish what it holds, this call
    // hands over the moves still outstanding, and the second waits for work that this call queued.
    // All of it must be done before Close(), as the worker still needs an open store.
    missionApi_->syncItems();
    missionApi_->drainItems();
  }
  if (auto st = missions_->Close(); !st)
    log_.Warn("store close failed", {{"store", "missions"}, {"err", st.error()}});
}

bool Server::isMissionToken(std::string_view token) const {
  // The key is used only if the key set is loaded, so no token is ever checked against an unset
  // key. The full name calls the free function; the plain name would find this member.
  return Keys().set && kelb::server::isMissionToken(Keys().mission, token);
}

void Server::missionRoutes(RouteTable& t) {
  // Without a mission area no mission path is registered at all, the package uploads included.
  if (!missionApi_) return;
  std::shared_ptr<MissionAPI> api = missionApi_;
  MissionAPI::routes(api, t);

  // Captured directly here, whereas openMissions() goes through the server on each call: by this
  // step the frame must already exist.
  HttpFrame* frame = http_.get();
  Missions* store = missions_.get();
  MissionRouterDeps r;
  r.guard = [frame](Request& q, Response& w) { return frame->guard(Access::Client, q, w); };
  r.unknown = [frame](Response& w, const Request& q) { frame->martiUnknown(w, q); };
  // Turns a mission's GUID into its name. An unknown GUID gives an empty optional.
  r.guidName = [store](std::string_view guid) -> std::optional<std::string> {
    if (MissionPtr m = store->FindGUID(guid)) return m->Name;
    return std::nullopt;
  };
  // Makes a handler from a const member function of MissionAPI. Each handler holds a share of the
  // object, which is dereferenced first because a shared pointer has no operator for member
  // function pointers.
  auto bind = [api](void (MissionAPI::*fn)(Request&, Response&) const) -> Handler {
    return [api, fn](Request& q, Response& w) { ((*api).*fn)(q, w); };
  };
  // A reference into r, so every handler has to be set before r is moved into the shared table
  // further down.
  MissionHandlers& h = r.handlers;
  h.missionList = bind(&MissionAPI::missionList);
  h.missionCreate = bind(&MissionAPI::missionCreate);
  h.missionGet = bind(&MissionAPI::missionGet);
  h.missionDelete = bind(&MissionAPI::missionDelete);
  h.missionDeleteByQuery = bind(&MissionAPI::missionDeleteByQuery);
  h.missionProperties = bind(&MissionAPI::missionProperties);
  h.missionContentsList = bind(&MissionAPI::missionContentsList);
  h.missionFeedList = bind(&MissionAPI::missionFeedList);
  // Without the feed index both handlers stay empty. They cannot go through bind, as they belong
  // to MissionFeeds and not to MissionAPI.
  if (std::shared_ptr<MissionFeeds> mf = missionFeeds_) {
    h.missionFeedAdd = [mf](Request& q, Response& w) { mf->missionFeedAdd(q, w); };
    h.missionFeedDelete = [mf](Request& q, Response& w) { mf->missionFeedDelete(q, w); };
  }
  h.missionMapLayerList = bind(&MissionAPI::missionMapLayerList);
  h.missionAccessToken = bind(&MissionAPI::missionAccessToken);
  // The dispatcher hands the segments after "layers" on as "rest" values.
  h.missionLayers = [api](Request& q, Response& w) {
    // params may hold the same key more than once. For a path ending in layers/a/b the values are
    // collected in order as "a", "b".
    std::vector<std::string> rest;
    for (const auto& [k, v] : q.params)
      if (k == "rest") rest.push_back(v);
    api->missionLayers(q, w, rest);
  };
  // Membership and settings: subscriptions, roles, invitations, contacts,
  // keywords, password, expiration and parent.
  h.missionSubscribe = bind(&MissionAPI::missionSubscribe);
  h.missionSubscription = bind(&MissionAPI::missionSubscription);
  h.missionUnsubscribe = bind(&MissionAPI::missionUnsubscribe);
  h.missionSubscriptions = bind(&MissionAPI::missionSubscriptions);
  h.missionRoles = bind(&MissionAPI::missionRoles);
  h.missionMyRole = bind(&MissionAPI::missionMyRole);
  h.missionSetRole = bind(&MissionAPI::missionSetRole);
  h.missionAllSubscriptions = bind(&MissionAPI::missionAllSubscriptions);
  h.missionKeywords = bind(&MissionAPI::missionKeywords);
  h.missionPassword = bind(&MissionAPI::missionPassword);
  h.missionExpiration = bind(&MissionAPI::missionExpiration);
  h.missionSetParent = bind(&MissionAPI::missionSetParent);
  h.missionParent = bind(&MissionAPI::missionParent);
  h.missionChildren = bind(&MissionAPI::missionChildren);
  h.missionInvite = bind(&MissionAPI::missionInvite);
  h.missionUninvite = bind(&MissionAPI::missionUninvite);
  h.missionInvitations = bind(&MissionAPI::missionInvitations);
  h.missionContacts = bind(&MissionAPI::missionContacts);
  // Contents, change log, CoT and KML, log entries and mission map layers.
  h.missionContentsAdd = bind(&MissionAPI::missionContentsAdd);
  h.missionContentsRemove = bind(&MissionAPI::missionContentsRemove);
  h.missionContentsPackage = bind(&MissionAPI::missionContentsPackage);
  h.missionChanges = bind(&MissionAPI::missionChanges);
  h.missionCoT = bind(&MissionAPI::missionCoT);
  h.missionKML = bind(&MissionAPI::missionKML);
  h.missionLogs = bind(&MissionAPI::missionLogs);
  h.missionLogCreate = bind(&MissionAPI::missionLogCreate);
  h.missionLogDelete = bind(&MissionAPI::missionLogDelete);
  h.missionLogGet = bind(&MissionAPI::missionLogGet);
  h.missionAllLogs = bind(&MissionAPI::missionAllLogs);
  h.missionMapLayerSave = bind(&MissionAPI::missionMapLayerSave);
  h.missionMapLayerDelete = bind(&MissionAPI::missionMapLayerDelete);
  // Read once while the table is filled, so excheck_ must be set before this step for the handler
  // to exist.
  if (std::shared_ptr<ExCheck> ex = excheck_)
    h.excheckTemplateMission = [ex](Request& q, Response& w) { ex->excheckTemplateMission(q, w); };
  // Packages, send and copy; role lists, item keywords and external data.
  h.missionArchive = bind(&MissionAPI::missionArchive);
  h.missionSend = bind(&MissionAPI::missionSend);
  h.missionCopy = bind(&MissionAPI::missionCopy);
  h.missionAllSubscriptionsGUID = bind(&MissionAPI::missionAllSubscriptionsGUID);
  h.missionSetSubscriptionRoles = bind(&MissionAPI::missionSetSubscriptionRoles);
  h.missionItemKeywords = bind(&MissionAPI::missionItemKeywords);
  h.missionExternalData = bind(&MissionAPI::missionExternalData);
  h.missionExternalDataChanged = bind(&MissionAPI::missionExternalDataChanged);
  // One table serves the general mission routes, the upload routes and their admission check. It
  // is const from here on, so requests on several threads can read it without a lock.
  auto deps = std::make_shared<const MissionRouterDeps>(std::move(r));
  missionRouterRoutes(t, deps);
  // A mission package is an upload: spooled to a file within the upload
  // limit, then routed like every other mission path.
  auto cfg = [this] { return Config(); };
  // The limit is a function and reads the configuration in force, so a new upload limit needs no
  // new registration. The admission check comes before the body, so a refused upload need not be
  // spooled first.
  const RouteOptions upload{.name = "missionContentsPackage",
                            .bodyLimit = [cfg] { return uploadBodyCap(*cfg()); },
                            .blocking = true,
                            .streamBody = true,
                            .beforeBody = missionAdmit(deps)};
  Handler routed = [deps](Request& q, Response& w) {
    // Matching the upload pattern has already put name or guid into params. They are cleared so
    // that the dispatcher starts from an empty list, as a key could otherwise appear twice.
    q.params.clear();
    missionRouter(*deps, q, w);
  };
  for (const char* p : {"PUT /Marti/api/missions/{name}/contents/missionpackage",
                        "POST /Marti/api/missions/{name}/contents/missionpackage",
                        "PUT /Marti/api/missions/guid/{guid}/contents/missionpackage",
                        "POST /Marti/api/missions/guid/{guid}/contents/missionpackage"})
    t.handle(p, routed, upload);
}

Status Server::openMapLayers() {
  auto m = MapLayers::OpenMapLayers(dataDir_, {.log = [this](std::string_view msg) {
                                      log_.Warn("map layer store notice", {{"err", msg}});
                                    }});
  if (!m) return std::unexpected(m.error());
  // Set only after a successful open, so a null mapLayers_ tells the close and route steps that
  // there is no store.
  mapLayers_ = std::move(*m);
  return Ok();
}

void Server::closeMapLayers() {
  if (!mapLayers_) return;
  // A failed close is logged and not passed on, as with the mission store.
  if (auto st = mapLayers_->Close(); !st)
    log_.Warn("store close failed", {{"store", "maplayers"}, {"err", st.error()}});
}

// Registers nothing without an open store. The handlers receive plain pointers to the store and
// the frame, so both must stay in place for as long as requests are served.
void Server::mapLayerRoutes(RouteTable& t) {
  if (!mapLayers_) return;
  HttpFrame* frame = http_.get();
  MapLayerDeps d;
  d.store = mapLayers_.get();
  d.envelope = [frame](std::string_view type, boost::json::value data) {
    return frame->envelope(type, std::move(data));
  };
  d.log = log_;
  // Named in full because the plain name would find this member and not the free function that
  // does the registering.
  kelb::server::mapLayerRoutes(t.adders(), std::move(d));
}

}  // namespace kelb::server
