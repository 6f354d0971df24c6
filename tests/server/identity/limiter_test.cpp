#include "server/identity/limiter.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelb::server {
namespace {

struct FakeClock {
  Limiter::Clock::time_point t{std::chrono::hours(1000)};
  Limiter::Now fn() {
    return [this] { return t; };
  }
};

TEST(Limiter, Keys) {
  struct {
    const char* in;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:DB8:0:0:ffff::2", "2001:db8::/64"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"2001:db8:aa:bb:cc:dd:ee:ff", "2001:db8:aa:bb::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(limiterKey(c.in), c.key) << c.in;
}

TEST(Limiter, TenthFailureBlocksUntilTheOldestAges) {
  FakeClock clock;
  Limiter l(10, std::chrono::minutes(10), clock.fn());
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(l.blocked("192.0.2.1"));
    l.fail("192.0.2.1");
    clock.t += std::chrono::seconds(10);
  }
  EXPECT_FALSE(l.blocked("192.0.2.1"));
  l.fail("192.0.2.1");
  EXPECT_TRUE(l.blocked("192.0.2.1"));
  EXPECT_FALSE(l.blocked("192.0.2.2"));
  // The first failure leaves the window 10 minutes after it was counted.
  clock.t += std::chrono::minutes(10) - std::chrono::seconds(90) - std::chrono::seconds(1);
  EXPECT_TRUE(l.blocked("192.0.2.1"));
  clock.t += std::chrono::seconds(1);
  EXPECT_FALSE(l.blocked("192.0.2.1"));
  clock.t += std::chrono::minutes(11);
  EXPECT_FALSE(l.blocked("192.0.2.1"));
  EXPECT_EQ(l.keys(), 0u);  // an expired key is dropped when looked at
}

TEST(Limiter, Ipv6SharesOneCounterPerSlash64) {
  FakeClock clock;
  Limiter l(4, std::chrono::minutes(10), clock.fn());
  l.fail("2001:db8::1");
  l.fail("2001:db8::2");
  l.fail("2001:db8::3:4");
  l.fail("2001:db8::ffff");
  EXPECT_TRUE(l.blocked("2001:db8::99"));
  EXPECT_FALSE(l.blocked("2001:db8:0:1::1"));
}

TEST(Limiter, EmptyAddressIsNeverCountedOrBlocked) {
  Limiter l(1, std::chrono::minutes(10));
  l.fail("");
  l.fail("");
  EXPECT_FALSE(l.blocked(""));
  EXPECT_EQ(l.keys(), 0u);
}

TEST(Limiter, TableIsBounded) {
  FakeClock clock;
  Limiter l(10, std::chrono::minutes(10), clock.fn());
  for (size_t i = 0; i <= Limiter::kMaxKeys; ++i) l.fail(fmt::format("k{}", i));
  EXPECT_EQ(l.keys(), Limiter::kMaxKeys + 1);
  l.fail("newcomer");  // over the bound and nothing has aged: not recorded
  EXPECT_EQ(l.keys(), Limiter::kMaxKeys + 1);
  l.fail("k5");  // a known key still counts
  clock.t += std::chrono::minutes(11);
  l.fail("late");  // pruning drops every aged key first
  EXPECT_EQ(l.keys(), 1u);
}

}  // namespace
}  // namespace kelb::server
