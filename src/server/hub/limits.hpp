// Rate limits of the hub: a token bucket per client and direction, and a
// sliding one-minute window of new connections per address.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelb::server {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

class TokenBucket {
 public:
  // A rate of 0 or less never refuses and leaves the bucket untouched; a burst
  // of 0 or less is a bucket of one token. The first decision finds it full.
  bool Allow(std::int64_t burst, MonoTime now, double ratePerSec);

 private:
  std::mutex mu_;
  double tokens_ = 0;
  MonoTime last_{};
  bool used_ = false;
};

class ConnLimiter {
 public:
  // Records now for key and allows it, unless key already has perMinute
  // accepted connections within the last 60 seconds. An empty key or a
  // perMinute of 0 or less is never limited and not recorded.
  bool Allow(std::string_view key, std::int64_t perMinute, MonoTime now);

  // Number of addresses tracked (for tests).
  std::size_t Tracked();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<MonoTime>> hits_;
  MonoTime last_{};
};

}  // namespace kelb::server
