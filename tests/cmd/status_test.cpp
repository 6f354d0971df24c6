// The status command against a real running binary: the summary the server
// gives over HTTP with its control token, the same after a restart request
// rebuilt the server in its serve loop, and a stopped server.
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/cmd.hpp"
#include "cmd/proc.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunBin;

TEST(Status, UptimeText) {
  const std::pair<int64_t, const char*> cases[] = {{0, "0s"},        {12, "12s"},         {192, "3m12s"},
                                                   {3600, "1h0m0s"}, {93792, "26h3m12s"}, {-5, "0s"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(formatUptime(s), text) << s;
}

TEST(Status, NoServer) {
  std::string dir = testing::TempDir("kelb-status");
  std::ofstream(fs::path(dir) / "config.json") << R"({"address": "127.0.0.1"})";
  auto r = RunBin({"status", "--data", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // The service line is what this machine's systemd says (the exact lines
  // are checked in a machine of stand-ins, setup_test.cpp).
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(fmt::format(
          "  Service      [a-z ]+ \\(systemd\\)\n  Server       not running\n  Data         {}\n", dir))))
      << r.out;
  // A folder that does not exist is not made by asking.
  auto none = RunBin({"status", "--data", dir + "/nothing"});
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(fs::exists(dir + "/nothing"));
  fs::remove_all(dir);
}

TEST(Status, RunningServerAndRestart) {
  std::string dir = testing::TempDir("kelb-status");
  int http = testing::FreePort(), tls = testing::FreePort();
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "name": "Status Unit",
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                     "websocket": 0, "api": 0}}, "mesh": {{"enabled": false}}}})",
      tls, http);
  testing::Proc srv({"run", "--data", dir});
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 30s)) << srv.out << srv.err;

  auto r = RunBin({"status", "--data", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {
      "  Name         Status Unit\n",
      "  Address      127.0.0.1\n",
      "  Clients      0\n",
      "  Users        1\n",
      fmt::format("  Ports        tcp 0  ssl {}  http {}  https 0  enroll 0  websocket 0  udp 0\n", tls,
                  http),
      fmt::format("  Data         {}\n", dir),
      "self-test: ok\n",
  };
  for (const auto& w : want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "in:\n" << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  Server       running \\S+, up [0-9]+s\n"))) << r.out;
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("  Server cert  valid until 20[0-9]{2}-[0-9]{2}-[0-9]{2}\n")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  Memory       [0-9]+\\.[0-9] MB\n")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  History      [0-9]+ days, [0-9]+\\.[0-9] MB\n")))
      << r.out;

  // A restart request rebuilds the server in the serve loop: a new token,
  // and status reaches the new server with it.
  std::string before = kelb::testing::ReadAll(fs::path(dir) / "control.token");
  std::string cmd = fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}}' -X POST -H 'Authorization: Bearer {}' "
      "http://127.0.0.1:{}/api/restart",
      before, http);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char code[8] = {};
  ASSERT_GT(std::fread(code, 1, 3, p), 0u);
  ::pclose(p);
  EXPECT_STREQ(code, "200");
  ASSERT_TRUE(srv.WaitFor("restarting", 10s)) << srv.err;
  std::string after;
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(100ms);
    after = kelb::testing::ReadAll(fs::path(dir) / "control.token");
    if (!after.empty() && after != before) break;
  }
  ASSERT_NE(after, before) << "no new server after the restart";
  auto again = RunBin({"status", "--data", dir});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("  Name         Status Unit\n"), std::string::npos) << again.out;

  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(10s), 0);
  auto stopped = RunBin({"status", "--data", dir});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(stopped.out.find("  Server       not running\n"), std::string::npos) << stopped.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelb::cmd
