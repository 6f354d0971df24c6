#include "pki/files.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace kelb::pki {
namespace {

using ptest::Mode;
using ptest::Slurp;
using ptest::TempDir;

bool tempLeft(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp-")) return true;
  return false;
}

TEST(WriteFileAtomic, CreatesFoldersReplacesAndSetsPermission) {
  TempDir dir;
  auto target = dir / "a/b/secret.key";
  ASSERT_TRUE(WriteFileAtomic(target, "one", 0600));
  EXPECT_EQ(Slurp(target), "one");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(Mode(dir / "a"), 0755u);
  ASSERT_TRUE(WriteFileAtomic(target, std::string(200000, 'x'), 0644));
  EXPECT_EQ(Slurp(target).size(), 200000u);
  EXPECT_EQ(Mode(target), 0644u);
  EXPECT_FALSE(tempLeft(dir / "a/b"));
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder in the target's place can be neither renamed over nor removed.
  std::filesystem::create_directories(dir / "target/inner");
  auto s = WriteFileAtomic(dir / "target", "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("rename"), std::string::npos) << s.error().message();
  EXPECT_FALSE(tempLeft(dir.path()));
  // A file where a folder must be.
  ptest::Spit(dir / "file", "x");
  EXPECT_FALSE(WriteFileAtomic(dir / "file/child", "data", 0600));
}

}  // namespace
}  // namespace kelb::pki
