// Throughput of the HTTP frame: a small JSON route over keep-alive measured
// with wrk against the frame on a free port of 127.0.0.1 (one network thread
// per run, so the figure is per core), and the route lookup on its own.
// Prints figures; never fails (without wrk the run says so and moves on).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "../frame_on_port.hpp"
#include "server/frame/config.hpp"
#include "server/http/frame.hpp"
#include "server/frame/reply.hpp"

namespace {

using namespace kelb::server;
namespace net = boost::asio;
using kelb::bench::BenchIdentities;

// The three wrk benchmarks share this body and differ only in the access level of the measured
// route and in the header handed to wrk.
void wrkRun(benchmark::State& state, Access level, const std::string& header) {
  kelb::bench::FrameOnPort f(std::make_shared<const Config>([] {
    // Needed by the Client-level run, which sends no Authorization header.
    Config c;
    c.allowAnonymous = true;
    return c;
  }()));
  auto table = std::make_shared<RouteTable>();
  // These routes are never requested. They only fill the table, so that the measured route is
  // looked up among 101 entries instead of alone.
  for (int i = 0; i < 100; ++i) {
    table->add(Access::Client, "GET /api/filler" + std::to_string(i) + "/{id}", [](Request&, Response&) {});
  }
  // The id comes out of the path, so /api/small/42 is answered with id "42" (a string) and ok
  // true.
  table->add(level, "GET /api/small/{id}", [](Request& r, Response& w) {
    boost::json::object o;
    o["id"] = r.pathValue("id");
    o["ok"] = true;
    writeJSON(w, 200, boost::json::value(std::move(o)));
  });
  auto port = f.listen(table);
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  kelb::bench::WrkReport out;
  double cpu0 = kelb::bench::processCPU();
  // Only the last report is kept, which is enough because the wrk benchmarks are registered with
  // one iteration. The CPU reading is taken before the loop, so route setup and listen are not
  // counted.
  for (auto _ : state) out = kelb::bench::runWrk(*port, "/api/small/42", header);
  kelb::bench::reportWrk(state, out, kelb::bench::processCPU() - cpu0);
}

void BM_WrkPublicJSON(benchmark::State& state) {
  wrkRun(state, Access::Public, "");
}
void BM_WrkClientJSONAnonymous(benchmark::State& state) {
  wrkRun(state, Access::Client, "");
}
void BM_WrkUserJSONApiToken(benchmark::State& state) {
  wrkRun(state, Access::User, "Authorization: Bearer bench-token");
}
// One iteration is a whole wrk run. Real time is used because the work happens outside the
// benchmark's own thread, whose CPU time would say little.
BENCHMARK(BM_WrkPublicJSON)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkClientJSONAnonymous)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkUserJSONApiToken)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The path looked up shares /Marti/api with the 300 area routes and parts from them only at the
// third segment. Op%20North is a single segment and fills {name}.
void BM_RouteLookup(benchmark::State& state) {
  RouteTable t;
  auto noop = [](Request&, Response&) {};
  for (int i = 0; i < 300; ++i) {
    t.add(Access::Client, "GET /Marti/api/area" + std::to_string(i) + "/{uid}/items/{id}", noop);
  }
  t.add(Access::Client, "GET /Marti/api/missions/{name}/changes", noop);
  t.handle("/", noop);
  for (auto _ : state) {
    auto m = t.find("GET", "/Marti/api/missions/Op%20North/changes");
    benchmark::DoNotOptimize(m.value);
  }
}
BENCHMARK(BM_RouteLookup);

}  // namespace

namespace {

// The pipeline alone, without sockets: route lookup, guard, handler, reply.
void BM_ServeInProcess(benchmark::State& state) {
  net::io_context io(1);
  net::thread_pool pool(1);
  BenchIdentities ids;
  auto cfg = std::make_shared<const Config>();
  // The deps hold plain pointers to io, pool and ids, so these are declared before the frame and
  // outlive it.
  HttpFrameDeps d;
  d.io = &io;
  d.blocking = &pool;
  d.config = [cfg] { return cfg; };
  d.identities = &ids;
  HttpFrame frame(std::move(d));
  auto table = std::make_shared<RouteTable>();
  table->add(Access::Client, "GET /api/small/{id}", [](Request& r, Response& w) {
    boost::json::object o;
    o["id"] = r.pathValue("id");
    o["ok"] = true;
    writeJSON(w, 200, boost::json::value(std::move(o)));
  });
  frame.setRoutes(table);
  for (auto _ : state) {
    // Request and response are built anew in each iteration, so their construction is part of the
    // measured time. The remote address is set by hand because there is no socket to take it from.
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target("/api/small/42");
    r.version(11);
    r.set("Host", "127.0.0.1");
    r.remote = "127.0.0.1:5000";
    Response w;
    frame.serve(r, w);
    benchmark::DoNotOptimize(w.body().data());
  }
  frame.Stop();
  pool.join();
}
BENCHMARK(BM_ServeInProcess);

}  // namespace
