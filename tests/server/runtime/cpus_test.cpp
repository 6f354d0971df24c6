#include "server/runtime/cpus.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/runtime/runtime.hpp"
#include "server/runtime/threads.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// The child that NetworkThreadsFollowTaskset runs under taskset: with
// KELB_RUNTIME_CHILD set, the program prints what a default Runtime starts
// and ends before any test runs. It is no test of its own, so that ctest
// never lists it.
class RuntimeChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("KELB_RUNTIME_CHILD")) return;
    Runtime rt;
    rt.Run();
    // The threads name themselves as they start.
    int named = 0;
    for (int i = 0; i < 200 && (named = testing::ThreadsNamed("kelb-net")) < rt.Threads(); ++i) usleep(10000);
    std::printf("allowed=%d threads=%d named=%d\n", AllowedCPUs(), rt.Threads(), named);
    rt.Join();
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const runtimeChild =
    ::testing::AddGlobalTestEnvironment(new RuntimeChild);

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(Runtime, NetworkThreadsFollowTaskset) {
  const int mine = AffinityCPUs();
  ASSERT_GT(mine, 0);
  // The first CPUs this test may use, as taskset lists.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::string one, two;
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (taken == 0) one = std::to_string(c);
    two += (taken ? "," : "") + std::to_string(c);
    ++taken;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string cpus;
    int want;
  };
  std::vector<Case> cases{{one, 1}};
  if (taken == 2) cases.push_back({two, 2});
  for (const Case& c : cases) {
    std::string out = run(fmt::format("KELB_RUNTIME_CHILD=1 taskset -c {} '{}' 2>&1", c.cpus, self));
    EXPECT_NE(out.find(fmt::format("allowed={} threads={} named={}\n", c.want, c.want, c.want)),
              std::string::npos)
        << "taskset -c " << c.cpus << ":\n"
        << out;
  }
}

// A cgroup tree in a temporary folder, mounted (as mountinfo says) at
// /sys/fs/cgroup beneath it.
class Cgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("kelb-cgroup-{}-{}", ::getpid(), counter_++);
    fs::create_directories(root_ / "sys/fs/cgroup/app.slice/svc");
  }
  void TearDown() override { fs::remove_all(root_); }
  void quota(const std::string& dir, const std::string& text) {
    std::ofstream(root_ / "sys/fs/cgroup" / dir / "cpu.max") << text;
  }
  int limit(const std::string& cgroup, const std::string& mountRoot = "/") {
    const std::string mountinfo = fmt::format(
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "41 31 0:38 {} /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n",
        mountRoot);
    return CgroupCPULimit(cgroup, mountinfo, root_.string());
  }
  fs::path root_;
  static inline int counter_ = 0;
};

TEST_F(Cgroup, QuotaOfTheCgroupOrItsParents) {
  const std::string leaf = "12:memory:/x\n0::/app.slice/svc\n";
  struct Case {
    std::string root, slice, svc;
    int want;
  };
  const Case cases[] = {
      {"", "", "", 0},                                // no files: no limit
      {"max 100000\n", "", "max 100000\n", 0},        // "max" everywhere
      {"", "", "200000 100000\n", 2},                 // two CPUs
      {"", "", "150000 100000\n", 2},                 // a part rounds up
      {"", "", "50000 100000\n", 1},                  // less than one CPU
      {"", "", "300000\n", 3},                        // the default period
      {"", "100000 100000\n", "400000 100000\n", 1},  // a parent is tighter
      {"200000 100000\n", "", "max 100000\n", 2},     // the root's quota
      {"", "", "garbage\n", 0},                       // unreadable: ignored
      {"", "", "100000 0\n", 0},                      // no period: ignored
  };
  for (const Case& c : cases) {
    quota("", c.root);
    quota("app.slice", c.slice);
    quota("app.slice/svc", c.svc);
    EXPECT_EQ(limit(leaf), c.want) << c.root << "|" << c.slice << "|" << c.svc;
  }
}

TEST_F(Cgroup, PathsAndMounts) {
  quota("app.slice/svc", "200000 100000\n");
  quota("app.slice", "300000 100000\n");
  EXPECT_EQ(limit("0::/app.slice/svc/\n"), 2);
  // A cgroup namespace: the process sees itself at the root of the mount.
  EXPECT_EQ(limit("0::/\n"), 0);
  // The mount shows only a subtree: paths are relative to its root.
  EXPECT_EQ(limit("0::/outer/app.slice\n", "/outer"), 3);
  EXPECT_EQ(limit("0::/elsewhere\n", "/outer"), 0);
  // No unified hierarchy, or no cgroup2 mount.
  EXPECT_EQ(limit("4:cpu:/app.slice/svc\n"), 0);
  EXPECT_EQ(CgroupCPULimit("0::/app.slice/svc\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", root_.string()),
            0);
}

TEST(Runtime, ConfiguredThreadsWin) {
  Runtime rt(3, 1);
  EXPECT_EQ(rt.Threads(), 3);
  EXPECT_GE(AllowedCPUs(), 1);
  EXPECT_LE(AllowedCPUs(), AffinityCPUs());
}

}  // namespace
}  // namespace kelb::server
