// Data packages on a running server: the provisioning area reaches the
// configuration, the directory, the PKI, the hub and the HTTP frame
// through the callbacks made here.
#include "pki/pki.hpp"
#include "server/config.hpp"
#include "server/core/server.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/provisioning/packages.hpp"

namespace kelb::server {

kelb::server::Provisioning& Server::Provisioning() {
  std::call_once(provisioningOnce_, [this] {
    ProvisioningDeps d;
    d.config = [this] { return Config(); };
    d.user = [this](std::string_view name) { return dir_->User(name); };
    d.recordCert = [this](std::string_view user, const CertRecord& rec) {
      return dir_->RecordCert(user, rec);
    };
    d.revokeCert = [this](std::string_view serial) { return dir_->RevokeCert(serial); };
    d.trustStore = [this] { return pki_->TrustStore(); };
    d.newClientP12 = [this](std::string_view cn, int days, bool extra) {
      return pki_->NewClientP12(cn, days, extra);
    };
    d.hostOf = [this](const Request& r) { return http_->hostOf(r); };
    d.connected = [this](std::string_view uid) -> std::optional<ConnectedClient> {
      ClientPtr c = hub_->ByUID(uid);
      if (!c) return std::nullopt;
      ConnectedClient out;
      out.user = c->User();
      if (IdentityPtr id = c->Identity()) {
        out.hasIdentity = true;
        out.groups = dir_->Names(id->Out);
      }
      return out;
    };
    d.identityGroups = [this](const IdentityPtr& id) { return dir_->identityGroups(id); };
    // profileEntries joins once the profile item store exists.
    d.now = [this] { return dir_->now(); };
    d.log = log_;
    provisioning_ = std::make_unique<kelb::server::Provisioning>(std::move(d));
  });
  return *provisioning_;
}

Result<std::string> Server::ITAKString(std::string_view host, bool tcp) {
  return Provisioning().ITAKString(host, tcp);
}

}  // namespace kelb::server
