// Several publisher threads, many clients, writers draining concurrently,
// clients coming and going and settings changing meanwhile: nothing is lost,
// nothing is delivered twice, nothing reaches the wrong groups. Run under
// ThreadSanitizer (-DKELB_TSAN=ON) this is the hub's race check.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace kelb::server {
namespace {

using namespace testing;

TEST(Concurrency, PublishersWritersAndChurn) {
  constexpr int kPublishers = 4;
  constexpr int kReceivers = 48;
  constexpr int kEach = 1500;
  Hub hub(HubOptions{.queueLength = 1 << 16,
                     .maxClients = 5000,
                     .cacheLimit = 1000,
                     .emergencyLimit = 4,
                     .contactLimit = 8});

  std::vector<ClientPtr> pubs, recv;
  for (int p = 0; p < kPublishers; ++p) {
    const GroupMask g = p % 2 ? kA : kB;
    ClientPtr c = hub.NewClient("tls", "192.0.2.1:1", MakeIdentity("pub" + std::to_string(p), g, g));
    ASSERT_TRUE(hub.Add(c));
    pubs.push_back(c);
  }
  const GroupMask masks[] = {kA, kB, kAB};
  for (int r = 0; r < kReceivers; ++r) {
    const GroupMask& g = masks[r % 3];
    ClientPtr c = hub.NewClient(r % 7 == 0 ? "federation" : "tls", "192.0.2.2:1",
                                MakeIdentity("recv" + std::to_string(r), g, g));
    ASSERT_TRUE(hub.Add(c));
    c->SetProto(r % 2 == 0);
    recv.push_back(c);
    hub.Identify(c, From(c, SA("uid-r" + std::to_string(r), "R" + std::to_string(r))));
  }

  std::atomic<int> publishing{kPublishers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      const ClientPtr& me = pubs[p];
      for (int i = 0; i < kEach; ++i) {
        MessagePtr m = From(me, SA("uid-p" + std::to_string(p), "P" + std::to_string(p)));
        hub.Identify(me, m);
        if (hub.allowRead(*me, *m)) hub.Publish(m);
        if (i % 100 == 0) {
          // A chat to one receiver's callsign, and a marker that others may
          // try to delete.
          hub.Publish(From(me, Addressed("chat-" + std::to_string(p), "b-t-f",
                                         {{"", "R" + std::to_string(i % kReceivers), "", ""}})));
          hub.Publish(From(me, cot::DeleteFor("uid-p" + std::to_string((p + 1) % kPublishers))));
        }
      }
      --publishing;
    });
  }

  // Writers: count, per receiver, the reports of each publisher; encode like
  // a stream writer does.
  std::vector<std::map<std::string, int>> counts(kReceivers);
  std::atomic<bool> writersDone{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::vector<MessagePtr> batch;
      bool last = false;
      while (!last) {
        last = writersDone.load();
        for (int r = w; r < kReceivers; r += 2) {
          batch.clear();
          while (recv[r]->Out().Drain(batch, 64) > 0) {
          }
          for (const MessagePtr& m : batch) {
            const std::string_view bytes = recv[r]->UseProto() ? m->StreamFrame() : m->XML();
            recv[r]->Sent();
            hub.Bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
            if (m->Event.IsSA()) ++counts[r][m->Event.UID];
          }
        }
      }
    });
  }

  // Churn: short-lived clients that identify, get a replay and leave; an
  // administrator changing settings; the dashboard reading views.
  std::thread churn([&] {
    int n = 0;
    while (publishing.load() > 0) {
      ClientPtr c =
          hub.NewClient(n % 5 == 0 ? "federation" : "tls", "192.0.2.3:1", MakeIdentity("churn", kA, kA));
      if (hub.Add(c)) {
        hub.Identify(c, From(c, SA("uid-churn-" + std::to_string(n % 3), "CHURN")));
        if (c->Relay) hub.AddRemote(c, "remote-" + std::to_string(n), "REMOTE");
        hub.Replay(c, "all", 50);
        hub.Publish(From(c, Item("churn-marker", "a-h-G")));
        hub.Remove(c);
      }
      ++n;
    }
  });
  // A relay hearing ever new UIDs, alerts among them, in no receiver's
  // groups: the full cache, its contacts and the emergency list make room
  // while everything else runs. It goes on past the publishers until it has
  // sent twice the cache's limit, as a busy machine may start it late.
  std::thread flood([&] {
    ClientPtr udp = hub.NewClient("udp", "udp", nullptr);
    ASSERT_TRUE(hub.Add(udp));
    for (int n = 0; publishing.load() > 0 || n < 2000; ++n) {
      MessagePtr m = From(udp, SA("flood-" + std::to_string(n), "F" + std::to_string(n)));
      hub.Identify(udp, m);
      hub.Publish(m);
      if (n % 4 == 0) {
        cot::Event alert = Item("alert-" + std::to_string(n), "b-a-o-tbl");
        alert.Detail().AddNew("emergency", "type", "911 Alert");
        hub.Publish(From(udp, std::move(alert)));
      }
    }
    hub.Remove(udp);
  });
  std::thread admin([&] {
    int n = 0;
    while (publishing.load() > 0) {
      QoSConfig q;
      q.dosEnabled = n % 2 == 0;
      hub.SetQoS(q);
      RateLimitConfig rl;  // off: counts below must stay exact
      rl.readPerSec = 1 + n % 5;
      hub.SetRateLimits(rl);
      hub.SetRouting({.strictGroups = n % 3 != 0});
      for (const ClientPtr& c : hub.Clients()) (void)hub.View(c);
      (void)hub.Contacts();
      (void)hub.Cached();
      hub.Sweep();
      hub.RepeatEmergencies();
      ++n;
    }
  });

  for (auto& t : threads) t.join();
  churn.join();
  flood.join();
  admin.join();
  writersDone = true;
  for (auto& t : writers) t.join();

  for (int r = 0; r < kReceivers; ++r) {
    const GroupMask& g = masks[r % 3];
    for (int p = 0; p < kPublishers; ++p) {
      const GroupMask pg = p % 2 ? kA : kB;
      const int want = g.Intersects(pg) ? kEach : 0;
      EXPECT_EQ(counts[r]["uid-p" + std::to_string(p)], want) << "receiver " << r << " publisher " << p;
    }
    EXPECT_EQ(recv[r]->drops.load(), 0u);
  }
  for (const ClientPtr& c : recv) hub.Remove(c);
  for (const ClientPtr& c : pubs) hub.Remove(c);
  EXPECT_EQ(hub.Count(), 0);
  EXPECT_EQ(hub.ByUID("uid-p0"), nullptr);
  EXPECT_LE(hub.Emergencies().size(), 4u);
  EXPECT_GT(hub.EmergenciesEvicted.load(), 0u);
  EXPECT_GT(hub.ContactsEvicted.load(), 0u);
  EXPECT_GT(hub.CacheEvicted.load(), 0u);
}

}  // namespace
}  // namespace kelb::server
