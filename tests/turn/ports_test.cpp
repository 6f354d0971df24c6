// Bindable and UsableRange against ports the test makes busy itself.
#include <gtest/gtest.h>

#include "server/transport/netns.hpp"
#include "turn/harness.hpp"

namespace kelb::turn::test {
namespace {

// Takes free ports of lo..hi until only keep of them are free; false when
// fewer than keep were free to begin with.
bool leaveFree(int lo, int hi, int keep, std::vector<std::unique_ptr<UDP>>& held) {
  int free = Bindable(lo, hi);
  if (free < keep) return false;
  for (int p = lo; p <= hi && free > keep; ++p) {
    auto s = std::make_unique<UDP>("0.0.0.0", p);
    if (!s->ok()) continue;
    held.push_back(std::move(s));
    --free;
  }
  return Bindable(lo, hi) == keep;
}

TEST(TURNPorts, BindableCountsTheFreePorts) {
  auto [lo, hi] = freeRange(10);
  ASSERT_GT(lo, 0);
  EXPECT_EQ(Bindable(lo, hi), 10);
  UDP a("0.0.0.0", lo), b("127.0.0.1", lo + 4), c("0.0.0.0", hi);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(Bindable(lo, hi), 7);
  EXPECT_EQ(Bindable(lo + 1, lo + 3), 3);
  EXPECT_EQ(Bindable(hi, lo), 0);
}

TEST(TURNPorts, UsableRangeKeepsAHalfFreeRangeAndMovesAnother) {
  EXPECT_EQ(UsableRange(5, 4).lo, 5);
  EXPECT_EQ(UsableRange(5, 4).hi, 4);
  EXPECT_FALSE(UsableRange(5, 4).changed);

  // A network namespace of its own, where the default range is free and
  // stays so whatever else runs on the machine.
  kelb::server::test::NetNs ns(false);
  ASSERT_TRUE(ns.ok()) << ns.why();
  std::vector<std::unique_ptr<UDP>> held;
  ASSERT_TRUE(leaveFree(49160, 49200, 21, held));
  auto same = UsableRange(49160, 49200);
  EXPECT_EQ(same.lo, 49160);
  EXPECT_EQ(same.hi, 49200);
  EXPECT_FALSE(same.changed);

  // One port fewer, and the range moves (one test, so that no other test of
  // these ports runs beside it).
  ASSERT_TRUE(leaveFree(49160, 49200, 20, held));
  // A busy port in the first window sends the search on.
  UDP busy("0.0.0.0", 40005);
  auto moved = UsableRange(49160, 49200);
  ASSERT_TRUE(moved.changed);
  EXPECT_EQ(moved.hi - moved.lo, 40);
  EXPECT_EQ((moved.lo - 40000) % 41, 0);
  EXPECT_GE(moved.lo, busy.ok() ? 40041 : 40000);
  EXPECT_LE(moved.hi, 49151);
  EXPECT_EQ(Bindable(moved.lo, moved.hi), 41);
  for (int w = 40000; w < moved.lo; w += 41) EXPECT_LT(Bindable(w, w + 40), 41) << w;
}

}  // namespace
}  // namespace kelb::turn::test
