// Figures that benchmarks compute beside Google Benchmark's own.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelb::bench {

// CPU time of the calling thread: on a shared machine the wall time of a
// publisher also counts the time others' work kept it off its core.
inline double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace kelb::bench
