/*
 * Checks WriteFileAtomic by what it leaves on disk: content, mode bits and the number of folder
 * entries. The fixture gives each test its own temporary folder and removes it afterwards, so a
 * stray temporary file shows up as an extra entry. Replacement, failure of the last step, failure
 * to make the folder, and a reader running beside the writer are covered in turn.
 */
#include "safe/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using kelb::safe::WriteFileAtomic;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelb-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  size_t entries(const fs::path& d) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesReplacesAndLeavesNoTemporaryFile) {
  // Nothing here creates "sub", so the first write has to make the missing folder itself.
  fs::path target = dir_ / "sub" / "config.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "first\n", 0600));
  EXPECT_EQ(read(target), "first\n");
  ASSERT_TRUE(WriteFileAtomic(target.string(), "second\n", 0600));
  EXPECT_EQ(read(target), "second\n");
  EXPECT_EQ(entries(dir_ / "sub"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The mode follows the latest call, not the replaced file: 0600 becomes 0644. Empty content is a
  // valid write and yields an empty file.
  ASSERT_TRUE(WriteFileAtomic(target.string(), "", 0644));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read(target), "");
}

TEST_F(AtomicFileTest, FailedRenameKeepsTargetAndRemovesTemporary) {
  // A non-empty folder in place of the file cannot be replaced by rename.
  fs::path target = dir_ / "config.json";
  fs::create_directories(target / "keep");
  auto st = WriteFileAtomic(target.string(), "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fs::is_directory(target / "keep"));
  // The one entry is the config.json folder itself; a temporary file left behind would make it
  // two.
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(AtomicFileTest, FolderThatCannotBeMadeIsReported) {
  // A regular file stands where the parent folder should be, so no folder can be made there.
  std::ofstream(dir_ / "file") << "x";
  auto st = WriteFileAtomic((dir_ / "file" / "config.json").string(), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(read(dir_ / "file"), "x");
}

TEST_F(AtomicFileTest, ReaderSeesOldOrNewWholeFile) {
  fs::path target = dir_ / "config.json";
  // Two lengths and two letters make a cut or mixed read differ from both strings. An empty read,
  // as from a moment without the target, counts as bad too.
  std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomic(target.string(), a, 0600));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = read(target);
      if (s != a && s != b) ++bad;
    }
  });
  // Even rounds write b and odd ones a, so each write changes the content, starting from the a
  // already there.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(WriteFileAtomic(target.string(), i % 2 ? a : b, 0600));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
