// Federation tokens on the version 2 service: signing and checking with the
// server's federation key, the sessions of federates that sign in with a
// bearer token on the token port, and "GetAuthTokenByX509", which trades a
// trusted federate certificate for a token.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "grpcx/grpc.hpp"
#include "pki/pki.hpp"
#include "revocation/checker.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_token.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/revocation_wait.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

namespace net = boost::asio;

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text form of a certificate name; empty for a null name or when OpenSSL fails.
std::string rfc2253(X509_NAME* n) {
  if (!n) return {};
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return {};
  std::string out;
  if (X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253) >= 0) {
    char* p = nullptr;
    const long len = BIO_get_mem_data(b, &p);
    // p points into the BIO's own memory, so the text is copied before BIO_free.
    if (len > 0) out.assign(p, static_cast<std::size_t>(len));
  }
  BIO_free(b);
  return out;
}

}  // namespace

Result<std::string> Federation::signFedToken(FedTokenClaims& c) const {
  // The key is asked for at each call, and both the getter and the key it returns may be absent.
  const Key32* key = d_.fedTokenKey ? d_.fedTokenKey() : nullptr;
  if (!key) return Fail("the server has no token key");
  return kelb::server::signFedToken(*key, c, unixNow());
}

Result<FedTokenClaims> Federation::parseFedToken(std::string_view token) const {
  const Key32* key = d_.fedTokenKey ? d_.fedTokenKey() : nullptr;
  // A null key is passed on: parseFedToken then refuses the token with its own text, so there is
  // no separate error here.
  return kelb::server::parseFedToken(key, token, unixNow());
}

// Checks the token before touching any session. A token that fails parsing ends as
// Unauthenticated, one the configuration does not admit as PermissionDenied.
Result<Fig2SessionPtr> Fig2Server::tokenSession(const Fig2Peer& peer, const std::shared_ptr<grpcx::H2Call>& call,
                                                std::string_view token) {
  const FederationDeps& d = f_.deps();
  auto claims = f_.parseFedToken(token);
  if (!claims) return std::unexpected(grpcx::StatusError(grpcx::Unauthenticated, claims.error().message()));
  auto cfg = d.config();
  if (auto st = fedTokenAllowed(*cfg, *claims, unixNow()); !st)
    return std::unexpected(grpcx::StatusError(grpcx::PermissionDenied, st.error().message()));
  // Tokens with the same fingerprint share one session key, even when their ids differ. Without a
  // fingerprint the token's id takes its place.
  std::string key = "token:" + (claims->Fingerprint.empty() ? claims->Jti : claims->Fingerprint);
  // Held until the return, across both the look-up and the creation; otherwise two calls with the
  // same key could each find no session and create one.
  std::lock_guard lk(mu_);
  if (auto s = joinSession(key, call)) return s;
  FederationPolicy p = fedPolicyFor(*cfg, *d.dir, claims->Fingerprint, claims->Name, claims->CAFingerprint, {},
                                    false);
  p.tokenGroup = claims->Group;
  p.tokenID = claims->Jti;
  return newSession(peer, call, std::move(key), claims->Name, std::move(p), nullptr, true);
}

// Trades a certificate for a token in a fixed order: read it, tie it to the connection, build its
// trust chain, check revocation, then see whether its CA may use tokens. Nothing is signed until
// every step has passed.
net::awaitable<Status> Fig2Server::issueTokenByX509(grpcx::ServerStream& st, const Fig2Peer& peer) {
  const FederationDeps& d = f_.deps();
  auto status = [](int code, std::string_view text) -> Status {
    return std::unexpected(grpcx::StatusError(code, text));
  };
  auto m = co_await st.Recv();
  if (!m) co_return status(grpcx::InvalidArgument, "send the federate certificate");
  auto blob = takproto::UnmarshalBlob(*m);
  if (!blob || blob->Data.empty()) co_return status(grpcx::InvalidArgument, "send the federate certificate");
  auto cert = pki::ParseCertDER(blob->Data);
  if (!cert || !*cert) co_return status(grpcx::InvalidArgument, "the certificate could not be read");
  auto cfg = d.config();
  const FederationTokenAuth& ta = cfg->federation.tokenAuth;
  // Unless the setting lifts this, the sent bytes must equal the first certificate of the TLS
  // chain. A certificate alone is public and does not prove that the sender holds its key.
  if (!ta.allowWithoutTlsCertificate && (peer.chain.empty() || peer.chain.front().DER() != blob->Data))
    co_return status(grpcx::Unauthenticated, "present the same certificate on the TLS connection");
  auto trust = f_.federationTrust();
  std::vector<pki::Certificate> chain = trust ? fedTrustChain(*trust, cert->native()) : std::vector<pki::Certificate>{};
  if (chain.empty())
    co_return status(grpcx::Unauthenticated, "the certificate is not signed by a trusted federation CA");
  // The connection's chain went through the revocation checks of the
  // handshake; the sent certificate may be another one, so its own chain
  // is checked here as well.
  if (d.dir && d.dir->IsRevoked(pki::SerialHex(chain.front())))
    co_return status(grpcx::Unauthenticated, "the certificate has been revoked");
  // Any error status refuses the certificate. The directory look-up above comes first, so a serial
  // revoked there is refused without this wait.
  if (Status rs = co_await revocationOffLoop(d.revocation, *d.rt, chain); !rs)
    co_return status(grpcx::Unauthenticated, "the certificate has been revoked");
  // The last certificate of the chain stands for the authority: its hash selects both the CA entry
  // and the hub node, and either can permit the token.
  const std::string caFP = pki::HashHex(chain.back());
  const FederateCAConfig* fca = findFederateCA(cfg->federation, caFP);
  std::optional<HubNode> node = hubCANode(cfg->federationHub, caFP);
  if (!(fca && fca->allowTokenAuth) && !node)
    co_return status(grpcx::PermissionDenied, "token authentication is not enabled for this certificate authority");
  const std::int64_t now = unixNow();
  FedTokenClaims c;
  c.Name = cert->CommonName() + " (" + issuerCommonName(*cert) + ")";
  c.Fingerprint = certFingerprint(&*cert);
  c.CAFingerprint = caFP;
  c.PrincipalDN = rfc2253(X509_get_subject_name(cert->native()));
  c.IssuerDN = rfc2253(X509_get_issuer_name(cert->native()));
  // The CA entry's lifetime comes first, and the hub node's counts only when that entry allows
  // tokens with no positive number of days, or does not allow them. If neither sets one, Exp stays
  // 0 and the token does not expire.
  if (fca && fca->allowTokenAuth && fca->tokenAuthDays > 0) {
    // Days are capped before the multiplication so that it cannot overflow: 30 days give 2592000
    // seconds, and anything above 36600 days counts as 36600.
    c.Exp = fedTokenExpiry(now, std::min(fca->tokenAuthDays, kMaxFedTokenLifetime / 86400) * 86400);
  } else if (node && node->tokenAuthDuration > 0) {
    c.Exp = fedTokenExpiry(now, node->tokenAuthDuration);
  }
  auto token = f_.signFedToken(c);
  if (!token) co_return status(grpcx::Unavailable, token.error().message());
  d.log.Info("federation token issued", {{"federate", c.Name}});
  co_return co_await st.Send(takproto::MarshalToken(*token));
}

}  // namespace kelb::server
