// Certificate requests (PKCS#10) as TAK clients send them to be enrolled: the
// forms accepted, the signature check and the keys the server signs for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pki/cert.hpp"

namespace kelb::pki {

inline constexpr ErrorId ErrInvalidRequest{"invalid certificate request"};
inline constexpr ErrorId ErrKeyNotAccepted{
    "the certificate request's key is not accepted; use RSA of 2048 bits or more, or EC P-256 or P-384"};

struct CertRequest {
  std::string der;       // the request, DER
  PrivateKey publicKey;  // its subject's public key
  // "-----BEGIN CERTIFICATE REQUEST-----" ...
  std::string PEM() const;
};

// Reads a request sent as PEM ("CERTIFICATE REQUEST" or "NEW CERTIFICATE
// REQUEST"), as base64 of the DER with or without line breaks, or as raw DER.
// The request must be signed by its own key, and the key must be RSA of 2048
// bits or more, or EC on P-256 or P-384: ErrInvalidRequest or ErrKeyNotAccepted.
Result<CertRequest> ParseCertRequest(std::string_view body);

// A request for key (which must hold the private half) naming commonName,
// signed with SHA-256: what an outside CA gets for a key made here.
Result<CertRequest> MakeCertRequest(const PrivateKey& key, std::string_view commonName);

}  // namespace kelb::pki
