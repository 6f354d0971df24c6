// An HTTP frame on a free port of 127.0.0.1 with one network thread, for
// the benchmarks that point wrk at it (so each figure is one core's), and
// the counters every such benchmark reports.
//
//   FrameOnPort f;
//   f.frame().addFrameRoutes(*table);
//   auto port = f.listen(table);
//   double cpu0 = kelb::bench::processCPU();
//   auto out = kelb::bench::runWrk(*port, "/path");
//   reportWrk(state, out, kelb::bench::processCPU() - cpu0);
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/frame/config.hpp"
#include "server/http/frame.hpp"
#include "wrk.hpp"

namespace kelb::bench {

// Callers with the bearer token "bench-token" are the user "bench"; no
// password or certificate is known; anonymous callers are anonymous.
struct BenchIdentities : server::IdentitySource {
  Result<server::IdentityPtr> certIdentity(x509_st*) override { return Fail("no"); }
  Result<server::IdentityPtr> checkPassword(std::string_view, std::string_view, std::string_view) override {
    return Fail("no");
  }
  Result<server::IdentityPtr> checkToken(std::string_view, std::string_view secret) override {
    if (secret != "bench-token") return Fail("invalid token");
    static server::IdentityPtr id = [] {
      auto i = std::make_shared<server::Identity>();
      i->Name = "bench";
      i->Via = "token";
      return i;
    }();
    return id;
  }
  std::optional<server::Session> sessionFor(std::string_view) override { return std::nullopt; }
  Result<server::IdentityPtr> identityFor(std::string_view, std::string_view) override { return Fail("no"); }
  server::IdentityPtr anonymous() override {
    static server::IdentityPtr id = [] {
      auto i = std::make_shared<server::Identity>();
      i->Via = "anonymous";
      i->Anon = true;
      return i;
    }();
    return id;
  }
};

class FrameOnPort {
 public:
  explicit FrameOnPort(std::shared_ptr<const server::Config> cfg = std::make_shared<const server::Config>())
      : io_(1), pool_(2) {
    server::HttpFrameDeps d;
    d.io = &io_;
    d.blocking = &pool_;
    d.config = [cfg] { return cfg; };
    d.identities = &ids_;
    frame_ = std::make_unique<server::HttpFrame>(std::move(d));
  }
  ~FrameOnPort() {
    frame_->Stop();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    pool_.join();
  }
  FrameOnPort(const FrameOnPort&) = delete;
  FrameOnPort& operator=(const FrameOnPort&) = delete;

  server::HttpFrame& frame() { return *frame_; }

  // Serves table on a free port from now on; the port.
  Result<int> listen(std::shared_ptr<server::RouteTable> table) {
    frame_->setRoutes(std::move(table));
    server::ListenerSpec spec;
    spec.name = "http";
    spec.host = "127.0.0.1";
    auto port = frame_->listen(spec);
    if (port) {
      thread_ = std::thread([this] {
        auto guard = boost::asio::make_work_guard(io_);
        io_.run();
      });
    }
    return port;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  BenchIdentities ids_;
  std::unique_ptr<server::HttpFrame> frame_;
  std::thread thread_;
};

// Prints wrk's report and sets the counters: the rate by the clock, and the
// rate per second of this process's CPU time, which the neighbours of a
// shared machine do not change.
inline void reportWrk(benchmark::State& state, const WrkReport& out, double cpuUsed) {
  std::fprintf(stderr, "%s%s", out.perSecond == 0 ? "wrk gave no figure:\n" : "", out.text.c_str());
  state.counters["req_per_s_one_network_thread"] = out.perSecond;
  if (cpuUsed > 0) state.counters["req_per_server_cpu_s"] = out.requests / cpuUsed;
}

}  // namespace kelb::bench
