#include "pki/pki.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "pki/files.hpp"
#include "pki/pkcs12.hpp"

namespace kelb::pki {
namespace {

using ptest::Mode;
using ptest::Shell;
using ptest::Slurp;
using ptest::Spit;
using ptest::TempDir;
using namespace std::chrono_literals;

ServerNames names() {
  ServerNames n;
  n.address = "10.20.30.40";
  n.name = "KELB TAK";
  n.extraNames = {"tak.example.org"};
  return n;
}

struct Opened {
  TempDir dir;
  std::shared_ptr<PKI> pki;
  std::vector<std::string> logs;
  explicit Opened(const ServerNames& n = names(), Options o = {}) { open(n, o); }
  void open(const ServerNames& n = names(), Options o = {}) {
    auto r = OpenPKI(dir.path(), o, n, [this](LogLevel, std::string_view msg, std::span<const LogField> f) {
      std::string line(msg);
      for (const auto& kv : f) line += " " + kv.key + "=" + kv.value;
      logs.push_back(line);
    });
    ASSERT_TRUE(r) << r.error().message();
    pki = *r;
  }
  std::filesystem::path certs(std::string_view f) const { return dir / "certs" / f; }
};

TEST(OpenPKI, MakesTheAuthorityAndServerCertificateOnFirstStart) {
  Opened o;
  EXPECT_EQ(Mode(o.dir / "certs"), 0700u);
  EXPECT_EQ(Mode(o.certs("ca.key")), 0600u);
  EXPECT_EQ(Mode(o.certs("server.key")), 0600u);
  EXPECT_EQ(Mode(o.certs("ca.pem")), 0644u);
  const CA& ca = o.pki->CA();
  EXPECT_TRUE(ca.Cert.IsCA());
  EXPECT_EQ(ca.Key.Bits(), 2048);
  EXPECT_EQ(ca.CertPEM, Slurp(o.certs("ca.pem")));
  EXPECT_TRUE(ca.Cert.Subject().find("O=KELB TAK") != std::string::npos) << ca.Cert.Subject();

  auto sc = o.pki->ServerCert();
  ASSERT_TRUE(sc);
  ASSERT_EQ(sc->chain.size(), 2u);
  EXPECT_TRUE(sc->chain[1] == ca.Cert);
  EXPECT_TRUE(sc->key.Matches(sc->leaf()));
  Certificate leaf = o.pki->ServerLeaf();
  EXPECT_TRUE(leaf == sc->leaf());
  EXPECT_TRUE(leaf.SignedBy(ca.Cert));
  EXPECT_EQ(leaf.CommonName(), "10.20.30.40");
  EXPECT_EQ(leaf.DNSNames(), (std::vector<std::string>{"tak.example.org", "localhost"}));
  EXPECT_EQ(leaf.IPAddresses(), (std::vector<std::string>{"10.20.30.40", "127.0.0.1", "::1"}));
  auto days =
      std::chrono::duration_cast<std::chrono::hours>(leaf.NotAfter() - std::chrono::system_clock::now())
          .count() /
      24;
  EXPECT_EQ(days, 824);  // 825 days less the hour the certificate is backdated

  // The tool verifies the saved chain for every local name.
  std::string ver = Shell("openssl verify -CAfile " + o.certs("ca.pem").string() +
                          " -verify_hostname localhost " + o.certs("server.pem").string());
  EXPECT_NE(ver.find(": OK"), std::string::npos) << ver;
  ver = Shell("openssl verify -CAfile " + o.certs("ca.pem").string() + " -verify_ip ::1 " +
              o.certs("server.pem").string());
  EXPECT_NE(ver.find(": OK"), std::string::npos) << ver;

  // Neither keys nor passwords reach the log.
  for (const auto& line : o.logs) {
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("plumfern"), std::string::npos) << line;
  }
}

TEST(OpenPKI, KeepsWhatIsOnDiskAcrossStarts) {
  Opened o;
  std::string caPem = o.pki->CA().CertPEM, serial = SerialHex(o.pki->ServerLeaf());
  o.pki.reset();
  o.open();
  EXPECT_EQ(o.pki->CA().CertPEM, caPem);
  EXPECT_EQ(SerialHex(o.pki->ServerLeaf()), serial);
}

TEST(OpenPKI, RefusesAHalfAuthority) {
  TempDir dir;
  ASSERT_TRUE(OpenPKI(dir.path(), {}, names()));
  std::filesystem::remove(dir / "certs/ca.key");
  auto r = OpenPKI(dir.path(), {}, names());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ca.key is missing"), std::string::npos) << r.error().message();
  // The certificate that devices may trust is left alone.
  EXPECT_TRUE(std::filesystem::exists(dir / "certs/ca.pem"));
}

TEST(OpenPKI, KeyBitsSetTheAuthorityKey) {
  TempDir dir;
  auto r = OpenPKI(dir.path(), {.keyBits = 3072}, names());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->CA().Key.Bits(), 3072);
  EXPECT_EQ((*r)->ServerCert()->key.Bits(), 3072);
}

TEST(ServerCertNames, EveryNameAndAddressOnce) {
  ServerNames n;
  n.address = " [2001:DB8::5] ";
  n.name = "KELB TAK";  // a display name, not a host name
  n.extraNames = {"Tak.Example.org.", "*.svc.example.org", "tak.example.org", "bad name", "10.0.0.1", ""};
  n.acmeDomain = "public.example.net";
  n.machineAddresses = {"192.168.1.7", "10.0.0.1", "fe80::1"};
  CertNames got = ServerCertNames(n);
  EXPECT_EQ(got.dns, (std::vector<std::string>{"tak.example.org", "*.svc.example.org", "public.example.net",
                                               "localhost"}));
  EXPECT_EQ(got.ips, (std::vector<std::string>{"2001:db8::5", "10.0.0.1", "192.168.1.7", "fe80::1",
                                               "127.0.0.1", "::1"}));
}

TEST(EnsureServer, KeepsAGoodCertificateAndReissuesForEachFault) {
  Opened o;
  const std::string first = SerialHex(o.pki->ServerLeaf());
  auto serial = [&] { return SerialHex(o.pki->ServerLeaf()); };

  // Unchanged names, and a name that can never be in a certificate: kept.
  ServerNames n = names();
  ASSERT_TRUE(o.pki->EnsureServer(n));
  EXPECT_EQ(serial(), first);

  // A new extra name and a new machine address each need a new certificate.
  n.extraNames.push_back("other.example.org");
  ASSERT_TRUE(o.pki->EnsureServer(n));
  EXPECT_NE(serial(), first);
  EXPECT_EQ(SerialHex(*ParseCertPEM(Slurp(o.certs("server.pem")))->begin()), serial());
  std::string second = serial();
  n.machineAddresses = {"172.16.0.9"};
  ASSERT_TRUE(o.pki->EnsureServer(n));
  EXPECT_NE(serial(), second);
  auto ips = o.pki->ServerLeaf().IPAddresses();
  EXPECT_NE(std::find(ips.begin(), ips.end(), "172.16.0.9"), ips.end());

  const CertNames want = ServerCertNames(n);
  auto plant = [&](const Certificate& cert, const PrivateKey& key) {
    ASSERT_TRUE(WriteFileAtomic(o.certs("server.pem"), cert.PEM(), 0644));
    ASSERT_TRUE(WriteFileAtomic(o.certs("server.key"), *KeyPEM(key), 0600));
  };
  const CA& ca = o.pki->CA();
  auto key = *GenerateRSAKey(2048);
  CertTemplate t{
      .commonName = "x", .days = 31, .dnsNames = want.dns, .ipAddresses = want.ips, .serverAuth = true};

  struct Fault {
    const char* what;
    std::function<void()> plant;
    bool reissue;
  } faults[] = {
      {"31 days left is kept", [&] { plant(*IssueCert(t, key, ca.Cert, ca.Key), key); }, false},
      {"30 days left",
       [&] {
         auto t30 = t;
         t30.days = 30;
         plant(*IssueCert(t30, key, ca.Cert, ca.Key), key);
       },
       true},
      {"another authority",
       [&] {
         auto otherKey = *GenerateRSAKey(2048);
         auto other = *IssueCert({.commonName = "other", .days = 90, .isCA = true}, otherKey, {}, otherKey);
         plant(*IssueCert(t, key, other, otherKey), key);
       },
       true},
      {"key does not match", [&] { plant(*IssueCert(t, key, ca.Cert, ca.Key), *GenerateRSAKey(2048)); },
       true},
      {"a name missing",
       [&] {
         auto fewer = t;
         fewer.dnsNames.pop_back();
         plant(*IssueCert(fewer, key, ca.Cert, ca.Key), key);
       },
       true},
      {"unreadable", [&] { Spit(o.certs("server.pem"), "garbage"); }, true},
      {"missing", [&] { std::filesystem::remove(o.certs("server.key")); }, true},
  };
  for (const auto& f : faults) {
    f.plant();
    std::string planted = std::filesystem::exists(o.certs("server.pem"))
                              ? (ParseCertPEM(Slurp(o.certs("server.pem")))
                                     ? SerialHex(ParseCertPEM(Slurp(o.certs("server.pem")))->front())
                                     : "")
                              : "";
    ASSERT_TRUE(o.pki->EnsureServer(n)) << f.what;
    if (f.reissue) {
      EXPECT_NE(serial(), planted) << f.what;
      auto leaf = o.pki->ServerLeaf();
      EXPECT_TRUE(leaf.SignedBy(ca.Cert)) << f.what;
      EXPECT_GT(leaf.NotAfter() - std::chrono::system_clock::now(), 800 * 24h) << f.what;
    } else {
      EXPECT_EQ(serial(), planted) << f.what;
    }
    // Whatever is installed is what the files hold.
    EXPECT_EQ(SerialHex(ParseCertPEM(Slurp(o.certs("server.pem")))->front()), serial()) << f.what;
    EXPECT_TRUE(ParseKeyPEM(Slurp(o.certs("server.key")))->Matches(o.pki->ServerLeaf())) << f.what;
  }
}

TEST(LoadCA, Errors) {
  Opened o;
  const CA& ca = o.pki->CA();
  std::string caKey = Slurp(o.certs("ca.key")), serverPem = Slurp(o.certs("server.pem")),
              serverKey = Slurp(o.certs("server.key"));
  auto ok = LoadCA(ca.CertPEM, caKey);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->Cert == ca.Cert);

  auto notCA = LoadCA(serverPem, serverKey);
  ASSERT_FALSE(notCA);
  EXPECT_EQ(notCA.error().message(), "pki: certificate is not a certificate authority");
  auto mismatch = LoadCA(ca.CertPEM, serverKey);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "pki: private key does not match the certificate");
  EXPECT_TRUE(LoadCA("", caKey).error().Is(ErrNoCertificate));
  EXPECT_TRUE(LoadCA(ca.CertPEM, "").error().Is(ErrNoPrivateKey));
}

TEST(ImportCA, ReplacesTheAuthorityAndDropsWhatTheOldOneIssued) {
  Opened o;
  ASSERT_TRUE(o.pki->SelfTestCert());
  // An authority made elsewhere, with an encrypted key.
  TempDir other;
  std::string key = (other / "ca.key").string(), crt = (other / "ca.pem").string();
  Shell("openssl req -x509 -newkey rsa:2048 -subj /CN=Imported -days 365 -passout pass:pw -keyout " + key +
        " -out " + crt + " -addext basicConstraints=critical,CA:TRUE");
  auto imported = ImportCA(o.dir.path(), Slurp(crt), Slurp(key), "pw");
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->CommonName(), "Imported");
  EXPECT_EQ(Mode(o.certs("ca.key")), 0600u);
  EXPECT_EQ(Mode(o.certs("ca.pem")), 0644u);
  for (auto f : {"server.pem", "server.key", "selftest.pem", "selftest.key"})
    EXPECT_FALSE(std::filesystem::exists(o.certs(f))) << f;

  o.pki.reset();
  o.open();
  EXPECT_TRUE(o.pki->CA().Cert == *imported);
  EXPECT_TRUE(o.pki->ServerLeaf().SignedBy(*imported));

  auto bad = ImportCA(o.dir.path(), Slurp(crt), Slurp(key), "wrong");
  EXPECT_FALSE(bad);
  // A failed import leaves everything as it was.
  EXPECT_TRUE(std::filesystem::exists(o.certs("server.pem")));
}

TEST(SelfTestCert, IssuedOnceAndRenewedWhenDue) {
  Opened o;
  auto a = o.pki->SelfTestCert();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->leaf().CommonName(), "kelb-tak-selftest");
  EXPECT_TRUE(a->leaf().SignedBy(o.pki->CA().Cert));
  EXPECT_EQ(Mode(o.certs("selftest.key")), 0600u);
  auto left = a->leaf().NotAfter() - std::chrono::system_clock::now();
  EXPECT_GT(left, 364 * 24h);
  EXPECT_LE(left, 365 * 24h);
  auto b = o.pki->SelfTestCert();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->leaf() == b->leaf());

  // Seven days left is due, eight is not.
  const CA& ca = o.pki->CA();
  for (int days : {8, 7}) {
    auto key = *GenerateRSAKey(2048);
    auto cert = *IssueCert({.commonName = "kelb-tak-selftest", .days = days, .clientAuth = true}, key,
                           ca.Cert, ca.Key);
    ASSERT_TRUE(WriteFileAtomic(o.certs("selftest.pem"), cert.PEM(), 0644));
    ASSERT_TRUE(WriteFileAtomic(o.certs("selftest.key"), *KeyPEM(key), 0600));
    auto c = o.pki->SelfTestCert();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->leaf() == cert, days == 8) << days;
  }
}

TEST(NewClientP12, IssuesAClientCertificateInAnImportableFile) {
  Opened o;
  auto r = o.pki->NewClientP12("alice", 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cert.CommonName(), "alice");
  EXPECT_TRUE(r->cert.SignedBy(o.pki->CA().Cert));
  auto left = r->cert.NotAfter() - std::chrono::system_clock::now();
  EXPECT_GT(left, 729 * 24h);
  EXPECT_LE(left, 730 * 24h);
  auto p12 = DecodePKCS12(r->p12, "plumfern");
  ASSERT_TRUE(p12) << p12.error().message();
  EXPECT_EQ(p12->Key.Bits(), 2048);
  EXPECT_TRUE(p12->Cert == r->cert);
  ASSERT_EQ(p12->Certs.size(), 2u);
  EXPECT_TRUE(p12->Certs[1] == o.pki->CA().Cert);

  TempDir dir;
  Spit(dir / "c.pem", r->cert.PEM());
  std::string text = Shell("openssl x509 -noout -ext extendedKeyUsage -in " + (dir / "c.pem").string());
  EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos) << text;
  EXPECT_EQ(text.find("Server"), std::string::npos) << text;
  // A device certificate is no server certificate: no device can pose as
  // this server to a client that trusts the CA.
  const std::string verify = "openssl verify -CAfile " + o.certs("ca.pem").string() + " -purpose ";
  EXPECT_NE(Shell(verify + "sslclient " + (dir / "c.pem").string()).find(": OK"), std::string::npos);
  text = Shell(verify + "sslserver " + (dir / "c.pem").string());
  EXPECT_EQ(text.find(": OK"), std::string::npos) << text;
  EXPECT_NE(text.find("unsuitable certificate purpose"), std::string::npos) << text;

  auto short10 = o.pki->NewClientP12("link-hq", 10);
  ASSERT_TRUE(short10);
  EXPECT_LE(short10->cert.NotAfter() - std::chrono::system_clock::now(), 10 * 24h);

  // The password comes from the options in force.
  Options opts = o.pki->GetOptions();
  opts.password = "changed";
  o.pki->SetOptions(opts);
  auto third = o.pki->NewClientP12("bob", 0);
  ASSERT_TRUE(third);
  EXPECT_TRUE(DecodePKCS12(third->p12, "changed"));
  EXPECT_FALSE(o.pki->NewClientP12("", 0));
}

TEST(TrustStore, OnlyTheAuthorityMadeOnceAndRebuiltWhenThePasswordChanges) {
  Opened o;
  auto a = o.pki->TrustStore();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(Mode(o.certs("truststore.p12")), 0600u);
  EXPECT_EQ(Slurp(o.certs("truststore.p12")), *a);
  auto p12 = DecodePKCS12(*a, "plumfern");
  ASSERT_TRUE(p12);
  ASSERT_EQ(p12->Certs.size(), 1u);
  EXPECT_TRUE(p12->Certs[0] == o.pki->CA().Cert);
  EXPECT_EQ(*o.pki->TrustStore(), *a);

  // A new start reuses the file (PKCS#12 encryption is salted: new bytes would differ).
  o.pki.reset();
  o.open();
  EXPECT_EQ(*o.pki->TrustStore(), *a);

  Options opts = o.pki->GetOptions();
  opts.password = "another";
  o.pki->SetOptions(opts);
  auto b = o.pki->TrustStore();
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  EXPECT_TRUE(DecodePKCS12(*b, "another"));
  EXPECT_EQ(Slurp(o.certs("truststore.p12")), *b);
}

TEST(TrustStore, JavaKeystoresListTheAuthority) {
  if (Shell("command -v keytool").empty()) GTEST_FAIL() << "no keytool on this machine";
  Opened o;
  ASSERT_TRUE(o.pki->TrustStore());
  std::string out = Shell("keytool -list -storetype PKCS12 -storepass plumfern -keystore " +
                          o.certs("truststore.p12").string());
  EXPECT_NE(out.find("kelb-tak-ca"), std::string::npos) << out;
  EXPECT_NE(out.find("trustedCertEntry"), std::string::npos) << out;
  EXPECT_NE(out.find("1 entry"), std::string::npos) << out;
}

TEST(ClientPool, TheAuthorityAndAnOutsideChain) {
  Opened o;
  ASSERT_EQ(o.pki->ClientPool().size(), 1u);
  auto otherKey = *GenerateRSAKey(2048);
  auto other = *IssueCert({.commonName = "outside", .days = 90, .isCA = true}, otherKey, {}, otherKey);
  o.pki->SetExternal({.mode = "certsrv", .chainPem = other.PEM()});
  auto pool = o.pki->ClientPool();
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_TRUE(pool[1] == other);
  EXPECT_TRUE(o.pki->External());
  o.pki->SetExternal({.mode = "", .chainPem = other.PEM()});
  EXPECT_EQ(o.pki->ClientPool().size(), 1u);
  EXPECT_FALSE(o.pki->External());
}

}  // namespace
}  // namespace kelb::pki
