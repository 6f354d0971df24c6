// The frame on real sockets, driven with curl and raw TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/writer.hpp"
#include "server/frame/reply.hpp"
#include "server/http/body.hpp"
#include "server/http/stream.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

using namespace test;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

void whoami(Request& r, Response& w) {
  boost::json::object o;
  auto id = identityOf(r);
  o["user"] = id ? boost::json::value(id->Name) : boost::json::value(nullptr);
  o["via"] = id ? boost::json::value(id->Via) : boost::json::value(nullptr);
  o["listener"] = r.listener;
  o["remote"] = r.remote;
  writeJSON(w, 200, boost::json::value(o));
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct FrameTest : ::testing::Test {
  std::unique_ptr<Harness> h;
  std::shared_ptr<RouteTable> table = std::make_shared<RouteTable>();
  int port = 0;
  // Requests that reached the /slow handler; tests wait on it instead of
  // guessing how long curl needs to get there on a busy machine.
  std::shared_ptr<std::atomic<int>> slowEntered = std::make_shared<std::atomic<int>>(0);
  // The /held handler waits until the test lets it go (or 30 s pass).
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  void SetUp() override {
    h = std::make_unique<Harness>();
    init();
  }

  // Users, settings and routes on the current harness and a fresh table.
  void init() {
    table = std::make_shared<RouteTable>();
    h->ids.users["alice"] = {"pw", false};
    h->ids.users["root"] = {"rootpw", true};
    Config s = testConfig();
    s.nodeId = "node-7";
    h->setSettings(s);
    table->add(Access::Public, "GET /pub", whoami);
    table->add(Access::Client, "GET /cli", whoami);
    table->add(Access::User, "GET /usr", whoami);
    table->add(Access::Admin, "POST /adm", whoami);
    table->add(Access::Public, "GET /items/{id}",
               [](Request& r, Response& w) { writeText(w, 200, "item " + r.pathValue("id")); });
    table->add(Access::Public, "GET /items/special",
               [](Request&, Response& w) { writeText(w, 200, "special"); });
    table->add(Access::Public, "POST /echo",
               [](Request& r, Response& w) { writeText(w, 200, std::to_string(r.body().size())); });
    table->add(Access::Public, "POST /small",
               [](Request& r, Response& w) { writeText(w, 200, std::to_string(r.body().size())); },
               {.maxBody = 1024});
    table->add(Access::Public, "GET /boom", [](Request&, Response&) { throw std::runtime_error("boom"); });
    table->add(
        Access::Public, "GET /slow",
        [entered = slowEntered](Request& r, Response& w) {
          entered->fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.query("ms").value_or("500"))));
          writeText(w, 200, "slept");
        },
        {.blocking = true});
    table->add(Access::Public, "GET /held",
               [entered = slowEntered, gate = gate](Request&, Response& w) {
                 entered->fetch_add(1);
                 std::unique_lock lock(gate->mu);
                 gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
                 writeText(w, 200, "slept");
               },
               {.blocking = true});
  }

  void start() {
    h->start(table);
    port = h->listen("http");
  }
  std::string url(std::string_view p) { return h->url(port, p); }

  void awaitSlowHandler() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slowEntered->load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(slowEntered->load(), 0) << "the slow request never reached its handler";
  }
};

TEST_F(FrameTest, AccessLevelsAndChallenges) {
  auto s = *h->settings;
  s.allowAnonymous = true;
  h->setSettings(s);
  start();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string bodyHas;
    bool challenge;
  };
  std::vector<Case> cases = {
      {{url("/pub")}, 200, "\"user\":null", false},
      {{url("/cli")}, 200, "\"via\":\"anonymous\"", false},
      {{url("/usr")}, 401, "sign in with your user name and password", true},
      {{"-u", "alice:pw", url("/usr")}, 200, "\"user\":\"alice\"", false},
      {{"-u", "alice:bad", url("/cli")}, 401, "sign in with your user name and password", true},
      {{"-H", "X-Requested-With: XMLHttpRequest", url("/usr")},
       401,
       "{\"error\":\"sign in with your user name and password\"}",
       false},
      {{"-X", "POST", url("/adm")}, 401, "sign in as an administrator", true},
      {{"-X", "POST", "-u", "alice:pw", url("/adm")},
       403,
       "{\"error\":\"administrator access required\"}",
       false},
      {{"-X", "POST", "-u", "root:rootpw", url("/adm")}, 200, "\"user\":\"root\"", false},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args);
    std::string what = c.args.back() + " " + (c.args.size() > 1 ? c.args[c.args.size() - 2] : "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << what << ": " << r.body;
    EXPECT_EQ(r.headers.count("www-authenticate") == 1, c.challenge) << what;
    if (c.challenge) {
      EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"KELB TAK\", charset=\"UTF-8\"");
    }
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << what;
    EXPECT_EQ(r.headers.count("date"), 1u) << what;
  }
  auto r = curl({url("/cli")});
  EXPECT_NE(r.body.find("\"listener\":\"http\""), std::string::npos);
}

TEST_F(FrameTest, HeadPrecedenceNotFoundAndRedirects) {
  start();
  auto head = curl({"-I", url("/items/42")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "7");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(curl({url("/items/42")}).body, "item 42");
  EXPECT_EQ(curl({url("/items/special")}).body, "special");

  auto marti = curl({url("/Marti/api/nothing?x=1")});
  EXPECT_EQ(marti.status, 404);
  EXPECT_EQ(marti.headers["content-type"], "application/json");
  EXPECT_EQ(marti.body,
            "{\"data\":\"not implemented: GET /Marti/api/nothing\",\"messages\":[],\"nodeId\":\"node-7\","
            "\"type\":\"error\",\"version\":\"3\"}\n");
  EXPECT_NE(h->logs->get().find("unhandled Marti request"), std::string::npos);
  // Secrets in the query stay out of that line.
  EXPECT_EQ(curl({url("/Marti/api/nothing?x=2&password=hunter2&Token=abc123")}).status, 404);
  const std::string logged = h->logs->get();
  EXPECT_NE(logged.find("x=2&password=REDACTED&Token=REDACTED"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
  EXPECT_EQ(logged.find("abc123"), std::string::npos);

  auto plain = curl({url("/nothing")});
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, "404 page not found");

  auto wrong = curl({"-X", "DELETE", url("/items/1")});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers["allow"], "GET, HEAD");

  auto dots = curl({"--path-as-is", url("/items/../pub?a=1")});
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.headers["location"], "/pub?a=1");
}

TEST_F(FrameTest, KeepAliveAndPipelining) {
  start();
  // curl reuses one connection for both transfers: the same remote port answers.
  auto r = curl({url("/pub"), url("/pub")});
  auto first = r.body;  // curl -i prints both; compare the two remote fields
  std::vector<std::string> remotes;
  for (size_t p = 0; (p = first.find("\"remote\":\"", p)) != std::string::npos; p += 10)
    remotes.push_back(first.substr(p + 10, first.find('"', p + 10) - p - 10));
  ASSERT_EQ(remotes.size(), 2u) << first;
  EXPECT_EQ(remotes[0], remotes[1]);

  // Two requests in one write are answered in order on the same connection.
  std::string two =
      "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = rawExchange(port, two, 3s);
  size_t a = out.find("item 1"), b = out.find("item 2");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b);
}

TEST_F(FrameTest, HeaderAndBodyLimits) {
  auto s = *h->settings;
  s.web.maxHttpHeaderKb = 2;
  h->setSettings(s);
  start();
  std::string big = "GET /pub HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n";
  std::string out = rawExchange(port, big, 3s);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431")) << out.substr(0, 80);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  EXPECT_EQ(curl({"-H", "X-Small: " + std::string(512, 'b'), url("/pub")}).status, 200);

  TempDir d;
  auto file = [&](size_t n) {
    std::string p = d.path + "/body" + std::to_string(n);
    std::ofstream(p) << std::string(n, 'z');
    return "@" + p;
  };
  EXPECT_EQ(curl({"--data-binary", file(1024), url("/small")}).body, "1024");
  auto over = curl({"--data-binary", file(1025), url("/small")});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "request body too large");
  // The default limit of 4 MiB, with curl's Expect: 100-continue on the way.
  EXPECT_EQ(curl({"--data-binary", file(kDefaultBodyLimit), url("/echo")}).body,
            std::to_string(kDefaultBodyLimit));
  EXPECT_EQ(curl({"--data-binary", file(kDefaultBodyLimit + 1), url("/echo")}).status, 413);
  // A chunked body has no length to check first: it is cut off at the limit.
  auto chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", file(2000), url("/small")});
  EXPECT_EQ(chunked.status, 413);
}

TEST_F(FrameTest, IdleAndSlowConnectionsTimeOut) {
  h->headerTimeout = 300ms;
  start();
  auto t0 = std::chrono::steady_clock::now();
  std::string out = rawExchange(port, "GET /pub HTTP/1.1\r\nHost: x\r\n", 5s);  // never finishes its header
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_LT(took, 3s);
  // A keep-alive connection left idle after a request is closed as well.
  t0 = std::chrono::steady_clock::now();
  out = rawExchange(port, "GET /items/3 HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_NE(out.find("item 3"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(FrameTest, FailingHandlerGives500AndIsLogged) {
  start();
  auto r = curl({url("/boom")});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  std::string log = h->logs->get();
  EXPECT_NE(log.find("http handler panic"), std::string::npos);
  EXPECT_NE(log.find("path=/boom"), std::string::npos);
  EXPECT_NE(log.find("err=boom"), std::string::npos);
  EXPECT_NE(log.find("stack="), std::string::npos);
  EXPECT_EQ(curl({url("/items/9")}).body, "item 9");  // the server goes on
}

TEST_F(FrameTest, AccessAndAuditLogsMaskSecrets) {
  TempDir d;
  h = std::make_unique<Harness>(2, d.path);
  init();
  h->ids.tokens["tok-secret-1"] = "alice";
  Config s = testConfig();
  s.web.accessLog = true;
  s.web.auditLog = true;
  h->setSettings(s);
  start();
  EXPECT_EQ(curl({url("/pub?token=tok-secret-1&x=1")}).status, 200);
  EXPECT_EQ(curl({"-u", "alice:pw", url("/usr")}).status, 200);
  EXPECT_EQ(curl({"-H", "Authorization: Bearer tok-secret-1", url("/usr")}).status, 200);
  EXPECT_EQ(curl({"-X", "POST", "-d", "x", "-u", "alice:pw", url("/echo")}).status, 200);
  h->frame->Stop();
  std::string access = readFile(d.path + "/logs/access.log");
  std::string audit = readFile(d.path + "/logs/audit.log");
  EXPECT_NE(access.find("uri=\"/pub?token=REDACTED&x=1\""), std::string::npos) << access;
  EXPECT_NE(access.find("user=alice"), std::string::npos);
  EXPECT_NE(access.find("auth=\"Bearer REDACTED\""), std::string::npos);
  EXPECT_EQ(access.find("tok-secret-1"), std::string::npos);
  EXPECT_EQ(access.find("YWxpY2U6cHc"), std::string::npos);  // alice:pw in base64
  EXPECT_NE(audit.find("method=POST"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("method=GET"), std::string::npos);
}

TEST_F(FrameTest, CorsNeverLendsCredentialsToAnyOrigin) {
  auto s = *h->settings;
  s.web.corsOrigins = {"https://good.example"};
  s.web.corsCredentials = true;
  h->setSettings(s);
  start();
  auto good = curl({"-H", "Origin: https://good.example", url("/pub")});
  EXPECT_EQ(good.headers["access-control-allow-origin"], "https://good.example");
  EXPECT_EQ(good.headers["access-control-allow-credentials"], "true");
  EXPECT_EQ(good.headers["vary"], "Origin");
  auto evil = curl({"-H", "Origin: https://evil.example", url("/pub")});
  EXPECT_EQ(evil.headers.count("access-control-allow-origin"), 0u);
  auto pre = curl({"-X", "OPTIONS", "-H", "Origin: https://good.example", "-H",
                   "Access-Control-Request-Method: POST", "-H",
                   "Access-Control-Request-Headers: x-csrf-token", url("/adm")});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-headers"], "x-csrf-token");

  s.web.corsOrigins = {"*"};
  h->setSettings(s);
  auto any = curl({"-H", "Origin: https://evil.example", url("/pub")});
  EXPECT_EQ(any.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(any.headers.count("access-control-allow-credentials"), 0u);
}

TEST_F(FrameTest, WebPolicyHeadersAndDisabledDashboard) {
  auto s = *h->settings;
  s.web.customHeaders = {"X-Frame-Options: DENY", "broken line", "X-Extra:  two words "};
  s.web.disableDashboard = true;
  s.web.hsts = true;
  h->setSettings(s);
  start();
  int api = h->listen("api");
  auto r = curl({url("/pub")});
  EXPECT_EQ(r.headers["x-frame-options"], "DENY");
  EXPECT_EQ(r.headers["x-extra"], "two words");
  EXPECT_EQ(r.headers.count("strict-transport-security"), 0u);  // only over TLS
  auto dash = curl({url("/")});
  EXPECT_EQ(dash.status, 404);
  EXPECT_EQ(dash.body, "404 page not found");
  EXPECT_EQ(curl({url("/assets/app.js")}).body, "404 page not found");
  EXPECT_EQ(curl({h->url(api, "/")}).body, "dashboard missing");  // the API port keeps its routes
  // So does the WebSocket CoT port, whose "/" is its own.
  int ws = h->listen("websocket");
  EXPECT_EQ(curl({h->url(ws, "/")}).body, "dashboard missing");
}

// Only a request read from a listener comes with a connection that a route
// may take over, whatever listener an in-process request is tagged with.
TEST_F(FrameTest, OnlyListenedRequestsAreUpgradable) {
  table->add(Access::Public, "GET /upgradable",
             [](Request& r, Response& w) { writeText(w, 200, r.upgradable ? "yes" : "no"); });
  start();
  EXPECT_EQ(curl({url("/upgradable")}).body, "yes");
  Request r;
  r.method(http::verb::get);
  r.target("/upgradable");
  r.listener = "http";
  Response w;
  h->frame->serve(r, w);
  EXPECT_EQ(w.body(), "no");
}

// Credentials whose check may wait or write run on the blocking pool: a
// password, any bearer token (an API token may use up a limited count), a
// token in the query; a session cookie is a lookup and stays where it is.
TEST_F(FrameTest, CredentialsThatMayWriteRunOnThePool) {
  table->add(Access::User, "GET /api/where", [this](Request&, Response& w) {
    writeText(w, 200, h->pool.get_executor().running_in_this_thread() ? "pool" : "io");
  });
  h->ids.tokens["tok-secret-2"] = "alice";
  h->ids.sessions["sess-2"] = Session{"sess-2", "alice", false, {}, "csrf"};
  start();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::string where = url("/api/where");
  const std::vector<Case> cases = {
      {{"-u", "alice:pw", where}, "pool"},
      {{"-H", "Authorization: Bearer tok-secret-2", where}, "pool"},
      {{url("/api/where?token=tok-secret-2")}, "pool"},
      {{"-b", "kelb_tak_session=sess-2", where}, "io"},
  };
  for (const Case& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.status, 200) << c.args[c.args.size() - 2];
    EXPECT_EQ(r.body, c.want) << c.args[c.args.size() - 2];
  }
}

TEST_F(FrameTest, APIPortAsksItsOwnTableFirst) {
  // The API port's own table, with route options the main table's
  // catch-all would never give: a body past the 4 MiB default, a spooled
  // body, a handler on the pool.
  auto fts = std::make_shared<RouteTable>();
  fts->add(Access::Public, "GET /ManageGeoObject/getGeoObject",
           [](Request&, Response& w) { writeText(w, 200, "fts"); });
  fts->add(Access::User, "POST /ManageChat/postChatToAll",
           [](Request& r, Response& w) { writeText(w, 200, "chat " + std::to_string(r.body().size())); },
           {.maxBody = 6 << 20});
  fts->add(Access::User, "POST /ManageKML/postKML",
           [](Request& r, Response& w) {
             writeText(w, 200, fmt::format("spooled {}", r.bodyFile ? r.bodyFile->size() : -1));
           },
           {.maxBody = 6 << 20, .blocking = true, .streamBody = true});
  table->add(Access::Public, "/", [](Request&, Response& w) { writeText(w, 404, "main catch-all"); });
  start();
  int api = h->listen("api");
  h->frame->setAPIPortRoutes(fts);
  EXPECT_EQ(curl({h->url(api, "/ManageGeoObject/getGeoObject")}).body, "fts");
  EXPECT_EQ(curl({h->url(api, "/items/5")}).body, "item 5");
  // Only the API port has these routes.
  EXPECT_EQ(curl({url("/ManageGeoObject/getGeoObject")}).body, "main catch-all");
  // A wrong method is the main table's to answer.
  EXPECT_EQ(curl({h->url(api, "/ManageChat/postChatToAll")}).body, "main catch-all");
  auto who = curl({h->url(api, "/pub")});
  EXPECT_NE(who.body.find("\"listener\":\"api\""), std::string::npos);

  TempDir tmp;
  const std::string big = tmp.path + "/big.bin";
  std::ofstream(big, std::ios::binary) << std::string(5 << 20, 'x');
  // The route's own guard, before the body is read.
  auto anon = curl({"-X", "POST", "--data-binary", "@" + big, h->url(api, "/ManageChat/postChatToAll")});
  EXPECT_EQ(anon.status, 401);
  EXPECT_NE(anon.headers["www-authenticate"].find("Basic"), std::string::npos);
  auto json = curl(
      {"-H", "X-Requested-With: XMLHttpRequest", "-X", "POST", h->url(api, "/ManageChat/postChatToAll")});
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.body, "{\"error\":\"sign in with your user name and password\"}\n");
  // The route's own limit and spooling.
  auto chat = curl({"-u", "alice:pw", "--data-binary", "@" + big, h->url(api, "/ManageChat/postChatToAll")});
  EXPECT_EQ(chat.status, 200);
  EXPECT_EQ(chat.body, fmt::format("chat {}", 5 << 20));
  auto kml = curl({"-u", "alice:pw", "--data-binary", "@" + big, h->url(api, "/ManageKML/postKML")});
  EXPECT_EQ(kml.body, fmt::format("spooled {}", 5 << 20));
  // The main table's default limit on the other port.
  auto main = curl({"-u", "alice:pw", "--data-binary", "@" + big, url("/echo")});
  EXPECT_EQ(main.status, 413);
}

TEST_F(FrameTest, BlockingRoutesLeaveNetworkThreadsFree) {
  h = std::make_unique<Harness>(1);  // one network thread
  init();
  start();
  auto slow = std::async(std::launch::async, [&] { return curl({url("/held")}); });
  awaitSlowHandler();
  // Answered while the blocking handler still holds its request.
  EXPECT_EQ(curl({url("/items/1")}).body, "item 1");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  gate->release();
  EXPECT_EQ(slow.get().body, "slept");
}

TEST_F(FrameTest, GracefulShutdownFinishesRequestsInFlight) {
  start();
  auto inflight = std::async(std::launch::async, [&] { return curl({url("/slow?ms=800")}); });
  awaitSlowHandler();
  auto t0 = std::chrono::steady_clock::now();
  h->frame->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  auto r = inflight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slept");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_LT(took, 2500ms);
  auto after = curl({url("/pub")});
  EXPECT_NE(after.exitCode, 0);  // nothing listens any more
}

TEST_F(FrameTest, ShutdownGivesUpOnAHungHandlerAfterTwoSeconds) {
  start();
  auto hung = std::async(std::launch::async, [&] { return curl({url("/slow?ms=4000")}); });
  awaitSlowHandler();
  auto t0 = std::chrono::steady_clock::now();
  h->frame->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3000ms);
  (void)hung.get();
}

TEST_F(FrameTest, TakeoverHandsTheConnectionOver) {
  table->add(Access::Public, "GET /upgrade", [](Request&, Response& w) {
    w.result(http::status::switching_protocols);
    w.set(http::field::connection, "Upgrade");
    w.set(http::field::upgrade, "echo");
    w.takeover = [](std::unique_ptr<Stream> s, std::string leftover) {
      auto* raw = s.release();
      std::string reply = "got:" + leftover;
      auto buf = std::make_shared<std::string>(std::move(reply));
      raw->async_write_some(boost::asio::buffer(*buf), [raw, buf](boost::system::error_code, size_t) {
        raw->close();
        delete raw;
      });
    };
  });
  start();
  std::string out = rawExchange(port, "GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\nhello", 3s);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 101")) << out;
  EXPECT_NE(out.find("Upgrade: echo"), std::string::npos);
  EXPECT_TRUE(out.ends_with("got:hello")) << out;
}

TEST_F(FrameTest, OpenAPIDocumentOfTheRunningRoutes) {
  table->handle("/hidden/", [](Request&, Response& w) { writeText(w, 200, "hidden"); });
  start();
  EXPECT_EQ(curl({url("/v3/api-docs")}).status, 401);
  auto r = curl({"-u", "alice:pw", url("/v3/api-docs")});
  ASSERT_EQ(r.status, 200);
  boost::system::error_code ec;
  auto doc = boost::json::parse(r.body, ec);
  ASSERT_FALSE(ec) << r.body;
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info").at("title"), "KELB TAK API");
  const auto& paths = doc.at("paths").as_object();
  EXPECT_EQ(paths.at("/adm").at("post").at("x-access"), "admin");
  EXPECT_EQ(paths.at("/usr").at("get").at("x-access"), "user");
  EXPECT_FALSE(paths.at("/pub").at("get").as_object().contains("x-access"));
  EXPECT_EQ(paths.at("/v3/api-docs").at("get").at("x-access"), "user");
  EXPECT_FALSE(paths.contains("/hidden/"));
  EXPECT_EQ(curl({url("/hidden/x")}).body, "hidden");
  auto y = curl({"-u", "alice:pw", url("/v3/api-docs.yaml")});
  EXPECT_EQ(y.headers["content-type"], "application/yaml");
  EXPECT_NE(y.body.find("\"openapi\": \"3.1.0\""), std::string::npos);
  EXPECT_EQ(curl({"-u", "alice:pw", url("/swagger-ui.html")}).body, "API explorer missing");
  h->frame->setStaticFiles([](std::string_view n) -> std::optional<HttpFrame::StaticFile> {
    if (n == "api.html")
      return HttpFrame::StaticFile{"<html>explorer</html>", "text/html; charset=utf-8", "\"e1\""};
    return std::nullopt;
  });
  auto page = curl({"-u", "alice:pw", url("/swagger-ui/index.html")});
  EXPECT_EQ(page.body, "<html>explorer</html>");
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
}

TEST_F(FrameTest, StartHTTPOpensTheConfiguredPortsAndSkipsTheRest) {
  // Ports the kernel just handed out and took back are free for a moment.
  auto freePort = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return static_cast<int>(a.local_endpoint().port());
  };
  auto s = *h->settings;
  s.bind = "127.0.0.1";
  s.ports.http = freePort();
  s.ports.api = freePort();
  s.ports.https = 0;
  s.ports.enroll = -1;
  h->setSettings(s);
  h->start(table);
  ASSERT_TRUE(h->frame->startHTTP());
  EXPECT_EQ(h->frame->port("http"), s.ports.http);
  EXPECT_EQ(h->frame->port("api"), s.ports.api);
  EXPECT_EQ(h->frame->port("https"), 0);
  EXPECT_EQ(h->frame->port("enroll"), 0);
  EXPECT_NE(curl({h->url(s.ports.api, "/pub")}).body.find("\"listener\":\"api\""), std::string::npos);
  EXPECT_NE(curl({h->url(s.ports.http, "/pub")}).body.find("\"listener\":\"http\""), std::string::npos);

  // A port in use is the first failure.
  Harness other;
  other.setSettings(s);
  other.start(std::make_shared<RouteTable>());
  auto st = other.frame->startHTTP();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("http listener on port"), std::string::npos);
}

// A body is framed by chunked as the last coding or by Content-Length;
// anything else is refused and the connection closed, so that bytes a proxy
// took as part of the body are never answered as a request of their own.
TEST_F(FrameTest, TransferEncodingOtherThanChunkedIsRefused) {
  start();
  const std::string smuggled = "GET /pub HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [&](std::string_view version, std::string_view fields, std::string_view body) {
    return fmt::format("POST /echo {}\r\nHost: x\r\n{}\r\n{}", version, fields, body);
  };
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {post("HTTP/1.1", "Transfer-Encoding: gzip\r\n", smuggled), "400"},
      {post("HTTP/1.1", fmt::format("Transfer-Encoding: xchunked\r\nContent-Length: {}\r\n", smuggled.size()),
            smuggled),
       "400"},
      {post("HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", chunk + smuggled), "400"},
      {post("HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", chunk + smuggled),
       "400"},
      {post("HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunk + smuggled), "400"},
      {post("HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", chunk + smuggled), "501"},
      {post("HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunk + smuggled),
       "501"},
  };
  for (const auto& c : cases) {
    std::string out = rawExchange(port, c.request, 5s);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status)) << c.request << "\n--\n" << out.substr(0, 200);
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.request;
    // One answer only: the smuggled request is never served.
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << c.request << "\n--\n" << out;
  }
  // chunked alone, in any letter case, frames the body as before, and the
  // request after it on the connection is served.
  std::string ok = rawExchange(port,
                               post("HTTP/1.1", "Transfer-Encoding: Chunked\r\n", chunk) +
                                   "GET /pub HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                               5s);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_NE(ok.find("\r\n\r\n5"), std::string::npos) << ok;
  EXPECT_NE(ok.find("HTTP/1.1 200", 1), std::string::npos) << ok;
}

// Without a setting the header limit is 64 KiB: a connection that never
// finishes its header holds little.
TEST_F(FrameTest, DefaultHeaderLimitIsSmall) {
  start();
  auto request = [](size_t n) {
    return "GET /pub HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n";
  };
  std::string big = rawExchange(port, request(80 << 10), 5s);
  EXPECT_TRUE(big.starts_with("HTTP/1.1 431")) << big.substr(0, 80);
  EXPECT_NE(big.find("request header too large"), std::string::npos);
  std::string fits = rawExchange(port, request(48 << 10), 5s);
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 200")) << fits.substr(0, 80);
}

// A guarded route refuses a caller without the right before it reads a
// byte of the body: no 100 Continue, the refusal, the connection closed.
TEST_F(FrameTest, CredentialsAreCheckedBeforeTheBody) {
  auto received = std::make_shared<std::atomic<int64_t>>(0);
  table->add(Access::User, "POST /upload",
             [received](Request& r, Response& w) {
               received->store(r.bodyFile ? r.bodyFile->size() : static_cast<int64_t>(r.body().size()));
               writeJSON(w, 200, boost::json::value{{"user", identityOf(r)->Name}});
             },
             {.maxBody = size_t{1} << 30, .blocking = true, .streamBody = true});
  table->add(Access::Admin, "POST /admin-upload", [](Request&, Response& w) { writeText(w, 200, "ok"); },
             {.maxBody = size_t{1} << 30, .streamBody = true});
  start();
  auto head = [](std::string_view path, std::string_view auth) {
    std::string h = fmt::format(
        "POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\nExpect: 100-continue\r\n", path);
    if (!auth.empty()) h += fmt::format("Authorization: Basic {}\r\n", auth);
    return h + "\r\n";
  };
  auto base64 = [](std::string_view text) {
    std::string out;
    json::AppendBase64(out, text);
    return out;
  };
  const std::string alice = base64("alice:pw"), bad = base64("alice:nope");
  struct Case {
    std::string path, auth, status;
  };
  const std::vector<Case> refused = {
      {"/upload", "", "401"}, {"/upload", bad, "401"}, {"/admin-upload", alice, "403"}};
  for (const auto& c : refused) {
    auto t0 = std::chrono::steady_clock::now();
    // The header alone: a server that waited for the body would answer only
    // when the 5 s are up.
    std::string out = rawExchange(port, head(c.path, c.auth), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.path;
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status)) << c.path << "\n" << out.substr(0, 200);
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  }
  EXPECT_EQ(received->load(), 0);
  EXPECT_NE(h->logs->get().find("http request refused before its body"), std::string::npos);

  // curl sending a 500 MB file with Expect: 100-continue gets the 401 and
  // sends nothing.
  TempDir d;
  const std::string sparse = d.path + "/big";
  std::filesystem::resize_file((std::ofstream(sparse), sparse), 500'000'000);
  auto r = curl({"-H", "Expect: 100-continue", "-T", sparse, "-X", "POST", url("/upload")});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(received->load(), 0);

  // With the right credentials the server asks for the body, and the
  // identity found on the header reaches the handler.
  std::string body(1000, 'x');
  std::string ok =
      rawExchange(port,
                  fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nAuthorization: "
                              "Basic {}\r\nConnection: close\r\n\r\n{}",
                              body.size(), alice, body),
                  5s);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_NE(ok.find("\"user\":\"alice\""), std::string::npos) << ok;
  EXPECT_EQ(received->load(), 1000);
  std::filesystem::resize_file(sparse, 5'000'000);
  auto viaCurl =
      curl({"-u", "alice:pw", "-H", "Expect: 100-continue", "-T", sparse, "-X", "POST", url("/upload")});
  EXPECT_EQ(viaCurl.status, 200);
  EXPECT_EQ(received->load(), 5'000'000);
}

// A route that signs in itself checks the header once, before the body
// (refusing without reading it) or, for a request without a body, just
// before its handler; the path it is given stays as sent.
TEST_F(FrameTest, ARoutesOwnHeaderCheckRunsOnceBeforeTheBody) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto received = std::make_shared<std::atomic<int64_t>>(-1);
  RouteOptions o;
  o.maxBody = size_t{1} << 30;
  o.streamBody = true;
  o.keepPath = true;
  o.beforeBody = [checks, this](Request& r, Response& w) {
    ++*checks;
    if (r.header("X-Let-In") != "yes") {
      writeText(w, 403, "not you");
      return false;
    }
    r.identity = h->ids.make("gate", "password");
    return true;
  };
  table->handle(
      "/gate/{rest...}",
      [received](Request& r, Response& w) {
        received->store(r.bodyFile ? r.bodyFile->size() : static_cast<int64_t>(r.body().size()));
        writeText(w, 200,
                  std::string(identityOf(r) ? identityOf(r)->Name : "-") + " " + std::string(r.path()));
      },
      o);
  start();
  std::string out = rawExchange(
      port, "POST /gate/x HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\nExpect: 100-continue\r\n\r\n",
      5s);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 403")) << out.substr(0, 200);
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_EQ(checks->load(), 1);
  EXPECT_EQ(received->load(), -1);
  out = rawExchange(port,
                    "POST /gate/x HTTP/1.1\r\nHost: x\r\nX-Let-In: yes\r\nContent-Length: 3\r\nConnection: "
                    "close\r\n\r\nabc",
                    5s);
  EXPECT_TRUE(out.ends_with("gate /gate/x")) << out;
  EXPECT_EQ(checks->load(), 2);
  EXPECT_EQ(received->load(), 3);
  out = rawExchange(
      port, "GET /gate/a/%2e%2e/b HTTP/1.1\r\nHost: x\r\nX-Let-In: yes\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_TRUE(out.ends_with("gate /gate/a/%2e%2e/b")) << out;
  EXPECT_EQ(checks->load(), 3);
}

}  // namespace
}  // namespace kelb::server
