// Browser sign-in through the outside provider (PKCE, the signed state
// cookie, sign-out) and provider tokens as bearer credentials, over HTTP.
#include <boost/json/serialize.hpp>

#include "web_env.hpp"
#include "support/paths.hpp"

namespace kelb::server::testing {
namespace {

namespace bj = boost::json;

class ProviderWeb : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    provider = std::make_unique<Child>(std::vector<std::string>{
        kPython, ::kelb::testing::SourceDir() + "/tests/data/identity/oidc_provider.py"});
    ASSERT_GT(provider->port(), 0);
    idp = "http://127.0.0.1:" + std::to_string(provider->port());
    change([&](Config& c) {
      c.oauth.enabled = true;
      c.oauth.issuer = idp;
      c.oauth.clientId = "kelb";
      c.oauth.clientSecret = "s3cret";
      c.oauth.groupsClaim = "groups";
      c.email.publicUrl = base;
    });
  }
  void nextClaims(const bj::object& o) {
    runCommand("curl -s -X POST --data-binary " + shellQuote(bj::serialize(bj::object{{"next_claims", o}})) +
               " " + idp + "/control");
  }
  // /login/auth, then the provider's authorize endpoint; the URL the provider sends the browser back to.
  std::string startAt(const std::string& next) {
    auto a = curl({base + "/login/auth?next=" + next});
    EXPECT_EQ(a.status, 302) << a.body;
    auto b = curl({a.headers["location"]}, false);
    EXPECT_EQ(b.status, 302);
    return b.headers["location"];
  }
  std::unique_ptr<Child> provider;
  std::string idp;
};

TEST_F(ProviderWeb, BrowserSignInWithPKCEAndTheStateCookie) {
  nextClaims({{"preferred_username", "carol"}, {"groups", bj::array{"blue"}}});
  auto a = curl({base + "/login/auth?next=/missions"});
  ASSERT_EQ(a.status, 302);
  std::string loc = a.headers["location"];
  EXPECT_TRUE(loc.starts_with(idp + "/authorize?prompt=login&client_id=kelb&code_challenge=")) << loc;
  EXPECT_NE(loc.find("&code_challenge_method=S256&redirect_uri=" + queryEscape(base + "/login/redirect") +
                     "&response_type=code&scope=openid+profile+email&state="),
            std::string::npos)
      << loc;
  ASSERT_EQ(a.cookies.size(), 1u);
  EXPECT_NE(a.cookies[0].find("Path=/login; Max-Age=600; HttpOnly; SameSite=Lax"), std::string::npos);
  auto back = curl({loc}, false);
  ASSERT_EQ(back.status, 302);
  std::string redirect = back.headers["location"];
  ASSERT_TRUE(redirect.starts_with(base + "/login/redirect?code="));
  auto done = curl({redirect});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("url=/missions"), std::string::npos);
  EXPECT_EQ(done.headers["content-type"], "text/html; charset=utf-8");
  auto me = curl({base + "/api/account"});
  EXPECT_EQ(jsonText(me.body, "name"), "carol");
  EXPECT_TRUE(dir->User("carol")->external);
  // The cookie was deleted by the first return: a second one is refused.
  auto replay = curl({redirect});
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body, "the sign-in took too long or cookies are blocked; try again");

  // A state that is not the cookie's, and a cookie whose MAC fails.
  startAt("/");
  auto forged = curl({base + "/login/redirect?state=other&code=x"});
  EXPECT_EQ(forged.body, "state did not match request");
  auto badMac =
      curl({"-H", "Cookie: kelb_tak_oidc=eyJzdGF0ZSI6IngifQ.AAAA", base + "/login/redirect?state=x"}, false);
  EXPECT_EQ(badMac.body, "state did not match request");
  // Next values that leave the site become "/".
  nextClaims({{"preferred_username", "carol"}});
  auto evil = curl({startAt("//evil.example")});
  EXPECT_NE(evil.body.find("url=/\""), std::string::npos);

  // A user name of a local account is not taken over.
  addUser("erin");
  nextClaims({{"preferred_username", "erin"}});
  auto taken = curl({startAt("/")});
  EXPECT_EQ(taken.status, 401);
  EXPECT_EQ(taken.body, "the identity provider's token was not accepted");

  // Sign-out ends the session and sends the browser to the provider, back to the public address.
  auto out = curl({base + "/logout"});
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.headers["location"],
            idp + "/logout?client_id=kelb&post_logout_redirect_uri=" + queryEscape(base + "/"));
  EXPECT_EQ(curl({base + "/api/account"}).status, 401);
}

TEST_F(ProviderWeb, ProviderTokensAsBearerAndTheSmallQuestions) {
  bj::object claims{
      {"iss", idp}, {"aud", "kelb"}, {"preferred_username", "frank"}, {"exp", std::time(nullptr) + 300}};
  bj::object req{{"alg", "ES256"}, {"key", "ec256"}, {"kid", "ec256"}, {"claims", claims}};
  auto token =
      runCommand("curl -s -X POST --data-binary " + shellQuote(bj::serialize(req)) + " " + idp + "/mint").out;
  auto r = curl({"-H", "Authorization: Bearer " + token, base + "/token/callsign"}, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "frank");
  EXPECT_EQ(curl({base + "/login/authserver"}, false).body, "Identity provider");
  auto doc = curl({base + "/login/.well-known/openid-configuration"}, false);
  EXPECT_EQ(jsonText(doc.body, "issuer"), idp + "/");
  change([](Config& c) { c.oauth.enabled = false; });
  EXPECT_EQ(curl({base + "/login/authserver"}, false).body, "");
  doc = curl({base + "/login/.well-known/openid-configuration"}, false);
  EXPECT_EQ(jsonText(doc.body, "token_endpoint"), base + "/oauth/token");
  EXPECT_EQ(curl({base + "/login/auth"}, false).status, 404);
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token, base + "/token/callsign"}, false).status, 401);
}

}  // namespace
}  // namespace kelb::server::testing
