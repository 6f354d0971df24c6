// The server object on a real data directory: construction, the lock, the
// configuration writer, the first administrator, local control, the jobs,
// a port already taken, and the iTAK code as a phone would scan it.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cmd/proc.hpp"
#include "qr/qr.hpp"
#include "server/frame/config.hpp"
#include "server/core/banner.hpp"
#include "server/core/jobs.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/runtime/cpus.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/threads.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs whole servers, each on a temporary directory, and checks what they return, log and leave on
// disk. Most tests write a config.json with this helper, build a Server with New and then call
// Start, Stop or single methods; New alone already takes the lock on the directory, while ports
// are opened by Start. The fixture gives each of its tests a fresh root_ and deletes it
// afterwards. Two plain tests need no server: one reads password files, the other checks the
// printed connection lines.
void writeConfig(const std::string& dir, int tls, const std::string& extra = "") {
  fs::create_directories(dir);
  // The extra text lands right behind the ports object, so it must bring its own leading comma, as
  // in , "name": "x". The doubled braces are how fmt writes a single one. The temporary stream
  // closes at the end of the statement, so the file is complete when New reads it.
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {}, "udp": 0,
                       "http": 0, "https": 0, "enroll": 0, "websocket": 0, "api": 0}}{}}})",
      tls, extra);
}

class ServerTest : public ::testing::Test {
 protected:
  // The directory has to exist after this call, because some tests write straight into root_
  // without creating it.
  void SetUp() override { root_ = testing::TempDir("kelb-core"); }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(ServerTest, NewOnEmptyDirectoryAndTheLock) {
  // Neither "fresh" nor "data" exists yet, so New has to create the whole path.
  std::string dir = root_ + "/fresh/data";
  auto s = Server::New(dir);
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: only the owner may
  // enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string cfg = kelb::testing::ReadAll(fs::path(dir) / "config.json");
  EXPECT_NE(cfg.find((*s)->Config()->nodeId), std::string::npos);
  EXPECT_FALSE((*s)->Config()->address.empty());
  EXPECT_TRUE(fs::exists(fs::path(dir) / "certs" / "mission-token.key"));

  // The first server is still held by s, so the lock has to keep out a second one even within the
  // same process.
  auto second = Server::New(dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsAlreadyRunning(second.error()));
  EXPECT_EQ(second.error().message(),
            fmt::format("KELB TAK is already running with this data directory ({})", dir));

  (*s)->Stop();
  (*s)->Stop();
  // This server was stopped, twice, but never started, so the log must not claim that a running
  // server ended.
  auto tail = (*s)->Logs().Tail();
  for (const auto& l : tail) EXPECT_EQ(l.find("KELB TAK stopped"), std::string::npos) << l;
  // s is still in scope here, so it is Stop and not the destructor that must have released the
  // lock.
  auto third = Server::New(dir);
  EXPECT_TRUE(third) << "the lock was not released";
}

// Construction fails at two different points, first on the configuration and then on the data
// folder. The last New can succeed only if neither attempt kept the lock.
TEST_F(ServerTest, FailedConstructionReleasesEverything) {
  std::ofstream(fs::path(root_) / "config.json") << "{ not json";
  auto bad = Server::New(root_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("config.json is not valid JSON"), std::string::npos);

  writeConfig(root_, 0);
  // A plain file named db makes it impossible to create or use a folder of that name.
  std::ofstream(fs::path(root_) / "db") << "a file where the folder belongs";
  auto noDir = Server::New(root_);
  ASSERT_FALSE(noDir);
  fs::remove(fs::path(root_) / "db");
  auto ok = Server::New(root_);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(ok) << "a failed construction kept the lock: " << ok.error().message();
}

TEST_F(ServerTest, UpdateConfigKeepsFileOnFailureAndAppliesLevel) {
  writeConfig(root_, 0);
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  Server& srv = **s;
  std::string before = kelb::testing::ReadAll(fs::path(root_) / "config.json");
  // The callback changes the name before it refuses. The change must reach neither the
  // configuration in use nor the file, and the returned pointer still shows the old name.
  auto [cfg, st] = srv.UpdateConfig([](Config& c) -> Status {
    c.name = "changed";
    return Fail("refused");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(cfg->name, srv.Config()->name);
  EXPECT_NE(srv.Config()->name, "changed");
  EXPECT_EQ(kelb::testing::ReadAll(fs::path(root_) / "config.json"), before);

  auto [c2, st2] = srv.UpdateConfig([](Config& c) {
    c.logLevel = "Warning";
    return Ok();
  });
  ASSERT_TRUE(st2);
  EXPECT_FALSE(srv.Log().Enabled(Level::Info));
  EXPECT_TRUE(srv.Log().Enabled(Level::Warn));
  // Info was switched off by "Warning" just above, so seeing it enabled again shows that the new
  // level reaches the running log without a restart.
  srv.UpdateConfig([](Config& c) {
    c.logLevel = "verbose";
    return Ok();
  });
  EXPECT_TRUE(srv.Log().Enabled(Level::Info));
}

TEST_F(ServerTest, EnsureAdmin) {
  writeConfig(root_, 0);
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  Server& srv = **s;
  Directory& dir = srv.Directory();
  // An ordinary account named admin, with a token and a session of its own.
  ASSERT_TRUE(dir.AddUser("admin", "old-password-1", false, {}));
  // This account is added with the flag that "admin" lacks, yet EnsureAdmin still reports created
  // below. The self-test account must therefore not count as an existing administrator.
  ASSERT_TRUE(dir.AddUser("kelb-tak-selftest", "x-password-1", true, {}));
  auto tok = dir.CreateToken("admin", "api", "mine", std::chrono::hours(1), 0);
  ASSERT_TRUE(tok);
  Session sess = dir.NewSession(std::chrono::hours(1), *dir.User("admin"));

  // An empty name selects "admin". That account exists already and is promoted with a new
  // password, so created is true here without a new account. Its old token and session must end,
  // or whoever held them would gain administrator rights.
  auto a = srv.EnsureAdmin("");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->user, "admin");
  EXPECT_TRUE(a->created);
  EXPECT_FALSE(a->password.empty());
  EXPECT_TRUE(dir.User("admin")->admin);
  EXPECT_FALSE(dir.CheckToken("127.0.0.1", tok->secret)) << "the promoted account kept its token";
  EXPECT_FALSE(dir.SessionFor(sess.ID)) << "the promoted account kept its session";
  auto pw = ReadInitialPassword(root_);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->first, "admin");
  EXPECT_EQ(pw->second, a->password);

  // An enabled administrator: nothing changes.
  auto again = srv.EnsureAdmin("other");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_TRUE(again->password.empty());
  EXPECT_EQ(ReadInitialPassword(root_)->second, a->password);

  // The name is given in capitals, yet the file written for "admin" must go.
  forgetInitialPassword(root_, "ADMIN");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "admin-password.txt"));
}

TEST(InitialPassword, ReadsEitherOrderAndBlanks) {
  // Blanks around key and value are dropped but the one inside "p w" stays, the line without a
  // colon is skipped, and the password may come before the user name.
  std::string d = testing::TempDir("kelb-pw");
  std::ofstream(d + "/admin-password.txt") << "  password :  p w  \n junk\nusername:  root \n";
  auto r = ReadInitialPassword(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "root");
  EXPECT_EQ(r->second, "p w");
  // Opening the stream again empties the file, so the earlier password line is gone and only half
  // of the pair is left.
  std::ofstream(d + "/admin-password.txt") << "username: root\n";
  EXPECT_EQ(ReadInitialPassword(d).error().message(), "initial password file is incomplete");
  fs::remove_all(d);
}

TEST_F(ServerTest, StartOnATakenPortNamesIt) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back for the configuration. The
  // acceptor must stay alive until Start has returned, or the port would be free again.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
  int port = taken.local_endpoint().port();
  writeConfig(root_, port);
  auto s = Server::New(root_);
  // New succeeds although the port is taken; the conflict shows up only in Start.
  ASSERT_TRUE(s);
  auto st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("port {}/tcp is already in use by another program; stop that "
                                              "program or change the port in config.json",
                                              port));
}

// networkThreads sets how many event loops serve the connections; 0 leaves
// one per CPU the process may use.
TEST_F(ServerTest, NetworkThreadsFromTheConfiguration) {
  struct Case {
    std::string extra;
    int want;
  };
  // The fragments start with a comma because writeConfig puts them behind the ports object. For 0
  // the expected count is worked out at run time, so the test does not depend on the machine.
  const Case cases[] = {{R"(, "networkThreads": 3)", 3}, {R"(, "networkThreads": 0)", AllowedCPUs()}};
  for (const Case& c : cases) {
    const std::string dir = testing::TempDir("kelb-threads");
    writeConfig(dir, 0, c.extra);
    {
      auto s = Server::New(dir);
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_TRUE((*s)->Start());
      // The threads name themselves as they start.
      testing::PollUntil([&] { return testing::ThreadsNamed("kelb-net") >= c.want; }, 20s);
      // The wait above ends as soon as enough threads are seen, or after 20 seconds. The exact
      // comparison then also catches too many of them.
      EXPECT_EQ(testing::ThreadsNamed("kelb-net"), c.want) << c.extra;
      (*s)->Stop();
    }
    // The server is gone at the end of the inner block. Threads left over would be counted in the
    // next case too.
    EXPECT_EQ(testing::ThreadsNamed("kelb-net"), 0);
    fs::remove_all(dir);
  }
}

TEST_F(ServerTest, ControlTokenAndJobs) {
  writeConfig(root_, testing::FreePort());
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  Server& srv = **s;
  ASSERT_TRUE(srv.Start());
  std::string tok = kelb::testing::ReadAll(fs::path(root_) / "control.token");
  ASSERT_EQ(tok.size(), 43u);
  EXPECT_TRUE(srv.isControlToken(tok, "127.0.0.1:5"));
  EXPECT_TRUE(srv.isControlToken(tok, "[::1]:5"));
  // The last character is swapped for one that is certain to differ, so the length stays right and
  // only the content is wrong.
  std::string other = tok;
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(srv.isControlToken(other, "127.0.0.1:5"));
  EXPECT_FALSE(srv.isControlToken(tok + "x", "127.0.0.1:5"));
  // The correct token is refused from an address that is not loopback: holding the token is not
  // enough.
  EXPECT_FALSE(srv.isControlToken(tok, "203.0.113.9:5"));
  auto id = srv.controlIdentity();
  EXPECT_EQ(id->Name, "local-admin");
  EXPECT_TRUE(id->Admin);

  auto views = srv.Jobs().jobViews();
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.id);
  // The order matters beyond this check: the lines below use index 0 for "cleanup" and index 6 for
  // "adsb".
  EXPECT_EQ(ids, (std::vector<std::string>{"cleanup", "missionarchive", "certificate", "emergencies",
                                           "repeated", "sync", "adsb", "ais", "updates", "letsencrypt"}));
  auto json = JobViewsJSON(views);
  // A job that has not run yet reports the year 1 as its last run, and its error key is left out
  // rather than sent empty.
  EXPECT_EQ(json[0].as_object().at("lastRun").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(json[0].as_object().contains("error"));
  // Action names are case-sensitive: "Run" gives 400 although "run" is accepted below.
  EXPECT_EQ(srv.jobAction("cleanup", "Run", "t").first, 400);
  EXPECT_EQ(srv.jobAction("nope", "run", "t"), (std::pair<int, std::string>{404, "no such job"}));
  EXPECT_EQ(srv.jobAction("adsb", "run", "t").first, 200);
  EXPECT_EQ(srv.jobAction("cleanup", "pause", "t").first, 200);
  srv.runJobFn("cleanup", false);  // paused: skipped
  // The feed runs on another thread, so its counter is polled for about one second at most.
  for (int i = 0; i < 100 && srv.Jobs().jobViews()[6].runs == 0; ++i) std::this_thread::sleep_for(10ms);
  views = srv.Jobs().jobViews();
  EXPECT_EQ(views[0].runs, 0u);
  EXPECT_TRUE(views[0].paused);
  EXPECT_EQ(views[6].error, "");  // a run-now signal for the started feed
  // With true the job runs although it is still paused, and its count goes from 0 to 1. The call
  // with false above left it at 0.
  srv.runJobFn("cleanup", true);
  EXPECT_EQ(srv.Jobs().jobViews()[0].runs, 1u);

  // A file that another server wrote meanwhile is left alone by Stop.
  std::ofstream(fs::path(root_) / "control.token") << "someone-else";
  // Stop must compare the content before removing the file; deleting by name alone would take away
  // the token of the other server.
  srv.Stop();
  EXPECT_EQ(kelb::testing::ReadAll(fs::path(root_) / "control.token"), "someone-else");
  bool stopped = false;
  for (const auto& l : srv.Logs().Tail()) stopped |= l.find("KELB TAK stopped") != std::string::npos;
  EXPECT_TRUE(stopped);
}

// The mesh step of the start: it opens what the mesh section asks for, and a
// mesh that cannot open is only a warning. Neither case joins a multicast
// group: the groups are invalid, or the only one is bound by the test first.
TEST_F(ServerTest, MeshIsStartedAndItsFailureOnlyWarns) {
  // The groups go into the JSON array as they are, so the caller supplies the quotes around each
  // one.
  auto meshConfig = [&](const std::string& groups) {
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "mesh": {{"enabled": true, "groups": [{}]}},
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}}})",
        groups);
  };
  // Gives the first log line holding the text, or an empty string if there is none. Both returns
  // must yield std::string for the return type to be deduced.
  auto logged = [](Server& srv, std::string_view text) {
    for (const auto& l : srv.Logs().Tail()) {
      if (l.find(text) != std::string::npos) return l;
    }
    return std::string();
  };
  meshConfig(R"("not-a-group")");
  {
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Start());
    // An invalid group is skipped with a log line and the bridge still exists, unlike in the
    // second case, where no group can be joined.
    EXPECT_TRUE((*s)->MeshBridge()) << "the start did not open the mesh";
    EXPECT_NE(logged(**s, "ignoring invalid mesh group"), "");
    (*s)->Stop();
  }

  boost::asio::io_context io;
  boost::asio::ip::udp::socket taken(io);
  taken.open(boost::asio::ip::udp::v4());
  // The socket is bound without address reuse, so the server cannot bind the same group and port.
  // The system picks the port, which then goes into the configuration.
  taken.bind({boost::asio::ip::make_address("239.255.42.99"), 0});
  meshConfig(fmt::format(R"("239.255.42.99:{}")", taken.local_endpoint().port()));
  auto s = Server::New(root_);
  ASSERT_TRUE(s) << s.error().message();
  auto st = (*s)->Start();
  ASSERT_TRUE(st) << "a mesh failure stopped the start: " << st.error().message();
  EXPECT_FALSE((*s)->MeshBridge());
  std::string warn = logged(**s, "mesh bridge unavailable");
  EXPECT_NE(warn.find("no group could be joined"), std::string::npos) << warn;
}

TEST_F(ServerTest, RestartRequestsAreOneAndStopWaitsForTheDelay) {
  writeConfig(root_, testing::FreePort());
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start());
  int wakes = 0;
  (*s)->SetWakeup([&] { ++wakes; });
  (*s)->requestRestart();
  (*s)->requestRestart();
  // The request only starts a delay, so nothing is pending right after it. The loop below allows
  // about two seconds for it to run out.
  EXPECT_FALSE((*s)->RestartPending());
  for (int i = 0; i < 200 && !(*s)->RestartPending(); ++i) std::this_thread::sleep_for(10ms);
  // The extra wait gives a second restart time to appear, if the two requests had not been merged
  // into one.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*s)->TakeRestart());
  // TakeRestart also clears the request, so the second call finds nothing.
  EXPECT_FALSE((*s)->TakeRestart());
  // A request whose delay is still running when the server stops and goes.
  (*s)->requestRestart();
  (*s)->Stop();
  // Destroys the server at once, which would expose a delay still running after Stop. It also
  // happens before wakes goes out of scope, which the wakeup callback holds by reference.
  s->reset();
}

TEST_F(ServerTest, ITAKCodeScans) {
  writeConfig(root_, 8089, R"(, "name": "Ops, North")");
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  auto itak = (*s)->ITAKString("192.0.2.7", false);
  ASSERT_TRUE(itak) << itak.error().message();
  std::string text = *itak;
  // The comma separates the fields, so the one in the name becomes a space: "Ops, North" turns
  // into "Ops  North" with two spaces.
  EXPECT_EQ(text, "Ops  North,192.0.2.7,8089,SSL");
  std::string printed;
  printQR([&](std::string_view t) { printed += t; }, text);
  EXPECT_NE(printed.find("    " + text + "\n"), std::string::npos);

  auto code = qr::EncodeBytes(text, qr::LevelM);
  ASSERT_TRUE(code);
  std::string png = root_ + "/itak.png";
  std::ofstream(png, std::ios::binary) << code->PNG(8, 4);
  // popen starts a shell, so it succeeds even if zbarimg is not installed. In that case nothing is
  // read and the comparison below fails.
  FILE* p = ::popen(("zbarimg --quiet --raw " + png + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string got;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  ::pclose(p);
  while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
  // zbarimg ends its output with a line feed, which is cut off above so that only the scanned text
  // is compared.
  EXPECT_EQ(got, text);

  // 4000 bytes are more than the largest QR code can hold, so printQR must print a notice in place
  // of the code.
  std::string tooLong(4000, 'x');
  std::string out;
  printQR([&](std::string_view t) { out += t; }, tooLong);
  EXPECT_EQ(out, "  (QR code unavailable: qr: data too long)\n");
}

TEST(Banner, ConnectionLines) {
  Config c = DefaultConfig();
  c.address = "fd00::5";
  c.ports.enroll = 0;
  c.ports.http = 8080;
  c.allowAnonymous = false;
  c.websocketBind = "127.0.0.1";
  std::string out;
  // The password is empty, so the output has to point to the file in the data directory instead of
  // showing one.
  printConnection([&](std::string_view t) { out += t; }, "admin", "", true, "/d", c);
  // An IPv6 address needs brackets in a URL, or its colons would run into the port. The plain
  // Address and SSL lines show it without them.
  EXPECT_NE(out.find("  Dashboard    http://[fd00::5]:8080\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Address      fd00::5\n"), std::string::npos);
  EXPECT_NE(out.find("  Password     in /d/admin-password.txt until you change it\n"), std::string::npos);
  EXPECT_EQ(out.find("TAK (TCP)"), std::string::npos);
  EXPECT_NE(out.find("  PELTORAN     WebSocket on 127.0.0.1:8090 for your reverse proxy\n"),
            std::string::npos);
  EXPECT_NE(out.find("  TAK (SSL)    fd00::5:8089  - "), std::string::npos);
}

}  // namespace
}  // namespace kelb::server
