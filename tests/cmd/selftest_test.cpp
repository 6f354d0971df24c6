// The selftest command against a real running server (every check passing,
// then every check failing once it stops), and the checks themselves against
// stand-in listeners written here for each failure's wording.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "cmd/proc.hpp"
#include "cmd/selftest.hpp"
#include "server/frame/config.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunBin;

// A plain TCP listener on a free loopback port that hands each accepted
// connection to a function on its own thread.
class StandIn {
 public:
  explicit StandIn(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve_(c);
        ::close(c);
      }
    });
  }
  ~StandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the request's end (a ping event or an HTTP header).
void readUntilText(int fd, std::string_view end) {
  std::string got;
  char buf[4096];
  while (got.find(end) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

Status pingAt(int port) {
  auto c = CheckConn::Open("127.0.0.1", port, nullptr, "", 5s);
  if (!c) return std::unexpected(c.error());
  return pingStream(std::move(*c));
}

std::string errText(const Status& st) {
  return st ? std::string("ok") : st.error().message();
}

// The server side of a WebSocket handshake by hand, then every text message
// the client sends handed to got; a stand-in that delivers one way.
void acceptWebSocket(int fd, const std::function<void(std::string)>& got) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  auto at = req.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) at = req.find("sec-websocket-key: ");
  ASSERT_NE(at, std::string::npos) << req;
  std::string key =
      req.substr(at + 19, req.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[20];
  unsigned int mdLen = 0;
  EVP_Digest(key.data(), key.size(), md, &mdLen, EVP_sha1(), nullptr);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, 20);
  sendAll(fd, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: {}\r\n\r\n",
                          reinterpret_cast<char*>(b64)));
  // An unrelated event first: it must not end the client's wait.
  std::string other = R"(<event version="2.0" uid="someone-else" type="a-f-G"/>)";
  sendAll(fd, std::string{'\x81', static_cast<char>(other.size())} + other);
  std::string in;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    for (;;) {
      if (in.size() < 2) break;
      size_t len = static_cast<unsigned char>(in[1]) & 0x7f, head = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len =
            (static_cast<size_t>(static_cast<unsigned char>(in[2])) << 8) | static_cast<unsigned char>(in[3]);
        head = 4;
      } else if (len == 127) {
        if (in.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
        head = 10;
      }
      if (in.size() < head + 4 + len) break;
      std::string payload = in.substr(head + 4, len);
      for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ in[head + i % 4]);
      int op = in[0] & 0x0f;
      in.erase(0, head + 4 + len);
      if (op == 8) return;
      if (op == 1) got(std::move(payload));
    }
  }
}

int openDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(SelfTest, TargetHosts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::", "127.0.0.1"},     {"[::]", "127.0.0.1"},
      {"::1", "::1"},    {"[::1]", "::1"},         {"10.1.2.3", "10.1.2.3"}};
  for (const auto& [bind, host] : cases) EXPECT_EQ(targetHost(bind), host) << bind;
  EXPECT_EQ(joinHostPort("::1", 8089), "[::1]:8089");
  EXPECT_EQ(joinHostPort("127.0.0.1", 8089), "127.0.0.1:8089");
}

TEST(SelfTest, PingAnswersAndSilence) {
  const std::string answer = R"(<event version="2.0" uid="takPong" type="t-x-c-t-r" how="h-g-i-g-o"/>)";
  // Closes right after the ping.
  StandIn closer([](int fd) { readUntilText(fd, "</event>"); });
  EXPECT_EQ(errText(pingAt(closer.port())), "the server closed the connection without answering");
  // The answer split over two writes, and behind more than 32 KiB of noise.
  StandIn split([&](int fd) {
    readUntilText(fd, "</event>");
    sendAll(fd, answer.substr(0, 30));
    std::this_thread::sleep_for(50ms);
    sendAll(fd, answer.substr(30));
    readUntilText(fd, "never");
  });
  EXPECT_EQ(errText(pingAt(split.port())), "ok");
  StandIn noisy([&](int fd) {
    readUntilText(fd, "</event>");
    std::string noise;
    while (noise.size() < 40 * 1024) noise += R"(<event type="a-f-G" uid="x"/>)";
    sendAll(fd, noise);
    sendAll(fd, answer);
    readUntilText(fd, "never");
  });
  EXPECT_EQ(errText(pingAt(noisy.port())), "ok");
  // Noise without an answer and then the stream ends: the window stays small
  // and the end is reported.
  StandIn streamer([](int fd) {
    readUntilText(fd, "</event>");
    std::string noise(256 * 1024, 'x');
    sendAll(fd, noise);
  });
  EXPECT_EQ(errText(pingAt(streamer.port())), "the server closed the connection without answering");
  // Silent: the ten-second limit ends it.
  StandIn silent([](int fd) { readUntilText(fd, "never"); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errText(pingAt(silent.port())), "no answer to a ping within 10 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  // Nothing listening: the connect error.
  int closed = testing::FreePort();
  EXPECT_EQ(errText(pingAt(closed)), fmt::format("connect to 127.0.0.1:{}: connection refused", closed));
}

TEST(SelfTest, ReadUntilFindsItsNeedleOnly) {
  // Unrelated events first, then the needle split over two writes.
  StandIn split([](int fd) {
    sendAll(fd, R"(<event uid="probe-ws-msg-other"/><event uid="x"/>)");
    std::this_thread::sleep_for(50ms);
    sendAll(fd, R"(<event uid="probe-ws-m)");
    std::this_thread::sleep_for(50ms);
    sendAll(fd, R"(sg-abcdefgh"/>)");
    readUntilText(fd, "never");
  });
  auto c = CheckConn::Open("127.0.0.1", split.port(), nullptr, "", 5s);
  ASSERT_TRUE(c);
  (*c)->SetDeadline(CheckConn::Clock::now() + 10s);
  EXPECT_EQ(errText(readUntil(**c, "probe-ws-msg-abcdefgh")), "ok");
  (*c)->Close();
  // A stream that ends without it gives the end of the stream.
  StandIn ends([](int fd) { sendAll(fd, std::string(5 << 20, 'n')); });
  auto e = CheckConn::Open("127.0.0.1", ends.port(), nullptr, "", 5s);
  ASSERT_TRUE(e);
  (*e)->SetDeadline(CheckConn::Clock::now() + 10s);
  auto st = readUntil(**e, "probe-ws-msg-abcdefgh");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStreamEnd)) << st.error().message();
}

TEST(SelfTest, HttpAnswers) {
  auto serving = [](std::string status, std::string body) {
    return [status, body](int fd) {
      readUntilText(fd, "\r\n\r\n");
      sendAll(fd, fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                              body.size(), body));
    };
  };
  const std::string ca = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  StandIn same(serving("200 OK", "\n  " + ca + "\n\n"));
  StandIn other(serving("200 OK", "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n"));
  StandIn missing(serving("404 Not Found", "no such route"));
  auto url = [](const StandIn& s) { return fmt::format("http://127.0.0.1:{}/api/ca.pem", s.port()); };
  EXPECT_EQ(errText(httpCheck(url(same), nullptr, ca)), "ok");
  EXPECT_EQ(errText(httpCheck(url(other), nullptr, ca)), "unexpected response");
  EXPECT_EQ(errText(httpCheck(url(other), nullptr, std::nullopt)), "ok");
  EXPECT_EQ(errText(httpCheck(url(missing), nullptr, ca)), "HTTP 404");
  // A body that never ends: 1 MiB is read and compared, nothing more.
  StandIn huge([](int fd) {
    readUntilText(fd, "\r\n\r\n");
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n");
    std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 64; ++i) sendAll(fd, chunk);
  });
  EXPECT_EQ(errText(httpCheck(url(huge), nullptr, ca)), "unexpected response");
  int closed = testing::FreePort();
  EXPECT_NE(errText(httpCheck(fmt::format("http://127.0.0.1:{}/", closed), nullptr, ca)).find("GET http://"),
            std::string::npos);
}

// A running server with every listener on free loopback ports.
struct Running {
  std::string dir = testing::TempDir("kelb-selftest");
  int tls = testing::FreePort(), tcp = testing::FreePort(), http = testing::FreePort(),
      https = testing::FreePort(), enroll = testing::FreePort(), ws = testing::FreePort(),
      api = testing::FreePort(), fed = testing::FreePort();
  std::unique_ptr<testing::Proc> srv;

  explicit Running(std::string extra = "") {
    std::ofstream(fs::path(dir) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": true, {}
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": {}, "enroll": {},
                       "websocket": {}, "api": {}, "federation": {}}},
             "federation": {{"enabled": true}}, "mesh": {{"enabled": false}}}})",
        extra, tcp, tls, http, https, enroll, ws, api, fed);
    srv = std::make_unique<testing::Proc>(std::vector<std::string>{"run", "--data", dir});
  }
  bool up() { return srv->WaitFor("is running. Press Ctrl+C to stop.", 30s); }
  server::Config config() { return *server::LoadConfig(dir); }
  ~Running() {
    srv->Signal(SIGINT);
    srv->Wait(10s);
    fs::remove_all(dir);
  }
};

// A first start writes the control token last: once the commands find it,
// the self-test certificate is there and every check passes, before the
// server has even said it runs.
TEST(SelfTest, TheTokenOfAFirstStartComesAfterEverythingTheChecksNeed) {
  Running r;
  const fs::path token = fs::path(r.dir) / "control.token";
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(token) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fs::exists(token)) << r.srv->out << r.srv->err;
  EXPECT_TRUE(fs::exists(fs::path(r.dir) / "certs" / "selftest.pem"));
  EXPECT_TRUE(fs::exists(fs::path(r.dir) / "certs" / "selftest.key"));
  auto ran = RunBin({"selftest", "--data", r.dir}, 60s);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("All checks passed."), std::string::npos) << ran.out << ran.err;
  ASSERT_TRUE(r.up()) << r.srv->out << r.srv->err;
}

TEST(SelfTest, EveryListenerOfARunningServer) {
  Running r(R"("websocketAnonymous": true,)");
  ASSERT_TRUE(r.up()) << r.srv->out << r.srv->err;

  auto ran = RunBin({"selftest", "--data", r.dir}, 60s);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  std::string want;
  for (const auto& name :
       {fmt::format("TAK SSL port {}", r.tls), fmt::format("TAK TCP port {}", r.tcp),
        fmt::format("Web port {}", r.http), fmt::format("Enrollment port {}", r.enroll),
        fmt::format("HTTPS port {}", r.https), fmt::format("WebSocket port {} and SSL both ways", r.ws),
        fmt::format("FTS-compatible API port {}", r.api), fmt::format("Federation port {}", r.fed)}) {
    want += fmt::format("  {:<32} ok\n", name);
  }
  EXPECT_EQ(ran.out, want + "All checks passed.\n") << ran.err;
  // The aliases reach the same command.
  for (const char* alias : {"test", "check", "self-test"}) {
    auto again = RunBin({alias, "--data", r.dir}, 60s);
    EXPECT_EQ(again.status, 0) << alias << again.out << again.err;
  }

  // An independent client admits the self-test certificate on the TLS port
  // and gets the ping answer.
  std::string certs = r.dir + "/certs/";
  std::string ping = r.dir + "/ping.xml";
  std::ofstream(ping)
      << R"(<event version="2.0" uid="kelb-tak-selftest" type="t-x-c-t" how="h-g-i-g-o" )"
         R"(time="2026-01-01T00:00:00Z" start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z">)"
         R"(<point lat="0" lon="0" hae="0" ce="9999999" le="9999999"/><detail/></event>)";
  testing::Proc ossl(
      "/usr/bin/openssl",
      {"s_client", "-connect", fmt::format("127.0.0.1:{}", r.tls), "-cert", certs + "selftest.pem", "-key",
       certs + "selftest.key", "-CAfile", certs + "ca.pem", "-verify_return_error", "-ign_eof", "-quiet"},
      {}, ping);
  EXPECT_TRUE(ossl.WaitFor("t-x-c-t-r", 15s)) << ossl.out << ossl.err;

  // Two cross-checks at the same time each find their own probes; neither
  // leaves a descriptor open.
  server::Config cfg = r.config();
  std::vector<checkResult> first, second;
  int before = openDescriptors();
  std::thread a([&] { first = selfTest(r.dir, cfg); });
  std::thread b([&] { second = selfTest(r.dir, cfg); });
  a.join();
  b.join();
  ASSERT_EQ(first.size(), 8u);
  ASSERT_EQ(second.size(), 8u);
  for (const auto& c : first) EXPECT_FALSE(c.err) << c.name << ": " << c.err->message();
  for (const auto& c : second) EXPECT_FALSE(c.err) << c.name << ": " << c.err->message();
  EXPECT_EQ(openDescriptors(), before);

  // Stand-in WebSocket ports against the server's TLS port: one that asks
  // for credentials, one that swallows every message, one that passes its
  // messages on to the server over TCP (so they reach the TLS side) but
  // never delivers anything back.
  int fdBefore = openDescriptors();
  {
    SelfTestTLS tls;
    {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_load_verify_file(ctx, (certs + "ca.pem").c_str());
      SSL_CTX_use_certificate_chain_file(ctx, (certs + "selftest.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx, (certs + "selftest.key").c_str(), SSL_FILETYPE_PEM);
      tls.ctx.reset(ctx, SSL_CTX_free);
      tls.serverName = "127.0.0.1";
    }
    StandIn locked([](int fd) {
      readUntilText(fd, "\r\n\r\n");
      sendAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto st = crossCheck("127.0.0.1", r.tls, tls, "127.0.0.1", locked.port());
    EXPECT_TRUE(errText(st).starts_with("WebSocket: ")) << errText(st);
    StandIn deaf([](int fd) { acceptWebSocket(fd, [](std::string) {}); });
    st = crossCheck("127.0.0.1", r.tls, tls, "127.0.0.1", deaf.port());
    EXPECT_EQ(errText(st), "WebSocket to SSL: i/o timeout");
    StandIn oneWay([&](int fd) {
      auto relay = CheckConn::Open("127.0.0.1", r.tcp, nullptr, "", 5s);
      ASSERT_TRUE(relay);
      acceptWebSocket(fd, [&](std::string m) { (void)(*relay)->Write(m); });
    });
    st = crossCheck("127.0.0.1", r.tls, tls, "127.0.0.1", oneWay.port());
    EXPECT_EQ(errText(st), "SSL to WebSocket: nothing arrived within 15 seconds");
  }
  // The stand-ins are gone: what is still open would be the checks' own.
  EXPECT_EQ(openDescriptors(), fdBefore);

  // Without the CA file the checks that need it fail with the file error and
  // the CA downloads are taken without comparing.
  std::string bare = testing::TempDir("kelb-selftest-bare");
  fs::create_directories(bare + "/certs");
  fs::copy_file(certs + "selftest.pem", bare + "/certs/selftest.pem");
  fs::copy_file(certs + "selftest.key", bare + "/certs/selftest.key");
  auto noCA = selfTest(bare, cfg);
  ASSERT_EQ(noCA.size(), 8u);
  std::string fileErr = fmt::format("open {}/certs/ca.pem: no such file or directory", bare);
  for (size_t i : {0u, 4u, 5u}) {
    ASSERT_TRUE(noCA[i].err) << noCA[i].name;
    EXPECT_EQ(noCA[i].err->message(), fileErr) << noCA[i].name;
  }
  EXPECT_FALSE(noCA[1].err);
  EXPECT_FALSE(noCA[2].err) << noCA[2].err->message();
  // The enrollment port's certificate is checked against the system's roots
  // only then, which do not hold this server's CA.
  EXPECT_TRUE(noCA[3].err);
  // A key pair that does not load fails the same checks with the key error.
  fs::copy_file(certs + "ca.pem", bare + "/certs/ca.pem");
  std::ofstream(bare + "/certs/selftest.key") << "not a key\n";
  auto badKey = selfTest(bare, cfg);
  for (size_t i : {0u, 4u, 5u}) {
    ASSERT_TRUE(badKey[i].err) << badKey[i].name;
    EXPECT_TRUE(badKey[i].err->message().starts_with("load the self-test key pair: "))
        << badKey[i].err->message();
  }
  for (size_t i : {1u, 2u, 3u, 6u, 7u}) EXPECT_FALSE(badKey[i].err) << badKey[i].name;
  fs::remove_all(bare);

  // A stopped server: every check fails with its own line, status 1.
  r.srv->Signal(SIGINT);
  ASSERT_EQ(r.srv->Wait(10s), 0);
  auto down = RunBin({"selftest", "--data", r.dir}, 60s);
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.out.find(fmt::format("  {:<32} FAILED: connect to 127.0.0.1:{}: connection refused\n",
                                      fmt::format("TAK SSL port {}", r.tls), r.tls)),
            std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find(fmt::format("  {:<32} FAILED: SSL: connect to 127.0.0.1:{}: connection refused\n",
                                      fmt::format("WebSocket port {} and SSL both ways", r.ws), r.tls)),
            std::string::npos)
      << down.out;
  EXPECT_EQ(down.err, "kelb-tak: 8 check(s) failed; is the server running? ('kelb-tak status')\n");
}

TEST(SelfTest, ConfigurationsThatLeaveChecksOut) {
  std::string dir = testing::TempDir("kelb-selftest-none");
  fs::create_directories(dir + "/certs");
  std::ofstream(dir + "/certs/selftest.key") << "x";
  std::ofstream(dir + "/config.json")
      << R"({"ports": {"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0, "federation": 0}})";
  auto none = RunBin({"selftest", "--data", dir});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "All checks passed.\n");

  server::Config cfg = *server::LoadConfig(dir);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : selfTest(dir, cfg)) out.push_back(c.name);
    return out;
  };
  cfg.ports.tls = 1;
  cfg.ports.tcp = 2;
  cfg.ports.websocket = 3;
  cfg.allowAnonymous = false;
  cfg.websocketAnonymous = false;
  EXPECT_EQ(names(), (std::vector<std::string>{"TAK SSL port 1", "WebSocket port 3"}));
  cfg.websocketAnonymous = true;
  EXPECT_EQ(names(), (std::vector<std::string>{"TAK SSL port 1", "WebSocket port 3 and SSL both ways"}));
  cfg.ports.tls = 0;
  cfg.allowAnonymous = true;
  EXPECT_EQ(names(), (std::vector<std::string>{"TAK TCP port 2", "WebSocket port 3"}));
  cfg.ports.federation = 4;
  EXPECT_EQ(names().size(), 2u);  // federation off
  cfg.federation.enabled = true;
  EXPECT_EQ(names().back(), "Federation port 4");

  // A configuration that does not load is the command's error.
  std::ofstream(dir + "/config.json") << "{not json";
  auto bad = RunBin({"selftest", "--data", dir});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("kelb-tak: config.json is not valid JSON")) << bad.err;
  EXPECT_EQ(bad.out, "");

  // An unreadable self-test key (for a user other than root) is reported
  // with the hint to run as the right user.
  std::ofstream(dir + "/config.json") << "{}";
  fs::remove(dir + "/certs/selftest.key");
  auto missing = RunBin({"selftest", "--data", dir});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            fmt::format("kelb-tak: cannot read the self-test certificate: open {}/certs/selftest.key: "
                        "no such file or directory\n",
                        dir));
  // A user other than root on a data directory whose key only root reads.
  std::ofstream(dir + "/certs/selftest.key") << "x";
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir + "/certs", fs::perms(0755));
  fs::permissions(dir + "/config.json", fs::perms(0644));
  fs::permissions(dir + "/certs/selftest.key", fs::perms(0600));
  testing::ProgramCopy program;
  testing::Proc other("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", program.path(),
                                           "selftest", "--data", dir});
  EXPECT_EQ(other.Wait(20s), 1);
  EXPECT_EQ(other.err,
            fmt::format("kelb-tak: cannot read the self-test certificate: open {}/certs/selftest.key: "
                        "permission denied\n  Run this command from an administrator terminal.\n",
                        dir));
  EXPECT_EQ(other.out, "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelb::cmd
