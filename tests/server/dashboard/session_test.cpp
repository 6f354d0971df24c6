// The dashboard's sign-in, sign-out, who-am-I and own password change, driven
// with curl and cookie jars against a running server.
#include <regex>

#include <boost/json/serialize.hpp>

#include "fixture.hpp"
#include "server/identity/account.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server::test {
namespace {

// The helpers send no credentials of their own; a test passes a cookie jar or a header when it
// wants to be someone. Requests with the fixture's Basic credentials go through get() and send()
// instead.
class DashSession : public DashboardTest {
 protected:
  // A JSON request without credentials; extra arguments go before the URL.
  CurlResult call(const std::string& method, std::string_view path, const std::string& body,
                  std::vector<std::string> extra = {}) {
    // Every call writes the same file, so the calls of one test must follow one another. Going
    // through a file also lets a body of megabytes through, which would not fit into a
    // command-line argument.
    const std::string f = file("req.json");
    std::ofstream(f, std::ios::binary | std::ios::trunc) << body;
    std::vector<std::string> args{"-X",   method, "-H", "Content-Type: application/json", "--data-binary",
                                  "@" + f};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }
  CurlResult login(const std::string& user, const std::string& password,
                   std::vector<std::string> extra = {}) {
    // Building the object and serializing it escapes quotes and other special characters in the
    // name or password.
    boost::json::object o{{"username", user}, {"password", password}};
    return call("POST", "/api/login", boost::json::serialize(o), std::move(extra));
  }
  // Gives an empty string when the answer is no object or when the member is missing or no string,
  // so a check on a text fails plainly and does not throw.
  static std::string text(const CurlResult& r, const char* key) {
    auto v = parse(r);
    if (!v.is_object()) return {};
    auto* m = v.as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  }
  std::string logText() {
    std::ifstream in(file("logs/kelb-tak.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits, because the line may be written after the client has its answer. Once it has returned
  // true, logText() can be searched for more of the same line without waiting.
  bool logHas(const std::string& needle) {
    return until([&] { return logText().find(needle) != std::string::npos; });
  }
  // The cookie value of a Set-Cookie header.
  static std::string cookieValue(const CurlResult& r) {
    std::string c = r.headers.count("set-cookie") ? r.headers.at("set-cookie") : "";
    // For "kelb_tak_session=abc; Path=/" the equals sign is at 16 and the semicolon at 20, so
    // three characters from 17 on give "abc". Without a semicolon the count becomes huge and
    // substr stops at the end of the string.
    auto eq = c.find('='), semi = c.find(';');
    return eq == std::string::npos ? "" : c.substr(eq + 1, semi - eq - 1);
  }
};

TEST_F(DashSession, SignInCookieWhoAmIAndSignOut) {
  Start(R"(, "anonymousGroup": "Visitors")");
  const std::string jar = file("jar");
  // curl's -c writes the cookies it receives to the jar and -b sends them back, so the two
  // together act as the browser.
  auto in = login("alice", "alice-pass-1", {"-c", jar});
  ASSERT_EQ(in.status, 200) << in.body;
  auto o = parse(in).as_object();
  EXPECT_EQ(o.at("user").as_string(), "alice");
  EXPECT_FALSE(o.at("admin").as_bool());
  const std::string csrf(o.at("csrf").as_string());
  EXPECT_FALSE(csrf.empty());
  const std::string cookie = in.headers["set-cookie"];
  // regex_match has to cover the whole header, so an additional attribute would fail here. Over
  // plain HTTP there is no Secure; CookieIsSecureOverHTTPS checks the other case.
  EXPECT_TRUE(std::regex_match(
      cookie,
      std::regex(R"(kelb_tak_session=[A-Za-z0-9_-]+; Path=/; Max-Age=\d+; HttpOnly; SameSite=Strict)")))
      << cookie;
  // Kept apart from the jar, to present the old session again after the sign-out has cleared the
  // cookie.
  const std::string session = cookieValue(in);

  // Through the cookie the reply carries the session's CSRF token; through
  // Basic or a bearer API token it does not.
  auto me = parse(curl({"-b", jar, url("/api/me")})).as_object();
  EXPECT_EQ(me.at("user").as_string(), "alice");
  EXPECT_EQ(me.at("csrf").as_string(), csrf);
  EXPECT_EQ(me.at("via").as_string(), "session");
  ASSERT_TRUE(me.at("groups").is_array());
  EXPECT_EQ(me.at("groups").as_array(), boost::json::array({"A"}));
  for (const char* key : {"server", "version", "tileUrl", "classification"})
    EXPECT_TRUE(me.contains(key)) << key;
  // The configured name of the anonymous group, not a built-in one.
  EXPECT_EQ(me.at("anonymousGroup"), boost::json::value("Visitors"));
  // The flag belongs to an account that still has its first password; the last test of this class
  // sees it appear and go.
  EXPECT_FALSE(me.contains("initialPassword"));
  auto basic = parse(get("alice", "/api/me")).as_object();
  EXPECT_FALSE(basic.contains("csrf"));
  EXPECT_EQ(basic.at("via").as_string(), "password");
  auto api = srv_->Directory().CreateToken("alice", "api", "test", std::chrono::hours(1), 0);
  ASSERT_TRUE(api);
  auto bearer = curl({"-H", "Authorization: Bearer " + api->secret, url("/api/me")});
  ASSERT_EQ(bearer.status, 200) << bearer.body;
  EXPECT_FALSE(parse(bearer).as_object().contains("csrf"));

  // Signing out ends the session and clears the cookie, with or without one.
  const std::string clear = "kelb_tak_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  auto out = call("POST", "/api/logout", "", {"-b", jar});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.headers["set-cookie"], clear);
  // The old value is sent by hand. The jar would no longer hold it, and a 401 with the jar would
  // only show that the cookie was cleared, not that the server ended the session.
  EXPECT_EQ(curl({"-H", "Cookie: kelb_tak_session=" + session, url("/api/me")}).status, 401);
  auto bare = call("POST", "/api/logout", "");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.headers["set-cookie"], clear);

  // A garbage cookie is no session.
  const std::vector<std::string> garbage = {"-H", "Cookie: kelb_tak_session=%00garbage==;;kelb_tak_session"};
  // A copy, because the unchanged arguments serve again for the sign-out below, where call() adds
  // its own URL.
  auto junk = garbage;
  junk.push_back(url("/api/me"));
  EXPECT_EQ(curl(junk).status, 401);
  EXPECT_EQ(call("POST", "/api/logout", "", garbage).status, 200);
}

TEST_F(DashSession, SignInAndOutOnlyFromThisOrigin) {
  Start();
  // An Origin header has no slash at the end, so the one of url("/") is taken off before the
  // comparison value is used.
  std::string self = url("/");
  self.pop_back();
  const std::string body = R"({"username": "alice", "password": "alice-pass-1"})";
  // A form of another page posting the sign-in as text/plain, or the
  // dashboard's own JSON sent from another site, gets no session.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  };
  // The first case is wrong in two ways and must get 403, not 415, so the origin is judged before
  // the content type. The form has no Origin or Sec-Fetch-Site header and fails on its type alone.
  // The last case shows that the type is compared without regard to case and that its parameters
  // do not matter.
  const std::vector<Case> cases = {
      {"text/plain from another site",
       {"-H", "Content-Type: text/plain", "-H", "Origin: https://evil.example", "-H",
        "Sec-Fetch-Site: cross-site"},
       403},
      {"JSON from another site",
       {"-H", "Content-Type: application/json", "-H", "Origin: https://evil.example"},
       403},
      {"JSON from a sibling site",
       {"-H", "Content-Type: application/json", "-H", "Sec-Fetch-Site: same-site"},
       403},
      {"text/plain from this origin", {"-H", "Content-Type: text/plain", "-H", "Origin: " + self}, 415},
      {"a form of this origin", {"-H", "Content-Type: application/x-www-form-urlencoded"}, 415},
      {"JSON with parameters",
       {"-H", "Content-Type: Application/JSON; charset=utf-8", "-H", "Origin: " + self},
       200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = c.args;
    a.insert(a.end(), {"--data-binary", body, url("/api/login")});
    auto r = curl(a);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A refused sign-in must not set a cookie; a good one sets exactly one.
    EXPECT_EQ(r.headers.count("set-cookie"), c.status == 200 ? 1u : 0u) << c.name;
  }
  auto page = login("alice", "alice-pass-1", {"-H", "Origin: " + self, "-H", "Sec-Fetch-Site: same-origin"});
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string session = cookieValue(page), csrf = text(page, "csrf");
  const std::string cookie = "Cookie: kelb_tak_session=" + session;
  // Asks the server anew at each use, so it tells whether the session itself still lives after the
  // sign-out tried before it.
  auto signedIn = [&] { return curl({"-H", cookie, url("/api/me")}).status == 200; };

  // Another site cannot sign the browser out either.
  auto foreign = call("POST", "/api/logout", "", {"-H", cookie, "-H", "Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  // Not even the clearing cookie may be sent, since it would sign the browser out although the
  // session goes on.
  EXPECT_EQ(foreign.headers.count("set-cookie"), 0u);
  EXPECT_TRUE(signedIn());
  auto wrongToken = call("POST", "/api/logout", "",
                         {"-H", cookie, "-H", "X-CSRF-Token: nope", "-H", "Sec-Fetch-Site: cross-site"});
  // A wrong token counts like none: the request still comes from another site.
  EXPECT_EQ(wrongToken.status, 403);
  EXPECT_TRUE(signedIn());
  // The session's CSRF token shows a page of this server sent it.
  auto withToken = call("POST", "/api/logout", "",
                        {"-H", cookie, "-H", "X-CSRF-Token: " + csrf, "-H", "Origin: https://evil.example"});
  // The right token outweighs the foreign Origin header.
  EXPECT_EQ(withToken.status, 200);
  EXPECT_FALSE(signedIn());
  // So is a request of this origin.
  auto again = login("alice", "alice-pass-1");
  ASSERT_EQ(again.status, 200);
  const std::string second = "Cookie: kelb_tak_session=" + cookieValue(again);
  // This sign-out carries no token; its own origin is enough.
  EXPECT_EQ(call("POST", "/api/logout", "", {"-H", second, "-H", "Origin: " + self}).status, 200);
  EXPECT_EQ(curl({"-H", second, url("/api/me")}).status, 401);
}

TEST_F(DashSession, CookieIsSecureOverHTTPS) {
  const int https = kelb::testing::FreePort();
  Start(fmt::format(R"(, "ports": {{"https": {}}})", https));
  boost::json::object o{{"username", "alice"}, {"password", "alice-pass-1"}};
  // -k turns off curl's certificate check, which is not the subject here; the cookie's attributes
  // are.
  auto r = curl({"-k", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                 boost::json::serialize(o), fmt::format("https://127.0.0.1:{}/api/login", https)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers["set-cookie"].find("; Secure; SameSite=Strict"), std::string::npos)
      << r.headers["set-cookie"];
}

TEST_F(DashSession, FailedSignInsAreRefusedLoggedAndLimited) {
  // Behind a proxy on this machine, each client an address of its own.
  Start(R"(, "web": {"trustedProxies": ["127.0.0.1", "::1"]})");
  struct Case {
    std::string user, password;
  };
  // A wrong password, an unknown name and an empty form get the same status and body, so the
  // answer does not tell whether an account exists.
  for (const Case& c : {Case{"alice", "wrong-pass"}, Case{"nobody", "alice-pass-1"}, Case{"", ""}}) {
    auto r = login(c.user, c.password, {"-H", "X-Forwarded-For: 192.0.2.1"});
    EXPECT_EQ(r.status, 401) << c.user;
    EXPECT_EQ(r.body, "{\"error\":\"invalid user name or password\"}\n");
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  }
  EXPECT_TRUE(logHas("dashboard sign-in failed")) << logText();
  // The logged address is the one the proxy passed on, not that of the connection, which comes
  // from this machine.
  EXPECT_NE(logText().find("remote=192.0.2.1"), std::string::npos) << logText();
  // The name as the other sign-ins log it: quoted once, where it needs it.
  EXPECT_NE(logText().find("dashboard sign-in failed user=alice remote=192.0.2.1"), std::string::npos)
      << logText();
  // The space makes quotes necessary around this name, while alice above is logged without any.
  EXPECT_EQ(login("al ice", "x", {"-H", "X-Forwarded-For: 192.0.2.1"}).status, 401);
  ASSERT_TRUE(logHas("user=\"al ice\"")) << logText();
  // The text searched for is a backslash and a quote, which would appear if a name already in
  // quotes were quoted a second time.
  EXPECT_EQ(logText().find("\\\""), std::string::npos) << logText();

  // A name of megabytes: refused, and the log keeps only its first 64 bytes.
  auto huge = login(std::string(2 << 20, 'x'), "whatever", {"-H", "X-Forwarded-For: 192.0.2.2"});
  EXPECT_EQ(huge.status, 401);
  // This address is used by no other sign-in of the test, so the wait ends with the line of the
  // long name.
  ASSERT_TRUE(logHas("remote=192.0.2.2"));
  std::string log = logText();
  // A run of 64 is found and one of 65 is not, so the name was cut at exactly 64.
  EXPECT_NE(log.find(std::string(64, 'x')), std::string::npos);
  EXPECT_EQ(log.find(std::string(65, 'x')), std::string::npos);

  // Bodies that are not a sign-in.
  for (const std::string& bad :
       {std::string("not json"), std::string(R"({"username": 5})"), std::string("[]")}) {
    auto r = call("POST", "/api/login", bad);
    EXPECT_EQ(r.status, 400) << bad;
    // rfind with position 0 tests the beginning of the text only; what follows is the parser's
    // message and is left open.
    EXPECT_EQ(text(r, "error").rfind("invalid JSON body: ", 0), 0u) << r.body;
  }

  // Once the address is blocked, even the right password is refused with 429.
  for (int i = 0; i < 12; ++i)
    login("alice", "wrong-" + std::to_string(i), {"-H", "X-Forwarded-For: 192.0.2.3"});
  // The twelve failures before it came from an address not used earlier, so they alone caused the
  // block.
  auto blocked = login("alice", "alice-pass-1", {"-H", "X-Forwarded-For: 192.0.2.3"});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(text(blocked, "error"), "too many failed sign-in attempts; try again later");
  // The same account gets in from another address, so the block holds for the address and does not
  // lock the account.
  EXPECT_EQ(login("alice", "alice-pass-1", {"-H", "X-Forwarded-For: 192.0.2.4"}).status, 200);
}

TEST_F(DashSession, SecondFactorThenVerify) {
  Start();
  // The secret is in base32, the form that oathtool reads with -b, so server and tool work out
  // their codes from the same key.
  const std::string secret = "JBFHX9CSUMMI2IFV";
  ASSERT_TRUE(srv_->Directory().UpdateUser("alice", [&](User& u) {
    u.twoFactor = "totp";
    u.totp = secret;
    return Ok();
  }));
  const std::string jar = file("jar");
  auto step = login("alice", "alice-pass-1", {"-c", jar});
  // The right password answers 200 but gives only a challenge. There is no cookie yet, so the jar
  // is worth nothing until the code has been verified.
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_EQ(text(step, "twoFactor"), "totp");
  const std::string challenge = text(step, "challenge");
  EXPECT_FALSE(challenge.empty());
  EXPECT_EQ(step.headers.count("set-cookie"), 0u);
  EXPECT_EQ(curl({"-b", jar, url("/api/me")}).status, 401);

  auto code = sh("oathtool --totp -b " + secret);
  ASSERT_EQ(code.status, 0) << code.out;
  // Cuts the line break after the code: for "123456\n" the last other character is at 5, so
  // everything from 6 on is erased. Left in, it would be sent as part of the code.
  code.out.erase(code.out.find_last_not_of("\r\n") + 1);
  // The challenge stands for the password step that succeeded, so neither name nor password is
  // sent again.
  boost::json::object v{{"challenge", challenge}, {"code", code.out}};
  auto done = call("POST", "/api/login/verify", boost::json::serialize(v), {"-c", jar});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(text(done, "user"), "alice");
  EXPECT_EQ(curl({"-b", jar, url("/api/me")}).status, 200);
}

// One account signing in over and over holds at most its cap of sessions:
// the oldest cookie stops working, the newest works, and other accounts'
// sessions stay. Open second-factor challenges are capped the same way.
TEST_F(DashSession, SignInsOfOneAccountEndItsOldestSessionsAndChallenges) {
  // The metrics page is switched on for the count of ended sessions checked below.
  Start(R"(, "metrics": {"enabled": true})");
  // Bob signs in first, so his is the oldest session of all. It must survive, which shows that the
  // cap counts each account by itself.
  const std::string bobJar = file("bob-jar");
  ASSERT_EQ(login("bob", "bob-pass-1", {"-c", bobJar}).status, 200);
  std::vector<std::string> jars;
  // The loop runs once more than the cap allows, so exactly one of alice's sessions has to go.
  for (std::size_t i = 0; i <= kSessionsPerUser; ++i) {
    jars.push_back(file(fmt::format("jar{}", i)));
    ASSERT_EQ(login("alice", "alice-pass-1", {"-c", jars.back()}).status, 200) << i;
  }
  EXPECT_EQ(curl({"-b", jars.front(), url("/api/me")}).status, 401);
  // The second oldest still works, so no more than the one session was ended.
  EXPECT_EQ(curl({"-b", jars[1], url("/api/me")}).status, 200);
  EXPECT_EQ(curl({"-b", jars.back(), url("/api/me")}).status, 200);
  EXPECT_EQ(curl({"-b", bobJar, url("/api/me")}).status, 200);
  // Alice's full cap and the one session of bob.
  EXPECT_EQ(srv_->Directory().SessionCount(), kSessionsPerUser + 1);
  const auto metrics = curl({"-u", "admin:admin-pass-1", url("/metrics")});
  EXPECT_NE(metrics.body.find(R"(kelb_tak_table_evictions_total{table="sessions"} 1)"), std::string::npos)
      << metrics.body;

  const std::string secret = "JBFHX9CSUMMI2IFV";
  // Only now, because with the second factor on, the sign-ins above would have returned challenges
  // and no cookies.
  ASSERT_TRUE(srv_->Directory().UpdateUser("alice", [&](User& u) {
    u.twoFactor = "totp";
    u.totp = secret;
    return Ok();
  }));
  std::vector<std::string> challenges;
  // Again one more than the cap, so the first challenge falls out and the last is the newest.
  for (std::size_t i = 0; i <= kChallengesPerUser; ++i) {
    auto step = login("alice", "alice-pass-1");
    ASSERT_EQ(step.status, 200) << step.body;
    challenges.push_back(text(step, "challenge"));
  }
  auto code = sh("oathtool --totp -b " + secret);
  ASSERT_EQ(code.status, 0) << code.out;
  code.out.erase(code.out.find_last_not_of("\r\n") + 1);
  // Both attempts send the same code, so the different results can only come from the challenges.
  auto verify = [&](const std::string& challenge) {
    boost::json::object v{{"challenge", challenge}, {"code", code.out}};
    return call("POST", "/api/login/verify", boost::json::serialize(v));
  };
  // The ended challenge goes first and must not use up the code, which the newest one needs right
  // after.
  auto gone = verify(challenges.front());
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(text(gone, "error"), "the sign-in expired; start again");
  EXPECT_EQ(verify(challenges.back()).status, 200);
}

TEST_F(DashSession, EnrollmentCodeIsNoPassword) {
  Start();
  // The code is a valid, unexpired token of alice's, so the refusals below are about its kind and
  // not its age.
  auto code = srv_->Directory().CreateToken("alice", "enroll", "enrollment code", std::chrono::hours(1), 0);
  ASSERT_TRUE(code);
  EXPECT_EQ(login("alice", code->secret).status, 401);
  // The request itself is signed in with alice's real password; only the "current" member holds
  // the enrollment code. It must not be enough to set a new password.
  auto r = send(
      "alice", "PUT", "/api/me/password",
      boost::json::serialize(boost::json::object{{"current", code->secret}, {"password", "taken-over-1"}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(text(r, "error"), "the current password is not correct");
  EXPECT_EQ(get("alice", "/api/me").status, 200) << "the password is unchanged";
}

TEST_F(DashSession, PasswordChange) {
  Start();
  auto body = [](const std::string& current, const std::string& next) {
    return boost::json::serialize(boost::json::object{{"current", current}, {"password", next}});
  };
  // Two sessions of one account: the one in "other" makes the change, the one in "jar" looks on
  // and must end with it.
  const std::string jar = file("jar"), other = file("other");
  ASSERT_EQ(login("alice", "alice-pass-1", {"-c", jar}).status, 200);
  auto second = login("alice", "alice-pass-1", {"-c", other});
  ASSERT_EQ(second.status, 200);
  const std::string csrf = text(second, "csrf");

  // Through the cookie the CSRF token is required.
  auto noCsrf = call("PUT", "/api/me/password", body("alice-pass-1", "alice-pass-2"), {"-b", other});
  // The current password is right and the session is valid, so the missing token alone causes the
  // refusal.
  EXPECT_EQ(noCsrf.status, 403);
  EXPECT_EQ(text(noCsrf, "error"), "missing or invalid CSRF token");

  struct Bad {
    std::string body;
    int status;
    // Left empty where only the status is checked.
    std::string error;
  };
  // "7-chars" has seven characters, one below the least allowed. The first case has a good new
  // password and fails on the current one alone.
  for (const Bad& b : {Bad{body("wrong-pass", "alice-pass-2"), 403, "the current password is not correct"},
                       Bad{body("alice-pass-1", "7-chars"), 400, "password must be at least 8 characters"},
                       Bad{"{", 400, ""}}) {
    auto r = call("PUT", "/api/me/password", b.body, {"-b", other, "-H", "X-CSRF-Token: " + csrf});
    EXPECT_EQ(r.status, b.status) << b.body;
    if (!b.error.empty()) EXPECT_EQ(text(r, "error"), b.error);
  }
  EXPECT_EQ(get("alice", "/api/me").status, 200) << "a failed change keeps the old password";

  auto ok = call("PUT", "/api/me/password", body("alice-pass-1", "alice-pass-2"),
                 {"-b", other, "-H", "X-CSRF-Token: " + csrf});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_TRUE(logHas("password changed"));
  // The credentials are written out because get() would still send the old password.
  EXPECT_EQ(curl({"-u", "alice:alice-pass-2", url("/api/me")}).status, 200);
  EXPECT_EQ(curl({"-u", "alice:alice-pass-1", url("/api/me")}).status, 401);
  // The caller's own session stays; every other one ends.
  EXPECT_EQ(curl({"-b", other, url("/api/me")}).status, 200);
  // The session that did not make the change was opened with the old password and ends with it.
  EXPECT_EQ(curl({"-b", jar, url("/api/me")}).status, 401);
}

TEST_F(DashSession, LimiterRefusalOfTheCurrentPasswordIs429) {
  Start();
  // Sessions are not counted by the limiter, so the caller stays signed in
  // while its address is blocked.
  const std::string jar = file("jar");
  // The sign-in has to come before the failures, since a blocked address could not get a session
  // at all.
  auto in = login("alice", "alice-pass-1", {"-c", jar, "-H", "X-Forwarded-For: 203.0.113.9"});
  ASSERT_EQ(in.status, 200);
  const std::string csrf = text(in, "csrf");
  for (int i = 0; i < 12; ++i)
    login("alice", "wrong-" + std::to_string(i), {"-H", "X-Forwarded-For: 203.0.113.9"});
  auto r = call(
      "PUT", "/api/me/password",
      boost::json::serialize(boost::json::object{{"current", "alice-pass-1"}, {"password", "alice-pass-2"}}),
      {"-b", jar, "-H", "X-CSRF-Token: " + csrf, "-H", "X-Forwarded-For: 203.0.113.9"});
  // The current password is right, yet the answer is 429 and not 403, so the user learns to wait
  // and is not told that the password is wrong.
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(text(r, "error"), "too many failed sign-in attempts; try again later");
}

TEST_F(DashSession, FirstAdministratorAndAccountsWithoutGroupsOrLocalPassword) {
  Start();
  // The file is there after the first start and must go once the password it belongs to has been
  // replaced.
  ASSERT_TRUE(fs::exists(file("admin-password.txt")));
  auto me = parse(get("admin", "/api/me")).as_object();
  EXPECT_TRUE(me.at("admin").as_bool());
  EXPECT_TRUE(me.at("initialPassword").as_bool());
  auto changed = send(
      "admin", "PUT", "/api/me/password",
      boost::json::serialize(boost::json::object{{"current", "admin-pass-1"}, {"password", "admin-pass-2"}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(fs::exists(file("admin-password.txt")));
  // Sent with the new password by hand, as get() knows only the first one.
  auto after = curl({"-u", "admin:admin-pass-2", url("/api/me")});
  ASSERT_EQ(after.status, 200);
  EXPECT_FALSE(parse(after).as_object().contains("initialPassword"));

  // The callback empties both lists of groups before the account is stored, so dave belongs to
  // none.
  ASSERT_TRUE(srv_->Directory().AddUserWith("dave", "dave-pass-1", false, {}, [](User& u) {
    u.in.clear();
    u.out.clear();
  }));
  auto dave = parse(get("dave", "/api/me")).as_object();
  // Without groups the member is null, not an empty list, and a client has to expect that.
  EXPECT_TRUE(dave.at("groups").is_null()) << boost::json::serialize(dave);

  // An account of the outside directory keeps its one password there.
  ASSERT_TRUE(srv_->Directory().UpdateUser("carol", [](User& u) {
    u.external = true;
    return Ok();
  }));
  auto ext = send(
      "carol", "PUT", "/api/me/password",
      boost::json::serialize(boost::json::object{{"current", "carol-pass-1"}, {"password", "carol-pass-2"}}));
  EXPECT_EQ(ext.status, 400);
  EXPECT_EQ(text(ext, "error"), "this account's password is managed by the outside directory");
}

}  // namespace
}  // namespace kelb::server::test
