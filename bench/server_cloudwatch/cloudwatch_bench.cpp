// The CPU cost of a push: signing one PutMetricData request of 20 data, and
// turning a 2000-sample snapshot into data and form bodies.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "aws/sigv4.hpp"
#include "server/cloudwatch/cloudwatch.hpp"

namespace kelb::server {
namespace {

// Ten neighbouring samples share a metric number, with even ones as counters and odd ones as
// gauges. For i = 12 that is the counter kelb_tak_metric_1_total with value 1012, kind tcp and
// group g5. Within such a ten, samples of the same name differ by their group.
std::vector<MetricSample> snapshot(int n) {
  std::vector<MetricSample> s;
  s.reserve(n);
  for (int i = 0; i < n; ++i) {
    bool c = i % 2 == 0;
    s.push_back({fmt::format("kelb_tak_metric_{}{}", i / 10, c ? "_total" : ""),
                 c ? "counter" : "gauge",
                 1000.0 + i,
                 {"kind", i % 3 ? "tls" : "tcp", "group", fmt::format("g{}", i % 7)}});
  }
  return s;
}

void BM_Sign20(benchmark::State& st) {
  CloudWatch cw(CloudWatchDeps{});
  auto s = snapshot(40);
  // The result is dropped: this call only leaves the counter values that the next one is compared
  // with.
  cw.data(s);
  auto data = cw.data(s);  // every sample, counters now as increases
  data.resize(20);
  std::string body = putMetricDataBody(data, "takserver", "server-1", "2026-01-01T00:00:00Z");
  aws::Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  // Taken once, so every iteration signs the same input.
  auto t = std::chrono::system_clock::now();
  for (auto _ : st) {
    // A new request each time, so no headers are left over from the signature before.
    aws::Request r;
    r.method = "POST";
    r.url = "https://monitoring.eu-west-1.amazonaws.com/";
    r.host = "monitoring.eu-west-1.amazonaws.com";
    r.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    aws::Sign(r, body, "eu-west-1", "monitoring", c, t);
    benchmark::DoNotOptimize(r.headers);
  }
  st.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Sign20);

void BM_DataAndForm2000(benchmark::State& st) {
  CloudWatch cw(CloudWatchDeps{});
  auto s = snapshot(2000);
  // The first pass over the counters stays outside the timing, as in BM_Sign20.
  cw.data(s);
  size_t bytes = 0;
  for (auto _ : st) {
    auto data = cw.data(s);
    std::span<const CwDatum> all(data);
    // Reset each time, so form_bytes is the size of one pass and not a sum over the iterations.
    bytes = 0;
    // One body per 20 data, the last with what remains: 45 data would give 20, 20 and 5.
    for (size_t at = 0; at < all.size(); at += 20) {
      bytes += putMetricDataBody(all.subspan(at, std::min<size_t>(20, all.size() - at)), "takserver",
                                 "server-1", "2026-01-01T00:00:00Z")
                   .size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["form_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DataAndForm2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
