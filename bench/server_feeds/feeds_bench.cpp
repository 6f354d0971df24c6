// Data feeds: the hub hook for one message of a known feed (catalogue lookup
// and record, sync on, 20000 cached UIDs, 50 configured feeds and 1000
// federated records); the read route GET /Marti/api/datafeeds over that
// catalogue; and events per second from one TCP connection into the hub,
// through a TCP data feed and through the built-in TCP stream port reading
// the same bytes; the receiver formats on one core: BaseStation lines and
// AIS sentences to events, and one dump1090 poll of 2000 aircraft decoded
// and handed to ingest.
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
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/feeds/aircraft.hpp"
#include "server/feeds/ais.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/routes.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Builds synthetic input before each timed loop and pushes it through the feed code, from a single
// decoder call up to a server on a socket. The hook and list benchmarks share the Catalogue
// fixture, the TCP and poll benchmarks the Running one; both are function-local statics, built on
// first use and torn down at exit. What one benchmark leaves in a fixture is still there for the
// next, so hub events are counted as differences.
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
  // The order matters: cfg and fed are filled before refresh(), which may ask for both through the
  // two callbacks. Those capture this, so a Catalogue must stay where it was built; moving it
  // would leave them pointing at the old object.
  Catalogue() {
    Config c;
    for (int i = 0; i < 50; ++i) {
      DataFeedConfig f;
      // Two digits make the ids run from feed-00 to feed-49. BM_FeedHook stamps its messages with
      // the last of them, so a smaller count here would leave it with an unknown feed.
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
  // Declared last and so destroyed first: its callbacks read cfg and fed, which must outlive it.
  std::unique_ptr<DataFeeds> feeds;
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

// Each message is parsed and rendered ahead of the loop, and one untimed pass shows the hook every
// UID once. The timed passes then repeat UIDs it has met, which measures the steady state rather
// than the first sight of each.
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

// Finds the route once and then calls its handler directly, so neither route matching nor a socket
// is in the figure.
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
  // Both ports are picked first because config.json has to name them. The stream is a temporary,
  // closed at the end of its statement, so Server::New finds the file complete. A failure to make
  // or start the server leaves srv null, which the benchmarks test.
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
    // Events runs on across rounds and benchmarks, so a round counts from the value it finds here.
    const uint64_t before = hub.Events.load();
    auto start = Clock::now();
    std::size_t off = 0;
    while (off < bytes.size()) {
      // send() may take just part of the buffer, so off moves on by what was accepted.
      // MSG_NOSIGNAL makes a closed connection an error that ends the loop, not a signal that
      // would end the process.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Ten seconds from the end of sending: if events go missing, the round ends with the count
    // reached instead of waiting forever.
    auto limit = Clock::now() + std::chrono::seconds(10);
    while (hub.Events.load() - before < kRound && Clock::now() < limit) std::this_thread::yield();
    // Leaves out the connect and the 50 ms pause, which the framework's own time includes. With
    // 20000 events in 0.1 s the counter would show 200000.
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    events += hub.Events.load() - before;
    ::close(fd);
  }
  state.counters["events/s"] = benchmark::Counter(seconds > 0 ? events / seconds : 0);
  state.SetLabel(state.range(0) == 0 ? "data feed" : "TCP stream port");
}
BENCHMARK(BM_TCPToHub)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A busy receiver's mix: 500 aircraft, every line a position.
void BM_SbsLine(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i)
    lines.push_back(
        fmt::format("MSG,3,1,1,{:06X},1,2026/01/01,00:00:00.000,2026/01/01,00:00:00.000,FL{},{},{},{},"
                    "{:.5f},{:.5f},,{},0,0,0,0",
                    0x400000 + i, i, 30000 + i, 420, 90, 50 + i * 0.001, 8 + i * 0.001, 1000 + i));
  SbsState s;
  // A made-up clock from here on: it is read once and then moved by hand, so tracks fall due
  // without any real waiting. Passes 0, 500, 1000 and so on each add 2 seconds.
  auto now = SbsState::Clock::now();
  std::size_t i = 0, events = 0;
  for (auto _ : state) {
    // Each aircraft is due again: its track was handed out 2 seconds ago.
    if (i % lines.size() == 0) now += std::chrono::seconds(2);
    if (auto a = s.line(lines[i % lines.size()], now)) {
      if (auto ev = adsbEvent(kAircraftStale, *a)) {
        benchmark::DoNotOptimize(ev);
        ++events;
      }
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_SbsLine)->Unit(benchmark::kNanosecond);

// Appends the NMEA checksum: the XOR of the characters after the leading '!', as two hex digits.
// For "!AB" that is 41 xor 42 = 03, giving "!AB*03".
std::string nmea(std::string_view body) {
  unsigned sum = 0;
  for (std::size_t i = 1; i < body.size(); ++i) sum ^= static_cast<unsigned char>(body[i]);
  return fmt::format("{}*{:02X}", body, sum);
}

// Class A position reports of 500 vessels.
void BM_AisLine(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    std::vector<int> bits;
    // Appends the low n bits of v, highest first, as AIS orders them: put(1, 6) adds 000001.
    auto put = [&](uint64_t v, int n) {
      for (int k = n - 1; k >= 0; --k) bits.push_back(static_cast<int>((v >> k) & 1));
    };
    // The widths follow AIS message type 1 and add up to 168 bits, which makes 28 characters
    // without padding. A field of the wrong width would shift all that follow it.
    put(1, 6);
    put(0, 2);
    put(244000000 + i, 30);
    put(0, 12);
    put(123, 10);
    put(0, 1);
    // Positions count in 1/10000 minute, so one degree is 600000: this starts at 4 degrees east
    // and moves 0.01 minute a vessel. The mask would keep a western, negative value within its 28
    // bits.
    put(static_cast<uint64_t>((4 * 600000 + i * 100)) & 0xFFFFFFF, 28);
    put(static_cast<uint64_t>(52 * 600000 + i * 100), 27);
    put(2705, 12);
    put(271, 9);
    put(0, 31);
    while (bits.size() % 6) bits.push_back(0);
    std::string payload;
    for (std::size_t k = 0; k < bits.size(); k += 6) {
      int v = 0;
      for (int j = 0; j < 6; ++j) v = v << 1 | bits[k + j];
      // The six-bit alphabet has a gap: 0 to 39 become '0' to 'W', while 40 to 63 start at
      // character code 96 and end at 'w'. The type field 000001 thus makes the first character
      // '1'.
      payload += static_cast<char>(v < 40 ? v + 48 : v + 56);
    }
    lines.push_back(nmea(fmt::format("!AIVDM,1,1,,A,{},0", payload)));
  }
  AisDecoder d;
  std::size_t i = 0, events = 0;
  for (auto _ : state) {
    if (auto rec = d.Line(lines[i++ % lines.size()])) {
      if (auto ev = aisEvent(*rec, kVesselStale)) {
        benchmark::DoNotOptimize(ev);
        ++events;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_AisLine)->Unit(benchmark::kNanosecond);

// One poll's aircraft list (2000 aircraft, about 1 MiB), decoded, turned
// into events and published through the feed's ingest.
void BM_Dump1090Poll(benchmark::State& state) {
  Running& run = running();
  if (!run.srv) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::string body = R"({"now": 1767225600.1, "messages": 123456, "aircraft": [)";
  for (int i = 0; i < 2000; ++i) {
    body += fmt::format(
        R"({}{{"hex":"{:06x}","type":"adsb_icao","flight":"TEST{:<4}","r":"D-A{:03}","t":"A320","alt_baro":{},)"
        R"("alt_geom":{},"gs":{}.5,"ias":250,"tas":300,"mach":0.5,"track":{}.25,"baro_rate":-64,"squawk":"{:04}",)"
        R"("emergency":"none","category":"A3","nav_qnh":1013.2,"nav_altitude_mcp":30016,"lat":{:.6f},"lon":{:.6f},)"
        R"("nic":8,"rc":186,"seen_pos":0.4,"version":2,"nic_baro":1,"nac_p":9,"nac_v":1,"sil":3,"sil_type":"perhour",)"
        R"("gva":2,"sda":2,"mlat":[],"tisb":[],"messages":1234,"seen":0.1,"rssi":-20.5,"dbFlags":0}})",
        i == 0 ? "" : ",", 0x400000 + i, i, i % 1000, 30000 + i, 30500 + i, 400 + i % 50, i % 360, 1000 + i,
        50 + i * 0.001, 8 + i * 0.001);
  }
  body += "]}";
  DataFeedConfig f;
  f.uuid = "bench-dump1090";
  f.name = "bench dump1090";
  f.protocol = "dump1090";
  ClientPtr client = run.srv->Feeds().feedClient("http://127.0.0.1/", f);
  std::size_t events = 0;
  for (auto _ : state) {
    Dump1090File file;
    if (!kelb::json::Decode(body, file)) {
      state.SkipWithError("the list does not decode");
      return;
    }
    for (cot::Event& ev : dump1090Events(file)) {
      client->touch();
      // Moves the event away, which is why every pass decodes body again instead of keeping one
      // list.
      run.srv->Feeds().ingestFeed(client, std::move(ev), f.url, f);
      ++events;
    }
  }
  // The server outlives this function, and the framework may call it several times to settle on an
  // iteration count; without this, clients of earlier calls could stay in the hub.
  run.srv->Hub().Remove(client);
  // Average per poll: 2000 when each aircraft in the list yields one event.
  state.counters["aircraft"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Dump1090Poll)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
