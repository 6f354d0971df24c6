// Certificates and private keys: parsing, encoding and the text forms the server
// records (serial, fingerprint).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/handles.hpp"

namespace kelb::pki {

inline constexpr ErrorId ErrNoCertificate{"pki: no certificate found in PEM data"};
inline constexpr ErrorId ErrNoPrivateKey{"pki: no private key found in PEM data"};

// A parsed X.509 certificate; copies share it.
class Certificate : public Ref<X509> {
 public:
  Certificate() = default;
  explicit Certificate(Ref<X509> r) : Ref<X509>(std::move(r)) {}

  std::string DER() const;
  std::string PEM() const;
  // Distinguished names in the RFC 2253 text form.
  std::string Subject() const;
  std::string Issuer() const;
  std::string CommonName() const;
  // The issuer's first organization and common name; empty when it has none.
  std::string IssuerOrganization() const;
  std::string IssuerCommonName() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  std::vector<std::string> DNSNames() const;
  // IP addresses of the subject alternative names, in their usual text form.
  std::vector<std::string> IPAddresses() const;
  // The basic-constraints CA flag.
  bool IsCA() const;
  // True when issuer's key signed this certificate and the names chain up.
  bool SignedBy(const Certificate& issuer) const;
  bool operator==(const Certificate& o) const;
};

// A private key (or, for certificates' keys, a public key); copies share it.
class PrivateKey : public Ref<EVP_PKEY> {
 public:
  PrivateKey() = default;
  explicit PrivateKey(Ref<EVP_PKEY> r) : Ref<EVP_PKEY>(std::move(r)) {}
  // True when the key is the private half of cert's public key.
  bool Matches(const Certificate& cert) const;
  int Bits() const;
};

// Every "CERTIFICATE" or "TRUSTED CERTIFICATE" block in order; other blocks are skipped.
Result<std::vector<Certificate>> ParseCertPEM(std::string_view pem);
Result<Certificate> ParseCertDER(std::string_view der);

// The first private key block (PKCS#1, PKCS#8, EC; an encrypted one is decrypted with
// password). Never prompts on a terminal.
Result<PrivateKey> ParseKeyPEM(std::string_view pem, std::string_view password = {});

// PKCS#8, block type "PRIVATE KEY", unencrypted.
Result<std::string> KeyPEM(const PrivateKey& key);

// A new RSA key; sizes below 2048 bits are raised to 2048.
Result<PrivateKey> GenerateRSAKey(int bits);
// A new EC key on P-256.
Result<PrivateKey> GenerateECKey();

// Lower-case hexadecimal without leading zeros; "<nil>" for an empty certificate.
std::string SerialHex(const Certificate& cert);
// Two serials in hexadecimal name the same number: any case, leading zeros
// ignored. An empty serial matches none.
bool SameSerial(std::string_view a, std::string_view b);

// SHA-256 of the DER form as upper-case hexadecimal pairs joined by ":".
std::string Fingerprint(const Certificate& cert);

// Lower-case hexadecimal SHA-256 of the DER form (64 characters).
std::string HashHex(const Certificate& cert);

}  // namespace kelb::pki
