// The stream listeners end to end, with real sockets on 127.0.0.1: TLS
// clients with certificates from the server's own CA, plain TCP clients
// admitted anonymously, routing by group, protocol negotiation, replay,
// disconnect notices, revoked certificates and clients that misbehave.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "cot/event.hpp"
#include "pki/ca.hpp"
#include "pki/crl_fixture.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "revocation/checker.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/metrics/prom.hpp"
#include "server/transport/stream_service.hpp"
#include "server/transport/tak_client.hpp"
#include "takproto/codec.hpp"
#include "takproto/frame.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Received;
using testing::TakClient;

struct Cred {
  pki::Certificate cert;
  pki::PrivateKey key;
};

std::string saWithGroup(const std::string& uid, const std::string& callsign) {
  return fmt::format(
      R"(<?xml version="1.0"?><event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" )"
      R"(time="2026-01-01T00:00:00.000Z" start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="{}" endpoint="*:-1:stcp"/><__group name="Cyan" role="Team Member"/>)"
      R"(<takv device="Pixel" platform="ATAK-CIV" os="34" version="5.1"/></detail></event>)",
      uid, callsign);
}

std::string canonical(const std::string& xml) {
  auto ev = cot::Parse(xml);
  return ev ? ev->XML() : std::string();
}

std::string control(const std::string& type, const std::string& detail) {
  return fmt::format(R"(<event version="2.0" uid="c-{}" type="{}" how="m-g" time="2026-01-01T00:00:00.000Z" )"
                     R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
                     R"(<point lat="0" lon="0" hae="0" ce="0" le="0"/><detail>{}</detail></event>)",
                     type, type, detail);
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TempDir("kelb-stream");
    tcp_ = testing::FreePort();
    tls_ = testing::FreePort();
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": true, "protobuf": true, "mesh": {{"enabled": false}},
                         "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": 0, "https": 0,
                         "enroll": 0, "websocket": 0, "api": 0}}, "limits": {{"maxMessageBytes": 65536}}}})",
        tcp_, tls_);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.AddUser("alice", "alice-password-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-password-1", false, {"A", "B"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-password-1", false, {"B"}));
    ASSERT_TRUE(d.AddUser("dave", "dave-password-1", false, {"A"}));
    // Short, so that silent clients end soon, but long enough for a password
    // check on a busy machine: a sign-in's time runs until it is done.
    srv_->Streams().setAdmissionLimits(admission_, admission_);
    ASSERT_TRUE(srv_->Start());
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }

  Cred cred(const std::string& cn) {
    auto p12 = srv_->PKI()->NewClientP12(cn, 30);
    EXPECT_TRUE(p12);
    auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
    EXPECT_TRUE(dec);
    return {dec->Cert, dec->Key};
  }

  // Connected and admitted: the protocol offer is the first thing it gets.
  std::unique_ptr<TakClient> tlsClient(const std::string& cn) {
    auto c = std::make_unique<TakClient>();
    Cred k = cred(cn);
    EXPECT_TRUE(c->Connect(tls_, true, &k.cert, &k.key)) << cn;
    EXPECT_TRUE(c->WaitType("t-x-takp-v")) << cn << " was not admitted";
    return c;
  }
  std::unique_ptr<TakClient> tcpClient() {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }

  static bool gotUID(TakClient& c, const std::string& uid, std::chrono::milliseconds wait) {
    for (const Received& r : c.Drain(wait)) {
      if (r.ev.UID == uid) return true;
    }
    return false;
  }

  std::string root_;
  int tcp_ = 0, tls_ = 0;
  std::unique_ptr<Server> srv_;
  // How long a connection may take for its handshake, and then its sign-in.
  std::chrono::milliseconds admission_ = 4s;
};

// Connections held unfinished for as long as a test needs them.
class StreamHeldTest : public StreamTest {
 protected:
  StreamHeldTest() { admission_ = 120s; }
};

TEST_F(StreamTest, RoutesByGroupAndAnswersPings) {
  auto alice = tlsClient("alice");  // A
  auto bob = tlsClient("bob");      // A, B
  auto carol = tlsClient("carol");  // B
  auto anon = tcpClient();          // anonymous group

  std::string ev = saWithGroup("ANDROID-alice", "ALICE");
  ASSERT_TRUE(alice->Send(ev));
  auto got = bob->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->proto);
  EXPECT_EQ(got->data, canonical(ev));
  EXPECT_FALSE(gotUID(*carol, "ANDROID-alice", 300ms));
  EXPECT_FALSE(gotUID(*anon, "ANDROID-alice", 10ms));
  EXPECT_FALSE(gotUID(*alice, "ANDROID-alice", 10ms)) << "a sender gets its own event back";

  std::string evB = saWithGroup("ANDROID-carol", "CAROL");
  ASSERT_TRUE(carol->Send(evB));
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-carol"; }));
  EXPECT_FALSE(gotUID(*alice, "ANDROID-carol", 300ms));

  ASSERT_TRUE(anon->Send(control("t-x-c-t", "")));
  auto pong = anon->WaitType("t-x-c-t-r");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->ev.UID, "takPong");
  EXPECT_EQ(pong->ev.How, "h-g-i-g-o");
  auto staleIn = pong->ev.Stale.Sub(pong->ev.Time);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(staleIn).count(), 20);

  auto c = srv_->Hub().ByUID("ANDROID-alice");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->User(), "alice");
  EXPECT_EQ(c->Callsign(), "ALICE");
}

TEST_F(StreamTest, ProtobufNegotiation) {
  auto alice = tlsClient("alice");
  auto bob = tlsClient("bob");
  auto dave = tlsClient("dave");
  ASSERT_TRUE(bob->Send(control("t-x-takp-q", R"(<TakControl><TakRequest version="1"/></TakControl>)")));
  auto r = bob->WaitType("t-x-takp-r");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->proto);
  EXPECT_EQ(xmltree::AttrOf(r->ev.D("TakControl", "TakResponse"), "status"), "true");

  std::string ev = saWithGroup("ANDROID-alice", "ALICE");
  ASSERT_TRUE(alice->Send(ev));
  auto viaBob = bob->WaitFor([](const Received& x) { return x.ev.UID == "ANDROID-alice"; });
  ASSERT_TRUE(viaBob);
  EXPECT_TRUE(viaBob->proto) << "bob asked for frames";
  EXPECT_EQ(viaBob->data, takproto::Marshal(*cot::Parse(ev)));
  auto viaDave = dave->WaitFor([](const Received& x) { return x.ev.UID == "ANDROID-alice"; });
  ASSERT_TRUE(viaDave);
  EXPECT_FALSE(viaDave->proto);
  EXPECT_EQ(viaDave->data, canonical(ev));

  // A client that speaks frames is answered in frames; its own frames route.
  ASSERT_TRUE(bob->Send(std::string("\xbf") + char(0)));  // an empty frame is no event
  std::string frame;
  takproto::AppendStreamFrame(frame, takproto::Marshal(*cot::Parse(saWithGroup("ANDROID-bob", "BOB"))));
  ASSERT_TRUE(bob->Send(frame));
  auto fromBob = dave->WaitFor([](const Received& x) { return x.ev.UID == "ANDROID-bob"; });
  ASSERT_TRUE(fromBob);
  EXPECT_EQ(fromBob->ev.Callsign(), "BOB");

  // With protobuf off the answer is false and the stream stays XML.
  srv_->UpdateConfig([](Config& c) {
    c.protobuf = false;
    return Ok();
  });
  ASSERT_TRUE(dave->Send(control("t-x-takp-q", R"(<TakControl><TakRequest version="1"/></TakControl>)")));
  auto no = dave->WaitType("t-x-takp-r");
  ASSERT_TRUE(no);
  EXPECT_EQ(xmltree::AttrOf(no->ev.D("TakControl", "TakResponse"), "status"), "false");
  ASSERT_TRUE(alice->Send(saWithGroup("ANDROID-alice2", "ALICE2")));
  auto x = dave->WaitFor([](const Received& y) { return y.ev.UID == "ANDROID-alice2"; });
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->proto);
}

TEST_F(StreamTest, LateJoinerGetsTheCacheAndLeavingSendsANotice) {
  auto alice = tlsClient("alice");
  auto bob = tlsClient("bob");
  std::string ev = saWithGroup("ANDROID-alice", "ALICE");
  ASSERT_TRUE(alice->Send(ev));
  ASSERT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; }));

  auto dave = std::make_unique<TakClient>();
  Cred k = cred("dave");
  ASSERT_TRUE(dave->Connect(tls_, true, &k.cert, &k.key));
  auto replayed = dave->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; });
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->data, canonical(ev));

  alice->Close();
  auto gone = bob->WaitType("t-x-d-d");
  ASSERT_TRUE(gone);
  auto links = gone->ev.Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].UID, "ANDROID-alice");
  EXPECT_EQ(links[0].Relation, "p-p");
  EXPECT_FALSE(srv_->Hub().CachedEvent("ANDROID-alice"));
}

TEST_F(StreamTest, RevokedCertificateIsRefusedInTheHandshake) {
  Cred k = cred("alice");
  ASSERT_TRUE(srv_->Directory().RevokeCert(pki::SerialHex(k.cert)));
  TakClient c;
  bool ok = c.Connect(tls_, true, &k.cert, &k.key);
  EXPECT_TRUE(!ok || c.WaitClosed(15s)) << "a revoked certificate was admitted";
  EXPECT_EQ(srv_->Hub().Count(), 0);
}

// A load balancer's health check connects to the TLS port and closes, or
// resets, before sending a byte: counted, with no "handshake failed" line.
// A real failed handshake keeps its line. Both show in the metrics.
TEST_F(StreamTest, HealthChecksAreCountedNotLoggedAsFailedHandshakes) {
  auto probe = [&](bool reset, std::string_view send) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(tls_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!send.empty())
      ASSERT_EQ(::send(fd, send.data(), send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(send.size()));
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  };
  const auto& st = srv_->Streams().stats();
  const uint64_t failedBefore = st.handshakeFailed.load();
  for (int i = 0; i < 3; ++i) probe(false, "");
  probe(true, "");
  ASSERT_TRUE(testing::PollUntil([&] { return st.closedUnused.load() == 4; }, 10s)) << st.closedUnused.load();
  probe(false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::PollUntil([&] { return st.handshakeFailed.load() == failedBefore + 1; }, 10s));
  EXPECT_EQ(st.closedUnused.load(), 4u);
  int lines = 0;
  for (const auto& l : srv_->Logs().Tail()) lines += l.find("TLS handshake failed") != std::string::npos;
  EXPECT_EQ(lines, 1);
  MetricsInputs in = metricsInputs(*srv_);
  EXPECT_EQ(in.closedUnused, 4u);
  EXPECT_EQ(in.handshakeFailed, failedBefore + 1);
}

TEST_F(StreamTest, MisbehavingClientsAreClosedAlone) {
  auto alice = tlsClient("alice");
  auto bob = tlsClient("bob");

  auto garbage = tcpClient();
  ASSERT_TRUE(garbage->Send("<event <<< not xml at all >>>"));
  ASSERT_TRUE(garbage->Send("</x>"));
  EXPECT_TRUE(garbage->WaitClosed(15s));

  auto big = tcpClient();
  std::string hdr = "\xbf";
  uint64_t len = 10u << 20;  // far above limits.maxMessageBytes
  while (len >= 0x80) {
    hdr.push_back(static_cast<char>((len & 0x7f) | 0x80));
    len >>= 7;
  }
  hdr.push_back(static_cast<char>(len));
  ASSERT_TRUE(big->Send(hdr));
  EXPECT_TRUE(big->WaitClosed(15s));

  TakClient stalled;  // never shakes hands
  ASSERT_TRUE(stalled.Connect(tls_, true, nullptr, nullptr, false));
  EXPECT_TRUE(stalled.WaitClosed(15s));

  // A client that never reads must not hold up the others.
  TakClient deaf;
  Cred k = cred("dave");
  ASSERT_TRUE(deaf.Connect(tls_, true, &k.cert, &k.key));
  std::string payload;
  for (int i = 0; i < 300; ++i) payload += saWithGroup(fmt::format("flood-{}", i), "F");
  ASSERT_TRUE(alice->Send(payload));
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "flood-299"; }, 10s));

  ASSERT_TRUE(alice->Send(saWithGroup("ANDROID-alice", "ALICE")));
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; }));
  EXPECT_GE(srv_->Streams().stats().badInput.load(), 2u);
}

// A frame whose length was read but whose body does not decode is skipped:
// the events around it arrive, the sender stays, the skip is counted. Only
// a frame header that cannot be read, or a length over the limit, leaves
// nothing to follow and closes the stream.
TEST_F(StreamTest, AnUnreadableFrameIsSkippedAndTheStreamGoesOn) {
  auto frame = [](std::string_view body) {
    std::string f;
    takproto::AppendStreamFrame(f, body);
    return f;
  };
  auto event = [&](const std::string& uid) {
    return frame(takproto::Marshal(*cot::Parse(saWithGroup(uid, "SENDER"))));
  };
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"truncated event", std::string("\x12\x05\x0a\x01", 4)},
      {"event as a varint", std::string("\x10\x01", 2)},
      {"truncated detail", std::string("\x12\x04\x7a\x05\x0a\x01", 6)},
      {"varint overflow in a field", std::string("\x18") + std::string(10, '\xff')},
  };
  for (const auto& [what, body] : unreadable) ASSERT_FALSE(takproto::Unmarshal(body)) << what;
  const auto& st = srv_->Streams().stats();
  auto dropped = [&] {
    const std::string want = R"(kelb_tak_messages_dropped_total{reason="unreadable TAK protocol message"} )";
    const std::string text = collectMetrics(metricsInputs(*srv_), srv_->Hub()).text();
    const size_t at = text.find(want);
    return at == std::string::npos ? std::string("missing")
                                   : text.substr(at + want.size(), text.find('\n', at) - at - want.size());
  };

  struct Pair {
    std::string name;
    std::unique_ptr<TakClient> sender, receiver;
  };
  std::vector<Pair> pairs;
  pairs.push_back({"tls", tlsClient("alice"), tlsClient("bob")});
  pairs.push_back({"tcp", tcpClient(), tcpClient()});
  uint64_t skipped = st.unreadableFrames.load();
  for (auto& p : pairs) {
    // One write holding all of them, then each bad frame in a write of its own.
    std::string burst = event("before-" + p.name);
    for (const auto& [what, body] : unreadable) burst += frame(body);
    burst += event("between-" + p.name);
    ASSERT_TRUE(p.sender->Send(burst)) << p.name;
    for (const auto& [what, body] : unreadable) ASSERT_TRUE(p.sender->Send(frame(body))) << p.name;
    ASSERT_TRUE(p.sender->Send(event("after-" + p.name))) << p.name;
    for (std::string uid : {"before-", "between-", "after-"}) {
      EXPECT_TRUE(p.receiver->WaitFor([&](const Received& r) { return r.ev.UID == uid + p.name; }, 15s))
          << p.name << ": " << uid;
    }
    skipped += 2 * unreadable.size();
    EXPECT_TRUE(testing::PollUntil([&] { return st.unreadableFrames.load() == skipped; }, 15s))
        << p.name << ": " << st.unreadableFrames.load();
    // Still served: a ping is answered.
    ASSERT_TRUE(p.sender->Send(control("t-x-c-t", ""))) << p.name;
    EXPECT_TRUE(p.sender->WaitType("t-x-c-t-r", 15s)) << p.name;
  }
  EXPECT_EQ(dropped(), std::to_string(skipped));
  for (const auto& l : srv_->Logs().Tail()) EXPECT_EQ(l.find("closing stream"), std::string::npos) << l;

  // Where the next frame begins cannot be known: closed.
  std::string overLimit = "\xbf";
  takproto::AppendVarint(overLimit, 65537);
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"length varint overflow", "\xbf" + std::string(9, '\xff') + "\x02"},
           {"length over limits.maxMessageBytes", overLimit},
       }) {
    for (bool tls : {false, true}) {
      auto c = tls ? tlsClient("dave") : tcpClient();
      ASSERT_TRUE(c->Send(event("fine-first")));
      ASSERT_TRUE(c->Send(bytes)) << what;
      EXPECT_TRUE(c->WaitClosed(15s)) << what << (tls ? " over TLS" : " over TCP");
    }
  }
  EXPECT_EQ(st.unreadableFrames.load(), skipped);
}

// With a CRL configured, the check after the handshake runs off the network
// threads: a listed certificate is refused, another admitted.
TEST_F(StreamTest, CertificateOnTheCRLIsRefused) {
  Cred gone = cred("erin");
  std::ofstream(fs::path(root_) / "revoked.crl") << kelb::testing::crlOf(srv_->PKI()->CA(), {&gone.cert});
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.certificates.revocation.crlFiles = {"revoked.crl"};
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(srv_->Revocation()->Enabled());

  TakClient erin;
  if (erin.Connect(tls_, true, &gone.cert, &gone.key)) EXPECT_TRUE(erin.WaitClosed(15s));
  auto alice = tlsClient("alice");
  EXPECT_FALSE(alice->closed);
}

TEST_F(StreamTest, SignInWithTheAuthElement) {
  srv_->UpdateConfig([](Config& c) {
    c.allowAnonymous = false;
    return Ok();
  });
  auto alice = tlsClient("alice");

  TakClient silent;  // no certificate, no sign-in: closed after the limit
  ASSERT_TRUE(silent.Connect(tls_, true));
  EXPECT_TRUE(silent.WaitClosed(15s));

  TakClient wrong;
  ASSERT_TRUE(wrong.Connect(tls_, true));
  ASSERT_TRUE(wrong.Send(R"(<auth><cot username="bob" password="nope" uid="x"/></auth>)"));
  EXPECT_TRUE(wrong.WaitClosed(15s));

  TakClient bob;
  ASSERT_TRUE(bob.Connect(tls_, true));
  ASSERT_TRUE(bob.Send(R"(<auth><cot username="bob" password="bob-password-1" uid="ANDROID-bob"/></auth>)"));
  ASSERT_TRUE(bob.WaitType("t-x-takp-v"));
  ASSERT_TRUE(alice->Send(saWithGroup("ANDROID-alice", "ALICE")));
  ASSERT_TRUE(bob.WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; }));

  // Disabling a connected user closes that user's connections at once.
  ASSERT_TRUE(srv_->Directory().UpdateUser("bob", [](User& u) {
    u.disabled = true;
    return Ok();
  }));
  EXPECT_TRUE(bob.WaitClosed(15s));
  EXPECT_FALSE(alice->closed);
}

// An event whose remarks are n bytes of a pattern that shows any byte lost,
// doubled or moved.
std::string sized(const std::string& uid, std::size_t n) {
  std::string remarks;
  remarks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) remarks.push_back(static_cast<char>('a' + (i * 7 + uid.size()) % 26));
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><remarks>{}</remarks></detail></event>)",
      uid, remarks);
}

// The events of a burst with the given prefix in the order they came, each
// checked against what was sent.
void expectBurst(TakClient& rx, const std::vector<std::pair<std::string, std::string>>& sent,
                 const std::string& what) {
  ASSERT_TRUE(rx.WaitFor([&](const Received& r) { return r.ev.UID == sent.back().first; }, 15s)) << what;
  std::size_t k = 0;
  for (const Received& r : rx.got) {
    if (!r.ev.UID.starts_with("burst-")) continue;
    ASSERT_LT(k, sent.size()) << what << ": more events than sent";
    EXPECT_EQ(r.ev.UID, sent[k].first) << what << ": out of order";
    auto at = sent[k].second.find("<remarks>");
    EXPECT_NE(
        r.data.find(std::string_view(sent[k].second).substr(at, sent[k].second.find("</remarks>") - at)),
        std::string::npos)
        << what << ": " << r.ev.UID << " arrived changed: " << r.data.substr(0, 600);
    ++k;
  }
  EXPECT_EQ(k, sent.size()) << what;
}

// Many events at once are packed into few writes (TLS records of 16 KiB,
// events cut across them; gathered TCP writes); large ones go out whole.
TEST_F(StreamTest, BurstsAndLargeEventsArriveWholeAndInOrder) {
  auto alice = tlsClient("alice");
  auto bob = tlsClient("bob");
  auto anonA = tcpClient();
  auto anonB = tcpClient();
  struct Case {
    std::string what;
    TakClient* tx;
    TakClient* rx;
  };
  for (const Case& c : {Case{"tls", alice.get(), bob.get()}, Case{"tcp", anonA.get(), anonB.get()}}) {
    std::vector<std::pair<std::string, std::string>> sent;
    std::string payload;
    for (int i = 1; i <= 150; ++i) {
      // Sizes around and across the record size, a few far above it.
      std::size_t n =
          (static_cast<std::size_t>(i) * 997) % 6000 + (i % 50 == 7 ? 40000 : 0) + (i == 20 ? 16384 : 0);
      std::string uid = fmt::format("burst-{}-{}", c.what, i);
      sent.emplace_back(uid, sized(uid, n));
      payload += sent.back().second;
    }
    ASSERT_TRUE(c.tx->Send(payload)) << c.what;
    expectBurst(*c.rx, sent, c.what);
  }
}

// A receiver that stops reading fills its socket: the loop's flush hands
// what the socket did not take (an event cut anywhere) to the writer, which
// waits for room; once read, every event is there whole and in order, and
// later events follow them.
TEST_F(StreamTest, AReceiverThatReadsLateGetsEverythingInOrder) {
  auto tx = tcpClient();
  auto rx = tcpClient();
  // The receiver joined last.
  const ClientPtr rxc = srv_->Hub().Clients().back();
  std::vector<std::pair<std::string, std::string>> sent;
  std::string payload;
  // More than the socket buffers of both ends hold.
  for (int i = 0; i < 1000; ++i) {
    std::string uid = fmt::format("burst-late-{}", i);
    sent.emplace_back(uid, sized(uid, i % 2 == 0 ? 30000 : 200 + static_cast<std::size_t>(i) * 7));
    payload += sent.back().second;
  }
  ASSERT_TRUE(tx->Send(payload));
  // Messages wait in the receiver's queue only while its socket is full.
  ASSERT_TRUE(testing::PollUntil([&] { return rxc->Out().Size() > 0; }, 15s));
  expectBurst(*rx, sent, "late reader");
  ASSERT_TRUE(tx->Send(saWithGroup("after-the-burst", "TX")));
  EXPECT_TRUE(gotUID(*rx, "after-the-burst", 5s));
}

// A TLS receiver that stops reading fills its socket: the loop's flush
// hands the record it could not send and the messages after it (one cut
// anywhere, or one that must be tried again with the same bytes) to the
// writer, which waits for room. Another receiver of the same events gets
// all of them meanwhile; once the first reads, it gets every event whole
// and in order, and later events follow them.
TEST_F(StreamTest, ASlowTlsReceiverDoesNotHoldUpAFastOne) {
  auto tx = tlsClient("alice");
  auto fast = tlsClient("bob");
  auto slow = tlsClient("dave");
  ClientPtr slowc;
  for (const ClientPtr& c : srv_->Hub().Clients()) {
    if (c->User() == "dave") slowc = c;
  }
  ASSERT_TRUE(slowc);
  std::vector<std::pair<std::string, std::string>> sent;
  std::string payload;
  // Small events packed many to a record, events cut across records, and
  // events larger than a record; more than the socket buffers of both ends hold.
  for (int i = 0; i < 900; ++i) {
    std::string uid = fmt::format("burst-slow-{}", i);
    const std::size_t n = i % 3 == 0 ? 20000 + static_cast<std::size_t>(i) * 11 : 150 + (i * 37) % 900;
    sent.emplace_back(uid, sized(uid, n));
    payload += sent.back().second;
  }
  ASSERT_TRUE(tx->Send(payload));
  ASSERT_TRUE(testing::PollUntil([&] { return slowc->Out().Size() > 0; }, 15s));
  expectBurst(*fast, sent, "fast reader");
  expectBurst(*slow, sent, "slow reader");
  ASSERT_TRUE(tx->Send(saWithGroup("after-the-burst", "TX")));
  for (TakClient* rx : {slow.get(), fast.get()})
    EXPECT_TRUE(rx->WaitFor([](const Received& r) { return r.ev.UID == "after-the-burst"; }));
}

// Connections are spread over every network loop: two senders' bursts reach
// receivers on every loop whole, each sender's events in its order.
TEST_F(StreamTest, BurstsReachReceiversOnEveryLoopInOrder) {
  std::vector<std::unique_ptr<TakClient>> senders, receivers;
  for (int i = 0; i < 2; ++i) senders.push_back(tcpClient());
  for (int i = 0; i < 9; ++i) receivers.push_back(tcpClient());
  constexpr int kEach = 200;
  std::string payload[2];
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < kEach; ++i) payload[s] += sized(fmt::format("burst-s{}-{}", s, i), 40 + i % 90);
  }
  // Both at once, so that their events meet on every loop.
  std::thread other([&] { EXPECT_TRUE(senders[1]->Send(payload[1])); });
  ASSERT_TRUE(senders[0]->Send(payload[0]));
  other.join();
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    TakClient& rx = *receivers[r];
    int next[2] = {0, 0};
    ASSERT_TRUE(rx.WaitFor(
        [&](const Received& m) {
          for (int s = 0; s < 2; ++s) {
            if (m.ev.UID.starts_with(fmt::format("burst-s{}-", s))) {
              EXPECT_EQ(m.ev.UID, fmt::format("burst-s{}-{}", s, next[s])) << "receiver " << r;
              ++next[s];
            }
          }
          return next[0] == kEach && next[1] == kEach;
        },
        15s))
        << "receiver " << r << " got " << next[0] << " and " << next[1];
  }
}

// Input cut into records and reads of every size, down to one byte each.
TEST_F(StreamTest, FragmentedTlsInputIsReadWhole) {
  auto alice = tlsClient("alice");
  auto bob = tlsClient("bob");
  for (std::size_t chunk : {1, 5, 333, 16384}) {
    std::string uid = fmt::format("frag-{}", chunk);
    std::string bytes = sized(uid, 3000) + sized(uid + "-next", 10);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      ASSERT_TRUE(alice->Send(std::string_view(bytes).substr(at, chunk)));
    }
    EXPECT_TRUE(bob->WaitFor([&](const Received& r) { return r.ev.UID == uid; })) << chunk;
    EXPECT_TRUE(bob->WaitFor([&](const Received& r) { return r.ev.UID == uid + "-next"; })) << chunk;
  }
}

// A TLS 1.3 key update asked for by the client: the server answers with its
// own and both directions go on.
TEST_F(StreamTest, KeyUpdateKeepsTheStreamGoing) {
  auto alice = tlsClient("alice");
  auto bob = tlsClient("bob");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(alice->KeyUpdate());
    ASSERT_TRUE(alice->Send(cot::Ping("ANDROID-alice").XML()));
    EXPECT_TRUE(alice->WaitType("t-x-c-t-r")) << round;
    std::string uid = fmt::format("after-update-{}", round);
    ASSERT_TRUE(bob->Send(saWithGroup(uid, "BOB")));
    EXPECT_TRUE(alice->WaitFor([&](const Received& r) { return r.ev.UID == uid; })) << round;
    ASSERT_TRUE(alice->Send(saWithGroup(uid + "-alice", "ALICE")));
    EXPECT_TRUE(bob->WaitFor([&](const Received& r) { return r.ev.UID == uid + "-alice"; })) << round;
  }
}

// A client that stops reading and then resets its connection while the
// server is still writing to it is dropped; the server and the others go on.
TEST_F(StreamTest, ResetWhileWritingDropsOnlyThatClient) {
  auto alice = tlsClient("alice");
  auto bob = tlsClient("bob");
  auto dave = tlsClient("dave");
  auto tcpDeaf = tcpClient();
  auto anon = tcpClient();
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += sized(fmt::format("flood-{}", i), 30000);
  ASSERT_TRUE(alice->Send(flood));
  ASSERT_TRUE(anon->Send(flood));
  ASSERT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "flood-99"; }, 15s));
  dave->Reset();
  tcpDeaf->Reset();
  ASSERT_TRUE(alice->Send(flood));
  ASSERT_TRUE(anon->Send(flood));
  ASSERT_TRUE(alice->Send(saWithGroup("ANDROID-alice", "ALICE")));
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-alice"; }, 15s));
  auto end = std::chrono::steady_clock::now() + 5s;
  while (srv_->Hub().Count() > 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv_->Hub().Count(), 3);
}

// After an outage every client reconnects at once, from many addresses; a
// flood of unfinished handshakes comes from one. The per-address cap on
// unfinished connections (half of limits.maxPerIP, 100 here) must tell them
// apart: a storm three times that cap in all is admitted whole, while of a
// flood only what one address holds beyond the cap is refused, at once, and
// other addresses still get in.
TEST_F(StreamHeldTest, AStormFromManyAddressesIsAdmittedAFloodFromOneIsCapped) {
  constexpr int kCap = 100, kAddresses = 5, kEach = 60;
  constexpr uint64_t kExcess = 20;
  const auto& st = srv_->Streams().stats();
  Cred k = cred("alice");

  // The storm: every connection up before any of them shakes hands.
  std::vector<std::unique_ptr<TakClient>> storm;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kEach; ++i) {
      auto& c = storm.emplace_back(std::make_unique<TakClient>());
      c->From(fmt::format("127.0.1.{}", a + 1));
      ASSERT_TRUE(c->Connect(tls_, true, &k.cert, &k.key, false)) << a << "/" << i;
    }
  }
  for (size_t i = 0; i < storm.size(); ++i) {
    ASSERT_TRUE(storm[i]->Handshake()) << "storm connection " << i;
    ASSERT_TRUE(storm[i]->WaitType("t-x-takp-v", 10s)) << "storm connection " << i << " was not admitted";
  }
  EXPECT_EQ(st.refused.load(), 0u);

  // The flood: the cap's worth held unfinished, then more from the same address.
  std::vector<std::unique_ptr<TakClient>> flood;
  for (int i = 0; i < kCap + static_cast<int>(kExcess); ++i) {
    auto& c = flood.emplace_back(std::make_unique<TakClient>());
    c->From("127.0.2.1");
    ASSERT_TRUE(c->Connect(tls_, false)) << i;  // not a byte of a handshake
  }
  ASSERT_TRUE(testing::PollUntil([&] { return st.refused.load() == kExcess; }, 20s)) << st.refused.load();

  // Another address is not held up by the flood; the flooding one is refused
  // while it holds its cap.
  TakClient other;
  other.From("127.0.2.2");
  ASSERT_TRUE(other.Connect(tls_, true, &k.cert, &k.key));
  EXPECT_TRUE(other.WaitType("t-x-takp-v", 10s));
  TakClient more;
  more.From("127.0.2.1");
  ASSERT_TRUE(more.Connect(tls_, false));
  EXPECT_TRUE(more.WaitClosed(10s));
  EXPECT_EQ(st.refused.load(), kExcess + 1);

  // Once the flood lets go, the address gets in again.
  flood.clear();
  bool admitted = false;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !admitted && std::chrono::steady_clock::now() < end;) {
    TakClient again;
    again.From("127.0.2.1");
    admitted = again.Connect(tls_, true, &k.cert, &k.key) && again.WaitType("t-x-takp-v", 2s);
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace kelb::server
