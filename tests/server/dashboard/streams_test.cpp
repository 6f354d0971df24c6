// The live event stream and the log stream over real WebSockets (a Python
// client), the log lines and the emergencies.
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

boost::json::value frameJSON(const std::string& line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line.substr(5), ec);
  return ec ? boost::json::value() : v;
}

TEST_F(DashboardTest, EventStreamsDeliverWhatTheCallerMaySeeInTheirFormat) {
  Start();
  Dashboard& dash = srv_->DashboardAPI();
  auto alice = device("alice", "ALICE-1", "Alpha");
  auto bob = device("bob", "BOB-1", "Bravo");
  auto carol = device("carol", "CAROL-1", "Charlie");

  auto xml = stream("alice", "/api/stream?format=xml");
  auto full = stream("alice", "/api/stream?format=full");
  auto plain = stream("bob", "/api/stream?format=json");
  auto admin = stream("admin", "/api/stream");
  for (WsClient* c : {xml.get(), full.get(), plain.get(), admin.get()}) ASSERT_TRUE(c->Wait("OPEN"));
  EXPECT_EQ(dash.liveSubscriptions.load(), 4);

  ASSERT_TRUE(carol->Send(event("C-1", "a-h-G")));  // group B only
  // From bob to carol by name: group A's mask, but neither alice's nor from her.
  ASSERT_TRUE(
      bob->Send(event("DM-1", "b-t-f", R"(<marti><dest callsign="Charlie"/></marti><remarks>x</remarks>)")));
  ASSERT_TRUE(alice->Send(event("A-1", "a-f-G", R"(<contact callsign="One"/>)")));

  auto x = xml->Wait("TEXT ");
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->starts_with("TEXT <event ")) << *x;
  EXPECT_NE(x->find("uid=\"A-1\""), std::string::npos) << *x;
  auto f = full->Wait("TEXT ");
  ASSERT_TRUE(f);
  auto fv = frameJSON(*f);
  ASSERT_TRUE(fv.is_object()) << *f;
  EXPECT_EQ(fv.at("uid"), "A-1");
  EXPECT_TRUE(std::string(fv.at("xml").as_string()).starts_with("<event ")) << *f;
  // bob sent the direct message himself; two senders, so in either order.
  std::set<std::string> bobs;
  for (int i = 0; i < 2; ++i) {
    auto p = plain->Wait("TEXT ");
    ASSERT_TRUE(p);
    auto v = frameJSON(*p);
    EXPECT_FALSE(v.as_object().contains("xml"));
    bobs.insert(std::string(v.at("uid").as_string()));
  }
  EXPECT_EQ(bobs, (std::set<std::string>{"DM-1", "A-1"}));
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto a = admin->Wait("TEXT ");
    ASSERT_TRUE(a);
    seen.insert(std::string(frameJSON(*a).at("uid").as_string()));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"C-1", "DM-1", "A-1"}));
  for (const auto& l : xml->Drain(300ms)) {
    EXPECT_EQ(l.find("C-1"), std::string::npos) << l;
    EXPECT_EQ(l.find("DM-1"), std::string::npos) << l;
  }

  // The browser goes: its subscription goes with it.
  xml->Stop();
  full->Stop();
  EXPECT_TRUE(until([&] { return dash.liveSubscriptions.load() == 2; }));
  // The server stops: open streams hear why.
  srv_->Stop();
  for (WsClient* c : {plain.get(), admin.get()}) {
    auto close = c->Wait("CLOSE");
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, "CLOSE 1001 server stopping");
  }
  EXPECT_EQ(dash.liveSubscriptions.load(), 0);
}

TEST_F(DashboardTest, EventStreamPingsRefusesBadUpgradesAndClosesOnHugeFrames) {
  Start();
  Dashboard& dash = srv_->DashboardAPI();
  dash.pingMillis = 200;
  auto s = stream("bob", "/api/stream");
  ASSERT_TRUE(s->Wait("OPEN"));
  EXPECT_TRUE(s->Wait("PING", 3s));

  auto plain = get("bob", "/api/stream");
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.body, "websocket upgrade required");
  auto badKey = curl({"-u", creds("bob"), "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                      "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: short", url("/api/stream")});
  EXPECT_EQ(badKey.status, 400);
  EXPECT_TRUE(until([&] { return dash.liveSubscriptions.load() == 1; }));
  EXPECT_EQ(stream("", "/api/stream")->Wait("STATUS"), "STATUS 401");

  // Many small frames are discarded; one over 64 KiB ends the stream.
  auto chatty = stream("bob", "/api/stream", "chatty");
  ASSERT_TRUE(chatty->Wait("SENT"));
  EXPECT_FALSE(chatty->Wait("CLOSE", 300ms));
  auto big = stream("bob", "/api/stream", "big");
  auto closed = big->Wait("CLOSE");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "CLOSE 1009 ");
  EXPECT_TRUE(until([&] { return dash.liveSubscriptions.load() == 2; }));
}

// The cookie, Basic credentials and client certificate go along with a
// socket that any page opens: every socket route of the dashboard opens only
// for a page of its own origin, for a client that sends no Origin, or for a
// caller with a bearer token (which no page of another site holds).
TEST_F(DashboardTest, SocketsOfPagesOfOtherOriginsAreRefused) {
  Start();
  auto token = srv_->Directory().CreateToken("admin", "api", "socket test", {}, 0);
  ASSERT_TRUE(token);
  const std::vector<std::string> upgrade{"-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                         "-H", "Sec-WebSocket-Version: 13", "-H",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Route {
    const char* path;
    const char* error;
  } routes[] = {{"/api/stream", "cross-origin event stream refused"},
                {"/api/logs/stream", "cross-origin log stream refused"},
                {"/api/plugins/intercept", "cross-origin interceptor socket refused"},
                {"/api/calls/ws", "cross-origin call socket refused"}};
  const std::string own = fmt::format("http://127.0.0.1:{}", http_);
  for (const Route& rt : routes) {
    for (const std::string& origin : {std::string("http://evil.example"),
                                      fmt::format("http://127.0.0.1:{}", http_ + 1), std::string("null")}) {
      std::vector<std::string> args = upgrade;
      args.insert(args.end(), {"-u", creds("admin"), "-H", "Origin: " + origin, url(rt.path)});
      auto r = curl(args);
      EXPECT_EQ(r.status, 403) << rt.path << " " << origin;
      EXPECT_EQ(parse(r).at("error"), rt.error) << rt.path << " " << origin;
    }
    const std::string script = (fs::path(root_) / "ws.py").string();
    WsClient same(script, wsURL(rt.path), creds("admin"), "origin=" + own);
    EXPECT_TRUE(same.Wait("OPEN")) << rt.path;
    WsClient bearer(script, wsURL(rt.path), "Bearer " + token->secret, "origin=http://evil.example");
    EXPECT_TRUE(bearer.Wait("OPEN")) << rt.path;
    WsClient tool(script, wsURL(rt.path), creds("admin"));
    EXPECT_TRUE(tool.Wait("OPEN")) << rt.path;
  }
  std::ifstream in(file("logs/kelb-tak.log"));
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("cross-origin request refused remote=127.0.0.1 user=admin origin=http://evil.example "
                     "path=/api/stream"),
            std::string::npos)
      << log;
}

// A browser that opens the stream and then reads nothing: its writes back
// up, it loses events, and after its write time the stream ends; the TAK
// clients and another browser get everything meanwhile.
TEST_F(DashboardTest, EventStreamOfABrowserThatStopsReadingEndsAfterItsWriteTime) {
  Start();
  Dashboard& dash = srv_->DashboardAPI();
  dash.eventWriteMillis = 500;
  auto alice = device("alice", "ALICE-1", "Alpha");
  auto bob = device("bob", "BOB-1", "Bravo");
  auto reading = stream("admin", "/api/stream");
  ASSERT_TRUE(reading->Wait("OPEN"));

  // A small receive window, so that little fits before the server's writes wait.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(http_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string upgrade =
      "GET /api/stream?format=full HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Authorization: Basic Ym9iOmJvYi1wYXNzLTE=\r\n\r\n";  // bob
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  std::string answer;
  char buf[65536];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ssize_t n = ::recv(fd, buf, 1, 0);  // no further than the answer
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  EXPECT_TRUE(until([&] { return dash.liveSubscriptions.load() == 2; }));

  // About 6 MB of views for a browser that takes none of it.
  const std::string remarks = "<remarks>" + std::string(10000, 'r') + "</remarks>";
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(alice->Send(event(fmt::format("BIG-{}", i), "a-f-G", remarks)));
  ASSERT_TRUE(alice->Send(event("LAST-1", "a-f-G")));
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "LAST-1"; }, 20s));
  EXPECT_TRUE(reading->Wait("TEXT {\"uid\":\"LAST-1\"", 20s));

  // The stalled stream ends and takes its subscription with it.
  EXPECT_TRUE(until([&] { return dash.liveSubscriptions.load() == 1; }, 20s));
  bool ended = false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ended = ::recv(fd, buf, sizeof buf, 0) <= 0;  // end of stream or a reset
  }
  EXPECT_TRUE(ended);
  ::close(fd);
}

TEST_F(DashboardTest, LogLinesAndTheLogStreamAreForAdministrators) {
  Start();
  for (int i = 0; i < 600; ++i) srv_->Log().Info("filler line", {{"n", i}});
  auto lines = [&](const std::string& q) {
    auto v = parse(get("admin", "/api/logs" + q));
    std::vector<std::string> out;
    for (const auto& l : v.as_array()) out.emplace_back(l.as_string());
    return out;
  };
  const auto ten = lines("?n=10");
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_NE(ten.back().find("filler line n=599"), std::string::npos) << ten.back();
  EXPECT_NE(ten.front().find("filler line n=590"), std::string::npos) << ten.front();
  for (const char* q : {"?n=0", "?n=2001", "?n=-1", "?n=abc", ""}) EXPECT_EQ(lines(q).size(), 500u) << q;
  EXPECT_EQ(get("alice", "/api/logs").status, 403);

  auto s = stream("admin", "/api/logs/stream");
  ASSERT_TRUE(s->Wait("OPEN"));
  EXPECT_EQ(stream("alice", "/api/logs/stream")->Wait("STATUS"), "STATUS 403");
  EXPECT_EQ(curl({"-u", "alice:wrong", url("/api/clients")}).status, 401);
  auto line = s->Wait("TEXT ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(until([&] {
    if (line && line->find("WARN") != std::string::npos &&
        line->find("http sign-in failed") != std::string::npos)
      return true;
    line = s->Wait("TEXT ", 100ms);
    return false;
  })) << (line ? *line : "no line");
}

TEST_F(DashboardTest, EmergenciesNewestFirstByGroup) {
  Start();
  EXPECT_EQ(get("alice", "/api/emergencies").body, "[]\n");
  auto alice = device("alice", "ALICE-1", "Alpha");
  ASSERT_TRUE(alice->Send(
      event("E-1", "b-a-o-tbl", R"(<emergency type="911 Alert">Alpha</emergency>)", "2026-06-01T10:00:00Z") +
      event("E-2", "b-a-o-pan", R"(<emergency type="Ring The Bell">Alpha</emergency>)",
            "2026-06-01T10:05:00Z")));
  ASSERT_TRUE(until([&] { return srv_->Hub().Emergencies().size() == 2; }));
  auto list = parse(get("bob", "/api/emergencies"));
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(list.as_array()[0].at("uid"), "E-2");
  EXPECT_EQ(list.as_array()[1].at("uid"), "E-1");
  EXPECT_EQ(get("carol", "/api/emergencies").body, "[]\n");
}

}  // namespace
}  // namespace kelb::server::test
