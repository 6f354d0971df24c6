#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "server/runtime/runtime.hpp"

namespace kelb::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Records the loop it ran on; counts down a shared total.
struct Probe final : Runtime::LoopTask {
  Probe(Runtime& rt, std::atomic<int>& left) : rt(rt), left(left) {}
  void OnLoop() noexcept override {
    ranOn = rt.CurrentLoop();
    ++runs;
    left.fetch_sub(1);
  }
  Runtime& rt;
  std::atomic<int>& left;
  std::atomic<int> ranOn{-2};
  std::atomic<int> runs{0};
};

bool waitFor(const std::atomic<int>& left) {
  for (int i = 0; i < 500 && left.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  return left.load() == 0;
}

TEST(RuntimeLoops, OneThreadPerLoopAndConnectionsSpreadOverThem) {
  Runtime rt(3, 1);
  ASSERT_EQ(rt.Loops(), 3u);
  EXPECT_EQ(&rt.io(), &rt.Loop(0));
  EXPECT_EQ(rt.CurrentLoop(), -1);
  // Every round of three calls gives each loop one connection, and the
  // order changes from round to round: the i-th connection's loop does not
  // follow from i (clients that dial in a fixed pattern spread over all).
  std::set<std::vector<std::size_t>> orders;
  std::vector<int> perLoop(3, 0);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::size_t> picked;
    for (int i = 0; i < 3; ++i) picked.push_back(rt.NextLoop());
    for (std::size_t l : picked) ++perLoop[l];
    std::vector<std::size_t> sorted = picked;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2})) << "round " << round;
    orders.insert(picked);
  }
  EXPECT_EQ(perLoop, (std::vector<int>{60, 60, 60}));
  EXPECT_GE(orders.size(), 3u);
  // Every second connection (one gateway's share when two alternate) lands
  // on both loops of two, not on one of them.
  Runtime two(2, 1);
  std::vector<int> evenOnes(2, 0);
  for (int i = 0; i < 200; ++i) {
    const std::size_t l = two.NextLoop();
    if (i % 2 == 0) ++evenOnes[l];
  }
  EXPECT_GT(evenOnes[0], 25);
  EXPECT_GT(evenOnes[1], 25);
  rt.Run();
  for (std::size_t i = 0; i < rt.Loops(); ++i) {
    std::promise<int> where;
    net::post(rt.Loop(i), [&] { where.set_value(rt.CurrentLoop()); });
    EXPECT_EQ(where.get_future().get(), static_cast<int>(i));
  }
}

// What one handler hands to another loop arrives there in one drain,
// however many tasks it is; a hand-over to the handler's own loop runs at
// once, and one from outside the loops still arrives.
TEST(RuntimeLoops, HandOverIsOneDrainPerTargetLoopPerHandler) {
  Runtime rt(3, 1);
  rt.Run();
  constexpr int kTasks = 1000;
  std::atomic<int> left{2 * kTasks};
  std::vector<std::shared_ptr<Probe>> to1, to2;
  for (int i = 0; i < kTasks; ++i) {
    to1.push_back(std::make_shared<Probe>(rt, left));
    to2.push_back(std::make_shared<Probe>(rt, left));
  }
  const std::uint64_t before = rt.HandOvers();
  std::promise<bool> ranHere;
  std::atomic<int> hereLeft{1};
  auto local = std::make_shared<Probe>(rt, hereLeft);
  net::post(rt.Loop(0), [&] {
    for (int i = 0; i < kTasks; ++i) {
      rt.Hand(1, to1[i]);
      rt.Hand(2, to2[i]);
    }
    rt.Hand(0, local);
    ranHere.set_value(local->runs.load() == 1);
  });
  EXPECT_TRUE(ranHere.get_future().get());
  EXPECT_EQ(local->ranOn.load(), 0);
  ASSERT_TRUE(waitFor(left));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(to1[i]->ranOn.load(), 1);
    ASSERT_EQ(to2[i]->ranOn.load(), 2);
    ASSERT_EQ(to1[i]->runs.load(), 1);
  }
  EXPECT_EQ(rt.HandOvers() - before, 2u);

  std::atomic<int> outside{1};
  auto p = std::make_shared<Probe>(rt, outside);
  rt.Hand(2, p);
  ASSERT_TRUE(waitFor(outside));
  EXPECT_EQ(p->ranOn.load(), 2);
}

// Tasks still waiting in an inbox are released by Join, not leaked.
TEST(RuntimeLoops, JoinReleasesWaitingTasks) {
  std::weak_ptr<Probe> weak;
  std::atomic<int> left{1};
  {
    Runtime rt(2, 1);  // never run: the hand-over waits
    auto p = std::make_shared<Probe>(rt, left);
    weak = p;
    rt.Hand(1, std::move(p));
    EXPECT_FALSE(weak.expired());
    rt.Join();
    EXPECT_TRUE(weak.expired());
  }
  EXPECT_EQ(left.load(), 1);
}

}  // namespace
}  // namespace kelb::server
