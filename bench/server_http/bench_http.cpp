// Throughput of the HTTP frame: a small JSON route over keep-alive measured
// with wrk against the frame on a free port of 127.0.0.1 (one network thread
// per run, so the figure is per core), and the route lookup on its own.
// Prints figures; never fails (without wrk the run says so and moves on).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "server/config.hpp"
#include "server/http/frame.hpp"
#include "server/reply.hpp"

namespace {

using namespace kelb::server;
namespace net = boost::asio;

struct NoIdentities : IdentitySource {
  kelb::Result<IdentityPtr> certIdentity(x509_st*) override { return kelb::Fail("no"); }
  kelb::Result<IdentityPtr> checkPassword(std::string_view, std::string_view, std::string_view) override {
    return kelb::Fail("no");
  }
  kelb::Result<IdentityPtr> checkToken(std::string_view, std::string_view secret) override {
    if (secret != "bench-token") return kelb::Fail("invalid token");
    static IdentityPtr id = [] {
      auto i = std::make_shared<Identity>();
      i->Name = "bench";
      i->Via = "token";
      return i;
    }();
    return id;
  }
  std::optional<Session> sessionFor(std::string_view) override { return std::nullopt; }
  kelb::Result<IdentityPtr> identityFor(std::string_view, std::string_view) override {
    return kelb::Fail("no");
  }
  IdentityPtr anonymous() override {
    static IdentityPtr id = [] {
      auto i = std::make_shared<Identity>();
      i->Via = "anonymous";
      i->Anon = true;
      return i;
    }();
    return id;
  }
};

std::string runWrk(int port, const std::string& path, const std::string& header) {
  std::string cmd = "wrk -t4 -c64 -d3s";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

double figure(const std::string& out, const std::string& label) {
  size_t p = out.find(label);
  if (p == std::string::npos) return 0;
  return std::atof(out.c_str() + p + label.size());
}

void wrkRun(benchmark::State& state, Access level, const std::string& header) {
  net::io_context io(1);
  net::thread_pool pool(2);
  NoIdentities ids;
  auto cfg = std::make_shared<const Config>([] {
    Config c;
    c.allowAnonymous = true;
    return c;
  }());
  HttpFrameDeps d;
  d.io = &io;
  d.blocking = &pool;
  d.config = [cfg] { return cfg; };
  d.identities = &ids;
  HttpFrame frame(std::move(d));
  auto table = std::make_shared<RouteTable>();
  for (int i = 0; i < 100; ++i) {
    table->add(Access::Client, "GET /api/filler" + std::to_string(i) + "/{id}", [](Request&, Response&) {});
  }
  table->add(level, "GET /api/small/{id}", [](Request& r, Response& w) {
    boost::json::object o;
    o["id"] = r.pathValue("id");
    o["ok"] = true;
    writeJSON(w, 200, boost::json::value(std::move(o)));
  });
  frame.setRoutes(table);
  ListenerSpec spec;
  spec.name = "http";
  spec.host = "127.0.0.1";
  auto port = frame.listen(spec);
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  std::thread t([&] {
    auto guard = net::make_work_guard(io);
    io.run();
  });
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  std::string out;
  double cpu0 = cpu();
  for (auto _ : state) out = runWrk(*port, "/api/small/42", header);
  double cpuUsed = cpu() - cpu0;
  frame.Stop();
  io.stop();
  t.join();
  pool.join();
  double rps = figure(out, "Requests/sec:");
  if (rps == 0) {
    std::fprintf(stderr, "wrk gave no figure:\n%s\n", out.c_str());
  } else {
    std::fprintf(stderr, "%s", out.c_str());
  }
  state.counters["req_per_s_one_network_thread"] = rps;
  // On a shared machine the wall-clock rate depends on the neighbours; the
  // requests served per second of the server's own CPU time do not.
  size_t at = out.find(" requests in ");
  double total = 0;
  if (at != std::string::npos) {
    size_t start = out.rfind('\n', at);
    total = std::atof(out.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  if (cpuUsed > 0) state.counters["req_per_server_cpu_s"] = total / cpuUsed;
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
BENCHMARK(BM_WrkPublicJSON)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkClientJSONAnonymous)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WrkUserJSONApiToken)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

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
  NoIdentities ids;
  auto cfg = std::make_shared<const Config>();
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
