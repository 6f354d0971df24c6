// Role lists, the administrators' list of every subscription, item and
// content keywords, external data and its change notice, the creation
// policy and the mission token's binding to its mission, on a running
// server with curl and TAK stream clients.
#include "mission_server.hpp"

namespace kelb::server::test {
namespace {

// Waits up to ten seconds for an event of the type about the named mission; the result is empty
// when none comes.
std::optional<Received> notice(TakClient& c, const std::string& type, const std::string& name) {
  return c.WaitFor(
      [&](const Received& r) {
        // Events without a mission detail also reach the client, so the pointer is tested before
        // its attribute is read.
        const xmltree::Node* m = r.ev.D("mission");
        return r.ev.Type == type && m && m->Attr("name") == name;
      },
      10s);
}

// The role of the first subscription with this UID, or "(none)", which equals no real role and so
// fails a comparison visibly.
std::string roleOf(const Mission& m, const std::string& uid) {
  for (const auto& s : m.Subs)
    if (s.ClientUID == uid) return s.Role;
  return "(none)";
}

// Brackets nested to the given depth: nested(2) is "[[]]". With 10000 it is well-formed JSON of
// 20000 characters that a parser must refuse by depth and not by syntax.
std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class MissionRoleLists : public MissionServer {
 protected:
  void SetUp() override {
    MissionServer::SetUp();
    // A fatal assertion in the base SetUp returns from that function only. Without this check the
    // mission would be created on a server that may not be up.
    if (HasFatalFailure()) return;
    // The creator's UID becomes the first subscription, so each test starts with AL-1 as the owner
    // of m1.
    create("m1", "alice", "A", "&creatorUid=AL-1");
  }
};

TEST_F(MissionRoleLists, AllSubscriptionsAreForAdministrators) {
  create("m2", "bob", "B", "&creatorUid=BO-1");
  // A subscription without a user name, which the list must still show.
  subscribe("m2", "BO-2", "");
  auto r = get("/Marti/api/missions/all/subscriptions/guid", "admin");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = dataOf(r);
  std::vector<std::string> got;
  for (const auto& s : data.as_array()) {
    const auto& o = s.as_object();
    got.push_back(fmt::format("{} {} {} {}", o.at("missionName").as_string(), o.at("missionGuid").as_string(),
                              o.at("clientUid").as_string(), o.at("username").as_string()));
  }
  const std::string g1 = stored("m1").GUID, g2 = stored("m2").GUID;
  // One row for each subscription, by mission and then in the order they were made. The last row
  // ends in a blank because its user name is empty.
  EXPECT_EQ(got, (std::vector<std::string>{"m1 " + g1 + " AL-1 alice", "m2 " + g2 + " BO-1 bob",
                                           "m2 " + g2 + " BO-2 "}));
  for (const char* user : {"alice", ""}) {
    r = get("/Marti/api/missions/all/subscriptions/guid", user);
    EXPECT_EQ(r.status, 403) << user;
    EXPECT_EQ(errorOf(r), "administrators only") << user;
  }
}

// Sends role lists to m1: one without the right to do so, one that names subscribers in different
// ways, several malformed ones, and one that leaves out a role or names an unknown UID.
TEST_F(MissionRoleLists, RoleListsSetRolesAllOrNothing) {
  // The two user names differ in case only, so that one entry by user name has to reach both. D-1
  // and D-2 have no user name and can be named by UID alone.
  subscribe("m1", "C-1", "carol");
  subscribe("m1", "C-2", "Carol");
  subscribe("m1", "D-1", "");
  subscribe("m1", "D-2", "");
  auto c2 = device("carol", "C-2");
  auto d1 = device("alice", "D-1");
  const std::string path = "/Marti/api/missions/m1/subscription?creatorUid=AL-1";

  // Setting roles needs MISSION_SET_ROLE.
  auto r = send("POST", "/Marti/api/missions/m1/subscription?creatorUid=C-1", "carol",
                R"([{"clientUid": "C-1", "role": "owner"}])");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "your mission role does not allow MISSION_SET_ROLE");
  // A subscriber cannot raise its own role, and the refused request leaves it as it was.
  EXPECT_EQ(roleOf(stored("m1"), "C-1"), kRoleSubscriber);

  // The blanks before the list are part of the test. A role may be a string or an object with a
  // type, in the short form "owner" or the full name.
  r = send("POST", path, "alice",
           R"(  [{"username": "CAROL", "role": "owner"},
                      {"clientUid": "D-1", "role": {"type": "MISSION_OWNER"}},
                      {"clientUid": "D-2", "role": "READ_ONLY"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.empty());
  Mission m = stored("m1");
  EXPECT_EQ(roleOf(m, "C-1"), kRoleOwner);
  EXPECT_EQ(roleOf(m, "C-2"), kRoleOwner);
  EXPECT_EQ(roleOf(m, "D-1"), kRoleOwner);
  EXPECT_EQ(roleOf(m, "D-2"), kRoleReadOnly);
  // AL-1 and the four added above: the list changes roles and adds no subscription.
  EXPECT_EQ(m.Subs.size(), 5u);
  // The entry by user name tells the later of its subscriptions.
  for (TakClient* dev : {c2.get(), d1.get()}) {
    auto got = notice(*dev, "t-x-m-r", "m1");
    ASSERT_TRUE(got);
    const xmltree::Node* role = got->ev.D("mission")->Child("role");
    ASSERT_TRUE(role);
    EXPECT_EQ(role->Attr("type"), "MISSION_OWNER");
    EXPECT_EQ(got->ev.D("mission")->Attr("authorUid"), "AL-1");
  }

  // One bad entry refuses the whole list.
  struct Bad {
    // The error names the entry by its UID, or by its user name where no UID is given.
    std::string body, error;
  };
  // In the first case the entry for D-2 is valid and the one after it is not; applying entries one
  // by one would leave D-2 a subscriber. A role of the wrong kind is blamed on its entry, while a
  // UID of the wrong kind, a non-object, cut-off text or too deep nesting spoils the list as a
  // whole.
  const Bad bad[] = {
      {R"([{"clientUid": "D-2", "role": "subscriber"}, {"clientUid": "D-1", "role": "KING"}])",
       "invalid role for \"D-1\""},
      {R"([{"username": "carol", "role": {"type": "nobody"}}])", "invalid role for \"carol\""},
      {R"([{"clientUid": "D-2", "role": 5}])", "invalid role for \"D-2\""},
      {R"([{"clientUid": 5, "role": "owner"}])", "expected a JSON list of mission subscriptions"},
      {R"([7])", "expected a JSON list of mission subscriptions"},
      {R"([{"clientUid": "D-2"},)", "expected a JSON list of mission subscriptions"},
      {nested(10000), "expected a JSON list of mission subscriptions"},
  };
  for (const Bad& b : bad) {
    r = send("POST", path, "alice", b.body);
    // The message is cut to 80 characters because the nested body is 20000 long.
    EXPECT_EQ(r.status, 400) << b.body.substr(0, 80);
    EXPECT_EQ(errorOf(r), b.error) << b.body.substr(0, 80);
  }
  // Still the role from the accepted list, so none of the bad lists was applied in part.
  EXPECT_EQ(roleOf(stored("m1"), "D-2"), kRoleReadOnly);

  // An entry without a role is a subscriber; an unknown UID changes nothing.
  r = send("POST", path, "alice", R"([{"clientUid": "D-2"}, {"clientUid": "nobody", "role": "owner"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(roleOf(stored("m1"), "D-2"), kRoleSubscriber);
  // The entry for "nobody" was accepted without creating a subscription.
  EXPECT_EQ(stored("m1").Subs.size(), 5u);
}

// Sets and clears keywords on an item and on a file of m1, and watches the change list and the
// notice to a subscriber. Refused requests must leave the change list alone.
TEST_F(MissionRoleLists, ItemAndContentKeywords) {
  const std::string hash = upload("alice", "a.txt", "alice's file");
  ASSERT_EQ(send("PUT", "/Marti/api/missions/m1/contents?creatorUid=AL-1", "alice",
                 fmt::format(R"({{"hashes": ["{}"], "uids": ["pin-1"]}})", hash))
                .status,
            200);
  subscribe("m1", "SUB-1", "carol");
  auto sub = device("carol", "SUB-1");
  // Counted after the mission is filled, so that the growth below comes from the keywords alone.
  const size_t before = stored("m1").Changes.size();

  auto r =
      send("PUT", "/Marti/api/missions/m1/uid/pin-1/keywords?creatorUid=AL-1", "alice", R"(["b","a","b"])");
  ASSERT_EQ(r.status, 200) << r.body;
  Mission m = stored("m1");
  // Stored sorted and without repeats: b, a, b becomes a, b.
  EXPECT_EQ(m.Items[0].Keywords, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(m.Changes.size(), before + 1);
  EXPECT_EQ(m.Changes.back().Type, kChange);
  EXPECT_EQ(m.Changes.back().ContentUID, "pin-1");
  auto got = notice(*sub, "t-x-m-c", "m1");
  ASSERT_TRUE(got);
  // The notice for a keyword change carries no list of changes.
  EXPECT_FALSE(got->ev.D("mission")->Child("MissionChanges"));

  r = send("PUT", "/Marti/api/missions/m1/content/" + hash + "/keywords?creatorUid=AL-1", "alice",
           R"(["k"])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored("m1").Contents[0].Keywords, std::vector<std::string>{"k"});
  r = get("/Marti/api/missions/m1/content/" + hash + "/keywords?creatorUid=AL-1", "alice", {"-X", "DELETE"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(stored("m1").Contents[0].Keywords.empty());

  const size_t now = stored("m1").Changes.size();
  // An empty list, a non-string entry, an object, cut-off text, a keyword of 70000 characters and
  // too deep nesting all get the same answer. The long one is valid JSON and is refused for its
  // size.
  for (const std::string& body :
       {std::string("[]"), std::string("[1]"), std::string("{}"), std::string("[\"a\""),
        "[\"" + std::string(70000, 'k') + "\"]", nested(10000)}) {
    r = send("PUT", "/Marti/api/missions/m1/uid/pin-1/keywords?creatorUid=AL-1", "alice", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(errorOf(r), "empty keywords array") << body.substr(0, 40);
  }
  // Both kinds of path answer 404 when the mission does not hold the item or file.
  for (const char* path : {"uid/ghost/keywords", "content/ghost/keywords"}) {
    r = send("PUT", fmt::format("/Marti/api/missions/m1/{}?creatorUid=AL-1", path), "alice", R"(["a"])");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(errorOf(r), "not in this mission") << path;
  }
  // Neither the malformed bodies nor the unknown targets recorded a change.
  EXPECT_EQ(stored("m1").Changes.size(), now);
  EXPECT_EQ(send("PUT", "/Marti/api/missions/m1/uid/pin-1/keywords", "bob", R"(["a"])").status, 403);
}

// Follows external data through adding, replacing, deleting and announcing, with ids as numbers
// and as strings, up to the limit on entries.
TEST_F(MissionRoleLists, ExternalDataAndItsChanges) {
  subscribe("m1", "SUB-1", "carol");
  auto sub = device("carol", "SUB-1");
  const std::string base = "/Marti/api/missions/m1/externaldata";
  auto post = [&](const std::string& body) { return send("POST", base + "?creatorUid=AL-1", "alice", body); };
  // Reads the stored text of each entry anew on every call, so order and exact form can be
  // compared.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : stored("m1").ExternalData) out.push_back(e.bytes);
    return out;
  };

  ASSERT_EQ(post(R"({"id": 5, "v": 1})").status, 200);
  ASSERT_EQ(post(R"({"id": "5", "v": 2})").status, 200);
  auto r = post(R"({"id": 5, "v": 3})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(missionOf(r).at("name").as_string(), "m1");
  // The number 5 and the string "5" are different ids. The third post replaces the first entry in
  // its place, v 1 becoming 3, and the blanks of the request are gone from the stored text.
  EXPECT_EQ(ids(), (std::vector<std::string>{R"({"id":5,"v":3})", R"({"id":"5","v":2})"}));
  ASSERT_TRUE(notice(*sub, "t-x-m-c-e", "m1"));

  r = post(R"({"v": 4})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto last = parse(ids().back());
  // An entry without an id is given one of 36 characters, the length of a UUID in text form.
  EXPECT_EQ(last.at("id").as_string().size(), 36u);

  r = get(base + "/5?creatorUid=AL-1", "alice", {"-X", "DELETE"});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(ids().size(), 2u);
  // The 5 in the path matched the string id, so of three entries the number 5 and the generated
  // one remain.
  EXPECT_EQ(ids()[0], R"({"id":5,"v":3})");

  const size_t changes = stored("m1").Changes.size();
  // The first two are valid JSON but no objects. The fourth is an object with a value of 1048576
  // characters and is refused for its size, under the same message.
  for (const std::string& body :
       {std::string("[1]"), std::string("\"x\""), std::string("{"),
        "{\"id\":\"big\",\"v\":\"" + std::string(1 << 20, 'x') + "\"}", nested(10000)}) {
    r = post(body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(errorOf(r), "expected JSON") << body.substr(0, 40);
  }
  EXPECT_EQ(stored("m1").Changes.size(), changes);
  // Sent directly because the post helper speaks as alice.
  EXPECT_EQ(send("POST", base, "bob", R"({"id": 1})").status, 403);

  // The change notice: a number id is found through its digits, the notes
  // come from the query before the body.
  ASSERT_EQ(post(R"({"id": 7})").status, 200);
  r = send("POST", base + "/7/change?creatorUid=AL-1&notes=from%20query", "alice", "from body");
  ASSERT_EQ(r.status, 200) << r.body;
  // The posts and the delete above raise notices of the same type without an externalData child.
  // The loop passes over those and ends at the right one or when a wait runs out.
  auto got = notice(*sub, "t-x-m-c-e", "m1");
  while (got && !got->ev.D("mission")->Child("externalData")) got = notice(*sub, "t-x-m-c-e", "m1");
  ASSERT_TRUE(got);
  const xmltree::Node* ext = got->ev.D("mission")->Child("externalData");
  EXPECT_EQ(ext->Attr("uid"), "7");
  EXPECT_EQ(ext->Attr("notes"), "from query");
  EXPECT_EQ(stored("m1").Changes.back().ContentUID, "7");
  // Without a notes parameter the body is used, trimmed of the blanks and the line end around it.
  r = send("POST", base + "/7/change?creatorUid=AL-1", "alice", "  from body \n");
  ASSERT_EQ(r.status, 200) << r.body;
  got = notice(*sub, "t-x-m-c-e", "m1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.D("mission")->Child("externalData")->Attr("notes"), "from body");
  r = send("POST", base + "/8/change?creatorUid=AL-1", "alice", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "external data not found");

  // A mission holds a bounded number of entries.
  ASSERT_TRUE(srv_->MissionStore()->Update("m1", [](Mission& m) -> Status {
    // Three entries are left at this point: 5, the generated one and 7. The fill therefore starts
    // at n3 and ends at n255, which makes 256.
    while (m.ExternalData.size() < kMaxMissionExternalData)
      m.ExternalData.emplace_back(fmt::format(R"({{"id":"n{}"}})", m.ExternalData.size()));
    return Ok();
  }));
  r = post(R"({"id": "one more"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "a mission holds at most 256 external data entries");
  // n3 is the first filled entry. Replacing it adds none, so it passes although the mission is
  // full.
  EXPECT_EQ(post(R"({"id": "n3", "replaced": true})").status, 200);
}

// Checks the creation policy by group, that a broken expression does not reach the running
// configuration, and the limit on keywords.
TEST_F(MissionRoleLists, CreationPolicyAndBoundedLists) {
  // A group prefix: members of matching groups and administrators create.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    c.missionPolicy.createGroupsRegex = "^B";
    return Ok();
  });
  ASSERT_TRUE(st);
  // bob is in B, so his group matches ^B; admin passes without regard to groups.
  EXPECT_EQ(send("PUT", "/Marti/api/missions/byBob?group=B", "bob", "").status, 201);
  EXPECT_EQ(send("PUT", "/Marti/api/missions/byAdmin", "admin", "").status, 201);
  auto r = send("PUT", "/Marti/api/missions/byAlice", "alice", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "you are not in a group allowed to create missions");
  // A change of an existing mission is no creation.
  EXPECT_EQ(send("PUT", "/Marti/api/missions/m1?creatorUid=AL-1&description=x", "alice", "").status, 200);

  // An expression that does not compile is refused when saved (the
  // settings writers check the whole configuration first).
  auto [cfg2, bad] = srv_->UpdateConfig([](Config& c) -> Status {
    // The callback's failed status is what refuses the change: UpdateConfig hands it back and
    // keeps the earlier configuration, as the check for "^B" below shows.
    c.missionPolicy.createGroupsRegex = "(unclosed";
    return validateConfig(c);
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("missionPolicy.createGroupsRegex: "))
      << bad.error().message();
  EXPECT_EQ(srv_->Config()->missionPolicy.createGroupsRegex, "^B");

  // A list that would grow past its bound stores nothing.
  std::string many = "[";
  // The bound is inclusive, so i runs from 0 to 1000 and makes 1001 keywords, one more than
  // allowed. Each but the first is preceded by a comma.
  for (size_t i = 0; i <= kMaxMissionKeywords; ++i) many += fmt::format("{}\"k{}\"", i ? "," : "", i);
  many += "]";
  r = send("PUT", "/Marti/api/missions/m1/keywords?creatorUid=AL-1", "alice", many);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "a mission holds at most 1000 keywords");
  EXPECT_TRUE(stored("m1").Keywords.empty());
}

// Switches two policy settings on in turn and checks who may move a mission between groups and who
// may delete it. The steps build on one another, so their order matters.
TEST_F(MissionRoleLists, GroupChangesAndDeletionFollowThePolicy) {
  auto policy = [&](const std::function<void(MissionPolicy&)>& fn) {
    // Changes the policy of the running server, so it applies to the requests that follow. The
    // assertion inside leaves only this lambda.
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) -> Status {
      fn(c.missionPolicy);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  };
  using Groups = std::vector<std::string>;
  // carol (in A and B) owns a mission of group A.
  create("mc", "carol", "A", "&creatorUid=CA-1");
  // The creatorUid stays CA-1 whoever sends the request, so a different user tests whether naming
  // the owner's UID is enough.
  auto update = [&](const std::string& query, const std::string& user = "carol") {
    return send("PUT", "/Marti/api/missions/mc?creatorUid=CA-1" + query, user, "");
  };
  // Off: an owner's update that names groups leaves them.
  EXPECT_EQ(update("&group=B").status, 200);
  // The request succeeds with 200 and the group parameter is passed over, not refused.
  EXPECT_EQ(stored("mc").Groups, Groups{"A"});

  policy([](MissionPolicy& p) { p.allowGroupChange = true; });
  struct Case {
    std::string query;
    int status;
    std::string error;
    Groups groups;  // after the request
  };
  // The rows run in order on the same mission, and each starts from the groups the one before
  // left. With group=B and groups=A both names are used, in that order. The unknown group C
  // answers 404 and leaves A and B from the row before.
  const std::vector<Case> cases = {
      {"&group=B", 200, "", {"B"}},
      {"&group=A,B", 200, "", {"A", "B"}},
      {"&group=B&groups=A", 200, "", {"B", "A"}},
      {"&description=only", 200, "", {"B", "A"}},  // no group parameter: unchanged
      {"&group=", 200, "", {"A", "B"}},            // given but empty: the caller's groups
      {"&group=C", 404, "group not found: \"C\"", {"A", "B"}},
  };
  for (const Case& c : cases) {
    auto r = update(c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (!c.error.empty()) EXPECT_EQ(errorOf(r), c.error) << c.query;
    EXPECT_EQ(stored("mc").Groups, c.groups) << c.query;
  }
  // Only the owner changes them: bob is in B but owns nothing here, alice
  // may not name B.
  auto notOwner = update("&group=B", "bob");
  // bob named the owner's UID and was still refused.
  EXPECT_EQ(notOwner.status, 403);
  EXPECT_EQ(errorOf(notOwner), "only the mission owner can change this mission");
  // alice owns m1, so the refusal is about the group: B exists but she is not in it. That answers
  // 403, unlike the unknown group C above.
  auto notMember = send("PUT", "/Marti/api/missions/m1?creatorUid=AL-1&group=B", "alice", "");
  EXPECT_EQ(notMember.status, 403);
  EXPECT_EQ(errorOf(notMember), "you are not a member of group \"B\"");
  EXPECT_EQ(stored("mc").Groups, (Groups{"A", "B"}));
  EXPECT_EQ(stored("m1").Groups, Groups{"A"});
  // An administrator moves any mission, into groups of its choice.
  EXPECT_EQ(send("PUT", "/Marti/api/missions/m1?group=B", "admin", "").status, 200);
  // alice's mission now belongs to B alone: the new list replaces the old one.
  EXPECT_EQ(stored("m1").Groups, Groups{"B"});

  // Deletion by the owner only: a subscriber is refused, the owner and an
  // administrator are not.
  policy([](MissionPolicy& p) { p.deleteRequiresOwner = true; });
  // alice takes part in mc as a subscriber, so her refusal rests on her role and not on being a
  // stranger to it.
  subscribe("mc", "AL-9", "alice");
  auto bySubscriber = send("DELETE", "/Marti/api/missions/mc?uid=AL-9", "alice", "");
  EXPECT_EQ(bySubscriber.status, 403);
  EXPECT_EQ(errorOf(bySubscriber), "your mission role does not allow MISSION_DELETE");
  EXPECT_TRUE(srv_->MissionStore()->Get("mc"));
  EXPECT_EQ(send("DELETE", "/Marti/api/missions/mc?uid=CA-1", "carol", "").status, 200);
  EXPECT_FALSE(srv_->MissionStore()->Get("mc"));
  // The administrator deletes without naming a UID or holding a subscription.
  EXPECT_EQ(send("DELETE", "/Marti/api/missions/m1", "admin", "").status, 200);
  EXPECT_FALSE(srv_->MissionStore()->Get("m1"));
}

TEST_F(MissionRoleLists, AMissionTokenSpeaksOnlyForItsOwnMission) {
  // carol makes a mission of her own naming alice's device as creator: its
  // token has alice's UID as subject, but for carol's mission.
  auto r = send("PUT", "/Marti/api/missions/carols?group=A&creatorUid=AL-1", "carol", "");
  ASSERT_EQ(r.status, 201) << r.body;
  // Taken from the creation's answer. Its subject is AL-1, the owner's UID in m1, so only the
  // mission it was issued for tells it from alice's own token.
  const std::string token(missionOf(r).at("token").as_string());
  r = send("PUT", "/Marti/api/missions/m1?creatorUid=AL-1&description=taken", "carol", "",
           {"-H", "MissionAuthorization: Bearer " + token});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "only the mission owner can change this mission");
  // The refused update must not have stored its description.
  EXPECT_TRUE(stored("m1").Description.empty());
  // The owner's own token for this mission still works.
  r = get("/Marti/api/missions/m1/subscription?uid=AL-1", "alice");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string own(dataOf(r).at("token").as_string());
  // Sent by carol again, with the same creatorUid as before. Only the token differs, so it is what
  // turns the 403 into a 200.
  r = send("PUT", "/Marti/api/missions/m1?creatorUid=AL-1&description=mine", "carol", "",
           {"-H", "MissionAuthorization: Bearer " + own});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored("m1").Description, "mine");
}

}  // namespace
}  // namespace kelb::server::test
