// The last-known cache, replay to late joiners, and the client views.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "hub_fixture.hpp"

namespace kelb::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> uids(const std::vector<MessagePtr>& ms) {
  std::vector<std::string> out;
  for (const MessagePtr& m : ms) out.push_back(m->Event.UID);
  return out;
}

TEST(Cache, WhatIsCached) {
  struct Case {
    const char* type;
    bool cached;
  };
  const Case cases[] = {{"a-f-G-U-C", true}, {"b-m-p-s-m", true}, {"u-d-f", true},  {"b-a-o-tbl", true},
                        {"b-t-f", false},    {"t-x-c-t", false},  {"y-c-r", false}, {"b-f-t-r", false},
                        {"t-s", false},      {"b-t-f-d", false}};
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  for (const Case& c : cases) {
    f.hub.Publish(From(a, Item(std::string("uid-") + c.type, c.type)));
    EXPECT_EQ(f.hub.CachedEvent(std::string("uid-") + c.type) != nullptr, c.cached) << c.type;
  }
  MessagePtr m = From(a, Item("no-replay", "a-h-G"));
  m->NoReplay = true;
  f.hub.Publish(m);
  EXPECT_EQ(f.hub.CachedEvent("no-replay"), nullptr);

  cot::Event old = Item("stale", "a-h-G");
  old.Stale = cot::Now() - 1s;
  f.hub.Publish(From(a, old));
  EXPECT_EQ(f.hub.CachedEvent("stale"), nullptr);

  f.hub.Publish(From(a, Item("short", "a-h-G", 1ms)));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.hub.CachedEvent("short"), nullptr);  // met stale: reported absent and deleted
}

TEST(Cache, LimitEvictsStaleFirstAndNeverOnReplace) {
  Fixture f(HubOptions{.cacheLimit = 3});
  ClientPtr a = f.Join("a", kA, kA);
  f.hub.Publish(From(a, Item("one", "a-h-G")));
  f.hub.Publish(From(a, Item("two", "a-h-G", 2ms)));
  f.hub.Publish(From(a, Item("three", "a-h-G")));
  std::this_thread::sleep_for(5ms);
  f.hub.Publish(From(a, Item("four", "a-h-G")));
  EXPECT_THAT(uids(f.hub.Cached()), ElementsAre("one", "three", "four"));
  f.hub.Publish(From(a, Item("one", "a-n-G")));
  EXPECT_EQ(f.hub.Cached().size(), 3u);
  f.hub.Publish(From(a, Item("five", "a-h-G")));
  EXPECT_EQ(f.hub.Cached().size(), 3u);
  EXPECT_NE(f.hub.CachedEvent("five"), nullptr);
}

// A full cache makes room by the entry replaced longest ago, whichever shard
// holds it, and counts what it dropped.
TEST(Cache, FullCacheDropsTheOneReplacedLongestAgo) {
  Fixture f(HubOptions{.cacheLimit = 4});
  ClientPtr a = f.Join("a", kA, kA);
  for (const char* uid : {"one", "two", "three", "four"}) f.hub.Publish(From(a, Item(uid, "a-h-G")));
  f.hub.Publish(From(a, Item("one", "a-n-G")));
  f.hub.Publish(From(a, Item("five", "a-h-G")));
  f.hub.Publish(From(a, Item("six", "a-h-G")));
  EXPECT_THAT(uids(f.hub.Cached()), ElementsAre("four", "one", "five", "six"));
  EXPECT_EQ(f.hub.CacheEvicted.load(), 2u);
  EXPECT_EQ(f.hub.CachedCount(), 4u);
}

TEST(Replay, LateJoinerGetsCachedPositionsFirst) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr b = f.Join("b", kB, kB);
  f.hub.Publish(From(a, Item("marker-1", "a-h-G")));
  f.hub.Publish(From(a, SA("uid-a", "A")));
  f.hub.Publish(From(b, SA("uid-b", "B")));
  f.hub.Publish(From(a, Item("marker-2", "b-m-p-s-m")));
  f.hub.Publish(From(a, SA("uid-a2", "A2")));

  struct Case {
    const char* mode;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all", 100, {"uid-a", "uid-a2", "marker-1", "marker-2"}},
      {"", -1, {"uid-a", "uid-a2", "marker-1", "marker-2"}},
      {"sa", 100, {"uid-a", "uid-a2"}},
      {"all", 2, {"uid-a", "uid-a2"}},
      {"all", 3, {"uid-a", "uid-a2", "marker-1"}},
      {"none", 100, {}},
      {"all", 0, {}},
  };
  for (const Case& c : cases) {
    ClientPtr late = f.Add("late", MakeIdentity("late", kA, kA));
    EXPECT_EQ(f.hub.Replay(late, c.mode, c.limit), static_cast<std::int64_t>(c.want.size()));
    EXPECT_EQ(uids(Drain(late)), c.want) << c.mode << " " << c.limit;
    f.hub.Remove(late);
  }
  // A client is never replayed its own events.
  EXPECT_THAT(uids(Drain(a)), IsEmpty());
  EXPECT_EQ(f.hub.Replay(a, "all", -1), 0);
}

// Admission adds a client, then replays the cache to it; whatever is
// published in between reaches it live and must not come again from the
// replay, while what was cached before still does, exactly once.
TEST(Replay, EventBetweenAddAndReplayArrivesOnce) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  f.hub.Publish(From(a, SA("uid-a", "A")));
  f.hub.Publish(From(a, Item("before", "a-h-G")));

  ClientPtr late = f.Add("late", MakeIdentity("late", kA, kA));
  f.hub.Publish(From(a, Item("between", "a-h-G")));
  f.hub.Publish(From(a, SA("uid-a", "A")));  // replaces the cached report
  EXPECT_EQ(f.hub.Replay(late, "all", -1), 1);
  EXPECT_EQ(uids(Drain(late)), (std::vector<std::string>{"between", "uid-a", "before"}));

  // A client replayed without having entered the broadcast set gets all.
  ClientPtr outside = f.hub.NewClient("tls", "192.0.2.9:1", MakeIdentity("outside", kA, kA));
  EXPECT_EQ(f.hub.Replay(outside, "all", -1), 3);
}

// Clients admitted while publishers keep changing the cached picture: each
// gets each message at most once, and ends up holding every publisher's
// newest report, live or replayed.
TEST(Replay, AdmissionUnderLoadNeitherRepeatsNorLoses) {
  // Queues long enough that a publisher scheduled ahead of the others can
  // never fill a late client's queue before the slowest has reached it.
  Fixture f(HubOptions{.queueLength = 1 << 20});
  constexpr int kPublishers = 3;
  std::vector<ClientPtr> pubs;
  for (int p = 0; p < kPublishers; ++p) pubs.push_back(f.Join("p" + std::to_string(p), kA, kA));
  std::atomic<bool> stop{false};
  std::atomic<int> rounds[kPublishers] = {};
  std::vector<std::thread> ts;
  for (int p = 0; p < kPublishers; ++p) {
    ts.emplace_back([&, p] {
      while (!stop.load()) {
        f.hub.Publish(From(pubs[p], SA("uid-p" + std::to_string(p), "P")));
        rounds[p].fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ClientPtr c = f.hub.NewClient("tls", "192.0.2.8:1", MakeIdentity("late", kA, kA));
    ASSERT_TRUE(f.hub.Add(c));
    f.hub.Replay(c, "all", -1);
    // A publish under way during the replay may still be queueing: it is
    // over once its publisher has finished the next one.
    for (auto& r : rounds) {
      const int seen = r.load();
      while (r.load() < seen + 2) std::this_thread::yield();
    }
    std::vector<MessagePtr> got = Drain(c);
    std::set<const Message*> distinct;
    std::set<std::string> from;
    for (const MessagePtr& m : got) {
      distinct.insert(m.get());
      from.insert(m->Event.UID);
    }
    EXPECT_EQ(c->drops.load(), 0u);
    EXPECT_EQ(distinct.size(), got.size()) << "a message was queued twice";
    EXPECT_EQ(from.size(), static_cast<std::size_t>(kPublishers));
    f.hub.Remove(c);
  }
  stop = true;
  for (auto& t : ts) t.join();
}

// Replay withholds what live delivery would withhold.
TEST(Replay, AppliesVBMAndFederationPolicy) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr fed = f.Add("fed", MakeIdentity("fed", kA, kA), "federation");
  f.hub.Publish(From(a, SA("uid-a", "A")));
  f.hub.Publish(From(fed, Item("remote-marker", "a-h-G")));

  VBMConfig v;
  v.vbmEnabled = v.saDisabled = true;
  f.hub.SetVBM(v);
  f.hub.FedHubAllows = [](const Message&, const Client& to) { return to.Kind != "peer"; };

  ClientPtr late = f.Add("late", MakeIdentity("late", kA, kA));
  EXPECT_EQ(f.hub.Replay(late, "all", -1), 1);
  EXPECT_THAT(uids(Drain(late)), ElementsAre("remote-marker"));

  ClientPtr peer = f.Add("peer", MakeIdentity("peer", kA, kA), "peer");
  EXPECT_EQ(f.hub.Replay(peer, "all", -1), 1);  // relays still get VBM-blocked reports
  EXPECT_THAT(uids(Drain(peer)), ElementsAre("uid-a"));
}

TEST(Views, ViewAndContacts) {
  Fixture f;
  f.hub.GroupNames = [](const GroupMask& m) {
    std::vector<std::string> out;
    if (m.Has(0)) out.push_back("A");
    if (m.Has(1)) out.push_back("B");
    return out;
  };
  ClientPtr a = f.Join("a", kA, kAB);
  ClientPtr none = f.Add("none", nullptr);
  ClientPtr fed = f.Add("fed", MakeIdentity("fed", kA, kA), "federation");
  f.hub.AddRemote(fed, "r1", "ROMEO");
  f.hub.AddRemote(fed, "r2", "SIERRA");
  cot::Event r2 = SA("r2", "SIERRA");
  r2.Point.Lat = 12.5;
  r2.Detail().AddNew("__group", "name", "Cyan", "role", "HQ");
  f.hub.Publish(From(fed, r2));

  ClientView v = f.hub.View(a);
  EXPECT_EQ(v.User, "user-a");
  EXPECT_THAT(v.Groups, ElementsAre("A", "B"));
  EXPECT_EQ(v.Protocol, "xml");
  EXPECT_EQ(v.LastSeen, v.Connected);
  EXPECT_EQ(v.Info.UID, "uid-a");
  const std::string json = boost::json::serialize(ClientViewJSON(v));
  EXPECT_EQ(json.find("\"contacts\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"name\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"info\":{\"uid\":\"uid-a\",\"callsign\":\"A\""), std::string::npos) << json;

  EXPECT_EQ(f.hub.View(none).User, "");
  a->SetProto(true);
  a->touch();
  EXPECT_EQ(f.hub.View(a).Protocol, "protobuf");
  EXPECT_GE(f.hub.View(a).LastSeen, v.Connected);
  EXPECT_EQ(f.hub.View(fed).Contacts, 2);
  EXPECT_NE(boost::json::serialize(ClientViewJSON(f.hub.View(fed))).find("\"contacts\":2"),
            std::string::npos);

  std::vector<ClientInfo> cs = f.hub.Contacts();
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].UID, "uid-a");
  std::sort(cs.begin() + 1, cs.end(), [](const ClientInfo& x, const ClientInfo& y) { return x.UID < y.UID; });
  EXPECT_EQ(cs[1].UID, "r1");
  EXPECT_EQ(cs[1].Callsign, "ROMEO");
  EXPECT_EQ(cs[1].Type, "");
  EXPECT_EQ(cs[2].Type, "a-f-G-U-C");
  EXPECT_EQ(cs[2].Lat, 12.5);
  EXPECT_EQ(cs[2].Team, "Cyan");
  EXPECT_EQ(cs[2].Platform, "ATAK-CIV");
}

}  // namespace
}  // namespace kelb::server
