// The peer command run as a person runs it: the list of server links edited
// on a stopped server (in process) and on a running one, the live state of
// a link that dials a closed port, and two servers joined with one link
// code, the link checked through the joining server's own API with curl.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cmd/manage_fixture.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using testing::ManageDir;
using testing::Ran;

constexpr std::string_view kPeerUsage =
    "usage: kelb-tak peer list | invite NAME [--groups G1,G2] | join CODE [--name NAME] [--groups G1,G2] | "
    "add "
    "NAME URL [--groups G1,G2] [--user U --password PW] [--cert FILE.p12 --cert-password PW] [--trust FILE] "
    "[--insecure] [--direction both|in|out] [--no-presence] | del NAME | enable NAME | disable NAME\n";

// The "peers" list of config.json.
bjson::array storedPeers(const ManageDir& d) {
  boost::system::error_code ec;
  bjson::value v = bjson::parse(d.config(), ec);
  if (ec || !v.is_object()) return {};
  const bjson::value* p = v.as_object().if_contains("peers");
  return p && p->is_array() ? p->as_array() : bjson::array();
}

std::vector<std::string> storedPeerNames(const ManageDir& d) {
  std::vector<std::string> out;
  for (const auto& p : storedPeers(d)) out.emplace_back(p.as_object().at("name").as_string());
  return out;
}

TEST(PeerCommand, UsageErrors) {
  // invite and join without their argument stop before the data is read:
  // this folder holds none.
  const std::string empty = testing::TempDir("kelb-peer");
  const std::string noData = "kelb-tak: no KELB TAK data in " + empty +
                             " yet; run 'kelb-tak setup' (or 'kelb-tak run') first, or pass --data DIR\n";
  ManageDir d;
  struct Case {
    std::vector<std::string> args;
    bool onData;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"peer", "invite"}, false, 2, std::string(kPeerUsage)},
      {{"peer", "JOIN"}, false, 2, std::string(kPeerUsage)},
      {{"peer", "bogus"}, false, 1, noData},
      {{"peer"}, false, 1, noData},
      {{"peer", "bogus"}, true, 2, std::string(kPeerUsage)},
      {{"peer"}, true, 2, std::string(kPeerUsage)},
      {{"peer", "add"}, true, 2, std::string(kPeerUsage)},
      {{"peer", "add", "alpha"}, true, 2, std::string(kPeerUsage)},
      {{"peer", "del"}, true, 1, "kelb-tak: no peer named \"\"\n"},
      {{"peer", "enable", "nobody"}, true, 1, "kelb-tak: no peer named \"nobody\"\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--data", c.onData ? d.dir : empty});
    auto r = testing::RunBinIn(args, {{"TZ=UTC"}, ""});
    EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.err, c.err) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(fs::path(empty) / "config.json"));
  EXPECT_TRUE(storedPeers(d).empty());
  fs::remove_all(empty);
}

TEST(PeerCommand, EditsTheListInProcess) {
  ManageDir d;
  const std::string work = testing::TempDir("kelb-peer-work");
  std::ofstream(fs::path(work) / "client.p12") << "not really a key store";
  std::ofstream(fs::path(work) / "ca.pem") << "not really a certificate";
  const int port = testing::FreePort();
  const std::string url = fmt::format("tcp://127.0.0.1:{}", port);

  auto add = d.run({"peer", "add", "alpha", url, "--groups", "A"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "Saved.\n");
  auto peers = storedPeers(d);
  ASSERT_EQ(peers.size(), 1u);
  const bjson::object& alpha = peers[0].as_object();
  EXPECT_EQ(alpha.at("name"), "alpha");
  EXPECT_EQ(alpha.at("url"), bjson::value(url));
  EXPECT_EQ(alpha.at("enabled"), true);
  EXPECT_EQ(alpha.at("direction"), "both");
  EXPECT_EQ(bjson::serialize(alpha.at("groups")), R"(["A"])");
  EXPECT_FALSE(alpha.contains("insecure"));
  EXPECT_FALSE(alpha.contains("noPresence"));
  EXPECT_FALSE(alpha.contains("certFile"));

  auto twice = d.run({"peer", "add", "Alpha", "tcp://127.0.0.1:1"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "kelb-tak: a peer named Alpha already exists\n");

  // Files are stored by their absolute path, and must exist.
  auto files = d.run({"peer", "add", "beta", "tls://127.0.0.1:8089", "--cert", "client.p12", "--trust",
                      "ca.pem", "--insecure", "--no-presence", "--direction", "out"},
                     "", work);
  ASSERT_EQ(files.status, 0) << files.err;
  auto missing = d.run({"peer", "add", "gamma", "tls://127.0.0.1:8089", "--cert", "nothing.p12"}, "", work);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kelb-tak: " + (fs::path(work) / "nothing.p12").string() + ": no such file\n");
  // A URL the server refuses (a masked password that stands for no stored
  // one): its error, nothing saved.
  auto refused = d.run({"peer", "add", "delta", "tcp://bob:********@127.0.0.1:70"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kelb-tak: link delta: enter its password again\n");
  EXPECT_EQ(storedPeerNames(d), (std::vector<std::string>{"alpha", "beta"}));
  peers = storedPeers(d);
  const bjson::object& beta = peers[1].as_object();
  EXPECT_EQ(beta.at("certFile"), bjson::value((fs::path(work) / "client.p12").string()));
  EXPECT_EQ(beta.at("trustFile"), bjson::value((fs::path(work) / "ca.pem").string()));
  EXPECT_EQ(beta.at("insecure"), true);
  EXPECT_EQ(beta.at("noPresence"), true);
  EXPECT_EQ(beta.at("direction"), "out");

  // Names match in any letter case; the list shows the stored values, and
  // no live state while the server is stopped.
  auto off = d.run({"peer", "disable", "ALPHA"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Saved.\n");
  auto list = d.run({"peer", "ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto lines = testing::Lines(list.out);
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_EQ(testing::Cells(lines[0]), (std::vector<std::string>{"NAME", "URL", "ENABLED", "STATE"}));
  EXPECT_EQ(testing::Cells(lines[1]), (std::vector<std::string>{"alpha", url, "false", "-"}));
  EXPECT_EQ(testing::Cells(lines[2]),
            (std::vector<std::string>{"beta", "tls://127.0.0.1:8089", "true", "-"}));
  ASSERT_EQ(d.run({"peer", "enable", "alpha"}).status, 0);
  EXPECT_EQ(storedPeers(d)[0].as_object().at("enabled"), true);

  // Removing keeps the order of the others; the last one leaves an empty list.
  ASSERT_EQ(d.run({"peer", "add", "gamma", "tcp://127.0.0.1:2"}).status, 0);
  auto del = d.run({"peer", "rm", "Beta"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(storedPeerNames(d), (std::vector<std::string>{"alpha", "gamma"}));
  ASSERT_EQ(d.run({"peer", "del", "alpha"}).status, 0);
  ASSERT_EQ(d.run({"peer", "delete", "gamma"}).status, 0);
  EXPECT_TRUE(storedPeers(d).empty());
  boost::system::error_code ec;
  bjson::value cfg = bjson::parse(d.config(), ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(cfg.as_object().contains("peers")) << d.config();
  fs::remove_all(work);
}

TEST(PeerCommand, ListShowsTheLiveStateAndHidesURLPasswords) {
  ManageDir d;
  testing::RunningServer s(d);
  ASSERT_TRUE(s.up) << s.proc().err;
  const int closed = testing::FreePort();
  auto add = d.run({"peer", "add", "alpha", fmt::format("tcp://127.0.0.1:{}", closed)});
  ASSERT_EQ(add.status, 0) << add.err;
  ASSERT_EQ(d.run({"peer", "add", "beta", fmt::format("tcp://bob:s3cret@127.0.0.1:{}", closed)}).status, 0);
  ASSERT_EQ(d.run({"peer", "disable", "beta"}).status, 0);

  // A link that dials a closed port shows its state with the error.
  std::string row;
  bool seen = testing::PollUntil(
      [&] {
        auto list = d.run({"peer", "list"});
        row = testing::RowOf(list.out, "alpha");
        auto cells = testing::Cells(row);
        return cells.size() == 4 && cells[3].find(" (") != std::string::npos && cells[3].ends_with(")");
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(seen) << row;
  auto list = d.run({"peer", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find("s3cret"), std::string::npos) << list.out;
  auto beta = testing::Cells(testing::RowOf(list.out, "beta"));
  ASSERT_EQ(beta.size(), 4u) << list.out;
  EXPECT_EQ(beta[1], fmt::format("tcp://bob@127.0.0.1:{}", closed));
  EXPECT_EQ(beta[2], "false");
  EXPECT_EQ(beta[3], "-") << "a disabled link has no live state";
}

// GET /api/peers of a running server with its control token.
std::string livePeers(const ManageDir& d) {
  const std::string token = testing::ReadAll(fs::path(d.dir) / "control.token");
  auto r = testing::RunTool("/usr/bin/curl", {"-s", "-H", "Authorization: Bearer " + token,
                                              fmt::format("http://127.0.0.1:{}/api/peers", d.http)});
  return r.out;
}

TEST(PeerCommand, InviteAndJoinLinkTwoServers) {
  ManageDir first, second;
  testing::RunningServer a(first), b(second);
  ASSERT_TRUE(a.up) << a.proc().err;
  ASSERT_TRUE(b.up) << b.proc().err;

  auto inv = first.run({"peer", "invite", "beta"});
  ASSERT_EQ(inv.status, 0) << inv.err;
  const std::string url = fmt::format("tls://127.0.0.1:{}", first.tls);
  std::smatch m;
  const std::regex head("^Link code for beta \\(connects to " +
                        std::regex_replace(url, std::regex("\\."), "\\.") +
                        ", valid until (\\d{4}-\\d{2}-\\d{2})\\):\n\n([^\n]+)\n\n");
  ASSERT_TRUE(std::regex_search(inv.out, m, head)) << inv.out;
  const std::string code = m[2];
  EXPECT_EQ(inv.out.substr(m[0].length()),
            "On the other KELB TAK instance run:\n  kelb-tak peer join CODE\nor paste it under Server links, "
            "Use a link code. Anyone with the code can link to this server, so send it privately.\n");

  auto join = second.run({"peer", "join", code, "--name", "first"});
  ASSERT_EQ(join.status, 0) << join.err;
  EXPECT_EQ(join.out, "Linked to " + url + " as first. Check it with: kelb-tak peer list\n");

  std::string live;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        live = livePeers(second);
        return live.find(R"("state":"connected")") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << live;
  EXPECT_NE(live.find(R"("name":"first")"), std::string::npos) << live;
  auto list = second.run({"peer", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(testing::Cells(testing::RowOf(list.out, "first")),
            (std::vector<std::string>{"first", url, "true", "connected"}))
      << list.out;

  // A code makes one link: joining with it again is refused, under any
  // name, and no second link is made.
  for (const std::vector<std::string>& again : std::vector<std::vector<std::string>>{
           {"peer", "join", code}, {"peer", "join", code, "--name", "other"}}) {
    auto r = second.run(again);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(
        r.err,
        "kelb-tak: this link code was already used here (link first); a code makes one link, so ask the "
        "other server for a new one\n");
  }
  EXPECT_EQ(storedPeerNames(second), std::vector<std::string>{"first"});

  // The same code a second time on its own maker is refused by the server.
  auto own = first.run({"peer", "join", code});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "kelb-tak: this link code was made by this server\n");
}

}  // namespace
}  // namespace kelb::cmd
