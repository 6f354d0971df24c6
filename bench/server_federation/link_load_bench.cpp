// One version 1 link read at full speed (BM_FederationLinkRead): a federate
// holding a certificate of the server's CA writes framed position reports
// as fast as TLS takes them; the figure is how many a second the link's
// reader reads, decodes and publishes (the federate client's receive count).
//
// Two servers in one process joined by one federation link: a TAK client of
// alpha reports, a TAK client of bravo receives the copies that cross the
// link. Paced runs time each report from the sender's write to the read that
// brought its copy to the receiver; the unpaced run measures how many
// reports a second one link carries. Plain TCP on loopback, XML on both
// client streams. The link is of version 1 (framed events on one TLS
// connection) or version 2 (the gRPC event streams).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_node.hpp"

#include "cot/event.hpp"
#include "cot/time.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/frame/log_buffer.hpp"
#include "takproto/fed.hpp"
#include "takproto/fed_event.hpp"

namespace {

using namespace kelb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::caPath;
using bench::dial;
using bench::freePort;
using bench::makeNode;
using bench::Node;
using bench::update;

bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One position report. A federation link drops a report it has carried
// already (same UID, event time and origin), so the reports of a run come
// from many senders, each stamping its own time as a device would.
std::string report(const std::string& uid, int64_t seq, int64_t sentNs) {
  const std::string t = cot::FormatTime(cot::Now());
  return fmt::format(
      R"(<event version="2.0" uid="{0}" type="a-f-G-U-C" how="m-g" time="{3}" start="{3}" )"
      R"(stale="2099-01-01T00:00:00.000Z"><point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="{0}" endpoint="*:-1:stcp"/><remarks>FLM{1},{2};</remarks></detail></event>)"
      "\n",
      uid, seq, sentNs, t);
}

// The sender of report seq: one of 4,096 devices in turn.
std::string senderUID(int64_t seq) {
  return fmt::format("BENCH-TX-{}", seq % 4096);
}

// alpha dials bravo's federation port of that version; each trusts the
// other's CA.
struct Pair {
  std::unique_ptr<Node> alpha, bravo;
  std::string err;
};

Pair link(int version) {
  Pair p;
  const int fedPort = freePort();
  // Both are configured before either starts, so that the first dial is
  // admitted.
  p.bravo = makeNode("bravo");
  p.alpha = makeNode("alpha");
  if (!p.alpha || !p.bravo) {
    p.err = "a server could not be made";
    return p;
  }
  const bool ok = update(*p.bravo,
                         [&](server::Config& c) {
                           c.federation.enabled = true;
                           (version == 2 ? c.ports.federationV2 : c.ports.federation) = fedPort;
                           c.federation.trustedCAs = {caPath(*p.alpha)};
                         }) &&
                  update(*p.alpha, [&](server::Config& c) {
                    c.federation.trustedCAs = {caPath(*p.bravo)};
                    server::PeerConfig peer;
                    peer.name = "to-bravo";
                    peer.url = fmt::format("{}://127.0.0.1:{}", version == 2 ? "fed2" : "fed", fedPort);
                    peer.enabled = true;
                    c.peers = {peer};
                  });
  if (!ok) {
    p.err = "the federation settings were refused";
    return p;
  }
  if (!p.bravo->srv->Start() || !p.alpha->srv->Start()) {
    p.err = "a server did not start";
    return p;
  }
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    if (auto m = p.alpha->srv->Peers()) {
      for (auto& r : m->Status()) {
        if (r.state == "connected") return p;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  p.err = "the federation link did not connect";
  return p;
}

// Reads bravo's client stream and times every marked report.
class Receiver {
 public:
  explicit Receiver(int fd) : fd_(fd) {
    th_ = std::thread([this] { loop(); });
  }
  ~Receiver() { stop(); }
  int64_t count() const { return count_.load(); }
  int64_t lastSeq() const { return last_.load(); }
  void stop() {
    if (!th_.joinable()) return;
    stop_ = true;
    th_.join();
  }
  // Latencies in ns of reports with a sequence number from first on; the
  // reading ends.
  std::vector<int64_t> take(int64_t first) {
    stop();
    std::vector<int64_t> out;
    for (auto& [seq, ns] : samples_) {
      if (seq >= first) out.push_back(ns);
    }
    return out;
  }

 private:
  void loop() {
    std::string buf;
    char chunk[1 << 16];
    pollfd pf{fd_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&pf, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      const int64_t at = nowNs();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (;;) {
        auto end = buf.find("</event>", from);
        if (end == std::string::npos) break;
        auto m = buf.find("FLM", from);
        if (m != std::string::npos && m < end) {
          const char* s = buf.data() + m + 3;
          char* e = nullptr;
          const int64_t seq = std::strtoll(s, &e, 10);
          const int64_t sent = std::strtoll(e + 1, nullptr, 10);
          samples_.emplace_back(seq, at - sent);
          count_.fetch_add(1, std::memory_order_relaxed);
          last_.store(seq, std::memory_order_relaxed);
        }
        from = end + 8;
      }
      buf.erase(0, from);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> count_{0}, last_{-1};
  std::vector<std::pair<int64_t, int64_t>> samples_;
  std::thread th_;
};

int64_t percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// state.range(0): reports per second (0: as fast as the sender can write);
// state.range(1): seconds of load; state.range(2): the link's version.
void BM_FederationLinkLoad(benchmark::State& st) {
  const int64_t rate = st.range(0);
  const auto seconds = std::chrono::seconds(st.range(1));
  const int version = static_cast<int>(st.range(2));
  for (auto _ : st) {
    Pair p = link(version);
    if (!p.err.empty()) {
      st.SkipWithError(p.err.c_str());
      return;
    }
    int in = dial(p.bravo->tcp), out = dial(p.alpha->tcp);
    if (in < 0 || out < 0) {
      st.SkipWithError("a client could not connect");
      return;
    }
    // The receiver is known to bravo before anything is sent to it.
    writeAll(in, report("BENCH-RX", -1, nowNs()));
    Receiver rx(in);
    // Warm-up: until a report crosses the link.
    int64_t seq = 0;
    auto next = [&] {
      std::string r = report(senderUID(seq), seq, nowNs());
      ++seq;
      return r;
    };
    const auto warm = Clock::now() + 20s;
    while (rx.count() == 0 && Clock::now() < warm) {
      writeAll(out, next());
      std::this_thread::sleep_for(50ms);
    }
    if (rx.count() == 0) {
      st.SkipWithError("no report crossed the link");
      return;
    }
    std::this_thread::sleep_for(200ms);
    const int64_t first = seq;
    const auto start = Clock::now(), stop = start + seconds;
    if (rate > 0) {
      // Paced: one report every 1/rate seconds on a fixed schedule.
      const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
      auto due = start;
      while (due < stop) {
        std::this_thread::sleep_until(due);
        writeAll(out, next());
        due += step;
      }
    } else {
      // Unpaced: batches of 64 reports, each stamped as it is built.
      std::string batch;
      while (Clock::now() < stop) {
        batch.clear();
        for (int i = 0; i < 64; ++i) batch += next();
        if (!writeAll(out, batch)) break;
      }
    }
    const auto sentFor = Clock::now() - start;
    const int64_t sent = seq - first;
    // Drain: until the last report arrived or nothing came for 2 s.
    auto quiet = Clock::now();
    int64_t seen = rx.count();
    while (rx.lastSeq() < seq - 1 && Clock::now() - quiet < 2s) {
      std::this_thread::sleep_for(20ms);
      if (rx.count() != seen) {
        seen = rx.count();
        quiet = Clock::now();
      }
    }
    const auto took = Clock::now() - start;
    auto lat = rx.take(first);
    const double secs = std::chrono::duration<double>(took).count();
    st.SetIterationTime(secs);
    st.counters["sent_per_s"] = static_cast<double>(sent) / std::chrono::duration<double>(sentFor).count();
    st.counters["delivered_per_s"] = static_cast<double>(lat.size()) / secs;
    st.counters["delivered_pct"] =
        sent ? 100.0 * static_cast<double>(lat.size()) / static_cast<double>(sent) : 0;
    st.counters["p50_ms"] = static_cast<double>(percentile(lat, 0.50)) / 1e6;
    st.counters["p99_ms"] = static_cast<double>(percentile(lat, 0.99)) / 1e6;
    st.counters["max_ms"] =
        lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1e6;
    if (std::getenv("FEDLOAD_LOGS")) {
      for (auto* n : {p.alpha.get(), p.bravo.get()})
        for (const auto& l : n->srv->Logs().Tail()) fmt::print(stderr, "{}\n", l);
    }
    ::close(out);
    ::close(in);
  }
}
// state.range(0): reports written on the link.
void BM_FederationLinkRead(benchmark::State& st) {
  const int64_t n = st.range(0);
  for (auto _ : st) {
    auto node = makeNode("bravo");
    const int fedPort = freePort();
    if (!node ||
        !update(*node,
                [&](server::Config& c) {
                  c.federation.enabled = true;
                  c.ports.federation = fedPort;
                  c.limits.queueLength = 1 << 20;
                }) ||
        !node->srv->Start()) {
      st.SkipWithError("the server did not start");
      return;
    }
    auto p12 = node->srv->PKI()->NewClientP12("bench-fed", 30);
    auto id = p12 ? pki::DecodePKCS12(p12->p12, node->srv->Config()->certificates.password)
                  : Result<pki::PKCS12>(Fail("no certificate"));
    if (!id) {
      st.SkipWithError("no federate certificate");
      return;
    }
    // Every report of its own device and time, as the loop guard wants.
    std::string wire;
    const int64_t base = cot::Now().UnixMillis();
    for (int64_t i = 0; i < n; ++i) {
      const std::string t = cot::FormatTime(cot::Time::FromUnixMillis(base + i));
      auto ev = cot::Parse(fmt::format(
          R"(<event version="2.0" uid="BENCH-{}" type="a-f-G-U-C" how="m-g" time="{}" start="{}" )"
          R"(stale="2099-01-01T00:00:00.000Z"><point lat="50.1" lon="8.25" hae="1" ce="9" le="9"/>)"
          R"(<detail><contact callsign="b{}"/></detail></event>)",
          i % 4096, t, t, i % 4096));
      if (!ev) {
        st.SkipWithError("a report did not parse");
        return;
      }
      takproto::FedEvent fe;
      fe.Event = std::make_shared<cot::Event>(std::move(*ev));
      fe.Groups = {"__ANON__"};
      fe.CurrentHops = 1;
      fe.MaxHops = 4;
      fe.Provenance = {{"bench-node", "bench"}};
      wire += takproto::FedFrame(takproto::MarshalFed(fe));
    }
    int fd = dial(fedPort);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate(ctx, id->Cert.native());
    SSL_CTX_use_PrivateKey(ctx, id->Key.native());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (fd < 0 || SSL_connect(ssl) != 1) {
      st.SkipWithError("the federate could not connect");
      return;
    }
    server::ClientPtr fed;
    const auto joined = Clock::now() + 20s;
    while (!fed && Clock::now() < joined) {
      for (const auto& c : node->srv->Federation().clients()) fed = c.c;
      std::this_thread::sleep_for(5ms);
    }
    if (!fed) {
      st.SkipWithError("the federate was not admitted");
      return;
    }
    const auto start = Clock::now();
    std::thread writer([&] {
      std::string_view b = wire;
      while (!b.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(b.size(), 1 << 16));
        const int w = SSL_write(ssl, b.data(), chunk);
        if (w <= 0) return;
        b.remove_prefix(static_cast<std::size_t>(w));
      }
    });
    const auto limit = start + 120s;
    while (fed->rx.load() < static_cast<std::uint64_t>(n) && Clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    st.SetIterationTime(secs);
    st.counters["read_per_s"] = static_cast<double>(fed->rx.load()) / secs;
    st.counters["read_pct"] = 100.0 * static_cast<double>(fed->rx.load()) / static_cast<double>(n);
    st.counters["MiB_per_s"] = static_cast<double>(wire.size()) / (1 << 20) / secs;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
}
BENCHMARK(BM_FederationLinkRead)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_FederationLinkLoad)
    ->Args({5000, 5, 1})
    ->Args({20000, 5, 1})
    ->Args({50000, 5, 1})
    ->Args({0, 5, 1})
    ->Args({50000, 5, 2})
    ->Args({0, 5, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
