// The command line's connection to a server: error texts of API answers,
// a data directory without data, and a stopped server opened in process.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/client.hpp"
#include "cmd/proc.hpp"
#include "flock/flock.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;

// Checks how an API answer becomes one line of error text, and how a client is opened on a
// directory with no server running. The text is the JSON error if there is one, else the trimmed
// body, else the HTTP status phrase.
TEST(Client, APIErrorTexts) {
  EXPECT_EQ(apiError(400, R"({"error":"x"})").message(), "x");
  EXPECT_EQ(apiError(404, "").message(), "Not Found");
  EXPECT_EQ(apiError(500, "  broken \n").message(), "broken");
  // A body of 400 characters is too long to show, so the status phrase takes its place.
  EXPECT_EQ(apiError(502, std::string(400, 'a')).message(), "Bad Gateway");
  EXPECT_EQ(apiError(400, R"({"error":""})").message(), R"({"error":""})");
}

TEST(Client, NoDataAndInProcess) {
  std::string dir = testing::TempDir("kelb-client");
  auto none = openClient(dir);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no KELB TAK data in " + dir +
                " yet; run 'kelb-tak setup' (or 'kelb-tak run') first, or pass --data DIR");

  std::ofstream(fs::path(dir) / "config.json") << R"({"address": "127.0.0.1", "mesh": {"enabled": false}})";
  Args a;
  a.vals["data"] = dir;
  // Tells a callback that ran from a withClient that returned success without calling it.
  bool ran = false;
  auto st = withClient(a, [&](Client& c) -> Status {
    ran = true;
    EXPECT_FALSE(c.online());
    // The lock must be taken while the callback runs and free again after withClient returns.
    auto held = flock::Acquire(dir + "/kelb-tak.lock");
    EXPECT_FALSE(held) << "the in-process server does not hold the directory";
    return Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(ran);
  auto lock = flock::Acquire(dir + "/kelb-tak.lock");
  EXPECT_TRUE(lock) << "the lock was not released when the command ended";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelb::cmd
