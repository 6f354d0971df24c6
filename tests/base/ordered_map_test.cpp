#include "base/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelb {
namespace {

std::vector<std::string> keys(const OrderedMap<int>& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.key);
  return out;
}

// The order follows put and touch; every way out keeps the index in step,
// and a swapped map still finds its entries (the index points into nodes).
TEST(OrderedMap, OrderFollowsUseAndTheIndexFollowsTheEntries) {
  OrderedMap<int> m;
  for (const char* k : {"a", "b", "c", "d"}) m.put(k).first->value = k[0];
  auto [again, fresh] = m.put("b");
  EXPECT_FALSE(fresh);
  EXPECT_EQ(again->value, 'b');
  m.touch(m.find("a"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c", "d", "b", "a"}));

  EXPECT_EQ(m.popFront(), 'c');
  EXPECT_FALSE(m.contains("c"));
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(m.eraseIf([](auto& e) { return e.key == "a"; }), 1u);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"d"}));
  EXPECT_EQ(m.find("a"), m.end());

  // Long keys live outside the string object: the index must not dangle.
  const std::string longKey(100, 'x');
  m.put(longKey).first->value = 7;
  OrderedMap<int> other;
  other.swap(m);
  EXPECT_TRUE(m.empty());
  ASSERT_NE(other.find(longKey), other.end());
  EXPECT_EQ(other.find(longKey)->value, 7);
  EXPECT_EQ(other.find("d")->value, 'd');
  EXPECT_EQ(other.size(), 2u);
}

}  // namespace
}  // namespace kelb
