// Account secrets: one-time link secrets, TOTP against RFC 6238 and oathtool,
// six-digit and recovery codes, challenges and pending set-ups.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "proc.hpp"
#include "server/identity/account.hpp"
#include "server/identity/crypto.hpp"

namespace kelb::server::testing {
namespace {

// Each test gets its own folder under /tmp and an AccountSecurity opened on it. Time stands still
// unless a test changes `clock`, so expiry is tested without waiting. SetUp has to fill `folder`
// before it calls reopen(), which opens whatever path stands there.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelb-account-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    reopen();
  }
  void TearDown() override {
    acct->Close();
    std::filesystem::remove_all(folder);
  }
  void reopen() {
    // The first call comes from SetUp, when `acct` is still null. On later calls the old object is
    // closed before another is opened on the same folder.
    if (acct) acct->Close();
    AccountOptions o;
    // The lambda holds `this` and reads the member at each call, so `clock += ...` in a test takes
    // effect without a reopen.
    o.now = [this] { return clock; };
    auto r = AccountSecurity::openAccountSecurity(folder, o);
    ASSERT_TRUE(r) << r.error().message();
    acct = std::move(*r);
  }
  std::string folder;
  cot::Time clock = cot::Time::FromUnix(1700000000);
  std::unique_ptr<AccountSecurity> acct;
};

constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"

TEST_F(AccountTest, TOTPMatchesTheRFCVectorsAndOathtool) {
  EXPECT_EQ(base32Encode("12345678901234567890"), kRFCSecret);
  EXPECT_EQ(*base32Decode(kRFCSecret), "12345678901234567890");
  struct V {
    int64_t t;
    const char* code;
  };
  for (auto v : {V{59, "287082"}, V{1111111109, "081804"}, V{1111111111, "050471"}, V{1234567890, "005924"},
                 V{2000000000, "279037"}, V{20000000000, "353130"}}) {
    // The counter is the number of whole 30-second steps since the epoch: t = 59 gives 59 / 30 =
    // 1.
    auto c = AccountSecurity::totpAt(kRFCSecret, static_cast<uint64_t>(v.t / 30));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, v.code) << v.t;
  }
  // Lower case and spaces in a stored secret work.
  EXPECT_EQ(*AccountSecurity::totpAt("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 1),
            *AccountSecurity::totpAt(kRFCSecret, 1));
  EXPECT_FALSE(AccountSecurity::totpAt("not base32!", 1));

  std::string secret = AccountSecurity::newTOTPSecret();
  EXPECT_EQ(secret.size(), 32u);
  // The first two times lie 29 seconds apart but in neighbouring steps, 56666666 and 56666667, so
  // the rounding down is compared with oathtool on both sides of a step boundary.
  for (int64_t t : {1700000000LL, 1700000029LL, 1893456000LL}) {
    auto r = runCommand("oathtool --totp -b " + secret + " -N @" + std::to_string(t));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, *AccountSecurity::totpAt(secret, static_cast<uint64_t>(t / 30)) + "\n") << t;
  }
}

TEST_F(AccountTest, ATOTPCodeIsAcceptedOncePerStep) {
  int64_t step = clock.UnixSeconds() / 30;
  auto code = [&](int64_t s) { return *AccountSecurity::totpAt(kRFCSecret, static_cast<uint64_t>(s)); };
  std::string now = code(step);
  // The code goes in as " 123 456 ": spaces around it and between its halves must not matter.
  EXPECT_TRUE(acct->checkTOTP("alice", kRFCSecret, " " + now.substr(0, 3) + " " + now.substr(3) + " "));
  EXPECT_FALSE(acct->checkTOTP("alice", kRFCSecret, now));             // used
  EXPECT_FALSE(acct->checkTOTP("alice", kRFCSecret, code(step - 1)));  // older than the used one
  // One step ahead of the clock is accepted even after the current step was used, since only steps
  // up to the last accepted one are closed.
  EXPECT_TRUE(acct->checkTOTP("alice", kRFCSecret, code(step + 1)));
  EXPECT_TRUE(acct->checkTOTP("bob", kRFCSecret, code(step)));  // per user
  // Carol has had no code accepted so far, so these refusals cannot come from the rule on used
  // steps: five digits, seven digits, and a code two steps ahead.
  EXPECT_FALSE(acct->checkTOTP("carol", kRFCSecret, now.substr(1)));
  EXPECT_FALSE(acct->checkTOTP("carol", kRFCSecret, now + "1"));
  EXPECT_FALSE(acct->checkTOTP("carol", kRFCSecret, code(step + 2)));
}

TEST_F(AccountTest, LinkSecretsAreUsedOnceAndOnlyForTheirKind) {
  // Two secrets of the same kind for the same user: issuing the second one ends the first, while
  // the "verify" secret for alice is left alone.
  auto reset1 = acct->issue("reset", "alice", kResetLifetime);
  auto reset2 = acct->issue("reset", "alice", kResetLifetime);
  auto verify = acct->issue("verify", "alice", kVerifyLifetime);
  ASSERT_TRUE(reset1 && reset2 && verify);
  EXPECT_EQ(reset1->size(), 43u);
  EXPECT_FALSE(acct->redeem("reset", *reset1));   // replaced by the second
  EXPECT_FALSE(acct->redeem("verify", *reset2));  // wrong kind, and still good for its own
  // White space around a pasted secret is ignored. The failed try as "verify" just before has not
  // used it up.
  EXPECT_EQ(acct->redeem("reset", " " + *reset2 + "\n"), "alice");
  EXPECT_FALSE(acct->redeem("reset", *reset2));
  // Nothing but the hash is kept on disk.
  reopen();
  // The contents of every regular file below the folder are joined and searched for the plain text
  // of the "verify" secret, which has not been redeemed yet.
  std::string stored;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) stored += runCommand("cat " + e.path().string()).out;
  }
  EXPECT_EQ(stored.find(*verify), std::string::npos);
  clock += std::chrono::hours(25);
  EXPECT_FALSE(acct->redeem("verify", *verify));  // expired
  // Invitations: one per identical text.
  auto a = acct->issue("invite", R"({"email":"a@x","groups":["g1"]})", kInviteLifetime);
  // The first two invitations differ in their groups, so both stand. The third has the same text
  // as the second and replaces it, which leaves the first and the third good.
  auto b = acct->issue("invite", R"({"email":"a@x","groups":["g2"]})", kInviteLifetime);
  auto c = acct->issue("invite", R"({"email":"a@x","groups":["g2"]})", kInviteLifetime);
  EXPECT_TRUE(acct->peek("invite", *a));
  EXPECT_FALSE(acct->peek("invite", *b));
  EXPECT_TRUE(acct->peek("invite", *c));
  // The peek before this did not use the secret up, so it can still be redeemed.
  EXPECT_TRUE(acct->redeem("invite", *c));
}

TEST_F(AccountTest, CodesHaveTheirForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string c = AccountSecurity::sixDigits();
    EXPECT_TRUE(std::regex_match(c, std::regex("[0-9]{6}"))) << c;
    seen.insert(c);
  }
  // 200 draws from a million codes give about 200 * 199 / 2 / 1000000 = 0.02 expected repeats, so
  // the bound of 190 leaves ample room for chance.
  EXPECT_GT(seen.size(), 190u);
  // The two lists run in parallel: hashes[i] belongs to codes[i].
  auto [codes, hashes] = AccountSecurity::recoveryCodes();
  ASSERT_EQ(codes.size(), 10u);
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_TRUE(std::regex_match(codes[i], std::regex("[a-z0-9_-]{5}-[a-z0-9_-]{5}"))) << codes[i];
    std::string upper = codes[i];
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF. The hash of the upper-case form must equal the stored one, so users may type
    // a code in either case.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(recoveryHash(upper), hashes[i]);
  }
}

TEST_F(AccountTest, ChallengesAndSetUpsExpireAndAllowFiveWrongCodes) {
  // The expiry is fixed here from the current clock, and the last field starts the count of wrong
  // codes at 0.
  LoginChallenge ch{"alice", "email", "123456", clock + kChallengeLifetime, 0};
  std::string id = acct->addChallenge(ch);
  EXPECT_EQ(id.size(), 32u);
  for (int i = 0; i < 4; ++i) acct->challengeFailed(id);
  // Four wrong codes leave the challenge usable; the fifth ends it.
  EXPECT_TRUE(acct->challenge(id));
  acct->challengeFailed(id);
  EXPECT_FALSE(acct->challenge(id));
  // The same `ch` can be added again: its own count is still 0 and the clock has not moved, so
  // only the time can end this one.
  id = acct->addChallenge(ch);
  clock += std::chrono::minutes(6);
  EXPECT_FALSE(acct->challenge(id));

  // Builds the comparison that checkPending runs on the stored value. The inner lambda keeps its
  // own copy of `v`, so it does not depend on the argument's lifetime.
  auto right = [](const std::string& v) { return [v](const std::string& stored) { return stored == v; }; };
  acct->setPending("email:alice", "654321");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(acct->checkPending("email:alice", right("000000")), PendingCheck::Wrong);
  // Acceptance neither removes the entry nor resets its count: four wrong, one accepted, then the
  // fifth wrong one still answers Wrong, and only the call after it finds the entry Missing.
  EXPECT_EQ(acct->checkPending("email:alice", right("654321")), PendingCheck::Accepted);
  EXPECT_EQ(acct->checkPending("email:alice", right("000000")), PendingCheck::Wrong);
  EXPECT_EQ(acct->checkPending("email:alice", right("654321")),
            PendingCheck::Missing);  // the fifth wrong one ended it
  acct->setPending("alice", "SECRET");
  clock += std::chrono::minutes(11);
  EXPECT_EQ(acct->checkPending("alice", right("SECRET")), PendingCheck::Missing);
}

}  // namespace
}  // namespace kelb::server::testing
