// Memberships and groups against slapd: a user's groups added, removed and
// synchronised (by DN, not by name), the group list, a group's members,
// members added and removed by uid, group deletion that touches groups
// only, and names that need escaping in a DN.
#include "mgmt_env.hpp"

namespace kelb::server::test {
namespace {

class Groups : public MgmtTest {
 protected:
  std::vector<std::string> groupsOf(const std::string& uid) {
    auto u = user(uid);
    return u.is_object() ? texts(u.as_object().at("groups")) : std::vector<std::string>{"?"};
  }
};

TEST_F(Groups, AUsersGroupsAddRemoveAndSync) {
  start();
  createUser("gu");
  auto add = call("POST", "/users/gu/groups/add", R"(["GrA"])");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_TRUE(add.body.empty());
  EXPECT_EQ(slapd_->values(groupDN("GrA"), "objectClass"), (std::vector<std::string>{"top", "groupOfNames"}));
  EXPECT_EQ(slapd_->values(groupDN("GrA"), "cn"), std::vector<std::string>{"GrA"});
  // Already a member (the directory's code 20) and a group that is not there.
  EXPECT_EQ(call("POST", "/users/gu/groups/add", R"(["GrA"])").status, 200);
  EXPECT_EQ(call("POST", "/users/gu/groups/remove", R"(["NoSuchGroup"])").status, 200);
  EXPECT_EQ(groupsOf("gu"), std::vector<std::string>{"GrA"});
  ASSERT_EQ(call("POST", "/users/gu/groups/remove", R"(["GrA"])").status, 200);
  EXPECT_TRUE(slapd_->search("(cn=GrA)").empty());

  // Sync adds what is missing and removes what is not wanted, whatever the
  // letter case.
  ASSERT_EQ(call("POST", "/users/gu/groups/add", R"(["ops","logistics"])").status, 200);
  auto sync = call("POST", "/users/gu/groups/sync", R"(["Ops","Intel"])");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(groupsOf("gu"), sorted({"ops", "Intel"}));
  EXPECT_TRUE(slapd_->search("(cn=logistics)").empty());
  EXPECT_EQ(slapd_->values(groupDN("ops"), "member"), std::vector<std::string>{userDN("gu")});

  // JSON null is the empty list.
  ASSERT_EQ(call("POST", "/users/gu/groups/sync", "null").status, 200);
  EXPECT_EQ(groupsOf("gu"), std::vector<std::string>{});

  for (const char* body : {"", R"({"a":1})", "[1,2]", R"("Ops")", "[\"a\""}) {
    auto r = call("POST", "/users/gu/groups/add", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"expected a JSON list of groups\"}\n") << body;
  }
  auto nobody = call("POST", "/users/nobody/groups/add", R"(["GrA"])");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_TRUE(slapd_->search("(cn=GrA)").empty());
}

TEST_F(Groups, MembershipsAreComparedByDN) {
  start();
  createUser("gd");
  // A group of the same name in another unit, with another member.
  const std::string other = "cn=Plans,ou=sub," + kGroups;
  ASSERT_EQ(
      slapd_->modify(fmt::format("dn: ou=sub,{}\nobjectClass: organizationalUnit\nou: sub\n\n"
                                 "dn: {}\nobjectClass: groupOfNames\ncn: Plans\nmember: {}\nmember: {}\n",
                                 kGroups, other, userDN("gd"), userDN("bob"))),
      0);
  EXPECT_EQ(groupsOf("gd"), std::vector<std::string>{"Plans"});
  auto sync = call("POST", "/users/gd/groups/sync", R"(["Plans"])");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(slapd_->values(groupDN("Plans"), "member"), std::vector<std::string>{userDN("gd")});
  EXPECT_EQ(slapd_->values(other, "member"), std::vector<std::string>{userDN("bob")});
  auto rec = user("gd").as_object();
  EXPECT_EQ(bj::serialize(rec.at("groups")), R"(["Plans"])");

  // Deleting the user leaves exactly the groups its entry names.
  ASSERT_EQ(call("POST", "/groups/Plans/users/add", R"(["bob"])").status, 200);
  ASSERT_EQ(call("DELETE", "/users/gd").status, 200);
  EXPECT_EQ(slapd_->values(groupDN("Plans"), "member"), std::vector<std::string>{userDN("bob")});
}

TEST_F(Groups, ListMembersAndDelete) {
  start();
  ASSERT_EQ(slapd_->modify(fmt::format("dn: {}\nobjectClass: groupOfUniqueNames\ncn: Unique\ndescription: u\n"
                                       "uniqueMember: {}\n",
                                       groupDN("Unique"), userDN("bob"))),
            0);
  auto list = call("GET", "/groups");
  ASSERT_EQ(list.status, 200) << list.body;
  std::map<std::string, bj::object> byName;
  for (const auto& g : arrayOf(list.body)) {
    byName[std::string(g.as_object().at("name").as_string())] = g.as_object();
  }
  ASSERT_TRUE(byName.count("Unique")) << list.body;
  EXPECT_EQ(
      bj::serialize(byName["Unique"]),
      fmt::format(R"({{"dn":"{}","name":"Unique","description":"u","memberCount":0}})", groupDN("Unique")));
  EXPECT_EQ(byName["Viewers"]["memberCount"], 1);
  EXPECT_EQ(byName["Viewers"]["description"], "");
  EXPECT_EQ(byName.count("people"), 0u);

  // Members by uid: unknown ones are passed over.
  auto add = call("POST", "/groups/Team/users/add", R"(["alice","nobody","bob"])");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(sorted(slapd_->values(groupDN("Team"), "member")), sorted({userDN("alice"), userDN("bob")}));
  // A member that no longer exists is left out of the list.
  ASSERT_EQ(slapd_->modify(fmt::format("dn: {}\nchangetype: modify\nadd: member\nmember: {}\n",
                                       groupDN("Team"), userDN("ghost"))),
            0);
  auto members = call("GET", "/groups/Team/users");
  ASSERT_EQ(members.status, 200) << members.body;
  std::vector<std::string> uids;
  for (const auto& m : arrayOf(members.body)) {
    EXPECT_FALSE(m.as_object().contains("password"));
    uids.push_back(std::string(m.as_object().at("uid").as_string()));
  }
  EXPECT_EQ(sorted(uids), sorted({"alice", "bob"}));
  EXPECT_EQ(call("GET", "/groups/NoSuch/users").status, 404);

  auto remove = call("POST", "/groups/Team/users/remove", R"(["bob","nobody"])");
  ASSERT_EQ(remove.status, 200) << remove.body;
  EXPECT_EQ(sorted(slapd_->values(groupDN("Team"), "member")), sorted({userDN("alice"), userDN("ghost")}));
  for (const char* body : {"", "{}", "[true]"}) {
    auto r = call("POST", "/groups/Team/users/add", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"expected a JSON list of uids\"}\n") << body;
  }

  auto del = call("DELETE", "/groups/Team");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(del.body.empty());
  EXPECT_TRUE(slapd_->search("(cn=Team)").empty());
  auto again = call("DELETE", "/groups/Team");
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("ldap: result 32"), std::string::npos) << again.body;
}

TEST_F(Groups, DeleteTakesGroupsOnly) {
  // Groups straight under the suffix: cn=svc there is the service account.
  bj::object l = ldapSection(*slapd_);
  l["groupBaseDn"] = "";
  l["baseDn"] = kSuffix;
  start(l);
  auto r = call("DELETE", "/groups/svc");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"LDAP Resource not found\"}\n");
  EXPECT_EQ(slapd_->search("(cn=svc)").size(), 1u);
}

TEST_F(Groups, NamesAreEscapedInTheDNAndKeptInTheCommonName) {
  start();
  createUser("esc");
  auto r = call("POST", "/users/esc/groups/add", R"(["a,b+c"," lead"])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(slapd_->values("cn=a\\,b\\+c," + kGroups, "cn"), std::vector<std::string>{"a,b+c"});
  EXPECT_EQ(slapd_->values("cn=\\ lead," + kGroups, "cn"), std::vector<std::string>{" lead"});
  EXPECT_EQ(groupsOf("esc"), sorted({"a,b+c", " lead"}));
  ASSERT_EQ(call("POST", "/users/esc/groups/sync", "[]").status, 200);
  EXPECT_TRUE(slapd_->values("cn=a\\,b\\+c," + kGroups, "cn").empty());
}

}  // namespace
}  // namespace kelb::server::test
