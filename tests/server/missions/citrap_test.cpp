// CI-TRAP reports on a running server: zips built with python3's zipfile
// and zip, uploaded and downloaded with curl (ranges, cmp against the
// original), the stored record, file and mission, the list filters, the
// author rule, deletion, attachments, and every kind of bad archive.
#include "server/missions/citrap.hpp"
#include "mission_server.hpp"

namespace kelb::server::test {
namespace {

// Takes reports through their whole life on a running server. makeZip builds an archive under
// root_, upload sends it with curl, and the tests then look at what the server made of it: a
// record, a stored file named "citrap-" plus the id, and a mission named by the id. ids turns a
// list answer into plain ids for comparison. The long test is one sequence in which later steps
// rely on the reports r-1 to r-4 uploaded before them, so its order matters. The second test sends
// archives that must be refused and checks that they leave nothing behind.
class CITrapServer : public MissionServer {
 protected:
  // A zip of (name, content) entries in order; pad adds a stored entry of
  // that many bytes, or, with exact set, as many as make the archive that long.
  std::string makeZip(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& entries, int64_t exact = 0) {
    const std::string out = (fs::path(root_) / name).string();
    // After -c, argv holds the output path, the exact size and then pairs of entry name and source
    // file. For an exact size the archive is built twice: once with an empty pad.bin to measure
    // it, then with the missing number of bytes. The pad is stored uncompressed so that one more
    // byte of padding makes the archive one byte longer.
    std::vector<std::string> args{"-c", R"x(
import sys, zipfile
out, exact, rest = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def build(pad):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(0, len(rest), 2):
            z.writestr(rest[i], open(rest[i + 1], "rb").read())
        if pad >= 0:
            z.writestr(zipfile.ZipInfo("pad.bin"), b"p" * pad, compress_type=zipfile.ZIP_STORED)
    return len(open(out, "rb").read())
if exact > 0:
    size = build(0)
    build(exact - size)
else:
    build(-1)
)x",
                                  out, std::to_string(exact)};
    int i = 0;
    for (const auto& [n, content] : entries) {
      // Contents travel through files because they can hold megabytes or odd bytes that do not fit
      // in an argument. Later calls reuse the names, which works since python has finished by the
      // time runTool returns.
      const std::string f = (fs::path(root_) / ("entry-" + std::to_string(++i))).string();
      std::ofstream(f, std::ios::binary) << content;
      args.push_back(n);
      args.push_back(f);
    }
    auto ran = runTool("/usr/bin/python3", args);
    // EXPECT and not ASSERT, since an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ran.status, 0) << ran.err;
    return out;
  }
  CurlResult upload(const std::string& path, const std::string& user, const std::string& zip) {
    // A path with "/citrap/" names the report and is sent as PUT; "/Marti/api/citrap", with or
    // without a query, is sent as POST. --data-binary sends the bytes unchanged.
    return get(path, user,
               {"-X", path.find("/citrap/") != std::string::npos ? "PUT" : "POST", "-H",
                "Content-Type: application/zip", "--data-binary", "@" + zip});
  }
  std::vector<std::string> ids(const CurlResult& r) {
    std::vector<std::string> out;
    auto v = parse(r.body);
    // A body that is not a list comes back as a single odd id, so the failed comparison prints it.
    if (!v.is_array()) return {"not a list: " + r.body};
    for (const auto& e : v.as_array()) out.emplace_back(e.at("id").as_string());
    return out;
  }
};

// The attributes go in as written, so the caller quotes and escapes them; with an empty string the
// report has no id.
std::string report(const std::string& attrs) {
  return "<?xml version=\"1.0\"?><report " + attrs + "><media file=\"photo.jpg\"/></report>";
}

TEST(CITrapWKT, Points) {
  struct Case {
    const char* text;
    double lon, lat;
  };
  // The word POINT may be missing or in small letters, and a third number is ignored. Two values
  // are needed: "POINT (7)" gives 0 0 and not 7 0. With two present, they are judged separately,
  // so "x 5" becomes 0 5, and nan or inf becomes 0.
  for (const Case& c : std::vector<Case>{{"point ( 10.5 20.25 )", 10.5, 20.25},
                                         {"  POINT(-1.5 2 99)", -1.5, 2},
                                         {"30 40", 30, 40},
                                         {"POINT (7)", 0, 0},
                                         {"", 0, 0},
                                         {"POINT (nan inf)", 0, 0},
                                         {"POINT (x 5)", 0, 5}}) {
    WKTPoint p = parseWKTPoint(c.text);
    EXPECT_EQ(p.lon, c.lon) << c.text;
    EXPECT_EQ(p.lat, c.lat) << c.text;
  }
}

TEST_F(CITrapServer, UploadStoreDownloadListAndDelete) {
  // The report lies in a folder and its name is in capitals, and it must be found all the same.
  // The status attribute comes twice; the first value is the one expected in the record.
  const std::string zip =
      makeZip("r1.zip",
              {{"incident/REPORT.XML",
                report(R"x(id="r-1" type="Intrusion" title="Gate / breach" userCallsign="Alpha" )x"
                       R"x(userDescription="seen at dawn" dateTime="2026-01-02T03:04:05Z" )x"
                       R"x(location="point ( 10.5 20.25 )" tags="fence" status=" open " status="ignored")x")},
               {"photo.jpg", std::string(5000, 'j')}});
  auto r = upload("/Marti/api/citrap?clientUid=ANDROID-A", "alice", zip);
  ASSERT_EQ(r.status, 201) << r.body;
  // The id comes from the XML, since the path names none. The line end is part of the answer.
  EXPECT_EQ(r.body, "{\"id\":\"r-1\"}\n");

  // The record: every field in order, attribute values as they stand.
  std::ifstream db(fs::path(root_) / "db" / "citrap.jsonl");
  std::string line, last;
  // The file can hold several lines for one report; the last one is its present state.
  while (std::getline(db, line))
    if (line.find("\"r-1\"") != std::string::npos) last = line;
  auto rec = parse(last);
  ASSERT_TRUE(rec.is_object()) << last;
  // The record may stand alone or inside a "v" member; both forms are read.
  bj::object o = rec.as_object().contains("v") ? rec.at("v").as_object() : rec.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The order of the keys is compared too. lat and lon come last and are worked out from the
  // location text, here 20.25 and 10.5.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "userCallsign", "userDescription",
                                            "dateTime", "dateTimeDescription", "location",
                                            "locationDescription", "eventScale", "importance", "status",
                                            "tags", "clientUid", "hash", "groups", "lat", "lon"}))
      << last;
  // Spaces around an attribute value are kept.
  EXPECT_EQ(o.at("status").as_string(), " open ");
  EXPECT_EQ(o.at("lon").to_number<double>(), 10.5);
  EXPECT_EQ(o.at("lat").to_number<double>(), 20.25);
  EXPECT_EQ(o.at("hash").as_string(), sha256Of(zip));
  EXPECT_EQ(o.at("clientUid").as_string(), "ANDROID-A");

  auto f = srv_->Res()->Get("citrap-r-1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MIMEType, "application/zip");
  EXPECT_TRUE(f->Name.ends_with(".zip")) << f->Name;
  // The title holds a slash, but the name of the stored file must not.
  EXPECT_EQ(f->Name.find('/'), std::string::npos) << f->Name;
  EXPECT_EQ(f->Tool, "citrap");
  EXPECT_EQ(f->Submitter, "alice");
  // The mission takes its name from the report id and its description from the title, with the
  // uploader as owner. Storing the zip adds no change: creation is the sole entry.
  Mission m = stored("r-1");
  EXPECT_EQ(m.Tool, "citrap");
  EXPECT_EQ(m.Description, "Gate / breach");
  ASSERT_EQ(m.Subs.size(), 1u);
  EXPECT_EQ(m.Subs[0].Role, kRoleOwner);
  ASSERT_EQ(m.Changes.size(), 1u);
  EXPECT_EQ(m.Changes[0].Type, "CREATE_MISSION");

  // The download is the archive itself, with ranges; other groups see nothing.
  const std::string back = (fs::path(root_) / "back.zip").string();
  r = get("/Marti/api/citrap/r-1", "alice");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  std::ofstream(back, std::ios::binary) << r.body;
  // cmp ends with 0 when both files are equal byte for byte.
  EXPECT_EQ(runTool("/usr/bin/cmp", {zip, back}).status, 0);
  EXPECT_EQ(runTool("/usr/bin/unzip", {"-t", back}).status, 0);
  // Both ends of a byte range count, so 0-99 is 100 bytes.
  r = get("/Marti/api/citrap/r-1", "alice", {"-r", "0-99"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 100u);
  r = get("/Marti/api/citrap/r-1", "bob");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "report not found");

  // More reports for the filters, one without a time and odd numbers.
  ASSERT_EQ(upload("/Marti/api/citrap", "alice",
                   makeZip("r2.zip",
                           {{"report.xml", report(R"x(id="r-2" type="fire" title="Smoke" tags="Forest" )x"
                                                  R"x(userCallsign="bravo" dateTime="2026-03-01T00:00:00Z" )x"
                                                  R"x(location="POINT (nan inf)")x")}}))
                .status,
            201);
  // This dateTime cannot be read as a time, so r-3 has none. It sorts after the dated reports,
  // drops out under startTime and passes endTime.
  ASSERT_EQ(upload("/Marti/api/citrap", "alice",
                   makeZip("r3.zip",
                           {{"report.xml", report(R"x(id="r-3" title="Old" dateTime="100000000000000000" )x"
                                                  R"x(location="POINT (1 2)")x")}}))
                .status,
            201);
  // Uploaded by bob, so it is absent from alice's lists and appears in the administrator's list of
  // four.
  ASSERT_EQ(
      upload("/Marti/api/citrap", "bob",
             makeZip("r4.zip",
                     {{"report.xml", report(R"x(id="r-4" title="Bob's" dateTime="2026-05-01T00:00:00Z")x")}}))
          .status,
      201);
  // The ids are compared as a list, so order counts: newest first, that is r-2 (March), r-1
  // (January), then r-3 without a time.
  struct Filter {
    std::string query;
    std::vector<std::string> ids;
  };
  // Text filters ignore case, and keywords look in the tags as well as the description. The box is
  // west, south, east, north: r-1 at 10.5 20.25 lies in 10,20,11,21. Parts that are no numbers are
  // dropped, so "10,x,20,11,21" still gives four, while three numbers switch the filter off. r-2
  // has a location of nan and inf, stored as 0 0, so the box around the origin finds it. A count
  // that is zero, negative or no number sets no limit.
  const std::vector<Filter> filters = {
      {"", {"r-2", "r-1", "r-3"}},
      {"?keywords=FOREST", {"r-2"}},
      {"?keywords=dawn", {"r-1"}},
      {"?type=INTRUSION", {"r-1"}},
      {"?callsign=Bravo", {"r-2"}},
      {"?startTime=2026-02-01T00:00:00Z", {"r-2"}},
      {"?startTime=not-a-time", {"r-2", "r-1", "r-3"}},
      {"?endTime=2026-02-01T00:00:00Z", {"r-1", "r-3"}},
      {"?bbox=10,20,11,21", {"r-1"}},
      {"?bbox=10,20,11", {"r-2", "r-1", "r-3"}},
      {"?bbox=10,x,20,11,21", {"r-1"}},
      {"?bbox=-1,-1,0.5,0.5", {"r-2"}},
      {"?maxReportCount=2", {"r-2", "r-1"}},
      {"?maxReportCount=0", {"r-2", "r-1", "r-3"}},
      {"?maxReportCount=-3", {"r-2", "r-1", "r-3"}},
      {"?maxReportCount=some", {"r-2", "r-1", "r-3"}},
  };
  for (const auto& fl : filters) {
    r = get("/Marti/api/citrap" + fl.query, "alice");
    ASSERT_EQ(r.status, 200) << fl.query;
    EXPECT_EQ(ids(r), fl.ids) << fl.query;
  }
  r = get("/Marti/api/citrap", "alice");
  // Entry 1 is r-1. The list shows 12 fields, not the 18 of the stored record, and writes the time
  // with milliseconds.
  auto view = parse(r.body).as_array()[1].as_object();
  EXPECT_EQ(view.size(), 12u);
  EXPECT_EQ(view.at("dateTime").as_string(), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(parse(r.body).as_array()[2].at("dateTime").as_string(), "");
  EXPECT_EQ(ids(get("/Marti/api/citrap", admin_)).size(), 4u);

  // The author rule: bob may not replace or delete alice's report.
  r = upload("/Marti/api/citrap/r-1", "bob", zip);
  // Reading r-1 gave bob 404, but a write to it is refused with 403.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "only the author or an administrator can change this report");
  r = upload("/Marti/api/citrap/r-1", "alice",
             makeZip("r1b.zip", {{"report.xml", report(R"x(id="other" title="Replaced")x")}}));
  EXPECT_EQ(r.status, 201) << r.body;
  // The id in the path wins over id="other" in the XML.
  EXPECT_EQ(r.body, "{\"id\":\"r-1\"}\n");
  // Replacing the report leaves the mission's description as it was, although the new title is
  // "Replaced".
  EXPECT_EQ(stored("r-1").Description, "Gate / breach");
  r = get("/Marti/api/citrap/r-1", "bob", {"-X", "DELETE"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "only the author or an administrator can delete a report");

  // Attachments: into the report's mission, or stored alone.
  const std::string photo = (fs::path(root_) / "att.jpg").string();
  std::ofstream(photo) << "attached photo";
  // With -F curl sends a multipart form as POST.
  r = get("/Marti/api/citrap/r-1/attachment?clientUid=ANDROID-A", "alice", {"-F", "assetfile=@" + photo});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string att = std::string(parse(r.body).at("UID").as_string());
  EXPECT_EQ(parse(r.body).at("Keywords"), parse(R"x(["citrap","attachment"])x"));
  ASSERT_EQ(stored("r-1").Contents.size(), 1u);
  EXPECT_EQ(stored("r-1").Contents[0].UID, att);
  // Without a mission in the path or the query the file is stored alone; a missionName that does
  // not exist is an error.
  r = get("/Marti/api/citrap/attachment", "alice", {"-F", "assetfile=@" + photo});
  EXPECT_EQ(r.status, 200) << r.body;
  r = get("/Marti/api/citrap/attachment?missionName=nowhere", "alice", {"-F", "assetfile=@" + photo});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "report not found");

  // Deletion takes the record, the zip and the mission, not the attachment.
  srv_->MissionStore()->SetCoT("r-1", "pin", "<event/>");
  EXPECT_EQ(get("/Marti/api/citrap/r-1", "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_FALSE(srv_->Res()->Get("citrap-r-1"));
  EXPECT_FALSE(srv_->MissionStore()->Get("r-1"));
  EXPECT_FALSE(srv_->MissionStore()->CoT("r-1", "pin"));
  EXPECT_TRUE(srv_->Res()->Get(att));
  EXPECT_EQ(get("/Marti/api/citrap/r-1", "alice", {"-X", "DELETE"}).status, 404);
}

TEST_F(CITrapServer, BadArchivesIdsAndSizes) {
  // A normal mission for the clash below: the report id "OPS" meets "ops", since mission names are
  // compared without regard to case.
  create("ops", "alice", "A");
  const std::string notZip = (fs::path(root_) / "not.zip").string();
  std::ofstream(notZip) << "plain text, no archive";
  // An encrypted report.xml cannot be opened and is passed over.
  const std::string plain = (fs::path(root_) / "report.xml").string();
  std::ofstream(plain) << report(R"x(id="enc")x");
  const std::string enc = (fs::path(root_) / "enc.zip").string();
  ASSERT_EQ(runTool("/usr/bin/zip", {"-j", "-q", "-P", "secret", enc, plain}).status, 0);
  struct Case {
    const char* name;
    std::string path, zip;
    int status;
    std::string error;
  };
  // The first entry named report.xml decides: when its root is "Report", or it is no XML, the good
  // one after it is not tried. An id of spaces counts as empty, and 256 characters are too long.
  // In the NUL case the report carries no id, so the path id is the one being judged. The limit is
  // 64 << 20 = 67108864 bytes, and the last archive has one more.
  const std::vector<Case> cases = {
      {"not a zip", "/Marti/api/citrap", notZip, 400, "report must be a zip file"},
      {"no report", "/Marti/api/citrap", makeZip("none.zip", {{"photo.jpg", "x"}}), 400,
       "report.xml not found in the zip"},
      {"first is Report", "/Marti/api/citrap",
       makeZip("cap.zip", {{"a/report.xml", "<Report id=\"x\"/>"}, {"b/report.xml", report(R"x(id="y")x")}}),
       400, "report.xml not found in the zip"},
      {"first is not XML", "/Marti/api/citrap",
       makeZip("bad.zip", {{"report.xml", "not xml"}, {"z/report.xml", report(R"x(id="y")x")}}), 400,
       "report.xml not found in the zip"},
      {"encrypted", "/Marti/api/citrap", enc, 400, "report.xml not found in the zip"},
      {"inflates past 4 MiB", "/Marti/api/citrap",
       makeZip("huge.zip", {{"report.xml", report(R"x(id="h" tags=")x" + std::string(5 << 20, 't') + "\"")}}),
       400, "report.xml not found in the zip"},
      {"NUL in the path id", "/Marti/api/citrap/a%00b", makeZip("ok1.zip", {{"report.xml", report("")}}), 400,
       "invalid report id"},
      {"blank id", "/Marti/api/citrap", makeZip("blank.zip", {{"report.xml", report(R"x(id="  ")x")}}), 400,
       "invalid report id"},
      {"long id", "/Marti/api/citrap",
       makeZip("long.zip", {{"report.xml", report("id=\"" + std::string(256, 'i') + "\"")}}), 400,
       "invalid report id"},
      {"another tool's mission", "/Marti/api/citrap",
       makeZip("ops.zip", {{"report.xml", report(R"x(id="OPS")x")}}), 409,
       "a mission with this name already exists"},
      {"one byte past 64 MiB", "/Marti/api/citrap",
       makeZip("big.zip", {{"report.xml", report(R"x(id="big")x")}}, int64_t{64 << 20} + 1), 413,
       "CI-TRAP reports are limited to 64 MB"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.path, "alice", c.zip);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_EQ(errorOf(r), c.error) << c.name;
  }
  // The refused upload must not leave its zip in the file store or touch the mission it clashed
  // with.
  EXPECT_FALSE(srv_->Res()->Get("citrap-OPS"));
  EXPECT_EQ(stored("ops").Tool, "public");
  // Exactly 64 MiB is a report.
  auto r = upload("/Marti/api/citrap", "alice",
                  makeZip("edge.zip", {{"report.xml", report(R"x(id="edge")x")}}, int64_t{64 << 20}));
  EXPECT_EQ(r.status, 201) << r.body;
  auto edge = srv_->Res()->Get("citrap-edge");
  ASSERT_TRUE(edge) << "the 64 MiB report was not stored";
  // The limit itself is still allowed, and the archive is stored at its full 67108864 bytes.
  EXPECT_EQ(edge->Size, int64_t{64 << 20});
}

}  // namespace
}  // namespace kelb::server::test
