#include "server/feeds/geometry.hpp"

#include <gtest/gtest.h>

namespace kelb::server {
namespace {

TEST(FilterPolygon, ParsesLongitudeLatitudePairsOrNothing) {
  struct Case {
    const char* text;
    size_t points;  // 0: no polygon
  } cases[] = {
      {"-77.1 38.8,-77.0 38.8,-77.0 38.9", 3},
      {"  -77.1\t38.8 , -77.0 38.8,-77.0   38.9,-77.1 38.8 ", 4},
      {"1 2,3 4", 0},                 // two points
      {"1 2,3 4,5", 0},               // a piece with one number
      {"1 2,3 4,5 6 7", 0},           // three numbers
      {"1 2,,3 4,5 6", 0},            // an empty piece
      {"1 2,3 4,x 6", 0},             // junk
      {"1 2,3 4,5 6,", 0},            // trailing comma
      {"", 0},
      {"1e400 2,3 4,5 6", 0},         // out of range
      {"nan 2,3 4,5 6", 0},
      {"inf 2,3 4,5 6", 0},
  };
  for (const auto& c : cases) {
    auto p = parseFilterPolygon(c.text);
    if (c.points == 0) {
      EXPECT_FALSE(p) << c.text;
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->size(), c.points) << c.text;
    }
  }
  auto p = parseFilterPolygon("-77.1 38.8,-77.0 38.8,-77.0 38.9");
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ((*p)[0].lat, 38.8);
  EXPECT_DOUBLE_EQ((*p)[0].lon, -77.1);
}

TEST(FilterPolygon, EvenOddWithImplicitClose) {
  auto tri = parseFilterPolygon("-77.1 38.8,-77.0 38.8,-77.0 38.9");
  ASSERT_TRUE(tri);
  EXPECT_TRUE(pointInPolygon(*tri, 38.82, -77.01));
  EXPECT_FALSE(pointInPolygon(*tri, 38.82, -76.9));
  EXPECT_FALSE(pointInPolygon(*tri, 38.88, -77.09));  // outside the hypotenuse
  // A square with a square hole drawn as one ring (bow-tie free): the even-odd
  // rule leaves the inner part outside.
  auto ring = parseFilterPolygon("0 0,10 0,10 10,0 10,0 0,2 2,2 8,8 8,8 2,2 2");
  ASSERT_TRUE(ring);
  EXPECT_TRUE(pointInPolygon(*ring, 1, 1));
  EXPECT_FALSE(pointInPolygon(*ring, 5, 5));
  EXPECT_FALSE(pointInPolygon(*ring, 11, 5));
}

}  // namespace
}  // namespace kelb::server
