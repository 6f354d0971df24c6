// The https listener with the server's own PKI: its server certificate, and
// client certificates it issued, verified and checked for revocation.
#include <gtest/gtest.h>

#include <fstream>

#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "server/http/pki_tls.hpp"
#include "server/frame/reply.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

using namespace test;

TEST(PkiTls, IssuedClientCertificateSignsInUntilRevoked) {
  TempDir dir;
  pki::Options o;
  o.keyBits = 2048;
  pki::ServerNames names;
  names.address = "127.0.0.1";
  names.name = "test";
  auto opened = pki::OpenPKI(dir.path, o, names);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<pki::PKI> p = *opened;

  // A key made by the openssl command line, certified by the PKI.
  std::string keyFile = dir.path + "/alice.key", certFile = dir.path + "/alice.pem",
              caFile = dir.path + "/ca.pem";
  ASSERT_EQ(std::system(
                ("openssl ecparam -name prime256v1 -genkey -noout -out " + keyFile + " 2>/dev/null").c_str()),
            0);
  std::ifstream kf(keyFile);
  std::string keyPEM((std::istreambuf_iterator<char>(kf)), std::istreambuf_iterator<char>());
  auto key = pki::ParseKeyPEM(keyPEM);
  ASSERT_TRUE(key) << key.error().message();
  auto cert = p->IssueClient(*key, "alice", 1);
  ASSERT_TRUE(cert) << cert.error().message();
  std::ofstream(certFile) << cert->PEM();
  std::ofstream(caFile) << p->CA().CertPEM;

  std::atomic<bool> revoked{false};
  Harness h;
  h.tls = pkiTlsSetup(p, [&](std::string_view) { return revoked.load(); });
  auto table = std::make_shared<RouteTable>();
  table->add(Access::User, "GET /who", [&h](Request& r, Response& w) {
    writeText(w, 200,
              identityOf(r)->Name + " " + identityOf(r)->Via +
                  (h.pool.get_executor().running_in_this_thread() ? " pool" : ""));
  });
  h.start(table);
  int port = h.listen("https", TlsMode::ClientOptional);
  std::string url = h.url(port, "/who", true);
  std::vector<std::string> args = {"--cacert", caFile, "--cert", certFile, "--key", keyFile, url};
  // A user seen for the first time is added to the directory: that write
  // runs on the blocking pool; a known one is only looked up.
  auto r = curl(args);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "alice cert pool");
  {
    std::lock_guard lk(h.ids.mu);
    h.ids.users["alice"] = {"pw", false};
  }
  EXPECT_EQ(curl(args).body, "alice cert");
  revoked = true;
  EXPECT_EQ(curl(args).status, 0);                         // refused during the handshake
  EXPECT_EQ(curl({"--cacert", caFile, url}).status, 401);  // the server certificate still serves
}

}  // namespace
}  // namespace kelb::server
