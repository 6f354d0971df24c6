// The upstream link to a real mosquitto broker: its client id and
// subscription, the messages it brings, the downlink it carries, the states
// and the reconnection after the broker comes back.
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

class MeshUp : public MeshtasticTest {
 protected:
  std::string state() {
    auto s = status();
    auto* v = s.if_contains("upstreamState");
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  bool logged(std::string_view text, int atLeast = 1) {
    int n = 0;
    for (const auto& l : srv_->Logs().Tail()) n += l.find(text) != std::string::npos;
    return n >= atLeast;
  }
  kelb::testing::Ran upPub(mqtt::test::Mosquitto& m, const std::string& topic, const std::string& payload) {
    const std::string f = file("up.bin");
    std::ofstream(f, std::ios::binary | std::ios::trunc) << payload;
    return mqtt::test::mosquittoTool("mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(m.port), "-u",
                                                       "u", "-P", "p", "-t", topic, "-f", f});
  }
};

TEST_F(MeshUp, FollowsTheUpstreamBroker) {
  mqtt::test::Mosquitto m;
  StartMesh(fmt::format(R"("brokerPort": 0, "upstream": "mqtt://u:p@127.0.0.1:{}", "root": "msh/EU/",
                          "downlink": true, "nodeNum": 305419896, "group": "A")",
                        m.port));
  ASSERT_TRUE(until([&] { return state() == "connected"; }, 10s));
  auto s = status();
  EXPECT_EQ(s.at("upstream").as_string(), fmt::format("mqtt://u@127.0.0.1:{}", m.port));
  EXPECT_FALSE(s.contains("upstreamError"));
  EXPECT_FALSE(s.contains("brokerError"));
  EXPECT_EQ(num(s, "brokerPort"), 0);
  EXPECT_EQ(num(s, "brokerClients"), 0);
  EXPECT_TRUE(logged("Meshtastic upstream broker connected"));
  EXPECT_FALSE(logged("u:p@"));

  // What gateways publish there reaches TAK clients; the root's trailing
  // "/" is not doubled (the subscription is msh/EU/2/#).
  auto tak = device("bob", "ANDROID-bob", "Bob");
  auto r =
      upPub(m, "msh/EU/2/e/LongFast/!a1b2c3d4", envelope({.payload = positionPayload(10000000, 10000000)}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(waitUID(*tak, kNode));
  r = upPub(m, "msh/US/2/e/LongFast/!a1b2c3d4", envelope({.from = 0x5555, .payload = positionPayload(1, 1)}));
  ASSERT_EQ(r.status, 0) << r.err;

  // The downlink goes up.
  kelb::testing::Proc sub("/usr/bin/mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(m.port), "-u",
                                                     "u", "-P", "p", "-t", "msh/EU/2/e/#", "-F", "%t"});
  // mosquitto_sub is subscribed once a retained-free probe comes back.
  ASSERT_TRUE(until(
      [&] {
        upPub(m, "msh/EU/2/e/probe/x", "p");
        sub.Pump(100ms);
        return sub.out.find("msh/EU/2/e/probe/x") != std::string::npos;
      },
      10s));
  // A report after the interval since the one that identified bob.
  advance(61s);
  ASSERT_TRUE(tak->Send(selfReport("ANDROID-bob", "Bob")));
  EXPECT_TRUE(sub.WaitFor("msh/EU/2/e/LongFast/!12345678", 10s)) << sub.out;
  EXPECT_EQ(count(*tak, "MESHTASTIC-!00005555"), 0);

  // The bridge's client id: a second client taking it over ends the
  // bridge's connection ("connection lost"), and the bridge comes back.
  {
    auto taker = mqtt::test::mosquittoTool(
        "mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(m.port), "-u", "u", "-P", "p", "-i",
                          "kelb-tak-12345678", "-t", "x", "-m", "y"});
    EXPECT_EQ(taker.status, 0) << taker.err;
  }
  EXPECT_TRUE(until([&] { return logged("connection lost"); }, 10s));
  EXPECT_TRUE(until([&] { return logged("Meshtastic upstream broker connected", 2); }, 10s));

  // The broker goes away: waiting, "connection lost"; it comes back: the
  // bridge reconnects within the back-off.
  m.stop();
  ASSERT_TRUE(until([&] { return state() == "waiting"; }, 10s));
  EXPECT_TRUE(until([&] {
    auto st = status();
    auto* e = st.if_contains("upstreamError");
    return e && e->is_string() && !e->as_string().empty();
  }));
  EXPECT_TRUE(until([&] { return logged("Meshtastic upstream broker unavailable"); }, 10s));
  for (const auto& l : srv_->Logs().Tail()) {
    if (l.find("Meshtastic upstream broker unavailable") == std::string::npos) continue;
    EXPECT_NE(l.find(fmt::format("broker=mqtt://u@127.0.0.1:{}", m.port)), std::string::npos) << l;
  }
  m.proc = std::make_unique<kelb::testing::Proc>("/usr/sbin/mosquitto",
                                                 std::vector<std::string>{"-c", m.dir + "/mosquitto.conf"});
  EXPECT_TRUE(until([&] { return state() == "connected"; }, 20s));
  EXPECT_TRUE(logged("Meshtastic upstream broker connected", 3));
}

TEST_F(MeshUp, ConnectionLostShowsUntilTheNextAttempt) {
  backoff = 2000ms;
  mqtt::test::Mosquitto m;
  StartMesh(fmt::format(R"("brokerPort": 0, "upstream": "mqtt://u:p@127.0.0.1:{}")", m.port));
  ASSERT_TRUE(until([&] { return state() == "connected"; }, 10s));
  m.stop();
  ASSERT_TRUE(until([&] { return state() == "waiting"; }, 10s));
  auto s = status();
  EXPECT_EQ(s.at("upstreamError").as_string(), "connection lost");
}

TEST_F(MeshUp, BrokerURLThatDoesNotParse) {
  StartMesh(R"("brokerPort": 0, "upstream": "mqtt://u:secret@[::1")");
  ASSERT_TRUE(until([&] { return state() == "waiting"; }, 10s));
  auto s = status();
  const std::string err(s.at("upstreamError").as_string());
  EXPECT_NE(err.find("mqtt: invalid broker URL"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  EXPECT_EQ(std::string(s.at("upstream").as_string()).find("secret"), std::string::npos);
  for (const auto& l : srv_->Logs().Tail()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

}  // namespace
}  // namespace kelb::server::test
