// The TAK administration endpoints on a running server: user management,
// the repeater and the security settings, and certificate administration,
// driven with curl while TAK clients hold streams, with openssl and unzip
// reading what is downloaded.
#include "server/marti/admin.hpp"
#include "fixture.hpp"
#include "server/repeated/repeated.hpp"

namespace kelb::server::test {
namespace {

// The trailing slash matters: um() appends an action name without a leading one. Routes outside
// user management are spelled out in full by the tests that call them.
constexpr std::string_view kUM = "/Marti/api/user-management/api/";

// Parses the body without looking at the status, so error replies go through it as well; a test
// that cares about the status checks it separately.
bj::value json(const CurlResult& r) {
  return parse(r.body);
}

// Turns a JSON array of strings into a list that compares directly with Strings. A value that is
// not an array gives an empty list, so comparing it with expected names fails as an ordinary
// mismatch.
std::vector<std::string> strings(const bj::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

using Strings = std::vector<std::string>;

// Runs an outside program to its end and hands back its status with both output streams. The wait
// is bounded at 20 seconds and comes before out and err are read, so the result holds what the
// program wrote by then.
kelb::testing::Ran run(const std::string& program, std::vector<std::string> args) {
  kelb::testing::Proc p(program, std::move(args));
  int st = p.Wait(std::chrono::seconds(20));
  return {st, p.out, p.err};
}

// Adds to the Marti fixture what administration tests need: the user-management paths, sign-in
// with a chosen password, certificates recorded in an account, and files for outside programs to
// read.
class AdminServer : public MartiServer {
 protected:
  std::string um(const std::string& action) const { return std::string(kUM) + action; }
  // curl with an explicit password.
  CurlResult as(const std::string& user, const std::string& pass, const std::string& path) {
    // Needed wherever the password is the thing under test, since get() and send() take just a
    // user name. The password change and the generated bulk passwords are both proved through this
    // call.
    return curl({"-u", user + ":" + pass, fmt::format("http://127.0.0.1:{}{}", http_, path)});
  }
  // A client certificate of the server's CA recorded in user's account.
  std::pair<pki::Certificate, pki::PrivateKey> issue(const std::string& user, const std::string& clientUid,
                                                     cot::Time created = cot::Now()) {
    // The certificate counts as the user's own once RecordCert has stored it. Passing a created
    // time in the past lets a test fix the order of issue without sleeping. The check is
    // EXPECT_TRUE because the fatal ASSERT macros of GoogleTest cannot be used in a function that
    // returns a value.
    auto [cert, key] = cred(user);
    CertRecord rec = newCertRecord(cert, clientUid, "enroll", created);
    EXPECT_TRUE(srv_->Directory().RecordCert(user, rec));
    return {cert, key};
  }
  std::string writeFile(const std::string& name, const std::string& data) {
    const std::string p = (fs::path(root_) / name).string();
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before the path is returned and another program opens it. Binary mode
    // keeps zip bytes unchanged.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }
};

TEST_F(AdminServer, OnlyAdministratorsManageUsersAndUnknownActionsAreReported) {
  struct Case {
    const char* method;
    std::string path;
  } cases[] = {{"GET", um("list-users")},
               {"POST", um("new-user")},
               {"PUT", um("update-groups")},
               {"GET", um("no-such-action")},
               {"DELETE", um("delete-user/bob")}};
  // The body would make a valid new user, so the 403 must come from who is asking. The unknown
  // action gives alice the same 403 and not a 404: a caller without the role does not learn which
  // actions exist.
  for (const Case& c : cases) {
    auto r = send(c.method, c.path, "alice", R"({"username":"x","password":"long-enough-1"})");
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"administrator access required\"}\n") << c.path;
  }
  // The last case above asked to delete bob, so his account still being there shows that the
  // refusal came before any effect.
  EXPECT_TRUE(srv_->Directory().User("bob"));
  // For an administrator the same unknown action gets a 404 whose envelope repeats the method and
  // the full path.
  auto unknown = get(um("no-such-action"), admin_);
  EXPECT_EQ(unknown.status, 404);
  auto env = json(unknown);
  EXPECT_EQ(env.at("type").as_string(), "error");
  EXPECT_EQ(env.at("data").as_string(), "not implemented: GET /Marti/api/user-management/api/no-such-action");
  // A known action with the wrong method is no action either.
  EXPECT_EQ(send("POST", um("list-users"), admin_, "{}").status, 404);
}

// Follows one new account from the request through the directory, the group query, HTTP sign-in
// and a stream, then sends bodies that must leave nothing behind.
TEST_F(AdminServer, NewUserGetsItsThreeListsAndSignsInAtOnce) {
  auto made = send("POST", um("new-user"), admin_,
                   R"({"username":"dave","password":"dave-pass-1","groupList":["B"],)"
                   R"("groupListIN":["A"],"groupListOUT":["C"]})");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(made.body.empty());
  auto u = srv_->Directory().User("dave");
  ASSERT_TRUE(u);
  // groupList counts for both directions, and the IN and OUT lists add to one each. With B in
  // groupList, A in IN and C in OUT, the account's in side is A and B and its out side is B and C.
  EXPECT_EQ(u->in, (Strings{"A", "B"}));
  EXPECT_EQ(u->out, (Strings{"B", "C"}));
  EXPECT_TRUE(srv_->Directory().Group("C"));

  // The query turns the two stored sides back into three lists: B is on both sides, A on the in
  // side alone and C on the out side alone, which gives the lists that were posted.
  auto groups = json(get(um("get-groups-for-user/dave"), admin_));
  EXPECT_EQ(groups.at("username").as_string(), "dave");
  EXPECT_FALSE(groups.as_object().contains("password"));
  EXPECT_EQ(strings(groups.at("groupList")), (Strings{"B"}));
  EXPECT_EQ(strings(groups.at("groupListIN")), (Strings{"A"}));
  EXPECT_EQ(strings(groups.at("groupListOUT")), (Strings{"C"}));
  auto missing = get(um("get-groups-for-user/nobody"), admin_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"user not found\"}\n");
  EXPECT_EQ(get(um("get-groups-for-user"), admin_).status, 404);

  // HTTP Basic and a stream client's sign-in element.
  EXPECT_EQ(get("/Marti/api/util/user/roles", "dave").body, "[\"ROLE_USER\"]\n");
  // dave's stream is open before bob reports, so the event has a connected reader when it is
  // routed.
  auto dave = tcpClient("dave");
  auto bob = tcpClient("bob");
  ASSERT_TRUE(bob->Send(selfReport("BOB-1", "BOB")));
  EXPECT_TRUE(gotUID(*dave, "BOB-1", 10s));  // dave reads B

  // No groups at all: the anonymous group both ways.
  ASSERT_EQ(send("POST", um("new-user"), admin_, R"({"username":"erin","password":"erin-pass-1"})").status,
            200);
  auto erin = srv_->Directory().User("erin");
  ASSERT_TRUE(erin);
  EXPECT_EQ(erin->in, (Strings{srv_->Directory().AnonGroup()}));
  EXPECT_EQ(erin->out, erin->in);

  // Counted after dave and erin were added, so an account created by one of the refused bodies
  // below would show as a difference.
  const int64_t before = srv_->Directory().UserCount();
  struct Bad {
    std::string body;
    int status;
    std::string error;  // empty: only the status is checked
  } bad[] = {
      {R"({"username":"dave","password":"another-pass"})", 400, "user already exists"},
      {R"({"username":"frank","password":"short"})", 400, "password must be at least 8 characters"},
      {R"({"username":"fr ank","password":"frank-pass-1"})", 400,
       "names may use letters, digits, '.', '_' and '-' (1-64 characters)"},
      {R"({"username":"frank","password":"frank-pass-1","groupList":["bad/group"]})", 400, ""},
      {"not json", 400, ""},
      {"", 400, ""},
      {R"({"username":"frank","password":"frank-pass-1","groupList":"B"})", 400, ""},
      {R"({"username":7,"password":"frank-pass-1"})", 400, ""},
  };
  // The cases cover a name already taken, a password that is too short, a bad user name, a bad
  // group name, bodies that are not JSON, and fields of the wrong type. Where an error text is
  // given it must match exactly.
  for (const Bad& b : bad) {
    auto r = send("POST", um("new-user"), admin_, b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    if (!b.error.empty()) {
      EXPECT_EQ(json(r).at("error").as_string(), b.error) << b.body;
    }
  }
  // The filler alone is 1 MiB (1 << 20 bytes), so the whole body is a little larger. Either a 400
  // or a 413 is accepted, as long as no account comes of it.
  std::string huge =
      R"({"username":"frank","password":"frank-pass-1","note":")" + std::string(1 << 20, 'x') + "\"}";
  auto big = send("POST", um("new-user"), admin_, huge);
  EXPECT_TRUE(big.status == 400 || big.status == 413) << big.status;
  EXPECT_EQ(srv_->Directory().UserCount(), before);
  // A refused request must not leave a group behind either, even though the user name and password
  // beside the bad group name were valid.
  EXPECT_FALSE(srv_->Directory().Group("bad/group"));
}

TEST_F(AdminServer, ListsPasswordsAndLiveGroupChanges) {
  auto users = json(get(um("list-users"), admin_));
  std::vector<std::string> names = field(users, "username");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(has(names, "alice") && has(names, "bob") && has(names, admin_));
  auto groups = json(get(um("list-groupnames"), admin_));
  std::vector<std::string> gnames = field(groups, "groupname");
  // Group names are expected in the order in which the directory itself returns its groups, not
  // alphabetically, so the expected list is built from the directory.
  std::vector<std::string> byBit;
  for (const Group& g : srv_->Directory().Groups()) byBit.push_back(g.name);
  EXPECT_EQ(gnames, byBit);

  // alice reads A only; moved to B she hears bob's client at once.
  auto alice = tcpClient("alice");
  auto bob = tcpClient("bob");
  auto moved = send("PUT", um("update-groups"), admin_, R"({"username":"alice","groupList":["B"]})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(srv_->Directory().User("alice")->in, (Strings{"B"}));
  // Waits until the live connection's identity carries the new groups, not just the stored
  // account. Without this wait bob's marker could be routed while alice's stream still had her old
  // mask. Identity() is tested before use because a client may have none.
  ASSERT_TRUE(until([&] {
    ClientPtr c = nullptr;
    for (const ClientPtr& x : srv_->Hub().Clients()) {
      if (auto id = x->Identity(); id && id->Name == "alice") c = x;
    }
    return c && c->Identity()->Out.Intersects(srv_->Directory().Mask({"B"}));
  }));
  ASSERT_TRUE(bob->Send(marker("BOB-MARK")));  // bob writes B only
  EXPECT_TRUE(gotUID(*alice, "BOB-MARK", 10s));
  auto unknown = send("PUT", um("update-groups"), admin_, R"({"username":"zed","groupList":["B"]})");
  EXPECT_EQ(unknown.status, 400);

  auto changed =
      send("PUT", um("change-user-password"), admin_, R"({"username":"bob","password":"bob-new-pass"})");
  EXPECT_EQ(changed.status, 200);
  // The old password has to stop working as well as the new one start; checking the new one alone
  // would miss an old password that is still accepted.
  EXPECT_EQ(as("bob", "bob-pass-1", "/Marti/api/util/user/roles").status, 401);
  EXPECT_EQ(as("bob", "bob-new-pass", "/Marti/api/util/user/roles").status, 200);
  EXPECT_EQ(
      send("PUT", um("change-user-password"), admin_, R"({"username":"bob","password":"short"})").status,
      400);
  auto nobody =
      send("PUT", um("change-user-password"), admin_, R"({"username":"zed","password":"long-enough"})");
  EXPECT_EQ(nobody.status, 400);
  EXPECT_EQ(json(nobody).at("error").as_string(), "no such user");
}

// An update states the whole membership of one group: users it names get the listed direction,
// users it leaves out lose the group, and their other groups stay as they are.
TEST_F(AdminServer, GroupMembershipTakesEitherSpellingAndNeverEmptiesByMistake) {
  // SetGroups takes the in side first and the out side second. bob starts in G both ways and carol
  // on the in side alone, so the update below has one member to keep and one to remove.
  ASSERT_TRUE(srv_->Directory().SetGroups("bob", {"B", "G"}, {"B", "G"}));
  ASSERT_TRUE(srv_->Directory().SetGroups("carol", {"A", "G"}, {"A"}));
  // The spelling of TAK's own page: alice writes only, bob both ways.
  auto r = send("PUT", um("update-group-users"), admin_,
                R"({"groupname":"G","usersInGroupList":["bob"],"usersInGroupListIN":["alice"]})");
  EXPECT_EQ(r.status, 200) << r.body;
  Directory& d = srv_->Directory();
  EXPECT_EQ(d.User("alice")->in, (Strings{"A", "G"}));
  EXPECT_EQ(d.User("alice")->out, (Strings{"A"}));
  EXPECT_EQ(d.User("bob")->in, (Strings{"B", "G"}));
  EXPECT_EQ(d.User("bob")->out, (Strings{"B", "G"}));
  EXPECT_EQ(d.User("carol")->in, (Strings{"A"}));  // named nowhere: removed

  // The reply carries the lists under both spellings with the same contents. It is compared as raw
  // text, which also fixes the alphabetical order of the keys and the final newline.
  auto members = get(um("users-in-group/G"), admin_);
  EXPECT_EQ(
      members.body,
      R"({"groupname":"G","usersInGroup":["bob"],"usersInGroupIN":["alice"],"usersInGroupList":["bob"],)"
      R"("usersInGroupListIN":["alice"],"usersInGroupListOUT":[],"usersInGroupOUT":[]})"
      "\n");
  // The part's own spelling, reading only.
  ASSERT_EQ(send("PUT", um("update-group-users"), admin_, R"({"groupname":"G","usersInGroupOUT":["carol"]})")
                .status,
            200);
  EXPECT_EQ(d.User("carol")->out, (Strings{"A", "G"}));
  EXPECT_EQ(d.User("bob")->in, (Strings{"B"}));
  // A group that does not exist reads as one without members, not as an error.
  auto none = json(get(um("users-in-group/NOPE"), admin_));
  EXPECT_TRUE(none.at("usersInGroup").as_array().empty());

  // The first body names a group but has no list at all. Taking the absent lists as empty would
  // remove every member of G, so at least one list must be present for the update to run.
  for (const char* body : {R"({"groupname":"G"})", R"({"usersInGroup":["bob"]})", "[1]", "nope"}) {
    auto bad = send("PUT", um("update-group-users"), admin_, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(json(bad).at("error").as_string(), "expected groupname and user lists") << body;
  }
  EXPECT_EQ(d.User("carol")->out, (Strings{"A", "G"}));  // untouched by the refused bodies
}

TEST_F(AdminServer, BulkCreationListsWorkingPasswordsOnce) {
  // user2 exists before the batch, so the range 1 to 3 has one name that must be skipped without
  // failing the other two.
  ASSERT_TRUE(srv_->Directory().AddUser("user2", "user2-pass-1", false, {"A"}));
  auto r = send("POST", um("new-users"), admin_,
                R"({"usernameExpression":"user[N]","startN":1,"endN":3,"groupList":["B"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply holds passwords in clear text, so caches are told not to keep it.
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  auto list = json(r);
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(field(list, "username"), (Strings{"user1", "user3"}));
  for (const auto& v : list.as_array()) {
    // Signing in with the password exactly as listed shows that the reply matches what was stored
    // for the account.
    const std::string user(v.at("username").as_string()), pass(v.at("password").as_string());
    EXPECT_EQ(pass.size(), 16u);
    EXPECT_EQ(as(user, pass, "/Marti/api/util/user/roles").status, 200) << user;
    EXPECT_EQ(srv_->Directory().User(user)->in, (Strings{"B"}));
  }
  EXPECT_EQ(srv_->Directory().User("user2")->in, (Strings{"A"}));  // kept as it was
  // Every password reached only the reply.
  EXPECT_EQ(readAll(fs::path(root_) / "logs" / "kelb-tak.log")
                .find(std::string(list.at(0).at("password").as_string())),
            std::string::npos);

  // The limits count both ends: 1 to 1001 is 1001 users and 5 to 4 is none. In the widest range
  // endN minus startN is 18446744073709551614, beyond what a signed 64-bit integer holds, so a
  // range check by plain signed subtraction would overflow. The last case relies on the batch
  // above: user1, user2 and user3 all exist by now, so there is nothing new to create.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"usernameExpression":"user","startN":1,"endN":2})", "username expression must contain [N]"},
      {R"({"usernameExpression":"u[N]","startN":1,"endN":1001})",
       "startN to endN must cover 1 to 1000 users"},
      {R"({"usernameExpression":"u[N]","startN":5,"endN":4})", "startN to endN must cover 1 to 1000 users"},
      {R"({"usernameExpression":"u[N]","startN":-9223372036854775807,"endN":9223372036854775807})",
       "startN to endN must cover 1 to 1000 users"},
      // 1000 is the most, and accepted: these names fail before any hashing.
      {R"({"usernameExpression":"bad name [N]","startN":1,"endN":1000})",
       "no new user was created; check that the names are valid and not already in use"},
      {R"({"usernameExpression":"user[N]","startN":1,"endN":3})",
       "no new user was created; check that the names are valid and not already in use"},
  };
  for (const Case& c : cases) {
    auto bad = send("POST", um("new-users"), admin_, c.body);
    EXPECT_EQ(bad.status, 400) << c.body;
    EXPECT_EQ(json(bad).at("error").as_string(), c.error) << c.body;
  }
}

// Deleting an account has to reach further than the directory entry: the open stream ends and the
// certificate is refused from then on.
TEST_F(AdminServer, DeletingAUserClosesItsCertificateConnection) {
  ASSERT_TRUE(srv_->Directory().AddUser("frank", "frank-pass-1", false, {"A"}));
  auto [cert, key] = issue("frank", "FRANK-DEV");
  TakClient frank;
  ASSERT_TRUE(frank.Connect(tls_, true, &cert, &key));
  // Receiving this event shows that the server has accepted the stream, so the later close is
  // caused by the deletion and not by a connection that never came up.
  ASSERT_TRUE(frank.WaitType("t-x-takp-v"));

  auto self = send("DELETE", um("delete-user/" + admin_), admin_, "");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, "{\"error\":\"you cannot delete your own account\"}\n");
  auto none = send("DELETE", um("delete-user/nobody"), admin_, "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no such user\"}\n");

  EXPECT_EQ(send("DELETE", um("delete-user/frank"), admin_, "").status, 200);
  EXPECT_FALSE(srv_->Directory().User("frank"));
  EXPECT_TRUE(frank.WaitClosed(10s));
  // The serial stays revoked although the account it was recorded under is gone; otherwise the
  // certificate could still be presented.
  EXPECT_TRUE(srv_->Directory().IsRevoked(pki::SerialHex(cert)));
  TakClient again;
  // In TLS 1.3 a client can finish its side of the handshake before the server's refusal arrives,
  // so Connect alone proves little. A failed connect or a missing greeting within 3 seconds both
  // count as refused.
  EXPECT_FALSE(again.Connect(tls_, true, &cert, &key) && again.WaitType("t-x-takp-v", 3s));
}

// ---- repeater and security settings

std::string emergencyEvent(const std::string& uid, const std::string& callsign) {
  // The arguments are placed in the XML unescaped, so they must not hold markup characters. The
  // callsign appears twice, as the contact and as the text of the emergency element, and the
  // cancel is later checked for that text. The far stale time keeps the event from expiring during
  // a test.
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="b-a-o-tbl" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="48.5" lon="9.25" hae="300" ce="10" le="10"/>)"
      R"(<detail><contact callsign="{}"/><emergency type="911 Alert">{}</emergency></detail></event>)",
      uid, callsign, callsign);
}

TEST_F(AdminServer, RepeaterListsAndCancelsForTheRightCallers) {
  auto alice = tcpClient("alice");  // A
  auto carol = tcpClient("carol");  // A and B
  auto bob = tcpClient("bob");      // B
  ASSERT_TRUE(alice->Send(emergencyEvent("ALICE-911", "ALICE")));
  // Sending returns before the server has necessarily handled the event, so the test waits for the
  // hub to hold the emergency before it lists or cancels anything.
  ASSERT_TRUE(until([&] { return !srv_->Hub().Emergencies().empty(); }));
  ASSERT_TRUE(gotUID(*carol, "ALICE-911", 10s));

  // A repeated marker of group B, and one that names no group and is not for
  // everyone: that one reaches nobody, so only administrators see it.
  Repeated* rep = srv_->RepeatedMessages();
  ASSERT_NE(rep, nullptr);
  cot::Event ev = cot::New("MARK-B", "a-h-G", "h-g-i-g-o", std::chrono::hours(1));
  rep->addRepeated(*NewMessage(ev, nullptr, srv_->Directory().Mask({"B"})), "bob");
  cot::Event lone = cot::New("MARK-NONE", "a-h-G", "h-g-i-g-o", std::chrono::hours(1));
  rep->addRepeated(*NewMessage(lone, nullptr, GroupMask{}), "someone");

  // Asks as the given user and returns the uids in reply order; an empty name makes the call
  // anonymous. The data is a list of objects, yet the envelope's type must still read
  // java.lang.String.
  auto uids = [&](const std::string& user) {
    auto r = get("/Marti/api/repeater/list", user);
    EXPECT_EQ(r.status, 200);
    auto env = json(r);
    EXPECT_EQ(env.at("type").as_string(), "java.lang.String");
    return field(env.at("data"), "uid");
  };
  // The emergency stands ahead of the repeated messages although it was raised first, and of those
  // two the one added later comes first.
  EXPECT_EQ(uids(admin_), (Strings{"ALICE-911", "MARK-NONE", "MARK-B"}));
  // What a caller sees follows from the groups read: alice has A and gets the alert, bob has B and
  // gets the marker, and the anonymous caller gets neither.
  EXPECT_EQ(uids("alice"), (Strings{"ALICE-911"}));
  EXPECT_EQ(uids("bob"), (Strings{"MARK-B"}));
  EXPECT_EQ(uids(""), Strings{});
  // The data is kept in a local because byKey returns a pointer to an object inside it, which
  // would dangle if the parsed reply were a temporary.
  auto data = json(get("/Marti/api/repeater/list", "carol")).at("data");
  const bj::object* em = byKey(data, "uid", "ALICE-911");
  ASSERT_NE(em, nullptr);
  EXPECT_EQ(em->at("repeatType").as_string(), "Emergency");
  EXPECT_EQ(em->at("cotType").as_string(), "b-a-o-tbl");
  EXPECT_EQ(em->at("callsign").as_string(), "ALICE");
  EXPECT_NE(std::string(em->at("xml").as_string()).find("uid=\"ALICE-911\""), std::string::npos);
  // The activation time is in Unix milliseconds. It is compared with the present within a minute
  // either way, which also catches a value given in seconds.
  const int64_t ms = em->at("dateTimeActivated").as_int64();
  EXPECT_LE(std::llabs(ms - cot::Now().UnixMillis()), 60'000);
  EXPECT_EQ(byKey(data, "uid", "MARK-B")->at("repeatType").as_string(), "Repeated");

  // carol may see the alert but did not raise it; anonymous callers even less.
  for (const std::string& who : {std::string("carol"), std::string("")}) {
    // A refused removal is not an HTTP error: the envelope comes back as usual with data set to
    // false, so the flag is what has to be checked.
    auto r = json(get("/Marti/api/repeater/remove/ALICE-911", who));
    EXPECT_FALSE(r.at("data").as_bool()) << who;
  }
  EXPECT_EQ(srv_->Hub().Emergencies().size(), 1u);
  // bob reads the marker, and his name was passed when it was added, but that is not enough to
  // stop a repeated message. This differs from an emergency, which its raiser may cancel.
  EXPECT_FALSE(json(get("/Marti/api/repeater/remove/MARK-B", "bob")).at("data").as_bool());
  EXPECT_TRUE(rep->Get("MARK-B"));

  // The account that raised it cancels it; the others hear the cancel.
  EXPECT_TRUE(json(get("/Marti/api/repeater/remove/ALICE-911", "alice")).at("data").as_bool());
  EXPECT_TRUE(srv_->Hub().Emergencies().empty());
  // The cancel is an event of its own with a new uid. It keeps the position of the alert and
  // points back to it through the link element, which holds the original uid and type.
  auto cancel = carol->WaitType("b-a-o-can", 10s);
  ASSERT_TRUE(cancel);
  EXPECT_NE(cancel->ev.UID, "ALICE-911");
  EXPECT_DOUBLE_EQ(cancel->ev.Point.Lat, 48.5);
  EXPECT_DOUBLE_EQ(cancel->ev.Point.Lon, 9.25);
  const xmltree::Node* link = cancel->ev.Detail().Child("link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Attr("uid"), "ALICE-911");
  EXPECT_EQ(link->Attr("relation"), "p-p");
  EXPECT_EQ(link->Attr("type"), "b-a-o-tbl");
  const xmltree::Node* e = cancel->ev.Detail().Child("emergency");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Attr("cancel"), "true");
  EXPECT_EQ(e->Text, "ALICE");

  // An administrator stops a repeated message; its readers get the delete.
  EXPECT_TRUE(json(get("/Marti/api/repeater/remove/MARK-B", admin_)).at("data").as_bool());
  EXPECT_FALSE(rep->Get("MARK-B"));
  // The delete event names the removed marker inside its content, so the raw data is searched for
  // the uid as well as the type being compared.
  EXPECT_TRUE(bob->WaitFor(
      [](const Received& r) { return r.ev.Type == "t-x-d-d" && r.data.find("MARK-B") != std::string::npos; },
      10s));
  EXPECT_FALSE(json(get("/Marti/api/repeater/remove/NO-SUCH", admin_)).at("data").as_bool());
}

TEST_F(AdminServer, AdministratorCancelsAnyEmergency) {
  auto bob = tcpClient("bob");
  auto carol = tcpClient("carol");
  ASSERT_TRUE(bob->Send(emergencyEvent("BOB-911", "BOB")));
  // The removal must not be sent before the hub holds the emergency, or it would find nothing to
  // cancel and answer false.
  ASSERT_TRUE(until([&] { return !srv_->Hub().Emergencies().empty(); }));
  EXPECT_TRUE(json(get("/Marti/api/repeater/remove/BOB-911", admin_)).at("data").as_bool());
  EXPECT_TRUE(carol->WaitType("b-a-o-can", 10s));
  EXPECT_TRUE(srv_->Hub().Emergencies().empty());
}

// The period is exchanged in milliseconds but stored in whole seconds, so a posted value can read
// back smaller than it was sent.
TEST_F(AdminServer, RepeatPeriodAndSecuritySettings) {
  auto period = [&] { return json(get("/Marti/api/repeater/period", "alice")); };
  EXPECT_EQ(period().at("data").as_int64(), 5000);
  EXPECT_EQ(period().at("type").as_string(), "java.lang.Integer");
  // An empty user stands for the administrator here, so this helper cannot post anonymously.
  auto set = [&](const std::string& body, const std::string& user = "") {
    return send("POST", "/Marti/api/repeater/period", user.empty() ? admin_ : user, body);
  };
  auto ok = set("1500");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.empty());
  // 1500 ms is cut down to 1 second, not rounded up to 2, and so reads back as 1000.
  EXPECT_EQ(period().at("data").as_int64(), 1000);
  EXPECT_EQ(srv_->Config()->repeater.intervalSec, 1);
  // Blanks and a newline around the number are accepted, and 3600000 is itself still allowed; it
  // is stored as 3600 seconds.
  EXPECT_EQ(set("  3600000 \n").status, 200);
  EXPECT_EQ(srv_->Config()->repeater.intervalSec, 3600);
  // 999 and 3600001 lie just outside the limits, and the number must be plain digits without unit,
  // exponent or fraction. The last body is 74 bytes long and is refused although trimming it would
  // leave a valid 2000, so surrounding blanks are tolerated only up to a point.
  for (const std::string& bad : std::vector<std::string>{"999", "3600001", "5s", "1.5e3", "2000.0", "",
                                                         "-2000", "2000" + std::string(70, ' ')}) {
    auto r = set(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"period is milliseconds between 1000 and 3600000\"}\n") << bad;
  }
  EXPECT_EQ(srv_->Config()->repeater.intervalSec, 3600);
  // alice could read the period above, but changing it takes an administrator.
  auto denied = set("2000", "alice");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "{\"error\":\"administrator access required\"}\n");

  for (const char* path : {"/Marti/api/security/config", "/Marti/api/authentication/config",
                           "/Marti/api/security/verifyConfig"}) {
    EXPECT_EQ(get(path, "alice").status, 403) << path;
  }
  auto sec = get("/Marti/api/security/config", admin_);
  // Compared as one exact string, so key order and value types count as well as the values. The
  // node id belongs to the running server and is therefore spliced in from its configuration.
  EXPECT_EQ(sec.body,
            R"({"data":{"caType":"TAKServer","enableEnrollment":false,"keystoreFile":"certs/server.pem",)"
            R"("signingKeystoreFile":"certs/ca.pem","tlsVersion":"TLSv1.2","truststoreFile":"certs/ca.pem",)"
            R"("validityDays":730,"x509Groups":true,"x509addAnon":true},"messages":[],"nodeId":")" +
                srv_->Config()->nodeId +
                R"(","type":"com.bbn.marti.remote.SecurityConfigInfo","version":"3"})" + "\n");
  auto auth = json(get("/Marti/api/authentication/config", admin_));
  // With LDAP not yet switched on there are no settings to report, so data is null while the type
  // is still given. This has to be checked before the update below.
  EXPECT_TRUE(auth.at("data").is_null());
  EXPECT_EQ(auth.at("type").as_string(), "com.bbn.marti.remote.AuthenticationConfigInfo");
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) -> Status {
                    c.ldap.enabled = true;
                    c.ldap.url = "ldap://127.0.0.1:1";
                    c.ldap.bindPassword = "very-secret-bind";
                    c.ldap.groupPrefix = "tak_";
                    c.ldap.userFilter = "(uid={user})";
                    return Ok();
                  })
                  .second);
  auto on = get("/Marti/api/authentication/config", admin_);
  // Searches the whole reply, so the bind password may not show up under any key, not just the
  // credential field, which holds a fixed mask.
  EXPECT_EQ(on.body.find("very-secret-bind"), std::string::npos);
  // Copies the object out, because the parsed reply is a temporary that ends with this statement.
  auto data = json(on).at("data").as_object();
  EXPECT_EQ(data.at("serviceAccountCredential").as_string(), "********");
  EXPECT_EQ(data.at("userString").as_string(), "(uid={user})");
  EXPECT_EQ(data.at("groupPrefix").as_string(), "tak_");
  // The update above does not set an interval, so this value comes from the configuration's
  // default.
  EXPECT_EQ(data.at("updateInterval").as_int64(), 60);
  std::vector<std::string> keys;
  for (const auto& kv : data) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto verified = get("/Marti/api/security/verifyConfig", admin_);
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(json(verified).at("data").as_string(), "Successfully verified config");
}

// ---- certificates

TEST_F(AdminServer, CertificatesListedFoundDownloadedAndVerified) {
  // The directory's name rule keeps such names out of accounts made here;
  // records carried over from elsewhere may hold them.
  EXPECT_EQ(certFileName("j. o'neil"), "j._o_neil");
  // A run of unsuitable characters becomes a single underscore, so three slashes give one. An
  // empty name gets a fixed word, so that a download still has a file name.
  EXPECT_EQ(certFileName("///"), "_");
  EXPECT_EQ(certFileName(""), "certificate");

  // The records are dated 120, 60 and 90 minutes back for old, cur and bob's, so the newest-first
  // order is cur, bob's, old. Both of alice's carry the same client uid, which makes the older one
  // replaced; bob's has no uid.
  const cot::Time t0 = cot::Now() - std::chrono::hours(2);
  auto [old, oldKey] = issue("alice", "ALICE-DEV", t0);
  auto [cur, curKey] = issue("alice", "ALICE-DEV", t0 + std::chrono::hours(1));
  auto [bobs, bobKey] = issue("bob", "", t0 + std::chrono::minutes(30));
  const std::string sOld = pki::SerialHex(old), sCur = pki::SerialHex(cur), sBob = pki::SerialHex(bobs);

  auto list = [&](const std::string& path) {
    auto r = get("/Marti/api/certadmin/cert" + path, admin_);
    EXPECT_EQ(r.status, 200) << path;
    auto env = json(r);
    EXPECT_EQ(env.at("type").as_string(), "com.bbn.marti.remote.groups.Certificate") << path;
    return field(env.at("data"), "serialNumber");
  };
  EXPECT_EQ(list(""), (Strings{sCur, sBob, sOld}));
  // The user name filter is case-sensitive: alice finds two certificates and Alice none.
  EXPECT_EQ(list("?username=alice"), (Strings{sCur, sOld}));
  EXPECT_EQ(list("?username=Alice"), Strings{});
  // Active leaves out replaced certificates even when they are neither revoked nor expired, so old
  // is listed under replaced instead.
  EXPECT_EQ(list("/active"), (Strings{sCur, sBob}));
  EXPECT_EQ(list("/replaced"), (Strings{sOld}));
  EXPECT_EQ(list("/revoked"), Strings{});
  EXPECT_EQ(list("/expired"), Strings{});
  EXPECT_EQ(get("/Marti/api/certadmin/cert", "alice").status, 403);

  auto one = json(get("/Marti/api/certadmin/cert/" + sCur, admin_)).at("data");
  EXPECT_EQ(one.at("serialNumber").as_string(), sCur);
  EXPECT_EQ(one.at("userDn").as_string(), "alice");
  EXPECT_EQ(one.at("clientUid").as_string(), "ALICE-DEV");
  EXPECT_EQ(one.at("token").as_string(), "");
  // The key is absent, not null, until a certificate is revoked; the revocation test checks that
  // it then appears.
  EXPECT_FALSE(one.as_object().contains("revocationDate"));
  const std::string hash(one.at("hash").as_string());
  const int64_t id = one.at("id").as_int64();
  EXPECT_EQ(static_cast<uint64_t>(id), certID(sCur));
  std::vector<std::string> keys;
  for (const auto& kv : one.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (Strings{"certificate", "clientUid", "creatorDn", "effectiveDate", "expirationDate", "hash",
                           "id", "issuanceDate", "serialNumber", "subjectDn", "token", "userDn"}));
  // Builds other spellings of the same identity. The hash is cut into pairs of hex digits,
  // upper-cased and joined by colons, so ab12 becomes AB:12, the form in which openssl prints a
  // fingerprint. The cast to unsigned char is required because toupper is undefined for negative
  // values.
  std::string upper = sCur, colons;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < hash.size(); i += 2) {
    if (!colons.empty()) colons += ':';
    colons += static_cast<char>(std::toupper(static_cast<unsigned char>(hash[i])));
    colons += static_cast<char>(std::toupper(static_cast<unsigned char>(hash[i + 1])));
  }
  // The lookup must accept the serial in either case, the hash with or without colons, and the
  // decimal id, and lead to the same record each time.
  for (const std::string& name : {upper, hash, std::to_string(id), colons}) {
    auto r = json(get("/Marti/api/certadmin/cert/" + name, admin_));
    EXPECT_EQ(r.at("data").at("serialNumber").as_string(), sCur) << name;
  }
  auto missing = get("/Marti/api/certadmin/cert/ffff0000", admin_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"certificate not found\"}\n");
  EXPECT_EQ(get("/Marti/api/certadmin/cert/a/b", admin_).status, 404);

  // One PEM that openssl reads, with the listed fingerprint, signed by the CA.
  auto pem = get("/Marti/api/certadmin/cert/" + sCur + "/download", admin_);
  EXPECT_EQ(pem.status, 200);
  EXPECT_EQ(pem.headers["content-type"], "application/x-pem-file");
  EXPECT_EQ(pem.headers["content-disposition"], "attachment; filename=\"alice.pem\"");
  EXPECT_EQ(pem.body, one.at("certificate").as_string());
  const std::string pemFile = writeFile("dl.pem", pem.body);
  auto fp = run("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", pemFile});
  EXPECT_EQ(fp.status, 0) << fp.err;
  // The fingerprint that openssl computes from the downloaded file must equal the listed hash,
  // which ties the JSON entry to the actual certificate bytes.
  EXPECT_NE(fp.out.find(colons), std::string::npos) << fp.out;
  auto verify = run("/usr/bin/openssl", {"verify", "-CAfile", caFile_, pemFile});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // Three names of one certificate: still one PEM.
  auto same =
      get("/Marti/api/certadmin/cert/download/" + upper + "," + hash + "," + std::to_string(id), admin_);
  EXPECT_EQ(same.headers["content-type"], "application/x-pem-file");

  // Several: a zip of <user>-<serial>.pem members; blanks and empty ids ignored.
  auto zip = get("/Marti/api/certadmin/cert/download/" + sCur + ",%20,," + sBob, admin_);
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.headers["content-type"], "application/zip");
  EXPECT_EQ(zip.headers["content-disposition"], "attachment; filename=\"certificates.zip\"");
  const std::string zipFile = writeFile("certs.zip", zip.body);
  // With -Z1 unzip prints bare member names, one per line, so the listing can be compared as text.
  auto names = run("/usr/bin/unzip", {"-Z1", zipFile});
  EXPECT_EQ(names.out, fmt::format("alice-{}.pem\nbob-{}.pem\n", sCur, sBob));
  // With -p the member goes to standard output without any extra text, so it can be compared with
  // the PEM byte for byte.
  auto member = run("/usr/bin/unzip", {"-p", zipFile, fmt::format("bob-{}.pem", sBob)});
  EXPECT_EQ(member.out, bobs.PEM());

  // A record kept before the certificate bytes were.
  CertRecord bare = newCertRecord(bobs, "", "kelb-tak 2", cot::Now());
  bare.serial = "abc123";
  bare.der.clear();
  ASSERT_TRUE(srv_->Directory().RecordCert("bob", bare));
  auto gone = get("/Marti/api/certadmin/cert/abc123/download", admin_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"certificate not found or issued before certificates were kept\"}\n");
  EXPECT_EQ(json(get("/Marti/api/certadmin/cert/abc123", admin_)).at("data").at("certificate").as_string(),
            "");
}

TEST_F(AdminServer, RevocationClosesLiveClientsAndRefusesHandshakes) {
  ASSERT_TRUE(srv_->Directory().AddUser("gina", "gina-pass-1", false, {"A"}));
  auto [c1, k1] = issue("alice", "A-1");
  auto [c2, k2] = issue("bob", "B-1");
  auto [c3, k3] = issue("carol", "C-1");
  auto [c4, k4] = issue("gina", "G-1");
  const std::string s1 = pki::SerialHex(c1), s2 = pki::SerialHex(c2), s3 = pki::SerialHex(c3),
                    s4 = pki::SerialHex(c4);
  // Each client waits for the server's greeting before anything is revoked, so the closes seen
  // later can be put down to the revocation.
  TakClient alice, bob, carol;
  ASSERT_TRUE(alice.Connect(tls_, true, &c1, &k1) && alice.WaitType("t-x-takp-v"));
  ASSERT_TRUE(bob.Connect(tls_, true, &c2, &k2) && bob.WaitType("t-x-takp-v"));
  ASSERT_TRUE(carol.Connect(tls_, true, &c3, &k3) && carol.WaitType("t-x-takp-v"));

  // Neither form: nothing revoked.
  auto other = send("DELETE", "/Marti/api/certadmin/cert/other/" + s1, admin_, "");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"error\":\"certificate not found\"}\n");
  EXPECT_FALSE(srv_->Directory().IsRevoked(s1));
  EXPECT_EQ(send("DELETE", "/Marti/api/certadmin/cert/" + s1, "alice", "").status, 403);

  // One request may name several certificates separated by commas, and both live streams have to
  // end.
  auto both = send("DELETE", "/Marti/api/certadmin/cert/revoke/" + s1 + "," + s2, admin_, "");
  EXPECT_EQ(both.status, 200) << both.body;
  EXPECT_TRUE(both.body.empty());
  EXPECT_TRUE(alice.WaitClosed(10s));
  EXPECT_TRUE(bob.WaitClosed(10s));
  auto revoked = json(get("/Marti/api/certadmin/cert/revoked", admin_)).at("data");
  std::vector<std::string> serials = field(revoked, "serialNumber");
  EXPECT_TRUE(has(serials, s1) && has(serials, s2));
  // A revoked record stays listed with its revocation date and moves out of the active list.
  EXPECT_TRUE(byKey(revoked, "serialNumber", s1)->contains("revocationDate"));
  EXPECT_FALSE(
      has(field(json(get("/Marti/api/certadmin/cert/active", admin_)).at("data"), "serialNumber"), s1));

  // openssl shows the refusal of a revoked certificate (it waits for the
  // server past the end of its input, so only the refusal ends it).
  const std::string certFile = writeFile("alice-revoked.pem", c1.PEM());
  const std::string keyFile = writeFile("alice-revoked.key", *pki::KeyPEM(k1));
  auto sc = run("/usr/bin/openssl", {"s_client", "-connect", fmt::format("127.0.0.1:{}", tls_), "-cert",
                                     certFile, "-key", keyFile, "-CAfile", caFile_, "-ign_eof"});
  EXPECT_NE(sc.err.find("alert certificate revoked"), std::string::npos) << sc.err;
  // The greeting must not appear in the output either: the refusal comes before the stream
  // delivers anything.
  EXPECT_EQ(sc.out.find("t-x-takp-v"), std::string::npos);
  TakClient again;
  EXPECT_FALSE(again.Connect(tls_, true, &c1, &k1) && again.WaitType("t-x-takp-v", 3s));

  // The route of one id, as TAK tools call it to revoke: the record stays.
  EXPECT_EQ(send("DELETE", "/Marti/api/certadmin/cert/" + s3, admin_, "").status, 200);
  EXPECT_TRUE(carol.WaitClosed(10s));
  EXPECT_TRUE(
      has(field(json(get("/Marti/api/certadmin/cert/revoked", admin_)).at("data"), "serialNumber"), s3));

  // delete removes the record; the serial stays refused.
  EXPECT_EQ(send("DELETE", "/Marti/api/certadmin/cert/delete/" + s4, admin_, "").status, 200);
  EXPECT_FALSE(has(field(json(get("/Marti/api/certadmin/cert", admin_)).at("data"), "serialNumber"), s4));
  EXPECT_TRUE(srv_->Directory().IsRevoked(s4));
  TakClient gina;
  EXPECT_FALSE(gina.Connect(tls_, true, &c4, &k4) && gina.WaitType("t-x-takp-v", 3s));
}

TEST(CertHelpers, ReplacedAndNamedEntries) {
  // Builds a record without a real certificate. The time is in minutes after the Unix epoch, so a
  // larger number means newer, and the hash is the serial plus ff, which lets a test name a record
  // by hash: a1 has a1ff.
  auto rec = [](std::string serial, std::string uid, int minutes, bool revoked = false) {
    CertRecord c;
    c.serial = std::move(serial);
    c.clientUid = std::move(uid);
    c.created = cot::Time::FromUnixMillis(int64_t{minutes} * 60'000);
    c.hash = c.serial + "ff";
    c.revoked = revoked;
    return c;
  };
  std::vector<User> users(2);
  users[0].name = "zed";
  users[0].certs = {rec("a1", "D", 1), rec("a2", "D", 3, true), rec("a3", "", 2), rec("a4", "", 5)};
  users[1].name = "amy";
  users[1].certs = {rec("b1", "D", 4)};
  std::vector<CertEntry> all = allCerts(users);
  std::vector<std::string> order;
  for (const CertEntry& e : all) order.push_back(e.rec->serial);
  // The entries of both users are merged and sorted newest first, by minutes 5, 4, 3, 2 and 1,
  // whatever order the users or their records came in.
  EXPECT_EQ(order, (Strings{"a4", "b1", "a2", "a3", "a1"}));
  std::vector<bool> replaced = replacedSet(all);
  std::vector<std::string> rep;
  // replacedSet answers by position, so its result has to be read against the same unchanged list.
  // a3 is not marked although a4 is newer and has the same user: an empty client uid does not link
  // two certificates.
  for (size_t i = 0; i < all.size(); ++i) {
    if (replaced[i]) rep.push_back(all[i].rec->serial);
  }
  // amy's D is another user's; the revoked a2 still replaces a1.
  EXPECT_EQ(rep, (Strings{"a1"}));
  // Names are trimmed and matched without regard to case, and blank ones are skipped. a1 is named
  // by serial and by hash but is returned once, and the result follows the order of the full list,
  // not that of the request.
  auto found = findCerts(all, {" A1 ", "", "a1ff", std::to_string(certID("a3")), "b1"});
  std::vector<std::string> names;
  for (const CertEntry& e : found) names.push_back(e.rec->serial);
  EXPECT_EQ(names, (Strings{"b1", "a3", "a1"}));
  EXPECT_TRUE(findCerts(all, {"  ", ","}).empty());
}

TEST(TakGroups, SplitJoinAndMembership) {
  // The first argument is the in side and the second the out side. B is on both, A on the in side
  // alone and C on the out side alone. The doubled B is kept, so splitting does not remove
  // duplicates.
  TAKGroups g = splitTAKGroups({"A", "B", "B"}, {"B", "C"});
  EXPECT_EQ(g.both, (Strings{"B", "B"}));
  EXPECT_EQ(g.writeOnly, (Strings{"A"}));
  EXPECT_EQ(g.readOnly, (Strings{"C"}));
  // The three lists are given as both, write and read. Joining adds the first to each side and
  // sorts, so B and A come out as A, B.
  DirGroups d = joinTAKGroups({{"B"}, {"A"}, {"C"}});
  EXPECT_EQ(d.in, (Strings{"A", "B"}));
  EXPECT_EQ(d.out, (Strings{"B", "C"}));
  EXPECT_TRUE(splitTAKGroups({}, {}).both.empty());
  // Adding a missing name also sorts the list, and removing one takes out every copy. When the
  // name is already there the list comes back as it was, unsorted order included.
  EXPECT_EQ(setMember({"C", "A"}, "B", true), (Strings{"A", "B", "C"}));
  EXPECT_EQ(setMember({"B", "A", "B"}, "B", false), (Strings{"A"}));
  EXPECT_EQ(setMember({"C", "A"}, "A", true), (Strings{"C", "A"}));
}

}  // namespace
}  // namespace kelb::server::test
