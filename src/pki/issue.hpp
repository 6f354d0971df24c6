// Issuing certificates: the one place where X.509 certificates are built and signed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "pki/cert.hpp"

namespace kelb::pki {

struct CertTemplate {
  std::string commonName;
  std::string organization;  // left out when empty
  std::string unit;          // left out when empty
  int days = 0;
  bool isCA = false;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // text form, IPv4 or IPv6
  bool serverAuth = false;
  bool clientAuth = false;
};

// Signs a certificate for subjectKey's public key with SHA-256. With no issuer the
// certificate is self-signed by issuerKey (which must then be subjectKey). The serial
// is random (127 bits, positive); validity starts an hour back to bear clock skew.
Result<Certificate> IssueCert(const CertTemplate& t, const PrivateKey& subjectKey, const Certificate& issuer,
                              const PrivateKey& issuerKey);

}  // namespace kelb::pki
