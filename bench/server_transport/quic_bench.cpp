// Events per second into the hub over one QUIC connection (the quic-go test
// client writing small events as fast as flow control lets it, timed from
// its first event), and over one TLS connection for comparison (timed from
// the connection); both signed in by client certificate on a server in a
// fresh data directory on 127.0.0.1; and the server's memory for 1000 idle
// QUIC connections.
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>

#include "cmd/proc.hpp"
#include "pki/cert.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "quic/quic.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/quic_stream.hpp"
#include "server/transport/stream_service.hpp"
#include "server/transport/tak_client.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs a complete server in this process and measures it over real sockets, using the receive
// counters of the hub's clients to tell how far it has got. Bench starts the server, adds a QUIC
// listener to it by hand and issues client certificates from its PKI. QUIC traffic comes from an
// external program that reads certificate, key and events from files; TLS traffic comes from a
// client in this process. The clock stops when the hub has counted the events, not when they were
// sent. Events go out in batches of 100, so kEvents must stay a multiple of 100.
constexpr int kEvents = 100000;

// The uid repeats after 100, so a batch built from 0 to 99 holds 100 different uids and each
// repeat of it updates the same ones.
std::string event(int i) {
  return fmt::format(R"(<event version="2.0" uid="B-{}" type="a-f-G" how="m-g" time="2026-01-01T00:00:00Z" )"
                     R"(start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="1" lon="2" )"
                     R"(hae="0" ce="9" le="9"/><detail/></event>)",
                     i % 100);
}

// Members are initialised in the order declared and before the constructor's body, so the
// directory and the TLS port are ready when the config is written.
struct Bench {
  std::string root = testing::TempDir("kelb-quic-bench");
  int tls = testing::FreePort();
  std::unique_ptr<Server> srv;
  std::shared_ptr<quic::Listener> l;
  uint16_t port = 0;

  Bench() {
    std::ofstream(fs::path(root) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {},
             "udp": 0, "http": 0, "https": 0, "enroll": 0, "websocket": 0, "api": 0}},
             "limits": {{"maxPerIP": 5000}}}})",
        tls);
    srv = std::move(*Server::New(root));
    (void)srv->Directory().AddUser("alice", "alice-password-1", false, {"A"});
    (void)srv->Start();
    Runtime& rt = *srv->Streams().deps().rt;
    // The socket belongs to one of the server's own loops, so the QUIC listener runs on the
    // server's runtime and needs it to exist.
    net::ip::udp::socket sock(rt.Loop(0));
    sock.open(net::ip::udp::v4());
    // Port 0 lets the system choose a free port, which is read back from the listener below.
    sock.bind({net::ip::make_address("127.0.0.1"), 0});
    l = *quic::Listen(std::move(sock), *QuicTLSConfig(srv->Streams(), true), 30s);
    port = l->Port();
    AcceptQuic(srv->Streams(), l, "quic");
  }
  // The listener's socket is tied to a loop of the server's runtime, so the listener is released
  // before the server is destroyed, and the directory is removed last.
  ~Bench() {
    l->Close();
    srv->Stop();
    l.reset();
    srv.reset();
    fs::remove_all(root);
  }
  // Issues a new certificate and key for cn and unpacks them with the password from the server's
  // config, the one the PKCS#12 data was made with.
  pki::PKCS12 cred(const std::string& cn) {
    auto p12 = srv->PKI()->NewClientP12(cn, 30);
    return *pki::DecodePKCS12(p12->p12, srv->Config()->certificates.password);
  }
  // Until the hub counted n events from clients of kind.
  bool waitRx(const std::string& kind, uint64_t n, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      uint64_t got = 0;
      // Adds up only the clients the hub lists at this moment, so a sender has to stay connected
      // until its events are counted. That is why the external client is started with -hold.
      for (const ClientPtr& c : srv->Hub().Clients())
        if (c->Kind == kind) got += c->rx.load();
      if (got >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

void BM_QuicEventsIntoHub(benchmark::State& state) {
  Bench b;
  auto k = b.cred("alice");
  std::string crt = (fs::path(b.root) / "a.crt").string(), key = (fs::path(b.root) / "a.key").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // client process starts. The same goes for the other files written this way.
  std::ofstream(crt) << k.Cert.PEM();
  std::ofstream(key) << *pki::KeyPEM(k.Key);
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += event(i);
  std::string file = (fs::path(b.root) / "ev.xml").string();
  std::ofstream(file) << batch;
  for (auto _ : state) {
    testing::Proc p(KELB_TAKQUIC, {"-addr", fmt::format("127.0.0.1:{}", b.port), "-cert", crt, "-key", key,
                                   "-send", file, "-repeat", std::to_string(kEvents / 100), "-hold", "60s"});
    // Timed from the ping the client sends first: its start and handshake
    // are not the transport's throughput.
    b.waitRx("quic", 1, 30s);
    auto start = std::chrono::steady_clock::now();
    // One more than kEvents, because the client's first ping is counted too.
    bool ok = b.waitRx("quic", kEvents + 1, 60s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With manual time this value is what gets reported, so starting the client process is left
    // out.
    state.SetIterationTime(secs);
    // On a timeout secs is only the length of the wait, so 0 is reported in place of a rate.
    state.counters["events_per_s"] = ok ? kEvents / secs : 0;
  }
}

void BM_TlsEventsIntoHub(benchmark::State& state) {
  Bench b;
  auto k = b.cred("alice");
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += event(i);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Created inside the timed part, so the connection and its handshake count towards the time.
    // No ping is added to the target here, unlike for QUIC.
    testing::TakClient c;
    c.Connect(b.tls, true, &k.Cert, &k.Key);
    for (int i = 0; i < kEvents / 100; ++i) c.Send(batch);
    bool ok = b.waitRx("tls", kEvents, 60s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["events_per_s"] = ok ? kEvents / secs : 0;
  }
}

// Reads the present resident size, which, unlike a peak, can fall again once memory is given back.
// Returns 0 if the line is not found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The server's memory for 1000 idle QUIC connections (signed in, each with
// its stream and a hub client), per connection.
void BM_QuicIdleConnectionMemory(benchmark::State& state) {
  Bench b;
  auto k = b.cred("alice");
  std::string crt = (fs::path(b.root) / "a.crt").string(), key = (fs::path(b.root) / "a.key").string();
  std::ofstream(crt) << k.Cert.PEM();
  std::ofstream(key) << *pki::KeyPEM(k.Key);
  constexpr int kConns = 1000;
  for (auto _ : state) {
    // Read after the server is up, so the difference leaves out the server's fixed cost. The
    // client is a separate process, so only the server's side of each connection is counted.
    const long before = rssKiB();
    testing::Proc p(KELB_TAKQUIC, {"-addr", fmt::format("127.0.0.1:{}", b.port), "-cert", crt, "-key", key,
                                   "-conns", std::to_string(kConns), "-hold", "60s"});
    p.WaitFor("connected", 45s);
    // Each connection is expected to add at least one received event, so a total of 1000 is taken
    // as all of them being signed in.
    bool ok = b.waitRx("quic", kConns, 10s);
    if (!ok) {
      int64_t n = 0;
      uint64_t rx = 0;
      // Gathers numbers that show where the connections stopped: QUIC clients in the hub, events
      // from clients of every kind, then the listener's and the stream service's own counters.
      for (const ClientPtr& c : b.srv->Hub().Clients()) {
        n += c->Kind == "quic";
        rx += c->rx.load();
      }
      auto msg = fmt::format("not all connected: {} clients, rx {}, established {}, admitted {}, refused {}",
                             n, rx, b.l->stats().established.load(), b.srv->Streams().stats().admitted.load(),
                             b.srv->Streams().stats().refused.load());
      state.SkipWithError(msg.c_str());
    }
    std::this_thread::sleep_for(2s);  // what the handshakes left settles
    // The client is still in scope here, so its connections are open while the memory is read.
    const long after = rssKiB();
    // For example, a growth of 50,000 KiB over 1000 connections is reported as 50.
    state.counters["KiB_per_conn"] = ok ? double(after - before) / kConns : 0;
    state.counters["connected"] = ok ? kConns : 0;
  }
}

// Benchmarks run in the order they are registered, so memory is measured first. Run later, it
// could reuse heap memory left over from the event benchmarks, and the growth would look too
// small.
BENCHMARK(BM_QuicIdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
// One iteration only: waitRx compares with absolute counts, so events of a client still listed
// from an earlier iteration would count towards the next.
BENCHMARK(BM_QuicEventsIntoHub)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsEventsIntoHub)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
