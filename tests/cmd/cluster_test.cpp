// The cluster command run as a person runs it: the binary on a data
// directory with no server running (the server object in process), its
// usage errors, and the words of status, invite, join and leave.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using testing::RunBin;

constexpr std::string_view kUsage = "usage: kelb-tak cluster status | invite | join CODE|- | leave\n";

TEST(ClusterCommand, UsageErrorsComeBeforeTheServer) {
  // None of these opens the data directory: it does not even exist.
  const std::string dir = testing::TempDir("kelb-cluster-cmd") + "/nothing";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cluster", "join"}, {"cluster", "JOIN"}, {"cluster", "bogus"}, {"cluster", "join", ""}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--data", dir});
    auto r = RunBin(full);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.err, kUsage) << args[1];
    EXPECT_EQ(r.out, "");
  }
  // "-" reads the code from standard input; nothing there is no code.
  const std::string blankDir = testing::TempDir("kelb-cluster-cmd"), blank = blankDir + "/blank";
  std::ofstream(blank) << " \n\n";
  for (const std::string& input : {std::string(), blank}) {
    auto r = testing::RunBinWithInput({"cluster", "join", "-", "--data", dir}, input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.err, "kelb-tak: no cluster code on standard input\n") << input;
  }
  fs::remove_all(blankDir);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ClusterCommand, StatusInviteJoinAndLeaveInProcess) {
  const std::string dir = testing::TempDir("kelb-cluster-cmd");
  const int enroll = testing::FreePort();
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "name": "Command Node", "mesh": {{"enabled": false}},
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": {},
                     "websocket": 0, "api": 0}}}})",
      enroll);
  auto off = RunBin({"cluster", "--data", dir});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "This server is not in a cluster. Start one with: kelb-tak cluster invite\n");

  auto inv = RunBin({"cluster", "INVITE", "--data", dir});
  ASSERT_EQ(inv.status, 0) << inv.err;
  const std::string head = "Cluster code:\n\nkelb-tak-cluster:";
  ASSERT_TRUE(inv.out.starts_with(head)) << inv.out;
  const std::string code = inv.out.substr(15, inv.out.find('\n', 15) - 15);
  EXPECT_EQ(inv.out,
            fmt::format("Cluster code:\n\n{}\n\nOn the new server run:\n  kelb-tak cluster join CODE\n"
                        "The code contains this cluster's certificate authority. Send it privately, "
                        "and use it on a fresh server: the new node takes the cluster's users, "
                        "devices, missions and files.\n",
                        code));
  EXPECT_NE(kelb::testing::ReadAll(fs::path(dir) / "config.json").find("\"enabled\": true"),
            std::string::npos);
  EXPECT_EQ(RunBin({"cluster", "invite", "--data", dir}).out, inv.out) << "the same code again";

  auto on = RunBin({"cluster", "status", "--data", dir});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out,
            fmt::format("This node: https://127.0.0.1:{}\nNo other nodes are connected yet.\n", enroll));

  // A refusal of the server ends the command with its text.
  auto own = RunBin({"cluster", "join", code, "--data", dir});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err,
            "kelb-tak: this code was created on this server; use it on the server that should join\n");
  auto bad = RunBin({"cluster", "join", "abc", "--data", dir});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kelb-tak: this is not a cluster code (it should start with kelb-tak-cluster:)\n");

  auto left = RunBin({"cluster", "leave", "--data", dir});
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out, "This server left the cluster. Its data and certificates stay as they are.\n");
  EXPECT_EQ(RunBin({"cluster", "--data", dir}).out,
            "This server is not in a cluster. Start one with: kelb-tak cluster invite\n");

  // Another server joins with the code, in process too, read from standard
  // input as a pasted block: the authority and the cluster settings are in
  // place for its next start.
  const std::string other = testing::TempDir("kelb-cluster-cmd");
  std::ofstream(fs::path(other) / "config.json") << R"({"address": "127.0.0.1", "name": "Joiner"})";
  const std::string pasteDir = testing::TempDir("kelb-cluster-cmd"), pasted = pasteDir + "/code";
  {
    std::ofstream in(pasted);
    in << "\n";
    for (size_t i = 0; i < code.size(); i += 64) in << code.substr(i, 64) << "\n";
  }
  auto joined =
      testing::RunBinWithInput({"cluster", "join", "-", "--data", other}, pasted, std::chrono::seconds(60));
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.out,
            "Joined. The server restarts with the cluster's certificate authority and copies the cluster's "
            "data. Check it with: kelb-tak cluster status\n");
  EXPECT_EQ(kelb::testing::ReadAll(fs::path(other) / "certs/ca.pem"),
            kelb::testing::ReadAll(fs::path(dir) / "certs/ca.pem"));
  auto status = RunBin({"cluster", "--data", other});
  EXPECT_EQ(status.out.substr(0, 11), "This node: ") << status.out;
  fs::remove_all(dir);
  fs::remove_all(other);
  fs::remove_all(pasteDir);
}

// Against a running server, whose dial loop cannot reach its node: the row
// of that loop with its state and the error of the last attempt.
TEST(ClusterCommand, StatusOfARunningServerShowsItsDialLoops) {
  const std::string dir = testing::TempDir("kelb-cluster-cmd");
  const int http = testing::FreePort(), enroll = testing::FreePort(), closed = testing::FreePort();
  const std::string peer = fmt::format("https://127.0.0.1:{}", closed);
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "name": "Dialer", "mesh": {{"enabled": false}},
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": {},
                     "websocket": 0, "api": 0}},
           "cluster": {{"enabled": true, "secret": "{}", "dial": ["{}"]}}}})",
      http, enroll, std::string(43, 's'), peer);
  testing::Proc srv({"run", "--data", dir});
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", std::chrono::seconds(30)))
      << srv.out << srv.err;
  const std::string head =
      fmt::format("This node: https://127.0.0.1:{}\n  {:<28} {:<11} {}  (", enroll, peer, "connecting", peer);
  testing::Ran last{};
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        last = RunBin({"cluster", "status", "--data", dir});
        // The first attempt's error replaces "connecting".
        return last.status == 0 && last.out.starts_with(head) &&
               last.out.find("(connecting)") == std::string::npos;
      },
      std::chrono::seconds(20)))
      << last.out << last.err;
  EXPECT_TRUE(last.out.ends_with(")\n")) << last.out;
  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(20)), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelb::cmd
