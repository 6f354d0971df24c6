// The FreeTAKServer-compatible API of a running server: the radius and zone
// queries over a cache of 100,000 events (called as the route table calls
// them), and postGeoObject with Basic credentials under wrk, the events
// read by a connected TCP client. On a second server: the data package
// table over 100,000 stored files, the recent events over 10,000 cached
// ones and the client list of 5,000 connected clients.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "../wrk.hpp"
#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/files/resources.hpp"
#include "server/http/routes.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

using namespace kelb::server;
namespace cot = kelb::cot;
namespace fs = std::filesystem;

namespace {

// Ports are claimed as the tests claim them: no other process is handed the same one.
int freePort() {
  return kelb::testing::FreePort();
}

// A server with its own folder, ports and the user alice. The constructor gives up quietly when
// the server cannot be made or started and leaves srv null, so each benchmark tests srv before
// call(), which uses the directory and the route table without a check.
struct FtsBench {
  std::string root;
  int tcp = 0, api = 0;
  std::unique_ptr<Server> srv;
  std::shared_ptr<RouteTable> table;

  FtsBench() {
    // Each fixture has a data folder of its own: two servers cannot share one.
    static int made = 0;
    root = fs::temp_directory_path() / fmt::format("kelb-fts-bench-{}-{}", ::getpid(), ++made);
    fs::create_directories(root);
    tcp = freePort();
    api = freePort();
    std::ofstream(fs::path(root) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": false, "mesh": {{"enabled": false}},
             "web": {{"accessLog": false}}, "limits": {{"cacheLimit": 200000}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                       "websocket": 0, "api": {}}}}})",
        tcp, api);
    auto s = Server::New(root);
    if (!s) return;
    srv = std::move(*s);
    // alice has to exist under this password: call() asks as her, and Reader and the wrk script
    // sign in with it.
    Directory& d = srv->Directory();
    (void)d.EnsureGroup("A", "", false);
    (void)d.AddUser("alice", "alice-pass-1", false, {"A"});
    if (!srv->Start()) {
      srv.reset();
      return;
    }
    table = srv->FTSRoutes();
  }
  ~FtsBench() {
    if (srv) srv->Stop();
    fs::remove_all(root);
  }

  // Objects spread over the earth, half of them in group A.
  void fill(int n = 100000) {
    // other stays without a group, and even-numbered objects are published with it.
    GroupMask a = srv->Directory().Mask({"A"}), other;
    for (int i = 0; i < n; ++i) {
      // Two objects in three are hostile (a-h), the rest friendly (a-f), which gives the attitude
      // filter something to drop.
      cot::Event ev =
          cot::New(fmt::format("obj-{}", i), i % 3 ? "a-h-G" : "a-f-G", "m-g", std::chrono::hours(1));
      // Latitude climbs from -80 to 79.9 in 1600 steps, then longitude moves on by 5.4 degrees.
      // Object 99999 lands in column 62, at longitude 164.8; the range holds up to 104000 objects,
      // and column 65 would pass 180.
      ev.Point.Lat = -80 + (i % 1600) * 0.1;
      ev.Point.Lon = -170 + (i / 1600) * 5.4;
      ev.Detail().AddNew("contact", "callsign", fmt::format("Object {}", i));
      srv->Hub().Publish(NewMessage(std::move(ev), nullptr, i % 2 ? a : other));
    }
  }

  // Calls the route's handler in this thread, so the figure holds the query and the building of
  // the reply but no HTTP parsing, sign-in or socket.
  void call(const std::string& target, benchmark::State& state) {
    auto id = srv->Directory().Identity("alice", "password");
    if (!id) {
      state.SkipWithError("no identity");
      return;
    }
    // Routes are looked up by path alone, while the request keeps the full target with its query.
    // Without a '?' find() gives npos and substr() keeps the whole string.
    std::string path = target.substr(0, target.find('?'));
    auto m = table->find("GET", path);
    if (!m.value) {
      state.SkipWithError("no route");
      return;
    }
    size_t rows = 0;
    for (auto _ : state) {
      Request r;
      r.method(boost::beast::http::verb::get);
      r.target(target);
      r.identity = *id;
      Response w;
      m.value->handler(r, w);
      rows = w.body().size();
      benchmark::DoNotOptimize(rows);
    }
    state.counters["reply_bytes"] = static_cast<double>(rows);
  }
};

// Filled once, behind a flag, because the framework may call a benchmark several times and both
// queries use the same cache. A second fill would publish the same UIDs again.
FtsBench& bench() {
  static FtsBench b;
  static bool filled = false;
  if (b.srv && !filled) {
    b.fill();
    filled = true;
  }
  return b;
}

void BM_GetGeoObjectOver100kCached(benchmark::State& state) {
  FtsBench& b = bench();
  if (!b.srv) return state.SkipWithError("the server did not start");
  b.call("/ManageGeoObject/getGeoObject?latitude=10&longitude=10&radius=500000&attitude=hostile", state);
}
BENCHMARK(BM_GetGeoObjectOver100kCached)->Unit(benchmark::kMillisecond);

void BM_GetGeoObjectByZoneOver100kCached(benchmark::State& state) {
  FtsBench& b = bench();
  if (!b.srv) return state.SkipWithError("the server did not start");
  // %20 is a space, so the zone reads 0 0, 20 0, 20 20, 0 20: the four corners of a square.
  b.call("/ManageGeoObject/getGeoObjectByZone?zone=0%200,20%200,20%2020,0%2020", state);
}
BENCHMARK(BM_GetGeoObjectByZoneOver100kCached)->Unit(benchmark::kMillisecond);

// A TCP client signed in as alice, counting the geo objects it reads.
struct Reader {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> events{0};
  std::thread t;
  // A failed connect returns before the thread is started, which is why the destructor tests
  // joinable().
  explicit Reader(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string auth = R"(<auth><cot username="alice" password="alice-pass-1"/></auth>)";
    (void)::send(fd, auth.data(), auth.size(), MSG_NOSIGNAL);
    t = std::thread([this] {
      std::string tail;
      char buf[1 << 16];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // poll() gives up after 100 ms, so stop is noticed even on a silent connection.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        tail.append(buf, static_cast<size_t>(n));
        // Counts by event type alone and cuts the text just past each match's first letter, so no
        // match is found twice.
        for (size_t at; (at = tail.find("a-u-G-U-C-I-d")) != std::string::npos;) {
          events.fetch_add(1);
          tail.erase(0, at + 1);
        }
        // Keeps the last 64 bytes, since the 13-character type may be split between two reads:
        // "a-u-G" at the end of one and "-U-C-I-d" at the start of the next still count as one
        // event.
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      }
    });
  }
  // The thread ends before the socket is closed, so it never polls a descriptor that is gone.
  ~Reader() {
    stop = true;
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
};

void BM_WrkPostGeoObjectBasic(benchmark::State& state) {
  FtsBench& b = bench();
  if (!b.srv) return state.SkipWithError("the server did not start");
  // Connected before the load starts, so that it is there when the events are sent out.
  Reader reader(b.tcp);
  const std::string script = b.root + "/post.lua";
  std::ofstream(script) << fmt::format(
      "wrk.method = \"POST\"\n"
      "wrk.body = '{{\"latitude\": 1, \"longitude\": 2, \"geoObject\": \"Sniper\"}}'\n"
      "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      "wrk.headers[\"Authorization\"] = \"Basic {}\"\n",
      "YWxpY2U6YWxpY2UtcGFzcy0x");  // alice:alice-pass-1
  kelb::bench::WrkReport out;
  for (auto _ : state)
    out = kelb::bench::runWrk(b.api, "/ManageGeoObject/postGeoObject", "", "-t2 -c16 -d3s -s " + script);
  // The last events may still be on their way.
  for (int i = 0; i < 20 && reader.events.load() < static_cast<int64_t>(out.requests); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::fprintf(stderr, "%s%s", out.perSecond == 0 ? "wrk gave no figure:\n" : "", out.text.c_str());
  state.counters["req_per_s"] = out.perSecond;
  state.counters["non_2xx"] = out.non2xx;
  state.counters["events_read"] = static_cast<double>(reader.events.load());
}
// One iteration, as wrk itself runs for 3 seconds and works out the rate; real time, as the load
// comes from another process.
BENCHMARK(BM_WrkPostGeoObjectBasic)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The tables: 10,000 cached events, 100,000 stored files (every third one a
// package of group A) and 5,000 connected clients (half of them in A).
FtsBench& tables() {
  static FtsBench b;
  static bool filled = false;
  if (b.srv && !filled) {
    b.fill(10000);
    Resources* res = b.srv->Res();
    for (int i = 0; res && i < 100000; ++i) {
      Resource r;
      r.UID = fmt::format("file-{}", i);
      // Pads to 64 hex digits, the length of a SHA-256, with a different value for each file.
      r.Hash = fmt::format("{:064x}", i);
      r.Name = fmt::format("package-{}.zip", i);
      r.Size = 1000 + i;
      r.Keywords = std::vector<std::string>{"missionpackage"};
      r.Tool = "public";
      r.Submitter = "alice";
      r.Submitted = cot::Now();
      r.Groups = std::vector<std::string>{i % 2 ? "A" : "B"};
      // Packages are files 0, 3, 6 and so on; the odd ones among them (3, 9, 15) are in A, the
      // others in B.
      r.Package = i % 3 == 0;
      (void)res->Put(r);
    }
    Directory& dir = b.srv->Directory();
    (void)dir.EnsureGroup("B", "", false);
    (void)dir.AddUser("bob", "bob-pass-1", false, {"B"});
    auto alice = dir.Identity("alice", "password");
    auto bob = dir.Identity("bob", "password");
    // Holds the clients for the rest of the run. Being made after b, it is destroyed before b
    // stops the server.
    static std::vector<ClientPtr> clients;
    for (int i = 0; alice && bob && i < 5000; ++i) {
      ClientPtr c =
          b.srv->Hub().NewClient("tls", fmt::format("192.0.2.1:{}", 1000 + i), i % 2 ? *alice : *bob);
      b.srv->Hub().Add(c);
      clients.push_back(c);
    }
    filled = true;
  }
  return b;
}

void BM_DataPackageTableOver100kFiles(benchmark::State& state) {
  FtsBench& b = tables();
  if (!b.srv) return state.SkipWithError("the server did not start");
  b.call("/DataPackageTable", state);
}
BENCHMARK(BM_DataPackageTableOver100kFiles)->Unit(benchmark::kMillisecond);

void BM_RecentCoTOver10kCached(benchmark::State& state) {
  FtsBench& b = tables();
  if (!b.srv) return state.SkipWithError("the server did not start");
  b.call("/RecentCoT", state);
}
BENCHMARK(BM_RecentCoTOver10kCached)->Unit(benchmark::kMillisecond);

void BM_ClientsOf5kConnected(benchmark::State& state) {
  FtsBench& b = tables();
  if (!b.srv) return state.SkipWithError("the server did not start");
  b.call("/Clients", state);
}
BENCHMARK(BM_ClientsOf5kConnected)->Unit(benchmark::kMillisecond);

}  // namespace
