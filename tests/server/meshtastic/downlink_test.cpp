// TAK to mesh: positions and broadcast chat of TAK clients reach a
// mosquitto_sub on the built-in broker as Meshtastic envelopes, read back
// with openssl enc (the channel encryption) and protoc --decode_raw.
#include "fixture.hpp"
#include "server/hub/client.hpp"
#include "server/hub/message.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

std::string fromHex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string toHex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

struct Down {
  std::string topic;
  mt::Envelope env;
  std::string plain;  // the Data, decrypted with openssl when encrypted
};

// mosquitto_sub printing each message as "topic hex".
class MeshSub {
 public:
  MeshSub(int port, std::string filter, std::vector<std::string> login) {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-F", "%t %x"};
    args.insert(args.end(), login.begin(), login.end());
    proc_ = std::make_unique<kelb::testing::Proc>("/usr/bin/mosquitto_sub", args);
  }
  ~MeshSub() {
    proc_->Signal(SIGTERM);
    proc_->Wait(5s);
  }
  // The next message, or nullopt after the limit.
  std::optional<Down> next(std::chrono::milliseconds limit = 8s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = proc_->out.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = proc_->out.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        auto sp = line.find(' ');
        Down d;
        d.topic = line.substr(0, sp);
        auto parsed = mt::ParseEnvelope(fromHex(line.substr(sp + 1)));
        EXPECT_FALSE(parsed.err) << line;
        d.env = parsed.value;
        if (d.env.Packet && !d.env.Packet->Encrypted.empty()) {
          d.plain = opensslDecrypt(*d.env.Packet);
        } else if (d.env.Packet && d.env.Packet->Decoded) {
          d.plain = d.env.Packet->Decoded->Marshal();
        }
        return d;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      proc_->Pump(50ms);
    }
  }
  std::string key = defaultKey();

 private:
  std::string opensslDecrypt(const mt::Packet& p) {
    const auto iv = mt::CounterBlock(p.ID, p.From);
    const std::string dir = kelb::testing::TempDir("kelb-meshdown");
    std::ofstream(dir + "/in.bin", std::ios::binary) << p.Encrypted;
    kelb::testing::Proc o("/usr/bin/openssl",
                          {"enc", "-d", "-aes-128-ctr", "-nosalt", "-K", toHex(key), "-iv",
                           toHex(std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size())),
                           "-in", dir + "/in.bin", "-out", dir + "/out.bin"});
    EXPECT_EQ(o.Wait(20s), 0) << o.err;
    std::ifstream in(dir + "/out.bin", std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove_all(dir);
    return out;
  }
  std::unique_ptr<kelb::testing::Proc> proc_;
  size_t pos_ = 0;
};

std::string decodeRaw(std::string_view bytes) {
  const std::string dir = kelb::testing::TempDir("kelb-meshraw");
  std::ofstream(dir + "/in.bin", std::ios::binary) << bytes;
  kelb::testing::Proc p("/bin/sh", {"-c", "protoc --decode_raw < " + dir + "/in.bin"});
  EXPECT_EQ(p.Wait(20s), 0) << p.err;
  std::filesystem::remove_all(dir);
  return p.out;
}

std::string chatEvent(const std::string& uid, const std::string& callsign, const std::string& text,
                      const std::string& chatAttrs, const std::string& extra = {}) {
  std::string chat = chatAttrs.empty()
                         ? std::string()
                         : fmt::format(R"(<__chat {} senderCallsign="{}"/>)", chatAttrs, callsign);
  return event("GeoChat." + uid + ".x." + std::to_string(nextPacketID()), "b-t-f",
               fmt::format(R"({}<link uid="{}" relation="p-p" type="a-f-G-U-C"/>{}<remarks>{}</remarks>)",
                           chat, uid, extra, text));
}

class MeshDown : public MeshtasticTest {
 protected:
  void SetUp() override {}
  std::unique_ptr<MeshSub> subscribe(std::vector<std::string> login = {"-u", "alice", "-P", "alice-pass-1"}) {
    auto s = std::make_unique<MeshSub>(broker_, "msh/US/2/e/#", login);
    EXPECT_TRUE(until([&] { return num(status(), "brokerClients") >= 1; }));
    return s;
  }
  uint32_t nodeNum() { return static_cast<uint32_t>(srv_->Config()->meshtastic.nodeNum); }
};

TEST_F(MeshDown, PositionsGoDownOncePerInterval) {
  StartMesh(R"("downlink": true, "intervalSec": 60, "group": "A")");
  auto sub = subscribe();
  auto tak = client("bob");
  const std::string extra = R"(<status battery="101"/><track speed="3.7" course="270.5"/>)";
  ASSERT_TRUE(tak->Send(
      event("ANDROID-bob", "a-f-G-U-C",
            R"(<contact callsign="Bob" endpoint="*:-1:stcp"/><__group name="dark blue" role="Team Lead"/>)"
            R"(<takv platform="ATAK"/>)" +
                extra)));
  auto d = sub->next();
  ASSERT_TRUE(d);
  const std::string gw = fmt::format("!{:08x}", nodeNum());
  EXPECT_EQ(d->topic, "msh/US/2/e/LongFast/" + gw);
  EXPECT_EQ(d->env.ChannelID, "LongFast");
  EXPECT_EQ(d->env.GatewayID, gw);
  ASSERT_TRUE(d->env.Packet);
  const mt::Packet& p = *d->env.Packet;
  EXPECT_EQ(p.From, nodeNum());
  EXPECT_EQ(p.To, mt::kBroadcast);
  EXPECT_EQ(p.HopLimit, 3u);
  EXPECT_EQ(p.HopStart, 3u);
  EXPECT_NE(p.ID, 0u);
  EXPECT_EQ(p.Channel, mt::ChannelHash("LongFast", defaultKey()));
  EXPECT_FALSE(p.Decoded);
  const std::string raw = decodeRaw(d->plain);
  // Data: port 72, its payload the TAK packet.
  EXPECT_NE(raw.find("1: 72"), std::string::npos) << raw;
  auto data = mt::ParseData(d->plain);
  ASSERT_FALSE(data.err);
  const std::string tak72 = decodeRaw(data.value.Payload);
  for (const char* want : {"1: \"Bob\"", "2: \"ANDROID-bob\"",  // contact
                           "1: 2", "2: 8",                      // group: role Team Lead, team Dark Blue
                           "1: 100",                            // status: battery capped
                           "3: 10", "4: 3", "5: 270"}) {        // PLI altitude, speed, course
    EXPECT_NE(tak72.find(want), std::string::npos) << want << "\n" << tak72;
  }
  auto k = mt::ParseTAK(data.value.Payload);
  ASSERT_FALSE(k.err);
  ASSERT_TRUE(k.value.PLI);
  EXPECT_EQ(k.value.PLI->LatI, 501000000);
  EXPECT_EQ(k.value.PLI->LonI, 82500000);

  // 5 seconds later: not sent (the chat after it is the next message); 61
  // seconds after the first: sent.
  advance(5s);
  ASSERT_TRUE(tak->Send(selfReport("ANDROID-bob", "Bob")));
  ASSERT_TRUE(tak->Send(
      chatEvent("ANDROID-bob", "Bob", "after", R"(id="All Chat Rooms" chatroom="All Chat Rooms")")));
  d = sub->next();
  ASSERT_TRUE(d);
  EXPECT_EQ(mt::ParseData(d->plain).value.Portnum, mt::kPortText);
  advance(56s);
  ASSERT_TRUE(tak->Send(selfReport("ANDROID-bob", "Bob", "", R"(lat="-33.5" lon="151.25")")));
  d = sub->next();
  ASSERT_TRUE(d);
  auto again = mt::ParseData(d->plain);
  EXPECT_EQ(again.value.Portnum, mt::kPortATAK);
  auto k2 = mt::ParseTAK(again.value.Payload);
  ASSERT_TRUE(k2.value.PLI);
  EXPECT_EQ(k2.value.PLI->LatI, -335000000);
  EXPECT_EQ(k2.value.Team, 10u);  // Cyan
  EXPECT_EQ(k2.value.Role, 1u);   // Team Member
  EXPECT_EQ(k2.value.Battery, 0u);
  EXPECT_EQ(num(status(), "packetsOut"), 3);
}

TEST_F(MeshDown, WhatNeverGoesDown) {
  StartMesh(R"("downlink": true, "group": "A")");
  auto sub = subscribe();
  auto tak = client("bob");
  // A position at exactly 0,0; a battery that is no number; the server's
  // own event; the mesh's own position.
  ASSERT_TRUE(tak->Send(selfReport("ANDROID-zero", "Zero", "", R"(lat="0" lon="0")")));
  srv_->Publish(cot::Parse(selfReport("SERVER-made", "Made")).value());
  inbound(envelope({.payload = positionPayload(10000000, 10000000)}));
  ASSERT_TRUE(tak->Send(selfReport("ANDROID-bob", "Bob", R"(<status battery="full"/>)")));
  auto d = sub->next();
  ASSERT_TRUE(d);
  auto k = mt::ParseTAK(mt::ParseData(d->plain).value.Payload);
  EXPECT_EQ(k.value.DeviceCallsign, "ANDROID-bob");
  EXPECT_EQ(k.value.Battery, 0u);
}

TEST_F(MeshDown, BroadcastChat) {
  StartMesh(R"("downlink": true, "group": "A")");
  auto sub = subscribe();
  auto tak = client("bob");
  auto textOf = [&](std::optional<Down> d) {
    EXPECT_TRUE(d);
    if (!d) return std::string();
    auto data = mt::ParseData(d->plain);
    EXPECT_EQ(data.value.Portnum, mt::kPortText);
    return data.value.Payload;
  };
  // To a group room with destinations: not sent; then the room in lower
  // case with an empty id; then a chat without __chat or destinations.
  ASSERT_TRUE(tak->Send(chatEvent("ANDROID-bob", "Bob", "private", R"(id="Ops" chatroom="Ops")",
                                  R"(<marti><dest callsign="Carol"/></marti>)")));
  ASSERT_TRUE(
      tak->Send(chatEvent("ANDROID-bob", "Bob", "  hello mesh  ", R"(id="" chatroom="all chat rooms")")));
  EXPECT_EQ(textOf(sub->next()), "Bob: hello mesh");
  ASSERT_TRUE(tak->Send(chatEvent("ANDROID-bob", "Bob", "no chat element", "")));
  EXPECT_EQ(textOf(sub->next()), "TAK: no chat element");
  // 300 bytes go down as their first 200, at a character boundary.
  std::string longText(297, 'a');
  longText += "\xc3\xa9";
  ASSERT_TRUE(tak->Send(chatEvent("ANDROID-bob", "Bob", longText, R"(id="All Chat Rooms")")));
  auto t = textOf(sub->next());
  EXPECT_EQ(t.size(), 200u);
  EXPECT_EQ(t, "Bob: " + std::string(195, 'a'));
  std::string cut(194, 'b');
  cut += "\xc3\xa9";
  ASSERT_TRUE(tak->Send(chatEvent("ANDROID-bob", "Bob", cut, R"(id="All Chat Rooms")")));
  t = textOf(sub->next());
  EXPECT_EQ(t, "Bob: " + std::string(194, 'b'));
}

TEST_F(MeshDown, UnencryptedChannelAndAnnouncement) {
  // Announced every second here, so that the subscriber surely hears one
  // with the name set below.
  announceFirst = 1000ms;
  announceEvery = 1000ms;
  StartMesh(
      R"("downlink": true, "channels": [{"name": " Open ", "key": "none"}], "downlinkChannel": "Open ")");
  // Read at each announcement.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    c.name = "Fj\u00e4llr\u00e4ven Basecamp Server \u20ac\u20ac\u20ac long";
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto sub = subscribe();
  // 36 bytes at most, cut before the "\u20ac" that would not fit whole.
  const std::string want = "Fj\u00e4llr\u00e4ven Basecamp Server \u20ac\u20ac";
  std::optional<Down> d;
  mt::User u;
  for (int i = 0; i < 10 && u.LongName != want; ++i) {
    d = sub->next();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->env.Packet);
    ASSERT_TRUE(d->env.Packet->Decoded);
    ASSERT_EQ(d->env.Packet->Decoded->Portnum, mt::kPortNodeInfo);
    auto parsed = mt::ParseUser(d->env.Packet->Decoded->Payload);
    ASSERT_FALSE(parsed.err);
    u = parsed.value;
  }
  EXPECT_EQ(u.LongName, want);
  EXPECT_TRUE(utf8::Valid(u.LongName));
  EXPECT_EQ(u.ID, fmt::format("!{:08x}", nodeNum()));
  EXPECT_EQ(u.ShortName, "TAK");
  EXPECT_EQ(d->topic, fmt::format("msh/US/2/e/Open/!{:08x}", nodeNum()));
  EXPECT_EQ(d->env.ChannelID, "Open");
  EXPECT_TRUE(d->env.Packet->Encrypted.empty());
  EXPECT_EQ(d->env.Packet->Channel, mt::ChannelHash("Open", ""));
}

TEST_F(MeshDown, GroupOfTheBridge) {
  StartMesh(R"("downlink": true, "group": "Mesh")");
  Directory& d = srv_->Directory();
  ASSERT_TRUE(d.AddUser("dave", "dave-pass-1", false, {"Mesh"}));
  auto sub = subscribe({"-u", "dave", "-P", "dave-pass-1"});
  auto bob = device("bob", "ANDROID-bob", "Bob");  // group A: not sent
  // Marked for everyone: sent.
  ClientPtr src = srv_->Hub().ByUID("ANDROID-bob");
  ASSERT_TRUE(src);
  auto ev = cot::Parse(selfReport("ANDROID-everyone", "All")).value();
  MessagePtr m = NewMessage(std::move(ev), src, GroupMask{});
  m->Everyone = true;
  srv_->Hub().Publish(m);
  auto got = sub->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(mt::ParseTAK(mt::ParseData(got->plain).value.Payload).value.DeviceCallsign, "ANDROID-everyone");
  // A member of the bridge's group: sent.
  auto dave = std::make_unique<TakClient>();
  ASSERT_TRUE(dave->Connect(tcp_, false));
  ASSERT_TRUE(dave->Send(R"(<auth><cot username="dave" password="dave-pass-1"/></auth>)"));
  ASSERT_TRUE(dave->WaitType("t-x-takp-v"));
  ASSERT_TRUE(dave->Send(selfReport("ANDROID-dave", "Dave")));
  got = sub->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(mt::ParseTAK(mt::ParseData(got->plain).value.Payload).value.DeviceCallsign, "ANDROID-dave");
  EXPECT_EQ(num(status(), "packetsOut"), 2);
}

TEST_F(MeshDown, PrivateGroupsStayOutWithoutAGroup) {
  // Without a group of its own the bridge holds the anonymous group: bob's
  // group A stays out of the mesh, what is marked for everyone goes down.
  StartMesh(R"("downlink": true)");
  auto sub = subscribe();
  auto bob = device("bob", "ANDROID-bob", "Bob");
  ASSERT_TRUE(bob->Send(chatEvent("ANDROID-bob", "Bob", "group A only", R"(id="All Chat Rooms")")));
  ClientPtr src = srv_->Hub().ByUID("ANDROID-bob");
  ASSERT_TRUE(src);
  MessagePtr m = NewMessage(cot::Parse(selfReport("ANDROID-everyone", "All")).value(), src, GroupMask{});
  m->Everyone = true;
  srv_->Hub().Publish(m);
  auto got = sub->next();
  ASSERT_TRUE(got);
  auto data = mt::ParseData(got->plain);
  EXPECT_EQ(data.value.Portnum, mt::kPortATAK);
  EXPECT_EQ(mt::ParseTAK(data.value.Payload).value.DeviceCallsign, "ANDROID-everyone");
  EXPECT_EQ(num(status(), "packetsOut"), 1);
}

TEST_F(MeshDown, CountsPacketsThatNobodyTakes) {
  StartMesh(R"("downlink": true, "group": "A")");
  auto tak = client("bob");
  ASSERT_TRUE(tak->Send(selfReport("ANDROID-bob", "Bob")));
  EXPECT_TRUE(until([&] { return num(status(), "packetsOut") == 1; }));
}

}  // namespace
}  // namespace kelb::server::test
