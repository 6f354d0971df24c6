// kelb-tak plugin install: hostile archives and folders refused with
// nothing moved, the layouts a plugin comes in, and the install run as a
// person would, with the server stopped and running (upgrades keep the
// settings and restart the plugin).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cmd/manage_fixture.hpp"
#include "cmd/plugin_install.hpp"
#include "cmd/proc.hpp"
#include "server/identity/child.hpp"
#include "support/paths.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManageDir;
using testing::Ran;

// Makes zips with the names as given (Python keeps them unchanged):
//   mkzip.py OUT [NAME=TEXT ...] [--many N] [--lie-size] [--longer] [--bad-crc]
constexpr std::string_view kMakeZip = R"PY(
import struct, sys, zipfile
out, args = sys.argv[1], sys.argv[2:]
flags = [a for a in args if a.startswith("--")]
entries = [a.split("=", 1) for a in args if not a.startswith("--") and "=" in a]
lies = any(f in flags for f in ("--lie-size", "--longer", "--bad-crc"))
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    for name, text in entries:
        info = zipfile.ZipInfo(name)
        # Stored entries must declare equal sizes; deflated ones may lie.
        info.compress_type = zipfile.ZIP_DEFLATED if lies else zipfile.ZIP_STORED
        z.writestr(info, text)
    if "--many" in flags:
        for i in range(10001):
            z.writestr("f%d" % i, "")
data = bytearray(open(out, "rb").read())
def central():
    i = data.find(b"PK\x01\x02")
    while i >= 0:
        yield i
        i = data.find(b"PK\x01\x02", i + 4)
def local():
    i = data.find(b"PK\x03\x04")
    while i >= 0:
        yield i
        i = data.find(b"PK\x03\x04", i + 4)
for i in central():
    if "--lie-size" in flags:
        struct.pack_into("<I", data, i + 24, 0x60000000)
    if "--longer" in flags:
        struct.pack_into("<I", data, i + 24, 2)
    if "--bad-crc" in flags:
        struct.pack_into("<I", data, i + 16, 0x12345678)
for i in local():
    if "--longer" in flags:
        struct.pack_into("<I", data, i + 22, 2)
    if "--bad-crc" in flags:
        struct.pack_into("<I", data, i + 14, 0x12345678)
open(out, "wb").write(data)
)PY";

// The plugin: it writes its version and settings to its data folder, then waits.
constexpr std::string_view kRun = R"SH(#!/bin/sh
echo "$KELB_TAK_PLUGIN_SETTINGS $SECRET_ENV" > "$KELB_TAK_PLUGIN_DATA/.seen"
mv "$KELB_TAK_PLUGIN_DATA/.seen" "$KELB_TAK_PLUGIN_DATA/seen-VERSION"
exec sleep 1000
)SH";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string. The extra
// parentheses around the first iterator keep the line from being parsed as a function declaration.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own temporary folder, with helpers that build zips and plugin folders inside
// it. Everything a test makes under work_ goes away in TearDown, which runs even when an ASSERT
// has ended the test early.
class PluginInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing::TempDir("kelb-plugin-install");
    std::ofstream(fs::path(work_) / "mkzip.py") << kMakeZip;
  }
  void TearDown() override { fs::remove_all(work_); }

  // Builds a zip called name in the work folder from the NAME=TEXT words and flags the script
  // takes, and returns its path. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value, so the path comes back even when the script failed.
  std::string zipOf(const std::string& name, std::vector<std::string> args) {
    const std::string out = (fs::path(work_) / name).string();
    args.insert(args.begin(), {(fs::path(work_) / "mkzip.py").string(), out});
    testing::Proc p("/usr/bin/python3", args);
    EXPECT_EQ(p.Wait(60s), 0) << p.err;
    return out;
  }
  // A plugin folder of that version: plugin.json, bin/run without its
  // execute bit (as unpacked from a Windows zip), and more.
  fs::path pluginFolder(const std::string& version, const std::string& name = "radar") {
    const fs::path d = fs::path(work_) / ("src-" + version);
    fs::create_directories(d / "bin");
    // Doubled braces are literal braces to fmt; the three single pairs take the name, the version
    // and nothing else of the manifest.
    std::ofstream(d / "plugin.json") << fmt::format(
        R"({{"name": "{}", "version": "{}", "command": "bin/run", "args": ["a"],
            "settings": [{{"key": "k", "label": "K"}}]}})",
        name, version);
    std::string run(kRun);
    // The script names its output after the version, so "1.0" leaves the file seen-1.0 and a test
    // can tell which version ran. It writes to .seen and then renames, so once the seen- file
    // exists its content is complete.
    run.replace(run.find("VERSION"), 7, version);
    std::ofstream(d / "bin" / "run") << run;
    ::chmod((d / "bin" / "run").c_str(), 0644);
    return d;
  }
  // Lists the installer's working entries that lie directly in the data folder. The tests expect
  // none after an install, whether it succeeded or was refused.
  std::vector<std::string> leftovers(const std::string& data) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().starts_with(".plugin-install-")) out.push_back(e.path().string());
    }
    return out;
  }

  std::string work_;
};

TEST_F(PluginInstall, EntryNamesAreJudgedTheSameOnEverySystem) {
  // Names are judged by the rules of both Unix and Windows, whatever the test runs on: backslashes
  // and colons are refused, and so are Windows device names in either case, with an extension or
  // with a space before the dot.
  for (std::string_view bad : {"../x", "/etc/x", "C:x", "a\\..\\..\\x", "NUL", "com1.txt", "a/LPT9", "\\x",
                               "", "a/../../x", "con .txt", "a:b"}) {
    EXPECT_FALSE(safePluginEntryName(bad)) << bad;
  }
  // These only look alike: "a/../b" never leaves the root, a trailing slash marks a folder, and
  // "com10" and "console.txt" are ordinary names because only the whole device name is reserved.
  for (std::string_view good : {"a", "a/b.txt", "bin/", "a/../b", "./a", "console.txt", "com10", "nul2"}) {
    EXPECT_TRUE(safePluginEntryName(good)) << good;
  }
}

TEST_F(PluginInstall, HostileArchivesAreRefused) {
  // The target is a folder inside work_, so an entry "../x" would land at work_/x, the path
  // checked after each archive.
  const std::string dest = (fs::path(work_) / "out").string();
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string message;
  };
  // The huge archive holds only two bytes of text, but each header claims 0x60000000 bytes, or
  // 1,610,612,736. One alone is under 2 GB; the two together claim 3,221,225,472, so sizes have to
  // be added up over the archive. In the message for back.zip each backslash of the name appears
  // doubled.
  std::vector<Case> cases = {
      {"dots.zip", {"plugin.json={}", "../x=1"}, "the zip contains an unsafe path \"../x\""},
      {"abs.zip", {"/etc/x=1"}, "the zip contains an unsafe path \"/etc/x\""},
      {"drive.zip", {"C:x=1"}, "the zip contains an unsafe path \"C:x\""},
      {"back.zip", {"a\\..\\..\\x=1"}, "the zip contains an unsafe path \"a\\\\..\\\\..\\\\x\""},
      {"nul.zip", {"NUL=1"}, "the zip contains an unsafe path \"NUL\""},
      {"com.zip", {"com1.txt=1"}, "the zip contains an unsafe path \"com1.txt\""},
      {"many.zip", {"--many"}, "the plugin has too many files"},
      {"huge.zip", {"a=1", "b=2", "--lie-size"}, "the plugin unpacks to more than 2 GB"},
  };
  for (auto& c : cases) {
    const std::string z = zipOf(c.file, c.args);
    // A fresh target for each archive, so files unpacked before an earlier refusal cannot
    // influence the next case.
    fs::remove_all(dest);
    auto st = extractPlugin(z, dest);
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error().message(), c.message) << c.file;
    EXPECT_FALSE(fs::exists(fs::path(work_) / "x")) << c.file;
  }
  // Data that does not match its header.
  for (std::string flag : {"--longer", "--bad-crc"}) {
    fs::remove_all(dest);
    auto st = extractPlugin(zipOf("lie.zip", {"a=12345678", flag}), dest);
    ASSERT_FALSE(st) << flag;
    EXPECT_EQ(st.error().message(),
              flag == "--longer" ? "the zip entry \"a\" holds more than its header says" : "zip: CRC error")
        << flag;
  }
  std::ofstream(fs::path(work_) / "text.zip") << "not a zip at all";
  auto st = extractPlugin((fs::path(work_) / "text.zip").string(), dest);
  ASSERT_FALSE(st);
  // Only the start of the message is compared, so the detail after the colon is free to vary.
  EXPECT_TRUE(st.error().message().starts_with("not a zip file: ")) << st.error().message();
  // A link made by zip --symlinks.
  const fs::path linked = fs::path(work_) / "linked";
  // The Python helper writes plain entries only, so the zip program makes this one. With
  // --symlinks it stores the link itself instead of the file it points to.
  fs::create_directories(linked);
  std::ofstream(linked / "plugin.json") << "{}";
  fs::create_symlink("/etc/passwd", linked / "l");
  testing::Proc z("/usr/bin/sh",
                  {"-c", "cd " + linked.string() + " && zip -q --symlinks ../link.zip plugin.json l"});
  ASSERT_EQ(z.Wait(30s), 0) << z.err;
  fs::remove_all(dest);
  st = extractPlugin((fs::path(work_) / "link.zip").string(), dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the zip contains a link \"l\", which is not allowed");
}

// Skipped parts do not make the copy fail: .git and the link are left out while the rest arrives.
// Too many files, in contrast, is an error.
TEST_F(PluginInstall, FoldersAreCopiedWithoutGitLinksOrTooManyFiles) {
  const fs::path src = pluginFolder("1.0");
  fs::create_directories(src / ".git" / "objects");
  std::ofstream(src / ".git" / "HEAD") << "ref";
  fs::create_symlink("/etc/passwd", src / "passwd");
  const fs::path dest = fs::path(work_) / "copy";
  ASSERT_TRUE(copyTree(src.string(), dest.string()));
  EXPECT_TRUE(fs::exists(dest / "bin" / "run"));
  EXPECT_FALSE(fs::exists(dest / ".git"));
  // The status is taken without following links, so this fails both for a copied link, even a
  // dangling one, and for a copy of the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "passwd")));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "plugin.json").c_str(), &st), 0);
  // The owner must be able to read and write the copied files; other permission bits are left
  // open.
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  const fs::path many = fs::path(work_) / "many";
  fs::create_directories(many / "d");
  // The files sit one folder down, where the top level has a single entry, so the limit has to
  // count through the whole tree.
  for (int i = 0; i < 10001; ++i) std::ofstream(many / "d" / std::to_string(i));
  auto r = copyTree(many.string(), (fs::path(work_) / "many-copy").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the plugin folder has too many files");

  // plugin.json is looked for here and one level down, never deeper.
  const fs::path deep = fs::path(work_) / "deep";
  fs::create_directories(deep / "a" / "b");
  std::ofstream(deep / "a" / "b" / "plugin.json") << "{}";
  // The only plugin.json is two levels down at this point and must not be found. Adding one in "a"
  // makes that folder the answer, although the deeper file is still there.
  auto found = findManifestDir(deep.string());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no plugin.json found; a plugin needs a plugin.json describing it");
  std::ofstream(deep / "a" / "plugin.json") << "{}";
  EXPECT_EQ(findManifestDir(deep.string()).value_or(""), (deep / "a").string());
}

TEST_F(PluginInstall, InstallsFromFoldersAndZipsWithTheServerStopped) {
  ManageDir d("", false);
  const fs::path src = pluginFolder("1.2.0");
  fs::create_directories(src / ".git");
  Ran r = d.run({"plugin", "install", src.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path folder = fs::path(d.dir) / "plugin-apps" / "radar";
  // The second line appears because this manifest declares a setting. The manifest of the next
  // install declares neither a setting nor a version, and its message is shorter by both.
  EXPECT_EQ(r.out, fmt::format(
                       "Installed radar 1.2.0 in {}.\nChange its settings in the dashboard under Plugins and "
                       "profiles, or with: kelb-tak plugin settings radar KEY=VALUE\n",
                       folder.string()));
  EXPECT_FALSE(fs::exists(folder / ".git"));
  // The source file had mode 0644, so the owner's execute bit tested here was added by the
  // install.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "bin" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  // The manifest's "bin/run" is a file of the plugin, so the entry holds its absolute path in the
  // installed folder. Plugins are enabled unless --disabled is given.
  auto cfg = boost::json::parse(d.config());
  const auto& entry = cfg.at("plugins").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("name"), "radar");
  EXPECT_EQ(entry.at("dir"), folder.string().c_str());
  EXPECT_EQ(entry.at("command"), (folder / "bin" / "run").string().c_str());
  EXPECT_EQ(entry.at("enabled"), true);
  EXPECT_TRUE(leftovers(d.dir).empty());

  // A zip whose files lie in one top-level folder, under another name,
  // disabled, with a bare program name that is no file of the plugin.
  const fs::path top = fs::path(work_) / "top";
  // The folder name inside the archive differs from the plugin's name, so the installer has to
  // take the name from plugin.json and the files from one level down.
  fs::create_directories(top / "weather-main");
  std::ofstream(top / "weather-main" / "plugin.json") << R"({"name": "weather", "command": "python3"})";
  testing::Proc z("/usr/bin/sh", {"-c", "cd " + top.string() + " && zip -qr ../weather.zip weather-main"});
  ASSERT_EQ(z.Wait(30s), 0);
  // The name given with --name replaces the manifest's, both in the entry and as the name of the
  // folder under plugin-apps.
  r = d.run({"plugin", "install", (fs::path(work_) / "weather.zip").string(), "--name", "Sky", "--disabled"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, fmt::format("Installed Sky in {}.\n", (fs::path(d.dir) / "plugin-apps" / "Sky").string()));
  // Assigning cfg destroys the document that entry refers to, so entry must not be used from here
  // on. The new plugin follows the first one in the list, at index 1.
  cfg = boost::json::parse(d.config());
  const auto& sky = cfg.at("plugins").as_array().at(1).as_object();
  EXPECT_EQ(sky.at("command"), "python3");
  EXPECT_EQ(sky.at("enabled"), false);

  // Failures change nothing in plugin-apps and leave nothing behind.
  const auto before = d.config();
  struct Bad {
    std::string source;
    std::string message;
  };
  std::ofstream(fs::path(work_) / "nocmd.json");
  const fs::path nocmd = fs::path(work_) / "nocmd";
  fs::create_directories(nocmd);
  // A command for Windows alone is no command here, so the manifest is valid JSON but of no use on
  // Linux.
  std::ofstream(nocmd / "plugin.json") << R"({"name": "nocmd", "commands": {"windows": "x.exe"}})";
  const fs::path badname = fs::path(work_) / "badname";
  fs::create_directories(badname);
  std::ofstream(badname / "plugin.json") << R"({"name": "../../x", "command": "run"})";
  const fs::path empty = fs::path(work_) / "empty";
  fs::create_directories(empty);
  // The evil archive has a complete manifest, so only its second entry can cause the refusal. For
  // the http address the expected text is about https and not about a failed connection, so the
  // scheme is what decides.
  const std::vector<Bad> bad = {
      {zipOf("evil.zip", {"plugin.json={\"name\": \"evil\", \"command\": \"x\"}", "../x=1"}),
       "the zip contains an unsafe path \"../x\""},
      {nocmd.string(), "plugin.json has no command for linux"},
      {empty.string(), "no plugin.json found; a plugin needs a plugin.json describing it"},
      {"http://127.0.0.1:1/p.zip", "plugins can only be downloaded over https"},
  };
  for (const auto& b : bad) {
    r = d.run({"plugin", "install", b.source});
    EXPECT_EQ(r.status, 1) << b.source;
    // Output and errors are searched together, so the check does not depend on which stream
    // carries the message.
    EXPECT_NE((r.out + r.err).find(b.message), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(leftovers(d.dir).empty());
  }
  // The name in this manifest would become part of a path, so it has to pass the rule for plugin
  // names, and nothing may be created from it.
  r = d.run({"plugin", "install", badname.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(fs::path(d.dir) / "x"));
  EXPECT_NE((r.out + r.err).find("must start with a letter or digit"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(d.config(), before);
  std::vector<std::string> apps;
  for (const auto& e : fs::directory_iterator(fs::path(d.dir) / "plugin-apps"))
    apps.push_back(e.path().filename());
  // A directory is listed in no particular order. After sorting, "Sky" comes before "radar"
  // because capitals sort before small letters.
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"Sky", "radar"}));

  // The installed plugins are listed; the refused ones are not.
  r = d.run({"plugin", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline before the name and the space after it make the match start a row and cover the
  // whole name, so a path in the command column cannot satisfy it.
  EXPECT_NE(r.out.find("\nSky "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nradar "), std::string::npos) << r.out;
}

TEST_F(PluginInstall, UpgradesARunningPluginKeepingItsSettings) {
  ManageDir d;
  Ran r = d.run({"plugin", "install", pluginFolder("1.0").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // What an administrator configured since.
  {
    // The edit happens while no server is running, so the server reads the settings and the
    // environment variable when it starts below. The key "k" is the one the manifest declares.
    auto cfg = boost::json::parse(d.config());
    auto& e = cfg.at("plugins").as_array().at(0).as_object();
    e["settings"] = boost::json::object{{"k", "kept"}};
    e["env"] = boost::json::object{{"SECRET_ENV", "s3cret"}};
    std::ofstream(fs::path(d.dir) / "config.json") << boost::json::serialize(cfg);
  }
  testing::RunningServer srv(d);
  ASSERT_TRUE(srv.up) << srv.proc().out << srv.proc().err;
  const fs::path data = fs::path(d.dir) / "plugins" / "radar";
  // Waits until version 1.0 has really run; otherwise the install below might not replace a
  // running plugin. This data folder under "plugins" is separate from the program files under
  // "plugin-apps".
  ASSERT_TRUE(testing::PollUntil([&] { return fs::exists(data / "seen-1.0"); }, 20s));
  // The new manifest spells the name differently.
  r = d.run({"plugin", "install", pluginFolder("2.0", "Radar").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // "Radar" differs from the installed "radar" only in case, so it counts as the same plugin and
  // is upgraded instead of being added as a second one.
  EXPECT_TRUE(r.out.starts_with("Upgrading Radar.\n")) << r.out;
  EXPECT_NE(r.out.find("Installed Radar 2.0 in "), std::string::npos) << r.out;
  // The entry now carries the new spelling, and so do its folders.
  const fs::path data2 = fs::path(d.dir) / "plugins" / "Radar";
  ASSERT_TRUE(testing::PollUntil([&] { return fs::exists(data2 / "seen-2.0"); }, 20s));
  // The script writes its settings, a space and SECRET_ENV. Seeing both values shows that the
  // upgrade carried over what was configured and handed it to the new version.
  EXPECT_EQ(slurp(data2 / "seen-2.0"), "{\"k\":\"kept\"} s3cret\n");
  EXPECT_TRUE(leftovers(d.dir).empty());
  EXPECT_FALSE(fs::exists(fs::path(d.dir) / "plugin-apps" / "Radar.old"));
  // The same version again: the files are replaced and it still restarts.
  fs::remove(data2 / "seen-2.0");
  r = d.run({"plugin", "install", pluginFolder("2.0", "Radar").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(testing::PollUntil([&] { return fs::exists(data2 / "seen-2.0"); }, 20s));
}

// Downloads from a stand-in HTTPS server on loopback, trusted through
// SSL_CERT_FILE as the installer is told to.
class PluginDownload : public PluginInstall {
 protected:
  // Prepares a certificate, a folder to serve, one server with TLS and one without, and the two
  // base addresses. Environment variables are set before whatever has to see them: DOWNLOAD_ROOT
  // before the servers start, since they inherit it, and SSL_CERT_FILE before a test downloads.
  void SetUp() override {
    PluginInstall::SetUp();
    cert_ = (fs::path(work_) / "cert.pem").string();
    key_ = (fs::path(work_) / "key.pem").string();
    testing::Proc ossl("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                            "-subj", "/CN=127.0.0.1", "-addext",
                                            "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", cert_});
    ASSERT_EQ(ossl.Wait(60s), 0) << ossl.err;
    root_ = (fs::path(work_) / "served").string();
    fs::create_directories(root_);
    ::setenv("DOWNLOAD_ROOT", root_.c_str(), 1);
    const std::string script = ::kelb::testing::SourceDir() + "/tests/data/identity/download_server.py";
    tls_ = std::make_unique<server::testing::Child>(
        std::vector<std::string>{"/usr/bin/python3", script, cert_, key_});
    // The same script without certificate and key is the plain HTTP server.
    plain_ = std::make_unique<server::testing::Child>(std::vector<std::string>{"/usr/bin/python3", script});
    ASSERT_GT(tls_->port(), 0);
    ASSERT_GT(plain_->port(), 0);
    https_ = fmt::format("https://127.0.0.1:{}", tls_->port());
    http_ = fmt::format("http://127.0.0.1:{}", plain_->port());
    // The old value is copied into a string, since the pointer from getenv may become invalid once
    // setenv changes the variable.
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old) saved_ = old;
    ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  }
  // Puts the environment back, because all tests of the program share it. The servers end before
  // the base class deletes work_, which holds the folder they serve and their key and certificate.
  void TearDown() override {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    ::unsetenv("DOWNLOAD_ROOT");
    tls_.reset();
    plain_.reset();
    PluginInstall::TearDown();
  }
  // Percent-encodes all but letters and digits, so an address can travel as the value of a query
  // parameter: "/file?n=10" becomes "%2Ffile%3Fn%3D10", and its "?" and "=" are not taken for
  // those of the outer address. The casts keep negative char values away from isalnum.
  static std::string escaped(const std::string& url) {
    std::string out;
    for (char c : url) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        out.push_back(c);
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
    return out;
  }

  std::string cert_, key_, root_, https_, http_;
  // Empty when SSL_CERT_FILE was not set, which is different from being set to an empty text: the
  // first is unset again, the second restored.
  std::optional<std::string> saved_;
  std::unique_ptr<server::testing::Child> tls_, plain_;
};

TEST_F(PluginDownload, OnlyHttpsAndOnlyUpTo512MB) {
  const std::string dest = (fs::path(work_) / "plugin.zip").string();
  struct Case {
    std::string url;
    std::string message;  // empty: accepted
  };
  // 512 MB is 512 * 1024 * 1024 = 536870912 bytes: exactly that many are accepted and one more is
  // refused. The https rule also holds for the address a /to request leads to, which may be
  // relative. The order matters, since the check after the loop looks at what the last case left,
  // and that case must be a refused one.
  const std::vector<Case> cases = {
      {http_ + "/file?n=10", "plugins can only be downloaded over https"},
      {https_ + "/to?url=" + escaped(http_ + "/file?n=10"), "plugins can only be downloaded over https"},
      {https_ + "/missing", "download failed: HTTP 404"},
      {https_ + "/to?url=" + escaped(https_ + "/file?n=10"), ""},
      {https_ + "/to?url=" + escaped("/file?n=10"), ""},
      {https_ + "/file?n=536870912", ""},
      {https_ + "/file?n=536870913", "the plugin download is larger than 512 MB"},
      {https_ + "/chunked?n=536870913", "the plugin download is larger than 512 MB"},
  };
  for (const auto& c : cases) {
    // Removes what the previous case stored, so the file found after an accepted download comes
    // from this one.
    fs::remove(dest);
    auto st = downloadPlugin(c.url, dest);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds none.
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
      EXPECT_TRUE(fs::exists(dest)) << c.url;
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.message) << c.url;
    }
  }
  EXPECT_FALSE(fs::exists(dest)) << "a refused download leaves no file";
}

TEST_F(PluginDownload, InstallsFromAnHttpsAddress) {
  const fs::path src = pluginFolder("1.2.0");
  // Zipping "." from inside the folder puts plugin.json at the top of the archive, unlike the
  // weather zip. The result goes straight into the folder the servers were given.
  testing::Proc z("/usr/bin/sh", {"-c", "cd " + src.string() + " && zip -qr " + root_ + "/radar.zip ."});
  ASSERT_EQ(z.Wait(30s), 0) << z.err;
  ManageDir d("", false);
  // The archive written to root_ is requested under /root/ on the TLS server.
  const std::string url = https_ + "/root/radar.zip";
  Ran r = d.run({"plugin", "install", url});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path folder = fs::path(d.dir) / "plugin-apps" / "radar";
  // Only the start is compared, as the hint about settings follows. The address is printed before
  // the install is reported.
  EXPECT_TRUE(
      r.out.starts_with(fmt::format("Downloading {}\nInstalled radar 1.2.0 in {}.\n", url, folder.string())))
      << r.out;
  EXPECT_TRUE(fs::exists(folder / "bin" / "run"));
  EXPECT_TRUE(leftovers(d.dir).empty());
}

}  // namespace
}  // namespace kelb::cmd
