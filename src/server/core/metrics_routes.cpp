// The performance sampler task and the two routes that read figures of the
// running server: "GET /metrics" for scrapers and "GET /api/performance"
// for the dashboard.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/value.hpp"
#include "server/cluster/blobs.hpp"
#include "server/cluster/forward.hpp"
#include "server/cluster/link.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/devices/chats.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/history/history.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/account.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/metrics/perf.hpp"
#include "server/metrics/prom.hpp"
#include "server/repeated/repeated.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/stream_service.hpp"
#include "server/video/live_video.hpp"

namespace kelb::server {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Collects figures of the running server and serves them in two forms. A coroutine started by
// startPerf() calls samplePerf() at a fixed interval, which feeds the sampler behind perf_. The
// dashboard route joins the sampler's snapshot with counters read at the time of the request; the
// scrape route gathers its inputs anew from the server's parts, adds the latest sample and renders
// text. perf_, hub_ and rt_ must exist before startPerf() runs, as it takes a first sample at
// once.
void Server::samplePerf() {
  PerfInputs in;
  // Two clocks are taken because wall time can jump when the system clock is set, while the steady
  // clock never runs backwards and suits measuring the time between samples.
  in.wall = std::chrono::system_clock::now();
  in.mono = Clock::now();
  in.os = readOSStats(dataDir_);
  in.rt = readRuntimeStats();
  // Relaxed loads are enough, since each counter is read by itself; events and bytes may come from
  // slightly different moments.
  in.events = hub_->Events.load(std::memory_order_relaxed);
  in.bytes = hub_->Bytes.load(std::memory_order_relaxed);
  in.clients = hub_->Count();
  in.tasks = rt_->tasks().Running();
  in.cpus = logicalCPUs();
  perf_->add(in);
}

namespace {

// It never suspends, so the whole sample runs on a thread of the executor it is spawned on, which
// the loop in startPerf() makes the blocking pool.
net::awaitable<void> sampleOnBlockingPool(Server* s) {
  s->samplePerf();
  co_return;
}

}  // namespace

void Server::startPerf() {
  // The loop and the stop's cancel both touch the timer, and a timer object may not be used from
  // two threads at once; the strand runs them one after the other.
  auto ex = net::make_strand(rt_->io());
  // Shared by the stop callback and the loop, so a cancel that is posted late still finds a living
  // timer.
  auto timer = std::make_shared<net::steady_timer>(ex);
  auto stopId = std::make_shared<StopSignal::Id>(0);
  *stopId = rt_->stop().OnStop([timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // The first sample only sets the baseline of the next one; taken here,
  // the figures of the machine are there from the first request on.
  samplePerf();
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would live in the lambda object, which is gone once startPerf() returns.
  auto loop = [](Server* s, std::shared_ptr<net::steady_timer> t,
                 std::shared_ptr<StopSignal::Id> stopId) -> net::awaitable<void> {
    auto next = Clock::now();
    for (;;) {
      // The next deadline is counted from the last deadline and not from now, so the time a sample
      // takes does not stretch the interval.
      next += PerfSampler::kInterval;
      // Missed turns are dropped, not made up. With an interval of 10 s, a sample due at 100 s
      // that ends at 125 s would give a deadline of 110 s, already past; it is moved to 135 s.
      if (next < Clock::now()) next = Clock::now() + PerfSampler::kInterval;
      t->expires_at(next);
      // The stop's cancel runs on this strand: checked here, it cannot slip
      // in before the wait below starts.
      if (s->context().Fired()) break;
      boost::system::error_code ec;
      // Without redirect_error the cancelled wait would throw out of the loop and skip the removal
      // at its end. ec is not read, as Fired() decides whether to go on.
      co_await t->async_wait(net::redirect_error(net::use_awaitable, ec));
      if (s->context().Fired()) break;
      // /proc and the volume's figures are read on the blocking pool: a
      // network file system may keep statvfs waiting.
      co_await net::co_spawn(s->blocking(), sampleOnBlockingPool(s), net::use_awaitable);
    }
    // Takes the callback off the stop signal, which would otherwise go on holding the timer after
    // the loop has ended.
    s->context().Remove(*stopId);
  };
  Spawn(*rt_, ex, "performance sampler", log_, loop(this, timer, stopId));
}

namespace {

// Strips spaces and tabs only. The result points into the caller's text and is empty when that
// text is all blanks.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares without regard to case, so "BEARER" matches, while "Bearer:" fails on its length of
// seven. The cast is needed because std::tolower is undefined for negative char values.
bool isBearer(std::string_view scheme) {
  if (scheme.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != "bearer"[i]) return false;
  }
  return true;
}

void metricsHandler(Server& s, Request& r, Response& w) {
  // The switch is tested before the credentials, so a disabled endpoint answers 404 even to an
  // administrator.
  if (!s.Config()->metrics.enabled) {
    writeText(w, 404, "404 page not found");
    return;
  }
  if (!metricsAllowed(s, r)) {
    // The Basic challenge lets a browser ask for an administrator account; the metrics token is
    // taken as a Bearer credential instead.
    w.set(boost::beast::http::field::www_authenticate, "Basic realm=\"KELB TAK metrics\"");
    writeText(w, 401, "use the metrics token or an administrator account");
    return;
  }
  PromWriter pw = collectMetrics(metricsInputs(s), s.Hub());
  w.result(boost::beast::http::status::ok);
  w.set(boost::beast::http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  w.body() = pw.text();
}

void apiPerformance(Server& s, Request&, Response& w) {
  // Only the snapshot comes from the sampler. The counters below are read now, so they may be
  // ahead of its last sample.
  PerfSampler::Snapshot snap = s.Perf().snapshot();
  PerfContext ctx;
  ctx.dataDir = s.DataDir();
  ctx.cpus = logicalCPUs();
  ctx.hostname = hostName();
  ctx.pid = ::getpid();
  auto up = std::chrono::system_clock::now() - s.Started();
  // The cast cuts off fractions: 90.7 s of uptime is reported as 90.
  ctx.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(up).count();
  ctx.rt = readRuntimeStats();
  ctx.tasks = s.tasks().Running();
  Hub& h = s.Hub();
  ctx.events = h.Events.load();
  ctx.delivered = h.Delivered.load();
  ctx.bytesOut = h.Bytes.load();
  ctx.rateDropped = h.RateDropped.load();
  ctx.rateRefused = h.RateRefused.load();
  ctx.clients = h.Count();
  writeJSON(w, 200, boost::json::value(PerformanceJSON(snap, ctx)));
}

}  // namespace

// Runs for each scrape and takes no lock over the whole, so figures from different parts may be
// moments apart. A part that does not exist leaves its entry out, which keeps "not there" distinct
// from a count of zero.
MetricsInputs metricsInputs(Server& s) {
  MetricsInputs in;
  in.version = s.Version();
  in.started = s.Started();
  in.now = std::chrono::system_clock::now();
  in.users = s.Directory().UserCount();
  // Missions, stored files and live video report here once their stores
  // exist; until then their families are left out.
  if (auto* chats = s.StoredChats()) in.pendingChats = static_cast<int64_t>(chats->PendingChats().size());
  if (LiveVideo* live = s.LiveVideoService(); live && live->Running()) {
    auto [streams, readers] = live->counts();
    in.video = MetricsInputs::Video{.streams = streams, .viewers = readers};
  }
  // A cluster object may exist without its delivery part, so both are tested before the counter is
  // read.
  if (Cluster* c = s.ClusterState(); c && c->delivery) {
    in.drops.emplace_back(std::string(kClusterAbsentChat),
                          static_cast<int64_t>(c->delivery->AbsentChats.load(std::memory_order_relaxed)));
  }
  in.drops.emplace_back(
      std::string(StreamService::kUnreadableFrames),
      static_cast<int64_t>(s.Streams().stats().unreadableFrames.load(std::memory_order_relaxed)));
  // Unlike the counter of absent chats above, the file figures also need the cluster to be enabled
  // in the configuration.
  if (Cluster* c = s.ClusterState(); c && c->blobs && s.Config()->cluster.enabled) {
    const ClusterFileStatus f = c->blobs->FileStatus();
    in.clusterFiles = MetricsInputs::ClusterFiles{
        .queued = f.queued, .copied = f.copied, .failed = f.failed, .deferred = f.deferred};
  }
  in.evicted.emplace_back("sessions", static_cast<int64_t>(s.Directory().SessionsEvicted.load()));
  if (AccountSecurity* a = s.Accounts()) {
    in.evicted.emplace_back("challenges", static_cast<int64_t>(a->ChallengesEvicted.load()));
  }
  if (Repeated* r = s.RepeatedMessages()) {
    in.evicted.emplace_back("repeated", static_cast<int64_t>(r->Evicted.load()));
  }
  if (History* h = s.CoTHistory()) {
    in.evicted.emplace_back("tracks", static_cast<int64_t>(h->TracksEvicted.load(std::memory_order_relaxed)));
    in.history = MetricsInputs::History{.paused = h->Paused.load(std::memory_order_relaxed),
                                        .pauses = h->Pauses.load(std::memory_order_relaxed),
                                        .dropped = h->Dropped.load(std::memory_order_relaxed),
                                        .unwritten = h->Unwritten.load(std::memory_order_relaxed)};
  }
  in.latest = s.Perf().latest();
  in.rt = readRuntimeStats();
  in.tasks = s.tasks().Running();
  in.handshakeFailed = s.Streams().stats().handshakeFailed.load(std::memory_order_relaxed);
  in.closedUnused = s.Streams().stats().closedUnused.load(std::memory_order_relaxed);
  // One call supplies all three linger figures, so they are read together.
  const HttpFrame::LingerStats linger = s.HTTP().lingerStats();
  in.httpLingering = linger.lingering;
  in.httpLingered = linger.lingered;
  in.httpLingerFull = linger.full;
  return in;
}

// Tries the metrics token first and an administrator's identity second. A wrong token is not a
// refusal by itself; the request still gets the identity check.
bool metricsAllowed(Server& s, const Request& r) {
  // Copied into a string because the configuration pointer from Config() is released at the end of
  // this statement, and a view into it could be left dangling.
  const std::string token = s.Config()->metrics.token;
  std::string_view auth = r.header("Authorization");
  // An empty token switches this way in off. Without the test, a Bearer header with nothing after
  // the scheme would equal the empty setting and be let in.
  if (!token.empty()) {
    size_t sp = auth.find(' ');
    if (sp != std::string_view::npos && isBearer(auth.substr(0, sp))) {
      // For "Bearer  abc " the first space is at 6, the rest from 7 is " abc ", and trimming
      // leaves "abc" to compare.
      std::string_view given = trimSpace(auth.substr(sp + 1));
      // The comparison takes constant time, so the time of the answer does not tell how much of a
      // guess was right.
      if (constantTimeEqual(given, token)) return true;
    }
  }
  auto id = s.Auth().resolveIdentity(r);
  return id && id->identity && id->identity->Admin;
}

void metricsRoutes(Server& s, const RouteAdders& add) {
  // The handlers keep this pointer for as long as the routes exist, so the server must outlive
  // them.
  Server* sp = &s;
  // Public: the handler checks the token or an administrator itself. The
  // password check of Basic credentials is slow work, so the pool runs it.
  add.pub("GET /metrics", [sp](Request& r, Response& w) { metricsHandler(*sp, r, w); },
          {.name = "metricsHandler", .summary = "Prometheus metrics", .blocking = true});
  add.admin("GET /api/performance", [sp](Request& r, Response& w) { apiPerformance(*sp, r, w); },
            {.name = "apiPerformance", .summary = "Performance samples of the last ten minutes"});
  add.admin("GET /api/metrics/cloudwatch", [sp](Request& r, Response& w) { apiCloudWatchStatus(*sp, r, w); },
            {.name = "apiCloudWatchStatus", .summary = "State of the CloudWatch metrics push"});
}

}  // namespace kelb::server
