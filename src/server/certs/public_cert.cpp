/*
 * Finds, loads and picks the publicly trusted certificates. Two slots, one from files and one from
 * ACME, are filled separately and read under a shared lock, so handshakes can go on while a
 * certificate is replaced. Lookups try ACME first and skip certificates outside their validity.
 * The name helpers decide which names to request and whether a certificate covers a host.
 */
#include "server/certs/public_cert.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "pki/files.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// inet_pton needs a terminated string, hence the copy; 16 bytes hold the larger of the two
// results, an IPv6 address.
bool isIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// An empty certificate is never valid. The start counts as inside the period, the end as outside.
bool validNow(const pki::Certificate& c) {
  auto now = std::chrono::system_clock::now();
  return c && c.NotBefore() <= now && now < c.NotAfter();
}

}  // namespace

Result<pki::TLSCert> LoadCertPair(const std::filesystem::path& certPath,
                                  const std::filesystem::path& keyPath) {
  auto certPem = pki::ReadFile(certPath);
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = pki::ReadFile(keyPath);
  if (!keyPem) return std::unexpected(keyPem.error());
  auto chain = pki::ParseCertPEM(*certPem);
  if (!chain) return std::unexpected(chain.error());
  auto key = pki::ParseKeyPEM(*keyPem);
  if (!key) return std::unexpected(key.error());
  // The first certificate must be the one that belongs to the key, so a file with the issuer on
  // top is refused here.
  if (!key->Matches(chain->front())) return Fail(pki::ErrKeyMismatch);
  return pki::TLSCert{std::move(*chain), std::move(*key)};
}

// Duplicates are dropped after lowering, so "Tak.Example.org" and "tak.example.org" give one name,
// and the configured order is kept.
std::vector<std::string> ACMENames(const Config& c) {
  std::vector<std::string> out;
  for (const auto& d : c.letsEncrypt.domains) {
    std::string n = lower(d);
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  if (!out.empty()) return out;
  if (!c.acmeDomain.empty()) return {lower(c.acmeDomain)};
  // The off switch is looked at only for this fallback. The address must look like a DNS name:
  // "localhost" has no dot and "tak.example.org:8443" has a colon, so both give no name.
  if (!c.letsEncrypt.off && !c.address.empty() && !isIP(c.address) &&
      c.address.find_first_of(" /:") == std::string::npos && c.address.find('.') != std::string::npos)
    return {lower(c.address)};
  return {};
}

std::string ACMEContact(const Config& c) {
  return c.letsEncrypt.email.empty() ? c.acmeEmail : c.letsEncrypt.email;
}

bool CoversName(const pki::Certificate& cert, std::string_view host) {
  if (host.empty() || isIP(host)) return false;
  std::string h = lower(host);
  // A fully qualified "tak.example.org." is compared without its final dot.
  if (h.back() == '.') h.pop_back();
  for (const auto& raw : cert.DNSNames()) {
    std::string n = lower(raw);
    if (n == h) return true;
    if (n.starts_with("*.")) {
      size_t dot = h.find('.');
      // For "tak.example.org" and "*.example.org" both sides are ".example.org". "a.b.example.org"
      // leaves ".b.example.org" and does not match, so the star stands for one label.
      if (dot != std::string::npos && dot > 0 && h.substr(dot) == n.substr(1)) return true;
    }
  }
  return false;
}

void PublicCerts::LoadFiles(const std::string& dataDir, const std::string& certFile,
                            const std::string& keyFile) {
  // Stays null on any failure, so a pair that cannot be loaded also takes away the one loaded
  // before.
  std::shared_ptr<const pki::TLSCert> loaded;
  if (!certFile.empty() || !keyFile.empty()) {
    auto resolve = [&](const std::string& f) {
      std::filesystem::path p(f);
      return p.is_absolute() ? p : std::filesystem::path(dataDir) / p;
    };
    auto pair = certFile.empty() || keyFile.empty()
                    ? Result<pki::TLSCert>(Fail("both the certificate and its key file are needed"))
                    : LoadCertPair(resolve(certFile), resolve(keyFile));
    if (pair) {
      loaded = std::make_shared<const pki::TLSCert>(std::move(*pair));
    } else {
      log_.Warn("could not load the public certificate; the enrollment port keeps the server's own",
                {{"file", certFile}, {"err", pair.error()}});
    }
  }
  // Taken only for the swap; reading and parsing the files does not hold up readers.
  std::unique_lock lk(mu_);
  file_ = std::move(loaded);
}

void PublicCerts::SetACME(std::shared_ptr<const pki::TLSCert> cert) {
  std::unique_lock lk(mu_);
  acme_ = std::move(cert);
}

std::shared_ptr<const pki::TLSCert> PublicCerts::ACME() const {
  std::shared_lock lk(mu_);
  return acme_;
}

std::shared_ptr<const pki::TLSCert> PublicCerts::File() const {
  std::shared_lock lk(mu_);
  return file_;
}

std::shared_ptr<const pki::TLSCert> PublicCerts::ForName(std::string_view host) const {
  std::shared_lock lk(mu_);
  // Pointers to the slots avoid copying both. The returned copy keeps its certificate alive even
  // if the slot is replaced during the handshake.
  for (const auto* c : {&acme_, &file_}) {
    if (*c && validNow((*c)->leaf()) && CoversName((*c)->leaf(), host)) return *c;
  }
  return nullptr;
}

std::pair<bool, std::string> PublicCerts::Trust(const std::vector<std::string>& publicNames) const {
  std::shared_lock lk(mu_);
  if (acme_ && validNow(acme_->leaf())) {
    for (const auto& n : publicNames) {
      if (CoversName(acme_->leaf(), n)) return {true, "Let's Encrypt"};
    }
  }
  // Unlike the ACME certificate, the configured one is not compared with publicNames here.
  if (file_ && validNow(file_->leaf())) {
    std::string source = file_->leaf().IssuerOrganization();
    if (source.empty()) source = file_->leaf().IssuerCommonName();
    return {true, source};
  }
  return {false, ""};
}

}  // namespace kelb::server
