// The hub's deferred screening: a message that waits holds back the later
// messages of its source, which keep their order; a source cannot queue
// without bound behind a message that waits.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "server/hub/hub_fixture.hpp"

namespace kelb::server {
namespace {

using testing::Drain;
using testing::From;
using testing::kA;

TEST(Screening, LaterKeepsOrderAndIsBounded) {
  testing::Fixture fx;
  std::vector<std::pair<MessagePtr, std::function<void(bool)>>> waiting;
  fx.hub.SetScreener({[](const MessagePtr& m) {
                        if (m->Event.UID.starts_with("drop")) return Screening::Drop;
                        return m->Event.UID.starts_with("slow") ? Screening::Later : Screening::Pass;
                      },
                      [&](const MessagePtr& m, std::function<void(bool)> done) {
                        waiting.emplace_back(m, std::move(done));
                      }});
  ClientPtr a = fx.Join("a", kA, kA), b = fx.Join("b", kA, kA), w = fx.Join("w", kA, kA);
  fx.DrainAll();
  fx.hub.Publish(From(a, testing::Item("slow-1", "a-f-G")));
  fx.hub.Publish(From(a, testing::Item("fast-1", "a-f-G")));
  fx.hub.Publish(From(a, testing::Item("drop-1", "a-f-G")));
  fx.hub.Publish(From(a, testing::Item("slow-2", "a-f-G")));
  fx.hub.Publish(From(a, testing::Item("fast-2", "a-f-G")));
  fx.hub.Publish(From(b, testing::Item("other", "a-f-G")));  // another source is not held
  auto uids = [&] {
    std::vector<std::string> out;
    for (auto& m : Drain(w)) out.push_back(m->Event.UID);
    return out;
  };
  EXPECT_EQ(uids(), std::vector<std::string>{"other"});
  ASSERT_EQ(waiting.size(), 1u);
  waiting[0].second(true);
  EXPECT_EQ(uids(), (std::vector<std::string>{"slow-1", "fast-1"}));
  ASSERT_EQ(waiting.size(), 2u);
  waiting[1].second(false);  // slow-2 dropped; fast-2 follows
  EXPECT_EQ(uids(), std::vector<std::string>{"fast-2"});
  fx.hub.Publish(From(a, testing::Item("fast-3", "a-f-G")));
  EXPECT_EQ(uids(), std::vector<std::string>{"fast-3"});  // nothing waits any more

  fx.hub.Publish(From(a, testing::Item("slow-3", "a-f-G")));
  for (std::size_t i = 0; i < Hub::kMaxHeld + 3; ++i) fx.hub.Publish(From(a, testing::Item("fast", "a-f-G")));
  EXPECT_EQ(fx.hub.HeldDropped.load(), 3u);
  waiting.back().second(true);
  EXPECT_EQ(uids().size(), Hub::kMaxHeld + 1);
}

}  // namespace
}  // namespace kelb::server
