// The dashboard's file routes driven with curl: uploads as multipart and raw
// bodies, the list, metadata edits, and shares received by real TAK clients
// over TCP and TLS, with the shared file downloaded over HTTPS.
#include <set>

#include "fixture.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/http/request.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

// Adds the two ways a file reaches the server, as a multipart form and as a plain body, plus the
// means to check what an upload left behind in the log and on disk.
class DashFilesTest : public DashboardTest {
 protected:
  // curl -F assetfile=@path (with ;filename= when given) as user.
  CurlResult upload(const std::string& user, const std::string& query, const std::string& content,
                    const std::string& fileName) {
    // All uploads of a test reuse this one file; the name the server sees comes from the filename=
    // part of the form.
    const std::string f = file("upload.bin");
    std::ofstream(f, std::ios::binary | std::ios::trunc) << content;
    return curl(
        {"-u", creds(user), "-F", "assetfile=@" + f + ";filename=" + fileName, url("/api/files" + query)});
  }
  // The body is the file itself and carries no file name, so the tests pass one in the query.
  CurlResult rawUpload(const std::string& user, const std::string& query, const std::string& content) {
    return send(user, "POST", "/api/files" + query, content, "application/octet-stream");
  }
  // Both texts must stand in the same log line; two separate lines that hold one each do not
  // count.
  bool logged(const std::string& a, const std::string& b) {
    for (const auto& l : srv_->Logs().Tail())
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }
  // Every regular file under dir.
  static std::set<std::string> filesUnder(const fs::path& dir) {
    // Holds bare names without their directories. A directory that does not exist gives an empty
    // set, so snapshots can be compared even if the store has not been created yet.
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(DashFilesTest, UploadsTakeTheirMetadataFromTheQuery) {
  Start(R"(, "limits": {"maxUploadMB": 1})");
  ASSERT_TRUE(srv_->Directory().AddUser("dave", "dave-pass-1", false, {}));
  const std::string self = srv_->UID();

  auto r = upload("alice", "", "kmz bytes", "map.kmz");
  // With no query the record is filled from defaults: the form's file name, the uploader's own
  // group, the tool "public" and no expiration.
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value rec = parse(r);
  EXPECT_EQ(rec.at("name"), "map.kmz");
  EXPECT_EQ(rec.at("creatorUid"), bj::value(self));
  EXPECT_EQ(rec.at("submitter"), "alice");
  EXPECT_EQ(rec.at("tool"), "public");
  EXPECT_EQ(rec.at("groups"), (bj::array{"A"}));
  EXPECT_EQ(rec.at("keywords"), bj::array());
  EXPECT_EQ(rec.at("expiration"), -1);
  EXPECT_EQ(rec.at("size"), 9);
  // The record has an identifier of its own, apart from the content hash. Later routes accept
  // either of them.
  EXPECT_NE(rec.at("uid"), rec.at("hash"));
  // A flag that is off is left out of the record instead of being written as false.
  EXPECT_FALSE(rec.as_object().contains("enrollment"));
  EXPECT_TRUE(until([&] { return logged("file uploaded from dashboard", "by=alice"); }));
  EXPECT_TRUE(logged("file uploaded from dashboard", "name=map.kmz"));

  // A raw body, every parameter given; the flags read in any case.
  r = rawUpload("alice", "?name=notes.txt&groups=A&keywords=x,%20y,&tool=intel&enrollment=YES&connection=1",
                "raw notes");
  ASSERT_EQ(r.status, 200) << r.body;
  rec = parse(r);
  EXPECT_EQ(rec.at("name"), "notes.txt");
  // The query decodes to "x, y,": the blank before y is trimmed and the empty entry after the last
  // comma is dropped.
  EXPECT_EQ(rec.at("keywords"), (bj::array{"x", "y"}));
  EXPECT_EQ(rec.at("tool"), "intel");
  EXPECT_EQ(rec.at("enrollment"), true);
  EXPECT_EQ(rec.at("connection"), true);
  // "no" reads as off and "True" as on, so the values are interpreted and mere presence does not
  // set a flag.
  r = rawUpload("alice", "?name=b.txt&enrollment=no&connection=True", "x");
  EXPECT_FALSE(parse(r).as_object().contains("enrollment"));
  EXPECT_EQ(parse(r).at("connection"), true);

  // A user of no group uploads into the anonymous group.
  r = upload("dave", "", "d", "d.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("groups"), (bj::array{bj::string(srv_->Directory().AnonGroup())}));

  // Data packages, the name in capitals; the keyword is not doubled.
  r = upload("alice", "?keywords=missionpackage,k", "PK zip", "PACK.ZIP");
  ASSERT_EQ(r.status, 200) << r.body;
  rec = parse(r);
  EXPECT_EQ(rec.at("package"), true);
  // The server marks a package with this keyword itself. alice has already given it, so the list
  // keeps her order and gains no second copy.
  EXPECT_EQ(rec.at("keywords"), (bj::array{"missionpackage", "k"}));
  EXPECT_EQ(rec.at("mimeType"), "application/x-zip-compressed");
  auto stored = srv_->Res()->Get(std::string(rec.at("uid").as_string()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Package);
  r = rawUpload("alice", "?name=b.Zip", "PK");
  // The ending is matched in any case, and a raw body is treated as a package just like a form
  // upload.
  EXPECT_EQ(parse(r).at("keywords"), (bj::array{"missionpackage"}));
  // A type the sender named stays.
  const std::string f = file("t.zip");
  std::ofstream(f) << "PK";
  // Without filename= curl sends the name of the local file, which is why t.zip turns up in the
  // list below.
  r = curl({"-u", creds("alice"), "-F", "assetfile=@" + f + ";type=application/zip", url("/api/files")});
  EXPECT_EQ(parse(r).at("mimeType"), "application/zip");

  // Groups: only the caller's own, any stored one for an administrator.
  r = upload("alice", "?groups=A,B", "g", "g.txt");
  // One foreign group refuses the whole upload; it is not stored for group A alone. The lists
  // below confirm that no g.txt of alice's exists.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "you are not in group \"B\"");
  r = upload("admin", "?groups=Nope", "g", "g.txt");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "no such group \"Nope\"");
  r = upload("admin", "?groups=B", "g", "g.txt");
  EXPECT_EQ(parse(r).at("groups"), (bj::array{"B"}));

  // The list: what the caller may see, newest first.
  bj::value all = parse(get("alice", "/api/files"));
  ASSERT_TRUE(all.is_array());
  std::vector<std::string> names;
  for (const auto& x : all.as_array()) names.emplace_back(x.at("name").as_string());
  // alice's six uploads, newest first. dave's d.txt is missing because it went into the anonymous
  // group.
  EXPECT_EQ(names, (std::vector<std::string>{"t.zip", "b.Zip", "PACK.ZIP", "b.txt", "notes.txt", "map.kmz"}));
  names.clear();
  // The parsed value needs a name here: a loop over as_array() of a temporary would read freed
  // memory.
  const bj::value carols = parse(get("carol", "/api/files"));
  for (const auto& x : carols.as_array()) names.emplace_back(x.at("name").as_string());
  EXPECT_EQ(names, std::vector<std::string>{"g.txt"});
  // Six files from alice, one from dave and one from admin make 8, so the two refused uploads left
  // no record.
  EXPECT_EQ(parse(get("admin", "/api/files")).as_array().size(), 8u);
  // Each entry is the stored record as it stands.
  auto newest = srv_->Res()->Get(std::string(all.as_array().front().at("uid").as_string()));
  ASSERT_TRUE(newest);
  EXPECT_EQ(all.as_array().front(), json::ToValue(*newest).value());
}

TEST_F(DashFilesTest, BadUploadsKeepNothing) {
  Start(R"(, "limits": {"maxUploadMB": 1})");
  const fs::path blobs = fs::path(root_) / "files";
  // Snapshots of the store and of the temporary directory are taken first, so the comparison after
  // the refusals also finds leftovers of half-finished uploads.
  auto before = filesUnder(blobs);
  auto spool = filesUnder(fs::path(root_) / "tmp");

  // Over the limit, below the route's cap and past it.
  for (size_t size : {(size_t{1} << 20) + 10, (size_t{3} << 20)}) {
    // The limit of 1 MB is 1048576 bytes. The first size is 10 bytes over it and the second is
    // three times as large, and both must get the same answer in either form of upload.
    auto r = rawUpload("alice", "?name=big.bin", std::string(size, 'b'));
    EXPECT_EQ(r.status, 413) << size;
    r = upload("alice", "", std::string(size, 'm'), "big.bin");
    EXPECT_EQ(r.status, 413) << size;
  }
  // No file part, no body, a part that never ends.
  auto r = curl({"-u", creds("alice"), "-F", "note=hello", url("/api/files")});
  EXPECT_EQ(r.status, 400);
  // The form is valid but its only field is plain text. An empty raw body below counts as the same
  // mistake.
  EXPECT_EQ(errorOf(r), "no file found in the upload");
  r = rawUpload("alice", "", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "no file found in the upload");
  // The closing boundary --XyZ-- is missing. What did arrive looks like a complete file, but the
  // upload must be refused, since its end cannot be known.
  r = send("alice", "POST", "/api/files",
           "--XyZ\r\nContent-Disposition: form-data; name=\"assetfile\"; filename=\"a.txt\"\r\n\r\nno end",
           "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(filesUnder(blobs), before);
  EXPECT_EQ(filesUnder(fs::path(root_) / "tmp"), spool);
  EXPECT_EQ(parse(get("admin", "/api/files")).as_array().size(), 0u);

  // Names that would reach out of the store come out as plain names.
  for (const std::string& name : std::vector<std::string>{"../../x", "con:", std::string(300, 'n')}) {
    // The name has to be escaped, so that its slashes and colon reach the server as part of the
    // value.
    r = rawUpload("alice", "?name=" + escapeQuery(name), "n");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string stored(parse(r).at("name").as_string());
    // The expected name comes from the server's own function, so the two checks after it state the
    // rule independently: no separators or colons, and at most 200 characters even when 300 were
    // sent.
    EXPECT_EQ(stored, safeFileName(name));
    EXPECT_EQ(stored.find_first_of("/\\:"), std::string::npos);
    EXPECT_LE(stored.size(), 200u);
  }
  EXPECT_FALSE(fs::exists(fs::path(root_) / "x"));
}

TEST_F(DashFilesTest, EditsBelongToTheSubmitter) {
  Start();
  auto r = upload("alice", "?keywords=old&tool=t", "edit me", "e.txt");
  ASSERT_EQ(r.status, 200);
  const bj::value rec = parse(r);
  // Both identifiers are kept because the edit route is tried with each of them.
  const std::string uid(rec.at("uid").as_string()), hash(rec.at("hash").as_string());
  const std::string path = "/api/files/" + uid;

  // Another user of the group, and a file that is not there.
  for (const auto& [user, p] : std::vector<std::pair<std::string, std::string>>{
           {"bob", path}, {"carol", path}, {"alice", "/api/files/nothing"}}) {
    // bob can see this file through group A, yet he gets the same 404 as for one that does not
    // exist.
    r = send(user, "PUT", p, R"({"name": "x"})");
    EXPECT_EQ(r.status, 404) << user;
    EXPECT_EQ(errorOf(r), "file not found");
  }

  // Blank names keep the old one; absent and null members change nothing.
  r = send("alice", "PUT", path, R"({"name": "   ", "tool": null, "keywords": null})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A name of blanks is ignored and does not become an empty name.
  EXPECT_EQ(parse(r).at("name"), "e.txt");
  EXPECT_EQ(parse(r).at("tool"), "t");
  EXPECT_EQ(parse(r).at("keywords"), bj::array{"old"});

  r = send("alice", "PUT", path,
           R"({"name": "a/b:c", "tool": "", "keywords": ["k1", "k2"], "groups": ["A"], "enrollment": true,
               "connection": true, "expiration": 4102444800})");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value now = parse(r);
  // Each forbidden character becomes one underscore, so a/b:c turns into a_b_c.
  EXPECT_EQ(now.at("name"), "a_b_c");
  // An empty string clears the tool, while the null sent earlier left it alone.
  EXPECT_EQ(now.at("tool"), "");
  // The new list replaces the old keywords and is not merged with them: "old" is gone.
  EXPECT_EQ(now.at("keywords"), (bj::array{"k1", "k2"}));
  EXPECT_EQ(now.at("enrollment"), true);
  EXPECT_EQ(now.at("connection"), true);
  EXPECT_EQ(now.at("expiration"), 4102444800);
  // Edits touch the metadata only, so the content hash must not move.
  EXPECT_EQ(now.at("hash"), bj::value(hash));
  auto stored = srv_->Res()->Get(uid);
  ASSERT_TRUE(stored);
  // Comparing with the store shows that the reply is what was kept and not an echo of the request.
  EXPECT_EQ(json::ToValue(*stored).value(), now);

  // By content hash; 0 means never.
  r = send("alice", "PUT", "/api/files/" + hash, R"({"expiration": 0, "enrollment": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The 0 from the request is stored as -1, the same value that an upload without an expiration
  // gets.
  EXPECT_EQ(parse(r).at("expiration"), -1);
  EXPECT_FALSE(parse(r).as_object().contains("enrollment"));

  // Wrong types and groups the caller is not in.
  for (const char* body : {R"({"name": 5})", R"({"groups": "A"})", R"({"expiration": "soon"})", "{"}) {
    // Three members of the wrong type and one body that is not complete JSON.
    r = send("alice", "PUT", path, body);
    EXPECT_EQ(r.status, 400) << body;
  }
  r = send("alice", "PUT", path, R"({"groups": ["B"]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "you are not in group \"B\"");

  // An administrator edits anyone's file, also into another group.
  r = send("admin", "PUT", path, R"({"groups": ["B"], "name": "by admin"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("groups"), bj::array{"B"});
  // An administrator's edit does not take the file over; alice remains its submitter.
  EXPECT_EQ(parse(r).at("submitter"), "alice");
}

TEST_F(DashFilesTest, SharesReachTheFilesGroupsOrTheNamedReceivers) {
  Start();
  auto bob = device("bob", "BOB-1", "Bravo");
  auto carol = device("carol", "CAROL-1", "Charlie");
  // The name has two dots on purpose: the share's name attribute must lose only the last ending
  // and read map.tiles.
  auto r = upload("alice", "", std::string(1234, 'z'), "map.tiles.kmz");
  ASSERT_EQ(r.status, 200);
  const bj::value rec = parse(r);
  const std::string uid(rec.at("uid").as_string());
  const std::string share = "/api/files/" + uid + "/share";
  // Despite its name, the hash parameter of the link carries the record's uid.
  const std::string want = fmt::format("http://127.0.0.1:{}/Marti/sync/content?hash={}", http_, uid);

  // No body: the file's group through the configured address.
  r = curl({"-u", creds("alice"), "-X", "POST", url(share)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r), (bj::value{{"ok", true}, {"url", want}}));
  auto got = bob->WaitType("b-f-t-r");
  ASSERT_TRUE(got);
  const cot::Event& ev = got->ev;
  EXPECT_EQ(ev.How, "h-e");
  // Position 0,0 with 9999999 in the other members is how CoT says that no location is known.
  EXPECT_EQ(ev.Point, (cot::Point{0, 0, 9999999, 9999999, 9999999}));
  const auto stale = std::chrono::duration_cast<std::chrono::seconds>(ev.Stale - ev.Time).count();
  // The share goes stale ten minutes after its time.
  EXPECT_EQ(stale, 600);
  const xmltree::Node* fsh = ev.D("fileshare");
  ASSERT_TRUE(fsh);
  std::vector<std::pair<std::string, std::string>> attrs;
  for (const auto& a : fsh->Attrs) attrs.emplace_back(a.Name, a.Value);
  // The list is compared in order, so a change in the sequence of the attributes fails too. The
  // callsign is the server's name with its markup characters intact after parsing.
  EXPECT_EQ(attrs, (std::vector<std::pair<std::string, std::string>>{
                       {"filename", "map.tiles.kmz"},
                       {"senderUrl", want},
                       {"sizeInBytes", "1234"},
                       {"sha256", std::string(rec.at("hash").as_string())},
                       {"senderUid", srv_->UID()},
                       {"senderCallsign", "Test <&> Server"},
                       {"name", "map.tiles"}}));
  const xmltree::Node* ack = ev.D("ackrequest");
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->Attr("uid").empty());
  // The acknowledgement has an identifier of its own, so it cannot be confused with the event.
  EXPECT_NE(ack->Attr("uid"), ev.UID);
  EXPECT_EQ(ack->Attr("ackrequested"), "true");
  EXPECT_EQ(ack->Attr("tag"), "map.tiles.kmz");
  // With no receivers named there is no marti element; the groups of the file decide who gets the
  // event.
  EXPECT_FALSE(ev.D("marti"));
  // Shares are passed on but not kept in the event cache.
  EXPECT_FALSE(cached(ev.UID));
  // That nothing came can only be judged after a later event has arrived, and the fence provides
  // it.
  fence(*carol, "FENCE-1");
  EXPECT_FALSE(gotType(*carol, "b-f-t-r"));

  // Named receivers: a connected UID, a callsign, and an empty entry.
  r = send("alice", "POST", share, R"({"to": ["BOB-1", "Somebody", ""]})");
  ASSERT_EQ(r.status, 200) << r.body;
  got = bob->WaitType("b-f-t-r");
  ASSERT_TRUE(got);
  const xmltree::Node& detail = got->ev.Detail();
  ASSERT_FALSE(detail.Children.empty());
  const xmltree::Node& marti = detail.Children.back();
  EXPECT_EQ(marti.Name, "marti");
  // Three entries were sent and two destinations come out, because the empty one is skipped.
  ASSERT_EQ(marti.Children.size(), 2u);
  // BOB-1 is connected under that UID and is addressed by uid. "Somebody" matches no connected UID
  // and is passed on as a callsign. Each destination carries just one of the two attributes.
  EXPECT_EQ(marti.Children[0].Attr("uid"), "BOB-1");
  EXPECT_EQ(marti.Children[1].Attr("callsign"), "Somebody");
  EXPECT_EQ(marti.Children[0].Attrs.size(), 1u);
  EXPECT_EQ(marti.Children[1].Attrs.size(), 1u);

  // A file of no group reaches everyone.
  ASSERT_EQ(send("alice", "PUT", "/api/files/" + uid, R"({"groups": []})").status, 200);
  ASSERT_EQ(send("alice", "POST", share, "").status, 200);
  EXPECT_TRUE(carol->WaitType("b-f-t-r"));

  // Hosts: the request's own name or one of the server's; any valid one
  // for an administrator, an IPv6 literal in brackets.
  r = curl({"-u", creds("alice"), "-X", "POST", "-H", fmt::format("Host: localhost:{}", http_), "-H",
            "Content-Type: application/json", "--data", R"({"host": "LocalHost"})", url(share)});
  ASSERT_EQ(r.status, 200) << r.body;
  // The host matches the request's Host header regardless of case, and the URL keeps the spelling
  // that the caller sent.
  EXPECT_EQ(parse(r).at("url"),
            bj::value(fmt::format("http://LocalHost:{}/Marti/sync/content?hash={}", http_, uid)));
  // The same host is refused for alice and accepted for admin further down, so the answer depends
  // on the caller's rights and not on the name.
  r = send("alice", "POST", share, R"({"host": "elsewhere.example"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "unknown host");
  r = send("admin", "POST", share, R"({"host": "::1"})");
  EXPECT_EQ(parse(r).at("url"),
            bj::value(fmt::format("http://[::1]:{}/Marti/sync/content?hash={}", http_, uid)));
  r = send("admin", "POST", share, R"({"host": "elsewhere.example"})");
  EXPECT_EQ(r.status, 200);

  // Refusals publish nothing.
  fence(*bob, "FENCE-2");
  // bob has already received shares in this test, so the later search starts from this position.
  const size_t mark = bob->got.size();
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"host": "a b"})", "host must be a host name or an IP address"},
           {R"({"host": "x/y"})", "host must be a host name or an IP address"},
           {R"({"to": "BOB-1"})", ""},
           {R"({"to": [1]})", ""},
           {"{broken", ""},
       }) {
    r = send("admin", "POST", share, body);
    EXPECT_EQ(r.status, 400) << body;
    // An empty expectation means that the status alone is fixed and the wording of the message is
    // left open.
    if (!want.empty()) {
      EXPECT_EQ(errorOf(r), want);
    }
  }
  std::string many = "{\"to\": [";
  // Builds "0" to "1000", which is 1001 entries and one more than allowed.
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  r = send("admin", "POST", share, many + "]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "at most 1000 receivers");
  r = send("carol", "POST", "/api/files/nothing/share", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "file not found");
  // A second fence, so that a share sent in spite of a refusal would have arrived before the
  // check.
  fence(*bob, "FENCE-3");
  EXPECT_FALSE(gotType(*bob, "b-f-t-r", mark));

  // A file of group A stays hidden from carol.
  ASSERT_EQ(send("alice", "PUT", "/api/files/" + uid, R"({"groups": ["A"]})").status, 200);
  // A file carol may not see answers like one that does not exist.
  r = send("carol", "POST", share, "");
  EXPECT_EQ(r.status, 404);

  // Both HTTP ports off: no URL a client could follow.
  auto [cfg, st] = srv_->UpdateConfig([](kelb::server::Config& c) -> Status {
    // Port 0 means switched off. The change takes effect in the configuration at once, which is
    // what the share URL is built from.
    c.ports.http = 0;
    c.ports.https = 0;
    return Ok();
  });
  ASSERT_TRUE(st);
  // The listener stays until a restart.
  r = send("alice", "POST", share, "");
  // The request itself is valid, so the answer is a conflict with the server's state and not a
  // 400.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "the HTTP and HTTPS ports are off; files cannot be shared");
}

// HTTPS is preferred while it has a port, HTTP is the fallback, and with both off the result is an
// empty string, which callers have to treat as no URL.
TEST(SyncContentURL, FollowsThePortsInForce) {
  Ports p;
  p.https = 8443;
  p.http = 8080;
  // The identifier is escaped for a query, so the blank in "a b" becomes a plus sign.
  EXPECT_EQ(syncContentURL(p, "tak.example", "a b"), "https://tak.example:8443/Marti/sync/content?hash=a+b");
  p.https = 0;
  EXPECT_EQ(syncContentURL(p, "fd00::1", "u"), "http://[fd00::1]:8080/Marti/sync/content?hash=u");
  p.http = 0;
  EXPECT_EQ(syncContentURL(p, "tak.example", "u"), "");
}

// Over TLS: the share names the HTTPS port and a client with a certificate
// of the server's CA downloads exactly the shared bytes.
TEST_F(DashFilesTest, SharedFilesDownloadOverTLS) {
  // The ports have to be chosen before Start, which brings the server up with them.
  tls_ = kelb::testing::FreePort();
  https_ = kelb::testing::FreePort();
  Start();
  auto p12 = srv_->PKI()->NewClientP12("bob", 30);
  ASSERT_TRUE(p12);
  // The bundle is locked with the password from the server's configuration, so the same one has to
  // open it.
  auto cred = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(cred);
  // curl reads the CA, the certificate and the key from PEM files, hence the unpacking of the
  // bundle.
  const std::string ca = file("ca.pem"), cert = file("bob.pem"), key = file("bob.key");
  std::ofstream(ca) << srv_->PKI()->CA().CertPEM;
  std::ofstream(cert) << cred->Cert.PEM();
  std::ofstream(key) << *pki::KeyPEM(cred->Key);
  TakClient bob;
  ASSERT_TRUE(bob.Connect(tls_, true, &cred->Cert, &cred->Key));
  ASSERT_TRUE(bob.WaitType("t-x-takp-v"));
  // The share must not go out before the hub knows this connection as bob; without the identity
  // from his certificate it could miss him.
  ASSERT_TRUE(until([&] {
    for (const ClientPtr& c : srv_->Hub().Clients())
      if (c->Identity() && c->Identity()->Name == "bob") return true;
    return false;
  }));

  std::string content;
  // Yields the values 0 to 250 in a scrambled order, starting 0, 138, 25. Zero bytes and line
  // breaks are among them, so a transfer that treats the content as text would change it.
  for (int i = 0; i < 50000; ++i) content += static_cast<char>(i * 7919 % 251);
  auto r = upload("alice", "", content, "tiles.bin");
  ASSERT_EQ(r.status, 200);
  const std::string uid(parse(r).at("uid").as_string());
  r = send("alice", "POST", "/api/files/" + uid + "/share", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string want = fmt::format("https://127.0.0.1:{}/Marti/sync/content?hash={}", https_, uid);
  EXPECT_EQ(parse(r).at("url"), bj::value(want));
  auto got = bob.WaitType("b-f-t-r");
  ASSERT_TRUE(got);
  const xmltree::Node* fsh = got->ev.D("fileshare");
  ASSERT_TRUE(fsh);
  EXPECT_EQ(fsh->Attr("senderUrl"), want);

  const std::string out = file("downloaded.bin");
  // The URL is taken from the received event, just as a client would do. With -f curl exits with
  // an error on an HTTP failure instead of saving the error page as the file.
  auto dl = sh(fmt::format("curl -sS -f --cacert {} --cert {} --key {} -o {} '{}'", ca, cert, key, out,
                           std::string(fsh->Attr("senderUrl"))));
  ASSERT_EQ(dl.status, 0) << dl.out;
  auto sum = sh("sha256sum " + out);
  ASSERT_EQ(sum.status, 0);
  // sha256sum prints the 64 hex digits before the file name. Matching them with the event's hash
  // proves the download byte for byte.
  EXPECT_EQ(sum.out.substr(0, 64), fsh->Attr("sha256"));
}

}  // namespace
}  // namespace kelb::server::test
