// A client certificate revoked while a TAK client holds a keep-alive HTTPS
// connection with it: the connection goes at the revocation, whoever made
// it, and a certificate a configured CRL lists signs no request on 8443,
// not even on a connection opened before it was listed.
#include "base/ascii.hpp"
#include "fixture.hpp"
#include "pki/crl_fixture.hpp"
#include "pki/pkcs12.hpp"
#include "revocation/checker.hpp"

namespace kelb::server::test {
namespace {

using kelb::testing::TakClient;

struct Answer {
  int status = 0;  // 0: the connection closed before an answer
  std::string body;
};

// One HTTPS connection kept open across requests, as a TAK client keeps it.
class KeptConnection {
 public:
  // An HTTPS server sends nothing before it is asked: the handshake alone.
  bool Open(int port, const pki::Certificate& cert, const pki::PrivateKey& key) {
    return t_.Connect(port, true, &cert, &key, false) && t_.Handshake();
  }
  // Sends one request and reads exactly one answer, so calls must not overlap. A failed send, a
  // timeout or a malformed status line gives the default Answer with status 0.
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "") {
    // raw keeps all bytes received since the connection opened. Searching from its present size
    // keeps a second request from finding the header of the first answer again.
    const size_t from = t_.raw.size();
    std::string req =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n", method, target);
    if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
    // req already ends in one line break, so the added one makes the blank line that closes the
    // header; the body, if there is one, follows directly.
    if (!t_.Send(req + "\r\n" + body)) return {};
    const size_t head = t_.WaitBytes("\r\n\r\n", from, 10s);
    if (head == std::string::npos) return {};
    const std::string header = t_.raw.substr(from, head - from);
    Answer a;
    // "HTTP/1.1 " is 9 characters and the code 3, hence the minimum of 12: "HTTP/1.1 403
    // Forbidden" yields "403".
    if (!header.starts_with("HTTP/1.1 ") || header.size() < 12) return {};
    a.status = std::stoi(header.substr(9, 3));
    size_t length = 0;
    // Lower-casing keeps every offset, so a position in the lowered copy is valid in header. The
    // text searched for is 17 characters long with its line break, and stoul skips the blank
    // before the number. Without this header the body counts as empty.
    const size_t cl = ascii::Lower(header).find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::stoul(header.substr(cl + 17));
    const size_t start = head + 4;
    // Waiting for the whole body also puts the start of the next answer at the end of raw, which
    // the next Send relies on.
    if (!t_.WaitSize(start + length, 10s)) return {};
    a.body = t_.raw.substr(start, length);
    return a;
  }
  bool WaitClosed(std::chrono::milliseconds limit) { return t_.WaitClosed(limit); }

 private:
  TakClient t_;
};

class Revocations : public CertServer {
 protected:
  struct Held {
    pki::Certificate cert;
    pki::PrivateKey key;
  };
  // A client certificate of the server's CA recorded in user's account.
  Held issue(const std::string& user) {
    auto p12 = srv_->PKI()->NewClientP12(user, 30);
    EXPECT_TRUE(p12);
    auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
    EXPECT_TRUE(dec);
    // The record ties the serial to the account. The renewal test counts these records to show
    // that a refused request added none.
    EXPECT_TRUE(srv_->Directory().RecordCert(user, newCertRecord(dec->Cert, "", "enroll", cot::Now())));
    return {dec->Cert, dec->Key};
  }
  // Signs in with the password over the plain HTTP port, so revoking client certificates does not
  // affect the administrator's own requests.
  CurlResult admin(const std::string& method, const std::string& target) {
    return curl(
        {"-X", method, "-u", admin_ + ":admin-pass-1", fmt::format("http://127.0.0.1:{}{}", http_, target)});
  }
  // Replaces the whole list: an empty vector takes everyone off it. The new file is written beside
  // the old one and renamed over it, so a reader sees either the old list or the new one, not a
  // half-written file.
  void listInCRL(const std::vector<const pki::Certificate*>& listed) {
    const fs::path file = fs::path(root_) / "revoked.crl";
    writeFile(fs::path(root_) / "revoked.crl.new", kelb::testing::crlOf(srv_->PKI()->CA(), listed));
    fs::rename(fs::path(root_) / "revoked.crl.new", file);
  }
};

TEST_F(Revocations, EveryWayOfRevokingClosesTheKeptConnection) {
  struct Case {
    const char* name;
    // Every case gets both the user and the serial and uses the one its route needs. The last case
    // calls the directory directly, without any HTTP request to this server.
    std::function<void(const std::string& user, const std::string& serial)> revoke;
  } cases[] = {
      {"dashboard certificate",
       [this](const std::string&, const std::string& serial) {
         EXPECT_EQ(admin("POST", "/api/certs/" + serial + "/revoke").status, 200);
       }},
      {"user revoke",
       [this](const std::string& user, const std::string&) {
         EXPECT_EQ(admin("POST", "/api/users/" + user + "/revoke").status, 200);
       }},
      {"user delete",
       [this](const std::string& user, const std::string&) {
         EXPECT_EQ(admin("DELETE", "/api/users/" + user).status, 200);
       }},
      {"certificate administration",
       [this](const std::string&, const std::string& serial) {
         EXPECT_EQ(admin("DELETE", "/Marti/api/certadmin/cert/revoke/" + serial).status, 200);
       }},
      {"another cluster node",
       [this](const std::string&, const std::string& serial) { srv_->Directory().noteRevoked(serial); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new user for each case, device0 to device4, because a case may delete or revoke the whole
    // account. carol gets a further certificate each round and must stay connected.
    const std::string user = fmt::format("device{}", n++);
    ASSERT_TRUE(srv_->Directory().AddUser(user, user + "-pass-1", false, {"A"}));
    Held h = issue(user);
    Held other = issue("carol");
    KeptConnection kept, bystander;
    ASSERT_TRUE(kept.Open(https_, h.cert, h.key)) << c.name;
    ASSERT_TRUE(bystander.Open(https_, other.cert, other.key)) << c.name;
    Answer me = kept.Send("GET", "/api/me");
    ASSERT_EQ(me.status, 200) << c.name << me.body;
    // The reply names the user, which shows that the certificate is what signed the request in.
    EXPECT_NE(me.body.find(user), std::string::npos) << me.body;
    ASSERT_EQ(bystander.Send("GET", "/api/me").status, 200) << c.name;

    c.revoke(user, pki::SerialHex(h.cert));
    // Nothing is sent on kept after the revocation, so the close has to come from the server's
    // side and not as the answer to a request.
    EXPECT_TRUE(kept.WaitClosed(10s)) << c.name;
    EXPECT_EQ(bystander.Send("GET", "/api/me").status, 200) << c.name;
    // And the handshake refuses it from now on.
    KeptConnection again;
    // In TLS 1.3 a client can finish its handshake before the server's refusal arrives, so Open
    // may still return true. The test therefore only demands that no request is answered with 200.
    EXPECT_FALSE(again.Open(https_, h.cert, h.key) && again.Send("GET", "/api/me").status == 200) << c.name;
  }
}

TEST_F(Revocations, ACertificateTheCRLListsSignsNothingOn8443) {
  // The empty list is written before the setting names it, so the file exists when the new
  // configuration takes effect.
  listInCRL({});
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.certificates.revocation.crlFiles = {"revoked.crl"};
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(srv_->Revocation()->Enabled());
  Held alice = issue("alice");
  Held bob = issue("bob");
  const std::string certFile = path("alice.pem"), keyFile = path("alice.key");
  writeFile(certFile, alice.cert.PEM());
  writeFile(keyFile, *pki::KeyPEM(alice.key));
  KeptConnection kept, bystander;
  ASSERT_TRUE(kept.Open(https_, alice.cert, alice.key));
  ASSERT_TRUE(bystander.Open(https_, bob.cert, bob.key));
  ASSERT_EQ(kept.Send("GET", "/api/me").status, 200);
  ASSERT_EQ(bystander.Send("GET", "/api/me").status, 200);
  // The same certificate works on a new connection too, which makes the later 403 an effect of the
  // list.
  EXPECT_EQ(tls(https_, "/api/me", {"--cert", certFile, "--key", keyFile}).status, 200);

  // Listed after the connection was made: its next request, a renewal, is
  // refused and issues nothing; the connection ends.
  listInCRL({&alice.cert});
  auto csr = makeCSR("renew", "rsa2048", "/CN=alice");
  Answer renewal =
      kept.Send("POST", "/Marti/api/tls/signClient/v2?clientUid=ANDROID-1&version=5.1", readFile(csr.csr));
  // Here the client gets a proper 403 before the close, unlike a revocation in the directory,
  // where the idle connection just ends.
  EXPECT_EQ(renewal.status, 403) << renewal.body;
  EXPECT_EQ(renewal.body.find("signedCert"), std::string::npos);
  EXPECT_TRUE(kept.WaitClosed(10s));
  // Still the one record that issue() made.
  EXPECT_EQ(srv_->Directory().User("alice")->certs.size(), 1u);

  // A new connection is refused its first request; others are served.
  auto fresh = tls(https_, "/api/me", {"--cert", certFile, "--key", keyFile});
  // The status is 403 and not 0: the handshake goes through and the refusal is an HTTP answer.
  EXPECT_EQ(fresh.status, 403) << fresh.body;
  EXPECT_EQ(bystander.Send("GET", "/api/me").status, 200);
  // The list names a certificate, not an account: the same user still signs in with the password.
  EXPECT_EQ(tls(https_, "/api/me", {"-u", "alice:alice-pass-1"}).status, 200);

  // Off the list again, the certificate signs in as before.
  listInCRL({});
  EXPECT_EQ(tls(https_, "/api/me", {"--cert", certFile, "--key", keyFile}).status, 200);
}

// POST /api/tokens signed by a client certificate alone: the token records
// the serial and ends with it, and lasts 30 days unless an administrator
// asks for another lifetime.
TEST_F(Revocations, TokensMadeWithACertificateEndWithIt) {
  Held alice = issue("alice");
  Held boss = issue(admin_);
  auto files = [&](const std::string& who, const Held& h) {
    writeFile(path(who + ".pem"), h.cert.PEM());
    writeFile(path(who + ".key"), *pki::KeyPEM(h.key));
    return std::vector<std::string>{"--cert", path(who + ".pem"), "--key", path(who + ".key")};
  };
  const auto aliceCert = files("alice", alice), bossCert = files("boss", boss);
  // signer is taken by value, so the options added here do not pile up in aliceCert or bossCert,
  // which are used again.
  auto make = [&](std::vector<std::string> signer, const std::string& body) {
    signer.insert(signer.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data", body});
    return tls(https_, "/api/tokens", signer);
  };
  struct Made {
    std::string secret, serial;
    std::chrono::hours life{0};
  };
  // The secret comes from the reply, but the serial and the lifetime come from the directory's own
  // token record, matched by id. A life of zero hours means that the token has no expiry.
  auto made = [&](const CurlResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    Made m;
    auto v = parseJSON(r.body);
    if (!v.is_object()) return m;
    m.secret = std::string(v.at("token").as_string());
    const std::string id(v.at("info").at("id").as_string());
    for (const Token& t : srv_->Directory().Tokens()) {
      if (t.id != id) continue;
      m.serial = t.certSerial;
      if (!t.expires.IsZero()) m.life = std::chrono::duration_cast<std::chrono::hours>(t.expires - t.created);
    }
    return m;
  };
  const Made byCert = made(make(aliceCert, "{}"));
  EXPECT_EQ(byCert.serial, pki::SerialHex(alice.cert));
  EXPECT_EQ(byCert.life, std::chrono::hours(30 * 24));
  const Made week = made(make(aliceCert, R"({"days": 7})"));
  EXPECT_EQ(week.life, std::chrono::hours(7 * 24));
  // The same 365 days are refused for alice and granted to the administrator below, so the limit
  // depends on who signs.
  auto tooLong = make(aliceCert, R"({"days": 365})");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_NE(tooLong.body.find("at most 30 days"), std::string::npos) << tooLong.body;
  const Made longer = made(make(bossCert, R"({"days": 365})"));
  EXPECT_EQ(longer.life, std::chrono::hours(365 * 24));
  EXPECT_EQ(longer.serial, pki::SerialHex(boss.cert));
  const Made byPassword = made(make({"-u", "alice:alice-pass-1"}, "{}"));
  EXPECT_EQ(byPassword.serial, "");
  EXPECT_EQ(byPassword.life, std::chrono::hours(0));

  // Sends the bearer token alone, without a certificate, so the status depends on the token's own
  // validity.
  auto me = [&](const Made& m) {
    return tls(https_, "/api/me", {"-H", "Authorization: Bearer " + m.secret}).status;
  };
  ASSERT_EQ(me(byCert), 200);
  ASSERT_EQ(me(byPassword), 200);
  EXPECT_EQ(admin("POST", "/api/certs/" + pki::SerialHex(alice.cert) + "/revoke").status, 200);
  EXPECT_EQ(me(byCert), 401);
  // The seven-day token ends as well, long before its expiry. alice's password token carries no
  // serial and the administrator's token carries another one, so both go on working.
  EXPECT_EQ(me(week), 401);
  EXPECT_EQ(me(byPassword), 200);
  EXPECT_EQ(me(longer), 200);
}

}  // namespace
}  // namespace kelb::server::test
