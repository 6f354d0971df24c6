/*
 * Adapts the PKI's TLS functions to the server's setup callback, choosing between them by the
 * listener's client certificate mode.
 */
#include "server/http/pki_tls.hpp"

#include "pki/pki.hpp"
#include "pki/tls.hpp"

namespace kelb::server {

TlsSetup pkiTlsSetup(std::shared_ptr<const pki::PKI> pki, std::function<bool(std::string_view)> isRevoked,
                     pki::CertChoice choice) {
  return [pki = std::move(pki), isRevoked = std::move(isRevoked), choice = std::move(choice)](
             ssl_ctx_st* ctx, TlsMode mode) -> Status {
    if (mode == TlsMode::ClientOptional || mode == TlsMode::ClientRequired) {
      pki::StreamTLSOptions o;
      o.requireClientCert = mode == TlsMode::ClientRequired;
      // Copied, not moved, so that the closure keeps its own for a later call.
      o.isRevoked = isRevoked;
      return pki::StreamTLSConfig(ctx, pki, std::move(o));
    }
    return pki::UseServerCert(ctx, pki, choice);
  };
}

}  // namespace kelb::server
