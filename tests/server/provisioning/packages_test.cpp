// Connection and enrollment packages built by a real server on a temporary
// data directory (its directory and PKI), checked with unzip, Python's
// zipfile, xmllint, openssl and keytool.
#include "server/provisioning/packages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/provisioning/support.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::testing {
namespace {

namespace fs = std::filesystem;

// Builds a new server for each test on an empty folder. Tests use either its own Provisioning
// through prov() or a separate one from withConfig that shares the server's directory and PKI, so
// certificates issued by either can be looked up in the same accounts.
class PackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / fmt::format("kelb-packages-{}", ::getpid());
    // The process id keeps parallel runs apart, but the tests of one process share the path, so
    // leftovers go before anything is written.
    fs::remove_all(root_);
    data_ = root_ / "data";
    fs::create_directories(data_);
    // A port of 0 turns that service off. The host, the TCP and TLS ports and the 30 days return
    // in the expected preferences and in the certificate's lifetime.
    std::ofstream(data_ / "config.json") << R"({"address": "tak.example.org", "mesh": {"enabled": false},
      "certificates": {"clientDays": 30},
      "ports": {"tcp": 8087, "tcpAlt": 8088, "tls": 8089, "udp": 0, "http": 0, "https": 8443, "enroll": 0,
                "websocket": 0, "api": 0}})";
    auto s = Server::New(data_.string());
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    addUser("alice", "Alpha", "Cyan", "Team Lead");
    addUser("bob", "Bravo", "", "RTO");
    // Names inside the archives carry the first six characters of the node id, which is not fixed
    // here and has to be asked from the server.
    N_ = srv_->Config()->nodeId.substr(0, 6);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    // The server goes before its data directory is removed.
    srv_.reset();
    fs::remove_all(root_);
  }
  void addUser(const std::string& name, std::string callsign, std::string team, std::string role) {
    // Callsign, team and role are not parameters of the call; they are filled in on the record by
    // the callback. bob has an empty team, which the TCP test relies on.
    auto u = srv_->Directory().AddUserWith(name, "correct horse battery", false, {}, [&](User& rec) {
      rec.callsign = callsign;
      rec.team = team;
      rec.teamRole = role;
    });
    ASSERT_TRUE(u) << u.error().message();
  }
  void config(const std::function<void(Config&)>& fn) {
    // Goes through the server's own update, so this suits changes the server accepts; withConfig
    // is for the others.
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      fn(c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  Provisioning& prov() { return srv_->Provisioning(); }
  // A Provisioning over the server's directory and PKI with a configuration
  // the server itself would refuse to save.
  // An outside directory may stand in for the server's (user); it then
  // keeps no certificate records.
  std::unique_ptr<Provisioning> withConfig(Config c, ProvisioningDeps extra = {},
                                           std::function<std::optional<User>(std::string_view)> user = {}) {
    // The copy is held by the config callback and lives as long as the Provisioning. Later changes
    // to the server's configuration do not reach it.
    auto cfg = std::make_shared<const Config>(std::move(c));
    // The caller's dependencies are taken over first, so a replaced buildZip survives, while those
    // assigned below win over whatever the caller had set.
    ProvisioningDeps d = std::move(extra);
    d.config = [cfg] { return cfg; };
    // The callbacks keep this plain pointer, so the returned object must not be used after srv_ is
    // gone.
    Server* s = srv_.get();
    if (user) {
      d.user = std::move(user);
      d.recordCert = [](std::string_view, const CertRecord&) { return Ok(); };
    } else {
      d.user = [s](std::string_view n) { return s->Directory().User(n); };
      d.recordCert = [s](std::string_view u, const CertRecord& r) { return s->Directory().RecordCert(u, r); };
    }
    d.revokeCert = [s](std::string_view serial) { return s->Directory().RevokeCert(serial); };
    d.trustStore = [s] { return s->PKI()->TrustStore(); };
    d.newClientP12 = [s](std::string_view cn, int days) { return s->PKI()->NewClientP12(cn, days); };
    return std::make_unique<Provisioning>(std::move(d));
  }
  // openssl fails on a wrong password, so the call alone already checks that the file opens.
  // Without keys the output holds the names and certificates. Each call overwrites the same x.p12.
  std::string pkcs12Info(const std::string& p12, const std::string& password, const std::string& extra = "") {
    std::string f = saveFile(root_ / "x.p12", p12);
    auto r = runCommand("openssl pkcs12 -in " + shellQuote(f) + " -passin " + shellQuote("pass:" + password) +
                        " -nokeys " + extra + " 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out;
    return r.out;
  }
  // Opens the file as a Java client would, which is stricter about what counts as an entry than
  // openssl is.
  std::string keytool(const std::string& p12, const std::string& password) {
    std::string f = saveFile(root_ / "k.p12", p12);
    auto r = runCommand("keytool -list -storetype PKCS12 -keystore " + shellQuote(f) + " -storepass " +
                        shellQuote(password) + " 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out;
    return r.out;
  }
  // The account must exist, since the lookup is used without a check.
  size_t certCount(const std::string& user) { return srv_->Directory().User(user)->certs.size(); }

  fs::path root_, data_;
  std::unique_ptr<Server> srv_;
  std::string N_;
};

// Takes 36 characters, the length of a UUID in text form: 32 hex digits and 4 hyphens. Without the
// parameter the result is empty, which the caller's size check catches.
std::string manifestUID(const std::string& manifest) {
  const std::string at = "<Parameter name=\"uid\" value=\"";
  auto i = manifest.find(at);
  return i == std::string::npos ? "" : manifest.substr(i + at.size(), 36);
}

TEST_F(PackagesTest, TCPPackageForAUserByteForByte) {
  auto pkg = prov().BuildPackage("tcp", "alice", "");
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->fileName, "KELB-TAK-alice-tcp.zip");
  const std::string pref = "certs/kelb-tak-" + N_ + ".pref";
  // The manifest is the first entry and the preferences the second, an order that later tests
  // index into.
  EXPECT_EQ(checkedEntries(root_, pkg->data), (std::vector<std::string>{"MANIFEST/manifest.xml", pref}));

  std::string p = entry(pkg->data, pref);
  // Compares the whole text, so the order of the entries and the line breaks count too.
  EXPECT_EQ(
      p,
      "<?xml version='1.0' encoding='ASCII' standalone='yes'?>\n<preferences>\n"
      "<preference version=\"1\" name=\"cot_streams\">\n"
      "<entry key=\"count\" class=\"class java.lang.Integer\">1</entry>\n"
      "<entry key=\"description0\" class=\"class java.lang.String\">KELB TAK</entry>\n"
      "<entry key=\"enabled0\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"connectString0\" class=\"class java.lang.String\">tak.example.org:8087:tcp</entry>\n"
      "</preference>\n"
      "<preference version=\"1\" name=\"com.atakmap.app_preferences\">\n"
      "<entry key=\"displayServerConnectionWidget\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"locationCallsign\" class=\"class java.lang.String\">Alpha</entry>\n"
      "<entry key=\"locationTeam\" class=\"class java.lang.String\">Cyan</entry>\n"
      "<entry key=\"atakRoleType\" class=\"class java.lang.String\">Team Lead</entry>\n"
      "</preference>\n</preferences>\n");
  expectWellFormedASCII(root_, p);

  std::string m = entry(pkg->data, "MANIFEST/manifest.xml");
  std::string uid = manifestUID(m);
  ASSERT_EQ(uid.size(), 36u);
  // In a UUID the character at index 14 is the version, 4 for a random one, and the one at index
  // 19 is the variant, which is 8, 9, a or b.
  EXPECT_EQ(uid[14], '4');
  EXPECT_NE(std::string("89ab").find(uid[19]), std::string::npos);
  EXPECT_EQ(
      m, "<MissionPackageManifest version=\"2\"><Configuration><Parameter name=\"uid\" value=\"" + uid +
             "\"/><Parameter name=\"name\" value=\"KELB TAK - alice\"/><Parameter name=\"onReceiveDelete\" "
             "value=\"true\"/></Configuration><Contents><Content ignore=\"false\" zipEntry=\"" +
             pref + "\"/></Contents></MissionPackageManifest>");
  expectWellFormedASCII(root_, m);
  auto again = prov().BuildPackage("tcp", "alice", "");
  ASSERT_TRUE(again);
  EXPECT_NE(manifestUID(entry(again->data, "MANIFEST/manifest.xml")), uid) << "a fresh uid each build";

  // A user with an empty team gets no locationTeam; the second TCP port
  // stands in when the first is off; a given host wins over the address.
  config([](Config& c) { c.ports.tcp = 0; });
  auto bob = prov().BuildPackage("tcp", "bob", "10.1.2.3");
  ASSERT_TRUE(bob) << bob.error().message();
  std::string bp = entry(bob->data, pref);
  EXPECT_NE(bp.find(">10.1.2.3:8088:tcp<"), std::string::npos) << bp;
  EXPECT_NE(bp.find("locationCallsign"), std::string::npos);
  EXPECT_EQ(bp.find("locationTeam"), std::string::npos);
  EXPECT_NE(bp.find("\"atakRoleType\" class=\"class java.lang.String\">RTO<"), std::string::npos);
}

TEST_F(PackagesTest, EnrollPackagesWithAndWithoutAUser) {
  auto pkg = prov().BuildPackage("enroll", "", "");
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->fileName, "KELB-TAK-enroll.zip");
  const std::string pref = "certs/kelb-tak-" + N_ + ".pref";
  const std::string trust = "certs/truststore-kelb-tak-" + N_ + ".p12";
  EXPECT_EQ(checkedEntries(root_, pkg->data),
            (std::vector<std::string>{"MANIFEST/manifest.xml", pref, trust}));
  std::string p = entry(pkg->data, pref);
  // The preferences say cert/ while the archive entry lies in certs/. The two differ by that one
  // letter, so they are separate strings and must not be merged.
  const std::string caLoc = "cert/truststore-kelb-tak-" + N_ + ".p12";
  // Ends before the closing tag, because both packages share this part: without a user the section
  // closes right after it, with one username0 follows first.
  const std::string streams =
      "<preference version=\"1\" name=\"cot_streams\">\n"
      "<entry key=\"count\" class=\"class java.lang.Integer\">1</entry>\n"
      "<entry key=\"description0\" class=\"class java.lang.String\">KELB TAK</entry>\n"
      "<entry key=\"enabled0\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"connectString0\" class=\"class java.lang.String\">tak.example.org:8089:ssl</entry>\n"
      "<entry key=\"caLocation0\" class=\"class java.lang.String\">" +
      caLoc +
      "</entry>\n"
      "<entry key=\"caPassword0\" class=\"class java.lang.String\">plumfern</entry>\n"
      "<entry key=\"enrollForCertificateWithTrust0\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"useAuth0\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"cacheCreds0\" class=\"class java.lang.String\">Cache credentials</entry>\n";
  EXPECT_NE(p.find(streams + "</preference>\n"), std::string::npos) << p;
  // The application section repeats the truststore's place and password without the index 0. Since
  // the section closes right after them, it also shows that no callsign, team or role is written
  // without a user.
  EXPECT_NE(
      p.find("<entry key=\"displayServerConnectionWidget\" class=\"class java.lang.Boolean\">true</entry>\n"
             "<entry key=\"caLocation\" class=\"class java.lang.String\">" +
             caLoc +
             "</entry>\n<entry key=\"caPassword\" class=\"class java.lang.String\">plumfern</entry>\n"
             "</preference>\n</preferences>\n"),
      std::string::npos)
      << p;
  EXPECT_NE(entry(pkg->data, "MANIFEST/manifest.xml").find("<Parameter name=\"name\" value=\"KELB TAK\"/>"),
            std::string::npos);

  // The truststore as OpenSSL and a Java client open it.
  std::string ts = entry(pkg->data, trust);
  EXPECT_NE(pkcs12Info(ts, "plumfern").find("friendlyName: kelb-tak-ca"), std::string::npos);
  // Java lists a certificate that has no key in such a file only when it carries Java's own trust
  // attribute, so this checks more than openssl's reading does.
  std::string kt = keytool(ts, "plumfern");
  EXPECT_NE(kt.find("Your keystore contains 1 entry"), std::string::npos) << kt;
  EXPECT_NE(kt.find("trustedCertEntry"), std::string::npos) << kt;

  // A user name, which need not be an account, adds username0.
  auto named = prov().BuildPackage("enroll", "carol", "");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->fileName, "KELB-TAK-carol-enroll.zip");
  EXPECT_NE(entry(named->data, pref)
                .find(streams + "<entry key=\"username0\" class=\"class java.lang.String\">carol"
                                "</entry>\n</preference>\n"),
            std::string::npos);
  EXPECT_NE(entry(named->data, "MANIFEST/manifest.xml").find("value=\"KELB TAK - carol\""),
            std::string::npos);
  EXPECT_EQ(certCount("alice"), 0u) << "enrollment issues nothing";
}

TEST_F(PackagesTest, CertPackageIssuesARecordedCertificateThatChainsToTheCA) {
  auto pkg = prov().BuildPackage("cert", "alice", "");
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->fileName, "KELB-TAK-alice.zip");
  const std::string pref = "certs/kelb-tak-" + N_ + ".pref";
  const std::string trust = "certs/truststore-kelb-tak-" + N_ + ".p12";
  const std::string client = "certs/alice-" + N_ + ".p12";
  EXPECT_EQ(checkedEntries(root_, pkg->data),
            (std::vector<std::string>{"MANIFEST/manifest.xml", pref, trust, client}));
  std::string p = entry(pkg->data, pref);
  expectWellFormedASCII(root_, p);
  // The first text runs to the end of the stream section, so no enrollment or login entries may
  // follow the client password. The second shows the same values again in the application section,
  // directly before the callsign.
  for (std::string want : {
           "<entry key=\"caLocation0\" class=\"class java.lang.String\">cert/truststore-kelb-tak-" + N_ +
               ".p12</entry>\n<entry key=\"caPassword0\" class=\"class java.lang.String\">plumfern</entry>\n"
               "<entry key=\"certificateLocation0\" class=\"class java.lang.String\">cert/alice-" +
               N_ +
               ".p12</entry>\n<entry key=\"clientPassword0\" class=\"class "
               "java.lang.String\">plumfern</entry>\n"
               "</preference>\n",
           "<entry key=\"certificateLocation\" class=\"class java.lang.String\">cert/alice-" + N_ +
               ".p12</entry>\n<entry key=\"clientPassword\" class=\"class "
               "java.lang.String\">plumfern</entry>\n"
               "<entry key=\"locationCallsign\" class=\"class java.lang.String\">Alpha</entry>\n",
       }) {
    EXPECT_NE(p.find(want), std::string::npos) << want << "\nin\n" << p;
  }
  std::string m = entry(pkg->data, "MANIFEST/manifest.xml");
  EXPECT_NE(
      m.find("<Content ignore=\"false\" zipEntry=\"" + pref + "\"/><Content ignore=\"false\" zipEntry=\"" +
             trust + "\"/><Content ignore=\"false\" zipEntry=\"" + client + "\"/></Contents>"),
      std::string::npos)
      << m;

  std::string p12 = entry(pkg->data, client);
  EXPECT_NE(keytool(p12, "plumfern").find("PrivateKeyEntry"), std::string::npos);
  // With -clcerts the CA certificates are left out, so the saved file holds alice's own. The
  // attribute lines that openssl prints around it do not disturb the commands below, which look
  // for the PEM block.
  std::string pem = pkcs12Info(p12, "plumfern", "-clcerts");
  std::string certFile = saveFile(root_ / "alice.pem", pem);
  auto subject = runCommand("openssl x509 -noout -subject -in " + shellQuote(certFile) + " 2>&1");
  EXPECT_NE(subject.out.find("CN = alice"), std::string::npos) << subject.out;
  // Exit code 0 means the certificate chains to the CA file in the server's data directory, not
  // just to the copy inside the package.
  auto verify = runCommand("openssl verify -CAfile " + shellQuote((data_ / "certs" / "ca.pem").string()) +
                           " " + shellQuote(certFile) + " 2>&1");
  EXPECT_EQ(verify.rc, 0) << verify.out;

  auto certs = srv_->Directory().User("alice")->certs;
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].source, "package");
  EXPECT_EQ(certs[0].clientUid, "");
  EXPECT_FALSE(certs[0].revoked);
  // The time left is cut to whole hours, so 30 days less a few seconds count as 719 hours or 29.96
  // days. The tolerance of 1.01 leaves about a day.
  auto days = std::chrono::duration_cast<std::chrono::hours>(certs[0].expires - cot::Now()).count() / 24.0;
  EXPECT_NEAR(days, 30, 1.01) << "certificates.clientDays";
}

TEST_F(PackagesTest, CertPackageForANameThatIsNoFileName) {
  // The directory here refuses such names; an outside directory may not.
  auto p = withConfig(*srv_->Config(), {}, [](std::string_view name) -> std::optional<User> {
    if (name != "a/b") return std::nullopt;
    User u;
    u.name = "a/b";
    return u;
  });
  // In file names the slash becomes "_", both for the package and for the client file inside. The
  // manifest and the certificate's subject keep the real name "a/b".
  auto ab = p->BuildPackage("cert", "a/b", "");
  ASSERT_TRUE(ab) << ab.error().message();
  EXPECT_EQ(ab->fileName, "KELB-TAK-a_b.zip");
  // The client certificate is the last entry of such a package.
  EXPECT_EQ(checkedEntries(root_, ab->data).back(), "certs/a_b-" + N_ + ".p12");
  EXPECT_NE(entry(ab->data, "MANIFEST/manifest.xml").find("value=\"KELB TAK - a/b\""), std::string::npos);
  std::string abPem = pkcs12Info(entry(ab->data, "certs/a_b-" + N_ + ".p12"), "plumfern", "-clcerts");
  EXPECT_NE(runCommand("openssl x509 -noout -subject -in " + shellQuote(saveFile(root_ / "ab.pem", abPem)))
                .out.find("CN = a/b"),
            std::string::npos);
}

TEST_F(PackagesTest, RefusalsIssueNothing) {
  struct Case {
    std::string kind, user, host, error;
  };
  // The kind must match exactly, without trimming or change of case, and a line break in it
  // appears escaped in the message. The host rows show that commas, blanks and line breaks are
  // refused, which would otherwise end up in the connect string.
  const std::vector<Case> cases{
      {"TCP", "alice", "", "unknown package type \"TCP\""},
      {"x", "", "", "unknown package type \"x\""},
      {"", "", "", "unknown package type \"\""},
      {" tcp", "", "", "unknown package type \" tcp\""},
      {"cert\n", "alice", "", "unknown package type \"cert\\n\""},
      {"cert", "", "", "a user name is required"},
      {"cert", "nobody", "", "no such user"},
      {"cert", "alice", "tak.example.org,1,SSL", "host must be a host name or an IP address"},
      {"tcp", "", "two words", "host must be a host name or an IP address"},
      {"enroll", "", "a\r\nb", "host must be a host name or an IP address"},
  };
  for (const auto& c : cases) {
    auto r = prov().BuildPackage(c.kind, c.user, c.host);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().message(), c.error) << c.kind << "/" << c.user << "/" << c.host;
  }
  // Both ports have to go, because the second one stands in for the first.
  config([](Config& c) {
    c.ports.tcp = 0;
    c.ports.tcpAlt = 0;
  });
  EXPECT_EQ(prov().BuildPackage("tcp", "alice", "").error().message(),
            "plain TCP is turned off on this server");
  config([](Config& c) { c.ports.tls = 0; });
  // "cert" without a user gives the TLS message here and not the one about the missing name, so
  // the port is checked before the user.
  for (const char* kind : {"cert", "enroll"}) {
    for (const char* user : {"", "alice"}) {
      auto r = prov().BuildPackage(kind, user, "");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "TLS streaming is turned off on this server") << kind << user;
    }
  }
  // Several of these attempts were "cert" packages for a real user, so a count of zero shows that
  // the checks run before anything is issued.
  EXPECT_EQ(certCount("alice"), 0u);

  // No host given and no address configured: no package no client could use.
  Config c = *srv_->Config();
  // The copied configuration still has TLS turned off from above. Without this line the refusal
  // would come from the port and not from the missing host.
  c.ports.tls = 8089;
  c.address.clear();
  auto p = withConfig(c);
  auto r = p->BuildPackage("cert", "alice", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoPackageHost));
  EXPECT_EQ(certCount("alice"), 0u);
  // The same configuration works once a host is given, so the refusal was about the host alone,
  // and this is the one certificate counted.
  EXPECT_TRUE(p->BuildPackage("cert", "alice", "192.0.2.1"));
  EXPECT_EQ(certCount("alice"), 1u);
}

TEST_F(PackagesTest, AFailedBuildRevokesTheCertificateItIssued) {
  ProvisioningDeps extra;
  // Fails the last stage of the build. By then the certificate has been issued and recorded, as
  // the single record below shows.
  extra.buildZip = [](std::span<const zipEntry>) -> Result<std::string> {
    return Fail("zip: no space left");
  };
  auto p = withConfig(*srv_->Config(), std::move(extra));
  auto r = p->BuildPackage("cert", "alice", "");
  ASSERT_FALSE(r);
  // The caller gets the original error, not one about the clean-up.
  EXPECT_EQ(r.error().message(), "zip: no space left");
  auto certs = srv_->Directory().User("alice")->certs;
  ASSERT_EQ(certs.size(), 1u) << "the record stays";
  EXPECT_TRUE(certs[0].revoked);
  // The flag on the record and the lookup by serial are separate answers, and both have to say
  // revoked.
  EXPECT_TRUE(srv_->Directory().IsRevoked(certs[0].serial));
}

TEST_F(PackagesTest, OddNamesPasswordsAndTags) {
  // User names that tcp and enroll accept without an account.
  const std::vector<std::string> users{"../../etc/passwd",
                                       "a\\b:c",
                                       std::string("nul\0mid", 7),
                                       "ctl\x01\x1f\x7f",
                                       std::string(10240, 'x'),
                                       "\xff\xfe bad",
                                       "cut \xE2\x82",
                                       std::string(3000, '\x80'),
                                       "caf\xC3\xA9 " + std::string(400, 'e')};
  // The names hold climbs, separators, control characters, more than 10000 bytes, and broken
  // UTF-8: "cut" ends after two bytes of a three-byte character. The one with a NUL states its
  // length of 7, as it would otherwise end at the NUL.
  for (const auto& u : users) {
    for (const char* kind : {"tcp", "enroll"}) {
      auto pkg = prov().BuildPackage(kind, u, "");
      ASSERT_TRUE(pkg) << pkg.error().message();
      // The expected name uses safeFileName itself, so this checks how the parts are joined; the
      // lines after it check what the cleaning must guarantee.
      EXPECT_EQ(pkg->fileName,
                "KELB-TAK-" + safeFileName(u) + (kind == std::string("tcp") ? "-tcp" : "-enroll") + ".zip");
      EXPECT_EQ(pkg->fileName.find('/'), std::string::npos);
      // Shortening a long valid name must not cut through a character. For a name that was broken
      // from the start nothing is promised.
      if (utf8::Valid(u)) {
        EXPECT_TRUE(utf8::Valid(pkg->fileName));
      }
      // The user name reaches the archive's texts in enroll packages.
      if (kind == std::string("tcp")) continue;
      auto names = checkedEntries(root_, pkg->data);
      for (const auto& n : names) {
        EXPECT_FALSE(n.starts_with("/") || n.find("..") != std::string::npos) << n;
        // 255 bytes is the usual limit for one file name on common file systems.
        EXPECT_LE(n.size(), 255u);
      }
      // The manifest comes first in the archive, so names[1] is the preferences file.
      expectWellFormedASCII(root_, {entry(pkg->data, "MANIFEST/manifest.xml"), entry(pkg->data, names[1])});
    }
  }

  // A certificate password with markup and a letter beyond ASCII: escaped
  // in the preferences, and the files open with the configured text.
  const std::string pw = "p<&\"w\xC3\xA9";
  config([&](Config& c) { c.certificates.password = pw; });
  auto pkg = prov().BuildPackage("cert", "alice", "");
  ASSERT_TRUE(pkg) << pkg.error().message();
  std::string p = entry(pkg->data, "certs/kelb-tak-" + N_ + ".pref");
  // The bytes C3 A9 are code point 233. The file declares itself ASCII, so the letter has to be
  // written as &#233;.
  EXPECT_NE(p.find(">p&lt;&amp;&quot;w&#233;</entry>"), std::string::npos) << p;
  expectWellFormedASCII(root_, p);
  // Opening with the raw text shows that the escaping is for the preferences alone. The helper
  // checks the exit code, so its output is not needed.
  pkcs12Info(entry(pkg->data, "certs/truststore-kelb-tak-" + N_ + ".p12"), pw);
  pkcs12Info(entry(pkg->data, "certs/alice-" + N_ + ".p12"), pw, "-clcerts");

  // A one-character node id, a name of blanks, a name of 300 bytes.
  Config c = *srv_->Config();
  // Shorter than six characters, so the id is used whole.
  c.nodeId = "7";
  // Each blank becomes a hyphen. With the hyphens around it, "truststore-" + "---" + "-7" has five
  // in a row, and the package name starts with 3 + 1 = 4. The preferences file keeps kelb-tak even
  // so.
  c.name = "   ";
  auto blank = withConfig(c)->BuildPackage("enroll", "", "");
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(checkedEntries(root_, blank->data),
            (std::vector<std::string>{"MANIFEST/manifest.xml", "certs/kelb-tak-7.pref",
                                      "certs/truststore-----7.p12"}));
  EXPECT_EQ(blank->fileName, "----enroll.zip");
  // An empty name leaves nothing to clean, so "file" takes its place.
  c.name = "";
  EXPECT_EQ(withConfig(c)->BuildPackage("enroll", "", "")->fileName, "file-enroll.zip");
  // 150 + 2 + 148 = 300 bytes, with a two-byte letter in the middle.
  c.name = std::string(150, 'N') + "\xC3\x84" + std::string(148, 'n');
  auto longName = withConfig(c)->BuildPackage("cert", "alice", "");
  ASSERT_TRUE(longName);
  for (const auto& n : checkedEntries(root_, longName->data)) EXPECT_LE(n.size(), 255u) << n;
  // The tag is in lower case, the letter beyond ASCII included, and is cut to 150 + 2 + 48 = 200
  // bytes. That leaves room within 255 for the prefix, the node id and the extension.
  EXPECT_EQ(serverFileTag(c), std::string(150, 'n') + "\xC3\xA4" + std::string(48, 'n'));
}

}  // namespace
}  // namespace kelb::server::testing
