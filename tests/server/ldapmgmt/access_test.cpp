// What every route shares: the administrator guard, the ldap section that
// must be complete before anything reaches a directory, the failing bind,
// the two check routes, hostile path values and oversized bodies; and the
// whole API driven against kelb-tak run as a person starts it.
#include <algorithm>
#include <csignal>
#include <mutex>

#include "ldap/scripted.hpp"
#include "mgmt_env.hpp"

namespace kelb::server::test {
namespace {

class Access : public MgmtTest {};

// One request to try: the body goes out as it stands, and an empty string marks a request that
// needs none.
struct Route {
  std::string method, path, body;
};

// The routes that must have a directory to answer. Each body here is well formed, so the check of
// the body passes and the state of the ldap section alone decides the result. A new route that
// reads or writes the directory belongs in this list.
const std::vector<Route>& dataRoutes() {
  static const std::vector<Route> routes = {
      {"GET", "/users", ""},
      {"POST", "/users", R"({"uid":"x1","password":"pw"})"},
      {"GET", "/users/alice", ""},
      {"PUT", "/users/alice", R"({"email":"a@x"})"},
      {"DELETE", "/users/alice", ""},
      {"POST", "/users/alice/lock", ""},
      {"POST", "/users/alice/groups/add", R"(["Ops"])"},
      {"POST", "/users/alice/groups/remove", R"(["Ops"])"},
      {"POST", "/users/alice/groups/sync", R"(["Ops"])"},
      {"GET", "/groups", ""},
      {"DELETE", "/groups/Viewers", ""},
      {"GET", "/groups/Viewers/users", ""},
      {"POST", "/groups/Viewers/users/add", R"(["alice"])"},
      {"POST", "/groups/Viewers/users/remove", R"(["bob"])"},
  };
  return routes;
}

TEST_F(Access, AnIncompleteSectionReachesNoDirectory) {
  // The handler answers nothing, because only the number of accepted connections counts here.
  ldap::test::Scripted counting([](ldap::test::Peer&) {});
  bj::object l = ldapSection(*slapd_);
  l["enabled"] = false;
  // The address is a live listener, so a connection made in spite of the incomplete section would
  // be counted and not just fail.
  l["url"] = counting.url();
  start(l);
  const std::string want = "{\"error\":\"LDAP is not configured with a base DN\"}\n";
  // Runs the same checks for each way the section can be incomplete; the text passed in tells the
  // two rounds apart in a failure.
  auto every = [&](const std::string& what) {
    for (const auto& r : dataRoutes()) {
      auto res = call(r.method, r.path, r.body);
      EXPECT_EQ(res.status, 400) << what << ": " << r.method << " " << r.path;
      EXPECT_EQ(res.body, want) << what << ": " << r.method << " " << r.path;
    }
    // The body is read first.
    EXPECT_EQ(call("POST", "/users", "not json").body, "{\"error\":\"expected a user\"}\n") << what;
    EXPECT_EQ(call("PUT", "/users/alice", "[").body, "{\"error\":\"expected a user\"}\n") << what;
    // An object is valid JSON but no list, so it gets the route's own message and not the one
    // about the base DN.
    EXPECT_EQ(call("POST", "/users/alice/groups/add", "{}").body,
              "{\"error\":\"expected a JSON list of groups\"}\n")
        << what;
    EXPECT_EQ(call("POST", "/groups/G/users/add", "{}").body,
              "{\"error\":\"expected a JSON list of uids\"}\n")
        << what;
    EXPECT_EQ(call("GET", "/isLdapTakComplient").body, "false\n") << what;
  };
  every("disabled");
  // With the section enabled, the missing base DN is the only gap left. The user DN pattern is
  // filled in to show that it does not stand in for the base DN.
  change([](LDAPConfig& c) {
    c.enabled = true;
    c.baseDn = "";
    c.userDn = "uid={user},ou=people,dc=example,dc=test";
  });
  every("no base DN");
  EXPECT_EQ(counting.accepted(), 0) << "nothing reaches the directory server";
  // The switch of the import is its own.
  EXPECT_EQ(call("GET", "/isBulkImportEnabled").body, "true\n");
}

TEST_F(Access, ChecksAndConnectionFailures) {
  start();
  EXPECT_EQ(call("GET", "/isLdapTakComplient").body, "true\n");
  // The server can still be reached, so this failure comes from the bind and not from the
  // connection.
  change([](LDAPConfig& c) { c.bindPassword = "wrong-svc"; });
  EXPECT_EQ(call("GET", "/isLdapTakComplient").body, "false\n");
  auto bind = call("GET", "/users");
  EXPECT_EQ(bind.status, 502);
  EXPECT_EQ(bind.body, "{\"error\":\"LDAP: ldap: invalid user name or password\"}\n");
  // The right password is put back first, which leaves the address as the only fault.
  change([](LDAPConfig& c) {
    c.bindPassword = kServicePW;
    c.url = "ldap://127.0.0.1:" + std::to_string(kelb::testing::FreePort());
  });
  auto down = call("GET", "/users/alice");
  EXPECT_EQ(down.status, 502) << down.body;
  // Only the start is compared, since the port differs from run to run.
  EXPECT_TRUE(parseJSON(down.body).as_object().at("error").as_string().starts_with("LDAP: ldap: connect to "))
      << down.body;
  auto check = call("GET", "/isLdapTakComplient");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, "false\n");
  change([](LDAPConfig& c) { c.trustFile = "/nonexistent/ca.pem"; });
  EXPECT_EQ(call("GET", "/groups").status, 502);
  EXPECT_EQ(call("GET", "/isLdapTakComplient").body, "false\n");
  // Read last, so that it covers what was logged for all the failures above.
  EXPECT_EQ(logText().find(kServicePW), std::string::npos);
}

// A directory that finds alice but refuses to show any group (50).
struct Refusing {
  // Guards tags, which the handler fills while the test reads them through saw().
  std::mutex mu;
  std::vector<uint8_t> tags;
  // Declared after mu and tags because the handler uses both: members are built in this order and
  // destroyed in reverse, so the two outlive the server.
  ldap::test::Scripted server{[this](ldap::test::Peer& p) {
    using namespace ldap;
    while (auto r = p.next()) {
      {
        std::lock_guard lk(mu);
        tags.push_back(r->tag);
      }
      // An unbind has no response in LDAP, so nothing is sent back.
      if (r->tag == TagUnbindRequest) continue;
      if (r->tag != TagSearchRequest) {
        // A response tag is usually the request tag plus one, as with bind, 0x60 and 0x61. Delete
        // breaks the pattern with 0x4A and 0x6B, so it is named. Every write is answered with
        // success, so one that should not have been sent would go through and show up in tags.
        p.reply(r->id, ldap::test::resultOp(r->tag == TagDelRequest ? TagDelResponse : r->tag + 1, 0));
        continue;
      }
      // The first field of a search request is its base. Any search based exactly at the people
      // unit finds alice, whatever its filter, and her memberOf value makes Ops a group she has to
      // leave before she can be deleted.
      if (r->fields().at(0) == kPeople) {
        p.reply(r->id,
                ldap::test::entryOp(userDN("alice"), {{"uid", {"alice"}}, {"memberOf", {groupDN("Ops")}}}));
        p.reply(r->id, ldap::test::resultOp(TagSearchDone, 0));
      } else {
        // Code 50 without any entry differs from an empty result with code 0, which would mean
        // that the group does not exist.
        p.reply(r->id, ldap::test::resultOp(TagSearchDone, 50, "no access"));
      }
    }
  }};
  bool saw(uint8_t tag) {
    std::lock_guard lk(mu);
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
};

TEST_F(Access, AGroupThatCannotBeReadIsNoSuccess) {
  Refusing dir;
  // Only the address changes, so the base DNs still match those the scripted directory compares
  // and returns.
  bj::object l = ldapSection(*slapd_);
  l["url"] = dir.server.url();
  start(l);
  const std::string refused = "ldap: result 50: no access";
  auto remove = call("POST", "/users/alice/groups/remove", R"(["Ops"])");
  EXPECT_EQ(remove.status, 400);
  EXPECT_NE(remove.body.find(refused), std::string::npos) << remove.body;
  // Only a group that is not there is made.
  auto add = call("POST", "/users/alice/groups/add", R"(["Ops"])");
  EXPECT_EQ(add.status, 400);
  EXPECT_NE(add.body.find(refused), std::string::npos) << add.body;
  EXPECT_EQ(call("POST", "/groups/Ops/users/remove", R"(["alice"])").status, 400);
  // The user stays while a group it is in cannot be left.
  EXPECT_EQ(call("DELETE", "/users/alice").status, 400);
  // These cover the four changing calls above. The directory would have accepted the writes, so
  // their absence shows that the server stopped by itself.
  EXPECT_FALSE(dir.saw(ldap::TagAddRequest));
  EXPECT_FALSE(dir.saw(ldap::TagDelRequest));
  EXPECT_FALSE(dir.saw(ldap::TagModifyRequest));
  // Reads that fail for another reason than a missing entry are the directory's failure.
  auto members = call("GET", "/groups/Ops/users");
  EXPECT_EQ(members.status, 502);
  EXPECT_NE(members.body.find(refused), std::string::npos) << members.body;
  // A delete request would have been answered with success, so the 502 comes from a refused search
  // made before it.
  EXPECT_EQ(call("DELETE", "/groups/Ops").status, 502);
}

TEST_F(Access, OnlyAdministratorsAndSessionsWithTheirToken) {
  start();
  // No credentials at all give 401; a known account that is not an administrator gives 403 below.
  auto anon = curl({url("/users")});
  EXPECT_EQ(anon.status, 401);
  auto local = call("GET", "/users", "", "local:local-pass-1");
  EXPECT_EQ(local.status, 403);
  // Even a route that only reports a switch is behind the guard.
  EXPECT_EQ(call("GET", "/isBulkImportEnabled", "", "local:local-pass-1").status, 403);

  const std::string jar = root_ + "/jar";
  auto login = curl({"-c", jar, "--data-binary", "username=admin&password=admin-pass-1",
                     fmt::format("http://127.0.0.1:{}/login", http_)});
  // A redirect after the login counts as success too.
  ASSERT_LT(login.status, 400) << login.body;
  EXPECT_EQ(curl({"-b", jar, url("/users/alice")}).status, 200);
  // The cookie that was enough for the read above is sent again with a valid body, so what is
  // lacking is the session's token.
  auto noToken = curl({"-b", jar, "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       R"({"uid":"viaSession","password":"pw"})", url("/users")});
  EXPECT_EQ(noToken.status, 403) << noToken.body;
  EXPECT_TRUE(slapd_->search("(uid=viaSession)").empty());
}

TEST_F(Access, HostilePathValuesStayOneValue) {
  start();
  const std::vector<std::string> values = {
      "*", ")(uid=*", "a,ou=x", "%00", std::string(300, 'u'), "alice)(objectClass=*"};
  for (const auto& v : values) {
    std::string p;
    // Encodes every byte that is not a letter or digit, so "a,ou=x" becomes "a%2Cou%3Dx" and stays
    // one path segment. The percent sign is kept, so "%00" arrives as an encoded NUL and not as
    // "%2500". The cast is needed because isalnum is undefined for negative values.
    for (char c : v)
      p += std::isalnum(static_cast<unsigned char>(c)) || c == '%' ? std::string(1, c)
                                                                   : fmt::format("%{:02X}", c);
    // A star taken as a wildcard would find users here and not give 404.
    EXPECT_EQ(call("GET", "/users/" + p).status, 404) << v;
    EXPECT_EQ(call("POST", "/users/" + p + "/lock").status, 404) << v;
    EXPECT_EQ(call("PUT", "/users/" + p, R"({"email":"x@x"})").status, 404) << v;
    EXPECT_EQ(call("DELETE", "/users/" + p).status, 404) << v;
    EXPECT_EQ(call("GET", "/groups/" + p + "/users").status, 404) << v;
    EXPECT_EQ(call("DELETE", "/groups/" + p).status, 404) << v;
  }
  // Nothing was locked or removed anywhere.
  EXPECT_EQ(slapd_->whoami(userDN("alice"), "alice-pw"), 0);
  // The totals depend on the entries the directory is filled with, so adding a user or group there
  // means changing them here.
  EXPECT_EQ(slapd_->search("(uid=*)").size(), 7u);
  EXPECT_EQ(slapd_->search("(objectClass=groupOfNames)").size(), 10u);
}

TEST_F(Access, OversizedBodiesChangeNothing) {
  start();
  auto big = call("POST", "/users",
                  bj::serialize(bj::object{
                      {"uid", "big"}, {"password", "pw"}, {"description", std::string(70000, 'd')}}));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"error\":\"expected a user\"}\n");
  EXPECT_TRUE(slapd_->search("(uid=big)").empty());
  bj::array groups;
  // Twelve bytes is an entry with a four-digit number, counting quotes and comma. The loop ends at
  // 5,834 names; the shorter ones at the start bring the body to 68,899 bytes.
  for (int i = 0; groups.size() * 12 < 70000; ++i) groups.push_back(bj::string("group" + std::to_string(i)));
  auto g = call("POST", "/users/alice/groups/add", bj::serialize(groups));
  EXPECT_EQ(g.body, "{\"error\":\"expected a JSON list of groups\"}\n");
  // The first name of the list is looked up, so a list that was cut off and partly applied would
  // be noticed.
  EXPECT_TRUE(slapd_->search("(cn=group0)").empty());
  // Each entry takes 49 bytes with quotes and comma, so the 5,400 entries make a body of 264,601
  // bytes.
  bj::array uids;
  while (uids.size() * 50 < 270000) uids.push_back(bj::string("nobody" + std::string(40, 'x')));
  auto u = call("POST", "/groups/Huge/users/add", bj::serialize(uids));
  EXPECT_EQ(u.body, "{\"error\":\"expected a JSON list of uids\"}\n") << u.status << " " << u.exitCode;
  EXPECT_TRUE(slapd_->search("(cn=Huge)").empty());
  // Within the limit a long list is fine.
  bj::array fine;
  // This body has 73,501 bytes, more than the group list refused above, so the two routes do not
  // share one limit. None of the uids exists, and unknown uids are passed over without an error.
  for (int i = 0; i < 1500; ++i) fine.push_back(bj::string("nobody" + std::string(40, 'x')));
  EXPECT_EQ(call("POST", "/groups/Huge/users/add", bj::serialize(fine)).status, 200);
}

// kelb-tak run as a person starts it, driven with curl alone.
TEST_F(Access, APersonRunsIt) {
  // The configuration must be on disk before the process starts, as this test does not use
  // start().
  writeConfig(ldapSection(*slapd_));
  kelb::testing::Proc srv({"run", "--data", root_});
  // Requests and the read of the initial password wait for this line, since neither can be relied
  // on before the server is up.
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", std::chrono::seconds(30)))
      << srv.out << srv.err;
  auto initial = ReadInitialPassword(root_);
  ASSERT_TRUE(initial) << initial.error().message();
  const std::string auth = initial->first + ":" + initial->second;
  auto created = call("POST", "/users", R"({"uid":"runner","password":"run-pw","groups":["Runners"]})", auth);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(slapd_->whoami(userDN("runner"), "run-pw"), 0);
  EXPECT_EQ(call("GET", "/groups/Runners/users", "", auth).status, 200);
  EXPECT_EQ(call("POST", "/users/runner/lock", "", auth).status, 200);
  // Code 49 is LDAP's invalid credentials: the same password worked before the lock.
  EXPECT_EQ(slapd_->whoami(userDN("runner"), "run-pw"), 49);
  EXPECT_EQ(call("DELETE", "/users/runner", "", auth).status, 200);
  // The runner was the only member of Runners, so deleting the user must take the group with it.
  EXPECT_TRUE(slapd_->search("(|(uid=runner)(cn=Runners))").empty());
  srv.Signal(SIGTERM);
  // The log is read only after the process has ended, so nothing is still to be written.
  EXPECT_EQ(srv.Wait(std::chrono::seconds(20)), 0) << srv.err;
  const std::string log = logText();
  EXPECT_NE(log.find("LDAP account lock changed"), std::string::npos);
  EXPECT_NE(log.find("LDAP group is now empty; deleting it"), std::string::npos);
  EXPECT_EQ(log.find("run-pw"), std::string::npos);
}

}  // namespace
}  // namespace kelb::server::test
