// The retention endpoints with curl against a running server: who may call
// them, the policy in hours, the schedule, single expiries, the archive
// configuration, and a mission archived by the job and restored again.
#include "../missions/mission_server.hpp"
#include "server/core/jobs.hpp"
#include "server/files/resources.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/history/history.hpp"
#include "server/missions/archive.hpp"

namespace kelb::server::test {
namespace {

// Drives the endpoints as a client would, then checks each result in up to three places: the
// reply, the running server's Config() and stores, and config.json on disk. State is built with
// requests, and records are aged by writing old times into them, because a test can't wait for
// days. Jobs are then started either through the jobs API, where runJob blocks until the run has
// ended, or through maintenanceTicks with a clock the test sets. Steps within a test build on each
// other, so a refused request is often judged by the values an earlier accepted one left behind.
class RetentionAPI : public MissionServer {
 protected:
  bj::value data(const CurlResult& r) { return dataOf(r); }
  // A body that is not an object, or has no "type", gives an empty string, so the comparison in
  // the test fails with a readable value.
  std::string type(const CurlResult& r) {
    auto v = parse(r.body);
    return v.is_object() && v.as_object().contains("type") ? std::string(v.as_object().at("type").as_string())
                                                           : "";
  }
  // Runs a job through the jobs API and waits for that run to end.
  void runJob(const std::string& id) {
    // Gives 0 while the job runs or is unknown, and otherwise its run count plus one, so that an
    // idle job that never ran (1) differs from a busy one (0). With 4 earlier runs, before is 5,
    // the value drops to 0 during the run and is 6 afterwards, which ends the wait.
    auto runs = [&] {
      for (const auto& v : srv_->Jobs().jobViews())
        if (v.id == id) return v.running ? uint64_t{0} : v.runs + 1;
      return uint64_t{0};
    };
    const uint64_t before = runs();
    auto r = send("POST", "/api/jobs/" + id + "/run", admin_, "");
    // An ASSERT in a helper leaves only the helper: the calling test goes on after a failure here.
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(until([&] { return runs() > before; }, 20s)) << id;
  }
  // The retention section as config.json holds it.
  bj::object savedRetention() {
    // Reads the file again at each call, so it shows what was persisted and not what the server
    // holds in memory. Without a retention section the result is an empty object, on which
    // operator[] yields null and a comparison simply fails.
    auto v = parse(readAll(fs::path(root_) / "config.json"));
    if (!v.is_object()) return {};
    auto* r = v.as_object().if_contains("retention");
    return r && r->is_object() ? r->as_object() : bj::object{};
  }
};

// Each route is tried without a user (401) and as an ordinary user (403). Neither m1 nor f1
// exists, so the 403 also shows that the role is checked before the mission or file is looked up.
TEST_F(RetentionAPI, AdministratorsOnly) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/Marti/api/retention/policy"},
      {"PUT", "/Marti/api/retention/policy"},
      {"GET", "/Marti/api/retention/service/schedule"},
      {"PUT", "/Marti/api/retention/service/schedule"},
      {"PUT", "/Marti/api/retention/mission/m1/expiry/5"},
      {"PUT", "/Marti/api/retention/resource/f1/expiry/5"},
      {"GET", "/Marti/api/retention/missionarchive"},
      {"POST", "/Marti/api/retention/restoremission"},
      {"GET", "/Marti/api/retention/missionarchiveconfig"},
      {"PUT", "/Marti/api/retention/missionarchiveconfig"},
  };
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(send(method, path, "", "{}").status, 401) << method << " " << path;
    auto r = send(method, path, "alice", "{}");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_NE(r.body.find("administrator access required"), std::string::npos) << r.body;
  }
}

// The endpoint speaks hours while the configuration stores whole days, so these cases pin down the
// conversion both ways.
TEST_F(RetentionAPI, PolicyInHours) {
  auto r = get("/Marti/api/retention/policy", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(type(r), "RetentionPolicies");
  // 720 hours are the 30 days of history a new server keeps; null stands for a category without a
  // period.
  EXPECT_EQ(data(r),
            parse(R"({"cot":720,"files":null,"missionpackages":null,"missions":null,"geochat":null})"));

  struct Case {
    std::string body;
    int64_t historyDays;
  };
  // Hours are rounded up to whole days: 36 / 24 = 1.5 becomes 2, and 1 becomes 1, so a short
  // period never turns into 0, which means off. Null, zero, negative, empty and not-a-number
  // values all give 0, and so do numbers too large for a day count, such as 1e308. The last row
  // still fits: 10^15 / 24 = 41666666666666.67, rounded up.
  for (const Case& c : std::vector<Case>{{R"({"cot":36})", 2},
                                         {R"({"cot":"72"})", 3},
                                         {R"({"cot":1})", 1},
                                         {R"({"cot":25})", 2},
                                         {R"({"cot":null})", 0},
                                         {R"({"cot":0})", 0},
                                         {R"({"cot":-5})", 0},
                                         {R"({"cot":""})", 0},
                                         {R"({"cot":"null"})", 0},
                                         {R"({"cot":1e308})", 0},
                                         {R"({"cot":"1e400"})", 0},
                                         {R"({"cot":"NaN"})", 0},
                                         {R"({"cot":1000000000000000})", 41666666666667}}) {
    r = send("PUT", "/Marti/api/retention/policy", admin_, c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(srv_->Config()->retention.historyDays, c.historyDays) << c.body;
    auto cot = data(r).as_object().at("cot");
    // The reply reports the stored days times 24, not the hours sent: 36 comes back as 48. Zero
    // days come back as null, never as 0.
    if (c.historyDays > 0) {
      EXPECT_EQ(cot, bj::value(c.historyDays * 24)) << c.body;
    } else {
      EXPECT_TRUE(cot.is_null()) << c.body;
    }
  }

  // Every category, and the file holds it.
  r = send("PUT", "/Marti/api/retention/policy", admin_,
           R"({"cot":48,"files":240,"missionpackages":24,"missions":"480","geochat":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The string "480" is answered as a number, and the single hour for geochat as the full day it
  // was rounded to.
  EXPECT_EQ(data(r), parse(R"({"cot":48,"files":240,"missionpackages":24,"missions":480,"geochat":24})"));
  auto saved = savedRetention();
  // The file holds days: 48, 240, 24 and 480 hours are 2, 10, 1 and 20 days, and 1 hour is 1 day.
  EXPECT_EQ(saved["historyDays"], bj::value(2));
  EXPECT_EQ(saved["fileDays"], bj::value(10));
  EXPECT_EQ(saved["packageDays"], bj::value(1));
  EXPECT_EQ(saved["missionDays"], bj::value(20));
  EXPECT_EQ(saved["geochatDays"], bj::value(1));

  // Refused whole: nothing saved, even the valid members beside.
  struct Bad {
    std::string body, error;
  };
  // Two rows put a valid "files":24 before the bad member, to catch a server that applies members
  // one by one. The last row is well-formed JSON with 70000 bytes of padding; it gets the same
  // error as a body that is no map, and not the one about an unknown category.
  for (const Bad& b : std::vector<Bad>{
           {R"({"files":24,"cot":true})", "\"cot\" must be a number of hours or null"},
           {R"({"cot":[1]})", "\"cot\" must be a number of hours or null"},
           {R"({"cot":"abc"})", "\"cot\" must be a number of hours or null"},
           {R"({"files":24,"chat":1})", "unknown retention category \"chat\""},
           {R"([1,2])", "expected a map of retention hours"},
           {R"("cot")", "expected a map of retention hours"},
           {R"({"cot":)", "expected a map of retention hours"},
           {R"({"cot":24,"pad":")" + std::string(70000, 'x') + "\"}", "expected a map of retention hours"},
       }) {
    // Only the first 40 characters go into failure messages, which keeps the padded body out of
    // the output.
    r = send("PUT", "/Marti/api/retention/policy", admin_, b.body);
    EXPECT_EQ(r.status, 400) << b.body.substr(0, 40);
    EXPECT_EQ(type(r), "error");
    EXPECT_EQ(data(r), bj::value(b.error)) << b.body.substr(0, 40);
  }
  // Had the valid half of a refused body been applied, this would be 1 day instead of the 10 set
  // above.
  EXPECT_EQ(srv_->Config()->retention.fileDays, 10);
  EXPECT_EQ(savedRetention()["fileDays"], bj::value(10));
}

TEST_F(RetentionAPI, Schedule) {
  auto r = get("/Marti/api/retention/service/schedule", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(type(r), "RetentionServiceSchedule");
  // Without a schedule of its own the clean-up runs hourly, and the endpoint describes that in the
  // six-field form: second 0, minute 0 of every hour.
  EXPECT_EQ(data(r), bj::value("0 0 * * * *"));

  // The body may be a JSON string with white space around it; the quotes and outer blanks go,
  // while the letter case of the names is kept as sent.
  r = send("PUT", "/Marti/api/retention/service/schedule", admin_, "  \"*/15 * * * MON-fri\"\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data(r), bj::value("*/15 * * * MON-fri"));
  EXPECT_EQ(srv_->Config()->retention.schedule, "*/15 * * * MON-fri");
  EXPECT_EQ(savedRetention()["schedule"], bj::value("*/15 * * * MON-fri"));

  // One of these texts is quoted and two are bare, so both forms of the body reach the parser,
  // whose own error text is the reply.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {"60 * * * *", "\"60\" is out of range 0-59"},
           {"\"*/0 * * * *\"", "bad step in \"*/0\""},
           {"hourly", "a schedule has 5 fields (minute hour day month weekday) or 6 with seconds first"}}) {
    r = send("PUT", "/Marti/api/retention/service/schedule", admin_, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(data(r), bj::value(error)) << body;
  }
  EXPECT_EQ(srv_->Config()->retention.schedule, "*/15 * * * MON-fri");

  // An empty body clears the schedule. The configuration then holds an empty string, although the
  // reply shows the hourly default, so the two must not be compared with each other.
  r = send("PUT", "/Marti/api/retention/service/schedule", admin_, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data(r), bj::value("0 0 * * * *"));
  EXPECT_EQ(srv_->Config()->retention.schedule, "");
}

TEST_F(RetentionAPI, MissionAndFileExpiry) {
  create("Alpha", "alice", "A");
  // Both uploads have the same bytes and therefore the same hash, which leaves two records for the
  // expiry by hash to change.
  const std::string hash = upload("alice", "one.txt", "expiring bytes");
  upload("bob", "two.txt", "expiring bytes");  // a second record of the same content

  // The third value is above the int64_t maximum of about 9.2e18 and must be refused, not wrapped
  // or clamped. For the empty one the request is sent but its status is left unchecked.
  for (const char* t : {"abc", "12.5", "99999999999999999999", ""}) {
    auto r = send("PUT", fmt::format("/Marti/api/retention/mission/Alpha/expiry/{}", t), admin_, "");
    if (std::string_view(t).empty()) continue;  // no route without a time
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_EQ(data(r), bj::value("time must be seconds since 1970 or -1")) << t;
    r = send("PUT", fmt::format("/Marti/api/retention/resource/{}/expiry/{}", hash, t), admin_, "");
    EXPECT_EQ(r.status, 400) << t;
  }
  // "alpha" reaches the mission created as "Alpha": names are matched without regard to case. A
  // success has an empty body.
  auto r = send("PUT", "/Marti/api/retention/mission/alpha/expiry/1999999999", admin_, "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(stored("Alpha").Expiration, 1999999999);
  // -1 is a valid time, so the 404 can only come from the mission's name.
  r = send("PUT", "/Marti/api/retention/mission/nosuch/expiry/-1", admin_, "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(data(r), bj::value("empty mission name or mission not found"));

  // Given a hash, the route sets the expiration on every record with that content, bob's as well
  // as alice's.
  r = send("PUT", fmt::format("/Marti/api/retention/resource/{}/expiry/-1", hash), admin_, "");
  EXPECT_EQ(r.status, 200) << r.body;
  auto withHash = srv_->Res()->WithHash(hash);
  ASSERT_EQ(withHash.size(), 2u);
  for (const auto& f : withHash) EXPECT_EQ(f->Expiration, -1) << f->UID;
  // The route also accepts "one.txt" in place of a hash, and a time long past is no error.
  r = send("PUT", "/Marti/api/retention/resource/one.txt/expiry/7", admin_, "");
  EXPECT_EQ(r.status, 200) << r.body;
  r = send("PUT", "/Marti/api/retention/resource/nothing-here/expiry/7", admin_, "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(data(r), bj::value("no such file"));
}

TEST_F(RetentionAPI, ArchiveConfiguration) {
  auto r = get("/Marti/api/retention/missionarchiveconfig", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(type(r), "com.bbn.marti.remote.MissionArchiveConfig");
  // A schedule that is off is shown as "-", a text the schedule parser accepts and never finds
  // due.
  EXPECT_EQ(data(r), parse(R"({"cronExpression":"-","archiveMissionByNoContentActivity":false,
      "archiveMissionByNoSubscriptionActivity":false,"timeToArchiveAfterNoActivityDays":0,
      "removeFromArchiveAfterDays":0})"));

  // Only the members named are changed, and unknown ones are ignored whatever their type, unlike
  // the policy endpoint, which refuses an unknown category. Days may be fractions here: 0.5 is
  // kept and not rounded up.
  r = send("PUT", "/Marti/api/retention/missionarchiveconfig", admin_,
           R"({"timeToArchiveAfterNoActivityDays":0.5,"unknown":[1]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data(r).as_object().at("timeToArchiveAfterNoActivityDays"), bj::value(0.5));
  EXPECT_EQ(srv_->Config()->retention.missionArchive.afterNoActivityDays, 0.5);
  EXPECT_EQ(srv_->Config()->retention.missionArchive.removeAfterDays, 0);

  r = send("PUT", "/Marti/api/retention/missionarchiveconfig", admin_,
           R"({"cronExpression":" 0 3 * * sun ","archiveMissionByNoContentActivity":true,
               "removeFromArchiveAfterDays":30})");
  ASSERT_EQ(r.status, 200) << r.body;
  // This is a copy of the section and not a view of it, so it can serve as the reference after the
  // refused requests below.
  const auto a = srv_->Config()->retention.missionArchive;
  EXPECT_EQ(a.schedule, "0 3 * * sun");
  EXPECT_TRUE(a.byNoContentActivity);
  EXPECT_FALSE(a.byNoSubscriptionActivity);
  EXPECT_EQ(a.removeAfterDays, 30);
  // Still the value from the request before, which shows that a body is merged into the
  // configuration and doesn't replace it.
  EXPECT_EQ(a.afterNoActivityDays, 0.5);
  auto saved = savedRetention()["missionArchive"];
  ASSERT_TRUE(saved.is_object()) << readAll(fs::path(root_) / "config.json");
  EXPECT_EQ(saved.as_object()["schedule"], bj::value("0 3 * * sun"));

  // Types are strict here: the string "5" and null are refused, though the policy endpoint takes
  // both kinds. The last two rows have the right types and fail on the value, with an error that
  // says which limit was broken.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"timeToArchiveAfterNoActivityDays":"5"})", "expected a mission archive configuration"},
           {R"({"removeFromArchiveAfterDays":null})", "expected a mission archive configuration"},
           {R"({"archiveMissionByNoContentActivity":1})", "expected a mission archive configuration"},
           {R"({"cronExpression":5})", "expected a mission archive configuration"},
           {R"([])", "expected a mission archive configuration"},
           {R"({"removeFromArchiveAfterDays":1e300})",
            "removeFromArchiveAfterDays must be at most 36500 days"},
           {R"({"cronExpression":"61 * * * *"})", "\"61\" is out of range 0-59"},
       }) {
    r = send("PUT", "/Marti/api/retention/missionarchiveconfig", admin_, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(data(r), bj::value(error)) << body;
  }
  EXPECT_EQ(srv_->Config()->retention.missionArchive, a);
}

TEST_F(RetentionAPI, ArchivedByTheJobAndRestored) {
  create("Idle", "alice", "A");
  create("Busy", "alice", "A");
  const std::string hash = upload("alice", "keep.txt", "archived mission's file");
  auto r =
      send("PUT", "/Marti/api/missions/Idle/contents", "alice", fmt::format(R"({{"hashes":["{}"]}})", hash));
  ASSERT_EQ(r.status, 200) << r.body;
  // Stored beside the mission's contents, so the test can see whether such an event is archived
  // and restored along with it.
  srv_->MissionStore()->SetCoT("Idle", "pin-1", "<event uid=\"pin-1\"/>");
  // Ten days without use.
  ASSERT_TRUE(srv_->MissionStore()->Update("Idle", [](Mission& m) -> Status {
    // 240 hours are 10 days. Creation, changes and subscriptions are all moved back, because a
    // single recent time could make the mission count as active.
    const cot::Time old = cot::Now() - std::chrono::hours(240);
    m.Created = old;
    for (auto& c : m.Changes) c.Time = old;
    for (auto& s : m.Subs) s.Created = old;
    return Ok();
  }));
  r = get("/Marti/api/retention/missionarchive", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  // The list comes as a string holding JSON text, not as an array, which is why it is parsed a
  // second time further down.
  EXPECT_EQ(data(r), bj::value("[]"));

  // Idle, unused for 10 days, is past the 5-day limit, and Busy was made just now. Both activity
  // switches are left at their default of false, and the archive pass works without them.
  r = send("PUT", "/Marti/api/retention/missionarchiveconfig", admin_,
           R"({"timeToArchiveAfterNoActivityDays":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  runJob("missionarchive");
  EXPECT_FALSE(srv_->MissionStore()->Get("Idle"));
  EXPECT_TRUE(srv_->MissionStore()->Get("Busy"));
  EXPECT_FALSE(srv_->MissionStore()->CoT("Idle", "pin-1"));

  r = get("/Marti/api/retention/missionarchive", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(type(r), "MissionArchive");
  ASSERT_TRUE(data(r).is_string()) << r.body;
  auto list = parse(std::string(data(r).as_string()));
  ASSERT_TRUE(list.is_array() && list.as_array().size() == 1) << r.body;
  auto entry = list.as_array()[0].as_object();
  EXPECT_EQ(entry["id"], bj::value(1));
  EXPECT_EQ(entry["name"], bj::value("Idle"));
  EXPECT_EQ(entry["items"], bj::value(1));
  EXPECT_TRUE(std::string(entry["archiveTime"].as_string()).ends_with("Z"));
  EXPECT_TRUE(fs::exists(fs::path(root_) / "db" / "mission-archive.jsonl"));

  // The archived mission's file outlives a retention period.
  ASSERT_TRUE(srv_->Res()->Update(srv_->Res()->WithHash(hash)[0]->UID, [](Resource& f) {
    // The file is 100 days old against the period of one day set next, and no live mission lists
    // it any more. Only the archive's claim on its hash can keep it through the clean-up.
    f.Submitted = cot::Now() - std::chrono::hours(24 * 100);
    return Ok();
  }));
  r = send("PUT", "/Marti/api/retention/policy", admin_, R"({"files":24})");
  ASSERT_EQ(r.status, 200);
  runJob("cleanup");
  EXPECT_FALSE(srv_->Res()->WithHash(hash).empty());

  // The empty body is refused as well, because no id is given in the query either.
  for (const char* bad : {"abc", "12.5", "99999999999999999999", ""}) {
    r = send("POST", "/Marti/api/retention/restoremission", admin_, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(data(r), bj::value("send the archive id")) << bad;
  }
  // A well-formed id that doesn't exist is also a 400, but under the restore's own type.
  r = send("POST", "/Marti/api/retention/restoremission", admin_, "12");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(type(r), "MissionArchiveRestore");
  EXPECT_EQ(data(r), bj::value("no archived mission with that id"));

  // Names differing only in case collide, so bob's "IDLE" blocks the restore. The refusal uses the
  // archived spelling, and the quoted "1" is read as the id 1.
  create("IDLE", "bob", "B");
  r = send("POST", "/Marti/api/retention/restoremission", admin_, "\"1\"");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(type(r), "MissionArchiveRestore");
  EXPECT_EQ(data(r), bj::value("a mission named Idle already exists"));
  ASSERT_EQ(send("DELETE", "/Marti/api/missions/IDLE", "bob", "").status, 200);

  // The id may come in the query instead of the body. That this succeeds also shows that the
  // refused attempt left the archive entry in place.
  r = send("POST", "/Marti/api/retention/restoremission?id=1", admin_, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data(r), bj::value("restored Idle"));
  Mission back = stored("Idle");
  ASSERT_FALSE(back.Changes.empty());
  // Restoring adds a change of its own behind the old ones, with the server as its creator and not
  // the administrator who asked.
  EXPECT_EQ(back.Changes.back().Type, "CHANGE");
  EXPECT_EQ(back.Changes.back().CreatorUID, srv_->UID());
  ASSERT_EQ(back.Contents.size(), 1u);
  // The event was gone from the store after archiving, so it can only have come back out of the
  // archive.
  EXPECT_EQ(srv_->MissionStore()->CoT("Idle", "pin-1"), "<event uid=\"pin-1\"/>");
  EXPECT_FALSE(srv_->Res()->WithHash(hash).empty());
  r = get("/Marti/api/retention/missionarchive", admin_);
  // A restored mission leaves the archive, so the same id can't be restored twice.
  EXPECT_EQ(data(r), bj::value("[]"));
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// Day files the running server wrote from a TCP client's GeoChat and
// position reports, moved into the past, then purged by the clean-up job.
TEST_F(RetentionAPI, GeoChatPurgeOfDayFilesTheServerWrote) {
  // A real client is used so that the purge is tested on lines exactly as the server writes them,
  // not on lines made up by the test.
  auto alice = device("alice", "ANDROID-A");
  const std::string chat =
      R"(<event version="2.0" uid="GeoChat.ANDROID-A.All Chat Rooms.1" type="b-t-f" how="h-g-i-g-o" )"
      R"(time="2026-01-01T00:00:00.000Z" start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="0" lon="0" hae="0" ce="0" le="0"/><detail><__chat chatroom="All Chat Rooms" )"
      R"(senderCallsign="ANDROID-A"/><remarks>hello everyone</remarks></detail></event>)";
  ASSERT_TRUE(alice->Send(chat));
  publish(*alice, "pin-7", marker("pin-7"));
  const fs::path dir = fs::path(root_) / "history";
  const fs::path today = dir / (historyDayName(cot::Now()) + ".jsonl");
  // The events arrive over TCP at their own pace, so each poll flushes and reads the file again
  // until both are there.
  ASSERT_TRUE(until(
      [&] {
        srv_->CoTHistory()->flush();
        const std::string s = readAll(today);
        return s.find("hello everyone") != std::string::npos && s.find("pin-7") != std::string::npos;
      },
      20s));
  // The device is disconnected and the history flushed before the file is read, because today's
  // bytes are copied here and compared by checksum at the end.
  alice.reset();
  srv_->CoTHistory()->flush();
  const std::string written = readAll(today);

  // The same lines as day files of three and four days ago; the older one
  // without its chat lines, so it must keep its bytes.
  const fs::path old3 = dir / (historyDayName(cot::Now() - 72h) + ".jsonl");
  // Three and four days are past the one-day chat period but well inside the 30 days of history a
  // new server keeps, so the trim of whole day files leaves both alone.
  const fs::path old4 = dir / (historyDayName(cot::Now() - 96h) + ".jsonl");
  std::ofstream(old3, std::ios::binary) << written;
  std::string noChat;
  // Each piece includes its line feed, so joining the kept ones gives the exact bytes expected
  // after the purge. This relies on every record ending with a line feed.
  for (size_t pos = 0; pos < written.size();) {
    size_t nl = written.find('\n', pos);
    std::string l = written.substr(pos, nl - pos + 1);
    // Looks for the record's own type member. The event text inside the record has its quotes
    // escaped, so it can't match by accident.
    if (l.find("\"y\":\"b-t-f\"") == std::string::npos) noChat += l;
    pos = nl + 1;
  }
  std::ofstream(old4, std::ios::binary) << noChat;
  const std::string sum4 = sha256Of(old4.string()), sumToday = sha256Of(today.string());

  auto r = send("PUT", "/Marti/api/retention/policy", admin_, R"({"geochat":24})");
  ASSERT_EQ(r.status, 200) << r.body;
  runJob("cleanup");
  EXPECT_EQ(readAll(old3), noChat);
  // Guards the comparison above: if noChat were empty, a purge that deleted every line would pass
  // too.
  EXPECT_NE(noChat.find("pin-7"), std::string::npos);
  EXPECT_EQ(sha256Of(old4.string()), sum4);
  // Today's file still contains the chat line; the purge must leave it alone even when the period
  // is a single day.
  EXPECT_EQ(sha256Of(today.string()), sumToday);
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// The maintenance loop's ticks through the server's wiring, on a clock of
// the test: which jobs a tick runs, on the time the tick read once.
TEST_F(RetentionAPI, ScheduledJobsRunOnTheTicksOwnTime) {
  using Tick = Server::MaintenanceTick;
  // 10:00:30 today, local time, as schedules are read.
  std::time_t t = std::time(nullptr);
  // Takes today's date and replaces only the time. With tm_isdst at -1, mktime works out whether
  // daylight saving applies at 10:00 instead of trusting the value for the present hour.
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 10;
  tm.tm_min = 0;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  const auto ten = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // Every read after the first is a minute later, as if the first job had
  // taken that long.
  struct TestClock {
    // Atomic because the server may read the clock from threads other than the test's.
    std::atomic<int> reads{0};
    std::atomic<std::int64_t> base{0};
  };
  // Shared with the function given to the server, so the clock lives as long as that function
  // does.
  auto clock = std::make_shared<TestClock>();
  srv_->SetClock([clock] {
    const auto at =
        std::chrono::system_clock::time_point(std::chrono::system_clock::duration(clock->base.load()));
    // The first read gives 10:00:30 and later ones 10:01:31. A job whose schedule were checked
    // with a second read would no longer match "0 10 * * *" and would be missed.
    return clock->reads++ == 0 ? at : at + std::chrono::seconds(61);
  });
  // Must be called before every tick: it rewinds the read count, without which even the tick's
  // first read would be 61 seconds late.
  auto at = [&](std::chrono::system_clock::time_point when) {
    clock->reads = 0;
    clock->base = when.time_since_epoch().count();
  };
  auto runs = [&](const std::string& id) {
    for (const auto& v : srv_->Jobs().jobViews())
      if (v.id == id) return v.runs;
    return uint64_t{0};
  };
  auto schedules = [&](const std::string& cleanup, const std::string& archive) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) -> Status {
      c.retention.schedule = cleanup;
      c.retention.missionArchive.schedule = archive;
      // Gives the archive pass a period, so that the mission made further down can count as idle.
      c.retention.missionArchive.afterNoActivityDays = 5;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  };
  struct Case {
    std::string cleanup, archive;
    std::vector<Tick> ticks;
    std::chrono::seconds offset;
    uint64_t cleanups, archives;
  };
  // At 10:00:30 both "0 10" schedules match, and the 60-second offset makes it 10:01:30, when
  // neither does. In the last row the clean-up also does the archive's work, yet that is not
  // counted as a run of the missionarchive job, hence 1 and 0.
  const std::vector<Case> cases{
      // The hour runs the clean-up only without a schedule of its own; the
      // minute checks the archive at 10:00 although the clock moved on.
      {"", "0 10 * * *", {Tick::Hour, Tick::Minute}, 0s, 1, 1},
      {"0 10 * * *", "0 10 * * *", {Tick::Hour}, 0s, 0, 0},
      {"0 10 * * *", "0 10 * * *", {Tick::Minute}, 0s, 1, 1},
      {"0 10 * * *", "0 10 * * *", {Tick::Minute}, 60s, 0, 0},
      {"", "", {Tick::Minute}, 0s, 0, 0},
      {"", "", {Tick::Hour}, 0s, 1, 0},
  };
  for (const Case& c : cases) {
    schedules(c.cleanup, c.archive);
    at(ten + c.offset);
    // The counters go on rising from case to case, so each case compares the difference and not
    // the total.
    const uint64_t cleanups = runs("cleanup"), archives = runs("missionarchive");
    // The counts are read straight after this call, so the test relies on it returning only when
    // the jobs have ended.
    srv_->maintenanceTicks(c.ticks);
    EXPECT_EQ(runs("cleanup") - cleanups, c.cleanups)
        << c.cleanup << " / " << c.archive << " +" << c.offset.count();
    EXPECT_EQ(runs("missionarchive") - archives, c.archives) << c.cleanup << " / " << c.archive;
  }

  // The clean-up runs the archive pass while the archive has no schedule,
  // on the same clock: a mission made now is idle ten days from now.
  create("Idle", "alice", "A");
  // Ten days ahead of the real time at which the mission was made, and so past the 5-day limit,
  // without touching the mission itself.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 10);
  schedules("", "0 3 * * *");
  at(later);
  srv_->maintenanceTicks({Tick::Hour});
  EXPECT_TRUE(srv_->MissionStore()->Get("Idle")) << "the archive keeps its own schedule";
  // With the archive's schedule cleared, the same hourly tick now has to take the mission along.
  schedules("", "");
  at(later);
  srv_->maintenanceTicks({Tick::Hour});
  EXPECT_FALSE(srv_->MissionStore()->Get("Idle"));
  auto r = get("/Marti/api/retention/missionarchive", admin_);
  EXPECT_NE(r.body.find("Idle"), std::string::npos) << r.body;
  srv_->SetClock({});
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// Files leave through the clean-up job itself, run by its trigger route
// and by its schedule on the maintenance loop's minute: by their own
// expiration, whatever holds them, and by age unless something keeps them.
TEST_F(RetentionAPI, TheCleanupJobRemovesExpiredFilesAndKeepsProtectedOnes) {
  create("Keeper", "alice", "A");
  auto logged = [&](const std::string& text) {
    for (const auto& l : srv_->Logs().Tail())
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  // Sets the time on every record with this hash, so it must run before a second record with the
  // same bytes is uploaded.
  auto expireAt = [&](const std::string& hash, int64_t t) {
    auto r = send("PUT", fmt::format("/Marti/api/retention/resource/{}/expiry/{}", hash, t), admin_, "");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // Writes fields directly into the store and, like expireAt, into all records with the hash; a
  // caller that means just one must check the name itself.
  auto edit = [&](const std::string& hash, const std::function<void(Resource&)>& fn) {
    for (const auto& f : srv_->Res()->WithHash(hash))
      ASSERT_TRUE(srv_->Res()->Update(f->UID, [&](Resource& x) {
        fn(x);
        return Ok();
      }));
  };
  auto inMission = [&](const std::string& hash) {
    auto r = send("PUT", "/Marti/api/missions/Keeper/contents", "alice",
                  fmt::format(R"({{"hashes":["{}"]}})", hash));
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const int64_t now = cot::Now().UnixSeconds();
  const auto old = cot::Now() - std::chrono::hours(24 * 100);

  struct File {
    std::string name;
    std::function<void(const std::string& hash)> set;
    bool stays;
  };
  // Positions matter: entry 0 is the file whose bytes get a second record, and entries 3 and 4 are
  // used again for the scheduled run at the end. New rows belong after those.
  const std::vector<File> files{
      {"expired.txt", [&](const std::string& h) { expireAt(h, now - 60); }, false},
      // Its own expiration takes a file a mission lists or that is flagged.
      {"expired-in-mission.txt",
       [&](const std::string& h) {
         inMission(h);
         expireAt(h, now - 60);
       },
       false},
      {"expired-enrollment.txt",
       [&](const std::string& h) {
         edit(h, [](Resource& f) { f.Enrollment = true; });
         expireAt(h, now - 60);
       },
       false},
      {"later.txt", [&](const std::string& h) { expireAt(h, now + 3600); }, true},
      {"never.txt", [&](const std::string& h) { expireAt(h, -1); }, true},
      // By age: past the retention period, unless a mission lists it, it
      // holds an exempt keyword (in any case), or it belongs to a package
      // sent to a device.
      {"old.txt", [&](const std::string& h) { edit(h, [&](Resource& f) { f.Submitted = old; }); }, false},
      {"old-in-mission.txt",
       [&](const std::string& h) {
         inMission(h);
         edit(h, [&](Resource& f) { f.Submitted = old; });
       },
       true},
      {"old-exempt.txt",
       [&](const std::string& h) {
         edit(h, [&](Resource& f) {
           f.Submitted = old;
           f.Keywords = std::vector<std::string>{"other", "keep"};
         });
       },
       true},
      {"old-connection.txt",
       [&](const std::string& h) {
         edit(h, [&](Resource& f) {
           f.Submitted = old;
           f.Connection = true;
         });
       },
       true},
      {"recent.txt", [](const std::string&) {}, true},
  };
  std::vector<std::string> hashes;
  for (const File& f : files) {
    // The content is made from the name, so each file has a hash and a blob of its own.
    hashes.push_back(upload("alice", f.name, "bytes of " + f.name));
    f.set(hashes.back());
  }
  // A second record of the expired file's bytes keeps them in the blob store.
  const std::string twin = upload("bob", "twin.txt", "bytes of expired.txt");
  ASSERT_EQ(twin, hashes[0]);
  // expired.txt has the same hash, so the name check is what keeps its expiration in the past.
  edit(twin, [](Resource& f) {
    if (f.Name == "twin.txt") f.Expiration = -1;
  });
  ASSERT_EQ(srv_->Res()->WithHash(twin).size(), 2u);

  // 240 hours are 10 days, so the files set to 100 days old are past the period and the untouched
  // ones are not.
  auto r = send("PUT", "/Marti/api/retention/policy", admin_, R"({"files":240})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    // Upper case on purpose: the file carries "keep", and the match must ignore case.
    c.retention.exemptKeywords = Strings{"KEEP"};
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();

  runJob("cleanup");
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<std::string> names;
    // Compared by name and not by hash, since the hash of expired.txt is still found through its
    // twin.
    for (const auto& f : srv_->Res()->WithHash(hashes[i])) names.push_back(f->Name);
    const bool kept = std::find(names.begin(), names.end(), files[i].name) != names.end();
    EXPECT_EQ(kept, files[i].stays) << files[i].name;
    // A removed file's bytes must be gone too, except for entry 0, whose blob the twin still
    // needs.
    if (!files[i].stays && i > 0) {
      EXPECT_FALSE(srv_->Res()->Blobs().Read(hashes[i])) << files[i].name;
    }
  }
  EXPECT_TRUE(srv_->Res()->Blobs().Read(twin));
  ASSERT_EQ(srv_->Res()->WithHash(twin).size(), 1u);
  EXPECT_EQ(srv_->Res()->WithHash(twin)[0]->Name, "twin.txt");
  // The two messages tell the reasons apart: one for a file's own expiration, one for its age.
  EXPECT_TRUE(logged("expired file removed name=expired.txt"));
  EXPECT_TRUE(logged("old file removed by retention policy name=old.txt"));
  // The job's own record of the run.
  for (const auto& v : srv_->Jobs().jobViews()) {
    if (v.id == "cleanup") {
      EXPECT_EQ(v.error, "");
    }
  }

  // On its schedule, from the maintenance loop's minute: a file whose time
  // has come since goes then.
  const std::string later = hashes[3];
  // One second back, because a file whose expiration equals the current second still stays.
  expireAt(later, cot::Now().UnixSeconds() - 1);
  std::tie(cfg, st) = srv_->UpdateConfig([](Config& c) -> Status {
    // Matches every minute, so the tick below is due whatever the real time is.
    c.retention.schedule = "* * * * *";
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  srv_->maintenanceTicks({Server::MaintenanceTick::Minute});
  EXPECT_TRUE(srv_->Res()->WithHash(later).empty());
  EXPECT_TRUE(logged("expired file removed name=later.txt"));
  // The file with expiration -1 has now outlived both runs.
  EXPECT_FALSE(srv_->Res()->WithHash(hashes[4]).empty());
}

}  // namespace
}  // namespace kelb::server::test
