// Directory sign-in on a running server against a real slapd: CoT streams
// and HTTP Basic, the mapped account, what counts as a failed sign-in, the
// enabled switch, POST /api/ldap/test, the TAK security check and the log.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "ldap/scripted.hpp"
#include "ldap/slapd_suite.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/ldapauth/ldapauth.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using ldap::test::kServiceDN;
using ldap::test::kServicePW;
using ldap::test::kSuffix;
using ldap::test::Slapd;
using test::curl;
using test::streamSignIn;

// A file that cannot be opened gives an empty string, so a search for wanted text fails as an
// ordinary check. The extra parentheses around the first iterator keep the line from being read as
// a function declaration.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Text that is not JSON, or not an object, gives an empty object. A key looked up in it is null,
// so the caller's comparison fails instead of an exception ending the test.
bj::object parseObject(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return !ec && v.is_object() ? v.as_object() : bj::object();
}

// The ldap section every test starts from: search then bind with the
// service account, prefix and suffix mapping, the administrator group by
// its DN (bob is in a group "Admins" of another unit) and the three
// attributes.
bj::object ldapSection(const Slapd& d) {
  // Returned by value: a test can change its copy without touching what the next one starts from.
  return bj::object{{"enabled", true},
                    {"url", d.url()},
                    {"bindDn", kServiceDN},
                    {"bindPassword", kServicePW},
                    {"baseDn", kSuffix},
                    {"groupPrefix", "TAK_"},
                    {"readGroupSuffix", "_READ"},
                    {"adminGroup", "cn=admins, ou=groups, dc=example, dc=test"},
                    {"callsignAttribute", "takCallSign"},
                    {"colorAttribute", "takColor"},
                    {"roleAttribute", "takRole"}};
}

// Each test gets its own data directory, while the directory server comes from the suite. A test
// either calls start for a server inside this process, which it can then reach through srv_, or
// calls writeConfig and runs the program itself.
class LDAPSignInTest : public ldap::test::SlapdSuite {
 protected:
  void SetUp() override {
    SlapdSuite::SetUp();
    // The base set-up can skip the test. Then root_ stays empty, which tells TearDown that there
    // is no directory to remove.
    if (IsSkipped()) return;
    root_ = kelb::testing::TempDir("kelb-ldapauth");
  }
  void TearDown() override {
    // The server keeps its log and database under root_, so it is stopped and destroyed before the
    // directory goes. The pointer is null when the test ran the program as a process of its own.
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // config.json with the HTTP and TCP stream listeners on free ports.
  void writeConfig(const bj::object& ldap) {
    // Picked here and kept in the members, because url and the stream sign-ins need the same
    // numbers that go into the file.
    http_ = kelb::testing::FreePort();
    tcp_ = kelb::testing::FreePort();
    bj::object cfg{{"address", "127.0.0.1"},
                   {"allowAnonymous", false},
                   {"mesh", bj::object{{"enabled", false}}},
                   {"ports", bj::object{{"tcp", tcp_},
                                        {"tcpAlt", 0},
                                        {"tls", 0},
                                        {"udp", 0},
                                        {"http", http_},
                                        {"https", 0},
                                        {"enroll", 0},
                                        {"websocket", 0},
                                        {"api", 0}}},
                   {"ldap", ldap}};
    fs::create_directories(root_);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a server reads it.
    std::ofstream(fs::path(root_) / "config.json") << bj::serialize(cfg);
  }
  // The order matters: the configuration must exist before the server is made from root_, and the
  // accounts are added before Start opens the listeners.
  void start(const bj::object& ldap) {
    writeConfig(ldap);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    ASSERT_TRUE(srv_->Directory().AddUser("local", "local-pass-1", false, {}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http_, path); }
  // Reads the file anew on each call, so a test that wants later lines must call it again.
  std::string logText() const { return readAll(fs::path(root_) / "logs" / "kelb-tak.log"); }
  // Signs in with HTTP Basic, as the administrator unless told otherwise. No session cookie is
  // involved, which is why these requests need no CSRF token. The user in the body is the one
  // being tried, not the one asking.
  test::CurlResult testRoute(const std::string& body, const std::string& user = "admin:admin-pass-1") {
    return curl({"-u", user, "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                 url("/api/ldap/test")});
  }

  std::string root_;
  std::unique_ptr<Server> srv_;
  int http_ = 0, tcp_ = 0;
};

// kelb-tak run as a person starts it, against the directory.
TEST_F(LDAPSignInTest, DirectoryUsersSignInOnStreamsAndOverHTTP) {
  writeConfig(ldapSection(*slapd_));
  kelb::testing::Proc srv({"run", "--data", root_});
  // The listeners must be open before the first sign-in, so the test waits for the line that
  // announces them.
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", std::chrono::seconds(30)))
      << srv.out << srv.err;
  // This first sign-in is what puts alice into the users file read next.
  ASSERT_TRUE(streamSignIn(tcp_, "alice", "alice-pw"));

  // The account is external with the mapped groups, flag and attributes.
  const std::string users = readAll(fs::path(root_) / "db" / "users.jsonl");
  // The file holds one JSON object a line. Searching from the end takes the last line that names
  // alice, should there be several.
  const size_t at = users.rfind(R"("name":"alice")");
  ASSERT_NE(at, std::string::npos) << users;
  // Cuts out that line: it starts after the newline before the match, or at 0 if there is none.
  // With a newline at 40 and the match at 50, the line starts at 41.
  const size_t from = users.rfind('\n', at) == std::string::npos ? 0 : users.rfind('\n', at) + 1;
  const std::string alice = users.substr(from, users.find('\n', at) - from);
  // Ops comes from a group with the _READ suffix, so it stands in "out" but not in "in". Intel
  // carries no suffix and stands in both.
  for (const char* want :
       {R"("in":["Intel"])", R"("out":["Intel","Ops"])", R"("admin":true)", R"("external":true)",
        R"("callsign":"Alpha")", R"("team":"Cyan")", R"("Team Lead")"}) {
    EXPECT_NE(alice.find(want), std::string::npos) << want << " in " << alice;
  }

  auto me = curl({"-u", "alice:alice-pw", url("/api/me")});
  ASSERT_EQ(me.status, 200) << me.body;
  auto who = parseObject(me.body);
  EXPECT_EQ(who["via"], "ldap");
  EXPECT_EQ(who["admin"], true);
  EXPECT_EQ(bj::serialize(who["groups"]), R"(["Intel","Ops"])");

  // bob has no TAK_ group: the anonymous group; his "Admins" is not the one.
  ASSERT_TRUE(streamSignIn(tcp_, "bob", "bob-pw"));
  auto bob = parseObject(curl({"-u", "bob:bob-pw", url("/api/me")}).body);
  // The fallback applies after the mapping: bob has directory groups, but none is left once the
  // prefix is required.
  EXPECT_EQ(bj::serialize(bob["groups"]), R"(["__ANON__"])");
  EXPECT_EQ(bob["admin"], false);

  EXPECT_FALSE(streamSignIn(tcp_, "alice", "wrong"));
  EXPECT_FALSE(streamSignIn(tcp_, "nobody", "pw"));
  EXPECT_EQ(curl({"-u", "alice:wrong", url("/api/me")}).status, 401);

  srv.Signal(SIGTERM);
  // The log is read after the process has ended, so what it wrote on the way out is there as well.
  EXPECT_EQ(srv.Wait(std::chrono::seconds(20)), 0) << srv.err;
  const std::string log = logText();
  // Shows that sign-ins do reach the log. Without this, the absence checks below would also pass
  // on an empty one.
  EXPECT_NE(log.find("LDAP sign-in"), std::string::npos);
  EXPECT_EQ(log.find("LDAP sign-in failed"), std::string::npos)
      << "wrong passwords and unknown users are not logged";
  EXPECT_NE(log.find("LDAP passwords are sent unencrypted; use ldaps:// or startTls"), std::string::npos);
  EXPECT_EQ(log.find(kServicePW), std::string::npos);
  EXPECT_EQ(log.find("alice-pw"), std::string::npos);
}

// The limiter blocks an address after too many failed sign-ins. An unreachable directory says
// nothing about the password, so it must not use up those tries; a wrong password or an unknown
// name must.
TEST_F(LDAPSignInTest, OnlyWrongCredentialsCountAgainstTheAddress) {
  bj::object l = ldapSection(*slapd_);
  start(l);
  Directory& dir = srv_->Directory();
  // A directory that is down: every sign-in fails, none is counted.
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) {
                    // A port that was just found free has no listener, so connections to it are
                    // refused at once.
                    c.ldap.url = "ldap://127.0.0.1:" + std::to_string(kelb::testing::FreePort());
                    return Ok();
                  })
                  .second);
  const std::string unreachable = "the sign-in directory cannot be reached; try again later";
  // Twelve tries are more than the ten that block an address further down, so one counted failure
  // per try would show.
  for (int i = 0; i < 12; ++i) {
    // Called directly rather than over the network, so that the test can choose the client
    // address. Requests from curl and the stream come from the loopback address, which is checked
    // separately.
    auto r = dir.CheckPassword("192.0.2.1", "alice", "alice-pw", PasswordUse::SignIn);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDirectoryUnreachable)) << r.error().message();
    EXPECT_EQ(r.error().message(), unreachable);
  }
  EXPECT_FALSE(dir.limiter().blocked("192.0.2.1"));
  EXPECT_NE(logText().find("LDAP sign-in failed"), std::string::npos);
  // From outside: REST says so with 503 (as text, as JSON to the dashboard,
  // and on its sign-in), the stream closes, and the log names the user.
  auto basic = curl({"-u", "alice:alice-pw", url("/api/me")});
  EXPECT_EQ(basic.status, 503);
  EXPECT_EQ(basic.body, unreachable);
  // A browser answers this header by asking for the password again, which would be of no use while
  // the directory is down.
  EXPECT_EQ(basic.headers.count("www-authenticate"), 0u);
  // The X-Requested-With header marks a request of the dashboard, which gets the same message as
  // JSON instead of text.
  auto ajax = curl({"-u", "alice:alice-pw", "-H", "X-Requested-With: XMLHttpRequest", url("/api/status")});
  EXPECT_EQ(ajax.status, 503);
  EXPECT_EQ(parseObject(ajax.body)["error"], bj::value(unreachable)) << ajax.body;
  auto login = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                     R"({"username":"alice","password":"alice-pw"})", url("/api/login")});
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(parseObject(login.body)["error"], bj::value(unreachable)) << login.body;
  EXPECT_FALSE(streamSignIn(tcp_, "alice", "alice-pw"));
  // The three HTTP sign-ins and the stream above came from this address, and they left it open
  // too.
  EXPECT_FALSE(dir.limiter().blocked("127.0.0.1"));
  const std::string log = logText();
  for (const char* line :
       {"http sign-in failed user=alice", "dashboard sign-in failed user=", "stream sign-in failed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find(fmt::format("user=alice err=\"{}\"", unreachable)), std::string::npos) << log;

  // Back up: wrong passwords and unknown names are counted.
  ASSERT_TRUE(srv_->UpdateConfig([&](Config& c) {
                    c.ldap.url = slapd_->url();
                    return Ok();
                  })
                  .second);
  // Neither loop is expected to block by itself: five wrong passwords and five unknown names add
  // up to ten failures for one address.
  for (int i = 0; i < 5; ++i) (void)dir.CheckPassword("192.0.2.2", "alice", "wrong", PasswordUse::SignIn);
  for (int i = 0; i < 5; ++i) (void)dir.CheckPassword("192.0.2.2", "nobody", "pw", PasswordUse::SignIn);
  EXPECT_TRUE(dir.limiter().blocked("192.0.2.2"));
  // The block belongs to the address, not to the account: alice, with five failures behind her,
  // still signs in from elsewhere. This also shows that the directory is answering again.
  EXPECT_TRUE(dir.CheckPassword("192.0.2.3", "alice", "alice-pw", PasswordUse::SignIn));
}

TEST_F(LDAPSignInTest, TheEnabledSwitchStopsSignInButNotTheTestRoute) {
  // The handler returns without sending anything, so this server serves to count connections.
  ldap::test::Scripted counting([](ldap::test::Peer&) {});
  bj::object l = ldapSection(*slapd_);
  l["enabled"] = false;
  l["url"] = counting.url();
  start(l);
  EXPECT_FALSE(streamSignIn(tcp_, "alice", "alice-pw"));
  // Checked before the test route is used, since that route does connect and would raise the
  // count.
  EXPECT_EQ(counting.accepted(), 0) << "nothing reaches the directory server";

  // The stored settings are tried although sign-in is off...
  auto stored = testRoute(R"({"username":"alice","password":"alice-pw"})");
  // The scripted server never answers the bind, so the try itself fails. The single connection
  // counted next proves that the stored settings were used.
  EXPECT_EQ(stored.status, 400) << stored.body;
  EXPECT_EQ(counting.accepted(), 1);
  // ... and so are posted ones.
  bj::object posted = ldapSection(*slapd_);
  posted["enabled"] = false;
  auto r = testRoute(
      bj::serialize(bj::object{{"username", "alice"}, {"password", "alice-pw"}, {"config", posted}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Only Intel is listed: Ops is a read-only group of alice, and the reply leaves those out.
  EXPECT_EQ(r.body, R"({"ok":true,"groups":["Intel"],"admin":true,"callsign":"Alpha"})"
                    "\n");
}

TEST_F(LDAPSignInTest, TheTestRouteReportsWhatWentWrong) {
  start(ldapSection(*slapd_));
  // Builds a request body from the standard section with one change made to it, so each case
  // differs from a working configuration in a single respect.
  auto with = [&](std::function<void(bj::object&)> change, std::string user = "alice",
                  std::string password = "alice-pw") {
    bj::object c = ldapSection(*slapd_);
    change(c);
    return bj::serialize(bj::object{{"username", user}, {"password", password}, {"config", c}});
  };
  // Lies under root_, so TearDown removes it with the rest.
  const std::string dir = root_ + "/trust";
  fs::create_directories(dir);
  std::ofstream(dir + "/none.pem") << "no certificate\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the reply, or the error text
  };
  // Eight asterisks stand for the stored password, and only while URL and account are the stored
  // ones; otherwise that password would go to a server or an account it was not entered for. A
  // posted section is not completed from defaults: without a prefix the group names keep TAK_, and
  // without an administrator group alice is none. An account without TAK groups is still a
  // success, with null for the groups.
  const std::vector<Case> cases = {
      {"stored settings", R"({"username":"alice","password":"alice-pw"})", 200,
       R"({"ok":true,"groups":["Intel"],"admin":true,"callsign":"Alpha"})"},
      {"no TAK group", R"({"username":"bob","password":"bob-pw"})", 200,
       R"({"ok":true,"groups":null,"admin":false,"callsign":""})"},
      {"not JSON", "{nope", 400, "invalid JSON body: "},
      {"wrong password", R"({"username":"alice","password":"wrong"})", 400,
       "ldap: invalid user name or password"},
      {"unknown user", R"({"username":"nobody","password":"pw"})", 400, "ldap: user not found"},
      {"service account refused", with([](bj::object& c) { c["bindPassword"] = "wrong-svc"; }), 400,
       "ldap: service account sign-in failed: ldap: invalid user name or password"},
      {"service account without password", with([](bj::object& c) { c["bindPassword"] = ""; }), 400,
       "ldap: the service account has no password"},
      {"masked password, same server", with([](bj::object& c) { c["bindPassword"] = "********"; }), 200,
       R"({"ok":true,"groups":["Intel"],"admin":true,"callsign":"Alpha"})"},
      {"masked password, other server",
       with([](bj::object& c) { c["bindPassword"] = "********", c["url"] = "ldap://127.0.0.2:389"; }), 400,
       "enter the service account password to test other settings"},
      {"masked password, other account", with([](bj::object& c) {
         // The server is the stored one here, but another account is named, and that is enough to
         // refuse the mask.
         c["bindPassword"] = "********", c["bindDn"] = "cn=root,dc=example,dc=test";
       }),
       400, "enter the service account password to test other settings"},
      {"unknown scheme", with([](bj::object& c) { c["url"] = "ftp://127.0.0.1"; }), 400,
       "ldap: unsupported scheme \"ftp\" (use ldap:// or ldaps://)"},
      {"empty host", with([](bj::object& c) { c["url"] = "ldap://"; }), 400,
       "ldap: invalid server URL \"ldap://\""},
      {"unreadable trust file", with([&](bj::object& c) { c["trustFile"] = dir + "/missing.pem"; }), 400,
       "open " + dir + "/missing.pem: No such file or directory"},
      {"trust file without certificate", with([&](bj::object& c) { c["trustFile"] = dir + "/none.pem"; }),
       400, "no certificates in " + dir + "/none.pem"},
      {"ldaps with the test CA",
       with([&](bj::object& c) { c["url"] = slapd_->ldapsURL(), c["trustFile"] = slapd_->caFile(); }), 200,
       R"({"ok":true,"groups":["Intel"],"admin":true,"callsign":"Alpha"})"},
      {"a pattern that does not compile", with([](bj::object& c) { c["groupNameRegex"] = "cn=("; }), 400,
       "LDAP group pattern does not compile"},
      {"missing keys are empty, not defaults",
       R"({"username":"alice","password":"alice-pw","config":{"url":")" + slapd_->url() +
           R"(","baseDn":"dc=example,dc=test"}})",
       200, R"({"ok":true,"groups":["TAK_Ops_READ","TAK_Intel","admins","A"],"admin":false,"callsign":""})"},
  };
  for (const auto& k : cases) {
    auto r = testRoute(k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    if (k.status == 200) {
      // A success is compared whole, with the newline that ends the reply.
      EXPECT_EQ(r.body, k.want + "\n") << k.name;
    } else {
      auto e = parseObject(r.body);
      // Must stop the test here: as_string below throws when the value is not a string.
      ASSERT_TRUE(e.contains("error")) << k.name << ": " << r.body;
      // Only the start is compared, as some messages go on with details, such as the JSON parser's
      // own text after "invalid JSON body: ".
      EXPECT_TRUE(std::string(e["error"].as_string()).starts_with(k.want)) << k.name << ": " << r.body;
    }
  }

  // Administrators only; a dashboard session must carry its CSRF token.
  ASSERT_TRUE(streamSignIn(tcp_, "bob", "bob-pw"));
  auto bob = testRoute(R"({"username":"alice","password":"alice-pw"})", "bob:bob-pw");
  // The status is 403 and not 401: bob's password is right, what he lacks is the administrator
  // flag.
  EXPECT_EQ(bob.status, 403);
  EXPECT_EQ(bob.body, R"({"error":"administrator access required"})"
                      "\n");
  const std::string jar = root_ + "/cookies";
  auto login =
      curl({"-c", jar, "-X", "POST", "--data", "username=admin&password=admin-pass-1", url("/login")});
  // The form may answer with a redirect, so any status below 400 counts as signed in.
  ASSERT_LT(login.status, 400) << login.body;
  // The cookie jar carries the administrator's valid session, so the missing token is what the
  // refusal comes from.
  auto noToken = curl({"-b", jar, "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       R"({"username":"alice","password":"alice-pw"})", url("/api/ldap/test")});
  EXPECT_EQ(noToken.status, 403) << noToken.body;

  const std::string log = logText();
  EXPECT_EQ(log.find(kServicePW), std::string::npos);
  // The password posted in a failing case has to stay out of the log as well, not just the stored
  // one.
  EXPECT_EQ(log.find("wrong-svc"), std::string::npos);
  EXPECT_EQ(log.find("alice-pw"), std::string::npos);
}

TEST_F(LDAPSignInTest, TheTAKSecurityCheckReachesTheDirectory) {
  start(ldapSection(*slapd_));
  // Run again after each change of the configuration. The server is not restarted, so the check
  // must pick up the new settings by itself.
  auto check = [&] {
    return curl({"-u", "admin:admin-pass-1", "-X", "POST", url("/Marti/api/authentication/config")});
  };
  auto ok = check();
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("LDAP connection and service account bind succeeded"), std::string::npos) << ok.body;

  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) {
                    c.ldap.bindPassword = "wrong-svc";
                    return Ok();
                  })
                  .second);
  auto bad = check();
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(
      bad.body.find("LDAP test failed: service account sign-in failed: ldap: invalid user name or password"),
      std::string::npos)
      << bad.body;
  // A sign-in that meets the refused service account says so in the log,
  // which holds neither password.
  EXPECT_FALSE(streamSignIn(tcp_, "alice", "alice-pw"));
  const std::string log = logText();
  EXPECT_NE(log.find("LDAP sign-in failed"), std::string::npos);
  EXPECT_NE(log.find("service account sign-in failed"), std::string::npos);
  EXPECT_EQ(log.find("wrong-svc"), std::string::npos);
  EXPECT_EQ(log.find("alice-pw"), std::string::npos);

  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) {
                    // Puts the right password back, so that the check gets past the bind and fails
                    // at the base DN. Result 32 is LDAP's noSuchObject.
                    c.ldap.bindPassword = kServicePW;
                    c.ldap.baseDn = "ou=nope,dc=example,dc=test";
                    c.ldap.insecure = true;
                    return Ok();
                  })
                  .second);
  auto base = check();
  EXPECT_NE(base.body.find(
                "LDAP test failed: base DN ou=nope,dc=example,dc=test could not be read: ldap: result 32"),
            std::string::npos)
      << base.body;
  // The warning comes from the insecure flag set together with the wrong base DN.
  EXPECT_NE(logText().find("LDAP server certificates are not checked"), std::string::npos);

  // A stored pattern that does not compile fails the sign-in, with a warning.
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) {
                    // The base DN and the flag are restored, which leaves the pattern as the one
                    // thing wrong. The directory accepts alice, and the sign-in then fails while
                    // her groups are mapped.
                    c.ldap.baseDn = kSuffix;
                    c.ldap.insecure = false;
                    c.ldap.groupNameRegex = "cn=(";
                    return Ok();
                  })
                  .second);
  EXPECT_FALSE(streamSignIn(tcp_, "alice", "alice-pw"));
  EXPECT_NE(logText().find("LDAP group pattern does not compile"), std::string::npos);
}

// Two sign-ins hang on a directory that accepts connections but does not answer. Further ones must
// be turned away after a short wait instead of piling up behind them.
TEST(LDAPSlots, ASilentDirectoryHoldsOnlyItsOwnSlots) {
  ldap::test::Silent silent;
  auto cfg = std::make_shared<Config>();
  cfg->ldap.enabled = true;
  cfg->ldap.url = silent.url();
  cfg->ldap.baseDn = "dc=x";
  auto logs = std::make_shared<test::LogCapture>();
  LDAPSignInDeps d;
  d.config = [cfg] { return cfg; };
  d.log = NewLogger(logs, Level::Debug);
  // With two slots, the two threads below use them up. A third caller waits 200 ms for one and
  // then gets the busy error.
  d.slots = 2;
  d.held = 3;
  d.wait = std::chrono::milliseconds(200);
  LDAPSignIn ldap(std::move(d));

  std::vector<std::thread> held;
  // Sized beforehand, so each thread writes to its own element and no lock is needed.
  std::vector<Error> heldErrors(2);
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop has moved on by the time the thread uses
    // it.
    held.emplace_back([&, i] { heldErrors[i] = ldap.ldapAuth("alice", "pw").error(); });
  }
  // Gives both threads time to take their slots. If one were late, a call below could take the
  // free slot and hang instead of being refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    auto busy = ldap.ldapAuth("alice", "pw");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "ldap: directory busy");
    EXPECT_TRUE(busy.error().Is(ErrOutsideUnavailable)) << "an overloaded directory counts no failure";
  }
  // Closing the server ends the two hanging sign-ins. It has to come before the joins, which wait
  // for those threads to finish.
  silent.close();
  for (auto& t : held) t.join();
  // A connection lost on the way counts as an unavailable directory, just like a busy one, and not
  // as a wrong password.
  for (const auto& e : heldErrors) EXPECT_TRUE(e.Is(ErrOutsideUnavailable)) << e.message();
  const std::string log = logs->get();
  size_t first = log.find("LDAP directory busy");
  ASSERT_NE(first, std::string::npos);
  // Three calls were refused, but the line stands in the log once.
  EXPECT_EQ(log.find("LDAP directory busy", first + 1), std::string::npos) << "logged at most once a minute";
}

}  // namespace
}  // namespace kelb::server
