// The plugin web proxy against the same plugin reached straight on
// loopback: a small GET (median and 95th percentile per request, each on a
// new connection, on a public path so that no password check is measured),
// 64 connections at once (requests per second), and a 1 GiB answer and a
// 1 GiB upload through the proxy with the server's resident memory growth
// (rss_growth_MiB).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../timing.hpp"
#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/plugins/admin_routes.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a real server inside the benchmark process, which starts this Python script as its plugin,
// and sends raw HTTP requests over loopback sockets. One shared ProxyBench holds the server and
// both ports; the direct and proxied variants differ only in port and path prefix. The script
// answers a path ending in /big with 1024 blocks of 1 MiB, any other GET with two bytes, and a
// POST once its body is read. Resident memory is read for this process, so it covers server and
// client but not the plugin.
constexpr std::string_view kPlugin = R"PY(
import os
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
host, port = os.environ["KELB_TAK_PLUGIN_HTTP"].rsplit(":", 1)
BLOCK = b"z" * (1 << 20)
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        if self.path.endswith("/big"):
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            for _ in range(1024):
                self.wfile.write(BLOCK)
            return
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            b = self.rfile.read(min(left, 1 << 20))
            if not b:
                break
            left -= len(b)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
ThreadingHTTPServer.request_queue_size = 256
ThreadingHTTPServer((host, int(port)), H).serve_forever()
)PY";

// Finds the VmRSS line and lets atoll skip the blanks and stop at the unit, so "VmRSS:    5120 kB"
// gives 5120. The result is 0 if the line cannot be found.
int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}

// One request on a new connection, read to the end; the bytes read.
int64_t oneRequest(int port, const std::string& request, int64_t uploadBytes = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Turns off Nagle's algorithm, so that small writes go out at once and no wait for an
  // acknowledgement enters the latency figures.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A refused connection gives -1 and a connection closed without an answer gives 0, so callers
  // take only a positive count as success.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  (void)!::write(fd, request.data(), request.size());
  // One constant block shared by all calls and threads, so an upload of any size needs just 1 MiB
  // in this process, whose memory is being measured.
  static const std::string block(1 << 20, 'u');
  // A write may take less than it was offered, so only the accepted bytes are subtracted. Starting
  // again at the front of the block is fine because all its bytes are equal.
  for (int64_t left = uploadBytes; left > 0;) {
    const ssize_t n = ::write(fd, block.data(), static_cast<size_t>(std::min<int64_t>(left, block.size())));
    if (n <= 0) break;
    left -= n;
  }
  std::vector<char> buf(1 << 16);
  int64_t got = 0;
  // The answer ends when the peer closes, not at its Content-Length, so requests must carry
  // "Connection: close" or this loop would wait on a connection kept open. The count includes the
  // response headers, and the reused buffer keeps a 1 GiB answer from piling up in memory.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  return got;
}

// Owns the scratch folder and the server. The constructor does not report a failure itself; it
// leaves srv or pluginPort unset, and each benchmark must ask ready() before using the ports.
struct ProxyBench {
  std::string dir;
  int port = 0, pluginPort = 0;
  std::unique_ptr<Server> srv;

  ProxyBench() {
    std::string tmpl = (fs::temp_directory_path() / "kelb-bench-proxy-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The port has to be known before the configuration is written, since the benchmarks connect
    // to this same number later.
    port = kelb::testing::FreePort();
    fs::create_directories(fs::path(dir) / "app");
    std::ofstream(fs::path(dir) / "app" / "plugin.json") << R"({"http": true, "public": true})";
    std::ofstream(fs::path(dir) / "app" / "bench.py") << kPlugin;
    // Doubled braces are fmt's escape for a single one in the JSON; the two plain pairs take the
    // HTTP port and the plugin's folder.
    std::ofstream(fs::path(dir) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0,
             "udp": 0, "http": {}, "https": 0, "enroll": 0, "websocket": 0, "api": 0}},
             "plugins": [{{"name": "bench", "command": "/usr/bin/python3", "args": ["bench.py"],
                          "dir": "{}", "enabled": true}}]}})",
        port, (fs::path(dir) / "app").string());
    auto s = Server::New(dir);
    // On failure srv stays null, which ready() reports and the destructor allows for.
    if (!s || !(*s)->Start()) return;
    srv = std::move(*s);
    // The plugin comes up some time after the server, so this tries up to 500 times with a pause
    // of 20 ms, which is about 10 seconds of waiting plus the requests themselves.
    for (int i = 0; i < 500 && pluginPort == 0; ++i) {
      auto m = srv->Plugins().manager();
      std::string addr = m ? m->httpAddr("bench") : std::string();
      if (!addr.empty() && oneRequest(std::atoi(addr.c_str() + addr.rfind(':') + 1), get("/x", "")) > 0)
        pluginPort = std::atoi(addr.c_str() + addr.rfind(':') + 1);
      if (pluginPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The server is stopped and destroyed before its folder is deleted, so that it is not left
  // running on files that have gone.
  ~ProxyBench() {
    if (srv) srv->Stop();
    srv.reset();
    fs::remove_all(dir);
  }
  bool ready() const { return srv && pluginPort > 0; }
  // The prefix goes before the path: "/plugins/bench" with "/public/small" asks for
  // /plugins/bench/public/small at the proxy, while an empty prefix addresses the plugin itself.
  static std::string get(const std::string& path, const std::string& prefix) {
    return fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", prefix, path);
  }
};

ProxyBench& bench() {
  // Built on first use and shared by all benchmarks of this file, so server and plugin start once
  // and stop when the process exits.
  static ProxyBench b;
  return b;
}

void smallGet(benchmark::State& state, bool proxied) {
  auto& b = bench();
  if (!b.ready()) return state.SkipWithError("the server or its plugin did not start");
  const int port = proxied ? b.port : b.pluginPort;
  const std::string req = ProxyBench::get("/public/small", proxied ? "/plugins/bench" : "");
  // Each request's time is kept because the library's own figure is an average, from which no
  // median or percentile can be taken. The time spans connecting, sending, and reading to the
  // close.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (oneRequest(port, req) <= 0) state.SkipWithError("no answer");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["median_ms"] = bench::percentile(ms, 0.5);
  state.counters["p95_ms"] = bench::percentile(ms, 0.95);
}
void BM_SmallGetDirect(benchmark::State& state) {
  smallGet(state, false);
}
void BM_SmallGetProxied(benchmark::State& state) {
  smallGet(state, true);
}
// The fixed count gives both variants 2000 samples for their percentiles. Real time is used
// because the work happens largely in other threads and in the plugin's process, which this
// thread's CPU time leaves out.
BENCHMARK(BM_SmallGetDirect)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_SmallGetProxied)->Iterations(2000)->UseRealTime();

void manyConnections(benchmark::State& state, bool proxied) {
  auto& b = bench();
  if (!b.ready()) return state.SkipWithError("the server or its plugin did not start");
  const int port = proxied ? b.port : b.pluginPort;
  const std::string req = ProxyBench::get("/public/small", proxied ? "/plugins/bench" : "");
  int64_t done = 0;
  for (auto _ : state) {
    // Atomic because 64 threads add to it. Each sends 40 requests one after another, so an
    // iteration makes 2560, and only the answered ones count. The threads hold references to these
    // locals, so they must be joined before the iteration ends.
    std::atomic<int64_t> count{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 64; ++i) {
      ts.emplace_back([&] {
        for (int k = 0; k < 40; ++k) {
          if (oneRequest(port, req) > 0) ++count;
        }
      });
    }
    for (auto& t : ts) t.join();
    done += count;
  }
  state.SetItemsProcessed(done);
}
void BM_64ConnectionsDirect(benchmark::State& state) {
  manyConnections(state, false);
}
void BM_64ConnectionsProxied(benchmark::State& state) {
  manyConnections(state, true);
}
BENCHMARK(BM_64ConnectionsDirect)->Iterations(2)->UseRealTime();
BENCHMARK(BM_64ConnectionsProxied)->Iterations(2)->UseRealTime();

void BM_GiBThroughTheProxy(benchmark::State& state) {
  auto& b = bench();
  if (!b.ready()) return state.SkipWithError("the server or its plugin did not start");
  (void)oneRequest(b.port, ProxyBench::get("/public/small", "/plugins/bench"));
  // Taken after the fixture is up and one request has passed through the proxy, so that start-up
  // and first-use memory are not counted as growth.
  const int64_t before = residentKiB();
  int64_t peak = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    // Samples every 20 ms while the transfers run. Only this thread touches peak until it is
    // joined, so peak needs no lock; stop must be set before the join, or the join would never
    // return.
    std::thread watch([&] {
      while (!stop) {
        peak = std::max(peak, residentKiB() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const int64_t down = oneRequest(b.port, ProxyBench::get("/public/big", "/plugins/bench"));
    const std::string up = fmt::format(
        "POST /plugins/bench/public/sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n",
        int64_t{1} << 30);
    const int64_t answer = oneRequest(b.port, up, int64_t{1} << 30);
    stop = true;
    watch.join();
    // The downloaded count includes headers, so a complete answer is always above 1 GiB and
    // anything below it was cut off. For the upload, an answer is the sign of success, as the
    // plugin replies after its read loop.
    if (down < (int64_t{1} << 30) || answer <= 0) state.SkipWithError("a transfer was cut short");
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(peak) / 1024.0;
  // Each iteration moves 2 GiB: one down and one up.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{2} << 30));
}
BENCHMARK(BM_GiBThroughTheProxy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
