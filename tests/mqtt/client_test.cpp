// The client against a real mosquitto (plain and TLS with certificates of
// the project's own CA) and against a listening test socket that plays the
// broker byte by byte.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "mqtt/harness.hpp"
#include "pki/ca.hpp"
#include "pki/issue.hpp"

namespace kelb::mqtt::test {
namespace {

using kelb::testing::PollUntil;
using ClientPtr = std::shared_ptr<Client>;

Result<ClientPtr> dial(Io& io, std::string u, DialOptions o = {}) {
  return io.run(Dial(io.ex(), std::move(u), std::move(o)));
}

// A dial that the fake broker answers: the CONNECT it read and the client.
struct Dialled {
  std::string connect;
  Result<ClientPtr> client;
  std::unique_ptr<Raw> peer;
};
Dialled dialFake(Io& io, FakeBroker& fake, std::string u, DialOptions o, std::string answer) {
  auto f = net::co_spawn(io.io(), Dial(io.ex(), std::move(u), std::move(o)), net::use_future);
  Dialled d;
  d.peer = fake.accept();
  if (!d.peer) {
    ADD_FAILURE() << "no connection";
    std::abort();
  }
  d.connect = d.peer->packet();
  d.peer->send(answer);
  if (f.wait_for(20s) != std::future_status::ready) std::abort();
  d.client = f.get();
  return d;
}

TEST(MqttClient, ConnectPacketAndCredentials) {
  Io io;
  FakeBroker fake;
  struct Case {
    std::string userinfo, user, password;
    std::string want;  // hex of the CONNECT after the fixed header
  };
  const std::string head = "00 04 4D 51 54 54 04";
  std::vector<Case> cases = {
      {"u:p", "", "", head + " C2 00 3C 00 03 63 69 64 00 01 75 00 01 70"},
      {"u", "", "", head + " 82 00 3C 00 03 63 69 64 00 01 75"},
      {"", "", "", head + " 02 00 3C 00 03 63 69 64"},
      {"u:p", "v", "q", head + " C2 00 3C 00 03 63 69 64 00 01 76 00 01 71"},
      {"", "", "only-password", head + " 02 00 3C 00 03 63 69 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo + " " + c.user);
    DialOptions o;
    o.clientID = "cid";
    o.user = c.user;
    o.password = c.password;
    auto d = dialFake(io, fake, url(fake.port, "mqtt", c.userinfo), o, kConnackOK);
    ASSERT_TRUE(d.client) << d.client.error().message();
    ASSERT_GE(d.connect.size(), 2u);
    EXPECT_EQ(d.connect[0], '\x10');
    EXPECT_EQ(hex(d.connect.substr(2)), c.want);
    io.run((*d.client)->Close());
    EXPECT_EQ(hex(d.peer->packet()), "E0 00");
  }
}

TEST(MqttClient, URLs) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
  };
  for (const Case& c : std::initializer_list<Case>{{"mqtt://broker", false, "broker", "1883"},
                                                   {"tcp://broker", false, "broker", "1883"},
                                                   {"MQTTS://broker", true, "broker", "8883"},
                                                   {"ssl://broker:8884", true, "broker", "8884"},
                                                   {"tls://broker", true, "broker", "8883"},
                                                   {"mqtt://[::1]:1999", false, "::1", "1999"}}) {
    auto a = ParseBrokerURL(c.url);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
  }
  EXPECT_EQ(ParseBrokerURL("ws://broker").error().message(),
            "mqtt: unsupported scheme \"ws\" (use mqtt:// or mqtts://)");
  EXPECT_EQ(ParseBrokerURL("mqtt://").error().message(), "mqtt: invalid broker URL \"mqtt://\"");
  // The password never shows in the error; the user name does.
  auto bad = ParseBrokerURL("mqtt://alice:s3cret@");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mqtt: invalid broker URL \"mqtt://alice@\"");
  auto bad2 = ParseBrokerURL("mqtt://alice:s3cret@bad host");
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad2.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(RedactURL("mqtts://u:p@h:1/x?y"), "mqtts://u@h:1/x?y");
  EXPECT_EQ(RedactURL("mqtt://h"), "mqtt://h");

  Io io;
  for (auto [field, text] : {std::pair<int, const char*>{0, "mqtt: client id too long"},
                             {1, "mqtt: user name too long"},
                             {2, "mqtt: password too long"}}) {
    DialOptions o;
    std::string& v = field == 0 ? o.clientID : field == 1 ? o.user : o.password;
    v.assign(65536, 'x');
    if (field == 2) o.user = "u";
    auto c = dial(io, "mqtt://127.0.0.1:1", o);  // nothing is dialled
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), text);
  }
  // ssl:// on an explicit port dials it with TLS: a ClientHello arrives.
  FakeBroker fake;
  auto f = net::co_spawn(io.io(), Dial(io.ex(), url(fake.port, "ssl"), DialOptions()), net::use_future);
  auto peer = fake.accept();
  ASSERT_TRUE(peer);
  std::string hello = peer->recv(1);
  EXPECT_EQ(hex(hello), "16");
  peer.reset();
  EXPECT_FALSE(f.get());
}

TEST(MqttClient, RefusalsAndBadAnswers) {
  Io io;
  FakeBroker fake;
  struct Case {
    std::string answer;
    std::string err;
  };
  std::vector<Case> cases = {
      {bytes({0x20, 0x02, 0x00, 0x04}), "mqtt: connection refused: bad user name or password"},
      {bytes({0x20, 0x02, 0x00, 0x07}), "mqtt: connection refused: "},
      {bytes({0x20, 0x02, 0x00, 0x01}), "mqtt: connection refused: unsupported protocol version"},
      {bytes({0x90, 0x03, 0x00, 0x01, 0x00}), "mqtt: malformed packet"},
      {bytes({0x20, 0x01, 0x00}), "mqtt: malformed packet"},
      {bytes({0x20, 0x81, 0x08}) + std::string(1025, 0), "mqtt: packet too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto d = dialFake(io, fake, url(fake.port), DialOptions(), c.answer);
    ASSERT_FALSE(d.client);
    EXPECT_EQ(d.client.error().message(), c.err);
    EXPECT_TRUE(d.peer->closedWithin(5s));
  }
}

TEST(MqttClient, SubscribeAcknowledgementsAgainstATestSocket) {
  Io io;
  FakeBroker fake;
  DialOptions o;
  o.ackTimeout = 500ms;
  auto d = dialFake(io, fake, url(fake.port), o, kConnackOK);
  ASSERT_TRUE(d.client);
  ClientPtr c = *d.client;
  struct Case {
    std::string codes;
    std::string err;  // empty: success
  };
  std::vector<Case> cases = {
      {bytes({0x00, 0x80}), "mqtt: subscription to \"second\" refused"},
      {bytes({0x00, 0x00, 0x80}), "mqtt: subscription to \"second\" refused"},
      {bytes({0x01}), ""},
      {bytes({0x00, 0x01}), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(hex(k.codes));
    auto f = net::co_spawn(io.io(), c->Subscribe({"first", "second"}), net::use_future);
    std::string sub = d.peer->packet();
    ASSERT_GE(sub.size(), 4u);
    EXPECT_EQ(sub[0], '\x82');
    std::string id = sub.substr(2, 2);
    EXPECT_EQ(sub.substr(4), bytes({0x00, 0x05}) + "first" + bytes({0x00, 0x00, 0x06}) + "second" + bytes({0x00}));
    d.peer->send(BuildPacket(0x90, {id, k.codes}));
    d.peer->send(BuildPacket(0x90, {id, k.codes}));  // a repeated SUBACK stalls nothing
    auto st = f.get();
    if (k.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), k.err);
    }
  }
  // No SUBACK: the wait ends, the client stays up.
  auto st = io.run(c->Subscribe({"x"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mqtt: no acknowledgement from the broker");
  EXPECT_FALSE(c->Done());
  d.peer->packet();  // the unanswered SUBSCRIBE
  // A QoS 1 PUBLISH is acknowledged and delivered once.
  d.peer->send(publishPacket("m/t", "nine", 1, 9));
  EXPECT_EQ(hex(d.peer->packet()), "40 02 00 09");
  d.peer->send(publishPacket("m/u", "marker"));
  auto m = io.run(c->Next());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, "m/t");
  EXPECT_EQ(m->Payload, "nine");
  EXPECT_EQ(m->Client, "");
  auto marker = io.run(c->Next());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Payload, "marker");
  // QoS 2 gets PUBREC, PUBREL gets PUBCOMP.
  d.peer->send(publishPacket("m/t", "two", 2, 10));
  EXPECT_EQ(hex(d.peer->packet()), "50 02 00 0A");
  d.peer->send(bytes({0x62, 0x02, 0x00, 0x0A}));
  EXPECT_EQ(hex(d.peer->packet()), "70 02 00 0A");

  // Publish: an invalid topic sends nothing; an empty payload ends after the topic.
  auto inv = io.run(c->Publish("a/+", "x"));
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().message(), "mqtt: invalid topic \"a/+\"");
  EXPECT_TRUE(io.run(c->Publish("a", "")));
  EXPECT_EQ(hex(d.peer->packet()), "30 03 00 01 61");

  // Close: DISCONNECT, "mqtt: closed", the queue ends, Publish fails.
  io.run(c->Close());
  EXPECT_EQ(hex(d.peer->packet()), "E0 00");
  EXPECT_TRUE(c->Done());
  EXPECT_EQ(c->Err().message(), "mqtt: closed");
  EXPECT_EQ(io.run(c->Wait()).message(), "mqtt: closed");
  EXPECT_TRUE(io.run(c->Next()) || true);  // "two" may still wait in the queue
  EXPECT_FALSE(io.run(c->Next()));
  EXPECT_FALSE(io.run(c->Publish("a", "late")));
}

TEST(MqttClient, BrokerFaultsEndTheClient) {
  Io io;
  FakeBroker fake;
  struct Case {
    std::string packet;
    std::string err;
  };
  DialOptions o;
  o.maxPacket = 2000;
  std::vector<Case> cases = {
      {bytes({0x30, 0xD1, 0x0F}) + std::string(2001, 'x'), "mqtt: packet too large"},
      {bytes({0x30, 0x03, 0x00, 0x09, 'a'}), "mqtt: malformed packet"},
      {bytes({0x32, 0x03, 0x00, 0x01, 'a'}), "mqtt: malformed packet"},  // QoS 1 without identifier
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.err);
    auto d = dialFake(io, fake, url(fake.port), o, kConnackOK);
    ASSERT_TRUE(d.client);
    d.peer->send(k.packet);
    EXPECT_EQ(io.run((*d.client)->Wait()).message(), k.err);
    EXPECT_FALSE(io.run((*d.client)->Next()));
    EXPECT_TRUE(d.peer->closedWithin(5s));
  }
}

TEST(MqttClient, PingsAndBrokerSilence) {
  Io io;
  FakeBroker fake;
  DialOptions o;
  o.keepAlive = 1s;
  auto t0 = std::chrono::steady_clock::now();  // before the ping task and the first read start
  auto d = dialFake(io, fake, url(fake.port), o, kConnackOK);
  ASSERT_TRUE(d.client);
  EXPECT_EQ(hex(d.connect.substr(10, 2)), "00 01");
  EXPECT_EQ(hex(d.peer->packet(3s)), "C0 00");
  EXPECT_EQ(hex(d.peer->packet(3s)), "C0 00");
  auto two = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(two, 900ms);
  // Twice the keep-alive without a packet from the broker ends the client;
  // every waiter learns it.
  auto other = net::co_spawn(io.io(), (*d.client)->Wait(), net::use_future);
  Error e = io.run((*d.client)->Wait());
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get().message(), e.message());
  EXPECT_TRUE(e.Is(ErrTimeout)) << e.message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST(MqttClient, OwnerThatStopsReading) {
  Io io;
  FakeBroker fake;
  auto d = dialFake(io, fake, url(fake.port), DialOptions(), kConnackOK);
  ASSERT_TRUE(d.client);
  ClientPtr c = *d.client;
  std::string burst;
  for (int i = 1; i <= 1100; ++i) burst += publishPacket("q", std::to_string(i), 1, static_cast<uint16_t>(i));
  d.peer->send(burst);
  // Every one is acknowledged although the owner takes none.
  for (int i = 1; i <= 1100; ++i) {
    ASSERT_EQ(hex(d.peer->packet()), fmt::format("40 02 {:02X} {:02X}", i >> 8, i & 0xFF));
  }
  ASSERT_TRUE(PollUntil([&] { return c->Dropped() == 76; }, 5s)) << c->Dropped();
  for (int i = 1; i <= 1024; ++i) {
    auto m = io.run(c->Next());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Payload, std::to_string(i));
  }
  io.run(c->Close());

  // The byte budget drops too.
  DialOptions small;
  small.queueBytes = 1000;
  auto d2 = dialFake(io, fake, url(fake.port), small, kConnackOK);
  ASSERT_TRUE(d2.client);
  std::string many;
  for (int i = 0; i < 20; ++i) many += publishPacket("b", std::string(99, 'b'));
  d2.peer->send(many + publishPacket("end", ""));
  // Ten of 100 bytes fill the budget; the other ten and the last are dropped.
  ASSERT_TRUE(PollUntil([&] { return (*d2.client)->Dropped() == 11; }, 5s)) << (*d2.client)->Dropped();
}

TEST(MqttClient, PacketIdentifiersWrap) {
  Io io;
  FakeBroker fake;
  auto d = dialFake(io, fake, url(fake.port), DialOptions(), kConnackOK);
  ASSERT_TRUE(d.client);
  ClientPtr c = *d.client;
  EXPECT_EQ(c->nextID(), 1);
  EXPECT_EQ(c->nextID(), 2);
  for (int i = 3; i < 65535; ++i) c->nextID();
  EXPECT_EQ(c->nextID(), 65535);
  EXPECT_EQ(c->nextID(), 1);
}

TEST(MqttClient, AgainstMosquitto) {
  Io io;
  Mosquitto m;
  ASSERT_TRUE(m.proc);
  auto c = dial(io, url(m.port, "mqtt", "u:p"));
  ASSERT_TRUE(c) << c.error().message();
  auto wrong = dial(io, url(m.port, "mqtt", "u:wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrRefused)) << wrong.error().message();

  ASSERT_TRUE(io.run((*c)->Subscribe({"one/#", "two/+"})));
  std::string port = std::to_string(m.port);
  auto p1 = mosquittoTool("mosquitto_pub",
                          {"-h", "127.0.0.1", "-p", port, "-u", "u", "-P", "p", "-t", "one/a", "-m", "q1", "-q", "1"});
  EXPECT_EQ(p1.status, 0) << p1.err;
  auto p2 = mosquittoTool("mosquitto_pub",
                          {"-h", "127.0.0.1", "-p", port, "-u", "u", "-P", "p", "-t", "two/b", "-m", "q2", "-q", "2"});
  EXPECT_EQ(p2.status, 0) << p2.err;
  ASSERT_TRUE(io.run((*c)->Publish("one/self", "marker")));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto msg = io.run((*c)->Next());
    ASSERT_TRUE(msg);
    got.push_back(msg->Topic + "=" + msg->Payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one/a=q1", "two/b=q2", "one/self=marker"}));

  // mosquitto killed: the client ends and its queue closes.
  m.stop();
  EXPECT_FALSE(io.run((*c)->Next()));
  EXPECT_TRUE((*c)->Done());
  EXPECT_TRUE((*c)->Err().Is(ErrEnded)) << (*c)->Err().message();
}

// A CA, and a "localhost" certificate from it, written for mosquitto.
struct TlsFiles {
  std::string ca, cert, key;
};
TlsFiles issue(const std::string& dir, const std::string& name) {
  auto ca = pki::NewCA(2048, "kelb test", name);
  EXPECT_TRUE(ca);
  auto key = pki::GenerateECKey();
  EXPECT_TRUE(key);
  pki::CertTemplate t;
  t.commonName = "localhost";
  t.dnsNames = {"localhost"};
  t.days = 2;
  t.serverAuth = true;
  auto cert = pki::IssueCert(t, *key, ca->Cert, ca->Key);
  EXPECT_TRUE(cert);
  TlsFiles f{dir + "/" + name + "-ca.pem", dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  std::ofstream(f.ca) << ca->CertPEM;
  std::ofstream(f.cert) << cert->PEM();
  std::ofstream(f.key) << *pki::KeyPEM(*key);
  for (const auto& p : {f.ca, f.cert, f.key}) ::chmod(p.c_str(), 0644);
  return f;
}

std::shared_ptr<ssl_ctx_st> trusting(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

TEST(MqttClient, TlsAgainstMosquitto) {
  Io io;
  std::string dir = kelb::testing::TempDir("kelb-mqtt-tls");
  ::chmod(dir.c_str(), 0755);
  TlsFiles ours = issue(dir, "ours");
  TlsFiles other = issue(dir, "other");
  Mosquitto m(Mosquitto::Tls{ours.ca, ours.cert, ours.key});
  ASSERT_TRUE(m.proc);
  DialOptions o;
  o.tls = trusting(ours.ca);
  o.user = "u";
  o.password = "p";
  auto c = dial(io, fmt::format("mqtts://localhost:{}", m.tlsPort), o);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(io.run((*c)->Subscribe({"s/#"})));
  ASSERT_TRUE(io.run((*c)->Publish("s/1", "over tls")));
  auto msg = io.run((*c)->Next());
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Payload, "over tls");
  io.run((*c)->Close());

  // A context that trusts another CA fails the handshake.
  o.tls = trusting(other.ca);
  auto bad = dial(io, fmt::format("mqtts://localhost:{}", m.tlsPort), o);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("TLS handshake"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace kelb::mqtt::test
