// TLS stream links against a second server's TLS port with certificate and
// trust files of every form, and WebSocket links against a stand-in server
// that records frames, pings and the Authorization header.
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "pki/ca.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/child.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string readPeerFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PeerTLS, CertificateAndTrustFilesOfEveryForm) {
  auto b = startNode("Server B", "", {}, true);
  const std::string pw = b->srv->Config()->certificates.password;
  auto p12 = b->srv->PKI()->NewClientP12("peer-a", 30);
  ASSERT_TRUE(p12);
  auto dec = pki::DecodePKCS12(p12->p12, pw);
  ASSERT_TRUE(dec);
  auto keyPEM = pki::KeyPEM(dec->Key);
  ASSERT_TRUE(keyPEM);
  const std::string dir = kelb::testing::TempDir("kelb-peer-files");
  const std::string ca = dir + "/ca.pem", pem = dir + "/peer.pem", onlyCert = dir + "/cert-only.pem",
                    p12File = dir + "/peer.p12", trustP12 = dir + "/trust.p12", noCert = dir + "/empty.pem";
  writeFile(ca, b->srv->PKI()->CA().Cert.PEM());
  writeFile(pem, dec->Cert.PEM() + *keyPEM + b->srv->PKI()->CA().Cert.PEM());
  writeFile(onlyCert, dec->Cert.PEM());
  writeFile(p12File, p12->p12);
  auto ts = b->srv->PKI()->TrustStore();
  ASSERT_TRUE(ts);
  writeFile(trustP12, *ts);
  writeFile(noCert, "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");

  struct Case {
    std::string name, extra, state, error;
  };
  const std::string url = fmt::format("ssl://127.0.0.1:{}", b->tls);
  const std::vector<Case> cases = {
      {"pem", fmt::format(R"("certFile": "{}", "trustFile": "{}")", pem, ca), "connected", ""},
      {"p12",
       fmt::format(R"("certFile": "{}", "certPassword": "{}", "trustFile": "{}")", p12File, pw, trustP12),
       "connected", ""},
      // The CA-only file gives no client certificate; its CA becomes the root.
      {"caonly", fmt::format(R"("certFile": "{}", "certPassword": "{}")", trustP12, pw), "connected", ""},
      {"pemroots", fmt::format(R"("certFile": "{}")", pem), "connected", ""},
      {"system", "", "waiting", "TLS handshake with 127.0.0.1"},
      {"insecure", R"("insecure": true)", "connected", ""},
      {"nokey", fmt::format(R"("certFile": "{}")", onlyCert), "waiting",
       fmt::format("client certificate {}: PEM file must contain the certificate and its private key",
                   onlyCert)},
      {"badpw", fmt::format(R"("certFile": "{}", "certPassword": "wrong")", p12File), "waiting",
       fmt::format("client certificate {}: ", p12File)},
      {"notrust", fmt::format(R"("trustFile": "{}")", noCert), "waiting",
       fmt::format("trust store {}: ", noCert)},
  };
  std::string peers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i) peers += ", ";
    peers += peerJSON(cases[i].name, url, cases[i].extra);
  }
  auto a = startNode("Server A", fmt::format(R"("peers": [{}])", peers));
  for (const Case& c : cases) {
    EXPECT_TRUE(a->waitRow(c.name,
                           [&](const PeerStatus& r) {
                             return r.state == c.state && r.error.find(c.error) != std::string::npos;
                           }))
        << c.name << ": " << a->row(c.name)->state << " " << a->row(c.name)->error;
  }
  // B saw the client certificate of the PEM and PKCS#12 links (B registers
  // a link after its own checks, which may end after A counts it connected).
  EXPECT_TRUE(waitFor(
      [&] {
        for (const ClientPtr& cl : b->srv->Hub().Clients())
          if (cl->User() == "peer-a") return true;
        return false;
      },
      20s));
  std::filesystem::remove_all(dir);
}

TEST(PeerTLS, TheDialledAddressIsCheckedAgainstTheCertificate) {
  // B's certificate names 127.0.0.1 but not 127.0.0.2: the IP literal is
  // checked against the certificate's addresses.
  auto b = startNode("Server B", "", {}, true);
  const std::string dir = kelb::testing::TempDir("kelb-peer-files");
  writeFile(dir + "/ca.pem", b->srv->PKI()->CA().Cert.PEM());
  auto a = startNode("Server A", fmt::format(R"("peers": [{}, {}])",
                                             peerJSON("named", fmt::format("tls://127.0.0.1:{}", b->tls),
                                                      fmt::format(R"("trustFile": "{}/ca.pem")", dir)),
                                             peerJSON("other", fmt::format("tls://127.0.0.2:{}", b->tls),
                                                      fmt::format(R"("trustFile": "{}/ca.pem")", dir))));
  EXPECT_TRUE(a->waitState("named", "connected"));
  EXPECT_TRUE(a->waitRow("other", [](const PeerStatus& r) {
    return r.error.find("TLS handshake") != std::string::npos;
  })) << a->row("other")->error;
  std::filesystem::remove_all(dir);
}

TEST(PeerWebSocket, BinaryFramesBasicAuthPingsAndAQuietLinkStaysUp) {
  const std::string records = kelb::testing::TempDir("kelb-peer-ws") + "/frames.txt";
  server::testing::Child ws(
      {"/usr/bin/python3", ::kelb::testing::SourceDir() + "/tests/data/federation/ws_peer.py", records});
  ASSERT_GT(ws.port(), 0);
  PeerTimings t = fastTimings();
  t.readIdle = 300ms;  // far below the life of the test: only answered pings keep the link
  auto a = startNode(
      "Server A",
      fmt::format(R"("peers": [{}])", peerJSON("ws", fmt::format("HTTP://127.0.0.1:{}/cot", ws.port()),
                                               R"("username": "link", "password": "w0rd")")),
      {}, false, t);
  auto local = a->client();
  ASSERT_TRUE(a->waitState("ws", "connected"));
  // One message of the peer with two events and the cut-off start of a third.
  EXPECT_TRUE(local->WaitFor([](const kelb::testing::Received& r) { return r.ev.UID == "ws-one"; }));
  EXPECT_TRUE(local->WaitFor([](const kelb::testing::Received& r) { return r.ev.UID == "ws-two"; }));

  // Four times the idle limit, and five pings answered meanwhile.
  const auto quietFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(kelb::testing::PollUntil(
      [&] {
        return std::chrono::steady_clock::now() - quietFrom >= 1200ms &&
               count(readPeerFile(records), "\nping") >= 5;
      },
      15s));
  EXPECT_EQ(a->row("ws")->attempts, 1) << "a quiet link was torn down: " << a->row("ws")->error;
  EXPECT_EQ(a->row("ws")->state, "connected");
  std::string rec = readPeerFile(records);
  std::string cred;
  json::AppendBase64(cred, "link:w0rd");
  EXPECT_NE(rec.find("auth Basic " + cred), std::string::npos) << rec.substr(0, 300);
  EXPECT_NE(rec.find("binary <event"), std::string::npos);
  EXPECT_NE(rec.find(a->uid()), std::string::npos) << "no presence";
  EXPECT_GE(count(rec, "\nping"), 5u);
  EXPECT_EQ(count(rec, "\ntext "), 0u) << "data goes in binary frames";

  // The hub's messages go out too, flow-tagged.
  ASSERT_TRUE(local->Send(saEvent("to-ws", "TOWS")));
  auto end = Clock::now() + 3s;
  while (Clock::now() < end && readPeerFile(records).find("to-ws") == std::string::npos)
    std::this_thread::sleep_for(20ms);
  rec = readPeerFile(records);
  auto at = rec.find("to-ws");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(rec.find("_flow-tags_", rec.rfind('\n', at)), std::string::npos);
}

}  // namespace
}  // namespace kelb::server::test
