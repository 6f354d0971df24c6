/*
 * Exercises a log sink that splits written text into lines, keeps the newest in memory, and can
 * also feed a console callback, a size-limited file and live subscribers. Each test builds its own
 * buffer and, where files matter, works in a temporary directory that the fixture creates and
 * removes. Files are read back while the buffer is still open, so the tests also rely on a write
 * being visible as soon as it returns.
 */
#include "server/frame/log_buffer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kelb::server;
namespace fs = std::filesystem;

namespace {

class LogBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kelb-logbuf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_;
};

TEST_F(LogBufferTest, RingKeepsNewest2000) {
  LogBuffer b;
  for (int i = 1; i <= 2001; ++i) b.Write("line " + std::to_string(i) + "\n");
  auto all = b.Tail(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 2001");
  auto five = b.Tail(5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.front(), "line 1997");
  EXPECT_EQ(b.Tail(3000).size(), 2000u);
}

TEST_F(LogBufferTest, WritesSplitIntoLines) {
  LogBuffer b;
  b.Write("a\nb\n");
  // A lone newline is an empty line and is kept; the "c" below counts as a line even without a
  // newline.
  b.Write("\n");
  b.Write("c");
  EXPECT_EQ(b.Tail(), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST_F(LogBufferTest, FileConsoleAndRotation) {
  fs::path path = dir_ / "logs" / "kelb-tak.log";
  std::string console;
  LogBuffer b(
      path.string(), [&](std::string_view s) { console += s; }, 100);
  std::string line(40, 'x');
  line += '\n';  // 41 bytes
  b.Write(line);
  b.Write(line);
  EXPECT_EQ(read(path), line + line);
  // 82 + 19 > 100: rotates before writing, the write lands in a fresh file.
  b.Write("first of two lines\n");
  EXPECT_EQ(read(path), "first of two lines\n");
  EXPECT_EQ(read(path.string() + ".1"), line + line);
  EXPECT_EQ(console, line + line + "first of two lines\n");

  // Seeds the older generations to show the shift. The current file holds 19 bytes and the next
  // write adds 100, so it rotates: .2 moves to .3, .1 to .2, the current file to .1, and the text
  // "oldest" is gone.
  std::ofstream(path.string() + ".2") << "old two\n";
  std::ofstream(path.string() + ".3") << "oldest\n";
  b.Write(std::string(99, 'y') + "\n");
  EXPECT_EQ(read(path.string() + ".1"), "first of two lines\n");
  EXPECT_EQ(read(path.string() + ".2"), line + line);
  EXPECT_EQ(read(path.string() + ".3"), "old two\n");

  ASSERT_TRUE(b.Close());
  EXPECT_TRUE(b.Close());
  // Once closed, the file no longer grows, but lines still reach the memory ring. Closing twice
  // reports success both times.
  b.Write("after close\n");
  EXPECT_EQ(b.Tail(1).front(), "after close");
  EXPECT_EQ(read(path), std::string(99, 'y') + "\n");
}

TEST_F(LogBufferTest, AppendsToExistingFileAndCountsItsSize) {
  fs::path path = dir_ / "kelb-tak.log";
  std::ofstream(path) << std::string(90, 'o') << "\n";
  LogBuffer b(path.string(), {}, 100);
  b.Write("0123456789\n");  // 91 + 11 > 100
  EXPECT_EQ(read(path), "0123456789\n");
  EXPECT_EQ(read(path.string() + ".1").size(), 91u);
}

TEST_F(LogBufferTest, UnopenableFileKeepsWorkingInMemory) {
  // A directory occupies the log path, so it cannot be opened as a file.
  fs::create_directories(dir_ / "kelb-tak.log");
  LogBuffer b((dir_ / "kelb-tak.log").string());
  b.Write("still here\n");
  EXPECT_EQ(b.Tail(), std::vector<std::string>{"still here"});
}

TEST_F(LogBufferTest, SlowSubscriberMissesTheOldestLinesAndCancelStops) {
  LogBuffer b;
  auto [q, cancel] = b.Subscribe();
  auto [other, cancelOther] = b.Subscribe();
  const size_t n = LogQueue::kRoom + 44;
  // Nobody pops during the loop, so both queues overflow by 44: l0 to l43 are dropped and counted
  // as missed.
  for (size_t i = 0; i < n; ++i) b.Write("l" + std::to_string(i) + "\n");
  // It keeps the newest lines, in order.
  std::vector<std::string> got;
  while (auto line = q->TryPop()) got.push_back(*line);
  ASSERT_EQ(got.size(), LogQueue::kRoom);
  EXPECT_EQ(got.front(), "l44");
  EXPECT_EQ(got.back(), "l" + std::to_string(n - 1));
  EXPECT_EQ(q->Missed(), 44u);
  EXPECT_EQ(other->Missed(), 44u);
  cancel();
  b.Write("after cancel\n");
  EXPECT_FALSE(q->TryPop());
  // The other subscriber is still there.
  size_t otherGot = 0;
  while (other->TryPop()) ++otherGot;
  // The line written after the cancel pushed out one more old line here, so the count is still
  // exactly the room.
  EXPECT_EQ(otherGot, LogQueue::kRoom);
  b.Write("x\n");
  auto line = other->Pop(std::chrono::milliseconds(100));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "x");
  cancelOther();
}

// Long lines fill the room by their bytes before their count: a viewer
// that stalls holds a few megabytes at most, and the newest line, however
// long, is always there.
TEST_F(LogBufferTest, SlowSubscriberHoldsAtMostTheRoomsBytes) {
  LogBuffer b;
  auto [q, cancel] = b.Subscribe();
  const std::string mega(1024 * 1024, 'M');
  // Each line is one digit plus 1 MiB, hence the mega.size() + 1 in the expected count; the
  // newline is not stored.
  for (int i = 0; i < 10; ++i) b.Write(std::to_string(i) + mega + "\n");
  std::vector<std::string> got;
  while (auto line = q->TryPop()) got.push_back(*line);
  ASSERT_EQ(got.size(), LogQueue::kRoomBytes / (mega.size() + 1));
  EXPECT_EQ(got.back().front(), '9');
  EXPECT_EQ(q->Missed(), 10 - got.size());
  // Emptied, the room is whole again.
  for (int i = 0; i < 3; ++i) b.Write("short " + std::to_string(i) + "\n");
  // If popping did not give bytes back, these short lines would push each other out and "short 0"
  // would be lost.
  EXPECT_EQ(q->TryPop(), "short 0");
  cancel();
}

}  // namespace
