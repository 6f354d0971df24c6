#include <gtest/gtest.h>

#include "server/http/auth.hpp"
#include "server/identity/limiter.hpp"
#include "server/identity/secrets.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

using test::FakeIdentities;
using test::LogCapture;
namespace http = boost::beast::http;

struct AuthTest : ::testing::Test {
  FakeIdentities ids;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  Config settings = test::testConfig();
  Authenticator auth{&ids, [this] { return std::make_shared<const Config>(settings); },
                     NewLogger(logs, Level::Debug)};

  AuthTest() {
    ids.users["alice"] = {"pw", false};
    ids.users["root"] = {"rootpw", true};
    ids.tokens["apitoken"] = "alice";
    ids.control = "control-token-0123456789";
    ids.sessions["sess1"] = Session{"sess1", "root", true, {}, "csrf-abc"};
  }

  Request req(http::verb m, std::string target, std::string remote = "203.0.113.9:4000") {
    Request r;
    r.method(m);
    r.target(target);
    r.version(11);
    r.remote = std::move(remote);
    return r;
  }
  static std::string basic(std::string_view userpass) { return "Basic " + base64Std(userpass) + "=="; }
};

TEST_F(AuthTest, ResolvesCredentialsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Request&)> setup;
    std::string remote;
    std::string wantName;  // empty: no identity
    std::string wantVia;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"nothing", [](Request&) {}, "203.0.113.9:1", "", "", ""},
      {"basic", [](Request& r) { r.set("Authorization", basic("alice:pw")); }, "203.0.113.9:1", "alice",
       "password", ""},
      {"basic wins over cookie",
       [](Request& r) {
         r.set("Authorization", basic("alice:pw"));
         r.set("Cookie", "kelb_tak_session=sess1");
       },
       "203.0.113.9:1", "alice", "password", ""},
      {"basic lower-case scheme",
       [](Request& r) { r.set("Authorization", "basic " + base64Std("alice:pw")); }, "203.0.113.9:1", "alice",
       "password", ""},
      {"basic wrong", [](Request& r) { r.set("Authorization", basic("alice:nope")); }, "203.0.113.9:1", "",
       "", "invalid user name or password"},
      {"basic malformed", [](Request& r) { r.set("Authorization", "Basic !!!"); }, "203.0.113.9:1", "", "",
       "malformed basic authorization"},
      {"basic without colon", [](Request& r) { r.set("Authorization", basic("alice")); }, "203.0.113.9:1", "",
       "", "malformed basic authorization"},
      {"control from loopback", [](Request& r) { r.set("Authorization", "Bearer control-token-0123456789"); },
       "127.0.0.1:5", "local-admin", "control", ""},
      {"control from ipv6 loopback",
       [](Request& r) { r.set("Authorization", "Bearer control-token-0123456789"); }, "[::1]:5",
       "local-admin", "control", ""},
      {"control from own address",
       [](Request& r) { r.set("Authorization", "Bearer control-token-0123456789"); }, "192.0.2.7:5",
       "local-admin", "control", ""},
      {"control from elsewhere is only an api token",
       [](Request& r) { r.set("Authorization", "Bearer control-token-0123456789"); }, "203.0.113.9:1", "", "",
       "invalid token"},
      {"control differing in the last byte",
       [](Request& r) { r.set("Authorization", "Bearer control-token-012345678X"); }, "127.0.0.1:5", "", "",
       "invalid token"},
      {"mission token signs nobody in", [](Request& r) { r.set("Authorization", "Bearer mission-tok"); },
       "203.0.113.9:1", "", "", ""},
      {"api token", [](Request& r) { r.set("Authorization", "Bearer apitoken"); }, "203.0.113.9:1", "alice",
       "token", ""},
      {"token query on /api/", [](Request& r) { r.target("/api/x?token=apitoken"); }, "203.0.113.9:1",
       "alice", "token", ""},
      {"token query elsewhere is ignored", [](Request& r) { r.target("/Marti/x?token=apitoken"); },
       "203.0.113.9:1", "", "", ""},
      {"session cookie", [](Request& r) { r.set("Cookie", "a=b; kelb_tak_session=sess1"); }, "203.0.113.9:1",
       "root", "session", ""},
      {"unknown session", [](Request& r) { r.set("Cookie", "kelb_tak_session=nope"); }, "203.0.113.9:1", "",
       "", ""},
  };
  ids.missionTokens.insert("mission-tok");
  ids.ownIPs = {"192.0.2.7"};
  for (const auto& c : cases) {
    auto r = req(http::verb::get, "/x", c.remote);
    c.setup(r);
    auto got = auth.resolveIdentity(r);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    if (c.wantName.empty() && c.wantVia.empty()) {
      EXPECT_EQ(got->identity, nullptr) << c.name;
    } else {
      ASSERT_NE(got->identity, nullptr) << c.name;
      EXPECT_EQ(got->identity->Name, c.wantName) << c.name;
      EXPECT_EQ(got->identity->Via, c.wantVia) << c.name;
    }
  }
}

TEST_F(AuthTest, PasswordChecksUseTheClientAddress) {
  auto r = req(http::verb::get, "/x", "127.0.0.1:9");
  r.set("X-Forwarded-For", "198.51.100.4, 10.0.0.1");
  r.set("Authorization", basic("alice:pw"));
  ASSERT_TRUE(auth.resolveIdentity(r));
  EXPECT_EQ(ids.lastPasswordAddress, "127.0.0.1");  // no proxy is trusted by default
  r.trustedProxies = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  ASSERT_TRUE(auth.resolveIdentity(r));
  EXPECT_EQ(ids.lastPasswordAddress, "10.0.0.1");
  r.trustedProxies =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"});
  ASSERT_TRUE(auth.resolveIdentity(r));
  EXPECT_EQ(ids.lastPasswordAddress, "198.51.100.4");
  auto pub = req(http::verb::get, "/x", "203.0.113.9:9");
  pub.set("X-Forwarded-For", "198.51.100.4");
  pub.set("Authorization", basic("alice:pw"));
  ASSERT_TRUE(auth.resolveIdentity(pub));
  EXPECT_EQ(ids.lastPasswordAddress, "203.0.113.9");  // a public peer cannot pick its address
}

TEST_F(AuthTest, GuardLevels) {
  struct Case {
    std::string name;
    Access level;
    bool anonymousAllowed;
    std::string authz;
    bool ajax;
    int wantStatus;  // 0: handler runs
    std::string wantBody;
  };
  std::vector<Case> cases = {
      {"client anonymous allowed", Access::Client, true, "", false, 0, ""},
      {"client anonymous refused", Access::Client, false, "", false, 401,
       "sign in with your user name and password"},
      {"client signed in", Access::Client, false, basic("alice:pw"), false, 0, ""},
      {"user needs a user", Access::User, true, "", true, 401,
       "{\"error\":\"sign in with your user name and password\"}\n"},
      {"user signed in", Access::User, false, basic("alice:pw"), false, 0, ""},
      {"admin anonymous", Access::Admin, true, "", false, 401, "sign in as an administrator"},
      {"admin anonymous json", Access::Admin, true, "", true, 401,
       "{\"error\":\"sign in as an administrator\"}\n"},
      {"admin non-admin", Access::Admin, false, basic("alice:pw"), false, 403,
       "{\"error\":\"administrator access required\"}\n"},
      {"admin admin", Access::Admin, false, basic("root:rootpw"), false, 0, ""},
      {"bad password at client level with anonymous on", Access::Client, true, basic("alice:bad"), false, 401,
       "sign in with your user name and password"},
  };
  for (const auto& c : cases) {
    settings.allowAnonymous = c.anonymousAllowed;
    auto r = req(http::verb::get, "/x");
    if (!c.authz.empty()) r.set("Authorization", c.authz);
    if (c.ajax) r.set("X-Requested-With", "XMLHttpRequest");
    Response w;
    bool ok = auth.guard(c.level, r, w);
    if (c.wantStatus == 0) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_NE(identityOf(r), nullptr) << c.name;
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(identityOf(r), nullptr) << c.name;
    EXPECT_EQ(w.result_int(), static_cast<unsigned>(c.wantStatus)) << c.name;
    EXPECT_EQ(w.body(), c.wantBody) << c.name;
    if (c.wantStatus == 401 && !c.ajax) {
      EXPECT_EQ(w[http::field::www_authenticate], "Basic realm=\"KELB TAK\", charset=\"UTF-8\"") << c.name;
    } else {
      EXPECT_EQ(w.count(http::field::www_authenticate), 0u) << c.name;
      EXPECT_EQ(w[http::field::content_type], "application/json") << c.name;
    }
  }
  EXPECT_NE(logs->get().find("http sign-in failed"), std::string::npos);
  EXPECT_NE(logs->get().find("path=/x"), std::string::npos);
  EXPECT_NE(logs->get().find("remote=203.0.113.9"), std::string::npos);
}

TEST_F(AuthTest, AnonymousIdentityIsMarked) {
  settings.allowAnonymous = true;
  auto r = req(http::verb::get, "/x");
  Response w;
  ASSERT_TRUE(auth.guard(Access::Client, r, w));
  EXPECT_TRUE(identityOf(r)->Anon);
  EXPECT_EQ(identityOf(r)->Via, "anonymous");
}

TEST_F(AuthTest, LockedOutAddressGets429) {
  ids.blocked.insert("203.0.113.9");
  auto r = req(http::verb::get, "/x");
  r.set("Authorization", basic("alice:pw"));
  Response w;
  EXPECT_FALSE(auth.guard(Access::User, r, w));
  EXPECT_EQ(w.result_int(), 429u);
  EXPECT_EQ(w.body(), kTooManyAttempts);
}

TEST_F(AuthTest, CookieSessionsNeedTheCsrfTokenToChangeState) {
  struct Case {
    http::verb method;
    std::string csrf;  // "-" for none
    bool ok;
  };
  std::vector<Case> cases = {
      {http::verb::get, "-", true},
      {http::verb::head, "-", true},
      {http::verb::options, "-", true},
      {http::verb::post, "-", false},
      {http::verb::post, "csrf-abd", false},
      {http::verb::post, "csrf-ab", false},
      {http::verb::delete_, "csrf-abc", true},
      {http::verb::put, "", false},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, "/api/settings");
    r.set("Cookie", "kelb_tak_session=sess1");
    if (c.csrf != "-") r.set("X-CSRF-Token", c.csrf);
    Response w;
    bool ok = auth.guard(Access::Admin, r, w);
    EXPECT_EQ(ok, c.ok) << r.method_string() << " " << c.csrf;
    if (ok) {
      ASSERT_NE(sessionOf(r), nullptr);
      EXPECT_EQ(sessionOf(r)->CSRF, "csrf-abc");
    } else {
      EXPECT_EQ(w.result_int(), 403u);
      EXPECT_EQ(w.body(), "{\"error\":\"missing or invalid CSRF token\"}\n");
    }
  }
  // A Basic-authenticated request needs no CSRF token.
  auto r = req(http::verb::post, "/api/settings");
  r.set("Authorization", basic("root:rootpw"));
  Response w;
  EXPECT_TRUE(auth.guard(Access::Admin, r, w));
  EXPECT_EQ(sessionOf(r), nullptr);
}

TEST(AuthHelpers, LooksLikeJWT) {
  EXPECT_TRUE(looksLikeJWT("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln"));
  EXPECT_FALSE(looksLikeJWT("eyJ.a.b"));                                    // too short
  EXPECT_FALSE(looksLikeJWT("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0"));       // one dot
  EXPECT_FALSE(looksLikeJWT("xyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln"));  // prefix
  EXPECT_EQ(hostPart("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(hostPart("[::1]:80"), "::1");
  EXPECT_EQ(hostPart("::1"), "::1");
  EXPECT_TRUE(isLocalAddress("127.0.0.2", {}));
  EXPECT_TRUE(isLocalAddress("::ffff:127.0.0.1", {}));
  EXPECT_FALSE(isLocalAddress("10.0.0.5", {}));
  EXPECT_TRUE(isLocalAddress("10.0.0.5", {"10.0.0.5"}));
  EXPECT_FALSE(isLocalAddress("not-an-ip", {"not-an-ip"}));
}

}  // namespace
}  // namespace kelb::server
