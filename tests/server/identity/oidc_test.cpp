// The outside provider against a small provider process on 127.0.0.1:
// discovery and key caching, every signature algorithm, every token check,
// claims to accounts and the bearer cache.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/serialize.hpp>

#include "child.hpp"
#include "dir_fixture.hpp"
#include "json/value.hpp"
#include "proc.hpp"
#include "server/identity/http_client.hpp"
#include "server/identity/oidc.hpp"
#include "server/identity/secrets.hpp"
#include "support/paths.hpp"

namespace kelb::server::testing {
namespace {

namespace bj = boost::json;

std::string providerScript() {
  return ::kelb::testing::SourceDir() + "/tests/data/identity/oidc_provider.py";
}

// Every test runs its own provider process, so the counts read by stat and the switches set by
// control start afresh. A token travels from claims through mint, which has the process sign it,
// to verifyErr, which hands it to the OidcProvider under test together with cfg.
class OidcTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    clock = cot::Time::Now();
    provider = std::make_unique<Child>(std::vector<std::string>{kPython, providerScript()});
    // The port goes into the base URL, so a child that did not come up has to stop the test here.
    // A fatal failure in SetUp keeps gtest from running the test body.
    ASSERT_GT(provider->port(), 0);
    base = "http://127.0.0.1:" + std::to_string(provider->port());
    auto c = NewCurlClient({});
    ASSERT_TRUE(c);
    http = *c;
    cfg.enabled = true;
    cfg.issuer = base;
    cfg.clientId = "kelb";
    makeOidc();
  }
  // Replaces the object under test with one that has empty caches, while the provider process and
  // its counts carry on. Tests call this after changing a setting whose earlier result may be
  // remembered.
  void makeOidc() {
    OidcOptions o;
    o.log = Logger(log);
    // The clock is read again on each call, so a test that moves clock forward ages the caches and
    // tokens without waiting.
    o.now = [this] { return now(); };
    oidc = std::make_unique<OidcProvider>(o);
  }
  int64_t t() { return now().UnixSeconds(); }
  // Builds claims that pass every check for the next 300 seconds, then lets extra replace or add
  // entries by name: {"aud", "x"} and {"azp", "kelb"} overwrite the audience and add a new claim.
  // The default issuer ends in a slash although cfg.issuer does not, so each plain token also
  // relies on trailing slashes being ignored.
  bj::object claims(std::initializer_list<std::pair<std::string, bj::value>> extra = {}) {
    bj::object c{{"iss", base + "/"}, {"aud", "kelb"}, {"sub", "u-1"}, {"preferred_username", "carol"},
                 {"exp", t() + 300},  {"iat", t()}};
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  }
  // The signing key and the kid are separate arguments, so a test can label a token with a key
  // that did not sign it. An empty kid is left out of the request altogether. A failed curl is not
  // noticed here; its output simply fails verification later.
  std::string mint(const std::string& alg, const std::string& key, const bj::object& c,
                   const std::string& kid = "") {
    bj::object req{{"alg", alg}, {"key", key}, {"claims", c}};
    if (!kid.empty()) req["kid"] = kid;
    std::map<std::string, std::string> none;
    auto r =
        runCommand("curl -s -X POST --data-binary " + shellQuote(bj::serialize(req)) + " " + base + "/mint");
    return r.out;
  }
  // Asks the provider process how often it served an endpoint. Counting on that side shows a
  // repeated fetch even when the verification result is the same.
  int stat(const char* name) {
    auto r = http->get(base + "/stats");
    auto v = json::Parse(r->body);
    return static_cast<int>(v->as_object().at(name).as_int64());
  }
  // Changes how the provider behaves for the rest of the test. The reply is dropped, so a switch
  // that did not take shows only in the checks that follow.
  void control(const bj::object& o) {
    runCommand("curl -s -X POST --data-binary " + shellQuote(bj::serialize(o)) + " " + base + "/control");
  }
  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the exact reason.
  std::string verifyErr(const std::string& token) {
    auto r = oidc->verifyExternalJWT(token, cfg);
    return r ? "ok" : r.error().message();
  }

  // Held by pointer so that a test can end the process halfway and see what still works without
  // it.
  std::unique_ptr<Child> provider;
  std::string base;
  std::shared_ptr<HttpClient> http;
  // Passed along on each call instead of being kept by makeOidc, so a test can edit it between two
  // calls.
  OAuthConfig cfg;
  std::unique_ptr<OidcProvider> oidc;
};

// Nine tokens go through one OidcProvider. The last two carry no kid, so their key has to be found
// by trying what fits the algorithm.
TEST_F(OidcTest, EveryAlgorithmVerifiesWithCachedDiscoveryAndKeys) {
  struct Case {
    const char* alg;
    const char* key;
    const char* kid;
  };
  for (auto c : {Case{"RS256", "rsa1", "rsa1"}, Case{"RS512", "rsa1", "rsa1"}, Case{"PS256", "rsa1", "rsa1"},
                 Case{"ES256", "ec256", "ec256"}, Case{"ES384", "ec384", "ec384"},
                 Case{"ES256", "ec384", "ec384"},  // the hash is not tied to the curve
                 Case{"EdDSA", "ed1", "ed1"}, Case{"RS256", "rsa-nokid", ""}, Case{"ES256", "ec256", ""}}) {
    EXPECT_EQ(verifyErr(mint(c.alg, c.key, claims(), c.kid)), "ok") << c.alg << " " << c.key;
  }
  // One fetch of each kind serves all nine tokens, and a missing kid causes no extra key fetch.
  EXPECT_EQ(stat("discovery"), 1);
  EXPECT_EQ(stat("jwks"), 1);
  auto d = oidc->oidcDiscover(cfg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->authorization, base + "/authorize?prompt=login");
  EXPECT_EQ(d->endSession, base + "/logout");
  // Configured endpoints win over the document's; the end-session one cannot be set.
  cfg.tokenEndpoint = "https://elsewhere.example/token";
  // The discovery result obtained above is still cached, so a new object is needed to work out the
  // endpoints with the changed setting.
  makeOidc();
  EXPECT_EQ(oidc->oidcDiscover(cfg)->token, "https://elsewhere.example/token");
  // After an hour the document is fetched again, after ten minutes the keys.
  int before = stat("discovery");
  clock += std::chrono::minutes(61);
  // The claims are built after the clock has moved. A token minted before the 61 minutes would
  // have expired and hidden what is tested here.
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims(), "rsa1")), "ok");
  EXPECT_EQ(stat("discovery"), before + 1);
}

TEST_F(OidcTest, TokenChecksRefuseInOrder) {
  // Put together by hand, since the signature is mere filler: the header alone has to be enough
  // for the refusal.
  auto hs = base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(bj::serialize(claims())) + ".c2ln";
  // The final dot keeps three parts with an empty signature, so the answer concerns the algorithm.
  // With two parts, as in "a.b", the token would be called malformed instead.
  auto none = base64Url(R"({"alg":"none"})") + "." + base64Url(bj::serialize(claims())) + ".";
  EXPECT_EQ(verifyErr(hs), "unsupported token algorithm");
  EXPECT_EQ(verifyErr(none), "unsupported token algorithm");
  EXPECT_EQ(verifyErr("a.b"), "malformed token");
  EXPECT_EQ(stat("jwks"), 0);  // refused before any key was fetched

  struct Case {
    bj::object c;
    std::string err;
  };
  // Both time checks allow 60 seconds inclusive: an exp 60 seconds ago passes and 61 fails, and
  // nbf mirrors this for the future. Such one-second edges need a clock that moves only by hand.
  // An exp that is not a number counts as expired. An audience may be an array or a string split
  // at commas and spaces, and azp can match when aud does not.
  std::vector<Case> cases = {
      {claims({{"exp", t() - 60}}), "ok"},
      {claims({{"exp", t() - 61}}), "token expired"},
      {claims({{"exp", "soon"}}), "token expired"},
      {claims({{"nbf", t() + 60}}), "ok"},
      {claims({{"nbf", t() + 61}}), "token not valid yet"},
      {claims({{"iss", bj::string(base + "///")}}), "ok"},
      {claims({{"iss", "http://127.0.0.1:1"}}), "token issuer does not match"},
      // Without a configured audience the client id is expected.
      {claims({{"aud", "someone-else"}}), "token audience does not match"},
      {claims({{"aud", "x, kelb y"}}), "ok"},
      {claims({{"aud", bj::array{"x", "kelb"}}}), "ok"},
      {claims({{"aud", "x"}, {"azp", "kelb"}}), "ok"},
  };
  // All of these tokens carry a good signature from a listed key, so a refusal can come only from
  // the claims.
  for (auto& c : cases) EXPECT_EQ(verifyErr(mint("RS256", "rsa1", c.c, "rsa1")), c.err) << bj::serialize(c.c);
  // A configured audience replaces the client id instead of adding to it, so the default "kelb" is
  // now refused.
  cfg.audience = "api://tak";
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims(), "rsa1")), "token audience does not match");
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims({{"aud", "api://tak"}}), "rsa1")), "ok");
}

TEST_F(OidcTest, UnknownKeysAreFetchedAgainAtMostEveryThirtySeconds) {
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims(), "rsa1")), "ok");
  EXPECT_EQ(stat("jwks"), 1);
  // A known kid whose signature fails causes no refetch while the set is young.
  clock += std::chrono::seconds(40);
  // Signed with one key but labelled rsa1. The 40 seconds already exceed the 30-second gap between
  // refetches, so it is the known kid, not that limit, that prevents a fetch.
  EXPECT_EQ(verifyErr(mint("RS256", "unlisted", claims(), "rsa1")),
            "token signature does not match the identity provider's keys");
  EXPECT_EQ(stat("jwks"), 1);
  // An unknown kid: one refetch, then none for 30 seconds.
  EXPECT_NE(verifyErr(mint("RS256", "rsa2", claims(), "rsa2")), "ok");
  // Counted from the first fetch, this one comes at 40 seconds. The attempt at 50 is too early for
  // another, and the one at 75 is 35 seconds later and may fetch again.
  EXPECT_EQ(stat("jwks"), 2);
  // From now on the key list contains rsa2, but the verifier cannot learn that until it is allowed
  // to fetch.
  control({{"rotated", true}});
  clock += std::chrono::seconds(10);
  EXPECT_NE(verifyErr(mint("RS256", "rsa2", claims(), "rsa2")), "ok");
  EXPECT_EQ(stat("jwks"), 2);
  clock += std::chrono::seconds(25);
  EXPECT_EQ(verifyErr(mint("RS256", "rsa2", claims(), "rsa2")), "ok");
  EXPECT_EQ(stat("jwks"), 3);
  // Keys with another use, and a 31-byte Ed25519 key, were left out.
  auto keys = oidc->oidcKeys("", false, cfg);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->byId.count("unlisted"));
  EXPECT_FALSE(keys->byId.count("short"));
  // Entries that cannot be used are dropped one by one; the good Ed25519 key in the same list
  // stays.
  EXPECT_TRUE(keys->byId.count("ed1"));
}

// With discovery down, cfg.publicKeys is the source of keys. An entry may be the path of a PEM
// file or the PEM text itself, and both forms are tried.
TEST_F(OidcTest, ConfiguredKeysServeWhenDiscoveryFails) {
  control({{"discovery_status", 500}});
  auto d = oidc->oidcDiscover(cfg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "identity provider discovery returned 500 Internal Server Error");
  auto pem = http->get(base + "/pem?key=rsa1");
  ASSERT_TRUE(pem);
  std::string file = folder + "/provider.pem";
  std::ofstream(file) << pem->body;
  cfg.publicKeys = Strings{file};
  makeOidc();
  // PEM has no place for a key id, so a token labelled rsa1 must still be tried against the
  // configured key.
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims({{"iss", bj::string(base)}}), "rsa1")), "ok");
  cfg.publicKeys = Strings{pem->body};
  makeOidc();
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims({{"iss", bj::string(base)}}), "")), "ok");
  // The provider can sign with ec256, but only rsa1 is configured and the way to the key list is
  // closed.
  EXPECT_EQ(verifyErr(mint("ES256", "ec256", claims({{"iss", bj::string(base)}}), "")),
            "token signature does not match the identity provider's keys");
}

TEST_F(OidcTest, TrustFileAndInsecureAreNeverSilent) {
  cfg.trustFile = folder + "/missing-ca.pem";
  auto c = oidc->oidcHTTPClient(cfg);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("cannot be read"), std::string::npos);
  // The provider is reached over plain http, yet an unreadable trust file still stops verification
  // instead of being passed over.
  EXPECT_FALSE(oidc->verifyExternalJWT(mint("RS256", "rsa1", claims(), "rsa1"), cfg));

  cfg.trustFile.clear();
  cfg.insecure = true;
  makeOidc();
  oidc->checkAtStart(cfg);
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims(), "rsa1")), "ok");
  clock += std::chrono::minutes(11);
  // Eleven minutes outlast the ten-minute key cache but not the hour for discovery, so this check
  // causes the second key fetch and its warning.
  EXPECT_EQ(verifyErr(mint("RS256", "rsa1", claims(), "rsa1")), "ok");
  int warnings = 0;
  for (const auto& l : log->snapshot()) {
    if (l.find("without checking its TLS certificate") != std::string::npos ||
        l.find("is not checked") != std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(warnings, 3);  // once at start, once per key fetch
}

// Works on claimsToAuth directly, without tokens or signatures. Both lambdas capture c by
// reference, so each change to it applies to the calls below it.
TEST_F(OidcTest, ClaimsMakeTheAccount) {
  OAuthConfig c;
  auto name = [&](bj::object cl) {
    auto u = claimsToAuth(cl, c, "__ANON__");
    return u ? u->name : u.error().message();
  };
  EXPECT_EQ(name({{"preferred_username", ""}, {"email", "a@b.c"}, {"email_verified", true}}), "a@b.c");
  // An address the provider has not verified never names an account.
  EXPECT_EQ(name({{"preferred_username", 7}, {"email", "a@b.c"}, {"sub", "s-1"}}), "s-1");
  // Only the boolean true marks an address as verified. The string "true" does not, and the name
  // falls back to sub.
  EXPECT_EQ(name({{"email", "a@b.c"}, {"email_verified", "true"}, {"sub", "s-1"}}), "s-1");
  EXPECT_EQ(name({{"sub", std::string(65, 'a')}}),
            "token user name \"" + std::string(65, 'a') + "\" cannot be used");
  EXPECT_EQ(name({{"sub", "with space"}}), "token user name \"with space\" cannot be used");
  // A dotted name walks into nested objects. Where the path meets something that is not an object,
  // the claim counts as absent and sub is used.
  c.usernameClaim = "profile.login";
  EXPECT_EQ(name({{"profile", bj::object{{"login", "dave"}}}, {"sub", "s"}}), "dave");
  EXPECT_EQ(name({{"profile", "text"}, {"sub", "s"}}), "s");

  // Joins the groups in order, each followed by a semicolon, and appends "admin" for an
  // administrator, so order, duplicates and the flag show in one string.
  auto groups = [&](bj::value g) {
    auto u = claimsToAuth(bj::object{{"sub", "s"}, {"groups", g}}, c, "__ANON__");
    std::string out;
    for (auto& x : u->groups) out += x + ";";
    return out + (u->admin ? "admin" : "");
  };
  c = OAuthConfig{};
  // A path is cut to its last part, so "/org/team-a" becomes a duplicate of "team-a" and is
  // dropped; blanks around a name are trimmed.
  EXPECT_EQ(groups(bj::array{"/org/team-a", "team-a", "  ops  "}), "team-a;ops;");
  EXPECT_EQ(groups("red, blue green"), "red;blue;green;");
  c.groupPrefix = "tak_";
  // The prefix selects groups but stays part of the name.
  EXPECT_EQ(groups(bj::array{"tak_blue", "blue"}), "tak_blue;");
  c = OAuthConfig{};
  c.groupNameRegex = "^tak-(.*)$";
  // A capture group supplies the new name, while a pattern without one keeps the whole name. In
  // both cases groups that do not match are left out.
  EXPECT_EQ(groups(bj::array{"tak-red", "red"}), "red;");
  c.groupNameRegex = "tak-";
  EXPECT_EQ(groups(bj::array{"tak-red", "red"}), "tak-red;");
  c.groupNameRegex = "([";  // does not compile: ignored
  EXPECT_EQ(groups(bj::array{"red"}), "red;");
  c = OAuthConfig{};
  c.adminGroup = "Admins";
  c.addAnonymous = true;
  // The admin group is compared without regard to case, and the anonymous group is added after the
  // token's own.
  EXPECT_EQ(groups(bj::array{"admins"}), "admins;__ANON__;admin");
  c = OAuthConfig{};
  c.adminClaimName = "is_admin";
  // Without adminClaimValue the claim must be the boolean true; with it, a matching entry in a
  // list is enough.
  EXPECT_FALSE(claimsToAuth(bj::object{{"sub", "s"}, {"is_admin", "true"}}, c, "A")->admin);
  EXPECT_TRUE(claimsToAuth(bj::object{{"sub", "s"}, {"is_admin", true}}, c, "A")->admin);
  c.adminClaimName = "realm_access.roles";
  c.adminClaimValue = "tak-admin";
  EXPECT_TRUE(claimsToAuth(bj::object{{"sub", "s"},
                                      {"realm_access", bj::object{{"roles", bj::array{"x", "tak-admin"}}}}},
                           c, "A")
                  ->admin);
}

TEST_F(OidcTest, BearerIdentitiesAreCachedUntilTheTokenExpires) {
  cfg.groupsClaim = "roles";
  cfg.callsignClaim = "callsign";
  std::string token =
      mint("RS256", "rsa1", claims({{"roles", bj::array{"blue"}}, {"callsign", "C-1"}, {"exp", t() + 120}}),
           "rsa1");
  auto id = oidc->oidcIdentity(token, cfg, *dir);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ((*id)->Via, "oauth");
  EXPECT_EQ((*id)->Name, "carol");
  auto u = dir->User("carol");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->external);
  EXPECT_EQ(u->callsign, "C-1");
  EXPECT_EQ(std::vector<std::string>(u->in.begin(), u->in.end()), std::vector<std::string>{"blue"});
  // The same token again is answered from the cache, even with the provider gone.
  provider.reset();
  auto again = oidc->oidcIdentity(token, cfg, *dir);
  ASSERT_TRUE(again);
  // Comparing the pointers proves that the cached object itself came back, not an equal one built
  // anew.
  EXPECT_EQ(again->get(), id->get());
  // Its own expiry (two minutes) ends the entry before the five minutes do
  // (and the token is then refused, past its minute of grace).
  clock += std::chrono::minutes(4);
  // The token ran out at 120 seconds and its grace at 180, and the clock now stands at 240. An
  // entry kept for the full five minutes would still have answered.
  EXPECT_FALSE(oidc->oidcIdentity(token, cfg, *dir));
  // A local account of the same name is never taken over.
  addUser("erin");
  OAuthConfig off;
  // A default OAuthConfig is not enabled. The token has expired by now as well, so this message
  // shows that the switch is looked at first.
  EXPECT_EQ(oidc->oidcIdentity(token, off, *dir).error().message(), "external sign-in is off");
}

}  // namespace
}  // namespace kelb::server::testing
