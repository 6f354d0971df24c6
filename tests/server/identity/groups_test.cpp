/*
 * Checks how the directory creates, finds and deletes groups and maps their names to bits in a
 * GroupMask. Each group holds one bit; a new group takes the lowest free one, and the bit is
 * stored with the group so that masks mean the same after a reopen. Deleting a group first takes
 * it from its users, then removes its record, and only then frees the bit. Several tests make one
 * of these writes fail to show that order.
 */
#include "dir_fixture.hpp"

namespace kelb::server::testing {
namespace {

using GroupsTest = DirTest;

TEST_F(GroupsTest, FreshDirectoryGivesTheAnonymousGroupBitZero) {
  auto g = dir->Group("__ANON__");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bit, 0);
  EXPECT_TRUE(g->system);
  EXPECT_EQ(g->description, "Default group for anonymous and new users");
  auto anon = dir->Anonymous();
  EXPECT_EQ(anon->Name, "");
  EXPECT_TRUE(anon->Anon);
  EXPECT_EQ(anon->Via, "anonymous");
  EXPECT_EQ(anon->In, GroupMask{1});
  EXPECT_EQ(anon->Out, GroupMask{1});
  EXPECT_EQ(dir->AnonGroup(), "__ANON__");
}

TEST_F(GroupsTest, OtherAnonymousGroupNameAndReopen) {
  ASSERT_TRUE(dir->EnsureGroup("blue", "", false));
  open("Public");  // the stored groups keep their bits; the new name takes the next free one
  EXPECT_EQ(dir->Group("__ANON__")->bit, 0);
  EXPECT_EQ(dir->Group("blue")->bit, 1);
  EXPECT_EQ(dir->Group("Public")->bit, 2);
  // Bit 2 gives the mask 1 << 2 = 4, so anonymous users now belong to "Public" alone.
  EXPECT_EQ(dir->Anonymous()->In, GroupMask{4});
}

TEST_F(GroupsTest, NamesAreTrimmedAndChecked) {
  auto g = dir->EnsureGroup("  Team (A)  ", "d", false);
  ASSERT_TRUE(g) << msg(g);
  EXPECT_EQ(g->name, "Team (A)");
  EXPECT_TRUE(dir->Group("Team (A)"));
  // 64 characters are the longest name allowed; 65 are refused below.
  EXPECT_TRUE(dir->EnsureGroup(std::string(64, 'x'), "", false));
  // Names are reported after trimming, so three spaces show up as "". Tabs and quotes are escaped
  // in the message, while the UTF-8 bytes of the accented letter appear as they are.
  struct {
    std::string name;
    const char* error;
  } bad[] = {
      {std::string(65, 'x'), nullptr},
      {"", "invalid group name \"\""},
      {"   ", "invalid group name \"\""},
      {"a/b", "invalid group name \"a/b\""},
      {"tab\there", "invalid group name \"tab\\there\""},
      {"quo\"te", "invalid group name \"quo\\\"te\""},
      {"caf\xc3\xa9", "invalid group name \"caf\xc3\xa9\""},
  };
  for (const auto& c : bad) {
    auto r = dir->EnsureGroup(c.name, "", false);
    ASSERT_FALSE(r) << c.name;
    // For the overlong name no exact text is given, and only the common start of the message is
    // checked.
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(r.error().message().starts_with("invalid group name \""));
  }
  // The anonymous group, "Team (A)" and the name of 64 characters; none of the refused names left
  // a group behind.
  EXPECT_EQ(dir->Groups().size(), 3u);
}

TEST_F(GroupsTest, ExistingGroupIsReturnedUnchanged) {
  ASSERT_TRUE(dir->EnsureGroup("ops", "first", false));
  // The new description and the system flag are ignored: an existing group is returned as stored.
  auto again = dir->EnsureGroup("ops", "second", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->description, "first");
  EXPECT_FALSE(again->system);
  EXPECT_EQ(again->bit, 1);
}

TEST_F(GroupsTest, LowestFreeBitIsReused) {
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(dir->EnsureGroup(n, "", false));
  ASSERT_TRUE(dir->DeleteGroup("b"));
  // The bits were __ANON__ 0, a 1, b 2, c 3. Deleting b frees 2, which d takes; e then finds 0 to
  // 3 in use and gets 4.
  EXPECT_EQ(dir->EnsureGroup("d", "", false)->bit, 2);
  EXPECT_EQ(dir->EnsureGroup("e", "", false)->bit, 4);
  auto groups = dir->Groups();
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(g.name);
  // Groups are listed by bit, so d with the reused bit 2 comes before c with bit 3.
  EXPECT_EQ(order, (std::vector<std::string>{"__ANON__", "a", "d", "c", "e"}));
  open();  // the tables come back the same from disk
  EXPECT_EQ(dir->EnsureGroup("f", "", false)->bit, 5);
  EXPECT_EQ(dir->Mask({"d"}), GroupMask{4});
}

TEST_F(GroupsTest, MaskAndNames) {
  EXPECT_TRUE(dir->Mask({"nobody", "nothing"}).Words().empty());
  // The anonymous group has bit 0, so each gN gets bit N. Bit 130 is 2 * 64 + 2, that is bit 2 of
  // the third word.
  for (int i = 1; i <= 130; ++i) ASSERT_TRUE(dir->EnsureGroup("g" + std::to_string(i), "", false));
  GroupMask high = dir->Mask({"g130"});
  EXPECT_EQ(high.Words(), (std::vector<uint64_t>{0, 0, uint64_t{1} << 2}));
  // Unknown names are skipped without an error, and the order of the names does not matter.
  GroupMask m = dir->Mask({"g2", "__ANON__", "g1", "missing"});
  EXPECT_EQ(m, GroupMask{0b111});
  EXPECT_EQ(dir->Names(m), (std::vector<std::string>{"__ANON__", "g1", "g2"}));
  // Bits come back in byte order of the names, not in bit order.
  EXPECT_EQ(dir->Names(dir->Mask({"g10", "g9", "g100"})), (std::vector<std::string>{"g10", "g100", "g9"}));
  GroupMask orphan;
  // No group holds bit 500, so Names leaves it out.
  orphan.Set(500);
  EXPECT_TRUE(dir->Names(orphan).empty());
}

TEST_F(GroupsTest, DeleteGroupRemovesItFromUsers) {
  EXPECT_EQ(msg(dir->DeleteGroup("ghost")), "no such group");
  EXPECT_EQ(msg(dir->DeleteGroup("__ANON__")), "the default group cannot be deleted");
  ASSERT_TRUE(dir->EnsureGroup("locked", "", true));
  // Any group created with the system flag is protected, with the same message as the anonymous
  // group.
  EXPECT_EQ(msg(dir->DeleteGroup("locked")), "the default group cannot be deleted");

  addUser("ann", {"red", "blue"});
  addUser("bob", {"blue"});
  // False switches off one direction of one group, which is stored as "red|IN" in `inactive`.
  ASSERT_TRUE(dir->SetActive("ann", {{"red|IN", false}}));
  std::vector<std::string> changed;
  dir->SetOnChange([&](const std::string& u) { changed.push_back(u); });
  ASSERT_TRUE(dir->DeleteGroup("red"));
  // Only users who held the group are rewritten and reported, so bob causes no call.
  EXPECT_EQ(changed, (std::vector<std::string>{"ann"}));
  auto ann = dir->User("ann");
  EXPECT_EQ(ann->in, (std::vector<std::string>{"blue"}));
  EXPECT_EQ(ann->out, (std::vector<std::string>{"blue"}));
  EXPECT_EQ(ann->inactive, (std::vector<std::string>{"red|IN"}));  // entries that mention it stay
  EXPECT_FALSE(dir->Group("red"));
}

// The record goes before the bit: a group whose record could not be removed keeps
// its bit, so a new group cannot take it and collide after a restart.
TEST_F(GroupsTest, FailedDeleteKeepsTheBit) {
  ASSERT_TRUE(dir->EnsureGroup("old", "", false));
  fs.failing = "groups.jsonl";
  fs.on = true;
  EXPECT_FALSE(dir->DeleteGroup("old"));
  fs.on = false;
  EXPECT_TRUE(dir->Group("old"));
  EXPECT_EQ(dir->Mask({"old"}), GroupMask{2});
  auto fresh = dir->EnsureGroup("new", "", false);
  ASSERT_TRUE(fresh) << msg(fresh);
  // Bit 1 still belongs to "old", so the new group gets 2.
  EXPECT_EQ(fresh->bit, 2);
  open();
  std::set<int64_t> bits;
  // insert returns false in `second` for a value already present, so two groups with the same bit
  // would fail here.
  for (const auto& g : dir->Groups()) EXPECT_TRUE(bits.insert(g.bit).second) << g.name;
}

TEST_F(GroupsTest, FailedUserUpdateStopsTheDeletion) {
  addUser("ann", {"red"});
  // The users are updated before the group's record is removed, so a failure here leaves the group
  // and the user's membership as they were, and the same call works later.
  fs.failing = "users.jsonl";
  fs.on = true;
  EXPECT_FALSE(dir->DeleteGroup("red"));
  fs.on = false;
  EXPECT_TRUE(dir->Group("red"));  // can be tried again
  EXPECT_EQ(dir->User("ann")->in, (std::vector<std::string>{"red"}));
  ASSERT_TRUE(dir->DeleteGroup("red"));
  EXPECT_TRUE(dir->User("ann")->in.empty());
}

TEST_F(GroupsTest, FailedCreateLeavesTablesAlone) {
  fs.failing = "groups.jsonl";
  fs.on = true;
  EXPECT_FALSE(dir->EnsureGroup("red", "", false));
  fs.on = false;
  EXPECT_FALSE(dir->Group("red"));
  EXPECT_TRUE(dir->Mask({"red"}).Empty());
  // The failed attempt has not used up a bit: the group gets 1, the first one after the anonymous
  // group.
  EXPECT_EQ(dir->EnsureGroup("red", "", false)->bit, 1);
}

TEST_F(GroupsTest, ConcurrentCreationsNeverShareABit) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        (void)dir->EnsureGroup("t" + std::to_string(t) + "-" + std::to_string(i), "", false);
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> bits;
  for (const auto& g : dir->Groups()) EXPECT_TRUE(bits.insert(g.bit).second);
  // 4 threads with 10 groups each plus the anonymous one make 41 bits. The highest is 40, so there
  // are no gaps either. A creation that failed would show up in this count, although its result is
  // ignored in the thread.
  EXPECT_EQ(bits.size(), 41u);
  EXPECT_EQ(*bits.rbegin(), 40);
}

}  // namespace
}  // namespace kelb::server::testing

namespace kelb::server::testing {
namespace {

TEST_F(GroupsTest, IdentityGroups) {
  addUser("ann", {"red", "blue"});
  // The first list sets the In side, the second the Out side. "blue" is only in the first and is
  // still returned, sorted by name.
  ASSERT_TRUE(dir->SetGroups("ann", {"red", "blue"}, {"red"}));
  auto id = dir->Identity("ann", "cert");
  ASSERT_TRUE(id);
  EXPECT_EQ(dir->identityGroups(*id), (std::vector<std::string>{"blue", "red"}));
  EXPECT_EQ(dir->identityGroups(nullptr), (std::vector<std::string>{"__ANON__"}));
  // With nothing on the In side the answer falls back to the anonymous group, even though "red" is
  // still on the Out side. A null identity gets the same answer.
  ASSERT_TRUE(dir->SetGroups("ann", {}, {"red"}));
  EXPECT_EQ(dir->identityGroups(*dir->Identity("ann", "cert")), (std::vector<std::string>{"__ANON__"}));
}

}  // namespace
}  // namespace kelb::server::testing
