// The federation hub routes and the TAK federation token routes, driven
// with curl against a running server (as administrator with Basic, as a
// plain user, without credentials, as a cookie session with and without its
// CSRF header), config.json read back after the changes.
#include <cstdio>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/federation/fed_seen.hpp"
#include "server/federation/fed_token.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server::test {
namespace {

namespace bjson = boost::json;

// Shells out to curl against a live node and checks both the reply and what the request did to the
// configuration. The fixture brings up a fresh node with an administrator and the plain user
// alice; call() writes the body to a file, runs curl and reads status and body back, and admin()
// wraps it with Basic credentials. Refusals are proved by comparing the text of config.json before
// and after. Requests within a test share one request file and one response file, so they must run
// one after another.
struct Reply {
  int status = 0;
  std::string body;
};

class HubAPI : public ::testing::Test {
 protected:
  // The port is chosen first because both the configuration and the URLs in call() need it. An
  // ASSERT inside the callback only leaves the callback, but googletest still records a fatal
  // failure and then skips the test body.
  void SetUp() override {
    http_ = kelb::testing::FreePort();
    n_ = startNode("hub", R"("bind": "127.0.0.1")", [&](Server& s) {
      auto [c, st] = s.UpdateConfig([&](Config& c) {
        c.ports.http = http_;
        return Ok();
      });
      ASSERT_TRUE(st) << st.error().message();
      auto admin = s.EnsureAdmin("admin-pass-1");
      ASSERT_TRUE(admin);
      admin_ = admin->user;
      ASSERT_TRUE(s.Directory().EnsureGroup("blue", "", false));
      ASSERT_TRUE(s.Directory().AddUser("alice", "alice-pass-1", false, {"blue"}));
    });
    ASSERT_TRUE(n_->srv);
  }
  // curl with the arguments given before the URL; the body from a file.
  Reply call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& auth) {
    // Going through a file keeps the body away from the shell, so quotes in JSON need no escaping
    // and the 70000-character name in TakTokenRoutes does not lengthen the command line.
    const std::string f = n_->root + "/req.body";
    // The temporary stream closes at the end of this statement, so the body is written out before
    // curl opens the file.
    std::ofstream(f, std::ios::binary | std::ios::trunc) << body;
    const std::string out = n_->root + "/resp.body";
    // The response body goes to a file with -o, leaving only the status from -w on the pipe.
    // Doubled braces are fmt escapes for single ones. auth is pasted in as it is so that it can
    // hold several options; callers must quote the values inside it themselves.
    std::string cmd = fmt::format(
        "curl -s --max-time 20 -o {} -w '%{{http_code}}' -X {} -H 'Content-Type: application/json' "
        "--data-binary @{} {} 'http://127.0.0.1:{}{}'",
        out, method, f, auth, http_, path);
    Reply r;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (p) {
      // One byte is kept back for the terminator. If curl cannot be started or gets no HTTP
      // answer, the status ends up 0, which no test accepts.
      std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
      buf[n] = 0;
      ::pclose(p);
    }
    r.status = std::atoi(buf);
    std::ifstream in(out, std::ios::binary);
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
  }
  Reply admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, path, body, fmt::format("-u '{}:admin-pass-1'", admin_));
  }
  std::string configText() {
    std::ifstream in(n_->root + "/config.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Malformed JSON gives a null value here; as_object() or at() on it then throws and fails the
  // test. Where a plain text reply is possible, check is_object() first, as the refusal loop does.
  bjson::value parse(const Reply& r) {
    boost::system::error_code ec;
    auto v = bjson::parse(r.body, ec);
    return ec ? bjson::value() : v;
  }

  std::unique_ptr<Node> n_;
  int http_ = 0;
  std::string admin_;
};

// team comes first, so nodes[0] is the token group in the checks below. Neither node has a tokens
// member, which is what the second PUT depends on.
const char* kPolicy = R"({"enabled":true,"nodes":[
  {"id":"team","type":"token","name":"Team"},
  {"id":"ca","type":"ca","caFingerprint":"AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"}],
  "edges":[{"from":"team","to":"ca"}]})";

// The steps build on each other: two tokens are made, a repeated PUT must keep both, and revoking
// one must leave one.
TEST_F(HubAPI, PolicyReplaceAndTokens) {
  auto put = admin("PUT", "/api/fedhub/policy", kPolicy);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(n_->logged("federation hub policy updated"));
  EXPECT_TRUE(n_->logged("nodes=2"));
  EXPECT_EQ(parse(admin("GET", "/api/fedhub/policy")).at("nodes").as_array().size(), 2u);

  // Tokens: the reply, its expiry, and the refusals.
  auto tok = admin("POST", "/api/fedhub/nodes/team/tokens", R"({"name":" first ","expiration":3600})");
  ASSERT_EQ(tok.status, 200) << tok.body;
  auto t = parse(tok).as_object();
  EXPECT_EQ(t.at("name").as_string(), "first");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // expiration counts seconds from now, expires is an absolute Unix time. The clock is read after
  // the reply, so the server's value may be a little lower; five seconds of slack cover that.
  EXPECT_NEAR(static_cast<double>(t.at("expires").as_int64()), static_cast<double>(now + 3600), 5.0);
  EXPECT_EQ(t.at("id").as_string().size(), 22u);
  // The server's own parser reads the token back. Its name joins node and token name, its group is
  // the node id, and its Jti is the id by which the token is revoked further down.
  auto claims = n_->srv->Federation().parseFedToken(t.at("token").as_string());
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Name, "Team: first");
  EXPECT_EQ(claims->Group, "team");
  EXPECT_EQ(claims->Jti, std::string(t.at("id").as_string()));
  EXPECT_TRUE(n_->logged("federation hub token generated"));
  auto forever = parse(admin("POST", "/api/fedhub/nodes/team/tokens", R"({"name":"forever"})")).as_object();
  EXPECT_EQ(forever.at("expires").as_int64(), 0);

  struct Case {
    std::string what, path, body;
    int status;
    std::string error;
  };
  // The ca node exists but answers 404 like an unknown one, because it is not a token group. 1e300
  // is valid JSON, yet no 64-bit count of seconds can hold it, so the limit is tried on a number
  // that would overflow.
  const std::vector<Case> refused = {
      {"no name", "/api/fedhub/nodes/team/tokens", R"({"expiration":3600})", 400, "give the token a name"},
      {"blank name", "/api/fedhub/nodes/team/tokens", R"({"name":"   "})", 400, "give the token a name"},
      {"not JSON", "/api/fedhub/nodes/team/tokens", "nonsense", 400, "give the token a name"},
      {"a ca node", "/api/fedhub/nodes/ca/tokens", R"({"name":"x"})", 404, "no token group with that id"},
      {"no such node", "/api/fedhub/nodes/nobody/tokens", R"({"name":"x"})", 404,
       "no token group with that id"},
      {"over a century", "/api/fedhub/nodes/team/tokens", R"({"name":"x","expiration":1e300})", 400,
       "the token expiration is more than 100 years away"},
  };
  for (const Case& c : refused) {
    const std::string before = configText();
    auto r = admin("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto v = parse(r);
    // A reply that is not a JSON object is compared as raw text, so a mismatch shows what came
    // back instead of throwing.
    EXPECT_EQ(v.is_object() ? std::string(v.at("error").as_string()) : r.body, c.error) << c.what;
    EXPECT_EQ(configText(), before) << c.what;
  }

  // A replace that leaves tokens out keeps them; an invalid one changes nothing.
  ASSERT_EQ(admin("PUT", "/api/fedhub/policy", kPolicy).status, 200);
  EXPECT_EQ(n_->srv->Config()->federationHub.nodes[0].tokens.size(), 2u);
  const std::string before = configText();
  auto bad = admin("PUT", "/api/fedhub/policy", R"({"enabled":true,"nodes":[{"id":"x","type":"planet"}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("unknown type"), std::string::npos) << bad.body;
  auto notJSON = admin("PUT", "/api/fedhub/policy", "[1,2");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_NE(notJSON.body.find("send the federation hub policy as JSON"), std::string::npos);
  EXPECT_EQ(configText(), before);

  // Revoking: once, then 404 and nothing written.
  const std::string del =
      fmt::format("/api/fedhub/nodes/team/tokens/{}", std::string(t.at("id").as_string()));
  auto d1 = admin("DELETE", del);
  EXPECT_EQ(d1.status, 200) << d1.body;
  EXPECT_EQ(parse(d1).at("ok").as_bool(), true);
  const std::string after = configText();
  auto d2 = admin("DELETE", del);
  EXPECT_EQ(d2.status, 404);
  EXPECT_EQ(parse(d2).at("error").as_string(), "no token with that id");
  EXPECT_EQ(configText(), after);
  EXPECT_EQ(n_->srv->Config()->federationHub.nodes[0].tokens.size(), 1u);
}

TEST_F(HubAPI, ConnectionsAndGroupNames) {
  // Group names: the local ones and those a configured federate announced,
  // found under the comparison form of an id written with colons.
  const std::string fp(64, 'a');
  FederationPolicy p;
  p.id = fp;
  p.name = "partner";
  ASSERT_TRUE(
      n_->srv->FederatesSeen()->Note(p, "192.0.2.1:1", "v2", "inbound", nullptr, true, cot::Time::Now()));
  ASSERT_TRUE(n_->srv->FederatesSeen()->NoteRemoteGroups(p, {"remote-b", "blue", "remote-a"}));
  change(*n_, [&](Config& c) {
    FederateConfig f;
    f.id = colonFingerprint(fp);
    c.federation.federates = {f};
  });
  auto g = parse(admin("GET", "/api/fedhub/groups")).as_array();
  std::vector<std::string> names;
  for (const auto& x : g) names.emplace_back(x.as_string());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find only compares neighbours, so it proves uniqueness because the list is sorted.
  // blue is both a local group and an announced one and must appear once.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* want : {"blue", "remote-a", "remote-b"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

  // Connections: a federation client and a peer client, sorted by name.
  auto pol = std::make_shared<const FederationPolicy>(p);
  // zulu goes in before alpha, so rows in order of arrival would fail the checks below.
  ClientPtr fed = n_->srv->Federation().fedClient("federation", "zulu", "192.0.2.9:1", pol);
  ASSERT_TRUE(n_->srv->Hub().Add(fed));
  auto id = std::make_shared<Identity>();
  ClientPtr peer = n_->srv->Hub().NewClient("peer", "192.0.2.8:1", id);
  peer->Name = "alpha";
  ASSERT_TRUE(n_->srv->Hub().Add(peer));
  auto rows = parse(admin("GET", "/api/fedhub/connections")).as_array();
  ASSERT_EQ(rows.size(), 2u) << bjson::serialize(rows);
  EXPECT_EQ(rows[0].at("name").as_string(), "alpha");
  EXPECT_FALSE(rows[0].as_object().contains("direction"));
  EXPECT_EQ(rows[1].at("name").as_string(), "zulu");
  EXPECT_EQ(rows[1].at("certificateFingerprint").as_string(), fp);
  EXPECT_EQ(rows[1].at("direction").as_string(), "inbound");
  EXPECT_TRUE(rows[1].at("nodes").as_array().empty());
  n_->srv->Hub().Remove(fed);
  n_->srv->Hub().Remove(peer);
}

TEST_F(HubAPI, TakTokenRoutes) {
  auto r = admin("POST", "/Marti/api/generateFederationJwtToken",
                 R"({"expiration":3600,"attributes":{"name":"partner","fingerprint":"AA:BB"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto env = parse(r).as_object();
  EXPECT_EQ(env.at("type").as_string(), "java.lang.String");
  auto c = n_->srv->Federation().parseFedToken(env.at("data").as_string());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Name, "partner");
  EXPECT_EQ(c->Fingerprint, "aabb");
  // Comparing two claims avoids reading the clock in the test: the 3600 seconds asked for must be
  // the distance from issue to expiry.
  EXPECT_NEAR(static_cast<double>(c->Exp - c->Iat), 3600.0, 2.0);

  // Text that is no JSON, a wrongly typed member and a well-formed request with a 70000-character
  // name must all get the same answer, in the envelope of type and data that success uses too.
  for (const std::string& body : {std::string("nonsense"), std::string(R"({"expiration":"x"})"),
                                  "{\"attributes\":{\"name\":\"" + std::string(70000, 'x') + "\"}}"}) {
    auto bad = admin("POST", "/Marti/api/generateFederationJwtToken", body);
    EXPECT_EQ(bad.status, 400) << bad.body.substr(0, 200);
    auto e = parse(bad).as_object();
    EXPECT_EQ(e.at("type").as_string(), "error");
    EXPECT_EQ(e.at("data").as_string(), "expected a token request");
  }

  // The save route makes or updates the federates entry, by name ignoring case.
  change(*n_, [](Config& k) {
    FederateConfig f;
    f.id = "partner-id";
    f.name = "Partner";
    k.federation.federates = {f};
  });
  auto s = admin("POST", "/Marti/api/generateAndSaveFederationJwtToken",
                 R"({"expiration":1900000000,"attributes":{"name":"PARTNER"}})");
  ASSERT_EQ(s.status, 200) << s.body;
  auto cfg = n_->srv->Config();
  // PARTNER finds the entry named Partner, so the list stays at one and that entry is changed in
  // place.
  ASSERT_EQ(cfg->federation.federates.size(), 1u);
  EXPECT_TRUE(cfg->federation.federates[0].tokenFederate);
  EXPECT_EQ(cfg->federation.federates[0].tokenExpiration, 1900000000);
  EXPECT_NE(configText().find("\"tokenFederate\": true"), std::string::npos);
  auto added =
      admin("POST", "/Marti/api/generateAndSaveFederationJwtToken", R"({"attributes":{"name":"newcomer"}})");
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(n_->srv->Config()->federation.federates.size(), 2u);
  // A name that no entry has adds a new one, with the name as its id.
  EXPECT_EQ(n_->srv->Config()->federation.federates[1].id, "newcomer");
}

// No policy is put first, so this test never creates the group team or the token x. Getting 401
// and 403 rather than 404 shows that permission is decided before the target is looked up.
TEST_F(HubAPI, OnlyAdministratorsReachTheRoutes) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/fedhub/policy"},
      {"PUT", "/api/fedhub/policy"},
      {"GET", "/api/fedhub/connections"},
      {"GET", "/api/fedhub/groups"},
      {"POST", "/api/fedhub/nodes/team/tokens"},
      {"DELETE", "/api/fedhub/nodes/team/tokens/x"},
      {"POST", "/Marti/api/generateFederationJwtToken"},
      {"POST", "/Marti/api/generateAndSaveFederationJwtToken"},
  };
  // A cookie session of the administrator, with its CSRF token.
  const std::string jar = n_->root + "/jar";
  auto in = call("POST", "/api/login",
                 fmt::format(R"({{"username":"{}","password":"admin-pass-1"}})", admin_), "-c " + jar);
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string csrf(parse(in).at("csrf").as_string());
  const std::string before = configText();
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(call(method, path, "{}", "").status, 401) << method << " " << path;
    EXPECT_EQ(call(method, path, "{}", "-u 'alice:alice-pass-1'").status, 403) << method << " " << path;
    // Reading needs no CSRF header, the cookie alone is enough; the other methods must be refused
    // without it.
    if (method == "GET") {
      EXPECT_EQ(call(method, path, "", "-b " + jar).status, 200) << path;
      continue;
    }
    auto noCSRF = call(method, path, "{}", "-b " + jar);
    EXPECT_EQ(noCSRF.status, 403) << method << " " << path;
    EXPECT_NE(noCSRF.body.find("missing or invalid CSRF token"), std::string::npos) << noCSRF.body;
  }
  EXPECT_EQ(configText(), before);
  // With the header the session gets through.
  auto ok = call("POST", "/Marti/api/generateFederationJwtToken", "{}",
                 "-b " + jar + " -H 'X-CSRF-Token: " + csrf + "'");
  // The same cookie that got 403 above now passes, so the header made the difference. An empty
  // object is enough for a token request.
  EXPECT_EQ(ok.status, 200) << ok.body;
}

}  // namespace
}  // namespace kelb::server::test
