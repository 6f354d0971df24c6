// The clients of a load test. Each worker thread runs an io_context of its
// own with its share of the clients as coroutines, so nothing a client does
// takes a lock or shares a cache line with another thread: the counters that
// move with every copy are kept per worker and added up only when read.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/bench.hpp"
#include "cmd/bench_stream.hpp"

namespace kelb::cmd {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using boost::system::error_code;

// Each client keeps at most this many latency samples, about 1.6 MB of int64_t. Copies beyond the
// cap still count as received but no longer shape the percentiles.
constexpr size_t kLatencyCap = 200000;
constexpr int64_t kMaxMessage = 1 << 20;
constexpr auto kConnectLimit = 10s;
constexpr auto kWriteLimit = 10s;
constexpr auto kSweep = 100ms;

// Wall clock on purpose: the send stamp inside an event is Unix time, and latency is the
// difference between two such readings. Deadlines and intervals use the steady Clock instead, so
// the two must not be mixed. The cast before multiplying keeps the product in 64 bits.
int64_t unixNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Network error texts in the words a user of any TAK tool knows.
std::string ioText(const error_code& ec, bool timedOut) {
  // This test comes first because a timeout is carried out by closing the socket, so ec then holds
  // only the abort that the close caused.
  if (timedOut) return "i/o timeout";
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return "EOF";
  return lowerFirst(ec.message());
}

// Only the worker's own thread adds; other threads read.
inline void bump(std::atomic<int64_t>& v, int64_t by = 1) {
  v.store(v.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// The alignment also pads the three counters to 64 bytes, so two workers' shards never fall on one
// cache line.
struct alignas(64) Shard {
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> expected{0};
};

struct Run;
struct BenchClient;

// One thread runs io, which is why the clients on it need no locks among themselves. Workers are
// held by unique_ptr, so the references and pointers to them stay valid while the vector grows.
struct Worker {
  net::io_context io{1};
  // Touched only on this worker's thread.
  std::vector<std::shared_ptr<BenchClient>> clients;
  Shard shard;
  std::thread thread;
};

// One simulated connection, shared by up to two coroutines: clientTask, which connects and sends,
// and readerTask, which receives. Both run on the same worker thread, so the plain flags below
// need no atomics.
struct BenchClient {
  BenchClient(Run& r, Worker& wk, int num);

  Run& run;
  Worker& w;
  int n;
  tcp::socket sock;
  // Layered over sock by reference, so sock has to be declared before it and outlive it. Empty on
  // plain TCP.
  std::optional<net::ssl::stream<tcp::socket&>> tls;
  // Wakes the client for its next send, and early for the stop signal or the
  // end of its reader.
  net::steady_timer wake;
  // Read by the sweeper; max() means that nothing is being timed.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  bool closed = false;
  bool readerDone = false;
  bool ended = false;
  int pending = 1;  // the client task, and the reader once it runs
  int64_t connectNs = 0;
  std::vector<int64_t> lat;
  std::string uid, callsign;
  std::mt19937_64 rng;

  // Uniform in [0, 1): the shift keeps the top 53 bits, as many as a double holds exactly, and the
  // factor is 2^-53. A shifted value of 2^52 gives 0.5.
  double u() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
  // May be called repeatedly. Closing makes the pending reads and writes complete with an error,
  // which is how the coroutines get unblocked. The closed flag also tells the reader that the end
  // came from this side and is no error to report.
  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    sock.close(ec);
  }
  void finish();
};

// State of one run, living on the stack of runBench. It keeps a reference to the options, and the
// workers refer back to it, so it must outlast their threads.
struct Run {
  explicit Run(const BenchOptions& opts) : o(opts) {}

  const BenchOptions& o;
  BenchStats stats;
  std::vector<std::unique_ptr<Worker>> workers;
  tcp::resolver::results_type endpoints;
  std::string resolveErr;
  std::optional<net::ssl::context> ssl;
  bool sni = false;
  std::atomic<bool> stopGiven{false};
  Clock::time_point start;

  std::mutex wgMu;
  std::condition_variable wgCv;
  // Clients not yet finished, guarded by wgMu; runBench waits for it to reach zero.
  int live = 0;

  void done() {
    std::lock_guard lk(wgMu);
    if (--live == 0) wgCv.notify_all();
  }
  // Takes a pointer to member so that one loop serves all three counters. While workers run, the
  // sum is a near snapshot; after they are joined it is exact.
  int64_t sum(std::atomic<int64_t> Shard::*f) const {
    int64_t s = 0;
    for (const auto& w : workers) s += (w->shard.*f).load(std::memory_order_relaxed);
    return s;
  }
};

BenchClient::BenchClient(Run& r, Worker& wk, int num)
    : run(r),
      w(wk),
      n(num),
      sock(wk.io),
      wake(wk.io),
      uid(fmt::format("kelb-tak-bench-{:05d}", num)),
      callsign(fmt::format("BENCH-{}", num)),
      rng(std::random_device{}() ^ (static_cast<uint64_t>(num) << 32) ^ static_cast<uint64_t>(unixNow())) {}

// Called once at the end of each coroutine. Only the last call closes the socket and reports to
// the run, so every client lowers live exactly once, whether or not its reader ever started.
void BenchClient::finish() {
  if (--pending > 0) return;
  close();
  ended = true;
  run.done();
}

// Receives until an error or the end of the stream. Each round drains the complete messages, asks
// for free space, reads into it and commits the byte count; the order matters, because space must
// be fetched anew for each read.
net::awaitable<void> readerTask(std::shared_ptr<BenchClient> c) {
  Run& r = c->run;
  Shard& shard = c->w.shard;
  BenchStream in(kMaxMessage);
  int64_t now = unixNow();
  auto take = [&](const BenchPiece& p) {
    BenchLatency l;
    // With a known marker position the search for it can be skipped. Protocol frames and unknown
    // positions take the full route, and a message without a marker leaves l.found false and is
    // not counted.
    if (p.proto || p.marker == BenchPiece::kUnknown) {
      l = benchLatency(p.proto, p.data, now, c->connectNs);
    } else if (p.marker != BenchPiece::kNone) {
      l = benchLatencyAt(p.data, p.marker, now, c->connectNs);
    }
    if (l.found) {
      bump(shard.received);
      if (c->lat.size() < kLatencyCap) c->lat.push_back(l.latency.count());
    }
  };
  std::string why;
  for (;;) {
    if (auto st = in.drain(take); !st) {
      why = st.error().message();
      break;
    }
    auto space = in.space();
    if (!space) {
      why = space.error().message();
      break;
    }
    error_code ec;
    size_t got = 0;
    if (c->tls) {
      std::tie(ec, got) = co_await c->tls->async_read_some(net::buffer(space->data(), space->size()),
                                                           net::as_tuple(net::use_awaitable));
    } else {
      std::tie(ec, got) = co_await c->sock.async_read_some(net::buffer(space->data(), space->size()),
                                                           net::as_tuple(net::use_awaitable));
    }
    in.commit(got);
    // Every message of one read arrived at the same moment.
    now = unixNow();
    // Commit and a last drain come before leaving, so messages already buffered are still counted.
    if (ec) {
      (void)in.drain(take);
      why = ioText(ec, false);
      break;
    }
  }
  // A connection the server ended under the running test: its cause is the
  // only word the report can give about the drop.
  if (!c->closed && !r.stopGiven.load()) r.stats.recordErr(fmt::format("read tcp {}: {}", r.o.addr, why));
}

// Completion handler of the reader, so it runs even if the coroutine threw. Samples are merged
// once per client, which keeps the shared mutex out of the receive path. readerDone is set before
// the timer is cancelled, so that the woken client finds it.
void readerEnd(const std::shared_ptr<BenchClient>& c) {
  {
    std::lock_guard lk(c->run.stats.mu);
    auto& all = c->run.stats.latencies;
    all.insert(all.end(), c->lat.begin(), c->lat.end());
  }
  std::vector<int64_t>().swap(c->lat);
  c->readerDone = true;
  c->wake.cancel();
  c->finish();
}

// Waits until the reader has ended (its end cancels the wake timer).
net::awaitable<void> awaitReader(BenchClient& c) {
  // No wake-up can slip in between the check and the wait, since readerEnd runs on this same
  // thread. The loop covers a wake-up with another cause, such as the stop signal.
  while (!c.readerDone) {
    c.wake.expires_at(Clock::time_point::max());
    co_await c.wake.async_wait(net::as_tuple(net::use_awaitable));
  }
}

// Life of one client: connect, optional handshake, start the reader, send at the interval until
// stopped or dropped. Every exit just returns; the completion handler given at spawn calls finish.
net::awaitable<void> clientTask(std::shared_ptr<BenchClient> c) {
  Run& r = c->run;
  BenchStats& st = r.stats;
  const auto attempt = Clock::now();
  // One limit covers both the TCP connect and the TLS handshake; it is not renewed in between.
  c->deadline = attempt + kConnectLimit;
  // The name was looked up once for the whole run, so a failed lookup makes every client count as
  // failed.
  if (!r.resolveErr.empty()) {
    st.fail(r.resolveErr);
    co_return;
  }
  auto [cec, ep] = co_await net::async_connect(c->sock, r.endpoints, net::as_tuple(net::use_awaitable));
  if (cec) {
    st.fail(
        fmt::format("dial tcp {}: {}{}", r.o.addr, c->timedOut ? "" : "connect: ", ioText(cec, c->timedOut)));
    co_return;
  }
  error_code ignored;
  // Without this, small writes could be held back until earlier data is acknowledged, and that
  // delay would show up as server latency. A failure to set it is tolerated.
  c->sock.set_option(tcp::no_delay(true), ignored);
  if (r.ssl) {
    c->tls.emplace(c->sock, *r.ssl);
    SSL* ssl = c->tls->native_handle();
    if (r.sni) SSL_set_tlsext_host_name(ssl, r.o.tls->serverName.c_str());
    auto [hec] =
        co_await c->tls->async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
    if (hec) {
      std::string why = ioText(hec, c->timedOut);
      // The handshake error alone does not say what was wrong with the certificate, so the
      // verification result is appended. After a timeout it is left out.
      if (const long v = SSL_get_verify_result(ssl); !c->timedOut && v != X509_V_OK)
        why += fmt::format(": {}", X509_verify_cert_error_string(v));
      st.fail(fmt::format("tls handshake with {}: {}", r.o.addr, why));
      co_return;
    }
  }
  // Connected: stop the sweeper from closing a healthy idle connection.
  c->deadline = Clock::time_point::max();
  {
    std::lock_guard lk(st.mu);
    st.connectDur.push_back(std::chrono::duration_cast<Nanos>(Clock::now() - attempt).count());
  }
  st.connected.fetch_add(1);
  // Has to be set before the reader starts, which uses it to leave out copies sent before this
  // client was there.
  c->connectNs = unixNow();
  // Starting point in a box of 0.4 by 0.4 degrees; each send then moves it by at most 0.00025
  // degrees per axis.
  double lat = 38.8 + 0.4 * c->u();
  double lon = -77.2 + 0.4 * c->u();

  // Counted before the reader is spawned, so that finish cannot see zero while one of the two
  // still runs.
  ++c->pending;
  net::co_spawn(c->w.io, readerTask(c), [c](std::exception_ptr) { readerEnd(c); });

  Shard& shard = c->w.shard;
  const Nanos every = r.o.every;
  // A random phase within one interval spreads the first sends. With every at 1 s and u() at 0.25,
  // the first position goes out 250 ms after the later of now and start plus settle.
  c->wake.expires_at(std::max(Clock::now(), r.start + r.o.settle) +
                     Nanos(static_cast<int64_t>(c->u() * static_cast<double>(every.count()))));
  for (;;) {
    // Both flags are checked before waiting because a cancel only reaches a wait already under
    // way. One that arrived during a write would otherwise be lost and the client would sleep a
    // full interval.
    if (!c->readerDone && !r.stopGiven.load()) co_await c->wake.async_wait(net::as_tuple(net::use_awaitable));
    if (c->readerDone) {
      // A connection that ends after the stop signal is not a drop. This and the write failure
      // below are the only places that count one, and both lead to a return, so a client is
      // counted at most once.
      if (!r.stopGiven.load()) st.dropped.fetch_add(1);
      co_return;
    }
    if (r.stopGiven.load()) break;
    // Woken early with no flag set: wait out the rest of the interval.
    if (c->wake.expiry() > Clock::now()) continue;

    lat += (c->u() - 0.5) * 0.0005;
    lon += (c->u() - 0.5) * 0.0005;
    const std::string msg = benchEvent(c->uid, c->callsign, unixNow(), lat, lon);
    // A server that stops reading eventually blocks the write; the sweeper then closes the socket
    // and the write returns with an error. msg lives in the coroutine frame, so the buffer stays
    // valid across the await.
    c->deadline = Clock::now() + kWriteLimit;
    error_code wec;
    if (c->tls) {
      std::tie(wec, std::ignore) =
          co_await net::async_write(*c->tls, net::buffer(msg), net::as_tuple(net::use_awaitable));
    } else {
      std::tie(wec, std::ignore) =
          co_await net::async_write(c->sock, net::buffer(msg), net::as_tuple(net::use_awaitable));
    }
    c->deadline = Clock::time_point::max();
    if (wec) {
      st.dropped.fetch_add(1);
      st.recordErr(fmt::format("write tcp {}: {}", r.o.addr, ioText(wec, c->timedOut)));
      // Ends the reader too. Left open, it could keep pending above zero and runBench waiting.
      c->close();
      co_await awaitReader(*c);
      co_return;
    }
    bump(shard.sent);
    // Copies the server should deliver for this position, one to each other live client: with 100
    // connected and 3 dropped, 96. It is taken at send time, so the figure follows the ramp and
    // the drops.
    const int64_t others = st.connected.load() - st.dropped.load() - 1;
    if (others > 0) bump(shard.expected, others);
    // Counted from the end of the write, so a slow write pushes later sends back instead of
    // causing a burst.
    c->wake.expires_after(every);
  }

  // Stopping: copies still on their way get half a second to arrive.
  c->wake.expires_after(500ms);
  if (!c->readerDone) co_await c->wake.async_wait(net::as_tuple(net::use_awaitable));
  // Makes the reader's pending read fail, which lets it hand over its samples before this task
  // returns.
  c->close();
  co_await awaitReader(*c);
}

// Closes what has been waiting past its deadline: a connection (with its
// handshake) after 10 s, a write after 10 s.
net::awaitable<void> sweeper(Worker& w) {
  net::steady_timer t(w.io);
  for (;;) {
    t.expires_after(kSweep);
    auto [ec] = co_await t.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    const auto now = Clock::now();
    for (const auto& c : w.clients) {
      if (!c->ended && !c->closed && c->deadline <= now) {
        // Set before the close so that the woken task reports a timeout. With a pass every 100 ms,
        // a 10 s limit takes effect slightly after 10 s.
        c->timedOut = true;
        c->close();
      }
    }
  }
}

// Selection in place of a full sort: the same nearest-rank samples in linear
// time, which matters with many millions of copies.
int64_t select(std::vector<int64_t>& v, size_t from, double p) {
  // v must not be empty. Everything before from has to be no larger than what follows, as an
  // earlier call with a lower p leaves it; the min keeps the range valid if i falls before from.
  const size_t i = nearestIndex(v.size(), p);
  std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(std::min(from, i)),
                   v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Goes upward so that each step searches only the tail left by the one before: if p50 lands at
// index 49 of 100, p95 is sought from 49 on. The maximum then lies at or after the p99 index.
// Reorders v, and leaves the results at zero when there are no samples.
void percentiles(std::vector<int64_t>& v, BenchResult& res) {
  if (v.empty()) return;
  res.p50 = Nanos(select(v, 0, 0.5));
  res.p95 = Nanos(select(v, nearestIndex(v.size(), 0.5), 0.95));
  res.p99 = Nanos(select(v, nearestIndex(v.size(), 0.95), 0.99));
  res.max = Nanos(
      *std::max_element(v.begin() + static_cast<std::ptrdiff_t>(nearestIndex(v.size(), 0.99)), v.end()));
}

}  // namespace

// Sets up the workers, releases the clients over the ramp, sleeps out the duration, then stops in
// order: clients, progress thread, worker threads. Only then are the totals gathered.
BenchResult runBench(const BenchOptions& o) {
  Run r(o);
  BenchStats& st = r.stats;
  const int clients = std::max(1, o.clients);

  {
    net::io_context rio;
    tcp::resolver res(rio);
    error_code ec;
    // Resolved once up front, so the lookup is not part of any client's connect time.
    r.endpoints = res.resolve(o.host, o.port, ec);
    if (ec || r.endpoints.empty())
      r.resolveErr = fmt::format("dial tcp {}: lookup {}: {}", o.addr, o.host,
                                 ec ? lowerFirst(ec.message()) : "no such host");
  }
  if (o.tls && o.tls->ctx && *o.tls->ctx) {
    SSL_CTX* raw = o.tls->ctx->native();
    SSL_CTX_up_ref(raw);  // Asio's context frees the reference it is given
    r.ssl.emplace(raw);
    error_code ec;
    // Parsing fails for a host name, and that failure is what turns SNI on.
    net::ip::make_address(o.tls->serverName, ec);
    r.sni = static_cast<bool>(ec);  // names only, never addresses
  }

  // About one thread per 250 clients: a thread that has more to do waits
  // less and wakes less often, which leaves more of the machine to a server
  // on the same host.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // 100 clients give 0, raised to 1 thread; 1000 give 4, or the core count if lower. An explicit
  // thread count is not bound by the cores, only by the number of clients below, so no worker is
  // left without one.
  unsigned threads = o.threads > 0 ? static_cast<unsigned>(o.threads)
                                   : std::clamp<unsigned>(static_cast<unsigned>(clients) / 250, 1, cores);
  threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(clients));
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    guards.push_back(net::make_work_guard(w->io));
    net::co_spawn(w->io, sweeper(*w), net::detached);
    r.workers.push_back(std::move(w));
  }
  // Set to the full number before any client exists, so early failures during the ramp cannot
  // bring it to zero too soon.
  r.live = clients;
  for (auto& w : r.workers) {
    Worker* wp = w.get();
    wp->thread = std::thread([wp] {
      for (;;) {
        try {
          wp->io.run();
          return;
        } catch (...) {
          // A fault inside one handler ends only what that handler ran.
        }
      }
    });
  }

  const auto start = Clock::now();
  r.start = start;

  // Progress, every tick.
  std::mutex pmu;
  std::condition_variable pcv;
  bool pstop = false;
  // Rates are differences between two readings divided by the time that really passed, so a late
  // wake-up does not distort them: 500 more sent in 5 s shows as 100 sent/s.
  std::thread progress([&] {
    auto prevT = Clock::now();
    int64_t prevSent = 0, prevRecv = 0;
    auto next = prevT + o.tick;
    std::unique_lock lk(pmu);
    for (;;) {
      if (pcv.wait_until(lk, next, [&] { return pstop; })) return;
      const auto now = Clock::now();
      const int64_t sent = r.sum(&Shard::sent), recv = r.sum(&Shard::received);
      const double dt = std::chrono::duration<double>(now - prevT).count();
      const int64_t dropped = st.dropped.load();
      if (o.out)
        o.out(fmt::format("  {:5.0f}s  {} connected  {} failed  {:.0f} sent/s  {:.0f} delivered/s\n",
                          std::chrono::duration<double>(now - start).count(), st.connected.load() - dropped,
                          st.failed.load() + dropped, static_cast<double>(sent - prevSent) / dt,
                          static_cast<double>(recv - prevRecv) / dt));
      prevT = now;
      prevSent = sent;
      prevRecv = recv;
      // Advances from the planned time, not from now, so delays do not add up.
      next += o.tick;
    }
  });

  // 100 clients over a 10 s ramp start 100 ms apart. The sleep below aims at absolute times, so
  // the spacing does not drift.
  const Nanos step = clients >= 2 ? o.ramp / clients : Nanos(0);
  for (int i = 1; i <= clients; ++i) {
    Worker* w = r.workers[static_cast<size_t>(i - 1) % r.workers.size()].get();
    // Clients are built on their worker's own thread, since only that thread may touch the clients
    // list and the sockets. They are dealt out in turn: with 4 workers, clients 1, 5 and 9 share
    // the first.
    net::post(w->io, [&r, w, i] {
      auto c = std::make_shared<BenchClient>(r, *w, i);
      w->clients.push_back(c);
      net::co_spawn(w->io, clientTask(c), [c](std::exception_ptr e) {
        if (e) c->run.stats.recordErr("bench: client task failed");
        c->finish();
      });
    });
    if (step.count() > 0) std::this_thread::sleep_until(start + step * i);
  }
  // The duration counts from the start and so includes the ramp.
  std::this_thread::sleep_until(start + o.duration);

  // The flag must be set before the timers are cancelled, or a woken client would go back to
  // waiting. The cancel is posted because timers belong to their worker's thread. A client still
  // connecting sees the flag before its first wait.
  r.stopGiven.store(true);
  for (auto& w : r.workers) {
    Worker* wp = w.get();
    net::post(wp->io, [wp] {
      for (const auto& c : wp->clients) c->wake.cancel();
    });
  }
  {
    std::unique_lock lk(r.wgMu);
    // Clients wind down on their own here, and one caught while connecting may take until its
    // connect limit, so elapsed can exceed the duration.
    r.wgCv.wait(lk, [&] { return r.live == 0; });
  }
  {
    std::lock_guard lk(pmu);
    pstop = true;
  }
  pcv.notify_all();
  progress.join();
  const Nanos elapsed = std::chrono::duration_cast<Nanos>(Clock::now() - start);

  guards.clear();
  // Dropping the guards is not enough: the sweeper rearms its timer forever and would keep run()
  // going.
  for (auto& w : r.workers) w->io.stop();
  for (auto& w : r.workers) w->thread.join();

  BenchResult res;
  res.clients = clients;
  res.connected = st.connected.load();
  res.failed = st.failed.load();
  res.dropped = st.dropped.load();
  res.sent = r.sum(&Shard::sent);
  res.received = r.sum(&Shard::received);
  res.expected = static_cast<double>(r.sum(&Shard::expected));
  res.elapsed = elapsed;
  {
    // Clients that never connected add no connect time, so the median covers successful ones only,
    // measured through the end of the TLS handshake.
    std::lock_guard lk(st.mu);
    percentiles(st.latencies, res);
    if (!st.connectDur.empty()) res.connectMedian = Nanos(select(st.connectDur, 0, 0.5));
    res.firstErr = st.firstErr;
  }
  // Clients hold sockets of the workers' contexts: they go first.
  for (auto& w : r.workers) w->clients.clear();
  return res;
}

}  // namespace kelb::cmd
