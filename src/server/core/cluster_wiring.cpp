// The cluster on a running server: the version log and the replicated
// collections made in the store step "cluster" (after every other store),
// the links and dial loops of the start step "cluster", the routes of the
// route step "cluster", and the tombstone clean-up; cross-node delivery
// with the hub's hooks and the copying of stored files.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pki/pki.hpp"
#include "server/cluster/blobs.hpp"
#include "server/cluster/forward.hpp"
#include "server/cluster/link.hpp"
#include "server/cluster/replicated.hpp"
#include "server/cluster/versions.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/devices/chats.hpp"
#include "server/devices/devices.hpp"
#include "server/files/resources.hpp"
#include "server/frame/config.hpp"
#include "server/http/routes.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hooks.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/account.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/injectors.hpp"
#include "server/marti/properties.hpp"
#include "server/missions/api.hpp"
#include "server/missions/citrap.hpp"
#include "server/missions/maplayers.hpp"
#include "server/missions/missions.hpp"
#include "server/profiles/profiles.hpp"
#include "server/repeated/repeated.hpp"
#include "server/runtime/runtime.hpp"
#include "server/video/feeds.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace {

// The replicated collections of the owners, with what follows a replicated
// record in each owner's memory.
void addReplicated(clusterReplica& rep, Directory& dir, Server& s) {
  // A collection the directory does not offer is skipped. Each of the others gets the hook that
  // brings the directory's memory in line with the replicated record.
  for (std::string_view name : {"users", "groups", "tokens", "revoked"}) {
    store::RawCollection* c = dir.replicated(name);
    if (!c) continue;
    replColl r = replicatedRaw(std::string(name), *c);
    if (name == "users") {
      // The order matters: the password check started by the second call compares the directory's
      // hash with the password file, so the directory has to take in the new record first.
      r.after = [&dir, &s](const std::string& key, const std::string&, bool) {
        dir.remoteUserChanged(key);
        s.initialPasswordReplaced(key);
      };
    } else if (name == "groups") {
      // Groups are the only collection here with an adjust step, which passes the raw record
      // through the directory. The after hook ignores the key, as remoteGroupChanged works without
      // one.
      r.adjust = [&dir](const std::string& key, const std::string& raw, bool deleted) {
        return dir.adjustRemoteGroup(key, raw, deleted);
      };
      r.after = [&dir](const std::string&, const std::string&, bool) { dir.remoteGroupChanged(); };
    } else if (name == "tokens") {
      r.after = [&dir](const std::string& key, const std::string&, bool) { dir.remoteTokenChanged(key); };
    } else {
      // Only a live record that decodes and has a serial is noted. Deleting a record does not take
      // the revocation back in the directory's memory.
      r.after = [&dir](const std::string&, const std::string& raw, bool deleted) {
        Revoked rec;
        if (deleted || !json::Decode(raw, rec) || rec.serial.empty()) return;
        dir.noteRevoked(rec.serial);
      };
    }
    rep.add(std::move(r));
  }
  if (AccountSecurity* a = s.Accounts(); a && a->Records()) rep.add(replicated("auth-tokens", *a->Records()));
  if (Chats* c = s.StoredChats()) {
    replColl r = replicated("pending-chat", c->Records());
    // Uses settle instead of after: the recount covers the whole store and needs no key.
    r.settle = [c] { c->recount(); };
    rep.add(std::move(r));
  }
  if (Devices* d = s.DeviceRegister()) {
    replColl r = replicated("devices", d->Records());
    r.after = [d](const std::string& key, const std::string&, bool) { d->reload(key); };
    rep.add(std::move(r));
  }
  // One store gives three collections. Only the change records have a hook, so that what the store
  // remembers under that key is forgotten when a replicated record replaces it.
  if (Missions* m = s.MissionStore()) {
    rep.add(replicated("missions", m->Records()));
    replColl r = replicated("mission-changes", m->ChangeRecords());
    r.after = [m](const std::string& key, const std::string&, bool) { m->ForgetChangeRecord(key); };
    rep.add(std::move(r));
    rep.add(replicated("mission-cot", m->Items()));
  }
  if (MapLayers* m = s.MapLayerStore()) rep.add(replicated("maplayers", m->Records()));
  if (Repeated* r = s.RepeatedMessages()) rep.add(replicated("repeated", r->Records()));
  if (Injectors* i = s.InjectorStore()) {
    replColl r = replicated("injectors", i->Records());
    r.after = [i](const std::string&, const std::string&, bool) { i->rebuild(); };
    rep.add(std::move(r));
  }
  if (Properties* p = s.PropertyStore()) rep.add(replicated("properties", p->Records()));
  if (Videos* v = s.VideoFeeds()) rep.add(replicated("video", v->Records()));
  if (Profiles* p = s.ProfileStore()) {
    // The contents that items and packages name are copied as stored
    // files' are: from a node that has them, once the record is here.
    auto fetch = [&s](const std::string& hash, const std::string& name) {
      // Looked up at each call because this hook is made before the cluster object exists:
      // openCluster fills the replica first and sets cluster_ and its blobs later. Until then a
      // fetch does nothing.
      if (Cluster* c = s.ClusterState(); c && c->blobs) c->blobs->fetchContent(hash, name);
    };
    replColl items = replicated("profiles", p->ItemRecords());
    items.after = [p, fetch](const std::string&, const std::string& raw, bool deleted) {
      // Runs for deletions too, since a removed item also changes the profiles; only a live item
      // with a hash has content to fetch.
      p->Changed();
      ProfileItem it;
      if (!deleted && json::Decode(raw, it) && !it.Hash.empty()) fetch(it.Hash, it.Name);
    };
    rep.add(std::move(items));
    replColl plugins = replicated("profile-plugins", p->PluginRecords());
    plugins.after = [p, fetch](const std::string&, const std::string& raw, bool deleted) {
      p->Changed();
      Plugin pkg;
      // A package names up to two contents, its file and its icon. Each is fetched by its own hash
      // and skipped when that hash is empty.
      if (deleted || !json::Decode(raw, pkg)) return;
      if (!pkg.Hash.empty()) fetch(pkg.Hash, pkg.File);
      if (!pkg.IconHash.empty()) fetch(pkg.IconHash, pkg.Icon);
    };
    rep.add(std::move(plugins));
  }
  if (Resources* res = s.Res()) {
    replColl r = replicated("resources", res->Records());
    r.after = [res, &s](const std::string& key, const std::string& raw, bool deleted) {
      // The index is brought up to date before the content is asked for. Deletions are passed on
      // as well, with the flag, so clusterFetchBlob has to tell the two cases apart.
      res->reindex(key);
      if (Cluster* c = s.ClusterState(); c && c->blobs) c->blobs->clusterFetchBlob(key, raw, deleted);
    };
    rep.add(std::move(r));
  }
}

// The hub's and the missions' side of the cluster, and the stored files.
void wireDelivery(
    Server& s, Hub& hub, Directory& dir, const std::shared_ptr<Cluster>& cluster,
    std::function<bool(const std::string&, const MessagePtr&, const std::string&)> missionDeliver,
    Runtime* rt, const Logger& log) {
  // The cluster owns the delivery and blob objects, and their callbacks need the cluster. A shared
  // pointer in those callbacks would close a cycle and keep all of them alive for good, so they
  // lock a weak one and do nothing once the cluster is gone.
  std::weak_ptr<Cluster> weak = cluster;
  ClusterDeliveryDeps dd;
  dd.log = log;
  dd.hub = &hub;
  dd.rt = rt;
  dd.enabled = [&s] { return s.Config()->cluster.enabled; };
  dd.names = [&dir](const GroupMask& m) { return dir.Names(m); };
  dd.mask = [&dir](const std::vector<std::string>& n) { return dir.Mask(n); };
  dd.broadcast = [weak](const clusterMsg& m) {
    if (auto c = weak.lock()) c->clusterBroadcast(m);
  };
  dd.missionDeliver = std::move(missionDeliver);
  // Tells messages sent by a repeat job from others. The repeated messages are themselves a
  // replicated collection; without that store the answer is false.
  dd.fromReplicated = [&s](const Message& m) {
    Repeated* r = s.RepeatedMessages();
    return r && r->fromRepeatJob(m);
  };
  auto del = std::make_shared<ClusterDelivery>(std::move(dd));
  cluster->delivery = del;
  cluster->onDelivery = [del](clusterLink& l, const clusterMsg& m) { del->receive(l, m); };
  // The hooks hold the delivery object by shared pointer, so it stays valid for as long as the hub
  // can call them. The flag tells an arriving client (true) from a leaving one (false).
  AddHook(hub.OnIdentify, [del](const ClientPtr& c) { del->clusterPresence(c, true); });
  AddHook(hub.OnRemove, [del](const ClientPtr& c) { del->clusterPresence(c, false); });
  AddHook(hub.OnOffline, [del](const cot::Dest& d, const MessagePtr& m) { del->noteOffline(d, m); });

  ClusterBlobDeps bd;
  bd.log = log;
  bd.config = [&s] { return s.Config(); };
  bd.res = s.Res();
  // Returns a copy of the names and URLs, so the caller keeps no link objects alive; empty once
  // the cluster is gone.
  bd.links = [weak] {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto c = weak.lock()) {
      for (const auto& l : c->links()) out.emplace_back(l->name, l->url);
    }
    return out;
  };
  bd.ca = [&s]() -> x509_st* {
    auto p = s.PKI();
    return p ? p->CA().Cert.native() : nullptr;
  };
  // A missing runtime counts as stopping, so no work is begun without one.
  bd.stopping = [rt] { return !rt || rt->stop().Fired(); };
  // With the cluster gone, the 403 is written here. Otherwise admitSecret is handed the response
  // along with the request and its result decides.
  bd.admit = [weak](const Request& r, Response& w) {
    auto c = weak.lock();
    if (!c) writeText(w, 403, "forbidden");
    return c && c->admitSecret(r, w);
  };
  // Every record whose after hook fetches content: stored files, profile
  // items and plugin packages with their icons.
  bd.eachContent = [&s](const std::function<bool(const std::string&, const std::string&)>& fn) {
    // When fn returns false the whole walk ends, not just the current store: a stop among the
    // resources also skips items and plugins. Keep this walk in step with the after hooks in
    // addReplicated that fetch content.
    if (Resources* res = s.Res()) {
      for (const auto& r : res->Newest())
        if (!fn(r->Hash, r->Name)) return;
    }
    Profiles* p = s.ProfileStore();
    if (!p) return;
    if (ItemList items = p->ItemSnapshot()) {
      for (const auto& it : *items)
        if (!it.Hash.empty() && !fn(it.Hash, it.Name)) return;
    }
    if (PluginList plugins = p->PluginSnapshot()) {
      for (const auto& pkg : *plugins) {
        if (!pkg.Hash.empty() && !fn(pkg.Hash, pkg.File)) return;
        if (!pkg.IconHash.empty() && !fn(pkg.IconHash, pkg.Icon)) return;
      }
    }
  };
  cluster->blobs = std::make_shared<ClusterBlobs>(std::move(bd));
}

}  // namespace

// Has to run after the other stores are open: addReplicated silently leaves out the collections of
// a store that is still null. The replica is opened and filled first, then moved into the cluster
// object, and delivery is wired last because it needs that object.
Status Server::openCluster() {
  ReplicaDeps rd;
  rd.log = log_;
  rd.enabled = [this] { return Config()->cluster.enabled; };
  rd.broadcast = [this](const clusterMsg& m) {
    // The replica exists before cluster_ is set, so a broadcast in that gap is dropped instead of
    // reaching a null pointer.
    if (cluster_) cluster_->clusterBroadcast(m);
  };
  rd.later = [this](std::chrono::milliseconds d, std::function<void()> fn) {
    // The handler holds the timer by shared pointer; without that the timer would be destroyed on
    // return and its wait cancelled. When it fires, the io thread only hands the work to the
    // blocking pool.
    auto t = std::make_shared<boost::asio::steady_timer>(io(), d);
    t->async_wait([this, t, fn = std::move(fn)](const boost::system::error_code&) mutable {
      goBlocking("cluster sync", std::move(fn));
    });
  };
  rd.defer = [this](std::function<void()> fn) { goBlocking("cluster change", std::move(fn)); };
  auto rep = clusterReplica::Open(store::CatalogPath(dataDir_, store::catalog::kClusterVersions),
                                  Config()->nodeId, std::move(rd));
  if (!rep) return std::unexpected(rep.error());
  // Collections are all added before install() runs and before the replica is moved into the
  // cluster.
  addReplicated(**rep, *dir_, *this);
  (*rep)->install();

  ClusterDeps cd;
  cd.rt = rt_.get();
  cd.log = log_;
  cd.dataDir = dataDir_;
  cd.config = [this] { return Config(); };
  cd.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& fn) {
    // UpdateConfig returns the configuration and a status; the cluster needs only the status.
    return UpdateConfig(fn).second;
  };
  cd.pki = pki_;
  cd.linkClient = [this](const std::string& name, const std::string& remote) {
    auto c = relayClient("cluster", name, remote, {});
    // What the hub routes never goes back over a link: delivery to other
    // nodes has its own messages.
    if (c) c->SetFilter([](const Message&) { return false; });
    return c;
  };
  cd.addClient = [this](const ClientPtr& c) {
    // Delivery learns of a link before the hub does, and below forgets it only after the hub has
    // removed it. So a client in the hub is known as a link for its whole stay.
    if (cluster_ && cluster_->delivery) cluster_->delivery->linkUp(c);
    (void)hub_->Add(c);
  };
  cd.removeClient = [this](const ClientPtr& c) {
    hub_->Remove(c);
    if (cluster_ && cluster_->delivery) cluster_->delivery->linkDown(c);
  };
  cd.clients = [this] { return hub_->Clients(); };
  cd.requestRestart = [this] { requestRestart(); };
  cd.blocking = [this](std::string label, std::function<void()> fn) {
    goBlocking(std::move(label), std::move(fn));
  };
  cd.issuedClientCerts = [this] {
    int64_t n = 0;
    // Taken once, so that all certificates are measured against the same moment. One that expires
    // exactly now no longer counts: a user with one valid, one revoked and one expired certificate
    // adds 1.
    const cot::Time now = cot::Time::Now();
    for (const auto& u : dir_->Users()) {
      for (const auto& c : u.certs) {
        if (!c.revoked && c.expires > now) ++n;
      }
    }
    return n;
  };
  // Leaves rep empty; from here on the replica is reached through cluster_->replica().
  cluster_ = std::make_shared<Cluster>(std::move(cd), std::move(*rep));
  wireDelivery(
      *this, *hub_, *dir_, cluster_,
      [this](const std::string& name, const MessagePtr& m, const std::string& except) {
        // False means that missions are not available here or that the name is unknown. True means
        // only that the mission was found, not that a subscriber received the message.
        if (!missions_ || !missionApi_) return false;
        MissionPtr found = missions_->Find(name);
        if (!found) return false;
        missionApi_->deliverToSubscribers(m, except, *found);
        return true;
      },
      rt_.get(), log_);
  // Registered once and looks at cluster_ when it runs. The result is dropped, so a failed prune
  // does not disturb the rest of the clean-up.
  subs_->cleanup.add(CleanupStep::ClusterTombstones, [](Server& s) {
    if (s.cluster_) (void)s.cluster_->replica().pruneTombstones();
  });
  return Ok();
}

// The order matters: delivery and blobs, which work with the links, end first, then the links are
// closed, and the replica last, when no link is open any more. Does nothing if openCluster failed
// or never ran.
void Server::closeCluster() {
  if (!cluster_) return;
  if (cluster_->delivery) cluster_->delivery->stop();
  if (cluster_->blobs) cluster_->blobs->close();
  for (const auto& l : cluster_->links()) l->close();
  (void)cluster_->replica().close();
}

Status Server::startCluster() {
  if (!cluster_) return Ok();
  // Runs whether or not the cluster is on: it forwards only while a link stands.
  if (cluster_->delivery) cluster_->delivery->clusterForward();
  return cluster_->startCluster();
}

void Server::clusterRoutes(RouteTable& t) {
  if (!cluster_) return;
  cluster_->routes(t.adders());
  // The handler keeps its own shared pointer, so the blob object stays valid for a request even if
  // the cluster lets go of it. The secret check is the admit callback set in wireDelivery.
  if (std::shared_ptr<ClusterBlobs> b = cluster_->blobs) {
    t.adders().pub("GET /api/cluster/blob/{hash}", [b](Request& r, Response& w) { b->apiClusterBlob(r, w); },
                   {.name = "apiClusterBlob",
                    .summary = "The content of a stored file for another cluster node (cluster secret)"});
  }
}

}  // namespace kelb::server
