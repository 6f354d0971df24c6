// Device profiles on a running server, driven with curl as an administrator
// and as TAK clients would: profiles, files, folders, mission packages, the
// push to connected devices over TCP, and the connection and tool profiles.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../../cmd/proc.hpp"
#include "../http/support.hpp"
#include "../transport/tak_client.hpp"
#include "server/core/server.hpp"
#include "server/files/resources.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "support.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using kelb::server::testing::checkedEntries;
using kelb::server::testing::entry;

// Malformed JSON becomes a null value instead of an exception, so a bad body shows up as a failed
// expectation in the test that asked for it.
bj::value parse(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value(nullptr) : v;
}

// The device's uid and callsign come from this event once it is sent over TCP. The stale time lies
// in 2099, so the event does not go out of date during a run.
std::string sa(const std::string& uid, const std::string& callsign) {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="{}" endpoint="*:-1:stcp"/></detail></event>)",
      uid, callsign);
}

// Each test gets its own server on its own temporary root_. Accounts, ports and files are made
// afresh by Start, so a test may count on ids starting from an empty store.
class DeviceProfileAPI : public ::testing::Test {
 protected:
  // The server goes down before its folder is removed, because it works on files below root_. The
  // check on root_ covers a test that never got as far as Start.
  void TearDown() override {
    stop();
    if (!root_.empty()) fs::remove_all(root_);
  }
  // May be called twice: after the first call srv_ is null, so TearDown has nothing left to stop
  // when a test has already stopped the server itself.
  void stop() {
    if (srv_) srv_->Stop();
    srv_.reset();
  }

  // admin, alice in Blue, carol in Red; anonymous callers allowed.
  void Start(const std::string& extra = "") {
    // A second Start keeps the folder, so the new server finds what the old one stored. The ports
    // are picked again each time.
    if (root_.empty()) root_ = kelb::testing::TempDir("kelb-devprof-api");
    port_ = kelb::testing::FreePort();
    tcp_ = kelb::testing::FreePort();
    // The temporary stream is closed at the end of this statement, before Server::New is given the
    // folder. Doubled braces are fmt escapes; extra is inserted as it stands after the ports
    // object, so it must begin with a comma, as in `, "limits": {"maxUploadMB": 1}`.
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}{}}})",
        tcp_, port_, extra);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    (void)srv_->EnsureAdmin("admin-pass-1");
    // Passwords follow the pattern name-pass-1, which as() rebuilds from the user name; an account
    // with another password could not be used through it. Results are dropped because a second
    // Start on the same folder repeats these calls.
    Directory& d = srv_->Directory();
    (void)d.EnsureGroup("Blue", "", false);
    (void)d.EnsureGroup("Red", "", false);
    (void)d.AddUser("alice", "alice-pass-1", false, {"Blue"});
    (void)d.AddUser("carol", "carol-pass-1", false, {"Red"});
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The rest is appended unchanged: callers supply the leading slash, the percent-encoding and any
  // query. An empty rest addresses the whole collection.
  std::string prof(std::string_view rest) const {
    return url("/Marti/api/device/profile" + std::string(rest));
  }
  // An empty user sends no credentials at all, which is how the tests make anonymous calls. For
  // alice the arguments gain -u alice:alice-pass-1 in front.
  CurlResult as(const std::string& user, std::vector<std::string> args) const {
    if (!user.empty()) args.insert(args.begin(), {"-u", user + ":" + user + "-pass-1"});
    return curl(args);
  }
  CurlResult admin(std::vector<std::string> args) const { return as("admin", std::move(args)); }
  // Writes the body that curl uploads. The prefix keeps these files apart from the server's own in
  // the same folder, such as config.json; the name the server sees comes from the query, not from
  // this path.
  fs::path file(const std::string& name, const std::string& content) const {
    fs::path p = fs::path(root_) / ("in-" + name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Takes the payload out of the reply's envelope. A body that is not JSON, has no data member or
  // holds a null there gives null in all three cases, so check the status where the difference
  // matters.
  bj::value data(const CurlResult& r) const {
    auto v = parse(r.body);
    return v.is_object() && v.as_object().contains("data") ? v.at("data") : bj::value(nullptr);
  }
  // The argument goes straight into the URL, so a query may follow the name, as in
  // Maps?group=Blue. On failure the test goes on with an empty object; its operator[] then yields
  // null for a missing key and the comparison fails.
  bj::object create(const std::string& nameAndQuery) {
    auto r = admin({"-X", "POST", prof("/" + nameAndQuery)});
    EXPECT_EQ(r.status, 200) << r.body;
    auto d = data(r);
    return d.is_object() ? d.as_object() : bj::object();
  }
  // curl reads the body from the file after the @, and --data-binary sends it byte for byte,
  // whereas -d would drop line breaks. The sizes checked later depend on that.
  bj::object addFile(const std::string& profile, const std::string& name, const std::string& content) {
    auto r = admin({"-X", "PUT", "--data-binary", "@" + file(name, content).string(),
                    prof("/" + profile + "/file?filename=" + name)});
    EXPECT_EQ(r.status, 200) << r.body;
    auto d = data(r);
    return d.is_object() ? d.as_object() : bj::object();
  }
  // Profile errors carry their message as a string in data. Any other reply comes back whole, so a
  // failed comparison prints what the server really said.
  std::string errorOf(const CurlResult& r) const {
    auto d = data(r);
    return d.is_string() ? std::string(d.as_string()) : r.body;
  }
  // Puts a file on disk below the server's profiles folder without going through the API, so the
  // limit on uploads plays no part here.
  void mkfile(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / "profiles" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::string root_;
  int port_ = 0, tcp_ = 0;
  // Null before Start and after stop(); tests that reach into the server directly must do so in
  // between.
  std::unique_ptr<Server> srv_;
};

TEST_F(DeviceProfileAPI, ProfilesAsAnAdministrator) {
  Start();
  auto list = admin({prof("")});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(bj::serialize(data(list)), "[]");
  EXPECT_NE(list.body.find("com.bbn.marti.device.profile.model.Profile"), std::string::npos);
  // A profile is created by naming it in the path, so a POST to the bare collection has no
  // handler.
  EXPECT_EQ(admin({"-X", "POST", prof("")}).status, 404);
  EXPECT_EQ(errorOf(admin({"-X", "POST", prof("")})), "not implemented: POST /Marti/api/device/profile");

  // Groups may be separated by commas, repeated as parameters, or both: Blue,Red and then Green
  // give three names in that order. The type sets the flags: Enrollment turns on applyOnEnrollment
  // and leaves applyOnConnect off.
  auto maps = create("Maps?group=Blue,Red&group=Green&type=Enrollment");
  EXPECT_EQ(maps["name"], "Maps");
  EXPECT_EQ(maps["active"], true);
  EXPECT_EQ(maps["applyOnEnrollment"], true);
  EXPECT_EQ(maps["applyOnConnect"], false);
  EXPECT_EQ(maps["type"], "Enrollment");
  EXPECT_EQ(maps["tool"], "");
  EXPECT_EQ(bj::serialize(maps["groupNames"]), R"(["Blue","Red","Green"])");
  EXPECT_TRUE(std::string(maps["updated"].as_string()).ends_with("Z"));
  EXPECT_FALSE(maps["groupVector"].as_string().empty());
  // Without a type a profile is a Connection one, and without groups its groupVector is empty.
  auto field = create("Field");
  EXPECT_EQ(field["type"], "Connection");
  EXPECT_EQ(field["applyOnConnect"], true);
  EXPECT_EQ(field["applyOnEnrollment"], false);
  EXPECT_EQ(field["groupVector"], "");
  // A Tool profile applies at neither moment. It is the third one created and so gets id 3, which
  // the deletion steps at the end rely on.
  auto tool = create("T?type=Tool&tool=atak");
  EXPECT_EQ(tool["applyOnConnect"], false);
  EXPECT_EQ(tool["applyOnEnrollment"], false);

  // The names are percent-encoded: a lone space, a line break inside a name, and a byte that is
  // not valid UTF-8. 129 characters is one too many, and maps collides with Maps because names are
  // compared without regard to case.
  struct Bad {
    std::string name;
    int status;
    std::string err;
  } bad[] = {{"%20", 400, "invalid profile name"},
             {std::string(129, 'n'), 400, "invalid profile name"},
             {"a%0Ab", 400, "invalid profile name"},
             {"%FF", 400, "invalid profile name"},
             {"maps", 409, "a profile with that name already exists"}};
  for (const auto& b : bad) {
    auto r = admin({"-X", "POST", prof("/" + b.name)});
    EXPECT_EQ(r.status, b.status) << b.name;
    EXPECT_EQ(errorOf(r), b.err) << b.name;
  }
  // The longest name allowed; together with the 129 refused above this pins the limit.
  EXPECT_EQ(admin({"-X", "POST", prof("/" + std::string(128, 'n'))}).status, 200);

  // The lookup ignores case too, but the answer keeps the spelling stored at creation.
  EXPECT_EQ(data(admin({prof("/FIELD")})).at("name"), "Field");
  EXPECT_EQ(errorOf(admin({prof("/nothing")})), "no profile named nothing");
  EXPECT_EQ(admin({"-I", prof("/Field")}).status, 404);

  // Non-administrators are refused with a plain object on every admin row.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{prof("")},
                                             {prof("/Field")},
                                             {"-X", "POST", prof("/x")},
                                             {"-X", "DELETE", prof("/Field")},
                                             {prof("/directories")},
                                             {"-X", "POST", "-d", "[\"a\"]", prof("/Field/send")}}) {
    // Field has to survive the refused DELETE, since the steps below still update it. The body is
    // compared whole, including its final line break.
    auto r = as("alice", args);
    EXPECT_EQ(r.status, 403) << args.back();
    EXPECT_EQ(r.body, "{\"error\":\"administrator access required\"}\n") << args.back();
  }

  // Updates: trimmed rename, groups, a cleared tool, nulls change nothing.
  auto up =
      admin({"-X", "PUT", "-d", R"({"name":" maps2 ","active":false,"groups":["x"],"tool":null,"other":1})",
             prof("/Maps")});
  ASSERT_EQ(up.status, 200) << up.body;
  // The groups are replaced, not added to: x takes the place of Blue, Red and Green, although
  // Start makes no group of that name. The unknown key "other" does not spoil the request.
  EXPECT_EQ(data(up).at("name"), "maps2");
  EXPECT_EQ(data(up).at("active"), false);
  EXPECT_EQ(bj::serialize(data(up).at("groupNames")), R"(["x"])");
  // An empty string clears the tool, where a null leaves it as it was.
  EXPECT_EQ(data(admin({"-X", "PUT", "-d", R"({"tool":""})", prof("/T")})).at("tool"), "");
  // A change of case alone does not collide with the profile's own name, but taking field collides
  // with Field and gives 409.
  EXPECT_EQ(admin({"-X", "PUT", "-d", R"({"name":"MAPS2"})", prof("/maps2")}).status, 200);
  EXPECT_EQ(admin({"-X", "PUT", "-d", R"({"name":"field"})", prof("/maps2")}).status, 409);
  EXPECT_EQ(
      errorOf(admin({"-X", "PUT", "-d", R"({"name":")" + std::string(200, 'z') + "\"}", prof("/Field")})),
      "invalid profile name");
  // A list, text that is not JSON and a member of the wrong type are all refused alike. That Field
  // is still active afterwards shows the rejected "active" was not applied.
  for (std::string body : {"[1]", "nope", R"({"active":"yes"})"}) {
    auto r = admin({"-X", "PUT", "-d", body, prof("/Field")});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "expected a JSON profile") << body;
  }
  EXPECT_EQ(data(admin({prof("/Field")})).at("active"), true);

  // Deletion looks at names before ids.
  auto three = create("3");
  // The steps below prove something only if the profile named 3 has another id. The first DELETE
  // then takes the profile by name and leaves T, the second takes T by its id, and the third finds
  // neither.
  ASSERT_NE(three["id"].as_int64(), 3);
  EXPECT_EQ(admin({"-X", "DELETE", prof("/3")}).status, 200);
  EXPECT_EQ(admin({prof("/T")}).status, 200);  // the profile with id 3
  EXPECT_EQ(admin({"-X", "DELETE", prof("/3")}).status, 200);
  EXPECT_EQ(admin({prof("/T")}).status, 404);
  EXPECT_EQ(errorOf(admin({"-X", "DELETE", prof("/3")})), "no such profile");
  EXPECT_EQ(errorOf(admin({"-X", "DELETE", prof("/ghost")})), "no such profile");
}

// Follows one profile's content from upload to package and back to empty, with the upload limit at
// 1 MiB.
TEST_F(DeviceProfileAPI, FilesFoldersAndMissionPackages) {
  Start(R"(, "limits": {"maxUploadMB": 1})");
  create("Maps?group=Blue");
  create("Other");
  auto a = addFile("Maps", "a.kml", "first");
  auto again = addFile("Maps", "a.kml", "second content");
  // Uploading the same name replaces the content and keeps the id, so links to the file stay
  // valid. "second content" is 14 bytes long.
  EXPECT_EQ(a["id"], again["id"]);
  EXPECT_EQ(again["size"], 14);
  EXPECT_EQ(bj::serialize(data(admin({prof("/Maps/files")}))),
            fmt::format(R"([{{"id":{},"profileId":1,"name":"a.kml","size":14}}])", a["id"].as_int64()));
  EXPECT_EQ(errorOf(admin({"-X", "PUT", "-d", "x", prof("/Maps/file")})), "filename is required");
  // Over the upload limit: refused by the frame when declared, nothing stored.
  auto big = admin({"-X", "PUT", "--data-binary", "@" + file("big", std::string(3 << 20, 'b')).string(),
                    prof("/Maps/file?filename=big.bin")});
  // The body is 3 << 20 bytes, 3 MiB against a limit of 1 MiB.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(data(admin({prof("/Maps/files")})).as_array().size(), 1u);

  const std::string id = std::to_string(a["id"].as_int64());
  auto got = admin({prof("/Maps/file/" + id)});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "second content");
  EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
  EXPECT_NE(got.headers["content-disposition"].find("a.kml"), std::string::npos);
  // Range ends are inclusive: 0-5 is six bytes, the word "second".
  EXPECT_EQ(admin({"-r", "0-5", prof("/Maps/file/" + id)}).status, 206);
  EXPECT_EQ(admin({"-r", "0-5", prof("/Maps/file/" + id)}).body, "second");
  EXPECT_EQ(
      admin({"-H", "If-Modified-Since: " + got.headers["last-modified"], prof("/Maps/file/" + id)}).status,
      304);
  auto head = admin({"-I", prof("/Maps/file/" + id)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "14");
  // A file id is looked up within the profile named in the path, so an id from Maps is unknown
  // under Other.
  EXPECT_EQ(errorOf(admin({prof("/Other/file/" + id)})), "no such file in this profile");

  // Folders on disk.
  EXPECT_EQ(data(admin({prof("/directories")})), bj::value(nullptr));
  // Until these files create the profiles folder the listing gives null, not an empty list.
  mkfile("maps/a.kml", "folder a");
  mkfile("maps/north/b.kml", "folder b");
  EXPECT_EQ(bj::serialize(data(admin({prof("/directories")}))), R"(["maps","maps/north"])");
  // The comma separates two folders here. maps exists, but north is found only as maps/north, so
  // the whole request is refused; the empty list checked below shows that maps was not kept on its
  // own.
  auto bad = admin({"-X", "PUT", prof("/Maps/directories/maps,north")});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "not a profile directory: north");
  // A path that climbs upwards, a bare slash and a name starting with dots must not be accepted as
  // folders below profiles.
  for (std::string item : {"..%2F..%2Fetc", "%2F", "..hidden"})
    EXPECT_EQ(admin({"-X", "PUT", prof("/Maps/directories/" + item)}).status, 400) << item;
  EXPECT_EQ(bj::serialize(data(admin({prof("/Maps/directories")}))), "[]");
  // An encoded slash belongs to the folder's name, while the plain comma still separates the
  // items.
  auto dirs = admin({"-X", "PUT", prof("/Maps/directories/maps,maps%2Fnorth")});
  EXPECT_EQ(bj::serialize(data(dirs)), R"(["maps","maps/north"])");
  // This request names maps alone, yet the package below is expected to hold maps/north/b.kml, and
  // once: a folder brings its subfolders along.
  admin({"-X", "PUT", prof("/Maps/directories/maps")});

  // The mission package: uploaded files first, then folder files.
  auto pkg = admin({prof("/Maps/missionpackage")});
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_EQ(pkg.headers["content-type"], "application/zip");
  EXPECT_NE(pkg.headers["content-disposition"].find("Maps.zip"), std::string::npos);
  EXPECT_EQ(checkedEntries(root_, pkg.body),
            (std::vector<std::string>{"MANIFEST/manifest.xml", "a.kml", "maps/a.kml", "maps/north/b.kml"}));
  EXPECT_NE(entry(pkg.body, "MANIFEST/manifest.xml").find(R"(<Parameter name="name" value="Maps"/>)"),
            std::string::npos);
  auto headPkg = admin({"-I", prof("/Maps/missionpackage")});
  // Each package has a manifest of its own random uid: the length, not the bytes, is what HEAD shows.
  EXPECT_EQ(headPkg.status, 200);
  EXPECT_TRUE(headPkg.body.empty());
  EXPECT_NEAR(std::stod(headPkg.headers["content-length"]), static_cast<double>(pkg.body.size()), 8);
  EXPECT_EQ(errorOf(admin({prof("/Other/missionpackage")})), "the profile has no files");
  // Below the administrators only a profile meant for the caller.
  EXPECT_EQ(as("alice", {prof("/Maps/missionpackage")}).status, 200);
  // Carol is in Red and the profile is for Blue. She gets the message for a name that does not
  // exist, so the reply does not reveal that Maps is there.
  EXPECT_EQ(errorOf(as("carol", {prof("/Maps/missionpackage")})), "no profile named Maps");
  EXPECT_EQ(as("", {prof("/Maps/missionpackage")}).status, 404);

  EXPECT_EQ(admin({"-X", "DELETE", prof("/Maps/directories")}).status, 200);
  EXPECT_EQ(admin({"-X", "DELETE", prof("/Maps/file/" + id)}).status, 200);
  EXPECT_TRUE(data(admin({prof("/Maps/files")})).as_array().empty());
  // With folder and file both gone the profile is as empty as Other was, and its package is not
  // found again.
  EXPECT_EQ(admin({prof("/Maps/missionpackage")}).status, 404);
}

// Two devices are addressed, one by uid and one by callsign, while a third stays connected as the
// control that must receive no push.
TEST_F(DeviceProfileAPI, SendReachesOnlyTheNamedDevices) {
  Start();
  create("Maps?group=Blue");
  addFile("Maps", "a.kml", "content");
  kelb::testing::TakClient byUID, byCallsign, other;
  ASSERT_TRUE(byUID.Connect(tcp_, false));
  ASSERT_TRUE(byCallsign.Connect(tcp_, false));
  ASSERT_TRUE(other.Connect(tcp_, false));
  ASSERT_TRUE(byUID.Send(sa("ANDROID-1", "one")));
  ASSERT_TRUE(byCallsign.Send(sa("ANDROID-2", "alpha")));
  ASSERT_TRUE(other.Send(sa("ANDROID-3", "three")));
  // Events arrive on their own connections, so the hub may not know the devices yet when Send
  // returns. Polls for up to 500 times 20 ms, about 10 seconds; a push sent too early would miss
  // its device.
  for (int i = 0; i < 500; ++i) {
    auto& hub = srv_->Hub();
    if (hub.ByUID("ANDROID-1") && hub.ByCallsign("alpha") && hub.ByUID("ANDROID-3")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A list holding nothing but blanks counts as empty, and entries must be strings.
  for (std::string body : {"[]", R"([" ",""])", R"({"a":1})", "[1]"}) {
    auto r = admin({"-X", "POST", "-d", body, prof("/Maps/send")});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "expected a JSON list of client UIDs") << body;
  }
  // The blank entry is dropped and the other two are kept. ANDROID-1 is matched as a uid, alpha as
  // a callsign.
  auto sent = admin({"-X", "POST", "-d", R"(["ANDROID-1"," ","alpha"])", prof("/Maps/send")});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(sent.body.empty());

  auto a = byUID.WaitType("b-f-t-r", std::chrono::seconds(10));
  auto b = byCallsign.WaitType("b-f-t-r", std::chrono::seconds(10));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->ev.How, "h-e");
  EXPECT_EQ(a->ev.Point.Lat, 0);
  EXPECT_EQ(a->ev.Point.Hae, 0);
  EXPECT_EQ(a->ev.Point.Ce, 9999999);
  const auto* share = a->ev.Detail().Find("fileshare");
  ASSERT_TRUE(share);
  const std::string hash(share->Attr("sha256"));
  EXPECT_EQ(share->Attr("filename"), "Maps.zip");
  // The device is told to fetch from the HTTP port, not from the TCP port the event came in on,
  // and the hash in the link is the key the package is stored under.
  EXPECT_EQ(share->Attr("senderUrl"), url("/Marti/sync/content?hash=" + hash));
  EXPECT_EQ(share->Attr("senderUid"), srv_->UID());
  EXPECT_EQ(share->Attr("name"), "Maps");
  EXPECT_TRUE(a->ev.Detail().Find("ackrequest"));
  // One event names both devices, the first by uid and the second by callsign, so what byUID
  // received also shows how the other was addressed.
  EXPECT_NE(a->data.find(R"(<dest uid="ANDROID-1"/><dest callsign="alpha"/>)"), std::string::npos) << a->data;

  // The stored package: downloadable by the profile's groups only.
  auto rec = srv_->Res()->Get(hash);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "Maps.zip");
  EXPECT_TRUE(rec->Package);
  EXPECT_EQ(rec->Expiration, -1);
  EXPECT_EQ(rec->CreatorUID, srv_->UID());
  EXPECT_EQ(rec->Submitter, "admin");
  // Groups is optional and is dereferenced next, so its absence has to end the test here.
  ASSERT_TRUE(rec->Groups);
  EXPECT_EQ(*rec->Groups, std::vector<std::string>{"Blue"});
  auto dl = as("alice", {url("/Marti/sync/content?hash=" + hash)});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(checkedEntries(root_, dl.body), (std::vector<std::string>{"MANIFEST/manifest.xml", "a.kml"}));
  const int64_t key = rec->Key;
  ASSERT_EQ(admin({"-X", "POST", "-d", R"(["ANDROID-1"])", prof("/Maps/send")}).status, 200);
  // Waiting for the second push means both are out before the marker event below is sent.
  ASSERT_TRUE(byUID.WaitType("b-f-t-r", std::chrono::seconds(10)));

  // A device named nowhere gets nothing: it sees an event sent after the
  // pushes, and no push before it.
  ASSERT_TRUE(byUID.Send(sa("ANDROID-1", "one")));
  ASSERT_TRUE(other.WaitFor([](const auto& r) { return r.ev.UID == "ANDROID-1"; }, std::chrono::seconds(10)));
  for (const auto& r : other.got) EXPECT_NE(r.ev.Type, "b-f-t-r");
  // The same content again keeps the record's primary key.
  auto again = srv_->Res()->Get(hash);
  if (again && again->Hash == hash) EXPECT_EQ(again->Key, key);
}

TEST_F(DeviceProfileAPI, ConnectionAndToolProfilesForClients) {
  Start();
  // With no profile meant for the caller the answer is an empty 204, not an error.
  EXPECT_EQ(as("alice", {url("/api/connection?clientUid=U")}).status, 204);
  create("Conn?group=Blue");
  addFile("Conn", "c.txt", "conn");
  // Has no groups, so it reaches carol and anonymous callers alike, as the tool requests below
  // show.
  create("Tool?type=Tool&tool=atak");
  addFile("Tool", "b.txt", "tool b");
  addFile("Tool", "z.txt", "tool z");
  mkfile("maps/a.kml", "folder a");
  mkfile("maps/x.kml", "folder x");
  admin({"-X", "PUT", prof("/Tool/directories/maps")});
  // The type is matched by exact case: with "tool" in lower case this profile stays out of the
  // tool package, so l.txt is missing from the lists below. The tool's name, by contrast, is found
  // in any case, ATAK for atak.
  create("lower?type=tool&tool=atak");
  addFile("lower", "l.txt", "l");

  for (std::string path : {"/api/connection?clientUid=U", "/Marti/api/device/profile/connection"}) {
    auto r = as("alice", {url(path)});
    ASSERT_EQ(r.status, 200) << path << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/zip");
    EXPECT_EQ(r.headers.count("content-disposition"), 0u);
    auto names = checkedEntries(root_, r.body);
    // Looks at the end of the entry's name because the folder in front of it is not fixed by this
    // test.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.ends_with("/c.txt"); }),
              1)
        << path;
  }
  EXPECT_EQ(as("carol", {url("/api/connection")}).status, 204);
  // Zero, negative, unreadable and padded values, one too large for 64 bits and the lowest 64-bit
  // number, which has no positive counterpart: none may turn into an error or an empty answer. The
  // last is 3600 with a space on both sides.
  for (std::string secs :
       {"0", "-5", "abc", "99999999999999999999999999999", "-9223372036854775808", "%203600%20"})
    EXPECT_EQ(as("alice", {url("/api/connection?syncSecago=" + secs)}).status, 200) << secs;

  auto tool = as("carol", {prof("/tool/ATAK?clientUid=U")});
  ASSERT_EQ(tool.status, 200) << tool.body;
  EXPECT_NE(tool.headers["content-disposition"].find("profile.zip"), std::string::npos);
  // The folder takes the spelling of the request, ATAK, not the stored atak. Uploaded files come
  // first and folder files after them.
  EXPECT_EQ(checkedEntries(root_, tool.body),
            (std::vector<std::string>{"MANIFEST/manifest.xml", "profile-ATAK/b.txt", "profile-ATAK/z.txt",
                                      "profile-ATAK/maps/a.kml", "profile-ATAK/maps/x.kml"}));
  EXPECT_NE(entry(tool.body, "MANIFEST/manifest.xml").find(" ATAK profile"), std::string::npos);
  EXPECT_EQ(as("carol", {prof("/tool/nothing")}).status, 204);

  for (std::string path :
       {"/Marti/api/tls/profile/tool/ATAK/file", "/Marti/api/device/profile/tool/ATAK/file"}) {
    // The paths may be repeated or separated by commas. The entries come in the order asked for,
    // without the profile-ATAK folder, and a path that matches nothing is skipped without failing
    // the request.
    auto r = as("", {url(path + "?relativePath=maps/a.kml,b.txt&relativePath=missing")});
    ASSERT_EQ(r.status, 200) << path << r.body;
    EXPECT_EQ(checkedEntries(root_, r.body),
              (std::vector<std::string>{"MANIFEST/manifest.xml", "maps/a.kml", "b.txt"}))
        << path;
  }
  EXPECT_EQ(as("", {url("/Marti/api/tls/profile/tool/ATAK/file?syncSecago=3600")}).status, 200);
  EXPECT_EQ(as("", {url("/Marti/api/tls/profile/tool/other/file")}).status, 204);

  // A tool name with a slash: a safe folder name, the manifest keeps it.
  create("Slash?type=Tool&tool=a/b");
  addFile("Slash", "s.txt", "s");
  // The slash is encoded so that a/b stays a single path segment and reaches the server as one
  // tool name.
  auto slash = as("", {prof("/tool/a%2Fb")});
  ASSERT_EQ(slash.status, 200) << slash.body;
  auto names = checkedEntries(root_, slash.body);
  // Guards the access to names[1]; the manifest is the other entry.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].find("profile-a/b/"), std::string::npos);
  EXPECT_NE(entry(slash.body, "MANIFEST/manifest.xml").find(" a/b profile"), std::string::npos);
}

// The enrollment and connection packages carry what fits the upload limit,
// in order, and go without the rest: a file larger than the limit, or one
// that the files before it leave no room for. Never a refusal; the log and
// the dashboard name each file left out and why.
TEST_F(DeviceProfileAPI, PackagesLeaveOutOnlyWhatDoesNotFitTheUploadLimit) {
  Start(R"(, "limits": {"maxUploadMB": 1})");
  for (std::string name : {"Small", "Big"}) {
    create(name + "?type=Enrollment");
    // The type Enrollment sets just one of the two flags, so both are set here; otherwise the
    // connection package would lack these profiles.
    ASSERT_EQ(admin({"-X", "PUT", "-H", "Content-Type: application/json", "-d",
                     R"({"applyOnEnrollment":true,"applyOnConnect":true})", prof("/" + name)})
                  .status,
              200);
  }
  addFile("Small", "small.txt", "small");
  // Folder files are the operator's, of any size; in byte order of their names.
  mkfile("big/half1.bin", std::string(600 << 10, '1'));
  // Each half is 600 << 10, or 614400 bytes. After half1 at most 1048576 - 614400 = 434176 bytes
  // remain, too few for half2. huge.bin, at 1572864, exceeds the limit by itself. tiny.txt comes
  // after both and must still be carried: leaving a file out does not end the package.
  mkfile("big/half2.bin", std::string(600 << 10, '2'));
  mkfile("big/huge.bin", std::string(1536 << 10, 'h'));
  mkfile("big/tiny.txt", "tiny");
  ASSERT_EQ(admin({"-X", "PUT", prof("/Big/directories/big")}).status, 200);

  // Reduces a package to the names below its own folder, so profile-x/big/tiny.txt becomes
  // big/tiny.txt. The manifest falls away because its path does not start with profile-.
  auto files = [&](const CurlResult& r) {
    std::set<std::string> out;
    for (const auto& n : checkedEntries(root_, r.body)) {
      // Below the package's own folder: profile-<node>/...
      const size_t slash = n.find('/');
      if (n.starts_with("profile-") && slash != std::string::npos) out.insert(n.substr(slash + 1));
    }
    return out;
  };
  // preference.pref is expected in both packages although the test adds no such file.
  const std::set<std::string> fitting{"preference.pref", "small.txt", "big/half1.bin", "big/tiny.txt"};
  // Truststore files are taken out before comparing, so the test does not depend on whether they
  // are present or what they are called.
  auto carried = [&](std::set<std::string> got) {
    std::erase_if(got, [](const std::string& n) { return n.starts_with("truststore-"); });
    return got;
  };
  const std::string enrollURL = url("/Marti/api/tls/profile/enrollment?clientUid=ANDROID-1");
  // Two rounds, so that the log check below can tell one line per file from one line per build.
  for (int round = 0; round < 2; ++round) {
    auto enroll = as("alice", {enrollURL});
    ASSERT_EQ(enroll.status, 200) << enroll.body;
    EXPECT_EQ(carried(files(enroll)), fitting);
    // The manifest must not list a file that the package does not carry.
    EXPECT_EQ(entry(enroll.body, "MANIFEST/manifest.xml").find("huge.bin"), std::string::npos);
    auto conn = as("alice", {url("/api/connection?clientUid=ANDROID-1")});
    ASSERT_EQ(conn.status, 200) << conn.body;
    EXPECT_EQ(carried(files(conn)), fitting);
  }

  // One line per file and package, not one per build.
  std::ifstream logFile(fs::path(root_) / "logs" / "kelb-tak.log", std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  // Counts the log lines that name both the package and the file. The space after each value makes
  // it match to its end, so a longer name starting the same way is not counted.
  auto lines = [&](const std::string& package, const std::string& file) {
    int n = 0;
    for (size_t at = 0; (at = log.find("profile file left out of a package", at)) != std::string::npos;
         ++at) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      n += line.find("package=" + package + " ") != std::string::npos &&
           line.find("file=" + file + " ") != std::string::npos;
    }
    return n;
  };
  for (std::string package : {"enrollment", "connection"})
    for (std::string file : {"big/half2.bin", "big/huge.bin"})
      EXPECT_EQ(lines(package, file), 1) << package << " " << file << "\n" << log;
  EXPECT_NE(log.find("reason=\"It is larger than the upload limit of 1 MiB (limits.maxUploadMB).\""),
            std::string::npos)
      << log;

  // Turns every reported file into one string of package, name, size and reason, so a whole report
  // compares as a set. "missing" stands for a status without the list, which differs from an empty
  // list: alice must get the list, with nothing in it.
  auto leftOut = [&](const std::string& who) {
    auto st = as(who, {url("/api/status")});
    EXPECT_EQ(st.status, 200) << st.body;
    auto v = parse(st.body);
    std::set<std::string> out;
    if (!v.is_object() || !v.as_object().contains("profileFilesLeftOut"))
      return std::set<std::string>{"missing"};
    for (const auto& e : v.at("profileFilesLeftOut").as_array()) {
      out.insert(fmt::format("{} {} {} {}", std::string(e.at("package").as_string()),
                             std::string(e.at("name").as_string()), e.at("size").as_int64(),
                             std::string(e.at("reason").as_string())));
    }
    return out;
  };
  const std::string larger = "It is larger than the upload limit of 1 MiB (limits.maxUploadMB).";
  const std::string noRoom =
      "It does not fit in what the files before it leave of the upload limit of 1 MiB (limits.maxUploadMB).";
  // Two files in two packages make four entries. huge.bin is judged against the limit itself,
  // half2.bin against what was left when its turn came, hence the two reasons.
  EXPECT_EQ(leftOut("admin"), (std::set<std::string>{
                                  "connection big/half2.bin 614400 " + noRoom,
                                  "connection big/huge.bin 1572864 " + larger,
                                  "enrollment big/half2.bin 614400 " + noRoom,
                                  "enrollment big/huge.bin 1572864 " + larger,
                              }));
  EXPECT_EQ(leftOut("alice"), std::set<std::string>{}) << "for administrators only";

  // With room for everything the connection package carries it all, and the
  // dashboard keeps only what the enrollment package still goes without.
  srv_->UpdateConfig([](Config& c) {
    // 8 MiB holds all the files, which come to about 2.7 MiB, and the new limit applies without a
    // restart.
    c.limits.maxUploadMB = 8;
    return Ok();
  });
  auto conn = as("alice", {url("/api/connection?clientUid=ANDROID-1")});
  ASSERT_EQ(conn.status, 200) << conn.body;
  std::set<std::string> all = fitting;
  all.insert({"big/half2.bin", "big/huge.bin"});
  EXPECT_EQ(carried(files(conn)), all);
  // Only the connection package has been built since the change. The enrollment entries stay as
  // its last build left them, and their reason still speaks of 1 MiB.
  EXPECT_EQ(leftOut("admin"), (std::set<std::string>{"enrollment big/half2.bin 614400 " + noRoom,
                                                     "enrollment big/huge.bin 1572864 " + larger}));
}

TEST_F(DeviceProfileAPI, ParallelCreationsAndRestart) {
  Start();
  // A single curl process sends the 20 creations at once, so they compete for ids on the server.
  // Each URL needs its own -o, which is why the options are repeated in the loop.
  std::vector<std::string> args{"-s", "--parallel", "--parallel-max", "20", "-u", "admin:admin-pass-1"};
  for (int i = 0; i < 20; ++i) {
    args.insert(args.end(), {"-X", "POST", prof("/p" + std::to_string(i)), "-o", "/dev/null"});
  }
  std::string cmd = "curl";
  for (const auto& a : args) cmd += " '" + a + "'";
  // curl also exits with 0 when a server answers with an HTTP error, so the proof that all
  // creations worked is the count of 20 below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto list = data(admin({prof("")}));
  ASSERT_EQ(list.as_array().size(), 20u);
  std::set<int64_t> ids;
  std::string largest;
  for (const auto& p : list.as_array()) {
    ids.insert(p.at("id").as_int64());
    // Which name got id 20 depends on the order of arrival, so it has to be looked up.
    if (p.at("id").as_int64() == 20) largest = std::string(p.at("name").as_string());
  }
  // Duplicates would collapse in the set: 20 entries mean no id was given out twice.
  EXPECT_EQ(ids.size(), 20u);
  // This profile must outlive the deletion below, so p4 steps in if p3 happens to hold the largest
  // id.
  const std::string kept = largest == "p3" ? "p4" : "p3";
  addFile(kept, "a.kml", "kept");
  mkfile("maps/a.kml", "a");
  admin({"-X", "PUT", prof("/" + kept + "/directories/maps")});
  // The largest id freed is given out again.
  ASSERT_EQ(admin({"-X", "DELETE", prof("/" + largest)}).status, 200);
  auto next = create("again");
  // The set is ordered, so its last element is the highest id, the one just freed.
  EXPECT_EQ(next["id"], *ids.rbegin());

  // Stopping and starting on the same root_ shows what was really written to disk. One profile was
  // deleted and one added, so 20 are expected again.
  stop();
  Start();
  EXPECT_EQ(data(admin({prof("")})).as_array().size(), 20u) << admin({prof("")}).body;
  EXPECT_EQ(bj::serialize(data(admin({prof("/" + kept + "/directories")}))), R"(["maps"])");
  // The file uploaded above was the first in this store, hence id 1; its content must come back
  // unchanged after the restart.
  EXPECT_EQ(admin({prof("/" + kept + "/file/1")}).body, "kept");
}

}  // namespace
}  // namespace kelb::server::test
