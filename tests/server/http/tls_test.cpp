// TLS listeners with certificates made by the openssl command line.
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "pki/cert.hpp"
#include "server/frame/reply.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

using namespace test;

struct TlsTest : ::testing::Test {
  std::atomic<int> handshakes{0};
  std::unique_ptr<Harness> h;
  std::shared_ptr<RouteTable> table = std::make_shared<RouteTable>();
  const Certs& certs = Certs::get();

  void SetUp() override { make({}); }

  void make(Config s) {
    if (h) h->frame->Stop();
    h = std::make_unique<Harness>();
    h->tls = testTls(&handshakes);
    h->ids.users["alice"] = {"pw", false};
    h->setSettings(std::move(s));
    table = std::make_shared<RouteTable>();
    table->add(Access::User, "GET /usr", [this](Request& r, Response& w) {
      auto id = identityOf(r);
      writeText(w, 200, id->Name + " " + id->Via + " " + h->frame->baseURL(r));
    });
    h->start(table);
  }

  std::vector<std::string> with(std::vector<std::string> args, bool aliceCert) {
    std::vector<std::string> a = {"--cacert", certs.caCert};
    if (aliceCert) {
      a.insert(a.end(), {"--cert", certs.aliceCert, "--key", certs.aliceKey});
    }
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
};

TEST_F(TlsTest, ClientCertificateGivesTheIdentityOnHttpsOnly) {
  int https = h->listen("https", TlsMode::ClientOptional);
  int enroll = h->listen("enroll", TlsMode::ServerOnly);
  std::string u = h->url(https, "/usr", true);
  auto r = curl(with({u}, true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "alice cert https://127.0.0.1:" + std::to_string(https));

  auto none = curl(with({u}, false));
  EXPECT_EQ(none.status, 401);  // no certificate: the other ways of signing in still apply
  EXPECT_EQ(curl(with({"-u", "alice:pw", u}, false)).body.substr(0, 14), "alice password");

  // A certificate from another authority fails the handshake.
  auto bad = curl({"--cacert", certs.caCert, "--cert", certs.otherCert, "--key", certs.otherKey, u});
  EXPECT_EQ(bad.status, 0);
  EXPECT_NE(bad.exitCode, 0);

  // The enrollment port asks for no certificate: the one offered is not used.
  auto e = curl(with({h->url(enroll, "/usr", true)}, true));
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(curl(with({"-u", "alice:pw", h->url(enroll, "/usr", true)}, false)).status, 200);
}

// The client certificate of a keep-alive connection is checked again at each
// request (curl sends both requests on one connection), and a connection can
// be closed by its certificate's serial while a request of it is running.
TEST_F(TlsTest, ClientCertificateCheckedAtEachRequestAndClosedBySerial) {
  std::ifstream in(certs.aliceCert);
  auto leaf = pki::ParseCertPEM(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(leaf && !leaf->empty());
  const std::string serial = pki::SerialHex(leaf->front());
  std::atomic<int> leafAsked{0}, refuseLeafFrom{1 << 30}, checks{0}, refuseCheck{1};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  h->frame->Stop();
  h = std::make_unique<Harness>();
  h->tls = testTls(&handshakes);
  h->revokedSerial = [&](std::string_view s) {
    return s == serial && leafAsked.fetch_add(1) >= refuseLeafFrom.load();
  };
  h->revocationOn = [] { return true; };
  h->revocationCheck = [&](const std::vector<pki::Certificate>& chain) -> Status {
    if (chain.size() != 2 || pki::SerialHex(chain.front()) != serial) return Fail("not the verified chain");
    return checks.fetch_add(1) == refuseCheck.load() ? Fail("listed") : Ok();
  };
  table = std::make_shared<RouteTable>();
  table->add(Access::User, "GET /usr",
             [](Request& r, Response& w) { writeText(w, 200, identityOf(r)->Name); });
  table->add(Access::User, "GET /slow",
             [&](Request&, Response& w) {
               entered.set_value();
               released.wait();
               writeText(w, 200, "late");
             },
             {.blocking = true});
  h->start(table);
  const int https = h->listen("https", TlsMode::ClientOptional);
  const std::string u = h->url(https, "/usr", true);

  // The checker refuses the second request: 403, and the connection ends
  // (curl prints the second answer after the first one's body).
  auto r = curl(with({u, u}, true));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("revocation check"), std::string::npos) << r.body;
  EXPECT_EQ(checks.load(), 2);
  // The revoked list refuses the second request of the next connection.
  refuseCheck = -1;
  refuseLeafFrom = leafAsked.load() + 1;
  r = curl(with({u, u}, true));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("has been revoked"), std::string::npos) << r.body;
  EXPECT_EQ(checks.load(), 3);
  // A request without a certificate is not asked about.
  refuseLeafFrom = 1 << 30;
  {
    std::lock_guard lk(h->ids.mu);  // the server's threads read the users
    h->ids.users["alice"] = {"pw", false};
  }
  EXPECT_EQ(curl(with({"-u", "alice:pw", u}, false)).status, 200);
  EXPECT_EQ(checks.load(), 3);

  // Closed by serial (leading zero and case as people paste it) in the
  // middle of a request: no answer reaches the client.
  auto slow =
      std::async(std::launch::async, [&] { return curl(with({h->url(https, "/slow", true)}, true)); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string pasted = "0" + serial;
  for (char& c : pasted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h->frame->closeCertConnections(pasted);
  release.set_value();
  auto cut = slow.get();
  EXPECT_EQ(cut.status, 0) << cut.body;
  EXPECT_EQ(curl(with({u}, true)).status, 200);
  // The server's threads use this test's promises and counters: they end
  // before these do.
  h.reset();
}

TEST_F(TlsTest, ServerCertificateIsAskedAtEveryHandshake) {
  int https = h->listen("https", TlsMode::ClientOptional);
  int before = handshakes.load();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(with({h->url(https, "/usr", true)}, true)).status, 200);
  EXPECT_GE(handshakes.load() - before, 3);
}

TEST_F(TlsTest, MinimumVersionAndCiphers) {
  Config s = testConfig();
  s.web.tlsMinVersion = "TLSv1.3";
  s.web.hsts = true;
  make(s);
  int p = h->listen("https", TlsMode::ClientOptional);
  std::string u = h->url(p, "/usr", true);
  EXPECT_EQ(curl(with({"--tls-max", "1.2", u}, true)).status, 0);
  auto ok = curl(with({"--tlsv1.3", u}, true));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["strict-transport-security"], "max-age=31536000");

  s.web.tlsMinVersion = "";
  s.web.tlsCiphers = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  make(s);
  p = h->listen("https", TlsMode::ClientOptional);
  u = h->url(p, "/usr", true);
  EXPECT_EQ(curl(with({"--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256", u}, true)).status,
            0);
  EXPECT_EQ(curl(with({"--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384", u}, true)).status,
            200);

  s.web.tlsCiphers = {"TLS_NO_SUCH_SUITE"};
  make(s);
  ListenerSpec spec{"https", "127.0.0.1", 0, TlsMode::ClientOptional, nullptr};
  auto bad = h->frame->listen(spec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown TLS cipher suite TLS_NO_SUCH_SUITE");
}

TEST_F(TlsTest, RequiredClientCertificate) {
  int p = h->listen("federation", TlsMode::ClientRequired);
  EXPECT_EQ(curl(with({h->url(p, "/usr", true)}, false)).status, 0);
  EXPECT_EQ(curl(with({h->url(p, "/usr", true)}, true)).status, 200);
}

}  // namespace
}  // namespace kelb::server
