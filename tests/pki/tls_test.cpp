#include "pki/tls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "helpers.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "tls_pair.hpp"

namespace kelb::pki {
namespace {

using ptest::Shell;
using ptest::TempDir;
using ptest::TLSPair;

struct RevokedSet {
  std::mutex mu;
  std::set<std::string> serials;
  void add(const std::string& s) {
    std::lock_guard l(mu);
    serials.insert(s);
  }
  bool has(std::string_view s) {
    std::lock_guard l(mu);
    return serials.count(std::string(s)) > 0;
  }
};

class StreamTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerNames n;
    n.address = "127.0.0.1";
    auto r = OpenPKI(dir.path(), {}, n);
    ASSERT_TRUE(r) << r.error().message();
    pki = *r;
    auto st = pki->SelfTestCert();
    ASSERT_TRUE(st);
    client = *st;
  }

  SslContext server(bool require) {
    auto ctx = NewStreamTLSContext(pki, {.requireClientCert = require,
                                         .isRevoked = [this](std::string_view s) { return revoked.has(s); }});
    EXPECT_TRUE(ctx) << ctx.error().message();
    return ctx ? std::move(*ctx) : SslContext{};
  }

  // A client trusting the server's CA, with cert as its certificate when given.
  SslContext clientCtx(const TLSCert* cert, int maxVersion = 0) {
    SslContext ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native()), pki->CA().Cert.native());
    SSL_CTX_set_verify(ctx.native(), SSL_VERIFY_PEER, nullptr);
    if (maxVersion) {
      SSL_CTX_set_min_proto_version(ctx.native(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native(), maxVersion);
      SSL_CTX_set_security_level(ctx.native(), 0);
    }
    if (cert) {
      SSL_CTX_use_certificate(ctx.native(), cert->leaf().native());
      SSL_CTX_use_PrivateKey(ctx.native(), cert->key.native());
    }
    return ctx;
  }

  TempDir dir;
  std::shared_ptr<PKI> pki;
  TLSCert client;
  RevokedSet revoked;
};

TEST_F(StreamTLS, BothSidesVerify) {
  auto srv = server(true);
  auto cli = clientCtx(&client);
  TLSPair p(srv.native(), cli.native());
  SSL_set1_host(p.client, "localhost");
  ASSERT_TRUE(p.Handshake());
  EXPECT_EQ(SSL_get_verify_result(p.client), X509_V_OK);
  EXPECT_EQ(SSL_version(p.server), TLS1_3_VERSION);
  auto chain = VerifiedChain(p.server);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(chain[0] == client.leaf());
  EXPECT_TRUE(chain[1] == pki->CA().Cert);
  // The server sends its chain: leaf and CA.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(p.client);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sk_X509_num(sent), 2);
}

TEST_F(StreamTLS, Refusals) {
  auto otherKey = *GenerateRSAKey(2048);
  auto otherCA = *IssueCert({.commonName = "stranger", .days = 9, .isCA = true}, otherKey, {}, otherKey);
  auto strangerKey = *GenerateRSAKey(2048);
  TLSCert stranger{
      {*IssueCert({.commonName = "mallory", .days = 9, .clientAuth = true}, strangerKey, otherCA, otherKey),
       otherCA},
      strangerKey};
  auto revokedP12 = pki->NewClientP12("revoked-user", 0);
  ASSERT_TRUE(revokedP12);
  auto decoded = DecodePKCS12(revokedP12->p12, "plumfern");
  ASSERT_TRUE(decoded);
  TLSCert revokedCert{{decoded->Cert}, decoded->Key};
  revoked.add(SerialHex(decoded->Cert));

  struct Case {
    const char* what;
    const TLSCert* cert;
    bool require;
    int maxVersion;
    bool ok;
  } cases[] = {
      {"no certificate, optional", nullptr, false, 0, true},
      {"no certificate, required", nullptr, true, 0, false},
      {"own certificate, optional", &client, false, 0, true},
      {"another authority, optional", &stranger, false, 0, false},
      {"another authority, required", &stranger, true, 0, false},
      {"revoked, optional", &revokedCert, false, 0, false},
      {"revoked, required", &revokedCert, true, 0, false},
      {"TLS 1.1", &client, true, TLS1_1_VERSION, false},
      {"TLS 1.2", &client, true, TLS1_2_VERSION, true},
  };
  for (const auto& c : cases) {
    auto srv = server(c.require);
    auto cli = clientCtx(c.cert, c.maxVersion);
    TLSPair p(srv.native(), cli.native());
    EXPECT_EQ(p.Handshake(), c.ok) << c.what;
  }
}

TEST_F(StreamTLS, RenewedCertificateServedWithoutANewContext) {
  auto srv = server(false);
  auto cli = clientCtx(nullptr);
  std::string before;
  {
    TLSPair p(srv.native(), cli.native());
    ASSERT_TRUE(p.Handshake());
    before = SerialHex(Certificate(Ref<X509>::Share(SSL_get0_peer_certificate(p.client))));
  }
  ServerNames n;
  n.address = "127.0.0.1";
  n.extraNames = {"renewed.example.org"};
  ASSERT_TRUE(pki->EnsureServer(n));
  TLSPair p(srv.native(), cli.native());
  ASSERT_TRUE(p.Handshake());
  Certificate now(Ref<X509>::Share(SSL_get0_peer_certificate(p.client)));
  EXPECT_NE(SerialHex(now), before);
  EXPECT_EQ(SerialHex(now), SerialHex(pki->ServerLeaf()));
}

TEST_F(StreamTLS, ResumptionSkipsTheFullHandshakeButNotRevocation) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    auto srv = server(true);
    auto cli = clientCtx(&client);
    SSL_CTX_set_max_proto_version(cli.native(), version);
    SSL_SESSION* session = nullptr;
    {
      TLSPair p(srv.native(), cli.native());
      ASSERT_TRUE(p.Handshake()) << version;
      EXPECT_FALSE(SSL_session_reused(p.server));
      session = SSL_get1_session(p.client);
      ASSERT_TRUE(session);
    }
    {
      TLSPair p(srv.native(), cli.native());
      SSL_set_session(p.client, session);
      ASSERT_TRUE(p.Handshake()) << version;
      EXPECT_TRUE(SSL_session_reused(p.server)) << version;
      // The chain is built again for the checks that follow a handshake.
      auto chain = VerifiedChain(p.server);
      ASSERT_EQ(chain.size(), 2u) << version;
      EXPECT_TRUE(chain[0] == client.leaf());
    }
    revoked.add(SerialHex(client.leaf()));
    {
      TLSPair p(srv.native(), cli.native());
      SSL_set_session(p.client, session);
      EXPECT_FALSE(p.Handshake()) << version;
      EXPECT_FALSE(SSL_session_reused(p.server)) << version;
    }
    SSL_SESSION_free(session);
    revoked.serials.clear();
  }
}

// A one-connection TLS server on 127.0.0.1 for the openssl tool.
class OneShotServer {
 public:
  explicit OneShotServer(SSL_CTX* ctx) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, ctx] { serve(ctx); });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // After the client has gone: whether the handshake passed, and the client's name.
  std::pair<bool, std::string> result() {
    thread_.join();
    thread_ = std::thread([] {});
    return {accepted_, peer_};
  }

 private:
  void serve(SSL_CTX* ctx) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      accepted_ = true;
      auto chain = VerifiedChain(ssl);
      if (!chain.empty()) peer_ = chain[0].CommonName();
      SSL_write(ssl, "hello\n", 6);
      char buf[64];
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  bool accepted_ = false;
  std::string peer_;
};

TEST_F(StreamTLS, OpensslClientConnects) {
  auto srv = server(true);
  std::string certs = (dir / "certs").string();
  std::string base = "openssl s_client -brief -verify_return_error -verify_hostname localhost -CAfile " +
                     certs + "/ca.pem -connect 127.0.0.1:";
  {
    OneShotServer s(srv.native());
    std::string out = Shell(base + std::to_string(s.port()) + " -cert " + certs + "/selftest.pem -key " +
                            certs + "/selftest.key < /dev/null");
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
    auto [ok, peer] = s.result();
    EXPECT_TRUE(ok);
    EXPECT_EQ(peer, "kelb-tak-selftest");
  }
  revoked.add(SerialHex(client.leaf()));
  {
    OneShotServer s(srv.native());
    int status = 0;
    std::string out = Shell(base + std::to_string(s.port()) + " -cert " + certs + "/selftest.pem -key " +
                                certs + "/selftest.key < /dev/null",
                            &status);
    EXPECT_FALSE(s.result().first) << out;
  }
}

}  // namespace
}  // namespace kelb::pki
