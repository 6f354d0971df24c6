// The server's own OAuth tokens: format, checks, the issued and revoked
// stores, and the grants of the token endpoint.
#include <gtest/gtest.h>

#include "dir_fixture.hpp"
#include "json/value.hpp"
#include "proc.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/oauth.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server::testing {
namespace {

// Runs a real OAuthIssuer on a test directory with a test clock and a file system that can be made
// to fail, and checks signing, parsing, recording, revoking and the grants. The grants go through
// oauthGrant, which checks the account in dir and has the issuer sign and record the tokens.
// Changes to an account come back to the issuer through the revoker set in openIssuer. Calling
// openIssuer again on the same folder plays the part of a restart, so what is still known
// afterwards was read from disk.
Key32 storedKey() {
  Key32 k{};
  // The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so none wraps and no two are equal.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}

class OAuthTest : public DirTest {
 protected:
  // The order matters: openIssuer needs the folder and dir from the base class as well as the
  // derived keys.
  void SetUp() override {
    DirTest::SetUp();
    keys = TokenKeys::From(storedKey());
    openIssuer();
  }
  // The issuer goes first, while the folder and the file system it writes through still exist.
  void TearDown() override {
    if (issuer) issuer->Close();
    issuer.reset();
    DirTest::TearDown();
  }
  void openIssuer() {
    // The old issuer is closed before a new one opens the same files.
    if (issuer) issuer->Close();
    OAuthOptions o;
    // The limit is read only here, so a test that changes maxPerAccount has to call openIssuer
    // again.
    o.maxTokensPerAccount = maxPerAccount;
    o.now = [this] { return now(); };
    o.store.fs = &fs;
    o.log = Logger(log);
    auto r = OAuthIssuer::openOIDC(folder, keys.oauth, o);
    ASSERT_TRUE(r) << r.error().message();
    issuer = std::move(*r);
    // The lambda looks up issuer when it is called, so it reaches the current one. Its status goes
    // back to dir, which can then learn that a revocation failed.
    dir->SetTokenRevoker([this](const std::string& user) { return issuer->revokeUser(user).status; });
  }
  // Every grant comes from the same address, so failed sign-ins within a test add up.
  OAuthReply grant(std::map<std::string, std::string> f) { return oauthGrant(*issuer, *dir, f, "192.0.2.7"); }
  // A missing field and one that is not a string both read as "", which lets a test check with one
  // comparison that no token was handed out.
  static std::string str(const OAuthReply& r, const char* k) {
    auto it = r.body.find(k);
    return it == r.body.end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
  }

  TokenKeys keys;
  std::unique_ptr<OAuthIssuer> issuer;
  size_t maxPerAccount = kMaxTokensPerAccount;
};

TEST_F(OAuthTest, ClaimsArePaddedToWholeBase64Groups) {
  for (std::string json :
       {std::string(R"({"a":1})"), std::string(R"({"ab":1})"), std::string(R"({"abc":1})")}) {
    // Base64 needs no = signs when the length is a multiple of 3: the 7 bytes of {"a":1} grow to 9
    // and encode to exactly 12 characters.
    std::string padded = padClaims(json);
    EXPECT_EQ(padded.size() % 3, 0u) << json;
    // All but the closing brace is unchanged, so the spaces sit just before it, where JSON ignores
    // them.
    EXPECT_EQ(padded.substr(0, json.size() - 1), json.substr(0, json.size() - 1));
    EXPECT_EQ(padded.back(), '}');
  }
  EXPECT_EQ(padClaims(R"({"a":123})"), R"({"a":123})");  // 9 bytes: nothing added
  EXPECT_EQ(padClaims(R"({"a":1})"), R"({"a":1  })");    // 3k+1: two spaces
  EXPECT_EQ(padClaims(R"({"ab":1})"), R"({"ab":1 })");   // 3k+2: one space
  EXPECT_EQ(jwtHeaderSegment(), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
}

TEST_F(OAuthTest, AnIndependentJWTLibraryAcceptsTheTokens) {
  // The Python library compares exp and nbf with the real time, so the test clock has to show it
  // too.
  clock = cot::Time::Now();
  auto t = issuer->signOAuthTokenOf("alice", "refresh", kRefreshLifetime);
  ASSERT_TRUE(t);
  std::string hexKey = hexLower(std::string_view(reinterpret_cast<const char*>(keys.oauth.data()), 32));
  // The script has the library check the signature, the algorithm and the audience, then prints
  // the claims and two differences for the comparison below.
  std::string script =
      "import jwt,sys\n"
      "c=jwt.decode(sys.argv[1], bytes.fromhex(sys.argv[2]), algorithms=['HS256'], audience='kelb-tak')\n"
      "print(c['sub'], c['typ'], c['jti'], c['exp']-c['iat'], c['iat']-c['nbf'])\n";
  auto r = runCommand(std::string(kPython) + " -c " + shellQuote(script) + " " + shellQuote(t->text) + " " +
                      hexKey);
  ASSERT_EQ(r.rc, 0) << r.out;
  // 604800 seconds are the seven days of a refresh token, and nbf lies 5 seconds before iat to
  // allow for clocks that run a little behind.
  EXPECT_EQ(r.out, "alice refresh " + t->claims.jti + " 604800 5\n");
  // The stored key itself is not the signing key: a library given it refuses.
  std::string stored = hexLower(std::string_view(reinterpret_cast<const char*>(storedKey().data()), 32));
  // The traceback is expected here and thrown away; only the exit code counts.
  r = runCommand(std::string(kPython) + " -c " + shellQuote(script) + " " + shellQuote(t->text) + " " +
                 stored + " 2>/dev/null");
  EXPECT_NE(r.rc, 0);
}

TEST_F(OAuthTest, ChecksInOrder) {
  auto t = issuer->signOAuthTokenOf("alice", "", kAccessLifetime);
  ASSERT_TRUE(t);
  EXPECT_TRUE(issuer->parseOAuthToken(t->text));
  EXPECT_EQ(t->claims.jti.size(), 16u);
  // Cuts out the middle one of the three parts, the claims, by dropping everything up to the first
  // dot and from the next one on.
  std::string payload = t->text.substr(t->text.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  auto decoded = unbase64Url(payload);
  ASSERT_TRUE(decoded);
  // An empty type is left out of the claims altogether and not written as "typ":"".
  EXPECT_EQ(decoded->find(R"("typ")"), std::string::npos);
  EXPECT_TRUE(decoded->starts_with(R"({"sub":"alice","aud":"kelb-tak","nbf":)"));

  struct Case {
    std::string token;
    std::string err;
  };
  // The same two fields in another order are already refused, because the header has to match the
  // issuer's own text and not just its meaning.
  std::string other = base64Url(R"({"typ":"JWT","alg":"HS256"})");
  std::string body = t->text.substr(t->text.find('.'));
  // Signs with the right key, so a refusal of such a token can only come from its claims.
  auto claims = [&](std::string json) { return signJWT(keys.oauth, json); };
  // The messages show the order: form and header first, then the signature, then the claims. The
  // clock stands at second 1700000000, so an exp of 1700000000 has already passed and an nbf of
  // 1700000001 is still to come.
  std::vector<Case> cases = {
      {other + body, "not an oauth token"},
      {base64Url(R"({"alg":"none","typ":"JWT"})") + body, "not an oauth token"},
      {t->text + ".x", "not an oauth token"},
      {t->text.substr(0, t->text.size() - 2) + "AA", "bad token signature"},
      // A token of another purpose (a mission token) never passes as an OAuth token.
      {signJWT(keys.mission, *json::Encode(t->claims)), "bad token signature"},
      {signJWT(keys.state, *json::Encode(t->claims)), "bad token signature"},
      {claims(R"({"sub":"alice","aud":"other","nbf":0,"exp":9999999999,"iat":0,"jti":"x"})"),
       "token expired or not valid here"},
      {claims(R"({"sub":"","aud":"kelb-tak","nbf":0,"exp":9999999999,"iat":0,"jti":"x"})"),
       "token expired or not valid here"},
      {claims(R"({"sub":"a","aud":"kelb-tak","nbf":0,"exp":1700000000,"iat":0,"jti":"x"})"),
       "token expired or not valid here"},
      {claims(R"({"sub":"a","aud":"kelb-tak","nbf":1700000001,"exp":1800000000,"iat":0,"jti":"x"})"),
       "token expired or not valid here"},
  };
  for (const auto& c : cases) {
    auto r = issuer->parseOAuthToken(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.err) << c.token;
  }
  // Valid from five seconds before its issue time, expired at its exp second.
  auto early = claims(R"({"sub":"a","aud":"kelb-tak","nbf":1700000000,"exp":1700000001,"iat":0,"jti":"y"})");
  EXPECT_TRUE(issuer->parseOAuthToken(early));
  // The clock now equals exp, which is the first second at which the token is refused.
  advance(std::chrono::seconds(1));
  EXPECT_FALSE(issuer->parseOAuthToken(early));
}

TEST_F(OAuthTest, RefreshTokensAreNoAccessTokens) {
  auto r = issuer->signOAuthTokenOf("alice", "refresh", kRefreshLifetime);
  ASSERT_TRUE(r);
  OAuthClaims read;
  auto c = issuer->parseOAuthAccess(r->text, &read);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "a refresh token is not an access token");
  // The claims are handed out even though the token is refused, so a caller can still see whose it
  // was and of what type.
  EXPECT_EQ(read.typ, "refresh");
}

TEST_F(OAuthTest, PasswordGrantIssuesARecordedPair) {
  addUser("alice");
  auto r = grant({{"grant_type", "password"}, {"username", "alice"}, {"password", "password-alice"}});
  ASSERT_EQ(r.status, 200) << json::Serialize(boost::json::value(r.body)).value_or("");
  EXPECT_EQ(str(r, "token_type"), "bearer");
  EXPECT_EQ(str(r, "scope"), "read write");
  // 28800 seconds are eight hours, the life of the access token and not that of the refresh token.
  EXPECT_EQ(r.body.at("expires_in").as_int64(), 28800);
  auto access = issuer->parseOAuthAccess(str(r, "access_token"));
  ASSERT_TRUE(access);
  // The reply carries one jti for two tokens, and it is the access token's.
  EXPECT_EQ(access->jti, str(r, "jti"));
  auto list = issuer->issuedTokens();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& t : list) EXPECT_EQ(t.clientId, "TAK Server");

  auto bad = grant({{"grant_type", "password"}, {"username", "alice"}, {"password", "wrong"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(str(bad, "error"), "invalid_grant");
  EXPECT_EQ(str(bad, "error_description"), "Bad credentials");
  // With the one above this makes eleven failures from one address, after which even the right
  // password gets 429.
  for (int i = 0; i < 10; ++i)
    grant({{"grant_type", "password"}, {"username", "alice"}, {"password", "wrong"}});
  auto limited = grant({{"grant_type", "password"}, {"username", "alice"}, {"password", "password-alice"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(str(limited, "error_description"), "Bad credentials");

  // A missing grant_type is treated as an empty one, hence the empty quotes in the description.
  auto none = grant({});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(str(none, "error"), "unsupported_grant_type");
  EXPECT_EQ(str(none, "error_description"), "Unsupported grant type: \"\"");
}

TEST_F(OAuthTest, RefreshGrantRotatesTheRefreshToken) {
  addUser("alice");
  auto first = grant({{"grant_type", "password"}, {"username", "alice"}, {"password", "password-alice"}});
  ASSERT_EQ(first.status, 200);
  std::string refresh = str(first, "refresh_token");
  auto second = grant({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(str(second, "refresh_token"), refresh);
  // The used refresh token is revoked: a second use (a leaked copy) gets nothing.
  auto again = grant({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(str(again, "error_description"), "Invalid refresh token");
  // Rotation revokes just the used refresh token; the access token issued with it lives on.
  EXPECT_TRUE(issuer->parseOAuthAccess(str(first, "access_token")));

  // An access token is no refresh token.
  auto asRefresh = grant({{"grant_type", "refresh_token"}, {"refresh_token", str(second, "access_token")}});
  EXPECT_EQ(str(asRefresh, "error_description"), "Invalid refresh token");
  // A token without typ counts as refresh token only when it lives longer than an access token.
  std::string longOne = signJWT(
      keys.oauth,
      R"({"sub":"alice","aud":"kelb-tak","nbf":1699999995,"exp":1700028801,"iat":1700000000,"jti":"long-one"})");
  std::string exact = signJWT(
      keys.oauth,
      R"({"sub":"alice","aud":"kelb-tak","nbf":1699999995,"exp":1700028800,"iat":1700000000,"jti":"exact-one"})");
  // Both are recorded in the same way, so only their life can make the difference: 28801 seconds
  // against exactly 28800, the life of an access token.
  ASSERT_TRUE(issuer->record(kEndpointClient, false, *issuer->parseOAuthToken(longOne)));
  ASSERT_TRUE(issuer->record(kEndpointClient, false, *issuer->parseOAuthToken(exact)));
  EXPECT_EQ(grant({{"grant_type", "refresh_token"}, {"refresh_token", longOne}}).status, 200);
  EXPECT_EQ(grant({{"grant_type", "refresh_token"}, {"refresh_token", exact}}).status, 400);

  // A user who was disabled since gets "Bad credentials".
  std::string latest = str(second, "refresh_token");
  // Disabling the account calls the revoker, so the grant already fails on the token. This one had
  // not been used yet, so rotation cannot be the reason.
  ASSERT_TRUE(dir->UpdateUser("alice", [](User& u) {
    u.disabled = true;
    return Ok();
  }));
  auto disabled = grant({{"grant_type", "refresh_token"}, {"refresh_token", latest}});
  EXPECT_EQ(str(disabled, "error_description"), "Invalid refresh token");  // revoked with the account
}

TEST_F(OAuthTest, EveryTokenOfAUserIsRevokedWhenTheCredentialsChange) {
  addUser("alice");
  addUser("bob");
  auto pair = [&](const std::string& u) {
    return grant({{"grant_type", "password"}, {"username", u}, {"password", "password-" + u}});
  };
  auto a = pair("alice");
  auto b = pair("bob");
  // SetPassword does not touch the issuer directly; the revocation reaches it through the revoker.
  ASSERT_TRUE(dir->SetPassword("alice", "another-password"));
  auto r = issuer->parseOAuthAccess(str(a, "access_token"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token revoked");
  EXPECT_TRUE(issuer->parseOAuthAccess(str(b, "access_token")));
  // A change that is not a credential leaves the tokens alone.
  ASSERT_TRUE(dir->UpdateUser("bob", [](User& u) {
    u.callsign = "BRAVO";
    return Ok();
  }));
  EXPECT_TRUE(issuer->parseOAuthAccess(str(b, "access_token")));
  auto deleted = dir->DeleteUser("bob");
  EXPECT_TRUE(deleted.status) << msg(deleted.status);
  // Checked with parseOAuthToken, since parseOAuthAccess would refuse any refresh token, revoked
  // or not.
  EXPECT_FALSE(issuer->parseOAuthToken(str(b, "refresh_token")));
}

TEST_F(OAuthTest, RevocationsSurviveARestartUntilTheyExpire) {
  auto t = issuer->signOAuthTokenOf("alice", "", kAccessLifetime);
  auto old = issuer->signOAuthTokenOf("alice", "", std::chrono::seconds(60));
  ASSERT_TRUE(issuer->record("access", false, t->claims));
  ASSERT_TRUE(issuer->record("access", false, old->claims));
  // The value is true only for a new revocation; a repeated one and an unknown id both give false
  // without being errors.
  EXPECT_EQ(*issuer->revoke(t->claims.jti), true);
  EXPECT_EQ(*issuer->revoke(t->claims.jti), false);
  EXPECT_EQ(*issuer->revoke("unknown"), false);
  EXPECT_EQ(*issuer->revoke(old->claims.jti), true);
  // Past the 60 seconds of the second token but well within the life of the first, so only one
  // revocation is still needed after the restart.
  advance(std::chrono::seconds(120));
  openIssuer();
  auto r = issuer->parseOAuthToken(t->text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token revoked");
  EXPECT_FALSE(issuer->isRevoked(old->claims.jti));  // expired: forgotten at the start
  // Accepts a whole token as well as a bare id, so either can be used to name a token.
  EXPECT_EQ(jtiOf(t->text), t->claims.jti);
  EXPECT_EQ(jtiOf("plain-id"), "plain-id");
}

TEST_F(OAuthTest, NothingIsHandedOutThatCouldNotBeRecorded) {
  addUser("alice");
  // From here on storing the issued records fails until the switch is turned off.
  fs.failing = "oauth-tokens";
  fs.on = true;
  auto r = grant({{"grant_type", "password"}, {"username", "alice"}, {"password", "password-alice"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(str(r, "access_token"), "");
  fs.on = false;
  // The same issuer carries on once storing works again, without being reopened.
  auto ok = grant({{"grant_type", "password"}, {"username", "alice"}, {"password", "password-alice"}});
  ASSERT_EQ(ok.status, 200);
  // A revocation that cannot be stored fails the refresh, and the token stays refused.
  fs.failing = "oauth-revoked";
  fs.on = true;
  auto refresh = grant({{"grant_type", "refresh_token"}, {"refresh_token", str(ok, "refresh_token")}});
  EXPECT_EQ(refresh.status, 500);
  EXPECT_EQ(str(refresh, "access_token"), "");
  fs.on = false;
  // Storing works again by now, so the refusal comes from what the issuer remembers and not from
  // the failing file.
  EXPECT_FALSE(issuer->parseOAuthToken(str(ok, "refresh_token")));
}

// An account holds a bounded number of issued records: a grant past it
// revokes the oldest, and only that account's. The bound holds across a
// restart.
TEST_F(OAuthTest, AnAccountHoldsABoundedNumberOfTokens) {
  // Six records are three pairs, as each password grant records an access and a refresh token.
  maxPerAccount = 6;
  openIssuer();
  addUser("alice");
  addUser("bob");
  auto pair = [&](const std::string& u) {
    auto r = grant({{"grant_type", "password"}, {"username", u}, {"password", "password-" + u}});
    EXPECT_EQ(r.status, 200);
    // Gives each pair its own issue time, so it is clear which one is the oldest.
    advance(std::chrono::seconds(1));
    return r;
  };
  // bob's pair is the oldest of all, so it would be the first to go if the bound were not kept per
  // account.
  auto bob = pair("bob");
  std::vector<OAuthReply> alice;
  // Five pairs are ten records, so the four oldest, pairs 0 and 1, have to make room.
  for (int i = 0; i < 5; ++i) alice.push_back(pair("alice"));
  auto mine = [&](const std::string& u) {
    size_t n = 0;
    for (const IssuedToken& t : issuer->issuedTokens()) n += t.user == u;
    return n;
  };
  EXPECT_EQ(mine("alice"), 6u);
  EXPECT_EQ(mine("bob"), 2u);
  // The two oldest pairs went, revoked; the newest three stay good.
  for (int i = 0; i < 5; ++i) {
    auto r = issuer->parseOAuthAccess(str(alice[i], "access_token"));
    if (i < 2) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message(), "token revoked");
      EXPECT_FALSE(issuer->parseOAuthToken(str(alice[i], "refresh_token"))) << i;
    } else {
      EXPECT_TRUE(r) << i;
    }
  }
  EXPECT_TRUE(issuer->parseOAuthAccess(str(bob, "access_token")));
  openIssuer();
  // The sixth pair pushes out pair 2, which shows that the records read back from disk are counted
  // and keep their age.
  alice.push_back(pair("alice"));
  EXPECT_EQ(mine("alice"), 6u);
  EXPECT_FALSE(issuer->parseOAuthAccess(str(alice[2], "access_token")));
  EXPECT_TRUE(issuer->parseOAuthAccess(str(alice[3], "access_token")));
}

// Expired records leave in the order they expire, at most once a minute,
// however many grants come in between.
TEST_F(OAuthTest, ExpiredRecordsArePrunedAtMostOnceAMinute) {
  auto shortOne = issuer->signOAuthTokenOf("alice", "", std::chrono::seconds(10));
  auto longOne = issuer->signOAuthTokenOf("alice", "", kAccessLifetime);
  auto revokedShort = issuer->signOAuthTokenOf("alice", "", std::chrono::seconds(20));
  for (const auto* t : {&shortOne, &longOne, &revokedShort})
    ASSERT_TRUE(issuer->record("access", false, (*t)->claims));
  ASSERT_TRUE(*issuer->revoke(revokedShort->claims.jti));
  auto listed = [&](const SignedToken& t) { return issuer->issuedToken(t.claims.jti).has_value(); };
  // Both short tokens have expired by now, but less than a minute has passed since the issuer was
  // opened.
  advance(std::chrono::seconds(30));
  auto next = issuer->signOAuthTokenOf("bob", "", kAccessLifetime);
  ASSERT_TRUE(issuer->record("access", false, next->claims));
  EXPECT_TRUE(listed(*shortOne));  // the last prune ran at the opening, 30 s ago
  EXPECT_TRUE(issuer->isRevoked(revokedShort->claims.jti));
  advance(std::chrono::seconds(31));
  // 61 seconds after the opening this call prunes. It records the same token again, which replaces
  // its entry, so just longOne and next remain in the list.
  ASSERT_TRUE(issuer->record("access", false, next->claims));
  EXPECT_FALSE(listed(*shortOne));
  EXPECT_TRUE(listed(*longOne));
  EXPECT_FALSE(issuer->isRevoked(revokedShort->claims.jti));
  EXPECT_EQ(issuer->issuedTokens().size(), 2u);
}

}  // namespace
}  // namespace kelb::server::testing
