// The system users of the FreeTAKServer-compatible API: the list, creation
// checked whole before any account is made, certificate package links,
// password and group changes that reach connected clients, and deletion
// that closes the user's connections.
#include <algorithm>
#include <regex>

#include <boost/json/serialize.hpp>

#include "fixture.hpp"
#include "server/identity/records.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

// The paths are string_views, so the later test of path against kPut compares their text and not
// two pointers.
constexpr std::string_view kPost = "/ManageSystemUser/postSystemUser";
constexpr std::string_view kPut = "/ManageSystemUser/putSystemUser";
constexpr std::string_view kDelete = "/ManageSystemUser/deleteSystemUser";

// Adds one helper to the shared server fixture. A test sets its options first, then calls Start(),
// and only after that uses srv_ for requests or direct looks into the directory.
class FtsUsers : public FtsTest {
 protected:
  // Keeps the order in which the directory lists its groups. Sorting here would let the check of
  // ga, gb and gc pass whatever order they were made in.
  std::vector<std::string> groupNames() {
    std::vector<std::string> out;
    for (const auto& g : srv_->Directory().Groups()) out.push_back(g.name);
    return out;
  }
};

TEST_F(FtsUsers, ListAndCreate) {
  // Has to be set before Start(), because the certificate link checked further down must point at
  // the enrollment port.
  withEnroll_ = true;
  Start();
  // These two accounts exist in the directory but must not appear in the list, which is why the
  // names expected below are four and not six.
  ASSERT_TRUE(srv_->Directory().AddUser("kelb_selftest", "selftest-pass-1", false, {}));
  ASSERT_TRUE(srv_->Directory().AddUser("kelb-tak-selftest", "selftest-pass-1", false, {}));
  auto list = parse(get("admin", "/ManageSystemUser/getAll"));
  ASSERT_TRUE(list.is_object()) << list;
  std::vector<std::string> names;
  for (const auto& u : list.at("SystemUsers").as_array()) names.emplace_back(u.at("Name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "alice", "bob", "carol"}));
  // Index 1 is alice by the order checked just above. Comparing the whole object as text also
  // fixes the order of the keys and shows that Password and Token are sent empty.
  EXPECT_EQ(
      bj::serialize(list.at("SystemUsers").as_array()[1]),
      R"({"Certs":false,"DeviceType":"mobile","Group":"A","Name":"alice","Password":"","Token":"","Uid":"alice"})");
  // Administrators only.
  EXPECT_EQ(get("alice", "/ManageSystemUser/getAll").status, 403);

  // The odd input is deliberate. The group text loses its spaces, its empty entry and the second
  // ga, leaving ga, gb, gc. Keys match in either case, "TRUE" and true both ask for a certificate
  // while "yes" does not, and the two entries that are not objects are passed over, so five
  // entries give three results.
  auto made = post("admin", kPost,
                   R"({"systemUsers": [{"Name": "dave", "Group": " ga, gb,ga,, gc", "Certs": "TRUE"},
                                       {"name": "erin", "Password": "erin-pass-1", "certs": true},
                                       {"Name": "fred", "Certs": "yes"}, "skipped", 7]})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto v = parse(made);
  EXPECT_EQ(v.at("message"), "user created");
  const auto& results = v.at("systemUsers").as_array();
  ASSERT_EQ(results.size(), 3u);
  const auto& dave = results[0].as_object();
  EXPECT_EQ(dave.at("Name"), "dave");
  EXPECT_EQ(dave.at("Uid"), "dave");
  const std::string pw(dave.at("Password").as_string());
  // Four groups of four characters joined by hyphens, 19 in all. The alphabet leaves out i, l, o,
  // 0 and 1, which are easily misread.
  EXPECT_TRUE(std::regex_match(pw, std::regex("([a-hj-km-np-z2-9]{4}-){3}[a-hj-km-np-z2-9]{4}"))) << pw;
  // Keys in ascending order, as everywhere in this API.
  for (const auto& res : results) {
    std::vector<std::string> keys;
    for (const auto& kv : res.as_object()) keys.emplace_back(kv.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << bj::serialize(res);
  }
  // The generated password differs from run to run, so it is taken from the reply itself; what the
  // comparison proves is that fred's object has these three keys and no others.
  EXPECT_EQ(bj::serialize(results[2]), R"({"Name":"fred","Password":")" +
                                           std::string(results[2].at("Password").as_string()) +
                                           R"(","Uid":"fred"})");
  // Erin chose her own password, so it is not sent back; only a generated one is, since its owner
  // could not know it otherwise.
  EXPECT_FALSE(results[1].as_object().contains("Password"));
  EXPECT_FALSE(results[2].as_object().contains("CertificatePackage"));
  ASSERT_TRUE(results[1].as_object().contains("CertificatePackage"));
  // The generated password signs in; the groups are made in their order.
  EXPECT_EQ(curl({"-u", "dave:" + pw, url("/Clients")}).status, 200);
  auto groups = groupNames();
  // Gives the position of a group, or groups.size() when it is missing. Testing gc alone against
  // the size is enough: a missing ga or gb would get the largest position and fail one of the two
  // order checks.
  auto at = [&](const std::string& g) { return std::find(groups.begin(), groups.end(), g) - groups.begin(); };
  ASSERT_LT(at("gc"), static_cast<long>(groups.size()));
  EXPECT_LT(at("ga"), at("gb"));
  EXPECT_LT(at("gb"), at("gc"));
  EXPECT_EQ(srv_->Directory().User("dave")->in, (std::vector<std::string>{"ga", "gb", "gc"}));

  // The certificate package link is on the enrollment port and works once.
  const std::string link(dave.at("CertificatePackage").as_string());
  EXPECT_NE(link.find(fmt::format(":{}/", enroll_)), std::string::npos) << link;
  // The body goes to a file through -o, so standard output holds nothing but the status code from
  // -w. Without -f curl also exits with 0 on an HTTP error, so the exit check holds for the
  // refused second download too. -k accepts the test server's own certificate.
  auto fetch = [&](const std::string& out) {
    kelb::testing::Proc p("/usr/bin/curl", {"-s", "-k", "-o", file(out), "-w", "%{http_code}", link});
    EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
    return p.out;
  };
  EXPECT_EQ(fetch("dave.zip"), "200");
  EXPECT_GT(fs::file_size(file("dave.zip")), 100u);
  EXPECT_NE(fetch("again.zip"), "200");
}

// With the TLS port off no certificate package can be downloaded: its link
// is refused when asked for, here and on the dashboard, and nobody is made.
TEST_F(FtsUsers, NoCertificateLinkWhileTLSIsOff) {
  // Enrollment stays on, so the requests below meet a server that lacks only its TLS port.
  withEnroll_ = true;
  Start();
  // The port is turned off on the running server, and 0 is the value that means off. Later
  // requests must follow the changed configuration without a restart.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.ports.tls = 0;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  // Gina asks for no certificate and would be fine alone, but hank's request fails the whole call.
  // She stands first so that a server making accounts as it goes would leave her behind.
  auto r = post("admin", kPost, R"({"systemUsers": [{"Name": "gina"}, {"Name": "hank", "Certs": "true"}]})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "TLS streaming is turned off on this server");
  EXPECT_FALSE(srv_->Directory().User("gina"));
  EXPECT_FALSE(srv_->Directory().User("hank"));
  // Passing http_ sends this to the dashboard. The refusal has the same status and text in both
  // places, but here it is wrapped in a JSON error field instead of being the bare body.
  auto dash = curl({"-u", creds("alice"), "-X", "POST", "-H", "Content-Type: application/json", "--data",
                    R"({"type": "cert"})", url("/api/package/link", http_)});
  EXPECT_EQ(dash.status, 409) << dash.body;
  EXPECT_EQ(parse(dash).at("error"), "TLS streaming is turned off on this server");
  // A plain TCP package needs no TLS: its link is still made.
  auto tcp = curl({"-u", creds("alice"), "-X", "POST", "-H", "Content-Type: application/json", "--data",
                   R"({"type": "tcp"})", url("/api/package/link", http_)});
  EXPECT_EQ(tcp.status, 200) << tcp.body;
  // Accounts without certificates are still made.
  EXPECT_EQ(post("admin", kPost, R"({"systemUsers": [{"Name": "gina"}]})").status, 201);
}

TEST_F(FtsUsers, ABadObjectCreatesNobody) {
  Start();
  // The first three bodies hold no usable object at all. In the others a valid ann comes before
  // the faulty entry, so ann would exist if accounts were made before every entry was checked.
  // "short7!" has 7 characters, one below the minimum, and ANN counts as a repeat of ann because
  // case is ignored.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"systemUsers": []})", "systemUsers is required"},
      {R"({"systemUsers": "ann"})", "systemUsers is required"},
      {R"({"systemUsers": [1, "x"]})", "systemUsers is required"},
      {R"({"systemUsers": [{"Name": "ann"}, {"Name": "bad name"}]})",
       "\"bad name\": names may use letters, digits, '.', '_' and '-' (1-64 characters)"},
      {R"({"systemUsers": [{"Name": "ann"}, {"Name": 42, "Password": "short7!"}]})",
       "\"42\": password must be at least 8 characters"},
      {R"({"systemUsers": [{"Name": "ann"}, {"Name": "alice"}]})", "\"alice\": user already exists"},
      {R"({"systemUsers": [{"Name": "ann"}, {"Name": "ANN"}]})", "\"ANN\": the name is given twice"},
      {R"({"systemUsers": [{"Name": "ann"}, {"Name": "plugin-x"}]})",
       "user names beginning with plugin- are kept for server plugins"},
  };
  for (const Case& c : cases) {
    auto r = post("admin", kPost, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.error) << c.body;
    EXPECT_FALSE(srv_->Directory().User("ann")) << c.body;
  }
  // Must stay ahead of the next request, which does create a user named 42.
  EXPECT_FALSE(srv_->Directory().User("42"));
  // A name given as a number is read as text.
  auto r = post("admin", kPost, R"({"systemUsers": [{"Name": 42}]})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(srv_->Directory().User("42"));
  // PUT and DELETE of nothing are no error.
  for (std::string_view path : {kPut, kDelete}) {
    auto e = send("admin", path == kPut ? "PUT" : "DELETE", path, R"({"systemUsers": []})");
    EXPECT_EQ(e.status, 200) << path;
  }
}

TEST_F(FtsUsers, ChangeAndDeleteReachConnectedClients) {
  Start();
  // bob is the client's end of the connection and bc the server's end of the same one. The
  // identity change is watched on bc, the closing at the end on bob.
  TakClient& bob = tlsClient("bob", "B-1");
  ClientPtr bc = srv_->Hub().ByUID("B-1");
  ASSERT_TRUE(bc);
  Directory& dir = srv_->Directory();

  auto shortPw = send("admin", "PUT", kPut, R"({"systemUsers": [{"uid": "bob", "password": "seven77"}]})");
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.body, "password must be at least 8 characters");
  auto ghost =
      send("admin", "PUT", kPut, R"({"systemUsers": [{"uid": "ghost", "password": "ghost-pass-1"}]})");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, "no user \"ghost\"");
  // A name of any bytes comes back quoted and escaped, never raw.
  auto raw =
      send("admin", "PUT", kPut, R"({"systemUsers": [{"uid": "a\u0000\u001b<b>\"", "password": "x"}]})");
  // The password "x" is too short as well, yet the answer is 404: an unknown user is reported
  // before the password is looked at.
  EXPECT_EQ(raw.status, 404);
  EXPECT_EQ(raw.body, R"(no user "a\x00\x1b<b>\"")");

  auto changed = send("admin", "PUT", kPut,
                      R"({"systemUsers": [{"Name": "bob", "Password": "bob-new-pass", "Group": "B, Z"}]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "user updated");
  EXPECT_EQ(curl({"-u", "bob:bob-new-pass", url("/Clients")}).status, 200);
  EXPECT_EQ(dir.User("bob")->in, (std::vector<std::string>{"B", "Z"}));
  // The open connection takes on the new groups without signing in again. The check polls, so the
  // change may arrive a little after the reply.
  EXPECT_TRUE(until([&] { return bc->Identity() && bc->Identity()->In == dir.Mask({"B", "Z"}); }));

  // A server plugin's account is neither changed nor deleted here.
  ASSERT_TRUE(dir.AddUserWith("plugin-maps", "plugin-pass-1", false, {}, [](User& u) { u.plugin = true; }));
  // The password in the body is long enough, so the 400 cannot come from the length rule.
  for (const auto& [method, path] : {std::pair{"PUT", kPut}, std::pair{"DELETE", kDelete}}) {
    auto r = send("admin", method, path,
                  R"({"systemUsers": [{"uid": "plugin-maps", "password": "other-pass-1"}]})");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, "that account belongs to a server plugin") << method;
  }
  EXPECT_TRUE(dir.User("plugin-maps"));

  auto self = send("admin", "DELETE", kDelete, R"({"systemUsers": [{"Name": "admin"}]})");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, "you cannot delete your own account");
  auto unknown = send("admin", "DELETE", kDelete, R"({"systemUsers": [{"Name": "ghost"}]})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "\"ghost\": no such user");

  // Deleting bob comes after all checks that need his account or his connection.
  auto gone = send("admin", "DELETE", kDelete, R"({"systemUsers": [{"uid": "bob"}]})");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "user deleted");
  EXPECT_FALSE(dir.User("bob"));
  EXPECT_TRUE(bob.WaitClosed(5s));
  // Alice is no administrator, so the request is refused and carol must still be there afterwards.
  EXPECT_EQ(send("alice", "DELETE", kDelete, R"({"systemUsers": [{"uid": "carol"}]})").status, 403);
  EXPECT_TRUE(dir.User("carol"));
}

}  // namespace
}  // namespace kelb::server::test
