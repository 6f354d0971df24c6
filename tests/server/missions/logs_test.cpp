// Mission log entries on a running server: one entry written into several
// missions with a notice to each mission's subscribers, updates by id,
// note times, bad bodies and partial stops, reads and deletes by id.
#include "mission_server.hpp"

namespace kelb::server::test {
namespace {

constexpr std::string_view kEntries = "/Marti/api/missions/logs/entries";

class MissionLogs : public MissionServer {
 protected:
  // Requests from this helper always go out as alice, so a case for another user or with a query
  // string calls send directly. An update uses the same path with PUT and carries its id in the
  // body.
  CurlResult post(const std::string& body, const std::string& method = "POST") {
    return send(method, std::string(kEntries), "alice", body);
  }
};

TEST_F(MissionLogs, OneEntryInSeveralMissions) {
  create("m1", "alice", "A", "&creatorUid=ANDROID-A");
  create("m2", "alice", "A");
  // Both devices subscribe before the entry is posted, because the notices they wait for below are
  // sent on account of that post.
  auto s1 = device("alice", "SUB-1");
  auto s2 = device("carol", "SUB-2");
  subscribe("m1", "SUB-1", "alice");
  subscribe("m2", "SUB-2", "carol");

  // The second name is written "M2" though the mission was created as "m2", so the lookup has to
  // ignore case. The time carries an offset: 10:00 at +02:00 must come back as 08:00 in UTC.
  auto r = post(R"({"content": "first", "creatorUid": "ANDROID-A", "missionNames": ["m1", "M2"],
                    "dtg": "2026-03-01T10:00:00+02:00", "keywords": ["k1"], "contentHashes": ["h1"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(parse(r.body).at("type").as_string(), "com.bbn.marti.sync.model.LogEntry");
  bj::value d = dataOf(r);
  ASSERT_EQ(d.as_array().size(), 2u);
  // The body gave no id, so this one was made by the server; 36 characters is the length of a UUID
  // in text form. Both missions must hold the entry under this one id, which the update, read and
  // delete below rely on.
  const std::string id(d.as_array()[0].at("id").as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(field(d, "id"), (std::vector<std::string>{id, id}));
  // Each item of the reply names only the mission it was stored in, in the stored spelling, not
  // the list that was sent.
  EXPECT_EQ(d.as_array()[1].at("missionNames").as_array(), bj::array{"m2"});
  EXPECT_EQ(d.as_array()[0].at("dtg").as_string(), "2026-03-01T08:00:00.000Z");
  for (auto* c : {s1.get(), s2.get()}) {
    auto n = c->WaitType("t-x-m-c-l", 10s);
    ASSERT_TRUE(n);
    EXPECT_NE(n->data.find(R"(authorUid="ANDROID-A")"), std::string::npos) << n->data;
  }
  // This copy of the mission is the baseline for the update: its times and its number of changes
  // are compared with the state afterwards.
  Mission m1 = stored("m1");
  ASSERT_EQ(m1.Logs.size(), 1u);
  EXPECT_EQ(m1.Changes.back().Type, "CHANGE");
  EXPECT_EQ(m1.Changes.back().CreatorUID, "ANDROID-A");

  // An update by id keeps the times of the first creation.
  r = post(
      fmt::format(R"({{"id": "{}", "content": "second", "missionNames": ["m1"], "keywords": ["k2"]}})", id),
      "PUT");
  ASSERT_EQ(r.status, 200) << r.body;
  Mission after = stored("m1");
  ASSERT_EQ(after.Logs.size(), 1u);
  EXPECT_EQ(after.Logs[0].Content, "second");
  // The update replaces the entry instead of merging into it: k1 gives way to k2, and the hashes,
  // which the PUT left out, become empty.
  EXPECT_EQ(after.Logs[0].Keywords, std::vector<std::string>{"k2"});
  EXPECT_TRUE(after.Logs[0].ContentHashes.empty());
  EXPECT_EQ(after.Logs[0].ServerTime, m1.Logs[0].ServerTime);
  EXPECT_EQ(after.Logs[0].Created, m1.Logs[0].Created);
  EXPECT_EQ(dataOf(r).as_array()[0].at("content").as_string(), "second");
  // An update adds no change record, unlike the first write, which left a CHANGE.
  EXPECT_EQ(after.Changes.size(), m1.Changes.size());
  // An id the mission does not hold is stored there as what the reply says.
  r = post(R"({"id": "fresh-1", "content": "new", "missionNames": ["m1"]})", "PUT");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(get(std::string(kEntries) + "/fresh-1", "alice").status, 200);
  EXPECT_EQ(stored("m1").Logs.size(), 2u);

  EXPECT_EQ(field(dataOf(get("/Marti/api/missions/m1/log", "alice")), "id"),
            (std::vector<std::string>{id, "fresh-1"}));
  // The count is per mission: m1 holds the shared entry and fresh-1, m2 holds the shared entry
  // again, which makes three.
  EXPECT_EQ(dataOf(get("/Marti/api/missions/all/logs", "alice")).as_array().size(), 3u);
  // Bob neither created nor joined these missions, and he gets the same status as for an id that
  // does not exist.
  EXPECT_EQ(get(std::string(kEntries) + "/" + id, "bob").status, 404);

  r = get(std::string(kEntries) + "/" + id, "alice", {"-X", "DELETE"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // One delete by id takes the entry out of both missions; what is left in m1 is fresh-1.
  EXPECT_TRUE(stored("m2").Logs.empty());
  EXPECT_EQ(stored("m1").Logs.size(), 1u);
  r = get(std::string(kEntries) + "/" + id, "alice");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "log entry not found");
  EXPECT_EQ(get(std::string(kEntries) + "/" + id, "alice", {"-X", "DELETE"}).status, 404);
}

TEST_F(MissionLogs, NoteTimes) {
  create("m1", "alice", "A");
  // Plain text, a number far too long for a date and an empty string are all accepted with 201,
  // and the entry's time falls back to the server's.
  for (const char* dtg : {"not a time", "999999999999999999", ""}) {
    auto r = post(fmt::format(R"({{"content": "c", "missionNames": ["m1"], "dtg": "{}"}})", dtg));
    ASSERT_EQ(r.status, 201) << dtg << " " << r.body;
    const bj::value d = dataOf(r);
    const auto& e = d.as_array()[0].as_object();
    // Comparing two fields of one reply keeps the test independent of the clock.
    EXPECT_EQ(e.at("dtg"), e.at("servertime")) << dtg;
  }
  EXPECT_EQ(stored("m1").Logs.size(), 3u);
}

TEST_F(MissionLogs, BadRequestsAndPartialStops) {
  create("m1", "alice", "A");
  create("bobs", "bob", "B");
  std::string many = R"({"missionNames": [)";
  // The bound is inclusive, so this writes 101 names. They all name m1, which shows that the limit
  // counts names before duplicates are folded; otherwise this would be one valid mission.
  for (int i = 0; i <= 100; ++i) many += (i ? ",\"m1\"" : "\"m1\"");
  many += "]}";
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "expected a log entry with missionNames"},
      {"not json", 400, "expected a log entry with missionNames"},
      {R"({"content": "c"})", 400, "expected a log entry with missionNames"},
      {R"({"missionNames": []})", 400, "expected a log entry with missionNames"},
      {many, 400, "too many missionNames"},
      {R"({"missionNames": ["nothere"]})", 404, "mission not found: \"nothere\""},
      {R"({"missionNames": ["bobs"]})", 404, "mission not found: \"bobs\""},
  };
  // The mission "bobs" exists, yet alice gets the same answer for it as for "nothere".
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // None of the refused bodies may leave an entry, and the counts of 1 and 2 below start from this
  // zero.
  EXPECT_TRUE(stored("m1").Logs.empty());

  // A missing mission stops the request there; the earlier one keeps its entry.
  auto r = post(R"({"content": "c", "missionNames": ["m1", "gone"]})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "mission not found: \"gone\"");
  EXPECT_EQ(stored("m1").Logs.size(), 1u);
  // One mission named three times is written once.
  r = post(R"({"content": "c", "missionNames": ["m1", "M1", "m1"]})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(dataOf(r).as_array().size(), 1u);
  // One entry is left from the stopped request and one comes from this one; "M1" and "m1" count as
  // the same mission.
  EXPECT_EQ(stored("m1").Logs.size(), 2u);
  // A read-only member may not write.
  auto ro = device("carol", "RO-1");
  subscribe("m1", "RO-1", "carol", kRoleReadOnly);
  // The query names the device that was just subscribed as read-only. Carol can see the mission,
  // so she is told 403 and the missing permission, not 404.
  r = send("POST", std::string(kEntries) + "?creatorUid=RO-1", "carol", R"({"missionNames": ["m1"]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "your mission role does not allow MISSION_WRITE in \"m1\"");
}

}  // namespace
}  // namespace kelb::server::test
