// Data feeds of a running server, driven from outside: CoT sent with socat
// over TCP and UDP and with openssl s_client over TLS to feed ports on
// 127.0.0.1, received by TAK clients of the groups involved; the reconcile
// after configuration changes; start failures in the catalogue and the log;
// the connection limits; a multicast feed inside a network namespace; and
// the read API through curl.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "feed_server.hpp"
#include "pki/cert.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/transport/netns.hpp"
#include "server/transport/tak_client.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;
using namespace feedtest;

// Runs the ingest path from socket to client, then configuration changes, then the HTTP read API,
// each test on a server of its own. Absence is mostly tested against a marker: a later or parallel
// event that must arrive shows that the path works before the test looks for the one that must
// not. Feed counters are the usual way to wait, and they belong to the feed's uuid, so they run on
// across restarts of that feed. The last tests publish straight to the hub, because they are about
// what the API reports and not about sockets.
TEST_F(FeedServer, TcpFeedPublishesUnderItsGroups) {
  Feed blue{"blue-feed", "tcp", kelb::testing::FreePort(), R"(["blue", "fresh"])"};
  Feed open{"open-feed", "stcp", kelb::testing::FreePort()};
  Start({blue, open});
  EXPECT_TRUE(Logged("data feed listening"));
  auto fresh = srv_->Directory().Group("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->description, "Data feed");

  auto alice = client("alice");
  auto bob = client("bob");
  ASSERT_EQ(sendTCP(blue.port, event("X-1") + "\n" + event("X-2") + frame("P-1")), 0);
  ASSERT_TRUE(waitCount("blue-feed", 3));
  for (const char* uid : {"X-1", "X-2", "P-1"}) {
    EXPECT_TRUE(alice->WaitFor([&](const Received& r) { return r.ev.UID == uid; })) << uid;
  }
  EXPECT_FALSE(got(*bob, "X-1", 300ms));

  // A feed without groups reaches everyone.
  ASSERT_EQ(sendTCP(open.port, event("O-1")), 0);
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "O-1"; }));
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "O-1"; }));
}

// Events with control types, and events whose flow tag already names this server's node, must not
// be published again; the latter would otherwise circulate between servers. Nothing dropped here
// may appear at a client or in the feed's count.
TEST_F(FeedServer, IngestDropsControlAndOwnEvents) {
  Feed f{"F", "tcp", kelb::testing::FreePort()};
  Start({f});
  auto alice = client("alice");
  // The tag name carries the running server's node id, so it can be built only after Start().
  std::string own =
      fmt::format(R"(<_flow-tags_ kelb-tak-{}="2026-01-01T00:00:00Z"/>)", srv_->Config()->nodeId);
  std::string bytes;
  for (const char* t :
       {"t-x-c-t", "t-b", "t-b-a", "t-b-c", "t-b-q", "t-x-c-t-r", "t-x-takp-v", "t-x-takp-r", "t-x-takp-q"})
    bytes += event(fmt::format("DROP-{}", t), t);
  bytes += event("OWN-1", "a-f-G", R"(lat="1" lon="1")", own);
  // Sent last on the same connection, so once it arrives the events before it have been dealt with
  // and a short drain is enough to look for leaks.
  bytes += event("KEEP-1");
  ASSERT_EQ(sendTCP(f.port, bytes), 0);
  ASSERT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "KEEP-1"; }));
  for (const Received& r : alice->Drain(200ms)) {
    EXPECT_FALSE(r.ev.UID.starts_with("DROP-") || r.ev.UID == "OWN-1") << r.ev.UID;
  }
  // Ten events were dropped without being counted, leaving KEEP-1.
  EXPECT_EQ(count("F"), 1);
}

// Three connections to one feed each meet a different fate: steady sends good events throughout,
// sloppy sends units that must be skipped, and big breaks the size limit. The limits are lowered
// to 64 KiB and 3 seconds to make this quick.
TEST_F(FeedServer, BadInputEndsOnlyItsOwnConnection) {
  Feed f{"F", "tcp", kelb::testing::FreePort()};
  Start({f}, R"(, "limits": {"maxMessageBytes": 65536, "idleTimeoutSec": 3})");
  TakClient steady;
  ASSERT_TRUE(steady.Connect(f.port, false));
  ASSERT_TRUE(steady.Send(event("S-1")));
  ASSERT_TRUE(waitCount("F", 1));

  // Units that are no events are skipped alone.
  TakClient sloppy;
  ASSERT_TRUE(sloppy.Connect(f.port, false));
  // Stray text, an event lacking its required attributes and an element that is no event stand
  // before B-2. With S-1 the count must reach 2, and the connection must stay open.
  ASSERT_TRUE(sloppy.Send("stray text <event uid=\"B-1\"></event> <detail/>" + event("B-2")));
  ASSERT_TRUE(waitCount("F", 2));
  EXPECT_FALSE(sloppy.WaitClosed(100ms));
  // One over the limit ends that connection.
  TakClient big;
  ASSERT_TRUE(big.Connect(f.port, false));
  // 70000 characters of remarks exceed the 65536 bytes allowed for one message.
  ASSERT_TRUE(big.Send(
      event("BIG-1", "a-f-G", R"(lat="1" lon="1")", "<remarks>" + std::string(70000, 'x') + "</remarks>")));
  EXPECT_TRUE(big.WaitClosed(3s));
  // Sent after big was cut off, to show that the neighbour's connection still delivers. S-1, B-2
  // and S-2 make 3.
  ASSERT_TRUE(steady.Send(event("S-2")));
  ASSERT_TRUE(waitCount("F", 3));
  // A silent connection ends after the idle limit.
  EXPECT_TRUE(sloppy.WaitClosed(5s));
}

// Two feeds differ only in the archive member, and the history files are searched for the UIDs of
// their events.
TEST_F(FeedServer, ArchiveDecidesWhetherHistoryRecords) {
  Feed kept{"kept", "tcp", kelb::testing::FreePort(), "[]", R"(, "archive": true)"};
  Feed passing{"passing", "tcp", kelb::testing::FreePort()};
  Start({kept, passing});
  ASSERT_EQ(sendTCP(kept.port, event("ARCH-1")), 0);
  ASSERT_EQ(sendTCP(passing.port, event("PASS-1")), 0);
  // Both events must have been taken in before the search, or the missing PASS-1 could be mere
  // delay.
  ASSERT_TRUE(waitCount("kept", 1));
  ASSERT_TRUE(waitCount("passing", 1));
  // Stopped before reading, so that the server is no longer writing the history files when they
  // are searched.
  srv_->Stop();
  std::string all;
  for (const auto& e : fs::directory_iterator(fs::path(root_) / "history")) {
    std::ifstream in(e.path());
    all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(all.find("ARCH-1"), std::string::npos);
  EXPECT_EQ(all.find("PASS-1"), std::string::npos);
}

// Covers both spellings of the protocol, tls and ssl, with the same client certificate, then three
// ways to be turned away: revoked, no certificate, and a certificate without a name.
TEST_F(FeedServer, TlsFeedNeedsACertificateOfTheCA) {
  Feed f{"T", "tls", kelb::testing::FreePort(), R"(["blue"])"};
  Feed s{"S", "ssl", kelb::testing::FreePort(), R"(["blue"])"};
  Start({f, s});
  // The certificate belongs to bob, who is in red, while the feeds publish to blue. That mismatch
  // is what later tells the feed's groups from those of the certificate's user.
  auto p12 = srv_->PKI()->NewClientP12("bob", 30);
  ASSERT_TRUE(p12);
  // openssl takes PEM files here, so the PKCS#12 bundle is opened with the configured password and
  // its certificate and key are written out separately.
  auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(dec);
  std::string cert = file("bob.pem", dec->Cert.PEM());
  auto key = pki::KeyPEM(dec->Key);
  ASSERT_TRUE(key);
  std::string keyFile = file("bob.key", *key);
  // -quiet by itself makes s_client keep the connection open after its input ends; -no_ign_eof
  // undoes that, so the command finishes once the bytes are sent. The test judges rejected clients
  // by what alice receives and not by the exit code, since a client may finish before it learns of
  // the refusal.
  auto sClient = [&](int port, const std::string& creds, const std::string& bytes) {
    return sh(
        fmt::format("timeout 10 openssl s_client -connect 127.0.0.1:{} {} -quiet -no_ign_eof < {} "
                    ">/dev/null 2>&1",
                    port, creds, file("tls.in", bytes)));
  };
  auto alice = client("alice");
  auto bob = client("bob");
  EXPECT_EQ(sClient(f.port, fmt::format("-cert {} -key {}", cert, keyFile), event("TLS-1")), 0);
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "TLS-1"; }));
  // The feed's groups, not the certificate user's.
  EXPECT_FALSE(got(*bob, "TLS-1", 300ms));
  EXPECT_EQ(sClient(s.port, fmt::format("-cert {} -key {}", cert, keyFile), event("SSL-1")), 0);
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "SSL-1"; }));

  // A revoked certificate no longer gets in.
  ASSERT_TRUE(srv_->Directory().RevokeCert(pki::SerialHex(dec->Cert)));
  (void)sClient(f.port, fmt::format("-cert {} -key {}", cert, keyFile), event("REVOKED-1"));
  // The same certificate and command delivered TLS-1 earlier, so the revocation is the difference.
  EXPECT_FALSE(got(*alice, "REVOKED-1", 300ms));

  // Without a certificate nothing gets in.
  (void)sClient(f.port, "", event("NOCERT-1"));
  EXPECT_FALSE(got(*alice, "NOCERT-1", 300ms));
  // Still only TLS-1: SSL-1 went to feed S, and the refused attempts are not counted.
  EXPECT_EQ(count("T"), 1);

  // A certificate without a common name maps to no identity.
  auto k = pki::GenerateRSAKey(2048);
  ASSERT_TRUE(k);
  auto nameless = srv_->PKI()->IssueClient(*k, "", 30);
  // Issuing may itself refuse an empty name; in that case there is no certificate to present and
  // this part is passed over.
  if (nameless) {
    std::string nc = file("nameless.pem", nameless->PEM());
    std::string nk = file("nameless.key", *pki::KeyPEM(*k));
    (void)sClient(f.port, fmt::format("-cert {} -key {}", nc, nk), event("NONAME-1"));
    EXPECT_TRUE(Logged("data feed certificate rejected"));
    EXPECT_EQ(count("T"), 1);
  }
}

// Two datagrams that contain no event come first, so the test also shows that they do not stop the
// feed. The third holds two events back to back and both must be published.
TEST_F(FeedServer, UdpFeedTakesEveryEventOfADatagram) {
  Feed f{"U", "udp", kelb::testing::FreePort(), R"(["blue"])"};
  Start({f});
  auto alice = client("alice");
  ASSERT_EQ(sendUDP(f.port, "not cot at all"), 0);
  // The explicit length of 11 covers four escaped bytes and the seven letters after them.
  ASSERT_EQ(sendUDP(f.port, std::string("\xbf\x01\xbf\x05garbage", 11)), 0);
  ASSERT_EQ(sendUDP(f.port, event("U-1") + event("U-2")), 0);
  ASSERT_TRUE(waitCount("U", 2));
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "U-2"; }));
  // waitCount() is content with 2 or more; the pause gives a late extra message time to show
  // before the exact comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("U"), 2);
}

// One server is started with seven feeds, most of them impossible, to show that a failing feed
// does not keep the server or its neighbours from starting. Each row carries its own reason.
TEST_F(FeedServer, StartFailuresAreTheRowsErrors) {
  const int shared = kelb::testing::FreePort();
  // The order matters for the last pair of ports: first takes the shared port and second then
  // finds it in use. foo and foo0 differ only in the port, which shows that an invalid port is
  // reported before an unknown protocol.
  Start({Feed{"zero", "tcp", 0}, Feed{"foo", "foo", 8000}, Feed{"foo0", "foo", 0},
         Feed{"mc", "mcast", 6969, "[]", R"(, "address": "10.0.0.5")"}, Feed{"first", "tcp", shared},
         Feed{"second", "tcp", shared},
         Feed{"nogroup", "udp", kelb::testing::FreePort(), R"(["bad/group"])"}});
  struct Want {
    const char* uuid;
    std::string err;
  };
  // The texts are compared in full because they are what an administrator reads in the catalogue;
  // an empty text stands for a feed that started.
  for (const Want& w :
       {Want{"zero", "port 0 is not valid"},
        Want{"foo",
             "protocol \"foo\" is not supported; use tcp, tls, udp, mcast, sbs, dump1090, "
             "ais, osmand or traccar"},
        Want{"foo0", "port 0 is not valid"},
        Want{"mc", "multicast feeds need a multicast address, not \"10.0.0.5\""}, Want{"first", ""},
        Want{"second", fmt::format("port 127.0.0.1:{}/tcp is already in use by another program; "
                                   "stop that program or change the port in config.json",
                                   shared)}}) {
    auto r = row(w.uuid);
    ASSERT_TRUE(r) << w.uuid;
    EXPECT_EQ(r->error, w.err) << w.uuid;
  }
  EXPECT_TRUE(Logged("data feed could not start"));
  // A feed none of whose groups can be made runs, and says why it reaches no one.
  EXPECT_TRUE(row("nogroup")->error.starts_with("the group bad/group cannot be used: "))
      << row("nogroup")->error;
  // Unlike the other rows with an error, this one has a port open.
  EXPECT_NE(srv_->Feeds().port("nogroup"), 0);
  EXPECT_TRUE(Logged("data feed group cannot be used"));

  // A failed feed is tried again at the next reconcile.
  change([](Config& c) { c.dataFeeds[1].port = 0; });
  // The message has changed from the unsupported protocol to the invalid port, which can only
  // happen if the feed was tried again.
  EXPECT_EQ(row("foo")->error, "port 0 is not valid");
}

// One connection to A stays open as a probe: it must survive a reconcile that changes nothing and
// close as soon as A's entry changes. The counts rise from 1 to 4 across the restarts because the
// counters outlive the listener.
TEST_F(FeedServer, ReconcileRestartsOnlyWhatChanged) {
  Feed a{"A", "tcp", kelb::testing::FreePort()};
  Feed b{"B", "tcp", kelb::testing::FreePort()};
  Start({a, b});
  TakClient conn;
  ASSERT_TRUE(conn.Connect(a.port, false));
  ASSERT_TRUE(conn.Send(event("R-1")));
  ASSERT_TRUE(waitCount("A", 1));

  // An empty change still runs the whole reconcile.
  change([](Config&) {});
  ASSERT_TRUE(conn.Send(event("R-2")));
  ASSERT_TRUE(waitCount("A", 2));
  EXPECT_FALSE(conn.WaitClosed(100ms));

  // Any change restarts the feed, the name too: its connections close.
  change([](Config& c) { c.dataFeeds[0].name = "renamed"; });
  EXPECT_TRUE(conn.WaitClosed(3s));
  ASSERT_EQ(sendTCP(a.port, event("R-3")), 0);
  // R-3 came over a new connection on the same port, so the feed came back and went on counting
  // from 2.
  ASSERT_TRUE(waitCount("A", 3));

  // Swapped ports in one change: both restart on the other's port.
  change([&](Config& c) { std::swap(c.dataFeeds[0].port, c.dataFeeds[1].port); });
  // Both old listeners have to be closed before either new one opens; taken one at a time, the
  // first to restart would find its new port still held by the other.
  EXPECT_EQ(row("A")->error, "");
  EXPECT_EQ(row("B")->error, "");
  // The local variables keep the first numbers, so b.port is now the port of A.
  ASSERT_EQ(sendTCP(b.port, event("R-4")), 0);
  ASSERT_TRUE(waitCount("A", 4));

  // Disabled: stopped, the port closed, no error.
  change([](Config& c) { c.dataFeeds[1].enabled = false; });
  // A stopped feed reports port 0.
  EXPECT_EQ(srv_->Feeds().port("B"), 0);
  bool closedPort = false;
  // After the swap B was listening on a.port. The listener may take a moment to disappear, so the
  // probe repeats up to 50 times with 20 ms between tries, about a second in all.
  for (int i = 0; i < 50 && !closedPort; ++i) {
    TakClient probe;
    closedPort = !probe.Connect(a.port, false);
    if (!closedPort) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closedPort);
  change([](Config& c) { c.dataFeeds[1].enabled = true; });
  EXPECT_NE(srv_->Feeds().port("B"), 0);
  // Removed: its cache goes, its counters stay.
  change([](Config& c) { c.dataFeeds.erase(c.dataFeeds.begin()); });
  // The uuid is gone from the configuration, but its state can still be asked for.
  EXPECT_TRUE(srv_->Feeds().state("A")->cached(1h).empty());
  EXPECT_EQ(count("A"), 4);
}

// Both limits are 2 and everything comes from 127.0.0.1. Alice and bob use up the places of TAK
// clients, yet two feed connections are still accepted, so the feeds are counted apart. The third
// connection to the feed is the one refused.
TEST_F(FeedServer, FeedsTakeNoPlaceOfTakClientsAndLimitTheirConnections) {
  Feed a{"A", "tcp", kelb::testing::FreePort()};
  Feed b{"B", "udp", kelb::testing::FreePort()};
  Start({a, b}, R"(, "limits": {"maxClients": 2, "maxPerIP": 2})");
  auto alice = client("alice");
  auto bob = client("bob");
  EXPECT_FALSE(alice->closed);
  EXPECT_FALSE(bob->closed);

  TakClient one, two, three;
  ASSERT_TRUE(one.Connect(a.port, false));
  ASSERT_TRUE(two.Connect(a.port, false));
  // The TCP connection itself succeeds because the server accepts first and closes afterwards; the
  // refusal shows as the close below.
  ASSERT_TRUE(three.Connect(a.port, false));
  EXPECT_TRUE(three.WaitClosed(3s));
  EXPECT_EQ(srv_->Feeds().refusedConnections(), 1u);
  // An earlier connection still delivers after the refusal.
  ASSERT_TRUE(two.Send(event("L-1")));
  ASSERT_TRUE(waitCount("A", 1));
}

TEST_F(FeedServer, MulticastFeedInANamespace) {
  // Created before Start() so that the server's sockets, and the socat processes started later,
  // belong to the namespace and not to the host's network.
  NetNs ns(true);
  ASSERT_TRUE(ns.ok()) << ns.why();
  // bad-if uses a valid group address and port, so that the interface name is the only thing that
  // can fail.
  Start({Feed{"M", "mcast", 6969, R"(["blue"])", R"(, "address": "239.2.3.1")"},
         Feed{"bad-if", "mcast", 6970, "[]", R"(, "address": "239.2.3.1", "iface": "no-such-if0")"}});
  EXPECT_EQ(row("M")->error, "");
  EXPECT_NE(row("bad-if")->error.find("no such network interface"), std::string::npos)
      << row("bad-if")->error;
  ASSERT_EQ(socat(event("MC-1"), "UDP-DATAGRAM:239.2.3.1:6969"), 0);
  // The sends are loopback multicast within the namespace; success of socat alone would not show
  // that the feed had joined the group.
  EXPECT_TRUE(waitCount("M", 1));
  // On a named interface too.
  change([](Config& c) { c.dataFeeds[0].iface = "lo"; });
  EXPECT_EQ(row("M")->error, "");
  ASSERT_EQ(socat(event("MC-2"), "UDP-DATAGRAM:239.2.3.1:6969"), 0);
  // Changing the interface restarted the feed, and the count continues from 1.
  EXPECT_TRUE(waitCount("M", 2));
}

// Four UDP feeds cover the cases of visibility: one for alice's group, one for bob's, one without
// groups, and one without groups that has sync off. The listeners run but receive nothing, since
// publish() puts messages on the hub under a feed's uuid, and the tests read the results without
// polling.
class FeedAPI : public FeedServer {
 protected:
  void SetUp() override {
    Start({Feed{"blue-feed", "udp", kelb::testing::FreePort(), R"(["blue"])"},
           Feed{"red-feed", "udp", kelb::testing::FreePort(), R"(["red"])"},
           Feed{"open-feed", "udp", kelb::testing::FreePort()},
           Feed{"quiet", "udp", kelb::testing::FreePort(), "[]", R"(, "sync": false)"}});
  }
  void publish(const std::string& feed, const std::string& xml) {
    auto ev = cot::Parse(xml);
    ASSERT_TRUE(ev);
    MessagePtr m = NewMessage(std::move(*ev), nullptr, GroupMask{});
    // The message itself is open to everyone, so what a user may see through the API depends on
    // the groups of the feed, not on those of the message.
    m->Everyone = true;
    m->Feed = feed;
    srv_->Hub().Publish(m);
  }
};

// Alice, bob and the administrator ask for the same feeds and must get different answers. Alice's
// list lacks red-feed, while feeds without groups and the built-in rows are visible to her.
TEST_F(FeedAPI, ListStatsAndVisibility) {
  publish("blue-feed", event("B-1"));
  publish("red-feed", event("R-1"));
  auto list = get("alice", "/Marti/api/datafeeds");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers["cache-control"], "no-store");
  auto env = boost::json::parse(list.body).as_object();
  EXPECT_EQ(env.at("type").as_string(), "tak.server.feeds.DataFeed");
  EXPECT_EQ(env.at("version").as_string(), "3");
  std::vector<std::string> uuids;
  for (const auto& v : env.at("data").as_array()) uuids.emplace_back(v.at("uuid").as_string());
  EXPECT_EQ(uuids, (std::vector<std::string>{"blue-feed", "open-feed", "quiet", "kelb-tak-adsb",
                                             "kelb-tak-ais", "kelb-tak-meshtastic"}));
  auto first = env.at("data").as_array()[0].as_object();
  // Live members are filled in for the list as well: B-1 was the single message on this feed.
  EXPECT_EQ(first.at("messages").as_int64(), 1);
  EXPECT_EQ(first.at("lastSeen").as_string().size(), 24u);

  // A feed that exists but is hidden from the user must answer exactly like one that does not
  // exist, with 404 and null data, so the answer does not reveal that red-feed is there. The last
  // path checks a percent-encoded uuid with a space and angle brackets.
  for (const char* path : {"/Marti/api/datafeeds/stats/red-feed", "/Marti/api/datafeeds/red-feed/cots_types",
                           "/Marti/api/datafeeds/red-feed/cots/a", "/Marti/api/datafeeds/nothing/cots_types",
                           "/Marti/api/datafeeds/stats/odd%20%3Cuuid%3E"}) {
    auto r = get("alice", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(data(r).is_null()) << path;
    EXPECT_EQ(boost::json::parse(r.body).at("type").as_string(), "tak.server.feeds.DataFeed") << path;
  }
  auto red = get(admin_, "/Marti/api/datafeeds/stats/red-feed");
  ASSERT_EQ(red.status, 200);
  // The successful answer names a different type than the 404 answers of the same path.
  EXPECT_EQ(boost::json::parse(red.body).at("type").as_string(), "tak.server.feeds.DataFeedStats");
  EXPECT_EQ(data(red).at("dataFeedNumMessages").as_int64(), 1);
  EXPECT_TRUE(data(red).as_object().contains("dataFeedMsgMillis"));
  // A single message gives a time but no rate.
  EXPECT_FALSE(data(red).as_object().contains("dataFeedMsgAvgRatePerSec"));

  auto all = get("bob", "/Marti/api/datafeeds/stats");
  ASSERT_EQ(all.status, 200);
  // Kept in a named value because the loop and the index below refer into it.
  const boost::json::value statsList = data(all);
  std::vector<std::string> seen;
  for (const auto& s : statsList.as_array()) seen.emplace_back(s.at("dataFeedUUID").as_string());
  EXPECT_EQ(seen.front(), "red-feed");
  // Bob sees red-feed, open-feed and quiet in configuration order, which puts quiet at index 2. It
  // has had no message, so its time members are missing.
  auto quiet = statsList.as_array()[2].as_object();
  EXPECT_EQ(quiet.at("dataFeedUUID").as_string(), "quiet");
  EXPECT_EQ(quiet.at("dataFeedNumMessages").as_int64(), 0);
  EXPECT_FALSE(quiet.contains("dataFeedMsgMillis"));

  // The dashboard's list is the whole catalogue, for administrators.
  EXPECT_EQ(get("alice", "/api/datafeeds").status, 403);
  auto dash = get(admin_, "/api/datafeeds");
  ASSERT_EQ(dash.status, 200);
  // Four configured feeds and three built-in rows, regardless of group.
  EXPECT_EQ(boost::json::parse(dash.body).as_array().size(), 7u);
}

// C-3, C-1 and C-2 are published out of order so that sorted results cannot come about by chance.
// C-2 lies far from the others to stretch the box of open-feed.
TEST_F(FeedAPI, TypesEventsAndBounds) {
  publish("open-feed", event("C-3", "a-h-G"));
  publish("open-feed", event("C-1", "a-f-G-U-C"));
  publish("open-feed", event("C-2", "a-f", R"(lat="50" lon="8")"));
  publish("quiet", event("Q-1", "a-f"));
  auto types = get("alice", "/Marti/api/datafeeds/open-feed/cots_types");
  ASSERT_EQ(types.status, 200);
  EXPECT_EQ(boost::json::serialize(data(types)), R"(["a-f","a-f-G-U-C","a-h-G"])");
  // Q-1 was published on quiet, but with sync off the answer is an empty list and not an error.
  EXPECT_EQ(boost::json::serialize(data(get("alice", "/Marti/api/datafeeds/quiet/cots_types"))), "[]");

  // Parses each returned text back into an event, which also shows that the texts are complete
  // CoT. The data is held in a named value because a loop over the array of a temporary would read
  // freed memory.
  auto uidsOf = [&](const std::string& path) {
    auto r = get("alice", path);
    EXPECT_EQ(r.status, 200) << path;
    const boost::json::value texts = data(r);
    std::vector<std::string> uids;
    for (const auto& x : texts.as_array()) uids.push_back(cot::Parse(x.as_string())->UID);
    return uids;
  };
  // The type in the path matches as a prefix: a-f takes a-f and a-f-G-U-C but leaves out a-h-G.
  // The word all and an empty type both return everything.
  EXPECT_EQ(uidsOf("/Marti/api/datafeeds/open-feed/cots/a-f"), (std::vector<std::string>{"C-1", "C-2"}));
  EXPECT_EQ(uidsOf("/Marti/api/datafeeds/open-feed/cots/all"),
            (std::vector<std::string>{"C-1", "C-2", "C-3"}));
  EXPECT_EQ(uidsOf("/Marti/api/datafeeds/open-feed/cots/"), (std::vector<std::string>{"C-1", "C-2", "C-3"}));

  auto other = get("alice", "/Marti/api/datafeeds/open-feed/other");
  // An unknown path below a feed is answered with the general error type, not with the DataFeed
  // type that a missing feed gets.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(boost::json::parse(other.body).at("type").as_string(), "error");

  // The corners are read as top, left, bottom, right. The box of open-feed runs from 38.5 to 50 in
  // latitude and from -77.5 to 8 in longitude, so it overlaps the request. quiet is not listed
  // although Q-1 lies inside it.
  auto inBox = get("alice", "/Marti/api/datafeeds/bounds/39,-78,38,-77");
  ASSERT_EQ(inBox.status, 200);
  EXPECT_EQ(boost::json::serialize(data(inBox)), R"(["open-feed"])");
  // A request shrunk to a single point on the corner of the feed's box still matches, so edges
  // count as inside.
  EXPECT_EQ(boost::json::serialize(data(get("alice", "/Marti/api/datafeeds/bounds/38.5,-77.5,38.5,-77.5"))),
            R"(["open-feed"])");
  // Here the left edge, -77, lies east of the right edge, -78; this is a valid request that
  // matches nothing, not an error.
  EXPECT_EQ(boost::json::serialize(data(get("alice", "/Marti/api/datafeeds/bounds/39,-77,38,-78"))), "[]");
  // Text that is not four numbers gives 400, but the data stays an empty list, so a client that
  // only reads the list still finds one.
  for (const char* bad : {"39,-78,38", "a,b,c,d", "39,,38,-77"}) {
    auto r = get("alice", std::string("/Marti/api/datafeeds/bounds/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(boost::json::serialize(data(r)), "[]") << bad;
  }
}

}  // namespace
}  // namespace kelb::server::test
