// Failed sign-ins counted per client address (IPv6 per /64) within a sliding window.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelb::server {

inline constexpr std::string_view kTooManyAttempts = "too many failed sign-in attempts; try again later";

// The counter key of an address: IPv4 (also IPv4-mapped) and non-addresses as given,
// IPv6 cut to its first 64 bits in canonical form followed by "/64".
std::string limiterKey(std::string_view address);

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Tables are pruned past kPruneAbove keys and take no new key past kMaxKeys. A
  // prune walks the whole table, so it runs at most once per kPruneEvery: a flood of
  // failures from many addresses must not make every failure cost a full walk.
  static constexpr size_t kPruneAbove = 50000;
  static constexpr std::chrono::seconds kPruneEvery{1};
  static constexpr size_t kMaxKeys = 200000;

  Limiter(int max, Clock::duration window, Now now = {});

  // True while the address has max failures within the window; an empty address
  // (an in-process caller) is never blocked.
  bool blocked(std::string_view address);
  // Counts one failure; an empty address is never counted.
  void fail(std::string_view address);

  size_t keys() const;

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  mutable std::mutex mu_;
  int max_;
  Clock::duration window_;
  Now now_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> hits_;
  std::optional<Clock::time_point> lastPrune_;
};

// The two limiters shared by every server of the process: account security
// (20 per 15 minutes) and the public locate endpoint (60 per 10 minutes).
Limiter& accountSecurityLimiter();
Limiter& locateLimiter();

}  // namespace kelb::server
