// The user routes against slapd, checked from outside with ldapsearch and
// ldapwhoami: creation with its object classes, hashed password and first
// group; reading and listing; changes; locking by ppolicy and by the
// Active Directory flag; deletion with the user's groups; and the fallback
// for a directory without the takUser schema.
#include "mgmt_env.hpp"

namespace kelb::server::test {
namespace {

// Drives the user routes over HTTP and then asks slapd itself through values, search and whoami,
// so that a wrong write cannot hide behind a right-looking answer. One slapd serves the whole
// suite while each test starts its own server, so entries made by one test are still there in the
// next. For that reason the tests use uids and group names of their own. The last test brings a
// second slapd with another schema.
class Users : public MgmtTest {};

TEST_F(Users, CreateReadAndList) {
  start();
  auto r = call("POST", "/users",
                R"({"uid":"cora","password":"cora-pw","callSign":"Red","email":"cora@x","groups":["Ops"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rec = parseJSON(r.body).as_object();
  // Indexing a non-const object adds a null for a key it lacks, so a missing field shows as a
  // failed comparison and not as an exception.
  EXPECT_EQ(rec["dn"], userDN("cora").c_str());
  EXPECT_EQ(rec["uid"], "cora");
  EXPECT_EQ(rec["callSign"], "Red");
  // The request gives neither name, so both fall back to the uid. The person class requires cn and
  // sn, and the entry could not be added without them.
  EXPECT_EQ(rec["commonName"], "cora");
  EXPECT_EQ(rec["surname"], "cora");
  EXPECT_EQ(bj::serialize(rec["groups"]), R"(["Ops"])");
  // Asked with contains, since indexing would itself create the key.
  EXPECT_FALSE(rec.contains("password"));
  EXPECT_FALSE(rec.contains("pwdAccountLockedTime"));

  EXPECT_EQ(slapd_->values(userDN("cora"), "objectClass"),
            (std::vector<std::string>{"top", "person", "organizationalPerson", "inetOrgPerson", "takUser"}));
  EXPECT_EQ(slapd_->values(userDN("cora"), "takCallSign"), std::vector<std::string>{"Red"});
  EXPECT_EQ(slapd_->values(groupDN("Ops"), "objectClass"), (std::vector<std::string>{"top", "groupOfNames"}));
  // groupOfNames requires a member, so a new group has to be created together with its first one.
  EXPECT_EQ(slapd_->values(groupDN("Ops"), "member"), std::vector<std::string>{userDN("cora")});
  // The directory hashed the password by its own policy.
  auto pw = slapd_->values(userDN("cora"), "userPassword");
  ASSERT_EQ(pw.size(), 1u);
  EXPECT_TRUE(pw[0].starts_with("{SSHA}")) << pw[0];
  EXPECT_EQ(slapd_->whoami(userDN("cora"), "cora-pw"), 0);

  auto got = call("GET", "/users/cora");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(parseJSON(got.body).as_object()["email"], "cora@x");
  auto missing = call("GET", "/users/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"LDAP Resource not found\"}\n");

  // Every record has its groups as an array and no password; the service
  // account, which is no person, is not listed.
  auto all = call("GET", "/users");
  ASSERT_EQ(all.status, 200) << all.body;
  auto list = parseJSON(all.body);
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> uids;
  for (const auto& v : list.as_array()) {
    const auto& o = v.as_object();
    EXPECT_TRUE(o.at("groups").is_array()) << bj::serialize(o);
    EXPECT_FALSE(o.contains("password"));
    uids.push_back(std::string(o.at("uid").as_string()));
  }
  // The list is exact, so it holds only while no other test has left users in the shared slapd. A
  // test placed above this one that leaves a user behind would break it.
  EXPECT_EQ(sorted(uids), sorted({"alice", "bob", "carol", "dave", "a*", "a,b", "p(x)", "cora"}));

  // A filter matches inside the value: or is found within cora, cora%40 decodes to cora@ and finds
  // cora@x, and re finds Red in spite of the capital.
  auto filtered = call("GET", "/users?uid=or&email=cora%40&callsign=re");
  ASSERT_EQ(filtered.status, 200);
  auto one = parseJSON(filtered.body);
  ASSERT_EQ(one.as_array().size(), 1u) << filtered.body;
  EXPECT_EQ(one.as_array()[0].as_object().at("uid"), "cora");
  // Filter values are matched literally.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {{"uid=*", {"a*"}}, {"uid=(", {"p(x)"}}, {"uid=)", {"p(x)"}},
               {"uid=%5C", {}},   {"uid=,", {"a,b"}},  {"givenName=*", {}}};
  // Were the value put unescaped into an LDAP filter, uid=* would match every user and a lone
  // parenthesis would break the syntax. Taken literally, * finds just the user a*, and %5C, a
  // backslash, finds nobody.
  for (const auto& c : cases) {
    auto l = call("GET", "/users?" + c.query);
    ASSERT_EQ(l.status, 200) << c.query << ": " << l.body;
    std::vector<std::string> found;
    for (const auto& v : arrayOf(l.body)) found.push_back(std::string(v.as_object().at("uid").as_string()));
    EXPECT_EQ(found, c.want) << c.query;
  }

  // A creation that fails says why.
  struct Bad {
    std::string body;
    std::string error;
  } bad[] = {{R"({"uid":"a b","password":"x"})", R"(invalid uid "a b")"},
             {R"({"uid":"nopw"})", "a password is required"},
             {"[1]", "expected a user"},
             {"not json", "expected a user"}};
  // A body that is valid JSON but no object, such as [1], gets the same answer as one that is not
  // JSON at all. The error is compared after parsing because its quotes are escaped in the raw
  // body.
  for (const auto& b : bad) {
    auto res = call("POST", "/users", b.body);
    EXPECT_EQ(res.status, 400) << b.body;
    EXPECT_EQ(parseJSON(res.body).as_object()["error"], b.error.c_str()) << res.body;
  }
  auto twice = call("POST", "/users", R"({"uid":"cora","password":"x"})");
  EXPECT_EQ(twice.status, 400);
  // 68 is the LDAP result entryAlreadyExists: the directory's own refusal of the second add
  // reaches the caller as a 400.
  EXPECT_NE(twice.body.find("ldap: result 68"), std::string::npos) << twice.body;
}

TEST_F(Users, UpdateChangesOnlyWhatIsGiven) {
  start();
  createUser("upd", {"UpdA", "UpdB"});
  const std::string dn = userDN("upd");
  const auto cn = slapd_->values(dn, "cn");

  auto r = call("PUT", "/users/upd", R"({"email":"c@x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(slapd_->values(dn, "mail"), std::vector<std::string>{"c@x"});
  EXPECT_EQ(slapd_->values(dn, "cn"), cn);
  EXPECT_EQ(texts(parseJSON(r.body).as_object().at("groups")), sorted({"UpdA", "UpdB"}));

  auto other = call("PUT", "/users/upd", R"({"uid":"other","email":"d@x"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(parseJSON(other.body).as_object().at("error"),
            "Changing UID forms an identity mutation and is not permitted after creation.");
  // The refused request also carried d@x. The old address proves that the uid is checked before
  // anything is written.
  EXPECT_EQ(slapd_->values(dn, "mail"), std::vector<std::string>{"c@x"});
  EXPECT_EQ(call("PUT", "/users/upd", "{nope").status, 400);
  EXPECT_EQ(call("PUT", "/users/nobody", R"({"email":"x@x"})").status, 404);

  // Nothing to change sends no modify: the entry's change sequence stays.
  const auto csn = slapd_->values(dn, "entryCSN");
  // A uid equal to the one in the path is accepted, and an empty string counts as not given, so it
  // does not clear the attribute.
  auto same = call("PUT", "/users/upd", R"({"uid":"upd","commonName":"","email":""})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(slapd_->values(dn, "entryCSN"), csn);

  auto named = call("PUT", "/users/upd", R"({"commonName":"Up Date","callSign":"Blue","color":"Red"})");
  ASSERT_EQ(named.status, 200) << named.body;
  auto rec = parseJSON(named.body).as_object();
  EXPECT_EQ(rec["commonName"], "Up Date");
  EXPECT_EQ(rec["callSign"], "Blue");
  EXPECT_EQ(rec["color"], "Red");

  // A new password is hashed by the directory and the old one stops working.
  ASSERT_EQ(call("PUT", "/users/upd", R"({"password":"fresh-pw"})").status, 200);
  EXPECT_EQ(slapd_->whoami(dn, "fresh-pw"), 0);
  // 49 is the LDAP result invalidCredentials, 0 is success.
  EXPECT_EQ(slapd_->whoami(dn, "upd-pw"), 49);
  EXPECT_TRUE(slapd_->values(dn, "userPassword").at(0).starts_with("{SSHA}"));

  // An empty list leaves every group; the groups it emptied go.
  auto none = call("PUT", "/users/upd", R"({"groups":[]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(bj::serialize(parseJSON(none.body).as_object().at("groups")), "[]");
  EXPECT_TRUE(slapd_->search("(cn=UpdA)").empty());
  EXPECT_TRUE(slapd_->search("(cn=UpdB)").empty());
}

TEST_F(Users, LockAndUnlockWithThePasswordPolicy) {
  start();
  createUser("lk");
  const std::string dn = userDN("lk");
  // Signs in as the user at /api/me. call() does not serve here, as it puts the management path
  // before every address.
  auto me = [&] { return curl({"-u", "lk:lk-pw", fmt::format("http://127.0.0.1:{}/api/me", http_)}).status; };
  // The directory user signs in, and the server remembers the password.
  ASSERT_EQ(me(), 200);

  // Locking is the default: no value, FALSE and 0 lock just as true does. Of the values used in
  // this test, only lowercase false unlocks.
  for (std::string query : {"", "?lock=true", "?lock=FALSE", "?lock=0"}) {
    auto r = call("POST", "/users/lk/lock" + query);
    ASSERT_EQ(r.status, 200) << query << ": " << r.body;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(slapd_->whoami(dn, "lk-pw"), 49) << query;
    // In the password policy this value stands for a lock without end, which lasts until the
    // attribute is removed, and not for a time.
    EXPECT_EQ(parseJSON(call("GET", "/users/lk").body).as_object().at("pwdAccountLockedTime"),
              "000001010000Z");
    // Locked means locked now, not when the remembered sign-in runs out.
    EXPECT_EQ(me(), 401) << query;
    auto un = call("POST", "/users/lk/lock?lock=false");
    ASSERT_EQ(un.status, 200) << un.body;
    EXPECT_EQ(slapd_->whoami(dn, "lk-pw"), 0) << query;
    EXPECT_FALSE(parseJSON(call("GET", "/users/lk").body).as_object().contains("pwdAccountLockedTime"));
  }
  // Unlocking an unlocked account changes nothing and succeeds.
  EXPECT_EQ(call("POST", "/users/lk/lock?lock=false").status, 200);
  EXPECT_EQ(me(), 200);
  EXPECT_EQ(call("POST", "/users/nobody/lock").status, 404);
  // The texts may stand in different log lines, as locked=true and locked=false do.
  EXPECT_TRUE(logged({"LDAP account lock changed", "uid=lk", "locked=true", "locked=false", "by=admin"}))
      << logText();
}

TEST_F(Users, ActiveDirectoryLockingChangesOnlyTheDisableBit) {
  start();
  createUser("ad");
  const std::string dn = userDN("ad");
  // Password never expires (65536) on a normal account (512).
  ASSERT_EQ(
      slapd_->modify(fmt::format("dn: {}\nchangetype: modify\nadd: objectClass\nobjectClass: adAccount\n-\n"
                                 "add: userAccountControl\nuserAccountControl: 66048\n",
                                 dn)),
      0);
  // The style changes on the running server, and the very next lock request has to follow it.
  change([](LDAPConfig& l) { l.style = "ad"; });
  ASSERT_EQ(call("POST", "/users/ad/lock").status, 200);
  // The disable bit is 2, so 66048 becomes 66050 and the other flags stay.
  EXPECT_EQ(slapd_->values(dn, "userAccountControl"), std::vector<std::string>{"66050"});
  EXPECT_TRUE(slapd_->values(dn, "pwdAccountLockedTime").empty());
  ASSERT_EQ(call("POST", "/users/ad/lock?lock=true").status, 200);
  // Locking twice must set the bit, not flip or add it: flipping would give 66048 again, adding
  // 66052.
  EXPECT_EQ(slapd_->values(dn, "userAccountControl"), std::vector<std::string>{"66050"});
  ASSERT_EQ(call("POST", "/users/ad/lock?lock=false").status, 200);
  // Unlocking clears the 2 alone, so the password still never expires.
  EXPECT_EQ(slapd_->values(dn, "userAccountControl"), std::vector<std::string>{"66048"});
  EXPECT_FALSE(parseJSON(call("GET", "/users/ad").body).as_object().contains("pwdAccountLockedTime"));
}

TEST_F(Users, DeleteLeavesTheGroupsAndTakesOnlyOwnEmptyOnes) {
  start();
  createUser("del1", {"DelSolo", "DelShared"});
  createUser("del2", {"DelShared"});
  auto r = call("DELETE", "/users/del1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(slapd_->search("(uid=del1)").empty());
  EXPECT_TRUE(slapd_->search("(cn=DelSolo)").empty());
  // del2 keeps DelShared alive, while DelSolo had no member but del1 and went with it.
  EXPECT_EQ(slapd_->values(groupDN("DelShared"), "member"), std::vector<std::string>{userDN("del2")});
  EXPECT_TRUE(logged({"LDAP group is now empty; deleting it", "group=DelSolo"})) << logText();
  EXPECT_EQ(call("GET", "/users/del1").status, 404);
  EXPECT_EQ(call("DELETE", "/users/del1").status, 404);

  // A group made elsewhere is not deleted with its last member: the
  // directory refuses to empty it, and the user stays.
  ASSERT_EQ(slapd_->modify(fmt::format("dn: {}\nobjectClass: groupOfNames\ncn: Foreign\nmember: {}\n",
                                       groupDN("Foreign"), userDN("del2"))),
            0);
  auto refused = call("DELETE", "/users/del2");
  EXPECT_EQ(refused.status, 400) << refused.body;
  // 65 is the LDAP result objectClassViolation, given because groupOfNames may not lose its last
  // member.
  EXPECT_NE(refused.body.find("ldap: result 65"), std::string::npos) << refused.body;
  // Memberships have to be given up before the entry is deleted. In the other order this refusal
  // would come too late and Foreign would name a user who no longer exists.
  EXPECT_EQ(slapd_->search("(uid=del2)").size(), 1u);
  EXPECT_EQ(slapd_->values(groupDN("Foreign"), "member"), std::vector<std::string>{userDN("del2")});
}

TEST_F(Users, AccountsThatUidAloneWouldFindAreNoUsers) {
  start();
  // Two persons with one uid, and an account that is no person.
  ASSERT_EQ(slapd_->modify(
                fmt::format("dn: uid=twin,{0}\nobjectClass: inetOrgPerson\nuid: twin\ncn: a\nsn: a\n\n"
                            "dn: cn=twin2,{0}\nobjectClass: inetOrgPerson\nuid: twin\ncn: twin2\nsn: b\n\n"
                            "dn: uid=robot,{0}\nobjectClass: account\nuid: robot\n",
                            kPeople)),
            0);
  // With two matches there is no telling which person is meant, so every route answers 404 and
  // does not act on the first one found.
  for (const char* path : {"/users/twin", "/users/robot"}) {
    EXPECT_EQ(call("GET", path).status, 404) << path;
    EXPECT_EQ(call("POST", std::string(path) + "/lock").status, 404) << path;
    EXPECT_EQ(call("DELETE", path).status, 404) << path;
    EXPECT_EQ(call("PUT", path, R"({"email":"x@x"})").status, 404) << path;
  }
  // Checked after the DELETE calls above: a 404 must also mean that nothing was removed.
  EXPECT_EQ(slapd_->search("(uid=robot)").size(), 1u);
  EXPECT_EQ(slapd_->search("(uid=twin)").size(), 2u);
}

TEST_F(Users, WithoutTheTakUserSchemaTheUserIsMadeWithoutIt) {
  ldap::test::SlapdOptions o;
  o.manage = true;
  o.takSchema = false;
  // The suite's slapd knows takUser, so this case needs its own, and the ldap section below is
  // built from its address.
  auto plain = Slapd::Start(o);
  ASSERT_TRUE(plain->ok()) << plain->why();
  bj::object l = ldapSection(*plain);
  start(l);
  // One body has no TAK fields and the other has two. Both must succeed, so the user is made
  // without the class in either case.
  for (const char* body : {R"({"uid":"plain1","password":"pw1"})",
                           R"({"uid":"plain2","password":"pw2","callSign":"Red","role":"Medic"})"}) {
    auto r = call("POST", "/users", body);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
  }
  for (const char* uid : {"plain1", "plain2"}) {
    EXPECT_EQ(plain->values(userDN(uid), "objectClass"),
              (std::vector<std::string>{"top", "person", "organizationalPerson", "inetOrgPerson"}));
  }
  // The directory has no place for the call sign, so Red is dropped without an error and the
  // record still holds the key, with an empty text.
  EXPECT_EQ(parseJSON(call("GET", "/users/plain2").body).as_object().at("callSign"), "");
}

}  // namespace
}  // namespace kelb::server::test
