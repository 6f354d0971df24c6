// Missions leaving the server as packages, on a running server: the archive
// download read back with unzip and Python's zipfile, the package sent to
// contacts as a data package (fetched again through its senderUrl), and
// copies of a mission under a new name.
#include <fmt/ranges.h>

#include <sstream>

#include "mission_server.hpp"
#include "server/files/resources.hpp"

namespace kelb::server::test {
namespace {

// Python's view of an archive: its entry names in order, the manifest's
// uid, name and zipEntry list, and the SHA-256 of every entry.
constexpr const char* kReadZip = R"(import hashlib, json, sys, zipfile
import xml.etree.ElementTree as ET
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
m = ET.fromstring(z.read('MANIFEST/manifest.xml'))
params = {p.get('name'): p.get('value') for p in m.find('Configuration')}
print(json.dumps({'names': names, 'params': params,
                  'listed': [c.get('zipEntry') for c in m.find('Contents')],
                  'sha': {n: hashlib.sha256(z.read(n)).hexdigest() for n in names},
                  'text': {n: z.read(n).decode('utf-8', 'replace') for n in names}}))
)";

// The helpers split the work: download fetches an archive to disk, readZip turns it into JSON that
// the tests can index, and addItem and attach fill a mission with items and files. The archives
// and their scripts live under root_.
class MissionPackaging : public MissionServer {
 protected:
  // Downloads path as user into a file: the status and the headers (lower
  // case names), the body left empty.
  CurlResult download(const std::string& path, const std::string& user, const std::string& file) {
    // The headers go to a file beside the download, so "m1.zip" gets "m1.zip.headers". The archive
    // goes to its own file through -o, which leaves the status code from -w as the whole of curl's
    // standard output.
    const std::string heads = file + ".headers";
    auto ran =
        runTool("/usr/bin/curl", {"-s", "-u", user + ":" + password(user), "-o", file, "-D", heads, "-w",
                                  "%{http_code}", fmt::format("http://127.0.0.1:{}{}", http_, path)});
    CurlResult out;
    out.status = std::atoi(ran.out.c_str());
    // Header lines end in CRLF and getline removes only the LF, so the CR is popped by hand. The
    // status line and the closing blank line hold no colon and are skipped.
    std::istringstream in(readAll(heads));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // tolower is undefined for negative values, hence the cast to unsigned char first.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // For "Content-Type: application/zip" the colon is at 12 and the search from 13 skips the
      // blank, so the value starts at 14. A header sent twice keeps its last value.
      out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return out;
  }
  // Runs the Python reader on the archive and returns its JSON. A failed script is a non-fatal
  // failure here and the result may be an empty object, in which case the callers' at() lookups
  // throw instead of comparing wrong data.
  bj::object readZip(const std::string& file) {
    const std::string script = (fs::path(root_) / "readzip.py").string();
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before Python opens it.
    std::ofstream(script, std::ios::trunc) << kReadZip;
    auto ran = runTool("/usr/bin/python3", {script, file});
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto v = parse(ran.out);
    return v.is_object() ? v.as_object() : bj::object{};
  }
  static std::vector<std::string> texts(const bj::value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
    return out;
  }
  // Stores an item's CoT the way a mission holds it, with the item.
  void addItem(const std::string& mission, const std::string& uid) {
    // A fatal assertion leaves only this helper; the calling test goes on. The same holds for
    // attach.
    ASSERT_TRUE(srv_->MissionStore()->Update(mission, [&](Mission& m) -> Status {
      MissionItem i;
      i.UID = uid;
      m.Items.push_back(i);
      return Ok();
    }));
    // The CoT is stored apart from the item, under mission name and UID. The text repeats the UID,
    // so two entries with similar file names can still be told apart by their content.
    srv_->MissionStore()->SetCoT(mission, uid, "<event uid=\"" + uid + "\"/>");
  }
  void attach(const std::string& mission, const std::string& user, const std::string& hash) {
    // The doubled braces are fmt's escape for literal ones; the body sent is {"hashes": ["..."]}.
    auto r = send("PUT", "/Marti/api/missions/" + mission + "/contents", user,
                  fmt::format(R"({{"hashes": ["{}"]}})", hash));
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

// Builds a mission with name clashes, a deleted file, a repeated file and an item without CoT,
// then compares one expected entry list with what unzip and Python both read from the archive.
TEST_F(MissionPackaging, ArchiveHoldsManifestFilesAndItems) {
  create("m1", "alice", "A", "&creatorUid=AL-1");
  // Two files share a name but not their bytes, so the entry path needs more than the name to keep
  // them apart.
  const std::string one = upload("alice", "notes.txt", "first notes");
  const std::string two = upload("alice", "notes.txt", "second notes");
  const std::string gone = upload("alice", "gone.txt", "removed later");
  for (const auto& h : {one, two, gone}) attach("m1", "alice", h);
  // Two UIDs that one safe file name stands for, and an item without CoT.
  addItem("m1", "pin/1");
  addItem("m1", "pin_1");
  ASSERT_TRUE(srv_->MissionStore()->Update("m1", [](Mission& m) -> Status {
    m.Items.push_back(MissionItem{.UID = "no-cot"});
    // The same file listed twice, as a repeated package upload leaves it.
    m.Contents.push_back(m.Contents.front());
    return Ok();
  }));
  // The mission still lists the hash after this; just the stored file goes away. Delete takes the
  // resource's UID while upload returned the hash, so the record is looked up first.
  ResourcePtr goneFile = srv_->Res()->Find(gone);
  ASSERT_TRUE(goneFile);
  ASSERT_TRUE(srv_->Res()->Delete(goneFile->UID));

  const std::string file = (fs::path(root_) / "m1.zip").string();
  auto r = download("/Marti/api/missions/m1/archive", "alice", file);
  // The response body went to the file, so an error text from the server has to be read from
  // there.
  ASSERT_EQ(r.status, 200) << readAll(file);
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"m1.zip\"");
  EXPECT_EQ(runTool("/usr/bin/unzip", {"-t", file}).status, 0);

  // A file's folder is the first 16 characters of its hash. "pin/1" becomes "pin_1" and takes that
  // name; the real "pin_1" comes second and gets "pin_1-2". The deleted file, the item without CoT
  // and the repeated listing add no entry.
  const std::vector<std::string> entries{one.substr(0, 16) + "/notes.txt", two.substr(0, 16) + "/notes.txt",
                                         "cot/pin_1.cot", "cot/pin_1-2.cot"};
  // The manifest is the first entry of the archive but is not among the contents it lists, so the
  // two expected lists differ by this one name.
  std::vector<std::string> all{"MANIFEST/manifest.xml"};
  all.insert(all.end(), entries.begin(), entries.end());
  auto listing = runTool("/usr/bin/unzip", {"-Z1", file});
  // With -Z1 unzip prints one bare name per line, the last one ended by a newline too.
  EXPECT_EQ(listing.out, fmt::format("{}\n", fmt::join(all, "\n")));
  bj::object z = readZip(file);
  EXPECT_EQ(texts(z.at("names")), all);
  EXPECT_EQ(texts(z.at("listed")), entries);
  EXPECT_EQ(z.at("params").at("uid").as_string(), stored("m1").GUID);
  EXPECT_EQ(z.at("params").at("name").as_string(), "m1");
  // upload returns the SHA-256 of what was sent, so equal values show that the bytes came through
  // the archive unchanged.
  EXPECT_EQ(z.at("sha").at(entries[0]).as_string(), one);
  EXPECT_EQ(z.at("sha").at(entries[1]).as_string(), two);
  // The CoT texts show which UID got the plain name: the suffix went to the later item, and
  // neither overwrote the other.
  EXPECT_EQ(z.at("text").at("cot/pin_1.cot").as_string(), "<event uid=\"pin/1\"/>");
  EXPECT_EQ(z.at("text").at("cot/pin_1-2.cot").as_string(), "<event uid=\"pin_1\"/>");
}

TEST_F(MissionPackaging, ArchiveNamesAndWhoMayDownload) {
  // A name that is no file name, reached by its GUID.
  ASSERT_TRUE(srv_->MissionStore()->Upsert("a/b \"x\"", [](Mission& m, bool) -> Status {
    m.Name = "a/b \"x\"";
    m.GUID = "guid-ab";
    m.DefaultRole = std::string(kRoleSubscriber);
    return Ok();
  }));
  const std::string file = (fs::path(root_) / "ab.zip").string();
  auto r = download("/Marti/api/missions/guid/guid-ab/archive", "bob", file);
  ASSERT_EQ(r.status, 200);
  // The slash and both quotes turn into underscores while the blank stays: a/b "x" gives a_b _x_.
  // A raw quote would end the quoted file name in the header early.
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"a_b _x_.zip\"");
  bj::object z = readZip(file);
  // A mission without contents still gives a valid archive, with a manifest that lists nothing.
  EXPECT_EQ(texts(z.at("names")), std::vector<std::string>{"MANIFEST/manifest.xml"});
  EXPECT_TRUE(z.at("listed").as_array().empty());

  // Seeing a mission is not reading it: invite-only and protected ones
  // need a role; another group's mission is not seen at all.
  create("closed", "alice", "A", "&creatorUid=AL-1&inviteOnly=true");
  create("locked", "alice", "A", "&creatorUid=AL-1&password=pw-1");
  for (const char* m : {"closed", "locked"}) {
    r = get(fmt::format("/Marti/api/missions/{}/archive", m), "carol");
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(errorOf(r), "your mission role does not allow MISSION_READ") << m;
    EXPECT_EQ(get(fmt::format("/Marti/api/missions/{}/archive?creatorUid=AL-1", m), "alice").status, 200)
        << m;
  }
  // An existing mission outside bob's reach answers 403, while a name that no mission has answers
  // 404.
  EXPECT_EQ(get("/Marti/api/missions/closed/archive", "bob").status, 403);
  EXPECT_EQ(get("/Marti/api/missions/none/archive", "alice").status, 404);
}

// Sends a mission to two connected devices, follows the announced link back to the stored package,
// then checks how the contacts parameter is split and when it is refused.
TEST_F(MissionPackaging, SendStoresThePackageAndAnnouncesItToTheContacts) {
  create("m1", "alice", "A", "&creatorUid=AL-1");
  attach("m1", "alice", upload("alice", "a.txt", "alice's file"));
  // The devices connect before the send, so that the announcement finds them on the stream.
  auto a = device("alice", "DEV-A");
  auto b = device("bob", "DEV-B");
  auto c = device("carol", "DEV-C");

  auto r =
      get("/Marti/api/missions/m1/send?contacts=DEV-A,%20DEV-B&creatorUid=AL-1", "alice", {"-X", "POST"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(missionOf(r).at("name").as_string(), "m1");
  for (TakClient* dev : {a.get(), b.get()}) {
    // Both devices must get the announcement. The checks in this loop run once for each of them,
    // against the same stored package.
    auto got = dev->WaitType("b-f-t-r", 10s);
    ASSERT_TRUE(got);
    const xmltree::Node* fs = got->ev.D("fileshare");
    ASSERT_TRUE(fs);
    // One hash ties the pieces together: it is the event's UID, the key in senderUrl, the digest
    // of the downloaded bytes and the UID of the stored resource.
    const std::string hash = fs->Attr("sha256");
    EXPECT_EQ(got->ev.UID, hash);
    EXPECT_EQ(fs->Attr("filename"), "m1.zip");
    EXPECT_EQ(fs->Attr("senderUid"), "AL-1");
    EXPECT_EQ(fs->Attr("senderCallsign"), "alice");
    EXPECT_EQ(fs->Attr("name"), "m1");
    EXPECT_EQ(fs->Attr("senderUrl"),
              fmt::format("http://127.0.0.1:{}/Marti/sync/content?hash={}", http_, hash));
    ASSERT_TRUE(got->ev.D("ackrequest"));
    EXPECT_EQ(got->ev.D("ackrequest")->Attr("tag"), "m1.zip");
    std::vector<std::string> dests;
    for (const auto& d : got->ev.Dests()) dests.push_back(d.UID);
    // The single value "DEV-A, DEV-B" was split at the comma and the blank dropped. Each device
    // sees the full list of destinations, not just itself.
    EXPECT_EQ(dests, (std::vector<std::string>{"DEV-A", "DEV-B"}));

    // What the contact downloads is what was announced.
    const std::string file = (fs::path(root_) / "got.zip").string();
    // The first pass fetches as alice, the second as admin and not as bob, since the stored
    // package carries group A and bob belongs to B.
    auto dl =
        download(std::string("/Marti/sync/content?hash=") + hash, dev == a.get() ? "alice" : "admin", file);
    ASSERT_EQ(dl.status, 200);
    EXPECT_EQ(sha256Of(file), hash);
    EXPECT_EQ(std::to_string(fs::file_size(file)), fs->Attr("sizeInBytes"));
    EXPECT_EQ(runTool("/usr/bin/unzip", {"-t", file}).status, 0);

    // The stored record takes its group from the mission and its creator from the creatorUid of
    // the request.
    auto rec = srv_->Res()->Get(hash);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->UID, hash);
    EXPECT_EQ(rec->Keywords, std::vector<std::string>{"missionpackage"});
    EXPECT_EQ(rec->Groups, std::vector<std::string>{"A"});
    EXPECT_EQ(rec->Expiration, -1);
    EXPECT_TRUE(rec->Package);
    EXPECT_EQ(rec->CreatorUID, "AL-1");
  }
  EXPECT_EQ(stored("m1").Changes.size(), 2u);  // no change is recorded for a send

  // Two values are two contacts, taken whole; carol's device gets only the
  // package it was named for.
  r = get("/Marti/api/missions/m1/send?contacts=DEV-C&contacts=x,y", "alice", {"-X", "PUT"});
  // A repeated parameter switches off the splitting, so "x,y" stays one contact. That no such
  // device is connected does not stop the delivery to DEV-C.
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = c->WaitType("b-f-t-r", 10s);
  ASSERT_TRUE(got);
  std::vector<std::string> dests;
  for (const auto& d : got->ev.Dests()) dests.push_back(d.UID);
  EXPECT_EQ(dests, (std::vector<std::string>{"DEV-C", "x,y"}));
  // This request has no creatorUid, so the sender falls back to the server's own UID, built from
  // its node id.
  EXPECT_EQ(got->ev.D("fileshare")->Attr("senderUid"), "kelb-tak-" + srv_->Config()->nodeId);

  // A missing parameter, an empty one, a lone comma and blanks around a comma all leave no contact
  // once trimmed, and get the same refusal.
  for (const char* q : {"", "?contacts=", "?contacts=,", "?contacts=%20,%20"}) {
    r = get(std::string("/Marti/api/missions/m1/send") + q, "alice", {"-X", "POST"});
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(errorOf(r), "empty contacts array") << q;
  }
  EXPECT_EQ(get("/Marti/api/missions/m1/send?contacts=DEV-A", "bob", {"-X", "POST"}).status, 403);
}

// Gives the source a value in each field that a copy might take over or drop, then makes one copy
// with a caller UID and one without, and ends with the refused copies.
TEST_F(MissionPackaging, CopyTakesTheContentsAndMakesTheCallerOwner) {
  create("src", "alice", "A",
         "&creatorUid=AL-1&description=d1&path=p1&keywords=k1&password=pw-1&defaultRole=READ_ONLY");
  const std::string hash = upload("alice", "a.txt", "alice's file");
  attach("src", "alice", hash);
  addItem("src", "pin-1");
  ASSERT_EQ(
      send("POST", "/Marti/api/missions/src/externaldata?creatorUid=AL-1", "alice", R"({"id":"e1"})").status,
      200);
  auto watcher = device("carol", "DEV-C");

  auto r = get("/Marti/api/missions/src/copy?copyName=%20Copy%20&creatorUid=AL-2&copyPath=&defaultRole=owner",
               "alice", {"-X", "PUT"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The caller gets the new mission's view with owner role and token, as its creator would.
  bj::object view = missionOf(r);
  EXPECT_EQ(view.at("name").as_string(), "Copy");
  EXPECT_EQ(view.at("ownerRole").at("type").as_string(), "MISSION_OWNER");
  ASSERT_TRUE(view.contains("token"));
  const Mission src = stored("src"), copy = stored("Copy");
  EXPECT_NE(copy.GUID, src.GUID);
  EXPECT_EQ(view.at("guid").as_string(), copy.GUID);
  EXPECT_EQ(copy.CreatorUID, "AL-2");
  EXPECT_EQ(copy.CreatorUser, "alice");
  // The source's subscriptions stay behind; the caller's UID is the sole one and owns the copy.
  ASSERT_EQ(copy.Subs.size(), 1u);
  EXPECT_EQ(copy.Subs[0].ClientUID, "AL-2");
  EXPECT_EQ(copy.Subs[0].Role, kRoleOwner);
  // The history starts afresh at 1 with the creation, though the source has further changes for
  // its file.
  ASSERT_EQ(copy.Changes.size(), 1u);
  EXPECT_EQ(copy.Changes[0].Seq, 1);
  EXPECT_EQ(copy.Changes[0].Type, kCreateMission);
  EXPECT_EQ(copy.Contents.size(), 1u);
  EXPECT_EQ(copy.Contents[0].Hash, hash);
  ASSERT_EQ(copy.Items.size(), 1u);
  // The CoT is kept by mission name, so it has to be copied under the new name along with the
  // item.
  EXPECT_EQ(srv_->MissionStore()->CoT("Copy", "pin-1"), srv_->MissionStore()->CoT("src", "pin-1"));
  EXPECT_EQ(copy.ExternalData, src.ExternalData);
  EXPECT_EQ(copy.Description, "d1");
  EXPECT_EQ(copy.Keywords, src.Keywords);
  EXPECT_EQ(copy.Groups, src.Groups);
  // copyPath was given but empty, which clears the path "p1". The password is not inherited
  // either: no password parameter means an open copy.
  EXPECT_TRUE(copy.Path.empty());
  EXPECT_TRUE(copy.PasswordHash.empty());
  // The short form "owner" in the query is stored as the full role name.
  EXPECT_EQ(copy.DefaultRole, kRoleOwner);
  // Those who may see the copy hear of it; others do not.
  auto notice = watcher->WaitFor(
      [](const Received& x) { return x.ev.Type == "t-x-m-n" && x.ev.D("mission")->Attr("name") == "Copy"; },
      10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->ev.D("mission")->Attr("authorUid"), "AL-2");

  // Without a caller UID: no owner, no token; the source's path and role
  // stay, a password is set only when given.
  r = get("/Marti/api/missions/src/copy?copyName=second&defaultRole=nothing&password=pw-2", "admin",
          {"-X", "POST"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(missionOf(r).contains("token"));
  EXPECT_FALSE(missionOf(r).contains("ownerRole"));
  Mission second = stored("second");
  EXPECT_TRUE(second.Subs.empty());
  EXPECT_EQ(second.Path, "p1");
  // "nothing" is no role. It is ignored rather than refused, and the source's READ_ONLY stays.
  EXPECT_EQ(second.DefaultRole, kRoleReadOnly);
  EXPECT_FALSE(second.PasswordHash.empty());
  EXPECT_NE(second.PasswordHash, src.PasswordHash);

  // Names clash without regard to case, so COPY meets the existing Copy.
  r = get("/Marti/api/missions/src/copy?copyName=COPY&creatorUid=AL-1", "alice", {"-X", "PUT"});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "a mission with that name already exists");
  // Refused as no usable name: absent, blank after trimming, 256 characters long, or holding a
  // line feed, carriage return or NUL. The escapes are sent as written and decoded by the server.
  for (const std::string& q :
       {std::string(""), std::string("copyName=%20"), "copyName=" + std::string(256, 'n'),
        std::string("copyName=a%0Ab"), std::string("copyName=a%0Db"), std::string("copyName=a%00b")}) {
    r = get("/Marti/api/missions/src/copy?creatorUid=AL-1&" + q, "alice", {"-X", "PUT"});
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(errorOf(r), "copyName is required") << q;
  }
  // The creation policy, and groups the caller is not in.
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) -> Status {
                    // alice may read the source, but her group A does not match ^B. A copy is held
                    // to the same policy as a creation.
                    c.missionPolicy.createGroupsRegex = "^B";
                    return Ok();
                  })
                  .second);
  r = get("/Marti/api/missions/src/copy?copyName=third&creatorUid=AL-1", "alice", {"-X", "PUT"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "you are not in a group allowed to create missions");
  // The policy is lifted again so that the next refusal can come from the group check, which also
  // answers 403.
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) -> Status {
                    c.missionPolicy.createGroupsRegex.clear();
                    return Ok();
                  })
                  .second);
  create("both", "carol", "A,B", "&creatorUid=CA-1");
  // The subscription lets alice read the mission. The copy would take both groups, A and B, and
  // she is not in B.
  subscribe("both", "AL-1", "alice");
  r = get("/Marti/api/missions/both/copy?copyName=mine&creatorUid=AL-1", "alice", {"-X", "PUT"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "you are not a member of group B");
  // The refusal comes before anything is stored.
  EXPECT_FALSE(srv_->MissionStore()->Find("mine"));
}

}  // namespace
}  // namespace kelb::server::test
