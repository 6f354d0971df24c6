// Missions on a running server, driven with curl as TAK clients drive them:
// creation and its notice to stream clients in the mission's groups, the
// mission token (read back with python3-jwt), updates by the owner only,
// reading with changes and passwords, the list, deletion with its files,
// who sees and holds which role, hostile names and windows, and durability
// after kill -9.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "cot/uid.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/files/resources.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"
#include "server/missions/token.hpp"
#include "server/transport/tak_client.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// Text that is not JSON becomes null, so a caller's is_object check covers both a broken body and
// one of another shape.
bjson::value parseMissionJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bjson::parse(s, ec);
  return ec ? bjson::value(nullptr) : v;
}

// Runs a shell command; its standard output.
std::string sh(const std::string& cmd) {
  // The exit status and the error output are not looked at. A command that fails shows up as
  // output that differs from the expected text.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The report gives the device a callsign equal to its UID. Its stale time lies far in the future,
// so the event does not expire during a run.
std::string selfReport(const std::string& uid) {
  return fmt::format(
      R"(<event version="2.0" uid="{0}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z"><point lat="1" lon="2" hae="0" )"
      R"(ce="9" le="9"/><detail><contact callsign="{0}" endpoint="*:-1:stcp"/></detail></event>)",
      uid);
}

// Runs a real server in this process on free loopback ports with a data folder of its own. A test
// calls Start first, then sends HTTP requests with as() and opens stream connections with
// client(). Some tests also change records directly through srv_, to set up states that requests
// would not easily produce.
class MissionsAPI : public ::testing::Test {
 protected:
  // The order matters: connections close before the server stops, and the server is destroyed
  // before its data folder is removed. The checks let this run after a Start that failed halfway.
  void TearDown() override {
    clients_.clear();
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // alice and bob in group A, carol in group B, dave in A and C; anonymous
  // callers allowed unless extra says otherwise.
  void Start(const std::string& extra = "") {
    root_ = kelb::testing::TempDir("kelb-missions");
    http_ = kelb::testing::FreePort();
    tcp_ = kelb::testing::FreePort();
    // extra is pasted in after the last member of the object, so it must start with a comma. A
    // test may repeat an earlier key there, as TokenOnlyRequestNeedsAnonymousAccess does, and
    // counts on the later one winning.
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}{}}})",
        tcp_, http_, extra);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // The password follows the same "name-pass-1" pattern as the others, which lets as() sign in
    // as admin too.
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    Directory& d = srv_->Directory();
    for (const char* g : {"A", "B", "C"}) ASSERT_TRUE(d.EnsureGroup(g, "", false));
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"A"}));
    // Differs from bob by case alone. The tests use this account to show that user names are
    // compared exactly, although mission names are not.
    ASSERT_TRUE(d.AddUser("Bob", "Bob-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-pass-1", false, {"B"}));
    ASSERT_TRUE(d.AddUser("dave", "dave-pass-1", false, {"A", "C"}));
    // Accounts and groups exist before the listeners open, so no request can meet a half-filled
    // directory.
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http_, path); }
  // Sends one request with curl. The path goes out as written, so callers do their own
  // percent-encoding. An empty user sends no credentials, which makes the request anonymous unless
  // extra adds a header.
  CurlResult as(const std::string& user, const std::string& method, const std::string& path,
                std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-X", method, url(path)};
    if (!user.empty()) args.insert(args.begin(), {"-u", user + ":" + user + "-pass-1"});
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(args);
  }
  // The one mission view of an envelope.
  static bjson::object view(const CurlResult& r) {
    // Gives an empty object when the reply has no data list or an empty one. The status is
    // therefore checked first, so that a refusal is reported as such and not as a missing member.
    auto v = parseMissionJSON(r.body);
    if (!v.is_object() || !v.as_object()["data"].is_array() || v.as_object()["data"].as_array().empty())
      return {};
    return v.as_object()["data"].as_array()[0].as_object();
  }
  // When there is no error member the whole body is returned behind a marker, so a failed
  // comparison shows what the server really said.
  static std::string err(const CurlResult& r) {
    auto v = parseMissionJSON(r.body);
    if (!v.is_object() || !v.as_object().contains("error")) return "(no error member) " + r.body;
    return std::string(v.as_object()["error"].as_string());
  }
  // Keeps the order of the reply, so comparing with a list also checks how the server sorted it.
  // Expects a list envelope.
  static std::vector<std::string> names(const CurlResult& r) {
    std::vector<std::string> out;
    auto v = parseMissionJSON(r.body);
    if (!v.is_object()) return out;
    for (const auto& m : v.as_object()["data"].as_array())
      out.emplace_back(m.as_object().at("name").as_string());
    return out;
  }

  // A signed-in stream client that has reported itself as uid.
  TakClient& client(const std::string& user, const std::string& uid) {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    // Signs in with the XML auth message that TAK clients send on the stream before anything else.
    EXPECT_TRUE(c->Send(fmt::format(R"(<auth><cot username="{0}" password="{0}-pass-1"/></auth>)", user)));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    EXPECT_TRUE(c->Send(selfReport(uid)));
    // The server handles the report on its own time, so this polls the hub for up to five seconds.
    // Until the hub knows the UID, a notice addressed to this device would find nobody.
    for (int i = 0; i < 500 && !srv_->Hub().ByUID(uid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(srv_->Hub().ByUID(uid));
    // The list holds pointers, so the returned reference stays valid when later clients make the
    // vector grow.
    clients_.push_back(std::move(c));
    return *clients_.back();
  }
  // Matches on the mission's name as well as on the event type, since one client may be sent
  // notices of several missions.
  static std::optional<Received> notice(TakClient& c, const std::string& type, const std::string& name) {
    return c.WaitFor(
        [&](const Received& r) {
          auto* m = r.ev.D("mission");
          return r.ev.Type == type && m && m->Attr("name") == name;
        },
        10s);
  }
  // Looks at what has already arrived and does not wait. A false result proves something only
  // after a later event is known to have been received.
  static bool heldNotice(const TakClient& c, const std::string& name) {
    for (const auto& r : c.got) {
      auto* m = r.ev.D("mission");
      if (m && m->Attr("name") == name) return true;
    }
    return false;
  }
  // Searches the lines the server's log buffer holds at this moment. A line written a little later
  // is missed, so some callers poll.
  bool logged(std::string_view text) {
    for (const auto& l : srv_->Logs().Tail())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Empty until Start has run, which tells TearDown that there is no folder to remove.
  std::string root_;
  int http_ = 0, tcp_ = 0;
  std::unique_ptr<Server> srv_;
  std::vector<std::unique_ptr<TakClient>> clients_;
};

// Takes one mission through its whole life. alice, in group A, creates and owns it; bob shares the
// group but not the ownership; carol is outside. The GUID and token of the creation reply are kept
// and used in the later steps.
TEST_F(MissionsAPI, CreateNotifyUpdateReadAndDelete) {
  Start();
  TakClient& a = client("alice", "ANDROID-A");
  TakClient& c = client("carol", "ANDROID-C");

  auto r =
      as("alice", "PUT", "/Marti/api/missions/%20alpha%20?creatorUid=ANDROID-A&group=A&description=first");
  // The name was sent as " alpha " with encoded spaces. Below it is stored without them.
  ASSERT_EQ(r.status, 201) << r.body;
  auto v = view(r);
  EXPECT_EQ(v["name"].as_string(), "alpha");
  EXPECT_EQ(v["tool"].as_string(), "public");
  EXPECT_EQ(bjson::serialize(v["keywords"]), "[]");
  EXPECT_EQ(bjson::serialize(v["groups"]), R"(["A"])");
  EXPECT_EQ(v["passwordProtected"].as_bool(), false);
  EXPECT_FALSE(v.contains("parentMission"));
  EXPECT_FALSE(v.contains("missionChanges"));
  // -1 stands for no expiry date.
  EXPECT_EQ(v["expiration"].as_int64(), -1);
  // The owner role is part of the creation reply. The owner's update further down gets a token
  // again but no ownerRole.
  EXPECT_EQ(v["ownerRole"].as_object()["type"].as_string(), "MISSION_OWNER");
  EXPECT_EQ(v["defaultRole"].as_object()["type"].as_string(), "MISSION_SUBSCRIBER");
  const std::string guid(v["guid"].as_string());
  const std::string token(v["token"].as_string());
  // The reply carries a token, which a cache must not keep.
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  // Every view and the envelope are written in key order.
  fs::path body = fs::path(root_) / "created.json";
  // The raw body goes to a file because the check is about the order in which members were
  // written. jq's keys_unsorted gives that order and keys gives the sorted one, so equal lists
  // mean sorted output.
  std::ofstream(body) << r.body;
  EXPECT_EQ(sh("jq -c '[(keys_unsorted == keys), (.data[0] | keys_unsorted == keys), "
               "(.data[0].defaultRole | keys_unsorted)]' " +
               body.string()),
            "[true,true,[\"permissions\",\"type\"]]\n");
  // The token: HS256, the claims in their order, no expiry.
  EXPECT_EQ(
      sh("/usr/bin/python3 -c 'import jwt,sys,json; t=sys.argv[1]; "
         "print(json.dumps(jwt.get_unverified_header(t), "
         "sort_keys=True)); print(list(jwt.decode(t, options={\"verify_signature\": False}).keys()))' " +
         token),
      "{\"alg\": \"HS256\", \"typ\": \"JWT\"}\n['jti', 'iat', 'sub', 'iss', 'MISSION_NAME', "
      "'MISSION_GUID']\n");
  // Reads the claims without checking the signature; TokenEndpoint does that with the real key.
  // The subject is the creatorUid of the request.
  EXPECT_EQ(sh("/usr/bin/python3 -c 'import jwt,sys; c=jwt.decode(sys.argv[1], "
               "options={\"verify_signature\": False}); "
               "print(c[\"sub\"], c[\"MISSION_NAME\"], c[\"MISSION_GUID\"] == sys.argv[2], \"exp\" in c)' " +
               token + " " + guid),
            "ANDROID-A alpha True False\n");

  auto n = notice(a, "t-x-m-n", "alpha");
  ASSERT_TRUE(n);
  const auto* el = n->ev.D("mission");
  EXPECT_EQ(el->Attr("type"), "CREATE");
  EXPECT_EQ(el->Attr("tool"), "public");
  EXPECT_EQ(el->Attr("guid"), guid);
  // The author is the device named in the creation request, not the user name.
  EXPECT_EQ(el->Attr("authorUid"), "ANDROID-A");
  EXPECT_EQ(n->ev.How, "h-g-i-g-o");
  EXPECT_TRUE(logged("mission created"));
  // carol is in no group of alpha: a mission that everyone sees reaches her
  // after alpha's notice would have.
  ASSERT_EQ(as("admin", "PUT", "/Marti/api/missions/b-side?groups=B&creatorUid=ADM").status, 201);
  ASSERT_TRUE(notice(c, "t-x-m-n", "b-side"));
  EXPECT_FALSE(heldNotice(c, "alpha"));

  // The owner again: 200, the stored spelling, the same GUID, no notice.
  r = as("alice", "POST",
         "/Marti/api/missions/ALPHA?creatorUid=ANDROID-A&description=&chatRoom=room"
         "&defaultRole=bogus&inviteOnly=YES&expiration=%2042%20&keywords=k1,k2&keywords=k3"
         "&password=ignored");
  // One request with many odd values. An unknown default role leaves subscriber in place, YES
  // counts as true, " 42 " is trimmed to 42, and the comma list and the repeated keywords
  // parameter are joined into one list.
  ASSERT_EQ(r.status, 200) << r.body;
  v = view(r);
  EXPECT_EQ(v["name"].as_string(), "alpha");
  EXPECT_EQ(v["guid"].as_string(), guid);
  EXPECT_FALSE(v.contains("ownerRole"));
  EXPECT_TRUE(v.contains("token"));
  // An empty description is a value like any other and replaces "first".
  EXPECT_EQ(v["description"].as_string(), "");
  EXPECT_EQ(v["chatRoom"].as_string(), "room");
  EXPECT_EQ(v["defaultRole"].as_object()["type"].as_string(), "MISSION_SUBSCRIBER");
  EXPECT_EQ(v["inviteOnly"].as_bool(), true);
  EXPECT_EQ(v["expiration"].as_int64(), 42);
  EXPECT_EQ(bjson::serialize(v["keywords"]), R"(["k1","k2","k3"])");
  // The password in the update did not take effect: the mission is still open.
  EXPECT_EQ(v["passwordProtected"].as_bool(), false);
  // A signed-in creator owns it without a device UID; others do not.
  EXPECT_EQ(as("alice", "PUT", "/Marti/api/missions/alpha?defaultRole=").status, 200);
  // bob names alice's device, but he is signed in under his own account, so the claimed UID does
  // not make him the owner.
  r = as("bob", "PUT", "/Marti/api/missions/alpha?creatorUid=ANDROID-A");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err(r), "only the mission owner can change this mission");

  // Reading: by name in any case and by GUID, with the change log.
  r = as("bob", "GET", "/Marti/api/missions/Alpha?changes=true&logs=true");
  ASSERT_EQ(r.status, 200) << r.body;
  v = view(r);
  // The owner's updates above left no entry, so the creation is still the sole change.
  ASSERT_EQ(v["missionChanges"].as_array().size(), 1u);
  auto ch = v["missionChanges"].as_array()[0].as_object();
  EXPECT_EQ(ch["type"].as_string(), "CREATE_MISSION");
  EXPECT_EQ(ch["missionGuid"].as_string(), guid);
  EXPECT_EQ(ch["isFederatedChange"].as_bool(), false);
  EXPECT_EQ(ch["serverTime"], ch["timestamp"]);
  EXPECT_EQ(bjson::serialize(v["logs"]), "[]");
  // The window starts long after the creation. The list is then present and empty, where a request
  // without changes=true gets no such member at all.
  r = as("bob", "GET", "/Marti/api/missions/guid/" + guid + "?changes=true&start=2999-01-01T00:00:00Z");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bjson::serialize(view(r)["missionChanges"]), "[]");
  // carol is told that the mission is not visible to her, with 403. The 404 further down is for
  // names that do not exist.
  r = as("carol", "GET", "/Marti/api/missions/alpha");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err(r), "you are not in a group that can see this mission");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(as("bob", "GET", "/Marti/api/missions/nosuch").status, 404);
  // A GUID path can be read but not written, so this is an unknown route even though the mission
  // exists.
  EXPECT_EQ(as("bob", "PUT", "/Marti/api/missions/guid/" + guid).status, 404);
  EXPECT_EQ(as("bob", "GET", "/Marti/api/missions/alpha/nosuch").status, 404);

  // Deleting: bob's default role holds no MISSION_DELETE; alice's does.
  r = as("bob", "DELETE", "/Marti/api/missions/alpha");
  // Being able to read the mission is not enough to delete it: the role is checked as well as the
  // group.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err(r), "your mission role does not allow MISSION_DELETE");
  // Puts a cached event beside the mission, to show below that deletion takes it along.
  srv_->MissionStore()->SetCoT("alpha", "item-1", "<event/>");
  // The Authorization header is taken by the basic sign-in, so the token travels in
  // MissionAuthorization. The query names no device, yet the notice below carries ANDROID-A, the
  // subject of that token.
  r = as("alice", "DELETE", "/Marti/api/missions/alpha", {"-H", "MissionAuthorization: Bearer " + token});
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply to a deletion still shows the mission as it was.
  EXPECT_EQ(view(r)["guid"].as_string(), guid);
  auto d = notice(a, "t-x-m-d", "alpha");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ev.D("mission")->Attr("type"), "DELETE");
  EXPECT_EQ(d->ev.D("mission")->Attr("authorUid"), "ANDROID-A");
  EXPECT_FALSE(srv_->MissionStore()->CoT("alpha", "item-1"));
  EXPECT_EQ(as("alice", "GET", "/Marti/api/missions/alpha").status, 404);
  EXPECT_TRUE(logged("mission deleted"));
}

// Sets up missions that differ in group, password and tool, and compares what alice, an anonymous
// caller and the administrator find in the list. Two later steps cover a mission whose group no
// longer exists and an empty store.
TEST_F(MissionsAPI, ListsWhatTheCallerMaySee) {
  Start();
  // Only the missions made here: the checklist template mission every server holds is left out.
  ASSERT_TRUE(srv_->MissionStore()->Delete("exchecktemplates"));
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/a-mission?group=A").status, 201);
  // carol names no group, so the mission gets the one she is in, B. The anonymous mission below
  // gets __ANON__ in the same way. Both are checked further down.
  ASSERT_EQ(as("carol", "PUT", "/Marti/api/missions/b-mission").status, 201);
  ASSERT_EQ(as("", "PUT", "/Marti/api/missions/anon-mission").status, 201);
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/secret?password=pw-1&tool=ExCheck").status, 201);
  ASSERT_EQ(as("admin", "PUT", "/Marti/api/missions/nogroup?group=A").status, 201);
  // A mission whose tool is empty is listed under tool=public.
  ASSERT_TRUE(srv_->MissionStore()->Update("nogroup", [](Mission& m) -> Status {
    // With no groups left, the mission becomes visible to everyone, the anonymous caller included.
    m.Groups.clear();
    m.Tool.clear();
    return Ok();
  }));

  auto r = as("alice", "GET", "/Marti/api/missions");
  ASSERT_EQ(r.status, 200) << r.body;
  auto env = parseMissionJSON(r.body).as_object();
  EXPECT_EQ(env["type"].as_string(), "Mission");
  // "secret" is in alice's group but is missing here: protected missions are listed when
  // passwordProtected=true asks for them.
  EXPECT_EQ(names(r), (std::vector<std::string>{"a-mission", "nogroup"}));
  EXPECT_EQ(names(as("alice", "GET", "/Marti/api/missions?passwordProtected=true")),
            (std::vector<std::string>{"a-mission", "nogroup", "secret"}));
  // The tool is compared without regard to case: excheck finds ExCheck.
  EXPECT_EQ(names(as("alice", "GET", "/Marti/api/missions?passwordProtected=true&tool=excheck")),
            (std::vector<std::string>{"secret"}));
  EXPECT_EQ(names(as("alice", "GET", "/Marti/api/missions?tool=PUBLIC")),
            (std::vector<std::string>{"a-mission", "nogroup"}));
  EXPECT_EQ(names(as("", "GET", "/Marti/api/missions")),
            (std::vector<std::string>{"anon-mission", "nogroup"}));
  // The administrator sees the missions of every group, but protected ones stay out of this list
  // too unless asked for.
  EXPECT_EQ(names(as("admin", "GET", "/Marti/api/missions")),
            (std::vector<std::string>{"a-mission", "anon-mission", "b-mission", "nogroup"}));
  auto b = view(as("carol", "GET", "/Marti/api/missions/b-mission"));
  EXPECT_EQ(bjson::serialize(b["groups"]), R"(["B"])");
  auto anon = view(as("", "GET", "/Marti/api/missions/anon-mission"));
  EXPECT_EQ(bjson::serialize(anon["groups"]), R"(["__ANON__"])");
  EXPECT_EQ(anon["passwordProtected"].as_bool(), false);
  EXPECT_EQ(view(as("admin", "GET", "/Marti/api/missions/secret"))["passwordProtected"].as_bool(), true);
  // Searches the body of alice's first list, which must not carry the stored hash under any
  // member.
  EXPECT_EQ(r.body.find("passwordHash"), std::string::npos);

  // A mission whose only group was deleted: administrators only.
  ASSERT_TRUE(srv_->Directory().DeleteGroup("C"));
  // Written into the record directly, to get a mission that still names the deleted group.
  ASSERT_TRUE(srv_->MissionStore()->Update("a-mission", [](Mission& m) -> Status {
    m.Groups = {"C"};
    return Ok();
  }));
  // dave was a member of C. With the group gone the name in the record matches nobody, and he is
  // refused like an outsider.
  r = as("dave", "GET", "/Marti/api/missions/a-mission");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err(r), "you are not in a group that can see this mission");
  EXPECT_EQ(as("admin", "GET", "/Marti/api/missions/a-mission").status, 200);

  // With nothing stored the list is an empty list.
  for (const auto& m : srv_->MissionStore()->All()) ASSERT_TRUE(srv_->MissionStore()->Delete(m.Name));
  // The member must be an empty array and not null, since clients walk through it.
  r = as("alice", "GET", "/Marti/api/missions");
  EXPECT_EQ(bjson::serialize(parseMissionJSON(r.body).as_object()["data"]), "[]");
}

// Goes through the ways into a protected mission: password, token, the creator's subscription and
// administrator rights. Blocking after failed guesses comes near the end, because it holds for the
// address that all requests of this test share.
TEST_F(MissionsAPI, PasswordsTokensAndRoles) {
  Start();
  auto r = as("", "PUT", "/Marti/api/missions/locked?creatorUid=OWNER-1&password=right-pw");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string token(view(r)["token"].as_string());
  ASSERT_EQ(as("", "PUT", "/Marti/api/missions/other?creatorUid=OTHER-1").status, 201);
  // The second PUT comes from the device that made the mission, so it counts as the owner's
  // update. Its reply carries a token just as the first one did.
  const std::string otherToken(
      view(as("", "PUT", "/Marti/api/missions/other?creatorUid=OTHER-1"))["token"].as_string());

  r = as("", "GET", "/Marti/api/missions/locked");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(err(r), "this mission is password protected");
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked?password=right-pw").status, 200);
  // The token is the only credential: the anonymous caller with its role,
  // in either header TAK software uses.
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked", {"-H", "Authorization: Bearer " + token}).status,
            200);
  // The status is 200 here because of the token alone: the same request without a header was
  // refused with 401 above.
  EXPECT_EQ(
      as("", "GET", "/Marti/api/missions/locked", {"-H", "MissionAuthorization: Bearer " + token}).status,
      200);
  // A token of another mission, or a broken one, opens nothing.
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked", {"-H", "Authorization: Bearer " + otherToken}).status,
            401);
  // Four ways to break a token: the last three characters cut off, no token at all, one character
  // too many, and an intact header and claims with another signature.
  for (std::string bad : std::vector<std::string>{token.substr(0, token.size() - 3), "garbage", token + "x",
                                                  token.substr(0, token.rfind('.') + 1) + "AAAA"})
    EXPECT_EQ(
        as("", "GET", "/Marti/api/missions/locked", {"-H", "MissionAuthorization: Bearer " + bad}).status,
        401)
        << bad;
  // The creator's subscription needs no password; the device UID of the
  // token wins over the query.
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked?clientUid=OWNER-1").status, 200);
  // creatorUid takes precedence over uid, so the caller counts as SOMEONE and has no subscription.
  // In the next request creatorUid is empty and is passed over, so OWNER-1 applies.
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked?uid=OWNER-1&creatorUid=SOMEONE").status, 401);
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked?uid=OWNER-1&creatorUid=", {}).status, 200);
  // An administrator needs neither password nor token.
  EXPECT_EQ(as("admin", "GET", "/Marti/api/missions/locked").status, 200);

  // Guessing is limited per address: once blocked, the right password fails too.
  int refused = 0;
  // Twelve wrong guesses in a row. Each gets the same 401, so the replies do not show at which
  // guess the block began.
  for (int i = 0; i < 12; ++i)
    refused += as("", "GET", "/Marti/api/missions/locked?password=guess").status == 401;
  EXPECT_EQ(refused, 12);
  // The same request was answered with 200 earlier in this test. The block, not the password,
  // makes it fail now.
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked?password=right-pw").status, 401);
  // A subscriber still reads it.
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/locked", {"-H", "Authorization: Bearer " + token}).status,
            200);

  // A subscription taken by user Bob is not bob's.
  ASSERT_TRUE(srv_->MissionStore()->Update("other", [](Mission& m) -> Status {
    // Written directly into the record: an owner subscription bound to the account Bob, and a
    // read-only one bound to no account.
    m.Subs.push_back(MissionSub{"BOB-1", "Bob", "MISSION_OWNER", cot::Now()});
    m.Subs.push_back(MissionSub{"RO-1", "", "MISSION_READONLY_SUBSCRIBER", cot::Now()});
    return Ok();
  }));
  r = as("bob", "DELETE", "/Marti/api/missions/other?clientUid=BOB-1");
  EXPECT_EQ(r.status, 403) << r.body;
  // The group is checked before the role. The mission still belongs to the anonymous group, so bob
  // gets this message first; moving it to group A below brings the role check into play.
  EXPECT_EQ(err(r), "you are not in a group that can see this mission");
  ASSERT_TRUE(srv_->MissionStore()->Update("other", [](Mission& m) -> Status {
    m.Groups = {"A"};
    return Ok();
  }));
  // bob names the device that holds the owner role. The subscription belongs to Bob, so bob is
  // left with a role that cannot delete.
  r = as("bob", "DELETE", "/Marti/api/missions/other?clientUid=BOB-1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err(r), "your mission role does not allow MISSION_DELETE");
  r = as("bob", "DELETE", "/Marti/api/missions/other?clientUid=RO-1");
  EXPECT_EQ(err(r), "your mission role does not allow MISSION_DELETE");
  // The same request succeeds when user name and device both match the subscription.
  EXPECT_EQ(as("Bob", "DELETE", "/Marti/api/missions/other?clientUid=BOB-1").status, 200);
}

TEST_F(MissionsAPI, TokenOnlyRequestNeedsAnonymousAccess) {
  // Repeats allowAnonymous to override the true that Start writes.
  Start(R"(, "allowAnonymous": false)");
  auto r = as("alice", "PUT", "/Marti/api/missions/m?creatorUid=A-1");
  ASSERT_EQ(r.status, 201);
  const std::string token(view(r)["token"].as_string());
  // A token gives a role in a mission, not an identity. With anonymous access off, a request
  // without an account is refused before the token can help.
  EXPECT_EQ(as("", "GET", "/Marti/api/missions/m", {"-H", "Authorization: Bearer " + token}).status, 401);
  EXPECT_EQ(
      as("alice", "GET", "/Marti/api/missions/m", {"-H", "MissionAuthorization: Bearer " + token}).status,
      200);
}

// Covers what the server makes of awkward input in three places: the mission name, the two group
// parameters and the time window of the change log.
TEST_F(MissionsAPI, BadNamesGroupsAndWindows) {
  Start();
  // The bad names are one that is empty after trimming, one of 256 bytes, several with control
  // characters, one with a byte that is not valid UTF-8, and one with U+0085, a control character
  // that takes two bytes.
  for (std::string bad : std::vector<std::string>{"%20%20", std::string(256, 'n'), "a%00b", "a%0Db", "a%0Ab",
                                                  "a%09b", "a%7Fb", "a%FFb", "a%C2%85b"}) {
    auto r = as("alice", "PUT", "/Marti/api/missions/" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(err(r), "invalid mission name") << bad;
  }
  // 255 bytes is the longest name allowed, one less than the refused one above.
  auto r = as("alice", "PUT", "/Marti/api/missions/" + std::string(255, 'n'));
  EXPECT_EQ(r.status, 201);
  // The encoded slash belongs to the name. The path must be split before it is decoded, or this
  // would be mission "a" with a segment "b".
  r = as("alice", "PUT", "/Marti/api/missions/a%2Fb");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(view(r)["name"].as_string(), "a/b");
  EXPECT_EQ(as("alice", "GET", "/Marti/api/missions/A%2FB").status, 200);

  r = as("alice", "PUT", "/Marti/api/missions/g?group=nosuch");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(err(r), "group not found: \"nosuch\"");
  // The two parameters are read differently: groups takes its value as one name, comma included,
  // while group is split at commas and trimmed, as the next request shows.
  r = as("alice", "PUT", "/Marti/api/missions/g?groups=A,B");
  EXPECT_EQ(err(r), "group not found: \"A,B\"");
  r = as("alice", "PUT", "/Marti/api/missions/g?group=A,%20B");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err(r), "you are not a member of group \"B\"");
  // A refused group leaves nothing behind, although alice is a member of A, the first one in the
  // list.
  EXPECT_FALSE(srv_->MissionStore()->Get("g"));
  // An administrator may use groups without being a member. The values of both parameters end up
  // in one list.
  r = as("admin", "PUT", "/Marti/api/missions/g?group=A,%20B&groups=C");
  EXPECT_EQ(bjson::serialize(view(r)["groups"]), R"(["A","B","C"])");

  // Windows that cannot be read set no bound; huge ones saturate.
  for (std::string q :
       std::vector<std::string>{"secago=abc", "start=notatime", "end=", "secago=60&start=notatime", "start=0",
                                "secago=9223372036854775807", "secago=-5", "start=1000000000000000000",
                                "end=99999999999999999999999"}) {
    // The mission was created a moment ago and has one change, so a window without a bound, or one
    // reaching far enough back, shows exactly that one.
    r = as("admin", "GET", "/Marti/api/missions/g?changes=true&" + q);
    ASSERT_EQ(r.status, 200) << q;
    // This start lies far in the future, so it is the one query that hides the change. secago=-5
    // must not act the same way, although taken literally it would also begin in the future.
    const bool none = q.starts_with("start=1000");
    EXPECT_EQ(view(r)["missionChanges"].as_array().size(), none ? 0u : 1u) << q;
  }
}

// Three stored files cover the cases: alice's own, alice's but used by two missions, and bob's. A
// fourth entry points to a file that was never stored.
TEST_F(MissionsAPI, DeepDeleteRemovesOnlyUnsharedFilesTheCallerOwns) {
  Start();
  Resources* res = srv_->Res();
  // Stores the bytes, then a file record pointing to them by hash, and returns the hash. The
  // submitter decides later whose file it is.
  auto put = [&](const std::string& uid, const std::string& content, const std::string& submitter) {
    auto hash = res->Blobs().PutBytes(content);
    EXPECT_TRUE(hash);
    Resource f;
    f.UID = uid;
    f.Hash = *hash;
    f.Name = uid + ".txt";
    f.Submitter = submitter;
    f.Submitted = cot::Now();
    EXPECT_TRUE(res->Put(f));
    return f.Hash;
  };
  const std::string mine = put("mine", "alice's", "alice"), shared = put("shared", "both", "alice"),
                    theirs = put("theirs", "bob's", "bob");
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m1?creatorUid=A-1").status, 201);
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m2?creatorUid=A-1").status, 201);
  // Adds contents straight to the record, which also allows the entry for the file that does not
  // exist.
  auto add = [&](const std::string& mission, std::vector<std::pair<std::string, std::string>> files) {
    ASSERT_TRUE(srv_->MissionStore()->Update(mission, [&](Mission& m) -> Status {
      for (auto& [uid, hash] : files) m.Contents.push_back(MissionContent{uid, hash, "A-1", cot::Now(), {}});
      return Ok();
    }));
  };
  add("m1", {{"mine", mine}, {"shared", shared}, {"theirs", theirs}, {"gone", std::string(64, 'a')}});
  add("m2", {{"shared", shared}});

  auto v = view(as("alice", "GET", "/Marti/api/missions/m1"));
  auto contents = v["contents"].as_array();
  ASSERT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents[0].as_object()["data"].as_object()["name"].as_string(), "mine.txt");
  EXPECT_FALSE(contents[0].as_object().contains("keywords"));
  // An entry without a stored file still appears with its uid and hash, and with an empty name, so
  // one missing file does not break the view.
  auto gone = contents[3].as_object()["data"].as_object();
  EXPECT_EQ(gone["uid"].as_string(), "gone");
  EXPECT_EQ(gone["hash"].as_string(), std::string(64, 'a'));
  EXPECT_EQ(gone["name"].as_string(), "");

  // "mine" goes, since alice submitted it and no other mission uses it. "shared" stays because m2
  // still lists it, and "theirs" stays because bob submitted it.
  auto r = as("alice", "DELETE", "/Marti/api/missions/m1?deepDelete=true&creatorUid=A-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(res->Get("mine"));
  EXPECT_TRUE(res->Get("shared"));
  EXPECT_TRUE(res->Get("theirs"));
  EXPECT_TRUE(srv_->MissionStore()->Get("m2"));
}

// A mission answered 201 is there after the process is killed at once.
// A marker (or any event) of uid addressed to the missions.
std::string toMission(const std::string& uid, const std::string& type,
                      const std::vector<std::string>& missions, double lat = 1.5,
                      const std::string& extra = "") {
  // Each mission becomes a dest element inside marti, the part of the event that says where it
  // should go.
  std::string dests;
  for (const auto& m : missions) dests += fmt::format(R"(<dest mission="{}"/>)", m);
  // extra is placed inside detail ahead of marti, for instance the link elements of a deletion.
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="{}" how="h-g-i-g-o" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z"><point lat="{}" lon="2" hae="0" )"
      R"(ce="9" le="9"/><detail><contact callsign="Pin"/><usericon iconsetPath="set/pin.png"/>)"
      R"(<color argb="-65536"/>{}<marti>{}</marti></detail></event>)",
      uid, type, lat, extra, dests);
}

// Everything a client got up to a broadcast sentinel that the server sends
// after the events in question: what it has not got by then, it never gets.
std::vector<Received> upToSentinel(Server& srv, std::vector<TakClient*> cs) {
  cot::Event ev = cot::New(cot::NewUID(), "a-f-G-sentinel", "m-g", std::chrono::seconds(60));
  // The UID is copied first because the next line moves the event away.
  const std::string uid = ev.UID;
  srv.Publish(std::move(ev));
  std::vector<Received> all;
  for (TakClient* c : cs) {
    EXPECT_TRUE(c->WaitFor([&](const Received& r) { return r.ev.UID == uid; }, 10s));
    // Adds everything a client has received since it connected, not just since the last call.
    // Counts made from the result are therefore running totals for the whole test.
    all.insert(all.end(), c->got.begin(), c->got.end());
  }
  return all;
}

// Counts as int, so that results can be compared with plain literals without sign warnings.
int countOf(const std::vector<Received>& got, const std::function<bool(const Received&)>& pred) {
  return static_cast<int>(std::count_if(got.begin(), got.end(), pred));
}

// Follows map items through a mission: added, moved, refused, sent to two missions and deleted.
// Each step checks both what the connected clients receive and what the record holds. Five clients
// stand for the creator, a subscriber, a read-only subscriber and two devices whose subscriptions
// must not count.
TEST_F(MissionsAPI, MapItemsFromCoTAndTheirNotices) {
  Start();
  TakClient& a = client("alice", "ANDROID-A");
  TakClient& b = client("bob", "ANDROID-B");
  TakClient& d = client("dave", "ANDROID-D");
  TakClient& c = client("carol", "ANDROID-C");
  TakClient& other = client("Bob", "ANDROID-O");
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m1?creatorUid=ANDROID-A&group=A").status, 201);
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m2?creatorUid=ANDROID-A&group=A").status, 201);
  // The subscriptions go directly into the record. That makes it possible to set up those of
  // carol's device and of ANDROID-O, which must then have no effect.
  ASSERT_TRUE(srv_->MissionStore()->Update("m1", [](Mission& m) -> Status {
    m.Subs.push_back(MissionSub{"ANDROID-B", "bob", "MISSION_SUBSCRIBER", cot::Now()});
    m.Subs.push_back(MissionSub{"ANDROID-D", "dave", "MISSION_READONLY_SUBSCRIBER", cot::Now()});
    // carol's device may not see the mission: a subscription does not change that.
    m.Subs.push_back(MissionSub{"ANDROID-C", "", "MISSION_SUBSCRIBER", cot::Now()});
    // Named for another user than the one who holds the UID now.
    m.Subs.push_back(MissionSub{"ANDROID-O", "alice", "MISSION_OWNER", cot::Now()});
    return Ok();
  }));

  // A new item: the marker first, then the change notice, to subscribers only.
  ASSERT_TRUE(b.Send(toMission("pin-1", "a-u-G", {"m1"})));
  ASSERT_TRUE(a.WaitFor([](const Received& r) { return r.ev.UID == "pin-1"; }, 10s));
  auto n = a.WaitType("t-x-m-c", 10s);
  ASSERT_TRUE(n);
  // The raw text is searched because these checks also fix the order of attributes and elements,
  // which a parsed event would not show.
  const std::string& x = n->data;
  EXPECT_NE(x.find(R"(how="h-g-i-g-o")"), std::string::npos) << x;
  EXPECT_NE(x.find(R"(access="Undefined")"), std::string::npos) << x;
  EXPECT_NE(x.find(R"(<point lat="0.0" lon="0.0" hae="0.0" ce="9999999.0" le="9999999.0"/>)"),
            std::string::npos)
      << x;
  const size_t mission = x.find("<mission ");
  ASSERT_NE(mission, std::string::npos) << x;
  // The mission element has to begin with these attributes in this order; the guid's value is left
  // open.
  EXPECT_TRUE(x.substr(mission).starts_with(R"(<mission type="CHANGE" tool="public" name="m1" guid=")")) << x;
  EXPECT_NE(
      x.find(R"(authorUid="ANDROID-B"><MissionChanges><MissionChange><details type="a-u-G" )"
             R"(callsign="Pin" color="-65536" iconsetPath="set/pin.png"><location lat="1.5" lon="2.0"/>)"
             R"(</details><contentUid>pin-1</contentUid><creatorUid>ANDROID-B</creatorUid>)"
             R"(<isFederatedChange>false</isFederatedChange><missionGuid>)"),
      std::string::npos)
      << x;
  EXPECT_NE(x.find("<type>ADD_CONTENT</type></MissionChange></MissionChanges></mission>"), std::string::npos)
      << x;
  // The notice is valid for 20 seconds.
  EXPECT_EQ(n->ev.Stale - n->ev.Time, 20s);
  // Read-only limits what a subscriber may send, not what it receives.
  ASSERT_TRUE(d.WaitType("t-x-m-c", 10s));
  // The sender gets the notice but not its own marker back.
  ASSERT_TRUE(b.WaitType("t-x-m-c", 10s));
  auto got = upToSentinel(*srv_, {&b});
  EXPECT_EQ(countOf(got, [](const Received& r) { return r.ev.UID == "pin-1"; }), 0);
  got = upToSentinel(*srv_, {&c, &other});
  // Neither client gets the marker or the notice: carol is outside the mission's groups, and the
  // other UID is subscribed under a different user.
  EXPECT_EQ(countOf(got, [](const Received& r) { return r.ev.UID == "pin-1" || r.ev.Type == "t-x-m-c"; }), 0);

  auto v = view(as("alice", "GET", "/Marti/api/missions/m1?changes=true"));
  ASSERT_EQ(v["uids"].as_array().size(), 1u) << bjson::serialize(v);
  const auto& details = v["uids"].at(0).at("details").as_object();
  EXPECT_EQ(details.at("callsign").as_string(), "Pin");
  EXPECT_EQ(details.at("type").as_string(), "a-u-G");
  EXPECT_EQ(details.at("iconsetPath").as_string(), "set/pin.png");
  // The colour is kept as text, just as it stood in the event's argb attribute.
  EXPECT_EQ(details.at("color").as_string(), "-65536");
  EXPECT_EQ(details.at("location").at("lat").to_number<double>(), 1.5);
  EXPECT_EQ(details.at("location").at("lon").to_number<double>(), 2);
  EXPECT_NE(bjson::serialize(v["missionChanges"]).find("ADD_CONTENT"), std::string::npos);
  // The whole event is also cached beside the record. The next steps rely on the difference
  // between the two.
  EXPECT_NE(srv_->MissionStore()->CoT("m1", "pin-1").value_or("").find(R"(lat="1.5")"), std::string::npos);

  // The same UID again moves it: delivered, no notice, the cached event replaced.
  ASSERT_TRUE(b.Send(toMission("pin-1", "a-u-G", {"m1"}, 7.25)));
  ASSERT_TRUE(
      a.WaitFor([](const Received& r) { return r.ev.UID == "pin-1" && r.ev.Point.Lat == 7.25; }, 10s));
  got = upToSentinel(*srv_, {&a});
  // The one notice counted is that of the first marker, since the count covers everything received
  // so far. The move added none.
  EXPECT_EQ(countOf(got, [](const Received& r) { return r.ev.Type == "t-x-m-c"; }), 1);
  EXPECT_NE(srv_->MissionStore()->CoT("m1", "pin-1").value_or("").find(R"(lat="7.25")"), std::string::npos);
  // Shown at once, written into the record by the minute sync.
  v = view(as("alice", "GET", "/Marti/api/missions/m1"));
  EXPECT_EQ(v["uids"].at(0).at("details").at("location").at("lat").to_number<double>(), 7.25)
      << bjson::serialize(v);
  // The record still has the old position while the view already shows the new one. The view
  // therefore takes the position from the cached event.
  EXPECT_EQ(srv_->MissionStore()->Find("m1")->Items[0].Lat, 1.5);
  // Starts the job by hand so that the test does not wait for its regular run.
  ASSERT_EQ(as("admin", "POST", "/api/jobs/sync/run").status, 200);
  bool moved = false;
  // The job runs on its own after the request returns, so the record is polled for up to ten
  // seconds.
  for (int i = 0; i < 200 && !moved; ++i, std::this_thread::sleep_for(50ms)) {
    auto m = srv_->MissionStore()->Find("m1");
    moved = m && m->Items.size() == 1 && m->Items[0].Lat == 7.25;
  }
  EXPECT_TRUE(moved);

  // A read-only subscriber's marker, GeoChat and task events, an unknown mission.
  ASSERT_TRUE(d.Send(toMission("pin-ro", "a-u-G", {"m1"})));
  // A chat message and a task event may be sent to a mission and reach its subscribers, but they
  // do not become items. The item count further down shows this.
  ASSERT_TRUE(b.Send(toMission("chat-1", "b-t-f", {"m1"})));
  ASSERT_TRUE(b.Send(toMission("task-1", "t-x-m-c", {"m1"})));
  ASSERT_TRUE(b.Send(toMission("lost-1", "a-u-G", {"nosuch"})));
  ASSERT_TRUE(a.WaitFor([](const Received& r) { return r.ev.UID == "task-1"; }, 10s));
  got = upToSentinel(*srv_, {&a, &d});
  EXPECT_EQ(countOf(got, [](const Received& r) { return r.ev.UID == "pin-ro" || r.ev.UID == "lost-1"; }), 0);
  // One copy for a and one for d: a read-only subscriber gets chat as well.
  EXPECT_EQ(countOf(got, [](const Received& r) { return r.ev.UID == "chat-1"; }), 2);
  // One event for two missions: a's subscription to both gets it twice.
  ASSERT_TRUE(b.Send(toMission("pin-2", "a-u-G", {"m2", "nosuch", "m1"})));
  // An unknown mission stands between the two real ones and must not keep the event from the last.
  // The notices are matched by content uid and mission name, since pin-1 produced a notice too.
  for (const char* name : {R"(name="m2")", R"(name="m1")"})
    ASSERT_TRUE(a.WaitFor(
        [&](const Received& r) {
          return r.ev.Type == "t-x-m-c" &&
                 r.data.find("<contentUid>pin-2</contentUid>") != std::string::npos &&
                 r.data.find(name) != std::string::npos;
        },
        10s))
        << name;
  auto m1 = srv_->MissionStore()->Find("m1");
  ASSERT_TRUE(m1);
  // pin-1 and pin-2. The chat, the task and the refused marker of the read-only subscriber left no
  // item.
  EXPECT_EQ(m1->Items.size(), 2u);
  auto m2 = srv_->MissionStore()->Find("m2");
  ASSERT_TRUE(m2);
  ASSERT_EQ(m2->Items.size(), 1u);
  // The creator is the UID of the sending device, not that of the event.
  EXPECT_EQ(m2->Items[0].CreatorUID, "ANDROID-B");

  // A deletion linking to the item removes it and its cached event.
  ASSERT_TRUE(b.Send(toMission("del-1", "t-x-d-d", {"m1"}, 0,
                               R"(<link uid="pin-1" relation="none" type="a-u-G"/><link uid="no-item"/>)")));
  // The second link names an item the mission does not have. It must not prevent the removal of
  // the first.
  auto rm = a.WaitFor(
      [](const Received& r) {
        return r.ev.Type == "t-x-m-c" && r.data.find("<type>REMOVE_CONTENT</type>") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(rm);
  EXPECT_NE(rm->data.find("<contentUid>pin-1</contentUid>"), std::string::npos);
  m1 = srv_->MissionStore()->Find("m1");
  ASSERT_EQ(m1->Items.size(), 1u);
  EXPECT_EQ(m1->Items[0].UID, "pin-2");
  // The cached event has to go with the item, or a deleted marker could still be read from the
  // store.
  EXPECT_FALSE(srv_->MissionStore()->CoT("m1", "pin-1"));
  EXPECT_EQ(m1->Changes.back().Type, "REMOVE_CONTENT");
  // A client that connects later is replayed none of it.
  TakClient& late = client("alice", "ANDROID-LATE");
  // The new client is signed in as alice, who created both missions. Even so, nothing that was
  // sent to a mission is replayed on connecting.
  got = upToSentinel(*srv_, {&late});
  EXPECT_EQ(countOf(got,
                    [](const Received& r) {
                      return r.ev.Type.starts_with("t-x-m") || r.ev.UID.starts_with("pin");
                    }),
            0);
}

// With strictUidMembership on, sharing the group is not enough to add to a mission. bob's device
// is in group A but holds no subscription, so its marker is neither delivered nor stored.
TEST_F(MissionsAPI, StrictMembershipAndAdministrators) {
  Start(R"(, "missionPolicy": {"strictUidMembership": true})");
  TakClient& a = client("alice", "ANDROID-A");
  TakClient& b = client("bob", "ANDROID-B");
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m1?creatorUid=ANDROID-A&group=A").status, 201);
  ASSERT_TRUE(b.Send(toMission("pin-b", "a-u-G", {"m1"})));
  auto got = upToSentinel(*srv_, {&a});
  EXPECT_EQ(countOf(got, [](const Received& r) { return r.ev.UID == "pin-b"; }), 0);
  EXPECT_TRUE(srv_->MissionStore()->Find("m1")->Items.empty());
  // An administrator's events always count.
  TakClient admin;
  // Signs in without client(), and so without a self report: the rights come from the account and
  // not from a device.
  ASSERT_TRUE(admin.Connect(tcp_, false));
  ASSERT_TRUE(admin.Send(R"(<auth><cot username="admin" password="admin-pass-1"/></auth>)"));
  ASSERT_TRUE(admin.WaitType("t-x-takp-v"));
  ASSERT_TRUE(admin.Send(toMission("pin-adm", "a-u-G", {"m1"})));
  ASSERT_TRUE(a.WaitFor([](const Received& r) { return r.ev.UID == "pin-adm"; }, 10s));
  ASSERT_TRUE(a.WaitType("t-x-m-c", 10s));
}

// A token can be fetched with the mission's password, through the name or the GUID. The python
// script repeats the key derivation independently: it is HKDF with SHA-256, one HMAC to extract
// and one to expand, where the byte 1 marks the first output block. This pins the derivation,
// since a change to it would void tokens already issued.
TEST_F(MissionsAPI, TokenEndpoint) {
  Start();
  ASSERT_EQ(
      as("alice", "PUT", "/Marti/api/missions/locked?creatorUid=ANDROID-A&group=A&password=pw-1").status,
      201);
  // Read as administrator because the mission is protected.
  const std::string guid(view(as("admin", "GET", "/Marti/api/missions/locked"))["guid"].as_string());
  auto r = as("bob", "GET", "/Marti/api/missions/locked/token");
  // This endpoint answers a missing password with 403, where reading the mission itself answers
  // 401.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err(r), "wrong mission password");
  for (const std::string& path : {std::string("/Marti/api/missions/locked/token?password=pw-1"),
                                  "/Marti/api/missions/guid/" + guid + "/token?password=pw-1"}) {
    r = as("bob", "POST", path);
    // GET and POST are both accepted here, and a new token is reported as 201 either way.
    ASSERT_EQ(r.status, 201) << path << " " << r.body;
    auto env = parseMissionJSON(r.body).as_object();
    EXPECT_EQ(env["type"].as_string(), "java.lang.String");
    const std::string token(env["data"].as_string());
    auto c = parseMissionToken(srv_->Keys().mission, token);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Mission, "locked");
    EXPECT_EQ(c->GUID, guid);
    // The request names no device, so the subject is a value of 36 characters, the length of a
    // UUID written as text.
    EXPECT_EQ(c->Sub.size(), 36u);
    // python3-jwt checks it with the key derived for mission tokens, and
    // refuses it under the stored key itself.
    EXPECT_EQ(sh("/usr/bin/python3 -c 'import sys,hmac,hashlib,jwt\n"
                 "ikm=open(sys.argv[1],\"rb\").read()[:32]\n"
                 "prk=hmac.new(b\"kelb-tak token key\",ikm,hashlib.sha256).digest()\n"
                 "key=hmac.new(prk,b\"kelb-tak mission tokens\\x01\",hashlib.sha256).digest()\n"
                 "print(jwt.decode(sys.argv[2],key,algorithms=[\"HS256\"])[\"MISSION_NAME\"])\n"
                 "try:\n  jwt.decode(sys.argv[2],ikm,algorithms=[\"HS256\"]); print(\"raw key accepted\")\n"
                 "except jwt.InvalidSignatureError: print(\"raw key refused\")' " +
                 (fs::path(root_) / "certs" / "mission-token.key").string() + " " + token),
              "locked\nraw key refused\n");
    // Such a token signs nobody in where an account is needed.
    EXPECT_EQ(as("", "GET", "/api/jobs", {"-H", "Authorization: Bearer " + token}).status, 401);
  }
  // Its creator and administrators need no password.
  EXPECT_EQ(as("alice", "GET", "/Marti/api/missions/locked/token").status, 201);
  EXPECT_EQ(as("admin", "GET", "/Marti/api/missions/locked/token").status, 201);
  // The password is right, but the group is checked first.
  EXPECT_EQ(err(as("carol", "GET", "/Marti/api/missions/locked/token?password=pw-1")),
            "you are not in a group that can see this mission");
  EXPECT_EQ(as("bob", "GET", "/Marti/api/missions/nosuch/token").status, 404);
  // Guesses are counted per address; once blocked the password is not even tried.
  int refused = 0;
  // Counts anything but 201, because the status may change from 403 to 429 once the block sets in.
  for (int i = 0; i < 12; ++i)
    refused += as("bob", "GET", "/Marti/api/missions/locked/token?password=x").status != 201;
  EXPECT_EQ(refused, 12);
  r = as("bob", "GET", "/Marti/api/missions/locked/token?password=pw-1");
  // Here a blocked caller is told so with 429. Reading a protected mission keeps answering 401
  // instead.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(err(r), "too many failed sign-in attempts; try again later");
}

// Builds a small tree of layers, tries changes that must be refused, then moves, renames, reorders
// and deletes. Layers are stored as a flat list with parent uids and nested when read, which is
// why the end of the test can plant a cycle in the record.
TEST_F(MissionsAPI, LayerTree) {
  Start();
  TakClient& a = client("alice", "ANDROID-A");
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m1?creatorUid=ANDROID-A&group=A").status, 201);
  const std::string base = "/Marti/api/missions/m1/layers";
  // Adds the creator's device UID with whichever separator fits, since some queries already have
  // parameters and some have none.
  auto put = [&](const std::string& q) {
    return as("alice", "PUT",
              base + q + (q.find('?') == std::string::npos ? "?" : "&") + "creatorUid=ANDROID-A");
  };
  auto r = as("alice", "GET", base);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bjson::serialize(parseMissionJSON(r.body).as_object()["data"]), "[]");
  EXPECT_EQ(parseMissionJSON(r.body).as_object()["type"].as_string(), "MissionLayer");

  // The type is accepted in lower case and stored in upper case, and the name is trimmed from " P
  // " to "P".
  r = put("?type=group&name=%20P%20&uid=P");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bjson::serialize(parseMissionJSON(r.body).as_object()["data"]),
            R"({"uid":"P","name":"P","type":"GROUP"})");
  // A layer change sends a notice without a list of changes, unlike the notice for an added item.
  ASSERT_TRUE(a.WaitFor(
      [](const Received& r) {
        return r.ev.Type == "t-x-m-c" && r.data.find("MissionChanges") == std::string::npos;
      },
      10s));
  // "old" starts out as a child of P. A, B, C and G start at the top level, and the next two calls
  // hang g1 under G and g2 under g1.
  for (const char* q : {"?type=UID&name=old&uid=old&parentUid=P", "?type=ITEM&name=A&uid=A",
                        "?type=ITEM&name=B&uid=B", "?type=ITEM&name=C&uid=C", "?type=GROUP&name=G&uid=G"})
    ASSERT_EQ(put(q).status, 200) << q;
  ASSERT_EQ(put("?type=ITEM&name=g1&uid=g1&parentUid=G").status, 200);
  ASSERT_EQ(put("?type=ITEM&name=g2&uid=g2&parentUid=g1").status, 200);
  // Refusals, nothing stored.
  const auto before = srv_->MissionStore()->Find("m1")->Changes.size();
  // In the second case the type has a leading space and is refused, although names are trimmed. A
  // layer cannot be its own parent, because N does not exist yet. Moving G under g2 would close a
  // loop, as g2 hangs below G. One missing uid refuses the whole move, A included.
  struct Case {
    std::string query, error;
  } cases[] = {
      {"?type=GROUP&name=%20", "name and a type of GROUP, UID, CONTENTS, MAPLAYER or ITEM are required"},
      {"?type=%20GROUP&name=x", "name and a type of GROUP, UID, CONTENTS, MAPLAYER or ITEM are required"},
      {"?type=GROUP&name=x&uid=A", "a layer with that uid already exists"},
      {"?type=GROUP&name=x&uid=N&parentUid=N", "parent layer not found"},
      {"/parent?parentUid=g2&layerUid=G", "a layer cannot be moved under itself"},
      {"/parent?parentUid=nosuch&layerUid=A", "parent layer not found"},
      {"/parent?parentUid=P&layerUid=A&layerUid=missing", "layer \"missing\" not found"},
      {"/A/name?name=%20", "layer not found or empty name"},
      {"/nosuch/position", "layer not found"},
  };
  for (const auto& c : cases) {
    r = put(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(err(r), c.error) << c.query;
  }
  // The length of the change log stands in for the record: a refused request must not add an
  // entry.
  EXPECT_EQ(srv_->MissionStore()->Find("m1")->Changes.size(), before);

  // A, B, C under P, in that order and before P's older child.
  ASSERT_EQ(put("/parent?parentUid=P&layerUid=A&layerUid=B&layerUid=C").status, 200);
  ASSERT_EQ(put("/C/name?name=Charlie").status, 200);
  // Places G after P among the layers without a parent.
  ASSERT_EQ(put("/G/position?afterUid=P").status, 200);
  r = as("alice", "GET", base);
  EXPECT_EQ(
      bjson::serialize(parseMissionJSON(r.body).as_object()["data"]),
      R"([{"uid":"P","name":"P","type":"GROUP","mission_layers":[)"
      R"({"uid":"A","name":"A","type":"ITEM","parentUid":"P"},{"uid":"B","name":"B","type":"ITEM","parentUid":"P"},)"
      R"({"uid":"C","name":"Charlie","type":"ITEM","parentUid":"P"},{"uid":"old","name":"old","type":"UID","parentUid":"P"}]},)"
      R"({"uid":"G","name":"G","type":"GROUP","mission_layers":[{"uid":"g1","name":"g1","type":"ITEM","parentUid":"G",)"
      R"("mission_layers":[{"uid":"g2","name":"g2","type":"ITEM","parentUid":"g1"}]}]}])");
  // The extra segment after the uid is ignored, and the layer comes back with everything below it.
  r = as("alice", "GET", base + "/g1/more");
  EXPECT_EQ(
      bjson::serialize(parseMissionJSON(r.body).as_object()["data"]),
      R"({"uid":"g1","name":"g1","type":"ITEM","parentUid":"G","mission_layers":[{"uid":"g2","name":"g2","type":"ITEM","parentUid":"g1"}]})");
  EXPECT_EQ(as("alice", "GET", base + "/nosuch").status, 404);

  // The subtree goes with its root; an unknown uid still records a change.
  ASSERT_EQ(as("alice", "DELETE", base + "?uid=G&uid=unknown&creatorUid=ANDROID-A").status, 200);
  auto m = srv_->MissionStore()->Find("m1");
  // G took g1 and g2 with it, which leaves P, old, A, B and C.
  EXPECT_EQ(m->Layers.size(), 5u);
  EXPECT_EQ(m->Changes.back().Type, "CHANGE");
  EXPECT_EQ(m->Changes.back().CreatorUID, "ANDROID-A");

  // Other methods and segments; writers only.
  EXPECT_EQ(as("alice", "POST", base).status, 404);
  EXPECT_EQ(as("alice", "PUT", base + "/A/bogus").status, 404);
  // Changes the role that bob gets by default, so he can read the mission but no longer write to
  // it.
  ASSERT_TRUE(srv_->MissionStore()->Update("m1", [](Mission& m) -> Status {
    m.DefaultRole = "MISSION_READONLY_SUBSCRIBER";
    return Ok();
  }));
  // alice got 404 for the same method above, so the right to write is checked before the method is
  // looked at.
  EXPECT_EQ(as("bob", "POST", base).status, 403);
  EXPECT_EQ(as("bob", "PUT", base + "?type=GROUP&name=x").status, 403);
  EXPECT_EQ(as("bob", "GET", base + "/A").status, 200);
  EXPECT_EQ(as("carol", "GET", base).status, 403);

  // A stored record with a cycle and a repeated uid: each layer once.
  ASSERT_TRUE(srv_->MissionStore()->Update("m1", [](Mission& m) -> Status {
    // Requests refuse such loops, so they are written directly: X and Y are each other's parent,
    // and P appears twice.
    m.Layers.push_back(MissionLayerRec{"X", "X", "GROUP", "Y", "", cot::Now()});
    m.Layers.push_back(MissionLayerRec{"Y", "Y", "GROUP", "X", "", cot::Now()});
    m.Layers.push_back(MissionLayerRec{"P", "P again", "GROUP", "", "", cot::Now()});
    return Ok();
  }));
  // Starting at X, the walk reaches Y and must stop there. Without remembering the layers already
  // visited it would never end.
  r = as("alice", "GET", base + "/X");
  EXPECT_EQ(
      bjson::serialize(parseMissionJSON(r.body).as_object()["data"]),
      R"({"uid":"X","name":"X","type":"GROUP","parentUid":"Y","mission_layers":[{"uid":"Y","name":"Y","type":"GROUP","parentUid":"X"}]})");
}

// Works at the exact edge of the depth limit, first with new layers and then by moving a branch,
// where the height of the moved branch counts too.
TEST_F(MissionsAPI, DeepLayerTreesAreBounded) {
  Start();
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m1?creatorUid=ANDROID-A&group=A").status, 201);
  ASSERT_TRUE(srv_->MissionStore()->Update("m1", [](Mission& m) -> Status {
    // Builds one chain in which L0 is at level 1 and L63 at level 64, the deepest allowed.
    for (size_t i = 0; i < kMaxLayerDepth; ++i)
      m.Layers.push_back(MissionLayerRec{fmt::format("L{}", i), "l", "GROUP",
                                         i ? fmt::format("L{}", i - 1) : "", "", cot::Now()});
    return Ok();
  }));
  auto r = as("alice", "PUT", "/Marti/api/missions/m1/layers?type=GROUP&name=x&parentUid=L63");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err(r), "a layer tree may be at most 64 levels deep");
  // L62 is at level 63, so the new layer ends at 64 and just fits.
  r = as("alice", "PUT", "/Marti/api/missions/m1/layers?type=GROUP&name=x&uid=x&parentUid=L62");
  EXPECT_EQ(r.status, 200) << r.body;
  // Under a layer at level 2, the 63 levels from L1 down would end at 65.
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/m1/layers?type=GROUP&name=t&uid=T&parentUid=L0").status,
            200);
  r = as("alice", "PUT", "/Marti/api/missions/m1/layers/parent?parentUid=T&layerUid=L1");
  EXPECT_EQ(err(r), "a layer tree may be at most 64 levels deep");
  // The branch from L2 to L63 is 62 levels high. Below T at level 2 it ends at 64, one less than
  // the refused move.
  r = as("alice", "PUT", "/Marti/api/missions/m1/layers/parent?parentUid=T&layerUid=L2");
  EXPECT_EQ(r.status, 200) << r.body;
}

// Missions leave in two ways: their own expiration date has passed, or nothing has happened in
// them for longer than the 30 days set here. The other missions each have a reason to stay.
TEST_F(MissionsAPI, ExpiryOnTheCleanupRun) {
  Start(R"(, "retention": {"missionDays": 30})");
  // One second ago, so the date has already passed when the mission is created.
  const int64_t past = cot::Now().UnixSeconds() - 1;
  ASSERT_EQ(as("alice", "PUT", fmt::format("/Marti/api/missions/dated?expiration={}", past)).status, 201);
  for (const char* name : {"never", "zero", "aged", "fresh", "trap"})
    ASSERT_EQ(as("alice", "PUT", std::string("/Marti/api/missions/") + name).status, 201) << name;
  // Upsert works whether or not the server has already made this mission.
  ASSERT_TRUE(srv_->MissionStore()->Upsert("exchecktemplates", [](Mission& m, bool) -> Status {
    m.Name = "exchecktemplates";
    m.Expiration = -1;
    return Ok();
  }));
  // Moves a mission 31 days back, one day past the limit. The times of its changes move too,
  // because a recent change would keep it.
  auto age = [&](const std::string& name, std::string tool) {
    ASSERT_TRUE(srv_->MissionStore()->Update(name, [&](Mission& m) -> Status {
      const cot::Time old = cot::Now() - std::chrono::hours(24 * 31);
      m.Created = old;
      for (auto& c : m.Changes) c.Time = old;
      if (!tool.empty()) m.Tool = tool;
      // Tests that 0 is not taken for a date in 1970, which would have expired long ago.
      if (name == "zero") m.Expiration = 0;
      return Ok();
    }));
  };
  age("aged", "");
  age("exchecktemplates", "");
  age("trap", "CITrap");
  age("zero", "");
  ASSERT_TRUE(srv_->MissionStore()->Update("zero", [](Mission& m) -> Status {
    MissionChange c;
    c.Type = "CHANGE";
    m.addChange(c);  // a recent change keeps it
    return Ok();
  }));
  // Gives the expired mission a cached event, which has to disappear with it.
  srv_->MissionStore()->SetCoT("dated", "i-1", "<event/>");
  ASSERT_EQ(as("admin", "POST", "/api/jobs/cleanup/run").status, 200);
  bool gone = false;
  // The job runs after the request has returned, so this waits up to 20 seconds for both missions
  // to go.
  for (int i = 0; i < 400 && !gone; ++i, std::this_thread::sleep_for(50ms))
    gone = !srv_->MissionStore()->Find("aged") && !srv_->MissionStore()->Find("dated");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(srv_->MissionStore()->CoT("dated", "i-1"));
  // "never" and "fresh" are new, "zero" has a recent change, and the last two are old but exempt,
  // one by its name and the other by its tool.
  for (const char* name : {"never", "zero", "fresh", "exchecktemplates", "trap"})
    EXPECT_TRUE(srv_->MissionStore()->Find(name)) << name;
  // The log line may come after the removal, so it gets a wait of its own.
  for (int i = 0; i < 200 && !logged("mission expired"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logged("mission expired"));
}

// Walks through the states the key file can be in at startup: missing, replaced, too short, too
// long and unreadable. A missing file is made anew, while a damaged one stops the start.
TEST(MissionTokenKey, KeptMadeOrRefused) {
  const std::string root = kelb::testing::TempDir("kelb-token-key");
  const fs::path key = fs::path(root) / "certs" / "mission-token.key";
  auto write = [&](const std::string& bytes) {
    fs::create_directories(key.parent_path());
    std::ofstream(key, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto read = [&] {
    std::ifstream in(key, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Gives a null pointer when the server cannot be made, so the caller's ASSERT ends the test.
  auto start = [&]() -> std::unique_ptr<Server> {
    auto s = Server::New(root);
    if (!s) return nullptr;
    return std::move(*s);
  };
  std::string token;
  {
    auto s = start();
    ASSERT_TRUE(s);
    // A new key is 32 bytes long and can be read and written by its owner alone, mode 0600.
    EXPECT_EQ(read().size(), 32u);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    MissionClaims c;
    c.Mission = "m";
    // Signed with the first key and kept, to show after the file is deleted that the new key is a
    // different one.
    token = signMissionToken(s->Keys().mission, c);
    s->Stop();
  }
  fs::remove(key);
  {
    auto s = start();
    ASSERT_TRUE(s);
    auto r = parseMissionToken(s->Keys().mission, token);
    // Deleting the key file is accepted, but it voids every token signed before.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad mission token signature");
    s->Stop();
  }
  // Present but short or empty: the start ends and the file stays, since a
  // new key would void every token issued.
  for (const std::string& bytes : {std::string(31, 'a'), std::string()}) {
    write(bytes);
    auto s = Server::New(root);
    ASSERT_FALSE(s);
    // The message names the file and says what to do, since the operator has to decide between a
    // backup and a new key.
    EXPECT_NE(s.error().message().find(key.string()), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find("Restore it from a backup, or delete it"), std::string::npos)
        << s.error().message();
    // The file must not have been touched by the failed start.
    EXPECT_EQ(read(), bytes);
  }
  // 40 bytes: the first 32 are used as the key and the rest is ignored, but left in the file.
  const std::string forty = std::string(32, 'k') + "trailing";
  write(forty);
  std::array<unsigned char, 32> first{};
  {
    auto s = start();
    ASSERT_TRUE(s);
    EXPECT_EQ(read(), forty);
    first = s->TokenKey();
    s->Stop();
  }
  EXPECT_EQ(std::string(first.begin(), first.end()), std::string(32, 'k'));
  // Present but unreadable: the start ends instead of voiding every token.
  fs::remove(key);
  // A folder in the file's place cannot be read as a file even by root, whom missing permissions
  // would not stop.
  fs::create_directories(key);
  auto s = Server::New(root);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("mission-token.key"), std::string::npos) << s.error().message();
  fs::remove_all(root);
}

// Checks paging, sorting and filters one query at a time. Creation order is Bravo, alpha, charlie,
// delta, which differs from the order by name, so a sort that does nothing would be noticed.
TEST_F(MissionsAPI, PagedListFiltersSortsAndPages) {
  Start();
  // Only the missions made here: the checklist template mission every server holds is left out.
  ASSERT_TRUE(srv_->MissionStore()->Delete("exchecktemplates"));
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/Bravo?creatorUid=U2&group=A&keywords=k1").status, 201);
  ASSERT_EQ(
      as("alice", "PUT", "/Marti/api/missions/alpha?creatorUid=U1&group=A&keywords=k2&tool=Public").status,
      201);
  ASSERT_EQ(
      as("alice", "PUT", "/Marti/api/missions/charlie?creatorUid=U1&group=A&password=pw&tool=other").status,
      201);
  ASSERT_EQ(as("carol", "PUT", "/Marti/api/missions/delta?creatorUid=U9&group=B").status, 201);
  // Checks the envelope on every call, then gives the names on the page and the total. The total
  // counts all matches, not just those on the page.
  auto page = [&](const std::string& query, const std::string& user = "alice") {
    auto r = as(user, "GET", "/Marti/api/pagedmissions" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parseMissionJSON(r.body);
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "messages", "nodeId", "total", "type", "version"}));
    EXPECT_EQ(v.as_object()["type"], "Mission");
    return std::pair{names(r), v.as_object()["total"].as_int64()};
  };
  using Names = std::vector<std::string>;
  // Hidden missions never count; names sort in lower case.
  EXPECT_EQ(page(""), std::pair(Names{"alpha", "Bravo", "charlie"}, int64_t{3}));
  EXPECT_EQ(page("?passwordProtected=false"), std::pair(Names{"alpha", "Bravo"}, int64_t{2}));
  // The value must be exactly "false". Any other spelling leaves the protected mission in.
  EXPECT_EQ(page("?passwordProtected=False").second, 3);
  // Pages count from 0, so page 1 with two to a page holds the third mission.
  EXPECT_EQ(page("?pagesize=2&page=1"), std::pair(Names{"charlie"}, int64_t{3}));
  // limit does the same as pagesize, and it also steps in when pagesize is empty, as the next line
  // shows.
  EXPECT_EQ(page("?limit=1&page=1"), std::pair(Names{"Bravo"}, int64_t{3}));
  EXPECT_EQ(page("?pagesize=&limit=1"), std::pair(Names{"alpha"}, int64_t{3}));
  EXPECT_EQ(page("?pagesize=2&page=9"), std::pair(Names{}, int64_t{3}));
  // Page number times page size must not overflow and wrap around to a valid position.
  EXPECT_EQ(page("?pagesize=2&page=99999999999999999"), std::pair(Names{}, int64_t{3}));
  // A negative page gives the first one.
  EXPECT_EQ(page("?pagesize=2&page=-2").first, (Names{"alpha", "Bravo"}));
  EXPECT_EQ(page("?pagesize=0&page=x").first.size(), 3u);
  EXPECT_EQ(page("?pagesize=zz").first.size(), 3u);
  EXPECT_EQ(page("?ascending=false").first, (Names{"charlie", "Bravo", "alpha"}));
  EXPECT_EQ(page("?sort=created").first, (Names{"Bravo", "alpha", "charlie"}));
  // Sort names are case-sensitive. An unknown one falls back to sorting by name.
  EXPECT_EQ(page("?sort=CREATED").first, (Names{"alpha", "Bravo", "charlie"}));
  EXPECT_EQ(page("?sort=creatorUid").first, (Names{"alpha", "charlie", "Bravo"}));
  // The exact reverse of the line above, including alpha and charlie, which have the same creator.
  EXPECT_EQ(page("?sort=creatorUid&ascending=false").first, (Names{"Bravo", "charlie", "alpha"}));
  EXPECT_EQ(page("?tool=PUBLIC").first, (Names{"alpha", "Bravo"}));
  EXPECT_EQ(page("?nameFilter=RAV").first, (Names{"Bravo"}));
  EXPECT_EQ(page("?uidFilter=U1").first, (Names{"alpha", "charlie"}));
  // Repeating the filter finds missions with either keyword. A comma list is not split, so the
  // next line looks for one keyword "k1,k2" and finds nothing.
  EXPECT_EQ(page("?keywordFilter=k1&keywordFilter=k2").first, (Names{"alpha", "Bravo"}));
  EXPECT_EQ(page("?keywordFilter=k1,k2").first, (Names{}));
  EXPECT_EQ(page("?groupFilter=B", "admin").first, (Names{"delta"}));
  const std::string guid = srv_->MissionStore()->Find("charlie")->GUID;
  // uidFilter matches the mission's own GUID as well as its creator's UID.
  EXPECT_EQ(page("?uidFilter=" + guid).first, (Names{"charlie"}));
  // Eleven missions: a page size of 0 gives 10, one of 900 gives them all.
  for (int i = 0; i < 8; ++i) {
    // Written straight to the store without a group, so alice can see them. Together with her
    // three they make eleven, one more than the default page.
    Mission m;
    m.Name = fmt::format("extra-{}", i);
    m.GUID = m.Name;
    ASSERT_TRUE(srv_->MissionStore()->Records().Put(m.Name, m));
  }
  EXPECT_EQ(page("?pagesize=0"), std::pair(Names{"alpha", "Bravo", "charlie", "extra-0", "extra-1", "extra-2",
                                                 "extra-3", "extra-4", "extra-5", "extra-6"},
                                           int64_t{11}));
  EXPECT_EQ(page("?pagesize=900").first.size(), 11u);
  // The second page of the default size holds the one mission left over.
  EXPECT_EQ(page("?pagesize=0&page=1").first, (Names{"extra-7"}));
}

// Runs the key and value pairs of a mission through both paths, by GUID and by name, which must
// act on the same data. Writes and deletions leave a change that holds the key, and the last part
// counts exactly which of them send a notice.
TEST_F(MissionsAPI, PropertiesByGUIDAndName) {
  Start();
  TakClient& a = client("alice", "ANDROID-A");
  auto r = as("alice", "PUT", "/Marti/api/missions/props?creatorUid=ANDROID-A&group=A");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string guid(view(r)["guid"].as_string());
  const std::string byGuid = "/Marti/api/missions/guid/" + guid + "/properties";
  const std::string byName = "/Marti/api/missions/props/properties";
  auto put = [&](const std::string& path, const std::string& body, const std::string& user = "alice") {
    return as(user, "PUT", path, {"-H", "Content-Type: application/json", "--data-binary", body});
  };
  // The member name "KEY" is accepted in any case, and the unknown member is ignored.
  r = put(byGuid + "?creatorUid=ANDROID-A", R"({"KEY": "colour", "value": "red", "other": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parseMissionJSON(r.body);
  EXPECT_EQ(v.as_object()["type"], "MissionProperty");
  EXPECT_EQ(bjson::serialize(v.as_object()["data"]), R"({"key":"colour","value":"red"})");
  auto n = notice(a, "t-x-m-c", "props");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ev.D("mission")->Attr("type"), "CHANGE");
  EXPECT_EQ(n->ev.D("mission")->Attr("authorUid"), "ANDROID-A");
  // Returns a copy of the newest change. A reference would point into the temporary record that
  // Find gives back.
  auto last = [&] { return srv_->MissionStore()->Find("props")->Changes.back(); };
  EXPECT_EQ(last().Type, "CHANGE");
  EXPECT_EQ(last().ContentUID, "colour");
  EXPECT_EQ(last().CreatorUID, "ANDROID-A");
  // What follows "properties" in a PUT path is ignored: the key comes from the body.
  ASSERT_EQ(put(byName + "/ignored?creatorUid=ANDROID-A", R"({"key": "count", "value": "3"})").status, 200);

  r = as("alice", "GET", byName + "/colour");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bjson::serialize(parseMissionJSON(r.body).as_object()["data"]),
            R"({"key":"colour","value":"red"})");
  r = as("alice", "GET", byGuid + "/shape");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"no property with that key\"}\n");
  EXPECT_EQ(bjson::serialize(parseMissionJSON(as("alice", "GET", byGuid).body).as_object()["data"]),
            R"([{"key":"colour","value":"red"},{"key":"count","value":"3"}])");
  // Both keys begin with "co", so this prefix is long enough to tell count from colour.
  EXPECT_EQ(
      bjson::serialize(parseMissionJSON(as("alice", "GET", byGuid + "?prefix=cou").body).as_object()["data"]),
      R"([{"key":"count","value":"3"}])");
  EXPECT_EQ(
      bjson::serialize(parseMissionJSON(as("alice", "GET", byGuid + "?prefix=zz").body).as_object()["data"]),
      "[]");

  // Limits of one key and value.
  const std::string bad = "{\"error\":\"expected a key up to 255 characters and a value up to 64 KB\"}\n";
  // An empty key, a body that is not JSON, a key that is a number, a key one character too long
  // and a value one byte too long all get the same answer.
  for (const std::string& body :
       {std::string("{\"key\": \"\", \"value\": \"x\"}"), std::string("not json"),
        std::string("{\"key\": 5}"), "{\"key\": \"" + std::string(256, 'k') + "\", \"value\": \"\"}",
        "{\"key\": \"big\", \"value\": \"" + std::string(65537, 'v') + "\"}"}) {
    r = put(byName + "?creatorUid=ANDROID-A", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body, bad);
  }
  // The longest key is accepted, and so is an empty value. The request after it does the same for
  // the longest value, 65536 bytes.
  EXPECT_EQ(
      put(byName + "?creatorUid=ANDROID-A", "{\"key\": \"" + std::string(255, 'k') + "\", \"value\": \"\"}")
          .status,
      200);
  EXPECT_EQ(put(byName + "?creatorUid=ANDROID-A",
                "{\"key\": \"big\", \"value\": \"" + std::string(65536, 'v') + "\"}")
                .status,
            200);

  // A read-only caller may read but not write; other methods are unknown.
  ASSERT_EQ(as("alice", "PUT",
               "/Marti/api/missions/props?creatorUid=ANDROID-A&defaultRole=MISSION_READONLY_SUBSCRIBER")
                .status,
            200);
  EXPECT_EQ(as("bob", "GET", byName + "/colour").status, 200);
  // This PUT and the following DELETE are refused by role, while carol further down is refused by
  // group even for reading.
  EXPECT_EQ(put(byName, R"({"key": "colour", "value": "blue"})", "bob").status, 403);
  EXPECT_EQ(as("bob", "DELETE", byName + "/colour").status, 403);
  EXPECT_EQ(as("carol", "GET", byName).status, 403);
  r = as("alice", "PATCH", byName);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parseMissionJSON(r.body).as_object()["data"], ("not implemented: PATCH " + byName).c_str());

  // Deletes: one key (with its notice), an absent key (a change, no
  // notice), a path too deep (nothing), then everything.
  // Every change so far has its notice before counting starts (a notice
  // waited for above may have been an earlier one's).
  auto notices = [&] {
    return std::count_if(a.got.begin(), a.got.end(), [](const Received& g) {
      auto* m = g.ev.D("mission");
      return g.ev.Type == "t-x-m-c" && m && m->Attr("name") == "props";
    });
  };
  // Reads from the connection until n notices have arrived. The predicate is never true, so
  // WaitFor merely collects events for 100 ms at a time. Gives up after ten seconds or when the
  // connection is closed.
  auto reach = [&](long n) {
    for (auto end = std::chrono::steady_clock::now() + 10s; notices() < n;)
      if (std::chrono::steady_clock::now() > end || a.closed) return false;
      else a.WaitFor([](const Received&) { return false; }, 100ms);
    return true;
  };
  // The four accepted writes are colour, count, the longest key and the longest value. The change
  // of the default role adds no notice.
  ASSERT_TRUE(reach(4)) << notices() << " of the four writes' notices";
  r = as("alice", "DELETE", byName + "/colour?creatorUid=ANDROID-A");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  EXPECT_TRUE(reach(5));
  EXPECT_EQ(last().ContentUID, "colour");
  // Sequence numbers show below that deleting an absent key still records exactly one change.
  const int64_t seq = last().Seq;
  EXPECT_EQ(as("alice", "DELETE", byName + "/colour?creatorUid=ANDROID-A").status, 200);
  EXPECT_EQ(last().Seq, seq + 1);
  // The path has one segment too many, so nothing may be deleted: "count" has to survive.
  EXPECT_EQ(as("alice", "DELETE", byName + "/count/x?creatorUid=ANDROID-A").status, 404);
  EXPECT_EQ(srv_->MissionStore()->Find("props")->Properties.count("count"), 1u);
  EXPECT_EQ(as("alice", "DELETE", byGuid + "?creatorUid=ANDROID-A").status, 200);
  EXPECT_TRUE(reach(6));
  EXPECT_TRUE(srv_->MissionStore()->Find("props")->Properties.empty());
  // Deleting everything is recorded as one change without a key.
  EXPECT_EQ(last().ContentUID, "");
  // The absent-key delete sent nothing: the one notice after it is the last one's.
  a.Drain(300ms);
  // Six are four writes, one deleted key and the deletion of the rest.
  EXPECT_EQ(notices(), 6);
}

// Covers two limits for one mission, 1000 properties and 1 MB in total. The store is filled
// directly up to just below each limit, so that a single request reaches the edge.
TEST_F(MissionsAPI, PropertyCountAndSizeBounds) {
  Start();
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/many?creatorUid=ANDROID-A&group=A").status, 201);
  const std::string path = "/Marti/api/missions/many/properties?creatorUid=ANDROID-A";
  auto put = [&](const std::string& key, size_t valueBytes) {
    return as("alice", "PUT", path,
              {"-H", "Content-Type: application/json", "--data-binary",
               "{\"key\": \"" + key + "\", \"value\": \"" + std::string(valueBytes, 'v') + "\"}"});
  };
  ASSERT_TRUE(srv_->MissionStore()->Update("many", [](Mission& m) -> Status {
    for (int i = 0; i < 999; ++i) m.Properties[fmt::format("p{:04}", i)] = "x";
    return Ok();
  }));
  // This is the 1000th property and still fits; the next one does not.
  EXPECT_EQ(put("p-last", 1).status, 200);
  auto r = put("p-over", 1);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"a mission can have up to 1000 properties\"}\n");
  // Replacing an existing key adds none, so it works even when the mission is full.
  EXPECT_EQ(put("p0001", 10).status, 200);

  ASSERT_TRUE(srv_->MissionStore()->Update("many", [](Mission& m) -> Status {
    m.Properties.clear();
    // 15 values of 65536 bytes are 983040. With the 60000 of "small" that makes 1043040, below
    // 1048576, and another 65536 would go over.
    for (int i = 0; i < 15; ++i) m.Properties[fmt::format("big{:02}", i)] = std::string(65536, 'v');
    return Ok();
  }));
  EXPECT_EQ(put("small", 60000).status, 200);
  r = put("more", 65536);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"a mission's properties can hold up to 1 MB\"}\n");
  // Rewriting a key counts its new size only.
  EXPECT_EQ(put("small", 4000).status, 200);
}

// Covers deletion through a query parameter instead of the path, and the small lists that hang
// below a mission.
TEST_F(MissionsAPI, DeleteByQueryAndInlineLists) {
  Start();
  auto r = as("alice", "PUT", "/Marti/api/missions/gone?creatorUid=ANDROID-A&group=A");
  ASSERT_EQ(r.status, 201);
  const std::string guid(view(r)["guid"].as_string());
  ASSERT_EQ(as("alice", "PUT", "/Marti/api/missions/byname?creatorUid=ANDROID-A&group=A").status, 201);

  // Read by GUID, but no creation by GUID.
  EXPECT_EQ(names(as("alice", "GET", "/Marti/api/missions/guid/" + guid)), std::vector<std::string>{"gone"});
  r = as("alice", "PUT", "/Marti/api/missions/guid/" + guid);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parseMissionJSON(r.body).as_object()["data"],
            ("not implemented: PUT /Marti/api/missions/guid/" + guid).c_str());

  // feeds and feed are two names for the same list. All three lists follow the mission's own
  // rules: 403 outside its groups and 404 when it does not exist.
  for (const std::string& list : {"feeds", "feed", "maplayers"}) {
    r = as("alice", "GET", "/Marti/api/missions/gone/" + list);
    EXPECT_EQ(r.status, 200) << list;
    EXPECT_EQ(bjson::serialize(parseMissionJSON(r.body).as_object()["data"]), "[]") << list;
    EXPECT_EQ(parseMissionJSON(r.body).as_object()["type"], list == "maplayers" ? "MapLayer" : "MissionFeed");
    EXPECT_EQ(as("carol", "GET", "/Marti/api/missions/gone/" + list).status, 403);
    EXPECT_EQ(as("alice", "GET", "/Marti/api/missions/nothing/" + list).status, 404);
  }
  // A mission named by its GUID in the name's place.
  EXPECT_EQ(as("alice", "GET", "/Marti/api/missions/" + guid + "/feeds").status, 200);
  // A feed is added directly, to show that the list comes from the record and is not always empty.
  ASSERT_TRUE(srv_->MissionStore()->Update("gone", [](Mission& m) -> Status {
    MissionFeed f;
    f.UID = "mf1";
    f.DataFeedUID = "df1";
    m.Feeds.push_back(f);
    return Ok();
  }));
  r = as("alice", "GET", "/Marti/api/missions/gone/feeds");
  EXPECT_EQ(parseMissionJSON(r.body).as_object()["data"].as_array().size(), 1u);
  r = as("alice", "GET", "/Marti/api/missions/gone/contents");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parseMissionJSON(r.body).as_object()["type"], "MissionContent");
  EXPECT_EQ(bjson::serialize(parseMissionJSON(r.body).as_object()["data"]), "[]");

  EXPECT_EQ(err(as("alice", "DELETE", "/Marti/api/missions?guid=nothing")), "mission not found");
  // Without a guid there is nothing to delete, which must not be read as a request to delete
  // everything.
  EXPECT_EQ(as("alice", "DELETE", "/Marti/api/missions").status, 404);
  EXPECT_EQ(as("carol", "DELETE", "/Marti/api/missions?guid=" + guid).status, 403);
  EXPECT_EQ(names(as("alice", "DELETE", "/Marti/api/missions?guid=" + guid + "&creatorUid=ANDROID-A")),
            std::vector<std::string>{"gone"});
  EXPECT_FALSE(srv_->MissionStore()->Find("gone"));
  // The guid parameter also takes a mission's name, in any case.
  EXPECT_EQ(names(as("alice", "DELETE", "/Marti/api/missions?guid=BYNAME&creatorUid=ANDROID-A")),
            std::vector<std::string>{"byname"});
  EXPECT_FALSE(srv_->MissionStore()->Find("byname"));
}

// Runs the real program in a process of its own, since a server inside the test could not be
// killed without ending the test.
TEST(MissionsProcess, CreationSurvivesKill) {
  const std::string root = kelb::testing::TempDir("kelb-missions-kill");
  const int port = kelb::testing::FreePort();
  std::ofstream(fs::path(root) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                     "websocket": 0, "api": 0}}}})",
      port);
  const std::string u = fmt::format("http://127.0.0.1:{}/Marti/api/missions/", port);
  std::string guid;
  {
    kelb::testing::Proc p({"run", "--data", root});
    // The log line shows that the port is open. Requests sent earlier could be refused.
    ASSERT_TRUE(p.WaitFor("http listening", 20s)) << p.out << p.err;
    auto r = curl({"-X", "PUT", u + "kept?creatorUid=K-1"});
    ASSERT_EQ(r.status, 201) << r.body;
    guid = std::string(
        parseMissionJSON(r.body).as_object()["data"].as_array()[0].as_object()["guid"].as_string());
    // SIGKILL cannot be caught, so nothing can be saved at this point. The mission must have been
    // written out before the 201 was sent.
    p.Signal(SIGKILL);
    // Waits for the process to end, so the second one finds the port and the data folder free.
    p.Wait(10s);
  }
  {
    kelb::testing::Proc p({"run", "--data", root});
    ASSERT_TRUE(p.WaitFor("http listening", 20s)) << p.out << p.err;
    // Reading by the GUID from the first run shows that the same mission came back, not a new one
    // of the same name.
    auto r = curl({u + "guid/" + guid});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"kept\""), std::string::npos);
    p.Signal(SIGTERM);
    p.Wait(10s);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelb::server::test
