// A held child program: its folder, its whole environment, its process
// group, its output pipes, and the signal it gets when the thread that
// started it ends.
#include "safe/child.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace kelb::safe {
namespace {

using namespace std::chrono_literals;

// Returns only when every holder of the pipe's write end has closed it, or on a read error, so a
// surviving grandchild would keep it blocked.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie has ended; only its parent's wait is missing.
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    stat.assign(buf, n);
  }
  // The program name stands in parentheses and may itself contain one, so the last ")" is searched
  // for. In "12 (sh) Z 1" it is at index 6 and the state letter at 8.
  auto close = stat.rfind(')');
  // An unreadable or short stat counts as alive; callers that poll simply ask again.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

TEST(Spawn, FolderWholeEnvironmentNullInputAndBothPipes) {
  const std::string dir = std::filesystem::temp_directory_path() / "kelb-child-dir";
  std::filesystem::create_directories(dir);
  SpawnOptions o;
  o.dir = dir;
  o.env = {"ONLY=this", "PATH=/usr/bin:/bin"};
  // cat ends at once only if the input is empty; an inherited terminal would hang the test. PWD in
  // the expected output is set by the shell itself, not passed in.
  auto c = Spawn("sh", {"-c", "pwd; env | sort; cat; echo err >&2; exit 4"}, o);
  ASSERT_TRUE(c) << c.error().message();
  const std::string out = readToEnd(c->Out());
  EXPECT_EQ(out, std::filesystem::canonical(dir).string() + "\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" +
                     std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(readToEnd(c->Err()), "err\n");
  EXPECT_TRUE(c->WaitExit(5s));
  EXPECT_EQ(c->Reap(), 4);
  std::filesystem::remove_all(dir);
}

TEST(Spawn, RefusesWhatWouldBeCutShortAndReportsStartFailures) {
  SpawnOptions o;
  // The explicit lengths keep the NUL inside each string; without them the constructor would stop
  // at it. Each row hides one NUL in a different place: program, argument, environment.
  for (auto [prog, arg, env] : {std::tuple{std::string("sh\0x", 4), std::string("-c"), std::string("A=1")},
                                std::tuple{std::string("sh"), std::string("a\0b", 3), std::string("A=1")},
                                std::tuple{std::string("sh"), std::string("-c"), std::string("A=1\0B=2", 7)}}) {
    o.env = {env};
    auto c = Spawn(prog, {arg, "true"}, o);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("NUL"), std::string::npos) << c.error().message();
  }
  o.env = {};
  auto missing = Spawn("/nonexistent/kelb-plugin", {}, o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot start /nonexistent/kelb-plugin: No such file or directory");
  auto bare = Spawn("kelb-no-such-program", {}, o);
  ASSERT_FALSE(bare);
  o.dir = "/nonexistent-folder";
  auto badDir = Spawn("/bin/true", {}, o);
  ASSERT_FALSE(badDir);
  EXPECT_NE(badDir.error().message().find("cannot enter /nonexistent-folder"), std::string::npos);
}

TEST(Spawn, TerminateEndsTheWholeGroupAndTheExitIsSeenWithoutReaping) {
  SpawnOptions o;
  // The shell prints the background sleep's pid, then becomes the second sleep through exec. The
  // group thus holds a direct child and a grandchild.
  auto c = Spawn("/bin/sh", {"-c", "sleep 300 & echo $!; exec sleep 300"}, o);
  ASSERT_TRUE(c);
  char buf[64] = {};
  ssize_t n = ::read(c->Out(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const pid_t grandchild = std::atoi(buf);
  EXPECT_FALSE(c->WaitExit(100ms));
  c->Terminate();
  EXPECT_TRUE(c->WaitExit(5s));
  EXPECT_TRUE(c->ExitedNow());
  // Waiting and asking only observe the exit; the status stays with the kernel until Reap collects
  // it.
  EXPECT_FALSE(c->Reaped());
  EXPECT_EQ(c->Reap(), 128 + SIGTERM);
  EXPECT_TRUE(c->Signalled());
  // The grandchild is not this process's child and cannot be waited for, so it is polled: 250
  // rounds of 20 ms, about 5 s at most.
  for (int i = 0; i < 250 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Spawn, TheChildGetsItsSignalWhenTheStartingThreadEnds) {
  pid_t pid = -1;
  int out = -1;
  std::optional<Child> held;
  // The Child is moved out to held before the thread ends. Its destructor therefore does not run
  // there, and the end of the thread is what brings the signal.
  std::thread([&] {
    SpawnOptions o;
    o.deathSignal = SIGTERM;
    auto c = Spawn("/bin/sh", {"-c", "echo up; exec sleep 300"}, o);
    ASSERT_TRUE(c);
    pid = c->Pid();
    out = c->Out();
    held.emplace(std::move(*c));
  }).join();
  // A failed ASSERT inside the lambda leaves only the lambda, so the test body has to check again
  // that a child was handed over.
  ASSERT_TRUE(held);
  // The thread is gone: the kernel sends the child its signal.
  EXPECT_TRUE(held->WaitExit(5s));
  EXPECT_EQ(held->Reap(), 128 + SIGTERM);
  (void)pid;
  (void)out;
}

}  // namespace
}  // namespace kelb::safe
