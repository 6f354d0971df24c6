// The certificate and trust files of links to other servers (peer links and
// federation links alike) and the TLS client settings made from them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/cert.hpp"
#include "server/frame/config.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace kelb::server {

// Certificate and trust files are small; anything larger is refused before
// it is read.
inline constexpr std::size_t kMaxCertFileBytes = 4u << 20;

// A client certificate: its key, the leaf and the chain sent with it (leaf first).
struct TLSCertificate {
  pki::PrivateKey key;
  std::vector<pki::Certificate> chain;
};

struct LoadedCertFile {
  std::optional<TLSCertificate> cert;    // none: the file held no key
  std::vector<pki::Certificate> others;  // every certificate but the leaf
};

// The whole file, refused when it is no regular file (a directory says so)
// or larger than kMaxCertFileBytes.
Result<std::string> readSmallFile(const std::string& path);

// PEM (certificates and a private key, decrypted with password when
// encrypted) or PKCS#12 (with password). A PKCS#12 file without a key gives
// no certificate and all of its certificates as others.
Result<LoadedCertFile> loadCertFile(const std::string& path, std::string_view password);

// The certificates of a PEM or PKCS#12 file; none at all is an error.
Result<std::vector<pki::Certificate>> loadTrust(const std::string& path, std::string_view password);

// The TLS client settings of a link: TLS 1.2 at least, the entry's client
// certificate, its trusted roots (trustFile, else the CA certificates that
// came with certFile, else the system's), no verification with `insecure`.
// certPassword, else defaultPassword, opens both files. The name check is
// set per connection (tlsServerName, server/http/stream.hpp).
Result<std::shared_ptr<ssl_ctx_st>> tlsConfig(const PeerConfig& p, std::string_view defaultPassword);

}  // namespace kelb::server
