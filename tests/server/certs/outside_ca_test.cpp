// Device certificates signed by an outside CA: a signing command and a
// stand-in of AD CS web enrollment, switched through the configuration.
#include "fixture.hpp"
#include "pki/pkcs12.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

using kelb::testing::TakClient;

// A CA of its own made with openssl, and signing scripts around it.
struct OutsideCA {
  std::string dir, cert, key;
  explicit OutsideCA(const std::string& d) : dir(d), cert(d + "/outside-ca.pem"), key(d + "/outside-ca.key") {
    // A self-signed root, valid for 30 days. The critical extensions mark it as a CA that may sign
    // certificates, which openssl verify looks for in an issuer.
    auto made =
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-subj",
                 "/CN=Outside Test CA", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    EXPECT_EQ(made.status, 0) << made.err;
    // openssl x509 -req does not take over extensions of the request by default, so the client
    // usage is added from this file.
    writeFile(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
  }
  // A script signing its standard input for the common name it is given.
  std::string signer(const std::string& name) const {
    std::string s = dir + "/" + name + ".sh";
    // The days and the common name arrive in the environment. -subj replaces the request's own
    // subject, so a request for CN=mallory comes out as CN=alice when alice enrolls. The shell's
    // process id serves as the serial number, and the certificate goes to standard output.
    writeFile(
        s,
        fmt::format("#!/bin/sh\nset -e\nreq=$(mktemp)\ncat > \"$req\"\n"
                    "openssl x509 -req -in \"$req\" -CA {} -CAkey {} -set_serial $$ -days \"$KELB_TAK_DAYS\" "
                    "-subj \"/CN=$KELB_TAK_CN\" -extfile {}/client.ext 2>/dev/null\nrm -f \"$req\"\n",
                    cert, key, dir));
    return s;
  }
  std::string script(const std::string& name, const std::string& body) const {
    std::string s = dir + "/" + name + ".sh";
    // Standard input is read to its end first, so the server can write the whole request before
    // the body prints or exits. The file is not made executable; useCommand passes it to /bin/sh
    // as an argument.
    writeFile(s, "#!/bin/sh\ncat > /dev/null\n" + body + "\n");
    return s;
  }
  std::string pem() const { return readFile(cert); }
};

// Adds an outside CA and one ready request to the running server. A test picks the signer with
// useCommand or useCertsrv, which change the live configuration, then enrolls and looks at the
// reply.
class Outside : public CertServer {
 protected:
  void useCommand(const std::string& script) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) -> Status {
      c.certificates.external.mode = "command";
      c.certificates.external.command = "/bin/sh";
      c.certificates.external.args = {script};
      // The chain is what the server hands out next to the signed certificate; outsideCert
      // compares it with ca0 of the reply.
      c.certificates.external.chainPem = ca->pem();
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  void useCertsrv(int port, const std::string& templ, const std::string& pass, bool insecure = true) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) -> Status {
      // Starts from empty settings, so nothing of an earlier command setup remains.
      c.certificates.external = {};
      c.certificates.external.mode = "certsrv";
      c.certificates.external.url = fmt::format("http://127.0.0.1:{}/certsrv", port);
      c.certificates.external.templateName = templ;
      c.certificates.external.username = "CORP\\enroller";
      c.certificates.external.password = pass;
      c.certificates.external.chainPem = ca->pem();
      c.certificates.external.insecure = insecure;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // The second argument may also be the secret of an enrollment token, as the failure test below
  // uses it.
  CurlResult enroll(const std::string& user = "alice", const std::string& pass = "alice-pass-1") {
    return post(enroll_, "/Marti/api/tls/signClient/v2?clientUid=DEV-1", csr.csr, user, pass);
  }
  // The signed certificate of a reply; its chain is the outside CA's.
  pki::Certificate outsideCert(const CurlResult& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = parseJSON(res.body);
    // Without a JSON object there is nothing to decode; the empty certificate lets the test go on
    // after the failure is recorded.
    if (!v.is_object()) return {};
    auto cert = certOf(std::string(v.as_object().at("signedCert").as_string()));
    EXPECT_EQ(certOf(std::string(v.as_object().at("ca0").as_string())).PEM(), ca->pem());
    writeFile(path("out.pem"), cert.PEM());
    // openssl checks the signature independently of the server's own certificate code.
    auto verified = openssl({"verify", "-CAfile", ca->cert, path("out.pem")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    return cert;
  }
  void SetUp() override {
    CertServer::SetUp();
    // The CA lives in the server's directory, which the base class creates in SetUp and removes in
    // TearDown, so this has to come second.
    ca = std::make_unique<OutsideCA>(root_);
    csr = makeCSR("dev");
  }
  std::unique_ptr<OutsideCA> ca;
  Request csr;
};

TEST_F(Outside, CommandSignsEnrollmentsAndKeyStoresAndTheStreamPortAcceptsThem) {
  useCommand(ca->signer("good"));
  auto cert = outsideCert(enroll());
  // The request names mallory; the certificate carries the name of the user who signed in.
  EXPECT_EQ(cert.CommonName(), "alice");
  EXPECT_EQ(cert.Issuer(), "CN=Outside Test CA");
  EXPECT_EQ(srv_->Directory().User("alice")->certs.size(), 1u);

  // The signed certificate belongs to the key of the request, so the client needs that key file to
  // use it.
  auto key = pki::ParseKeyPEM(readFile(csr.key));
  TakClient c;
  EXPECT_TRUE(c.Connect(tls_, true, &cert, &*key) && c.WaitType("t-x-takp-v"));

  auto p12 = srv_->PKI()->NewClientP12("bob", 10);
  ASSERT_TRUE(p12) << p12.error().message();
  EXPECT_EQ(p12->cert.Issuer(), "CN=Outside Test CA");
  auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(dec);
  // The key store carries the chain as well, with the outside CA's certificate last.
  EXPECT_EQ(dec->Certs.back().PEM(), ca->pem());

  // Back to the own CA without a restart.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    // An empty mode selects the own CA again, although the command and chain are still in the
    // settings.
    c.certificates.external.mode = "";
    return Ok();
  });
  ASSERT_TRUE(st);
  auto own = enroll();
  EXPECT_EQ(own.status, 200);
  auto v = parseJSON(own.body);
  EXPECT_EQ(certOf(std::string(v.as_object().at("signedCert").as_string())).Issuer(),
            srv_->PKI()->CA().Cert.Subject());
}

TEST_F(Outside, CommandFailuresAre502AndNothingIsIssuedOrSpent) {
  const std::string prefix = "the outside certificate authority did not issue the certificate: ";
  // A well-formed certificate but for another key, which is what the "otherkey" case prints.
  std::string other = srv_->PKI()->CA().CertPEM;
  writeFile(path("fixed.pem"), other);
  // The name becomes the script's file name, the body is its shell text, and the reason is what
  // must follow the prefix exactly. Only the first line of error output is quoted, an exit without
  // output is reported by its status, and 300 zeros are cut to 200.
  struct Case {
    std::string name, body, reason;
  } cases[] = {
      {"fails", "echo 'quota exceeded for CORP' >&2\necho second line >&2\nexit 3",
       "quota exceeded for CORP"},
      {"silent", "exit 4", "the command exited with status 4"},
      {"prose", "echo 'all good, trust me'", "what the command printed is not a certificate"},
      {"otherkey", "cat " + path("fixed.pem"), "the certificate is not for the request's key"},
      {"flood", "head -c 3000000 /dev/zero | tr '\\0' 'A'", "the command printed more than a certificate"},
      {"long", "printf '%0300d' 0 >&2; exit 1", std::string(200, '0')},
  };
  // The last argument allows a single use. All the failing enrollments below share this secret, so
  // a use that was not given back would show in the next case.
  std::string c = srv_->Directory().CreateToken("alice", "enroll", "phone", std::chrono::hours(1), 1)->secret;
  for (const auto& k : cases) {
    useCommand(ca->script(k.name, k.body));
    auto res = enroll("alice", c);
    EXPECT_EQ(res.status, 502) << k.name;
    EXPECT_EQ(res.body, prefix + k.reason) << k.name;
  }
  // A command that does not exist.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    c.certificates.external.mode = "command";
    c.certificates.external.command = "/nonexistent/signer";
    return Ok();
  });
  auto missing = enroll("alice", c);
  EXPECT_EQ(missing.status, 502);
  EXPECT_TRUE(missing.body.starts_with(prefix)) << missing.body;
  auto p12 = srv_->PKI()->NewClientP12("alice", 10);
  // Key stores must fail too, not fall back to the own CA.
  EXPECT_FALSE(p12) << "the own CA signed in the outside CA's place";

  EXPECT_TRUE(srv_->Directory().User("alice")->certs.empty());
  auto log = readFile(fs::path(root_) / "logs" / "kelb-tak.log");
  // The reply quotes only the first line of the command's errors; the rest, and the flood of A's,
  // must not reach the log either.
  EXPECT_EQ(log.find("second line"), std::string::npos);
  EXPECT_EQ(log.find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), std::string::npos);
  // Every failure gave the one use back.
  useCommand(ca->signer("good"));
  EXPECT_EQ(outsideCert(enroll("alice", c)).CommonName(), "alice");
}

class Certsrv : public Outside {
 protected:
  void SetUp() override {
    Outside::SetUp();
    port = kelb::testing::FreePort();
    standin = std::make_unique<kelb::testing::Proc>(
        "/usr/bin/python3",
        std::vector<std::string>{::kelb::testing::SourceDir() + "/tests/data/certs/certsrv_standin.py", std::to_string(port),
                                 "CORP\\enroller", "s3cret", ca->cert, ca->key, root_});
    ASSERT_TRUE(standin->WaitFor("ready", 20s)) << standin->err;
  }
  void TearDown() override {
    // The process ends before the base class removes the directory it was given.
    standin.reset();
    Outside::TearDown();
  }
  int port = 0;
  std::unique_ptr<kelb::testing::Proc> standin;
};

TEST_F(Certsrv, WebEnrollmentSignsAndItsRefusalsAre502) {
  useCertsrv(port, "User", "s3cret");
  auto cert = outsideCert(enroll());
  EXPECT_EQ(cert.Issuer(), "CN=Outside Test CA");
  auto log = readFile(path("requests.log"));
  // Signing takes two steps: the request is posted, then the certificate is fetched by the id from
  // the first answer, here ReqID=1.
  EXPECT_NE(log.find("POST /certsrv/certfnsh.asp"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /certsrv/certnew.cer?ReqID=1&Enc=b64"), std::string::npos) << log;
  auto p12 = srv_->PKI()->NewClientP12("bob", 10);
  ASSERT_TRUE(p12) << p12.error().message();
  EXPECT_EQ(p12->cert.Issuer(), "CN=Outside Test CA");
  // The line is polled for because it may reach the file after the reply. It belongs to a setup
  // with the insecure setting on.
  EXPECT_TRUE(until([&] {
    return readFile(fs::path(root_) / "logs" / "kelb-tak.log").find("is not checked") != std::string::npos;
  }));

  const std::string prefix = "the outside certificate authority did not issue the certificate: ";
  struct Case {
    std::string templ, pass, reason;
    bool insecure = true;
  } cases[] = {
      {"Pending", "s3cret", "the request is pending at the certificate authority (request 77)"},
      {"Denied", "s3cret", "the certificate authority denied the request: Denied by Policy Module"},
      {"NoId", "s3cret", "the certificate authority's answer holds no request id"},
      {"User", "wrong", "the certificate authority refused the credentials (401 Unauthorized)"},
      {"User", "s3cret", "the AD CS address must use https unless the insecure setting is on", false},
  };
  for (const auto& c : cases) {
    useCertsrv(port, c.templ, c.pass, c.insecure);
    auto res = enroll();
    EXPECT_EQ(res.status, 502) << c.templ;
    EXPECT_EQ(res.body, prefix + c.reason) << c.templ;
  }
  // Only the first enrollment counts. The five refusals added nothing, and the key store was
  // bob's.
  EXPECT_EQ(srv_->Directory().User("alice")->certs.size(), 1u);
}

}  // namespace
}  // namespace kelb::server::test
