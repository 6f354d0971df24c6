/*
 * Exercises the device register and the store of undelivered chats by driving clients through a
 * hub. Clients identify, publish and leave; the register records them, and the chat store uses
 * those records to decide whom a waiting chat belongs to. Both must be installed in the hub before
 * the clients act, except where a test calls the register directly. Each test works in its own
 * temporary directory, and several read the files or open the register again to show what was
 * written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/devices/chats.hpp"
#include "server/devices/devices.hpp"
#include "server/hub/hub_fixture.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Drain;
using testing::From;
using testing::kA;
using testing::kB;

using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a search in it finds nothing and the
// expectation fails.
std::string fileText(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Devices, ConnectReportDisconnectAndRestart) {
  TempDir dir;
  {
    testing::Fixture fx;
    auto devs = std::move(*Devices::Open(dir.path + "/db"));
    InstallDevices(fx.hub, *devs);
    ClientPtr nobody = fx.Add("nobody", testing::MakeIdentity("n", kA, kA));
    devs->Seen(*nobody, kConnected);  // no UID: no trace
    EXPECT_TRUE(devs->All().empty());

    ClientPtr a = fx.Join("a", kA, kA);
    auto d = devs->Get("uid-a");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->lastStatus, kConnected);
    EXPECT_EQ(d->user, "user-a");
    EXPECT_EQ(d->platform, "ATAK-CIV");
    // Kept to show that later reports from the same device leave firstSeen alone.
    const cot::Time first = d->firstSeen;
    cot::Event sa = testing::SA("uid-a", "ALPHA");
    sa.Point = {0, 0};
    fx.hub.Identify(a, From(a, sa));
    fx.hub.Publish(From(a, sa));
    d = devs->Get("uid-a");
    EXPECT_EQ(d->firstSeen, first);
    cot::Event moved = testing::SA("uid-a", "ALPHA");
    moved.Point = {10, 20};
    fx.hub.Identify(a, From(a, moved));
    fx.hub.Publish(From(a, moved));
    cot::Event zero = testing::SA("uid-a", "ALPHA");
    zero.Point = {0, 0};
    fx.hub.Identify(a, From(a, zero));
    fx.hub.Publish(From(a, zero));
    d = devs->Get("uid-a");
    EXPECT_EQ(d->lat, 10);  // a report at 0, 0 keeps the last position
    EXPECT_EQ(d->callsign, "ALPHA");
    fx.hub.Remove(a);
    // Both status changes reached the file without a minute job.
    std::string text = fileText(dir.path + "/db/devices.jsonl");
    EXPECT_NE(text.rfind("\"lastStatus\":\"Disconnected\""), std::string::npos);
    // The last Disconnected must stand after the last Connected. Had Connected never been written,
    // its rfind would be npos, the largest value, and this would fail too, so the line covers both
    // writes.
    EXPECT_GT(text.rfind("Disconnected"), text.rfind("\"lastStatus\":\"Connected\""));

    ClientPtr relay = fx.Add("relay", testing::MakeIdentity("r", kA, kA), "udp");
    fx.hub.Identify(relay, From(relay, testing::SA("uid-r", "R")));
    fx.hub.Remove(relay);
    // Removing a client of kind "udp" must not mark a device as disconnected. value_or lets the
    // check hold whether or not the register has a record for it.
    EXPECT_NE(devs->Get("uid-r").value_or(Device{}).lastStatus, kDisconnected);

    // Still connected when the register closes, so the reopening below has a device that never
    // reported its disconnect.
    ClientPtr b = fx.Join("b", kA, kA);
    ASSERT_TRUE(devs->Close());
  }
  auto again = std::move(*Devices::Open(dir.path + "/db"));
  auto all = again->All();
  ASSERT_FALSE(all.empty());
  // No client survives a restart, so every loaded record must read as disconnected.
  for (const Device& d : all) EXPECT_EQ(d.lastStatus, kDisconnected) << d.uid;
}

TEST(Devices, CallsignPruneAndOrder) {
  TempDir dir;
  testing::Fixture fx;
  auto devs = std::move(*Devices::Open(dir.path + "/db"));
  // One fixed time for all the ages below, so the 180 day limit is compared with exact values.
  const cot::Time now = cot::Now();
  ClientPtr x = fx.Add("x", testing::MakeIdentity("x", kA, kA));
  ClientPtr y = fx.Add("y", testing::MakeIdentity("y", kA, kA));
  ClientPtr z = fx.Add("z", testing::MakeIdentity("z", kA, kA));
  // The register is not installed in this hub. Identify gives the clients their UIDs and
  // callsigns, and only the explicit Seen calls below set status and time.
  fx.hub.Identify(x, From(x, testing::SA("uid-x", "TWIN")));
  fx.hub.Identify(y, From(y, testing::SA("uid-y", "TWIN")));
  fx.hub.Identify(z, From(z, testing::SA("uid-z", "OLD")));
  devs->Seen(*x, kConnected, now - 200 * 24h);
  devs->Seen(*y, kDisconnected, now - 1h);
  devs->Seen(*z, kDisconnected, now - 181 * 24h);
  // Two devices share the callsign: uid-x was seen 200 days ago, uid-y one hour ago, and the later
  // one wins although uid-x is the connected one.
  EXPECT_EQ(devs->ByCallsign("TWIN")->uid, "uid-y");
  EXPECT_FALSE(devs->ByCallsign("twin"));
  EXPECT_EQ(devs->All().front().uid, "uid-y");
  // At a limit of 180 days uid-z (181 days, disconnected) goes, while uid-x (200 days) stays, so
  // the count is 1.
  EXPECT_EQ(devs->Prune(180 * 24h, now), 1);
  EXPECT_TRUE(devs->Get("uid-x"));  // connected, however old
  EXPECT_FALSE(devs->Get("uid-z"));
  EXPECT_EQ(devs->OfUser("y").size(), 1u);
}

// A full register makes room by forgetting the device seen longest ago that
// is not connected, in memory and in its file; a lower bound at opening
// forgets the oldest first. What memory drops of a device after its flush
// comes back from its record.
TEST(Devices, TheRegisterIsBoundedOldestSeenFirst) {
  TempDir dir;
  // An hour back, so that every minutes(n) used below lies in the past.
  const cot::Time t0 = cot::Now() - 1h;
  auto minutes = [&](int n) { return t0 + std::chrono::minutes(n); };
  {
    testing::Fixture fx;
    // The third argument is the bound: at most three devices.
    auto devs = std::move(*Devices::Open(dir.path + "/db", {}, 3));
    std::vector<ClientPtr> c;
    for (int i = 0; i < 5; ++i) {
      std::string n = "d" + std::to_string(i);
      c.push_back(fx.Add(n, testing::MakeIdentity(n, kA, kA)));
      fx.hub.Identify(c.back(), From(c.back(), testing::SA("uid-" + n, "CS" + n)));
    }
    devs->Seen(*c[0], kConnected, minutes(0));
    devs->Seen(*c[1], kDisconnected, minutes(1));
    devs->Seen(*c[2], kDisconnected, minutes(2));
    // The register holds d0 (minute 0), d1 (1) and d2 (2) when d3 arrives.
    devs->Seen(*c[3], kDisconnected, minutes(3));  // d1 goes; d0 is connected
    // Seen again, d2 moves from minute 2 to minute 4. That leaves d3, at minute 3, as the oldest
    // disconnected device when d4 arrives.
    devs->Seen(*c[2], kDisconnected, minutes(4));
    devs->Seen(*c[4], kDisconnected, minutes(5));  // d3 goes
    EXPECT_EQ(devs->Count(), 3u);
    EXPECT_EQ(devs->Evicted.load(), 2u);
    for (const char* uid : {"uid-d0", "uid-d2", "uid-d4"}) EXPECT_TRUE(devs->Get(uid)) << uid;
    for (const char* uid : {"uid-d1", "uid-d3"}) EXPECT_FALSE(devs->Get(uid)) << uid;
    ASSERT_TRUE(devs->Flush());
    // Read after the flush, so platform and callsign must survive whatever memory let go of.
    // firstSeen stays at minute 2 while lastSeen moved to 4.
    auto d2 = devs->Get("uid-d2");
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->platform, "ATAK-CIV");
    EXPECT_EQ(d2->callsign, "CSd2");
    EXPECT_EQ(d2->lastSeen, minutes(4));
    EXPECT_EQ(d2->firstSeen, minutes(2));
    EXPECT_EQ(d2->lastStatus, kDisconnected);
    EXPECT_EQ(devs->ByCallsign("CSd4")->uid, "uid-d4");
    std::vector<std::string> order;
    for (const auto& b : devs->Briefs()) order.push_back(b.uid);
    // Latest first: d4 at minute 5, d2 at 4, d0 at 0.
    EXPECT_EQ(order, (std::vector<std::string>{"uid-d4", "uid-d2", "uid-d0"}));
    ASSERT_TRUE(devs->Close());
  }
  {
    auto devs = std::move(*Devices::Open(dir.path + "/db", {}, 3));
    EXPECT_EQ(devs->Count(), 3u);
    // The bound is the same as before, so d1 is absent because its removal reached the file.
    EXPECT_FALSE(devs->Get("uid-d1"));
    ASSERT_TRUE(devs->Close());
  }
  {
    // d0 is no longer connected after the restart: it is the oldest.
    auto devs = std::move(*Devices::Open(dir.path + "/db", {}, 2));
    EXPECT_EQ(devs->Count(), 2u);
    EXPECT_FALSE(devs->Get("uid-d0"));
    ASSERT_TRUE(devs->Close());
  }
  // Opened without the small bound: still two devices, so the reopening with bound 2 removed d0
  // from the file and did not merely skip it.
  auto devs = std::move(*Devices::Open(dir.path + "/db"));
  EXPECT_EQ(devs->Count(), 2u);
  devs->SetLimit(1);
  // No device is anywhere near 180 days old, so the one removed is due to the new limit: d2
  // (minute 4) goes and d4 (minute 5) stays.
  EXPECT_EQ(devs->Prune(24h * 180, cot::Now()), 1);
  EXPECT_TRUE(devs->Get("uid-d4"));
}

// A hub with the register installed at construction and the chat store added by Start(). The chat
// store holds the register as a raw pointer, so chats is declared after devs and is destroyed
// before it; dir is declared before both and outlives them.
struct ChatFixture : testing::Fixture {
  ChatFixture() {
    cfg = std::make_shared<Config>();
    devs = std::move(*Devices::Open(dir.path + "/db"));
    InstallDevices(hub, *devs);
  }
  void Start() {
    ChatDeps deps;
    // Hands out the same Config object on each call, so a test can change cfg->retention after
    // Start() and the next chat follows it.
    deps.config = [this] { return std::shared_ptr<const Config>(cfg); };
    deps.devices = devs.get();
    deps.names = [](const GroupMask& g) {
      std::vector<std::string> n;
      if (g.Intersects(kA)) n.push_back("Alpha");
      if (g.Intersects(kB)) n.push_back("Bravo");
      return n;
    };
    // The reverse of names for the two groups; any name other than Alpha counts as kB.
    deps.mask = [](const std::vector<std::string>& names) {
      GroupMask g;
      for (const auto& n : names) g = g.Union(n == "Alpha" ? kA : kB);
      return g;
    };
    // An empty string means that the UID is not enrolled. Asking count first keeps the lookup from
    // inserting an entry.
    deps.enrolledUser = [this](const std::string& uid) { return enrolled.count(uid) ? enrolled[uid] : ""; };
    chats = std::move(*Chats::Open(dir.path, deps));
    InstallChats(hub, *chats);
  }
  // A device that was here once and left.
  void Known(const std::string& name, GroupMask g) {
    // Joining and leaving is what puts the device in the register, with the user and callsign that
    // later chats are bound by.
    ClientPtr c = Join(name, g, g);
    hub.Remove(c);
    byName.erase(name);
  }
  TempDir dir;
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Devices> devs;
  std::unique_ptr<Chats> chats;
  std::map<std::string, std::string> enrolled;
};

// One recipient, addressed by UID, by callsign or by both; an empty part is left out of the
// address as an empty string.
cot::Event chatTo(std::string id, std::string uid, std::string callsign = "", std::string type = "b-t-f") {
  return testing::Addressed(std::move(id), std::move(type), {{std::move(uid), std::move(callsign), "", ""}});
}

// The UIDs in order of arrival, so a comparison with a one-element list also proves that nothing
// else was delivered.
std::vector<std::string> uids(const ClientPtr& c) {
  std::vector<std::string> out;
  for (const MessagePtr& m : Drain(c)) out.push_back(m->Event.UID);
  return out;
}

TEST(StoredChats, DeliveredToTheReconnectingDeviceOnce) {
  ChatFixture fx;
  fx.Start();
  fx.Known("bob", kA);
  ClientPtr alice = fx.Join("alice", kA, kA);
  fx.hub.Publish(From(alice, chatTo("hello", "uid-bob")));
  fx.hub.Publish(From(alice, chatTo("receipt", "uid-bob", "", "b-t-f-d")));
  // Two messages were published but one is kept: the chat, not the receipt of type b-t-f-d.
  ASSERT_EQ(fx.chats->PendingChats().size(), 1u);
  // The chat is bound to the user as well as the UID, which is how the client of mallory below is
  // told from bob.
  EXPECT_EQ(fx.chats->PendingChats()[0].user, "user-bob");
  // Already in the file while the store is open, without a flush or a close.
  EXPECT_NE(fileText(fx.dir.path + "/db/pending-chat.jsonl").find("uid-bob"), std::string::npos);

  // Someone else claiming the UID gets nothing.
  ClientPtr thief = fx.Add("thief", testing::MakeIdentity("mallory", kA, kA));
  fx.hub.Identify(thief, From(thief, testing::SA("uid-bob", "BOB")));
  EXPECT_TRUE(uids(thief).empty());
  fx.hub.Remove(thief);
  ClientPtr bob = fx.Join("bob", kA, kA);
  EXPECT_EQ(uids(bob), std::vector<std::string>{"hello"});
  EXPECT_TRUE(fx.chats->PendingChats().empty());
  fx.hub.Remove(bob);
  bob = fx.Join("bob", kA, kA);
  // The delivered chat must be gone from the store, or the second reconnect would bring it again.
  EXPECT_TRUE(uids(bob).empty());
}

TEST(StoredChats, CallsignGroupsRetentionAndCaps) {
  ChatFixture fx;
  fx.Start();
  fx.Known("carol", kA);
  fx.Known("dave", kB);
  ClientPtr alice = fx.Join("alice", kA, kA);
  // By callsign only: bound through the device register.
  fx.hub.Publish(From(alice, chatTo("by-callsign", "", "CAROL")));
  // Unknown recipient: nobody to bind it to, not kept.
  fx.hub.Publish(From(alice, chatTo("stranger", "uid-nobody")));
  EXPECT_EQ(fx.chats->Unbound.load(), 1u);
  // The sender's groups travel with the chat: dave cannot read Alpha.
  fx.hub.Publish(From(alice, chatTo("cross", "uid-dave")));
  // Only carol's own chat arrives; the one for dave stays in the store and is counted below.
  ClientPtr carol = fx.Join("carol", kA, kA);
  EXPECT_EQ(uids(carol), std::vector<std::string>{"by-callsign"});
  ClientPtr dave = fx.Join("dave", kB, kB);
  EXPECT_TRUE(uids(dave).empty());
  // Carol must be offline, or the flood below would reach her directly and never be stored.
  fx.hub.Remove(carol);
  fx.byName.erase("carol");

  // An enrolled certificate binds the UID even without a device record.
  fx.enrolled["uid-erin"] = "erin";
  fx.hub.Publish(From(alice, chatTo("enrolled", "uid-erin")));
  // Add and not Join, because the identity's user must be "erin", the name the enrolment gives,
  // and not the "user-" name that Join makes.
  ClientPtr erin = fx.Add("erin", testing::MakeIdentity("erin", kA, kA));
  fx.hub.Identify(erin, From(erin, testing::SA("uid-erin", "ERIN")));
  EXPECT_EQ(uids(erin), std::vector<std::string>{"enrolled"});

  // Five more than one recipient may have waiting, so exactly five are refused.
  for (size_t i = 0; i < Chats::kPerRecipient + 5; ++i) {
    fx.hub.Publish(From(alice, chatTo("flood" + std::to_string(i), "uid-carol")));
  }
  EXPECT_EQ(fx.chats->Refused.load(), 5u);
  // The time is passed in, eight days ahead, so nothing has to wait. What expires is carol's
  // kPerRecipient chats plus one: "cross", which dave never received.
  EXPECT_EQ(fx.chats->expireChats(cot::Now() + 8 * 24h), static_cast<int>(Chats::kPerRecipient) + 1);
  EXPECT_TRUE(fx.chats->PendingChats().empty());

  // Zero days switches storing off: the chat is not kept at all.
  fx.cfg->retention.chatDays = 0;
  fx.hub.Publish(From(alice, chatTo("off", "uid-carol")));
  EXPECT_TRUE(fx.chats->PendingChats().empty());

  // From a cluster node: left to the node that received it.
  fx.cfg->retention.chatDays = 7;
  ClientPtr node = fx.Add("node", testing::MakeIdentity("node", kA, kA), "cluster");
  fx.hub.Publish(From(node, chatTo("replicated", "uid-carol")));
  EXPECT_TRUE(fx.chats->PendingChats().empty());
}

TEST(StoredChats, WriteFailuresAreCounted) {
  ChatFixture fx;
  fx.Start();
  fx.Known("bob", kA);
  ClientPtr alice = fx.Join("alice", kA, kA);
  // Closing the store while the hub still uses it is how the test makes each following write fail.
  ASSERT_TRUE(fx.chats->Close());
  fx.hub.Publish(From(alice, chatTo("lost", "uid-bob")));
  EXPECT_EQ(fx.chats->WriteFailed.load(), 1u);
  fx.hub.Publish(From(alice, chatTo("lost2", "uid-bob")));
  EXPECT_EQ(fx.chats->WriteFailed.load(), 2u);
  // Stored counts successful writes only, so a failure shows in one counter and not in both.
  EXPECT_EQ(fx.chats->Stored.load(), 0u);
}

}  // namespace
}  // namespace kelb::server
