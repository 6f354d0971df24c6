/*
 * Runs short shell commands through Run and checks the collected result: both outputs, exit
 * status, time limit and output limit.
 */
#include "safe/run.hpp"

#include <gtest/gtest.h>

namespace kelb::safe {
namespace {

using namespace std::chrono_literals;

TEST(Run, InputOutputEnvironmentAndExitStatus) {
  RunOptions o;
  o.input = "hello\n";
  o.env = {{"KELB_TEST_NAME", "alice"}};
  auto r = safe::Run("/bin/sh", {"-c", "tr a-z A-Z; echo \"$KELB_TEST_NAME\"; echo oops >&2; exit 7"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "HELLO\nalice\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exitCode, 7);
  EXPECT_FALSE(r->timedOut);
}

TEST(Run, TheTimeLimitKillsTheWholeGroup) {
  RunOptions o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the output open: it must die with its parent.
  auto r = safe::Run("/bin/sh", {"-c", "sleep 30 & sleep 30"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  // The bound lies well above the 300 ms limit but below the 30 s sleeps, so waiting for either
  // sleep fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Run, OutputIsKeptUpToTheLimitAndInputNobodyReadsIsDropped) {
  RunOptions o;
  o.maxOutput = 1000;
  o.input = std::string(4 << 20, 'x');
  // head never reads the 4 MiB of input. Its exit status of 0 shows that output past the first
  // 1000 bytes was still drained, as a closed pipe would have ended it by a signal.
  auto r = safe::Run("/bin/sh", {"-c", "head -c 5000000 /dev/zero"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Run, AMissingProgramIsAnError) {
  auto r = safe::Run("/nonexistent/program", {}, {});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace kelb::safe
