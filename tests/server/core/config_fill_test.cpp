/*
 * Checks how a server configuration gets its values: the two starting sets from DefaultConfig and
 * FreshConfig, then what fill() does to one that holds blanks or bad numbers. Each repair case
 * starts from a default configuration, spoils some members, calls fill() and looks at the result.
 * fill() works in place and returns nothing the tests read, so a value it leaves alone has to be
 * caught later by validation. The last two tests cover the network helpers, which write hosts for
 * URLs, recognise loopback names and list the addresses of this machine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"

using namespace kelb::server;

namespace {

TEST(ConfigDefaultsTest, DefaultAndFreshInstallation) {
  Config d = DefaultConfig();
  // tcp and udp can both be 8087 because TCP and UDP ports are separate number spaces.
  EXPECT_EQ(d.ports.tcp, 8087);
  EXPECT_EQ(d.ports.tcpAlt, 8088);
  EXPECT_EQ(d.ports.udp, 8087);
  EXPECT_EQ(d.ports.http, 8080);
  EXPECT_EQ(d.ports.api, 19023);
  EXPECT_TRUE(d.allowAnonymous);
  EXPECT_FALSE(d.websocketAnonymous);
  EXPECT_EQ(d.mesh.groups, (Strings{"239.2.3.1:6969", "224.10.10.1:17012"}));
  EXPECT_EQ(d.federation.groups, Strings{"__ANON__"});
  ASSERT_EQ(d.meshtastic.channels.size(), 1u);
  EXPECT_EQ(d.meshtastic.channels[0].name, "LongFast");
  EXPECT_EQ(d.meshtastic.channels[0].key, "AQ==");
  EXPECT_EQ(d.certificates.password, "plumfern");
  EXPECT_TRUE(UsesDefaultPackagePassword(d));
  EXPECT_TRUE(d.extraNames.IsNull());
  EXPECT_TRUE(d.peers.IsNull());
  // The compared suffix is 16 characters: three placeholders of four characters with their
  // slashes, then ".png".
  EXPECT_EQ(d.tileUrl.substr(d.tileUrl.size() - 16), "/{z}/{x}/{y}.png");
  EXPECT_EQ(d.ldap.userFilter, "(|(uid={user})(sAMAccountName={user})(userPrincipalName={user}))");

  Config f = FreshConfig();
  // A fresh installation has 0 for these five ports, while tls, https, enroll and websocket keep
  // real numbers. The validation tests run fill() on such a configuration and it still passes, so
  // 0 has to remain an accepted value here.
  EXPECT_EQ(f.ports.tcp, 0);
  EXPECT_EQ(f.ports.tcpAlt, 0);
  EXPECT_EQ(f.ports.udp, 0);
  EXPECT_EQ(f.ports.http, 0);
  EXPECT_EQ(f.ports.api, 0);
  EXPECT_EQ(f.ports.tls, 8089);
  EXPECT_EQ(f.ports.https, 8443);
  EXPECT_EQ(f.ports.enroll, 8446);
  EXPECT_EQ(f.ports.websocket, 8090);
  EXPECT_FALSE(f.allowAnonymous);
  // Unauthenticated WebSocket CoT is not offered on every interface.
  EXPECT_FALSE(f.websocketAnonymous);
  EXPECT_FALSE(f.mesh.enabled);
  EXPECT_FALSE(f.videoServer.anonymousRead);
  EXPECT_EQ(f.certificates.organization, "KELB TAK");
  EXPECT_EQ(f.certificates.unit, "KELB TAK");
}

// Each case is a pair of functions: set spoils a default configuration, check inspects it after
// fill(). Cases that expect a repair are often paired with one at the exact limit that must stay
// untouched, so moving a limit by one breaks one of the two.
TEST(ConfigFillTest, RepairRules) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"rate limits all zero", [](Config& c) { c.rateLimits = {false, 0, 0, 0, 0, 0}; },
       [](const Config& c) {
         // When the switch is off and all five numbers are 0, the block counts as not set: the
         // numbers get their defaults and the switch stays false.
         EXPECT_EQ(c.rateLimits, (RateLimitConfig{false, 20, 100, 200, 1000, 30}));
       }},
      {"rate limits enabled only", [](Config& c) { c.rateLimits = {true, 0, 0, 0, 0, 0}; },
       [](const Config& c) {
         // The same zeros with the switch on are taken as a choice and kept, so the block is
         // judged as a whole and not number by number.
         EXPECT_EQ(c.rateLimits, (RateLimitConfig{true, 0, 0, 0, 0, 0}));
       }},
      {"empty texts",
       [](Config& c) {
         c.name = c.anonymousGroup = c.replay = c.logLevel = "";
         c.certificates.organization = c.certificates.unit = c.certificates.password = "";
         c.meshtastic.root = "";
       },
       [](const Config& c) {
         EXPECT_EQ(c.name, "KELB TAK");
         EXPECT_EQ(c.anonymousGroup, "__ANON__");
         EXPECT_EQ(c.replay, "all");
         EXPECT_EQ(c.logLevel, "info");
         EXPECT_EQ(c.certificates.organization, "TAK");
         EXPECT_EQ(c.certificates.unit, "TAK");
         EXPECT_EQ(c.certificates.password, "plumfern");
         EXPECT_EQ(c.meshtastic.root, "msh/US");
       }},
      {"network threads out of range", [](Config& c) { c.networkThreads = -2; },
       [](const Config& c) { EXPECT_EQ(c.networkThreads, 0); }},
      {"network threads too many", [](Config& c) { c.networkThreads = 1000; },
       [](const Config& c) { EXPECT_EQ(c.networkThreads, 0); }},
      {"network threads kept", [](Config& c) { c.networkThreads = 3; },
       [](const Config& c) { EXPECT_EQ(c.networkThreads, 3); }},
      {"key bits", [](Config& c) { c.certificates.keyBits = 1024; },
       [](const Config& c) { EXPECT_EQ(c.certificates.keyBits, 2048); }},
      {"key bits kept", [](Config& c) { c.certificates.keyBits = 3072; },
       [](const Config& c) { EXPECT_EQ(c.certificates.keyBits, 3072); }},
      {"certificate days", [](Config& c) { c.certificates.clientDays = 0, c.certificates.serverDays = -1; },
       [](const Config& c) {
         // Both 0 and a negative number of days count as missing, and each of the two lifetimes
         // has its own default.
         EXPECT_EQ(c.certificates.clientDays, 730);
         EXPECT_EQ(c.certificates.serverDays, 825);
       }},
      {"limits below their floors", [](Config& c) { c.limits = {0, -1, 1000, 0, 63, 0, -5, 0}; },
       [](const Config& c) {
         // A limit below its floor goes to its default and is not raised to the floor: the fifth
         // value, 63, becomes 4096 and not 64. The seventh may be 0, so only its negative value is
         // replaced.
         EXPECT_EQ(c.limits, (LimitsConfig{5000, 200, 8388608, 1024, 4096, 600, 0, 50000}));
       }},
      {"limits at their floors", [](Config& c) { c.limits = {1, 1, 65536, 1, 64, 1, 0, 1}; },
       [](const Config& c) {
         // These are the smallest accepted values, so the whole block must come back unchanged.
         EXPECT_EQ(c.limits, (LimitsConfig{1, 1, 65536, 1, 64, 1, 0, 1}));
       }},
      {"intervals and hops",
       [](Config& c) {
         c.repeater.intervalSec = 0;
         c.mesh.ttl = 0;
         c.federation.maxHops = 0;
         // One below the smallest accepted interval: 9 becomes the default 60, not 10. The two
         // feeds work alike, with 4 becoming 30 and 59 becoming 120.
         c.meshtastic.intervalSec = 9;
         c.feeds.adsb.intervalSec = 4;
         c.feeds.adsb.radiusNm = 0;
         c.feeds.ais.intervalSec = 59;
       },
       [](const Config& c) {
         EXPECT_EQ(c.repeater.intervalSec, 5);
         EXPECT_EQ(c.mesh.ttl, 1);
         EXPECT_EQ(c.federation.maxHops, 4);
         EXPECT_EQ(c.meshtastic.intervalSec, 60);
         EXPECT_EQ(c.feeds.adsb.intervalSec, 30);
         EXPECT_EQ(c.feeds.adsb.radiusNm, 25);
         EXPECT_EQ(c.feeds.ais.intervalSec, 120);
       }},
      {"intervals at their floors",
       [](Config& c) {
         // The other side of the previous case: 10, 5 and 60 are short but allowed, and fill()
         // must not lengthen them.
         c.meshtastic.intervalSec = 10;
         c.feeds.adsb.intervalSec = 5;
         c.feeds.ais.intervalSec = 60;
       },
       [](const Config& c) {
         EXPECT_EQ(c.meshtastic.intervalSec, 10);
         EXPECT_EQ(c.feeds.adsb.intervalSec, 5);
         EXPECT_EQ(c.feeds.ais.intervalSec, 60);
       }},
      {"federation groups follow the anonymous group",
       [](Config& c) {
         // The emptied list has to take the configured anonymous group, "guests", and not the
         // built-in "__ANON__".
         c.federation.groups = Strings(std::vector<std::string>{});
         c.anonymousGroup = "guests";
       },
       [](const Config& c) { EXPECT_EQ(c.federation.groups, Strings{"guests"}); }},
      {"meshtastic channels", [](Config& c) { c.meshtastic.channels.SetNull(); },
       [](const Config& c) { EXPECT_EQ(c.meshtastic.channels, DefaultConfig().meshtastic.channels); }},
      {"meshtastic channels kept",
       [](Config& c) {
         c.meshtastic.channels = {{"Ops", "AQ=="}};
       },
       [](const Config& c) {
         EXPECT_EQ(c.meshtastic.channels, (List<MeshtasticChannel>{{"Ops", "AQ=="}}));
       }},
      {"AIS box of zeros is the world",
       [](Config& c) { c.feeds.ais.south = c.feeds.ais.west = c.feeds.ais.north = c.feeds.ais.east = 0; },
       [](const Config& c) {
         // Four zeros would describe a single point, so they are read as no area given and widened
         // to the whole world.
         EXPECT_EQ(c.feeds.ais.south, -90);
         EXPECT_EQ(c.feeds.ais.west, -180);
         EXPECT_EQ(c.feeds.ais.north, 90);
         EXPECT_EQ(c.feeds.ais.east, 180);
       }},
      {"AIS box with one side kept",
       [](Config& c) {
         // One side that is not 0 is enough to keep the box as entered, because 0 is a proper
         // latitude or longitude. The zeros beside the 5 therefore stay.
         c.feeds.ais.south = c.feeds.ais.west = c.feeds.ais.north = 0;
         c.feeds.ais.east = 5;
       },
       [](const Config& c) {
         EXPECT_EQ(c.feeds.ais.south, 0);
         EXPECT_EQ(c.feeds.ais.east, 5);
       }},
      {"ADS-B empty URL", [](Config& c) { c.feeds.adsb.url = ""; },
       [](const Config& c) { EXPECT_EQ(c.feeds.adsb.url, kDefaultADSBURL); }},
      {"ADS-B retired service URL", [](Config& c) { c.feeds.adsb.url = std::string(kRetiredADSBURL) + "//"; },
       [](const Config& c) { EXPECT_EQ(c.feeds.adsb.url, kDefaultADSBURL); }},
      {"ADS-B own URL kept byte for byte",
       [](Config& c) { c.feeds.adsb.url = "http://adsb.local/v2/point/"; },
       [](const Config& c) { EXPECT_EQ(c.feeds.adsb.url, "http://adsb.local/v2/point/"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each case keeps one case's changes out of the next. fill() has to
    // run between set and check.
    Config cfg = DefaultConfig();
    c.set(cfg);
    cfg.fill();
    c.check(cfg);
  }
}

TEST(ConfigFillTest, IdentitiesAndDataFeeds) {
  Config c = DefaultConfig();
  // Two entries with nothing set show that the made-up names count by position from 1, and that
  // each entry gets its own uuid.
  c.dataFeeds = {DataFeedConfig{}, DataFeedConfig{}};
  c.dataFeeds[1].protocol = "SBS";
  DataFeedConfig named;
  named.name = "radar";
  named.uuid = "keep-me";
  c.dataFeeds.push_back(named);
  c.fill();
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_EQ(c.dataFeeds[0].name, "Data feed 1");
  EXPECT_EQ(c.dataFeeds[1].name, "Data feed 2");
  EXPECT_EQ(c.dataFeeds[0].protocol, "tcp");
  EXPECT_EQ(c.dataFeeds[1].protocol, "sbs");
  EXPECT_TRUE(std::regex_match(c.dataFeeds[0].uuid, uuid)) << c.dataFeeds[0].uuid;
  EXPECT_NE(c.dataFeeds[0].uuid, c.dataFeeds[1].uuid);
  EXPECT_EQ(c.dataFeeds[2].name, "radar");
  // An existing uuid is kept even when it does not have the UUID form, so the identity of a feed
  // does not change when fill() runs again.
  EXPECT_EQ(c.dataFeeds[2].uuid, "keep-me");
  EXPECT_EQ(c.dataFeeds[2].protocol, "tcp");

  EXPECT_TRUE(std::regex_match(c.nodeId, std::regex("^[0-9a-f]{16}$"))) << c.nodeId;
  // The node number must have bit 28 set; this checks that one bit and leaves the others open.
  EXPECT_NE(c.meshtastic.nodeNum & 0x10000000u, 0u);
  Config other = DefaultConfig();
  other.fill();
  // Two default configurations must end up with different ids, so the id cannot be a constant.
  EXPECT_NE(c.nodeId, other.nodeId);

  // Values that fill does not repair stay for validation.
  Config odd = DefaultConfig();
  // These four are set but wrong, which is different from missing: the id is not 16 digits long
  // and node number 7 lacks bit 28, yet both must survive.
  odd.ports.http = 70000;
  odd.replay = "everything";
  odd.nodeId = "abc";
  odd.meshtastic.nodeNum = 7;
  odd.fill();
  EXPECT_EQ(odd.ports.http, 70000);
  EXPECT_EQ(odd.replay, "everything");
  EXPECT_EQ(odd.nodeId, "abc");
  EXPECT_EQ(odd.meshtastic.nodeNum, 7u);
}

TEST(ConfigNetTest, HostForURLAndLoopback) {
  // Only IPv6 addresses get brackets, since their colons would otherwise run into the port. A host
  // that already has them comes back unchanged, so a second call does no harm.
  EXPECT_EQ(HostForURL("fe80::1"), "[fe80::1]");
  EXPECT_EQ(HostForURL("[fe80::1]"), "[fe80::1]");
  EXPECT_EQ(HostForURL("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(HostForURL("tak.example.org"), "tak.example.org");
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.8.9.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost(""));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("192.168.1.2"));
}

// The result depends on the machine, so only properties are checked: no loopback or link-local
// address, and IPv4 before IPv6. An empty list passes too.
TEST(ConfigNetTest, AddressesOfThisMachine) {
  auto ips = LocalIPs();
  bool seenV6 = false;
  for (const auto& ip : ips) {
    EXPECT_FALSE(IsLoopbackHost(ip)) << ip;
    EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
    EXPECT_FALSE(ip.starts_with("fe80:")) << ip;
    // A dot tells IPv4 from IPv6 here. Once an address without one has been seen, seenV6 stays
    // true and a later IPv4 address fails.
    bool v4 = ip.find('.') != std::string::npos;
    if (!v4) seenV6 = true;
    if (v4) {
      EXPECT_FALSE(seenV6) << "IPv4 after IPv6: " << ip;
    }
  }
  std::string primary = PrimaryIP();
  EXPECT_FALSE(primary.empty());
  EXPECT_TRUE(primary == "127.0.0.1" || !IsLoopbackHost(primary)) << primary;
}

}  // namespace
