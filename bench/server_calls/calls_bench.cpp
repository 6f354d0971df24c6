// The call hub under load, without sockets: one open and one close among
// 500 sockets of 250 users in 10 groups (the time each holds the hub's lock,
// and the messages and bytes presence sends for it), and "signal" messages
// between two members of a room (the time from the message to the queued
// copy for the peer).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

#include "server/calls/calls.hpp"
#include "server/frame/config.hpp"
#include "timing.hpp"

namespace kelb::server {
namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
  Fixture() {
    CallsDeps d;
    auto cfg = std::make_shared<const Config>();
    d.config = [cfg] { return cfg; };
    hub = std::make_shared<callHub>(std::move(d));
  }
  std::shared_ptr<callConn> conn(const std::string& user, const std::string& group) {
    auto c = std::make_shared<callConn>();
    c->id = fmt::format("{:012}", ++n);
    c->user = user;
    c->groups = {group};
    return c;
  }
  // Empties every queue; what was in them.
  std::pair<size_t, size_t> drain() {
    size_t msgs = 0, bytes = 0;
    for (auto& c : all) {
      while (auto m = c->pop()) {
        ++msgs;
        bytes += m->size();
      }
    }
    return {msgs, bytes};
  }
  std::shared_ptr<callHub> hub;
  std::vector<std::shared_ptr<callConn>> all;
  int n = 0;
};

// newUser: the socket is its user's first (every list of its group changes);
// else a third socket of a user already there (no other list changes).
void openClose(benchmark::State& state, bool newUser) {
  Fixture f;
  for (int u = 0; u < 250; ++u) {
    for (int k = 0; k < 2; ++k) {
      f.all.push_back(f.conn(fmt::format("user{}", u), fmt::format("group{}", u % 10)));
      f.hub->open(f.all.back(), "[]");
    }
  }
  f.drain();
  std::vector<double> opens, closes;
  size_t msgs = 0, bytes = 0, events = 0;
  for (auto _ : state) {
    auto c = f.conn(newUser ? "visitor" : "user3", "group3");
    auto t0 = Clock::now();
    f.hub->open(c, "[]");
    auto t1 = Clock::now();
    while (c->pop()) {
    }
    auto [m1, b1] = f.drain();
    auto t2 = Clock::now();
    f.hub->close(c);
    auto t3 = Clock::now();
    auto [m2, b2] = f.drain();
    opens.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    closes.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    msgs += m1 + m2;
    bytes += b1 + b2;
    events += 2;
  }
  state.counters["open_ms_p50"] = bench::percentile(opens, 0.5);
  state.counters["open_ms_max"] = bench::percentile(opens, 1.0);
  state.counters["close_ms_p50"] = bench::percentile(closes, 0.5);
  state.counters["close_ms_max"] = bench::percentile(closes, 1.0);
  state.counters["msgs_per_event"] = events ? double(msgs) / double(events) : 0;
  state.counters["bytes_per_event"] = events ? double(bytes) / double(events) : 0;
}

void BM_OpenCloseNewUser(benchmark::State& state) {
  openClose(state, true);
}
void BM_OpenCloseThirdSocket(benchmark::State& state) {
  openClose(state, false);
}
BENCHMARK(BM_OpenCloseNewUser);
BENCHMARK(BM_OpenCloseThirdSocket);

void BM_Signal(benchmark::State& state) {
  Fixture f;
  auto a = f.conn("alice", "g");
  auto b = f.conn("bob", "g");
  f.hub->open(a, "[]");
  f.hub->open(b, "[]");
  f.hub->callMessage(*a, R"({"t":"ring","room":"bench-room","to":["bob"]})");
  f.hub->callMessage(*a, R"({"t":"join","room":"bench-room"})");
  f.hub->callMessage(*b, R"({"t":"join","room":"bench-room"})");
  while (a->pop()) {
  }
  while (b->pop()) {
  }
  const std::string msg = fmt::format(
      R"({{"t":"signal","to":"{}","data":{{"candidate":"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host","sdpMid":"0","sdpMLineIndex":0}}}})",
      b->id);
  std::vector<double> lat;
  for (auto _ : state) {
    auto t0 = Clock::now();
    f.hub->callMessage(*a, msg);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(b->pop());
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["latency_us_p50"] = bench::percentile(lat, 0.5);
  state.counters["latency_us_p99"] = bench::percentile(lat, 0.99);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Signal);

}  // namespace
}  // namespace kelb::server
