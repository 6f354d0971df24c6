// A directory user's remembered sign-in against slapd: every letter case of
// the uid is one account and one remembered password, and each change made
// through the management routes (lock, groups, members, password, delete)
// counts at the very next sign-in, in whatever case it is typed.
#include "mgmt_env.hpp"

namespace kelb::server::test {
namespace {

class SignInCache : public MgmtTest {
 protected:
  struct Me {
    int status = 0;
    std::string user;
    std::vector<std::string> groups;
  };
  Me me(const std::string& name, const std::string& password) {
    auto r = curl({"-u", name + ":" + password, fmt::format("http://127.0.0.1:{}/api/me", http_)});
    Me out{r.status, "", {}};
    auto v = parseJSON(r.body);
    if (r.status == 200 && v.is_object()) {
      out.user = std::string(v.at("user").as_string());
      out.groups = texts(v.at("groups"));
    }
    return out;
  }
  // The outside accounts the server holds.
  std::vector<std::string> outsideAccounts() {
    std::vector<std::string> out;
    for (const auto& u : srv_->Directory().Users()) {
      if (u.external) out.push_back(u.name);
    }
    return out;
  }
};

TEST_F(SignInCache, EveryLetterCaseIsOneAccountAndEveryChangeCountsAtOnce) {
  start();
  createUser("erin", {"Ops"});

  // Three spellings, one account named as the directory names the user.
  for (const char* spelling : {"Erin", "ERIN", "erin", "eRiN"}) {
    Me m = me(spelling, "erin-pw");
    EXPECT_EQ(m.status, 200) << spelling;
    EXPECT_EQ(m.user, "erin") << spelling;
    EXPECT_EQ(m.groups, std::vector<std::string>{"Ops"}) << spelling;
  }
  EXPECT_EQ(outsideAccounts(), std::vector<std::string>{"erin"});
  // The stream's sign-in is the same check.
  auto stream = srv_->Directory().CheckPassword("192.0.2.7", "ERIN", "erin-pw", PasswordUse::SignIn);
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->Name, "erin");

  // A lock counts at once, for every spelling that signed in before.
  ASSERT_EQ(call("POST", "/users/ERIN/lock").status, 200);
  for (const char* spelling : {"Erin", "ERIN", "erin"})
    EXPECT_EQ(me(spelling, "erin-pw").status, 401) << spelling;
  EXPECT_FALSE(srv_->Directory().CheckPassword("192.0.2.7", "eRiN", "erin-pw", PasswordUse::SignIn));
  ASSERT_EQ(call("POST", "/users/erin/lock?lock=false").status, 200);
  ASSERT_EQ(me("Erin", "erin-pw").status, 200);

  // A group added through the user's routes, one taken through the group's.
  ASSERT_EQ(call("POST", "/users/erin/groups/add", R"(["Intel"])").status, 200);
  EXPECT_EQ(me("ERIN", "erin-pw").groups, sorted({"Intel", "Ops"}));
  ASSERT_EQ(call("POST", "/groups/Ops/users/remove", R"(["erin"])").status, 200);
  EXPECT_EQ(me("Erin", "erin-pw").groups, std::vector<std::string>{"Intel"});
  ASSERT_EQ(call("POST", "/groups/Plans/users/add", R"(["erin"])").status, 200);
  EXPECT_EQ(me("erin", "erin-pw").groups, sorted({"Intel", "Plans"}));
  // A deleted group is gone from its members' next sign-in too.
  ASSERT_EQ(call("DELETE", "/groups/Plans").status, 200);
  EXPECT_EQ(me("eRiN", "erin-pw").groups, std::vector<std::string>{"Intel"});

  // A new password: the old one stops at once, under any spelling.
  ASSERT_EQ(call("PUT", "/users/erin", R"({"password":"erin-pw-2"})").status, 200);
  EXPECT_EQ(me("Erin", "erin-pw").status, 401);
  EXPECT_EQ(me("ERIN", "erin-pw").status, 401);
  EXPECT_EQ(me("eRIN", "erin-pw-2").status, 200);

  // A deleted user signs in no more.
  ASSERT_EQ(call("DELETE", "/users/erin").status, 200);
  for (const char* spelling : {"Erin", "erin"}) EXPECT_EQ(me(spelling, "erin-pw-2").status, 401) << spelling;
  EXPECT_EQ(outsideAccounts(), std::vector<std::string>{"erin"}) << "no account of another spelling was made";
}

}  // namespace
}  // namespace kelb::server::test
