// Outgoing peer links end to end on loopback: two servers joined by stream
// links, raw listeners that record the first bytes, pings and presence,
// reconnect waits, reloads, UDP datagrams and what reaches logs and status.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <set>
#include "server/federation/peer_fixture.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

#include "takproto/codec.hpp"

namespace kelb::server::test {
namespace {

using testing::Received;
using testing::TakClient;

void addUsers(Server& s) {
  ASSERT_TRUE(s.Directory().AddUser("blue", "blue-password-1", false, {"Blue"}));
  ASSERT_TRUE(s.Directory().AddUser("red", "red-password-1", false, {"Red"}));
}

std::size_t seen(TakClient& c, const std::string& uid, std::chrono::milliseconds wait) {
  std::size_t n = 0;
  for (const Received& r : c.Drain(wait)) n += r.ev.UID == uid;
  return n;
}

TEST(PeerLink, TwoServersRelayByGroupWithFlowTagAndPresence) {
  auto b = startNode("Server B", "");
  auto a = startNode("Server A",
                     fmt::format(R"("peers": [{}])", peerJSON("hq", fmt::format("tcp://127.0.0.1:{}", b->tcp),
                                                              R"("groups": ["Blue"])")),
                     addUsers);
  auto onB = b->client();
  ASSERT_TRUE(a->waitState("hq", "connected"));
  EXPECT_TRUE(a->logged("peer link connected"));
  auto row = a->row("hq");
  EXPECT_EQ(row->direction, "both");
  EXPECT_EQ(row->attempts, 1);

  // A's presence, as B's clients see it.
  auto p = onB->WaitFor([&](const Received& r) { return r.ev.UID == a->uid(); });
  ASSERT_TRUE(p) << "no presence of A on B";
  EXPECT_EQ(p->ev.Type, "a-f-G-U-C");
  EXPECT_EQ(p->ev.Callsign(), "Server A");
  ASSERT_GE(p->ev.Detail().Children.size(), 4u);
  EXPECT_EQ(p->ev.Detail().Children[0].Name, "takv");
  EXPECT_EQ(p->ev.Detail().Children[1].Name, "contact");
  EXPECT_EQ(p->ev.Detail().Children[2].Name, "__group");
  EXPECT_EQ(p->ev.Detail().Children[3].Name, "uid");

  auto blue = a->client("blue", "blue-password-1");
  auto red = a->client("red", "red-password-1");
  ASSERT_TRUE(blue->Send(saEvent("ANDROID-blue", "BLUE")));
  auto got = onB->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-blue"; });
  ASSERT_TRUE(got) << "the Blue report did not cross the link";
  EXPECT_FALSE(got->ev.FlowTag(a->uid()).empty()) << got->data;
  EXPECT_NE(got->data.find("_flow-tags_"), std::string::npos);

  ASSERT_TRUE(onB->Send(saEvent("ANDROID-b", "BEE")));
  EXPECT_TRUE(blue->WaitFor([](const Received& r) { return r.ev.UID == "ANDROID-b"; }));
  EXPECT_EQ(seen(*red, "ANDROID-b", 300ms), 0u) << "a Red client got the link's events";
  EXPECT_EQ(seen(*red, "ANDROID-blue", 0ms), 0u);

  EXPECT_TRUE(
      a->waitRow("hq", [](const PeerStatus& r) { return r.rx >= 1 && r.tx >= 1 && r.contacts >= 1; }));
  boost::json::object o = PeerStatusJSON(*a->row("hq"));
  std::vector<std::string> keys;
  for (auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "direction", "state", "since", "attempts", "rx",
                                            "tx", "contacts"}));
}

TEST(PeerLink, LinksBothWaysEndEveryLoop) {
  const int aPort = kelb::testing::FreePort();
  const int bPort = kelb::testing::FreePort();
  auto startAt = [](const std::string& name, int own, int other) {
    auto n = std::make_unique<Node>();
    n->root = kelb::testing::TempDir("kelb-peer");
    n->tcp = own;
    std::ofstream(std::filesystem::path(n->root) / "config.json") << fmt::format(
        R"({{"name": "{}", "address": "127.0.0.1", "allowAnonymous": true, "protobuf": true,
           "mesh": {{"enabled": false}}, "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0,
           "https": 0, "enroll": 0, "websocket": 0, "api": 0}}, "peers": [{}]}})",
        name, own, peerJSON("other", fmt::format("tcp://127.0.0.1:{}", other)));
    auto s = Server::New(n->root);
    EXPECT_TRUE(s);
    n->srv = std::move(*s);
    n->srv->SetPeerTimings(fastTimings());
    EXPECT_TRUE(n->srv->Start());
    return n;
  };
  auto a = startAt("A", aPort, bPort);
  auto b = startAt("B", bPort, aPort);
  ASSERT_TRUE(a->waitState("other", "connected"));
  ASSERT_TRUE(b->waitState("other", "connected"));
  auto ca = a->client();
  auto cb = b->client();
  ASSERT_TRUE(ca->Send(saEvent("from-a", "FROM-A")));
  ASSERT_TRUE(cb->Send(saEvent("from-b", "FROM-B")));
  // Each side hears the other over its own link and over the other's, but
  // the flow tags and the own-UID drop end every loop: the counts stop.
  std::size_t onB = seen(*cb, "from-a", 800ms), onA = seen(*ca, "from-b", 300ms);
  EXPECT_GE(onB, 1u);
  EXPECT_LE(onB, 2u);
  EXPECT_GE(onA, 1u);
  EXPECT_LE(onA, 2u);
  EXPECT_EQ(seen(*cb, "from-a", 600ms), onB);
  EXPECT_EQ(seen(*ca, "from-b", 0ms), onA);
  EXPECT_LE(seen(*ca, "from-a", 0ms), 1u);
  EXPECT_LE(seen(*cb, "from-b", 0ms), 1u);
}

TEST(PeerLink, FirstBytesPingsPresenceAndRedaction) {
  RawListener plain(RawListener::Mode::Keep);
  RawListener quiet(RawListener::Mode::Keep);
  const std::string url = fmt::format("tcp://alice:p%40ss@127.0.0.1:{}/?token=tok-in-query", plain.port);
  auto a = startNode(
      "Server A", fmt::format(R"("peers": [{}, {}])",
                              peerJSON("creds", url, R"("username": "bob", "password": "entry-pw-secret")"),
                              peerJSON("quiet", fmt::format("tcp://127.0.0.1:{}", quiet.port),
                                       R"("noPresence": true, "direction": "IN")")));
  const std::string auth =
      fmt::format(R"(<auth><cot username="alice" password="p@ss" uid="{}"/></auth>)", a->uid());
  ASSERT_TRUE(plain.waitBytes([&](const std::string& b) { return b.size() > auth.size(); }));
  std::string got = plain.bytes();
  EXPECT_EQ(got.substr(0, auth.size()), auth);
  EXPECT_EQ(got.find("<event", auth.size()), auth.size()) << "presence must follow the auth element";
  EXPECT_NE(got.find(fmt::format(R"(uid="{}")", a->uid()), auth.size()), std::string::npos);

  // Pings every 150 ms, the presence every 400 ms; the quiet link pings
  // only (by the time it has four pings, the other has sent its presence
  // again).
  EXPECT_TRUE(plain.waitBytes([&](const std::string& b) {
    return count(b, "t-x-c-t") >= 4 && count(b, "a-f-G-U-C") >= 2;
  })) << plain.bytes();
  got = plain.bytes();
  EXPECT_NE(got.find(a->uid() + "-ping"), std::string::npos);
  EXPECT_TRUE(quiet.waitBytes([&](const std::string& b) { return count(b, "t-x-c-t") >= 4; }))
      << quiet.bytes();
  std::string q = quiet.bytes();
  EXPECT_EQ(q.find("<auth"), std::string::npos);
  EXPECT_EQ(count(q, "a-f-G-U-C"), 0u);

  // Receive-only: the hub's events go to the first link only.
  cot::Event ev = cot::New("hub-event", "a-f-G-U-C", "m-g", std::chrono::seconds(60));
  a->srv->Publish(ev);
  EXPECT_TRUE(plain.waitBytes([](const std::string& b) { return b.find("hub-event") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quiet.bytes().find("hub-event"), std::string::npos);

  EXPECT_TRUE(a->logged("peer link sends credentials without encryption"));
  // Neither the URL's password nor the token nor the entry's password is
  // shown anywhere.
  auto row = a->row("creds");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->url, fmt::format("tcp://alice@127.0.0.1:{}/?token=xxxxx", plain.port));
  std::string shown = a->logs() + boost::json::serialize(PeerStatusJSON(*row));
  for (const char* secret : {"p%40ss", "p@ss", "tok-in-query", "entry-pw-secret"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

TEST(PeerLink, BadInputIsDroppedAndOversizeEndsTheAttempt) {
  RawListener peer(RawListener::Mode::Keep);
  auto a = startNode("Server A", fmt::format(R"("peers": [{}])",
                                             peerJSON("p", fmt::format("tcp://127.0.0.1:{}", peer.port))));
  auto local = a->client();
  ASSERT_TRUE(a->waitState("p", "connected"));
  peer.sendAll("garbage </detail> <auth><cot username=\"x\" password=\"y\"/></auth>");
  peer.sendAll(R"(<event version="2.0" type="a-f-G"/>)");  // no uid
  peer.sendAll(saEvent(a->uid(), "ECHO"));                 // our own presence
  peer.sendAll(saEvent("good-one", "GOOD"));
  EXPECT_TRUE(local->WaitFor([](const Received& r) { return r.ev.UID == "good-one"; }));
  std::size_t echoes = 0;
  for (const Received& r : local->Drain(200ms)) echoes += r.ev.UID == a->uid() && r.ev.Type == "a-f-G-U-C";
  EXPECT_EQ(echoes, 0u) << "this server's own presence was routed";
  EXPECT_EQ(a->row("p")->attempts, 1);

  // An element over limits.maxMessageBytes (64 KiB here) ends the attempt.
  peer.sendAll("<event uid=\"big\" type=\"a-f-G\">" + std::string(70000, 'x'));
  EXPECT_TRUE(a->waitRow("p", [](const PeerStatus& r) { return r.attempts >= 2; }));
  EXPECT_TRUE(a->logged("peer link down"));
  EXPECT_FALSE(local->closed);
}

TEST(PeerLink, ReconnectWaitsGrowAndStartAgainAfterALongAttempt) {
  RawListener closing(RawListener::Mode::CloseAtOnce);
  RawListener holding(RawListener::Mode::CloseAfter, 350ms);
  PeerTimings t = fastTimings();
  t.longAttempt = 300ms;
  auto a = startNode("Server A",
                     fmt::format(R"("peers": [{}, {}])",
                                 peerJSON("closing", fmt::format("tcp://127.0.0.1:{}", closing.port)),
                                 peerJSON("holding", fmt::format("tcp://127.0.0.1:{}", holding.port))),
                     {}, false, t);
  // The listeners stamp each accept on their own thread, so wait for their
  // count rather than for the link's.
  auto until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; !done() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return closing.accepts().size() >= 6; }, 10s));
  auto acc = closing.accepts();
  // 100, 200, 400, 800 (the wait doubles while below 600), 800 ms. The lower
  // bounds allow for a late stamp of the earlier accept on a busy machine.
  const int want[] = {100, 200, 400, 800, 800};
  for (int i = 0; i < 5; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(acc[i + 1] - acc[i]).count();
    EXPECT_GE(gap, want[i] - 60) << "wait " << i;
    EXPECT_LT(gap, want[i] + 400) << "wait " << i;
  }
  // The listener closes before or after our opening write lands, so the
  // kernel reports either an orderly close or a reset.
  EXPECT_TRUE(a->waitRow("closing", [](const PeerStatus& r) {
    static const std::set<std::string> closes = {"remote closed the connection",
                                                 "read: Connection reset by peer", "write: Broken pipe",
                                                 "write: Connection reset by peer"};
    return r.state == "waiting" && closes.contains(r.error);
  })) << a->row("closing")->error;
  EXPECT_TRUE(a->logged("peer link down"));

  // Had the wait kept growing, the fourth gap would be 350 + 800 ms.
  ASSERT_TRUE(until([&] { return holding.accepts().size() >= 5; }, 10s));
  auto held = holding.accepts();
  for (std::size_t i = 0; i + 1 < held.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(held[i + 1] - held[i]).count();
    EXPECT_LT(gap, 350 + 100 + 350) << "a long attempt must be followed by the first wait";
  }
}

TEST(PeerLink, ReloadRunsOneLinkPerEntryAndRestartsChangedOnes) {
  RawListener closing(RawListener::Mode::CloseAtOnce);
  const std::string url = fmt::format("tcp://127.0.0.1:{}", closing.port);
  auto a = startNode("Server A", fmt::format(R"("peers": [{}, {}])", peerJSON("p", url), peerJSON("p", url)));
  ASSERT_TRUE(a->waitRow("p", [](const PeerStatus& r) { return r.attempts >= 3; }));
  EXPECT_EQ(a->status().size(), 1u);

  // Any field restarts the link: its attempts start again.
  a->srv->UpdateConfig([](Config& c) {
    c.peers[0].certPassword = "changed";
    c.peers[1].certPassword = "changed";
    return Ok();
  });
  a->srv->reloadPeers();
  auto r = a->row("p");
  ASSERT_TRUE(r);
  EXPECT_LE(r->attempts, 1);

  a->srv->UpdateConfig([](Config& c) {
    for (auto& p : c.peers) p.enabled = false;
    return Ok();
  });
  a->srv->reloadPeers();
  EXPECT_TRUE(a->status().empty());
  auto before = closing.accepts().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(closing.accepts().size(), before + 1) << "a removed link kept dialling";

  a->srv->Stop();
  EXPECT_FALSE(a->logged("some background tasks did not stop in time", 0ms));
}

TEST(PeerLink, FailuresOfEveryKindShowInTheStatus) {
  struct Case {
    std::string url, extra, error;
  };
  const std::vector<Case> cases = {
      {"gopher://x", "", "unsupported peer URL scheme \"gopher\""},
      // The default port of federation version 1.
      {"fed://127.0.0.1", "", "127.0.0.1:9000"},
      // ... and of version 2, with an IPv6 host in brackets.
      {"fed2://127.0.0.1", "", "127.0.0.1:9001"},
      {"fed2://[::1]", "", "[::1]:9001"},
      {"udp://127.0.0.1", "", "a UDP link needs a port"},
      {"tcp://127.0.0.1:x", "", "invalid peer URL"},
      {"tls://127.0.0.1:1", R"("certFile": "/nonexistent/c.pem")", "client certificate /nonexistent/c.pem: "},
      {"tls://127.0.0.1:1", R"("certFile": "/tmp")", "client certificate /tmp: /tmp is a directory"},
  };
  std::string peers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i) peers += ", ";
    peers += peerJSON(fmt::format("c{}", i), cases[i].url, cases[i].extra);
  }
  auto a = startNode("Server A", fmt::format(R"("peers": [{}])", peers));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("c{}", i);
    EXPECT_TRUE(a->waitRow(name,
                           [&](const PeerStatus& r) {
                             return r.state == "waiting" && r.error.find(cases[i].error) != std::string::npos;
                           }))
        << cases[i].url << ": " << (a->row(name) ? a->row(name)->error : "no row");
  }
}

TEST(PeerLink, UDPSendsOneDatagramPerMessage) {
  struct Rx {
    int fd = -1, port = 0;
    Rx() {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t n = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      port = ntohs(a.sin_port);
      timeval tv{0, 300000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Rx() { ::close(fd); }
    std::vector<std::string> take() {
      std::vector<std::string> out;
      char buf[70000];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.emplace_back(buf, static_cast<std::size_t>(n));
      }
      return out;
    }
  } xml, pb;
  auto a = startNode(
      "Server A",
      fmt::format(R"("peers": [{}, {}])", peerJSON("x", fmt::format("udp://127.0.0.1:{}", xml.port)),
                  peerJSON("pb", fmt::format("udp://127.0.0.1:{}", pb.port), R"("protocol": "ProtoBuf")")));
  ASSERT_TRUE(a->waitState("x", "sending"));
  ASSERT_TRUE(a->waitState("pb", "sending"));
  auto c = a->client();
  ASSERT_TRUE(c->Send(saEvent("udp-1", "ONE")));
  ASSERT_TRUE(c->Send(saEvent("udp-big", "BIG", "<remarks>" + std::string(64960, 'r') + "</remarks>")));
  ASSERT_TRUE(c->Send(saEvent("udp-2", "TWO")));
  auto xs = xml.take();
  ASSERT_EQ(xs.size(), 2u) << "no presence, no ping, the big one dropped";
  auto e1 = cot::Parse(xs[0]);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->UID, "udp-1");
  EXPECT_FALSE(e1->FlowTag(a->uid()).empty());
  auto ps = pb.take();
  ASSERT_GE(ps.size(), 2u);
  EXPECT_EQ(ps[0].substr(0, 3), "\xBF\x01\xBF");
  auto e2 = takproto::UnmarshalEvent(ps[0].substr(3));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->UID, "udp-1");
  EXPECT_TRUE(a->waitRow("x", [](const PeerStatus& r) { return r.tx == 2; }));
  std::uint64_t drops = 0;
  for (const ClientPtr& cl : a->srv->Hub().Clients()) {
    if (cl->Kind == "peer" && cl->Name == "x") drops = cl->drops.load();
  }
  EXPECT_EQ(drops, 1u) << "the oversize datagram is counted";
}

}  // namespace
}  // namespace kelb::server::test
