// The public certificate of the enrollment port, chosen by server name, and
// the trust the dashboard reports; the revocation report route.
#include "server/certs/public_cert.hpp"
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

// Prepares a second CA and a certificate for tak.test next to the running server, then lets tests
// put that pair into the configuration. shown() asks a port which certificate it presents for a
// given name. The files must exist before usePublic names them, except where a test wants them
// missing or wrong.
class Public : public CertServer {
 protected:
  void SetUp() override {
    CertServer::SetUp();
    // A second CA, as a public one would be, and a certificate for tak.test.
    auto ca = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("pub-ca.key"), "-out",
                       path("pub-ca.pem"), "-subj", "/O=Public Trust Inc/CN=Public Root", "-days", "30"});
    ASSERT_EQ(ca.status, 0) << ca.err;
    ASSERT_EQ(openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("tak.key"), "-out",
                       path("tak.csr"), "-subj", "/CN=tak.test"})
                  .status,
              0);
    // The name is set as a subject alternative name, where curl looks for it when it checks the
    // host.
    writeFile(path("san.ext"), "subjectAltName=DNS:tak.test\nextendedKeyUsage=serverAuth\n");
    auto signedCert = openssl({"x509", "-req", "-in", path("tak.csr"), "-CA", path("pub-ca.pem"), "-CAkey",
                               path("pub-ca.key"), "-set_serial", "7", "-days", "20", "-extfile",
                               path("san.ext"), "-out", path("tak.pem")});
    ASSERT_EQ(signedCert.status, 0) << signedCert.err;
  }
  // Succeeds for unusable files too: the update is accepted and the server keeps its own
  // certificate, which the tests of broken files rely on.
  void usePublic(const std::string& cert, const std::string& key) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) -> Status {
      c.certificates.publicCertFile = cert;
      c.certificates.publicKeyFile = key;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // The subject of the certificate a port shows for a server name.
  std::string shown(int port, const std::string& serverName) {
    std::vector<std::string> args{"s_client", "-connect", fmt::format("127.0.0.1:{}", port)};
    if (serverName.empty()) {
      // Stops openssl from sending any server name.
      args.push_back("-noservername");
    } else {
      args.insert(args.end(), {"-servername", serverName});
    }
    auto r = openssl(args);
    std::string all = r.out + r.err;
    // Searches all the output for the subject; "own" is the answer whenever tak.test is not found.
    return all.find("CN = tak.test") != std::string::npos ? "tak.test" : "own";
  }
};

TEST_F(Public, TheEnrollmentPortShowsThePublicCertificateForItsNameOnly) {
  EXPECT_EQ(srv_->EnrollTrust(), std::make_pair(false, std::string()));
  usePublic(path("tak.pem"), path("tak.key"));
  EXPECT_EQ(shown(enroll_, "tak.test"), "tak.test");
  // Server names match without regard to case.
  EXPECT_EQ(shown(enroll_, "TAK.test"), "tak.test");
  EXPECT_EQ(shown(enroll_, ""), "own");
  EXPECT_EQ(shown(enroll_, "other.test"), "own");
  // The public certificate belongs to the enrollment port alone; the other TLS ports keep the own
  // one even for the matching name.
  EXPECT_EQ(shown(https_, "tak.test"), "own");
  EXPECT_EQ(shown(tls_, "tak.test"), "own");
  // The reported name is the organization of the issuing CA, not its common name "Public Root".
  EXPECT_EQ(srv_->EnrollTrust(), std::make_pair(true, std::string("Public Trust Inc")));
  // A client trusting only the public CA enrolls by name.
  auto req = makeCSR("dev");
  // --resolve points tak.test at loopback without DNS, so curl sends and checks the real name. The
  // fixture's tls() is of no use here because it trusts the server's own CA.
  auto res = curl({"--cacert", path("pub-ca.pem"), "--resolve", fmt::format("tak.test:{}:127.0.0.1", enroll_),
                   "-u", "alice:alice-pass-1", "--data-binary", "@" + req.csr,
                   fmt::format("https://tak.test:{}/Marti/api/tls/signClient/v2", enroll_)});
  EXPECT_EQ(res.status, 200) << res.body;

  // Files that cannot serve leave the own certificate, with a warn line.
  struct Case {
    // In turn: a certificate file that does not exist, a key where the certificate should be, and
    // a valid certificate with another certificate's key.
    std::string cert, key;
  } broken[] = {{path("missing.pem"), path("tak.key")},
                {path("tak.key"), path("tak.key")},
                {path("tak.pem"), path("pub-ca.key")}};
  for (const auto& b : broken) {
    usePublic(b.cert, b.key);
    EXPECT_EQ(shown(enroll_, "tak.test"), "own") << b.cert << " " << b.key;
    EXPECT_EQ(srv_->EnrollTrust().first, false);
  }
  EXPECT_NE(readFile(fs::path(root_) / "logs" / "kelb-tak.log").find("could not load the public certificate"),
            std::string::npos);
}

TEST_F(Public, ABrokenFileNeverStopsTheStart) {
  usePublic(path("missing.pem"), path("missing.key"));
  // The old server is stopped and destroyed first, since the new one uses the same directory and
  // ports. It reads the broken paths from the saved configuration, and TearDown later stops it
  // through srv_.
  srv_->Stop();
  srv_.reset();
  auto s = Server::New(root_);
  ASSERT_TRUE(s) << s.error().message();
  srv_ = std::move(*s);
  auto st = srv_->Start();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(shown(enroll_, "tak.test"), "own");
}

TEST_F(Public, NamesCoveredByACertificate) {
  auto cert = pki::ParseCertPEM(readFile(path("tak.pem")));
  ASSERT_TRUE(cert);
  EXPECT_TRUE(CoversName(cert->front(), "tak.test"));
  // A trailing dot only marks the name as fully qualified, so it still matches. A subdomain, an
  // address and an empty name do not.
  EXPECT_TRUE(CoversName(cert->front(), "tak.test."));
  EXPECT_FALSE(CoversName(cert->front(), "a.tak.test"));
  EXPECT_FALSE(CoversName(cert->front(), "127.0.0.1"));
  EXPECT_FALSE(CoversName(cert->front(), ""));
}

TEST_F(Public, RevocationReportForAdministrators) {
  auto res = tls(https_, "/api/certs/revocation", {"-u", admin_ + ":admin-pass-1"});
  EXPECT_EQ(res.status, 200);
  auto v = parseJSON(res.body);
  ASSERT_TRUE(v.is_object()) << res.body;
  // The fixture configures no revocation files, so the list is present but empty.
  EXPECT_TRUE(v.as_object().at("crlFiles").as_array().empty());
  EXPECT_FALSE(v.as_object().at("ocsp").as_bool());
  EXPECT_TRUE(v.as_object().at("crls").is_array());
  // alice's password is right, so she is known but not an administrator: 403, not 401.
  EXPECT_EQ(tls(https_, "/api/certs/revocation", {"-u", "alice:alice-pass-1"}).status, 403);
}

}  // namespace
}  // namespace kelb::server::test
