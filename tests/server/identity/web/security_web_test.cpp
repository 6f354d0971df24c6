// The TAK security, authentication and registration endpoints over HTTP.
#include "web_env.hpp"

namespace kelb::server::testing {
namespace {

// Sends requests to the administrator's settings pages and the invitation and sign-up pages
// through curl, then checks the reply together with what the server stored in the config or the
// directory. SetUp creates the administrator root, admin() signs in with that account over basic
// authentication, and data() takes the "data" member out of a reply. Requests here run without the
// cookie jar, so no session carries over between them. The steps inside a test build on each
// other: later expectations read settings, tokens and mail numbers left by earlier requests, so
// reordering them changes the results.
class SecurityWeb : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    addUser("root", {}, true);
  }
  Reply admin(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> a{"-X", method, "-u", "root:password-root"};
    if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    a.push_back(base + path);
    return curl(a, false);
  }
  // Yields "" both for a body that is not a JSON object and for one without "data". Strings come
  // back unquoted and other values are serialized again, so {"data":{"restartRequired":false}}
  // gives {"restartRequired":false}.
  static std::string data(const Reply& r) {
    auto v = json::Parse(r.body);
    if (!v || !v->is_object() || !v->as_object().contains("data")) return "";
    auto& d = v->as_object().at("data");
    return d.is_string() ? std::string(d.as_string()) : *json::Serialize(d);
  }
  SmtpSink sink;
};

TEST_F(SecurityWeb, SecurityAndAuthenticationSettings) {
  EXPECT_EQ(data(admin("PUT", "/Marti/api/security/config", "{}")), R"({"restartRequired":false})");
  // 3651 is one past the upper limit. The 730 read back below shows that a refused request leaves
  // the stored value alone.
  auto bad = admin("PUT", "/Marti/api/security/config", R"({"validityDays":3651})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(data(bad), "validityDays must be between 1 and 3650");
  EXPECT_EQ(cfg()->certificates.clientDays, 730);
  // 3650 is still accepted, so the limit is inclusive. The request's words differ from the stored
  // ones: "microsoftca" is kept as mode "certsrv", and switching enrollment off sets its port to
  // 0.
  auto ok =
      admin("PUT", "/Marti/api/security/config",
            R"({"validityDays":3650,"caType":"microsoftca","mscaPassword":"pw","enableEnrollment":false})");
  EXPECT_EQ(data(ok), R"({"restartRequired":true})");
  EXPECT_EQ(cfg()->certificates.clientDays, 3650);
  EXPECT_EQ(cfg()->certificates.external.mode, "certsrv");
  EXPECT_EQ(cfg()->ports.enroll, 0);
  // The mask stands for "unchanged": sending it back must keep "pw" and not store eight asterisks
  // as the password.
  admin("PUT", "/Marti/api/security/config", R"({"mscaPassword":"********"})");
  EXPECT_EQ(cfg()->certificates.external.password, "pw");
  EXPECT_EQ(admin("PUT", "/Marti/api/security/config", "[1]").status, 400);

  // Stored values are normalized: the spaces around the url are trimmed, {username} becomes
  // {user}, and a non-empty url switches LDAP on.
  auto auth = admin(
      "PUT", "/Marti/api/authentication/config",
      R"({"url":" ldap://dir ","userstring":"uid={username},ou=people","serviceAccountCredential":"bindpw"})");
  ASSERT_EQ(auth.status, 200) << auth.body;
  EXPECT_NE(auth.body.find(R"("serviceAccountCredential":"********")"), std::string::npos);
  EXPECT_EQ(auth.body.find("bindpw"), std::string::npos);
  EXPECT_EQ(cfg()->ldap.url, "ldap://dir");
  EXPECT_TRUE(cfg()->ldap.enabled);
  EXPECT_EQ(cfg()->ldap.userDn, "uid={user},ou=people");
  EXPECT_EQ(cfg()->ldap.bindPassword, "bindpw");
  // The pattern has an unclosed bracket. Just the first 25 characters, the field name with its
  // colon and space, are compared, because the rest is the regex error text.
  EXPECT_EQ(data(admin("PUT", "/Marti/api/authentication/config", R"({"groupNameExtractorRegex":"(["})"))
                .substr(0, 25),
            "groupNameExtractorRegex: ");
  // POST on this path tries the stored settings. The url is still set here, so the test gets as
  // far as needing a client; once the url is emptied below, it stops earlier with "not
  // configured".
  EXPECT_EQ(data(admin("POST", "/Marti/api/authentication/config")), "LDAP test failed: no directory client");
  admin("PUT", "/Marti/api/authentication/config", R"({"url":""})");
  EXPECT_FALSE(cfg()->ldap.enabled);
  EXPECT_EQ(data(admin("POST", "/Marti/api/authentication/config")), "LDAP is not configured");

  EXPECT_EQ(admin("POST", "/Marti/files/api/config", R"({"uploadSizeLimit":0})").status, 400);
  EXPECT_EQ(admin("POST", "/Marti/files/api/config", R"({"uploadSizeLimit":50})").status, 200);
  EXPECT_EQ(curl({"-u", "root:password-root", base + "/Marti/files/api/config"}, false).body,
            "{\"uploadSizeLimit\":50}\n");
  // Seeded directly in the config, so that the request below can show that its copTool value is
  // ignored while the other two fields are stored.
  change([](Config& c) { c.vbm.copTool = "kept"; });
  admin("POST", "/vbm/api/config",
        R"({"vbmEnabled":true,"networkClassification":"SECRET","copTool":"other"})");
  EXPECT_TRUE(cfg()->vbm.vbmEnabled);
  EXPECT_EQ(cfg()->vbm.copTool, "kept");
  EXPECT_EQ(curl({"-u", "root:password-root", base + "/vbm/api/classification"}, false).body, "SECRET");
}

// Follows one invitation from the mail to the finished account: the link shows a form, a
// mismatched password is refused, a matching one creates the user and uses up the link.
TEST_F(SecurityWeb, InvitationsShowAFormAndCreateOnlyOnPost) {
  useSink(sink);
  // The mailed link starts with this address. The test cuts it off again below and puts the
  // remaining path behind base, so the request reaches the local server.
  change([&](Config& c) { c.email.publicUrl = "https://tak.example.org"; });
  // %2F is decoded to a slash before the group name is checked, and the refusal comes before any
  // mail is sent.
  EXPECT_EQ(data(admin("POST", "/register/admin/invite?emailAddress=a@example.org&group=bad%2Fname")),
            "invalid group name \"bad/name\"");
  EXPECT_EQ(sink.count(), 0);
  auto inv = admin("POST", "/register/admin/invite?emailAddress=New.User%2Bx@Example.org&group=blue");
  ASSERT_EQ(inv.status, 200) << inv.body;
  std::string mail = sink.message(1);
  std::string link = find(mail, "(https://tak.example.org/register/token/[A-Za-z0-9_-]+)");
  ASSERT_FALSE(link.empty()) << mail;
  std::string path = link.substr(std::string("https://tak.example.org").size());

  // Following the link (as a link scanner would) creates nothing and keeps it usable.
  for (int i = 0; i < 2; ++i) {
    auto page = curl({base + path}, false);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<b>new.userx@example.org</b>"), std::string::npos);
    EXPECT_NE(page.body.find("<form method=\"post\""), std::string::npos);
  }
  EXPECT_FALSE(dir->User("new.userx@example.org"));
  // A mismatch must not use up the token, since the next POST sends the right pair to the same
  // path.
  auto differ =
      curl({"-X", "POST", "--data-binary", "password=one-password&confirm=two-password", base + path}, false);
  EXPECT_EQ(differ.status, 400);
  EXPECT_FALSE(dir->User("new.userx@example.org"));
  auto made =
      curl({"-X", "POST", "--data-binary", "password=chosen-password&confirm=chosen-password", base + path},
           false);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_NE(made.body.find("Account created"), std::string::npos);
  auto u = dir->User("new.userx@example.org");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->email, "New.User+x@Example.org");
  EXPECT_EQ(std::vector<std::string>(u->in.begin(), u->in.end()), std::vector<std::string>{"blue"});
  EXPECT_TRUE(dir->CheckPassword("", u->name, "chosen-password", PasswordUse::SignIn));
  // No password is ever mailed.
  std::string notice = sink.message(2);
  EXPECT_NE(notice.find("Subject: Your Test TAK account"), std::string::npos);
  EXPECT_EQ(notice.find("chosen-password"), std::string::npos);
  auto used =
      curl({"-X", "POST", "--data-binary", "password=chosen-password&confirm=chosen-password", base + path},
           false);
  // The token is spent once the account exists, for the form on GET as well as for another POST.
  EXPECT_EQ(used.status, 400);
  EXPECT_NE(used.body.find("Link expired"), std::string::npos);
  EXPECT_EQ(curl({base + path}, false).status, 400);

  auto users = admin("GET", "/register/admin/users");
  EXPECT_NE(users.body.find(R"("username":"new.userx@example.org")"), std::string::npos);

  // Sign-up needs open registration for the address.
  EXPECT_EQ(curl({"-X", "POST", base + "/register/user?emailAddress=s@example.org"}, false).status, 403);
  change([](Config& c) { c.email.allowRegistration = true; });
  auto su = curl({"-X", "POST", base + "/register/user?emailAddress=s@example.org"}, false);
  EXPECT_EQ(su.status, 200) << su.body;
  // Messages are counted over the whole test: the invitation was the first, the account notice the
  // second, and this sign-up link is the third.
  EXPECT_NE(sink.message(3).find("/register/token/"), std::string::npos);
}

}  // namespace
}  // namespace kelb::server::testing
