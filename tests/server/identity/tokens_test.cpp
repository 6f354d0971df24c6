/*
 * Checks tokens and browser sessions from creation through checking, counted use and expiry to
 * deletion. The tests drive the fixture's `dir` under a clock moved by advance(), and compare
 * returned messages with stored records. CheckToken takes "api" tokens and counts failures by
 * address. An "enroll" code goes through useToken, which only validates it, while ReserveToken
 * holds a use and ConsumeToken stores it. Calling open() again loads the folder anew: tokens
 * survive that, sessions do not.
 */
#include "dir_fixture.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server::testing {
namespace {

using TokensTest = DirTest;

TEST_F(TokensTest, SecretsAndRecords) {
  addUser("ann");
  // The last two arguments are the lifetime and the number of uses; `{}` and 0 stand for no end
  // and no limit.
  EXPECT_EQ(msg(dir->CreateToken("nobody", "api", "", {}, 0)), "no such user");
  auto api = dir->CreateToken("ann", "api", "server plugin x", {}, 0);
  ASSERT_TRUE(api) << msg(api);
  EXPECT_EQ(api->secret.size(), 32u);
  EXPECT_EQ(api->token.id.size(), 12u);
  // The record keeps the hash, so the plain secret can be had only from the result of CreateToken.
  EXPECT_EQ(api->token.hash, tokenHash(api->secret));
  EXPECT_TRUE(api->token.expires.IsZero());
  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(2), 3);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->secret.size(), 19u);
  EXPECT_EQ(code->token.expires, now() + std::chrono::hours(2));
  // Only the hash reaches the disk.
  std::string all;
  for (const auto& t : dir->Tokens()) all += t.hash + t.id;
  EXPECT_EQ(all.find(api->secret), std::string::npos);
  EXPECT_EQ(all.find(code->secret), std::string::npos);
  auto tokens = dir->Tokens();
  ASSERT_EQ(tokens.size(), 2u);
  // The list is expected in id order, whichever token was created first.
  EXPECT_LT(tokens[0].id, tokens[1].id);
}

TEST_F(TokensTest, LifetimeZeroOrNegativeNeverEnds) {
  addUser("ann");
  auto zero = dir->CreateToken("ann", "api", "", std::chrono::nanoseconds(0), 0);
  // A negative lifetime counts as none at all, not as a token that has already expired.
  auto neg = dir->CreateToken("ann", "api", "", -std::chrono::hours(1), 0);
  auto day = dir->CreateToken("ann", "api", "", std::chrono::hours(24), 0);
  advance(std::chrono::hours(24 * 400));
  EXPECT_TRUE(dir->CheckToken("", zero->secret));
  EXPECT_TRUE(dir->CheckToken("", neg->secret));
  EXPECT_EQ(msg(dir->CheckToken("", day->secret)), "token expired");
  EXPECT_EQ(msg(dir->CheckToken("", day->secret)), "invalid token");  // deleted by the check
}

TEST_F(TokensTest, CheckTokenMessagesAndCounting) {
  addUser("ann");
  addUser("off");
  auto api = dir->CreateToken("ann", "api", "", {}, 0);
  auto id = dir->CheckToken("203.0.113.5", api->secret);
  ASSERT_TRUE(id) << msg(id);
  EXPECT_EQ((*id)->Via, "token");
  EXPECT_EQ((*id)->Name, "ann");
  EXPECT_EQ((*id)->TokenID, api->token.id);

  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 1);
  // A real secret, but of the wrong kind for CheckToken: failure one for this address.
  EXPECT_EQ(msg(dir->CheckToken("203.0.113.5", code->secret)), "token not valid here");
  // The mismatch here is the owner, since the token is ann's. useToken was given no address, so
  // this refusal does not add to the count.
  EXPECT_EQ(msg(dir->useToken(api->secret, "off", "")), "token not valid here");
  auto offToken = dir->CreateToken("off", "api", "", {}, 0);
  ASSERT_TRUE(dir->UpdateUser("off", [](server::User& u) {
    u.disabled = true;
    return Ok();
  }));
  // Failure two. The message is the one for a missing user, so the caller does not learn that the
  // account is disabled.
  EXPECT_EQ(msg(dir->CheckToken("203.0.113.5", offToken->secret)), "no such user");
  // With the wrong kind and the disabled owner before it, this loop makes 1 + 1 + 8 = 10.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(msg(dir->CheckToken("203.0.113.5", "guess")), "invalid token");
  // Ten failures in all: even the good token is refused now from that address.
  EXPECT_EQ(msg(dir->CheckToken("203.0.113.5", api->secret)),
            "too many failed sign-in attempts; try again later");
  // Failures are held against the address, not the token, so the same secret still works from
  // another one.
  EXPECT_TRUE(dir->CheckToken("203.0.113.6", api->secret));
}

TEST_F(TokensTest, OneUseCodeIsDeletedByTheCountedUse) {
  addUser("ann");
  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 1);
  // Validating three times does not spend a code with one use; the count moves only in
  // ConsumeToken.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dir->useToken(code->secret, "ann", "enroll"));
  // Uses go from 0 to 1, which is the limit, so the record is deleted instead of being kept as
  // spent.
  ASSERT_TRUE(dir->ConsumeToken(code->token.id));
  EXPECT_TRUE(dir->Tokens().empty());
  // The message is not "token already used", because no record is left to say so.
  EXPECT_EQ(msg(dir->useToken(code->secret, "ann", "enroll")), "invalid token");
  EXPECT_TRUE(dir->ConsumeToken(code->token.id));  // an absent id changes nothing

  auto many = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 3);
  // One of three uses: the record stays, with its count and time of use updated.
  ASSERT_TRUE(dir->ConsumeToken(many->token.id));
  auto t = dir->Tokens();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].uses, 1);
  EXPECT_EQ(t[0].lastUsed, now());
}

TEST_F(TokensTest, UsedUpRecordOnDiskIsDeletedByTheNextCheck) {
  addUser("ann");
  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 3);
  dir->Close();
  dir.reset();
  {
    auto tokens = store::Collection<Token>::Open(folder + "/tokens.jsonl", true);
    ASSERT_TRUE(tokens);
    Token t = code->token;
    // Three of three uses is a state ConsumeToken does not leave behind, as it deletes at the
    // limit; hence the edit of the file while the directory is closed.
    t.uses = 3;
    ASSERT_TRUE(tokens->Put(t.id, t));
    ASSERT_TRUE(tokens->Close());
  }
  open();
  // The record is still there to give this reason, and the same call removes it.
  EXPECT_EQ(msg(dir->useToken(code->secret, "ann", "enroll")), "token already used");
  EXPECT_TRUE(dir->Tokens().empty());
}

TEST_F(TokensTest, LastUsedIsWrittenAtMostEveryFiveMinutes) {
  addUser("ann");
  auto api = dir->CreateToken("ann", "api", "", {}, 0);
  cot::Time first = now();
  ASSERT_TRUE(dir->CheckToken("", api->secret));
  EXPECT_EQ(dir->Tokens()[0].lastUsed, first);
  advance(std::chrono::minutes(4));
  ASSERT_TRUE(dir->CheckToken("", api->secret));
  EXPECT_EQ(dir->Tokens()[0].lastUsed, first);
  // Now 4 + 2 = 6 minutes after the stored time, though only 2 after the last check: the interval
  // runs from the last write, so steady use cannot put it off forever.
  advance(std::chrono::minutes(2));
  ASSERT_TRUE(dir->CheckToken("", api->secret));
  EXPECT_EQ(dir->Tokens()[0].lastUsed, now());
}

TEST_F(TokensTest, IndexFollowsDeletesAndReopening) {
  addUser("ann");
  auto a = dir->CreateToken("ann", "api", "", {}, 0);
  auto b = dir->CreateToken("ann", "api", "", {}, 0);
  ASSERT_TRUE(dir->DeleteToken(a->token.id));
  // Deleting an absent id succeeds, so a repeated delete is harmless.
  EXPECT_TRUE(dir->DeleteToken("no-such-id"));
  EXPECT_EQ(msg(dir->CheckToken("", a->secret)), "invalid token");
  // The lookup by secret is rebuilt from the file: a deleted token must not come back, and a kept
  // one must still be found.
  open();
  EXPECT_EQ(msg(dir->CheckToken("", a->secret)), "invalid token");
  EXPECT_TRUE(dir->CheckToken("", b->secret));
  ASSERT_TRUE(dir->DeleteUser("ann").status);
  EXPECT_EQ(msg(dir->CheckToken("", b->secret)), "invalid token");
}

// The use is held in the same read-modify-write that checks the code, so the last
// use cannot be spent twice by enrollments running side by side.
TEST_F(TokensTest, ReservationHoldsTheLastUse) {
  addUser("ann");
  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 1);
  const std::string id = code->token.id;
  ASSERT_TRUE(dir->ReserveToken(id));
  // No use is stored yet, but 0 stored + 1 held already reaches the limit of 1.
  EXPECT_EQ(msg(dir->ReserveToken(id)), "token already used");
  EXPECT_TRUE(dir->useToken(code->secret, "ann", "enroll"));  // the code itself still reads as valid
  dir->ReleaseToken(id);                                      // that enrollment failed
  ASSERT_TRUE(dir->ReserveToken(id));
  // Turns the held use into a stored one; that was the last, so the record goes.
  ASSERT_TRUE(dir->ConsumeToken(id));
  EXPECT_TRUE(dir->Tokens().empty());
  EXPECT_EQ(msg(dir->ReserveToken(id)), "invalid token");

  auto api = dir->CreateToken("ann", "api", "", {}, 0);  // unlimited: nothing to hold
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dir->ReserveToken(api->token.id));

  auto late = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 2);
  advance(std::chrono::hours(2));
  EXPECT_EQ(msg(dir->ReserveToken(late->token.id)), "token expired");
}

TEST_F(TokensTest, ParallelReservationsSpendEachUseOnce) {
  addUser("ann");
  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 2);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // A thread may come while both uses are held, after one was stored, or after the record was
      // deleted. In each case stored and held uses together must keep a third from winning.
      if (dir->ReserveToken(code->token.id)) {
        ++won;
        (void)dir->ConsumeToken(code->token.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 2);
  EXPECT_TRUE(dir->Tokens().empty());
}

TEST_F(TokensTest, FailedStoreGivesNoSecret) {
  addUser("ann");
  // Names the file whose writes fail for as long as fs.on is set.
  fs.failing = "tokens.jsonl";
  fs.on = true;
  EXPECT_FALSE(dir->CreateToken("ann", "api", "", {}, 0));
  fs.on = false;
  // The failed creation leaves no record in memory either.
  EXPECT_TRUE(dir->Tokens().empty());
  auto code = dir->CreateToken("ann", "enroll", "enrollment code", std::chrono::hours(1), 1);
  ASSERT_TRUE(dir->ReserveToken(code->token.id));
  fs.on = true;
  EXPECT_FALSE(dir->ConsumeToken(code->token.id));  // the use was not stored ...
  fs.on = false;
  EXPECT_EQ(msg(dir->ReserveToken(code->token.id)), "token already used");  // ... and stays held
  // Because the hold survived the failure, ConsumeToken can simply be repeated once the store
  // works.
  ASSERT_TRUE(dir->ConsumeToken(code->token.id));
  EXPECT_TRUE(dir->Tokens().empty());
}

TEST_F(TokensTest, Sessions) {
  auto ann = addUser("ann", {}, true);
  auto bob = addUser("bob");
  Session s = dir->NewSession(std::chrono::minutes(30), ann);
  EXPECT_EQ(s.ID.size(), 43u);
  EXPECT_EQ(s.CSRF.size(), 24u);
  EXPECT_EQ(s.User, "ann");
  EXPECT_TRUE(s.Admin);
  EXPECT_EQ(s.Expires, (now() + std::chrono::minutes(30)).ToSys());
  auto found = dir->SessionFor(s.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->CSRF, s.CSRF);
  Session b1 = dir->NewSession(std::chrono::hours(2), bob);
  Session b2 = dir->NewSession(std::chrono::hours(2), bob);
  // Past the 30 minutes of ann's session but well within bob's two hours, so it is EndSessions
  // that ends his two.
  advance(std::chrono::minutes(31));
  EXPECT_FALSE(dir->SessionFor(s.ID));
  dir->EndSessions("bob");
  EXPECT_FALSE(dir->SessionFor(b1.ID));
  EXPECT_FALSE(dir->SessionFor(b2.ID));
  Session a2 = dir->NewSession(std::chrono::hours(1), ann);
  Session b3 = dir->NewSession(std::chrono::hours(1), bob);
  // Ends one session by its ID, where EndSessions takes a user name and ends all of that user's.
  dir->EndSession(a2.ID);
  EXPECT_FALSE(dir->SessionFor(a2.ID));
  EXPECT_TRUE(dir->SessionFor(b3.ID));
  // b3 has most of its hour left; it is lost because sessions are not kept across reopening.
  open();
  EXPECT_FALSE(dir->SessionFor(b3.ID));
}

}  // namespace
}  // namespace kelb::server::testing
