/*
 * Checks how accounts are added, changed and deleted, and how a stored record becomes an identity
 * with group masks. Identity resolves the group names of a record at the time of the call, leaving
 * out inactive directions and groups that do not exist. A change that is refused or cannot be
 * stored leaves the old record in place. Deleting a user reaches further than the record, to the
 * user's certificates, tokens and sessions.
 */
#include "dir_fixture.hpp"

namespace kelb::server::testing {
namespace {

using UsersTest = DirTest;

TEST_F(UsersTest, AddUserGroupsAndChecks) {
  auto u = dir->AddUser("alice", "12345678", false, {});
  ASSERT_TRUE(u) << msg(u);
  // An empty group list at creation gives the default group in both directions.
  EXPECT_EQ(u->in, (std::vector<std::string>{"__ANON__"}));
  EXPECT_EQ(u->out, (std::vector<std::string>{"__ANON__"}));
  EXPECT_EQ(u->created, now());
  EXPECT_TRUE(checkHash(u->hash, "12345678"));

  auto b = dir->AddUser("bob", "12345678", true, {"b", "a", "b", " c "});
  ASSERT_TRUE(b) << msg(b);
  // Four entries become three: " c " is trimmed, the second "b" dropped and the rest sorted.
  EXPECT_EQ(b->in, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(b->out, b->in);
  // Groups named for a new user are created along with the account.
  EXPECT_TRUE(dir->Group("a") && dir->Group("b") && dir->Group("c"));

  const std::string nameError = "names may use letters, digits, '.', '_' and '-' (1-64 characters)";
  // Empty, one over the limit of 64, a space, a slash, and a letter outside ASCII, which is two
  // bytes in UTF-8.
  for (std::string bad : {std::string(""), std::string(65, 'n'), std::string("a b"), std::string("a/b"),
                          std::string("\xc3\xa9")}) {
    EXPECT_EQ(msg(dir->AddUser(bad, "12345678", false, {})), nameError) << bad;
  }
  EXPECT_TRUE(dir->AddUser(std::string(64, 'n'), "12345678", false, {}));
  EXPECT_TRUE(dir->AddUser("x.y_z@host-1", "12345678", false, {}));
  EXPECT_EQ(msg(dir->AddUser("carol", "1234567", false, {})), "password must be at least 8 characters");
  EXPECT_TRUE(dir->AddUser("dave", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, {}));  // 4 characters, 8 bytes
  EXPECT_EQ(msg(dir->AddUser("erin", "12345678", false, {"bad/group"})), "invalid group name \"bad/group\"");
  // One bad group name refuses the whole call, so no account is left behind without its groups.
  EXPECT_FALSE(dir->User("erin"));

  auto dup = dir->AddUser("alice", "another-password", true, {"z"});
  EXPECT_EQ(msg(dup), "user already exists");
  // The refused duplicate changed neither the password nor the admin flag of the first alice.
  EXPECT_TRUE(checkHash(dir->User("alice")->hash, "12345678"));
  EXPECT_FALSE(dir->User("alice")->admin);
  // alice, bob, the name of 64 letters, x.y_z@host-1 and dave; the refused names add nothing.
  EXPECT_EQ(dir->UserCount(), 5);
  auto all = dir->Users();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].name, "alice");
}

TEST_F(UsersTest, IdentityFollowsGroupsAndInactiveEntries) {
  addUser("ann", {"A", "B"});
  // An entry is "group|direction", and false makes it inactive. Only the In side of A is switched
  // off, so Out keeps both groups.
  ASSERT_TRUE(dir->SetActive("ann", {{"A|IN", false}}));
  auto id = dir->Identity("ann", "cert");
  ASSERT_TRUE(id) << msg(id);
  EXPECT_EQ((*id)->Name, "ann");
  EXPECT_EQ((*id)->Via, "cert");
  EXPECT_FALSE((*id)->Anon);
  EXPECT_EQ((*id)->In, dir->Mask({"B"}));
  EXPECT_EQ((*id)->Out, dir->Mask({"A", "B"}));

  // Switching off the same entry again must not list it twice.
  ASSERT_TRUE(dir->SetActive("ann", {{"A|IN", false}}));
  EXPECT_EQ(dir->User("ann")->inactive, (std::vector<std::string>{"A|IN"}));
  // True takes an entry off the inactive list, and false puts one on it, in the same call.
  ASSERT_TRUE(dir->SetActive("ann", {{"A|IN", true}, {"B|OUT", false}}));
  EXPECT_EQ(dir->User("ann")->inactive, (std::vector<std::string>{"B|OUT"}));

  // A group that no longer exists simply drops out.
  ASSERT_TRUE(dir->UpdateUser("ann", [](server::User& u) {
    u.in.push_back("gone");
    return Ok();
  }));
  id = dir->Identity("ann", "session");
  ASSERT_TRUE(id);
  // "gone" is on the record but gives no bit, and B|OUT limits only the Out mask.
  EXPECT_EQ((*id)->In, dir->Mask({"A", "B"}));

  EXPECT_EQ(msg(dir->Identity("nobody", "cert")), "no such user");
  ASSERT_TRUE(dir->UpdateUser("ann", [](server::User& u) {
    u.disabled = true;
    return Ok();
  }));
  // Identity names the reason here, unlike CheckToken, which reports a disabled owner as "no such
  // user".
  EXPECT_EQ(msg(dir->Identity("ann", "cert")), "account disabled");
}

TEST_F(UsersTest, UpdateUserWritesOnlyOnSuccess) {
  addUser("ann");
  int changes = 0;
  dir->SetOnChange([&](const std::string& u) {
    EXPECT_EQ(u, "ann");
    ++changes;
  });
  auto r = dir->UpdateUser("ann", [](server::User& u) -> Status {
    // The note is set before the refusal, so this shows that a failed callback's edits are thrown
    // away.
    u.note = "should not stay";
    return Fail("refused");
  });
  EXPECT_EQ(msg(r), "refused");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(dir->User("ann")->note, "");
  EXPECT_EQ(msg(dir->UpdateUser("nobody", [](server::User&) { return Ok(); })), "no such user");
  auto ok = dir->UpdateUser("ann", [](server::User& u) {
    u.note = "kept";
    return Ok();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->note, "kept");
  EXPECT_EQ(changes, 1);
  // Reading the folder anew shows that the note was stored and not merely held in memory.
  open();
  EXPECT_EQ(dir->User("ann")->note, "kept");
}

TEST_F(UsersTest, SetGroupsAndPasswordMessages) {
  addUser("ann", {"A"});
  EXPECT_EQ(msg(dir->SetGroups("nobody", {"A"}, {})), "no such user");
  ASSERT_TRUE(dir->SetGroups("ann", {"w", "w", "v"}, {"r"}));
  EXPECT_EQ(dir->User("ann")->in, (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(dir->User("ann")->out, (std::vector<std::string>{"r"}));
  // Empty lists here mean no groups at all, while AddUser turns an empty list into the default
  // group. The user still has an identity, with both masks empty.
  ASSERT_TRUE(dir->SetGroups("ann", {}, {}));
  EXPECT_TRUE(dir->User("ann")->in.empty());
  EXPECT_TRUE(dir->User("ann")->out.empty());
  auto id = dir->Identity("ann", "cert");
  ASSERT_TRUE(id);
  EXPECT_TRUE((*id)->In.Empty() && (*id)->Out.Empty());

  EXPECT_EQ(msg(dir->SetPassword("ann", "short")), "password must be at least 8 characters");
  EXPECT_EQ(msg(dir->SetPassword("nobody", "long enough")), "no such user");
  ASSERT_TRUE(dir->SetPassword("ann", "long enough"));
  EXPECT_TRUE(checkHash(dir->User("ann")->hash, "long enough"));
}

TEST_F(UsersTest, DeleteUserRevokesTokensSessionsAndRecord) {
  auto ann = addUser("ann");
  addUser("bob");
  // One of the three certificates is revoked beforehand, so that the count below can tell new
  // revocations from old ones.
  for (auto [serial, revoked] : {std::pair{"aa01", false}, {"aa02", true}, {"aa03", false}}) {
    CertRecord c;
    c.serial = serial;
    c.revoked = revoked;
    c.created = now();
    ASSERT_TRUE(dir->RecordCert("ann", c));
  }
  ASSERT_TRUE(dir->CreateToken("ann", "api", "", {}, 0));
  ASSERT_TRUE(dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 1));
  ASSERT_TRUE(dir->CreateToken("bob", "api", "", {}, 0));
  auto s1 = dir->NewSession(std::chrono::hours(1), ann);
  auto s2 = dir->NewSession(std::chrono::hours(1), *dir->User("bob"));
  std::vector<std::string> changed;
  dir->SetOnChange([&](const std::string& u) { changed.push_back(u); });

  Counted c = dir->DeleteUser("ann");
  EXPECT_TRUE(c.status) << msg(c.status);
  // Counts what this call revoked: aa01 and aa03, but not aa02.
  EXPECT_EQ(c.count, 2);
  EXPECT_FALSE(dir->User("ann"));
  // Serials match in either case, and the revocation outlasts the deleted user record.
  EXPECT_TRUE(dir->IsRevoked("AA01"));
  EXPECT_TRUE(dir->IsRevoked("aa03"));
  auto tokens = dir->Tokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].user, "bob");
  EXPECT_FALSE(dir->SessionFor(s1.ID));
  EXPECT_TRUE(dir->SessionFor(s2.ID));
  // One notice for the user, although certificates, tokens and a session went as well.
  EXPECT_EQ(changed, (std::vector<std::string>{"ann"}));

  Counted again = dir->DeleteUser("ann");
  EXPECT_EQ(msg(again.status), "no such user");
  EXPECT_EQ(again.count, 0);
}

TEST_F(UsersTest, EnsureExternalUser) {
  auto u = dir->EnsureExternalUser("cn-device");
  ASSERT_TRUE(u) << msg(u);
  EXPECT_TRUE(u->external);
  EXPECT_EQ(u->in, (std::vector<std::string>{"__ANON__"}));
  // Without a hash the account has no password of its own.
  EXPECT_TRUE(u->hash.empty());
  addUser("local", {"A"});
  // An existing local account is returned as it is: it does not become external and keeps its
  // groups.
  auto l = dir->EnsureExternalUser("local");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->external);
  EXPECT_EQ(l->in, (std::vector<std::string>{"A"}));
  auto id = dir->Identity("cn-device", "cert");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->In, GroupMask{1});
}

// No operation reports a change that did not reach the disk.
TEST_F(UsersTest, StoreFailuresAreReturned) {
  addUser("ann");
  fs.failing = "users.jsonl";
  fs.on = true;
  EXPECT_FALSE(dir->AddUser("bob", "12345678", false, {}));
  EXPECT_FALSE(dir->EnsureExternalUser("device"));
  EXPECT_FALSE(dir->SetPassword("ann", "new password"));
  EXPECT_FALSE(dir->SetGroups("ann", {"x"}, {"x"}));
  EXPECT_FALSE(dir->SetActive("ann", {{"x|IN", false}}));
  // A deletion that cannot be stored must leave the user in place, as checked below.
  EXPECT_FALSE(dir->DeleteUser("ann").status);
  fs.on = false;
  EXPECT_FALSE(dir->User("bob"));
  EXPECT_FALSE(dir->User("device"));
  EXPECT_TRUE(dir->User("ann"));
  // The password set by the fixture still holds, so the failed SetPassword did not change the copy
  // in memory.
  EXPECT_TRUE(checkHash(dir->User("ann")->hash, "password-ann"));
  // The file must agree with memory: no trace of bob, and ann still present.
  open();
  EXPECT_FALSE(dir->User("bob"));
  EXPECT_TRUE(dir->User("ann"));
}

TEST_F(UsersTest, UniqueSorted) {
  // The order is by byte value, so "B" comes before "a" and is distinct from "b". The empty string
  // is kept and sorts first.
  EXPECT_EQ(uniqueSorted({"b", "B", "a", "b", ""}), (std::vector<std::string>{"", "B", "a", "b"}));
  EXPECT_TRUE(uniqueSorted({}).empty());
}

}  // namespace
}  // namespace kelb::server::testing
