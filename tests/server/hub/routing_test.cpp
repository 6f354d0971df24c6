// Publishing and delivery: who receives what, in a hub of in-process clients
// "a" (groups A), "b" (B) and "ab" (A and B), each identified by its own report.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace kelb::server {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Checks which clients receive a published event. Most cases are table rows: a row names a sender,
// builds an event with UID "ev", and may adjust the hub before publishing and the message just
// before it goes out. One parameterised test runs each row in a fresh fixture and compares the
// receivers, the delivery count and the event count. The separate tests below cover what a row
// cannot express, such as hook order, caching, emergencies over time, subscribers and identity
// changes. The fixture's queues are emptied before the publish under test, so that earlier traffic
// is not mistaken for its result.
struct Scenario {
  const char* name;
  // Key into the fixture's byName, looked up after setup has run, so a client that setup adds
  // there can be the sender too.
  const char* sender;
  // Makes the event (UID "ev") the sender publishes.
  std::function<cot::Event()> event;
  // Names of the expected receivers in any order. The length is also the expected Delivered count,
  // so a second copy to the same client fails the row.
  std::vector<std::string> want;
  // Runs once a, b and ab have joined and before their queues are drained.
  std::function<void(Fixture&)> setup = nullptr;
  // Changes the finished message after From has built it, for properties that the event itself
  // does not carry, such as Everyone or Groups.
  std::function<void(Message&)> flags = nullptr;
};

// The fields of a dest are, in order, UID, callsign, mission and group: {"", "B", "", ""}
// addresses callsign B, and {"", "", "m1", ""} addresses mission m1.
cot::Event chatTo(std::vector<cot::Dest> d) {
  return Addressed("ev", "b-t-f", std::move(d));
}

// Unaddressed events go to clients that share a group with the sender: from a (A) only ab
// qualifies, from ab (A and B) both a and b do. Rows that leave out setup and flags get null
// functions, which the test skips.
const Scenario kScenarios[] = {
    {"position of a reaches only ab", "a", [] { return SA("ev", "EV"); }, {"ab"}},
    {"position of b reaches only ab", "b", [] { return SA("ev", "EV"); }, {"ab"}},
    {"position of ab reaches a and b", "ab", [] { return SA("ev", "EV"); }, {"a", "b"}},
    {"marker of a reaches ab", "a", [] { return Item("ev", "a-h-G"); }, {"ab"}},
    {"everyone reaches all but the sender",
     "a",
     [] { return Item("ev", "a-h-G"); },
     {"ab", "b"},
     nullptr,
     [](Message& m) { m.Everyone = true; }},
    {"chat to a callsign reaches only that client",
     "ab",
     [] {
       return chatTo({{"", "B", "", ""}});
     },
     {"b"}},
    {"two dests naming one client deliver once",
     "ab",
     [] {
       // By UID, by callsign and by both, all three dests resolve to b, so Delivered must be 1 and
       // not 3.
       return chatTo({{"uid-b", "", "", ""}, {"", "B", "", ""}, {"uid-b", "B", "", ""}});
     },
     {"b"}},
    {"a dest never reaches the sender",
     "ab",
     [] {
       return chatTo({{"uid-ab", "", "", ""}});
     },
     {}},
    {"strict groups by default keep a from writing to b",
     "a",
     [] {
       return chatTo({{"", "B", "", ""}});
     },
     {}},
    {"explicitly non-strict groups let a write to b",
     "a",
     [] {
       // The same message as in the row above; only strictGroups differs, so the setting alone
       // decides whether a dest outside the sender's groups is reached.
       return chatTo({{"", "B", "", ""}});
     },
     {"b"},
     [](Fixture& f) { f.hub.SetRouting({.strictGroups = false}); }},
    {"a group-only dest does not stop the broadcast",
     "a",
     [] {
       // A dest with only a group names no client and no mission, so the event is routed as if it
       // had no dest: by a's own group to ab.
       return Addressed("ev", "a-h-G", {{"", "", "", "Cyan"}});
     },
     {"ab"}},
    {"a mission-only dest is neither cached nor broadcast",
     "a",
     [] {
       // A mission dest counts as explicit addressing and switches the broadcast off, although ab
       // shares a group with a. The cache side is asserted by MissionsOfflineAndExplicitPaths with
       // its "m-only" event.
       return Addressed("ev", "a-h-G", {{"", "", "m1", ""}});
     },
     {}},
    {"mission and UID dests reach the UID",
     "ab",
     [] {
       // b shares a group with the sender but is not named, so its absence shows that no broadcast
       // accompanies the explicit delivery.
       return Addressed("ev", "a-h-G", {{"", "", "m1", ""}, {"uid-a", "", "", ""}});
     },
     {"a"}},
    {"a message without groups reaches nobody",
     "a",
     [] { return Item("ev", "a-h-G"); },
     {},
     nullptr,
     [](Message& m) { m.Groups = {}; }},
    {"VBM blocks SA from direct clients",
     "ab",
     [] { return SA("ev", "EV"); },
     {"relay"},
     [](Fixture& f) {
       // The link has the same groups as the sender, as a and b do between them; its federation
       // kind is what exempts it from the block.
       f.Add("relay", MakeIdentity("fed", kAB, kAB), "federation");
       VBMConfig v;
       v.vbmEnabled = v.saDisabled = true;
       f.hub.SetVBM(v);
     }},
    {"VBM blocks chat to a dest",
     "ab",
     [] {
       return chatTo({{"", "A", "", ""}});
     },
     {},
     [](Fixture& f) {
       VBMConfig v;
       v.vbmEnabled = v.chatDisabled = true;
       f.hub.SetVBM(v);
     }},
    {"map items stay off the broadcast when missions carry them",
     "a",
     [] { return Item("ev", "a-h-G"); },
     {},
     [](Fixture& f) { f.hub.SetRouting({.disableBroadcastMapItems = true}); }},
    {"own position still broadcast when map items are not",
     "a",
     [] { return SA("ev", "EV"); },
     {"ab"},
     [](Fixture& f) { f.hub.SetRouting({.disableBroadcastMapItems = true}); }},
    {"a client without identity receives nothing that needs groups",
     "ab",
     [] { return SA("ev", "EV"); },
     {"a", "b"},
     [](Fixture& f) { f.Add("none", nullptr); }},
    {"a client filter refuses",
     "ab",
     [] { return SA("ev", "EV"); },
     {"a", "b"},
     [](Fixture& f) {
       // Built by hand instead of through the fixture so that the filter is in place before the
       // hub can route to the client. It shares both groups with ab, so only the filter can keep
       // the event from it.
       ClientPtr c = f.hub.NewClient("tls", "x", MakeIdentity("f", kAB, kAB));
       c->SetFilter([](const Message&) { return false; });
       f.hub.Add(c);
       f.byName["filtered"] = c;
     }},
};

class RoutingTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(RoutingTable, Delivers) {
  const Scenario& s = GetParam();
  Fixture f;
  f.Join("a", kA, kA);
  f.Join("b", kB, kB);
  f.Join("ab", kAB, kAB);
  if (s.setup) s.setup(f);
  f.DrainAll();
  // From ties the message to the sending client, whose groups then decide the routing; flags may
  // override them afterwards, so it must run between here and Publish.
  MessagePtr m = From(f.byName.at(s.sender), s.event());
  if (s.flags) s.flags(*m);
  f.hub.Publish(m);
  EXPECT_THAT(f.Receivers("ev"), UnorderedElementsAreArray(s.want)) << s.name;
  EXPECT_EQ(f.hub.Delivered.load(), s.want.size());
  // An accepted message counts as one event even if nobody receives it, as in the rows that want
  // no receivers.
  EXPECT_EQ(f.hub.Events.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hub, RoutingTable, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) {
                           // GoogleTest does not accept spaces in parameter names, so the index is
                           // used and the readable name goes into the failure text. Inserting a
                           // row renumbers the cases after it.
                           return "case" + std::to_string(i.index);
                         });

TEST(Publish, HooksRunInOrderAndFilterDropsSilently) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr ab = f.Join("ab", kAB, kAB);
  f.DrainAll();
  std::vector<std::string> order;
  bool pass = false;
  f.hub.Filter = [&](const MessagePtr&) {
    order.push_back("filter");
    return pass;
  };
  f.hub.Inject = [&](const MessagePtr&) { order.push_back("inject"); };
  f.hub.OnCoT = [&](const MessagePtr&) { order.push_back("cot"); };
  auto sub = f.hub.Subscribe(8, nullptr);

  // With pass still false the filter ends the publish: no later hook, no count, no subscriber
  // copy, no cache entry and no delivery.
  f.hub.Publish(From(a, Item("ev", "a-h-G")));
  EXPECT_THAT(order, ElementsAre("filter"));
  EXPECT_EQ(f.hub.Events.load(), 0u);
  EXPECT_EQ(sub->C.Size(), 0u);
  EXPECT_EQ(f.hub.CachedEvent("ev"), nullptr);
  EXPECT_THAT(f.Receivers("ev"), IsEmpty());

  pass = true;
  order.clear();
  f.hub.Publish(From(a, Item("ev", "a-h-G")));
  EXPECT_THAT(order, ElementsAre("filter", "inject", "cot"));
  EXPECT_EQ(f.hub.Events.load(), 1u);
  EXPECT_EQ(sub->C.Size(), 1u);
  EXPECT_NE(f.hub.CachedEvent("ev"), nullptr);
  EXPECT_THAT(f.Receivers("ev"), ElementsAre("ab"));
}

TEST(Publish, MissionsOfflineAndExplicitPaths) {
  Fixture f;
  ClientPtr a = f.Join("a", kAB, kAB);
  f.Join("b", kB, kB);
  f.DrainAll();
  std::vector<std::string> missions;
  std::vector<std::string> offline;
  f.hub.OnMissions = [&](const MessagePtr&, const std::vector<std::string>& ms) {
    missions.insert(missions.end(), ms.begin(), ms.end());
  };
  f.hub.OnOffline = [&](const cot::Dest& d, const MessagePtr&) {
    offline.push_back(d.UID + "/" + d.Callsign);
  };

  // The five dests take three paths: m1 and m2 go to the missions hook in order, uid-b is
  // delivered, and the two that match no client are reported offline one by one. Being addressed,
  // the event is not cached either.
  f.hub.Publish(From(a, Addressed("ev", "b-t-f",
                                  {{"", "NOBODY", "", ""},
                                   {"", "", "m1", ""},
                                   {"uid-b", "", "", ""},
                                   {"gone", "ALSO", "", ""},
                                   {"", "", "m2", ""}})));
  EXPECT_THAT(missions, ElementsAre("m1", "m2"));
  EXPECT_THAT(offline, ElementsAre("/NOBODY", "gone/ALSO"));
  EXPECT_THAT(f.Receivers("ev"), ElementsAre("b"));
  EXPECT_EQ(f.hub.CachedEvent("ev"), nullptr);

  missions.clear();
  f.hub.Publish(From(a, Addressed("m-only", "a-h-G", {{"", "", "m3", ""}})));
  EXPECT_THAT(missions, ElementsAre("m3"));
  EXPECT_EQ(f.hub.CachedEvent("m-only"), nullptr);
}

TEST(Publish, EmergenciesBecomeActiveAndEnd) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr ab = f.Join("ab", kAB, kAB);
  f.DrainAll();
  cot::Event alert = Item("alert-1", "b-a-o-tbl");
  alert.Detail().AddNew("emergency", "type", "911 Alert");
  f.hub.Publish(From(a, alert));
  ASSERT_EQ(f.hub.Emergencies().size(), 1u);
  EXPECT_NE(f.hub.CachedEvent("alert-1"), nullptr);  // alerts are cached and broadcast too
  EXPECT_THAT(f.Receivers("alert-1"), ElementsAre("ab"));

  // A repeat sends the stored alert again without publishing it, so ab gets another copy while
  // Events stays at 1.
  f.hub.RepeatEmergencies();
  EXPECT_THAT(f.Receivers("alert-1"), ElementsAre("ab"));
  EXPECT_EQ(f.hub.Events.load(), 1u);

  f.hub.Publish(From(a, Item("alert-1", "b-a-o-can")));
  EXPECT_TRUE(f.hub.Emergencies().empty());

  // A stale alert is dropped at the next repeat.
  cot::Event old = Item("alert-2", "b-a-o-tbl", std::chrono::milliseconds(1));
  old.Detail().AddNew("emergency");
  f.hub.Publish(From(a, old));
  ASSERT_EQ(f.hub.Emergencies().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Clears the copy that the first broadcast of alert-2 left with ab; otherwise the check for no
  // receivers could not show that the repeat sent nothing.
  f.DrainAll();
  f.hub.RepeatEmergencies();
  EXPECT_TRUE(f.hub.Emergencies().empty());
  EXPECT_THAT(f.Receivers("alert-2"), IsEmpty());

  // A delete notice linking an alert's UID ends it, and cancelEmergency too.
  f.hub.Publish(From(a, alert));
  cot::Event del = cot::DeleteFor("alert-1");
  f.hub.Publish(From(a, del));
  EXPECT_TRUE(f.hub.Emergencies().empty());
  EXPECT_EQ(f.hub.CachedEvent("alert-1"), nullptr);
  f.hub.Publish(From(a, alert));
  f.hub.cancelEmergency("alert-1");
  EXPECT_TRUE(f.hub.Emergencies().empty());
}

// A delete notice, an emergency cancel or a replacement is honoured only from
// a sender that may see the entry, its own user, or an administrator.
TEST(Publish, OnlyThoseWhoMaySeeAnEntryMayChangeIt) {
  struct Case {
    const char* name;
    // Takes the fixture because some senders are clients that must first be added to it. It is
    // called after a, b and ab have joined.
    std::function<ClientPtr(Fixture&)> sender;
    bool honoured;
  };
  const Case cases[] = {
      {"a stranger in other groups", [](Fixture& f) { return f.byName.at("b"); }, false},
      {"a client that shares a group", [](Fixture& f) { return f.byName.at("ab"); }, true},
      {"the entry's own source", [](Fixture& f) { return f.byName.at("a"); }, true},
      {"another connection of the same user",
       [](Fixture& f) { return f.Add("a2", MakeIdentity("USER-A", kB, kB)); }, true},
      {"an administrator in other groups",
       [](Fixture& f) { return f.Add("admin", MakeIdentity("root", kB, kB, true)); }, true},
      {"an anonymous client in other groups", [](Fixture& f) { return f.Add("anon", Anonymous(kB)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ClientPtr a = f.Join("a", kA, kA);
    f.Join("b", kB, kB);
    f.Join("ab", kAB, kAB);
    ClientPtr s = c.sender(f);
    cot::Event alert = Item("alert", "b-a-o-tbl");
    alert.Detail().AddNew("emergency");
    f.hub.Publish(From(a, Item("marker", "a-h-G")));
    f.hub.Publish(From(a, alert));

    // Replacing the marker, then deleting it.
    f.hub.Publish(From(s, Item("marker", "a-n-G")));
    // A refused replacement leaves a's marker in place, so the type tells which version is held.
    // When it is honoured, the entry deleted next is the sender's own version; the alert further
    // down is still the one a published.
    MessagePtr cached = f.hub.CachedEvent("marker");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->Event.Type, c.honoured ? "a-n-G" : "a-h-G");
    f.hub.Publish(From(s, cot::DeleteFor("marker")));
    EXPECT_EQ(f.hub.CachedEvent("marker") == nullptr, c.honoured);

    // Cancelling the alert.
    f.hub.Publish(From(s, Item("alert", "b-a-o-can")));
    EXPECT_EQ(f.hub.Emergencies().empty(), c.honoured);
  }
}

TEST(Publish, SubscribersSeeAcceptedMessagesUntilUnsubscribed) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  // Room for two messages: of the three markers and one chat, two are queued and two counted as
  // drops. The chat is addressed to its own sender, so subscribers see a message even when no
  // client receives it.
  auto all = f.hub.Subscribe(2, nullptr);
  auto chats = f.hub.Subscribe(8, [](const Message& m) { return m.Event.IsChat(); });
  for (int i = 0; i < 3; ++i) f.hub.Publish(From(a, Item("ev" + std::to_string(i), "a-h-G")));
  f.hub.Publish(From(a, chatTo({{"", "A", "", ""}})));
  EXPECT_EQ(all->C.Size(), 2u);
  EXPECT_EQ(all->drops.load(), 2u);
  EXPECT_EQ(chats->C.Size(), 1u);
  f.hub.Unsubscribe(chats);
  f.hub.Publish(From(a, chatTo({{"", "A", "", ""}})));
  EXPECT_EQ(chats->C.Size(), 1u);
}

TEST(Publish, RoutingFollowsIdentityChanges) {
  Fixture f;
  ClientPtr a = f.Join("a", kA, kA);
  ClientPtr b = f.Join("b", kB, kB);
  ClientPtr x = f.Add("x", MakeIdentity("x", kA, kA));
  GroupMask wide;
  wide.Set(130);
  f.hub.Publish(From(b, Item("ev1", "a-h-G")));
  EXPECT_THAT(f.Receivers("ev1"), IsEmpty());
  x->SetIdentity(MakeIdentity("x", kB, kB));
  f.hub.Publish(From(b, Item("ev2", "a-h-G")));
  EXPECT_THAT(f.Receivers("ev2"), ElementsAre("x"));
  // Groups beyond the first 128 bits.
  x->SetIdentity(MakeIdentity("x", wide, wide));
  MessagePtr m = From(a, Item("ev3", "a-h-G"));
  // Set directly because a belongs only to group A; the overlap with x then rests on bit 130
  // alone.
  m->Groups = wide;
  f.hub.Publish(m);
  EXPECT_THAT(f.Receivers("ev3"), ElementsAre("x"));
  x->SetIdentity(nullptr);
  f.hub.Publish(From(b, Item("ev4", "a-h-G")));
  EXPECT_THAT(f.Receivers("ev4"), IsEmpty());
}

TEST(Publish, FederationHubPolicyIsAskedOnlyForLinkTraffic) {
  Fixture f;
  ClientPtr ab = f.Join("ab", kAB, kAB);
  ClientPtr fed = f.Add("fed", MakeIdentity("fed", kAB, kAB), "federation");
  ClientPtr peer = f.Add("peer", MakeIdentity("peer", kAB, kAB), "peer");
  int asked = 0;
  f.hub.FedHubAllows = [&](const Message&, const Client& to) {
    ++asked;
    return to.Kind != "peer";
  };
  f.hub.Publish(From(ab, Item("local", "a-h-G")));
  EXPECT_EQ(asked, 0);
  EXPECT_THAT(f.Receivers("local"), UnorderedElementsAreArray({"fed", "peer"}));
  f.hub.Publish(From(fed, Item("remote", "a-h-G")));
  // Asked once for each possible receiver, ab and peer, and not for the sending link. The refusal
  // for peer leaves ab as the only receiver.
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(f.Receivers("remote"), ElementsAre("ab"));
}

}  // namespace
}  // namespace kelb::server
