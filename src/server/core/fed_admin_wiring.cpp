// The federation administration API's place in the server: what its
// handlers reach (the configuration change, the directory, the seen
// federates, the live links, the peer links and the CA), and its routes
// with the public CA download right after them.
#include "pki/pki.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/federation/fed_admin.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server {

void fedAdminRoutes(Server& s, RouteTable& t) {
  FedAdminDeps d;
  d.log = s.Log();
  d.config = [&s] { return s.Config(); };
  d.change = [&s](const std::function<Status(Config&)>& edit) { return s.UpdateConfig(edit); };
  d.dir = &s.Directory();
  d.seen = [&s] { return s.FederatesSeen(); };
  d.links = [&s] { return s.Federation().clients(); };
  d.contacts = [&s] { return s.Hub().Contacts(); };
  d.peerStatus = [&s] {
    auto m = s.Peers();
    return m ? m->Status() : std::vector<PeerStatus>{};
  };
  d.reloadPeers = [&s] { s.reloadPeers(); };
  d.caPEM = [&s] {
    auto p = s.PKI();
    return p ? p->CA().CertPEM : std::string();
  };
  federationAPIRoutes(t.adder(Access::Admin), d);
  t.adder(Access::Public)("GET /Marti/api/cadownload", fedCADownload(std::move(d)),
                          {.name = "fedCADownload", .summary = "The CA certificate for federates"});
}

}  // namespace kelb::server
