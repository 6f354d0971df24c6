#include "base/expiring_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelb {
namespace {

using Table = ExpiringTable<int, int>;

// Which of the keys the table still finds at time now.
std::vector<std::string> alive(Table& t, const std::vector<std::string>& keys, int now) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (t.find(k, now)) out.push_back(k);
  }
  return out;
}

// An owner's oldest entry makes room for its newest; a full table drops the
// oldest of anyone's; only live entries that made room are counted.
TEST(ExpiringTable, CapsDropTheOldestOfTheOwnerThenOfTheTable) {
  Table t({.perOwner = 2, .most = 4});
  EXPECT_EQ(t.put("a1", "ann", 100, 1, 0), 0u);
  EXPECT_EQ(t.put("b1", "bob", 100, 2, 0), 0u);
  EXPECT_EQ(t.put("a2", "ann", 100, 3, 0), 0u);
  EXPECT_EQ(t.put("a3", "ann", 100, 4, 0), 1u);  // a1 goes
  EXPECT_EQ(t.ownerSize("ann"), 2u);
  EXPECT_EQ(t.put("c1", "cyd", 100, 5, 0), 0u);
  EXPECT_EQ(t.put("d1", "dee", 100, 6, 0), 1u);  // full: b1, the oldest left, goes
  const std::vector<std::string> all{"a1", "b1", "a2", "a3", "c1", "d1"};
  EXPECT_EQ(alive(t, all, 0), (std::vector<std::string>{"a2", "a3", "c1", "d1"}));
  EXPECT_EQ(t.ownerSize("bob"), 0u);
  ASSERT_NE(t.find("a3", 0), nullptr);
  EXPECT_EQ(*t.find("a3", 0), 4);

  // Putting a key again replaces it and makes it the newest.
  EXPECT_EQ(t.put("a2", "ann", 100, 7, 0), 0u);
  EXPECT_EQ(t.put("a4", "ann", 100, 8, 0), 1u);  // a3 is now ann's oldest
  EXPECT_EQ(alive(t, all, 0), (std::vector<std::string>{"a2", "c1", "d1"}));
  EXPECT_EQ(*t.find("a2", 0), 7);
}

// Expired entries at the front leave with the next put without counting as
// made room; one that expired behind a live one is removed when looked up.
TEST(ExpiringTable, ExpiredEntriesLeaveFromTheFrontAndOnLookup) {
  Table t({.perOwner = 10, .most = 10});
  t.put("x", "ann", 10, 1, 0);
  t.put("y", "bob", 50, 2, 0);
  t.put("z", "cyd", 20, 3, 0);  // expires before y, behind it
  EXPECT_EQ(t.put("w", "dee", 100, 4, 30), 0u);
  EXPECT_EQ(t.size(), 3u);  // x went; z waits behind y
  EXPECT_EQ(t.find("z", 30), nullptr);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.ownerSize("cyd"), 0u);
  // Expired at its time exactly.
  EXPECT_NE(t.find("y", 49), nullptr);
  EXPECT_EQ(t.find("y", 50), nullptr);

  Table full({.perOwner = 10, .most = 2});
  full.put("p", "ann", 10, 1, 0);
  full.put("q", "ann", 100, 2, 0);
  EXPECT_EQ(full.put("r", "bob", 100, 3, 20), 0u);  // p had expired: nothing live dropped
  EXPECT_EQ(full.size(), 2u);
}

TEST(ExpiringTable, EraseOwnerKeepsTheOneAsked) {
  Table t({.perOwner = 10, .most = 10});
  for (const char* k : {"a1", "a2", "a3"}) t.put(k, "ann", 100, 0, 0);
  t.put("b1", "bob", 100, 0, 0);
  t.eraseOwner("ann", "a2");
  EXPECT_EQ(alive(t, {"a1", "a2", "a3", "b1"}, 0), (std::vector<std::string>{"a2", "b1"}));
  t.eraseOwner("ann");
  t.eraseOwner("nobody");
  EXPECT_EQ(alive(t, {"a2", "b1"}, 0), (std::vector<std::string>{"b1"}));
  EXPECT_TRUE(t.erase("b1"));
  EXPECT_FALSE(t.erase("b1"));
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace kelb
