// /api/update on a running server: a copy of the built program serving the
// routes, checking the stand-in site and replacing itself; and an in-process
// server of a development build that refuses to.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "server/core/server.hpp"
#include "site.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Text that is not a JSON object gives an empty one. Looking up a missing key with [] then yields
// null, so a comparison with an expected value fails in place of an exception.
bj::object object(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return !ec && v.is_object() ? v.as_object() : bj::object{};
}

class UpdateServer : public StandInSite {
 protected:
  void writeConfig() {
    http_ = kelb::testing::FreePort();
    fs::create_directories(data_);
    // Only the http port is set, to the free one just stored in http_, so as() builds its
    // addresses with the same number.
    std::ofstream(fs::path(data_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}},
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}}})",
        http_);
  }
  std::vector<std::string> as(const std::string& method, const std::string& path) const {
    return {"-X", method, "-u", "admin:" + password_, fmt::format("http://127.0.0.1:{}{}", http_, path)};
  }
  CurlResult call(const std::string& method, const std::string& path) { return curl(as(method, path)); }
  int http_ = 0;
  std::string password_;
};

TEST_F(UpdateServer, ChecksAndInstallsThroughTheAPIThenStops) {
  publishSame();
  startSite();
  writeConfig();
  // The site has to be running already, because base() needs its port and the server takes the
  // address from its environment at the start.
  kelb::testing::Proc srv("/usr/bin/unshare", outside({"run", "--data", data_}),
                          kelb::testing::ExtraEnv{{"KELB_TAK_BASE=" + base()}});
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 60s)) << srv.out << srv.err;
  {
    std::ifstream pw(fs::path(data_) / "admin-password.txt");
    std::string user, pass;
    std::getline(pw, user);
    std::getline(pw, pass);
    ASSERT_EQ(user, "username: admin");
    // Drops the ten characters of the label before the password on the second line; the first line
    // has just been checked to have the expected form.
    password_ = pass.substr(10);
  }

  auto r = call("GET", "/api/update");
  EXPECT_EQ(r.status, 200);
  // Reading the state asks nothing of the site: checked is still the zero time and latest is
  // empty, although a list is published.
  EXPECT_EQ(
      r.body,
      R"({"available":false,"blocked":"","checked":"0001-01-01T00:00:00Z","current":"0.1.0","error":"",)"
      R"("latest":"","settings":{"auto":false,"hour":4},"url":""})"
      "\n");
  EXPECT_EQ(call("GET", "/api/update").status, 200);
  // The same route without credentials is refused.
  EXPECT_EQ(curl({fmt::format("http://127.0.0.1:{}/api/update", http_)}).status, 401);

  // The published build is this one.
  r = call("POST", "/api/update/install");
  // The install makes its own check first, as no check was requested before it, and finds the same
  // build.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(object(r.body)["error"], "already up to date");

  // The server keeps running while the site's files change, so the next check has to see the new
  // list.
  publishNewer();
  r = call("POST", "/api/update/check");
  EXPECT_EQ(r.status, 200);
  auto o = object(r.body);
  EXPECT_EQ(o["latest"], "9.9.9");
  EXPECT_EQ(o["available"], true);
  // The time comes from the list file's modification time, which writeList() sets.
  EXPECT_EQ(o["published"], kPublished);
  EXPECT_EQ(o["url"], bj::value(base() + "/kelb-tak-linux-amd64"));
  EXPECT_EQ(o["error"], "");

  // The site goes away: the check fails, the release found stays.
  site.reset();
  r = call("POST", "/api/update/check");
  // A failed check is still an answered request: the status is 200 and the failure stands in the
  // error field.
  EXPECT_EQ(r.status, 200);
  o = object(r.body);
  EXPECT_NE(o["error"], "");
  EXPECT_EQ(o["latest"], "9.9.9");
  EXPECT_EQ(o["available"], true);

  // Back on the same port, holding the build while a second install asks.
  const int port = port_;
  // While this file exists the site holds back the build, which keeps the first install in its
  // download.
  std::ofstream(site_ / "hold") << "";
  startSite(port);
  // curl prints the status on a line of its own after the body, so one output shows both.
  std::vector<std::string> first{"-s", "-w", "\n%{http_code}"};
  for (const auto& a : as("POST", "/api/update/install")) first.push_back(a);
  // Started as a separate process because call() would wait for the answer, and the second install
  // must be sent while this one is open.
  kelb::testing::Proc installing("/usr/bin/curl", first);
  // Only after the site has logged the build's request is the first install surely under way;
  // asking earlier could let the second one win.
  ASSERT_TRUE(site->WaitFor("request /kelb-tak-linux-amd64", 30s)) << site->err;
  r = call("POST", "/api/update/install");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(object(r.body)["error"], "an update is already being installed");
  fs::remove(site_ / "hold");
  EXPECT_EQ(installing.Wait(60s), 0);
  // The body ends in a newline and curl's format adds another, hence the empty line before 200.
  // The answer arrives complete before the server stops.
  EXPECT_EQ(installing.out, "{\"ok\":true}\n\n200");
  EXPECT_EQ(sumOf(copy_), newerSum());

  // Status 1 and not the 0 of a normal stop by signal, so that whatever supervises the process can
  // tell that it should be started again.
  EXPECT_EQ(srv.Wait(30s), 1);
  // Joined after the process has ended, so the output is complete and it does not matter which
  // stream a message went to.
  const std::string all = srv.out + srv.err;
  EXPECT_NE(
      all.find("updated to a new version; it restarts automatically when installed as a service, otherwise "
               "start it again"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find("installing update"), std::string::npos) << all;
  EXPECT_NE(all.find("by=admin"), std::string::npos) << all;
  EXPECT_NE(all.find("update installed; restarting into the new version"), std::string::npos) << all;
  EXPECT_TRUE(besideCopy().empty());
}

TEST(UpdateDevServer, ADevelopmentBuildDoesNotUpdateItself) {
  const std::string dir = kelb::testing::TempDir("kelb-update-dev");
  const int http = kelb::testing::FreePort();
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}},
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                     "websocket": 0, "api": 0}}}})",
      http);
  ::setenv("KELB_TAK_BASE", "http://127.0.0.1:9", 1);
  {
    // The version is passed in, so the server in this process takes itself for a development
    // build. The block ends its life before the directory is removed.
    auto s = Server::New(dir, {}, "dev");
    ASSERT_TRUE(s) << s.error().message();
    auto admin = (*s)->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*s)->Start());
    const std::string url = fmt::format("http://127.0.0.1:{}/api/update", http);
    auto r = curl({"-u", admin->user + ":admin-pass-1", url});
    EXPECT_EQ(r.status, 200);
    auto o = object(r.body);
    EXPECT_EQ(o["blocked"], "this is a development build, so it does not update itself");
    EXPECT_EQ(o["available"], false);
    EXPECT_EQ(o["current"], "dev");
    r = curl({"-X", "POST", "-u", admin->user + ":admin-pass-1", url + "/install"});
    // The refusal has the same status as the other refused installs; only the error text tells
    // them apart.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(object(r.body)["error"], "this is a development build, so it does not update itself");
    // The refused install must not leave a stop of the server behind.
    EXPECT_FALSE((*s)->UpdateExitPending());
    (*s)->Stop();
  }
  ::unsetenv("KELB_TAK_BASE");
  fs::remove_all(dir);
}

// The jobs page shows the update job as it is: running while its check
// waits for a site that does not answer, then the check's failure and how
// long it took. The site is a listening socket that accepts nothing and is
// closed to end the wait.
TEST(UpdateJob, TheJobShowsItsCheckRunningThenItsResult) {
  const std::string dir = kelb::testing::TempDir("kelb-update-job");
  const int http = kelb::testing::FreePort(), sitePort = kelb::testing::FreePort();
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}},
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                     "websocket": 0, "api": 0}}}})",
      http);
  int site = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(sitePort));
  ASSERT_EQ(::bind(site, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections for a listening socket by itself, so the check connects,
  // sends its request and then waits for an answer that nobody gives.
  ASSERT_EQ(::listen(site, 8), 0);
  ::setenv("KELB_TAK_BASE", fmt::format("http://127.0.0.1:{}", sitePort).c_str(), 1);
  {
    auto s = Server::New(dir);
    ASSERT_TRUE(s) << s.error().message();
    auto admin = (*s)->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*s)->Start());
    const std::string who = admin->user + ":admin-pass-1";
    const std::string base = fmt::format("http://127.0.0.1:{}/api/jobs", http);
    // Fetches the job list anew on each call and picks the update job by its id. If the job is
    // missing the object is empty, and at() on it throws, which fails the test.
    auto job = [&] {
      auto r = curl({"-u", who, base});
      EXPECT_EQ(r.status, 200) << r.body;
      boost::system::error_code ec;
      auto v = bj::parse(r.body, ec);
      if (ec || !v.is_array()) return bj::object{};
      for (const auto& j : v.as_array()) {
        if (j.at("id") == "updates") return j.as_object();
      }
      return bj::object{};
    };
    EXPECT_EQ(job().at("runs"), 0);
    // The answer comes back while the check is still waiting, so the request starts the run
    // without waiting for its end.
    auto r = curl({"-X", "POST", "-u", who, base + "/updates/run"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(kelb::testing::PollUntil([&] { return job().at("running") == true; }, 20s))
        << bj::serialize(job());
    // A run is counted when it ends, so the one in progress is not included yet.
    EXPECT_EQ(job().at("runs"), 0);
    ::close(site);  // the waiting request is reset
    // Marks the descriptor as closed so that the cleanup at the end does not close the number
    // again, which could by then belong to something else.
    site = -1;
    // Closing the socket ended the wait, but the job finishes on its own thread, so its end has to
    // be polled for.
    ASSERT_TRUE(kelb::testing::PollUntil([&] { return job().at("running") == false; }, 60s));
    const bj::object done = job();
    EXPECT_EQ(done.at("runs"), 1);
    // The failed check counts as a finished run and leaves its message in the job's entry.
    ASSERT_TRUE(done.contains("error")) << bj::serialize(done);
    EXPECT_FALSE(done.at("error").as_string().empty());
    EXPECT_GT(done.at("durationMs").as_double(), 0.0);
    (*s)->Stop();
  }
  if (site >= 0) ::close(site);
  ::unsetenv("KELB_TAK_BASE");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server::test
