// The cluster on a running server: the version log and the replicated
// collections made in the store step "cluster" (after every other store),
// the links and dial loops of the start step "cluster", the routes of the
// route step "cluster", and the tombstone clean-up.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/cluster/link.hpp"
#include "server/cluster/replicated.hpp"
#include "server/cluster/versions.hpp"
#include "server/config.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/devices/chats.hpp"
#include "server/devices/devices.hpp"
#include "server/files/resources.hpp"
#include "server/http/routes.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/account.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/injectors.hpp"
#include "server/marti/properties.hpp"
#include "server/missions/citrap.hpp"
#include "server/missions/maplayers.hpp"
#include "server/missions/missions.hpp"
#include "server/repeated/repeated.hpp"
#include "server/runtime/runtime.hpp"
#include "server/video/feeds.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace {

// The eighteen replicated collections of the built owners, with what follows
// a replicated record in each owner's memory. Owners not built yet (profiles
// and plugins) join here once they exist.
void addReplicated(clusterReplica& rep, Directory& dir, Server& s) {
  for (std::string_view name : {"users", "groups", "tokens", "revoked"}) {
    store::RawCollection* c = dir.replicated(name);
    if (!c) continue;
    replColl r = replicatedRaw(std::string(name), *c);
    if (name == "users") {
      r.after = [&dir](const std::string& key, const std::string&, bool) { dir.remoteUserChanged(key); };
    } else if (name == "groups") {
      r.adjust = [&dir](const std::string& key, const std::string& raw, bool deleted) {
        return dir.adjustRemoteGroup(key, raw, deleted);
      };
    } else if (name == "tokens") {
      r.after = [&dir](const std::string& key, const std::string&, bool) { dir.remoteTokenChanged(key); };
    } else {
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
    r.settle = [c] { c->recount(); };
    rep.add(std::move(r));
  }
  if (Devices* d = s.DeviceRegister()) {
    replColl r = replicated("devices", d->Records());
    r.after = [d](const std::string& key, const std::string&, bool) { d->reload(key); };
    rep.add(std::move(r));
  }
  if (Missions* m = s.MissionStore()) {
    rep.add(replicated("missions", m->Records()));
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
  if (Resources* res = s.Res()) {
    replColl r = replicated("resources", res->Records());
    r.after = [res](const std::string& key, const std::string&, bool) { res->reindex(key); };
    rep.add(std::move(r));
  }
}

}  // namespace

Status Server::openCluster() {
  ReplicaDeps rd;
  rd.log = log_;
  rd.enabled = [this] { return Config()->cluster.enabled; };
  rd.broadcast = [this](const clusterMsg& m) {
    if (cluster_) cluster_->clusterBroadcast(m);
  };
  rd.later = [this](std::chrono::milliseconds d, std::function<void()> fn) {
    auto t = std::make_shared<boost::asio::steady_timer>(io(), d);
    t->async_wait([this, t, fn = std::move(fn)](const boost::system::error_code&) mutable {
      goBlocking("cluster sync", std::move(fn));
    });
  };
  rd.defer = [this](std::function<void()> fn) { goBlocking("cluster change", std::move(fn)); };
  auto rep = clusterReplica::Open(store::CatalogPath(dataDir_, store::catalog::kClusterVersions),
                                  Config()->nodeId, std::move(rd));
  if (!rep) return std::unexpected(rep.error());
  addReplicated(**rep, *dir_, *this);
  (*rep)->install();

  ClusterDeps cd;
  cd.rt = rt_.get();
  cd.log = log_;
  cd.dataDir = dataDir_;
  cd.config = [this] { return Config(); };
  cd.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& fn) {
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
  cd.addClient = [this](const ClientPtr& c) { (void)hub_->Add(c); };
  cd.removeClient = [this](const ClientPtr& c) { hub_->Remove(c); };
  cd.clients = [this] { return hub_->Clients(); };
  cd.limiter = &dir_->limiter();
  cd.requestRestart = [this] { requestRestart(); };
  cd.blocking = [this](std::string label, std::function<void()> fn) {
    goBlocking(std::move(label), std::move(fn));
  };
  cd.issuedClientCerts = [this] {
    int64_t n = 0;
    const cot::Time now = cot::Time::Now();
    for (const auto& u : dir_->Users()) {
      for (const auto& c : u.certs) {
        if (!c.revoked && c.expires > now) ++n;
      }
    }
    return n;
  };
  cluster_ = std::make_shared<Cluster>(std::move(cd), std::move(*rep));
  subs_->cleanup.add(CleanupStep::ClusterTombstones, [](Server& s) {
    if (s.cluster_) (void)s.cluster_->replica().pruneTombstones();
  });
  return Ok();
}

void Server::closeCluster() {
  if (!cluster_) return;
  for (const auto& l : cluster_->links()) l->close();
  (void)cluster_->replica().close();
}

Status Server::startCluster() {
  return cluster_ ? cluster_->startCluster() : Ok();
}

void Server::clusterRoutes(RouteTable& t) {
  if (cluster_) cluster_->routes(t.adders());
}

}  // namespace kelb::server
