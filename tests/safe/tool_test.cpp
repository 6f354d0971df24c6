/*
 * Checks RunTool's single text output and its wording of failures, then the look-up of system
 * programs and the short form of durations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "safe/tool.hpp"

namespace kelb {
namespace {

using ::testing::HasSubstr;

TEST(RunTool, OutputTogetherTrimmedAndTheFailureInWords) {
  auto r = safe::RunTool("/bin/sh", {"-c", "printf '  out \\n\\n'; printf ' err\\n' >&2; exit 3"});
  // Each stream is trimmed by itself before joining; trimming only the joined text would leave the
  // blanks between "out" and "err".
  EXPECT_EQ(r.output, "out\nerr");
  EXPECT_EQ(r.failure, "exit status 3");
  EXPECT_FALSE(r.ok());

  // One argument per item, never through a shell; the C locale.
  r = safe::RunTool("/bin/sh", {"-c", "printf '%s|' \"$@\" \"$LC_ALL\"", "sh", "a b", "$HOME", ";x"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "a b|$HOME|;x|C|");

  r = safe::RunTool("/bin/sh", {"-c", "sleep 30"}, std::chrono::milliseconds(200));
  EXPECT_EQ(r.failure, "timed out after 200ms");

  r = safe::RunTool("/nonexistent/tool", {});
  EXPECT_THAT(r.failure, HasSubstr("cannot start /nonexistent/tool"));
}

TEST(RunTool, SystemProgramsComeFromTheSystemFolders) {
  // rfind with position 0 can match only at the start, so this asks for an absolute path.
  EXPECT_EQ(safe::SystemProgram("sh").rfind("/", 0), 0u);
  EXPECT_EQ(safe::SystemProgram("kelb-no-such-tool"), "");
  EXPECT_EQ(safe::SystemProgram("../bin/sh"), "");
  EXPECT_EQ(safe::CompactDuration(std::chrono::seconds(60)), "1m0s");
  EXPECT_EQ(safe::CompactDuration(std::chrono::seconds(30)), "30s");
  // 90500 ms is one minute and 30.5 s. Below, 7205 s is two hours and 5 s, and the zero minutes
  // are still written.
  EXPECT_EQ(safe::CompactDuration(std::chrono::milliseconds(90500)), "1m30.5s");
  EXPECT_EQ(safe::CompactDuration(std::chrono::seconds(7205)), "2h0m5s");
}

}  // namespace
}  // namespace kelb
