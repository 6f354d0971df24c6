// The ROL program text and records as they go on the wire: exact texts of
// the builders, the time forms, the parser's edge cases and the checks
// applied to what a peer names.
#include <gtest/gtest.h>

#include "json/keep_html.hpp"
#include "json/writer.hpp"
#include "server/federation/fed_rol.hpp"
#include "server/federation/rol_fed.hpp"
#include "server/federation/rol_records.hpp"
#include "server/feeds/catalog.hpp"

namespace kelb::server {
namespace {

// Pins the federation ROL format by building missions, files, log entries, layers and feeds in
// memory and comparing the resulting program text with exact literals. A program is a verb and
// noun line, a JSON body and a closing semicolon; some tests run the builders' output back through
// parseROL and readROL to cover the reading side too. Field order and spelling are part of what is
// checked, so reordering a record's fields fails here. Times come from a helper that reports
// unparsable text as a non-fatal failure and carries on with the zero time. The tests share no
// state and can run in any order.
cot::Time at(std::string_view text) {
  auto t = cot::ParseTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : cot::Time{};
}

TEST(ROLRecords, ProgramsParseAsTheirHeadsSay) {
  struct Row {
    std::string program, verb, noun, body;
    bool readable;  // the body reads as a JSON object
  };
  // Verb and noun come back lower-cased, with repeated spaces and the CRLF dropped. Exactly one
  // closing semicolon is stripped: the body ending in ";;" keeps one, which makes it invalid JSON.
  // A lone word is taken as the verb, and an empty body does not read as a record.
  const std::vector<Row> rows = {
      {"Create  MISSION\r\n{\"name\":\"a\"};", "create", "mission", R"({"name":"a"})", true},
      {"delete mission;", "delete", "mission", "", false},
      {"create mission\n{\"name\":\"a\"};;", "create", "mission", R"({"name":"a"};)", false},
      {"mission", "mission", "", "", false},
  };
  for (const Row& r : rows) {
    const ROLCommand c = parseROL(r.program);
    EXPECT_EQ(c.verb, r.verb) << r.program;
    EXPECT_EQ(c.noun, r.noun) << r.program;
    EXPECT_EQ(c.body, r.body) << r.program;
    EXPECT_EQ(readROL<RolMissionMeta>(c.body).has_value(), r.readable) << r.program;
  }
}

TEST(ROLRecords, MissionMetadataOnTheWire) {
  Mission m;
  m.Name = "alpha";
  m.GUID = "g-1";
  m.CreatorUID = "ANDROID-1";
  m.Description = "<b>Tom & Jerry</b>";
  m.ChatRoom = "room";
  m.BBox = "1,2,3,4";
  m.DefaultRole = "MISSION_READONLY_SUBSCRIBER";
  // Set so that the expected text can show it is withheld: passwordHash goes out empty even though
  // the mission has one.
  m.PasswordHash = "pbkdf2-sha256$1$c2FsdA$a2V5";
  m.Expiration = -1;
  // The role name travels as a number, here 3 for the read-only subscriber, while the -1
  // expiration goes out unchanged. Markup characters in the description stay raw.
  const takproto::ROL r = rolMessage("create", "mission", rolJSON(missionMetaOf(m)));
  EXPECT_EQ(
      r.Program,
      "create mission\n"
      R"({"type":"MissionMetadata","name":"alpha","creatorUid":"ANDROID-1","description":"<b>Tom & Jerry</b>",)"
      R"("chatRoom":"room","tool":"public","boundingPolygon":"","bbox":"1,2,3,4","passwordHash":"","path":"",)"
      R"("classification":"","baseLayer":"","parentMissionId":0,"defaultRoleId":3,"expiration":-1,)"
      R"("inviteOnly":false,"guid":"g-1"};)");
  EXPECT_TRUE(r.Payload.empty());
  // Outside the records the writer escapes as before.
  std::string plain;
  // Runs after a record has been written, so raw output that leaked out of the record writer into
  // ordinary JSON would show up here.
  json::AppendString(plain, "<&>");
  EXPECT_EQ(plain, R"("\u003c\u0026\u003e")");

  struct Role {
    std::string role;
    int64_t id;
  };
  // Empty and unrecognised role names both map to 0, which is not the id of a role.
  for (const Role& x : std::vector<Role>{{"MISSION_OWNER", 1},
                                         {"MISSION_SUBSCRIBER", 2},
                                         {"MISSION_READONLY_SUBSCRIBER", 3},
                                         {"", 0},
                                         {"OTHER", 0}})
    EXPECT_EQ(defaultRoleId(x.role), x.id) << x.role;
  // The reverse mapping falls back to subscriber for unknown ids, so the two are not exact
  // inverses: "OTHER" becomes 0, and 0 reads back as subscriber.
  for (int64_t id : {0, 2, 4, -1}) EXPECT_EQ(roleOfId(id), kRoleSubscriber) << id;
  EXPECT_EQ(roleOfId(1), kRoleOwner);
  EXPECT_EQ(roleOfId(3), kRoleReadOnly);

  m.Tool = "ExCheck";
  // A deletion notice keeps only the name and tool of the mission and puts the deleter in
  // creatorUid. The guid, description, role and expiration set above are all blanked or zeroed.
  const RolMissionMeta gone = deletedMissionMeta(m, "deleter");
  EXPECT_EQ(
      rolJSON(gone),
      R"({"type":"MissionMetadata","name":"alpha","creatorUid":"deleter","description":"","chatRoom":"",)"
      R"("tool":"ExCheck","boundingPolygon":"","bbox":"","passwordHash":"","path":"","classification":"",)"
      R"("baseLayer":"","parentMissionId":0,"defaultRoleId":0,"expiration":0,"inviteOnly":false,"guid":""})");
}

TEST(ROLRecords, FilesTravelWithTheirContentUpToTheLimit) {
  Resource f;
  f.UID = "u-1";
  f.Hash = std::string(64, 'a');
  f.Name = "a&b.txt";
  f.MIMEType = "text/plain";
  f.Size = 3;
  f.Submitter = "alice";
  f.CreatorUID = "ANDROID-1";
  f.Submitted = at("2024-03-05T07:08:09.250Z");
  f.Expiration = -1;
  auto bytes = std::make_shared<const std::string>("abc");
  takproto::ROL r = resourceROL(f, bytes);
  EXPECT_EQ(r.Program,
            "create resource\n"
            R"({"id":0,"filename":"a&b.txt","keywords":[],"mimeType":"text/plain","name":"a&b.txt",)"
            R"("submissionTime":"2024-03-05T07:08:09.250Z","submitter":"alice","uid":"u-1",)"
            R"("creatorUid":"ANDROID-1","hash":")" +
                f.Hash + R"(","size":3,"expiration":-1};)");
  ASSERT_EQ(r.Payload.size(), 1u);
  EXPECT_EQ(r.Payload[0].Type, 1);
  EXPECT_EQ(r.Payload[0].bytes(), "abc");
  // Compares pointers, not text: the payload must hold the caller's own buffer. After a trip
  // through the wire form the content is found in Data instead.
  EXPECT_EQ(r.Payload[0].Shared, bytes);  // copies share the buffer
  auto wire = takproto::UnmarshalROL(takproto::MarshalROL(r));
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->Payload.at(0).Data, "abc");
  EXPECT_EQ(r.Payload[0].Filename, "a&b.txt");
  // The submission time 07:08:09.250 in Unix milliseconds, the same instant the JSON body carries
  // as text.
  EXPECT_EQ(r.Payload[0].Timestamp, 1709622489250);
  // Without content the program is still built, just with no payload attached.
  EXPECT_TRUE(resourceROL(f, nullptr).Payload.empty());

  // A position is sent only when the file has one.
  f.Lat = 1.5;
  // Zero is a real longitude and must still be written, so presence cannot be judged by a non-zero
  // value.
  f.Lon = 0;
  f.Alt = 7;
  f.Tool = "public";
  const std::string placed = rolJSON(resourceRecord(f));
  EXPECT_NE(placed.find(R"("tool":"public","expiration":-1,"latitude":1.5,"longitude":0,"altitude":7})"),
            std::string::npos)
      << placed;

  // 65536 bytes of the limit are held back from the content: with 8388608 the largest file that
  // fits is 8323072 bytes, and one more is refused. A negative size never fits.
  const int64_t max = 8388608;
  EXPECT_TRUE(payloadFits(max - 65536, max));
  EXPECT_FALSE(payloadFits(max - 65536 + 1, max));
  EXPECT_FALSE(payloadFits(-1, max));
}

TEST(ROLRecords, LogEntriesContentsLayersAndFeeds) {
  Mission m;
  m.Name = "alpha";
  m.CreatorUID = "c-1";
  MissionLog l;
  l.ID = "log-1";
  l.Content = "x > y";
  l.CreatorUID = "ANDROID-1";
  l.Created = at("2024-03-05T07:08:09.250Z");
  l.ServerTime = at("2024-03-05T07:08:10Z");
  // The creation time appears twice, as text inside logEntry and as milliseconds beside it. Whole
  // seconds are still padded to ".000Z", and creatorUid is the entry's author, not the mission's
  // "c-1".
  EXPECT_EQ(
      logEntryROL(kAddUpdateLogEntry, m, l).Program,
      "update mission\n"
      R"({"id":"log-1","logEntry":{"id":"log-1","content":"x > y","creatorUid":"ANDROID-1",)"
      R"("missionNames":["alpha"],"servertime":"2024-03-05T07:08:10.000Z","created":"2024-03-05T07:08:09.250Z",)"
      R"("contentHashes":[],"keywords":[]},"created":1709622489250,)"
      R"("missionUpdateDetailsForLogEntryType":"ADD_UPDATE_LOG_ENTRY"};)");

  const takproto::ROL u = missionUpdateROL(kAddContent, "me", {"h1"}, m, {});
  const ROLCommand c = parseROL(u.Program);
  auto back = readROL<RolMissionUpdate>(c.body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content.hashes, std::vector<std::string>{"h1"});
  EXPECT_TRUE(back->content.uids.empty());
  EXPECT_EQ(back->missionTool, "public");
  // Only the presence of a date is checked, and the text comparison below covers just the head of
  // the body.
  EXPECT_TRUE(back->date);
  EXPECT_TRUE(c.body.starts_with(
      R"({"content":{"hashes":["h1"],"uids":[]},"creatorUid":"me","changeType":"ADD_CONTENT")"))
      << c.body;

  m.Parent = "bravo";
  m.Expiration = 1700000000;
  // Both assignments share the head "assign mission"; only the field names in the body tell a
  // parent change from an expiration change.
  EXPECT_EQ(hierarchyROL(m).Program,
            "assign mission\n{\"missionName\":\"alpha\",\"parentMissionName\":\"bravo\"};");
  EXPECT_EQ(expirationROL(m).Program,
            "assign mission\n{\"missionName\":\"alpha\",\"missionExpiration\":1700000000};");

  MapLayer layer;
  layer.UID = "L1";
  layer.Name = "tiles";
  layer.Type = "MapTile";
  layer.URL = "https://t/{z}/{x}/{y}.png?a=1&b=2";
  const std::string ml = mapLayerROL("me", kAddMapLayer, m, layer).Program;
  // The ampersand in the URL must stay raw here as well. The layer's own type sits inside
  // mapLayer, while the change type closes the outer object.
  EXPECT_TRUE(ml.starts_with(
      "update mission\n{\"missionName\":\"alpha\",\"creatorUid\":\"me\",\"mission\":{\"name\":\"alpha\"},"
      "\"mapLayer\":{\"uid\":\"L1\",\"name\":\"tiles\",\"type\":\"MapTile\","
      "\"url\":\"https://t/{z}/{x}/{y}.png?a=1&b=2\""))
      << ml;
  EXPECT_TRUE(ml.ends_with(",\"type\":\"ADD_MAPLAYER_TO_MISSION\"};")) << ml;

  MissionFeed mf;
  mf.UID = "mf-1";
  mf.DataFeedUID = "feed-1";
  DataFeedView v;
  v.name = "Feed";
  v.sync = true;
  v.syncCacheRetentionSeconds = 3600;
  // The uids come from the mission feed; the name, sync flag and retention come from the view
  // passed by pointer.
  EXPECT_EQ(
      dataFeedROL("create", m, mf, &v).Program,
      "create data_feed\n"
      R"({"type":"DataFeedMetadata","missionName":"alpha","missionFeedUid":"mf-1","dataFeedUid":"feed-1",)"
      R"("filterPolygon":"","filterCotTypes":[],"filterCallsign":"","archive":false,"sync":true,)"
      R"("enableLatestSA":true,"archiveOnly":false,"feedName":"Feed","syncCacheRetentionSeconds":3600,"tags":[]};)");
}

TEST(ROLRecords, TimesAndWhatPeersName) {
  EXPECT_EQ(rolTime(cot::Time{}), "");
  EXPECT_EQ(rolTime(at("2024-03-05T07:08:09.250Z")), "2024-03-05T07:08:09.250Z");
  // The zero time is the start of year 1, hence the large negative count, whereas its text form is
  // empty.
  EXPECT_EQ(rolMillis(cot::Time{}), -62135596800000);
  // Unreadable times give the zero time instead of an error, so callers have to test IsZero. Text
  // made only of digits is read as Unix milliseconds.
  for (std::string_view bad : {"", "yesterday", "2024-13-45"}) EXPECT_TRUE(parseROLTime(bad).IsZero()) << bad;
  EXPECT_EQ(parseROLTime("1709622489250").UnixMillis(), 1709622489250);
  // Records of the wrong shape do not read.
  for (std::string_view body : {R"([])", R"({"name":5})", R"({"expiration":"soon"})", R"({"guid":["g"]})"})
    EXPECT_FALSE(readROL<RolMissionMeta>(body)) << body;
  EXPECT_FALSE(readROL<RolMissionUpdate>(R"({"content":[]})"));
  EXPECT_FALSE(readROL<RolLogUpdate>(R"({"logEntry":{"missionNames":"alpha"}})"));
  // Unknown keys are skipped and absent ones tolerated, so a peer sending extra fields can still
  // be read; only a known field of the wrong type rejects the record.
  EXPECT_TRUE(readROL<RolMissionMeta>(R"({"name":"a","unknown":{"x":[1]}})"));

  struct Name {
    std::string name;
    bool ok;
  };
  // Names may be 1 to 255 bytes long, without a leading space or control characters such as line
  // breaks. The NUL case needs its explicit length of 3, since the literal would otherwise end
  // after "A".
  const std::vector<Name> names = {{"alpha", true},
                                   {"", false},
                                   {" alpha", false},
                                   {"al\npha", false},
                                   {"al\rpha", false},
                                   {std::string("A\0x", 3), false},
                                   {std::string(255, 'n'), true},
                                   {std::string(256, 'n'), false}};
  for (const Name& n : names) EXPECT_EQ(rolNameAcceptable(n.name), n.ok) << n.name;
  // Accepted hashes come back in lower case, so differently cased spellings compare equal.
  // Anything but 64 hex digits gives no value.
  EXPECT_EQ(rolHash(std::string(64, 'A')), std::string(64, 'a'));
  EXPECT_FALSE(rolHash(std::string(63, 'a')));
  EXPECT_FALSE(rolHash(std::string(64, 'g')));
}

}  // namespace
}  // namespace kelb::server
