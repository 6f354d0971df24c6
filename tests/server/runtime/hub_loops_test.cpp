// The hub over real event loops: receivers on another loop than the
// publisher's are queued by their own loop, in the order the sender
// published, whichever path (broadcast, addressed, off the loops) a message
// took.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cot/event.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

const GroupMask kA{1};

IdentityPtr member() {
  auto id = std::make_shared<Identity>();
  id->Name = "u";
  id->Via = "password";
  id->In = kA;
  id->Out = kA;
  return id;
}

// Records the loop of every thread that queued something for its client.
struct LoopRecorder final : QueueSink {
  explicit LoopRecorder(Runtime& rt) : rt(rt) {}
  void Wake() noexcept override {
    std::lock_guard lk(mu);
    loops.push_back(rt.CurrentLoop());
  }
  Runtime& rt;
  std::mutex mu;
  std::vector<int> loops;
};

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(HubOverLoops, ReceiversOfOtherLoopsAreQueuedThereInSendersOrder) {
  Runtime rt(2, 1);
  Hub hub;
  hub.SetLoops(LoopSeam{[&rt] { return rt.CurrentLoop(); },
                        [&rt](std::size_t l, std::function<void()> fn) { rt.Post(l, std::move(fn)); }});
  auto add = [&](std::string uid, int loop) {
    ClientPtr c = hub.NewClient("tcp", "127.0.0.1:1", member());
    c->Loop = loop;
    EXPECT_TRUE(hub.Add(c));
    cot::Event ev = cot::New(uid, "a-f-G-U-C", "m-g", std::chrono::minutes(5));
    ev.Detail().AddNew("contact", "callsign", uid, "endpoint", "*:-1:stcp");
    hub.Identify(c, NewMessage(std::move(ev), c, kA));
    return c;
  };
  ClientPtr sender = add("S", 0), near = add("N", 0), far = add("F", 1), none = add("X", -1);
  auto recorder = std::make_shared<LoopRecorder>(rt);
  far->Out().SetSink(recorder);
  rt.Run();

  // The sender's messages: broadcasts, some addressed to F, the last ones
  // published off the loops after those published on loop 0.
  constexpr int kOnLoop = 3000, kOff = 200;
  auto publish = [&](int i) {
    cot::Event ev = cot::New("item-" + std::to_string(i), "a-f-G", "h-g-i-g-o", std::chrono::minutes(5));
    if (i % 7 == 0) {
      const std::vector<cot::Dest> to{cot::Dest{.UID = "F"}};
      ev.SetDests(to);
    }
    hub.Publish(NewMessage(std::move(ev), sender, kA));
  };
  std::promise<void> published;
  net::post(rt.Loop(0), [&] {
    for (int i = 0; i < kOnLoop; ++i) publish(i);
    published.set_value();
  });
  published.get_future().wait();
  for (int i = kOnLoop; i < kOnLoop + kOff; ++i) publish(i);

  constexpr int kAll = kOnLoop + kOff;
  std::vector<MessagePtr> got;
  ASSERT_TRUE(waitUntil([&] {
    far->Out().Drain(got, kAll);
    return got.size() >= static_cast<std::size_t>(kAll);
  }));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kAll));
  for (int i = 0; i < kAll; ++i) ASSERT_EQ(got[i]->Event.UID, "item-" + std::to_string(i)) << i;
  {
    std::lock_guard lk(recorder->mu);
    ASSERT_FALSE(recorder->loops.empty());
    for (int l : recorder->loops) EXPECT_EQ(l, 1);
  }
  // Broadcasts only (addressed ones went to F alone), in order, on both the
  // publisher's own loop and off the loops.
  for (const ClientPtr& c : {near, none}) {
    std::vector<MessagePtr> all;
    ASSERT_TRUE(waitUntil([&] {
      c->Out().Drain(all, kAll);
      return all.size() >= static_cast<std::size_t>(kAll - (kAll + 6) / 7);
    }));
    int next = 0;
    for (const MessagePtr& m : all) {
      while (next % 7 == 0) ++next;
      ASSERT_EQ(m->Event.UID, "item-" + std::to_string(next));
      ++next;
    }
  }
  EXPECT_TRUE(waitUntil([&] {
    return hub.Delivered.load() == static_cast<std::uint64_t>(kAll + 2 * (kAll - (kAll + 6) / 7));
  })) << hub.Delivered.load();
  rt.Join();
}

// Post runs at once on its own loop and, from anywhere else, after
// everything handed to that loop before it.
TEST(HubOverLoops, PostKeepsTheOrderOfEveryThread) {
  Runtime rt(2, 1);
  rt.Run();
  std::vector<int> seen;  // only loop 1 writes it
  std::atomic<int> left{2001};
  std::promise<void> fromLoop;
  net::post(rt.Loop(0), [&] {
    for (int i = 0; i < 1000; ++i) {
      rt.Post(1, [&, i] {
        seen.push_back(i);
        left.fetch_sub(1);
      });
    }
    bool inline_ = false;
    rt.Post(0, [&] { inline_ = true; });
    EXPECT_TRUE(inline_);
    fromLoop.set_value();
  });
  fromLoop.get_future().wait();
  for (int i = 1000; i < 2001; ++i) {
    rt.Post(1, [&, i] {
      seen.push_back(i);
      left.fetch_sub(1);
    });
  }
  ASSERT_TRUE(waitUntil([&] { return left.load() == 0; }));
  std::promise<std::vector<int>> copy;
  net::post(rt.Loop(1), [&] { copy.set_value(seen); });
  std::vector<int> order = copy.get_future().get();
  ASSERT_EQ(order.size(), 2001u);
  for (int i = 0; i < 2001; ++i) ASSERT_EQ(order[i], i);
  rt.Join();
}

}  // namespace
}  // namespace kelb::server
