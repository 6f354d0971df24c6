// The federation file-transfer port: a mutual-TLS HTTPS listener on which
// a version 1 federate asks whether this server holds a file, uploads one
// and downloads one. Only certificates that verify against the federation
// trust pool get through the handshake; only enabled federates are served.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "pki/pki.hpp"
#include "pki/tls.hpp"
#include "revocation/checker.hpp"
#include "server/frame/config_net.hpp"
#include "server/federation/fed_packages.hpp"
#include "server/federation/fed_trust.hpp"
#include "server/federation/federation.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kNotAllowed = "federate not allowed";
constexpr std::string_view kNotFound = "File not found";
constexpr std::string_view kBlocked = "file type blocked by the federation file filter";
constexpr ErrorId ErrBlocked{"file type blocked by the federation file filter"};

// The trust of the moment, set on each connection before its certificate
// is looked at: a change of the federation CAs applies to the next one.
int helloTrust(SSL* ssl, int* alert, void* arg) {
  auto* trust = static_cast<std::function<std::shared_ptr<const FedTrustPool>()>*>(arg);
  auto pool = (*trust)();
  if (!pool || !pool->store || SSL_set1_verify_cert_store(ssl, pool->store.native()) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Named in the certificate request, so that a federate holding several
  // certificates picks one of these authorities'.
  if (STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null()) {
    for (const pki::Certificate& c : pool->certs) {
      X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c.native()));
      if (n && sk_X509_NAME_push(names, n) <= 0) X509_NAME_free(n);
    }
    SSL_set_client_CA_list(ssl, names);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int dirIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A certificate on the directory's revocation list fails the handshake.
int verifyNotRevoked(int preverified, X509_STORE_CTX* sctx) {
  if (!preverified) return 0;
  if (X509_STORE_CTX_get_error_depth(sctx) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* dir = ssl ? static_cast<Directory*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), dirIndex())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(sctx);
  if (dir && cert && dir->IsRevoked(pki::SerialHex(pki::Certificate(pki::Ref<X509>::Share(cert))))) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REVOKED);
    return 0;
  }
  return 1;
}

std::string firstQuery(const Request& r, std::string_view key) {
  auto v = r.query(key);
  return v ? std::string(*v) : std::string();
}

std::string trimLower(std::string_view s) {
  return LowerASCII(utf8::TrimSpace(s));
}

}  // namespace

TlsSetup FedPackages::tlsSetup() {
  return [this](ssl_ctx_st* ctx, TlsMode) -> Status {
    if (auto st = pki::UseServerCert(ctx, d_.pki); !st) return st;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_ex_data(ctx, dirIndex(), d_.dir);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyNotRevoked);
    // Every connection shakes hands in full: a resumed session would skip
    // the trust of the moment.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_client_hello_cb(ctx, helloTrust, &d_.trust);
    return Ok();
  };
}

std::optional<FederationPolicy> FedPackages::federateFromTLS(const Request& r) const {
  if (!r.tls || !r.peerCert || !d_.trust || !d_.dir) return std::nullopt;
  pki::Certificate leaf(pki::Ref<X509>::Share(r.peerCert.get()));
  auto trust = d_.trust();
  // The handshake's chain is not kept with the request: built again.
  std::vector<pki::Certificate> chain =
      trust ? fedTrustChain(*trust, r.peerCert.get()) : std::vector<pki::Certificate>{};
  if (chain.empty()) return std::nullopt;
  // CRL and OCSP may wait on the network: the routes run on the blocking
  // pool, so the check is made here rather than inside the handshake.
  if (revocation::Checker* rc = d_.revocation; rc && rc->Enabled()) {
    std::vector<revocation::Chain> chains{chain};
    if (!rc->RevocationErr(chains)) return std::nullopt;
  }
  const std::string ca = chain.size() > 1 ? pki::HashHex(chain.back()) : std::string();
  auto cfg = d_.config();
  return fedPolicyFor(*cfg, *d_.dir, certFingerprint(&leaf), federateLinkName(leaf), ca, {}, false);
}

void FedPackages::fileRoutes(RouteTable& t) {
  auto admitted = [this](const Request& r, Response& w) -> std::optional<FederationPolicy> {
    auto p = federateFromTLS(r);
    if (!p || p->disabled) {
      writeText(w, 403, kNotAllowed);
      return std::nullopt;
    }
    return p;
  };
  // A file the federate may have: one of no groups, or whose groups meet
  // the groups the federate receives.
  auto mayHave = [this](const FederationPolicy& p, const Resource& rec) {
    if (!rec.Groups || rec.Groups->empty()) return true;
    return d_.files.mask && d_.files.mask(*rec.Groups).Intersects(d_.files.mask(p.out));
  };
  auto url = [this](std::string_view key) { return d_.contentURL ? d_.contentURL(key) : std::string(key); };

  t.add(Access::Public, "GET /Marti/sync/missionquery",
        [=, this](Request& r, Response& w) {
          auto p = admitted(r, w);
          if (!p) return;
          Resources* res = d_.files.res;
          std::optional<Resource> rec = res ? res->Get(firstQuery(r, "hash")) : std::nullopt;
          if (!rec || !mayHave(*p, *rec) || !res->Blobs().Exists(rec->Hash)) {
            writeText(w, 404, kNotFound);
            return;
          }
          writeText(w, 200, url(rec->UID));
        },
        {.name = "fedMissionQuery", .blocking = true});

  auto upload = [=, this](Request& r, Response& w) {
    auto p = admitted(r, w);
    if (!p) return;
    const std::string hash = trimLower(firstQuery(r, "hash"));
    std::string name = firstQuery(r, "filename");
    if (name.empty()) name = hash;
    if (!name.empty() && name.find('.') == std::string::npos) name += ".zip";
    auto cfg = d_.config();
    const FederationFileFilter& filter = cfg->federation.fileFilter;
    if (fileBlocked(filter, name, {})) {
      writeText(w, 403, kBlocked);
      return;
    }
    // Only a form upload: the file part "assetfile".
    if (!trimLower(r.header("Content-Type")).starts_with("multipart/")) {
      writeText(w, 400, "upload failed: " + std::string(ErrNoFile.text));
      return;
    }
    Resource tmpl;
    tmpl.UID = hash;
    tmpl.Hash = hash;
    tmpl.Name = name;
    tmpl.MIMEType = "application/x-zip-compressed";
    tmpl.Keywords = std::vector<std::string>{"missionpackage"};
    tmpl.Tool = "public";
    tmpl.Submitter = "federate:" + p->name;
    tmpl.Groups = p->in;
    tmpl.Package = true;
    // The content is checked before its record exists: a hash it does not
    // have, a type the filter refuses or an archive that cannot be read
    // leave nothing behind, and a file held already stays as it is.
    auto check = [&filter](const Resource& rec, const std::string& path) -> Status {
      if (path.empty() || ::access(path.c_str(), R_OK) != 0) return Fail("the stored content cannot be read");
      if (fileBlockedPath(filter, rec.Name, path)) return Fail(ErrBlocked);
      return Ok();
    };
    UploadResult up = storeUpload(d_.files, r, std::move(tmpl), OnExisting::KeepHeld, check);
    if (!up.err) {
      if (up.err.error().Is(ErrBlocked)) {
        writeText(w, 403, kBlocked);
      } else if (up.status == 400 && !hash.empty() &&
                 up.err.error().message() == "the content does not match the hash parameter") {
        writeText(w, 400, "the uploaded file does not match its hash");
      } else {
        writeText(w, up.status, "upload failed: " + up.err.error().message());
      }
      return;
    }
    d_.log.Info("federated data package received",
                {{"federate", p->name}, {"name", up.record.Name}, {"size", up.record.Size}});
    writeText(w, 200, url(up.record.UID));
  };
  auto cfgFn = d_.config;
  RouteOptions uo{.name = "fedMissionUpload",
                  .bodyLimit = [cfgFn] { return uploadBodyCap(cfgFn ? *cfgFn() : Config()); },
                  .blocking = true,
                  .streamBody = true};
  t.add(Access::Public, "POST /Marti/sync/missionupload", upload, uo);
  t.add(Access::Public, "PUT /Marti/sync/missionupload", upload, uo);

  t.add(Access::Public, "GET /Marti/sync/content",
        [=, this](Request& r, Response& w) {
          auto p = admitted(r, w);
          if (!p) return;
          std::string key = firstQuery(r, "hash");
          if (key.empty()) key = firstQuery(r, "uid");
          Resources* res = d_.files.res;
          std::optional<Resource> rec = res && !key.empty() ? res->Get(key) : std::nullopt;
          if (!rec || !mayHave(*p, *rec)) {
            writeText(w, 404, kNotFound);
            return;
          }
          serveRecord(d_.files, r, w, *rec);
        },
        {.name = "fedContent", .blocking = true});
}

Status FedPackages::startFederationHTTPS(HttpFrame& frame, const std::string& bindHost) {
  auto cfg = d_.config();
  const std::int64_t want = FederationHTTPSPort(*cfg);
  if (want <= 0 || !cfg->federation.enabled) return Ok();
  auto table = std::make_shared<RouteTable>();
  fileRoutes(*table);
  ListenerSpec spec;
  spec.name = "fedfile";
  spec.host = bindHost;
  spec.port = static_cast<int>(want);
  spec.tls = TlsMode::ClientRequired;
  spec.routes = table;
  spec.tlsSetup = tlsSetup();
  auto r = want > 65535 ? Result<int>(Failf("port {} is out of range", want)) : frame.listen(spec);
  if (!r) {
    if (cfg->federation.httpsPort != 0) return std::unexpected(r.error());
    d_.log.Warn("federation file transfer port unavailable; federated data packages over version 1 need it",
                {{"port", want}, {"err", r.error()}});
    return Ok();
  }
  port_.store(*r);
  d_.log.Info("federation file transfer port listening", {{"port", static_cast<std::int64_t>(*r)}});
  return Ok();
}

}  // namespace kelb::server
