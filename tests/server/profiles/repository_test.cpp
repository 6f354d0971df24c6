// The ATAK update server under /api/packages, fetched with curl without
// credentials as a device would, read back with unzip, Python's csv and
// zipfile modules and sha256sum.
#include <boost/json.hpp>

#include "fixture.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;
using kelb::server::testing::kPython;

// The rows of a CSV text as Python's csv module reads them.
bj::value csvRows(const std::string& path) {
  // The path goes in as an argument, so only the shell quoting has to hold. Opening with
  // newline="" hands line breaks inside quoted fields to the csv module untouched, and JSON brings
  // the rows back through stdout without a second CSV reader in C++.
  auto r = runCommand(std::string(kPython) +
                      " -c 'import csv,sys,json; print(json.dumps(list(csv.reader(open(sys.argv[1], "
                      "newline=\"\")))))' " +
                      shellQuote(path));
  EXPECT_EQ(r.rc, 0);
  // Output that is not JSON gives a null value instead of an exception, so the caller's comparison
  // fails and prints it.
  boost::system::error_code ec;
  auto v = bj::parse(r.out, ec);
  return ec ? bj::value() : v;
}

// name|compress_type|size per entry, as Python's zipfile reads them.
std::string zipEntries(const std::string& path) {
  // testzip() reads every entry and checks its CRC. A damaged entry trips the assert, Python exits
  // with an error, and the rc check below reports it.
  auto r = runCommand(std::string(kPython) +
                      " -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                      "print(\" \".join(\"%s|%d|%d\" % (i.filename, i.compress_type, i.file_size) for i in "
                      "z.infolist()))' " +
                      shellQuote(path));
  EXPECT_EQ(r.rc, 0) << r.out;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// gtest makes a new fixture object for each test, so root_ starts empty and every Start() here
// works in its own directory with its own server.
class PackageRepo : public RepoServer {};

// With no packages the index is an empty 200 and the archive still holds that empty index, while
// repositories.inf is a 404. A client can therefore always fetch the index, but must accept that
// there is no version list.
TEST_F(PackageRepo, AnEmptyRepository) {
  Start();
  auto inf = get("/api/packages/product.inf");
  EXPECT_EQ(inf.status, 200);
  EXPECT_EQ(inf.body, "");
  // No charset here, unlike repositories.inf, which is sent with one.
  EXPECT_EQ(inf.headers["content-type"], "text/plain");
  const std::string z = download("/api/packages/product.infz", "empty.infz");
  auto l = runCommand("unzip -l " + shellQuote(z));
  EXPECT_EQ(l.rc, 0) << l.out;
  EXPECT_NE(l.out.find(" product.inf\n"), std::string::npos) << l.out;
  // Method 8 is deflate: even an index of zero bytes is written as a deflated entry.
  EXPECT_EQ(zipEntries(z), "product.inf|8|0");
  auto repos = get("/api/packages/repositories.inf");
  EXPECT_EQ(repos.status, 404);
  EXPECT_EQ(repos.body, "");
  auto list = get("/api/packages");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");
  EXPECT_EQ(list.headers["cache-control"], "no-store");
}

TEST_F(PackageRepo, IndexArchiveAndVersions) {
  Start();
  const std::string alphaIcon = "\x89PNG alpha icon", bravoIcon = "\x89PNG bravo icon";
  // Platform, Type and Revision are left unset. The index is expected to show Android, plugin and
  // 1 for them, as the rows below spell out.
  Plugin a;
  a.Package = "com.example.alpha";
  a.Name = "Alpha";
  a.Version = "1.0";
  a.File = "alpha.apk";
  a.Hash = blob("alpha apk");
  a.Size = 9;
  a.Icon = "alpha.png";
  a.IconHash = blob(alphaIcon);
  // The comma, the quotes and the line break each force CSV quoting, and all three must come back
  // unchanged through Python's reader.
  a.Description = "has, comma \"quote\"\nand a line";
  a.OSRequired = "21";
  a.TAKPrereq = "com.atakmap.app@4.10.0";
  a.ATAKVersion = "4.10.0";
  put(a);
  Plugin b;
  b.Platform = "Android";
  b.Type = "app";
  b.Package = "com.example.bravo";
  b.Name = "Bravo";
  b.Revision = "7";
  b.File = "bravo.apk";
  b.Hash = blob("bravo apk");
  // More than 32 bits can hold, and not the real length of the nine stored bytes: the index must
  // print the number as given, neither cut nor measured.
  b.Size = 1234567890123;
  // The index repeats this name as it is, but the archive must not use it as an entry name, since
  // unpacking would then write outside the target directory. There it becomes _bravo.png.
  b.Icon = "../bravo.png";
  b.IconHash = blob(bravoIcon);
  b.Description = " begins with a blank";
  put(b);
  Plugin c;
  c.Name = "Charlie";
  c.File = "charlie.apk";
  c.Icon = "charlie.png";  // its icon content is not in the file store
  // A hash with no blob behind it. The row still names charlie.png, while the archive has to leave
  // the icon out and not fail.
  c.IconHash = std::string(64, 'c');
  c.ATAKVersion = "5.0.0";
  put(c);
  Plugin d;
  d.Name = "Delta";
  d.File = "delta.apk";
  d.ATAKVersion = "4.10.0";
  put(d);

  auto inf = get("/api/packages/product.inf");
  ASSERT_EQ(inf.status, 200);
  EXPECT_EQ(inf.body.find('\r'), std::string::npos);
  EXPECT_EQ(inf.body.back(), '\n');
  // The body goes to disk so that Python can read it, and the parsed rows are turned back into
  // JSON, which lets the whole table be compared as one string.
  const std::string rows = bj::serialize(csvRows(file("product.inf", inf.body)));
  // Inside the raw strings the backslashes belong to JSON, so \n here stands for the real line
  // break in the description.
  const std::string alphaRow =
      R"(["Android","plugin","com.example.alpha","Alpha","1.0","1","alpha.apk","alpha.png",)"
      R"("has, comma \"quote\"\nand a line",")" +
      a.Hash + R"(","21","com.atakmap.app@4.10.0","9"])";
  const std::string bravoRow =
      R"(["Android","app","com.example.bravo","Bravo","","7","bravo.apk","../bravo.png",)"
      R"(" begins with a blank",")" +
      b.Hash + R"(","","","1234567890123"])";
  const std::string charlieRow =
      R"(["Android","plugin","","Charlie","","1","charlie.apk","charlie.png","","","","","0"])";
  const std::string deltaRow = R"(["Android","plugin","","Delta","","1","delta.apk","","","","","","0"])";
  EXPECT_EQ(rows, "[" + alphaRow + "," + bravoRow + "," + charlieRow + "," + deltaRow + "]");
  // Thirteen columns on each line, as a line-based reader sees them.
  EXPECT_EQ(std::count(inf.body.begin(), inf.body.end(), '\n'), 5) << "four rows, one line break inside";

  // A version's index holds the packages marked for that version and the unmarked ones: Alpha and
  // Delta carry 4.10.0, Bravo carries nothing, and Charlie with 5.0.0 is left out.
  auto v410 = get("/api/packages/4.10.0/product.inf");
  EXPECT_EQ(bj::serialize(csvRows(file("v410", v410.body))),
            "[" + alphaRow + "," + bravoRow + "," + deltaRow + "]");
  // Nothing is marked 4.9.0, so the unmarked Bravo alone remains.
  auto v490 = get("/api/packages/4.9.0/product.inf");
  EXPECT_EQ(bj::serialize(csvRows(file("v490", v490.body))), "[" + bravoRow + "]");
  EXPECT_EQ(get("/api/packages/6.0.0/product.inf").body, v490.body) << "every unknown version alike";

  const std::string z = download("/api/packages/product.infz", "all.infz");
  // The index comes first, then the icons in the order of the rows. Four packages give only two
  // icons, as Charlie's has no content and Delta names none.
  EXPECT_EQ(zipEntries(z), fmt::format("product.inf|8|{} alpha.png|8|{} _bravo.png|8|{}", inf.body.size(),
                                       alphaIcon.size(), bravoIcon.size()));
  EXPECT_EQ(runCommand("unzip -p " + shellQuote(z) + " product.inf").out, inf.body);
  EXPECT_EQ(runCommand("unzip -p " + shellQuote(z) + " _bravo.png").out, bravoIcon) << "a safe name";
  const std::string z410 = download("/api/packages/4.10.0/product.infz", "v410.infz");
  // Twelve characters cover the name and its separator; the content is compared on its own below.
  EXPECT_EQ(zipEntries(z410).substr(0, 12), "product.inf|");
  EXPECT_EQ(runCommand("unzip -p " + shellQuote(z410) + " product.inf").out, v410.body);

  // curl -I sends HEAD. The length must be that of the archive a GET delivers, although no body
  // follows.
  auto head = get("/api/packages/product.infz", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "application/zip");
  EXPECT_EQ(head.headers["content-length"], std::to_string(fs::file_size(z)));
  EXPECT_EQ(head.body, "");
  auto vhead = get("/api/packages/4.10.0/product.infz", {"-I"});
  EXPECT_EQ(vhead.headers["content-length"], std::to_string(fs::file_size(z410)));

  auto repos = get("/api/packages/repositories.inf");
  EXPECT_EQ(repos.status, 200);
  // Each version is listed once, though both Alpha and Delta carry 4.10.0, and Bravo's empty
  // version adds no line.
  EXPECT_EQ(repos.body, "4.10.0\n5.0.0\n");
  EXPECT_EQ(repos.headers["content-type"], "text/plain; charset=utf-8");

  auto list = get("/api/packages");
  auto arr = bj::parse(list.body).as_array();
  ASSERT_EQ(arr.size(), 4u);
  EXPECT_EQ(std::string(arr[0].at("name").as_string()), "Alpha");
  EXPECT_EQ(std::string(arr[0].at("iconHash").as_string()), a.IconHash);
  EXPECT_FALSE(arr[3].as_object().contains("icon")) << "left out when empty";

  // The archive is kept while nothing changes: an icon gone from the disk
  // is still in it; a change of the packages builds it anew.
  fs::remove(srv_->Res()->Blobs().Path(a.IconHash));
  // An archive built now could not contain alpha.png, so equal digests show that the earlier bytes
  // were served again.
  EXPECT_EQ(sha256(download("/api/packages/product.infz", "again.infz")), sha256(z));
  // put() took d by value, so the ID made by the store never reached it. Without this line the
  // next put would carry no ID and would not refer to the stored Delta, which is last by name and
  // so at index 3.
  d.ID = repo().Plugins()[3].ID;
  d.Description = "changed";
  put(d);
  // Now alpha.png is gone, because the new build finds no blob for it. The size of the index is
  // read afresh since Delta's description made it longer.
  EXPECT_EQ(zipEntries(download("/api/packages/product.infz", "changed.infz")),
            fmt::format("product.inf|8|{} _bravo.png|8|{}", get("/api/packages/product.inf").body.size(),
                        bravoIcon.size()));
}

TEST_F(PackageRepo, APKsAndIcons) {
  Start();
  std::string apk;
  // 5000 numbers of eight digits make 40000 bytes in which no two groups are alike, so a body
  // taken from a wrong offset cannot pass for the right one.
  for (int i = 0; i < 5000; ++i) apk += fmt::format("{:08d}", i);
  Plugin p;
  p.Name = "App";
  p.File = "app.apk";
  p.Hash = blob(apk);
  p.Size = static_cast<int64_t>(apk.size());
  p.Icon = "app.png";
  p.IconHash = blob("\x89PNG\r\n icon");
  p.ATAKVersion = "4.10.0";
  put(p);

  auto whole = get("/api/packages/app.apk");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-type"], "application/vnd.android.package-archive");
  EXPECT_EQ(whole.body, apk);
  const std::string lm = whole.headers["last-modified"];
  EXPECT_FALSE(lm.empty());
  // Both ends of a byte range count, so 0-99 is 100 bytes.
  auto range = get("/api/packages/app.apk", {"-r", "0-99"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, apk.substr(0, 100));
  // The server's own date sent back means nothing is newer, hence 304. The 2001 date below lies
  // before the blob was written, so that precondition fails with 412.
  EXPECT_EQ(get("/api/packages/app.apk", {"-H", "If-Modified-Since: " + lm}).status, 304);
  EXPECT_EQ(get("/api/packages/app.apk", {"-H", "If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}).status,
            412);
  // The start lies far beyond the 40000 bytes, so there is nothing to send.
  EXPECT_EQ(get("/api/packages/app.apk", {"-r", "99999999-"}).status, 416);
  auto icon = get("/api/packages/app.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.headers["content-type"], "image/png");
  auto other = get("/api/packages/4.9.0/app.apk");
  EXPECT_EQ(other.status, 200) << "served whatever version it is marked for";
  EXPECT_EQ(other.body, apk);

  // Ranges that do not parse, too many, or past 64 bits: the whole file or
  // 416, never a crash.
  std::string many = "bytes=";
  // Gives bytes=0-5,10-15 and so on up to 390-395: forty valid ranges that do not touch, so only
  // their number is unusual.
  for (int i = 0; i < 40; ++i) many += fmt::format("{}{}-{}", i ? "," : "", i * 10, i * 10 + 5);
  // 5-1 ends before it starts, 18446744073709551616 is 2^64 and so one more than an unsigned
  // 64-bit number can hold, and lines is not the byte unit.
  for (const std::string& r : {std::string("bytes=abc"), std::string("bytes=5-1"), many,
                               std::string("bytes=0-99999999999999999999999"),
                               std::string("bytes=18446744073709551616-"), std::string("lines=1-2")}) {
    // The header is written by hand because curl's -r puts bytes= in front itself, which would
    // hide the wrong unit.
    auto got = get("/api/packages/app.apk", {"-H", "Range: " + r});
    EXPECT_TRUE(got.status == 200 || got.status == 206 || got.status == 416) << r << " " << got.status;
    if (got.status == 200) {
      EXPECT_EQ(got.body, apk) << r;
    }
  }

  // Names of no package, and names that try to leave the store.
  const std::string big(10 * 1024, 'a');
  // The encoded slashes and backslash arrive as part of one segment and must match no package.
  // APP.APK shows that the match heeds case, as app.apk does exist.
  for (const std::string& name :
       {std::string("nothing.apk"), std::string("..%2F..%2Fconfig.json"), std::string("%2Fetc%2Fpasswd"),
        std::string("..%5Cconfig.json"), std::string("APP.APK"), big}) {
    auto got = get("/api/packages/" + name);
    EXPECT_EQ(got.status, 404) << name.substr(0, 40);
    if (got.status == 404 && name.size() < 100) {
      EXPECT_EQ(got.body, "404 page not found") << name;
    }
  }
  EXPECT_EQ(get("/api/packages/4.10.0/..%2F..%2Fconfig.json").status, 404);
  // Dot segments never reach the routes: the frame answers them with the
  // cleaned path.
  for (const std::string& name : {std::string(".."), std::string("%2e%2e"), std::string("./../app.apk")}) {
    // Without --path-as-is curl would resolve the dot segments itself and the server would never
    // see them.
    auto got = get("/api/packages/" + name, {"--path-as-is"});
    EXPECT_TRUE(got.status == 404 || got.status == 301) << name << " " << got.status;
    // The first 16 bytes of the package are 0000000000000001, so finding them would mean that its
    // content was sent after all.
    EXPECT_EQ(got.body.find(apk.substr(0, 16)), std::string::npos) << name;
  }
}

TEST_F(PackageRepo, AVersionSegmentPrefersItsOwnBuild) {
  Start();
  // Makes packages that share one file name and differ in name, version and content, so the body
  // alone tells which build was picked.
  auto build = [&](std::string name, std::string version, std::string content) {
    Plugin p;
    p.Name = std::move(name);
    p.File = "dup.apk";
    p.Hash = blob(content);
    p.Size = static_cast<int64_t>(content.size());
    p.ATAKVersion = std::move(version);
    put(p);
  };
  build("Aa", "4.10.0", "build for 4.10.0");
  build("Bb", "5.0.0", "build for 5.0.0");
  EXPECT_EQ(get("/api/packages/dup.apk").body, "build for 4.10.0") << "first by name";
  EXPECT_EQ(get("/api/packages/5.0.0/dup.apk").body, "build for 5.0.0");
  EXPECT_EQ(get("/api/packages/4.10.0/dup.apk").body, "build for 4.10.0");
  // The choice goes from a build marked for the version, to an unmarked one, to the first by name.
  // Here the first two find nothing, which leaves Aa.
  EXPECT_EQ(get("/api/packages/4.9.0/dup.apk").body, "build for 4.10.0") << "any match at last";
  build("Cc", "", "build for every version");
  // The unmarked Cc now beats Aa for 4.9.0 although it sorts last, while 5.0.0 below still gets
  // its exact match.
  EXPECT_EQ(get("/api/packages/4.9.0/dup.apk").body, "build for every version");
  EXPECT_EQ(get("/api/packages/5.0.0/dup.apk").body, "build for 5.0.0");
}

// Packages keep their contents in the file store without a file record:
// a stored file with the same content may go and the package stays whole.
TEST_F(PackageRepo, DeletingAStoredFileKeepsAPackagesContent) {
  Start();
  const std::string content = "shared apk bytes";
  Plugin p;
  p.Name = "Shared";
  p.File = "shared.apk";
  p.Hash = blob(content);
  put(p);
  ProfileItem it;
  it.Kind = "file";
  it.Name = "item.txt";
  it.Hash = blob("shared item bytes");
  put(it);
  // Each record points at a blob that is already in use, one by the package and one by the item,
  // so both kinds of holder are tested.
  for (const auto& [uid, hash] :
       {std::pair{std::string("file-1"), p.Hash}, std::pair{std::string("file-2"), it.Hash}}) {
    Resource r;
    r.UID = uid;
    r.Hash = hash;
    r.Name = uid;
    r.Size = 1;
    r.Submitted = cot::Time::Now();
    ASSERT_TRUE(srv_->Res()->Put(r));
    // Deleting goes through the HTTP route as the admin; the checks after it look straight into
    // the stores.
    auto del = curl({"-X", "DELETE", "-u", "admin:admin-pass-1", url("/api/files/" + uid)});
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_FALSE(srv_->Res()->Find(uid)) << uid;
    EXPECT_TRUE(srv_->Res()->Blobs().Exists(hash)) << uid;
  }
  // blob() returned the content's SHA-256 in hex, so the digest of the download must equal it if
  // every byte is still there.
  EXPECT_EQ(sha256(download("/api/packages/shared.apk", "shared.apk")), p.Hash);
  // A blob that nothing names goes as before.
  Resource lone;
  // The counterpart: with no package or item naming the hash, deleting the last record must take
  // the blob along.
  lone.UID = "file-3";
  lone.Hash = blob("nobody else");
  lone.Name = "lone";
  ASSERT_TRUE(srv_->Res()->Put(lone));
  ASSERT_TRUE(srv_->Res()->Delete("file-3"));
  EXPECT_FALSE(srv_->Res()->Blobs().Exists(lone.Hash));
}

}  // namespace
}  // namespace kelb::server::test
