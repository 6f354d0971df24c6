// QUIC inputs of a running server, against takquic (a client on Debian's
// quic-go): a client certificate of the server's CA signs in as its user
// with the user's groups, a client without one is refused, and the input's
// counters and its stop follow.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "input_server.hpp"
#include "pki/cert.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

using namespace inputtest;

TEST_F(InputServer, QuicInputServesCertificateClients) {
  const int port = kelb::testing::FreePort();
  StartInputs(fmt::format(R"([{{"name": "quic-in", "protocol": "quic", "port": {}}}])", port));
  ASSERT_TRUE(eventually([&] { return srv_->InputSet().running("quic-in"); }));
  auto p12 = srv_->PKI()->NewClientP12("bob", 30);
  ASSERT_TRUE(p12);
  auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(dec);
  const std::string cert = file("bob.pem", dec->Cert.PEM());
  const std::string key = file("bob.key", *pki::KeyPEM(dec->Key));
  const std::string ev = file("ev.xml", event("QUIC-BOB-1"));
  auto bob = client("bob");
  auto alice = client("alice");

  kelb::testing::Proc quic((::kelb::testing::BinaryDir() + "/tests/takquic"), {"-addr", fmt::format("127.0.0.1:{}", port), "-cert", cert, "-key", key,
                                          "-send", ev, "-hold", "20s"});
  ASSERT_TRUE(quic.WaitFor("t-x-takp-v", 15s)) << quic.err;
  // Delivered as bob's, into bob's groups only.
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "QUIC-BOB-1"; }));
  EXPECT_FALSE(got(*alice, "QUIC-BOB-1", 300ms));
  ASSERT_TRUE(eventually([&] { return counts("quic-in").messages == 1; }));
  EXPECT_EQ(counts("quic-in").clients, 1u);

  // Without a certificate the x509 input refuses the handshake.
  kelb::testing::Proc anon((::kelb::testing::BinaryDir() + "/tests/takquic"), {"-addr", fmt::format("127.0.0.1:{}", port), "-send", ev, "-hold", "2s"});
  EXPECT_FALSE(anon.WaitFor("t-x-takp-v", 5s));
  EXPECT_EQ(counts("quic-in").messages, 1u);
}

}  // namespace
}  // namespace kelb::server::test
