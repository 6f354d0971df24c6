// The bridge's start, its status, the built-in broker's sign-in and the end
// of a disabled account's broker sessions.
#include <sys/socket.h>

#include "fixture.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

bool logged(Server& s, std::string_view text) {
  for (const auto& l : s.Logs().Tail())
    if (l.find(text) != std::string::npos) return true;
  return false;
}
int loggedCount(Server& s, std::string_view text) {
  int n = 0;
  for (const auto& l : s.Logs().Tail()) n += l.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST_F(MeshtasticTest, StatusWithoutABridge) {
  Start();
  auto s = status();
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{"enabled", "gatewayId", "brokerPort", "brokerClients",
                                                 "packetsIn", "packetsOut", "undecryptable", "nodes"}));
  EXPECT_EQ(s.at("enabled"), false);
  EXPECT_EQ(s.at("gatewayId"), "");
  for (const char* k : {"brokerPort", "brokerClients", "packetsIn", "packetsOut", "undecryptable"})
    EXPECT_EQ(num(s, k), 0) << k;
  EXPECT_TRUE(s.at("nodes").is_array());
  EXPECT_TRUE(s.at("nodes").as_array().empty());
  auto st = parse(get("admin", "/api/status"));
  EXPECT_EQ(st.at("meshtastic").as_object(), s);
  // Administrators only.
  EXPECT_EQ(curl({url("/api/meshtastic")}).status, 401);
  EXPECT_EQ(get("alice", "/api/meshtastic").status, 403);
}

TEST_F(MeshtasticTest, BadChannelListInConfigFile) {
  StartMesh(R"("channels": [{"name": "LongFast", "key": "AQ=="}, {"name": "  ", "key": "AQ=="}])");
  EXPECT_TRUE(until([&] { return logged(*srv_, "Meshtastic bridge not started"); }));
  EXPECT_TRUE(logged(*srv_, "every Meshtastic channel needs a name"));
  EXPECT_FALSE(bridge());
  auto s = status();
  EXPECT_EQ(s.at("enabled"), true);
  EXPECT_EQ(s.at("gatewayId"), "");
  EXPECT_EQ(num(s, "brokerClients"), 0);
  // Nothing listens on the broker port.
  EXPECT_FALSE(mqtt::test::Raw(broker_).connected());
}

TEST_F(MeshtasticTest, BrokerPortTaken) {
  mqtt::test::FakeBroker taken;  // holds a loopback port open
  StartMesh(fmt::format(R"("brokerPort": {}, "downlink": true)", taken.port));
  ASSERT_TRUE(bridge());
  auto s = status();
  EXPECT_EQ(s.at("brokerError").as_string(),
            fmt::format("port {}/tcp is already in use by another program; stop that program or change the "
                        "port in config.json",
                        taken.port));
  EXPECT_EQ(num(s, "brokerClients"), 0);
  EXPECT_FALSE(s.contains("upstream"));
  EXPECT_FALSE(s.contains("upstreamState"));
  EXPECT_FALSE(s.contains("upstreamError"));
  EXPECT_EQ(loggedCount(*srv_, "Meshtastic MQTT broker not started"), 1);
  // The bridge runs on: what the mesh sends still arrives.
  auto tak = device("bob", "ANDROID-bob", "Bob");
  inbound(envelope({.payload = positionPayload(10000000, 10000000)}));
  EXPECT_TRUE(waitUID(*tak, kNode));
}

TEST_F(MeshtasticTest, BrokerSignIn) {
  StartMesh(R"("group": "Mesh")");
  EXPECT_TRUE(until([&] { return logged(*srv_, "Meshtastic MQTT broker listening"); }));
  EXPECT_TRUE(logged(*srv_, fmt::format("addr=:{}", broker_)) || logged(*srv_, fmt::format(":{}", broker_)));
  EXPECT_TRUE(logged(*srv_, "passwords cross the network unencrypted"));
  // The group exists with its description.
  auto groups = get("admin", "/api/groups");
  EXPECT_NE(groups.body.find(R"("name":"Mesh")"), std::string::npos) << groups.body;
  EXPECT_NE(groups.body.find(R"("description":"Meshtastic")"), std::string::npos) << groups.body;
  Directory& d = srv_->Directory();
  ASSERT_TRUE(d.AddUser("dave", "dave-pass-1", false, {"Mesh"}));
  ASSERT_TRUE(d.AddUser("root2", "root2-pass-1", true, {"Mesh"}));

  auto code = d.CreateToken("dave", "enroll", "enrollment code", 1h, 1);
  ASSERT_TRUE(code);
  const size_t limited = d.limiter().keys();
  const std::string msg = envelope({.payload = positionPayload(10000000, 10000000)});
  struct Case {
    const char* name;
    std::vector<std::string> login;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no user name at all", {}, false},
      {"wrong password", {"-u", "dave", "-P", "wrong-pass"}, false},
      {"enrollment code", {"-u", "dave", "-P", code->secret}, false},
      {"outside the bridge's group", {"-u", "alice", "-P", "alice-pass-1"}, false},
      {"administrator", {"-u", "root2", "-P", "root2-pass-1"}, false},
      {"member of the group", {"-u", "dave", "-P", "dave-pass-1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pub(msg, kTopic, c.login);
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("not authorised"), std::string::npos) << r.err;
    }
  }
  // The failures count against the address; the code is not spent.
  EXPECT_GT(d.limiter().keys(), limited);
  bool kept = false;
  for (const auto& t : d.Tokens()) kept = kept || (t.user == "dave" && t.uses == 0);
  EXPECT_TRUE(kept);
  // mosquitto_pub sends no password without a user name: a raw CONNECT
  // with an empty user name and the right password is refused (code 5).
  {
    mqtt::test::Raw raw(broker_);
    ASSERT_TRUE(raw.send(mqtt::test::connectPacket("MQTT", 4, "raw", 60, std::string(), "dave-pass-1")));
    EXPECT_EQ(mqtt::test::hex(raw.packet()), "20 02 00 05");
  }
  EXPECT_TRUE(logged(*srv_, "Meshtastic MQTT broker refuses administrator accounts"));
  EXPECT_TRUE(logged(*srv_, "mqtt client refused"));

  // A running session ends when its account is disabled.
  kelb::testing::Proc sub("/usr/bin/mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(broker_), "-u",
                                                     "dave", "-P", "dave-pass-1", "-t", "msh/#", "-v"});
  ASSERT_TRUE(until([&] { return num(status(), "brokerClients") == 1; }));
  auto r = send("admin", "PUT", "/api/users/dave", R"({"disabled": true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(sub.Wait(10s), -1) << "the broker session of a disabled account stayed open";
  EXPECT_TRUE(until([&] { return num(status(), "brokerClients") == 0; }));
  // And it cannot sign in again; the log says why.
  EXPECT_NE(pub(msg, kTopic, {"-u", "dave", "-P", "dave-pass-1"}).status, 0);
  EXPECT_TRUE(until([&] { return logged(*srv_, "Meshtastic MQTT broker sign-in refused user=dave"); }));
  bool why = false;
  for (const auto& l : srv_->Logs().Tail()) {
    why = why || (l.find("sign-in refused user=dave") != std::string::npos &&
                  l.find("account disabled") != std::string::npos);
  }
  EXPECT_TRUE(why);
}

TEST_F(MeshtasticTest, AnonymousBroker) {
  StartMesh(R"("brokerAnonymous": true)");
  auto tak = device("bob", "ANDROID-bob", "Bob");
  auto r = pub(envelope({.payload = positionPayload(10000000, 10000000)}), kTopic, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(waitUID(*tak, kNode));
  EXPECT_FALSE(logged(*srv_, "passwords cross the network unencrypted"));
}

TEST_F(MeshtasticTest, StopEndsTheBridge) {
  StartMesh(R"("downlink": true, "upstream": "mqtt://127.0.0.1:1")");
  ASSERT_TRUE(bridge());
  auto sub = std::make_unique<mqtt::test::Raw>(broker_);
  ASSERT_TRUE(sub->connected());
  const int64_t before = srv_->tasks().Running();
  EXPECT_GE(before, 4);  // broker, upstream, housekeeping, downlink
  srv_->Stop();
  // The broker's listener and the broker's sessions are closed.
  EXPECT_TRUE(sub->closedWithin(5s));
  EXPECT_FALSE(mqtt::test::Raw(broker_).connected());
  EXPECT_EQ(srv_->tasks().Running(), 0);
}

}  // namespace
}  // namespace kelb::server::test
