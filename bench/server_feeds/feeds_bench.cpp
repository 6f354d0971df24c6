// Data feeds: the hub hook for one message of a known feed (catalogue lookup
// and record, sync on, 20000 cached UIDs, 50 configured feeds and 1000
// federated records); the read route GET /Marti/api/datafeeds over that
// catalogue; and events per second from one TCP connection into the hub,
// through a TCP data feed and through the built-in TCP stream port reading
// the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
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

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cmd/proc.hpp"
#include "cot/event.hpp"
#include "server/config.hpp"
#include "server/core/server.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/routes.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string report(int i) {
  return fmt::format(
      R"(<event version="2.0" uid="FEED-{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="UNIT-{}"/><track speed="1.5" course="90"/></detail></event>)",
      i, i);
}

// A catalogue of 50 configured feeds and 1000 federated records.
struct Catalogue {
  Catalogue() {
    Config c;
    for (int i = 0; i < 50; ++i) {
      DataFeedConfig f;
      f.uuid = fmt::format("feed-{:02}", i);
      f.name = f.uuid;
      f.protocol = "tcp";
      f.port = 20000 + i;
      f.sync = true;
      f.enabled = true;
      c.dataFeeds.push_back(f);
    }
    cfg = std::make_shared<const Config>(std::move(c));
    for (int i = 0; i < 1000; ++i) {
      DataFeedView v;
      v.uuid = fmt::format("fed-{:04}", i);
      v.name = v.uuid;
      v.type = "Federation";
      v.federated = true;
      v.tags = {"federated"};
      fed.push_back(v);
    }
    DataFeedDeps d;
    d.config = [this] { return cfg; };
    d.federated = [this] { return fed; };
    feeds = std::make_unique<DataFeeds>(std::move(d));
    feeds->refresh();
  }
  std::shared_ptr<const Config> cfg;
  std::vector<DataFeedView> fed;
  std::unique_ptr<DataFeeds> feeds;
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

void BM_FeedHook(benchmark::State& state) {
  Catalogue& c = catalogue();
  constexpr int kUIDs = 20000;
  std::vector<MessagePtr> msgs;
  msgs.reserve(kUIDs);
  for (int i = 0; i < kUIDs; ++i) {
    MessagePtr m = NewMessage(*cot::Parse(report(i)), nullptr, GroupMask{});
    m->Feed = "feed-49";
    (void)m->XML();  // the hub's writers make it for the recipients anyway
    msgs.push_back(m);
  }
  for (const MessagePtr& m : msgs) c.feeds->onFeedMessage(m);
  std::size_t i = 0;
  for (auto _ : state) {
    c.feeds->onFeedMessage(msgs[i]);
    if (++i == msgs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedHook)->Unit(benchmark::kNanosecond);

void BM_DataFeedList(benchmark::State& state) {
  Catalogue& c = catalogue();
  std::string dir = (fs::temp_directory_path() / fmt::format("kelb-feeds-bench-{}", ::getpid())).string();
  fs::create_directories(dir);
  auto d = Directory::OpenDirectory(dir + "/db");
  if (!d) {
    state.SkipWithError("cannot open a directory");
    return;
  }
  RouteTable t;
  DataFeedRoutes(t.adders(), DataFeedRouteDeps{.feeds = c.feeds.get(),
                                               .dir = d->get(),
                                               .config = [&c] { return c.cfg; },
                                               .unknown = [](Response&, const Request&) {}});
  auto match = t.find("GET", "/Marti/api/datafeeds");
  if (!match.value) {
    state.SkipWithError("no route");
    return;
  }
  auto id = std::make_shared<Identity>();
  id->Name = "reader";
  std::size_t bytes = 0;
  for (auto _ : state) {
    Request r;
    r.identity = id;
    Response w;
    match.value->handler(r, w);
    bytes = w.body().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (*d)->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_DataFeedList)->Unit(benchmark::kMillisecond);

// A whole server on loopback with the TCP stream port and one TCP data feed.
struct Running {
  Running() {
    root = (fs::temp_directory_path() / fmt::format("kelb-feeds-load-{}", ::getpid())).string();
    fs::create_directories(root);
    tcp = kelb::testing::FreePort();
    feed = kelb::testing::FreePort();
    std::ofstream(fs::path(root) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "bind": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}, "logLevel": "error",
             "dataFeeds": [{{"uuid": "bench", "name": "bench", "protocol": "tcp", "port": {}, "sync": true,
                            "enabled": true}}]}})",
        tcp, feed);
    auto s = Server::New(root);
    if (!s) return;
    srv = std::move(*s);
    if (!srv->Start()) srv.reset();
  }
  ~Running() {
    if (srv) srv->Stop();
    srv.reset();
    fs::remove_all(root);
  }
  std::string root;
  int tcp = 0, feed = 0;
  std::unique_ptr<Server> srv;
};

Running& running() {
  static Running r;
  return r;
}

// Events per second from one connection into the hub: port 0 is the data
// feed, 1 the built-in TCP stream port.
void BM_TCPToHub(benchmark::State& state) {
  Running& run = running();
  if (!run.srv) {
    state.SkipWithError("the server did not start");
    return;
  }
  const int port = state.range(0) == 0 ? run.feed : run.tcp;
  constexpr int kRound = 20000;
  std::string bytes;
  for (int i = 0; i < kRound; ++i) bytes += report(i % 500);
  Hub& hub = run.srv->Hub();
  double seconds = 0;
  uint64_t events = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("cannot connect");
      ::close(fd);
      return;
    }
    // Admitted before the clock starts: the stream port answers with its offer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t before = hub.Events.load();
    auto start = Clock::now();
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    auto limit = Clock::now() + std::chrono::seconds(10);
    while (hub.Events.load() - before < kRound && Clock::now() < limit) std::this_thread::yield();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    events += hub.Events.load() - before;
    ::close(fd);
  }
  state.counters["events/s"] = benchmark::Counter(seconds > 0 ? events / seconds : 0);
  state.SetLabel(state.range(0) == 0 ? "data feed" : "TCP stream port");
}
BENCHMARK(BM_TCPToHub)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
