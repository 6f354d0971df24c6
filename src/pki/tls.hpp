// TLS server settings over OpenSSL's SSL_CTX, so that the transports can wrap the
// context (for example in boost::asio::ssl::context's native-handle constructor)
// without this header pulling in Asio or OpenSSL.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/cert.hpp"
#include "pki/handles.hpp"

namespace kelb::pki {

class PKI;
struct TLSCert;

// Another certificate for the server name a client asks for (SNI); null keeps the
// PKI's own. Asked inside the handshake: it must not block.
using CertChoice = std::function<std::shared_ptr<const TLSCert>(std::string_view serverName)>;

// Serves the PKI's current server certificate, asked anew at every handshake through
// the certificate callback, so that a renewed certificate needs no restart; with a
// choice, what it gives for the requested server name instead.
Status UseServerCert(SSL_CTX* ctx, std::shared_ptr<const PKI> pki, CertChoice choice = {});

struct StreamTLSOptions {
  // Refuse clients without a certificate; otherwise one is verified only when sent.
  bool requireClientCert = false;
  // The directory's revocation list, asked with the lower-case hexadecimal serial
  // (a set lookup: it runs inside the handshake).
  std::function<bool(std::string_view serial)> isRevoked;
};

// The settings of the CoT stream listeners on ctx (made with TLS_server_method()):
// TLS 1.2 at least; the server certificate through UseServerCert; client certificates
// verified against the PKI's client pool and refused during the handshake when
// isRevoked says so; stateless session tickets for fast reconnects, where a ticket
// whose client certificate has been revoked since is ignored (the client goes through
// a full handshake and is refused there).
// CRL and OCSP checks (revocation::Checker) may block and are not made here: run them
// on the blocking pool after the handshake with VerifiedChain(ssl).
Status StreamTLSConfig(SSL_CTX* ctx, std::shared_ptr<const PKI> pki, StreamTLSOptions opts);

// A new server context set up by StreamTLSConfig.
Result<SslContext> NewStreamTLSContext(std::shared_ptr<const PKI> pki, StreamTLSOptions opts);

// The verified chain of the peer after a handshake (leaf first), empty when the peer
// sent no certificate.
std::vector<Certificate> VerifiedChain(const SSL* ssl);

// The chain a client presented (leaf first, then any intermediates) verified
// for client authentication against the client pool: the built chain, leaf
// first, or empty when it does not verify. For transports whose TLS is not
// OpenSSL's.
std::vector<Certificate> VerifyClientChain(const PKI& pki, const std::vector<Certificate>& presented);

}  // namespace kelb::pki
