// The update package: versions, the download base, the checksum list, the
// newest release and its install over a file, with the network calls made
// by a stand-in transport that serves files of a folder.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "update/update.hpp"

namespace kelb::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the update package without a network: a folder of files is served through a Transport
// whose functions are plain lambdas, and the environment variable for the download base points at
// it. The usual path is to publish a build with its checksum list, ask Latest for the release,
// which reads the list alone, and then call Install, which downloads, checks and replaces the
// target. The variable and the replaceable functions probeVersion and inContainerFn are state of
// the whole process, so the fixture and the container test put back what they replace.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The stream is a temporary, so the file is flushed and closed at the end of the statement and the
// next line of a test can read, hash or run it.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(UpdateVersion, ComparesAndParses) {
  struct Case {
    const char *candidate, *current;
    bool newer;
  };
  // 1.10.0 over 1.9.9 tells numeric order from text order, where "10" would sort before "9". With
  // "dev" on either side nothing counts as newer.
  for (const Case& c :
       {Case{"1.10.0", "1.9.9", true}, Case{"v2.0.0", "2.0.0", false}, Case{"2.0.0", "dev", false},
        Case{" 3.0.12 ", "3.0.11", true}, Case{"dev", "1.0.0", false}, Case{"1.0.0", "1.0.0", false},
        Case{"0.1.1", "0.1.0", true}, Case{"1.0.0", "1.0.1", false}}) {
    EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
  }
  // Exactly three unsigned numbers are required, with at most one "v" in front. The long row of
  // nines is there for overflow: it must be refused, not wrapped to a small number.
  for (const char* bad : {"1.2", "1.2.3-rc1", "1.2.3.4", "dev", "99999999999999999999.0.0", "", "1..3",
                          "1.2.", "-1.2.3", "1.2.x", "vv1.2.3"}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }
  // A leading plus is accepted, though the minus in the list above is not.
  EXPECT_EQ(parseVersion("+1.2.3"), (std::array<uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(parseVersion("v1.2.3"), (std::array<uint64_t, 3>{1, 2, 3}));
  // This is 2^64-1, the largest value a field can hold.
  EXPECT_EQ(parseVersion("18446744073709551615.0.0"),
            (std::array<uint64_t, 3>{18446744073709551615ull, 0, 0}));

  // The text holds two versions, the program's and the compiler's, and the first one has to win.
  EXPECT_EQ(VersionFrom("KELB TAK 3.0.12 (gcc 12.2.0 linux/amd64)").value(), "3.0.12");
  EXPECT_EQ(VersionFrom("kelb-tak v9.9.9\n").value(), "9.9.9");
  auto none = VersionFrom("KELB TAK dev (gcc)");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the published build did not report a version");
}

TEST(UpdateBase, ComesFromTheEnvironmentAndMustBeHTTPS) {
  ::setenv("KELB_TAK_BASE", "http://127.0.0.1:9//", 1);
  // Both trailing slashes are dropped, so that joining the base and a file name with "/" gives a
  // single slash.
  EXPECT_EQ(Base(), "http://127.0.0.1:9");
  ::setenv("KELB_TAK_BASE", "", 1);
  // An empty variable counts as unset.
  EXPECT_EQ(Base(), kDefaultBase);
  ::unsetenv("KELB_TAK_BASE");
  EXPECT_EQ(Base(), kDefaultBase);
  EXPECT_TRUE(CheckBase(kDefaultBase));

  for (const char* ok : {"https://example.org/builds", "HTTPS://example.org", "http://127.0.0.1:8080",
                         "http://localhost/x", "http://[::1]:9", "http://127.1.2.3"}) {
    EXPECT_TRUE(CheckBase(ok)) << ok;
  }
  for (const char* bad : {"http://example.org", "ftp://127.0.0.1/", "http://127.0.0.1.example.org/",
                          "http://example.org@evil.example/", "file:///tmp", "https://", "127.0.0.1:80"}) {
    auto st = CheckBase(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "the download base must use https");
  }
  // The host of a user part is the one after "@".
  EXPECT_TRUE(CheckBase("http://evil.example@127.0.0.1/"));
}

// Two different digests of valid form, 64 lowercase hex digits each, so that a test can tell which
// entry of a list was taken.
constexpr std::string_view kSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(UpdateSums, ReadsTheListAsChecksumToolsWriteIt) {
  const std::string asset = AssetName();
  EXPECT_EQ(asset, "kelb-tak-linux-amd64");
  // An uppercase digest must come back in lowercase, since the result is compared with kSum below.
  // The same line also carries the "*" of binary mode and a CR before the line feed.
  std::string upper(kSum);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto s = parseSums(fmt::format("{}  *{}\r\n", upper, asset), asset);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->sum, kSum);
  EXPECT_EQ(s->version, "");

  // Three fields, a short digest and garbage are skipped; the first good
  // entry wins; the versioned name with the same digest gives the version.
  std::string list = fmt::format("{0}  {1}  extra\n{2}  {1}\n", kSum, asset, kSum.substr(1));
  // The length is passed because the text contains a zero byte, at which a plain C string would
  // end.
  list += std::string("\x01\xff\xfe garbage \0 line\n", 20);
  list += fmt::format(
      "{0}  kelb-tak-2.0.0-linux-amd64\n{1}  {2}\n{1}  kelb-tak-9.9.9-linux-amd64\n{1}  "
      "kelb-tak-9.9.9-linux-arm64\n{0}  {2}\n",
      kSum, kOther, asset);
  s = parseSums(std::string_view(list.data(), list.size()), asset);
  ASSERT_TRUE(s) << s.error().message();
  // The entry 2.0.0 comes first but has the digest kSum, so it must not lend its version to the
  // build chosen by kOther. The arm64 name has the right digest but the wrong platform.
  EXPECT_EQ(s->sum, kOther);
  EXPECT_EQ(s->version, "9.9.9");

  auto missing = parseSums(fmt::format("{}  kelb-tak-windows-amd64.exe\n", kSum), asset);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no build published for this system (kelb-tak-linux-amd64)");

  // 65537 bytes fail the whole list, even though a good entry follows. With 65536, in the last
  // check, the line is merely skipped as garbage and the entry after it is found.
  auto longLine =
      parseSums(std::string(64 * 1024 + 1, 'a') + "\n" + fmt::format("{}  {}\n", kSum, asset), asset);
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().message(), "update: a line of the checksum list is longer than 64 KiB");
  EXPECT_TRUE(parseSums(std::string(64 * 1024, 'a') + "\n" + fmt::format("{}  {}\n", kSum, asset), asset));
}

// Serves the files of a folder: a missing file is 404, a status set for a
// name answers that, and every request is written down.
struct FolderSite {
  fs::path dir;
  // Must not end in a slash, because name() drops one character more than its length.
  std::string base = "http://127.0.0.1:9";
  std::map<std::string, long> status;
  std::string lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
  bool cutDownloads = false;  // say the body went past the limit
  std::vector<std::string> asked;

  std::string name(const std::string& url) const { return url.substr(base.size() + 1); }
  // Both functions capture this, so the site must outlive the Transport and stay in place. In
  // return, a change to status, lastModified or cutDownloads takes effect on a Transport that was
  // made earlier, which several tests rely on.
  Transport transport() {
    Transport t;
    t.get = [this](const std::string& url, size_t maxBody) -> Result<Fetched> {
      asked.push_back("GET " + name(url));
      EXPECT_EQ(maxBody, kMaxSumsBytes);
      Fetched f;
      // A status set by the test wins over the file, so a file that exists can still answer 500.
      f.status = status.count(name(url)) ? status[name(url)] : fs::exists(dir / name(url)) ? 200 : 404;
      // Reading a missing file gives an empty body, which goes with the 404.
      f.body = slurp(dir / name(url));
      // A body over the limit is not an error here: the first maxBody bytes are handed over with
      // the truncated flag, and the caller has to deal with it.
      if (f.body.size() > maxBody) {
        f.body.resize(maxBody);
        f.truncated = true;
      }
      f.lastModified = lastModified;
      return f;
    };
    t.download = [this](const std::string& url, const std::string& file,
                        uint64_t maxBytes) -> Result<Fetched> {
      asked.push_back("DOWNLOAD " + name(url));
      EXPECT_EQ(maxBytes, kMaxDownload);
      EXPECT_TRUE(fs::exists(file)) << "the temporary file is made first";
      Fetched f;
      f.status = status.count(name(url)) ? status[name(url)] : fs::exists(dir / name(url)) ? 200 : 404;
      // The file is written for a failed status too, so the installer has something to clean up in
      // that case as well.
      spit(file, slurp(dir / name(url)));
      f.bytes = fs::file_size(file);
      // The body is in fact complete; only the flag is set, which reaches the size error without a
      // huge file.
      f.truncated = cutDownloads;
      return f;
    };
    return t;
  }
};

class UpdateSite : public ::testing::Test {
 protected:
  // The site and the install folder are separate, so that leftovers() sees only what an install or
  // a replace put beside the target.
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-update");
    site_.dir = fs::path(root_) / "site";
    install_ = fs::path(root_) / "bin";
    fs::create_directories(site_.dir);
    fs::create_directories(install_);
    ::setenv("KELB_TAK_BASE", site_.base.c_str(), 1);
    savedProbe_ = probeVersion();
  }
  // A test may have replaced the probe or changed the base, and either would otherwise leak into
  // the tests that run after it in the same process.
  void TearDown() override {
    probeVersion() = savedProbe_;
    ::unsetenv("KELB_TAK_BASE");
    fs::remove_all(root_);
  }
  // Publishes content as this platform's build, listed under version.
  std::string publish(std::string_view content, std::string_view version) {
    spit(site_.dir / AssetName(), content);
    // The digest is taken from the file as written, so the list and the build agree until a test
    // changes one of them.
    auto sum = fileSum((site_.dir / AssetName()).string());
    EXPECT_TRUE(sum);
    std::string list = fmt::format("{}  {}\n", *sum, AssetName());
    // Latest learns the version from this second line with the same digest. An empty version
    // leaves it out.
    if (!version.empty()) list += fmt::format("{}  {}\n", *sum, VersionedAssetName(version));
    spit(site_.dir / kSumsName, list);
    return *sum;
  }
  // Names whatever else lies in the install folder, such as a forgotten temporary file or an
  // ".old" copy.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_)) {
      if (e.path().filename() != "kelb-tak") out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string root_;
  fs::path install_;
  FolderSite site_;
  std::function<Result<std::string>(const std::string&)> savedProbe_;
};

TEST_F(UpdateSite, TheNewestReleaseComesFromTheListAlone) {
  const std::string sum = publish("#!/bin/sh\necho kelb-tak 9.9.9\n", "9.9.9");
  Transport t = site_.transport();
  auto r = Latest(t, "0.1.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "9.9.9");
  EXPECT_EQ(r->URL, "http://127.0.0.1:9/kelb-tak-linux-amd64");
  EXPECT_EQ(r->sum, sum);
  // The default Last-Modified of the site, expressed in seconds since 1970.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(r->Published), 784111777);
  // Nothing was downloaded, let alone run.
  EXPECT_EQ(site_.asked, std::vector<std::string>{"GET SHA256SUMS-kelb-tak.txt"});

  // An unreadable date leaves the zero time.
  site_.lastModified = "yesterday";
  // The Transport is the same as before and picks up the changed date through the site. A bad date
  // does not fail the call.
  r = Latest(t, "0.1.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Published, std::chrono::system_clock::time_point{});

  // A list without the versioned entry: the version is not known.
  publish("#!/bin/sh\necho kelb-tak 9.9.9\n", "");
  r = Latest(t, "0.1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "the checksum list names no version for kelb-tak-linux-amd64 (an entry kelb-tak-X.Y.Z-linux-amd64 with "
      "the same digest)");
}

TEST_F(UpdateSite, TheRunningBuildKnowsItsOwnVersion) {
  // The test program stands for the running executable.
  auto self = selfPath();
  ASSERT_TRUE(self);
  // The list gets no versioned entry here. The published digest equals that of the running
  // program, so Latest can use the version it was given, without its "v".
  fs::copy_file(*self, site_.dir / AssetName());
  auto sum = fileSum((site_.dir / AssetName()).string());
  ASSERT_TRUE(sum);
  spit(site_.dir / kSumsName, fmt::format("{}  {}\n", *sum, AssetName()));
  Transport t = site_.transport();
  auto r = Latest(t, "v0.1.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "0.1.0");
  // The list was the only request; the build was recognised by its digest without a download.
  EXPECT_EQ(site_.asked.size(), 1u);
}

TEST_F(UpdateSite, ListFailuresAreReported) {
  Transport t = site_.transport();
  // Nothing has been published yet, so the list itself is missing.
  auto r = Latest(t, "0.1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http://127.0.0.1:9/SHA256SUMS-kelb-tak.txt: HTTP 404");
  publish("x", "1.0.0");
  site_.status["SHA256SUMS-kelb-tak.txt"] = 500;
  r = Latest(t, "0.1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http://127.0.0.1:9/SHA256SUMS-kelb-tak.txt: HTTP 500");
  site_.status.clear();

  // Only the first MiB of the list is read: an entry past it is not seen.
  const std::string sum = publish("x", "1.0.0");
  // Only ten characters of the entry fit below the limit. They are too few for a digest, so the
  // cut line is skipped as garbage and the build counts as not published.
  std::string list(kMaxSumsBytes - 10, '\n');
  list += fmt::format("{}  {}\n", sum, AssetName());
  spit(site_.dir / kSumsName, list);
  r = Latest(t, "0.1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no build published for this system (kelb-tak-linux-amd64)");

  // A base that is plain http to another machine is refused before any request.
  ::setenv("KELB_TAK_BASE", "http://downloads.example.org", 1);
  site_.asked.clear();
  r = Latest(t, "0.1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download base must use https");
  EXPECT_TRUE(site_.asked.empty());
}

TEST_F(UpdateSite, InstallReplacesTheTargetWithTheCheckedBuild) {
  // The build is a script that can really run and names 9.9.9, because Install compares the
  // version a build reports with the one from the list.
  const std::string build = "#!/bin/sh\necho 'kelb-tak 9.9.9 (test build)'\n";
  publish(build, "9.9.9");
  const fs::path target = install_ / "kelb-tak";
  spit(target, "old program");
  Transport t = site_.transport();
  auto r = Latest(t, "0.1.0");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Install(t, target.string()));
  EXPECT_EQ(slurp(target), build);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(leftovers().empty());
  // A default Release, one that Latest did not fill in, is refused.
  EXPECT_FALSE(Release{}.Install(t, target.string()));
  EXPECT_EQ(Release{}.Install(t, target.string()).error().message(), "no release to install");
}

TEST_F(UpdateSite, AFailedInstallLeavesTheTargetAndNoTemporaryFile) {
  const fs::path target = install_ / "kelb-tak";
  const std::string build = "#!/bin/sh\necho 'kelb-tak 9.9.9 (test build)'\n";
  // One way for Install to fail. The function arrange runs after Latest has succeeded, so the
  // error can only come from the install itself.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;
    std::string content;  // published; empty: the good build
  };
  // The first case appends one byte after the list was written, which breaks the digest. The last
  // publishes a script with a matching digest, so it gets past the checksum and fails only when it
  // is run.
  const std::vector<Case> cases = {
      {"other content", [&] { spit(site_.dir / AssetName(), build + "#"); },
       "checksum mismatch for kelb-tak-linux-amd64"},
      {"too long", [&] { site_.cutDownloads = true; }, update::ErrTooLarge.text},
      {"gone", [&] { site_.status[AssetName()] = 404; }, "http://127.0.0.1:9/kelb-tak-linux-amd64: HTTP 404"},
      {"wrong version",
       [&] { probeVersion() = [](const std::string&) -> Result<std::string> { return "9.9.8"; }; },
       "the published build reports version 9.9.8, not 9.9.9"},
      {"no version", [&] { probeVersion() = [](const std::string& p) { return runProbe(p, 5s); }; },
       "the published build did not report a version", "#!/bin/sh\necho hello\n"},
  };
  // The cases share one fixture, so each round first undoes what the previous one arranged:
  // target, status, cut flag and probe, and only then publishes.
  for (const Case& c : cases) {
    spit(target, "old program");
    site_.status.clear();
    site_.cutDownloads = false;
    probeVersion() = savedProbe_;
    publish(c.content.empty() ? build : c.content, "9.9.9");
    Transport t = site_.transport();
    auto r = Latest(t, "0.1.0");
    ASSERT_TRUE(r) << c.what;
    c.arrange();
    auto st = r->Install(t, target.string());
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    // The old program must survive byte for byte, which means the target may be touched only after
    // the download has passed its checks.
    EXPECT_EQ(slurp(target), "old program") << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what << ": " << (leftovers().empty() ? "" : leftovers()[0]);
  }
}

TEST_F(UpdateSite, ReplaceSetsAsideWhatCannotBeOverwritten) {
  // A file over a file: one rename, no ".old".
  const fs::path target = install_ / "kelb-tak";
  spit(target, "old");
  spit(install_ / "new", "new");
  ASSERT_TRUE(Replace((install_ / "new").string(), target.string()));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(install_ / "kelb-tak.old"));

  // A folder in the way cannot be renamed over: it goes aside (replacing an
  // earlier ".old") and the new file takes its name.
  const fs::path dirTarget = install_ / "tool";
  // The folder is not empty, so it can only be moved away whole; the check for "inside" below
  // shows that its content went along.
  fs::create_directories(dirTarget / "inside");
  spit(install_ / "tool.old", "stale");
  spit(install_ / "new", "fresh");
  ASSERT_TRUE(Replace((install_ / "new").string(), dirTarget.string()));
  EXPECT_EQ(slurp(dirTarget), "fresh");
  EXPECT_TRUE(fs::is_directory(install_ / "tool.old" / "inside"));

  // The target's folder is gone: the new file is removed with the error.
  spit(install_ / "new", "x");
  auto st = Replace((install_ / "new").string(), (install_ / "missing" / "kelb-tak").string());
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(install_ / "new"));
}

TEST_F(UpdateSite, TheProbeRunsTheBuildWithinLimits) {
  auto script = [&](std::string_view name, std::string_view body) {
    const fs::path p = install_ / name;
    spit(p, fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  // The script prints its version only when its first argument is "version", so this also checks
  // how the build is called.
  EXPECT_EQ(runProbe(script("ok", "[ \"$1\" = version ] && echo 'kelb-tak 9.9.9 (test build)'"), 5s).value(),
            "9.9.9");
  // A good version in the output does not count when the exit status is not zero.
  auto failed = runProbe(script("fails", "echo kelb-tak 9.9.9; exit 3"), 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the published build exited with status 3");
  // The script would sleep for a minute; the limit of 300 ms has to end the wait, and the message
  // gives it in seconds.
  auto hung = runProbe(script("hangs", "sleep 60"), 300ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "the published build did not answer within 0.3s");
  // 50 MB of output: only the first 64 KiB is kept, and the version in it counts.
  EXPECT_EQ(runProbe(script("chatty", "echo kelb-tak 9.9.9; head -c 50000000 /dev/zero | tr '\\\\0' x"), 20s)
                .value(),
            "9.9.9");
  // Only the start of the message is compared; what follows it is left open.
  auto notRun = runProbe((install_ / "absent").string(), 5s);
  ASSERT_FALSE(notRun);
  EXPECT_TRUE(notRun.error().message().starts_with("the published build could not be run"))
      << notRun.error().message();
}

TEST(UpdateContainer, TheVariableCounts) {
  ::setenv("container", "podman", 1);
  EXPECT_TRUE(InContainer());
  ::unsetenv("container");
  // Whether the tests themselves run in a container is not known, so the detection is replaced by
  // a constant before the negative check and put back after it.
  auto saved = inContainerFn();
  inContainerFn() = [] { return false; };
  EXPECT_FALSE(InContainer());
  inContainerFn() = saved;
}

}  // namespace
}  // namespace kelb::update
