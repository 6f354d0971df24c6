// The config command run as a person runs it: the path without any data,
// show and get, and set on a stopped data directory and against a running
// server, which restarts only for a change that needs it.
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/manage_fixture.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ManageDir;

// Compared as a whole with the standard error, so a change of the program's usage text must be
// made here too. It comes with status 2 when the command has the wrong shape, such as a key
// without its value.
constexpr std::string_view kConfigUsage =
    "usage: kelb-tak config show | get KEY | set KEY VALUE [KEY VALUE ...] | path\n";

TEST(ConfigCommand, PathAndUsageWithoutData) {
  const std::string base = testing::TempDir("kelb-manage"), missing = base + "/not/there";
  auto path = testing::RunBin({"config", "path", "--data", missing});
  EXPECT_EQ(path.status, 0) << path.err;
  EXPECT_EQ(path.out, missing + "/config.json\n");
  EXPECT_FALSE(fs::exists(missing));
  auto bare = testing::RunBin({"config", "--data", base});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, kConfigUsage);
  // Missing data is reported before the subcommand is looked at: "frob" gives status 1 here, while
  // the same word on a real data folder, in the next test, gives the usage text and status 2.
  auto show = testing::RunBin({"config", "frob", "--data", base});
  EXPECT_EQ(show.status, 1);
  EXPECT_TRUE(show.err.starts_with("kelb-tak: no KELB TAK data in " + base + " yet")) << show.err;
  fs::remove_all(base);
}

TEST(ConfigCommand, ShowGetAndSetInProcess) {
  ManageDir d("", false);
  auto show = d.run({"config", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  ASSERT_TRUE(show.out.starts_with("{\n  \"")) << show.out.substr(0, 200);
  ASSERT_TRUE(show.out.ends_with("\n}\n"));
  // Top-level keys in ascending order.
  std::vector<std::string> keys;
  // A top-level key stands after exactly two spaces and a deeper one after more, so the prefix
  // picks depth one. In a line that begins with two spaces and "name", the name starts at index 3
  // and its closing quote is at 7, so substr(3, 4) is taken.
  for (const auto& l : testing::Lines(show.out)) {
    if (l.starts_with("  \"")) keys.push_back(l.substr(3, l.find('"', 3) - 3));
  }
  // A list with no keys counts as sorted, so the number of keys is checked before their order.
  ASSERT_GT(keys.size(), 10u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << show.out;

  auto ports = d.run({"config", "get", "PORTS"});
  ASSERT_EQ(ports.status, 0) << ports.err;
  EXPECT_TRUE(ports.out.starts_with("{\n  \"api\": 0,\n  \"enroll\": 0,\n")) << ports.out;
  EXPECT_EQ(d.run({"config", "get", "name"}).out, "Manage Test\n");
  EXPECT_EQ(d.run({"config", "get", "ports.tls"}).out, "0\n");
  auto nothing = d.run({"config", "get", "nothing"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err, "kelb-tak: unknown setting \"nothing\"\n");

  // Taken once, before the loop: the file must still equal this text after each refused command,
  // so a half-saved change in one row also fails the rows after it.
  const std::string before = d.config();
  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string err;  // empty: any
  };
  // Status 2 stands for a command of the wrong shape, 1 for a setting or value that is turned
  // down. The row with "name ok ports.tls x" shows that a set is all or nothing: the good first
  // pair is not saved when the second fails. 1e400 is beyond the range of a double, and
  // 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour.
  const std::vector<Refused> refused = {
      {{"config", "set", "ports.tls"}, 2, std::string(kConfigUsage)},
      {{"config", "set", "a", "1", "b"}, 2, std::string(kConfigUsage)},
      {{"config", "get"}, 2, std::string(kConfigUsage)},
      {{"config", "frob"}, 2, std::string(kConfigUsage)},
      {{"config", "set", "ports.tls", "abc"}, 1, "kelb-tak: ports.tls: \"abc\" is not a number\n"},
      {{"config", "set", "ports.tls", "1e400"}, 1, "kelb-tak: ports.tls: \"1e400\" is not a number\n"},
      {{"config", "set", "ports.tls", "nan"}, 1, "kelb-tak: ports.tls: \"nan\" is not a number\n"},
      {{"config", "set", "x", "1"}, 1, "kelb-tak: unknown setting \"x\" (see 'kelb-tak config show')\n"},
      {{"config", "set", "peers.0.name", "x"},
       1,
       "kelb-tak: unknown setting \"peers.0.name\" (see 'kelb-tak config show')\n"},
      {{"config", "set", "ports", "{no"}, 1, "kelb-tak: ports: this setting needs a JSON value\n"},
      {{"config", "set", "name", "ok", "ports.tls", "x"}, 1, "kelb-tak: ports.tls: \"x\" is not a number\n"},
      // The server's own refusals.
      {{"config", "set", "ports.tls", "99999"}, 1, ""},
      {{"config", "set", "ports.tls", "8089.5"}, 1, ""},
      {{"config", "set", "ports.tls", "9007199254740993"}, 1, ""},
  };
  for (const auto& r : refused) {
    auto got = d.run(r.args);
    const std::string label = fmt::format("{}", fmt::join(r.args, " "));
    EXPECT_EQ(got.status, r.status) << label << ": " << got.out << got.err;
    // The last three rows leave the wording open; their status, their silent standard output and
    // the untouched file are still checked.
    if (!r.err.empty()) {
      EXPECT_EQ(got.err, r.err) << label;
    }
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(d.config(), before) << label;
  }

  // A change that waits for the server's start, in any letter case.
  auto tls = d.run({"config", "set", "Ports.TLS", "8089"});
  EXPECT_EQ(tls.out, "Saved. The change applies when the server starts.\n") << tls.err;
  EXPECT_EQ(d.run({"config", "get", "ports.tls"}).out, "8089\n");
  // Two pairs are saved by one command, and the comma-separated text becomes a list of two names
  // without the space after the comma.
  auto name = d.run({"config", "set", "name", "Red Cell", "extraNames", "a.example, b.example"});
  EXPECT_EQ(name.out, "Saved.\n") << name.err;
  EXPECT_EQ(d.run({"config", "get", "name"}).out, "Red Cell\n");
  EXPECT_EQ(d.run({"config", "get", "extraNames"}).out, "[\n  \"a.example\",\n  \"b.example\"\n]\n");
  EXPECT_EQ(d.run({"config", "set", "extraNames", ""}).out, "Saved.\n");
  EXPECT_EQ(d.run({"config", "get", "extraNames"}).out, "[]\n");
  // The value's letter case is free like the key's: "False" is stored as the JSON value false, and
  // a lower-case key finds it.
  EXPECT_EQ(d.run({"config", "set", "allowAnonymous", "False"}).out, "Saved.\n");
  EXPECT_EQ(d.run({"config", "get", "allowanonymous"}).out, "false\n");
}

TEST(ConfigCommand, RunningServerRestartsOnlyWhenTheChangeNeedsIt) {
  ManageDir d;
  testing::RunningServer srv(d);
  ASSERT_TRUE(srv.up) << srv.proc().out << srv.proc().err;
  auto name = d.run({"config", "set", "name", "Blue Cell"});
  EXPECT_EQ(name.out, "Saved.\n") << name.err;
  EXPECT_EQ(d.run({"config", "get", "name"}).out, "Blue Cell\n");
  // Refused by the server: nothing changes.
  const std::string before = d.config();
  auto bad = d.run({"config", "set", "ports.tls", "70000"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(d.config(), before);

  const int moved = testing::FreePort();
  // The old port has to be open now, or finding it closed after the move would prove nothing.
  ASSERT_TRUE(testing::portOpen(d.tls));
  auto tls = d.run({"config", "set", "ports.tls", std::to_string(moved)});
  EXPECT_EQ(tls.out, "Saved. The server is restarting to apply the change.\n") << tls.err;
  // The command returns while the restart is still going on, so both ports are polled: the new one
  // must accept and the old one refuse at the same moment, within 30 seconds.
  EXPECT_TRUE(testing::PollUntil([&] { return testing::portOpen(moved) && !testing::portOpen(d.tls); },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(d.run({"config", "get", "ports.tls"}).out, std::to_string(moved) + "\n");
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace kelb::cmd
