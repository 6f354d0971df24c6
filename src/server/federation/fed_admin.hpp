// The TAK federation administration API under /Marti/api: federates and
// their groups, group maps, hop limits and mission settings; CA policies
// and trusted CA certificates; the federation section of the
// configuration; the outgoing federation connections; a few status and
// utility routes. Every change is one configuration change (saved to
// config.json, applied to the live links by the server's re-apply), and
// changes of outgoing connections reload the peer links.
//
//   federationAPIRoutes(table.adder(Access::Admin), deps);
//   table.adder(Access::Public)("GET /Marti/api/cadownload", fedCADownload(deps));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/frame/config.hpp"
#include "server/federation/fed_edits.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

class Directory;
class SeenFederates;
struct FedConn;
struct ClientInfo;
struct PeerStatus;

struct FedAdminDeps {
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  ConfigChange change;
  Directory* dir = nullptr;
  // The seen-federates store; null when it is not open.
  std::function<SeenFederates*()> seen;
  // The live federation links of both versions.
  std::function<std::vector<FedConn>()> links;
  // Every contact the hub knows, those behind relays included.
  std::function<std::vector<ClientInfo>()> contacts;
  // The peer manager's status rows; empty while there is no manager.
  std::function<std::vector<PeerStatus>()> peerStatus;
  // Starts, restarts and stops the links whose `peers` entries changed.
  std::function<void()> reloadPeers;
  // The PEM text of the server's CA certificate.
  std::function<std::string()> caPEM;
};

// Registers the administration routes at the level of admin.
void federationAPIRoutes(const RouteAdder& admin, FedAdminDeps deps);
// GET /Marti/api/cadownload, for the public level.
Handler fedCADownload(FedAdminDeps deps);

}  // namespace kelb::server
