// The running program against clients that try to make it hold memory or
// descriptors: log uploads that inflate, connections that never sign in,
// headers that never end, handshakes that never finish, uploads without
// credentials. Each test starts `kelb-tak run` in a fresh data directory on
// free ports and measures the process from outside (/proc).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "zip/zip.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The most a peak may grow for what a test allows the server itself.
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a peak also holds the shadow and red zones of what
// is live and the server's quarantine of freed blocks (8 MiB, SmallQuarantine).
constexpr int64_t memLimit(int64_t bytes) { return bytes + (int64_t{32} << 20); }
#elif defined(__SANITIZE_THREAD__)
// ThreadSanitizer maps shadow and metadata several times the size of all the
// program touches, keeps each thread's freed blocks, and allocates without
// jemalloc: a peak there is several times the program's own (four uploads
// at once: 342 MiB, against 5 MiB in the release build). The release build
// checks the figure; this only catches gigabytes.
constexpr int64_t memLimit(int64_t bytes) { return bytes * 8; }
#else
constexpr int64_t memLimit(int64_t bytes) { return bytes; }
#endif

// A line of /proc/PID/status in bytes ("VmRSS", "VmHWM").
int64_t procBytes(pid_t pid, std::string_view key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux 4.0+).
void resetPeak(pid_t pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

double mib(int64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

// A TCP connection from source (a loopback address) to 127.0.0.1:port,
// not waited for; -1 when no socket could be made.
int connectFrom(const char* source, int port, bool wait = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether the server has closed the connection (end of stream or reset).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b[256];
  ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

// A program run to its end; its output and how long it took.
struct Timed {
  int status = -1;
  std::string out, err;
  Clock::duration took{};
};
Timed runTool(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  auto t0 = Clock::now();
  testing::Proc p(program, std::move(args));
  Timed t;
  t.status = p.Wait(limit);
  t.took = Clock::now() - t0;
  t.out = p.out;
  t.err = p.err;
  return t;
}

// kelb-tak run in a fresh data directory, its output in out.log. With
// fileLimit the program runs under that open-file limit (soft and hard).
class Running {
 public:
  struct Options {
    bool anonymous = false;
    bool writeAnonymous = true;  // false: config.json leaves allowAnonymous out
    bool streams = false;        // the TCP and TLS stream ports
    bool https = false;
    int fileLimit = 0;
    int maxPerIP = 0;
    std::string extra;  // more members of config.json
  };

  explicit Running(Options o) : o_(o) {
    dir_ = testing::TempDir("kelb-hostile");
    http = testing::FreePort();
    if (o.streams) {
      tcp = testing::FreePort();
      tls = testing::FreePort();
    }
    if (o.https) https = testing::FreePort();
    std::string extra;
    if (o.writeAnonymous) extra += fmt::format(R"(, "allowAnonymous": {})", o.anonymous ? "true" : "false");
    if (o.maxPerIP > 0) extra += fmt::format(R"(, "limits": {{"maxPerIP": {}}})", o.maxPerIP);
    extra += o.extra;
    std::ofstream(fs::path(dir_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": {}, "enroll": 0,
                       "websocket": 0, "api": 0}}{}}})",
        tcp, tls, http, https, extra);
    std::string limit = o.fileLimit > 0 ? fmt::format("ulimit -n {} && ", o.fileLimit) : "";
    proc_ = std::make_unique<testing::Proc>(
        "/bin/sh",
        std::vector<std::string>{"-c", fmt::format("{}exec '{}' run --data '{}' >'{}/out.log' 2>&1", limit,
                                                   testing::binary(), dir_, dir_)},
        testing::ExtraEnv{testing::SmallQuarantine()});
    started_ = testing::PollUntil(
        [&] { return log().find("is running. Press Ctrl+C to stop.") != std::string::npos; }, 60s);
    std::ifstream pwf(fs::path(dir_) / "admin-password.txt");
    std::string l1, l2;
    std::getline(pwf, l1);
    std::getline(pwf, l2);
    if (l2.starts_with("password: ")) password = l2.substr(10);
  }
  ~Running() {
    proc_->Signal(SIGTERM);
    proc_->Wait(15s);
    fs::remove_all(dir_);
  }

  bool started() const { return started_; }
  pid_t pid() const { return proc_->pid(); }
  std::string log() const { return slurp(dir_ + "/out.log"); }
  const std::string& dir() const { return dir_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http, path); }
  std::string admin() const { return "admin:" + password; }

  int tcp = 0, tls = 0, http = 0, https = 0;
  std::string password;

 private:
  Options o_;
  std::string dir_;
  std::unique_ptr<testing::Proc> proc_;
  bool started_ = false;
};

// A zip of entries named log0.txt... of size bytes of zeros each, written
// to path: a megabyte or so that inflates to count * size.
void writeBomb(const std::string& path, int count, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  zip::Writer zw([&](std::string_view b) {
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    return Ok();
  });
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(zw.Begin(fmt::format("logs/log{}.txt", i), size));
    for (uint64_t done = 0; done < size; done += zeros.size()) ASSERT_TRUE(zw.Write(zeros));
    ASSERT_TRUE(zw.End());
  }
  ASSERT_TRUE(zw.Finish());
}

Timed uploadLog(const Running& s, const std::string& file, const std::string& uid) {
  return runTool("/usr/bin/curl",
                 {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", s.admin(), "-T", file, "-X", "POST",
                  s.url("/Marti/ErrorLog?uid=" + uid)},
                 120s);
}

// A client log upload is spooled to disk and every entry of a zip inflated
// straight into a file: neither a zip bomb nor four of them at once nor a
// large plain body costs the server more than a few MiB.
TEST(HostileClients, ClientLogUploadsStayOnDisk) {
  Running s({});
  ASSERT_TRUE(s.started()) << s.log();
  const std::string work = testing::TempDir("kelb-bombs");
  const std::string bomb = work + "/bomb.zip", pair = work + "/pair.zip", plain = work + "/plain.log";
  writeBomb(bomb, 4, uint64_t{64} << 20);
  writeBomb(pair, 2, uint64_t{64} << 20);
  std::filesystem::resize_file((std::ofstream(plain), plain), int64_t{256} << 20);

  const int64_t rss0 = procBytes(s.pid(), "VmRSS");
  resetPeak(s.pid());
  auto one = uploadLog(s, bomb, "bomb");
  EXPECT_EQ(one.out, "200") << s.log();
  const int64_t bombGrowth = procBytes(s.pid(), "VmHWM") - rss0;

  resetPeak(s.pid());
  const int64_t rss1 = procBytes(s.pid(), "VmRSS");
  std::vector<std::thread> four;
  std::vector<Timed> results(4);
  for (int i = 0; i < 4; ++i)
    four.emplace_back(
        [&, i] { results[static_cast<size_t>(i)] = uploadLog(s, pair, fmt::format("pair{}", i)); });
  for (auto& t : four) t.join();
  for (const auto& r : results) EXPECT_EQ(r.out, "200") << s.log();
  const int64_t fourGrowth = procBytes(s.pid(), "VmHWM") - rss1;

  resetPeak(s.pid());
  const int64_t rss2 = procBytes(s.pid(), "VmRSS");
  auto big = uploadLog(s, plain, "plain");
  EXPECT_EQ(big.out, "200") << s.log();
  const int64_t plainGrowth = procBytes(s.pid(), "VmHWM") - rss2;

  std::cout << fmt::format(
      "client log uploads: resident {:.1f} MiB before; peak growth {:.1f} MiB for a zip of 4 x 64 MiB "
      "entries "
      "({:.2f} s), {:.1f} MiB for four zips of 2 x 64 MiB at once, {:.1f} MiB for a 256 MiB plain body "
      "({:.2f} s)\n",
      mib(rss0), mib(bombGrowth), std::chrono::duration<double>(one.took).count(), mib(fourGrowth),
      mib(plainGrowth), std::chrono::duration<double>(big.took).count());
  EXPECT_LT(bombGrowth, memLimit(int64_t{48} << 20));
  EXPECT_LT(fourGrowth, memLimit(int64_t{64} << 20));
  EXPECT_LT(plainGrowth, memLimit(int64_t{48} << 20));

  // Every entry arrived whole.
  auto list = runTool("/usr/bin/curl", {"-s", "-u", s.admin(), s.url("/Marti/ErrorLog?uid=bomb")});
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(list.out.find(fmt::format("\"log{}.txt\"", i)), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(std::to_string(int64_t{64} << 20)), std::string::npos) << list.out;
  fs::remove_all(work);
}

// Before sign-in a stream connection takes messages of 64 KiB at most, and
// connections still signing in count towards the per-address limit.
TEST(HostileClients, StreamConnectionsBeforeSignInHoldLittle) {
  Running s({.anonymous = false, .streams = true, .maxPerIP = 50});
  ASSERT_TRUE(s.started()) << s.log();
  const int64_t rss0 = procBytes(s.pid(), "VmRSS");
  resetPeak(s.pid());
  Sockets held;
  // Forty connections from one address, each sending an event that never
  // ends: each is closed once it passes the limit.
  const std::string chunk = "<event uid=\"" + std::string(1 << 20, 'a');
  for (int i = 0; i < 40; ++i) {
    int fd = connectFrom("127.0.0.4", s.tcp);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
  }
  for (int fd : held.fds) {
    for (int k = 0; k < 8; ++k) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        for (int fd : held.fds)
          if (!closedByPeer(fd)) return false;
        return true;
      },
      10s))
      << "a connection that sent 8 MiB before signing in is still open";
  const int64_t growth = procBytes(s.pid(), "VmHWM") - rss0;
  std::cout << fmt::format(
      "stream before sign-in: resident {:.1f} MiB before; peak growth {:.1f} MiB for 40 connections sending "
      "8 MiB "
      "of an unfinished event each\n",
      mib(rss0), mib(growth));
  EXPECT_LT(growth, memLimit(int64_t{32} << 20));

  // Sixty idle connections from another address: the fifty-first on are
  // closed at once, though none has signed in.
  Sockets idle;
  for (int i = 0; i < 60; ++i) {
    int fd = connectFrom("127.0.0.5", s.tcp);
    ASSERT_GE(fd, 0);
    idle.fds.push_back(fd);
  }
  auto closedCount = [&] {
    size_t n = 0;
    for (int fd : idle.fds) n += closedByPeer(fd) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(testing::PollUntil([&] { return closedCount() >= 10; }, 5s));
  EXPECT_EQ(closedCount(), 10u);
  EXPECT_NE(s.log().find("connection refused: too many connections from address"), std::string::npos);
}

// A header that never ends holds at most 64 KiB and is answered 431.
TEST(HostileClients, UnfinishedHeadersHoldLittle) {
  Running s({});
  ASSERT_TRUE(s.started()) << s.log();
  const int64_t rss0 = procBytes(s.pid(), "VmRSS");
  resetPeak(s.pid());
  Sockets held;
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1 << 20, 'a');
  for (int i = 0; i < 200; ++i) {
    int fd = connectFrom("127.0.0.6", s.http);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  const int64_t growth = procBytes(s.pid(), "VmHWM") - rss0;
  std::cout << fmt::format(
      "unfinished headers: resident {:.1f} MiB before; peak growth {:.1f} MiB for 200 connections sending 1 "
      "MiB "
      "of header each\n",
      mib(rss0), mib(growth));
  EXPECT_LT(growth, memLimit(int64_t{48} << 20));
  char b[64] = {};
  ASSERT_GT(::recv(held.fds.front(), b, sizeof b - 1, 0), 0);
  EXPECT_TRUE(std::string_view(b).starts_with("HTTP/1.1 431")) << b;
}

// Under the usual service limit of 1024 open files, thousands of TLS
// connections from one address that never finish their handshake leave
// room for everyone else, on the TLS stream port and on HTTPS.
TEST(HostileClients, HandshakeFloodDoesNotLockOthersOut) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  const int flood = static_cast<int>(std::min<rlim_t>(5000, (rl.rlim_max - 200) / 2));
  ASSERT_GE(flood, 2000) << "the test needs room for its own connections";

  Running s({.anonymous = false, .streams = true, .https = true, .fileLimit = 1024});
  ASSERT_TRUE(s.started()) << s.log();
  EXPECT_NE(s.log().find("open file limit"), std::string::npos);
  EXPECT_NE(s.log().find("soft=1024"), std::string::npos) << s.log();

  Sockets held;
  for (int i = 0; i < flood; ++i) {
    for (int port : {s.tls, s.https}) {
      int fd = connectFrom("127.0.0.2", port, false);
      ASSERT_GE(fd, 0) << "connection " << i;
      held.fds.push_back(fd);
    }
  }
  // A normal client from another address gets in while the flood is held,
  // on both ports: well before the 20 s after which unfinished handshakes
  // are dropped, which is when a client locked out would get in (8 s leaves
  // room for a busy machine).
  for (int round = 0; round < 3; ++round) {
    auto tlsClient = runTool("/usr/bin/openssl",
                             {"s_client", "-connect", fmt::format("127.0.0.1:{}", s.tls), "-brief"}, 10s);
    EXPECT_NE((tlsClient.out + tlsClient.err).find("CONNECTION ESTABLISHED"), std::string::npos)
        << tlsClient.out << tlsClient.err;
    EXPECT_LT(tlsClient.took, 8s);
    auto httpsClient = runTool("/usr/bin/curl",
                               {"-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                fmt::format("https://127.0.0.1:{}/Marti/api/version", s.https)},
                               10s);
    EXPECT_NE(httpsClient.out, "000") << httpsClient.err;
    EXPECT_LT(httpsClient.took, 8s);
    std::cout << fmt::format(
        "handshake flood of {} x 2 unfinished connections: a TLS stream client in {:.0f} ms, an HTTPS client "
        "in "
        "{:.0f} ms; the server holds {} descriptors of 1024\n",
        flood, std::chrono::duration<double, std::milli>(tlsClient.took).count(),
        std::chrono::duration<double, std::milli>(httpsClient.took).count(), openDescriptors(s.pid()));
  }
  EXPECT_LT(openDescriptors(s.pid()), 1024u - 64u);
  const std::string log = s.log();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  EXPECT_NE(log.find("too many unfinished"), std::string::npos);
}

// Stream clients that use up the open-file limit leave the REST API and the
// dashboard reachable: the stream ports stop accepting at a lower ceiling
// than the HTTP ones, and say so in the log and the metrics.
TEST(HostileClients, StreamFloodLeavesTheApiReachable) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  Running s({.anonymous = true,
             .streams = true,
             .https = true,
             .fileLimit = 256,
             .maxPerIP = 1000,
             .extra = R"(, "metrics": {"enabled": true})"});
  ASSERT_TRUE(s.started()) << s.log();

  // Anonymous clients are admitted at once and stay: 400 are more than the
  // 256 descriptors the server may open.
  Sockets held;
  for (int i = 0; i < 400; ++i) {
    int fd = connectFrom("127.0.0.2", s.tcp);
    ASSERT_GE(fd, 0) << "connection " << i;
    held.fds.push_back(fd);
  }
  ASSERT_TRUE(testing::PollUntil(
      [&] { return s.log().find("connection refused: open files near the limit") != std::string::npos; },
      30s))
      << s.log();
  size_t refused = 0;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        refused = 0;
        for (int fd : held.fds) refused += closedByPeer(fd) ? 1 : 0;
        return refused >= 150;
      },
      30s))
      << refused << " of 400 closed";
  const size_t open = openDescriptors(s.pid());
  EXPECT_LT(open, 256u - 32u) << "the stream clients took the HTTP reserve";

  for (int round = 0; round < 3; ++round) {
    auto http = runTool("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                          s.url("/Marti/api/version")});
    EXPECT_EQ(http.out, "200") << http.err;
    auto https =
        runTool("/usr/bin/curl", {"-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                  fmt::format("https://127.0.0.1:{}/api/status", s.https), "-u", s.admin()});
    EXPECT_EQ(https.out, "200") << https.err;
  }
  auto metrics = runTool("/usr/bin/curl", {"-sS", "--max-time", "10", "-u", s.admin(), s.url("/metrics")});
  ASSERT_EQ(metrics.status, 0) << metrics.err << s.log();
  EXPECT_NE(metrics.out.find("kelb_tak_connections_refused_open_files_total{listeners=\"http\"} 0\n"),
            std::string::npos)
      << metrics.out;
  const std::string clients = "kelb_tak_connections_refused_open_files_total{listeners=\"clients\"} ";
  const size_t at = metrics.out.find(clients);
  ASSERT_NE(at, std::string::npos) << metrics.out;
  EXPECT_GE(std::stoll(metrics.out.substr(at + clients.size())), static_cast<long long>(refused));
  std::cout << fmt::format(
      "stream flood under 256 open files: {} of 400 clients refused at accept, {} descriptors open, the API "
      "answers\n",
      refused, open);
  const std::string log = s.log();
  EXPECT_NE(log.find("connection refused: open files near the limit kind=tcp"), std::string::npos) << log;
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}

// An upload without credentials is refused on its header: no 100 Continue,
// nothing spooled, the connection closed.
TEST(HostileClients, UploadsWithoutCredentialsAreRefusedBeforeTheBody) {
  Running s({});
  ASSERT_TRUE(s.started()) << s.log();
  const std::string work = testing::TempDir("kelb-upload");
  const std::string file = work + "/big.bin";
  std::filesystem::resize_file((std::ofstream(file), file), 500'000'000);
  auto r =
      runTool("/usr/bin/curl", {"-sv", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect: 100-continue",
                                "-T", file, "-X", "POST", s.url("/Marti/sync/upload?name=big.bin")});
  EXPECT_EQ(r.out, "401");
  EXPECT_EQ(r.err.find("100 Continue"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Connection: close"), std::string::npos) << r.err;
  EXPECT_LT(r.took, 3s);
  // The spool folder, made with the first spooled body, holds nothing.
  size_t spooled = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.dir() + "/tmp", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    ++spooled;
  EXPECT_EQ(spooled, 0u);
  std::cout << fmt::format("unauthenticated 500 MB upload refused in {:.0f} ms\n",
                           std::chrono::duration<double, std::milli>(r.took).count());
  EXPECT_NE(s.log().find("http request refused before its body"), std::string::npos);
  fs::remove_all(work);
}

// An OsmAnd feed with a key, fed forms by curl: a POST without a query, one
// whose query has no key and one whose query ends in the key. The program
// answers each and keeps running.
TEST(HostileClients, OsmandFormsWithoutAQueryAreAnswered) {
  const int feed = testing::FreePort();
  Running s({.extra = fmt::format(R"(, "dataFeeds": [{{"uuid": "osm", "name": "phones", "protocol": "osmand",
                                      "port": {}, "password": "s3cret", "enabled": true}}])",
                                  feed)});
  ASSERT_TRUE(s.started()) << s.log();
  const std::string base = fmt::format("http://127.0.0.1:{}/", feed);
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        return runTool("/usr/bin/curl", {"-s", "-o", "/dev/null", base}).status == 0;
      },
      30s))
      << s.log();
  auto post = [&](const std::string& url, const std::string& form) {
    return runTool("/usr/bin/curl", {"-s", "-w", " %{http_code}", "-X", "POST", "-d", form, url}).out;
  };
  struct Case {
    std::string url, form, want;
  } cases[] = {
      {base, "id=dev2&lat=1&lon=2", "unknown key 401"},
      {base, "id=dev2&lat=1&lon=2&key=s3cret", "unknown key 401"},  // the key travels in the URL
      {base + "?name=phone", "id=dev2&lat=1&lon=2", "unknown key 401"},
      {base + "?key=s3cre", "id=dev2&lat=1&lon=2", "unknown key 401"},
      {base + "?name=phone&key=s3cret", "id=dev2&lat=1&lon=2", " 200"},
      {base + "?key=s3cret", "id=dev3&lat=1&lon=2", " 200"},
      {base + "?key=s3cret", "", "missing device id or position 400"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(post(c.url, c.form), c.want) << c.url << " " << c.form << "\n" << s.log();
  EXPECT_EQ(::kill(s.pid(), 0), 0) << s.log();
  EXPECT_EQ(s.log().find("panic"), std::string::npos) << s.log();
}

// A config.json without allowAnonymous gets the default, and every start
// says so in the log and in GET /api/status.
TEST(HostileClients, AnonymousAccessIsAnnounced) {
  Running s({.writeAnonymous = false, .streams = true});
  ASSERT_TRUE(s.started()) << s.log();
  const std::string want = fmt::format("anonymous clients are admitted on tcp {}", s.tcp);
  EXPECT_NE(s.log().find(want), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("set allowAnonymous to false to require a sign-in"), std::string::npos);
  auto status = runTool("/usr/bin/curl", {"-s", "-u", s.admin(), s.url("/api/status")});
  EXPECT_NE(status.out.find("\"warnings\":[\"" + want), std::string::npos) << status.out;

  Running closed({.anonymous = false, .streams = true});
  ASSERT_TRUE(closed.started()) << closed.log();
  EXPECT_EQ(closed.log().find("anonymous clients are admitted"), std::string::npos);
  auto quiet = runTool("/usr/bin/curl", {"-s", "-u", closed.admin(), closed.url("/api/status")});
  EXPECT_NE(quiet.out.find("\"warnings\":[]"), std::string::npos) << quiet.out;
}

}  // namespace
}  // namespace kelb::cmd
