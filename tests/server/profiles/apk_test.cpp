// The APK reader: against packages built by aapt from a manifest, and
// against binary XML written byte by byte for the cases aapt never makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "../../cmd/proc.hpp"
#include "../identity/proc.hpp"
#include "axml_builder.hpp"
#include "server/profiles/apk.hpp"
#include "zip/zip.hpp"

namespace kelb::server::testing {
namespace {

namespace fs = std::filesystem;

// Checks the APK reader in two ways. Packages built by aapt are read with apkInfo and compared
// with what aapt itself reports, and hand-built chunks go straight to parseAXML and readAXMLString
// to reach damaged or unusual input. Bad input shows up as empty fields and not as an error, so a
// test compares the fields of apkDetails with empty strings. aapt has to be installed, and this
// path must hold the framework resources that it links the manifests against.
constexpr const char* kFrameworkRes = "/usr/share/android-framework-res/framework-res.apk";

// Every test gets its own directory, and the helpers below return paths inside it, so the files
// need no cleaning up one by one.
class ApkReader : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kelb::testing::TempDir("kelb-apk"); }
  void TearDown() override { fs::remove_all(dir_); }

  // An APK made by aapt from the manifest (and string resources, if any).
  std::string build(const std::string& name, const std::string& manifest, const std::string& strings = "") {
    const fs::path src = fs::path(dir_) / name;
    fs::create_directories(src);
    std::ofstream(src / "AndroidManifest.xml") << manifest;
    std::string res;
    // Without strings there is no res folder and no -S option, so the label has to be plain text.
    if (!strings.empty()) {
      fs::create_directories(src / "res/values");
      std::ofstream(src / "res/values/strings.xml") << strings;
      res = " -S " + shellQuote((src / "res").string());
    }
    const std::string apk = (src / "test.apk").string();
    // -f overwrites an earlier package, and 2>&1 puts aapt's complaints into r.out for the failure
    // message.
    auto r = runCommand("aapt package -f -M " + shellQuote((src / "AndroidManifest.xml").string()) + res +
                        " -I " + kFrameworkRes + " -F " + shellQuote(apk) + " 2>&1");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller still gets the path.
    EXPECT_EQ(r.rc, 0) << r.out;
    return apk;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = (fs::path(dir_) / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string zipOf(const std::string& name, std::initializer_list<zip::zipEntry> entries) {
    auto z = zip::buildZip(entries);
    EXPECT_TRUE(z);
    // A failed build is reported above, and the test goes on with an empty file.
    return file(name, z ? *z : "");
  }
  std::string dir_;
};

std::string manifest(const std::string& label) {
  // The xml delimiter is needed: the version name ends in a closing bracket and a quote, which
  // would end a plain raw string. The label goes in unescaped, so it must be valid inside an XML
  // attribute.
  return R"xml(<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="com.example.atak.plugin" android:versionCode="1207" android:versionName="4.10.0-b2 (ü)">
  <uses-sdk android:minSdkVersion="21" android:targetSdkVersion="30"/>
  <application android:label=")xml" +
         label + R"xml("/>
</manifest>
)xml";
}

// Returns the first group of the first match in aapt's own report, so the pattern needs one group.
// Without a match the test fails and the value is empty.
std::string badging(const std::string& apk, const std::string& pattern) {
  auto r = runCommand("aapt dump badging " + shellQuote(apk) + " 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex(pattern))) {
    ADD_FAILURE() << "no " << pattern << " in " << r.out;
    return {};
  }
  // Converting to a string copies the text, which is needed because the match points into r.out.
  return m[1];
}

TEST_F(ApkReader, ReadsWhatAaptWrote) {
  const std::string apk = build("plain", manifest("Example Plugin"));
  const apkDetails d = apkInfo(apk);
  EXPECT_EQ(d.Package, badging(apk, "package: name='([^']*)'"));
  EXPECT_EQ(d.VersionCode, badging(apk, "versionCode='([^']*)'"));
  EXPECT_EQ(d.VersionName, badging(apk, "versionName='([^']*)'"));
  // The pattern is case-sensitive, so it does not match inside targetSdkVersion, which has a
  // capital S.
  EXPECT_EQ(d.MinSDK, badging(apk, "sdkVersion:'([^']*)'"));
  // The fixed values guard against both sides being empty or wrong in the same way.
  EXPECT_EQ(d.Package, "com.example.atak.plugin");
  EXPECT_EQ(d.VersionCode, "1207");
  EXPECT_EQ(d.VersionName, "4.10.0-b2 (ü)");
  EXPECT_EQ(d.MinSDK, "21");
  // aapt's badging resolves labels through the resource table only; the
  // manifest holds the plain string.
  EXPECT_EQ(d.Label, "Example Plugin");

  // aapt compiles @string/app_name to a reference into the resource table. aapt follows it to
  // "From Resources", while the reader leaves the label empty and still gives the package.
  const std::string ref = build("ref", manifest("@string/app_name"),
                                R"(<resources><string name="app_name">From Resources</string></resources>)");
  const apkDetails r = apkInfo(ref);
  EXPECT_EQ(badging(ref, "application-label:'([^']*)'"), "From Resources");
  EXPECT_EQ(r.Label, "") << "a resource reference is no plain string";
  EXPECT_EQ(r.Package, "com.example.atak.plugin");
}

TEST_F(ApkReader, AnythingElseGivesEmptyValues) {
  const std::string text = manifest("X");
  const std::string missing = (fs::path(dir_) / "missing.apk").string();
  // The four cases are a file that is no zip, a path that does not exist, an archive whose
  // manifest name differs in case, and a manifest in plain text instead of binary XML.
  for (const std::string& path :
       {file("text.apk", "this is not a zip archive"), missing,
        zipOf("nomanifest.apk", {{"classes.dex", "dex\n035"}, {"androidmanifest.xml", text}}),
        zipOf("plain.apk", {{"AndroidManifest.xml", text}})}) {
    const apkDetails d = apkInfo(path);
    // Joining the five fields lets one comparison show that they are all empty.
    EXPECT_EQ(d.Package + d.VersionName + d.VersionCode + d.MinSDK + d.Label, "") << path;
  }
}

// A manifest of the given attributes on manifest, uses-sdk and
// application, with the strings of pool (indices as given there).
std::string doc(const std::vector<std::string>& pool, const std::vector<AxmlAttr>& manifestAttrs,
                uint16_t attrSize = 20, bool utf8 = true) {
  // The element is named by index 0, so the first string of the pool must be the element's name.
  return axmlDoc(axmlPool(pool, utf8) + axmlElement(0, manifestAttrs, attrSize));
}

TEST_F(ApkReader, BinaryXMLValues) {
  // 0 manifest, 1 package, 2 versionCode, 3 versionName, 4 com.x, 5 uses-sdk,
  // 6 minSdkVersion, 7 application, 8 label, 9 Label Text
  const std::vector<std::string> pool = {"manifest", "package",   "versionCode",   "versionName",
                                         "com.x",    "uses-sdk",  "minSdkVersion", "application",
                                         "label",    "Label Text"};
  // want lists package, version name, version code, minimum SDK and label, in that order. Fields
  // left out stay empty.
  struct Case {
    std::string name;
    std::string data;
    apkDetails want;
  };
  // An attribute is written as name index, raw string index, type and data. A raw index of
  // 0xFFFFFFFF means none. So {1, 4, 0x03, 4} is package = "com.x", and {2, 0xFFFFFFFF, 0x10, 42}
  // is versionCode = 42 as a decimal integer.
  const std::string full = axmlDoc(
      axmlPool(pool, false) + axmlElement(0, {{1, 4, 0x03, 4}, {2, 0xFFFFFFFF, 0x10, 42}, {3, 9, 0x03, 9}}) +
      axmlElement(5, {{6, 0xFFFFFFFF, 0x10, 26}}) + axmlElement(7, {{8, 9, 0x03, 9}}));
  // Numbers are read as signed, so 0xFFFFFFFF gives -1. With 28-byte attributes the second one is
  // found only by stepping the announced size instead of 20.
  std::vector<Case> cases = {
      {"UTF-16 pool with every value", full, {"com.x", "Label Text", "42", "26", "Label Text"}},
      {"decimal integer", doc(pool, {{2, 0xFFFFFFFF, 0x10, 42}}), {"", "", "42", "", ""}},
      {"hexadecimal integer", doc(pool, {{2, 0xFFFFFFFF, 0x11, 0xFFFFFFFF}}), {"", "", "-1", "", ""}},
      {"string by typed value", doc(pool, {{1, 0xFFFFFFFF, 0x03, 4}}), {"com.x", "", "", "", ""}},
      {"typed string outside the pool", doc(pool, {{1, 0xFFFFFFFF, 0x03, 400}}), {}},
      {"raw index outside the pool falls back to the number",
       doc(pool, {{2, 99, 0x10, 7}}),
       {"", "", "7", "", ""}},
      {"attribute size 0 counts as 20", doc(pool, {{1, 4, 0x03, 4}}, 0), {"com.x", "", "", "", ""}},
      {"wider attributes",
       doc(pool, {{2, 0xFFFFFFFF, 0x10, 3}, {1, 4, 0x03, 4}}, 28),
       {"com.x", "", "3", "", ""}},
      {"label as a resource reference",
       axmlDoc(axmlPool(pool, true) + axmlElement(7, {{8, 0xFFFFFFFF, 0x01, 0x7f010000}})),
       {}},
      {"label as a string",
       axmlDoc(axmlPool(pool, true) + axmlElement(7, {{8, 9, 0x03, 9}})),
       {"", "", "", "", "Label Text"}},
      {"the last of two elements wins",
       axmlDoc(axmlPool(pool, true) + axmlElement(0, {{1, 9, 0x03, 9}}) + axmlElement(0, {{1, 4, 0x03, 4}})),
       {"com.x", "", "", "", ""}},
      {"names match in exact case only", doc({"Manifest", "package", "v"}, {{1, 2, 0x03, 2}}), {}},
      {"not a document", "\x02\x00\x08\x00\x08\x00\x00\x00", {}},
      {"too short", std::string("\x03\x00\x08\x00", 4), {}},
  };
  // A pool announcing 100,001 strings ends the parse; what came before stays.
  cases.push_back({"a pool of 100,001 strings ends the parse",
                   axmlDoc(axmlPool(pool, true) + axmlElement(0, {{1, 4, 0x03, 4}}) +
                           axmlPool({"a"}, true, 100001) + axmlElement(0, {{2, 0xFFFFFFFF, 0x10, 5}})),
                   {"com.x", "", "", "", ""}});
  // The strings of a second pool follow those of the first, so "manifest" is 100000, "package"
  // 100001 and "com.x" 100004. The limit holds for one pool, since the two together exceed it. The
  // raw index wins over the data, which would give "s".
  cases.push_back({"a pool of 100,000 strings is read",
                   axmlDoc(axmlPool(std::vector<std::string>(100000, "s"), true) + axmlPool(pool, true) +
                           axmlElement(100000, {{100001, 100004, 0x03, 0}})),
                   {"com.x", "", "", "", ""}});
  // Damaged chunks end the walk and keep what was found.
  std::string good = axmlDoc(axmlPool(pool, true) + axmlElement(0, {{1, 4, 0x03, 4}}));
  // This chunk carries versionCode 9, which must not turn up in the cases below.
  std::string tail = axmlElement(0, {{2, 0xFFFFFFFF, 0x10, 9}});
  cases.push_back(
      {"chunk beyond the end", good + tail.substr(0, tail.size() - 1), {"com.x", "", "", "", ""}});
  std::string zero = tail;
  // Bytes 4 to 7 of a chunk hold its size. A size of 0 would never move the walk forward, so it
  // has to end there, even with an intact chunk behind it.
  zero.replace(4, 4, le32(0));
  cases.push_back({"chunk size 0", good + zero + tail, {"com.x", "", "", "", ""}});
  std::string headless = good;
  // Bytes 2 and 3 hold the header size, which tells where the first chunk begins. With 0 there the
  // document gives nothing.
  headless.replace(2, 2, le16(0));
  cases.push_back({"document header size 0", headless, {}});
  // Six bytes less cut into the label's attribute in the last element. The label is lost, and the
  // values of the two elements before it stay.
  std::string cut = full.substr(0, full.size() - 6);
  cases.push_back({"truncated last chunk", cut, {"com.x", "Label Text", "42", "26", ""}});

  for (const auto& c : cases) {
    apkDetails d;
    parseAXML(c.data, d);
    EXPECT_EQ(d.Package, c.want.Package) << c.name;
    EXPECT_EQ(d.VersionName, c.want.VersionName) << c.name;
    EXPECT_EQ(d.VersionCode, c.want.VersionCode) << c.name;
    EXPECT_EQ(d.MinSDK, c.want.MinSDK) << c.name;
    EXPECT_EQ(d.Label, c.want.Label) << c.name;
    // Every prefix ends without reading past it.
    for (size_t n = 0; n < c.data.size(); n += 7) {
      apkDetails part;
      parseAXML(std::string_view(c.data).substr(0, n), part);
    }
  }
}

TEST_F(ApkReader, PoolStrings) {
  // A UTF-8 byte length in two bytes: 0x81 0x05 is 261.
  const std::string long8 = std::string("\x81\x05\x81\x05", 4) + std::string(261, 'x') + std::string(1, '\0');
  EXPECT_EQ(readAXMLString(long8, 0, true), std::string(261, 'x'));
  EXPECT_EQ(readAXMLString(long8.substr(0, 100), 0, true), "") << "bytes beyond the data";
  EXPECT_EQ(readAXMLString(long8, long8.size(), true), "");
  EXPECT_EQ(readAXMLString(std::string("\x05", 1), 0, true), "") << "no byte length";
  // Three UTF-16 units: a surrogate pair and a letter are two characters.
  const std::string pair = le16(3) + le16(0xD83D) + le16(0xDE00) + le16('a') + le16(0);
  // The literal is split because "\x80a" would be read as one longer hexadecimal escape.
  EXPECT_EQ(readAXMLString(pair, 0, false),
            "\xF0\x9F\x98\x80"
            "a");
  // The low half has no high half before it, and the high half comes last. Each becomes U+FFFD,
  // three bytes in UTF-8.
  const std::string lone = le16(3) + le16('a') + le16(0xDC00) + le16(0xD800) + le16(0);
  EXPECT_EQ(readAXMLString(lone, 0, false), "a\xEF\xBF\xBD\xEF\xBF\xBD") << "unpaired surrogates";
  // Three units need 2 + 6 = 8 bytes, and 7 are there.
  EXPECT_EQ(readAXMLString(pair.substr(0, 7), 0, false), "") << "odd length, units beyond the data";
  // The high bit of the first unit says that the count goes on in the second, here 0 * 65536 + 2 =
  // 2 units. The last check below has no second unit and gives an empty string.
  const std::string wide = le16(0x8000) + le16(2) + le16('h') + le16('i');
  EXPECT_EQ(readAXMLString(wide, 0, false), "hi") << "a count in two units";
  EXPECT_EQ(readAXMLString(le16(0x8000), 0, false), "");
}

// A manifest entry that unpacks to a gigabyte: only its first 8 MiB are
// read. The package comes after them, so it stays unknown.
TEST_F(ApkReader, OnlyTheFirstEightMebibytesOfTheManifestAreRead) {
  const std::vector<std::string> pool = {"manifest", "package", "com.late"};
  // A chunk that announces 9 MiB, its own 8-byte header included. The reader has to step over it
  // to reach the package.
  const std::string filler = le16(0x0180) + le16(8) + le32(9u << 20);
  const std::string later = axmlPool(pool, true) + axmlElement(0, {{1, 2, 0x03, 2}});
  // The document header, followed by the filler's header. The body is written later in pieces.
  const std::string head = le16(0x0003) + le16(8) + le32(0xFFFFFFFF) + filler;
  const std::string path = (fs::path(dir_) / "huge.apk").string();
  {
    auto sink = zip::FileSink::Create(path);
    ASSERT_TRUE(sink);
    zip::Writer w((*sink)->sink());
    ASSERT_TRUE(w.Begin("AndroidManifest.xml", zip::kUnknownSize));
    ASSERT_TRUE(w.Write(head));
    const std::string zeros(1 << 20, '\0');
    // The filler chunk's body, then the later chunks, then zeros to 1 GiB.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(w.Write(zeros));
    // Eight MiB are written already. This last part is 8 bytes short of a MiB because the filler's
    // header counts towards its 9 MiB, so the pool starts where the filler says it ends.
    ASSERT_TRUE(w.Write(zeros.substr(0, zeros.size() - filler.size())));
    ASSERT_TRUE(w.Write(later));
    for (int i = 9; i < 1024; ++i) ASSERT_TRUE(w.Write(zeros));
    // The entry is ended first, then the archive, then the file is closed.
    ASSERT_TRUE(w.End());
    ASSERT_TRUE(w.Finish());
    ASSERT_TRUE((*sink)->Close());
  }
  // Zeros compress so well that the packed file stays under 8 MiB. The limit must therefore count
  // unpacked bytes and not the size of the file.
  EXPECT_LT(fs::file_size(path), 8u << 20);
  EXPECT_EQ(apkInfo(path).Package, "");
  // The same bytes read whole would give the package.
  std::string whole = head + std::string((9u << 20) - filler.size(), '\0') + later;
  apkDetails d;
  parseAXML(whole, d);
  EXPECT_EQ(d.Package, "com.late");
}

}  // namespace
}  // namespace kelb::server::testing
