// A mission's change log (windowed and squashed), its items as a CoT
// events document and as KML read back with xmllint, and the password
// those reads ask of a caller without a role.
#include "mission_server.hpp"
#include "server/missions/api.hpp"

namespace kelb::server::test {
namespace {

using std::chrono::seconds;

// Follows a mission's change log from a hand-built list up to the HTTP views. The first test calls
// selectChanges directly on entries made by change(), where the expected order can be worked out
// on paper. The others create a mission on the running server, add contents and read the result
// back as a change list, a CoT document and KML. Markers must be published before they are added,
// because an item takes its details from the event the hub holds at that time. The last test
// repeats such reads for a caller who has no role in the mission.
MissionChange change(std::string type, std::string uid, cot::Time t) {
  MissionChange c;
  c.Type = std::move(type);
  c.ContentUID = std::move(uid);
  c.Time = t;
  return c;
}

TEST(MissionChangeSelection, WindowFirstThenSquash) {
  const cot::Time t0 = cot::Time::FromUnix(1700000000);
  Mission m;
  // Five entries one second apart, oldest first. Squashing merges entries with the same content
  // UID: the latest one takes the slot of the first. Over the whole log REM:A moves into the slot
  // of ADD:A, so five entries become four. The two CHANGE entries have no UID and are not merged
  // with each other.
  m.Changes = {change("ADD_CONTENT", "A", t0), change("CHANGE", "", t0 + seconds(1)),
               change("ADD_CONTENT", "B", t0 + seconds(2)), change("REMOVE_CONTENT", "A", t0 + seconds(3)),
               change("CHANGE", "", t0 + seconds(4))};
  // Writes an entry as the first three letters of its type plus its UID, such as "ADD:A", so that
  // one string shows both choice and order.
  auto show = [&](cot::Time start, cot::Time end, bool squashed) {
    std::string out;
    for (const MissionChange* c : selectChanges(m, start, end, squashed))
      out += (out.empty() ? "" : " ") + c->Type.substr(0, 3) +
             (c->ContentUID.empty() ? "" : ":" + c->ContentUID);
    return out;
  };
  // A default Time leaves that side of the window open. With the start at t0+1, squashing before
  // the window would still put REM:A first; cutting first leaves A's removal at t0+3 as its sole
  // entry, after ADD:B.
  const struct {
    cot::Time start, end;
    bool squashed;
    std::string want;
  } cases[] = {
      {{}, {}, false, "ADD:A CHA ADD:B REM:A CHA"},
      {{}, {}, true, "REM:A CHA ADD:B CHA"},
      // A's first change lies before the window: its entry stands where A
      // first occurs inside it.
      {t0 + seconds(1), {}, true, "CHA ADD:B REM:A CHA"},
      // Bounds are inclusive.
      {t0 + seconds(2), t0 + seconds(3), true, "ADD:B REM:A"},
      {{}, t0 - seconds(1), true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.start, c.end, c.squashed), c.want) << c.want;
}

class MissionDocuments : public MissionServer {};

TEST_F(MissionDocuments, ChangeLogSquashed) {
  create("m1", "alice", "A");
  // ASSERT_EQ returns from the lambda alone, so a failed add is reported but the test goes on.
  auto add = [&](const std::string& uid) {
    ASSERT_EQ(
        send("PUT", "/Marti/api/missions/m1/contents", "alice", R"({"uids": [")" + uid + R"("]})").status,
        200);
  };
  add("A");
  add("B");
  ASSERT_EQ(get("/Marti/api/missions/m1/contents?uid=A", "alice", {"-X", "DELETE"}).status, 200);

  auto r = get("/Marti/api/missions/m1/changes?squashed=TRUE", "alice");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("type").as_string(), "MissionChange");
  bj::value d = dataOf(r);
  // The log holds CREATE_MISSION, ADD A, ADD B and REMOVE A. Squashed, A's removal stands where A
  // was added, before B.
  EXPECT_EQ(field(d, "type"), (std::vector<std::string>{"CREATE_MISSION", "REMOVE_CONTENT", "ADD_CONTENT"}));
  EXPECT_EQ(field(d, "contentUid"), (std::vector<std::string>{"", "A", "B"}));
  // "TRUE" and "1" switch squashing on, while "no" leaves it off and gives the full four entries.
  EXPECT_EQ(field(dataOf(get("/Marti/api/missions/m1/changes?squashed=no", "alice")), "type").size(), 4u);
  // By GUID the same log.
  const std::string guid = stored("m1").GUID;
  EXPECT_EQ(
      field(dataOf(get("/Marti/api/missions/guid/" + guid + "/changes?squashed=1", "alice")), "type").size(),
      3u);
  // A mission that exists but is closed to the caller answers 403, an unknown name 404.
  EXPECT_EQ(get("/Marti/api/missions/m1/changes", "bob").status, 403);
  EXPECT_EQ(get("/Marti/api/missions/nothere/changes", "alice").status, 404);
}

TEST_F(MissionDocuments, CoTAndKMLDocuments) {
  // The ampersand, sent as %26, takes a different form in each place below: plain in the
  // download's file name, escaped as &amp; inside the KML.
  create("Ops%26Co", "alice", "A");
  auto alice = device("alice", "ANDROID-A");
  publish(
      *alice, "pin-1",
      R"(<event version="2.0" uid="pin-1" type="a-f-G-U-C" how="h-g-i-g-o" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="0" ce="0" le="0"/><detail><contact callsign="Pin One"/></detail></event>)");
  publish(*alice, "pin-2", marker("pin-2", 48, 12.5));
  // ghost-1 was never published, so the mission lists an item that has no event.
  ASSERT_EQ(send("PUT", "/Marti/api/missions/Ops%26Co/contents", "alice",
                 R"({"uids": ["pin-1", "pin-2", "ghost-1"]})")
                .status,
            200);

  auto cot = get("/Marti/api/missions/Ops%26Co/cot", "alice");
  ASSERT_EQ(cot.status, 200);
  EXPECT_EQ(cot.headers["content-type"], "application/xml");
  EXPECT_TRUE(cot.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><events><event "));
  // The item without an event is left out.
  EXPECT_EQ(xpath(cot.body, "count(/events/event)"), "2");
  EXPECT_EQ(xpath(cot.body, "string(/events/event[2]/@uid)"), "pin-2");

  auto kml = get("/Marti/api/missions/Ops%26Co/kml", "alice");
  ASSERT_EQ(kml.status, 200);
  EXPECT_EQ(kml.headers["content-type"], "application/vnd.google-earth.kml+xml");
  EXPECT_EQ(kml.headers["content-disposition"], "attachment; filename=\"Ops&Co.kml\"");
  EXPECT_NE(kml.body.find("<Document><name>Ops&amp;Co</name><Placemark>"), std::string::npos) << kml.body;
  // The KML elements are in a namespace; local-name() matches them without a prefix.
  const std::string pm = "//*[local-name()='Placemark']";
  // Three here against two events in the CoT document: an item without an event still gets a
  // placemark, named by its UID.
  EXPECT_EQ(xpath(kml.body, "count(" + pm + ")"), "3");
  EXPECT_EQ(xpath(kml.body, "string(" + pm + "[1]/*[local-name()='name'])"), "Pin One");
  EXPECT_EQ(xpath(kml.body, "string(" + pm + "[1]/*[local-name()='description'])"), "a-f-G-U-C");
  // KML writes longitude first, the reverse of the lat and lon order in the event above.
  EXPECT_EQ(xpath(kml.body, "string(" + pm + "[1]//*[local-name()='coordinates'])"), "8.25,50.1,0");
  EXPECT_EQ(xpath(kml.body, "string(" + pm + "[2]/*[local-name()='name'])"), "pin-2");
  EXPECT_EQ(xpath(kml.body, "string(" + pm + "[2]//*[local-name()='coordinates'])"), "12.5,48.0,0");
  EXPECT_EQ(xpath(kml.body, "string(" + pm + "[3]/*[local-name()='name'])"), "ghost-1");
  // An independent KML reader finds the three placemarks as well.
  const std::string file = (fs::path(root_) / "m.kml").string();
  // The unnamed stream closes at the end of the statement, so the file is complete before ogrinfo
  // opens it.
  std::ofstream(file, std::ios::binary) << kml.body;
  const std::string listed = runTool("/usr/bin/ogrinfo", {"-ro", "-al", file}).out;
  for (const char* name : {"Pin One", "pin-2", "ghost-1"})
    EXPECT_NE(listed.find(std::string("Name (String) = ") + name), std::string::npos) << name << "\n"
                                                                                      << listed;
}

TEST_F(MissionDocuments, PasswordMissionsAskTheCallerWithoutRole) {
  create("secret", "alice", "A", "&password=pw-one&creatorUid=ANDROID-A");
  // The entry gives the log view and the reads across missions something to show to alice and to
  // hold back from carol.
  auto r = send("POST", "/Marti/api/missions/logs/entries", "alice",
                R"({"content": "note", "creatorUid": "ANDROID-A", "missionNames": ["secret"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id(dataOf(r).as_array()[0].at("id").as_string());

  // carol gets 401 and not 403: her groups let her reach the mission, and the password is what she
  // lacks. alice, who created it, needs none.
  for (const char* view : {"changes", "cot", "kml", "log"}) {
    const std::string path = std::string("/Marti/api/missions/secret/") + view;
    r = get(path, "carol");
    EXPECT_EQ(r.status, 401) << view;
    EXPECT_EQ(errorOf(r), "this mission is password protected") << view;
    EXPECT_EQ(get(path + "?password=wrong", "carol").status, 401) << view;
    EXPECT_EQ(get(path + "?password=pw-one", "carol").status, 200) << view;
    EXPECT_EQ(get(path, "alice").status, 200) << view;
  }
  // Reads across missions pass it over for a caller without a role.
  EXPECT_EQ(get("/Marti/api/missions/logs/entries/" + id, "carol").status, 404);
  // The list answers with success and no entries, so one protected mission does not make the whole
  // read fail. The single entry by id gives 404 and does not ask for a password.
  EXPECT_TRUE(dataOf(get("/Marti/api/missions/all/logs", "carol")).as_array().empty());
  EXPECT_EQ(get("/Marti/api/missions/logs/entries/" + id, "alice").status, 200);
  EXPECT_EQ(dataOf(get("/Marti/api/missions/all/logs", "alice")).as_array().size(), 1u);
}

}  // namespace
}  // namespace kelb::server::test
