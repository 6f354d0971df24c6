// The token endpoint and the TAK token endpoints over HTTP.
#include "web_env.hpp"

namespace kelb::server::testing {
namespace {

// Covers the life of a token over HTTP: issued by password or refresh grant, used as a bearer,
// listed, revoked, and withheld when the server cannot store it. token() posts a form to the token
// endpoint, and the access token from its reply is then tried on /token/callsign, which answers
// with the user's name or 401. The second test makes the fixture's file layer fail by file name to
// see what the client gets when a write goes wrong.
class TokensWeb : public WebTest {
 protected:
  // The query is appended as it stands, so it has to bring its own question mark.
  Reply token(const std::string& form, const std::string& query = "") {
    return curl({"-X", "POST", "--data-binary", form, base + "/oauth/token" + query}, false);
  }
};

TEST_F(TokensWeb, PasswordAndRefreshGrantsOverHTTP) {
  addUser("alice");
  addUser("root", {}, true);
  auto r = token("grant_type=password&username=alice&password=password-alice");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  std::string access = jsonText(r.body, "access_token");
  std::string refresh = jsonText(r.body, "refresh_token");
  ASSERT_FALSE(access.empty());

  // TAK tools send the grant in the query with an empty body; where both
  // carry a field the body wins.
  auto q = token("", "?grant_type=password&username=alice&password=password-alice");
  EXPECT_EQ(q.status, 200) << q.body;
  EXPECT_FALSE(jsonText(q.body, "access_token").empty());
  EXPECT_EQ(token("grant_type=password&username=alice&password=password-alice", "?password=wrong").status,
            200);
  EXPECT_EQ(token("grant_type=password&username=alice&password=wrong", "?password=password-alice").status,
            400);
  // The form is longer than 17000 bytes. The description shows that it was turned down while being
  // read, before the password was compared.
  auto big = token("grant_type=password&username=alice&password=" + std::string(17000, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(jsonText(big.body, "error_description"), "could not read the request");

  // The access token signs requests in; the refresh token does not.
  auto cs = curl({"-H", "Authorization: Bearer " + access, base + "/token/callsign"}, false);
  EXPECT_EQ(cs.status, 200);
  EXPECT_EQ(cs.body, "alice");
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + refresh, base + "/token/callsign"}, false).status, 401);

  // A refresh token works once: it is exchanged for a new pair, and sending the old one again
  // gives 400.
  auto rotated = token("grant_type=refresh_token&refresh_token=" + refresh);
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(token("grant_type=refresh_token&refresh_token=" + refresh).status, 400);

  // The administrator lists and revokes.
  std::vector<std::string> admin{"-u", "root:password-root"};
  // The list holds access and refresh tokens separately. Successful grants were r, q, the one with
  // the wrong password in the query, and rotated: 4 pairs are 8 tokens, less the used refresh
  // token makes 7.
  auto list = curl({"-u", "root:password-root", base + "/Marti/api/token"}, false);
  ASSERT_EQ(list.status, 200);
  auto v = json::Parse(list.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("type").as_string(), "com.bbn.marti.oauth.TokenApi$TokenResult");
  // Four pairs issued, the used refresh token gone.
  EXPECT_EQ(v->as_object().at("data").as_array().size(), 7u);
  std::string second = jsonText(rotated.body, "access_token");
  // The path takes a comma-separated list and accepts a token's id as well as the token itself.
  // The unknown entry is passed over and does not spoil the others.
  auto del = curl({"-X", "DELETE", "-u", "root:password-root",
                   base + "/Marti/api/token/revoke/" + jsonText(r.body, "jti") + ",unknown," + second},
                  false);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + access, base + "/token/callsign"}, false).status, 401);
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + second, base + "/token/callsign"}, false).status, 401);
  // Here a single id is named, so one that was already revoked is reported as missing.
  auto again =
      curl({"-X", "DELETE", "-u", "root:password-root", base + "/Marti/api/token/" + jsonText(r.body, "jti")},
           false);
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("no such token"), std::string::npos);

  // A token of GET /token/access has no partner and is listed as "access".
  auto own = curl({"-u", "alice:password-alice", base + "/token/access"}, false);
  ASSERT_EQ(own.status, 200);
  // The body of /token/access is the bare token, not JSON, so it goes into the header unchanged.
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + own.body, base + "/token/callsign"}, false).body, "alice");
  bool listed = false;
  for (const auto& t : oauth->issuedTokens()) listed = listed || (t.clientId == "access" && !t.refresh);
  EXPECT_TRUE(listed);
}

TEST_F(TokensWeb, ServerFailuresHandNothingOut) {
  addUser("alice");
  addUser("root", {}, true);
  // The issuer's store writes through this fs, so switching it on makes saving issued tokens fail.
  // A token that could not be recorded must not reach the client.
  fs.failing = "oauth-tokens";
  fs.on = true;
  auto r = token("grant_type=password&username=alice&password=password-alice");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("access_token"), std::string::npos);
  auto a = curl({"-u", "alice:password-alice", base + "/token/access"}, false);
  EXPECT_EQ(a.status, 500);
  // A JWT starts with "eyJ", the base64url form of an opening brace and quote, so its absence
  // means no token slipped into the error.
  EXPECT_EQ(a.body.find("eyJ"), std::string::npos);
  fs.on = false;
  // Storage works again for this grant, because the revocation below needs a token that exists.
  auto ok = token("grant_type=password&username=alice&password=password-alice");
  ASSERT_EQ(ok.status, 200);
  // The failure now hits the list of revoked tokens. The client gets 500 because the revocation
  // could not be saved.
  fs.failing = "oauth-revoked";
  fs.on = true;
  auto del = curl(
      {"-X", "DELETE", "-u", "root:password-root", base + "/Marti/api/token/" + jsonText(ok.body, "jti")},
      false);
  EXPECT_EQ(del.status, 500);
  fs.on = false;
  // The revocation holds in memory all the same.
  EXPECT_EQ(
      curl({"-H", "Authorization: Bearer " + jsonText(ok.body, "access_token"), base + "/token/callsign"},
           false)
          .status,
      401);
}

}  // namespace
}  // namespace kelb::server::testing
