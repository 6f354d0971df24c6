#include "pki/ca.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pki/files.hpp"
#include "pki/issue.hpp"

namespace kelb::pki {

Result<CA> LoadCA(std::string_view certPEM, std::string_view keyPEM, std::string_view password) {
  auto certs = ParseCertPEM(certPEM);
  if (!certs) return std::unexpected(certs.error());
  auto key = ParseKeyPEM(keyPEM, password);
  if (!key) return std::unexpected(key.error());
  CA ca;
  ca.Cert = certs->front();
  if (!ca.Cert.IsCA()) return Fail(ErrNotCA);
  if (!key->Matches(ca.Cert)) return Fail(ErrKeyMismatch);
  ca.Key = std::move(*key);
  ca.CertPEM = ca.Cert.PEM();
  return ca;
}

Result<CA> NewCA(int keyBits, std::string_view organization, std::string_view unit, int days) {
  auto key = GenerateRSAKey(keyBits);
  if (!key) return std::unexpected(key.error());
  // A name of its own per installation, so that devices trusting several servers'
  // authorities never confuse one with another when building chains.
  unsigned char tag[4];
  if (RAND_bytes(tag, sizeof tag) != 1) return Fail("pki: random name of the certificate authority");
  CertTemplate t;
  t.commonName = fmt::format("KELB TAK CA {:02x}{:02x}{:02x}{:02x}", tag[0], tag[1], tag[2], tag[3]);
  t.organization = organization;
  t.unit = unit;
  t.days = days;
  t.isCA = true;
  auto cert = IssueCert(t, *key, Certificate{}, *key);
  if (!cert) return std::unexpected(cert.error());
  CA ca{*cert, *key, cert->PEM()};
  return ca;
}

Status MakeCertsDir(const std::filesystem::path& dataDir) {
  for (const auto& dir : {dataDir, dataDir / kCertsDir}) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) continue;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Failf("pki: create folder {}: {}", dir.string(), std::strerror(errno));
  }
  return Ok();
}

Result<Certificate> ImportCA(const std::filesystem::path& dataDir, std::string_view certPEM,
                             std::string_view keyPEM, std::string_view password) {
  auto ca = LoadCA(certPEM, keyPEM, password);
  if (!ca) return std::unexpected(ca.error());
  if (auto s = MakeCertsDir(dataDir); !s) return std::unexpected(s.error());
  auto keyPem = KeyPEM(ca->Key);
  if (!keyPem) return std::unexpected(keyPem.error());
  std::filesystem::path dir = dataDir / kCertsDir;
  if (auto s = WriteFileAtomic(dir / kCAKeyFile, *keyPem, 0600); !s) return std::unexpected(s.error());
  if (auto s = WriteFileAtomic(dir / kCACertFile, ca->CertPEM, 0644); !s) return std::unexpected(s.error());
  for (auto name : {kServerCertFile, kServerKeyFile, kSelfTestCertFile, kSelfTestKeyFile}) {
    std::error_code ec;
    std::filesystem::remove(dir / name, ec);
  }
  return ca->Cert;
}

}  // namespace kelb::pki
