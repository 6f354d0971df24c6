// The HTTP frame of the server: who a request is (the directory, client
// certificates and the local control token), the listeners it starts and
// the route table it serves.
#include <openssl/x509.h>

#include "base/ascii.hpp"
#include "pki/pki.hpp"
#include "revocation/checker.hpp"
#include "server/certs/public_cert.hpp"
#include "server/dashboard/cert_clients.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/core/server.hpp"
#include "server/dashboard/assets.hpp"
#include "server/http/directory_source.hpp"
#include "server/http/frame.hpp"
#include "server/http/pki_tls.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/missions/maplayers.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server {

// Joins the identity source, the authenticator, the certificates and the revocation checks into
// one HTTP frame, then serves routes over it. Control runs from makeHTTP, which needs the runtime,
// the directory and the PKI in place, to startHTTP, which builds the routes through Routes and
// opens the listeners. Routes uses the frame without a null test, so makeHTTP must come first.
// Most hooks capture the server or plain pointers to its parts, and those parts have to outlive
// the frame.
void Server::makeHTTP() {
  DirectorySource::Hooks hooks;
  hooks.certIdentity = [this](x509_st* x) -> Result<IdentityPtr> {
    return streams_->identityFromCert(pki::Certificate(pki::Ref<X509>::Share(x)));
  };
  hooks.certWrites = [this](x509_st* x) {
    // The same names that identityFromCert adds to the directory.
    std::string cn = pki::Certificate(pki::Ref<X509>::Share(x)).CommonName();
    // True just for a valid, non-empty name that has no user yet and is not the self-test's. Once
    // the user exists, the same certificate gives false.
    return !cn.empty() && cn != "kelb-tak-selftest" && ValidUserName(cn) && !dir_->User(cn);
  };
  hooks.controlToken = [this] { return ControlToken(); };
  hooks.controlIdentity = [this] { return controlIdentity(); };
  hooks.localIPs = [] { return LocalIPs(); };
  hooks.oauthIdentity = [this](std::string_view t) { return oauthIdentity(t); };
  hooks.oidcUsable = [this] { return oidcUsable(); };
  hooks.oidcIdentity = [this](std::string_view t) { return oidcIdentity(t); };
  hooks.isMissionToken = [this](std::string_view t) { return isMissionToken(t); };
  idSource_ = std::make_unique<DirectorySource>(*dir_, std::move(hooks));
  auth_ = std::make_unique<Authenticator>(
      idSource_.get(), [this] { return Config(); }, log_);

  HttpFrameDeps deps;
  deps.io = &rt_->io();
  deps.blocking = &rt_->blocking();
  deps.log = log_;
  deps.config = [this] { return Config(); };
  deps.identities = idSource_.get();
  kelb::server::Directory* d = dir_.get();
  // Whatever exists already is kept. The certificates come first because the TLS setup below takes
  // its own shared handle to them, which keeps them alive for the host name lookup.
  if (!pubCert_) {
    pubCert_ = std::make_shared<PublicCerts>(log_);
    applyPublicCert(*Config());
  }
  if (!acme_) makeACME();
  deps.tls = pkiTlsSetup(
      pki_, [d](std::string_view serial) { return d->IsRevoked(serial); },
      [pc = pubCert_](std::string_view host) { return pc->ForName(host); });
  deps.revokedSerial = [d](std::string_view serial) { return d->IsRevoked(serial); };
  revocation::Checker* rc = revoc_.get();
  // The checker may be absent, which counts as off. The check below uses the pointer untested, so
  // it may be called only after this hook has returned true.
  deps.revocationOn = [rc] { return rc && rc->Enabled(); };
  deps.revocationCheck = [rc](const std::vector<pki::Certificate>& chain) {
    return rc->RevocationErr({chain});
  };
  deps.dataDir = dataDir_;
  http_ = std::make_unique<HttpFrame>(std::move(deps));
  // A revoked certificate loses what is connected with it at once, on every
  // transport, whoever revoked it (here or on another cluster node).
  dir_->SetOnRevoked([this](const std::string& serial) {
    dropCertClients(*hub_, serial);
    http_->closeCertConnections(serial);
  });
  http_->setStaticFiles([](std::string_view path) -> std::optional<HttpFrame::StaticFile> {
    const Asset* a = findAsset(path);
    if (!a) return std::nullopt;
    return HttpFrame::StaticFile{.bytes = a->bytes, .type = a->type, .etag = a->etag};
  });
  http_->setImageSources([this](const Request& r) {
    // Any client may store map layers: only the first ones count, so that
    // neither the header nor the work of building it grows with them.
    std::vector<std::string> layers;
    if (MapLayers* m = MapLayerStore()) {
      m->Records().Each([&](const std::string&, MapLayer& l) {
        layers.push_back(std::move(l.URL));
        // The count is tested after the layer is added, so the walk is told to stop with exactly
        // four times kMaxImageSources entries in the list.
        return layers.size() < 4 * kMaxImageSources;
      });
    }
    // The page's own origin as the browser sees it: the scheme follows the connection the request
    // came in on, and the host is the one the client named, port included.
    std::string self = (r.tls ? "https://" : "http://") + std::string(ascii::TrimBlanks(r.header("Host")));
    return dashboardImageSources(Config()->tileUrl, layers, self);
  });
  http_->openWebLogs();
}

const RouteTable& Server::Routes() {
  // Held for the whole build, so that two first callers cannot both register routes. The member
  // routes_ is set last, after the frame has both tables.
  std::lock_guard lk(routesMu_);
  if (!routes_) {
    auto t = std::make_shared<RouteTable>();
    registerRoutes(*t);
    http_->setRoutes(t);
    http_->setAPIPortRoutes(FTSRoutes());
    routes_ = std::move(t);
  }
  return *routes_;
}

Status Server::startHTTP() {
  // Before any listener opens, so that the first request already finds a route table.
  Routes();
  auto cfg = Config();
  struct Want {
    const char* name;
    int64_t port;
    TlsMode tls;
  };
  const Want wants[] = {{"http", cfg->ports.http, TlsMode::None},
                        {"https", cfg->ports.https, TlsMode::ClientOptional},
                        {"enroll", cfg->ports.enroll, TlsMode::ServerOnly},
                        {"api", cfg->ports.api, TlsMode::None}};
  std::string host = cfg->bind;
  // An IPv6 host may be configured in brackets, while the listener gets it bare: "[::]" has size 4
  // and becomes "::". The size test keeps a lone bracket from reaching substr with a length that
  // wraps around.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (const Want& w : wants) {
    // A port of zero or less turns that listener off, and the others still start.
    if (w.port <= 0) continue;
    ListenerSpec spec;
    spec.name = w.name;
    spec.host = host;
    spec.port = static_cast<int>(w.port);
    spec.tls = w.tls;
    // A port such as 70000 becomes an error here without a call to listen, so the narrowed value
    // in the spec is not used. Both kinds of failure then take the same path through portError,
    // and the first one ends the start.
    auto r = w.port > 65535 ? Result<int>(Failf("port {} is out of range", w.port)) : http_->listen(spec);
    if (!r) return std::unexpected(portError("tcp", addr(w.port), r.error()));
    log_.Info("http listening", {{"listener", w.name}, {"port", *r}});
  }
  return Ok();
}

}  // namespace kelb::server
