// The GeoChat purge over real day files: which lines go, which files are
// never touched, what a rewritten file looks like, and that a purged file
// is not read again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "server/history/history.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

std::string line(std::string_view type, std::string_view uid = "u1") {
  return fmt::format(R"({{"t":"2026-01-01T00:00:00Z","u":"{}","y":"{}","g":["A"],"x":"<event/>"}})", uid,
                     type);
}

class GeoChatPurge : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-purge");
    dir_ = fs::path(root_) / "history";
    fs::create_directories(dir_);
    auto h = History::Open(dir_.string());
    ASSERT_TRUE(h) << h.error().message();
    h_ = std::move(*h);
  }
  void TearDown() override {
    h_.reset();
    fs::remove_all(root_);
  }
  fs::path day(int daysAgo) const { return dir_ / (historyDayName(now_ - 24h * daysAgo) + ".jsonl"); }

  std::string root_;
  fs::path dir_;
  std::unique_ptr<History> h_;
  cot::Time now_ = cot::Now();
};

TEST_F(GeoChatPurge, DropsChatLinesAndKeepsEverythingElse) {
  const std::string kept = line("a-f-G-U-C") + "\n" + line("B-T-F", "caps") + "\n" + line("b-t", "short") +
                           "\n" + "not json at all b-t-f\n" + R"({"t":"x","u":"no-type"})" + "\n" +
                           R"({"t":"x","u":"broken","y":"b-t-f","x":)" + "\n";
  const std::string input = line("b-t-f") + "\n" + kept + line("b-t-f-d-r", "longer") + "\r\n" +
                            line("a-h-G", "crlf") + "\r\n" + line("a-u-G", "last");  // no final LF
  writeFile(day(3), input);
  ::chmod(day(3).c_str(), 0640);

  EXPECT_EQ(h_->PurgeGeoChat(1, now_), 2);
  EXPECT_EQ(readFile(day(3)), kept + line("a-h-G", "crlf") + "\n" + line("a-u-G", "last") + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(day(3).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(day(3).string() + ".tmp"));

  // Not read again in this run of the program: a chat line added since stays.
  std::ofstream(day(3), std::ios::app) << line("b-t-f", "later") << "\n";
  EXPECT_EQ(h_->PurgeGeoChat(1, now_), 0);
  EXPECT_NE(readFile(day(3)).find("later"), std::string::npos);
  // A new program run (a new history) reads it once more.
  h_.reset();
  auto again = History::Open(dir_.string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->PurgeGeoChat(1, now_), 1);
}

TEST_F(GeoChatPurge, FilesThatAreNeverTouched) {
  const std::string chat = line("b-t-f") + "\n";
  writeFile(day(0), chat);  // today
  writeFile(day(1), chat);  // yesterday
  writeFile(dir_ / "notes.jsonl", chat);
  writeFile(dir_ / "2024-13-01.jsonl", chat);
  writeFile(dir_ / "2024-02-30.jsonl", chat);
  const std::string plain = line("a-f-G-U-C") + "\r\n" + line("a-f-G");  // would change if rewritten
  writeFile(day(5), plain);
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, day(5).c_str(), times, 0), 0);

  EXPECT_EQ(h_->PurgeGeoChat(0, now_), 0);
  EXPECT_EQ(h_->PurgeGeoChat(-4, now_), 0);
  EXPECT_EQ(readFile(day(1)), chat);

  // A huge day count removes nothing and overflows nothing, in the purge
  // and in the trim of whole day files alike.
  for (int64_t huge : {int64_t{200'000}, int64_t{1'000'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(h_->PurgeGeoChat(huge, now_), 0) << huge;
    EXPECT_EQ(h_->Cleanup(huge, now_), 0) << huge;
  }

  // Whatever the count, today's file stays; with 1 day, yesterday's goes
  // whole (its midnight is more than a day back).
  EXPECT_EQ(h_->PurgeGeoChat(1, now_), 1);
  EXPECT_EQ(readFile(day(0)), chat);
  EXPECT_EQ(readFile(day(1)), "");
  for (const char* other : {"notes.jsonl", "2024-13-01.jsonl", "2024-02-30.jsonl"})
    EXPECT_EQ(readFile(dir_ / other), chat) << other;
  EXPECT_EQ(readFile(day(5)), plain);
  struct stat st {};
  ASSERT_EQ(::stat(day(5).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
}

TEST_F(GeoChatPurge, OddEntriesAreSkippedAndTheNextFileIsHandled) {
  // A folder and a symbolic link under day-file names, and a line longer
  // than any record may be, copied through as it stands.
  fs::create_directories(day(10));
  writeFile(dir_ / "target.jsonl", line("b-t-f") + "\n");
  fs::create_symlink(dir_ / "target.jsonl", day(9));
  const std::string huge = R"({"t":"x","u":"big","y":"a-f-G","x":")" + std::string(17 << 20, 'z') + "\"}";
  writeFile(day(8), huge + "\n" + line("b-t-f") + "\n" + line("a-f-G") + "\n");

  EXPECT_EQ(h_->PurgeGeoChat(2, now_), 1);
  EXPECT_TRUE(fs::is_directory(day(10)));
  EXPECT_EQ(readFile(dir_ / "target.jsonl"), line("b-t-f") + "\n");
  EXPECT_EQ(readFile(day(8)), huge + "\n" + line("a-f-G") + "\n");
}

}  // namespace
}  // namespace kelb::server
