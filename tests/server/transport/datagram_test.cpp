// The UDP CoT input end to end (datagrams to a running server, events read by
// a TCP client), the datagram decoder and the relay clients.
#include <thread>

#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/server_fixture.hpp"
#include "server/transport/stream_service.hpp"
#include "server/transport/tak_client.hpp"
#include "takproto/codec.hpp"
#include "takproto/frame.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// Goes from XML through the parsed event to protobuf bytes and wraps those in the mesh header. The
// EXPECT does not stop the function, so xml must be a valid event: ev is dereferenced either way.
std::string meshFrame(const std::string& xml) {
  auto ev = cot::Parse(xml);
  EXPECT_TRUE(ev);
  return takproto::MeshFrame(takproto::Marshal(*ev));
}

TEST(DecodeDatagram, Forms) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> uids;
  };
  // The byte strings carry an explicit length because a zero byte would otherwise end them:
  // "\xBF\x00\xBF" without the 3 would shrink to a single byte, and the bad header would not be
  // tested. The t-x-c-t event is expected in the result, so decoding does not filter by type; that
  // happens later, on the way to the hub.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one event", sa("a", "A"), {"a"}},
      {"prologue and two events",
       R"(<?xml version="1.0"?>)" + sa("a", "A") + "\n" + sa("b", "B"),
       {"a", "b"}},
      {"other elements skipped", "<auth/>" + sa("a", "A") + "<ping/>" + typed("c", "t-x-c-t"), {"a", "c"}},
      {"event without uid skipped", R"(<event type="a-f-G" how="m-g"/>)" + sa("b", "B"), {"b"}},
      {"cut-off last element", sa("a", "A") + "<event uid=\"x\"", {"a"}},
      {"comment first", "<!-- from a radio -->\n" + sa("a", "A"), {"a"}},
      {"wrapped in another element", "<events>" + sa("a", "A") + "</events>", {}},
      {"text after the event", sa("a", "A") + " trailing", {"a"}},
      {"mesh frame", meshFrame(sa("m", "M")), {"m"}},
      {"bad mesh header", std::string("\xBF\x00\xBF", 3) + takproto::Marshal(*cot::Parse(sa("m", "M"))), {}},
      {"mesh frame with broken message", std::string("\xBF\x01\xBF\x12\xFF", 5), {}},
      {"not XML", "hello there", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& ev : decodeDatagram(c.data)) got.push_back(ev.UID);
    // Comparing whole vectors checks the order of the events as well as which ones were kept.
    EXPECT_EQ(got, c.uids);
  }
}

TEST(UnroutedControlTypes, List) {
  std::vector<std::string_view> want{"t-b",       "t-b-a",      "t-b-c",     "t-b-q",
                                     "t-x-c-t-r", "t-x-takp-v", "t-x-takp-r"};
  auto got = unroutedControlTypes();
  EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), want);
  EXPECT_TRUE(unroutedControlType("t-b-q"));
  // A ping is absent from this list although it is not passed on to clients either, as the
  // datagram and relay tests below show.
  EXPECT_FALSE(unroutedControlType("t-x-c-t"));
}

class UDPTest : public ServerFixture {
 protected:
  // The text in extra lands directly behind the ports in the JSON object, so it has to bring its
  // own leading comma, as in `, "udpGroups": ["A"]`. The doubled braces are fmt's escapes for
  // literal ones.
  void Start(const std::string& extra = {}) {
    tcp_ = kelb::testing::FreePort();
    udp_ = FreeUDPPort();
    StartWith(fmt::format(
        R"("address": "127.0.0.1", "bind": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}}, {}{})",
        Ports(tcp_, udp_, 0), extra));
  }
  // Needs Start() first, for tcp_. Waiting for the protocol offer means the server has taken the
  // connection in, so a datagram sent afterwards does not race with the sign-on.
  std::unique_ptr<TakClient> tcpClient() {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }
  // Drain also returns events that an earlier WaitFor has matched, which is why tests can wait for
  // a last event and then compare the full list. Protocol offers are left out, as they come from
  // the server itself.
  static std::vector<std::string> uids(TakClient& c, std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    for (const Received& r : c.Drain(wait)) {
      if (r.ev.Type != "t-x-takp-v") out.push_back(r.ev.UID);
    }
    return out;
  }
  int tcp_ = 0, udp_ = 0;
};

TEST_F(UDPTest, DatagramsReachClientsAndBadOnesAreDroppedAlone) {
  Start();
  ASSERT_EQ(srv_->udpPort(), udp_);
  auto c = tcpClient();
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, "not a CoT datagram <"));
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, ""));
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, sa("u-1", "ONE") + sa("u-2", "TWO")));
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, std::string("\xBF\x01\xBF\xFF\xFF", 5)));
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, meshFrame(sa("u-3", "THREE"))));
  // Consumed or this server's own: never routed.
  std::string ours =
      typed("u-own", "a-f-G", R"(<_flow-tags_ )" + srv_->UID() + R"(="2026-01-01T00:00:00Z"/>)");
  // Four events share one datagram: a ping, a protocol request, a t-b, and an ordinary position
  // whose flow tag names this server's UID, which marks it as having passed through here before.
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_,
                      typed("p", "t-x-c-t") + typed("q", "t-x-takp-q") + typed("b", "t-b") + ours));
  // Sent last as a marker: once u-4 has arrived, the earlier datagrams have had their turn, and
  // the drain below leaves another 200 ms for anything that should not have been routed.
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, sa("u-4", "FOUR")));
  auto got = c->WaitFor([](const Received& r) { return r.ev.UID == "u-4"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(uids(*c, 200ms), (std::vector<std::string>{"u-1", "u-2", "u-3", "u-4"}));

  // The sender of each report is known to the hub through the UDP client.
  ClientPtr relay = srv_->Hub().ByUID("u-3");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Kind, "udp");
  EXPECT_TRUE(relay->Internal());
  EXPECT_TRUE(relay->Relay);
  // u-3 and FOUR came in separate datagrams, yet both lead to the same client: one relay stands
  // for the senders behind the port.
  EXPECT_EQ(srv_->Hub().ByCallsign("FOUR"), relay);
}

TEST_F(UDPTest, UDPGroupsDecideWhoReads) {
  // The groups are resolved when the port opens.
  beforeStart = [](Server& s) {
    ASSERT_TRUE(s.Directory().EnsureGroup("A", "", false));
    ASSERT_TRUE(s.Directory().AddUser("alice", "alice-password-1", false, {"A"}));
  };
  Start(R"(, "udpGroups": ["A"])");
  auto anon = tcpClient();
  auto alice = tcpClient();
  ASSERT_TRUE(alice->Send(R"(<auth><cot username="alice" password="alice-password-1"/></auth>)"));
  auto signedIn = [&] {
    for (const auto& c : srv_->Hub().Clients()) {
      if (c->User() == "alice") return true;
    }
    return false;
  };
  // Sign-in finishes some time after the auth message is sent, so this polls for up to 500 x 10 ms
  // = 5 s. A datagram sent too early would find alice not yet in group A.
  for (int i = 0; i < 500 && !signedIn(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(signedIn());
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, sa("g-1", "G")));
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "g-1"; }));
  // Checked after alice has the event, so it is known to have been routed when the anonymous
  // client is found without it.
  EXPECT_EQ(uids(*anon, 200ms), std::vector<std::string>{});
}

TEST_F(UDPTest, AnonymousDatagramsFollowAllowAnonymous) {
  Start();
  auto c = tcpClient();
  auto [cfg, st] = srv_->UpdateConfig([](Config& x) {
    x.allowAnonymous = false;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, sa("off-1", "OFF")));
  // Gives the server time to read off-1 while the setting is still off. Without the pause the next
  // update could come first and let the datagram through.
  std::this_thread::sleep_for(200ms);
  std::tie(cfg, st) = srv_->UpdateConfig([](Config& x) {
    x.allowAnonymous = true;
    return Ok();
  });
  ASSERT_TRUE(st);
  ASSERT_TRUE(SendUDP("127.0.0.1", udp_, sa("on-1", "ON")));
  ASSERT_TRUE(c->WaitFor([](const Received& r) { return r.ev.UID == "on-1"; }));
  // Only on-1 shows that off-1 was dropped rather than held back until the setting returned.
  EXPECT_EQ(uids(*c, 100ms), std::vector<std::string>{"on-1"});
}

TEST_F(UDPTest, PortInUseIsWorded) {
  int udp = FreeUDPPort();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(udp));
  // Takes the port before the server exists, so that the server's own bind is the one that fails.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  root_ = kelb::testing::TempDir("kelb-transport");
  std::ofstream(std::filesystem::path(root_) / "config.json")
      << "{" << fmt::format(R"("bind": "127.0.0.1", "mesh": {{"enabled": false}}, {})", Ports(0, udp, 0))
      << "}";
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  srv_ = std::move(*s);
  // Called directly because the test needs the returned status. The socket is closed only
  // afterwards, so the port stays taken for the whole attempt.
  auto st = srv_->Start();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("port 127.0.0.1:{}/udp is already in use by another program; stop that program or "
                        "change the port in config.json",
                        udp));
}

class RelayTest : public UDPTest {};

TEST_F(RelayTest, RelayClientsTakeKnownGroupsOrTheAnonymousOne) {
  Start();
  Directory& d = srv_->Directory();
  ASSERT_TRUE(d.EnsureGroup("Blue", "", false));
  // Taken before any relay client is made, to show further down that relayClient leaves
  // registration to its caller.
  auto before = srv_->Hub().Count();

  // "Unknown" does not exist and is skipped; the one known group is enough to keep the client from
  // becoming anonymous, and it applies to both directions.
  ClientPtr blue = srv_->relayClient("peer", "link to x", "10.1.1.1:443", {"Blue", "Unknown"});
  EXPECT_EQ(blue->Kind, "peer");
  EXPECT_EQ(blue->Name, "link to x");
  EXPECT_EQ(blue->Remote, "10.1.1.1:443");
  EXPECT_TRUE(blue->authed.load());
  ASSERT_TRUE(blue->Identity());
  EXPECT_EQ(blue->Identity()->Via, "peer");
  EXPECT_FALSE(blue->Identity()->Anon);
  EXPECT_EQ(blue->Identity()->Name, "");
  EXPECT_EQ(d.Names(blue->InMask()), std::vector<std::string>{"Blue"});
  EXPECT_EQ(d.Names(blue->OutMask()), std::vector<std::string>{"Blue"});

  // With no known group left, the identity falls back to the anonymous one, so Via reads
  // "anonymous" and not the kind "cluster".
  ClientPtr anon = srv_->relayClient("cluster", "node", "", {"Nobody"});
  EXPECT_TRUE(anon->Identity()->Anon);
  EXPECT_EQ(anon->Identity()->Via, "anonymous");
  EXPECT_EQ(d.Names(anon->InMask()), std::vector<std::string>{d.AnonGroup()});
  EXPECT_EQ(srv_->Hub().Count(), before) << "made, not added";

  // What it ingests is routed under its groups, except what must not be.
  ASSERT_TRUE(srv_->Hub().Add(anon));
  auto c = tcpClient();
  srv_->ingestRelay(anon, *cot::Parse(typed("ping", "t-x-c-t")), "x");
  srv_->ingestRelay(anon, *cot::Parse(typed("ctl", "t-x-takp-q")), "x");
  srv_->ingestRelay(anon, *cot::Parse(typed("ctl2", "t-b-a")), "x");
  // The ordinary event goes last, so its arrival shows that the three before it were held back and
  // not merely late. The reader is anonymous too and so shares the relay's group.
  srv_->ingestRelay(anon, *cot::Parse(sa("relayed", "R")), "x");
  EXPECT_TRUE(c->WaitFor([](const Received& r) { return r.ev.UID == "relayed"; }));
  EXPECT_EQ(uids(*c, 100ms), std::vector<std::string>{"relayed"});
  EXPECT_EQ(srv_->Hub().ByUID("relayed"), anon);
  srv_->Hub().Remove(anon);
}

}  // namespace
}  // namespace kelb::server::test
