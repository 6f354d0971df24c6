#include "server/identity/group_mask.hpp"

#include <gtest/gtest.h>

namespace kelb::server {
namespace {

TEST(GroupMask, HasAndSetGrowOnlyAsNeeded) {
  GroupMask m{1};
  EXPECT_TRUE(m.Has(0));
  EXPECT_FALSE(m.Has(200));
  m.Set(200);
  EXPECT_EQ(m.Words().size(), 4u);
  EXPECT_TRUE(m.Has(200));
  EXPECT_EQ(m.Words()[3], uint64_t{1} << (200 % 64));
  EXPECT_EQ(m.Count(), 2);
  m.Set(63);
  EXPECT_EQ(m.Words()[0], (uint64_t{1} << 63) | 1);
}

TEST(GroupMask, IntersectsLooksOnlyAtSharedWords) {
  GroupMask one{0b10};
  GroupMask three{0, 0b10, 0b10};
  EXPECT_FALSE(one.Intersects(three));
  EXPECT_FALSE(three.Intersects(one));
  GroupMask other{0b110, 0, 0};
  EXPECT_TRUE(one.Intersects(other));
  EXPECT_FALSE(GroupMask{}.Intersects(one));
}

TEST(GroupMask, UnionEmptyCountAndEquality) {
  GroupMask a{1};
  GroupMask b{0, 2};
  GroupMask u = a.Union(b);
  EXPECT_EQ(u.Words(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(a.Words(), (std::vector<uint64_t>{1}));  // operands untouched
  EXPECT_EQ(b.Union(a), u);
  EXPECT_TRUE(GroupMask{}.Empty());
  EXPECT_TRUE((GroupMask{0, 0}).Empty());
  EXPECT_FALSE(u.Empty());
  EXPECT_EQ(u.Count(), 2);
  EXPECT_EQ((GroupMask{1, 0, 0}), GroupMask{1});
  EXPECT_NE((GroupMask{1, 0, 1}), GroupMask{1});
}

}  // namespace
}  // namespace kelb::server
