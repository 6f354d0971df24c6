// The texts of provisioning: manifest and preference files, the enrollment
// link (scanned back from its QR code), the iTAK string, hosts and numbers.
#include <gtest/gtest.h>

#include <filesystem>

#include "qr/qr.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/provisioning/packages.hpp"
#include "server/provisioning/support.hpp"

namespace kelb::server::testing {
namespace {

namespace fs = std::filesystem;

// The names go in as UTF-8 and must come out as pure ASCII. An ampersand becomes &amp;, and a
// character beyond ASCII becomes a decimal reference to its code point, not to its bytes: E2 82 AC
// is U+20AC, so 8364, and C3 A9 is U+00E9, so 233.
TEST(Manifest, OneLineOfEscapedASCII) {
  std::vector<std::string> names{"certs/a & b.pref", "certs/caf\xC3\xA9.p12"};
  EXPECT_EQ(
      manifestXML("u-1", "A & B \xE2\x82\xAC", true, names),
      "<MissionPackageManifest version=\"2\"><Configuration><Parameter name=\"uid\" value=\"u-1\"/>"
      "<Parameter name=\"name\" value=\"A &amp; B &#8364;\"/><Parameter name=\"onReceiveDelete\" "
      "value=\"true\"/></Configuration><Contents><Content ignore=\"false\" zipEntry=\"certs/a &amp; "
      "b.pref\"/>"
      "<Content ignore=\"false\" zipEntry=\"certs/caf&#233;.p12\"/></Contents></MissionPackageManifest>");
  // When the flag is false, the onReceiveDelete parameter is left out rather than written as
  // false. An empty list still gives an opening and a closing Contents tag, not a self-closed one.
  EXPECT_EQ(
      manifestXML("u", "n", false, {}),
      "<MissionPackageManifest version=\"2\"><Configuration><Parameter name=\"uid\" value=\"u\"/>"
      "<Parameter name=\"name\" value=\"n\"/></Configuration><Contents></Contents></MissionPackageManifest>");
}

TEST(Prefs, SetsInTheGivenOrderEmptyOnesToo) {
  PrefSets sets;
  // The value ends in the control character 0x01, which XML 1.0 cannot carry even as a reference,
  // so the expected text drops it and ends at &#233;. Key and value are both escaped.
  sets["b"] = {{"k<1>", std::string(kClassString), "v & \"w\" \xC3\xA9\x01"}};
  sets["unused"] = {{"x", std::string(kClassString), "y"}};
  // This list, not the map, decides what is written and in which order. "b" comes before "a", "a"
  // has no set and still gets an empty preference element, and "unused" has a set but is not
  // named, so it does not appear.
  std::vector<std::string> names{"b", "a"};
  EXPECT_EQ(
      prefsXML(sets, names),
      "<?xml version='1.0' encoding='ASCII' standalone='yes'?>\n<preferences>\n"
      "<preference version=\"1\" name=\"b\">\n"
      "<entry key=\"k&lt;1&gt;\" class=\"class java.lang.String\">v &amp; &quot;w&quot; &#233;</entry>\n"
      "</preference>\n<preference version=\"1\" name=\"a\">\n</preference>\n</preferences>\n");
}

TEST(ConnectionTexts, EnrollLinkAndITAKString) {
  Config c;
  struct Link {
    int64_t tls;
    std::string host, user, token, want;
  };
  // Ports 8089 and 0 add nothing to the host, while another port follows it after an escaped
  // colon. An IPv6 address is put in brackets before the port, so fe80::1 with 9443 is
  // [fe80::1]:9443 before escaping. Values are form-encoded: a space turns into a plus sign, a
  // real plus into %2B, and ~._- stay as they are.
  const std::vector<Link> links{
      {8089, "192.168.1.10", "alice", "t0k",
       "tak://com.atakmap.app/enroll?host=192.168.1.10&token=t0k&username=alice"},
      {0, "192.168.1.10", "alice", "t0k",
       "tak://com.atakmap.app/enroll?host=192.168.1.10&token=t0k&username=alice"},
      {9000, "192.168.1.10", "a b", "x+/=~._-",
       "tak://com.atakmap.app/enroll?host=192.168.1.10%3A9000&"
       "token=x%2B%2F%3D~._-&username=a+b"},
      {9443, "fe80::1", "", "",
       "tak://com.atakmap.app/enroll?host=%5Bfe80%3A%3A1%5D%3A9443&token=&username="},
      {8089, "tak.example.org", "caf\xC3\xA9&x=1", "",
       "tak://com.atakmap.app/enroll?host=tak.example.org&token=&username=caf%C3%A9%26x%3D1"},
      // No host at all: the field stays, empty, and the port still follows.
      {8089, "", "alice", "t0k", "tak://com.atakmap.app/enroll?host=&token=t0k&username=alice"},
      {9000, "", "alice", "t0k", "tak://com.atakmap.app/enroll?host=%3A9000&token=t0k&username=alice"},
  };
  for (const auto& l : links) {
    c.ports.tls = l.tls;
    auto got = ATAKEnrollLink(l.host, l.user, l.token, c);
    // A fatal check, because the next line dereferences the result and an error holds no link.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, l.want);
  }

  // The loop leaves the TLS port at 9000, so a fresh Config is needed for the default ports
  // expected below.
  c = Config();
  EXPECT_EQ(ITAKConnectString("10.0.0.5", false, c), "KELB TAK,10.0.0.5,8089,SSL");
  // An empty host passes here and in the link, although CheckHost refuses one. The two builders
  // therefore have to treat it apart from other hosts that fail the check.
  EXPECT_EQ(ITAKConnectString("", false, c), "KELB TAK,,8089,SSL");
  EXPECT_EQ(ITAKConnectString("", true, c), "KELB TAK,,8087,TCP");
  // Commas separate the fields of this string, so one inside the server name is turned into a
  // space; kept, it would shift the fields after it.
  c.name = "North,South";
  // A TLS port of 0 is written out as 0 here, whereas the link leaves it out. The IPv6 host also
  // stays without brackets, since its colons cannot be mistaken for a field separator.
  c.ports.tls = 0;
  EXPECT_EQ(ITAKConnectString("fe80::1", false, c), "North South,fe80::1,0,SSL");
  EXPECT_EQ(ITAKConnectString("tak.example.org", true, c), "North South,tak.example.org,8087,TCP");
  // A TCP port of 0 is not printed as such: the expected port is 8088, which also differs from the
  // default 8087 above.
  c.ports.tcp = 0;
  EXPECT_EQ(ITAKConnectString("tak.example.org", true, c), "North South,tak.example.org,8088,TCP");

  // A host that would add fields or break the link is refused by both.
  for (std::string bad : {"evil,1,TCP", "a b", "a\nb", ",", "[::1]"}) {
    EXPECT_EQ(ITAKConnectString(bad, false, c).error().message(),
              "host must be a host name or an IP address");
    EXPECT_TRUE(ATAKEnrollLink(bad, "u", "t", c).error().Is(ErrBadHost));
  }
}

TEST(ConnectionTexts, HostCheck) {
  // The 63-letter label is the longest allowed; the list below has the same name with 64. A single
  // trailing dot is accepted, but a dot alone is not.
  for (const std::string& good : std::vector<std::string>{
           "tak.example.org", "tak.example.org.", "localhost", "a-b.c-d", "10.0.0.5", "fe80::1",
           "::ffff:10.0.0.1", "2001:db8::7", "x1.y2", std::string(63, 'a') + ".b"}) {
    EXPECT_TRUE(CheckHost(good)) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"",
                                                         ".",
                                                         "a..b",
                                                         "-a.b",
                                                         "a-.b",
                                                         "a_b.c",
                                                         "a b",
                                                         "a,b",
                                                         "a/b",
                                                         "a:b",
                                                         "[::1]",
                                                         "fe80::1%eth0",
                                                         "999.1.1.1",
                                                         "1.2.3",
                                                         "10.0.0.5:8089",
                                                         "a@b",
                                                         "caf\xC3\xA9.org",
                                                         std::string(64, 'a') + ".b",
                                                         std::string(1, '\0'),
                                                         "a\tb",
                                                         std::string(250, 'a') + ".bbbb"}) {
    auto st = CheckHost(bad);
    EXPECT_FALSE(st) << bad;
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being called on a
    // success.
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrBadHost));
    }
  }
}

TEST(ConnectionTexts, EnrollLinkScansBackFromItsQRCode) {
  Config c;
  c.ports.tls = 9443;
  auto link = ATAKEnrollLink("fe80::1", "alice", "aB3-_x9", c);
  ASSERT_TRUE(link);
  auto code = qr::EncodeBytes(*link, qr::LevelM);
  ASSERT_TRUE(code);
  // The process id keeps test processes that run at the same time out of each other's folder.
  fs::path dir = fs::path(::testing::TempDir()) / ("kelb-link-" + std::to_string(::getpid()));
  std::string png = saveFile(dir / "link.png", code->PNG(8, 4));
  // The test needs zbarimg on the PATH; without it the shell returns a non-zero code and the test
  // fails. With --raw the tool prints the decoded text without the symbol type in front.
  auto r = runCommand("zbarimg --quiet --raw " + shellQuote(png) + " 2>/dev/null");
  // The output is already held in r, so the folder can go before the checks and is not left behind
  // when one fails.
  fs::remove_all(dir);
  EXPECT_EQ(r.rc, 0);
  // The line break is added by zbarimg and is not part of the link.
  EXPECT_EQ(r.out, *link + "\n");
}

TEST(ParseInt64, DecimalsOnly) {
  struct Case {
    std::string text;
    // Left empty for text that must be refused, which keeps a refusal distinct from a parsed 0.
    std::optional<int64_t> want;
  };
  // Space around the number is trimmed, space inside it is not. Both ends of the range parse and
  // one step beyond either is refused. The lowest value has no positive counterpart in 64 bits, so
  // parsing the digits first and negating afterwards would overflow on it.
  const std::vector<Case> cases{
      {" 42 ", 42},
      {"\t-7\n", -7},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"0", 0},
      {"4x", {}},
      {"", {}},
      {"  ", {}},
      {"0x10", {}},
      {"9223372036854775808", {}},
      {"-9223372036854775809", {}},
      {"1 000", {}},
      {"1_000", {}},
      {"+-5", {}},
      {"--5", {}},
      {"+", {}},
      {"-", {}},
      {"1e3", {}},
  };
  for (const auto& c : cases) {
    auto got = parseInt64(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Is(ErrBadInteger));
    }
  }
  EXPECT_EQ(parseInt64("4x").error().message(), "\"4x\": not a decimal 64-bit integer");
}

}  // namespace
}  // namespace kelb::server::testing
