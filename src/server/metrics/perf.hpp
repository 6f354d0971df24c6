// The performance sampler: one sample of the process and the machine every
// 2 seconds, the last 300 (ten minutes) kept in memory for the dashboard's
// performance page ("GET /api/performance"). The server's task reads the
// figures and hands them to add; readers take copies under a read lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "server/metrics/osstats.hpp"

namespace kelb::server {

struct PerfSample {
  int64_t t = 0;         // milliseconds since 1970 UTC
  double cpu = 0;        // of the process, percent of all processors
  double systemCpu = 0;  // of the machine, percent
  uint64_t memory = 0;   // resident memory, else what the allocator reserved
  uint64_t systemUsed = 0;
  int64_t clients = 0;
  double messages = 0;  // hub events per second since the previous sample
  double bytesOut = 0;  // bytes to stream clients per second since the previous sample
  int64_t tasks = 1;
};

// What one sample reads.
struct PerfInputs {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
  OSStats os;
  RuntimeStats rt;
  uint64_t events = 0, bytes = 0;  // the hub's counters
  int64_t clients = 0;
  int64_t tasks = 0;
  int cpus = 1;
};

class PerfSampler {
 public:
  static constexpr size_t kKeep = 300;
  static constexpr std::chrono::seconds kInterval{2};

  // samplePerf without the reading: the first call only sets the baseline.
  void add(const PerfInputs& in);

  struct Snapshot {
    std::vector<PerfSample> samples;  // oldest first
    OSStats latest;
  };
  Snapshot snapshot() const;
  // The operating-system figures of the latest sample.
  OSStats latest() const;

 private:
  mutable std::shared_mutex mu_;
  std::deque<PerfSample> samples_;
  OSStats last_;
  bool haveLast_ = false;
  std::chrono::steady_clock::time_point lastMono_{};
  uint64_t lastEv_ = 0, lastBy_ = 0;
};

boost::json::object PerfSampleJSON(const PerfSample& s);

// What the reply of "GET /api/performance" shows beside the samples.
struct PerfContext {
  std::string dataDir;
  int cpus = 1;
  std::string hostname;
  int64_t pid = 0;
  int64_t uptimeSeconds = 0;
  RuntimeStats rt;
  int64_t tasks = 1;
  uint64_t events = 0, delivered = 0, bytesOut = 0, rateDropped = 0, rateRefused = 0;
  int64_t clients = 0;
};

// The reply object, members in ascending key order at every level.
boost::json::object PerformanceJSON(const PerfSampler::Snapshot& snap, const PerfContext& ctx);

}  // namespace kelb::server
