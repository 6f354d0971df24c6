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

TEST(Limiter, NetworkKeys) {
  struct {
    const char* in;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.0/120"},
      {"2001:db8:aa:bb:cc:dd:ee:ff", "2001:db8:aa::/48"},
      {"2001:db8::1", "2001:db8::/48"},
      {"not an address", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(limiterNetworkKey(c.in), c.key) << c.in;
}

// A full table keeps counting: a new address counts with its network, and
// when the networks' places are taken too, with every other newcomer. Keys
// leave once their last failure has left the window.
TEST(Limiter, AFullTableStillCountsEveryNewAddress) {
  FakeClock clock;
  Limiter l(3, std::chrono::minutes(10), clock.fn());
  for (size_t i = 0; i < Limiter::kMaxKeys; ++i) l.fail(fmt::format("k{}", i));
  EXPECT_EQ(l.keys(), Limiter::kMaxKeys);
  clock.t += std::chrono::minutes(1);

  // Three new /64s of one /48 block the whole /48 for every other newcomer.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(l.blocked(fmt::format("2001:db8:1:{}::1", i)));
    l.fail(fmt::format("2001:db8:1:{}::1", i));
  }
  EXPECT_TRUE(l.blocked("2001:db8:1:99::5"));
  EXPECT_FALSE(l.blocked("2001:db8:2::1"));
  for (int i = 1; i <= 3; ++i) l.fail(fmt::format("198.51.100.{}", i));
  EXPECT_TRUE(l.blocked("198.51.100.200"));
  EXPECT_FALSE(l.blocked("203.0.113.1"));
  // A key of its own still counts by itself.
  l.fail("k5");
  l.fail("k5");
  EXPECT_TRUE(l.blocked("k5"));
  EXPECT_FALSE(l.blocked("k6"));
  EXPECT_EQ(l.keys(), Limiter::kMaxKeys + 2);

  // Networks fill up as well: then newcomers share one key.
  for (size_t i = 2; i < Limiter::kMaxNetworks; ++i) l.fail(fmt::format("10.{}.{}.1", i / 256, i % 256));
  EXPECT_EQ(l.keys(), Limiter::kMaxKeys + Limiter::kMaxNetworks);
  EXPECT_FALSE(l.blocked("172.16.0.1"));
  for (int i = 0; i < 3; ++i) l.fail(fmt::format("172.16.{}.1", i));
  EXPECT_EQ(l.keys(), Limiter::kMaxKeys + Limiter::kMaxNetworks + 1);
  EXPECT_TRUE(l.blocked("172.17.0.1"));
  EXPECT_TRUE(l.blocked("2001:db8:ffff::1"));

  // The first keys age first; after the window all have gone.
  clock.t += std::chrono::minutes(9) + std::chrono::seconds(1);
  l.fail("late");
  EXPECT_EQ(l.keys(), Limiter::kMaxNetworks + 3);  // k5, the networks, "*" and "late"
  EXPECT_FALSE(l.blocked("k5"));  // its first failure has left the window
  EXPECT_TRUE(l.blocked("198.51.100.7"));
  clock.t += std::chrono::minutes(11);
  l.fail("later");
  EXPECT_EQ(l.keys(), 1u);
  EXPECT_FALSE(l.blocked("172.17.0.1"));
}

}  // namespace
}  // namespace kelb::server
