// The logs and backup commands run as a person runs them: the end of the
// log file, following it across rotations, cuts and deletions and while a
// running server writes it, and backups saved in process and from a running
// server, listed with unzip.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/cmd.hpp"
#include "cmd/manage_fixture.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ManageDir;
using testing::Proc;

constexpr std::string_view kLogsUsage = "usage: kelb-tak logs [-f] [-n LINES]\n";

fs::path logFile(const ManageDir& d) {
  return fs::path(d.dir) / "logs" / "kelb-tak.log";
}

void writeLog(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Replaces the file whole, as one step: a follower never sees it half written.
void replaceLog(const fs::path& p, const std::string& text) {
  fs::path t = p;
  t += ".next";
  writeLog(t, text);
  fs::rename(t, p);
}

std::string numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{} {}\n", prefix, i);
  return out;
}

TEST(LogsCommand, PrintsTheEnd) {
  ManageDir d("", false);
  writeLog(logFile(d), numbered("line", 1, 150) + "\n\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"logs", "-n", "5"}, numbered("line", 146, 150)},
      {{"logs"}, numbered("line", 51, 150)},
      {{"log", "-n", "0"}, ""},
      {{"logs", "-n=1000"}, numbered("line", 1, 150)},
  };
  for (const auto& c : cases) {
    auto r = d.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
  }
  for (const std::string& n : std::vector<std::string>{"-1", "x", "99999999999999999999", "", "1.5"}) {
    auto r = d.run({"logs", "-n", n});
    EXPECT_EQ(r.status, 2) << n;
    EXPECT_EQ(r.err, kLogsUsage) << n;
  }
  ManageDir empty("", false);
  auto missing = empty.run({"logs"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kelb-tak: open " + logFile(empty).string() + ": No such file or directory\n");
}

TEST(LogsCommand, TailFileReadsBackwardsAcrossBlocks) {
  const std::string dir = testing::TempDir("kelb-tail");
  const std::string path = dir + "/f.log";
  // Lines of every length, so that block edges fall inside lines and on
  // line breaks.
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    lines.push_back(std::string(static_cast<size_t>(i % 97), 'a' + static_cast<char>(i % 26)) +
                    std::to_string(i));
    text += lines.back() + "\n";
  }
  writeLog(path, text);
  for (size_t n : {size_t{0}, size_t{1}, size_t{999}, size_t{3999}, size_t{4000}, size_t{5000}}) {
    std::vector<std::string> want(lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())),
                                  lines.end());
    EXPECT_EQ(tailFile(path, n), want) << n;
  }
  // One line longer than a block, without a final line break.
  writeLog(path, "first\n" + std::string(200000, 'x'));
  EXPECT_EQ(tailFile(path, 1), (std::vector<std::string>{std::string(200000, 'x')}));
  EXPECT_EQ(tailFile(path, 5), (std::vector<std::string>{"first", std::string(200000, 'x')}));
  writeLog(path, "a\n\nb\n" + std::string(100000, '\n'));
  EXPECT_EQ(tailFile(path, 2), (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(tailFile(path, 9), (std::vector<std::string>{"a", "", "b"}));
  for (const std::string& only : std::vector<std::string>{"", "\n\n\n"}) {
    writeLog(path, only);
    EXPECT_TRUE(tailFile(path, 3).empty());
  }
  EXPECT_TRUE(tailFile(dir + "/none.log", 3).empty());
  fs::remove_all(dir);
}

TEST(LogsCommand, FollowsAcrossRotationsCutsAndDeletions) {
  ManageDir d("", false);
  const fs::path log = logFile(d);
  writeLog(log, "old 1\nold 2\n");
  Proc f({"logs", "-f", "-n", "1", "--data", d.dir});
  ASSERT_TRUE(f.WaitFor("old 2\n", std::chrono::seconds(10))) << f.err;
  std::ofstream(log, std::ios::app) << "new 3\n";
  ASSERT_TRUE(f.WaitFor("new 3\n", std::chrono::seconds(10))) << f.out;

  // Renamed away and made anew, already longer than what was read: the new
  // file is read from its start.
  fs::rename(log, fs::path(log).concat(".1"));
  const std::string rotated = numbered("rotated", 1, 20);
  replaceLog(log, rotated);
  ASSERT_TRUE(f.WaitFor("rotated 20\n", std::chrono::seconds(10))) << f.out;
  // Cut below the offset in place: from the start again.
  { std::ofstream(log, std::ios::trunc) << "cut 1\n"; }
  ASSERT_TRUE(f.WaitFor("cut 1\n", std::chrono::seconds(10))) << f.out;
  // Deleted, then back.
  fs::remove(log);
  replaceLog(log, "back 1\n");
  ASSERT_TRUE(f.WaitFor("back 1\n", std::chrono::seconds(10))) << f.out;
  EXPECT_EQ(f.out, "old 2\nnew 3\n" + rotated + "cut 1\nback 1\n");

  f.Signal(SIGINT);
  EXPECT_EQ(f.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(f.err, "");
}

TEST(LogsCommand, FollowsARunningServer) {
  ManageDir d;
  testing::RunningServer s(d);
  ASSERT_TRUE(s.up) << s.proc().err;
  // The last line shows that the follower has taken its start.
  Proc f({"logs", "-f", "-n", "1", "--data", d.dir});
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        f.Pump(std::chrono::milliseconds(20));
        return f.out.ends_with("\n");
      },
      std::chrono::seconds(10)))
      << f.err;
  EXPECT_EQ(testing::Lines(f.out).size(), 1u) << f.out;
  auto add = d.run({"user", "add", "zed-follow", "--password", "Secret-123-abc"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_TRUE(f.WaitFor("zed-follow", std::chrono::seconds(10))) << f.out;
  f.Signal(SIGTERM);
  EXPECT_EQ(f.Wait(std::chrono::seconds(10)), 0);
}

// The names unzip -l lists.
std::vector<std::string> zipNames(const std::string& zip) {
  auto r = testing::RunTool("/usr/bin/unzip", {"-Z1", zip});
  EXPECT_EQ(r.status, 0) << r.err;
  return testing::Lines(r.out);
}

bool hasName(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// "Saved PATH (N bytes)" with the server's file name: the path.
std::string savedPath(const std::string& out, const std::string& folder) {
  std::smatch m;
  const std::regex re("^Saved (.*/kelb-tak-backup-\\d{8}-\\d{6}\\.zip) \\((\\d+) bytes\\)\n$");
  if (!std::regex_match(out, m, re)) return {};
  if (fs::path(m[1].str()).parent_path() != fs::path(folder)) return {};
  if (std::to_string(fs::file_size(m[1].str())) != m[2].str()) return {};
  return m[1];
}

std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".kelb-tak-download-")) out.push_back(e.path().string());
  }
  return out;
}

void checkBackups(const ManageDir& d, const std::string& work) {
  auto plain = d.run({"backup"}, "", work);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string first = savedPath(plain.out, work);
  ASSERT_FALSE(first.empty()) << plain.out;
  auto names = zipNames(first);
  EXPECT_TRUE(hasName(names, "config.json"));
  EXPECT_TRUE(hasName(names, "certs/ca.pem"));
  EXPECT_FALSE(hasName(names, "files/ab/stored.bin"));
  EXPECT_FALSE(hasName(names, "control.token"));
  fs::remove(first);

  const std::string into = (fs::path(work) / "into").string();
  fs::create_directories(into);
  auto withFiles = d.run({"backup", into, "--files"});
  ASSERT_EQ(withFiles.status, 0) << withFiles.err;
  const std::string second = savedPath(withFiles.out, into);
  ASSERT_FALSE(second.empty()) << withFiles.out;
  EXPECT_TRUE(hasName(zipNames(second), "files/ab/stored.bin"));

  auto named = d.run({"backup", "mine.zip"}, "", work);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(named.out.starts_with("Saved " + (fs::path(work) / "mine.zip").string() + " (")) << named.out;
  EXPECT_TRUE(hasName(zipNames((fs::path(work) / "mine.zip").string()), "config.json"));

  auto nowhere = d.run({"backup", (fs::path(work) / "no" / "such" / "x.zip").string()});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_FALSE(fs::exists(fs::path(work) / "no"));
  EXPECT_TRUE(leftovers(work).empty());
  EXPECT_TRUE(leftovers(into).empty());
}

TEST(BackupCommand, InProcessAndFromARunningServer) {
  ManageDir d;
  fs::create_directories(fs::path(d.dir) / "files" / "ab");
  std::ofstream(fs::path(d.dir) / "files" / "ab" / "stored.bin") << "stored bytes";
  const std::string work = testing::TempDir("kelb-backup");
  {
    SCOPED_TRACE("in process");
    checkBackups(d, work);
  }
  fs::remove_all(work);
  fs::create_directories(work);
  testing::RunningServer s(d);
  ASSERT_TRUE(s.up) << s.proc().err;
  {
    SCOPED_TRACE("running server");
    checkBackups(d, work);
  }
  fs::remove_all(work);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build's peak also counts its shadow memory and AddressSanitizer's
// quarantine of freed blocks (kept to 8 MiB here); a gigabyte held at once
// still shows above this, and the instrumented copy takes minutes.
constexpr long kBackupPeakKiB = 512 * 1024;
constexpr std::chrono::seconds kBackupLimit{600};
#else
constexpr long kBackupPeakKiB = 64 * 1024;
// Writing a gigabyte takes seconds here, and minutes on a machine that is
// busy with other work: the limit only catches a command that hangs.
constexpr std::chrono::seconds kBackupLimit{300};
#endif

testing::ExtraEnv backupEnv(const std::string& work) {
  testing::ExtraEnv e{{"TZ=UTC"}, work};
  for (auto& v : testing::SmallQuarantine()) e.vars.push_back(v);
  return e;
}

TEST(BackupCommand, StoredFilesOfAGigabyteStayOutOfMemory) {
  ManageDir d("", false);
  const fs::path big = fs::path(d.dir) / "files" / "big" / "blob";
  fs::create_directories(big.parent_path());
  {
    // Bytes that do not compress, so that the archive is as large.
    std::ofstream out(big, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1024; ++i) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::string work = testing::TempDir("kelb-backup-big");
  auto r =
      testing::RunBinIn({"backup", "big.zip", "--files", "--data", d.dir}, backupEnv(work), "", kBackupLimit);
  ASSERT_EQ(r.status, 0) << r.err;
  rusage ru{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
  EXPECT_LT(ru.ru_maxrss, kBackupPeakKiB) << "kilobytes at most in the backup command";
  EXPECT_GE(fs::file_size(fs::path(work) / "big.zip"), std::uintmax_t{1} << 30);
  fs::remove_all(work);
}

}  // namespace
}  // namespace kelb::cmd
