// The server's own routes on a running server, over real sockets: the
// access levels, the metrics scrape read by a strict exposition parser, the
// performance page, the jobs, restart, QoS, the API description, the
// in-process requests of the command line, and a graceful stop.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "prom_parser.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::curl;
using test::CurlResult;

// The in-test client: one request on a connection of its own.
struct Reply {
  // Stays 0 when no usable answer came: request() sets it so when the read fails, and probe()
  // leaves it so when no header arrives in time. Comparing with a real status therefore fails
  // instead of passing by accident.
  int status = 0;
  std::string body;
  // Filled by request() alone; a Reply from probe() leaves it empty.
  http::fields headers;
};
Reply request(int port, http::verb method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = {}) {
  // Everything here blocks and has no time limit, so this helper suits routes that answer
  // promptly; probe() is the one for routes that may keep a stream open. A failed connect or write
  // throws, while a failed read is reported as status 0. The connection closes when the socket
  // leaves scope.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // Set after Host, so a caller may replace even that. set() overwrites a field of the same name,
  // which means that of two pairs with one name the last one is sent.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  // Has to follow the body assignment, because it derives Content-Length from the body as it
  // stands at this moment.
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(sock, buf, res, ec);
  Reply r;
  r.status = ec ? 0 : static_cast<int>(res.result_int());
  r.body = res.body();
  // Keeps the header fields alone: the assignment slices the response header down to its field
  // container, and the status was taken out above.
  r.headers = res.base();
  return r;
}

// Text that is not JSON becomes null instead of an exception here. Callers go straight on to
// as_object() or as_array(), which throws on null, so a malformed reply still fails the test.
bjson::value parseHTTPJSON(const std::string& s) {
  boost::system::error_code ec;
  auto v = bjson::parse(s, ec);
  return ec ? bjson::value(nullptr) : v;
}

// Each test gets a data folder of its own and, through start(), one server in it with the accounts
// "admin" and "alice". Tests that need a server with other settings, or one that is never started,
// build it themselves in root_ and leave srv_ null.
class ServerHTTP : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::TempDir("kelb-http"); }
  void TearDown() override {
    // The order matters: the server is stopped and destroyed before its data folder is deleted, so
    // nothing still writes there. srv_ is null when a test built its own server or start() gave up
    // early.
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }

  // A server with only the HTTP listener (and HTTPS when asked) on a free
  // port; with every, the stream, datagram and WebSocket ports listen too.
  void start(const std::string& extra = "", bool https = false, bool every = false, bool api = false) {
    // A port of 0 in the configuration leaves that listener off, so httpsPort_ and apiPort_ are
    // usable only after start() was called with https or api set.
    port_ = testing::FreePort();
    httpsPort_ = https ? testing::FreePort() : 0;
    apiPort_ = api ? testing::FreePort() : 0;
    // Each call picks another port, and the format arguments below call it four times, for tcp,
    // tls, udp and websocket. The alternative TCP port and the enrollment port stay at 0 even with
    // every.
    auto other = [&] { return every ? testing::FreePort() : 0; };
    // extra is pasted in just before the closing brace, so it must be empty or begin with a comma,
    // as in , "metrics": {"enabled": true}. The stream is a temporary that is flushed and closed
    // at the end of this statement, before Server::New() reads the folder.
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": false, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": {}, "http": {}, "https": {}, "enroll": 0,
                       "websocket": {}, "api": {}}}{}}})",
        other(), other(), other(), port_, httpsPort_, other(), apiPort_, extra);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // Both accounts exist before the listeners open, so the first request can already sign in.
    // They are also the two users that the metrics test expects in kelb_tak_users.
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    ASSERT_TRUE(srv_->Directory().AddUser("alice", "alice-pass-1", false, {}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
    // Read only after Start() succeeded: a server that was never started leaves no control.token
    // in its folder, as InProcessRequests checks.
    token_ = kelb::testing::ReadAll(fs::path(root_) / "control.token");
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<std::string> admin(std::vector<std::string> args) const {
    // Credentials go in front so that the URL stays the last argument, which the failure messages
    // print through args.back().
    args.insert(args.begin(), {"-u", "admin:admin-pass-1"});
    return args;
  }
  std::vector<std::string> bearer(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + token_});
    return args;
  }

  // The server's data folder. It is made anew for each test, so no account, saved setting or log
  // carries over from one test to the next.
  std::string root_;
  std::unique_ptr<Server> srv_;
  // All three are 0 until start() sets them, and the last two stay 0 unless it was asked for those
  // listeners.
  int port_ = 0, httpsPort_ = 0, apiPort_ = 0;
  std::string token_;
};

TEST_F(ServerHTTP, LevelsChallengeAndForbidden) {
  start("", true);
  // body is searched for inside the reply, not compared whole, so an entry may hold just the
  // sentence that matters.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::string jobs = url("/api/jobs");
  // The table separates two refusals: missing or wrong credentials give 401, while a correct
  // sign-in without the needed rights gives 403. Alice with her right password gets 403 on the
  // jobs route, and with a wrong one 401 on the same route.
  std::vector<Case> cases = {
      {{jobs}, 401, "sign in as an administrator"},
      {{"-u", "alice:alice-pass-1", jobs}, 403, "{\"error\":\"administrator access required\"}\n"},
      {{"-u", "alice:wrong-pass", jobs}, 401, "sign in with your user name and password"},
      {{"-X", "POST", "-u", "alice:alice-pass-1", url("/api/restart")}, 403, "administrator access required"},
      {{"-u", "alice:alice-pass-1", url("/api/performance")}, 403, "administrator access required"},
      {{"-u", "alice:alice-pass-1", url("/Marti/api/qos/conf")}, 403, "administrator access required"},
      {{url("/api/me")}, 401, "sign in with your user name and password"},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.args.back() << ": " << r.body;
    // The challenge is what makes a browser ask for a password, so it is required on each 401 of
    // the table.
    if (c.status == 401)
      EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"KELB TAK\", charset=\"UTF-8\"");
  }
  auto me = curl({"-u", "alice:alice-pass-1", url("/api/me")});
  ASSERT_EQ(me.status, 200);
  auto v = parseHTTPJSON(me.body).as_object();
  EXPECT_EQ(v.at("user").as_string(), "alice");
  EXPECT_FALSE(v.at("admin").as_bool());
  EXPECT_EQ(v.at("via").as_string(), "password");
  // Alice signed in with a password on the request itself, and her reply carries neither member.
  // The administrator's reply, checked next, does carry initialPassword.
  EXPECT_FALSE(v.contains("csrf"));
  EXPECT_FALSE(v.contains("initialPassword"));
  auto adminMe = parseHTTPJSON(curl(admin({url("/api/me")})).body).as_object();
  EXPECT_TRUE(adminMe.at("admin").as_bool());
  EXPECT_TRUE(adminMe.at("initialPassword").as_bool()) << "admin still uses the generated password file";

  // The control token works from this machine, over HTTPS too.
  auto local = curl(bearer({"-k", fmt::format("https://127.0.0.1:{}/api/jobs", httpsPort_)}));
  EXPECT_EQ(local.status, 200) << local.body;
  auto wrong = token_;
  // Swaps the last character for one that is sure to differ: a token ending in 7a then ends in 7b,
  // and one ending in 7c ends in 7a. The length stays the same, so only the content can cause the
  // refusal.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + wrong, jobs}).status, 401);
}

TEST_F(ServerHTTP, MetricsAccessAndExposition) {
  start(R"(, "metrics": {"enabled": true, "token": "scrape-token-1"})");
  // Holds the clients so that the same pointers can be handed to Remove() once the counts have
  // been checked.
  std::vector<ClientPtr> keep;
  // Three of one kind and one of another, deliberately interleaved: the scrape must group them by
  // kind into exactly two series, tls with 3 and websocket with 1.
  for (const char* kind : {"tls", "tls", "websocket", "tls"}) {
    keep.push_back(srv_->Hub().NewClient(kind, "192.0.2.9:4000", nullptr));
    ASSERT_TRUE(srv_->Hub().Add(keep.back()));
  }
  const std::string m = url("/metrics");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The scheme name is matched without regard to case and spaces around the token are ignored, but
  // the token itself must match in full: one changed character or one extra at the end is refused.
  // Alice's valid password still gets 401 here, not the 403 of the administrator routes.
  std::vector<Case> cases = {
      {{"-H", "Authorization: Bearer scrape-token-1", m}, 200},
      {{"-H", "Authorization: BEARER    scrape-token-1  ", m}, 200},
      {{"-H", "Authorization: Bearer scrape-token-2", m}, 401},
      {{"-H", "Authorization: Bearer scrape-token-1x", m}, 401},
      {{"-u", "admin:admin-pass-1", m}, 200},
      {{"-u", "alice:alice-pass-1", m}, 401},
      {{m}, 401},
  };
  std::string text;
  for (const auto& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    if (r.status == 200) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
      // Keeps the latest accepted reply, which after the loop is the one to the administrator's
      // password; that text goes to the parser below.
      text = r.body;
    } else {
      EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"KELB TAK metrics\"");
      EXPECT_EQ(r.body, "use the metrics token or an administrator account");
    }
  }
  auto p = test::parseProm(text);
  // A single parse error ends the test here, since the family lookups below would mean little on a
  // half-read text.
  ASSERT_TRUE(p.errors.empty()) << p.errors.front() << "\n" << text;
  const std::vector<std::string> always = {
      "kelb_tak_info", "kelb_tak_uptime_seconds", "kelb_tak_clients", "kelb_tak_messages_received_total",
      "kelb_tak_messages_delivered_total", "kelb_tak_bytes_sent_total",
      "kelb_tak_rate_limited_messages_total", "kelb_tak_rate_limited_connections_total",
      "kelb_tak_client_queue_drops", "kelb_tak_cached_items", "kelb_tak_emergencies_active", "kelb_tak_users",
      // Figures of this machine, sampled at start.
      "process_resident_memory_bytes", "process_cpu_seconds_total", "kelb_tak_system_memory_total_bytes",
      "kelb_tak_system_memory_available_bytes", "kelb_tak_system_load1", "kelb_tak_data_disk_total_bytes",
      "kelb_tak_data_disk_free_bytes"};
  for (const auto& f : always) EXPECT_TRUE(p.families.count(f)) << f;
  const auto& clients = p.families["kelb_tak_clients"].series;
  // Kinds without a client have no series at all, so the size check also rules out lines with the
  // value 0. The index checks below rely on tls coming before websocket.
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].labels.at("kind"), "tls");
  EXPECT_EQ(clients[0].value, 3);
  EXPECT_EQ(clients[1].labels.at("kind"), "websocket");
  EXPECT_EQ(p.families["kelb_tak_users"].series[0].value, 2);
  EXPECT_GT(p.families["kelb_tak_uptime_seconds"].series[0].value, 0);
  for (auto& c : keep) srv_->Hub().Remove(c);

  // Switched off, the right token gets what an unknown path gets.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    // Changed while the server runs: the very next scrape has to see it, with no restart in
    // between.
    c.metrics.enabled = false;
    return Ok();
  });
  ASSERT_TRUE(st);
  auto off = curl({"-H", "Authorization: Bearer scrape-token-1", m});
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found");
}

TEST_F(ServerHTTP, MetricsWithoutTokenOnlyForAdministrators) {
  start(R"(, "metrics": {"enabled": true})");
  // No token is configured, so an empty one on the request must not count as a match for the
  // missing setting.
  EXPECT_EQ(curl({"-H", "Authorization: Bearer ", url("/metrics")}).status, 401);
  EXPECT_EQ(curl({"-u", "alice:alice-pass-1", url("/metrics")}).status, 401);
  EXPECT_EQ(curl(admin({url("/metrics")})).status, 200);
  EXPECT_EQ(curl(bearer({url("/metrics")})).status, 200)
      << "the local control token acts as an administrator";
}

TEST_F(ServerHTTP, PerformanceFirstEmptyThenSampled) {
  start();
  // Taken from the system clock after start() returned, because the sample's own time is given in
  // milliseconds since the Unix epoch and the two are subtracted below.
  auto started = std::chrono::system_clock::now();
  auto first = request(port_, http::verb::get, "/api/performance", {{"Authorization", "Bearer " + token_}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto v = parseHTTPJSON(first.body).as_object();
  // Before the first sample both members are null, not empty containers. The loop below relies on
  // that: history turning into an array is its sign that a sample exists.
  EXPECT_TRUE(v.at("current").is_null());
  EXPECT_TRUE(v.at("history").is_null());
  for (const char* k : {"system", "process", "runtime", "traffic"}) EXPECT_TRUE(v.at(k).is_object()) << k;
  EXPECT_EQ(v.at("system").as_object().at("disk").as_object().at("path").as_string(), root_);
  EXPECT_TRUE(v.at("process").as_object().at("memoryIsRss").as_bool());

  bjson::object later;
  // Asks up to 60 times with 100 ms between, which gives the 6 seconds named in the message, and
  // leaves at the first sample.
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(100ms);
    later =
        parseHTTPJSON(
            request(port_, http::verb::get, "/api/performance", {{"Authorization", "Bearer " + token_}}).body)
            .as_object();
    if (later.at("history").is_array()) break;
  }
  ASSERT_TRUE(later.at("history").is_array()) << "no sample within 6 seconds";
  const auto& cur = later.at("current").as_object();
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(cur.at("t").as_int64()));
  // The sample must have been taken between 1 and 3 seconds after the start: one stamped 2.1 s
  // later passes, one at 3.2 s fails. The time compared is the sample's own, so a slow poll does
  // not shift it.
  EXPECT_NEAR(std::chrono::duration<double>(t - started).count(), 2.0, 1.0);
  EXPECT_GE(cur.at("tasks").as_int64(), 1);
  // to_number accepts the value whether the parser stored it as a signed or an unsigned integer;
  // as_int64 would throw on the unsigned form.
  EXPECT_GT(cur.at("memory").to_number<uint64_t>(), 0u);
}

TEST_F(ServerHTTP, JobsListAndRun) {
  start();
  auto list = curl(bearer({url("/api/jobs")}));
  ASSERT_EQ(list.status, 200);
  auto jobs = parseHTTPJSON(list.body).as_array();
  // The list has a fixed order that this test relies on by index: "cleanup" is entry 0 and "adsb"
  // entry 6. A job added ahead of either shifts these numbers.
  ASSERT_EQ(jobs.size(), 10u);
  EXPECT_EQ(jobs[0].as_object().at("id").as_string(), "cleanup");
  EXPECT_EQ(jobs[0].as_object().at("runs").as_int64(), 0);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Run from top to bottom on one server, so "cleanup" is already paused when its run is asked
  // for. Action names are case-sensitive, hence the 400 for Run, and an unknown job is told apart
  // from an unknown action by its 404.
  std::vector<Case> cases = {
      {"/api/jobs/cleanup/pause", 200, "{\"ok\":true}\n"},
      {"/api/jobs/cleanup/Run", 400, "{\"error\":\"action must be run, pause or resume\"}\n"},
      {"/api/jobs/nosuch/run", 404, "{\"error\":\"no such job\"}\n"},
      {"/api/jobs/cleanup/run", 200, "{\"ok\":true}\n"},
      {"/api/jobs/adsb/run", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    auto r = curl(bearer({"-X", "POST", url(c.path)}));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // A paused job still runs when asked; the run goes on after the reply.
  bjson::object cleanup, adsb;
  // Waits up to 5 seconds, 100 rounds of 50 ms, for both runs to be counted.
  for (int i = 0; i < 100; ++i) {
    auto a = parseHTTPJSON(curl(bearer({url("/api/jobs")})).body).as_array();
    cleanup = a[0].as_object();
    adsb = a[6].as_object();
    if (cleanup.at("runs").as_int64() == 1 && adsb.at("runs").as_int64() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  // Exactly one: neither the pause nor the refused action may count as a run.
  EXPECT_EQ(cleanup.at("runs").as_int64(), 1);
  EXPECT_TRUE(cleanup.at("paused").as_bool());
  EXPECT_NE(cleanup.at("lastRun").as_string(), "0001-01-01T00:00:00Z");
  // The run of "adsb" hands the running feed a run-now signal (the feed is off).
  EXPECT_FALSE(adsb.contains("error")) << bjson::serialize(adsb);
  // Both texts must stand in the same log line. A request with the control token is logged as
  // local-admin, whereas the restart test signs in with a password and looks for by=admin.
  bool logged = false;
  for (const auto& l : srv_->Logs().Tail())
    logged |=
        l.find("background job run") != std::string::npos && l.find("by=local-admin") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServerHTTP, RestartRequestReachesTheServeLoop) {
  start();
  // Atomic because the server calls the wake-up while the test's own thread reads the counter.
  std::atomic<int> wakes{0};
  srv_->SetWakeup([&] { ++wakes; });
  auto r = curl(admin({"-X", "POST", url("/api/restart")}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The flag is set just before the serve loop is woken: wait for both.
  for (int i = 0; i < 100 && (!srv_->RestartPending() || wakes.load() == 0); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(srv_->RestartPending());
  // One request wakes the loop once. No serve loop runs in this test, so nothing takes up the
  // pending restart and the flag can be read after the wait.
  EXPECT_EQ(wakes.load(), 1);
  bool logged = false;
  for (const auto& l : srv_->Logs().Tail())
    logged |= l.find("restart requested") != std::string::npos && l.find("by=admin") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServerHTTP, QoSRoutes) {
  start();
  // Checks the wrapper that successful and refused replies share, then returns the object so that
  // callers look only at type and data.
  auto envelope = [&](const CurlResult& r) {
    auto v = parseHTTPJSON(r.body);
    EXPECT_TRUE(v.is_object()) << r.body;
    auto o = v.as_object();
    EXPECT_EQ(o.at("version").as_string(), "3");
    EXPECT_EQ(o.at("nodeId").as_string(), srv_->Config()->nodeId);
    return o;
  };
  auto put = [&](std::string path, std::string body) {
    return curl(
        admin({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body, url(path)}));
  };
  auto conf = curl(admin({url("/Marti/api/qos/conf")}));
  ASSERT_EQ(conf.status, 200);
  auto c = envelope(conf);
  EXPECT_EQ(c.at("type").as_string(), "com.bbn.marti.config.Qos");
  EXPECT_EQ(c.at("data").as_object().at("dosRateLimiter").as_object().at("intervalSeconds").as_int64(), 60);

  struct Case {
    std::string path, body;
    int status;
    std::string type, data;
  };
  // The order matters, since the accepted requests change the server that the later checks read:
  // afterwards reading is limited, two delivery rules are stored with that limiter still off, and
  // the DoS limiter is off. An empty data means the content is not compared here.
  std::vector<Case> cases = {
      {"/Marti/api/qos/read/enable", "yes", 400, "error", "\"send true or false\""},
      {"/Marti/api/qos/read/enable", "true", 200, "java.lang.Boolean", "true"},
      {"/Marti/api/qos/read/set", "[]", 400, "error", "\"send a list of rate limit rules\""},
      {"/Marti/api/qos/read/set", R"([{"clientThresholdCount":0,"reportingRateLimitSeconds":-5}])", 400,
       "error", "\"rule values cannot be negative\""},
      {"/Marti/api/qos/delivery/set",
       R"([{"clientThresholdCount":500,"reportingRateLimitSeconds":9},{"clientThresholdCount":0,"reportingRateLimitSeconds":30}])",
       200, "com.bbn.marti.config.Qos", ""},
      {"/Marti/api/qos/dos/enable", "false", 200, "java.lang.Boolean", "false"},
  };
  for (const auto& k : cases) {
    auto r = put(k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body << ": " << r.body;
    auto o = envelope(r);
    EXPECT_EQ(o.at("type").as_string(), k.type) << k.path;
    if (!k.data.empty()) EXPECT_EQ(bjson::serialize(o.at("data")), k.data) << k.path;
  }
  // Listed by ascending threshold whatever the stored order, and saved.
  auto rules = envelope(curl(admin({url("/Marti/api/qos/conf")})))
                   .at("data")
                   .as_object()
                   .at("deliveryRateLimiter")
                   .as_object()
                   .at("rateLimitRule")
                   .as_array();
  ASSERT_EQ(rules.size(), 2u);
  // The rule with threshold 500 was sent first and the one with 0 second, so finding 0 in front
  // shows the sorting.
  EXPECT_EQ(rules[0].as_object().at("clientThresholdCount").as_int64(), 0);
  std::string saved = kelb::testing::ReadAll(fs::path(root_) / "config.json");
  // Compared as text, so the space after the colon is part of the expectation: the file is written
  // in an indented style, unlike the compact replies.
  EXPECT_NE(saved.find("\"readEnabled\": true"), std::string::npos) << saved;
  EXPECT_TRUE(srv_->Hub().QoS()->readEnabled) << "the hub runs with the new settings";

  // A value of -1 means that no limit is in force, whether the limiter is off or none of its rules
  // applies.
  struct Active {
    std::string which;
    int64_t value;
  };
  // Read on with the default rules (from 1000 clients): none applies; delivery off; DoS off.
  for (const auto& a : {Active{"read", -1}, Active{"delivery", -1}, Active{"dos", -1}}) {
    auto r = curl(admin({url("/Marti/api/qos/ratelimit/" + a.which + "/active")}));
    auto o = envelope(r);
    EXPECT_EQ(o.at("type").as_string(), "java.lang.Integer");
    EXPECT_EQ(o.at("data").as_int64(), a.value) << a.which;
  }
  ASSERT_EQ(put("/Marti/api/qos/delivery/enable", "true").status, 200);
  ASSERT_EQ(put("/Marti/api/qos/dos/enable", "true").status, 200);
  // No client is connected, so of the stored delivery rules only the one from 0 clients applies
  // and 30 is reported; the rule from 500 clients would have given 9. Switching the limiter on was
  // enough, as the rules had been kept while it was off.
  for (const auto& a : {Active{"delivery", 30}, Active{"dos", 6000}}) {
    auto o = envelope(curl(admin({url("/Marti/api/qos/ratelimit/" + a.which + "/active")})));
    EXPECT_EQ(o.at("data").as_int64(), a.value) << a.which;
  }
}

TEST_F(ServerHTTP, DescriptionListsTheRoutesWithTheirLevels) {
  start();
  auto r = curl(admin({url("/v3/api-docs")}));
  ASSERT_EQ(r.status, 200);
  auto paths = parseHTTPJSON(r.body).as_object().at("paths").as_object();
  struct Want {
    std::string path, method, access;  // "" for public
  };
  const std::vector<Want> wants = {
      {"/metrics", "get", ""},
      {"/api/performance", "get", "admin"},
      {"/api/jobs", "get", "admin"},
      {"/api/jobs/{id}/{action}", "post", "admin"},
      {"/api/restart", "post", "admin"},
      {"/api/me", "get", "user"},
      {"/api/status", "get", "user"},
      {"/Marti/api/qos/conf", "get", "admin"},
      {"/Marti/api/qos/delivery/enable", "put", "admin"},
      {"/Marti/api/qos/read/enable", "put", "admin"},
      {"/Marti/api/qos/dos/enable", "put", "admin"},
      {"/Marti/api/qos/delivery/set", "put", "admin"},
      {"/Marti/api/qos/read/set", "put", "admin"},
      {"/Marti/api/qos/ratelimit/delivery/active", "get", "admin"},
      {"/Marti/api/qos/ratelimit/read/active", "get", "admin"},
      {"/Marti/api/qos/ratelimit/dos/active", "get", "admin"},
  };
  for (const auto& w : wants) {
    // Asserted, not expected: at() on a missing path would throw and hide which entry was absent.
    ASSERT_TRUE(paths.contains(w.path)) << w.path;
    const auto& op = paths.at(w.path).as_object();
    ASSERT_TRUE(op.contains(w.method)) << w.path;
    const auto& o = op.at(w.method).as_object();
    if (w.access.empty()) {
      EXPECT_FALSE(o.contains("x-access")) << w.path;
    } else {
      EXPECT_EQ(o.at("x-access").as_string(), w.access) << w.path;
    }
  }
  // The plugin relay, one route for any method, under the methods plugins
  // are called with.
  std::vector<std::string> relay;
  for (const auto& kv : paths.at("/plugins/{name}/{rest}").as_object()) relay.emplace_back(kv.key());
  // An exact comparison, order included: the names are taken in the order in which the description
  // lists them.
  EXPECT_EQ(relay, (std::vector<std::string>{"delete", "get", "patch", "post", "put"}));
  // The API port is off here: the routes only it serves are not described.
  EXPECT_FALSE(paths.contains("/Alive"));
  EXPECT_FALSE(parseHTTPJSON(r.body).as_object().contains("tags"));
}

// The status line of one request, or 0 when none came in time (a stream
// that answers only when something happens); the body only of a 403.
Reply probe(int port, http::verb method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // The connect and the write block, but the answer is read asynchronously on this context, so the
  // wait can be cut off after 10 seconds. That is what lets a route that holds its stream open be
  // tried at all.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  Reply r;
  http::async_read_header(sock, buf, parser, [&](boost::system::error_code ec, std::size_t) {
    if (ec) return;
    r.status = static_cast<int>(parser.get().result_int());
    // Other bodies are left unread, because that of an open stream might never end and would use
    // up the whole wait for each such route.
    if (r.status == 403) {
      http::async_read(sock, buf, parser,
                       [&](boost::system::error_code, std::size_t) { r.body = parser.get().body(); });
    }
  });
  // Returns as soon as no work is left, so a normal answer costs no delay. The callbacks use
  // locals of this function by reference, which is sound because they run inside this call alone.
  io.run_for(10s);
  return r;
}

TEST_F(ServerHTTP, RoutesPublishedForClientsServePlainUsers) {
  start();
  auto docs = curl(admin({url("/v3/api-docs")}));
  ASSERT_EQ(docs.status, 200);
  const auto paths = parseHTTPJSON(docs.body).as_object().at("paths").as_object();
  const std::vector<std::pair<std::string, std::string>> alice = {
      {"Authorization", "Basic " + base64Std("alice:alice-pass-1")}, {"Content-Type", "application/json"}};
  int probed = 0;
  for (const auto& [path, ops] : paths) {
    // Every path value a plain word, so the request reaches the handler.
    std::string target = std::string(path);
    // Replaces one placeholder per round, braces included, until none is left:
    // /api/jobs/{id}/{action} becomes /api/jobs/x/{action} and then /api/jobs/x/x.
    for (std::size_t open; (open = target.find('{')) != std::string::npos;)
      target.replace(open, target.find('}', open) - open + 1, "x");
    for (const auto& [method, op] : ops.as_object()) {
      // Null for a member that is not an operation object as well as for a public route, which
      // carries no x-access; the next line skips both.
      const auto* access = op.is_object() ? op.as_object().if_contains("x-access") : nullptr;
      if (!access || access->as_string() != "client") continue;
      std::string upper(method);
      // The description writes methods in lower case while string_to_verb() knows the upper-case
      // names. The cast to unsigned char is needed because toupper() is undefined for negative
      // values.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const http::verb v = http::string_to_verb(upper);
      ASSERT_NE(v, http::verb::unknown) << method;
      Reply r = probe(port_, v, target, alice);
      ++probed;
      // A package with a key is refused over plain HTTP to everyone.
      if (upper + " " + std::string(path) == "GET /api/package") continue;
      // Just the 403 counts as a failure. The placeholder words name nothing real, so a 404 or 400
      // is fine, and so is the 0 of a stream that stayed silent.
      EXPECT_NE(r.status, 403) << upper << " " << path << " is published for clients: " << r.body;
    }
  }
  // Guards against a loop that checks nothing: if the level were published under another name,
  // each route would be skipped and the test would pass without a single request.
  EXPECT_GT(probed, 100);
}

// The status line of a request sent as the header of a 1 GiB upload with
// Expect: 100-continue and no body; empty when none came within 10 s (a
// server that waits for the body).
std::string uploadHeaderAnswer(int port, const std::string& method, const std::string& target,
                               const std::string& authorization) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // Announces 1073741824 bytes, which is 1024 x 1024 x 1024, and sends none of them. A server that
  // reads the body before deciding would therefore still be waiting when the time is up.
  const std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n",
      method, target, authorization);
  boost::asio::write(sock, boost::asio::buffer(head));
  std::string got;
  boost::asio::async_read_until(sock, boost::asio::dynamic_buffer(got), "\r\n",
                                [](boost::system::error_code, std::size_t) {});
  io.run_for(10s);
  // The first line alone, whatever it is: a server that invited the body would yield "HTTP/1.1 100
  // Continue" here and fail the comparison. With nothing received, find() gives npos and the
  // result is empty.
  return got.substr(0, got.find("\r\n"));
}

// Every route the table lists at the administrator's level, dispatchers'
// operations and the API port's included, refuses a plain user on the
// header of an upload: 403 at once, with no 100 Continue and no byte of the
// body read.
TEST_F(ServerHTTP, AdministratorRoutesRefuseAPlainUserBeforeTheBody) {
  // Metrics are on for the counters read at the end, and the last argument opens the API port for
  // the second loop.
  start(R"(, "metrics": {"enabled": true})", false, false, true);
  const std::string alice = "Basic " + base64Std("alice:alice-pass-1");
  auto concrete = [](std::string path) {
    // The end marker {$} stands for no text, so its three characters are cut off first: /a/{$}
    // becomes /a/. The loop below would otherwise turn it into /a/x, another path.
    if (path.ends_with("{$}")) path.resize(path.size() - 3);
    for (std::size_t open; (open = path.find('{')) != std::string::npos;)
      path.replace(open, path.find('}', open) - open + 1, "x");
    return path;
  };
  int probed = 0;
  const auto routes = srv_->HTTP().routes();
  for (const RouteDoc& d : routes->docs()) {
    if (d.level != Access::Admin) continue;
    // An empty method means the route takes any; POST is then used, as a method that naturally
    // carries a body.
    const std::string method = d.method.empty() ? "POST" : d.method;
    const std::string status = uploadHeaderAnswer(port_, method, concrete(d.path), alice);
    EXPECT_EQ(status, "HTTP/1.1 403 Forbidden") << method << " " << d.path;
    ++probed;
  }
  EXPECT_GT(probed, 100);
  // The API port's own table, which the description leaves out (a table
  // made for the asking, so held while it is walked).
  int onAPIPort = 0;
  const auto apiRoutes = srv_->FTSRoutes();
  for (const RouteDoc& d : apiRoutes->docs()) {
    if (d.level != Access::Admin) continue;
    const std::string method = d.method.empty() ? "POST" : d.method;
    EXPECT_EQ(uploadHeaderAnswer(apiPort_, method, concrete(d.path), alice), "HTTP/1.1 403 Forbidden")
        << method << " " << d.path << " on the API port";
    // Counted apart from the total, so that an empty API table cannot hide behind the many routes
    // of the first loop.
    ++onAPIPort;
    ++probed;
  }
  EXPECT_GT(onAPIPort, 4);
  // Each refused upload read and dropped what the client still sent before
  // it closed, and the metrics count it.
  auto p = test::parseProm(curl(admin({url("/metrics")})).body);
  ASSERT_TRUE(p.errors.empty()) << p.errors.front();
  // probed holds the refusals on both ports by now. The counter may be higher but not lower, since
  // each of them left an announced body unsent.
  EXPECT_GE(p.families["kelb_tak_http_lingering_total"].series.at(0).value, probed);
  EXPECT_EQ(p.families["kelb_tak_http_lingering_full_total"].series.at(0).value, 0);
  EXPECT_TRUE(p.families.count("kelb_tak_http_lingering_connections"));
}

TEST_F(ServerHTTP, TakenPortIsNamedAndStopIsQuick) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one. A listener on the IPv6 wildcard address also holds
  // the port for IPv4 under the usual Linux setting, so it collides with a server configured for
  // 127.0.0.1.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
  int busy = taken.local_endpoint().port();
  std::ofstream(fs::path(root_) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0,
                         "http": {}, "https": 0, "enroll": 0, "websocket": 0, "api": 0}}}})",
      busy);
  {
    // This server lives in a block of its own, so it is gone before start() opens another one on
    // the same folder.
    auto s = Server::New(root_);
    ASSERT_TRUE(s);
    auto st = (*s)->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              fmt::format("port {}/tcp is already in use by another program; stop that program or change "
                          "the port in config.json",
                          busy));
  }
  // Gives the port back, after which start() overwrites the config.json written above with its own
  // ports.
  taken.close();

  // An idle connection does not hold Stop up to its 2-second limit, and
  // everything that listened is gone with the server.
  start("", true, true);
  // Connects and sends nothing, leaving the server with an open connection on which no request
  // ever comes.
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  auto t0 = std::chrono::steady_clock::now();
  // TearDown() calls Stop() again on this server, so a second call has to be harmless.
  srv_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  // Checks curl's exit code, since with no listener there is no HTTP status to compare.
  EXPECT_NE(curl({url("/api/me")}).exitCode, 0) << "still listening after Stop";
}

TEST_F(ServerHTTP, InProcessRequests) {
  std::ofstream(fs::path(root_) / "config.json")
      << R"({"address": "127.0.0.1", "mesh": {"enabled": false}, "ports": {"http": 0}})";
  // Never started, so no port opens and LocalRequest() is the one way in. It is held locally and
  // srv_ stays null; the server is destroyed at the end of the test, before TearDown() deletes the
  // folder.
  auto s = Server::New(root_);
  ASSERT_TRUE(s);
  Server& srv = **s;
  auto me = srv.LocalRequest("GET", "/api/me", "");
  ASSERT_EQ(me.status, 200) << me.body;
  // The same route reports "password" for a sign-in over the network; here no credentials are
  // passed and the request acts through the control access.
  EXPECT_EQ(parseHTTPJSON(me.body).as_object().at("via").as_string(), "control");
  bool json = false;
  for (const auto& [k, v] : me.header) json |= k == "Content-Type" && v == "application/json";
  EXPECT_TRUE(json);

  auto qos = srv.LocalRequest("PUT", "/Marti/api/qos/read/enable", "true");
  EXPECT_EQ(qos.status, 200) << qos.body;
  EXPECT_TRUE(srv.Config()->qos.readEnabled);
  EXPECT_EQ(srv.LocalRequest("GET", "/api/nothing", "").status, 404);
  // Malformed requests get a 400 reply instead of an exception: first a method with a space in it,
  // then a path without its leading slash.
  auto bad = srv.LocalRequest("GE T", "/api/me", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid method \"GE T\"");
  EXPECT_EQ(srv.LocalRequest("GET", "api/me", "").status, 400);
  // Without a running serve loop a restart is only noted, and Stop does not wait for it.
  EXPECT_EQ(srv.LocalRequest("POST", "/api/restart", "").status, 200);
  auto t0 = std::chrono::steady_clock::now();
  srv.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "control.token")) << "an in-process token never reaches the disk";
}

}  // namespace
}  // namespace kelb::server

namespace kelb::server {
namespace {

// Needs no server: the routes go into a bare table with handlers that only note what they were
// given, and each is looked up and called by hand.
TEST(FileRoutes, HandOverToTheFileStoreWithTheUIDAsHash) {
  RouteTable t;
  std::string seenHash, seenUID;
  fileRoutes(
      t.adder(Access::User), [&](Request& r, Response&) { seenHash = r.pathValue("hash"); },
      [&](Request& r, Response&) { seenUID = r.pathValue("uid"); });
  struct Case {
    std::string method, path;
    // Points at the variable that the expected handler fills. The two handlers read different
    // parameter names, "hash" and "uid", so the final checks also show that each route binds the
    // name its handler asks for.
    std::string* seen;
  };
  for (const auto& c :
       {Case{"DELETE", "/api/files/f00d", &seenHash}, Case{"GET", "/api/files/beef/download", &seenUID}}) {
    auto m = t.find(c.method, c.path);
    ASSERT_TRUE(m.value) << c.path;
    EXPECT_EQ(m.value->level, Access::User);
    EXPECT_TRUE(m.value->options.blocking) << "the file store reads and deletes files";
    Request r;
    // The handler finds its path values in the request, so the ones from the match have to be
    // handed over before the call.
    r.params = m.params;
    Response w;
    m.value->handler(r, w);
  }
  EXPECT_EQ(seenHash, "f00d");
  EXPECT_EQ(seenUID, "beef");
}

}  // namespace
}  // namespace kelb::server
