// TAK certificate enrollment against a running server, driven with curl and
// openssl as ATAK, iTAK and TAK tools make their requests.
#include <future>
#include <set>

#include "fixture.hpp"
#include "pki/csr.hpp"
#include "pki/pkcs12.hpp"
#include "server/identity/secrets.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

using kelb::testing::Received;
using kelb::testing::TakClient;

// Drives the enrollment routes with requests a client would send, then checks the outcome on both
// sides: the reply as openssl reads it, and the user's certificate list in the server's directory.
// The tests compare exact list sizes, so an extra successful signing in a test changes the numbers
// it expects.
class Enroll : public CertServer {
 protected:
  // The certificate of a signClient/v2 JSON reply, checked for the shape
  // every reply has; its chain checked against the CA with openssl verify.
  pki::Certificate signedCert(const CurlResult& res) {
    // EXPECT and an early return stand in for ASSERT, which googletest allows only in functions
    // returning void. On a bad reply the caller gets an empty certificate, so a test that goes on
    // to use it should check it first.
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = parseJSON(res.body);
    if (!v.is_object() || !v.as_object().contains("signedCert")) {
      ADD_FAILURE() << res.body;
      return {};
    }
    auto cert = certOf(std::string(v.as_object().at("signedCert").as_string()));
    // Compared as DER, so differences in how the PEM text is wrapped do not matter.
    EXPECT_EQ(certOf(std::string(v.as_object().at("ca0").as_string())).DER(), srv_->PKI()->CA().Cert.DER());
    // Each call overwrites signed.pem, so a test that reads the file afterwards sees the
    // certificate of its latest signing.
    writeFile(path("signed.pem"), cert.PEM());
    auto verified = openssl({"verify", "-CAfile", caFile_, "-purpose", "sslclient", path("signed.pem")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // With the channels setting on (the default) too: no device may pose as
    // the server.
    auto server = openssl({"verify", "-CAfile", caFile_, "-purpose", "sslserver", path("signed.pem")});
    // Same file and same CA as the check above, with only the purpose changed. The chain has
    // already verified there, so this failure comes from the purpose.
    EXPECT_NE(server.status, 0) << server.out;
    return cert;
  }
  // Signs in on the stream port with the certificate. keyFile must hold the key its request was
  // made with. Returns null unless the handshake succeeds and the t-x-takp-v message arrives, so a
  // connection the server opens and then drops counts as a failure.
  std::unique_ptr<TakClient> streamClient(const pki::Certificate& cert, const std::string& keyFile) {
    auto key = pki::ParseKeyPEM(readFile(keyFile));
    EXPECT_TRUE(key);
    auto c = std::make_unique<TakClient>();
    if (!c->Connect(tls_, true, &cert, &*key) || !c->WaitType("t-x-takp-v")) return nullptr;
    return c;
  }
  // Makes an enrollment code for the user, valid for an hour and for the given number of signings.
  // The secret takes the place of the password in later requests.
  std::string code(const std::string& user, int uses) {
    auto t = srv_->Directory().CreateToken(user, "enroll", "phone", std::chrono::hours(1), uses);
    EXPECT_TRUE(t);
    return t ? t->secret : "";
  }
  // The clientUid here is what the directory records with the certificate, and what a later
  // profile request with a one-use code has to repeat.
  const std::string v2 = "/Marti/api/tls/signClient/v2?clientUid=ANDROID-1&version=5.1";
};

TEST_F(Enroll, PasswordEnrollmentAsATAKGivesAliceACertificateTheStreamPortAccepts) {
  auto cfg = tls(enroll_, "/Marti/api/tls/config", {"-u", "alice:alice-pass-1"});
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.headers["content-type"], "application/xml");
  EXPECT_NE(cfg.body.find(R"(<nameEntry name="O" value="Field Org"/>)"), std::string::npos) << cfg.body;
  EXPECT_NE(cfg.body.find(R"(<nameEntry name="OU" value="Field Unit"/>)"), std::string::npos);

  // The request names somebody else; the certificate names who signed in.
  auto req = makeCSR("alice", "rsa2048", "/CN=admin/O=Evil");
  // O=Evil has to vanish along with CN=admin: the organisation and unit come from the server's
  // settings, the same values the configuration reply listed above.
  auto cert = signedCert(post(enroll_, v2, req.csr, "alice", "alice-pass-1"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert.CommonName(), "alice");
  EXPECT_NE(cert.Subject().find("O=Field Org"), std::string::npos) << cert.Subject();
  EXPECT_NE(cert.Subject().find("OU=Field Unit"), std::string::npos) << cert.Subject();
  // Whole days by integer division: 2161 hours give 90 and 2159 give 89. The tolerance of one day
  // absorbs that rounding and a start time set slightly in the past.
  auto days = std::chrono::duration_cast<std::chrono::hours>(cert.NotAfter() - cert.NotBefore()).count() / 24;
  EXPECT_NEAR(days, 90, 1);
  auto text = openssl({"x509", "-in", path("signed.pem"), "-noout", "-ext", "extendedKeyUsage"});
  EXPECT_NE(text.out.find("TLS Web Client Authentication"), std::string::npos) << text.out;

  auto u = srv_->Directory().User("alice");
  ASSERT_TRUE(u);
  ASSERT_EQ(u->certs.size(), 1u);
  EXPECT_EQ(u->certs[0].source, "enroll");
  EXPECT_EQ(u->certs[0].clientUid, "ANDROID-1");
  EXPECT_EQ(u->certs[0].serial, pki::SerialHex(cert));
  // The entry is looked for first, so that the missing BEGIN says something about a log that did
  // record this signing. BEGIN opens every PEM block, whether request, certificate or key.
  auto log = readFile(fs::path(root_) / "logs" / "kelb-tak.log");
  EXPECT_NE(log.find("certificate issued"), std::string::npos);
  EXPECT_EQ(log.find("BEGIN"), std::string::npos) << "a request or key was logged";

  // The enrolled certificate signs in on the stream port as alice.
  auto alice = streamClient(cert, req.key);
  ASSERT_TRUE(alice);
  // The second client gets its certificate straight from the PKI, valid for 30 days, so the event
  // below passes between an enrolled device and one that never used the enrollment port.
  auto cred = srv_->PKI()->NewClientP12("carol", 30);
  ASSERT_TRUE(cred);
  auto carolP12 = pki::DecodePKCS12(cred->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(carolP12);
  TakClient carol;
  ASSERT_TRUE(carol.Connect(tls_, true, &carolP12->Cert, &carolP12->Key));
  ASSERT_TRUE(carol.WaitType("t-x-takp-v"));
  // Both connections must be registered before alice sends, or her event could go out while carol
  // is not yet there to receive it.
  ASSERT_TRUE(until([&] { return srv_->Hub().Count() >= 2; }));
  ASSERT_TRUE(
      alice->Send(R"(<event version="2.0" uid="ALICE-1" type="a-f-G" how="m-g" time="2026-01-01T00:00:00Z")"
                  R"( start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="1" lon="2")"
                  R"( hae="0" ce="1" le="1"/><detail><contact callsign="ALICE"/></detail></event>)"));
  // Matching on the UID lets other messages arrive first without ending the wait.
  EXPECT_TRUE(carol.WaitFor([](const Received& r) { return r.ev.UID == "ALICE-1"; }, 15s));
}

// The configuration as TAK clients read it: a namespace-aware reader finds
// the root as ns2:certificateConfig in "com.bbn.marti.config" and every
// entry in "http://bbn.com/marti/xml/config"; a reader that keys elements
// by their written names (xml2js, as client libraries use it) finds the
// entries under "ns2:certificateConfig".
TEST_F(Enroll, TheConfigurationReadsAsTAKClientsReadIt) {
  auto cfg = tls(enroll_, "/Marti/api/tls/config", {"-u", "alice:alice-pass-1"});
  ASSERT_EQ(cfg.status, 200);
  EXPECT_TRUE(cfg.body.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)")) << cfg.body;
  // Both readers below take the document as a file path, so they parse the same bytes.
  writeFile(path("config.xml"), cfg.body);

  // Prints what a DOM parser makes of the document. elems drops text nodes, so whitespace between
  // elements does not count; entries are the elements two levels below the root.
  const std::string dom = R"(
import json, sys, xml.dom.minidom
root = xml.dom.minidom.parse(sys.argv[1]).documentElement
elems = lambda n: [c for c in n.childNodes if c.nodeType == c.ELEMENT_NODE]
entries = [e for l in elems(root) for e in elems(l)]
print(json.dumps({"root": root.tagName, "rootNs": root.namespaceURI,
  "lists": [[l.localName, l.namespaceURI] for l in elems(root)],
  "entries": [[e.localName, e.namespaceURI, e.getAttribute("name"), e.getAttribute("value")] for e in entries]}))
)";
  auto ns = run("/usr/bin/python3", {"-c", dom, path("config.xml")});
  ASSERT_EQ(ns.status, 0) << ns.err;
  auto v = parseJSON(ns.out);
  ASSERT_TRUE(v.is_object()) << ns.out;
  // tagName keeps the prefix as written, while the lists and entries below are compared by
  // localName, which drops it. Their namespace is checked separately.
  EXPECT_EQ(v.at("root").as_string(), "ns2:certificateConfig");
  EXPECT_EQ(v.at("rootNs").as_string(), "com.bbn.marti.config");
  // Comparing the whole serialized array also fixes the count and order: one list, and in it O
  // before OU with nothing else.
  EXPECT_EQ(bj::serialize(v.at("lists")), R"([["nameEntries","http://bbn.com/marti/xml/config"]])");
  EXPECT_EQ(bj::serialize(v.at("entries")),
            R"([["nameEntry","http://bbn.com/marti/xml/config","O","Field Org"],)"
            R"(["nameEntry","http://bbn.com/marti/xml/config","OU","Field Unit"]])");

  // xml2js puts child elements in arrays, hence nameEntries[0], and attributes under $. If the
  // server wrote the entries with a prefix, the key nameEntries would not exist and the script
  // would fail.
  const std::string keyed = R"(
const fs = require("fs");
require("xml2js").parseString(fs.readFileSync(process.argv[1], "utf8"), (err, r) => {
  if (err) { console.error(String(err)); process.exit(1); }
  const entries = r["ns2:certificateConfig"].nameEntries[0].nameEntry;
  console.log(JSON.stringify(entries.map((e) => [e.$.name, e.$.value])));
});
)";
  // node resolves require for -e code from the working directory, so the shell moves to tests
  // first. The script and the path travel as $0 and $1, which avoids quoting them into the
  // command; node then sees the path as process.argv[1].
  auto plain = run("/bin/sh", {"-c", "cd " + ::kelb::testing::SourceDir() + "/tests && exec node -e \"$0\" \"$1\"", keyed,
                               path("config.xml")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "[[\"O\",\"Field Org\"],[\"OU\",\"Field Unit\"]]\n");
}

TEST_F(Enroll, RequestFormsKeysAndReplyFormats) {
  auto rsa = makeCSR("rsa");
  auto ec = makeCSR("ec", "ec256");
  auto ec384 = makeCSR("ec384", "ec384");
  // DER, base64 of DER with and without line breaks.
  ASSERT_EQ(openssl({"req", "-in", rsa.csr, "-outform", "DER", "-out", path("rsa.der")}).status, 0);
  std::string der = readFile(path("rsa.der"));
  std::string b64;
  json::AppendBase64(b64, der);
  writeFile(path("rsa.b64"), b64);
  std::string wrapped;
  // Lines of 64 characters, the last one shorter if need be: 100 characters become lines of 64 and
  // 36, each ending in CR LF.
  for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
  writeFile(path("rsa.b64wrapped"), wrapped);
  // DER with the line ends a client may put around it.
  writeFile(path("rsa.dernl"), "\r\n" + der + "\r\n");
  // The first three vary the key type in PEM form; the other four carry the same RSA request in
  // different encodings.
  for (const auto& file : {rsa.csr, ec.csr, ec384.csr, path("rsa.der"), path("rsa.dernl"), path("rsa.b64"),
                           path("rsa.b64wrapped")}) {
    auto cert = signedCert(post(enroll_, v2, file, "alice", "alice-pass-1"));
    EXPECT_EQ(cert.CommonName(), "alice") << file;
  }
  // iTAK asks for text/plain and gets the same JSON.
  auto itak = post(enroll_, v2, ec.csr, "alice", "alice-pass-1", {"-H", "Accept: text/plain"});
  EXPECT_EQ(signedCert(itak).CommonName(), "alice");

  auto xml = post(enroll_, v2, rsa.csr, "alice", "alice-pass-1", {"-H", "Accept: application/xml"});
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.headers["content-type"], "application/xml");
  EXPECT_NE(xml.body.find("<enrollment><signedCert>"), std::string::npos) << xml.body;
  EXPECT_NE(xml.body.find("<ca0>"), std::string::npos);

  // The older route hands back a PKCS#12 of the certificate and the CA.
  auto v1 = post(enroll_, "/Marti/api/tls/signClient?clientUid=X", rsa.csr, "alice", "alice-pass-1");
  EXPECT_EQ(v1.status, 200);
  writeFile(path("v1.p12"), v1.body);
  EXPECT_EQ(v1.headers["content-type"], "application/x-pkcs12");
  // -nokeys lists only the certificates. The client kept its private key, so this store has none
  // to offer, unlike the one makeClientKeyStore returns.
  auto opened = openssl({"pkcs12", "-in", path("v1.p12"), "-nokeys", "-passin",
                         "pass:" + srv_->Config()->certificates.password});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_NE(opened.out.find("CN = alice"), std::string::npos) << opened.out;
  // Seven from the loop, then one each for the text/plain, XML and PKCS#12 replies. Repeated
  // requests with the same key each add a certificate, and none replaces an earlier one.
  EXPECT_EQ(srv_->Directory().User("alice")->certs.size(), 10u);
}

TEST_F(Enroll, BadRequestsAreRefusedAndIssueNothing) {
  auto rsa = makeCSR("good");
  std::string pem = readFile(rsa.csr);
  writeFile(path("notcsr"), "hello, this is not a request");
  // The closing line is put back after the cut, so the PEM frame is whole and the damage lies in
  // the content alone.
  writeFile(path("truncated"), pem.substr(0, pem.size() / 2) + "\n-----END CERTIFICATE REQUEST-----\n");
  // One flipped byte inside the signature.
  ASSERT_EQ(openssl({"req", "-in", rsa.csr, "-outform", "DER", "-out", path("good.der")}).status, 0);
  std::string der = readFile(path("good.der"));
  std::string spaced = der;
  // The signature is the last field of a request, so the fifth byte from the end lies inside it.
  // Flipping one bit keeps every length intact: the request still parses and fails only at
  // verification.
  der[der.size() - 5] ^= 0x20;
  writeFile(path("badsig"), der);
  // A signature may end on the code of a space or a line end, which is
  // still part of the request (and this one no longer verifies).
  spaced.back() = ' ';
  // The expected text tells the two outcomes apart. Trimming the final byte would leave a request
  // that is too short and could not be read, whereas keeping it leads to a signature that does not
  // verify.
  writeFile(path("spaceend"), spaced);
  spaced.back() = '\n';
  writeFile(path("lineend"), spaced);
  writeFile(path("huge"), std::string(70 << 10, 'A'));
  const std::string keyText =
      "the certificate request's key is not accepted; use RSA of 2048 bits or more, or EC P-256 or P-384";
  // An empty text means that only the status is compared.
  struct Case {
    std::string file;
    int status;
    std::string text;
  } cases[] = {
      {path("notcsr"), 400, "invalid certificate request: the request could not be read"},
      {path("truncated"), 400, "invalid certificate request: the request could not be read"},
      {path("badsig"), 400, "invalid certificate request: its signature does not verify"},
      {path("spaceend"), 400, "invalid certificate request: its signature does not verify"},
      {path("lineend"), 400, "invalid certificate request: its signature does not verify"},
      {makeCSR("small", "rsa1024").csr, 400, keyText},
      {makeCSR("k1", "secp256k1").csr, 400, keyText},
      {makeCSR("dsa", "dsa").csr, 400, keyText},
      {path("huge"), 413, ""},
  };
  // All cases sign in with alice's correct password, so each refusal is due to the request itself.
  // secp256k1 is refused although it has 256 bits like P-256: the curve counts, not just the size.
  for (const auto& c : cases) {
    auto res = post(enroll_, v2, c.file, "alice", "alice-pass-1");
    EXPECT_EQ(res.status, c.status) << c.file << ": " << res.body;
    if (!c.text.empty()) EXPECT_EQ(res.body, c.text) << c.file;
  }
  // Too long, a control character, and bytes that are not valid UTF-8. The request sent along is a
  // good one, so only the clientUid can be the reason.
  for (const std::string uid : {std::string(257, 'x'), std::string("a%01b"), std::string("%ff%fe")}) {
    auto res =
        post(enroll_, "/Marti/api/tls/signClient/v2?clientUid=" + uid, rsa.csr, "alice", "alice-pass-1");
    EXPECT_EQ(res.status, 400) << uid;
    EXPECT_EQ(res.body, "invalid clientUid");
  }
  // Covers both loops: a certificate recorded before a later check failed would show up here.
  EXPECT_TRUE(srv_->Directory().User("alice")->certs.empty());
}

TEST_F(Enroll, CredentialsAreRequired) {
  auto req = makeCSR("r");
  ASSERT_TRUE(srv_->Directory().AddUser("dora", "dora-pass-1", false, {"A"}));
  // dora's password stays correct, so her 401 below can only come from the disabled flag.
  ASSERT_TRUE(srv_->Directory().UpdateUser("dora", [](User& u) -> Status {
    u.disabled = true;
    return Ok();
  }));
  struct Case {
    std::string user, pass;
  } cases[] = {{"", ""}, {"alice", "wrong-password"}, {"dora", "dora-pass-1"}, {"nobody", "x"}};
  for (const auto& c : cases) {
    auto res = post(enroll_, v2, req.csr, c.user, c.pass);
    EXPECT_EQ(res.status, 401) << c.user;
    // A wrong password, a disabled account and an unknown name get the same status and the same
    // challenge header.
    EXPECT_EQ(res.headers["www-authenticate"], R"(Basic realm="KELB TAK", charset="UTF-8")") << c.user;
    auto cfg = tls(
        enroll_, "/Marti/api/tls/config",
        c.user.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-u", c.user + ":" + c.pass});
    EXPECT_EQ(cfg.status, 401) << c.user;
  }
  EXPECT_TRUE(srv_->Directory().User("dora")->certs.empty());
}

TEST_F(Enroll, OneUseCodeEnrollsOnceAndFetchesTheProfileButSignsInNowhereElse) {
  auto req = makeCSR("r");
  std::string c = code("alice", 1);
  std::vector<std::string> creds{"-u", "alice:" + c};
  // Not a password for the dashboard or the administrator API, ever.
  EXPECT_EQ(curl({"-u", "alice:" + c, fmt::format("http://127.0.0.1:{}/api/me", http_)}).status, 401);
  // Reading the configuration does not spend the single use, since the signing further down still
  // succeeds.
  EXPECT_EQ(tls(enroll_, "/Marti/api/tls/config", creds).status, 200);
  // A failed signing gives the use back.
  writeFile(path("bad"), "not a request");
  // 400 and not 401: the code was accepted and the request was at fault. The signing on the next
  // line works only if the use came back.
  EXPECT_EQ(post(enroll_, v2, path("bad"), "alice", c).status, 400);
  EXPECT_EQ(signedCert(post(enroll_, v2, req.csr, "alice", c)).CommonName(), "alice");
  // ATAK fetches its profile right after with the same code.
  auto profile = tls(enroll_, "/Marti/api/tls/profile/enrollment?clientUid=ANDROID-1", creds);
  // 204 is the answer when there is no profile to send, so both count as the code being accepted.
  EXPECT_TRUE(profile.status == 200 || profile.status == 204) << profile.status;
  if (profile.status == 200) EXPECT_EQ(profile.headers["content-type"], "application/zip");
  // With its use spent, the code still opens the configuration; what it has lost is the right to
  // sign.
  EXPECT_EQ(tls(enroll_, "/Marti/api/tls/config", creds).status, 200);
  // ... but only for the device that signed, and it never signs again.
  EXPECT_EQ(tls(enroll_, "/Marti/api/tls/profile/enrollment?clientUid=OTHER", creds).status, 401);
  EXPECT_EQ(post(enroll_, v2, req.csr, "alice", c).status, 401);
  EXPECT_EQ(curl({"-u", "alice:" + c, fmt::format("http://127.0.0.1:{}/api/me", http_)}).status, 401);
  EXPECT_EQ(srv_->Directory().User("alice")->certs.size(), 1u);
}

TEST_F(Enroll, ConnectPageCodesEnrollAsManyDevicesAsTheySay) {
  // The code the Connect page and "kelb-tak qr" make, asked for by alice.
  auto make = [&](const std::string& body) {
    // alice asks with her own password on the HTTPS port, so making such a code takes no
    // administrator.
    auto r = tls(https_, "/api/connect/enroll",
                 {"-u", "alice:alice-pass-1", "-H", "Content-Type: application/json", "--data", body});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parseJSON(r.body);
    return std::make_pair(std::string(v.at("token").as_string()), v.at("uses").as_int64());
  };
  // Runs across both rounds because the directory keeps all of alice's certificates: 1 after the
  // first, 3 after the second.
  std::size_t enrolled = 0;
  // An empty body asks for no number and must yield a code for one device.
  for (const auto& [body, uses] :
       std::vector<std::pair<std::string, int>>{{"{}", 1}, {R"({"uses": 2})", 2}}) {
    SCOPED_TRACE(body);
    auto [code, said] = make(body);
    EXPECT_EQ(said, uses);
    for (int device = 0; device < uses; ++device) {
      auto req = makeCSR(fmt::format("d{}", device));
      // Each device of a round has its own clientUid. DEVICE-0 comes back in the second round
      // under a new code, and its certificate is added to the earlier one.
      const std::string target = fmt::format("/Marti/api/tls/signClient/v2?clientUid=DEVICE-{}", device);
      EXPECT_EQ(signedCert(post(enroll_, target, req.csr, "alice", code)).CommonName(), "alice");
    }
    // One device more than the code allows, with a new key and a new clientUid, so only the
    // used-up count can refuse it.
    auto another = makeCSR("another");
    auto refused =
        post(enroll_, "/Marti/api/tls/signClient/v2?clientUid=DEVICE-X", another.csr, "alice", code);
    EXPECT_EQ(refused.status, 401) << refused.body;
    enrolled += static_cast<std::size_t>(uses);
    EXPECT_EQ(srv_->Directory().User("alice")->certs.size(), enrolled);
  }
}

TEST_F(Enroll, ParallelRequestsWithAOneUseCodeGetOneCertificate) {
  auto req = makeCSR("r");
  std::string c = code("bob", 1);
  // --parallel-immediate makes curl open new connections at once instead of waiting to share one,
  // so the requests really compete for the single use. The -w format prints one status code per
  // transfer.
  std::vector<std::string> args{"--parallel", "--parallel-immediate", "--parallel-max", "20",    "-s",
                                "-w",         "%{http_code}\\n",      "--cacert",       caFile_, "-u",
                                "bob:" + c,   "--data-binary",        "@" + req.csr};
  for (int i = 0; i < 20; ++i) {
    // Each URL needs its own -o; with the bodies discarded, standard output holds nothing but the
    // status lines counted below.
    args.insert(args.end(), {"-o", "/dev/null", fmt::format("https://127.0.0.1:{}{}", enroll_, v2)});
  }
  auto ran = run("/usr/bin/curl", args);
  int ok = 0, refused = 0;
  std::istringstream lines(ran.out);
  for (std::string l; std::getline(lines, l);) {
    if (l == "200") ++ok;
    // The sign-in limiter may step in for the later ones of the burst.
    if (l == "401" || l == "429") ++refused;
  }
  EXPECT_EQ(ok, 1) << ran.out;
  // Together with the one success this accounts for all 20 requests, so any other status, such as
  // a 500 or curl's 000 for a failed connection, breaks the count.
  EXPECT_EQ(refused, 19) << ran.out;
  EXPECT_EQ(srv_->Directory().User("bob")->certs.size(), 1u);
}

TEST_F(Enroll, RenewalWithTheHeldCertificateAndRevokedOnesRefused) {
  auto req = makeCSR("r");
  auto cert = signedCert(post(enroll_, v2, req.csr, "alice", "alice-pass-1"));
  writeFile(path("held.pem"), cert.PEM());
  auto renewReq = makeCSR("renew");
  // No user or password: the held certificate and its key, req.key, identify alice. The new
  // request has a key of its own, so a renewal may change keys.
  auto renewed = post(https_, v2, renewReq.csr, "", "", {"--cert", path("held.pem"), "--key", req.key});
  auto fresh = signedCert(renewed);
  EXPECT_EQ(fresh.CommonName(), "alice");
  EXPECT_NE(pki::SerialHex(fresh), pki::SerialHex(cert));
  // Renewing leaves the old certificate in the list, still unrevoked; the next step revokes it by
  // its serial.
  EXPECT_EQ(srv_->Directory().User("alice")->certs.size(), 2u);

  ASSERT_TRUE(srv_->Directory().RevokeCert(pki::SerialHex(cert)));
  auto refused = post(https_, v2, renewReq.csr, "", "", {"--cert", path("held.pem"), "--key", req.key});
  // The refusal may come as an HTTP status or as a failed handshake, which has no status to
  // compare, so anything but 200 passes.
  EXPECT_NE(refused.status, 200);
  auto key = pki::ParseKeyPEM(readFile(req.key));
  TakClient c;
  // Under TLS 1.3 a client can finish its handshake before the server rejects its certificate.
  // Connect alone may therefore succeed, and the test requires that connecting and receiving the
  // first message do not both happen.
  EXPECT_FALSE(c.Connect(tls_, true, &cert, &*key) && c.WaitType("t-x-takp-v", 3s));
}

TEST_F(Enroll, AdministratorsMakeKeyStores) {
  auto ks = tls(https_, "/Marti/api/tls/makeClientKeyStore?cn=alice", {"-u", admin_ + ":admin-pass-1"});
  EXPECT_EQ(ks.status, 200);
  writeFile(path("alice.p12"), ks.body);
  EXPECT_EQ(ks.headers["content-type"], "application/x-pkcs12");
  auto p12 = pki::DecodePKCS12(readFile(path("alice.p12")), srv_->Config()->certificates.password);
  ASSERT_TRUE(p12) << p12.error().message();
  // The store must hold a private key, because no request was sent that could have left one with
  // the client.
  EXPECT_TRUE(p12->Key);
  EXPECT_EQ(p12->Cert.CommonName(), "alice");
  auto u = srv_->Directory().User("alice");
  ASSERT_EQ(u->certs.size(), 1u);
  // The source sets these certificates apart from those a device requested itself, which are
  // recorded as enroll.
  EXPECT_EQ(u->certs[0].source, "keystore");

  // bob's password is right, so this is 403 for a missing privilege and not 401.
  EXPECT_EQ(tls(https_, "/Marti/api/tls/makeClientKeyStore?cn=alice", {"-u", "bob:bob-pass-1"}).status, 403);
  auto none = tls(https_, "/Marti/api/tls/makeClientKeyStore?cn=zed", {"-u", admin_ + ":admin-pass-1"});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "no such user");
  // Empty, 65 characters, and an encoded line feed. X.509 limits a common name to 64 characters,
  // so the second is one too long.
  for (const std::string cn : {std::string(""), std::string(65, 'a'), std::string("a%0Ab")}) {
    EXPECT_EQ(
        tls(https_, "/Marti/api/tls/makeClientKeyStore?cn=" + cn, {"-u", admin_ + ":admin-pass-1"}).status,
        400)
        << cn;
  }
}

}  // namespace
}  // namespace kelb::server::test
