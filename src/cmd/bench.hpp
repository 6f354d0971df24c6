// The load benchmark: simulated TAK clients that each send their own
// position at a fixed interval and time the copies of everybody else's that
// the server delivers. It speaks nothing but the TAK stream protocol (XML
// events, TAK protocol frames when a server sends them), so it measures any
// TAK server, over plain TCP or TLS with a client certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cmd/cmd.hpp"
#include "pki/handles.hpp"

namespace kelb::cmd {

using Nanos = std::chrono::nanoseconds;

// TLS client settings of one run: one context shared by every connection.
struct BenchTLS {
  std::shared_ptr<pki::SslContext> ctx;
  std::string serverName;  // checked against the server certificate; sent as SNI unless an IP
  bool verify = true;
};

struct BenchOptions {
  std::string host = "127.0.0.1";
  std::string port = "8087";
  std::string addr;  // host:port, the host bracketed when it holds ":"
  int clients = 100;
  Nanos every = std::chrono::seconds(1);
  Nanos duration = std::chrono::seconds(30);
  Nanos ramp{0};
  std::shared_ptr<BenchTLS> tls;  // none: plain TCP
  std::function<void(std::string_view)> out;
  Nanos tick = std::chrono::seconds(5);
  // Threads that run the clients; 0: one per 250 clients, at most one per core.
  int threads = 0;
  // For tests: no client sends before this long after the start of the run,
  // so that the server has admitted every client before a position counts
  // on it. The command leaves it at 0.
  Nanos settle{0};
};

struct BenchResult {
  int64_t clients = 0;
  int64_t connected = 0;
  int64_t failed = 0;
  int64_t dropped = 0;
  int64_t sent = 0;
  int64_t received = 0;
  double expected = 0;
  Nanos elapsed{0};
  Nanos p50{0}, p95{0}, p99{0}, max{0};
  Nanos connectMedian{0};
  std::string firstErr;
};

// What every client of a run shares. The hot counters (sent, received,
// expected) are kept per thread by the runner and added up here when read.
struct BenchStats {
  std::atomic<int64_t> connected{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> dropped{0};
  std::mutex mu;
  std::vector<int64_t> latencies;   // ns
  std::vector<int64_t> connectDur;  // ns
  std::atomic<bool> hasErr{false};
  std::string firstErr;  // written once, by the one that set hasErr

  void fail(const std::string& err);
  void recordErr(const std::string& err);
};

// An empty text gives def; a decimal number is seconds (fraction allowed,
// cut to whole nanoseconds); else a duration with units (500ms, 2m, 1h30m).
Result<Nanos> parseBenchDuration(std::string_view s, Nanos def);
// The compact unit form: 1h2m3s, 2m0s, 30s, 1.5s, 1.2ms, 15µs, 0s.
std::string formatDuration(Nanos d);
// Rounded to the nearest multiple of m (halves away from zero).
Nanos roundDuration(Nanos d, Nanos m);

// The position event as XML: type a-f-G-U-C, stale 120 s after the send
// time, contact, __group Cyan and the __bench element carrying the send time
// in Unix nanoseconds.
std::string benchEvent(std::string_view uid, std::string_view callsign, int64_t sendUnixNs, double lat,
                       double lon);

struct BenchLatency {
  Nanos latency{0};
  bool found = false;
};
// The delivery latency of one received message (XML text, or a TakMessage
// without its frame header when proto). Copies stamped before connectNs were
// sent before this client connected (replayed from a cache) and are not found.
BenchLatency benchLatency(bool proto, std::string_view msg, int64_t nowNs, int64_t connectNs);

// The same for an XML message whose marker is known to begin at marker.
BenchLatency benchLatencyAt(std::string_view xml, size_t marker, int64_t nowNs, int64_t connectNs);

// The nearest-rank percentile of sorted samples (0 when there are none),
// and its position among n > 0 samples.
int64_t nearestRank(const std::vector<int64_t>& sorted, double p);
size_t nearestIndex(size_t n, double p);

// An error text of the system or a library in the lower case of ours.
std::string lowerFirst(std::string s);

Result<std::shared_ptr<BenchTLS>> benchTLS(const Args& a);
// Reads and checks the options; the TLS settings in TLS mode.
Result<BenchOptions> benchOptions(const Args& a);
BenchResult runBench(const BenchOptions& o);
void printBench(const std::function<void(std::string_view)>& out, const BenchResult& r);
Status cmdBench(const Args& a);

}  // namespace kelb::cmd
