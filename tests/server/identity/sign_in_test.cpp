/*
 * Tests how the directory checks passwords: local hashes, enrollment codes and an outside login,
 * with the cache and the failure limiter in front of them. The number of key derivations or
 * outside calls shows which path a check took, not just its result. Time moves only through
 * advance, so cache and limiter periods run out without waiting. Accounts made by addUser have the
 * password "password-" followed by their name.
 */
#include "dir_fixture.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server::testing {
namespace {

using SignInTest = DirTest;
constexpr auto kSignIn = PasswordUse::SignIn;
constexpr auto kEnroll = PasswordUse::Enrollment;

TEST_F(SignInTest, PasswordAndVerifiedCache) {
  addUser("ann", {"A"});
  // Read as a starting point, so the checks below count only the derivations made after it.
  uint64_t before = keyDerivations();
  auto id = dir->CheckPassword("192.0.2.1", "ann", "password-ann", kSignIn);
  ASSERT_TRUE(id) << msg(id);
  EXPECT_EQ((*id)->Via, "password");
  EXPECT_EQ((*id)->In, dir->Mask({"A"}));
  EXPECT_EQ(keyDerivations(), before + 1);
  ASSERT_TRUE(dir->CheckPassword("192.0.2.1", "ann", "password-ann", kSignIn));
  EXPECT_EQ(keyDerivations(), before + 1);  // answered from the cache
  EXPECT_EQ(msg(dir->CheckPassword("192.0.2.1", "ann", "wrong-password", kSignIn)),
            "invalid user name or password");
  advance(std::chrono::minutes(16));  // the cache entry has run out
  ASSERT_TRUE(dir->CheckPassword("192.0.2.1", "ann", "password-ann", kSignIn));
  // The first check made one derivation, the wrong password the second and the check after expiry
  // the third. The repeated good password added none.
  EXPECT_EQ(keyDerivations(), before + 3);

  ASSERT_TRUE(dir->SetPassword("ann", "a new password"));
  // The old password was cached a moment ago, so this shows that a cached success does not outlive
  // a password change.
  EXPECT_FALSE(dir->CheckPassword("192.0.2.1", "ann", "password-ann", kSignIn));
  EXPECT_TRUE(dir->CheckPassword("192.0.2.1", "ann", "a new password", kSignIn));
}

// An unknown name, a disabled account, one without a password and one whose stored
// hash is unusable all cost exactly one key derivation, like a wrong password.
TEST_F(SignInTest, EveryFailureCostsOneDerivation) {
  addUser("ann");
  addUser("off");
  ASSERT_TRUE(dir->UpdateUser("off", [](server::User& u) {
    u.disabled = true;
    return Ok();
  }));
  ASSERT_TRUE(dir->EnsureExternalUser("nopass"));
  addUser("weak");
  // The password is right and the key fits; the 8-byte salt alone makes this hash unusable.
  std::string weakHash = hashPasswordWith("password-weak", "8-bytes!", 1000);
  ASSERT_TRUE(dir->UpdateUser("weak", [&](server::User& u) {
    u.hash = weakHash;
    return Ok();
  }));
  struct {
    const char* name;
    const char* password;
  } cases[] = {{"ann", "wrong-password"},
               {"nobody", "password-nobody"},
               {"off", "password-off"},
               {"nopass", "anything"},
               {"weak", "password-weak"}};
  for (const auto& c : cases) {
    uint64_t before = keyDerivations();
    auto r = dir->CheckPassword("", c.name, c.password, kSignIn);
    // The same text and the same cost for every case keep a caller from telling by answer or
    // timing which names exist.
    EXPECT_EQ(msg(r), "invalid user name or password") << c.name;
    EXPECT_EQ(keyDerivations(), before + 1) << c.name;
  }
  // The answer hides the reason, so the log is where an administrator learns that this account's
  // hash is the problem.
  auto lines = log->snapshot();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "stored password hash is not usable; the account cannot sign in with a password user=weak"),
      lines.end());
}

TEST_F(SignInTest, DisabledAccountIsRefusedAndCounted) {
  addUser("off");
  // Fills the cache first, so the refusals below also prove that a cached success does not let a
  // disabled account in.
  ASSERT_TRUE(dir->CheckPassword("", "off", "password-off", kSignIn));  // cached now
  ASSERT_TRUE(dir->UpdateUser("off", [](server::User& u) {
    u.disabled = true;
    return Ok();
  }));
  // The password is correct each time, yet all ten attempts count as failures, and the eleventh
  // gets the limiter's message.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(msg(dir->CheckPassword("192.0.2.9", "off", "password-off", kSignIn)),
              "invalid user name or password");
  }
  EXPECT_EQ(msg(dir->CheckPassword("192.0.2.9", "off", "password-off", kSignIn)),
            "too many failed sign-in attempts; try again later");
}

TEST_F(SignInTest, LimiterBlocksAnAddressAfterTenFailures) {
  addUser("ann");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(dir->CheckPassword("198.51.100.7", "ann", "bad-guess", kSignIn));
  uint64_t before = keyDerivations();
  // Even the right password is refused while the address is blocked, so going on guessing reveals
  // nothing.
  auto r = dir->CheckPassword("198.51.100.7", "ann", "password-ann", kSignIn);
  EXPECT_EQ(msg(r), "too many failed sign-in attempts; try again later");
  EXPECT_TRUE(r.error().Is(ErrTooManyAttempts));
  EXPECT_EQ(keyDerivations(), before);  // nothing else is checked
  // The block belongs to the address, not the account: ann can still sign in from elsewhere, and a
  // check with an empty address is not held back either.
  EXPECT_TRUE(dir->CheckPassword("198.51.100.8", "ann", "password-ann", kSignIn));
  EXPECT_TRUE(dir->CheckPassword("", "ann", "password-ann", kSignIn));
  advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  EXPECT_TRUE(dir->CheckPassword("198.51.100.7", "ann", "password-ann", kSignIn));
}

TEST_F(SignInTest, LastLoginIsWrittenAtMostHourly) {
  addUser("ann");
  cot::Time recent = now() - std::chrono::minutes(30);
  ASSERT_TRUE(dir->UpdateUser("ann", [&](server::User& u) {
    u.lastLogin = recent;
    return Ok();
  }));
  ASSERT_TRUE(dir->CheckPassword("", "ann", "password-ann", kSignIn));
  EXPECT_EQ(dir->User("ann")->lastLogin, recent);
  cot::Time old = now() - std::chrono::hours(2);
  ASSERT_TRUE(dir->UpdateUser("ann", [&](server::User& u) {
    u.lastLogin = old;
    return Ok();
  }));
  int changes = 0;
  // Set after the UpdateUser calls, so that only a notification from the sign-in itself would be
  // counted.
  dir->SetOnChange([&](const std::string&) { ++changes; });
  ASSERT_TRUE(dir->CheckPassword("", "ann", "password-ann", kSignIn));
  EXPECT_EQ(dir->User("ann")->lastLogin, now());
  // Writing the login time is not reported as a change to the account.
  EXPECT_EQ(changes, 0);
}

// An enrollment code stands in for the password only where a device enrolls.
TEST_F(SignInTest, EnrollmentCodeOnlyWhereEnrollmentNeedsIt) {
  addUser("ann");
  addUser("bob");
  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 1);
  ASSERT_TRUE(code) << msg(code);
  auto id = dir->CheckPassword("192.0.2.1", "ann", code->secret, kEnroll);
  ASSERT_TRUE(id) << msg(id);
  EXPECT_EQ((*id)->Via, "token");
  EXPECT_EQ((*id)->TokenID, code->token.id);
  // The code is still valid, so the refusal comes from the use alone, and the message does not
  // give that away.
  EXPECT_EQ(msg(dir->CheckPassword("192.0.2.1", "ann", code->secret, kSignIn)),
            "invalid user name or password");
  EXPECT_EQ(msg(dir->CheckPassword("192.0.2.1", "bob", code->secret, kEnroll)),
            "invalid user name or password");
  // A token of another kind does not pass as a password, even where a device enrolls.
  auto api = dir->CreateToken("ann", "api", "", {}, 0);
  EXPECT_FALSE(dir->CheckPassword("192.0.2.1", "ann", api->secret, kEnroll));
  advance(std::chrono::hours(2));
  EXPECT_FALSE(dir->CheckPassword("192.0.2.1", "ann", code->secret, kEnroll));
  // The one left is the api token, made with an empty lifetime.
  EXPECT_TRUE(dir->Tokens().size() == 1);  // the expired code is gone
}

// Adds an outside login that accepts a single password and returns auth as it stands at the moment
// of the call, so tests fill auth before they check a password. The counter tells whether the
// outside was asked at all.
class Outside : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    dir->SetExternal([this](const std::string& user, const std::string& password) -> Result<ExternalAuth> {
      ++calls;
      if (password != "outside-secret") return Fail("ldap: invalid user name or password");
      return auth;
    });
  }
  ExternalAuth auth;
  int calls = 0;
};

TEST_F(Outside, NoGroupsMeansTheAnonymousGroup) {
  std::vector<std::string> changed;
  dir->SetOnChange([&](const std::string& u) { changed.push_back(u); });
  auth.Callsign = "EAGLE";
  auto id = dir->CheckPassword("", "dora", "outside-secret", kSignIn);
  ASSERT_TRUE(id) << msg(id);
  EXPECT_EQ((*id)->Via, "ldap");
  // With no groups named from outside, both directions get the mask with the value 1.
  EXPECT_EQ((*id)->In, GroupMask{1});
  EXPECT_EQ((*id)->Out, GroupMask{1});
  auto u = dir->User("dora");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->external);
  EXPECT_EQ(u->callsign, "EAGLE");
  EXPECT_EQ(u->lastLogin, now());
  // The first sign-in creates the account, and this is reported exactly once.
  EXPECT_EQ(changed, (std::vector<std::string>{"dora"}));
  // Within 15 minutes the cache answers without asking the directory server
  // again, and the identity still says how the password was checked.
  auto again = dir->CheckPassword("", "dora", "outside-secret", kSignIn);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Via, "ldap");
  EXPECT_EQ(calls, 1);
  // A wrong password finds nothing in the cache, so the outside is asked again. Its "ldap:" prefix
  // does not reach the caller.
  EXPECT_EQ(msg(dir->CheckPassword("", "dora", "wrong", kSignIn)), "invalid user name or password");
  EXPECT_EQ(calls, 2);
}

TEST_F(Outside, ReadOnlyGroupsGiveNoWriteGroup) {
  auth.ReadOnly = {"watchers"};
  auth.Admin = true;
  auto id = dir->CheckPassword("", "eve", "outside-secret", kSignIn);
  ASSERT_TRUE(id) << msg(id);
  // The account may receive from watchers but not send. Having a read-only group is enough to keep
  // the anonymous group from being filled in.
  EXPECT_TRUE((*id)->In.Empty());
  EXPECT_EQ((*id)->Out, dir->Mask({"watchers"}));
  EXPECT_TRUE((*id)->Admin);
  auto u = dir->User("eve");
  EXPECT_TRUE(u->in.empty());
  EXPECT_EQ(u->out, (std::vector<std::string>{"watchers"}));
}

TEST_F(Outside, LocalAccountWithPasswordIsNotTakenOver) {
  addUser("ann", {"A"});
  auth.Groups = {"B"};
  EXPECT_EQ(msg(dir->CheckPassword("", "ann", "outside-secret", kSignIn)), "invalid user name or password");
  // The outside is not even asked, so a password it would accept cannot open a local account.
  EXPECT_EQ(calls, 0);
  // Called directly, externalLogin refuses as well, so the rule does not depend on CheckPassword
  // coming first.
  EXPECT_EQ(msg(dir->externalLogin("ann", auth)), "a local account with this name exists");
  auto u = dir->User("ann");
  EXPECT_FALSE(u->external);
  EXPECT_EQ(u->in, (std::vector<std::string>{"A"}));

  ASSERT_TRUE(dir->EnsureExternalUser("frank"));
  ASSERT_TRUE(dir->UpdateUser("frank", [](server::User& u) {
    u.disabled = true;
    return Ok();
  }));
  EXPECT_EQ(msg(dir->externalLogin("frank", auth)), "account disabled");
  EXPECT_FALSE(dir->CheckPassword("", "frank", "outside-secret", kSignIn));
  // A disabled account is turned away before the outside sees the password, and so is a name
  // containing a space.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(dir->CheckPassword("", "bad name", "outside-secret", kSignIn));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kelb::server::testing
