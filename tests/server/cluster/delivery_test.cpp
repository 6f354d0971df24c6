// Cross-node delivery on one hub: what the forwarding subscription sends to
// the links, what a link's "cot", "msub" and "here" do here, presence as the
// hub reports it, and the addressee test of the offline storage.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "server/cluster/forward.hpp"
#include "server/cluster/link.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hooks.hpp"
#include "server/hub/hub_fixture.hpp"

namespace kelb::server::test {
namespace {

using testing::Addressed;
using testing::Drain;
using testing::From;
using testing::Item;
using testing::SA;

// Group names of this node: Blue is bit 0, Red bit 1.
const std::map<std::string, GroupMask> kGroups = {{"Blue", GroupMask{1}}, {"Red", GroupMask{2}}};

// Test bench of one hub, one ClusterDelivery and one open link to "peer". The delivery's
// dependencies are lambdas that read or fill the fields here, so a test steers it through `on` and
// `replicated` and sees its effects in `sent` and `missionCalls`. They capture `this`, so an Env
// must stay where it was built.
struct Env {
  testing::Fixture f;
  // Asked through deps.enabled on each call, so a test can switch the cluster off and on halfway.
  bool on = true;
  // Holds "here", "msub" and "cot" messages together. Join already adds a "here", so tests clear
  // this before they count.
  std::vector<clusterMsg> sent;
  struct MissionCall {
    std::string mission, except;
    MessagePtr m;
  };
  std::vector<MissionCall> missionCalls;
  std::shared_ptr<ClusterDelivery> d;
  clusterLink link;
  // Compared by address, not by content: a message must be inserted before it is published or
  // delivered.
  std::set<const Message*> replicated;  // what the repeat job made

  Env() {
    ClusterDeliveryDeps deps;
    deps.hub = &f.hub;
    deps.enabled = [this] { return on; };
    // Gives a name for each group the mask touches, in map order: a mask with both bits becomes
    // Blue, Red.
    deps.names = [](const GroupMask& m) {
      std::vector<std::string> out;
      for (const auto& [n, g] : kGroups) {
        if (m.Intersects(g)) out.push_back(n);
      }
      return out;
    };
    // The way back from names to bits. Names this node lacks are skipped: {"Unknown", "Red"}
    // yields Red's mask, {"Unknown"} an empty one.
    deps.mask = [](const std::vector<std::string>& names) {
      GroupMask out;
      for (const auto& n : names) {
        if (auto it = kGroups.find(n); it != kGroups.end()) out = out.Union(it->second);
      }
      return out;
    };
    deps.broadcast = [this](const clusterMsg& m) { sent.push_back(m); };
    deps.fromReplicated = [this](const Message& m) { return replicated.contains(&m); };
    // "Ops" is the one mission that exists here. For another name it returns false before
    // recording, so missionCalls holds accepted deliveries only.
    deps.missionDeliver = [this](const std::string& mission, const MessagePtr& m, const std::string& except) {
      if (mission != "Ops") return false;
      missionCalls.push_back({mission, except, m});
      return true;
    };
    d = std::make_shared<ClusterDelivery>(std::move(deps));
    // Set before a client joins, or the first Join would go unannounced. The flag tells what
    // happened to this connection, not what is sent: a removal can still announce On as true when
    // another connection holds the same UID.
    AddHook(f.hub.OnIdentify, [this](const ClientPtr& c) { d->clusterPresence(c, true); });
    AddHook(f.hub.OnRemove, [this](const ClientPtr& c) { d->clusterPresence(c, false); });
    AddHook(f.hub.OnOffline, [this](const cot::Dest& x, const MessagePtr& m) { d->noteOffline(x, m); });
    d->clusterForward();
    // The link's hub client, as the link makes it: kind "cluster", refusing
    // every message.
    link.node = "peer";
    link.name = "peer";
    link.client = f.hub.NewClient("cluster", "192.0.2.9:8446", testing::Anonymous(GroupMask{}));
    link.client->SetFilter([](const Message&) { return false; });
    // Without an open link the delivery queues nothing, so each test needs this before it can see
    // a forwarded event.
    d->linkUp(link.client);
    f.hub.Add(link.client);
  }
  // Stops the delivery while the fields its lambdas use still exist; members are destroyed only
  // after this body.
  ~Env() { d->stop(); }

  // What the peer reports, as the link's reader does it.
  void here(const std::string& uid, const std::string& callsign, bool on) {
    // The parameter `on` hides the field of the same name: it is what the peer says of one client,
    // not the cluster switch.
    clusterMsg m;
    m.T = "here";
    m.UID = uid;
    m.Name = callsign;
    m.On = on;
    {
      // The inner block frees the mutex before receive runs, so receive is not entered with hereMu
      // held.
      std::lock_guard lk(link.hereMu);
      // A report without a UID leaves the table alone but still goes to receive, which lets a test
      // check that it is ignored there.
      if (uid.empty()) {
      } else if (on) {
        link.here[uid] = callsign;
      } else {
        link.here.erase(uid);
      }
    }
    d->receive(link, m);
  }
  void cot(const std::string& xml, std::vector<std::string> groups, bool everyone = false) {
    clusterMsg m;
    m.T = "cot";
    m.X = xml;
    m.G = std::move(groups);
    m.E = everyone;
    d->receive(link, m);
  }
  std::vector<clusterMsg> forwarded() {
    // Events wait in a queue until this call, whereas presence and mission messages reach `sent`
    // at once.
    d->forwardPending();
    std::vector<clusterMsg> out;
    for (auto& m : sent) {
      if (m.T == "cot") out.push_back(m);
    }
    // Takes out just the events, so that the next call counts from zero and "here" or "msub"
    // messages stay for the test to check.
    std::erase_if(sent, [](const clusterMsg& m) { return m.T == "cot"; });
    return out;
  }
};

std::string xmlOf(cot::Event ev) {
  std::string out;
  ev.AppendXML(out);
  return out;
}

TEST(ClusterDelivery, ForwardsWhatEntersTheHubOnceAndNothingElse) {
  Env e;
  ClientPtr blue = e.f.Join("blue", GroupMask{1}, GroupMask{1});
  e.f.DrainAll();
  e.sent.clear();
  e.f.hub.Publish(From(blue, Item("pos-1", "a-f-G")));
  auto out = e.forwarded();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].G, std::vector<std::string>{"Blue"});
  EXPECT_FALSE(out[0].E);
  auto back = cot::Parse(out[0].X);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UID, "pos-1");

  struct Case {
    std::string what;
    // A function, not a ready message, so that each message is made after `on` is set for its case
    // and just before it is published.
    std::function<MessagePtr()> make;
    bool on = true;
    bool forwarded;
  };
  std::vector<Case> cases = {
      {"to everyone",
       [&] {
         auto m = From(blue, Item("pos-2", "a-f-G"));
         m->Everyone = true;
         return m;
       },
       true, true},
      {"made from replicated state",
       [&] {
         auto m = NewMessage(Item("rep-1", "a-f-G"), nullptr, GroupMask{1});
         e.replicated.insert(m.get());
         return m;
       },
       true, false},
      {"made by the server",
       [&] {
         // Has no source, just like the replicated message above; what sets the two apart is the
         // entry in `replicated`.
         auto m = NewMessage(Item("srv-1", "a-f-G"), nullptr, GroupMask{1});
         m->Everyone = true;
         return m;
       },
       true, true},
      {"came over a link", [&] { return NewMessage(Item("far-1", "a-f-G"), e.link.client, GroupMask{1}); },
       true, false},
      {"cluster off", [&] { return From(blue, Item("pos-3", "a-f-G")); }, false, false},
  };
  for (const Case& c : cases) {
    e.on = c.on;
    e.f.hub.Publish(c.make());
    EXPECT_EQ(e.forwarded().size(), c.forwarded ? 1u : 0u) << c.what;
    // forwarded() has already drained the queue, so 0 here shows that a withheld message is
    // discarded and does not go out later.
    EXPECT_EQ(e.d->forwardPending(), 0u) << c.what << ": the queue is drained either way";
  }
  // The last case left the cluster off, which alone would keep the next event back and hide what
  // linkDown does.
  e.on = true;
  // Without a link nothing is queued at all.
  e.d->linkDown(e.link.client);
  e.f.hub.Publish(From(blue, Item("pos-4", "a-f-G")));
  EXPECT_TRUE(e.forwarded().empty());
}

TEST(ClusterDelivery, ReceivedEventsAreRoutedByGroupName) {
  Env e;
  ClientPtr blue = e.f.Join("blue", GroupMask{1}, GroupMask{1});
  ClientPtr red = e.f.Join("red", GroupMask{2}, GroupMask{2});
  e.f.DrainAll();
  e.sent.clear();
  struct Case {
    std::string uid;
    std::vector<std::string> groups;
    bool everyone;
    std::vector<std::string> receivers;
  };
  for (const Case& c : std::vector<Case>{
           {"g-1", {"Blue"}, false, {"blue"}},
           {"g-2", {"Unknown", "Red"}, false, {"red"}},
           {"g-3", {"Unknown"}, false, {}},
           {"g-4", {}, true, {"blue", "red"}},
       }) {
    e.cot(xmlOf(Item(c.uid, "a-f-G")), c.groups, c.everyone);
    EXPECT_EQ(e.f.Receivers(c.uid), c.receivers) << c.uid;
  }
  EXPECT_TRUE(e.forwarded().empty()) << "nothing that came over a link goes on";
  // Text that is no event changes nothing.
  e.cot("<event", {"Blue"});
  e.cot("", {"Blue"});
  EXPECT_TRUE(Drain(blue).empty());
  // Counts the four events of the table; the two texts that failed to parse are not added.
  EXPECT_EQ(e.d->Received.load(), 4u);

  // A received chat for a callsign of this node reaches it, and only it.
  e.cot(xmlOf(Addressed("chat-1", "b-t-f", {cot::Dest{.Callsign = "RED"}})), {"Blue", "Red"});
  EXPECT_EQ(e.f.Receivers("chat-1"), std::vector<std::string>{"red"});
}

TEST(ClusterDelivery, PresenceFollowsTheHubAndTheLinks) {
  Env e;
  ClientPtr blue = e.f.Join("blue", GroupMask{1}, GroupMask{1});
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0].T, "here");
  EXPECT_EQ(e.sent[0].UID, "uid-blue");
  EXPECT_EQ(e.sent[0].Name, "BLUE");
  EXPECT_TRUE(e.sent[0].On);
  e.sent.clear();

  // A reconnect identified before the old connection's end: still here.
  ClientPtr again = e.f.Add("again", testing::MakeIdentity("user-blue", GroupMask{1}, GroupMask{1}));
  // Two connections now hold uid-blue. Removing the first announces On as true because the second
  // remains; removing that one announces false.
  e.f.hub.Identify(again, From(again, SA("uid-blue", "BLUE")));
  e.sent.clear();
  e.f.hub.Remove(blue);
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_TRUE(e.sent[0].On);
  e.sent.clear();
  e.f.hub.Remove(again);
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_FALSE(e.sent[0].On);
  e.sent.clear();

  // Relays, clients not yet identified and a cluster that is off announce nothing.
  ClientPtr relay = e.f.Add("relay", testing::Anonymous(GroupMask{1}), "federation");
  // This one does identify, so its kind, "federation", is what keeps it unannounced; `quiet` below
  // never identifies at all.
  e.f.hub.Identify(relay, From(relay, SA("uid-relay", "RELAY")));
  ClientPtr quiet = e.f.Add("quiet", testing::Anonymous(GroupMask{1}));
  e.f.hub.Remove(quiet);
  e.on = false;
  e.f.Join("off", GroupMask{1}, GroupMask{1});
  EXPECT_TRUE(e.sent.empty());

  // What the peer reports: by UID, or by callsign in any letter case; with
  // the cluster off too, as long as the link is open.
  e.here("uid-far", "Ärger Öl", true);
  e.here("", "NOBODY", true);
  struct Case {
    cot::Dest d;
    bool has;
  };
  auto check = [&](const std::vector<Case>& cases, const std::string& when) {
    for (const Case& c : cases)
      EXPECT_EQ(e.d->clusterHasDest(c.d), c.has) << when << " " << c.d.UID << "/" << c.d.Callsign;
  };
  // Either field is enough: an unknown UID with a known callsign matches. Callsigns ignore case
  // beyond ASCII too, UIDs are compared exactly, and an empty destination matches nothing.
  check({{{.UID = "uid-far"}, true},
         {{.Callsign = "ärger öl"}, true},
         {{.Callsign = "ÄRGER ÖL"}, true},
         {{.UID = "uid-other", .Callsign = "Ärger Öl"}, true},
         {{.Callsign = "NOBODY"}, false},
         {{.UID = "UID-FAR"}, false},
         {{}, false}},
        "reported");
  // A callsign that changes takes the old one away.
  e.here("uid-far", "Other", true);
  check({{{.Callsign = "ärger öl"}, false}, {{.Callsign = "OTHER"}, true}}, "renamed");
  // The removal carries no callsign, so the name "Other" has to be found and dropped through the
  // UID alone.
  e.here("uid-far", "", false);
  check({{{.UID = "uid-far"}, false}, {{.Callsign = "other"}, false}}, "gone");
  e.here("uid-far", "Far", true);
  // No "here" with On false comes first: the end of the link by itself must take away what it
  // reported.
  e.d->linkDown(e.link.client);
  check({{{.UID = "uid-far"}, false}, {{.Callsign = "far"}, false}}, "link ended");
}

TEST(ClusterDelivery, MissionMessagesCrossOnceWithTheirExclusion) {
  Env e;
  ClientPtr blue = e.f.Join("blue", GroupMask{1}, GroupMask{1});
  e.sent.clear();
  auto local = From(blue, Item("m-1", "t-x-m-c"));
  e.d->clusterMissionDeliver(local, "uid-skip", "Ops");
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0].T, "msub");
  EXPECT_EQ(e.sent[0].M, "Ops");
  EXPECT_EQ(e.sent[0].Except, "uid-skip");
  EXPECT_EQ(cot::Parse(e.sent[0].X)->UID, "m-1");
  e.sent.clear();
  // What came over a link, made from replicated state, or with the cluster off.
  e.d->clusterMissionDeliver(NewMessage(Item("m-2", "t-x-m-c"), e.link.client, GroupMask{}), "", "Ops");
  auto rep = NewMessage(Item("m-3", "t-x-m-c"), nullptr, GroupMask{});
  e.replicated.insert(rep.get());
  e.d->clusterMissionDeliver(rep, "", "Ops");
  e.on = false;
  // The same message that crossed above, so the switch is the only difference.
  e.d->clusterMissionDeliver(local, "", "Ops");
  EXPECT_TRUE(e.sent.empty());
  e.on = true;

  clusterMsg m;
  m.T = "msub";
  m.M = "Ops";
  m.X = xmlOf(Item("m-4", "t-x-m-c"));
  m.Except = "uid-skip";
  e.d->receive(e.link, m);
  ASSERT_EQ(e.missionCalls.size(), 1u);
  EXPECT_EQ(e.missionCalls[0].except, "uid-skip");
  // The link's client as source is the mark that held m-2 back above, so this message would not
  // cross again.
  EXPECT_EQ(e.missionCalls[0].m->Source, e.link.client);
  EXPECT_TRUE(e.missionCalls[0].m->NoReplay);
  EXPECT_TRUE(e.missionCalls[0].m->Groups.Empty());
  // A mission this node lacks, or text that is no event: dropped.
  m.M = "Elsewhere";
  e.d->receive(e.link, m);
  m.M = "Ops";
  m.X = "<event uid=";
  e.d->receive(e.link, m);
  EXPECT_EQ(e.missionCalls.size(), 1u);
}

TEST(ClusterDelivery, AChatForARecipientWhoJustLeftIsCounted) {
  Env e;
  ClientPtr gone = e.f.Join("gone", GroupMask{1}, GroupMask{1});
  e.f.hub.Remove(gone);
  // Builds a chat to one destination in Blue's group. With nobody here to take it, the hub's
  // offline hook passes it to noteOffline.
  auto chatFor = [&](cot::Dest d, const ClientPtr& src) {
    return NewMessage(Addressed("chat-" + d.UID + d.Callsign, "b-t-f", {d}), src, GroupMask{1});
  };
  struct Case {
    std::string what;
    cot::Dest d;
    bool fromLink;
    uint64_t counted;
  };
  // Makes the peer hold this UID, so the fourth case is absent here but present in the cluster.
  e.here("uid-elsewhere", "ELSEWHERE", true);
  for (const Case& c : std::vector<Case>{
           {"by UID", {.UID = "uid-gone"}, true, 1},
           {"by callsign in another case", {.Callsign = "Gone"}, true, 1},
           {"never here", {.Callsign = "STRANGER"}, true, 0},
           {"held by another node", {.UID = "uid-elsewhere"}, true, 0},
           {"sent on this node", {.UID = "uid-gone"}, false, 0},
       }) {
    // The counter runs on through the cases, so each one is judged by its difference.
    const uint64_t before = e.d->AbsentChats.load();
    // A chat counts when it came over the link and its recipient was here before: "Gone" matches
    // the departed GONE and adds 1, while STRANGER adds 0. The last case names the same UID as the
    // first but has no link as source, and adds 0.
    e.f.hub.Publish(chatFor(c.d, c.fromLink ? e.link.client : nullptr));
    EXPECT_EQ(e.d->AbsentChats.load() - before, c.counted) << c.what;
  }
}

}  // namespace
}  // namespace kelb::server::test
