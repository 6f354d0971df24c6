// The certificate authority: loading, importing and the files of the folder "certs".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pki/cert.hpp"

namespace kelb::pki {

inline constexpr ErrorId ErrNotCA{"pki: certificate is not a certificate authority"};
inline constexpr ErrorId ErrKeyMismatch{"pki: private key does not match the certificate"};

// File names inside the data directory's folder "certs".
inline constexpr std::string_view kCertsDir = "certs";
inline constexpr std::string_view kCACertFile = "ca.pem";
inline constexpr std::string_view kCAKeyFile = "ca.key";
inline constexpr std::string_view kServerCertFile = "server.pem";
inline constexpr std::string_view kServerKeyFile = "server.key";
inline constexpr std::string_view kSelfTestCertFile = "selftest.pem";
inline constexpr std::string_view kSelfTestKeyFile = "selftest.key";
inline constexpr std::string_view kTrustStoreFile = "truststore.p12";

struct CA {
  Certificate Cert;
  PrivateKey Key;
  std::string CertPEM;
};

// The first certificate of certPEM with the key of keyPEM (decrypted with password
// when encrypted). The certificate must carry the CA flag and match the key.
Result<CA> LoadCA(std::string_view certPEM, std::string_view keyPEM, std::string_view password = {});

// Makes a new self-signed authority with an RSA key of keyBits.
Result<CA> NewCA(int keyBits, std::string_view organization, std::string_view unit, int days = 3650);

// Loads the pair, stores it as certs/ca.key (0600) and certs/ca.pem (0644) of dataDir
// (certs made 0700 when missing) and deletes the server and self-test certificates
// so that the new authority issues them again. Returns the CA certificate.
Result<Certificate> ImportCA(const std::filesystem::path& dataDir, std::string_view certPEM,
                             std::string_view keyPEM, std::string_view password = {});

// Creates dataDir and dataDir/certs owner-only when missing.
Status MakeCertsDir(const std::filesystem::path& dataDir);

}  // namespace kelb::pki
