// The administrator's profile items and plugin packages: real APKs built by
// aapt against Debian's framework resources, cross-checked with aapt's own
// reading, uploaded with curl; and what stays in the file store.
#include <regex>
#include <thread>

#include "../identity/proc.hpp"
#include "fixture.hpp"
#include "server/files/resources.hpp"
#include "server/profiles/profiles.hpp"
#include "zip/zip.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;
using kelb::server::testing::runCommand;
using kelb::server::testing::shellQuote;

// The path goes to aapt's -I option, which lets it resolve the android: attributes of the
// manifest. Where the file is missing, each test that builds an APK fails at the check of aapt's
// exit code.
constexpr const char* kFrameworkRes = "/usr/share/android-framework-res/framework-res.apk";

// Uploads go through curl, while repo(), stored() and logged() look straight into the running
// server, so a test can compare the HTTP answer with what was really kept. These three read srv_,
// so every test calls Start() first.
class DashProfilesTest : public DashboardTest {
 protected:
  // An APK built by aapt from a manifest of these values.
  std::string apk(const std::string& dir, const std::string& package, const std::string& code,
                  const std::string& name, const std::string& label, const std::string& minSdk = "21") {
    // The manifest and the APK have fixed names inside this directory, so each build of one test
    // needs its own dir. With a shared one, building v2 would overwrite v1, which
    // PackagesReadTheirManifest uploads again later.
    const fs::path src = fs::path(root_) / dir;
    fs::create_directories(src);
    // The stream is a temporary that closes at the end of this statement, so the manifest is
    // complete on disk before aapt reads it. The values go in unescaped: a quote, an ampersand or
    // an angle bracket in one would break the XML.
    std::ofstream(src / "AndroidManifest.xml") << fmt::format(
        R"(<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="{}" android:versionCode="{}" android:versionName="{}">
  <uses-sdk android:minSdkVersion="{}"/>
  <application android:label="{}"/>
</manifest>
)",
        package, code, name, minSdk, label);
    const std::string out = (src / "test.apk").string();
    // With 2>&1 aapt's error text lands in r.out, where the failure message below can show it.
    auto r = runCommand("aapt package -f -M " + shellQuote((src / "AndroidManifest.xml").string()) + " -I " +
                        kFrameworkRes + " -F " + shellQuote(out) + " 2>&1");
    // The fatal ASSERT macros return without a value, so they cannot be used in a function that
    // returns a string. After a failed build the path is still returned and the upload that
    // follows fails too.
    EXPECT_EQ(r.rc, 0) << r.out;
    return out;
  }
  // Returns what the first group of the pattern captured, so the pattern needs at least one group.
  // No match records a failure and gives an empty string; a group that matched nothing gives an
  // empty string without a failure, which the label check relies on.
  static std::string badging(const std::string& path, const std::string& pattern) {
    auto r = runCommand("aapt dump badging " + shellQuote(path) + " 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out;
    std::smatch m;
    // The match holds iterators into r.out, not copies, so r has to stay alive and unchanged until
    // m[1] is turned into the returned string.
    if (!std::regex_search(r.out, m, std::regex(pattern))) {
      ADD_FAILURE() << "no " << pattern << " in " << r.out;
      return {};
    }
    return m[1];
  }
  // The hash is computed by a separate program, so comparing it with the server's does not test
  // the server against itself.
  static std::string sha256(const std::string& path) {
    auto r = sh("sha256sum " + shellQuote(path));
    EXPECT_EQ(r.status, 0);
    // sha256sum prints 64 hex digits and then the file name; the cut keeps the digits.
    return r.out.substr(0, 64);
  }
  // The body is the APK itself, so everything else about the plugin can only come from the query
  // or the manifest. --data-binary sends the file byte for byte, where plain -d would drop line
  // breaks and damage it.
  CurlResult rawPlugin(const std::string& query, const std::string& path, const std::string& user = "admin") {
    return curl({"-u", creds(user), "-H", "Content-Type: application/vnd.android.package-archive",
                 "--data-binary", "@" + path, url("/api/plugins" + query)});
  }
  // Sends the APK as a multipart form. The part's filename is set apart from the path on disk, so
  // a test can claim a name such as "../plugin-v2.apk" that no local file has.
  CurlResult formPlugin(const std::string& query, const std::string& path, const std::string& fileName) {
    return curl({"-u", creds("admin"), "-F", "assetfile=@" + path + ";filename=" + fileName,
                 url("/api/plugins" + query)});
  }
  std::string bytesFile(const std::string& name, const std::string& bytes) {
    const std::string p = file(name);
    // Binary mode and the close at the end of the statement matter: curl and sha256sum read the
    // file right afterwards and must see exactly these bytes.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Asks the file store itself, since an answer of 200 to a deletion does not tell whether the
  // content went with the record.
  bool stored(const std::string& hash) { return srv_->Res()->Blobs().Exists(hash); }
  Profiles& repo() { return *srv_->ProfileStore(); }
  // Both texts must stand in the same log line; two separate searches could be satisfied by two
  // unrelated lines. It looks once and does not wait, so a caller that may be too early wraps it
  // in until().
  bool logged(const std::string& a, const std::string& b) {
    for (const auto& l : srv_->Logs().Tail())
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }
};

TEST_F(DashProfilesTest, OnlyAdministrators) {
  Start();
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/profiles"},
                                                        {"POST", "/api/profiles"},
                                                        {"DELETE", "/api/profiles/x"},
                                                        {"GET", "/api/plugins"},
                                                        {"POST", "/api/plugins"},
                                                        {"DELETE", "/api/plugins/x"}}) {
    // The body is a valid profile item and an administrator's deletion of an unknown id answers
    // 200, so for those requests the 403 can only come from the access check.
    auto r = send("alice", method, path, R"({"key": "k"})");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(errorOf(r), "administrator access required") << method << " " << path;
  }
}

TEST_F(DashProfilesTest, ProfileItems) {
  Start();
  // Taken before the request, as the lower bound for the item's Updated time checked below.
  const cot::Time before = cot::Now();
  // Neither kind nor class is given: the answer must fill in "pref" and "String".
  auto r = send("admin", "POST", "/api/profiles", R"({"key": "locationCallsign", "value": "X"})");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value pref = parse(r);
  EXPECT_EQ(pref.at("kind"), "pref");
  EXPECT_EQ(pref.at("class"), "String");
  EXPECT_EQ(pref.at("key"), "locationCallsign");
  EXPECT_EQ(pref.at("value"), "X");
  EXPECT_FALSE(pref.at("id").as_string().empty());
  auto items = repo().Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_GE(items[0].Updated, before);
  // Encoding the stored item must give the very answer the client got, id included, so the reply
  // shows what was kept and not an echo of the request.
  EXPECT_EQ(json::ToValue(items[0]).value(), pref);

  // Refusals.
  const std::string unknown(64, 'a');
  // The "File" row shows that kind is compared with regard to case, and the row of blanks that a
  // key of spaces counts as missing.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"key": "   "})", "a preference key is required"},
           {R"({"kind": "pref", "value": "v"})", "a preference key is required"},
           {R"({"kind": "other", "key": "k"})", "kind must be pref or file"},
           {R"({"kind": "File", "key": "k"})", "kind must be pref or file"},
           {fmt::format(R"({{"kind": "file", "hash": "{}"}})", unknown),
            "upload the file first and pass its hash"},
           {R"({"kind": "file", "hash": "../../etc"})", "upload the file first and pass its hash"},
           {R"({"kind": "file"})", "upload the file first and pass its hash"},
       }) {
    r = send("admin", "POST", "/api/profiles", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), want) << body;
  }
  // Members of the wrong type, a cut-off array and an empty body all have to end in the same JSON
  // error, before the rules for items are applied.
  for (const char* body : {R"({"key": 5})", R"({"enrollment": "yes", "key": "k"})", "[", ""}) {
    r = send("admin", "POST", "/api/profiles", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(errorOf(r).find("invalid JSON"), std::string::npos) << r.body;
  }

  // A file item names content of the file store; its name is made safe.
  r = send("admin", "POST", "/api/files?name=prefs.xml", "<prefs/>", "application/octet-stream");
  ASSERT_EQ(r.status, 200) << r.body;
  // The uid names the file record and the hash its content. Both are kept because the record is
  // deleted further down while the content must stay.
  const std::string fileUID(parse(r).at("uid").as_string()), hash(parse(r).at("hash").as_string());
  // The item is posted with the hash in capitals and must come back in small letters, as the file
  // store gave it. Otherwise the same content would go by two names and the check for remaining
  // users could miss one.
  std::string upper = hash;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = send("admin", "POST", "/api/profiles",
           fmt::format(R"({{"kind": "file", "hash": "{}", "name": "../../x", "connection": true}})", upper));
  ASSERT_EQ(r.status, 200) << r.body;
  const bj::value fileItem = parse(r);
  EXPECT_EQ(fileItem.at("name"), "x");
  EXPECT_EQ(fileItem.at("hash"), bj::value(hash));
  EXPECT_EQ(fileItem.at("connection"), true);
  EXPECT_FALSE(fileItem.as_object().contains("class"));

  // Ascending id order.
  ASSERT_EQ(send("admin", "POST", "/api/profiles", R"({"id": "0-first", "key": "a"})").status, 200);
  bj::value list = parse(get("admin", "/api/profiles"));
  // The three are the preference, the file item and the one just posted with its own id.
  ASSERT_EQ(list.as_array().size(), 3u);
  // The item posted last comes first, so the list follows the ids and not the order of arrival.
  EXPECT_EQ(list.as_array()[0].at("id"), "0-first");
  std::vector<std::string> ids;
  for (const auto& x : list.as_array()) ids.emplace_back(x.at("id").as_string());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  // The content outlives the file record while the item names it, and goes
  // with the last one that does.
  ASSERT_EQ(send("admin", "DELETE", "/api/files/" + fileUID, "").status, 200);
  // The file record was one user of the content and the profile item is the other, so one deletion
  // leaves it in place and the next, of the item, removes it.
  EXPECT_TRUE(stored(hash));
  r = send("admin", "DELETE", "/api/profiles/" + std::string(fileItem.at("id").as_string()), "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r), (bj::value{{"ok", true}}));
  EXPECT_FALSE(stored(hash));
  // Deleting an id that does not exist answers like a real deletion, so a repeated request does no
  // harm.
  r = send("admin", "DELETE", "/api/profiles/no-such-item", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r), (bj::value{{"ok", true}}));
  // The preference and "0-first" remain; the deletion of the unknown id took nothing away.
  EXPECT_EQ(repo().Items().size(), 2u);
}

TEST_F(DashProfilesTest, PackagesReadTheirManifest) {
  Start();
  const std::string v1 = apk("v1", "com.example.atak.plugin", "1207", "4.10.0-b2", "Example Plugin", "21");
  auto r = rawPlugin("", v1);
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value p = parse(r);
  const std::string hash = sha256(v1);
  EXPECT_EQ(p.at("platform"), "Android");
  EXPECT_EQ(p.at("type"), "plugin");
  // The expected values of these four checks are read from the same APK by aapt, not copied from
  // the arguments above.
  EXPECT_EQ(p.at("package"), bj::value(badging(v1, "package: name='([^']*)'")));
  EXPECT_EQ(p.at("version"), bj::value(badging(v1, "versionName='([^']*)'")));
  EXPECT_EQ(p.at("revision"), bj::value(badging(v1, "versionCode='([^']*)'")));
  EXPECT_EQ(p.at("osRequired"), bj::value(badging(v1, "sdkVersion:'([^']*)'")));
  // aapt's badging prints a label only when it comes from the resources;
  // the manifest holds it as a plain string.
  EXPECT_EQ(badging(v1, "application: label='([^']*)'"), "");
  EXPECT_EQ(p.at("package"), "com.example.atak.plugin");
  EXPECT_EQ(p.at("name"), "Example Plugin");
  EXPECT_EQ(p.at("hash"), bj::value(hash));
  EXPECT_EQ(p.at("size"), static_cast<std::int64_t>(fs::file_size(v1)));
  // A raw upload carries no file name, so the name is made of the first 12 digits of the hash and
  // ".apk".
  EXPECT_EQ(p.at("file"), bj::value(hash.substr(0, 12) + ".apk"));
  EXPECT_EQ(p.at("enrollment"), false);
  // A field that was not given is left out of the answer, not sent as an empty string.
  EXPECT_FALSE(p.as_object().contains("atakVersion"));
  EXPECT_TRUE(stored(hash));
  // The line may reach the log after the client has its answer, hence the wait. The next check
  // looks for the same message and needs none.
  EXPECT_TRUE(until([&] { return logged("plugin published to update server", "version=4.10.0-b2"); }));
  EXPECT_TRUE(logged("plugin published to update server", "package=com.example.atak.plugin"));
  const std::string id(p.at("id").as_string());

  // A newer build replaces the record and its content; another ATAK
  // version keeps a record of its own.
  const std::string v2 = apk("v2", "com.example.atak.plugin", "1300", "4.11.0", "Example Plugin");
  r = formPlugin("", v2, "../plugin-v2.apk");
  ASSERT_EQ(r.status, 200) << r.body;
  // The package is the same and neither upload names an ATAK version, so the record is replaced
  // under its old id and only its contents change.
  EXPECT_EQ(parse(r).at("id"), bj::value(id));
  EXPECT_EQ(parse(r).at("revision"), "1300");
  EXPECT_EQ(parse(r).at("file"), "plugin-v2.apk");
  // No record names the first APK any more, so its content is gone and the next upload has to
  // store it anew.
  EXPECT_FALSE(stored(hash));
  EXPECT_TRUE(stored(sha256(v2)));
  r = rawPlugin("?atakVersion=4.10.0", v1);
  ASSERT_EQ(r.status, 200) << r.body;
  // Same package, but the query gives an ATAK version, so this is a second record and the one of
  // v2 stays untouched.
  EXPECT_NE(parse(r).at("id"), bj::value(id));
  EXPECT_EQ(parse(r).at("atakVersion"), "4.10.0");
  EXPECT_EQ(repo().Plugins().size(), 2u);

  // Every member from the query wins over the manifest.
  r = rawPlugin(
      "?file=F.apk&platform=P&type=T&package=com.q&name=N&version=V&revision=R&description=D"
      "&osRequired=O&takPrereq=TP&atakVersion=AV&enrollment=YES&connection=1",
      v1);
  ASSERT_EQ(r.status, 200) << r.body;
  p = parse(r);
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{{"file", "F.apk"},
                                                                                  {"platform", "P"},
                                                                                  {"type", "T"},
                                                                                  {"package", "com.q"},
                                                                                  {"name", "N"},
                                                                                  {"version", "V"},
                                                                                  {"revision", "R"},
                                                                                  {"description", "D"},
                                                                                  {"osRequired", "O"},
                                                                                  {"takPrereq", "TP"},
                                                                                  {"atakVersion", "AV"}})
    EXPECT_EQ(p.at(key), bj::value(want)) << key;
  // The query gave enrollment as "YES" and connection as "1"; both spellings count as true.
  EXPECT_EQ(p.at("enrollment"), true);
  EXPECT_EQ(p.at("connection"), true);

  // Sorted by name.
  std::vector<std::string> names;
  const bj::value plugins = parse(get("admin", "/api/plugins"));
  for (const auto& x : plugins.as_array()) names.emplace_back(x.at("name").as_string());
  // The two equal names are the record of v2 and the one for ATAK 4.10.0; "N" is the record whose
  // fields came from the query.
  EXPECT_EQ(names, (std::vector<std::string>{"Example Plugin", "Example Plugin", "N"}));

  // Deletion takes the content along unless another record names it.
  const std::string q(p.at("id").as_string());
  r = send("admin", "DELETE", "/api/plugins/" + q, "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r), (bj::value{{"ok", true}}));
  EXPECT_TRUE(stored(hash)) << "the 4.10.0 record names the same APK";
  EXPECT_EQ(send("admin", "DELETE", "/api/plugins/nothing", "").status, 200);
  // Two records are left, one for each APK, so deleting them must empty the store of both
  // contents.
  for (const Plugin& pl : repo().Plugins())
    ASSERT_EQ(send("admin", "DELETE", "/api/plugins/" + pl.ID, "").status, 200);
  EXPECT_FALSE(stored(hash));
  EXPECT_FALSE(stored(sha256(v2)));
}

TEST_F(DashProfilesTest, FilesThatAreNoAPK) {
  // The limit of 1 MB applies to the whole test: the files that are no APK must stay below it, and
  // the last two uploads must exceed it.
  Start(R"(, "limits": {"maxUploadMB": 1})");
  const std::string real = apk("real", "com.example.x", "3", "3.0", "Real");
  // The listing of a ZIP archive stands at its end, so the first half of these bytes, sent as
  // "cut.apk", has none.
  const std::string whole = slurp(real);
  auto textManifest = zip::buildZip({{"AndroidManifest.xml", "<manifest package=\"com.text\"/>"}});
  // The length 8 must be given because the literal contains zero bytes; without it the string
  // would end after the first byte.
  auto badChunk =
      zip::buildZip({{"AndroidManifest.xml", std::string("\x03\x00\x08\x00\xff\xff\xff\x7f", 8) + "junk"}});
  // 64 MiB of zeros that pack into a few dozen KiB.
  auto bomb = zip::buildZip({{"AndroidManifest.xml", std::string(64u << 20, '\0')}});
  ASSERT_TRUE(textManifest && badChunk && bomb);
  // The packed archive has to fit under the upload limit. Otherwise the server would answer 413
  // for its size and the manifest that unpacks to 64 MiB would never be looked at.
  ASSERT_LT(bomb->size(), 1u << 20);
  struct Case {
    std::string name, bytes;
  };
  // The cases go from no archive at all, through a broken one, to archives whose manifest is
  // present but cannot be read.
  for (const Case& c : std::vector<Case>{{"notes.bin", "just some notes"},
                                         {"cut.apk", whole.substr(0, whole.size() / 2)},
                                         {"text.apk", *textManifest},
                                         {"chunk.apk", *badChunk},
                                         {"bomb.apk", *bomb}}) {
    const std::string path = bytesFile(c.name, c.bytes);
    const std::string hash = sha256(path);
    auto r = formPlugin("", path, c.name);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(errorOf(r), "could not read the package name from the APK; pass ?package=") << c.name;
    // The refused upload must not leave its content behind in the file store.
    EXPECT_FALSE(stored(hash)) << c.name;
    // The same bytes are accepted once the query names the package. The size in the package name
    // keeps the five cases apart; with one name for all, each upload would replace the record
    // before it and the count at the end would be 1.
    r = formPlugin("?package=com.given." + std::to_string(c.bytes.size()), path, c.name);
    ASSERT_EQ(r.status, 200) << c.name << r.body;
    const bj::value p = parse(r);
    // With no manifest to read, the name comes from the file name without its last extension, so
    // "cut.apk" gives "cut". Version and revision fall back to "1.0" and "1".
    EXPECT_EQ(p.at("name"), bj::value(c.name.substr(0, c.name.rfind('.')))) << c.name;
    EXPECT_EQ(p.at("version"), "1.0") << c.name;
    EXPECT_EQ(p.at("revision"), "1") << c.name;
    EXPECT_EQ(p.at("file"), bj::value(c.name));
    EXPECT_TRUE(stored(hash)) << c.name;
  }

  // Control characters in a field; over the upload limit.
  auto r = rawPlugin("?package=com.x&name=a%0Ab", real);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "plugin fields cannot contain control characters");
  r = rawPlugin("?description=%7F", real);
  EXPECT_EQ(r.status, 400);
  // 100 bytes over 1 MiB, just past the limit; the next file is three times the limit. Neither may
  // leave content in the store.
  const std::string big = bytesFile("big.apk", std::string((1u << 20) + 100, 'b'));
  r = rawPlugin("?package=com.big", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(errorOf(r).find("larger than"), std::string::npos) << r.body;
  EXPECT_FALSE(stored(sha256(big)));
  const std::string huge = bytesFile("huge.apk", std::string(3u << 20, 'h'));
  EXPECT_EQ(rawPlugin("?package=com.big", huge).status, 413);
  EXPECT_FALSE(stored(sha256(huge)));
  // One record for each of the five cases; the refused uploads added none.
  EXPECT_EQ(repo().Plugins().size(), 5u);
}

// Uploads of one package at once keep one record.
TEST_F(DashProfilesTest, SimultaneousUploadsKeepOneRecord) {
  Start();
  // The two APKs share the package but differ in version, so their contents and hashes differ and
  // each upload has to write something of its own.
  const std::string a = apk("a", "com.example.race", "1", "1", "Race");
  const std::string b = apk("b", "com.example.race", "2", "2", "Race");
  // Each round uses its own ATAK version and so begins without a record. Both threads then compete
  // to create it, where a version already known would only be replaced.
  for (int round = 0; round < 3; ++round) {
    CurlResult ra, rb;
    // Each thread writes only its own result, which is read after the join.
    std::thread t1([&] { ra = rawPlugin("?atakVersion=" + std::to_string(round), a); });
    std::thread t2([&] { rb = rawPlugin("?atakVersion=" + std::to_string(round), b); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra.status, 200) << ra.body;
    EXPECT_EQ(rb.status, 200) << rb.body;
    // Equal ids mean that the later upload found the record of the earlier one and did not add
    // another.
    EXPECT_EQ(parse(ra).at("id"), parse(rb).at("id"));
  }
  // Three rounds, three ATAK versions, one record each.
  EXPECT_EQ(repo().Plugins().size(), 3u);
}

}  // namespace
}  // namespace kelb::server::test
