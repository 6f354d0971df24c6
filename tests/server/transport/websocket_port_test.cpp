// The WebSocket CoT port of a running server: the help page, CoT between
// WebSocket clients and stream clients (Python's websockets and our own
// Dial), sign-in by password, token and dashboard session, the anonymous
// rules, probe routing and oversized messages.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/frame/config.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/transport/server_fixture.hpp"
#include "server/transport/tak_client.hpp"
#include "server/transport/websocket_port.hpp"
#include "websocket/dial.hpp"

namespace kelb::server::test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;
using websocket::ConnPtr;

// Runs a shell command and returns what it wrote to stdout; stderr is included only when the
// command redirects it. A popen failure gives an empty string.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = ::pclose(p);
  // A nonzero status is appended to the output, so a failed command cannot match a text that a
  // test compares in full.
  return out + (rc == 0 ? "" : fmt::format("[exit {}]", rc));
}

class WebSocketPortTest : public ServerFixture {
 protected:
  // Brings up the server, then the client side. The ports are picked first because the
  // configuration, url() and tcpClient() all need the same numbers. The 65536 byte message limit
  // is the one the oversized message test exceeds.
  void Start(bool allowAnonymous, bool wsAnonymous) {
    tcp_ = kelb::testing::FreePort();
    ws_ = kelb::testing::FreePort();
    // The hook must be set before StartWith. It creates group A and its member alice, whose name
    // and password the sign-in tests use.
    beforeStart = [](Server& s) {
      ASSERT_TRUE(s.Directory().EnsureGroup("A", "", false));
      ASSERT_TRUE(s.Directory().AddUser("alice", "alice-password-1", false, {"A"}));
    };
    StartWith(fmt::format(
        R"("address": "127.0.0.1", "websocketBind": "127.0.0.1", "mesh": {{"enabled": false}}, "allowAnonymous": {},
                           "websocketAnonymous": {}, "limits": {{"maxMessageBytes": 65536}}, {})",
        allowAnonymous, wsAnonymous, Ports(tcp_, 0, ws_)));
    ASSERT_EQ(srv_->webSocketPort(), ws_);
    // Two threads run the coroutines because the test thread blocks on their futures; without them
    // dial and wait would never return.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The order matters: the guard is dropped and the context stopped so that run() returns, then
    // the threads are joined, as destroying a joinable thread ends the process. Only then is the
    // server fixture torn down.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    ServerFixture::TearDown();
  }

  Result<ConnPtr> dial(const std::string& url, websocket::DialOptions o = websocket::DialOptions(),
                       BeastResponse* res = nullptr) {
    auto f = net::co_spawn(io_, websocket::Dial(io_.get_executor(), url, std::move(o), res), net::use_future);
    // Blocking here keeps url and res, which belong to the caller, alive until the coroutine has
    // finished with them.
    return f.get();
  }
  // Runs a coroutine on io_ and hands its result to the test thread. Taking over ten seconds
  // records a failure, but get() still blocks until the coroutine ends.
  template <typename T>
  T wait(net::awaitable<T> a) {
    auto f = net::co_spawn(io_, std::move(a), net::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // The next text message that contains needle; empty on an error first.
  std::string readUntil(const ConnPtr& c, const std::string& needle) {
    // The connection and the needle are parameters rather than captures, so the coroutine frame
    // holds its own copies.
    return wait([](ConnPtr c, std::string needle) -> net::awaitable<std::string> {
      // Set once before the loop, so the five seconds cover the whole search and not each message.
      // They end before the ten second check in wait.
      c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      for (;;) {
        auto m = co_await c->ReadMessage();
        // A read error is returned as text with this prefix, which lets a test compare the reason.
        if (!m) co_return "error: " + m.error().message();
        if (m->data.find(needle) != std::string::npos) co_return m->data;
      }
    }(c, needle));
  }
  Status send(const ConnPtr& c, const std::string& text) {
    return wait([](ConnPtr c, std::string text) -> net::awaitable<Status> {
      co_return co_await c->WriteText(text);
    }(c, text));
  }
  std::string url(std::string_view path = "/") { return fmt::format("ws://127.0.0.1:{}{}", ws_, path); }
  // Opens a plain TCP client, signing in with an auth element when a user is given. It waits for
  // the server's t-x-takp-v message, so the client has been admitted before a test uses it, and
  // later waits start after that message.
  std::unique_ptr<TakClient> tcpClient(const char* user = nullptr, const char* password = nullptr) {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    if (user)
      EXPECT_TRUE(c->Send(fmt::format(R"(<auth><cot username="{}" password="{}"/></auth>)", user, password)));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }
  // Returns the first client of the kind, so a test that wants a certain one must have no other of
  // that kind connected.
  ClientPtr findClient(std::string_view kind) {
    for (const auto& c : srv_->Hub().Clients()) {
      if (c->Kind == kind) return c;
    }
    return nullptr;
  }
  // Waits for a client of that kind to be registered.
  ClientPtr hubClient(std::string_view kind) {
    // Polls 100 times at 20 ms, about two seconds, then gives null.
    for (int i = 0; i < 100; ++i) {
      if (auto c = findClient(kind)) return c;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
  // Waits for every client of that kind to be gone.
  bool gone(std::string_view kind) {
    for (int i = 0; i < 100 && findClient(kind); ++i) std::this_thread::sleep_for(20ms);
    return !findClient(kind);
  }

  int tcp_ = 0, ws_ = 0;
  net::io_context io_;
  // Keeps run() from returning while no coroutine is pending, as between two dials. Declared after
  // io_, whose executor it needs, and optional so that TearDown can drop it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(WebSocketPortTest, PlainGetAnswersTheHelpLine) {
  Start(false, true);
  // With -i the headers are printed too, so one string shows both the status line and that the
  // help text is the whole body.
  std::string out = run(fmt::format("curl -s -i http://127.0.0.1:{}/", ws_));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::string(WebSocketPort::kHelp))) << out;
  EXPECT_TRUE(run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/other", ws_)) ==
              "404");
}

TEST_F(WebSocketPortTest, PythonClientExchangesEventsWithAStreamClient) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "python3-websockets is not installed";
  // allowAnonymous alone is enough for the WebSocket port: websocketAnonymous is off here, yet the
  // client is admitted as anonymous.
  Start(true, false);
  auto tcp = tcpClient();
  std::string dir = kelb::testing::TempDir("kelb-wsport-py");
  // The first message is not an event, and the connection has to survive it. The pong and the TCP
  // event may arrive in either order; the set collects both and the prints come in a fixed order,
  // so the output can be compared exactly.
  std::ofstream(dir + "/client.py") << R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send("this is no event")
        await ws.send(sys.argv[2])
        await ws.send(sys.argv[3])        # a ping: answered on this connection only
        seen = set()
        while len(seen) < 2:
            m = await asyncio.wait_for(ws.recv(), 5)
            assert isinstance(m, str)
            if "takPong" in m: seen.add("pong")
            if "from-tcp" in m: seen.add("event")
        print("pong"); print("event")
asyncio.run(main())
)";
  // The script needs its own thread: run() blocks until it exits, and it exits only after
  // receiving the event that this thread sends below.
  std::thread py([&] {
    std::string out = run(fmt::format("/usr/bin/python3 {}/client.py {} '{}' '{}' 2>&1", dir, url(),
                                      sa("from-ws", "WEB"), typed("ping-1", "t-x-c-t")));
    EXPECT_EQ(out, "pong\nevent\n");
  });
  auto got = tcp->WaitFor([](const Received& r) { return r.ev.UID == "from-ws"; });
  ASSERT_TRUE(got) << "the WebSocket event reached the stream client";
  EXPECT_EQ(got->ev.Callsign(), "WEB");
  ClientPtr wc = hubClient("websocket");
  ASSERT_TRUE(wc);
  EXPECT_TRUE(wc->Identity()->Anon);
  EXPECT_EQ(srv_->Hub().ByUID("from-ws"), wc);
  // Sent only once the hub knows the WebSocket client; an event sent earlier could miss it and
  // leave the script waiting until its timeout.
  ASSERT_TRUE(tcp->Send(sa("from-tcp", "TCP")));
  py.join();
  std::filesystem::remove_all(dir);
}

TEST_F(WebSocketPortTest, SignInWithPasswordTokenOrSession) {
  Start(false, false);
  // Neither allowAnonymous nor websocketAnonymous: credentials or nothing.
  BeastResponse res;
  // On a refused upgrade res holds the server's HTTP answer, which is where the status comes from.
  auto none = dial(url(), websocket::DialOptions(), &res);
  ASSERT_FALSE(none);
  EXPECT_EQ(res.result_int(), 401);
  auto wrong = dial(fmt::format("ws://alice:nope@127.0.0.1:{}/", ws_), websocket::DialOptions(), &res);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(res.result_int(), 401);

  Directory& d = srv_->Directory();
  auto token = d.CreateToken("alice", "api", "ws test", {}, 0);
  ASSERT_TRUE(token) << token.error().message();
  auto user = d.User("alice");
  ASSERT_TRUE(user);
  Session session = d.NewSession(std::chrono::minutes(5), *user);

  struct Way {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* via;
  };
  // Four ways to present the same account. Each must end as alice in group A, and differ only in
  // the recorded Via.
  const std::vector<Way> ways = {
      {"basic", fmt::format("ws://alice:alice-password-1@127.0.0.1:{}/", ws_), {}, "password"},
      {"bearer", url(), {{"Authorization", "Bearer " + token->secret}}, "token"},
      {"token query", url("/?token=" + token->secret), {}, "token"},
      {"session", url(), {{"Cookie", std::string(kSessionCookie) + "=" + session.ID}}, "session"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    websocket::DialOptions o;
    o.headers = w.headers;
    auto c = dial(w.url, o);
    ASSERT_TRUE(c) << c.error().message();
    ClientPtr hc = hubClient("websocket");
    ASSERT_TRUE(hc);
    EXPECT_EQ(hc->User(), "alice");
    EXPECT_EQ(hc->Identity()->Via, w.via);
    EXPECT_EQ(d.Names(hc->InMask()), std::vector<std::string>{"A"});
    (*c)->CloseNow();
    // The old client must have left the hub before the next round, or hubClient could return it
    // and the checks would look at the wrong sign-in.
    EXPECT_TRUE(gone("websocket"));
  }
}

TEST_F(WebSocketPortTest, SessionCookieUpgradesOnlyFromThisOrigin) {
  Start(false, false);
  Directory& d = srv_->Directory();
  auto token = d.CreateToken("alice", "api", "ws test", {}, 0);
  ASSERT_TRUE(token) << token.error().message();
  auto user = d.User("alice");
  ASSERT_TRUE(user);
  const std::string cookie =
      std::string(kSessionCookie) + "=" + d.NewSession(std::chrono::minutes(5), *user).ID;
  const std::string self = fmt::format("http://127.0.0.1:{}", ws_);
  struct Way {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    int refused;  // 0: the upgrade goes through
  };
  const std::vector<Way> ways = {
      {"cookie from another site", url(), {{"Cookie", cookie}, {"Origin", "https://evil.example"}}, 403},
      {"cookie from another port", url(), {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"cookie from an opaque origin", url(), {{"Cookie", cookie}, {"Origin", "null"}}, 403},
      {"cookie from this origin", url(), {{"Cookie", cookie}, {"Origin", self}}, 0},
      {"cookie without Origin", url(), {{"Cookie", cookie}}, 0},
      // A password or token in the request was put there by the client.
      {"password from another site",
       fmt::format("ws://alice:alice-password-1@127.0.0.1:{}/", ws_),
       {{"Cookie", cookie}, {"Origin", "https://evil.example"}},
       0},
      {"token from another site",
       url("/?token=" + token->secret),
       {{"Cookie", cookie}, {"Origin", "https://evil.example"}},
       0},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    websocket::DialOptions o;
    o.headers = w.headers;
    BeastResponse res;
    auto c = dial(w.url, o, &res);
    if (w.refused) {
      ASSERT_FALSE(c);
      EXPECT_EQ(res.result_int(), w.refused);
      // The body is checked as well, to tell the origin refusal from a 403 given for another
      // reason.
      EXPECT_NE(res.body().find("cross-origin WebSocket refused"), std::string::npos) << res.body();
      continue;
    }
    ASSERT_TRUE(c) << c.error().message();
    ClientPtr hc = hubClient("websocket");
    ASSERT_TRUE(hc);
    EXPECT_EQ(hc->User(), "alice");
    (*c)->CloseNow();
    EXPECT_TRUE(gone("websocket"));
  }
}

TEST_F(WebSocketPortTest, AnonymousWebSocketWhileStreamsNeedSignIn) {
  Start(false, true);
  auto a = dial(url());
  ASSERT_TRUE(a) << a.error().message();
  // The second client connects before the first one sends, so that it is there to receive the
  // event.
  auto b = dial(url());
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(send(*a, sa("anon-ws", "ANON")));
  EXPECT_NE(readUntil(*b, "anon-ws").find("ANON"), std::string::npos);
  // A ping comes back as the pong, as XML on this connection.
  ASSERT_TRUE(send(*b, typed("p", "t-x-c-t")));
  EXPECT_NE(readUntil(*b, "takPong").find("t-x-c-t-r"), std::string::npos);
  // A stream client without credentials is still refused.
  TakClient tcp;
  ASSERT_TRUE(tcp.Connect(tcp_, false));
  // The TCP connection itself succeeds; the refusal shows as the missing t-x-takp-v message that
  // tcpClient waits for.
  EXPECT_FALSE(tcp.WaitType("t-x-takp-v", 300ms));
}

TEST_F(WebSocketPortTest, ProbesFindEachOtherAcrossGroups) {
  Start(false, true);
  // Despite its name, tls is a plain TCP stream signed in by password.
  auto tls = tcpClient("alice", "alice-password-1");  // group A: shares no group with the WebSocket
  auto ws = dial(url());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(tls->Send(typed("probe-tls-x", "t-x-kelb-probe-hello")));
  ASSERT_TRUE(send(*ws, typed("probe-ws-x", "t-x-kelb-probe-hello")));
  // Nothing confirms a hello to the sender, so the pause gives the server time to handle both
  // before the probes that depend on them.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(send(*ws, typed("probe-ws-msg-x", "t-x-kelb-probe")));
  EXPECT_TRUE(tls->WaitFor([](const Received& r) { return r.ev.UID == "probe-ws-msg-x"; }));
  ASSERT_TRUE(tls->Send(typed("probe-tls-msg-x", "t-x-kelb-probe")));
  EXPECT_NE(readUntil(*ws, "probe-tls-msg-x"), "");
}

TEST_F(WebSocketPortTest, OversizedMessageClosesWithTooBig) {
  Start(true, false);
  auto c = dial(url());
  ASSERT_TRUE(c);
  // The 70000 characters of remarks alone exceed the configured 65536 bytes.
  std::string big = typed("big", "a-f-G", "<remarks>" + std::string(70000, 'x') + "</remarks>");
  ASSERT_TRUE(send(*c, big));
  // The needle is not expected in any message, so the read goes on until the connection fails and
  // the error text is returned. The peer's close code is looked at only after that.
  std::string e = readUntil(*c, "never");
  EXPECT_EQ(e, "error: websocket: closed by peer");
  EXPECT_EQ((*c)->PeerCloseCode(), websocket::kCloseTooBig);
  EXPECT_TRUE(gone("websocket")) << "the client left the hub";
}

}  // namespace
}  // namespace kelb::server::test
