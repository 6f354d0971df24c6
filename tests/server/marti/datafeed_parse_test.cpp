// The data feed body laid onto a configured feed, the feed lookup, the
// search polygon's forms and the prepared polygon against the plain test.
#include <random>

#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "server/marti/datafeeds.hpp"

namespace kelb::server {
namespace {

// Decodes a body for the tests below. A failed decode is recorded with its text but does not stop
// the test, so the caller goes on with whatever the decoder left in the struct.
TAKDataFeedBody body(std::string_view json) {
  TAKDataFeedBody b;
  EXPECT_TRUE(json::Decode(json, b)) << json;
  return b;
}

// The first body leaves nearly everything out, the second gives it all. A name beats _name, a
// protocol is lowered in case, group becomes the address, and both spellings of the filter groups
// are joined in order: ["A"] and ["B"] give A, B.
TEST(DataFeedBody, NewFeedsStartFromTheDefaults) {
  DataFeedConfig f = newDataFeed(body(R"({"_name":"Only-underscore","type":"Streaming"})"));
  EXPECT_EQ(f.name, "Only-underscore");
  EXPECT_EQ(f.protocol, "tcp");
  EXPECT_TRUE(f.sync);
  EXPECT_TRUE(f.enabled);
  EXPECT_FALSE(f.archive);
  // 36 characters is the usual text form of a UUID, 32 hex digits and 4 hyphens, so one was
  // generated.
  EXPECT_EQ(f.uuid.size(), 36u);
  // No tags or groups were given, yet both must be lists and not null.
  EXPECT_FALSE(f.tags.IsNull());
  EXPECT_FALSE(f.groups.IsNull());

  DataFeedConfig g = newDataFeed(body(
      R"({"uuid":"u-1","name":"N","_name":"ignored","protocol":"UDP","port":9901,"group":"239.2.3.1",
          "iface":"eth0","url":"http://x","archive":true,"sync":false,"enabled":false,
          "filtergroup":["A"],"filterGroups":["B"]})"));
  EXPECT_EQ(g.uuid, "u-1");
  EXPECT_EQ(g.name, "N");
  EXPECT_EQ(g.protocol, "udp");
  EXPECT_EQ(g.port, 9901);
  EXPECT_EQ(g.address, "239.2.3.1");
  EXPECT_EQ(g.iface, "eth0");
  EXPECT_EQ(g.url, "http://x");
  EXPECT_TRUE(g.archive);
  EXPECT_FALSE(g.sync);
  EXPECT_FALSE(g.enabled);
  EXPECT_EQ(g.groups, (std::vector<std::string>{"A", "B"}));
}

// Each case lays its body on a fresh copy of base, so cases cannot affect one another. Null, an
// empty name and a foreign uuid all count as not given, while an empty list counts as given and
// clears.
TEST(DataFeedBody, ChangesOnlyWhatIsGiven) {
  DataFeedConfig base;
  base.uuid = "keep";
  base.name = "AIS-1";
  base.protocol = "udp";
  base.port = 9901;
  base.sync = true;
  base.enabled = true;
  base.tags = std::vector<std::string>{"old"};
  base.groups = std::vector<std::string>{"G"};
  base.username = "u";
  base.password = "p";
  struct Case {
    const char* body;
    std::function<void(const DataFeedConfig&)> check;
  } cases[] = {
      {R"({})", [&](const DataFeedConfig& f) { EXPECT_EQ(f, base); }},
      {R"({"uuid":"other","name":"","sync":null,"tags":null})",
       [&](const DataFeedConfig& f) { EXPECT_EQ(f, base); }},
      {R"({"tags":[]})", [](const DataFeedConfig& f) { EXPECT_TRUE(f.tags.empty()); }},
      {R"({"tag":["a"],"tags":["b"]})",
       [](const DataFeedConfig& f) {
         EXPECT_EQ(f.tags, (std::vector<std::string>{"a", "b"}));
       }},
      {R"({"filterGroups":[]})", [](const DataFeedConfig& f) { EXPECT_TRUE(f.groups.empty()); }},
      {R"({"auth":"X509"})", [](const DataFeedConfig& f) { EXPECT_EQ(f.protocol, "tls"); }},
      {R"({"auth":"x509","protocol":"SSL"})", [](const DataFeedConfig& f) { EXPECT_EQ(f.protocol, "ssl"); }},
      {R"({"auth":"ANONYMOUS","protocol":"TCP"})",
       [](const DataFeedConfig& f) { EXPECT_EQ(f.protocol, "tcp"); }},
      {R"({"sync":false,"enabled":false,"port":0})",
       [](const DataFeedConfig& f) {
         EXPECT_FALSE(f.sync);
         EXPECT_FALSE(f.enabled);
         // Port 0 counts as not given, so 9901 stays, although false in the same body is applied
         // to both flags.
         EXPECT_EQ(f.port, 9901);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    DataFeedConfig f = base;
    applyDataFeedBody(f, body(c.body));
    EXPECT_EQ(f.uuid, "keep");
    EXPECT_EQ(f.username, "u");
    EXPECT_EQ(f.password, "p");
    c.check(f);
  }
}

TEST(DataFeedLookup, UUIDExactlyNameIgnoringCase) {
  std::vector<DataFeedConfig> feeds(3);
  feeds[0].uuid = "u-0";
  feeds[0].name = "AIS-1";
  feeds[1].uuid = "u-1";
  feeds[1].name = "Ärger-Feed";
  // Differs from the first uuid only in case, so a lookup that ignored case for uuids would return
  // 0 for "U-0" instead of 2.
  feeds[2].uuid = "U-0";
  feeds[2].name = "u-1";
  EXPECT_EQ(findFeedIndex(feeds, "ais-1"), 0u);
  EXPECT_EQ(findFeedIndex(feeds, "u-0"), 0u);
  EXPECT_EQ(findFeedIndex(feeds, "U-0"), 2u);
  // The first letter is outside ASCII, so folding only A to Z would miss this match.
  EXPECT_EQ(findFeedIndex(feeds, "äRGER-feed"), 1u);
  // The uuid of the second equals the third's name: the first in order.
  EXPECT_EQ(findFeedIndex(feeds, "u-1"), 1u);
  // With index 1 as the third argument the uuid match there is passed over, and the name at index
  // 2 is found.
  EXPECT_EQ(findFeedIndex(feeds, "u-1", 1u), 2u);
  EXPECT_EQ(findFeedIndex(feeds, ""), std::nullopt);
  EXPECT_EQ(findFeedIndex(feeds, "none"), std::nullopt);
}

// The input gives longitude first, while GeoPoint holds latitude first: [10,50] becomes {50, 10}.
// A third number is ignored, and unusable entries in a JSON array are skipped, which leaves three
// points in the last form.
TEST(SearchPolygon, EveryFormAndWhatGivesNoPoints) {
  const Polygon triangle{{50, 10}, {50, 11}, {51, 11}};
  for (const char* text :
       {"[[10,50],[11,50],[11,51]]", "[[10,50,0],[11,50,9],[11,51]]",
        R"([{"lat":50,"lng":10},{"latitude":50,"lon":11},{"lat":51,"longitude":11}])", "10 50, 11 50, 11 51",
        " [[10.0, 50], \"x\", [11, 50], [11], {\"lat\":1}, [11, 51]] "}) {
    SCOPED_TRACE(text);
    Polygon p = parsePolygonBody(text);
    // Must be fatal, since the loop below indexes three points.
    ASSERT_EQ(p.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(p[i].lat, triangle[i].lat);
      EXPECT_EQ(p[i].lon, triangle[i].lon);
    }
  }
  // Plain text is all or nothing: one bad pair, or fewer than three pairs, gives no points at all.
  for (const char* text : {"", "10 50, 11 50, 11", "10 50, 11 50, 11 51 3", "10 50, 11 50, x 51",
                           "10 50, 11 50", R"({"lat":50})", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parsePolygonBody(text).empty());
  }
  // A JSON array keeps what it gives; it is not read again as text.
  EXPECT_EQ(parsePolygonBody(R"([[10,50],"11 50",[11,51]])").size(), 2u);
  // The first key present decides, even when its value is no number.
  EXPECT_TRUE(parsePolygonBody(R"([{"lat":"50","latitude":50,"lon":1}])").empty());
}

TEST(PolygonIndex, AgreesWithThePlainTestEverywhere) {
  std::mt19937 rng(71);
  std::uniform_real_distribution<double> coord(-5, 5);
  for (int round = 0; round < 40; ++round) {
    Polygon poly;
    // Sizes grow from 3 vertices to 978 in the last round.
    const int n = 3 + round * 25;
    for (int i = 0; i < n; ++i) poly.push_back({coord(rng), coord(rng)});
    if (round % 5 == 0) {
      // A grid-aligned one whose vertices and edges are hit exactly.
      poly = {{0, 0}, {0, 2}, {2, 2}, {2, 0}, {1, 1}};
    }
    const PolygonIndex idx(poly);
    for (int k = 0; k < 2000; ++k) {
      double lat = coord(rng), lon = coord(rng);
      // Every fourth point takes a vertex's latitude, where an edge crossing is easily counted
      // twice or missed. Every eighth takes its longitude too and so lies exactly on the vertex.
      if (k % 4 == 0) {
        const GeoPoint& v = poly[k % poly.size()];
        lat = v.lat;
        lon = k % 8 == 0 ? v.lon : lon;
      }
      ASSERT_EQ(idx.contains(lat, lon), pointInPolygon(poly, lat, lon)) << round << " " << lat << " " << lon;
    }
  }
  // Every point on one latitude: nothing is inside.
  const Polygon flat{{1, 0}, {1, 1}, {1, 2}};
  EXPECT_FALSE(PolygonIndex(flat).contains(1, 0.5));
  EXPECT_EQ(PolygonIndex(flat).contains(1, 0.5), pointInPolygon(flat, 1, 0.5));
  const Polygon triangle{{50, 10}, {50, 11}, {51, 11}};
  // The slanted edge runs from (50, 10) to (51, 11), so a point is inside when its longitude
  // offset exceeds its latitude offset: 0.8 against 0.3 here. The next point has 0.2 against 0.9
  // and is outside, though within the bounding box.
  EXPECT_TRUE(PolygonIndex(triangle).contains(50.3, 10.8));
  EXPECT_FALSE(PolygonIndex(triangle).contains(50.9, 10.2));
  // NaN fails every ordered comparison, so it must not fall through as inside.
  EXPECT_FALSE(PolygonIndex(triangle).contains(std::nan(""), 10.8));
}

}  // namespace
}  // namespace kelb::server
