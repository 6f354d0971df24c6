// PKCS#12 files in the form TAK clients import: 3DES-SHA1 for keys and certificates
// and a SHA-1 MAC, because many Android versions refuse OpenSSL 3's AES/SHA-256 form.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/cert.hpp"

namespace kelb::pki {

inline constexpr ErrorId ErrMalformedDER{"pki: malformed DER"};

// The friendly name of the CA certificate in every file the server hands out.
inline constexpr std::string_view kCAFriendlyName = "kelb-tak-ca";

struct PKCS12 {
  PrivateKey Key;                  // absent in a trust store
  Certificate Cert;                // the certificate matching Key
  std::vector<Certificate> Certs;  // every certificate of the file, Cert first
};

// Reads a password-protected file; its MAC must be present and verify.
Result<PKCS12> DecodePKCS12(std::string_view der, std::string_view password);

// Key, its certificate (friendly name friendlyName) and the CA certificates
// (friendly name "kelb-tak-ca").
Result<std::string> EncodePKCS12(const PrivateKey& key, const Certificate& cert,
                                 std::span<const Certificate> cas, std::string_view password,
                                 std::string_view friendlyName);

// Certificates only, each marked trusted for Java keystores (which otherwise list a
// CA-only file as empty). The first is named friendlyName, further ones get "-2", "-3"...
Result<std::string> EncodeTrustStore(std::span<const Certificate> certs, std::string_view password,
                                     std::string_view friendlyName = kCAFriendlyName);

}  // namespace kelb::pki
