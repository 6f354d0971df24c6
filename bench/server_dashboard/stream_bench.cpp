// Hub publishing with 0, 10 and 50 browsers on the live event stream, all the
// way to their sockets: the real stream route behind the HTTP frame on one
// network loop, browsers as plain TCP sockets on 127.0.0.1 read by a thread
// of their own. Each iteration publishes a burst and waits until every
// browser has read every frame of it, so nothing is dropped and the work per
// message is whole. Counted: the publishing thread's CPU (what routing
// pays) and the network loop's CPU (the clients' and the streams'
// delivery); the browsers' reads are not the server's cost and are left out.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/http/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/loop_seam_of.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

IdentityPtr member(int group, bool admin) {
  auto id = std::make_shared<Identity>();
  id->Name = "user" + std::to_string(group);
  id->Admin = admin;
  GroupMask g;
  g.Set(static_cast<unsigned>(group));
  id->In = g;
  id->Out = g;
  return id;
}

// Sees every group without being an administrator, so that the stream's
// checks for non-administrators run too.
IdentityPtr everyGroup() {
  auto id = std::make_shared<Identity>();
  id->Name = "watcher";
  for (unsigned g = 0; g < 10; ++g) id->Out.Set(g);
  id->In = id->Out;
  return id;
}

cot::Event report(int i) {
  cot::Event ev = cot::New("uid-" + std::to_string(i), "a-f-G-U-C", "m-g", std::chrono::hours(1));
  ev.Point.Lat = 50 + (i % 1000) * 1e-4;
  ev.Point.Lon = 8 + (i % 997) * 1e-4;
  ev.Detail().AddNew("contact", "callsign", "CS" + std::to_string(i), "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("takv", "device", "Pixel", "platform", "ATAK-CIV", "os", "34", "version", "5.1");
  ev.Detail().AddNew("track", "speed", "1.5", "course", "90");
  return ev;
}

double cpuOf(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One browser: a socket past the upgrade, and a frame parser that counts
// the text frames it reads.
struct Browser {
  int fd = -1;
  std::string pending;
  std::uint64_t frames = 0;

  // Counts whole frames in pending and keeps the rest.
  void parse() {
    std::size_t at = 0;
    for (;;) {
      if (pending.size() - at < 2) break;
      const auto b0 = static_cast<unsigned char>(pending[at]);
      std::uint64_t len = static_cast<unsigned char>(pending[at + 1]) & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        if (pending.size() - at < 4) break;
        len = (std::uint64_t(static_cast<unsigned char>(pending[at + 2])) << 8) |
              static_cast<unsigned char>(pending[at + 3]);
        head = 4;
      } else if (len == 127) {
        if (pending.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(pending[at + 2 + i]);
        head = 10;
      }
      if (pending.size() - at < head + len) break;
      if ((b0 & 0x0f) == 1) ++frames;
      at += head + len;
    }
    pending.erase(0, at);
  }
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects and upgrades; false when the server did not answer 101.
bool open(Browser& b, int port, int who, bool full) {
  b.fd = connectTo(port);
  if (b.fd < 0) return false;
  const std::string req = std::string("GET /api/stream?format=") + (full ? "full" : "json") +
                          "&who=" + std::to_string(who) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(b.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{b.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(b.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.rfind("HTTP/1.1 101", 0) != 0) return false;
  b.pending = got.substr(got.find("\r\n\r\n") + 4);
  b.parse();
  return true;
}

// args: streams, full (0: views without xml, 1: with).
void BM_PublishToBrowsers(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool full = state.range(1) != 0;
  constexpr int kBurst = 256;

  Hub hub(HubOptions{.queueLength = 1 << 16, .maxClients = 1000});
  Runtime rt(1, 1);
  hub.SetLoops(LoopSeamOf(rt));
  // 200 clients in 10 groups, so that a publish also delivers; their queues
  // are emptied between bursts. As in the server they live on the network
  // loop, so that a publish is handed to that loop with or without streams,
  // and what the streams add is what they cost.
  std::vector<ClientPtr> clients;
  for (int i = 0; i < 200; ++i) {
    ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), member(i % 10, false));
    c->Loop = 0;
    hub.Add(c);
    clients.push_back(c);
  }

  DashboardDeps d;
  d.hub = &hub;
  d.rt = &rt;
  auto dash = std::make_shared<Dashboard>(std::move(d));
  HttpFrameDeps fd;
  fd.io = &rt.io();
  fd.blocking = &rt.blocking();
  fd.config = [] {
    static auto c = std::make_shared<const Config>();
    return c;
  };
  HttpFrame frame(std::move(fd));
  auto table = std::make_shared<RouteTable>();
  const IdentityPtr admin = member(0, true), watcher = everyGroup();
  table->add(Access::Public, "GET /api/stream", [&](Request& r, Response& w) {
    // Every other browser is an administrator.
    r.identity = r.query("who").value_or("0").back() % 2 == 0 ? admin : watcher;
    dash->apiStream(r, w);
  });
  frame.setRoutes(table);
  ListenerSpec spec;
  spec.name = "bench";
  spec.host = "127.0.0.1";
  auto port = frame.listen(spec);
  if (!port) {
    state.SkipWithError("cannot listen");
    return;
  }
  rt.Run();
  std::promise<clockid_t> loopClock;
  net::post(rt.Loop(0), [&] {
    clockid_t c{};
    pthread_getcpuclockid(pthread_self(), &c);
    loopClock.set_value(c);
  });
  const clockid_t loopCPU = loopClock.get_future().get();

  std::vector<Browser> browsers(static_cast<std::size_t>(streams));
  for (int i = 0; i < streams; ++i) {
    if (!open(browsers[static_cast<std::size_t>(i)], *port, i, full)) {
      state.SkipWithError("upgrade failed");
      rt.stop().Fire();
      frame.Stop();
      rt.Join();
      return;
    }
  }
  // Subscribed before the 101 went out: every stream is in place by now.
  std::atomic<std::uint64_t> read{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    pthread_setname_np(pthread_self(), "browsers");
    std::vector<pollfd> fds;
    for (auto& b : browsers) fds.push_back(pollfd{b.fd, POLLIN, 0});
    std::vector<char> buf(1 << 16);
    while (!stop.load(std::memory_order_relaxed)) {
      if (fds.empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        Browser& b = browsers[i];
        b.pending.append(buf.data(), static_cast<std::size_t>(n));
        const std::uint64_t before = b.frames;
        b.parse();
        read.fetch_add(b.frames - before, std::memory_order_relaxed);
      }
    }
  });

  std::vector<ClientPtr> senders(clients.begin(), clients.begin() + 10);
  std::vector<MessagePtr> sink;
  std::int64_t n = 0;
  double pub = 0, loop = 0;
  const clockid_t self = [] {
    clockid_t c{};
    pthread_getcpuclockid(pthread_self(), &c);
    return c;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<MessagePtr> burst;
    for (int k = 0; k < kBurst; ++k, ++n)
      burst.push_back(
          NewMessage(report(static_cast<int>(n % 5000)), senders[n % 10], senders[n % 10]->InMask()));
    const std::uint64_t want = read.load() + static_cast<std::uint64_t>(kBurst) * streams;
    state.ResumeTiming();
    const double l0 = cpuOf(loopCPU);
    const double t0 = cpuOf(self);
    for (const MessagePtr& m : burst) hub.Publish(m);
    pub += cpuOf(self) - t0;
    // Whatever the burst handed to the loop is done once this runs there.
    std::promise<void> handled;
    rt.Post(0, [&handled] { handled.set_value(); });
    handled.get_future().wait();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read.load() < want) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("frames did not arrive");
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    loop += cpuOf(loopCPU) - l0;
    state.PauseTiming();
    for (auto& c : clients) {
      sink.clear();
      while (c->Out().Drain(sink, 4096) > 0) sink.clear();
    }
    state.ResumeTiming();
  }
  stop = true;
  reader.join();
  for (auto& b : browsers) ::close(b.fd);
  rt.stop().Fire();
  frame.Stop();
  rt.Join();
  state.SetItemsProcessed(n);
  state.counters["publish/s per core"] = pub > 0 ? static_cast<double>(n) / pub : 0;
  state.counters["loop us/msg"] = n ? loop * 1e6 / static_cast<double>(n) : 0;
  state.counters["msg/s per core, publisher+loop"] =
      pub + loop > 0 ? static_cast<double>(n) / (pub + loop) : 0;
}
BENCHMARK(BM_PublishToBrowsers)
    ->ArgsProduct({{0, 10, 50}, {0, 1}})
    ->ArgNames({"streams", "full"})
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
}  // namespace kelb::server
