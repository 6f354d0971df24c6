// The pieces of the FreeTAKServer-compatible API that need no server: body
// readings, lifetimes, the vocabulary of map objects, distances and zones.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "server/filter/shapes.hpp"
#include "server/fts/frame.hpp"
#include "server/fts/geo.hpp"

namespace kelb::server {
namespace {

Request bodyRequest(std::string body) {
  Request r;
  r.method(boost::beast::http::verb::post);
  r.target("/x");
  r.body() = std::move(body);
  return r;
}

ftsBody must(std::string text) {
  auto b = readFTS(bodyRequest(std::move(text)));
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? *b : ftsBody{};
}

TEST(FtsBody, ReadsObjectsAndRefusesEverythingElse) {
  EXPECT_TRUE(must("").values.empty());
  EXPECT_TRUE(must(" \n\t ").values.empty());
  EXPECT_TRUE(must("null").values.empty());
  EXPECT_EQ(must(R"({"a": 1})").values.size(), 1u);
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  std::string cut = "{\"a\": \"" + std::string(1536 << 10, 'x') + "\"}";
  for (const std::string& bad :
       {std::string("[1, 2]"), std::string("plain words"), std::string(R"({"a": 1} x)"),
        std::string(R"("text")"), cut, "{\"a\":" + deep + "}"}) {
    auto b = readFTS(bodyRequest(bad));
    ASSERT_FALSE(b) << bad.substr(0, 40);
    EXPECT_EQ(b.error().message(), "invalid JSON");
  }
}

TEST(FtsBody, StrAndNumReadings) {
  ftsBody b = must(R"({"t": " 48.5 ", "n": 48.5, "i": 12, "u": 42, "big": 1e300, "yes": true, "no": false,
    "nul": null, "list": [1], "obj": {"a": 1}, "abc": "abc", "nan": "NaN", "inf": "Infinity", "huge": "1e999",
    "neg": -1000, "frac": 0.1, "tiny": 0.000015, "neg2": -2.5, "zero": 0.0, "twelve": 12.0})");
  struct Case {
    const char* key;
    std::string str;
    std::optional<double> num;
  };
  const Case cases[] = {
      {"t", "48.5", 48.5},
      {"n", "48.5", 48.5},
      {"i", "12", 12},
      {"u", "42", 42},
      {"yes", "true", {}},
      {"no", "false", {}},
      {"nul", "", {}},
      {"list", "", {}},
      {"obj", "", {}},
      {"abc", "abc", {}},
      {"nan", "NaN", {}},
      {"inf", "Infinity", {}},
      {"huge", "1e999", {}},
      {"neg", "-1000", -1000},
      {"frac", "0.1", 0.1},
      {"missing", "", {}},
      {"tiny", "0.000015", 0.000015},
      {"neg2", "-2.5", -2.5},
      {"zero", "0", 0},
      {"twelve", "12", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.str(c.key), c.str) << c.key;
    EXPECT_EQ(b.num(c.key), c.num) << c.key;
  }
  EXPECT_EQ(b.str("big"), "1" + std::string(300, '0'));
  EXPECT_EQ(b.first({"missing", "nul", "abc", "t"}), "abc");
}

TEST(FtsBody, Lifetimes) {
  struct Case {
    const char* body;
    int64_t seconds;
  };
  const Case cases[] = {
      {R"({"timeout": 90.9})", 90},
      {R"({"timeout": "90.9"})", 90},
      {R"({"timeout": 0})", 300},
      {R"({"timeout": -5})", 300},
      {R"({})", 300},
      {R"({"timeout": "x"})", 300},
      {R"({"timeout": 1e300})", 315360000},
      {R"({"timeout": 315360001})", 315360000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ftsLifetime(must(c.body), std::chrono::seconds(300)).count(), c.seconds) << c.body;
}

TEST(FtsGeo, TypesHowsAndObjectNames) {
  struct Case {
    const char *object, *attitude, *type;
  };
  const Case cases[] = {
      {"Sniper", "Hostile", "a-h-G-U-C-I-d"},
      {"Food", "neutral", "b-r-n-O-O-O"},
      {"Alarm", "hostile", "b-l"},
      {"", "", "a-u-G"},
      {"Ground", "unheard-of", "a-u-G"},
      {"a-.-G-U-C", "hostile", "a-h-G-U-C"},
      {"Gnd Combat Infantry MachineGunner (LMG)", "friend", "a-f-G-E-W-R"},
      {"Space", "JOKER", "a-j-P"},
  };
  for (const Case& c : cases) EXPECT_EQ(ftsCoTType(c.object, c.attitude), c.type) << c.object;
  EXPECT_EQ(ftsHow("gps"), "m-g");
  EXPECT_EQ(ftsHow("GPS"), "h-g-i-g-o");
  EXPECT_EQ(ftsHow(""), "h-g-i-g-o");
  EXPECT_EQ(ftsHow("ins+gps"), "m-g-n");
  EXPECT_EQ(ftsAttitude("suspect"), 's');
  EXPECT_EQ(ftsAttitude(""), std::nullopt);

  for (std::string_view ok :
       {"", "Sniper", "Gnd Combat Infantry MachineGunner (LMG)", "a-.-G-U-C", "b-m-p_s.1"})
    EXPECT_TRUE(ftsGeoObjectAllowed(ok)) << ok;
  for (const std::string& bad : {std::string("a h G"), std::string("<event>"), std::string(10 << 10, 'a'),
                                 std::string(65, 'a'), std::string("t-x-c-t"), std::string("a-\n")})
    EXPECT_FALSE(ftsGeoObjectAllowed(bad)) << bad.substr(0, 20);
  EXPECT_TRUE(ftsGeoObjectAllowed(std::string(64, 'a')));
}

TEST(FtsGeo, DistancesAndOffsets) {
  auto [lat, lon] = destinationPoint(0, 0, 1000, 360);
  EXPECT_NEAR(lat, 0.008993, 1e-6);
  EXPECT_NEAR(lon, 0, 1e-9);
  auto [slat, slon] = destinationPoint(0, 0, -1000, 360);
  EXPECT_NEAR(slat, -0.008993, 1e-6);
  EXPECT_NEAR(distanceMeters(0, 0, lat, lon), 1000, 1e-6);
  EXPECT_NEAR(distanceMeters(48.1, 11.5, 48.1, 11.5), 0, 1e-9);
  // Half the circumference between antipodes, with the diameter 12742017.6.
  EXPECT_NEAR(distanceMeters(0, 0, 0, 180), 12742017.6 * M_PI / 2, 1e-3);
}

Request query(std::string q) {
  Request r;
  r.method(boost::beast::http::verb::get);
  r.target("/q?" + q);
  return r;
}

TEST(FtsGeo, Zones) {
  auto box = parseZone(query("west=170&east=-170&north=10&south=-10"));
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->contains(0, 179));
  EXPECT_TRUE(box->contains(0, -179));
  EXPECT_FALSE(box->contains(0, 0));
  auto swapped = parseZone(query("north=10&south=20&east=1&west=-1"));
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(swapped->contains(15, 0));
  EXPECT_TRUE(swapped->contains(20, 1));
  EXPECT_FALSE(swapped->contains(21, 0));
  // Later spellings stand in for a bound that is no number.
  auto alt = parseZone(query("north=x&maxLatitude=5&bottom=-5&right=5&minLongitude=-5"));
  ASSERT_TRUE(alt);
  EXPECT_TRUE(alt->contains(0, 0));
  auto poly = parseZone(query("zone=0%200,10%200,10%2010"));
  ASSERT_TRUE(poly);
  EXPECT_TRUE(poly->contains(1, 5));
  EXPECT_FALSE(poly->contains(9, 1));

  const std::string polyError =
      R"(zone must be at least three "longitude latitude" points separated by commas)";
  for (const char* bad : {"zone=0%200,10%200", "zone=0%200,,10%200,10%2010", "zone=a%20b,1%201,2%202",
                          "zone=1,2,3", "zone=0%200%200,1%201,2%202"}) {
    auto z = parseZone(query(bad));
    ASSERT_FALSE(z) << bad;
    EXPECT_EQ(z.error().message(), polyError) << bad;
  }
  for (const char* bad : {"north=1&south=0&east=1", "", "north=a&south=b&east=c&west=d"}) {
    auto z = parseZone(query(bad));
    ASSERT_FALSE(z) << bad;
    EXPECT_EQ(z.error().message(), "give north, south, east and west, or a zone polygon") << bad;
  }
}

TEST(FtsGeo, RowsHaveTheirKeysInOrder) {
  cot::Event ev = cot::New("u-1", "a-f-G", "m-g", std::chrono::seconds(60));
  ev.Time = cot::Time::FromUnix(1700000000, 500000000);
  ev.Stale = cot::Time::FromUnix(1700000060);
  ev.Detail().AddNew("contact", "callsign", "Alpha");
  boost::json::object row = ftsGeoRow(ev);
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"how", "latitude", "longitude", "name", "stale", "time", "type",
                                            "uid"}));
  EXPECT_EQ(row["time"].as_string(), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(row["stale"].as_string(), "2023-11-14T22:14:20Z");
  EXPECT_EQ(row["name"].as_string(), "Alpha");
}

}  // namespace
}  // namespace kelb::server
