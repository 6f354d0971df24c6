/*
 * Runs the same look-ups below a ConfinedRoot twice, once with the default method and once with
 * the element walk forced, and expects the same refusals from both. The fixture builds a root with
 * a secret beside it and links that lead out or stay in. The one permitted difference is a link
 * that stays inside.
 */
#include "safe/confined.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelb::safe {
namespace {

namespace fs = std::filesystem;

// Tries the call itself on the current folder; any failure counts as not having it.
bool kernelHasOpenat2() {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

class Confined : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelb-confined-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/root/sub");
    std::ofstream(dir_ + "/root/sub/in.txt") << "inside";
    std::ofstream(dir_ + "/secret.txt") << "outside";
    fs::create_symlink(dir_ + "/secret.txt", dir_ + "/root/out-link");
    fs::create_directory_symlink(dir_, dir_ + "/root/up-dir");
    fs::create_symlink("sub/in.txt", dir_ + "/root/in-link");
    ConfinedRoot::ForceWalk(GetParam());
  }
  void TearDown() override {
    // The switch is static and outlives the test, so it is put back for whatever runs next in this
    // process.
    ConfinedRoot::ForceWalk(false);
    fs::remove_all(dir_);
  }
  // ok tells a refused open from an empty file, since both return an empty string.
  std::string read(const ConfinedRoot& root, std::string_view rel, bool& ok) {
    auto fd = root.OpenBeneath(rel, O_RDONLY);
    ok = fd.has_value();
    if (!fd) return {};
    char buf[64];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    ::close(*fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::string dir_;
};

TEST_P(Confined, NamesStayInsideTheRoot) {
  auto root = ConfinedRoot::Open(dir_ + "/root");
  ASSERT_TRUE(root) << root.error().message();
  bool ok = false;
  EXPECT_EQ(read(*root, "sub/in.txt", ok), "inside");
  EXPECT_TRUE(ok);
  EXPECT_EQ(read(*root, "./sub//in.txt", ok), "inside");
  // These leave the root by a leading "..", by one step down and two up, by an absolute path, by a
  // link as the last element, and by a link in the middle.
  for (std::string_view bad :
       {"../secret.txt", "sub/../../secret.txt", "/etc/passwd", "out-link", "up-dir/secret.txt"}) {
    read(*root, bad, ok);
    EXPECT_FALSE(ok) << bad;
  }
  auto dot = root->OpenBeneath(".", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dot);
  ::close(*dot);
  // A link that stays inside is followed by the kernel's confined look-up;
  // the element walk follows no link at all.
  read(*root, "in-link", ok);
  // Without openat2 the run named Openat2 is expected to refuse the link as well.
  if (GetParam() || !kernelHasOpenat2()) {
    EXPECT_FALSE(ok);
  } else {
    EXPECT_TRUE(ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Confined, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST(ConfinedOpen, MissingFolderFails) {
  EXPECT_FALSE(ConfinedRoot::Open("/nonexistent/kelb/folder"));
}

}  // namespace
}  // namespace kelb::safe
