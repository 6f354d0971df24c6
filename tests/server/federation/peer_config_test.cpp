// What a `peers` entry says before anything is dialled: the scheme table,
// broken URLs, the link key, redaction, credentials and the link's own CoT.
#include <gtest/gtest.h>

#include "cot/event.hpp"
#include "server/federation/peer_config.hpp"
#include "server/federation/peer_frame.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {
namespace {

TEST(PeerURL, SchemeTable) {
  struct Row {
    const char* url;
    PeerKind kind;
    const char* scheme;
    const char* address;
  };
  const Row rows[] = {
      {"tcp://h", PeerKind::Stream, "tcp", "h:8087"},
      {"  stcp://h  ", PeerKind::Stream, "stcp", "h:8087"},
      {"stcp://h:9999", PeerKind::Stream, "stcp", "h:9999"},
      {"ssl://h", PeerKind::StreamTLS, "ssl", "h:8089"},
      {"TLS://h", PeerKind::StreamTLS, "tls", "h:8089"},
      {"tcp://[::1]:7000", PeerKind::Stream, "tcp", "[::1]:7000"},
      {"ws://h:81/cot", PeerKind::WS, "ws", "h:"},
      {"http://h", PeerKind::WS, "ws", "h:"},
      {"HTTPS://h:8443/x", PeerKind::WSS, "wss", "h:8443"},
      {"udp://127.0.0.1:6969", PeerKind::UDP, "udp", "127.0.0.1:6969"},
      {"udp://127.0.0.1", PeerKind::UDP, "udp", "127.0.0.1:"},
      {"fed://h", PeerKind::Fed1, "fed", "h:9000"},
      {"federation2://h", PeerKind::Fed2, "federation2", "h:9001"},
  };
  for (const Row& r : rows) {
    auto t = parsePeerURL(r.url);
    ASSERT_TRUE(t) << r.url << ": " << t.error().message();
    EXPECT_EQ(t->kind, r.kind) << r.url;
    EXPECT_EQ(t->scheme, r.scheme) << r.url;
    if (std::string_view(r.address).ends_with(':')) {
      EXPECT_EQ(t->host + ":", std::string(r.address).substr(0, t->host.size() + 1)) << r.url;
    } else {
      EXPECT_EQ(t->address(), r.address) << r.url;
    }
  }
  auto https = parsePeerURL("HTTPS://h:8443/x?a=1");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->url, "wss://h:8443/x?a=1");
}

TEST(PeerURL, BrokenURLsFailClearly) {
  auto g = parsePeerURL("gopher://x");
  ASSERT_FALSE(g);
  EXPECT_EQ(
      g.error().message(),
      "unsupported peer URL scheme \"gopher\" (use tcp, tls, ws, wss, udp, fed for federation v1 or fed2 "
      "for federation v2)");
  for (const char* bad :
       {"tcp://a b:1", "tcp://", "tcp://h:x", "tcp://h:70000", "tcp://h:0", "not a url", ""}) {
    auto t = parsePeerURL(bad);
    EXPECT_FALSE(t) << bad;
  }
}

TEST(PeerURL, CredentialsAreDecodedAndTheURLWins) {
  PeerConfig p;
  p.username = "bob";
  p.password = "bob-pw";
  auto t = parsePeerURL("tcp://alice:p%40ss@127.0.0.1:1");
  ASSERT_TRUE(t);
  PeerCredentials c = peerCredentials(*t, p);
  EXPECT_EQ(c.user, "alice");
  EXPECT_EQ(c.password, "p@ss");
  auto plain = parsePeerURL("tcp://127.0.0.1:1");
  c = peerCredentials(*plain, p);
  EXPECT_EQ(c.user, "bob");
  EXPECT_EQ(c.password, "bob-pw");
}

TEST(PeerURL, RedactionRemovesEverySecret) {
  EXPECT_EQ(redactURL("tcp://alice:p%40ss@127.0.0.1:9"), "tcp://alice@127.0.0.1:9");
  EXPECT_EQ(redactURL("tcp://127.0.0.1:9"), "tcp://127.0.0.1:9");
  EXPECT_EQ(redactURL("wss://h/x?token=abc&x=1&Access_Token=def"),
            "wss://h/x?token=xxxxx&x=1&Access_Token=xxxxx");
  EXPECT_EQ(redactURL("not a url"), "not a url");

  PeerConfig p;
  p.url = "ws://alice:p%40ss@h/x?key=k3y-value";
  p.password = "entry-secret";
  p.token = "tok-secret";
  std::string e = redactSecrets(
      "dial ws://alice:p%40ss@h/x?key=k3y-value failed: p@ss entry-secret tok-secret k3y-value", p);
  for (const char* secret : {"p%40ss", "p@ss", "entry-secret", "tok-secret", "k3y-value"}) {
    EXPECT_EQ(e.find(secret), std::string::npos) << secret << " in " << e;
  }
  EXPECT_NE(e.find("alice"), std::string::npos);
}

TEST(PeerKey, EveryFieldRestartsTheLink) {
  PeerConfig base;
  base.name = "hq";
  base.url = "tcp://h";
  base.enabled = true;
  const std::string k = peerKey(base);
  std::vector<std::function<void(PeerConfig&)>> changes = {
      [](PeerConfig& p) { p.name = "x"; },
      [](PeerConfig& p) { p.url = "tcp://g"; },
      [](PeerConfig& p) { p.direction = "in"; },
      [](PeerConfig& p) { p.groups = {"Blue"}; },
      [](PeerConfig& p) { p.username = "u"; },
      [](PeerConfig& p) { p.password = "p"; },
      [](PeerConfig& p) { p.certFile = "c"; },
      [](PeerConfig& p) { p.certPassword = "cp"; },
      [](PeerConfig& p) { p.trustFile = "t"; },
      [](PeerConfig& p) { p.insecure = true; },
      [](PeerConfig& p) { p.protocol = "protobuf"; },
      [](PeerConfig& p) { p.noPresence = true; },
      [](PeerConfig& p) { p.area = "1,2,3,4"; },
      [](PeerConfig& p) { p.token = "t"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    PeerConfig c = base;
    changes[i](c);
    EXPECT_NE(peerKey(c), k) << "change " << i;
  }
  // Fields cannot run into each other.
  PeerConfig a = base, b = base;
  a.username = "ab";
  b.username = "a";
  b.password = "b";
  EXPECT_NE(peerKey(a), peerKey(b));
}

TEST(PeerFrames, AuthElementIsEscapedAndPresenceHasItsOrder) {
  std::string auth = authMessage("al\"ice", "p<&>\"\n'", "kelb-tak-n1");
  auto n = xmltree::Parse(auth);
  ASSERT_TRUE(n) << auth;
  EXPECT_EQ(n->Name, "auth");
  ASSERT_EQ(n->Children.size(), 1u);
  const xmltree::Node& cot = n->Children[0];
  ASSERT_EQ(cot.Attrs.size(), 3u);
  EXPECT_EQ(cot.Attrs[0].Name, "username");
  EXPECT_EQ(cot.Attr("username"), "al\"ice");
  EXPECT_EQ(cot.Attr("password"), "p<&>\"\n'");
  EXPECT_EQ(cot.Attr("uid"), "kelb-tak-n1");
  EXPECT_EQ(authMessage("alice", "p@ss", "kelb-tak-n1"),
            R"(<auth><cot username="alice" password="p@ss" uid="kelb-tak-n1"/></auth>)");

  cot::Event p = peerPresence("kelb-tak-n1", "Server A", "1.2.3");
  EXPECT_EQ(p.Type, "a-f-G-U-C");
  EXPECT_EQ(p.How, "h-g-i-g-o");
  ASSERT_EQ(p.Detail().Children.size(), 4u);
  const char* order[] = {"takv", "contact", "__group", "uid"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.Detail().Children[i].Name, order[i]);
  EXPECT_EQ(p.Callsign(), "Server A");
  EXPECT_EQ(p.Endpoint(), "*:-1:stcp");
  EXPECT_EQ(p.Team().Name, "White");
  EXPECT_EQ(p.Team().Role, "HQ");
  EXPECT_EQ(p.Takv().Version, "1.2.3");
  EXPECT_EQ(p.Point.Hae, 9999999.0);
  EXPECT_NEAR(std::chrono::duration<double>(p.Stale - p.Time).count(), 180, 1);
  cot::Event ping = peerPing("kelb-tak-n1");
  EXPECT_EQ(ping.UID, "kelb-tak-n1-ping");
  EXPECT_TRUE(ping.IsPing());
}

TEST(PeerFrames, OutboundIsMadeOncePerMessageAndTagged) {
  OutboundCache cache("kelb-tak-n1");
  cot::Event ev = cot::New("u1", "a-f-G-U-C", "m-g", std::chrono::seconds(60));
  MessagePtr m = NewMessage(ev, nullptr, GroupMask{});
  std::string a, b;
  cache.Append(a, m);
  cache.Append(b, m);
  EXPECT_EQ(a, b);
  auto back = cot::Parse(a);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->FlowTag("kelb-tak-n1").empty());
  // The routed message itself is not changed.
  EXPECT_TRUE(m->Event.FlowTag("kelb-tak-n1").empty());
}

}  // namespace
}  // namespace kelb::server
