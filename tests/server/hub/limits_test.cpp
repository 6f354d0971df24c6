// Token buckets, the connection window, QoS rule choice and the QoS endpoint
// bodies, and the bounded queue that every client and subscriber drains.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "server/hub/limits.hpp"
#include "server/hub/qos.hpp"
#include "server/hub/queue.hpp"

namespace kelb::server {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstThenRate) {
  TokenBucket b;
  // The time is passed in with each call, so the tests move the clock by adding to t0 and need no
  // sleeping.
  const MonoTime t0 = MonoClock::now();
  int allowed = 0;
  // The arguments are capacity, time and tokens per second. A new bucket starts full, so 100 of
  // the 150 calls at the same instant pass.
  for (int i = 0; i < 150; ++i) allowed += b.Allow(100, t0, 20) ? 1 : 0;
  EXPECT_EQ(allowed, 100);
  // One second later about twenty more tokens have come in.
  allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += b.Allow(100, t0 + 1s, 20) ? 1 : 0;
  EXPECT_EQ(allowed, 20);
}

TEST(TokenBucket, ZeroRateNeverRefusesAndZeroBurstIsOneToken) {
  TokenBucket off;
  const MonoTime t0 = MonoClock::now();
  // A rate of 0 switches the limit off, even though the burst is 0 as well.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.Allow(0, t0, 0));
  TokenBucket one;
  EXPECT_TRUE(one.Allow(0, t0, 1));
  // At one token per second only half a token has come back after 500 ms; by 1500 ms there is a
  // whole one.
  EXPECT_FALSE(one.Allow(0, t0 + 500ms, 1));
  EXPECT_TRUE(one.Allow(0, t0 + 1500ms, 1));
  // The bucket never holds more than its capacity, however long it idled.
  EXPECT_FALSE(one.Allow(0, t0 + 1500ms, 1));
}

TEST(ConnLimiter, WindowPerAddress) {
  ConnLimiter l;
  const MonoTime t0 = MonoClock::now();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(l.Allow("10.0.0.1", 30, t0 + i * 1ms)) << i;
  EXPECT_FALSE(l.Allow("10.0.0.1", 30, t0 + 31ms));
  EXPECT_TRUE(l.Allow("10.0.0.2", 30, t0 + 31ms));
  // Refused attempts are not recorded: once the first has aged out, one more.
  EXPECT_TRUE(l.Allow("10.0.0.1", 30, t0 + 60s + 1ms));
  // At this moment the attempt at t0 is 60.001 seconds old and gone, but the one at t0 + 1ms is
  // exactly 60 seconds old and still counts. Those 29 and the one just admitted make 30 again.
  EXPECT_FALSE(l.Allow("10.0.0.1", 30, t0 + 60s + 1ms));
  // An empty address is not limited, and neither is any address when the limit is 0, as the next
  // line shows.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.Allow("", 30, t0));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.Allow("10.0.0.3", 0, t0));
  // A sweep after a quiet minute forgets idle addresses.
  EXPECT_TRUE(l.Allow("10.0.0.4", 30, t0 + 10min));
  // Only the address just admitted is left; the earlier ones have had no attempt for minutes.
  EXPECT_EQ(l.Tracked(), 1u);
}

TEST(QoSRules, ActiveRuleChoice) {
  struct Case {
    std::vector<QoSRule> rules;
    std::int64_t clients;
    std::int64_t want;  // -1: none
  };
  // The highest threshold reached wins and is inclusive: 4999 clients still get the rule for 1000,
  // 5000 get the next. The order of the list doesn't matter for that, as 10 clients get the rule
  // for 0 listed second. Of two rules for 1000, the second is chosen.
  const Case cases[] = {
      {{{1000, 100}, {1000, 50}}, 1500, 50}, {{{1000, 100}, {5000, 10}}, 4999, 100},
      {{{1000, 100}, {5000, 10}}, 5000, 10}, {{{1000, 100}}, 999, -1},
      {{{5000, 1}, {0, 7}}, 10, 7},          {{}, 10, -1},
  };
  for (const Case& c : cases) {
    auto r = ActiveQoSRule(c.rules, c.clients);
    EXPECT_EQ(r ? r->value : -1, c.want) << c.clients;
  }
  // The default DoS table begins at 0 clients, so unlike the read rules it has an active rule on
  // an empty server.
  auto dos = ActiveDOSRule(WithDefaults({}).dosRules, 0);
  ASSERT_TRUE(dos);
  EXPECT_EQ(dos->value, 6000);
}

TEST(QoSRules, DefaultsKeepFlagsAndFillEmptyTables) {
  QoSConfig s;
  s.readEnabled = true;
  // One rule is enough to keep a table as it is; defaults replace an empty table and are not
  // merged into a filled one.
  s.deliveryRules = {{7, 8}};
  const QoSConfig f = WithDefaults(s);
  EXPECT_TRUE(f.readEnabled);
  EXPECT_FALSE(f.deliveryEnabled);
  EXPECT_FALSE(f.dosEnabled);
  ASSERT_EQ(f.deliveryRules.size(), 1u);
  ASSERT_EQ(f.readRules.size(), 5u);
  EXPECT_EQ(f.readRules[0].clientThresholdCount, 1000);
  EXPECT_EQ(f.readRules[4].reportingRateLimitSeconds, 960);
  EXPECT_EQ(f.dosIntervalSeconds, 60);
  ASSERT_EQ(f.dosRules.size(), 3u);
  EXPECT_EQ(f.dosRules[2].messageLimitPerInterval, 1500);
}

TEST(QoSEndpoints, ConfSortsRateRulesAndKeepsDoSOrder) {
  QoSConfig s;
  s.deliveryEnabled = true;
  // Given out of order on purpose: the output must begin with the rule for 10.
  s.deliveryRules = {{5000, 1}, {10, 2}, {1000, 3}};
  // DoS rules are also out of order, but here 5 must stay ahead of 1.
  s.dosRules = {{5, 1}, {1, 2}};
  const std::string got = boost::json::serialize(QoSConfJSON(s));
  EXPECT_NE(got.find(R"("deliveryRateLimiter":{"enabled":true,"rateLimitRule":[{"clientThresholdCount":10,)"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("dosLimitRule":[{"clientThresholdCount":5,"messageLimitPerInterval":1},)"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("intervalSeconds":60)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("readRateLimiter":{"enabled":false,)"), std::string::npos) << got;
}

TEST(QoSEndpoints, BodiesAndActiveLimits) {
  EXPECT_EQ(ParseQoSEnable("true").value(), true);
  EXPECT_EQ(ParseQoSEnable(" false ").value(), false);
  // Only a bare JSON boolean is taken, with spaces around it allowed. A number, a quoted word or a
  // list is refused with the same message.
  for (const char* bad : {"", "1", "\"true\"", "tru", "[true]"}) {
    auto r = ParseQoSEnable(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "send true or false");
  }
  // Spaces alone would be accepted, so the 74 bytes are what makes this body fail.
  EXPECT_FALSE(ParseQoSEnable(std::string(70, ' ') + "true"));  // past the 64-byte limit

  auto rules = ParseQoSRules(R"([{"clientThresholdCount":10,"reportingRateLimitSeconds":5}])");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].reportingRateLimitSeconds, 5);
  // An empty list is refused with the same message as a body that is no list, so a table can't be
  // cleared this way.
  EXPECT_EQ(ParseQoSRules("[]").error().message(), "send a list of rate limit rules");
  EXPECT_EQ(ParseQoSRules("{}").error().message(), "send a list of rate limit rules");
  EXPECT_EQ(ParseQoSRules(R"([{"clientThresholdCount":1,"reportingRateLimitSeconds":-5}])").error().message(),
            "rule values cannot be negative");

  QoSConfig s;
  // A limiter that is switched off reports -1 however many clients there are, the same value as
  // when no rule applies.
  EXPECT_EQ(ActiveQoSLimit(s, QoSLimiter::Read, 5000), -1);
  s.readEnabled = true;
  EXPECT_EQ(ActiveQoSLimit(s, QoSLimiter::Read, 999), -1);
  // No rules are set here, so the default table answers: 1500 clients fall under the rule for
  // 1000.
  EXPECT_EQ(ActiveQoSLimit(s, QoSLimiter::Read, 1500), 120);
  s.dosEnabled = true;
  EXPECT_EQ(ActiveQoSLimit(s, QoSLimiter::DoS, 0), 6000);
}

// Raises and lowers an outside counter with its own lifetime, which lets the tests see when the
// queue frees an item. The counter must outlive every item; a null pointer turns the counting off.
struct LimitItem : RefCounted {
  explicit LimitItem(int v, std::atomic<int>* alive = nullptr) : v(v), alive(alive) {
    if (alive) ++*alive;
  }
  ~LimitItem() {
    if (alive) --*alive;
  }
  int v;
  std::atomic<int>* alive;
};

struct CountingSink : QueueSink {
  std::atomic<int> wakes{0};
  void Wake() noexcept override { ++wakes; }
};

TEST(RefQueue, BoundedGrowsOnDemandAndWakesOncePerWait) {
  std::atomic<int> alive{0};
  RefQueue<LimitItem> q(100);
  auto sink = std::make_shared<CountingSink>();
  q.SetSink(sink);
  // Storage is allocated with the first pushes, so an idle queue costs no slots.
  EXPECT_EQ(q.Allocated(), 0u);

  for (int i = 0; i < 100; ++i) ASSERT_EQ(q.TryPush(MakeRef<LimitItem>(i, &alive)), PushResult::Queued);
  EXPECT_EQ(q.TryPush(MakeRef<LimitItem>(100, &alive)), PushResult::Full);
  EXPECT_EQ(alive.load(), 100);      // the refused item was released by its caller
  EXPECT_EQ(sink->wakes.load(), 1);  // only the push that ended the wait woke
  EXPECT_GE(q.Allocated(), 100u);
  // Growing may overshoot the bound of 100, but the queue still refuses the 101st item.
  EXPECT_LE(q.Allocated(), 128u);

  std::vector<Ref<LimitItem>> batch;
  EXPECT_EQ(q.Drain(batch, 64), 64u);
  // Drain appends to the batch, so both calls together give the 100 items in the order they were
  // pushed.
  EXPECT_EQ(q.Drain(batch, 64), 36u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(batch[i]->v, i);
  EXPECT_EQ(q.Drain(batch, 64), 0u);  // arms the wake-up
  batch.clear();
  EXPECT_EQ(alive.load(), 0);

  q.TryPush(MakeRef<LimitItem>(1, &alive));
  q.TryPush(MakeRef<LimitItem>(2, &alive));
  EXPECT_EQ(sink->wakes.load(), 2);

  q.Close();
  EXPECT_EQ(alive.load(), 0);  // closing frees what was queued
  EXPECT_EQ(q.Allocated(), 0u);
  // The wake for the two pushes was already spent, but closing signals again so the consumer
  // notices. A second close stays silent.
  EXPECT_EQ(sink->wakes.load(), 3);
  EXPECT_EQ(q.TryPush(MakeRef<LimitItem>(3, &alive)), PushResult::Closed);
  q.Close();
  EXPECT_EQ(sink->wakes.load(), 3);
}

// A burst grows a queue to its bound; the sweep's trim gives the storage
// back only once the queue is empty, and the queue works on from nothing.
TEST(RefQueue, TrimReleasesOnlyTheStorageOfAnEmptyQueue) {
  // Declared ahead of the queue and the batch, so it is destroyed after them and the items left in
  // the batch can still count down.
  std::atomic<int> alive{0};
  RefQueue<LimitItem> q(4096);
  std::vector<Ref<LimitItem>> batch;
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(q.TryPush(MakeRef<LimitItem>(i, &alive)), PushResult::Queued);
  EXPECT_EQ(q.Drain(batch, 4000), 4000u);
  q.Trim();  // 96 still queued
  // Trimming with 96 items waiting changes nothing, and the order check below shows that none was
  // lost or moved.
  EXPECT_EQ(q.Allocated(), 4096u);
  EXPECT_EQ(q.Drain(batch, 4000), 96u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(batch[i]->v, i);
  batch.clear();
  EXPECT_EQ(alive.load(), 0);
  q.Trim();
  EXPECT_EQ(q.Allocated(), 0u);
  // Trimming a queue without storage is harmless, and the pushes below allocate afresh.
  q.Trim();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(q.TryPush(MakeRef<LimitItem>(i, &alive)), PushResult::Queued);
  EXPECT_EQ(q.Drain(batch, 100), 40u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(batch[i]->v, i);
}

TEST(RefQueue, ManyProducersOneConsumerLoseNothing) {
  // The bound of 1048576 is far above the 80000 items sent, so no push can find the queue full and
  // the results need no check.
  RefQueue<LimitItem> q(1 << 20);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q.TryPush(MakeRef<LimitItem>(t * kEach + i));
    });
  }
  std::vector<Ref<LimitItem>> got;
  std::vector<int> last(kThreads, -1);
  std::size_t total = 0;
  // Ends only when 80000 items have arrived, so a lost one would show as a test that hangs.
  while (total < kThreads * kEach) {
    got.clear();
    total += q.Drain(got, 256);
    for (const auto& r : got) {
      // The value carries its origin: 45000 is item 5000 of producer 2. Items of different
      // producers may mix, but within one producer the number must rise.
      const int t = r->v / kEach, i = r->v % kEach;
      ASSERT_GT(i, last[t]);  // each producer's order is kept
      last[t] = i;
    }
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace kelb::server
