// The federation area's places in the server: the seen-federates store, the
// hub's delivery hook for the federation hub policy, and what a
// configuration change re-applies.
#include "server/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server {

Status Server::openFedSeen() {
  auto s = SeenFederates::Open(dataDir_);
  if (!s) return std::unexpected(s.error());
  fedSeen_ = std::move(*s);
  return Ok();
}

void Server::closeFedSeen() {
  if (fedSeen_) fedSeen_->Close();
}

void Server::installFedHooks() {
  fedHub_ = std::make_unique<HubPolicy>(*dir_);
  fedHub_->Set(Config()->federationHub);
  hub_->FedHubAllows = [p = fedHub_.get()](const Message& m, const Client& c) { return p->Allows(m, c); };
}

void Server::applyFederation(const kelb::server::Config& c) {
  if (fedHub_) fedHub_->Set(c.federationHub);
}

}  // namespace kelb::server
