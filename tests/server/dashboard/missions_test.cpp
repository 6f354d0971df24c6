// The dashboard's mission routes: creation as TAK clients see it (the
// notice, the TAK list), the list and detail views, deletion, and the
// rules on names, groups, roles and the creation policy.
#include <set>
#include <thread>

#include "fixture.hpp"
#include "server/devices/devices.hpp"
#include "server/identity/records.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

// The tests lean on who shares a group: alice and bob meet in A, carol is in B and sees nothing
// made for A, and admin sees missions of both. Requests go in over HTTP, and results are then
// checked in the answer, in the store and on connected devices.
class DashMissionsTest : public DashboardTest {
 protected:
  // Matches on both the event type and the mission's name, so a notice about another mission does
  // not satisfy the wait. Events without a mission detail are passed over by the null check.
  static std::optional<Received> notice(TakClient& c, const std::string& type, const std::string& name) {
    return c.WaitFor([&](const Received& r) {
      if (r.ev.Type != type) return false;
      const xmltree::Node* m = r.ev.D("mission");
      return m && m->Attr("name") == name;
    });
  }
  // Gives the running server's own store, so a test can plant or inspect state without a route. It
  // dereferences srv_, so call it after Start().
  Missions& store() { return *srv_->MissionStore(); }
};

TEST_F(DashMissionsTest, CreatedMissionsAreAnnouncedAndListedLikeTAKOnes) {
  Start();
  auto bob = device("bob", "BOB-1", "Bravo");
  auto carol = device("carol", "CAROL-1", "Charlie");
  const std::string self = srv_->UID();

  // Taken before the request, so that the creation time in the store can be bounded from below.
  const cot::Time before = cot::Now();
  auto r =
      send("alice", "POST", "/api/missions",
           R"({"name": "  Ops  ", "description": "the plan", "password": "s3cret", "defaultRole": "Owner",
                    "inviteOnly": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value sum = parse(r);
  // The name was sent with blanks around it; they are trimmed before it is stored and returned.
  EXPECT_EQ(sum.at("name"), "Ops");
  EXPECT_EQ(sum.at("description"), "the plan");
  // No device stands behind a dashboard request, so the server's own UID is recorded as creator,
  // while the account goes into CreatorUser.
  EXPECT_EQ(sum.at("creatorUid"), bj::value(self));
  EXPECT_EQ(sum.at("groups"), bj::array{"A"});
  EXPECT_EQ(sum.at("defaultRole").at("type"), "MISSION_OWNER");
  EXPECT_EQ(sum.at("inviteOnly"), true);
  EXPECT_EQ(sum.at("keywords"), bj::array());
  EXPECT_EQ(sum.at("passwordProtected"), true);
  EXPECT_FALSE(sum.at("guid").as_string().empty());
  for (const char* hidden : {"missionChanges", "logs", "password", "passwordHash"})
    EXPECT_FALSE(sum.as_object().contains(hidden)) << hidden;
  // Searches the whole raw body, so the plain password would be found under any key, not just the
  // ones checked above.
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);

  auto m = store().Get("Ops");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CreatorUser, "alice");
  EXPECT_EQ(m->CreatorUID, self);
  EXPECT_GE(m->Created, before);
  EXPECT_FALSE(m->PasswordHash.empty());
  EXPECT_EQ(m->PasswordHash.find("s3cret"), std::string::npos);
  EXPECT_EQ(m->DefaultRole, "MISSION_OWNER");
  ASSERT_EQ(m->Changes.size(), 1u);
  EXPECT_EQ(m->Changes[0].Type, "CREATE_MISSION");
  EXPECT_EQ(m->Changes[0].CreatorUID, self);

  // Clients that may see it get the CREATE notice; others do not.
  EXPECT_TRUE(notice(*bob, "t-x-m-n", "Ops"));
  // Absence proves little while events may still be on their way, so the fence has to come before
  // the negative check.
  fence(*carol, "FENCE-M1");
  EXPECT_FALSE(gotType(*carol, "t-x-m-n"));

  // An unknown role gives the subscriber role; TAK clients list the mission.
  r = send("bob", "POST", "/api/missions", R"({"name": "Open", "defaultRole": "boss"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("defaultRole").at("type"), "MISSION_SUBSCRIBER");
  EXPECT_EQ(parse(r).at("passwordProtected"), false);
  // Ops, protected by a password and invite-only, is missing from this list even for alice who
  // made it, yet the dashboard list further down does show it to her.
  auto tak = parse(get("alice", "/Marti/api/missions"));
  std::vector<std::string> names;
  for (const auto& x : tak.at("data").as_array()) names.emplace_back(x.at("name").as_string());
  // The checklist templates' mission of the server is there for everyone.
  EXPECT_EQ(names, (std::vector<std::string>{"Open", "exchecktemplates"}));

  // The list: what the caller may see, in key order, with the counts.
  ASSERT_EQ(send("carol", "POST", "/api/missions", R"({"name": "Bravo-only"})").status, 200);
  // Writes straight to the store, adding one subscriber and one item but no change record. The
  // counts below therefore come out as 1, 1 and 1, the last being the creation itself.
  ASSERT_TRUE(store().Update("Open", [](Mission& x) -> Status {
    x.Subs.push_back({"BOB-1", "bob", "MISSION_SUBSCRIBER", cot::Now()});
    x.Items.push_back({.UID = "item-1"});
    return Ok();
  }));
  bj::value list = parse(get("alice", "/api/missions"));
  ASSERT_TRUE(list.is_array());
  // Open, Ops and the templates' mission; carol's Bravo-only belongs to a group alice is not in.
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(list.as_array()[0].at("name"), "Open");
  EXPECT_EQ(list.as_array()[1].at("name"), "Ops");
  // Capitals sort before small letters here, so this name comes last; an order that ignored case
  // would put it first.
  EXPECT_EQ(list.as_array()[2].at("name"), "exchecktemplates");
  const bj::value& open = list.as_array()[0];
  EXPECT_EQ(open.at("subscribers"), 1);
  EXPECT_EQ(open.at("items"), 1);
  EXPECT_EQ(open.at("files"), 0);
  EXPECT_EQ(open.at("changes"), 1);
  EXPECT_FALSE(open.as_object().contains("missionChanges"));
  // The administrator gets all four: Open, Ops, Bravo-only and exchecktemplates. Carol gets just
  // the last two.
  EXPECT_EQ(parse(get("admin", "/api/missions")).as_array().size(), 4u);
  EXPECT_EQ(parse(get("carol", "/api/missions")).as_array().size(), 2u);
}

TEST_F(DashMissionsTest, NamesGroupsAndRolesAreChecked) {
  Start();
  // The empty list leaves dave without a group, which the fallback to the anonymous group below
  // depends on.
  ASSERT_TRUE(srv_->Directory().AddUser("dave", "dave-pass-1", false, {}));
  auto post = [&](const std::string& user, const std::string& body) {
    return send(user, "POST", "/api/missions", body);
  };
  // 255 characters is the longest name accepted; the first entry of the table below has 256 and is
  // refused.
  const std::string n255(255, 'n');
  auto r = post("alice", fmt::format(R"({{"name": "{}"}})", n255));
  EXPECT_EQ(r.status, 200) << r.body;
  // An empty error means that only the status is checked, as for bodies that fail in parsing or by
  // a wrong type.
  struct Bad {
    std::string body;
    int status;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {fmt::format(R"({{"name": "{}"}})", std::string(256, 'n')), 400, "mission name is required"},
           {R"({"name": "   "})", 400, "mission name is required"},
           {R"({})", 400, "mission name is required"},
           {R"({"name": "a\u0001b"})", 400, "mission names cannot contain control characters"},
           {R"({"name": "a\u0000b"})", 400, "mission names cannot contain control characters"},
           {R"({"name": "a\nb"})", 400, "mission names cannot contain control characters"},
           {R"({"name": "g", "groups": ["Nope"]})", 400, "no such group \"Nope\""},
           {R"({"name": "g", "groups": ["A", "B"]})", 403, "you are not in group \"B\""},
           {R"({"name": 7})", 400, ""},
           {R"({"name": "g", "groups": "A"})", 400, ""},
           {R"({"name": "g", "inviteOnly": "yes"})", 400, ""},
           {"not json", 400, ""},
       }) {
    r = post("alice", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    if (!b.error.empty()) {
      EXPECT_EQ(errorOf(r), b.error) << b.body;
    }
  }
  std::string many = R"({"name": "many", "groups": [)";
  // The same group 1001 times: the limit counts entries as sent, since without repeats this would
  // be a single group. Sending it as admin keeps membership out of the question.
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"A\"" : "\"A\"");
  r = post("admin", many + "]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "too many groups");
  // Refused requests must leave nothing behind, while the longest valid name was stored whole.
  EXPECT_TRUE(store().Get(n255));
  EXPECT_FALSE(store().Get("g"));
  EXPECT_FALSE(store().Get("many"));

  // The caller's groups when none are given; the anonymous group for a
  // user of none; any stored group for an administrator.
  r = post("dave", R"({"name": "Dave's"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("groups"), (bj::array{bj::string(srv_->Directory().AnonGroup())}));
  r = post("admin", R"({"name": "Both", "groups": ["A", "B"], "defaultRole": "read_only"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("groups"), (bj::array{"A", "B"}));
  EXPECT_EQ(parse(r).at("defaultRole").at("type"), "MISSION_READONLY_SUBSCRIBER");

  // One name in any letter case.
  for (const char* name : {"Both", "BOTH", "both"}) {
    // The first spelling repeats the stored name exactly, the other two differ only in case; all
    // three collide with it.
    r = post("admin", fmt::format(R"({{"name": "{}"}})", name));
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(errorOf(r), "a mission with that name already exists");
  }

  // Two creations of one name at once: one of each answer.
  for (int round = 0; round < 3; ++round) {
    // A fresh name for each round, because the winner's mission stays in the store and would make
    // both later requests fail.
    const std::string name = fmt::format("race-{}", round);
    // Each thread writes only its own result, and both are joined before either is read.
    CurlResult a, b;
    std::thread t1([&] { a = post("alice", fmt::format(R"({{"name": "{}"}})", name)); });
    std::thread t2([&] { b = post("bob", fmt::format(R"({{"name": "{}"}})", name)); });
    t1.join();
    t2.join();
    // Either thread may win, so the statuses are compared without regard to order. Two 200s would
    // mean that the check for the name and the insertion are not one step.
    std::multiset<int> statuses{a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 400})) << a.body << b.body;
  }
}

TEST_F(DashMissionsTest, TheCreationPolicyHoldsHereToo) {
  // The fragment begins with a comma because it continues an existing JSON object. The anchored
  // pattern matches the group name B and nothing longer.
  Start(R"(, "missionPolicy": {"createGroupsRegex": "^B$"})");
  auto r = send("alice", "POST", "/api/missions", R"({"name": "Nope"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "you are not in a group allowed to create missions");
  EXPECT_EQ(send("carol", "POST", "/api/missions", R"({"name": "Yes"})").status, 200);
  // The policy does not bind an administrator: group A does not match the pattern, yet the
  // creation succeeds.
  EXPECT_EQ(send("admin", "POST", "/api/missions", R"({"name": "Admin's", "groups": ["A"]})").status, 200);
  EXPECT_FALSE(store().Get("Nope"));
}

TEST_F(DashMissionsTest, DetailAndDeletion) {
  Start();
  auto bob = device("bob", "BOB-1", "Bravo");
  auto carol = device("carol", "CAROL-1", "Charlie");
  // The detail view below takes the callsign from the device register, so bob's device has to be
  // there before it is asked for.
  ASSERT_TRUE(until([&] { return srv_->DeviceRegister()->Get("BOB-1").has_value(); }));
  ASSERT_EQ(send("alice", "POST", "/api/missions", R"({"name": "Alpha"})").status, 200);

  // The detail: never-null lists, in any letter case.
  auto r = get("alice", "/api/missions/ALPHA");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value d = parse(r);
  EXPECT_EQ(d.at("name"), "Alpha");
  // Comparing with an empty array also fails on null, which is how the never-null rule is checked.
  EXPECT_EQ(d.at("subscriptions"), bj::array());
  EXPECT_EQ(d.at("invitations"), bj::array());
  EXPECT_EQ(d.at("logs"), bj::array());
  ASSERT_EQ(d.at("missionChanges").as_array().size(), 1u);
  EXPECT_EQ(d.at("missionChanges").as_array()[0].at("type"), "CREATE_MISSION");

  const cot::Time at = cot::Now();
  // GHOST-1 never connected and has no user, so it covers a subscription for which no callsign can
  // be found. One shared time lets a single string serve for every created field.
  ASSERT_TRUE(store().Update("Alpha", [&](Mission& m) -> Status {
    m.Subs.push_back({"BOB-1", "bob", "MISSION_SUBSCRIBER", at});
    m.Subs.push_back({"GHOST-1", "", "MISSION_READONLY_SUBSCRIBER", at});
    m.Invites.push_back({"clientUid", "CAROL-1", "MISSION_SUBSCRIBER", "BOB-1", at});
    return Ok();
  }));
  d = parse(get("bob", "/api/missions/Alpha"));
  std::string when;
  ASSERT_TRUE(RecordTime::Encode(when, at));
  // The encoder writes a JSON string with its quotes; dropping the first and last character leaves
  // the bare text to compare with the parsed value.
  when = when.substr(1, when.size() - 2);
  // The subscriptions must come in stored order, but the order of keys within an object does not
  // matter to the comparison.
  EXPECT_EQ(d.at("subscriptions"), (bj::array{bj::object{{"clientUid", "BOB-1"},
                                                         {"callsign", "Bravo"},
                                                         {"username", "bob"},
                                                         {"role", "MISSION_SUBSCRIBER"},
                                                         {"created", when}},
                                              bj::object{{"clientUid", "GHOST-1"},
                                                         {"callsign", ""},
                                                         {"username", ""},
                                                         {"role", "MISSION_READONLY_SUBSCRIBER"},
                                                         {"created", when}}}));
  EXPECT_EQ(d.at("invitations"), (bj::array{bj::object{{"type", "clientUid"},
                                                       {"invitee", "CAROL-1"},
                                                       {"role", "MISSION_SUBSCRIBER"},
                                                       {"creatorUid", "BOB-1"},
                                                       {"created", when}}}));

  // Hidden missions are missing ones, for reading and for deleting.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/missions/Alpha"},
                                                        {"DELETE", "/api/missions/Alpha"},
                                                        {"GET", "/api/missions/Nope"},
                                                        {"DELETE", "/api/missions/Nope"}}) {
    // Carol gets the same status and text for a mission hidden from her as for one that does not
    // exist, so the answer does not reveal which it is.
    r = send("carol", method, path, "");
    EXPECT_EQ(r.status, 404) << method << path;
    EXPECT_EQ(errorOf(r), "mission not found");
  }
  // Bob can see the mission, so he gets 403 rather than 404; being a subscriber does not let him
  // delete it.
  r = send("bob", "DELETE", "/api/missions/Alpha", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "only the mission creator or an administrator can delete it");

  store().SetCoT("Alpha", "item-1", event("item-1", "a-f-G"));
  // Makes sure the event is really stored, or its absence after the deletion would prove nothing.
  ASSERT_TRUE(store().CoT("Alpha", "item-1"));
  // Deletion finds the mission in any letter case too, and the notice below still carries the name
  // as it was created.
  r = send("alice", "DELETE", "/api/missions/alpha", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r), (bj::value{{"ok", true}}));
  EXPECT_FALSE(store().Get("Alpha"));
  EXPECT_FALSE(store().CoT("Alpha", "item-1"));
  auto gone = notice(*bob, "t-x-m-d", "Alpha");
  ASSERT_TRUE(gone);
  fence(*carol, "FENCE-M2");
  EXPECT_FALSE(gotType(*carol, "t-x-m-d"));
  EXPECT_EQ(send("alice", "DELETE", "/api/missions/Alpha", "").status, 404);

  // An administrator deletes anyone's.
  ASSERT_EQ(send("carol", "POST", "/api/missions", R"({"name": "Carol's"})").status, 200);
  // Admin neither created this mission nor gets the 403 that bob did; the apostrophe goes into the
  // path unescaped.
  EXPECT_EQ(send("admin", "DELETE", "/api/missions/Carol's", "").status, 200);
  EXPECT_FALSE(store().Get("Carol's"));
}

}  // namespace
}  // namespace kelb::server::test
