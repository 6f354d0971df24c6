// Data packages between federated servers in the server: the hooks of the
// federation links and the start step "federationHTTPS".
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/fed_packages.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"

namespace kelb::server {

// Makes the package exchange for the federation links and starts its HTTPS side. The package hooks
// are written into the FederationDeps passed in, so this has to run before the Federation is built
// from them. The hooks and the stopper hold a bare pointer to the object that fedPkg_ keeps.
// Without a file store nothing is made, and the start step then succeeds without doing anything.
void Server::makeFedPackages(FederationDeps& fd) {
  if (!res_) return;
  FedPackagesDeps d;
  d.rt = rt_.get();
  d.log = log_;
  d.hub = hub_.get();
  d.dir = dir_.get();
  d.config = [this] { return Config(); };
  d.pki = pki_;
  d.revocation = revoc_.get();
  d.files = filesDeps();
  d.contentURL = [this](std::string_view key) { return clientContentURL(key); };
  // Looked up at each call because the Federation is made after this object; until then the pool
  // is null.
  d.trust = [this]() -> std::shared_ptr<const FedTrustPool> {
    return fed_ ? fed_->federationTrust() : nullptr;
  };
  fedPkg_ = std::make_shared<FedPackages>(std::move(d));
  FedPackages* pk = fedPkg_.get();
  fd.pushPackage = [pk](const ClientPtr& c, const MessagePtr& m) { return pk->pushV1Package(c, m); };
  fd.packageROL = [pk](const Client& c, const Message& m, RolQueue& q) {
    return pk->queuePackageROL(c, m, q);
  };
  fd.rolPackage = [pk](const ClientPtr& c, std::string_view verb, std::string_view json,
                       const std::vector<takproto::Blob>& payload, const std::vector<std::string>& groups) {
    pk->rolPackageAnnounce(c, verb, json, payload, groups);
  };
  addStopper([pk] { pk->Stop(); });
}

Status Server::startFederationHTTPS() {
  if (!fedPkg_ || !http_) return Ok();
  std::string host = Config()->bind;
  // A bracketed IPv6 address loses its brackets: "[::1]" becomes "::1". The size test comes first
  // because front() on an empty string is undefined.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return fedPkg_->startFederationHTTPS(*http_, host);
}

}  // namespace kelb::server
