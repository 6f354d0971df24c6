// Requests that a page of another site makes a browser send with the
// credentials it adds by itself (an installed client certificate, cached
// Basic credentials), against a real HTTPS listener, beside the requests TAK
// clients send with the same credentials.
#include <gtest/gtest.h>

#include "server/frame/reply.hpp"
#include "server/http/auth.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

using namespace test;

struct CrossSite : ::testing::Test {
  std::atomic<int> handshakes{0};
  std::unique_ptr<Harness> h;
  const Certs& certs = Certs::get();
  int port = 0;

  void make(Config s) {
    if (h) h->frame->Stop();
    h = std::make_unique<Harness>();
    h->tls = testTls(&handshakes);
    h->ids.users["alice"] = {"pw", true};
    h->ids.tokens["apitoken"] = "alice";
    h->setSettings(std::move(s));
    auto table = std::make_shared<RouteTable>();
    for (const char* p : {"POST /api/users", "DELETE /api/users/{name}", "GET /api/users"}) {
      table->add(Access::Admin, p, [](Request& r, Response& w) {
        writeText(w, 200, "done by " + identityOf(r)->Name + " " + identityOf(r)->Via);
      });
    }
    h->start(table);
    port = h->listen("https", TlsMode::ClientOptional);
  }
  void SetUp() override { make(testConfig()); }

  std::string own() const { return "https://127.0.0.1:" + std::to_string(port); }
  CurlResult send(std::string_view how, std::vector<std::string> args, std::string method = "POST",
                  std::string path = "/api/users") {
    std::vector<std::string> a = {"--cacert", certs.caCert, "-X", method};
    if (how == "cert") a.insert(a.end(), {"--cert", certs.aliceCert, "--key", certs.aliceKey});
    if (how == "basic") a.insert(a.end(), {"-u", "alice:pw"});
    if (how == "bearer") a.insert(a.end(), {"-H", "Authorization: Bearer apitoken"});
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(h->url(port, path, true));
    return curl(a);
  }
};

TEST_F(CrossSite, AmbientCredentialsAreRefusedFromOtherSites) {
  // What a browser adds to a form post or fetch of a page elsewhere.
  const std::vector<std::string> crossForm = {"-H",     "Origin: https://evil.example",
                                              "-H",     "Sec-Fetch-Site: cross-site",
                                              "-H",     "Sec-Fetch-Mode: navigate",
                                              "-H",     "Content-Type: text/plain",
                                              "--data", "x"};
  const std::vector<std::string> sameSite = {"-H", "Origin: https://other.127.0.0.1", "-H",
                                             "Sec-Fetch-Site: same-site"};
  const std::vector<std::string> originOnly = {"-H", "Origin: https://127.0.0.1:1"};
  const std::vector<std::string> nullOrigin = {"-H", "Origin: null", "--data", "x"};
  struct Case {
    std::string how;
    std::vector<std::string> args;
    std::string method;
  };
  const std::vector<Case> refused = {
      {"cert", crossForm, "POST"},   {"basic", crossForm, "POST"}, {"cert", sameSite, "POST"},
      {"basic", sameSite, "DELETE"}, {"cert", originOnly, "POST"}, {"basic", nullOrigin, "POST"},
  };
  for (const auto& c : refused) {
    auto r = send(c.how, c.args, c.method, c.method == "DELETE" ? "/api/users/bob" : "/api/users");
    EXPECT_EQ(r.status, 403) << c.how << " " << c.args[1];
    EXPECT_EQ(r.body, "{\"error\":\"cross-site request refused\"}\n") << c.how << " " << c.args[1];
  }
  EXPECT_NE(h->logs->get().find("cross-site request refused"), std::string::npos);

  // Reading is no change, and a bearer token is no credential a page gets
  // by itself.
  EXPECT_EQ(send("cert", crossForm, "GET").status, 200);
  EXPECT_EQ(send("bearer", crossForm).body, "done by alice token");
}

TEST_F(CrossSite, TakClientsAndTheServersOwnPagesKeepWorking) {
  const std::string self = "Origin: " + own();
  struct Case {
    std::string name, how;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      // ATAK and WinTAK: a certificate, a form or multipart body, no Origin.
      {"atak", "cert", {"-H", "User-Agent: TAK", "-F", "assetfile=@/dev/null"}},
      // node-tak (Node's fetch): fetch mode, no site and no Origin.
      {"node-tak", "cert", {"-H", "User-Agent: node", "-H", "Sec-Fetch-Mode: cors", "--json", "{}"}},
      {"curl with a password", "basic", {"--data", "a=b"}},
      {"a page of this server", "cert", {"-H", self, "-H", "Sec-Fetch-Site: same-origin"}},
      {"a page of this server, no fetch metadata", "basic", {"-H", self}},
      {"typed in the address bar", "basic", {"-H", "Sec-Fetch-Site: none"}},
  };
  for (const auto& c : cases) {
    auto r = send(c.how, c.args);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
  }
}

TEST_F(CrossSite, CredentialedCorsOriginsMaySend) {
  Config s = testConfig();
  s.web.corsOrigins = {"https://ops.example"};
  s.web.corsCredentials = true;
  make(s);
  const std::vector<std::string> ops = {"-H", "Origin: https://ops.example", "-H",
                                        "Sec-Fetch-Site: cross-site"};
  EXPECT_EQ(send("cert", ops).status, 200);
  EXPECT_EQ(send("cert", {"-H", "Origin: https://evil.example"}).status, 403);
  // Without credentials the origin may read public answers only.
  s.web.corsCredentials = false;
  make(s);
  EXPECT_EQ(send("cert", ops).status, 403);
}

}  // namespace
}  // namespace kelb::server
