/*
 * Checks the bit set that stands for a set of groups, and the visibility rule built on it. A mask
 * is a list of 64-bit words with the lowest bits first, and masks of different lengths can be
 * compared, joined and intersected, with absent words counting as zero. visibleTo then decides
 * from an identity's In and Out masks whether it may see something that carries a mask.
 */
#include "server/identity/group_mask.hpp"
#include "server/identity/identity.hpp"

#include <gtest/gtest.h>

namespace kelb::server {
namespace {

TEST(GroupMask, HasAndSetGrowOnlyAsNeeded) {
  GroupMask m{1};
  EXPECT_TRUE(m.Has(0));
  EXPECT_FALSE(m.Has(200));
  m.Set(200);
  // Bit 200 lies in word 200 / 64 = 3, so four words are needed, and it is bit 200 % 64 = 8 within
  // that word.
  EXPECT_EQ(m.Words().size(), 4u);
  EXPECT_TRUE(m.Has(200));
  EXPECT_EQ(m.Words()[3], uint64_t{1} << (200 % 64));
  EXPECT_EQ(m.Count(), 2);
  m.Set(63);
  EXPECT_EQ(m.Words()[0], (uint64_t{1} << 63) | 1);
}

TEST(GroupMask, IntersectsLooksOnlyAtSharedWords) {
  GroupMask one{0b10};
  // These are bits 65 and 129, while `one` has bit 1: the same position within a word, but
  // different words, so they must not meet.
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
  // Trailing zero words do not count in a comparison, so a mask that has grown equals a shorter
  // one with the same bits.
  EXPECT_EQ((GroupMask{1, 0, 0}), GroupMask{1});
  EXPECT_NE((GroupMask{1, 0, 1}), GroupMask{1});
}

TEST(VisibleTo, AdministratorsReadGroupsWriteGroupsAndNoOneElse) {
  Identity admin;
  admin.Admin = true;
  Identity reader;
  reader.Out = GroupMask{0b10};
  Identity writer;
  writer.In = GroupMask{0b10};
  Identity wide;
  wide.Out = GroupMask{0, 1};  // bit 64 only
  const GroupMask empty;
  const GroupMask b1{0b10};
  const GroupMask b0{0b01};
  const GroupMask b64{0, 1};
  struct Case {
    const char* name;
    const Identity* id;
    // The table holds references and pointers, so the masks and identities are named locals that
    // outlive it.
    const GroupMask& mask;
    bool want;
  } cases[] = {
      {"admin sees the empty mask", &admin, empty, true},
      {"nobody else does", &reader, empty, false},
      {"a read group in common", &reader, b1, true},
      {"a write group in common", &writer, b1, true},
      {"no group in common", &reader, b0, false},
      {"a bit past the shorter mask never counts", &reader, b64, false},
      {"a second word in common", &wide, b64, true},
      {"no identity sees nothing", nullptr, b1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(visibleTo(c.id, c.mask), c.want) << c.name;
}

}  // namespace
}  // namespace kelb::server
