// Certificates on a running server: TAK enrollment reaches the
// configuration, the directory, the PKI and the enrollment profile through
// the callbacks made here.
#include "json/value.hpp"
#include "pki/pki.hpp"
#include "revocation/checker.hpp"
#include "revocation/report_json.hpp"
#include "server/certs/acme_state.hpp"
#include "server/certs/enrollment.hpp"
#include "server/certs/links.hpp"
#include "server/certs/public_cert.hpp"
#include "server/certs/signers.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/http/frame.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/http_client.hpp"
#include "server/provisioning/packages.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

kelb::server::Enrollment& Server::EnrollmentAPI() {
  // Built on first use. Concurrent first callers wait here and then share the one object; if the
  // set-up throws, the next call tries again.
  std::call_once(enrollOnce_, [this] {
    EnrollmentDeps d;
    d.config = [this] { return Config(); };
    d.pki = pki_;
    d.dir = dir_.get();
    d.log = log_;
    d.profile = [this](const Request& r, std::string_view uid) {
      return Provisioning().buildProfile(r, true, uid, 0);
    };
    d.now = [this] { return dir_->now(); };
    enroll_ = std::make_shared<kelb::server::Enrollment>(std::move(d));
  });
  return *enroll_;
}

void Server::applyExternalCA(const pki::ExternalOptions& o) {
  pki_->SetExternal(o, MakeExternalSigner(o, log_));
}

void Server::applyPublicCert(const kelb::server::Config& c) {
  // Without a public certificate object this does nothing, so a caller need not check first.
  if (pubCert_) pubCert_->LoadFiles(dataDir_, c.certificates.publicCertFile, c.certificates.publicKeyFile);
}

void Server::makeACME() {
  ACMEDeps d;
  d.config = [this] { return Config(); };
  d.dataDir = dataDir_;
  d.log = log_;
  d.pub = pubCert_.get();
  // Makes a new client at each call, so the environment variable is read again each time. It names
  // a trust file that is used together with the system roots.
  d.http = []() -> Result<std::shared_ptr<HttpClient>> {
    HttpClientSettings s;
    if (const char* ca = std::getenv("KELB_TAK_ACME_CA_FILE")) s.trustFile = ca;
    s.addSystemRoots = true;
    s.timeout = std::chrono::seconds(30);
    return NewCurlClient(s);
  };
  // Opens a listener just for the challenge and returns the function that closes it. The caller
  // has to run that function, or the port stays open. The close goes by name, so "acme" must match
  // spec.name.
  d.openChallenge = [this](int port) -> Result<std::function<void()>> {
    ListenerSpec spec;
    spec.name = "acme";
    spec.host = Config()->bind;
    // The listener gets a bare host: "[::]" becomes "::". The size test comes first because
    // front() and back() need a non-empty string.
    if (spec.host.size() >= 2 && spec.host.front() == '[' && spec.host.back() == ']')
      spec.host = spec.host.substr(1, spec.host.size() - 2);
    spec.port = port;
    // Reached through this, not captured: acme_ is still unset while these callbacks are being
    // made and is assigned at the end of makeACME.
    spec.routes = acme_->ChallengeRoutes();
    auto r = http_->listen(spec);
    if (!r) return std::unexpected(r.error());
    log_.Info("ACME challenge listener open", {{"port", *r}});
    return std::function<void()>([this] { http_->closeListener("acme"); });
  };
  d.runJob = [this](const std::function<Status()>& fn) { runJobFn("letsencrypt", false, fn); };
  d.spawn = [this](std::function<void()> fn) { goBlocking("letsencrypt", std::move(fn)); };
  acme_ = std::make_shared<ACMEState>(std::move(d));
}

// Needs makeACME first. Load runs even with the setting off; only Start and its stop function are
// skipped then.
Status Server::startACME() {
  acme_->Load();
  if (!Config()->letsEncrypt.enabled) return Ok();
  acme_->Start();
  // The stop function holds its own shared pointer, so the ACME state outlives any reset of acme_
  // until it has been stopped.
  track([a = acme_] { a->Stop(); });
  return Ok();
}

Status Server::renewACME(bool force) {
  // Both tests are needed: if the setting is turned on after a start that found it off, enabled is
  // true but Started() is still false, and the renewal is refused.
  if (!Config()->letsEncrypt.enabled || !acme_->Started()) return Fail("the Let's Encrypt setting is off");
  return acme_->Renew(force);
}

std::pair<bool, std::string> Server::EnrollTrust() const {
  if (!pubCert_) return {false, ""};
  return pubCert_->Trust(ACMENames(*Config()));
}

void Server::certRoutes(RouteTable& t) {
  EnrollmentAPI().Routes(t.adders());
  acme_->Routes(t.adders());
  LinksDeps ld;
  ld.config = [this] { return Config(); };
  ld.pki = pki_;
  ld.dir = dir_.get();
  ld.dataDir = dataDir_;
  ld.log = log_;
  ld.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& fn) -> Status {
    auto [cfg, st] = UpdateConfig(fn);
    // Peers are reloaded only after the update succeeded; after a failed one the configuration is
    // unchanged and there is nothing to pick up.
    if (st) reloadPeers();
    return st;
  };
  ld.now = [this] { return dir_->now(); };
  links_ = std::make_shared<Links>(std::move(ld));
  links_->Routes(t.adders());
  t.add(Access::Admin, "GET /api/certs/revocation",
        [this](Request&, Response& w) {
          // Worked out for each request from the current settings, so a changed configuration
          // shows without a restart.
          auto report =
              revocation::ReportFor(revocationSettings(Config()->certificates.revocation), revoc_.get());
          writeJSON(w, 200, boost::json::value(revocation::ToJSON(report)));
        },
        {.name = "apiRevocation", .summary = "The revocation settings and the state of each CRL file"});
}

}  // namespace kelb::server
