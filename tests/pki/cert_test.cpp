#include "pki/cert.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>

#include "helpers.hpp"
#include "pki/issue.hpp"

namespace kelb::pki {
namespace {

using ptest::Shell;
using ptest::Slurp;
using ptest::TempDir;

// A self-signed certificate made by the openssl tool, with a chosen serial.
std::string opensslCert(const TempDir& dir, const std::string& serial) {
  std::string key = (dir / "k.pem").string(), crt = (dir / ("c" + serial + ".pem")).string();
  Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=tool -days 2 "
      "-set_serial " +
      serial + " -keyout " + key + " -out " + crt);
  return Slurp(crt);
}

TEST(ParseCertPEM, TakesEveryCertificateBlockInOrderAndSkipsOthers) {
  TempDir dir;
  std::string a = opensslCert(dir, "10"), b = opensslCert(dir, "11");
  std::string key = Slurp(dir / "k.pem");
  auto certs = ParseCertPEM("junk before\n" + a + key + b);
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(SerialHex((*certs)[0]), "a");
  EXPECT_EQ(SerialHex((*certs)[1]), "b");
  EXPECT_EQ((*certs)[0].CommonName(), "tool");

  // The "TRUSTED CERTIFICATE" form carries trust settings after the certificate.
  std::string trusted =
      Shell("openssl x509 -in " + (dir / "c10.pem").string() + " -trustout -addtrust clientAuth");
  ASSERT_NE(trusted.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
  auto t = ParseCertPEM(trusted);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(SerialHex(t->front()), "a");
}

TEST(ParseCertPEM, Errors) {
  EXPECT_TRUE(ParseCertPEM("").error().Is(ErrNoCertificate));
  EXPECT_EQ(ParseCertPEM("").error().message(), "pki: no certificate found in PEM data");
  TempDir dir;
  opensslCert(dir, "1");
  EXPECT_TRUE(ParseCertPEM(Slurp(dir / "k.pem")).error().Is(ErrNoCertificate));
  // A well-formed PEM block whose body is no certificate gives the parse error.
  auto bad = ParseCertPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrNoCertificate));
  EXPECT_TRUE(bad.error().message().starts_with("pki: parse certificate"));
}

TEST(SerialHex, LowerCaseWithoutLeadingZeros) {
  TempDir dir;
  struct Case {
    std::string serial, want;
  } cases[] = {
      {"1", "1"},
      {"255", "ff"},
      {"4096", "1000"},
      {"0x00ABCDEF0123456789", "abcdef0123456789"},
  };
  for (const auto& c : cases) {
    auto certs = ParseCertPEM(opensslCert(dir, c.serial));
    ASSERT_TRUE(certs) << c.serial;
    EXPECT_EQ(SerialHex(certs->front()), c.want) << c.serial;
  }
  EXPECT_EQ(SerialHex(Certificate{}), "<nil>");
}

TEST(Fingerprint, MatchesTheOpensslTool) {
  TempDir dir;
  auto certs = ParseCertPEM(opensslCert(dir, "7"));
  ASSERT_TRUE(certs);
  std::string tool = Shell("openssl x509 -noout -fingerprint -sha256 -in " + (dir / "c7.pem").string());
  std::string fp = Fingerprint(certs->front());
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_NE(tool.find(fp), std::string::npos) << tool << " vs " << fp;
  EXPECT_EQ(HashHex(certs->front()).size(), 64u);
}

TEST(ParseKeyPEM, EveryFormTheToolsWrite) {
  TempDir dir;
  auto d = [&](const char* n) { return (dir / n).string(); };
  Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d("pkcs8.pem"));
  Shell("openssl rsa -in " + d("pkcs8.pem") + " -traditional -out " + d("pkcs1.pem"));
  Shell("openssl ecparam -name prime256v1 -genkey -noout -out " + d("ec.pem"));
  Shell("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " + d("pkcs8.pem") + " -out " +
        d("enc8.pem"));
  Shell("openssl rsa -aes256 -traditional -passout pass:secret -in " + d("pkcs8.pem") + " -out " +
        d("enc1.pem"));
  struct Case {
    const char* file;
    const char* marker;
    std::string password;
    int bits;
  } cases[] = {
      {"pkcs8.pem", "BEGIN PRIVATE KEY", "", 2048},
      {"pkcs1.pem", "BEGIN RSA PRIVATE KEY", "", 2048},
      {"ec.pem", "BEGIN EC PRIVATE KEY", "", 256},
      {"enc8.pem", "BEGIN ENCRYPTED PRIVATE KEY", "secret", 2048},
      {"enc1.pem", "Proc-Type: 4,ENCRYPTED", "secret", 2048},
  };
  for (const auto& c : cases) {
    std::string pem = Slurp(dir / c.file);
    ASSERT_NE(pem.find(c.marker), std::string::npos) << c.file;
    auto key = ParseKeyPEM(pem, c.password);
    ASSERT_TRUE(key) << c.file << ": " << key.error().message();
    EXPECT_EQ(key->Bits(), c.bits) << c.file;
    // KeyPEM writes PKCS#8, which reads back as the same key.
    auto out = KeyPEM(*key);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("-----BEGIN PRIVATE KEY-----")) << c.file;
    auto again = ParseKeyPEM(*out);
    ASSERT_TRUE(again);
    EXPECT_EQ(EVP_PKEY_eq(again->native(), key->native()), 1);
  }
  // A certificate in front of the key is passed over.
  opensslCert(dir, "3");
  auto withCert = ParseKeyPEM(Slurp(dir / "c3.pem") + Slurp(dir / "k.pem"));
  EXPECT_TRUE(withCert) << withCert.error().message();

  EXPECT_FALSE(ParseKeyPEM(Slurp(dir / "enc8.pem"), "wrong"));
  EXPECT_FALSE(ParseKeyPEM(Slurp(dir / "enc1.pem"), "wrong"));
  EXPECT_FALSE(ParseKeyPEM(Slurp(dir / "enc8.pem"), ""));
  EXPECT_TRUE(ParseKeyPEM(Slurp(dir / "c3.pem")).error().Is(ErrNoPrivateKey));
}

TEST(IssueCert, RandomPositiveSerialsAndRequestedContents) {
  auto caKey = GenerateRSAKey(2048);
  ASSERT_TRUE(caKey);
  CertTemplate caT{.commonName = "test ca", .organization = "Org", .days = 10, .isCA = true};
  auto ca = IssueCert(caT, *caKey, Certificate{}, *caKey);
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_TRUE(ca->IsCA());
  EXPECT_TRUE(ca->SignedBy(*ca));

  CertTemplate t{.commonName = "leaf",
                 .days = 5,
                 .dnsNames = {"a.example", "*.b.example"},
                 .ipAddresses = {"10.1.2.3", "2001:db8::1"},
                 .serverAuth = true};
  std::set<std::string> serials;
  for (int i = 0; i < 8; ++i) {
    auto leaf = IssueCert(t, *caKey, *ca, *caKey);
    ASSERT_TRUE(leaf) << leaf.error().message();
    std::string serial = SerialHex(*leaf);
    EXPECT_GE(serial.size(), 16u) << serial;  // at least 64 bits
    EXPECT_LE(serial.size(), 32u);
    EXPECT_NE(serial.front(), '-');
    serials.insert(serial);
    if (i == 0) {
      EXPECT_FALSE(leaf->IsCA());
      EXPECT_TRUE(leaf->SignedBy(*ca));
      EXPECT_FALSE(ca->SignedBy(*leaf));
      EXPECT_EQ(leaf->DNSNames(), (std::vector<std::string>{"a.example", "*.b.example"}));
      EXPECT_EQ(leaf->IPAddresses(), (std::vector<std::string>{"10.1.2.3", "2001:db8::1"}));
      EXPECT_EQ(leaf->Issuer(), ca->Subject());
      EXPECT_EQ(ca->Subject(), "O=Org,CN=test ca");
      auto left = leaf->NotAfter() - std::chrono::system_clock::now();
      EXPECT_GT(left, std::chrono::hours(24 * 5 - 1));
      EXPECT_LT(left, std::chrono::hours(24 * 5 + 1));
    }
  }
  EXPECT_EQ(serials.size(), 8u);
  t.ipAddresses = {"not-an-ip"};
  EXPECT_FALSE(IssueCert(t, *caKey, *ca, *caKey));
}

}  // namespace
}  // namespace kelb::pki
