// What a static subscription and an area filter document become, alone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/marti/marti.hpp"

namespace kelb::server {
namespace {

TEST(SubscriptionLink, BuildsTheOutgoingLink) {
  auto l = subscriptionLink({.uid = " sub-1 ",
                             .protocol = " TCP ",
                             .subaddr = "10.0.0.5",
                             .subport = " 8087 ",
                             .filterGroups = "A, ,B"});
  // ASSERT is needed here, because the lines below dereference the result.
  ASSERT_TRUE(l);
  EXPECT_EQ(l->uid, "sub-1");
  EXPECT_EQ(l->protocol, "tcp");
  EXPECT_EQ(l->to, "tcp:10.0.0.5:8087");
  EXPECT_EQ(l->peer.name, "sub-1");
  EXPECT_EQ(l->peer.url, "tcp://10.0.0.5:8087");
  EXPECT_TRUE(l->peer.enabled);
  EXPECT_EQ(l->peer.direction, "out");
  EXPECT_TRUE(l->peer.noPresence);
  EXPECT_EQ(l->peer.groups, (std::vector<std::string>{"A", "B"}));

  // An IPv6 host is bracketed in the URL, not in "to".
  auto v6 = subscriptionLink({.uid = "s", .protocol = "tls", .subaddr = "::1", .subport = "8089"});
  ASSERT_TRUE(v6);
  // Without brackets the colons of ::1 would run into the one before the port.
  EXPECT_EQ(v6->peer.url, "tls://[::1]:8089");
  EXPECT_EQ(v6->to, "tls:::1:8089");
}

TEST(SubscriptionLink, RefusesBadFields) {
  // This one must be accepted, port 1 being the lowest allowed. It shows that the cases below are
  // refused for the field they name and not for the ordinary values around it.
  const StaticSubscription good{.uid = "s", .protocol = "udp", .subaddr = "host.example", .subport = "1"};
  struct Case {
    const char* name;
    StaticSubscription req;
  } cases[] = {
      {"empty uid", {.uid = "  ", .protocol = "udp", .subaddr = "h", .subport = "1"}},
      {"empty host", {.uid = "s", .protocol = "udp", .subaddr = "", .subport = "1"}},
      {"unknown protocol", {.uid = "s", .protocol = "http", .subaddr = "h", .subport = "1"}},
      {"port 0", {.uid = "s", .protocol = "udp", .subaddr = "h", .subport = "0"}},
      {"port 65536", {.uid = "s", .protocol = "udp", .subaddr = "h", .subport = "65536"}},
      {"port not a number", {.uid = "s", .protocol = "udp", .subaddr = "h", .subport = "80x"}},
      {"user information", {.uid = "s", .protocol = "tcp", .subaddr = "me@evil", .subport = "1"}},
      {"a path", {.uid = "s", .protocol = "tcp", .subaddr = "evil/x", .subport = "1"}},
      {"a query", {.uid = "s", .protocol = "tcp", .subaddr = "evil?x", .subport = "1"}},
      {"a fragment", {.uid = "s", .protocol = "tcp", .subaddr = "evil#x", .subport = "1"}},
      {"a blank inside", {.uid = "s", .protocol = "tcp", .subaddr = "ev il", .subport = "1"}},
      {"a colon that is no IPv6 address", {.uid = "s", .protocol = "tcp", .subaddr = "h:99", .subport = "1"}},
  };
  EXPECT_TRUE(subscriptionLink(good));
  for (const Case& c : cases) EXPECT_FALSE(subscriptionLink(c.req)) << c.name;
}

// The bounds are text, not numbers, so that cases can pass " 10 ", "x1" or "inf" unchanged. The
// order is minimum latitude and longitude, then maximum latitude and longitude.
std::string box(std::string_view minLat, std::string_view minLon, std::string_view maxLat,
                std::string_view maxLon) {
  return fmt::format(
      R"(<boundingBox minLatitude="{}" minLongitude="{}" maxLatitude="{}" maxLongitude="{}"/>)", minLat,
      minLon, maxLat, maxLon);
}

TEST(GeoFilterDocument, ReadsBoxesAndTheTAKFlag) {
  // The flag is read without regard to case and stored inverted: filterTAKClients="FALSE" gives
  // allTAK true. Blanks around a number are accepted, and the unrelated element between the boxes
  // is skipped.
  auto f = parseGeoFilter(R"(<geospatialFilter filterTAKClients="FALSE">)" + box(" 10 ", "20", "11.5", "21") +
                          "<other/>" + box("-90", "-180", "90", "180") + "</geospatialFilter>");
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->boxes.size(), 2u);
  EXPECT_TRUE(f->allTAK);
  EXPECT_DOUBLE_EQ(f->boxes[0].minLat, 10);
  EXPECT_DOUBLE_EQ(f->boxes[0].maxLat, 11.5);
  // The second box spans the whole range, so the limits of 90 and 180 degrees are themselves
  // valid.
  EXPECT_DOUBLE_EQ(f->boxes[1].minLon, -180);

  // Under another root, one level down only.
  auto child =
      parseGeoFilter("<filter><geospatialFilter>" + box("1", "2", "3", "4") + "</geospatialFilter></filter>");
  ASSERT_TRUE(child);
  // Without the attribute allTAK stays false.
  EXPECT_FALSE(child->allTAK);
  auto deeper =
      parseGeoFilter("<a><b><geospatialFilter>" + box("1", "2", "3", "4") + "</geospatialFilter></b></a>");
  // Two levels below the root the element is not found, and the error is the same as for a
  // document without one.
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "the filter has no geospatialFilter");
}

// Each document must be refused with its exact message, so a case cannot pass by failing for
// another reason with a different text.
TEST(GeoFilterDocument, RefusesWhatWouldFilterWrongly) {
  const std::string badBox =
      "each boundingBox needs minLatitude, minLongitude, maxLatitude and maxLongitude in degrees";
  std::string many = "<geospatialFilter>";
  // The <= adds one box more than the limit: 257 where the message allows 256.
  for (size_t i = 0; i <= kMaxFilterBoxes; ++i) many += box("1", "2", "3", "4");
  many += "</geospatialFilter>";
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += "<n>";
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"not XML", "{\"boxes\": []}", "expected a filter XML document"},
      {"nested too deep", deep, "expected a filter XML document"},
      {"no filter element", "<other/>", "the filter has no geospatialFilter"},
      {"no box", "<geospatialFilter><other/></geospatialFilter>", "the filter has no boundingBox"},
      {"a bound missing",
       R"(<geospatialFilter><boundingBox minLatitude="1" minLongitude="2" maxLatitude="3"/></geospatialFilter>)",
       badBox},
      {"a bound not a number", "<geospatialFilter>" + box("x1", "2", "3", "4") + "</geospatialFilter>",
       badBox},
      {"latitude out of range", "<geospatialFilter>" + box("1", "2", "91", "4") + "</geospatialFilter>",
       badBox},
      {"longitude out of range", "<geospatialFilter>" + box("1", "-181", "3", "4") + "</geospatialFilter>",
       badBox},
      {"not finite", "<geospatialFilter>" + box("1", "2", "inf", "4") + "</geospatialFilter>", badBox},
      {"minimum above maximum", "<geospatialFilter>" + box("5", "2", "3", "4") + "</geospatialFilter>",
       badBox},
      {"too many boxes", many, "a filter holds at most 256 boundingBox elements"},
  };
  for (const Case& c : cases) {
    auto f = parseGeoFilter(c.doc);
    // Reading error() needs a failed result, so a document that is wrongly accepted ends the test
    // here, with its case name.
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelb::server
