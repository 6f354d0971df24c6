// Registration, identification from a client's own reports, relays' contact
// tables, removal with its disconnect notices, and what a removed client
// leaves behind.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace kelb::server {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(Registry, ClientLimitCountsDirectClientsOnly) {
  Fixture f(HubOptions{.maxClients = 2});
  f.Add("a", MakeIdentity("a", kA, kA));
  f.Add("b", MakeIdentity("b", kA, kA));
  ClientPtr third = f.hub.NewClient("tls", "x", nullptr);
  EXPECT_FALSE(f.hub.Add(third));
  ClientPtr udp = f.hub.NewClient("udp", "udp", nullptr);
  EXPECT_TRUE(udp->Relay);
  EXPECT_TRUE(f.hub.Add(udp));
  EXPECT_EQ(f.hub.Count(), 2);
  EXPECT_EQ(f.hub.Clients().size(), 3u);
  EXPECT_EQ(f.hub.Client(udp->ID), udp);
  EXPECT_EQ(f.hub.Client(third->ID), nullptr);
}

// The counts that admission asks at every connection follow clients in and
// out: a place freed by a leaving client is free again, a client added twice
// counts once, feeds and relays take no place.
TEST(Registry, CountsFollowClientsInAndOut) {
  Hub hub(HubOptions{.maxClients = 2});
  ClientPtr a = hub.NewClient("tls", "192.0.2.7:1000", nullptr);
  ClientPtr b = hub.NewClient("tcp", "192.0.2.7:1001", nullptr);
  ClientPtr feed = hub.NewClient("feed", "192.0.2.7:1002", nullptr);
  ClientPtr udp = hub.NewClient("udp", "192.0.2.7:9", nullptr);
  ASSERT_TRUE(hub.Add(a));
  ASSERT_TRUE(hub.Add(a));
  ASSERT_TRUE(hub.Add(feed));
  ASSERT_TRUE(hub.Add(udp));
  EXPECT_EQ(hub.CountFrom("192.0.2.7"), 1);
  EXPECT_EQ(hub.Count(), 2);  // a and the feed: relays are not clients
  ASSERT_TRUE(hub.Add(b));
  EXPECT_EQ(hub.CountFrom("192.0.2.7"), 2);
  EXPECT_FALSE(hub.Add(hub.NewClient("tls", "198.51.100.1:1", nullptr)));
  hub.Remove(a);
  hub.Remove(a);
  EXPECT_EQ(hub.CountFrom("192.0.2.7"), 1);
  EXPECT_EQ(hub.Count(), 2);
  ClientPtr c = hub.NewClient("tls", "198.51.100.1:2", nullptr);
  EXPECT_TRUE(hub.Add(c));
  EXPECT_EQ(hub.CountFrom("198.51.100.1"), 1);
  hub.Remove(b);
  hub.Remove(c);
  hub.Remove(feed);
  EXPECT_EQ(hub.CountFrom("192.0.2.7"), 0);
  EXPECT_EQ(hub.CountFrom("198.51.100.1"), 0);
  EXPECT_EQ(hub.Count(), 0);
}

TEST(Registry, KindsIDsAndCounts) {
  Hub hub;
  struct Case {
    const char* kind;
    bool relay, internal;
  };
  const Case cases[] = {{"tls", false, false},   {"feed", false, false},      {"cluster", false, false},
                        {"peer", true, false},   {"federation", true, false}, {"udp", true, true},
                        {"mesh", true, true},    {"api", true, true},         {"meshtastic", true, true},
                        {"server", false, false}};
  std::uint64_t last = 0;
  for (const Case& c : cases) {
    ClientPtr x = hub.NewClient(c.kind, "r", nullptr);
    EXPECT_EQ(x->Relay, c.relay) << c.kind;
    EXPECT_EQ(x->Internal(), c.internal) << c.kind;
    EXPECT_EQ(x->ID, last + 1);
    last = x->ID;
  }
  for (const char* remote : {"192.0.2.7:1000", "192.0.2.7:1001", "[2001:db8::1]:5", "192.0.2.8:1", "odd"}) {
    ASSERT_TRUE(hub.Add(hub.NewClient("tls", remote, nullptr)));
  }
  ASSERT_TRUE(hub.Add(hub.NewClient("udp", "192.0.2.7:9", nullptr)));
  EXPECT_EQ(hub.CountFrom("192.0.2.7"), 2);
  EXPECT_EQ(hub.CountFrom("2001:db8::1"), 1);
  EXPECT_EQ(hub.CountFrom("odd"), 1);
}

// The routing set is kept in runs of clients: joins in ID order, leaves from
// anywhere (whole runs emptied among them) and a second entry of a client
// keep it in step, in ID order, and a broadcast reaches every member once.
TEST(Registry, RoutingSetFollowsManyJoinsAndLeaves) {
  Hub hub;
  std::vector<ClientPtr> all;
  std::map<std::uint64_t, ClientPtr> live;
  auto join = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(all.size()),
                                  MakeIdentity("u" + std::to_string(all.size()), kA, kA));
      ASSERT_TRUE(hub.Add(c));
      all.push_back(c);
      live[c->ID] = c;
    }
  };
  join(700);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i % 3 == 0 || (i >= 200 && i < 460)) {
      hub.Remove(all[i]);
      live.erase(all[i]->ID);
    }
  }
  ASSERT_TRUE(hub.Add(all[1]));
  join(300);
  std::vector<std::uint64_t> want, got;
  for (const auto& [id, c] : live) want.push_back(id);
  for (const ClientPtr& c : hub.Clients()) got.push_back(c->ID);
  EXPECT_EQ(got, want);

  for (const ClientPtr& c : all) Drain(c);
  const ClientPtr src = all[1];
  hub.Publish(From(src, Item("ev", "a-h-G")));
  for (const ClientPtr& c : all) {
    std::size_t n = 0;
    for (const MessagePtr& m : Drain(c)) n += m->Event.UID == "ev" ? 1 : 0;
    EXPECT_EQ(n, c != src && live.contains(c->ID) ? 1u : 0u) << c->ID;
  }
}

TEST(Identify, LearnsFromOwnReportsOnly) {
  Fixture f;
  int identified = 0;
  f.hub.OnIdentify = [&](const ClientPtr&) { ++identified; };
  ClientPtr a = f.Add("a", MakeIdentity("alice", kA, kA));
  cot::Event first = SA("uid-1", "ALPHA");
  first.Detail().Child("contact")->SetAttr("phone", "555");
  first.Detail().AddNew("track", "speed", "3.5", "course", "90");
  first.Detail().AddNew("status", "battery", "77");
  first.Detail().AddNew("__group", "name", "Cyan", "role", "Team Member");
  f.hub.Identify(a, From(a, first));
  ClientInfo info = a->Info();
  EXPECT_EQ(info.UID, "uid-1");
  EXPECT_EQ(info.Callsign, "ALPHA");
  EXPECT_EQ(info.Team, "Cyan");
  EXPECT_EQ(info.Role, "Team Member");
  EXPECT_EQ(info.Platform, "ATAK-CIV");
  EXPECT_EQ(info.Phone, "555");
  EXPECT_EQ(info.Speed, 3.5);
  EXPECT_EQ(info.Course, 90);
  EXPECT_EQ(info.Battery, "77");
  EXPECT_EQ(f.hub.ByUID("uid-1"), a);
  EXPECT_EQ(f.hub.ByCallsign("ALPHA"), a);
  EXPECT_EQ(identified, 1);

  // A repeat without track keeps speed and course; a bad speed becomes 0.
  f.hub.Identify(a, From(a, SA("uid-1", "ALPHA")));
  EXPECT_EQ(a->Info().Speed, 3.5);
  EXPECT_EQ(a->Info().Phone, "555");
  cot::Event bad = SA("uid-1", "ALPHA");
  bad.Detail().AddNew("track", "speed", "fast", "course", "nan");
  f.hub.Identify(a, From(a, bad));
  EXPECT_EQ(a->Info().Speed, 0);
  EXPECT_EQ(a->Info().Course, 0);
  EXPECT_EQ(identified, 1);

  // A report it forwards for another UID changes nothing.
  f.hub.Identify(a, From(a, SA("uid-2", "BRAVO")));
  EXPECT_EQ(a->UID(), "uid-1");
  EXPECT_EQ(f.hub.ByUID("uid-2"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("BRAVO"), nullptr);

  // A new callsign moves the callsign index.
  f.hub.Identify(a, From(a, SA("uid-1", "ALEPH")));
  EXPECT_EQ(f.hub.ByCallsign("ALPHA"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("ALEPH"), a);

  // Events that are no position report are ignored.
  f.hub.Identify(a, From(a, Item("uid-1", "b-m-p-s-m")));
  EXPECT_EQ(a->Info().Type, "a-f-G-U-C");
}

TEST(Identify, UIDAndCallsignTakeoverFollowTheUser) {
  struct Case {
    const char* name;
    IdentityPtr holder, newcomer;
    bool takes;
  };
  const Case cases[] = {
      {"same user, other letter case", MakeIdentity("Alice", kA, kA), MakeIdentity("alice", kA, kA), true},
      {"another user", MakeIdentity("alice", kA, kA), MakeIdentity("mallory", kA, kA), false},
      {"anonymous from a named holder", MakeIdentity("alice", kA, kA), Anonymous(kA), false},
      {"no identity from a named holder", MakeIdentity("alice", kA, kA), nullptr, false},
      {"anyone from an anonymous holder", Anonymous(kA), MakeIdentity("mallory", kA, kA), true},
      {"anyone from a holder without identity", nullptr, Anonymous(kA), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ClientPtr h = f.Add("h", c.holder);
    ClientPtr n = f.Add("n", c.newcomer);
    f.hub.Identify(h, From(h, SA("uid-x", "XRAY")));
    // The newcomer reports the same UID, then only the same callsign.
    f.hub.Identify(n, From(n, SA("uid-x", "XRAY")));
    EXPECT_EQ(f.hub.ByUID("uid-x"), c.takes ? n : h);
    EXPECT_EQ(f.hub.ByCallsign("XRAY"), c.takes ? n : h);
    ClientPtr n2 = f.Add("n2", c.newcomer);
    f.hub.Identify(n2, From(n2, SA("uid-other", "XRAY")));
    EXPECT_EQ(f.hub.ByCallsign("XRAY") == n2, c.takes);
    EXPECT_EQ(n2->Callsign(), "XRAY");  // its own info says what it reported
  }
}

TEST(Identify, RelaysTrackContactsAndYieldToDirectClients) {
  Fixture f;
  ClientPtr fed = f.Add("fed", MakeIdentity("fed", kA, kA), "federation");
  ClientPtr other = f.Add("other", MakeIdentity("fed2", kA, kA), "federation");
  int identified = 0;
  f.hub.OnIdentify = [&](const ClientPtr&) { ++identified; };
  f.hub.Identify(fed, From(fed, SA("r1", "ROMEO")));
  f.hub.Identify(fed, From(fed, SA("r1", "ROMEO")));
  EXPECT_EQ(f.hub.ByUID("r1"), fed);
  EXPECT_EQ(f.hub.ByCallsign("ROMEO"), fed);
  EXPECT_EQ(identified, 0);
  EXPECT_EQ(fed->Info().UID, "");

  // A contact belongs to the federation link that holds it: copies of its
  // reports over another link do not take it; a direct client always does.
  f.hub.Identify(other, From(other, SA("r1", "ROMEO")));
  EXPECT_EQ(f.hub.ByUID("r1"), fed);
  ClientPtr d = f.Add("d", MakeIdentity("dan", kA, kA));
  f.hub.Identify(d, From(d, SA("r1", "ROMEO")));
  EXPECT_EQ(f.hub.ByUID("r1"), d);
  EXPECT_EQ(f.hub.ByCallsign("ROMEO"), d);
  f.hub.Identify(fed, From(fed, SA("r1", "ROMEO")));
  EXPECT_EQ(f.hub.ByUID("r1"), d);

  // A direct client reporting a relay's announced callsign takes it.
  f.hub.AddRemote(fed, "r2", "SIERRA");
  EXPECT_EQ(f.hub.ByCallsign("SIERRA"), fed);
  ClientPtr e = f.Add("e", MakeIdentity("eve", kA, kA));
  f.hub.Identify(e, From(e, SA("uid-e", "SIERRA")));
  EXPECT_EQ(f.hub.ByCallsign("SIERRA"), e);

  // AddRemote without a callsign keeps the earlier one; a new one moves it.
  f.hub.AddRemote(fed, "r3", "TANGO");
  f.hub.AddRemote(fed, "r3", "");
  EXPECT_EQ(f.hub.ByCallsign("TANGO"), fed);
  f.hub.AddRemote(fed, "r3", "UNIFORM");
  EXPECT_EQ(f.hub.ByCallsign("TANGO"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("UNIFORM"), fed);
  f.hub.AddRemote(fed, "", "VICTOR");
  EXPECT_EQ(f.hub.ByCallsign("VICTOR"), nullptr);

  f.hub.Publish(From(fed, SA("r3", "UNIFORM")));
  MessagePtr gone = f.hub.RemoveRemote(fed, "r3");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->Event.UID, "r3");
  EXPECT_EQ(f.hub.ByUID("r3"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("UNIFORM"), nullptr);
  EXPECT_EQ(f.hub.CachedEvent("r3"), nullptr);
  EXPECT_EQ(f.hub.RemoveRemote(fed, "r3"), nullptr);

  // A link cannot make a local client's report vanish.
  f.hub.Publish(From(e, SA("uid-e", "SIERRA")));
  EXPECT_FALSE(fed->HasRemote("uid-e"));
  EXPECT_EQ(f.hub.RemoveRemote(fed, "uid-e"), nullptr);
  EXPECT_NE(f.hub.CachedEvent("uid-e"), nullptr);
  EXPECT_EQ(f.hub.ByUID("uid-e"), e);
}

TEST(Remove, VanishedUIDSendsOneNoticeToItsGroupsOnly) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  f.Join("b", kB, kB);
  f.Join("ab", kAB, kAB);
  f.hub.Publish(From(a, SA("uid-a", "A")));
  f.DrainAll();
  int removed = 0;
  f.hub.OnRemove = [&](const ClientPtr& c) {
    EXPECT_TRUE(c->IsClosed());
    ++removed;
  };
  f.hub.Remove(a);
  f.byName.erase("a");
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(a->IsClosed());
  EXPECT_EQ(f.hub.ByUID("uid-a"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("A"), nullptr);
  EXPECT_EQ(f.hub.CachedEvent("uid-a"), nullptr);
  EXPECT_TRUE(Drain(f.byName.at("b")).empty());
  std::vector<MessagePtr> got = Drain(f.byName.at("ab"));
  ASSERT_EQ(got.size(), 1u);
  const Message& n = *got[0];
  EXPECT_EQ(n.Event.Type, "t-x-d-d");
  EXPECT_TRUE(n.Disconnect);
  EXPECT_TRUE(n.NoReplay);
  ASSERT_EQ(n.Event.Links().size(), 1u);
  EXPECT_EQ(n.Event.Links()[0].UID, "uid-a");
  EXPECT_EQ(n.Event.Links()[0].Type, "a-f-G-U-C");
  EXPECT_EQ(f.hub.Events.load(), 1u);  // the notice is not published

  // Removing again only closes.
  f.hub.Remove(a);
  EXPECT_EQ(removed, 1);
}

TEST(Remove, SuccessorKeepsTheUIDWithoutNotice) {
  Fixture f;
  ClientPtr a1 = f.Add("a1", MakeIdentity("alice", kA, kA));
  ClientPtr a2 = f.Add("a2", MakeIdentity("alice", kA, kA));
  ClientPtr ab = f.Join("ab", kAB, kAB);
  f.hub.Identify(a2, From(a2, SA("uid-a", "A")));
  f.hub.Identify(a1, From(a1, SA("uid-a", "A")));
  EXPECT_EQ(f.hub.ByUID("uid-a"), a1);
  f.DrainAll();
  f.hub.Remove(a1);
  EXPECT_EQ(f.hub.ByUID("uid-a"), a2);
  EXPECT_EQ(f.hub.ByCallsign("A"), a2);
  EXPECT_TRUE(Drain(ab).empty());
  // The successor's repeated reports keep working on the fast path.
  f.hub.Identify(a2, From(a2, SA("uid-a", "A")));
  EXPECT_EQ(f.hub.ByUID("uid-a"), a2);
}

// A relay lists a contact while its last report is live (one its federate
// announced until the federate withdraws it) and at most contactLimit of
// them, the one heard from longest ago leaving first with its indexes.
TEST(Identify, RelayContactsExpireAndHaveACap) {
  Fixture f(HubOptions{.contactLimit = 3});
  ClientPtr udp = f.Add("udp", nullptr, "udp", "udp");
  ClientPtr fed = f.Add("fed", MakeIdentity("fed", kA, kA), "federation");
  auto names = [&] {
    std::vector<std::string> out;
    for (const ClientInfo& i : f.hub.Contacts()) out.push_back(i.UID);
    std::sort(out.begin(), out.end());
    return out;
  };
  f.hub.Identify(udp, From(udp, SA("brief", "BRIEF")));
  f.hub.Identify(udp, From(udp, SA("u1", "ONE")));
  f.hub.Identify(udp, From(udp, SA("u2", "TWO")));
  EXPECT_THAT(names(), ElementsAre("brief", "u1", "u2"));
  // Heard again: u1 becomes the newest, so brief is the one to go.
  f.hub.Identify(udp, From(udp, SA("u1", "ONE")));
  f.hub.Identify(udp, From(udp, SA("u3", "THREE")));
  EXPECT_THAT(names(), ElementsAre("u1", "u2", "u3"));
  EXPECT_EQ(f.hub.ByUID("brief"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("BRIEF"), nullptr);
  EXPECT_EQ(f.hub.ContactsEvicted.load(), 1u);
  EXPECT_EQ(f.hub.View(udp).Contacts, 3);

  // A report that goes stale ends the listing at once and the indexes at
  // the sweep; an announced contact stays whatever its reports say.
  cot::Event fading = SA("u2", "TWO");
  fading.Stale = cot::Now() + 20ms;
  f.hub.Identify(udp, From(udp, fading));
  f.hub.AddRemote(fed, "f1", "FOX");
  cot::Event fedFading = SA("f1", "FOX");
  fedFading.Stale = cot::Now() + 20ms;
  f.hub.Identify(fed, From(fed, fedFading));
  while (!(cot::Now() > fading.Stale && cot::Now() > fedFading.Stale)) std::this_thread::sleep_for(1ms);
  EXPECT_THAT(names(), ElementsAre("f1", "u1", "u3"));
  EXPECT_EQ(f.hub.ByUID("u2"), udp);
  f.hub.Sweep();
  EXPECT_EQ(f.hub.ByUID("u2"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("TWO"), nullptr);
  EXPECT_FALSE(udp->HasRemote("u2"));
  EXPECT_EQ(f.hub.ByUID("f1"), fed);
  EXPECT_EQ(f.hub.ContactsEvicted.load(), 1u) << "expiry is no eviction";
}

TEST(Remove, RelayTakesItsContactsAlong) {
  Fixture f;
  ClientPtr fed = f.Add("fed", MakeIdentity("fed", kA, kA), "federation");
  ClientPtr ab = f.Join("ab", kAB, kAB);
  for (const char* uid : {"r1", "r2", "r3"}) f.hub.AddRemote(fed, uid, std::string("CS-") + uid);
  f.hub.Publish(From(fed, SA("r1", "CS-r1")));
  f.hub.Publish(From(fed, SA("r2", "CS-r2")));
  f.DrainAll();
  EXPECT_EQ(f.hub.View(fed).Contacts, 3);
  f.hub.Remove(fed);
  for (const char* uid : {"r1", "r2", "r3"}) {
    EXPECT_EQ(f.hub.ByUID(uid), nullptr);
    EXPECT_EQ(f.hub.ByCallsign(std::string("CS-") + uid), nullptr);
  }
  std::vector<std::string> linked;
  for (const MessagePtr& m : Drain(ab)) {
    ASSERT_EQ(m->Event.Type, "t-x-d-d");
    linked.push_back(m->Event.Links().at(0).UID);
  }
  std::sort(linked.begin(), linked.end());
  EXPECT_THAT(linked, ElementsAre("r1", "r2"));
}

TEST(Remove, ARemovedClientEntersNoIndexAgain) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr fed = f.Add("fed", MakeIdentity("fed", kA, kA), "federation");
  f.hub.Remove(a);
  f.hub.Remove(fed);
  f.hub.Identify(a, From(a, SA("uid-a", "A")));
  f.hub.Identify(a, From(a, SA("uid-new", "NEW")));
  f.hub.Identify(fed, From(fed, SA("r1", "ROMEO")));
  EXPECT_EQ(f.hub.ByUID("uid-a"), nullptr);
  EXPECT_EQ(f.hub.ByUID("uid-new"), nullptr);
  EXPECT_EQ(f.hub.ByCallsign("A"), nullptr);
  EXPECT_EQ(f.hub.ByUID("r1"), nullptr);
}

// Nothing keeps a removed client alive: its last report (which refers back
// to it) is dropped and its queue is freed when it closes.
TEST(Remove, LeavesNoCycleAndFreesTheQueue) {
  std::weak_ptr<Client> weakA, weakB;
  Fixture f;
  {
    ClientPtr a = f.Join("a", kAB, kAB);
    ClientPtr b = f.Join("b", kAB, kAB);
    weakA = a;
    weakB = b;
    // Each queue holds the other's messages, whose source is the other.
    for (int i = 0; i < 50; ++i) {
      f.hub.Publish(From(a, SA("uid-a", "A")));
      f.hub.Publish(From(b, SA("uid-b", "B")));
    }
    EXPECT_GT(a->Out().Allocated(), 0u);
    f.hub.Remove(a);
    f.hub.Remove(b);
    EXPECT_EQ(a->Out().Allocated(), 0u);
    EXPECT_EQ(a->Out().Size(), 0u);
    f.byName.clear();
  }
  EXPECT_TRUE(weakA.expired());
  EXPECT_TRUE(weakB.expired());
  EXPECT_TRUE(f.hub.Cached().empty());
}

}  // namespace
}  // namespace kelb::server
