// The broker with the real mosquitto command-line clients and with raw
// sockets for byte-exact packets and hostile input.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "mqtt/harness.hpp"

namespace kelb::mqtt::test {
namespace {

using kelb::testing::PollUntil;

struct Published {
  std::mutex mu;
  std::vector<Message> all;
  void add(const Message& m) {
    std::lock_guard lk(mu);
    all.push_back(m);
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return all.size();
  }
  Message at(std::size_t i) {
    std::lock_guard lk(mu);
    return all.at(i);
  }
};

auto userPassword(Published* pub) {
  return [pub](Broker& b) {
    b.Auth = [](std::string_view, std::string_view user, std::string_view pw, std::string_view) {
      return user == "u" && pw == "p";
    };
    if (pub) b.OnPublish = [pub](const Message& m) { pub->add(m); };
  };
}

TEST(MqttBroker, MosquittoClientsAtEveryQoS) {
  Io io;
  Published pub;
  BrokerOnPort bp(io, userPassword(&pub));
  std::string port = std::to_string(bp.port);
  for (int qos = 0; qos <= 2; ++qos) {
    SCOPED_TRACE(qos);
    std::string subID = "sub" + std::to_string(qos);
    kelb::testing::Proc sub("/usr/bin/mosquitto_sub",
                            {"-V", "mqttv311", "-h", "127.0.0.1", "-p", port, "-u", "u", "-P", "p", "-i",
                             subID, "-t", "msh/US/2/e/#", "-C", "1", "-W", "10"});
    ASSERT_TRUE(PollUntil(
        [&] {
          return bp.log->has({"mqtt subscribe", "client=" + subID});
        },
        10s))
        << bp.log->lines();
    std::size_t before = pub.size();
    auto p = mosquittoTool("mosquitto_pub",
                           {"-i", "gw1", "-h", "127.0.0.1", "-p", port, "-u", "u", "-P", "p", "-t",
                            "msh/US/2/e/LongFast/!a1b2c3d4", "-m", "hi", "-q", std::to_string(qos)});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(sub.Wait(15s), 0) << sub.err;
    EXPECT_EQ(sub.out, "hi\n");
    ASSERT_EQ(pub.size(), before + 1);
    Message m = pub.at(before);
    EXPECT_EQ(m.Client, "gw1");
    EXPECT_EQ(m.Topic, "msh/US/2/e/LongFast/!a1b2c3d4");
    EXPECT_EQ(m.Payload, "hi");
  }
  EXPECT_TRUE(bp.log->has({"INFO", "mqtt client connected", "client=gw1", "user=u", "remote=127.0.0.1:"}))
      << bp.log->lines();
}

TEST(MqttBroker, ProtocolVersionsAndSignIn) {
  Io io;
  Published pub;
  BrokerOnPort bp(io, userPassword(&pub));
  std::string port = std::to_string(bp.port);
  // MQTT 3.1 (MQIsdp, level 3) from the real client.
  auto v31 = mosquittoTool("mosquitto_pub", {"-V", "mqttv31", "-i", "old", "-h", "127.0.0.1", "-p", port,
                                             "-u", "u", "-P", "p", "-t", "x", "-m", "three"});
  EXPECT_EQ(v31.status, 0) << v31.err;
  ASSERT_TRUE(PollUntil([&] { return pub.size() == 1; }, 5s));
  EXPECT_EQ(pub.at(0).Payload, "three");
  // MQTT 5 is refused with the CONNACK a version 5 client reads (reason
  // 0x84, unsupported protocol version): mosquitto's clients show it. Each
  // refusal is logged once, with the address.
  auto v5 = mosquittoTool("mosquitto_pub", {"-V", "mqttv5", "-h", "127.0.0.1", "-p", port, "-u", "u", "-P",
                                            "p", "-t", "x", "-m", "five"});
  EXPECT_NE(v5.status, 0);
  EXPECT_NE(v5.err.find("Unsupported Protocol Version"), std::string::npos) << v5.err;
  kelb::testing::Proc sub5("/usr/bin/mosquitto_sub", {"-V", "mqttv5", "-h", "127.0.0.1", "-p", port, "-u",
                                                      "u", "-P", "p", "-t", "x", "-W", "10"});
  EXPECT_NE(sub5.Wait(20s), 0);
  EXPECT_NE((sub5.out + sub5.err).find("Unsupported Protocol Version"), std::string::npos)
      << sub5.out << sub5.err;
  const std::string refused = "mqtt client refused: unsupported protocol version";
  ASSERT_TRUE(PollUntil([&] { return bp.log->count(refused) == 2; }, 5s)) << bp.log->lines();
  EXPECT_TRUE(bp.log->has({"WARN", refused, "version=5", "remote=127.0.0.1:"})) << bp.log->lines();
  struct Raw5 {
    int level;
    std::string ack;
  };
  for (const Raw5& c : {Raw5{5, "20 03 00 84 00"}, Raw5{6, "20 02 00 01"}, Raw5{2, "20 02 00 01"}}) {
    Raw r(bp.port);
    r.send(connectPacket("MQTT", c.level, "five", 60, "u", "p"));
    std::string got;
    EXPECT_TRUE(r.closedWithin(5s, &got)) << c.level;
    EXPECT_EQ(hex(got), c.ack) << c.level;
  }
  // 3.1.1 from the real client still signs in.
  auto v311 = mosquittoTool("mosquitto_pub", {"-V", "mqttv311", "-i", "new", "-h", "127.0.0.1", "-p", port,
                                              "-u", "u", "-P", "p", "-t", "x", "-m", "four"});
  EXPECT_EQ(v311.status, 0) << v311.err;
  ASSERT_TRUE(PollUntil([&] { return pub.size() == 2; }, 5s));
  // A wrong password: "not authorized", and a warning that never shows it.
  {
    Raw r(bp.port);
    r.send(connectPacket("MQTT", 4, "intruder", 60, "u", "s3cret-guess"));
    std::string got;
    EXPECT_TRUE(r.closedWithin(5s, &got));
    EXPECT_EQ(hex(got), "20 02 00 05");
  }
  ASSERT_TRUE(PollUntil([&] { return bp.log->has({"mqtt client refused"}); }, 5s));
  EXPECT_TRUE(bp.log->has({"WARN", "mqtt client refused", "client=intruder", "user=u", "remote=127.0.0.1:"}))
      << bp.log->lines();
  EXPECT_EQ(bp.log->lines().find("s3cret-guess"), std::string::npos);
  auto bad = mosquittoTool("mosquitto_pub",
                           {"-h", "127.0.0.1", "-p", port, "-u", "u", "-P", "wrong", "-t", "x", "-m", "no"});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(pub.size(), 2u);
  // Lower-case "mqtt" is no protocol name: closed without an answer.
  {
    Raw r(bp.port);
    r.send(connectPacket("mqtt", 4, "lower", 60, "u", "p"));
    std::string got;
    EXPECT_TRUE(r.closedWithin(5s, &got));
    EXPECT_EQ(got, "");
  }
  // Without Auth a client without user name is admitted.
  BrokerOnPort open(io);
  auto anon = signedIn(open.port, "anon");
  EXPECT_TRUE(PollUntil([&] { return open.broker.Clients() == 1; }, 5s));
}

TEST(MqttBroker, TimeLimits) {
  Io io;
  BrokerOnPort bp(io, [](Broker& b) {
    b.ConnectTimeout = 1s;
    b.IdleTimeout = 1s;
  });
  EXPECT_EQ(Broker().ConnectTimeout, 20s);
  EXPECT_EQ(Broker().IdleTimeout, 30min);
  // Nothing sent: closed after the CONNECT wait, with nothing written.
  {
    // Each lower bound starts before what starts the broker's clock.
    auto t0 = std::chrono::steady_clock::now();
    Raw r(bp.port);
    std::string got;
    EXPECT_TRUE(r.closedWithin(10s, &got));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(got, "");
    EXPECT_EQ(bp.broker.Clients(), 0u);
  }
  // Keep-alive 1: silence of 1.5 s ends the session; packets before it keep it.
  {
    auto r = signedIn(bp.port, "k1", 1);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);  // the session must outlive one keep-alive
    auto t1 = std::chrono::steady_clock::now();
    r->send(bytes({0xC0, 0x00}));
    EXPECT_EQ(hex(r->packet()), "D0 00");
    EXPECT_TRUE(r->closedWithin(10s));
    auto silent = std::chrono::steady_clock::now() - t1;
    EXPECT_GE(silent, 1500ms);
    EXPECT_LT(silent, 5s);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  }
  // Keep-alive 0: the idle limit.
  {
    auto t0 = std::chrono::steady_clock::now();
    auto r = signedIn(bp.port, "k0", 0);
    EXPECT_TRUE(r->closedWithin(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  }
}

TEST(MqttBroker, AcknowledgementsAndSubscriptions) {
  Io io;
  Published pub;
  BrokerOnPort bp(io, [&](Broker& b) { b.OnPublish = [&](const Message& m) { pub.add(m); }; });
  auto sub = signedIn(bp.port, "sub");
  auto pubc = signedIn(bp.port, "pub");
  EXPECT_TRUE(PollUntil([&] { return bp.broker.Clients() == 2; }, 5s));

  sub->send(subscribePacket(1, {"a/#", "a/#x"}));
  EXPECT_EQ(hex(sub->packet()), "90 04 00 01 00 80");
  // Twice the same filter and one more that overlaps: one entry each, and a
  // message matching two filters arrives once.
  sub->send(subscribePacket(2, {"a/#", "a/#", "a/+"}));
  EXPECT_EQ(hex(sub->packet()), "90 05 00 02 00 00 00");
  EXPECT_TRUE(bp.log->has({"mqtt subscribe", "client=sub", "topics=a/#"}));

  pubc->send(publishPacket("a/b", "one", 1, 7));
  EXPECT_EQ(hex(pubc->packet()), "40 02 00 07");
  EXPECT_EQ(sub->packet(), publishPacket("a/b", "one"));
  sub->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(sub->packet()), "D0 00");  // no second copy before the answer

  // QoS 2: PUBREC at once, the message passed on at PUBLISH time, again
  // when the PUBLISH comes again; PUBREL answered with PUBCOMP.
  pubc->send(publishPacket("a/c", "two", 2, 7));
  EXPECT_EQ(hex(pubc->packet()), "50 02 00 07");
  EXPECT_EQ(sub->packet(), publishPacket("a/c", "two"));
  pubc->send(publishPacket("a/c", "two", 2, 7));
  EXPECT_EQ(hex(pubc->packet()), "50 02 00 07");
  EXPECT_EQ(sub->packet(), publishPacket("a/c", "two"));
  pubc->send(bytes({0x62, 0x02, 0x00, 0x07}));
  EXPECT_EQ(hex(pubc->packet()), "70 02 00 07");
  ASSERT_TRUE(PollUntil([&] { return pub.size() == 3; }, 5s));
  EXPECT_EQ(pub.at(1).Topic, "a/c");
  EXPECT_EQ(pub.at(2).Client, "pub");

  // UNSUBSCRIBE of a filter never subscribed changes nothing.
  std::string un;
  AppendU16(un, 5);
  AppendString(un, "never/#");
  sub->send(BuildPacket(0xA2, {un}));
  EXPECT_EQ(hex(sub->packet()), "B0 02 00 05");
  pubc->send(publishPacket("a/d", "three"));
  EXPECT_EQ(sub->packet(), publishPacket("a/d", "three"));
  // Removing both matching filters stops delivery.
  un.clear();
  AppendU16(un, 6);
  AppendString(un, "a/#");
  AppendString(un, "a/+");
  sub->send(BuildPacket(0xA2, {un}));
  EXPECT_EQ(hex(sub->packet()), "B0 02 00 06");
  pubc->send(publishPacket("a/e", "four"));
  sub->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(sub->packet()), "D0 00");
}

TEST(MqttBroker, DeliveryAndServerPublish) {
  Io io;
  Published pub;
  BrokerOnPort bp(io, [&](Broker& b) { b.OnPublish = [&](const Message& m) { pub.add(m); }; });
  auto self = signedIn(bp.port, "self");
  auto other = signedIn(bp.port, "other");
  auto all = signedIn(bp.port, "all");
  self->send(subscribePacket(1, {"t/x"}));
  other->send(subscribePacket(1, {"t/+"}));
  all->send(subscribePacket(1, {"#"}));
  for (auto* r : {self.get(), other.get(), all.get()}) EXPECT_EQ(hex(r->packet()), "90 03 00 01 00");

  // A publisher does not get its own message; the others do.
  self->send(publishPacket("t/x", "mine"));
  EXPECT_EQ(other->packet(), publishPacket("t/x", "mine"));
  EXPECT_EQ(all->packet(), publishPacket("t/x", "mine"));
  self->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(self->packet()), "D0 00");
  ASSERT_TRUE(PollUntil([&] { return pub.size() == 1; }, 5s));

  // A session reads every packet into the memory of the one before: long,
  // short, longer than what is kept, and short again arrive whole.
  for (const std::string& payload : {std::string(3000, 'a'), std::string("b"), std::string(200, 'c'),
                                     std::string(70000, 'd'), std::string("e")}) {
    self->send(publishPacket("t/x", payload));
    EXPECT_EQ(other->packet(), publishPacket("t/x", payload)) << payload.size();
    EXPECT_EQ(all->packet(), publishPacket("t/x", payload)) << payload.size();
  }
  ASSERT_TRUE(PollUntil([&] { return pub.size() == 6; }, 5s));
  EXPECT_EQ(pub.at(4).Payload, std::string(70000, 'd'));
  EXPECT_EQ(pub.at(5).Payload, "e");

  // The server's own messages reach publishers too and call no hook.
  bp.broker.Publish("t/x", "server");
  EXPECT_EQ(self->packet(), publishPacket("t/x", "server"));
  EXPECT_EQ(other->packet(), publishPacket("t/x", "server"));
  EXPECT_EQ(all->packet(), publishPacket("t/x", "server"));
  // "$" topics are not seen by a first-level wildcard.
  bp.broker.Publish("$SYS/x", "sys");
  all->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(all->packet()), "D0 00");
  // An empty payload ends the PUBLISH after the topic.
  bp.broker.Publish("t/x", "");
  EXPECT_EQ(hex(other->packet()), "30 05 00 03 74 2F 78");
  EXPECT_EQ(pub.size(), 6u);

  // Before Serve: reaches nobody and does not fail.
  Broker idle;
  idle.Publish("t/x", "nobody");
  EXPECT_EQ(idle.Clients(), 0u);
}

TEST(MqttBroker, ClientsCloseAndServe) {
  Io io;
  auto bp = std::make_unique<BrokerOnPort>(io);
  Raw waiting(bp->port);  // no CONNECT yet
  auto a = signedIn(bp->port, "a");
  auto b = signedIn(bp->port, "b");
  EXPECT_TRUE(PollUntil([&] { return bp->broker.Clients() == 2; }, 5s));
  // DISCONNECT ends a session.
  b->send(bytes({0xE0, 0x00}));
  EXPECT_TRUE(b->closedWithin(5s));
  EXPECT_TRUE(PollUntil([&] { return bp->broker.Clients() == 1; }, 5s));
  // Closing the listener ends Serve without error; Close ends every
  // connection, the one still waiting for its CONNECT too.
  auto served = bp->stop();
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_TRUE(a->closedWithin(5s));
  EXPECT_TRUE(waiting.closedWithin(5s));
  EXPECT_EQ(bp->broker.Clients(), 0u);
}

TEST(MqttBroker, HostileInputEndsOnlyThatSession) {
  Io io;
  Published pub;
  BrokerOnPort bp(io, [&](Broker& b) {
    b.MaxPacket = 1000;
    b.OnPublish = [&](const Message& m) { pub.add(m); };
  });
  auto bystander = signedIn(bp.port, "bystander");
  std::string subNoEntry, subCut;
  AppendU16(subNoEntry, 1);
  subCut = subNoEntry + bytes({0x00, 0x03, 'a'});
  struct Case {
    const char* name;
    bool connected;  // sent after a good CONNECT
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"fifth length byte", false, bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"over MaxPacket", false, bytes({0x10, 0xE9, 0x07}) + std::string(1001, 'x')},
      {"short CONNECT", false, bytes({0x10, 0x05, 0x00, 0x04, 'M', 'Q', 'T'})},
      {"CONNECT announcing a user", false,
       BuildPacket(0x10, {bytes({0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x82, 0x00, 0x3C, 0x00, 0x00})})},
      {"PUBLISH before CONNECT", false, publishPacket("a", "b")},
      {"second CONNECT", true, connectPacket("MQTT", 4, "again")},
      {"QoS 3", true, BuildPacket(0x36, {bytes({0x00, 0x01, 'a', 0x00, 0x01})})},
      {"topic with +", true, publishPacket("a/+", "x")},
      {"topic with #", true, publishPacket("a/#", "x")},
      {"topic with NUL", true, publishPacket(std::string("a\0b", 3), "x")},
      {"empty topic", true, publishPacket("", "x")},
      {"PUBLISH shorter than its topic", true, bytes({0x30, 0x03, 0x00, 0x05, 'a'})},
      {"SUBSCRIBE without entries", true, BuildPacket(0x82, {subNoEntry})},
      {"SUBSCRIBE entry cut short", true, BuildPacket(0x82, {subCut})},
      {"unknown type 15", true, bytes({0xF0, 0x00})},
      {"type 0", true, bytes({0x00, 0x00})},
      {"over MaxPacket later", true, bytes({0x30, 0xE9, 0x07}) + std::string(1001, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Raw> r = c.connected ? signedIn(bp.port, "hostile") : std::make_unique<Raw>(bp.port);
    r->send(c.bytes);
    std::string got;
    EXPECT_TRUE(r->closedWithin(5s, &got));
    EXPECT_EQ(hex(got), "");
    bystander->send(bytes({0xC0, 0x00}));
    EXPECT_EQ(hex(bystander->packet()), "D0 00");
  }
  EXPECT_EQ(pub.size(), 0u);
  EXPECT_TRUE(PollUntil([&] { return bp.broker.Clients() == 1; }, 5s));
}

TEST(MqttBroker, ClientIDsWithControlBytesAreQuotedInTheLog) {
  Io io;
  BrokerOnPort bp(io);
  std::string id = "evil\x1b[31m\xff\n2026 INFO forged";
  auto r = signedIn(bp.port, id);
  ASSERT_TRUE(PollUntil([&] { return bp.log->has({"mqtt client connected"}); }, 5s));
  std::string lines = bp.log->lines();
  EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
  EXPECT_NE(lines.find("client=\"evil\\x1b[31m"), std::string::npos) << lines;
  EXPECT_EQ(bp.log->count("\n"), 1u) << lines;
}

TEST(MqttBroker, ConnectionCaps) {
  Io io;
  BrokerOnPort bp(io, [](Broker& b) {
    b.MaxPerAddress = 2;
    b.ConnectTimeout = 30s;
  });
  Raw one(bp.port), two(bp.port);
  // Both are counted before they send anything.
  auto third = std::make_unique<Raw>(bp.port);
  std::string got;
  EXPECT_TRUE(third->closedWithin(5s, &got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(PollUntil(
      [&] {
        return bp.log->has({"DEBUG", "mqtt connection refused", "remote=127.0.0.1:"});
      },
      5s));
  one.send(connectPacket("MQTT", 4, "one"));
  EXPECT_EQ(one.packet(), kConnackOK);
  // A place freed is a place again.
  ::shutdown(two.fd(), SHUT_RDWR);
  ASSERT_TRUE(PollUntil(
      [&] {
        Raw probe(bp.port);
        probe.send(connectPacket("MQTT", 4, "probe"));
        return probe.packet(2s) == kConnackOK;
      },
      10s));

  BrokerOnPort total(io, [](Broker& b) { b.MaxClients = 1; });
  auto first = signedIn(total.port, "first");
  Raw over(total.port);
  EXPECT_TRUE(over.closedWithin(5s));
  first->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(first->packet()), "D0 00");
}

TEST(MqttBroker, FilterCapPerSession) {
  Io io;
  BrokerOnPort bp(io);
  auto r = signedIn(bp.port, "many");
  std::string body;
  AppendU16(body, 3);
  for (int i = 0; i < 300; ++i) {
    AppendString(body, "f/" + std::to_string(i));
    body.push_back(0);
  }
  AppendString(body, "f/0");  // already held: still granted
  body.push_back(0);
  r->send(BuildPacket(0x82, {body}));
  std::string ack = r->packet();
  ASSERT_EQ(ack.size(), 3u + 2 + 301);
  std::string codes = ack.substr(5);
  EXPECT_EQ(codes.substr(0, 256), std::string(256, '\x00'));
  EXPECT_EQ(codes.substr(256, 44), std::string(44, '\x80'));
  EXPECT_EQ(codes[300], '\x00');
  bp.broker.Publish("f/255", "kept");
  bp.broker.Publish("f/256", "refused");
  bp.broker.Publish("f/0", "kept too");
  EXPECT_EQ(r->packet(), publishPacket("f/255", "kept"));
  EXPECT_EQ(r->packet(), publishPacket("f/0", "kept too"));
}

TEST(MqttBroker, SubscriberThatNeverReadsCostsOnlyItself) {
  Io io;
  BrokerOnPort bp(io, [](Broker& b) { b.MaxPacket = 300000; });
  auto stuck = signedIn(bp.port, "stuck");
  int small = 4096;
  ::setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto reader = signedIn(bp.port, "reader");
  auto publisher = signedIn(bp.port, "publisher");
  stuck->send(subscribePacket(1, {"big/#"}));
  EXPECT_EQ(hex(stuck->packet()), "90 03 00 01 00");
  std::string payload(256 * 1024, 'p');
  for (int i = 0; i < 80; ++i) {  // 20 MiB, more than the stuck session may hold
    ASSERT_TRUE(publisher->send(publishPacket("big/x", payload, 1, static_cast<uint16_t>(i + 1))));
    ASSERT_EQ(hex(publisher->packet()), fmt::format("40 02 {:02X} {:02X}", (i + 1) >> 8, (i + 1) & 0xFF));
  }
  // Everything else goes on.
  reader->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(reader->packet()), "D0 00");
  EXPECT_GT(bp.broker.Dropped(), 0u);
  EXPECT_EQ(bp.broker.Clients(), 3u);
}

TEST(MqttBroker, CloseUserEndsThatAccountsSessions) {
  Io io;
  BrokerOnPort bp(io);
  auto signIn = [&](const char* id, const char* user) {
    auto r = std::make_unique<Raw>(bp.port);
    r->send(connectPacket("MQTT", 4, id, 60, std::string(user), std::string("pw")));
    EXPECT_EQ(r->packet(), kConnackOK);
    return r;
  };
  auto a1 = signIn("a1", "alice"), a2 = signIn("a2", "alice"), b1 = signIn("b1", "bob");
  ASSERT_TRUE(PollUntil([&] { return bp.broker.Clients() == 3; }, 5s));
  bp.broker.CloseUser("alice");
  EXPECT_TRUE(a1->closedWithin(5s));
  EXPECT_TRUE(a2->closedWithin(5s));
  b1->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(b1->packet()), "D0 00");
  EXPECT_TRUE(PollUntil([&] { return bp.broker.Clients() == 1; }, 5s));
}

TEST(MqttBroker, SlowSignInRunsOnTheGivenExecutor) {
  Io io;
  net::thread_pool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> onPool{false};
  BrokerOnPort bp(io, [&](Broker& b) {
    b.AuthExecutor = pool.get_executor();
    b.Auth = [&, released](std::string_view, std::string_view user, std::string_view, std::string_view) {
      onPool = pool.get_executor().running_in_this_thread();
      if (user == "slow") released.wait();
      return true;
    };
  });
  Raw slow(bp.port);
  slow.send(connectPacket("MQTT", 4, "slow", 60, std::string("slow"), std::string("x")));
  ASSERT_TRUE(PollUntil([&] { return onPool.load(); }, 5s));
  // While that check hangs, other sessions still go on.
  auto fast = signedIn(bp.port, "fast");
  fast->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(fast->packet()), "D0 00");
  release.set_value();
  EXPECT_EQ(slow.packet(), kConnackOK);
  pool.join();
}

}  // namespace
}  // namespace kelb::mqtt::test

namespace kelb::mqtt::test {
namespace {

TEST(MqttBroker, FailingHookClosesOnlyItsConnection) {
  Io io;
  BrokerOnPort bp(io, [](Broker& b) {
    b.OnPublish = [](const Message& m) {
      if (m.Payload == "boom") throw std::runtime_error("hook failed");
    };
  });
  auto other = signedIn(bp.port, "other");
  auto bad = signedIn(bp.port, "bad");
  bad->send(publishPacket("t", "boom"));
  EXPECT_TRUE(bad->closedWithin(5s));
  EXPECT_TRUE(PollUntil(
      [&] {
        return bp.log->has({"ERROR", "MQTT connection panic", "hook failed"});
      },
      5s))
      << bp.log->lines();
  other->send(bytes({0xC0, 0x00}));
  EXPECT_EQ(hex(other->packet()), "D0 00");
  EXPECT_TRUE(PollUntil([&] { return bp.broker.Clients() == 1; }, 5s));
}

}  // namespace
}  // namespace kelb::mqtt::test
