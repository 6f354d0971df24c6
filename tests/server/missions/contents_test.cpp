// Mission contents on a running server: files attached by hash or uid and
// map items filled from the hub's last events (only those the caller could
// receive), the change notices in order, removal of both or nothing, bad
// bodies, and mission packages uploaded with curl as form and raw body.
#include <algorithm>
#include <cctype>

#include "mission_server.hpp"
#include "server/files/files.hpp"
#include "server/missions/api.hpp"

namespace kelb::server::test {
namespace {

// Follows contents into a mission and out again. Devices publish markers, the test adds them and
// uploaded files by request, and then compares four places: the answer, the stored mission, its
// saved events and the notices sent to a subscribed device. That device must be connected and
// subscribed before the change, or there is no notice to wait for. Hashes are sent through upper
// to show that their case does not matter. The last test has no server: it calls the package
// handler directly on stores it opened itself.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The callsign, icon path and argb colour are the details read back from the mission item. The
// stale time lies far ahead so that the marker stays current. A literal brace added to this text
// would have to be doubled for fmt.
std::string pin(const std::string& uid, const std::string& callsign) {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-h-G-U" how="h-g-i-g-o" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.5" lon="8.25" hae="0" ce="0" le="0"/><detail><contact callsign="{}"/>)"
      R"(<usericon iconsetPath="set/one.png"/><color argb="-16711936" value="-1"/></detail></event>)",
      uid, callsign);
}

// The pointer leads into view, so view must outlive it; null means that no item has this UID.
const bj::object* itemOf(const bj::object& view, std::string_view uid) {
  for (const auto& i : view.at("uids").as_array())
    if (i.as_object().at("data").as_string() == uid) return &i.as_object();
  return nullptr;
}

class MissionContents : public MissionServer {};

TEST_F(MissionContents, FilesAndItemsWithTheirNotices) {
  create("m1", "alice", "A", "&creatorUid=ANDROID-A");
  auto sub = device("carol", "SUB-1");
  subscribe("m1", "SUB-1", "carol");
  auto alice = device("alice", "ANDROID-A");
  auto bob = device("bob", "ANDROID-B");
  publish(*alice, "pin-1", pin("pin-1", "Pin One"));
  publish(*bob, "pin-b", pin("pin-b", "Bob's"));
  const std::string mine = upload("alice", "a.txt", "alice's file");
  const std::string theirs = upload("bob", "b.txt", "bob's file");

  // A file of another group is no file to alice, and nothing is attached.
  auto r = send("PUT", "/Marti/api/missions/m1/contents", "alice",
                fmt::format(R"({{"hashes": ["{}", "{}"]}})", mine, theirs));
  // The request also named a file alice may use. The whole request is refused and the error names
  // the hash that failed, so the hashes are checked before the first one is attached.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "no file with hash \"" + theirs + "\"");
  EXPECT_TRUE(stored("m1").Contents.empty());
  // The one entry is the creation of the mission.
  EXPECT_EQ(stored("m1").Changes.size(), 1u);

  r = send(
      "PUT", "/Marti/api/missions/m1/contents?creatorUid=ANDROID-A", "alice",
      fmt::format(R"({{"hashes": ["{}"], "uids": ["pin-1", "pin-1", "ghost-1", "pin-b"]}})", upper(mine)));
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object view = missionOf(r);
  ASSERT_EQ(view.at("contents").as_array().size(), 1u);
  // Sent in capitals, the hash comes back in the form in which it was stored.
  EXPECT_EQ(view.at("contents").as_array()[0].at("data").at("hash").as_string(), mine);
  // pin-1 was sent twice and counts once, leaving pin-1, ghost-1 and pin-b.
  ASSERT_EQ(view.at("uids").as_array().size(), 3u);
  const bj::object* p = itemOf(view, "pin-1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("details").at("callsign").as_string(), "Pin One");
  EXPECT_EQ(p->at("details").at("iconsetPath").as_string(), "set/one.png");
  // The colour is taken from the argb attribute, not from value, which is -1.
  EXPECT_EQ(p->at("details").at("color").as_string(), "-16711936");
  EXPECT_EQ(p->at("details").at("type").as_string(), "a-h-G-U");
  EXPECT_EQ(p->at("creatorUid").as_string(), "ANDROID-A");
  // Neither a UID never seen nor another group's marker lends the item anything.
  for (const char* uid : {"ghost-1", "pin-b"}) {
    const bj::object* i = itemOf(view, uid);
    ASSERT_TRUE(i) << uid;
    EXPECT_EQ(i->at("details").at("type").as_string(), "") << uid;
    EXPECT_EQ(i->at("details").at("callsign").as_string(), "") << uid;
    EXPECT_EQ(i->at("details").at("location").at("lat").to_number<double>(), 0) << uid;
  }
  Mission m = stored("m1");
  // Creation, one file and three items make five entries, with the file ahead of the items.
  ASSERT_EQ(m.Changes.size(), 5u);
  const std::string mineUID = m.Contents.at(0).UID;
  EXPECT_EQ(m.Changes[1].ContentUID, mineUID);
  ASSERT_TRUE(m.Changes[1].Resource);
  EXPECT_EQ(m.Changes[2].ContentUID, "pin-1");
  ASSERT_TRUE(m.Changes[2].Item);
  EXPECT_EQ(m.Changes[2].Item->Callsign, "Pin One");
  EXPECT_TRUE(srv_->MissionStore()->CoT("m1", "pin-1"));
  // No event is saved for pin-b, since alice, who added it, could not have received it.
  EXPECT_FALSE(srv_->MissionStore()->CoT("m1", "pin-b"));

  // One notice per addition, the file first.
  std::vector<std::string> order;
  ASSERT_TRUE(sub->WaitFor(
      [&](const Received& got) {
        // Other messages reach the device too and are skipped. The test function collects UIDs
        // from one call to the next and ends the wait at the fourth.
        if (got.ev.Type != "t-x-m-c") return false;
        auto s = got.data.find("<contentUid>"), e = got.data.find("</contentUid>");
        // The opening tag is 12 characters long: the text starts at s + 12 and runs for e - s -
        // 12.
        order.push_back(got.data.substr(s + 12, e - s - 12));
        return order.size() == 4;
      },
      10s));
  EXPECT_EQ(order, (std::vector<std::string>{mineUID, "pin-1", "ghost-1", "pin-b"}));

  // Present already: skipped without a change.
  r = send("POST", "/Marti/api/missions/m1/contents", "alice",
           fmt::format(R"({{"hashes": ["{}"], "uids": ["pin-1"]}})", mine));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored("m1").Changes.size(), 5u);

  // The CoT view serves another group's live event only to whom may read it.
  auto cot = get("/Marti/api/missions/m1/cot", "alice");
  ASSERT_EQ(cot.status, 200);
  EXPECT_EQ(xpath(cot.body, "string(//event/@uid)"), "pin-1");
  EXPECT_EQ(xpath(cot.body, "count(//event)"), "1");
  // The administrator may read bob's marker as well, so pin-b joins pin-1; ghost-1 has no event
  // for anybody.
  cot = get("/Marti/api/missions/m1/cot", admin_);
  EXPECT_EQ(xpath(cot.body, "count(//event)"), "2");

  // Another group cannot reach the mission, a read-only member cannot write it.
  EXPECT_EQ(send("PUT", "/Marti/api/missions/m1/contents", "bob", R"({"uids": ["x"]})").status, 403);
  auto ro = device("carol", "RO-1");
  subscribe("m1", "RO-1", "carol", kRoleReadOnly);
  // carol has two devices in this mission; creatorUid names the one with the read-only role.
  r = send("PUT", "/Marti/api/missions/m1/contents?creatorUid=RO-1", "carol", R"({"uids": ["x"]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "your mission role does not allow MISSION_WRITE");
}

TEST_F(MissionContents, RemovesBothOrNothing) {
  create("m1", "alice", "A");
  auto sub = device("carol", "SUB-1");
  subscribe("m1", "SUB-1", "carol");
  auto alice = device("alice", "ANDROID-A");
  publish(*alice, "pin-1", pin("pin-1", "Pin One"));
  const std::string hash = upload("alice", "a.txt", "alice's file");
  ASSERT_EQ(send("PUT", "/Marti/api/missions/m1/contents", "alice",
                 fmt::format(R"({{"hashes": ["{}"], "uids": ["pin-1"]}})", hash))
                .status,
            200);
  const size_t changes = stored("m1").Changes.size();
  const std::string fileUID = stored("m1").Contents.at(0).UID;

  // The first query names a file that is there and an item that is not: the file must stay. The
  // second adds a digit to the hash, so a matching beginning is not enough.
  for (const std::string& q : {fmt::format("hash={}&uid=absent", upper(hash)),
                               std::string("hash=") + hash + "0", std::string("uid=absent")}) {
    auto r = get("/Marti/api/missions/m1/contents?" + q, "alice", {"-X", "DELETE"});
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(errorOf(r), "content not found in mission") << q;
  }
  EXPECT_EQ(stored("m1").Contents.size(), 1u);
  EXPECT_EQ(stored("m1").Changes.size(), changes);

  auto r = get(fmt::format("/Marti/api/missions/m1/contents?hash={}&uid=pin-1", upper(hash)), "alice",
               {"-X", "DELETE"});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object view = missionOf(r);
  EXPECT_TRUE(view.at("contents").as_array().empty());
  EXPECT_TRUE(view.at("uids").as_array().empty());
  Mission m = stored("m1");
  // One entry for the file, then one for the item. The notices checked below come in the reverse
  // order.
  ASSERT_EQ(m.Changes.size(), changes + 2);
  EXPECT_EQ(m.Changes[changes].Type, "REMOVE_CONTENT");
  EXPECT_EQ(m.Changes[changes].ContentUID, fileUID);
  ASSERT_TRUE(m.Changes[changes].Resource);
  // The entry carries its own description of the file, so the log can still name what was removed.
  EXPECT_EQ(m.Changes[changes].Resource->Hash, hash);
  EXPECT_EQ(m.Changes[changes + 1].ContentUID, "pin-1");
  EXPECT_FALSE(srv_->MissionStore()->CoT("m1", "pin-1"));
  // The file itself stays.
  EXPECT_EQ(get("/Marti/api/files/" + fileUID, "alice").status, 200);
  // The item's notice, then the file's.
  std::vector<std::string> kinds;
  ASSERT_TRUE(sub->WaitFor(
      [&](const Received& got) {
        // The notices of the earlier additions are still in the queue and are skipped here.
        if (got.ev.Type != "t-x-m-c" || got.data.find("REMOVE_CONTENT") == std::string::npos) return false;
        kinds.push_back(got.data.find("<contentResource>") != std::string::npos ? "file" : "item");
        return kinds.size() == 2;
      },
      10s));
  EXPECT_EQ(kinds, (std::vector<std::string>{"item", "file"}));
}

TEST_F(MissionContents, BadBodies) {
  create("m1", "alice", "A");
  const std::string hash = upload("alice", "a.txt", "alice's file");
  // The third body breaks off after a valid hash; that hash must not be attached. The last two are
  // valid JSON of the wrong shape: numbers in place of strings, and a string in place of a list.
  for (const std::string& body :
       {std::string("not json"), std::string(""), fmt::format(R"({{"hashes": ["{}")", hash),
        std::string(R"({"hashes": [1, 2]})"), std::string(R"({"uids": "pin-1"})")}) {
    auto r = send("PUT", "/Marti/api/missions/m1/contents", "alice", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "expected JSON with hashes and/or uids") << body;
  }
  EXPECT_EQ(stored("m1").Changes.size(), 1u);
}

TEST_F(MissionContents, MissionPackages) {
  create("m1", "alice", "A", "&creatorUid=ANDROID-A");
  const fs::path dir = fs::path(root_) / "pkg";
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.xml") << "<MissionPackageManifest version=\"2\"/>";
  const std::string zip = (dir / "pkg.zip").string();
  ASSERT_EQ(runTool("/usr/bin/zip", {"-q", "-j", zip, (dir / "manifest.xml").string()}).status, 0);
  const std::string hash = sha256Of(zip);
  const std::string path = "/Marti/api/missions/m1/contents/missionpackage?creatorUid=ANDROID-A";

  auto r = get(path, "alice", {"-X", "PUT", "-F", "assetfile=@" + zip});
  ASSERT_EQ(r.status, 200) << r.body;
  // The same zip again, as a raw body instead of a form. It is stored as a second file with its
  // own uid, so one hash now stands twice in the mission.
  r = get(path, "alice", {"-X", "POST", "-H", "Content-Type: application/zip", "--data-binary", "@" + zip});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object view = missionOf(r);
  const auto& contents = view.at("contents").as_array();
  ASSERT_EQ(contents.size(), 2u);
  std::vector<std::string> uids;
  for (const auto& c : contents) {
    const auto& d = c.at("data").as_object();
    EXPECT_EQ(d.at("hash").as_string(), hash);
    // The form sends the name pkg.zip, but the file is named after the mission, which also covers
    // the raw body that has no name.
    EXPECT_EQ(d.at("name").as_string(), "m1.zip");
    EXPECT_EQ(d.at("keywords").as_array(), bj::array{"missionpackage"});
    EXPECT_EQ(d.at("groups").as_array(), bj::array{"A"});
    EXPECT_EQ(d.at("submitter").as_string(), "alice");
    uids.emplace_back(d.at("uid").as_string());
  }
  EXPECT_NE(uids[0], uids[1]);
  // Listed under another file uid: the hash is there already.
  EXPECT_EQ(
      send("PUT", "/Marti/api/missions/m1/contents", "alice", fmt::format(R"({{"hashes": ["{}"]}})", hash))
          .status,
      200);
  EXPECT_EQ(stored("m1").Contents.size(), 2u);

  // No file in the form, or more than the upload limit: nothing is added.
  r = get(path, "alice", {"-X", "PUT", "-F", "note=hello"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "no file found in the upload");
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    // Takes effect on the running server, so the packages above had to be uploaded before this
    // point.
    c.limits.maxUploadMB = 1;
    return Ok();
  });
  ASSERT_TRUE(st);
  const std::string big = (dir / "big.bin").string();
  // 3 MiB / 2 = 1572864 bytes, which is over a limit of 1 MB.
  std::ofstream(big, std::ios::binary) << std::string((size_t{3} << 20) / 2, 'x');
  r = get(path, "alice",
          {"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + big});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(stored("m1").Contents.size(), 2u);

  // A package is removed by its file uid; the other entry of the same hash stays.
  r = get("/Marti/api/missions/m1/contents?hash=" + uids[0], "alice", {"-X", "DELETE"});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(stored("m1").Contents.size(), 1u);
  EXPECT_EQ(stored("m1").Contents[0].UID, uids[1]);
}

}  // namespace
}  // namespace kelb::server::test

namespace kelb::server::test {
namespace {

// The mission goes between the upload and its update: the answer says so
// and the file made for it does not stay behind.
TEST(MissionPackage, MissionGoneBeforeTheUpdate) {
  const std::string dir = kelb::testing::TempDir("kelb-mission-package");
  auto ms = Missions::OpenMissions(dir);
  ASSERT_TRUE(ms);
  auto res = Resources::OpenResources(dir);
  ASSERT_TRUE(res);
  Mission m;
  m.Name = "m1";
  m.GUID = "G-1";
  // The record is put in directly, without the steps that creating a mission over HTTP goes
  // through.
  ASSERT_TRUE((*ms)->Records().Put("m1", m));
  MissionsDeps d;
  d.store = ms->get();
  d.mask = [](const std::vector<std::string>&) { return GroupMask{}; };
  // Plain pointers, captured by value below; ms and res keep ownership and must outlive the API
  // object.
  Missions* store = ms->get();
  Resources* files = res->get();
  // The handler asks for the file area while it works on the upload, and the mission is deleted at
  // that moment: it was there when the request began and is gone when the package should be added.
  // A further call would find nothing to delete, and that result is ignored.
  d.fileArea = [store, files] {
    FilesDeps f;
    f.res = files;
    f.config = [] { return std::make_shared<const Config>(); };
    (void)store->Delete("m1");
    return f;
  };
  MissionAPI api(std::move(d));
  auto admin = std::make_shared<Identity>();
  admin->Name = "admin";
  admin->Admin = true;
  Request r;
  r.method(boost::beast::http::verb::put);
  r.target("/Marti/api/missions/m1/contents/missionpackage");
  r.set(boost::beast::http::field::content_type, "application/zip");
  // No router or sign-in runs here, so the path parameter and the identity are set by hand.
  r.params.emplace_back("name", "m1");
  r.identity = admin;
  // The smallest valid zip: a 4-byte end record signature and 18 zero bytes, 22 bytes in total,
  // describing an archive without entries.
  r.body() = "PK\x05\x06" + std::string(18, '\0');
  Response w;
  api.missionContentsPackage(r, w);
  EXPECT_EQ(w.result_int(), 404);
  EXPECT_NE(w.body().find("mission not found"), std::string::npos) << w.body();
  // The upload was stored before the update failed, so an empty store shows that the handler
  // removed it again.
  EXPECT_EQ((*res)->Len(), 0);
  (void)(*ms)->Close();
  (void)(*res)->Close();
  // The directory goes last, after both stores have been closed.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server::test
