// A running server with the Meshtastic bridge for its tests: the dashboard
// tests' server (TCP stream port, HTTP port, admin, alice and bob in group
// A, carol in B), the bridge's broker on a free loopback port, a clock the
// tests move, envelopes built with the codec, and the mosquitto tools.
#pragma once

#include <atomic>
#include <optional>

#include "../dashboard/fixture.hpp"
#include "meshtastic/codec.hpp"
#include "meshtastic/crypto.hpp"
#include "mqtt/harness.hpp"
#include "server/meshtastic/bridge.hpp"

#include <boost/json/serialize.hpp>

namespace kelb::server::test {

namespace mt = kelb::meshtastic;

inline std::atomic<int64_t>& meshClockOffset() {
  static std::atomic<int64_t> ns{0};
  return ns;
}
inline void advance(std::chrono::nanoseconds d) {
  meshClockOffset().fetch_add(d.count());
}

inline std::string defaultKey() {
  return std::string(reinterpret_cast<const char*>(mt::kDefaultKey.data()), mt::kDefaultKey.size());
}

inline uint32_t nextPacketID() {
  static std::atomic<uint32_t> id{1000};
  return id.fetch_add(1);
}

// One packet of a node, encrypted with key unless key is nullopt.
struct MeshPkt {
  uint32_t from = 0xabcd;
  uint32_t to = mt::kBroadcast;
  uint32_t id = 0;  // 0: a fresh one
  uint32_t port = mt::kPortPosition;
  std::string payload;
};

inline std::string envelope(MeshPkt k, std::string_view channel = "LongFast",
                            std::optional<std::string> key = defaultKey(),
                            std::string_view gateway = "!a1b2c3d4") {
  if (k.id == 0) k.id = nextPacketID();
  mt::Data d;
  d.Portnum = k.port;
  d.Payload = k.payload;
  mt::Packet p;
  p.From = k.from;
  p.To = k.to;
  p.ID = k.id;
  if (key) {
    p.Channel = mt::ChannelHash(channel, *key);
    auto enc = mt::Crypt(*key, p.ID, p.From, d.Marshal());
    EXPECT_TRUE(enc);
    p.Encrypted = enc ? *enc : std::string();
  } else {
    p.Decoded = d;
  }
  mt::Envelope e;
  e.Packet = p;
  e.ChannelID = std::string(channel);
  e.GatewayID = std::string(gateway);
  return e.Marshal();
}

inline std::string positionPayload(int32_t latI, int32_t lonI, std::optional<int32_t> alt = std::nullopt,
                                   std::optional<uint32_t> speed = std::nullopt,
                                   std::optional<uint32_t> track = std::nullopt) {
  mt::Position p;
  p.LatI = latI;
  p.LonI = lonI;
  if (alt) p.Altitude = *alt;
  if (speed) p.GroundSpeed = *speed;
  if (track) p.GroundTrack = *track;
  return p.Marshal();
}

inline std::string userPayload(std::string longName, std::string shortName) {
  mt::User u;
  u.ID = "!0000abcd";
  u.LongName = std::move(longName);
  u.ShortName = std::move(shortName);
  u.HWModel = 9;
  return u.Marshal();
}

// A Telemetry message (field 2: DeviceMetrics, field 1 battery).
inline std::string telemetryPayload(uint32_t battery) {
  std::string m;
  m.push_back(0x08);
  m.push_back(static_cast<char>(battery));
  std::string t;
  t.push_back(0x12);
  t.push_back(static_cast<char>(m.size()));
  return t + m;
}

inline const std::string kTopic = "msh/US/2/e/LongFast/!a1b2c3d4";

class MeshtasticTest : public DashboardTest {
 protected:
  // Starts with the meshtastic section's members besides "enabled" and
  // "brokerPort" (which the fixture sets; brokerPort in members wins).
  void StartMesh(const std::string& members, const std::string& extra = "") {
    MeshTimings t;
    t.now = [] { return meshClock::now() + std::chrono::nanoseconds(meshClockOffset().load()); };
    t.backoffUnit = backoff;
    t.announceFirst = announceFirst;
    t.announceEvery = announceEvery;
    meshBridge::SetTimings(t);
    broker_ = kelb::testing::FreePort();
    std::string m =
        members.find("\"brokerPort\"") == std::string::npos
            ? fmt::format(R"("brokerPort": {}{}{})", broker_, members.empty() ? "" : ", ", members)
            : members;
    Start(fmt::format(R"(, "meshtastic": {{"enabled": true, {}}}{})", m, extra));
  }

  std::shared_ptr<meshBridge> bridge() { return srv_->meshtasticBridge(); }

  // In process, as a broker client's publication would arrive.
  void inbound(const std::string& payload, const std::string& topic = kTopic) {
    auto b = bridge();
    ASSERT_TRUE(b);
    b->inbound(topic, payload, "test");
  }

  // Through the broker with mosquitto_pub; the tool's result.
  kelb::testing::Ran pub(const std::string& payload, const std::string& topic = kTopic,
                         std::vector<std::string> login = {"-u", "alice", "-P", "alice-pass-1"}) {
    const std::string f = file("pub.bin");
    std::ofstream(f, std::ios::binary | std::ios::trunc) << payload;
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(broker_), "-t", topic, "-f", f};
    args.insert(args.end(), login.begin(), login.end());
    return mqtt::test::mosquittoTool("mosquitto_pub", args);
  }

  boost::json::object status() {
    auto r = get("admin", "/api/meshtastic");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    return v.is_object() ? v.as_object() : boost::json::object();
  }
  static int64_t num(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return -1;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
    return -1;
  }

  // A marker: a position from a node of its own, whose event arrives after
  // everything inbound before it.
  void marker(TakClient& c, uint32_t node = 0x77777777) {
    inbound(envelope({.from = node, .payload = positionPayload(10000000, 10000000)}));
    auto uid = fmt::format("MESHTASTIC-!{:08x}", node);
    ASSERT_TRUE(c.WaitFor([&](const Received& r) { return r.ev.UID == uid; })) << "no marker event";
    advance(std::chrono::seconds(3));
  }
  // The events of a uid received so far.
  static int count(TakClient& c, std::string_view uid) {
    int n = 0;
    for (const auto& r : c.got) n += r.ev.UID == uid;
    return n;
  }
  static int countType(TakClient& c, std::string_view type) {
    int n = 0;
    for (const auto& r : c.got) n += r.ev.Type == type;
    return n;
  }

  std::chrono::milliseconds backoff{1000};
  std::chrono::milliseconds announceFirst{20000};
  std::chrono::milliseconds announceEvery{3 * 3600 * 1000};
  int broker_ = 0;
};

inline const std::string kNode = "MESHTASTIC-!0000abcd";

}  // namespace kelb::server::test
