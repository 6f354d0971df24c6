// The hub over real event loops: receivers on another loop than the
// publisher's are queued by their own loop, in the order the sender
// published, whichever path (broadcast, addressed, off the loops) a message
// took.
#include <algorithm>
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
#include "server/hub/loop_seam_of.hpp"
#include "server/hub/inbox.hpp"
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
  hub.SetLoops(LoopSeamOf(rt));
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

// Many publishers on and off the loops, receivers (clients and
// subscribers) on every loop: each receiver gets every sender's messages,
// each sender's in the order it published them.
TEST(HubOverLoops, EveryReceiverKeepsEachSendersOrderUnderManyPublishers) {
  constexpr int kLoops = 3, kSenders = 6, kEach = 2000;
  Runtime rt(kLoops, 1);
  Hub hub(HubOptions{.queueLength = kSenders * kEach + 64});
  hub.SetLoops(LoopSeamOf(rt));
  std::vector<ClientPtr> senders, receivers;
  for (int i = 0; i < kSenders; ++i) {
    ClientPtr c = hub.NewClient("tcp", "127.0.0.1:1", member());
    c->Loop = i % kLoops;
    ASSERT_TRUE(hub.Add(c));
    senders.push_back(c);
  }
  for (int i = 0; i < 2 * kLoops; ++i) {
    ClientPtr c = hub.NewClient("tcp", "127.0.0.1:2", member());
    c->Loop = i % kLoops;
    ASSERT_TRUE(hub.Add(c));
    receivers.push_back(c);
  }
  std::vector<SubscriberPtr> subs;
  for (int l = 0; l < kLoops; ++l) {
    subs.push_back(hub.Subscribe(kSenders * kEach + 64, SubscriberMask{false, kA}, l));
  }
  rt.Run();

  auto publish = [&](int s, int i) {
    cot::Event ev = cot::New(std::to_string(s) + ":" + std::to_string(i), "a-f-G", "h-g-i-g-o",
                             std::chrono::minutes(5));
    hub.Publish(NewMessage(std::move(ev), senders[s], kA));
  };
  // Even senders publish on their own loop, odd ones from threads of their own.
  std::vector<std::thread> off;
  std::vector<std::future<void>> on;
  for (int s = 0; s < kSenders; ++s) {
    if (s % 2 == 1) {
      off.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) publish(s, i);
      });
      continue;
    }
    auto done = std::make_shared<std::promise<void>>();
    on.push_back(done->get_future());
    // In slices, so that the loops interleave their own publishing with
    // draining what the others hand them.
    auto slice = std::make_shared<std::function<void(int)>>();
    *slice = [&, s, done, slice](int from) {
      for (int i = from; i < std::min(kEach, from + 50); ++i) publish(s, i);
      if (from + 50 >= kEach) {
        done->set_value();
        // Breaks the cycle of the function holding itself.
        net::post(rt.Loop(senders[s]->Loop), [slice] { *slice = nullptr; });
        return;
      }
      net::post(rt.Loop(senders[s]->Loop), [slice, from] { (*slice)(from + 50); });
    };
    net::post(rt.Loop(senders[s]->Loop), [slice] { (*slice)(0); });
  }
  for (auto& t : off) t.join();
  for (auto& f : on) f.wait();

  auto check = [&](const std::vector<MessagePtr>& got, std::size_t expect, const std::string& who) {
    ASSERT_EQ(got.size(), expect) << who;
    std::vector<int> next(kSenders, 0);
    for (const MessagePtr& m : got) {
      const std::string& uid = m->Event.UID;
      const int s = std::stoi(uid.substr(0, uid.find(':')));
      const int i = std::stoi(uid.substr(uid.find(':') + 1));
      ASSERT_EQ(i, next[s]) << who << " sender " << s;
      ++next[s];
    }
  };
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    std::vector<MessagePtr> got;
    ASSERT_TRUE(waitUntil([&] {
      receivers[r]->Out().Drain(got, kSenders * kEach);
      return got.size() >= static_cast<std::size_t>(kSenders * kEach);
    }));
    check(got, kSenders * kEach, "client " + std::to_string(r));
  }
  for (std::size_t l = 0; l < subs.size(); ++l) {
    std::vector<MessagePtr> got;
    ASSERT_TRUE(waitUntil([&] {
      subs[l]->C.Drain(got, kSenders * kEach);
      return got.size() >= static_cast<std::size_t>(kSenders * kEach);
    }));
    check(got, kSenders * kEach, "subscriber " + std::to_string(l));
    EXPECT_EQ(subs[l]->drops.load(), 0u);
  }
  rt.Join();
}

// What a loop finds in its inbox is queued before what the loop itself
// publishes afterwards, even when its drain has not had its turn yet.
TEST(HubOverLoops, ALoopQueuesItsInboxBeforeItsOwnDeliveries) {
  Runtime rt(2, 1);
  Hub hub;
  hub.SetLoops(LoopSeamOf(rt));
  ClientPtr sender = hub.NewClient("tcp", "127.0.0.1:1", member());
  sender->Loop = 1;
  ClientPtr far = hub.NewClient("tcp", "127.0.0.1:2", member());
  far->Loop = 1;
  ASSERT_TRUE(hub.Add(sender));
  ASSERT_TRUE(hub.Add(far));
  SubscriberPtr sub = hub.Subscribe(64, SubscriberMask{false, kA}, 1);
  rt.Run();
  auto publish = [&](int i) {
    hub.Publish(NewMessage(cot::New("m" + std::to_string(i), "a-f-G", "h-g-i-g-o", std::chrono::minutes(5)),
                           sender, kA));
  };
  // Loop 1 is held while the first messages go to its inbox from here; the
  // drain they ask for queues up behind the holder, which then publishes
  // the rest on loop 1 itself.
  std::promise<void> offDone, onDone;
  net::post(rt.Loop(1), [&] {
    offDone.get_future().wait();
    for (int i = 10; i < 20; ++i) publish(i);
    onDone.set_value();
  });
  for (int i = 0; i < 10; ++i) publish(i);
  offDone.set_value();
  onDone.get_future().wait();
  for (auto* q : {&far->Out(), &sub->C}) {
    std::vector<MessagePtr> got;
    ASSERT_TRUE(waitUntil([&] {
      q->Drain(got, 20);
      return got.size() >= 20;
    }));
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i]->Event.UID, "m" + std::to_string(i));
  }
  rt.Join();
}

// Subscribers sharing a loop and a mask are handed their messages together:
// each still gets exactly what its own mask (or filter) takes, whether it
// shares its group, is alone in it, lives on the publisher's loop or on
// none, and a group goes on without the member that left it.
TEST(HubOverLoops, EverySubscriberGetsWhatItsMaskTakesWhateverItsGroup) {
  const GroupMask kB{2}, kAB{3};
  Runtime rt(2, 1);
  Hub hub;
  hub.SetLoops(LoopSeamOf(rt));
  ClientPtr sender = hub.NewClient("tcp", "127.0.0.1:1", member());
  sender->Loop = 0;
  ASSERT_TRUE(hub.Add(sender));
  struct Case {
    const char* name;
    SubscriberMask mask;
    int loop;
    const char* takes;  // of the messages A, B and everyone ("*"), in that order
  };
  const std::vector<Case> cases{
      {"all on 1", {true, {}}, 1, "AB*"},
      {"all on 1 too", {true, {}}, 1, "AB*"},
      {"A on 1", {false, kA}, 1, "A*"},
      {"A on 1 too", {false, kA}, 1, "A*"},
      {"B on 1", {false, kB}, 1, "B*"},
      {"A or B on 1", {false, kAB}, 1, "AB*"},
      {"A on the publisher's", {false, kA}, 0, "A*"},
      {"B off the loops", {false, kB}, -1, "B*"},
      {"leaves", {true, {}}, 1, ""},
  };
  std::vector<SubscriberPtr> subs;
  for (const Case& c : cases) subs.push_back(hub.Subscribe(64, c.mask, c.loop));
  SubscriberPtr filtered = hub.Subscribe(64, [](const Message& m) { return m.Event.UID.starts_with("B"); });
  hub.Unsubscribe(subs.back());
  rt.Run();

  // Published from loop 0 (the sender's) and from off the loops, in turns.
  const std::vector<std::pair<std::string, GroupMask>> sent{{"A1", kA}, {"B1", kB}, {"*1", {}},
                                                            {"A2", kA}, {"B2", kB}, {"*2", {}}};
  std::promise<void> done;
  net::post(rt.Loop(0), [&] {
    for (std::size_t i = 0; i < sent.size(); i += 2) {
      MessagePtr m = NewMessage(cot::New(sent[i].first, "a-f-G", "h-g-i-g-o", std::chrono::minutes(5)),
                                sender, sent[i].second);
      m->Everyone = sent[i].first[0] == '*';
      hub.Publish(m);
    }
    done.set_value();
  });
  done.get_future().wait();
  for (std::size_t i = 1; i < sent.size(); i += 2) {
    MessagePtr m = NewMessage(cot::New(sent[i].first, "a-f-G", "h-g-i-g-o", std::chrono::minutes(5)), sender,
                              sent[i].second);
    m->Everyone = sent[i].first[0] == '*';
    hub.Publish(m);
  }
  auto expected = [&](std::string_view takes) {
    std::vector<std::string> want;
    for (const auto& [uid, g] : sent) {
      if (takes.find(uid[0]) != std::string_view::npos) want.push_back(uid);
    }
    std::sort(want.begin(), want.end());
    return want;
  };
  // Last, to everyone: whoever has it has everything published before.
  MessagePtr end = NewMessage(cot::New("end", "a-f-G", "h-g-i-g-o", std::chrono::minutes(5)), sender, {});
  end->Everyone = true;
  hub.Publish(end);
  auto received = [](RefQueue<Message>& q) {
    std::vector<MessagePtr> got;
    EXPECT_TRUE(waitUntil([&] {
      q.Drain(got, 64);
      return !got.empty() && got.back()->Event.UID == "end";
    }));
    std::vector<std::string> uids;
    for (const MessagePtr& m : got) {
      if (m->Event.UID != "end") uids.push_back(m->Event.UID);
    }
    std::sort(uids.begin(), uids.end());
    return uids;
  };
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    EXPECT_EQ(received(subs[i]->C), expected(cases[i].takes)) << cases[i].name;
  }
  EXPECT_EQ(subs.back()->C.Size(), 0u);
  // A filter is asked on the publishing thread: its messages are there.
  std::vector<MessagePtr> got;
  filtered->C.Drain(got, 64);
  ASSERT_EQ(got.size(), 2u);
  // The loop published B2 before this thread published B1.
  EXPECT_EQ(got[0]->Event.UID, "B2");
  EXPECT_EQ(got[1]->Event.UID, "B1");
  rt.Join();
}

// Holds the loop inside the drain at the first message it queues for the
// subscriber, until the test lets it go.
struct HoldingSink final : QueueSink {
  void Wake() noexcept override {
    if (woken.exchange(true)) return;
    entered.set_value();
    release.get_future().wait_for(20s);
  }
  std::atomic<bool> woken{false};
  std::promise<void> entered, release;
};

// A message handed over while the loop is busy queueing the previous batch
// asks for no drain of its own (one is asked already) and still arrives,
// without any later publish; after the loop found its inbox empty again
// the next publisher asks anew. Both with and without looks back.
TEST(HubOverLoops, AMessageHandedOverDuringADrainArrivesWithoutAnotherPublish) {
  for (const bool looksBack : {true, false}) {
    SCOPED_TRACE(looksBack ? "looks back" : "no looks back");
    Runtime rt(2, 1);
    Hub hub;
    LoopSeam seam{[&rt] { return rt.CurrentLoop(); },
                  [&rt](std::size_t l, std::function<void()> fn) { rt.Post(l, std::move(fn)); }};
    if (looksBack)
      seam.later = [&rt](std::size_t l, std::function<void()> fn) { rt.Defer(l, std::move(fn)); };
    hub.SetLoops(std::move(seam));
    ClientPtr sender = hub.NewClient("tcp", "127.0.0.1:1", member());
    ASSERT_TRUE(hub.Add(sender));
    SubscriberPtr sub = hub.Subscribe(64, SubscriberMask{false, kA}, 1);
    auto sink = std::make_shared<HoldingSink>();
    sub->C.SetSink(sink);
    rt.Run();
    auto publish = [&](int i) {
      hub.Publish(NewMessage(cot::New("m" + std::to_string(i), "a-f-G", "h-g-i-g-o", std::chrono::minutes(5)),
                             sender, kA));
    };
    publish(0);
    ASSERT_EQ(sink->entered.get_future().wait_for(20s), std::future_status::ready);
    // Loop 1 is inside its drain now.
    const std::uint64_t asked = rt.HandOvers();
    publish(1);
    sink->release.set_value();
    ASSERT_TRUE(waitUntil([&] { return sub->C.Size() == 2; })) << sub->C.Size();
    if (looksBack) EXPECT_EQ(rt.HandOvers(), asked);
    // Once the loop is idle, a new message is delivered too.
    std::vector<MessagePtr> got;
    sub->C.Drain(got, 64);
    publish(2);
    ASSERT_TRUE(waitUntil([&] {
      sub->C.Drain(got, 64);
      return got.size() == 3;
    }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i]->Event.UID, "m" + std::to_string(i));
    rt.Join();
  }
}

// A stopped runtime drains nothing any more: what is handed to its loops
// waits up to a bound, beyond which each receiver counts a drop, and the
// hub's end releases every message and receiver it still held.
TEST(HubOverLoops, AnInboxNobodyDrainsStaysBoundedAndIsFreedAtTheEnd) {
  Runtime rt(2, 1);
  rt.Run();
  rt.Join();
  auto hub = std::make_unique<Hub>();
  hub->SetLoops(LoopSeamOf(rt));
  constexpr int kClients = 128;
  std::vector<ClientPtr> clients;
  for (int i = 0; i < kClients; ++i) {
    ClientPtr c = hub->NewClient("tcp", "127.0.0.1:2", member());
    c->Loop = 1;
    ASSERT_TRUE(hub->Add(c));
    clients.push_back(c);
  }
  SubscriberPtr sub = hub->Subscribe(16, SubscriberMask{true, {}}, 1);
  ClientPtr sender = hub->NewClient("tcp", "127.0.0.1:1", member());
  ASSERT_TRUE(hub->Add(sender));
  constexpr std::size_t kFit = LoopInboxes::kMaxWaiting / (kClients + 1);
  constexpr std::size_t kMessages = kFit + 100;
  MessagePtr probe;
  for (std::size_t i = 0; i < kMessages; ++i) {
    MessagePtr m = NewMessage(cot::New("m" + std::to_string(i % 50), "a-f-G", "h-g-i-g-o",
                                       std::chrono::minutes(5)),
                              sender, kA);
    m->NoReplay = true;
    if (i == 0) probe = m;
    hub->Publish(m);
  }
  EXPECT_EQ(hub->Delivered.load(), 0u);
  // Each receiver of a message beyond the bound counted it as a drop.
  for (const ClientPtr& c : clients) {
    EXPECT_EQ(c->drops.load(), kMessages - kFit);
    EXPECT_EQ(c->Out().Size(), 0u);
  }
  // Its own adds are smaller and squeeze into the rest of the room for a while.
  EXPECT_GE(sub->drops.load(), kMessages - kFit - 64);
  EXPECT_GT(probe->RefCount(), 1u);
  hub.reset();
  EXPECT_EQ(probe->RefCount(), 1u);
  for (const ClientPtr& c : clients) EXPECT_EQ(c.use_count(), 1);
  EXPECT_EQ(sub.use_count(), 1);
}

// A burst grows a loop's inbox to megabytes of receiver lists; once it is
// queued and the sweep comes, both the publishers' lists and the loop's batch
// give that room back, and the inbox works as before.
TEST(HubOverLoops, TheSweepGivesBackTheRoomABurstGrewInAnInbox) {
  // With a seam that can look again after the loop's other handlers, and
  // with one that ends every drain at once (its lists swap on the way).
  for (const bool later : {true, false}) {
    SCOPED_TRACE(later ? "drains look again" : "drains end at once");
    Runtime rt(2, 1);
    Hub hub;
    LoopSeam seam = LoopSeamOf(rt);
    if (!later) seam.later = nullptr;
    hub.SetLoops(std::move(seam));
    constexpr int kClients = 128;
    std::vector<ClientPtr> clients;
    for (int i = 0; i < kClients; ++i) {
      ClientPtr c = hub.NewClient("tcp", "127.0.0.1:2", member());
      c->Loop = 1;
      ASSERT_TRUE(hub.Add(c));
      clients.push_back(c);
    }
    ClientPtr sender = hub.NewClient("tcp", "127.0.0.1:1", member());
    ASSERT_TRUE(hub.Add(sender));
    rt.Run();
    auto publish = [&](int i) {
      MessagePtr m = NewMessage(
          cot::New("m" + std::to_string(i), "a-f-G", "h-g-i-g-o", std::chrono::minutes(5)), sender, kA);
      m->NoReplay = true;
      hub.Publish(m);
    };
    // Loop 1 is held while the burst goes to its inbox, then queues it in one
    // batch.
    constexpr int kBurst = 1000;
    std::promise<void> burstIn;
    net::post(rt.Loop(1), [f = burstIn.get_future().share()] { f.wait(); });
    for (int i = 0; i < kBurst; ++i) publish(i);
    const std::size_t grown = hub.InboxHeld(1);
    EXPECT_GE(grown, std::size_t{kBurst} * kClients * sizeof(void*));
    burstIn.set_value();
    auto drained = [&](std::size_t n) {
      return waitUntil([&] {
        for (const ClientPtr& c : clients) {
          if (c->Out().Size() < n) return false;
        }
        return true;
      });
    };
    ASSERT_TRUE(drained(kBurst));
    std::vector<MessagePtr> got;
    for (const ClientPtr& c : clients) {
      got.clear();
      c->Out().Drain(got, kBurst);
      ASSERT_EQ(got.size(), std::size_t{kBurst});
    }
    // The batch swapped in holds the burst's room until the sweep.
    EXPECT_GE(hub.InboxHeld(1), std::size_t{kBurst} * kClients * sizeof(void*));
    hub.Sweep();
    EXPECT_TRUE(waitUntil([&] { return hub.InboxHeld(1) <= 256 * 1024; }))
        << hub.InboxHeld(1) << " of " << grown;
    // And delivers as before.
    publish(kBurst);
    ASSERT_TRUE(drained(1));
    for (const ClientPtr& c : clients) {
      got.clear();
      c->Out().Drain(got, 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]->Event.UID, "m" + std::to_string(kBurst));
    }
    rt.Join();
  }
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
