// The stream server over QUIC on 127.0.0.1, against takquic (a client on a
// second QUIC and TLS 1.3 stack) and ngtcp2's own example client: sign-in by
// client certificate, protobuf negotiation, events both ways with a TLS
// client, refused handshakes, the stream limits, message limits, datagrams
// that must leave no state, and every way a connection ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cmd/proc.hpp"
#include "pki/ca.hpp"
#include "pki/cert.hpp"
#include "pki/crl_fixture.hpp"
#include "pki/issue.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "quic/client_initial.hpp"
#include "quic/quic.hpp"
#include "revocation/checker.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/quic_stream.hpp"
#include "server/transport/stream_service.hpp"
#include "server/transport/tak_client.hpp"
#include "support/paths.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::Proc;
using testing::Received;
using testing::TakClient;

std::string saPadded(const std::string& uid, const std::string& callsign, const std::string& pad = {}) {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="{}" endpoint="*:-1:stcp"/><remarks>{}</remarks></detail></event>)",
      uid, callsign, pad);
}

const std::string kProtoRequest =
    R"(<event version="2.0" uid="q-1" type="t-x-takp-q" how="m-g" time="2026-01-01T00:00:00.000Z" )"
    R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z"><point lat="0" lon="0" hae="0" ce="0" )"
    R"(le="0"/><detail><TakControl><TakRequest version="1"/></TakControl></detail></event>)";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Until the process exits (its status) or the limit (-1).
int waitExit(Proc& p, std::chrono::milliseconds limit = 15s) {
  return p.Wait(limit);
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TempDir("kelb-quic");
    tls_ = testing::FreePort();
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": false, "protobuf": true, "mesh": {{"enabled": false}},
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {}, "udp": 0, "http": 0, "https": 0,
             "enroll": 0, "websocket": 0, "api": 0}}, "limits": {{"maxMessageBytes": 65536}}}})",
        tls_);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->Directory().AddUser("alice", "alice-password-1", false, {"A"}));
    ASSERT_TRUE(srv_->Directory().AddUser("bob", "bob-password-1", false, {"A"}));
    ASSERT_TRUE(srv_->Directory().AddUser("carol", "carol-password-1", false, {"A"}));
    ASSERT_TRUE(srv_->Start());
  }
  void TearDown() override {
    // The listener's socket belongs to the server's loops: it is closed and
    // let go while they still run, and the server stops after.
    if (l_) {
      l_->Close();
      EXPECT_TRUE(eventually([&] { return l_->Done(); }));
      l_.reset();
    }
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }

  // A QUIC listener on a free UDP port of 127.0.0.1 served by the stream server.
  void listen(bool requireCert = true, std::chrono::milliseconds idle = 30s, int64_t maxConns = 0) {
    Runtime& rt = *srv_->Streams().deps().rt;
    net::ip::udp::socket sock(rt.Loop(0));
    sock.open(net::ip::udp::v4());
    sock.bind({net::ip::make_address("127.0.0.1"), 0});
    auto tls = QuicTLSConfig(srv_->Streams(), requireCert);
    ASSERT_TRUE(tls) << tls.error().message();
    auto l = quic::Listen(std::move(sock), std::move(*tls), idle);
    ASSERT_TRUE(l) << l.error().message();
    l_ = *l;
    l_->MaxConns = maxConns;
    port_ = l_->Port();
    AcceptQuic(srv_->Streams(), l_, "quic");
  }

  struct Files {
    std::string cert, key;
  };
  // The certificate and key of a client of our CA, as PEM files.
  Files credFiles(const std::string& cn, pki::Certificate* out = nullptr) {
    auto p12 = srv_->PKI()->NewClientP12(cn, 30);
    EXPECT_TRUE(p12);
    auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
    EXPECT_TRUE(dec);
    if (out) *out = dec->Cert;
    return writeFiles(cn, dec->Cert.PEM(), *pki::KeyPEM(dec->Key));
  }
  Files writeFiles(const std::string& name, const std::string& cert, const std::string& key) {
    Files f{(fs::path(root_) / (name + ".crt")).string(), (fs::path(root_) / (name + ".key")).string()};
    std::ofstream(f.cert) << cert;
    std::ofstream(f.key) << key;
    return f;
  }
  std::string file(const std::string& name, const std::string& body) {
    std::string p = (fs::path(root_) / name).string();
    std::ofstream(p) << body;
    return p;
  }

  std::unique_ptr<Proc> client(const Files& f, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-addr", fmt::format("127.0.0.1:{}", port_)};
    if (!f.cert.empty()) args.insert(args.end(), {"-cert", f.cert, "-key", f.key});
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Proc>((::kelb::testing::BinaryDir() + "/tests/takquic"), std::move(args));
  }
  // Connected and admitted: the protocol offer is the first thing it reads.
  std::unique_ptr<Proc> admitted(const std::string& cn, std::vector<std::string> more = {}) {
    auto p = client(credFiles(cn), std::move(more));
    EXPECT_TRUE(p->WaitFor("t-x-takp-v", 15s)) << cn << ": " << p->err;
    return p;
  }
  std::unique_ptr<TakClient> tlsClient(const std::string& cn) {
    auto p12 = srv_->PKI()->NewClientP12(cn, 30);
    auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tls_, true, &dec->Cert, &dec->Key));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }
  int64_t quicClients() {
    int64_t n = 0;
    for (const ClientPtr& c : srv_->Hub().Clients()) n += c->Kind == "quic" ? 1 : 0;
    return n;
  }

  std::string root_;
  int tls_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<quic::Listener> l_;
};

TEST_F(QuicTest, CertificateSignInProtobufAndEventsBothWaysWithTLS) {
  listen();
  auto bob = tlsClient("bob");
  std::string req = file("req.xml", kProtoRequest);
  std::string ev = file("alice.xml", saPadded("ANDROID-alice", "ALICE"));
  auto alice = admitted("alice", {"-send", req + "," + ev});
  EXPECT_NE(alice->err.find("connected takstream"), std::string::npos) << alice->err;

  // Signed in by its certificate, as a client of kind quic.
  ASSERT_TRUE(eventually([&] { return quicClients() == 1; }));
  for (const ClientPtr& c : srv_->Hub().Clients()) {
    if (c->Kind == "quic") EXPECT_EQ(c->User(), "alice");
  }
  ASSERT_TRUE(alice->WaitFor("t-x-takp-r", 15s));
  EXPECT_NE(alice->out.find(R"(status="true")"), std::string::npos) << alice->out;

  // QUIC to TLS.
  auto got = bob->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; }, 15s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Callsign(), "ALICE");

  // TLS to QUIC, as a frame once negotiated.
  ASSERT_TRUE(bob->Send(saPadded("ANDROID-bob", "BOB")));
  ASSERT_TRUE(alice->WaitFor("ANDROID-bob", 15s)) << alice->out;
  auto at = alice->out.find("ANDROID-bob");
  auto frame = alice->out.rfind('\xbf', at);
  EXPECT_NE(frame, std::string::npos) << "the event after the negotiation is not a frame";
  EXPECT_EQ(alice->out.find("<event", frame), std::string::npos);

  // Closing the hub client closes the QUIC connection.
  for (const ClientPtr& c : srv_->Hub().Clients()) {
    if (c->Kind == "quic") c->Close();
  }
  EXPECT_EQ(waitExit(*alice), 0);
  EXPECT_NE(alice->err.find("closed:"), std::string::npos) << alice->err;
  EXPECT_TRUE(eventually([&] { return quicClients() == 0 && l_->stats().established == 0; }));
}

TEST_F(QuicTest, RefusedHandshakesReachNoStream) {
  listen();
  pki::Certificate revoked;
  Files rev = credFiles("carol", &revoked);
  ASSERT_TRUE(srv_->Directory().RevokeCert(pki::SerialHex(revoked)));
  // A certificate of a CA of its own.
  auto other = pki::NewCA(2048, "Other", "Other CA");
  ASSERT_TRUE(other) << other.error().message();
  auto key = pki::GenerateRSAKey(2048);
  ASSERT_TRUE(key);
  pki::CertTemplate t;
  t.commonName = "alice";
  t.days = 30;
  t.clientAuth = true;
  auto foreign = pki::IssueCert(t, *key, other->Cert, other->Key);
  ASSERT_TRUE(foreign) << foreign.error().message();
  Files alien = writeFiles("alien", foreign->PEM(), *pki::KeyPEM(*key));

  struct Case {
    std::string name;
    Files files;
    std::vector<std::string> args;
    std::string want;  // in stderr
  } cases[] = {
      // TLS alerts as QUIC carries them: 0x100 + the alert.
      {"another ALPN", credFiles("alice"), {"-alpn", "h3"}, "0x178"},  // no_application_protocol
      {"no client certificate", {}, {}, "0x174"},                      // certificate_required
      {"certificate of another CA", alien, {}, "0x12a"},               // bad_certificate
      {"revoked certificate", rev, {}, "0x12a"},
  };
  for (auto& c : cases) {
    // A TLS 1.3 client learns of a refused certificate after its side of the
    // handshake, so it may have "connected" first.
    auto p = client(c.files, c.args);
    EXPECT_GE(waitExit(*p), 0) << c.name;
    EXPECT_NE(p->err.find(c.want), std::string::npos) << c.name << ": " << p->err;
    EXPECT_EQ(p->out.find("t-x-takp-v"), std::string::npos) << c.name << " reached the stream server";
  }
  // ngtcp2's example client offers HTTP/3's ALPN.
  Proc h3("/usr/bin/gtlsclient",
          {"--exit-on-all-streams-close", "--timeout=5s", "127.0.0.1", std::to_string(port_)});
  h3.Wait(20s);
  EXPECT_NE(h3.err.find("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)"), std::string::npos)
      << "no no_application_protocol alert for HTTP/3's ALPN";
  EXPECT_EQ(quicClients(), 0);
  EXPECT_EQ(srv_->Streams().stats().admitted.load(), 0u);
  EXPECT_TRUE(eventually([&] { return l_->stats().handshaking == 0 && l_->stats().established == 0; }));
}

TEST_F(QuicTest, AChainTheRevocationCheckerRefusesIsClosedAfterTheHandshake) {
  listen();
  pki::Certificate gone;
  Files erin = credFiles("erin", &gone);
  std::ofstream(fs::path(root_) / "revoked.crl") << kelb::testing::crlOf(srv_->PKI()->CA(), {&gone});
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.certificates.revocation.crlFiles = {"revoked.crl"};
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(srv_->Revocation()->Enabled());
  auto p = client(erin);
  EXPECT_GE(waitExit(*p), 0);
  EXPECT_NE(p->err.find("closed:"), std::string::npos) << p->err;
  EXPECT_EQ(p->out.find("t-x-takp-v"), std::string::npos) << "a certificate on the CRL was admitted";
  auto alice = admitted("alice");
  EXPECT_EQ(quicClients(), 1);
}

TEST_F(QuicTest, ExtraStreamsAreRefusedAndTheFirstKeepsWorking) {
  listen();
  auto bob = tlsClient("bob");
  auto alice = admitted("alice", {"-extra"});
  EXPECT_NE(alice->err.find("second stream refused"), std::string::npos) << alice->err;
  EXPECT_NE(alice->err.find("unidirectional stream refused"), std::string::npos) << alice->err;
  ASSERT_TRUE(bob->Send(saPadded("ANDROID-bob", "BOB")));
  EXPECT_TRUE(alice->WaitFor("ANDROID-bob", 15s)) << alice->err;
}

TEST_F(QuicTest, AnOversizeEventEndsOnlyItsOwnConnection) {
  listen();
  auto bob = tlsClient("bob");
  auto carol = admitted("carol");
  std::string big = file("big.xml", saPadded("ANDROID-alice", "ALICE", std::string(100000, 'x')));
  auto alice = client(credFiles("alice"), {"-send", big});
  EXPECT_EQ(waitExit(*alice), 0);
  EXPECT_NE(alice->err.find("closed:"), std::string::npos) << alice->err;
  EXPECT_FALSE(bob->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; }, 1s));
  ASSERT_TRUE(bob->Send(saPadded("ANDROID-bob", "BOB")));
  EXPECT_TRUE(carol->WaitFor("ANDROID-bob", 15s)) << carol->err;
}

// A long-header packet: an Initial of version v (token empty), padded to size.
std::string initialPacket(uint32_t version, std::size_t size, std::mt19937& rng) {
  std::string p;
  p += char(0xc3);
  for (int i = 3; i >= 0; --i) p += char((version >> (8 * i)) & 0xff);
  p += char(8);
  for (int i = 0; i < 8; ++i) p += char(rng());
  p += char(8);
  for (int i = 0; i < 8; ++i) p += char(rng());
  p += char(0);
  const std::size_t rest = size > p.size() + 2 ? size - p.size() - 2 : 0;
  p += char(0x40 | ((rest >> 8) & 0x3f));
  p += char(rest & 0xff);
  while (p.size() < size) p += char(rng());
  return p;
}

struct Udp {
  int fd = -1;
  explicit Udp(const char* from = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Udp() { ::close(fd); }
  void send(uint16_t port, const std::string& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string recv() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST_F(QuicTest, BadDatagramsLeaveNoStateAndAFloodStaysBounded) {
  listen();
  std::mt19937 rng(51);
  Udp u;
  std::string junk(1300, '\0');
  for (char& ch : junk) ch = char(rng());
  junk[0] = char(0x40);  // a short header of no connection
  const std::string cases[] = {
      "",
      std::string(1, '\xc3'),
      initialPacket(1, 40, rng),                  // far too short
      initialPacket(1, 1199, rng),                // one byte short of the minimum
      initialPacket(1, 1200, rng).substr(0, 30),  // header cut off
      junk,
  };
  for (const std::string& d : cases) u.send(port_, d);
  // An unknown version is offered version 1.
  u.send(port_, initialPacket(0x1a2a3a4a, 1200, rng));
  std::string vn = u.recv();
  ASSERT_GE(vn.size(), 11u) << "no version negotiation";
  EXPECT_EQ(vn.substr(1, 4), std::string(4, '\0'));
  EXPECT_NE(vn.find(std::string("\0\0\0\1", 4)), std::string::npos);
  EXPECT_EQ(l_->stats().handshaking, 0u);

  auto bob = tlsClient("bob");
  auto alice = admitted("alice");
  // Real Initials whose clients never go on, from many ports of many
  // addresses: each address holds at most its share of half-open connections.
  std::vector<std::unique_ptr<Udp>> socks;
  // Every Initial ends in one of these.
  auto seen = [&] {
    const auto& st = l_->stats();
    return st.handshaking + st.refused + st.retries + st.dropped;
  };
  uint64_t sent = seen();
  auto flood = [&](int firstAddr, int addrs) {
    for (int a = firstAddr; a < firstAddr + addrs; ++a) {
      std::string from = fmt::format("127.0.0.{}", a);
      for (int i = 0; i < 20; ++i) {
        socks.push_back(std::make_unique<Udp>(from.c_str()));
        sockaddr_in local{}, remote{};
        socklen_t ll = sizeof local;
        ::getsockname(socks.back()->fd, reinterpret_cast<sockaddr*>(&local), &ll);
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        std::string pkt = quic::test::ClientInitial(reinterpret_cast<sockaddr*>(&local), ll,
                                                    reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        ASSERT_FALSE(pkt.empty());
        socks.back()->send(port_, pkt);
      }
      // One address at a time, so that the socket's buffer loses none.
      const uint64_t want = sent += 20;
      eventually([&] { return seen() >= want; }, 5s);
    }
  };
  // Without a proven address no more than half the cap is taken: the rest
  // is asked to come back with a Retry token, which spoofed sources never do.
  flood(2, 12);
  ASSERT_TRUE(eventually([&] { return l_->stats().handshaking >= quic::kRetryAbove; }, 20s))
      << l_->stats().handshaking;
  EXPECT_TRUE(eventually([&] { return l_->stats().retries > 0; }));
  EXPECT_EQ(l_->stats().handshaking, quic::kRetryAbove);
  EXPECT_GT(l_->stats().refused, 0u) << "an address took more than its share";

  // A real client proves its address and gets in.
  const uint64_t retries = l_->stats().retries;
  auto carol = admitted("carol");
  EXPECT_GT(l_->stats().retries, retries);
  // The established connections carry on.
  ASSERT_TRUE(bob->Send(saPadded("ANDROID-bob", "BOB")));
  EXPECT_TRUE(alice->WaitFor("ANDROID-bob", 15s));
  EXPECT_TRUE(carol->WaitFor("ANDROID-bob", 15s));
  EXPECT_EQ(l_->stats().established, 2u);
  // Half-open connections end with their handshake's time limit.
  EXPECT_TRUE(eventually([&] { return l_->stats().handshaking == 0; }, 30s)) << l_->stats().handshaking;
}

TEST_F(QuicTest, AClientOfferingNoALPNIsRefusedInTheHandshake) {
  listen();
  Udp u;
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local;
  ::getsockname(u.fd, reinterpret_cast<sockaddr*>(&local), &ll);
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  quic::test::Client c;
  quic::test::Start(c, reinterpret_cast<sockaddr*>(&local), ll, reinterpret_cast<sockaddr*>(&remote),
                    sizeof remote, "");
  ASSERT_FALSE(c.first.empty());
  u.send(port_, c.first);
  int64_t code = -1;
  EXPECT_TRUE(eventually([&] {
    std::string d = u.recv();
    if (!d.empty()) code = c.Read(d);
    return code >= 0;
  }));
  EXPECT_EQ(code, 0x100 + 120);  // no_application_protocol
  EXPECT_EQ(quicClients(), 0);
  EXPECT_TRUE(eventually([&] { return l_->stats().handshaking == 0; }));
}

TEST_F(QuicTest, IdleConnectionsClose) {
  listen(true, 1s);
  auto alice = admitted("alice", {"-idle", "30s"});
  EXPECT_EQ(waitExit(*alice), 0);
  EXPECT_NE(alice->err.find("closed:"), std::string::npos) << alice->err;
  EXPECT_TRUE(eventually([&] { return quicClients() == 0 && l_->stats().established == 0; }));
}

TEST_F(QuicTest, MaxConnsIgnoresFurtherAttempts) {
  listen(true, 30s, 1);
  auto alice = admitted("alice");
  auto bob = client(credFiles("bob"));
  EXPECT_NE(waitExit(*bob, 20s), 0);
  EXPECT_NE(bob->err.find("dial error"), std::string::npos) << bob->err;
  EXPECT_GT(l_->stats().refused, 0u);
  EXPECT_EQ(quicClients(), 1);
}

TEST_F(QuicTest, ClosingTheListenerEndsEveryConnectionOnce) {
  listen();
  auto alice = admitted("alice");
  auto bob = admitted("bob");
  l_->Close();
  l_->Close();
  EXPECT_TRUE(eventually([&] { return l_->Done(); }));
  EXPECT_EQ(waitExit(*alice), 0);
  EXPECT_EQ(waitExit(*bob), 0);
  EXPECT_NE(alice->err.find("closed:"), std::string::npos) << alice->err;
  EXPECT_TRUE(eventually([&] { return quicClients() == 0; }));
}

TEST_F(QuicTest, StopClosesEveryQuicConnection) {
  listen();
  auto alice = admitted("alice");
  auto bob = admitted("bob");
  // The server's accept task holds the listener from here on: its timers
  // belong to loops that end with the server, so stopping must let it go.
  std::weak_ptr<quic::Listener> held = l_;
  l_.reset();
  auto start = std::chrono::steady_clock::now();
  srv_->Stop();
  EXPECT_EQ(waitExit(*alice, 10s), 0);
  EXPECT_EQ(waitExit(*bob, 10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace kelb::server
