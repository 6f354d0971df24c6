// Account, group and token administration of the dashboard on a running
// server: curl with Basic credentials, session cookies and bearer tokens,
// TAK clients on TCP and TLS that are closed when their account goes, and
// openssl showing a revoked certificate refused.
#include <boost/json/serialize.hpp>

#include "fixture.hpp"
#include "pki/cert.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

// Fixture for the administration tests. Start or StartTLS has to run first, since the helpers work
// on the running srv_; issue feeds tlsClient, and signIn gives the cookie jar that meWith reads.
// tlsClient also needs the port that StartTLS stores in tls_, so a test that connects with
// certificates begins with StartTLS.
class DashAdmin : public DashboardTest {
 protected:
  // Starts the server with a TLS listener on a free port. The text handed to Start begins with a
  // comma because it continues a list of JSON members; the doubled braces are fmt escapes, so port
  // 9000 gives , "ports": {"tls": 9000}.
  void StartTLS() {
    tls_ = kelb::testing::FreePort();
    Start(fmt::format(R"(, "ports": {{"tls": {}}})", tls_));
    caFile_ = file("ca.pem");
    std::ofstream(caFile_) << srv_->PKI()->CA().CertPEM;
  }
  // Gives "" both for a body that is no JSON object and for an object without an error member. An
  // expected "" therefore means no message and says nothing about success; the status has to be
  // checked beside it.
  static std::string error(const CurlResult& r) {
    auto v = parse(r);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.as_object().at("error").as_string());
  }
  bj::object userOf(const std::string& name) {
    auto r = get("admin", "/api/users/" + name);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    return v.is_object() ? v.as_object() : bj::object();
  }
  // A client certificate of the server's CA recorded in user's account.
  std::pair<pki::Certificate, pki::PrivateKey> issue(const std::string& user) {
    auto p12 = srv_->PKI()->NewClientP12(user, 30);
    EXPECT_TRUE(p12);
    auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
    EXPECT_TRUE(dec);
    // Revoking by account works from the certificates recorded there. One call here is what makes
    // the tests below expect a revoked count of 1 for bob and for gina.
    EXPECT_TRUE(srv_->Directory().RecordCert(user, newCertRecord(dec->Cert, "", "enroll", cot::Now())));
    return {dec->Cert, dec->Key};
  }
  std::unique_ptr<TakClient> tlsClient(const pki::Certificate& c, const pki::PrivateKey& k) {
    auto t = std::make_unique<TakClient>();
    EXPECT_TRUE(t->Connect(tls_, true, &c, &k));
    // A finished handshake is not yet proof of admission: in TLS 1.3 the client can be done before
    // the server has judged its certificate. Waiting for the first event shows that the server
    // took the connection.
    EXPECT_TRUE(t->WaitType("t-x-takp-v"));
    return t;
  }
  // A dashboard session of user in a cookie jar.
  std::string signIn(const std::string& user, const std::string& password) {
    const std::string jar = file(user + ".jar");
    auto r = curl({"-c", jar, "-X", "POST", "-H", "Content-Type: application/json", "--data",
                   bj::serialize(bj::object{{"username", user}, {"password", password}}), url("/api/login")});
    EXPECT_EQ(r.status, 200) << r.body;
    return jar;
  }
  int meWith(const std::string& jar) { return curl({"-b", jar, url("/api/me")}).status; }

  int tls_ = 0;
  std::string caFile_;
};

TEST_F(DashAdmin, UserListViewsAndOnlineCounts) {
  Start();
  Directory& d = srv_->Directory();
  ASSERT_TRUE(d.AddUser("kelb_selftest", "selftest-pass", false, {}));
  // ALICE and the fixture's alice differ in letter case alone and are two accounts. Their online
  // counts further down, 1 and 2, show that connections are counted by the exact name.
  ASSERT_TRUE(d.AddUser("ALICE", "ALICE-pass-1", false, {"A"}));
  ASSERT_TRUE(d.UpdateUser("carol", [](User& u) {
    u.in.clear();
    u.out.clear();
    u.totp = "SECRETSEED";
    u.recovery = {"r1"};
    return Ok();
  }));
  EXPECT_EQ(get("alice", "/api/users").status, 403);
  EXPECT_EQ(error(get("alice", "/api/users")), "administrator access required");

  auto a1 = client("alice"), a2 = client("alice"), upper = client("ALICE");
  // Connections are registered while the test goes on, so the count is polled. It settles at 2 for
  // the clients a1 and a2; the one signed in as ALICE must not add to it.
  ASSERT_TRUE(until([&] {
    auto v = parse(get("admin", "/api/users/alice"));
    return v.is_object() && v.as_object().at("online").as_int64() == 2;
  }));
  auto list = get("admin", "/api/users");
  ASSERT_EQ(list.status, 200) << list.body;
  // The member names are searched with their quotes, so "hash" is not found inside a longer name.
  // The seed is searched bare, to be found wherever it might appear.
  for (const char* secret : {"\"hash\"", "SECRETSEED", "\"totp\"", "\"recovery\"", "\"der\""})
    EXPECT_EQ(list.body.find(secret), std::string::npos) << secret;
  std::vector<std::string> names;
  // Kept in a variable because the loop holds a reference into it; looping over
  // parse(list).as_array() directly would leave that reference to a destroyed temporary.
  const bj::value listed = parse(list);
  for (const auto& u : listed.as_array()) names.emplace_back(u.as_object().at("name").as_string());
  // Sorted by byte value, which puts capitals before small letters and so ALICE before admin.
  EXPECT_EQ(names, (std::vector<std::string>{"ALICE", "admin", "alice", "bob", "carol"}));
  // The self-test account is hidden from the list only.
  EXPECT_EQ(get("admin", "/api/users/kelb_selftest").status, 200);
  EXPECT_EQ(get("admin", "/api/users/nobody").status, 404);

  auto carol = userOf("carol");
  for (const char* key : {"in", "out", "inactive", "certs"}) {
    ASSERT_TRUE(carol.at(key).is_array()) << key;
    EXPECT_TRUE(carol.at(key).as_array().empty()) << key;
  }
  EXPECT_TRUE(carol.at("hasPassword").as_bool());
  EXPECT_EQ(carol.at("online").as_int64(), 0);
  EXPECT_EQ(userOf("ALICE").at("online").as_int64(), 1);
}

TEST_F(DashAdmin, CreateUserWithGeneratedOrGivenPassword) {
  Start();
  auto made = send("admin", "POST", "/api/users",
                   R"({"name": "dave", "groups": ["A"], "callsign": "  DAVE-1 ", "team": "Cyan"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto o = parse(made).as_object();
  const std::string pw(o.at("password").as_string());
  EXPECT_EQ(pw.size(), 19u);
  EXPECT_EQ(o.at("user").at("callsign").as_string(), "DAVE-1");
  EXPECT_EQ(o.at("user").at("team").as_string(), "Cyan");
  EXPECT_EQ(o.at("user").at("in").as_array().size(), 1u);
  EXPECT_EQ(curl({"-u", "dave:" + pw, url("/api/me")}).status, 200);

  // Member names match in any letter case, as everywhere bodies are read.
  auto given = send("admin", "POST", "/api/users", R"({"Name": "erin", "PASSWORD": "erin-pass-1"})");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(parse(given).at("password").as_string(), "");
  EXPECT_EQ(get("erin", "/api/me").status, 200);

  // The first case relies on erin, created just above. The cases for frank break one rule each, so
  // an account saved before the failing check would be found afterwards.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"name": "erin", "password": "whatever-1"})", "user already exists"},
      {R"({"name": "bad name", "password": "whatever-1"})",
       "names may use letters, digits, '.', '_' and '-' (1-64 characters)"},
      {R"({"name": "frank", "password": "7-bytes"})", "password must be at least 8 characters"},
      {R"({"name": "frank", "password": "frank-pass-1", "groups": ["bad/group"]})",
       "invalid group name \"bad/group\""},
      // A member the route does not know is named, rather than the rule it
      // then seems to break.
      {R"({"username": "frank", "password": "frank-pass-1"})", "unknown member \"username\""},
      {R"({"name": "frank", "password": "frank-pass-1", "grups": ["A"]})", "unknown member \"grups\""},
  };
  for (const Case& c : cases) {
    auto r = send("admin", "POST", "/api/users", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error(r), c.error) << c.body;
  }
  EXPECT_FALSE(srv_->Directory().User("frank"));
  std::ifstream log(file("logs/kelb-tak.log"));
  const std::string text(std::istreambuf_iterator<char>(log), {});
  // Finding the creation entry shows that this is the right log and that it has been written,
  // which gives meaning to the two searches for passwords that must find nothing.
  EXPECT_NE(text.find("user created"), std::string::npos);
  EXPECT_EQ(text.find(pw), std::string::npos);
  EXPECT_EQ(text.find("erin-pass-1"), std::string::npos);
}

// Several of the refused bodies mix edits that would be valid alone with one that is not. The
// checks after the loop fail if the server applied the valid part before looking at the rest.
TEST_F(DashAdmin, RefusedEditsChangeNothing) {
  Start();
  const std::string hash = srv_->Directory().User("admin")->hash;
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"/api/users/ADMIN", R"({"password": "new-admin-pass", "in": ["B"], "admin": false})", 400,
       "you cannot remove your own administrator access"},
      {"/api/users/Admin", R"({"password": "new-admin-pass", "disabled": true})", 400,
       "you cannot disable your own account"},
      {"/api/users/admin", R"({"password": "short", "in": ["B"]})", 400,
       "password must be at least 8 characters"},
      {"/api/users/admin", R"({"password": "new-admin-pass", "out": ["ok", "bad/one"]})", 400,
       "invalid group name \"bad/one\""},
      {"/api/users/nobody", R"({"note": "x"})", 404, "no such user"},
      {"/api/users/admin", R"({"admin": "yes"})", 400, ""},
  };
  // The paths ADMIN and Admin mean the signed-in admin as well, so the rules about one's own
  // account have to hold however the name is written.
  for (const Case& c : cases) {
    auto r = send("admin", "PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (*c.error) {
      EXPECT_EQ(error(r), c.error) << c.body;
    }
  }
  auto admin = srv_->Directory().User("admin");
  EXPECT_EQ(admin->hash, hash);
  EXPECT_TRUE(admin->admin);
  EXPECT_FALSE(admin->disabled);
  EXPECT_EQ(std::find(admin->in.begin(), admin->in.end(), "B"), admin->in.end());
  // In its list, ok comes before bad/one. Creating groups while walking the list would have left
  // it behind.
  EXPECT_FALSE(srv_->Directory().Group("ok"));
  EXPECT_EQ(send("admin", "PUT", "/api/users/admin", R"({"admin": true})").status, 200);
}

TEST_F(DashAdmin, EditsEndSessionsAndConnections) {
  Start();
  // A new password ends the user's sessions.
  const std::string jar = signIn("alice", "alice-pass-1");
  // Without this the 401 further down could come from a jar that never worked.
  ASSERT_EQ(meWith(jar), 200);
  auto r = send("admin", "PUT", "/api/users/alice",
                R"({"password": "alice-pass-2", "in": ["A", "B"], "out": ["B"], "callsign": " AL ",
                    "team": "Red", "teamRole": "Medic", "note": "n"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r).as_object();
  EXPECT_EQ(v.at("callsign").as_string(), "AL");
  EXPECT_EQ(bj::serialize(v.at("in")), R"(["A","B"])");
  EXPECT_EQ(bj::serialize(v.at("out")), R"(["B"])");
  EXPECT_EQ(v.at("teamRole").as_string(), "Medic");
  EXPECT_EQ(meWith(jar), 401);
  EXPECT_EQ(curl({"-u", "alice:alice-pass-2", url("/api/me")}).status, 200);

  // An administrator changing their own password keeps their own session.
  const std::string own = signIn("admin", "admin-pass-1");
  const std::string csrf(parse(curl({"-b", own, url("/api/me")})).at("csrf").as_string());
  auto self =
      curl({"-b", own, "-X", "PUT", "-H", "X-CSRF-Token: " + csrf, "-H", "Content-Type: application/json",
            "--data", R"({"password": "admin-pass-2"})", url("/api/users/admin")});
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(meWith(own), 200);
  // Puts the old password back, because the requests sent as admin below use it again.
  ASSERT_TRUE(srv_->Directory().SetPassword("admin", "admin-pass-1"));

  // Enabled again: nobody is disconnected. Disabled: sessions and clients go.
  auto bob = client("bob");
  const std::string bobJar = signIn("bob", "bob-pass-1");
  EXPECT_EQ(send("admin", "PUT", "/api/users/bob", R"({"disabled": false})").status, 200);
  // Where nothing should happen the wait is short, since a good run spends all of it. Where
  // closing is expected, as after the next request, the ten seconds are an upper limit.
  EXPECT_FALSE(bob->WaitClosed(300ms));
  EXPECT_EQ(send("admin", "PUT", "/api/users/bob", R"({"disabled": true})").status, 200);
  EXPECT_TRUE(bob->WaitClosed(10s));
  EXPECT_EQ(meWith(bobJar), 401);
}

TEST_F(DashAdmin, DeleteAndRevokeCloseCertificateClients) {
  StartTLS();
  ASSERT_TRUE(srv_->Directory().AddUser("gina", "gina-pass-1", false, {"A"}));
  auto [gc, gk] = issue("gina");
  auto [bc, bk] = issue("bob");
  auto gina = tlsClient(gc, gk);
  auto bobTLS = tlsClient(bc, bk);
  auto bobTCP = client("bob");

  EXPECT_EQ(error(send("admin", "DELETE", "/api/users/ADMIN", "")), "you cannot delete your own account");
  EXPECT_TRUE(srv_->Directory().User("admin"));
  auto none = send("admin", "DELETE", "/api/users/nobody", "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(error(none), "no such user");

  auto unknown = send("admin", "POST", "/api/users/nobody/revoke", "");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"ok\":true,\"revoked\":0}\n");

  // Revoking all of bob's certificates closes his certificate client only.
  auto rev = send("admin", "POST", "/api/users/bob/revoke", "");
  ASSERT_EQ(rev.status, 200) << rev.body;
  EXPECT_EQ(parse(rev).at("revoked").as_int64(), 1);
  EXPECT_TRUE(bobTLS->WaitClosed(10s));
  // Looked at after the certificate client has gone, so the short wait starts when the revocation
  // has already taken effect.
  EXPECT_FALSE(bobTCP->WaitClosed(300ms));
  EXPECT_TRUE(srv_->Directory().IsRevoked(pki::SerialHex(bc)));

  auto del = send("admin", "DELETE", "/api/users/gina", "");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "{\"ok\":true,\"revoked\":1}\n");
  EXPECT_TRUE(gina->WaitClosed(10s));
  TakClient again;
  // Refusal may show as a failed handshake or as a connection that gets no first event within
  // three seconds; either one makes the expression false.
  EXPECT_FALSE(again.Connect(tls_, true, &gc, &gk) && again.WaitType("t-x-takp-v", 3s));
}

TEST_F(DashAdmin, CertificateRevokedBySerialAsPeoplePasteIt) {
  StartTLS();
  // Each form turns the serial printed by openssl into a spelling of the same number. For 0A1B
  // they give 0A1B, 0A:1B and 00a1b.
  struct Form {
    const char* name;
    std::function<std::string(const std::string& opensslSerial)> make;
  } forms[] = {
      {"as openssl prints it", [](const std::string& s) { return s; }},
      {"with colons",
       [](const std::string& s) {
         std::string out;
         for (size_t i = 0; i < s.size(); ++i) {
           if (i && i % 2 == 0) out += ':';
           out += s[i];
         }
         return out;
       }},
      {"lower case, a leading zero more", [](const std::string& s) { return "0" + asciiLower(s); }},
  };
  for (const Form& f : forms) {
    auto [c, k] = issue("alice");
    const std::string pem = file("cert.pem"), key = file("cert.key");
    std::ofstream(pem, std::ios::trunc) << c.PEM();
    std::ofstream(key, std::ios::trunc) << *pki::KeyPEM(k);
    auto printed = sh("openssl x509 -noout -serial -in " + pem);
    ASSERT_EQ(printed.status, 0) << printed.out;
    // openssl prints serial=0A1B and a line end. The text after the equals sign is kept and the
    // line end cut, since the serial goes into a URL path.
    std::string serial = printed.out.substr(printed.out.find('=') + 1);
    serial.erase(serial.find_last_not_of("\r\n") + 1);

    // openssl's own client, held open by its input, is cut off.
    auto sc =
        sh(fmt::format("(sleep 30) | timeout 40 openssl s_client -connect 127.0.0.1:{} -cert {} -key {} "
                       "-CAfile {} -quiet > {} 2>&1 & echo $!",
                       tls_, pem, key, caFile_, file("sc.out")));
    const std::string uid = pki::SerialHex(c);
    ASSERT_TRUE(until(
        [&] {
          // Alice's certificate connection has to be in the hub before the revocation, or there
          // would be nothing to cut off. The identity is tested for null before its fields are
          // read.
          for (const ClientPtr& cl : srv_->Hub().Clients()) {
            auto id = cl->Identity();
            if (id && id->Cert && !cl->IsClosed() && id->Name == "alice") return true;
          }
          return false;
        },
        15s))
        << f.name;
    auto r = send("admin", "POST", "/api/certs/" + f.make(serial) + "/revoke", "");
    EXPECT_EQ(r.status, 200) << f.name << r.body;
    EXPECT_TRUE(srv_->Directory().IsRevoked(uid)) << f.name;
    EXPECT_TRUE(until(
        [&] {
          // Alice's client is the one certificate connection of this test, so no name is compared
          // here. A client that is closed but still listed counts as gone.
          for (const ClientPtr& cl : srv_->Hub().Clients()) {
            auto id = cl->Identity();
            if (id && id->Cert && !cl->IsClosed()) return false;
          }
          return true;
        },
        15s))
        << f.name;
    sh("kill " + sc.out + " 2>/dev/null");
    TakClient again;
    EXPECT_FALSE(again.Connect(tls_, true, &c, &k) && again.WaitType("t-x-takp-v", 3s)) << f.name;
  }
  // One text with letters outside hex, one of 41 digits that are all valid hex and so fail for
  // length alone, and one with colons around a wrong pair.
  for (const char* bad : {"xyz", "12345678901234567890123456789012345678901", "00:zz"}) {
    auto r = send("admin", "POST", fmt::format("/api/certs/{}/revoke", bad), "");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(error(r), "serial must be hexadecimal");
  }
}

TEST_F(DashAdmin, GroupsWithMembers) {
  Start();
  ASSERT_TRUE(srv_->Directory().SetGroups("carol", {"B"}, {"B", "C"}));
  ASSERT_TRUE(srv_->Directory().EnsureGroup("Empty", "nobody here", false));
  auto r = get("alice", "/api/groups");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::int64_t> members;
  const bj::value groups = parse(r);
  for (const auto& g : groups.as_array()) {
    members[std::string(g.at("name").as_string())] = g.at("members").as_int64();
    EXPECT_TRUE(g.as_object().contains("bit"));
  }
  EXPECT_EQ(members["A"], 2);
  EXPECT_EQ(members["B"], 1);  // carol holds B in both lists
  EXPECT_EQ(members["C"], 1);
  EXPECT_EQ(members["Empty"], 0);

  EXPECT_EQ(send("alice", "POST", "/api/groups", R"({"name": "D"})").status, 403);
  auto same = send("admin", "POST", "/api/groups", R"({"name": " Empty ", "description": "changed"})");
  ASSERT_EQ(same.status, 200) << same.body;
  // The name is trimmed to Empty, which exists. Creating it again succeeds and returns the group
  // as it was, so the new description is dropped.
  EXPECT_EQ(parse(same).at("description").as_string(), "nobody here");
  EXPECT_EQ(error(send("admin", "POST", "/api/groups", R"({"name": "a/b"})")), "invalid group name \"a/b\"");
  auto anon = send("admin", "DELETE", "/api/groups/__ANON__", "");
  EXPECT_EQ(anon.status, 400);
  EXPECT_EQ(error(anon), "the default group cannot be deleted");
  EXPECT_EQ(error(send("admin", "DELETE", "/api/groups/nothing", "")), "no such group");
  EXPECT_EQ(send("admin", "DELETE", "/api/groups/C", "").status, 200);
  EXPECT_EQ(srv_->Directory().User("carol")->out, (std::vector<std::string>{"B"}));
}

TEST_F(DashAdmin, OwnAndOthersAPITokens) {
  Start();
  // An empty object takes the defaults: the token belongs to the caller, is named "api token" and,
  // with no days in the request, reports year 1 as its expiry.
  auto made = send("alice", "POST", "/api/tokens", "{}");
  ASSERT_EQ(made.status, 200) << made.body;
  auto o = parse(made).as_object();
  const std::string secret(o.at("token").as_string());
  EXPECT_EQ(o.at("info").at("kind").as_string(), "api");
  EXPECT_EQ(o.at("info").at("name").as_string(), "api token");
  EXPECT_EQ(o.at("info").at("hash").as_string(), "");
  EXPECT_EQ(o.at("info").at("expires").as_string(), "0001-01-01T00:00:00Z");
  auto me = curl({"-H", "Authorization: Bearer " + secret, url("/api/me")});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(parse(me).at("user").as_string(), "alice");

  auto month = send("alice", "POST", "/api/tokens", R"({"name": "cron", "days": 30})");
  ASSERT_EQ(month.status, 200);
  const std::string monthID(parse(month).at("info").at("id").as_string());
  for (const Token& t : srv_->Directory().Tokens()) {
    if (t.id == monthID) {
      // 30 days of 24 hours are 720. Comparing the two stored times leaves the clock of the test
      // out of it.
      EXPECT_EQ(t.expires - t.created, std::chrono::hours(720));
    }
  }

  // 36501 is one past the limit. The longer number does not fit 64 bits and has to give the same
  // message, not one about broken JSON.
  struct Case {
    const char* user;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"alice", R"({"user": "bob"})", 403, "you can only create tokens for yourself"},
      {"admin", R"({"user": "nobody"})", 400, "no such user"},
      {"alice", R"({"days": 36501})", 400, "days must be at most 36500"},
      {"alice", R"({"days": 99999999999999999999999})", 400, "days must be at most 36500"},
  };
  for (const Case& c : cases) {
    auto r = send(c.user, "POST", "/api/tokens", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(error(r), c.error) << c.body;
  }
  // A negative number of days is accepted, even one too large for 64 bits. This token stays until
  // the end and is part of the counts below.
  auto neg = send("alice", "POST", "/api/tokens", R"({"days": -99999999999999999999})");
  EXPECT_EQ(neg.status, 200) << neg.body;
  auto forBob = send("admin", "POST", "/api/tokens", R"({"user": "bob"})");
  ASSERT_EQ(forBob.status, 200);
  const std::string bobID(parse(forBob).at("info").at("id").as_string());

  auto mine = get("alice", "/api/tokens");
  ASSERT_EQ(mine.status, 200);
  const bj::value own = parse(mine);
  for (const auto& t : own.as_array()) {
    EXPECT_EQ(t.at("user").as_string(), "alice");
    EXPECT_EQ(t.at("hash").as_string(), "");
  }
  // The default one, cron, the one with negative days and bob's make 4; the refused requests added
  // none.
  EXPECT_EQ(parse(get("admin", "/api/tokens")).as_array().size(), 4u);

  // Bob's token exists, yet alice is told that there is no such token, so the answer does not
  // reveal it to her.
  auto other = send("alice", "DELETE", "/api/tokens/" + bobID, "");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(error(other), "no such token");
  EXPECT_EQ(send("admin", "DELETE", "/api/tokens/" + bobID, "").status, 200);
  EXPECT_EQ(send("alice", "DELETE", "/api/tokens/" + monthID, "").status, 200);
  EXPECT_EQ(parse(get("admin", "/api/tokens")).as_array().size(), 2u);
}

}  // namespace
}  // namespace kelb::server::test
