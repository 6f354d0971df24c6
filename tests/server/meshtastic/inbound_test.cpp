// Mesh packets to TAK: positions, names, battery and tracks on the map,
// broadcast texts in chat, repeats, keys, the JSON form and bad input.
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

std::string attr(const cot::Event& ev, std::string_view child, std::string_view a) {
  return std::string(ev.DetailAttr(child, a));
}

TEST_F(MeshtasticTest, PositionsThroughTheBrokerBecomeMapEvents) {
  StartMesh("");
  auto tak = device("bob", "ANDROID-bob", "Bob");

  // Through the real broker, signed in as an account.
  auto r = pub(envelope({.payload = positionPayload(523456789, 134567890, std::nullopt, 12, 9000)}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = waitUID(*tak, kNode);
  ASSERT_TRUE(got);
  const cot::Event& ev = got->ev;
  EXPECT_EQ(ev.Type, "a-f-G-U-C");
  EXPECT_EQ(ev.How, "m-g");
  EXPECT_NEAR(ev.Point.Lat, 52.3456789, 1e-9);
  EXPECT_NEAR(ev.Point.Lon, 13.456789, 1e-9);
  EXPECT_EQ(ev.Point.Hae, 9999999);
  EXPECT_EQ(ev.Point.Ce, 9999999);
  EXPECT_EQ(ev.Point.Le, 9999999);
  EXPECT_EQ(ev.Stale.UnixNanos() - ev.Time.UnixNanos(), std::chrono::nanoseconds(15min).count());
  EXPECT_EQ(attr(ev, "contact", "callsign"), "!0000abcd");
  EXPECT_EQ(attr(ev, "__group", "name"), "Cyan");
  EXPECT_EQ(attr(ev, "__group", "role"), "Team Member");
  EXPECT_EQ(attr(ev, "takv", "platform"), "Meshtastic");
  EXPECT_EQ(attr(ev, "takv", "device"), "Meshtastic");
  EXPECT_NE(got->data.find(R"(os="")"), std::string::npos) << got->data;
  EXPECT_NE(got->data.find(R"(version="")"), std::string::npos) << got->data;
  EXPECT_FALSE(ev.HasDetail("status"));
  EXPECT_EQ(attr(ev, "track", "speed"), "12.0");
  EXPECT_EQ(attr(ev, "track", "course"), "90.0");
  EXPECT_EQ(ev.Remarks(), "Meshtastic node !0000abcd");

  // Names without a position change: no event; telemetry: no event; the
  // next position carries both.
  advance(3s);
  inbound(envelope({.port = mt::kPortNodeInfo, .payload = userPayload("Alpha One", "AL1")}));
  inbound(envelope({.port = mt::kPortTelemetry, .payload = telemetryPayload(101)}));
  advance(3s);
  inbound(envelope({.payload = positionPayload(523456789, 134567890, 35)}));
  got = waitUID(*tak, kNode);
  ASSERT_TRUE(got);
  // The names made an event of their own, as the node has a position.
  EXPECT_EQ(attr(got->ev, "contact", "callsign"), "Alpha One");
  got = waitUID(*tak, kNode);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Point.Hae, 35);
  EXPECT_EQ(attr(got->ev, "contact", "callsign"), "Alpha One");
  EXPECT_EQ(attr(got->ev, "status", "battery"), "100");
  EXPECT_EQ(got->ev.Remarks(), "Meshtastic node !0000abcd (AL1)");

  // The node and the counters in the status, and the event in the feed.
  auto s = status();
  EXPECT_EQ(num(s, "packetsIn"), 4);
  EXPECT_EQ(num(s, "undecryptable"), 0);
  const auto& nodes = s.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 1u);
  const auto& n = nodes[0].as_object();
  EXPECT_EQ(n.at("id").as_string(), "!0000abcd");
  EXPECT_EQ(n.at("name").as_string(), "Alpha One");
  EXPECT_EQ(n.at("short").as_string(), "AL1");
  EXPECT_FALSE(n.contains("callsign"));
  EXPECT_EQ(num(n, "battery"), 100);
  std::vector<std::string> keys;
  for (const auto& kv : n) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "short", "lat", "lon", "battery", "lastSeen"}));

  auto feed = get("admin", "/Marti/api/datafeeds/kelb-tak-meshtastic/cots/");
  EXPECT_EQ(feed.status, 200) << feed.body;
  EXPECT_NE(feed.body.find(kNode), std::string::npos) << feed.body;
}

TEST_F(MeshtasticTest, NamesWithoutPositionWaitForTheNextPosition) {
  StartMesh("");
  auto tak = device("bob", "ANDROID-bob", "Bob");
  inbound(envelope({.port = mt::kPortNodeInfo, .payload = userPayload("Bravo", "BR")}));
  // A control character keeps the older (here: no) name.
  inbound(envelope({.port = mt::kPortNodeInfo, .payload = userPayload("Bad\x01Name", "B\tR")}));
  marker(*tak);
  EXPECT_EQ(count(*tak, kNode), 0);
  inbound(envelope({.payload = positionPayload(10000000, 20000000)}));
  auto got = waitUID(*tak, kNode);
  ASSERT_TRUE(got);
  EXPECT_EQ(attr(got->ev, "contact", "callsign"), "Bravo");
  EXPECT_EQ(got->ev.Remarks(), "Meshtastic node !0000abcd (BR)");
}

TEST_F(MeshtasticTest, RepeatsSpacingOwnPacketsAndTopics) {
  StartMesh(R"("nodeNum": 305419896)");  // 0x12345678
  auto tak = device("bob", "ANDROID-bob", "Bob");

  // One packet heard by two gateways: one event.
  const uint32_t id = nextPacketID();
  const std::string pos = positionPayload(10000000, 20000000);
  inbound(envelope({.id = id, .payload = pos}, "LongFast", defaultKey(), "!00000001"));
  inbound(envelope({.id = id, .payload = pos}, "LongFast", defaultKey(), "!00000002"));
  marker(*tak);
  EXPECT_EQ(count(*tak, kNode), 1);
  // Twelve minutes after its last copy it counts again.
  advance(12min);
  inbound(envelope({.id = id, .payload = pos}));
  marker(*tak);
  EXPECT_EQ(count(*tak, kNode), 2);

  // Reports every second: at most one event every 2 seconds.
  for (int i = 0; i < 6; ++i) {
    inbound(envelope({.payload = positionPayload(10000000 + i, 20000000)}));
    advance(1s);
  }
  marker(*tak);
  EXPECT_EQ(count(*tak, kNode), 2 + 3);

  // The bridge's own node number, encrypted or decoded: ignored.
  inbound(envelope({.from = 0x12345678, .payload = pos}));
  inbound(envelope({.from = 0x12345678, .payload = pos}, "LongFast", std::nullopt));
  marker(*tak);
  EXPECT_EQ(count(*tak, "MESHTASTIC-!12345678"), 0);

  // "/2/c/" carries envelopes too; other topics are ignored, not counted.
  const int64_t before = num(status(), "packetsIn");
  inbound(envelope({.from = 0xc0c0, .payload = pos}), "msh/US/2/c/LongFast/!a1b2c3d4");
  inbound(envelope({.from = 0xd0d0, .payload = pos}), "msh/US/2/stat/!a1b2c3d4");
  inbound("garbage", "msh/US/2/map/");
  marker(*tak);
  EXPECT_EQ(count(*tak, "MESHTASTIC-!0000c0c0"), 1);
  EXPECT_EQ(count(*tak, "MESHTASTIC-!0000d0d0"), 0);
  auto s = status();
  EXPECT_EQ(num(s, "packetsIn"), before + 2);  // the c0c0 packet and the marker
  EXPECT_EQ(num(s, "undecryptable"), 0);
}

TEST_F(MeshtasticTest, BroadcastTextsBecomeChat) {
  StartMesh("");
  auto tak = device("bob", "ANDROID-bob", "Bob");
  inbound(envelope({.port = mt::kPortNodeInfo, .payload = userPayload("Charlie", "CH")}));
  inbound(envelope({.to = 0x1234, .port = mt::kPortText, .payload = "to one node"}));
  inbound(envelope({.port = mt::kPortText, .payload = " \t\n "}));
  inbound(envelope({.port = mt::kPortText, .payload = "  hello mesh  "}));
  auto chat = tak->WaitType("b-t-f");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->ev.Remarks(), "hello mesh");
  EXPECT_EQ(attr(chat->ev, "__chat", "senderCallsign"), "Charlie");
  EXPECT_EQ(attr(chat->ev, "__chat", "chatroom"), "All Chat Rooms");
  EXPECT_EQ(attr(chat->ev, "__chat", "id"), "All Chat Rooms");
  EXPECT_TRUE(chat->ev.UID.starts_with("GeoChat." + kNode + ".All Chat Rooms.")) << chat->ev.UID;
  marker(*tak);
  EXPECT_EQ(countType(*tak, "b-t-f"), 1);

  // A long text is cut at a character boundary within 2,000 bytes.
  std::string longText = "x" + std::string(1000, 'y');
  for (int i = 0; i < 600; ++i) longText += "\xc3\xa9";  // é
  inbound(envelope({.port = mt::kPortText, .payload = longText}));
  chat = tak->WaitType("b-t-f");
  ASSERT_TRUE(chat);
  const std::string_view text = chat->ev.Remarks();
  EXPECT_EQ(text.size(), 1999u);
  EXPECT_TRUE(utf8::Valid(text));
}

TEST_F(MeshtasticTest, JSONForm) {
  StartMesh("");
  auto tak = device("bob", "ANDROID-bob", "Bob");
  const std::string topic = "msh/US/2/json/LongFast/!a1b2c3d4";
  inbound(R"({"from": 43981, "to": 4294967295, "id": 1, "type": "nodeinfo",
              "payload": {"id": "!0000abcd", "longname": "Delta", "shortname": "DL", "hardware": 43}})",
          topic);
  inbound(R"({"from": 43981, "to": 4294967295, "id": 2, "type": "text", "payload": {"text": "json hello"}})",
          topic);
  auto chat = tak->WaitType("b-t-f");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->ev.Remarks(), "json hello");
  EXPECT_EQ(attr(chat->ev, "__chat", "senderCallsign"), "Delta");
  inbound(R"({"from": 43981, "to": 4294967295, "id": 3, "type": "position",
              "payload": {"latitude_i": 515000000, "longitude_i": -1000000, "altitude": 0}})",
          topic);
  auto pos = waitUID(*tak, kNode);
  ASSERT_TRUE(pos);
  EXPECT_NEAR(pos->ev.Point.Lat, 51.5, 1e-9);
  EXPECT_NEAR(pos->ev.Point.Lon, -0.1, 1e-9);
  EXPECT_EQ(pos->ev.Point.Hae, 9999999);
  EXPECT_EQ(attr(pos->ev, "contact", "callsign"), "Delta");

  // Ignored without counting: not JSON, a sender of 0, negative or too
  // large, an unknown type, a text to one node.
  const int64_t before = num(status(), "packetsIn");
  for (const char* bad : {
           "not json",
           R"({"from": 0, "to": 4294967295, "id": 9, "type": "text", "payload": {"text": "zero"}})",
           R"({"from": -5, "to": 4294967295, "id": 9, "type": "text", "payload": {"text": "neg"}})",
           R"({"from": 4294967296, "to": 4294967295, "id": 9, "type": "text", "payload": {"text": "big"}})",
           R"({"from": 4660, "to": 4294967295, "id": 9, "type": "sensor", "payload": {"text": "unknown"}})",
       }) {
    inbound(bad, topic);
  }
  inbound(R"({"from": 4660, "to": 1, "id": 10, "type": "text", "payload": {"text": "direct"}})", topic);
  marker(*tak);
  EXPECT_EQ(countType(*tak, "b-t-f"), 1);
  EXPECT_EQ(num(status(), "packetsIn"), before + 2);  // the direct text and the marker
  EXPECT_EQ(num(status(), "undecryptable"), 0);
}

TEST_F(MeshtasticTest, TAKPackets) {
  StartMesh("");
  auto tak = device("bob", "ANDROID-bob", "Bob");
  auto takPayload = [](mt::TAKPacket k) { return k.Marshal(); };
  mt::TAKPacket k;
  k.Callsign = "Echo";
  k.DeviceCallsign = "ANDROID-1234";
  k.Team = 20;
  k.Role = 12;
  k.Battery = 55;
  k.PLI = mt::PLI{.LatI = 100000000, .LonI = 200000000, .Altitude = 120, .Speed = 3, .Course = 45};
  inbound(envelope({.port = mt::kPortATAK, .payload = takPayload(k)}));
  auto got = waitUID(*tak, "ANDROID-1234");
  ASSERT_TRUE(got);
  EXPECT_EQ(attr(got->ev, "contact", "callsign"), "Echo");
  EXPECT_EQ(attr(got->ev, "__group", "name"), "Cyan");
  EXPECT_EQ(attr(got->ev, "__group", "role"), "Team Member");
  EXPECT_EQ(attr(got->ev, "status", "battery"), "55");
  EXPECT_EQ(got->ev.Point.Hae, 120);
  EXPECT_EQ(attr(got->ev, "track", "speed"), "3.0");
  EXPECT_EQ(attr(got->ev, "track", "course"), "45.0");

  // A device callsign with a space, "<" or "&", or a compressed packet,
  // changes neither the uid nor the callsign.
  for (const char* bad : {"ANDROID 1", "A<B", "A&B"}) {
    advance(3s);
    mt::TAKPacket b = k;
    b.DeviceCallsign = bad;
    b.Team = 5;
    b.Role = 2;
    inbound(envelope({.port = mt::kPortATAK, .payload = takPayload(b)}));
    got = waitUID(*tak, "ANDROID-1234");
    ASSERT_TRUE(got) << bad;
    EXPECT_EQ(attr(got->ev, "contact", "callsign"), "Echo");
  }
  EXPECT_EQ(attr(got->ev, "__group", "name"), "Red");
  EXPECT_EQ(attr(got->ev, "__group", "role"), "Team Lead");
  advance(3s);
  mt::TAKPacket c = k;
  c.Compressed = true;
  c.DeviceCallsign = "ANDROID-9999";
  c.Callsign = "Zipped";
  inbound(envelope({.port = mt::kPortATAK, .payload = takPayload(c)}));
  got = waitUID(*tak, "ANDROID-1234");
  ASSERT_TRUE(got);
  EXPECT_EQ(attr(got->ev, "contact", "callsign"), "Echo");

  // A chat in a TAK packet comes from the device's uid.
  mt::TAKPacket chat;
  chat.Callsign = "Echo";
  chat.DeviceCallsign = "ANDROID-1234";
  chat.Chat = mt::GeoChat{.Message = "tak chat", .To = "All Chat Rooms", .ToCallsign = ""};
  inbound(envelope({.port = mt::kPortATAK, .payload = takPayload(chat)}));
  auto msg = tak->WaitType("b-t-f");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ev.Remarks(), "tak chat");
  EXPECT_TRUE(msg->ev.UID.starts_with("GeoChat.ANDROID-1234.")) << msg->ev.UID;
  EXPECT_EQ(attr(msg->ev, "__chat", "senderCallsign"), "Echo");
}

TEST_F(MeshtasticTest, KeysByChannelAndHashAndUnreadablePackets) {
  // "Ops" with a key whose hash equals LongFast's: tried after LongFast.
  const std::string def = defaultKey();
  const uint32_t h = mt::ChannelHash("LongFast", def);
  // A 16-byte key of zeros but its first byte: the hash is the name's XOR
  // with that byte.
  uint32_t nameXor = 0;
  for (char c : std::string("Ops")) nameXor ^= static_cast<unsigned char>(c);
  std::string opsKey(16, '\0');
  opsKey[0] = static_cast<char>(h ^ nameXor);
  ASSERT_EQ(mt::ChannelHash("Ops", opsKey), h);
  std::string b64;
  {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < opsKey.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(opsKey[i]) << 16;
      if (i + 1 < opsKey.size()) v |= static_cast<unsigned char>(opsKey[i + 1]) << 8;
      if (i + 2 < opsKey.size()) v |= static_cast<unsigned char>(opsKey[i + 2]);
      b64 += tbl[(v >> 18) & 63];
      b64 += tbl[(v >> 12) & 63];
      b64 += i + 1 < opsKey.size() ? tbl[(v >> 6) & 63] : '=';
      b64 += i + 2 < opsKey.size() ? tbl[v & 63] : '=';
    }
  }
  StartMesh(fmt::format(
      R"("channels": [{{"name": "LongFast", "key": "AQ=="}}, {{"name": "Ops", "key": "{}"}}])", b64));
  auto tak = device("bob", "ANDROID-bob", "Bob");
  // A packet of the shared hash under a channel id of choice, encrypted with key.
  auto hashed = [&](uint32_t from, std::string_view channelID, const std::string& key) {
    mt::Data d;
    d.Portnum = mt::kPortPosition;
    d.Payload = positionPayload(10000000, 10000000);
    mt::Packet p;
    p.From = from;
    p.To = mt::kBroadcast;
    p.ID = nextPacketID();
    p.Channel = h;
    p.Encrypted = *mt::Crypt(key, p.ID, p.From, d.Marshal());
    mt::Envelope e;
    e.Packet = p;
    e.ChannelID = std::string(channelID);
    e.GatewayID = "!a1b2c3d4";
    return e.Marshal();
  };
  // Channel ids that name no channel: read through the hash, LongFast's key
  // and then Ops' key.
  inbound(hashed(0x1001, "Unknown", def));
  inbound(hashed(0x1002, "Unknown", opsKey));
  inbound(envelope({.from = 0x1003, .payload = positionPayload(10000000, 10000000)}, "Ops", opsKey));
  // Published under "LongFast" but encrypted with Ops' key: the hash list.
  inbound(hashed(0x1004, "LongFast", opsKey));
  marker(*tak);
  for (const char* uid :
       {"MESHTASTIC-!00001001", "MESHTASTIC-!00001002", "MESHTASTIC-!00001003", "MESHTASTIC-!00001004"})
    EXPECT_EQ(count(*tak, uid), 1) << uid << " " << boost::json::serialize(status());

  // Unreadable: no key fits, a port outside the known ranges, truncated and
  // malformed envelopes; dropped without counting: neither data nor bytes.
  const int64_t badBefore = num(status(), "undecryptable");
  std::string other(16, '\x42');
  inbound(envelope({.from = 0x2001, .payload = positionPayload(1, 1)}, "Nope", other));
  inbound(envelope({.from = 0x2002, .port = 11, .payload = "x"}));
  const std::string whole = envelope({.from = 0x2003, .payload = positionPayload(10000000, 10000000)});
  inbound(whole.substr(0, whole.size() - 3));
  inbound(std::string("\x0a\x0b\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13));  // an 11-byte varint
  inbound(std::string("\x0a\x7f\x0d", 3));  // a length beyond the end
  {
    mt::Envelope e;
    e.Packet = mt::Packet{};
    e.Packet->From = 0x2004;
    e.Packet->ID = nextPacketID();
    e.ChannelID = "LongFast";
    inbound(e.Marshal());  // neither decoded nor encrypted
  }
  marker(*tak);
  EXPECT_EQ(num(status(), "undecryptable"), badBefore + 5);
  for (const char* uid : {"MESHTASTIC-!00002001", "MESHTASTIC-!00002003"}) EXPECT_EQ(count(*tak, uid), 0);
}

TEST_F(MeshtasticTest, OutOfRangeAndOverlongInputChangeNothing) {
  StartMesh("");
  auto tak = device("bob", "ANDROID-bob", "Bob");
  // Coordinates beyond the earth's range, from positions and TAK packets.
  inbound(envelope({.payload = positionPayload(INT32_MAX, 10)}));
  inbound(envelope({.payload = positionPayload(10, INT32_MIN)}));
  mt::TAKPacket k;
  k.DeviceCallsign = "ANDROID-far";
  k.PLI = mt::PLI{.LatI = 10, .LonI = 2000000000};
  inbound(envelope({.from = 0x3003, .port = mt::kPortATAK, .payload = k.Marshal()}));
  marker(*tak);
  EXPECT_EQ(count(*tak, kNode), 0);
  EXPECT_EQ(count(*tak, "ANDROID-far"), 0);

  // Names are cut: long names and TAK callsigns to 64 bytes, short names to 8.
  inbound(envelope({.port = mt::kPortNodeInfo, .payload = userPayload(std::string(300, 'L'), "SHORTNAMEX")}));
  inbound(envelope({.payload = positionPayload(10000000, 10000000)}));
  auto got = waitUID(*tak, kNode);
  ASSERT_TRUE(got);
  EXPECT_EQ(attr(got->ev, "contact", "callsign"), std::string(64, 'L'));
  EXPECT_EQ(got->ev.Remarks(), "Meshtastic node !0000abcd (SHORTNAM)");

  // A mesh TAK packet that claims a directly connected device's uid does
  // not move it; the node table still learns the position.
  mt::TAKPacket claim;
  claim.Callsign = "Impostor";
  claim.DeviceCallsign = "ANDROID-bob";
  claim.PLI = mt::PLI{.LatI = 300000000, .LonI = 300000000};
  inbound(envelope({.from = 0x4004, .port = mt::kPortATAK, .payload = claim.Marshal()}));
  marker(*tak);
  EXPECT_EQ(count(*tak, "ANDROID-bob"), 0);
  bool found = false;
  const auto st = status();  // held: the loop reads into it
  for (const auto& n : st.at("nodes").as_array()) {
    if (n.as_object().at("id").as_string() == "!00004004") {
      found = true;
      EXPECT_EQ(n.as_object().at("lat").to_number<double>(), 30.0);
      EXPECT_EQ(n.as_object().at("callsign").as_string(), "Impostor");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(MeshtasticTest, NodeTableStaysBounded) {
  StartMesh("");
  auto b = bridge();
  ASSERT_TRUE(b);
  // 10,000 nodes fit; every further one pushes out the one heard longest ago.
  for (uint32_t i = 1; i <= kMeshMaxNodes + 500; ++i) {
    b->inbound(kTopic,
               envelope({.from = 0x100000 + i, .port = mt::kPortTelemetry, .payload = telemetryPayload(50)}),
               "test");
  }
  auto s = b->status();
  EXPECT_EQ(s.nodes.size(), kMeshMaxNodes);
  bool oldest = false, newest = false;
  for (const auto& n : s.nodes) {
    oldest = oldest || n.id == fmt::format("!{:08x}", 0x100000 + 1);
    newest = newest || n.id == fmt::format("!{:08x}", 0x100000 + kMeshMaxNodes + 500);
  }
  EXPECT_FALSE(oldest);
  EXPECT_TRUE(newest);
  // Newest first.
  EXPECT_EQ(s.nodes.front().id, fmt::format("!{:08x}", 0x100000 + kMeshMaxNodes + 500));
  EXPECT_EQ(s.nodes.back().id, fmt::format("!{:08x}", 0x100000 + 501));
  // Housekeeping forgets nodes silent for more than 48 hours.
  advance(49h);
  b->maintain();
  EXPECT_TRUE(b->status().nodes.empty());
}

}  // namespace
}  // namespace kelb::server::test
