// The publicly trusted certificates of the enrollment port: the configured
// pair certificates.publicCertFile and publicKeyFile, and the one obtained
// through ACME. Phones that enroll by address trust such a certificate
// without being given the server's CA first, so the enrollment port shows
// it to clients that ask for one of its names; every other client, and
// every other port, gets the server's own certificate (TAK clients verify
// those against the truststore).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pki/pki.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

struct Config;

// The names of the ACME certificate: letsEncrypt.domains, else acmeDomain,
// else the address when it is a DNS name (unless letsEncrypt.off), lower case.
std::vector<std::string> ACMENames(const Config& c);
// Its contact: letsEncrypt.email, else acmeEmail.
std::string ACMEContact(const Config& c);

// A certificate file (the chain, leaf first) and its key file; the key must
// match the leaf.
Result<pki::TLSCert> LoadCertPair(const std::filesystem::path& certPath,
                                  const std::filesystem::path& keyPath);

// Whether cert names host: one of its DNS names, a wildcard covering one
// label; never an IP address.
bool CoversName(const pki::Certificate& cert, std::string_view host);

class PublicCerts {
 public:
  explicit PublicCerts(Logger log) : log_(std::move(log)) {}

  // Loads the configured pair (paths relative to dataDir); both empty
  // removes it. A file that is missing, does not parse or does not match its
  // key is a warn line and no public certificate, never an error.
  void LoadFiles(const std::string& dataDir, const std::string& certFile, const std::string& keyFile);
  // The certificate obtained through ACME; null removes it.
  void SetACME(std::shared_ptr<const pki::TLSCert> cert);
  std::shared_ptr<const pki::TLSCert> ACME() const;
  std::shared_ptr<const pki::TLSCert> File() const;

  // For the handshake of the enrollment port: the ACME certificate, else
  // the configured one, when it is valid now and names the host; else null.
  std::shared_ptr<const pki::TLSCert> ForName(std::string_view host) const;

  // EnrollTrust: (true, "Let's Encrypt") for a valid ACME certificate naming
  // one of publicNames; else (true, the issuer's organization, else its
  // common name) for a valid configured certificate; else (false, "").
  std::pair<bool, std::string> Trust(const std::vector<std::string>& publicNames) const;

 private:
  Logger log_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const pki::TLSCert> file_;
  std::shared_ptr<const pki::TLSCert> acme_;
};

}  // namespace kelb::server
