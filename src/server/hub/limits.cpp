/*
 * Both limiters take the time from the caller and refill or expire during the call, under their
 * own mutex, so neither needs a timer.
 */
#include "server/hub/limits.hpp"

namespace kelb::server {

bool TokenBucket::Allow(std::int64_t burst, MonoTime now, double ratePerSec) {
  if (!(ratePerSec > 0)) return true;
  std::lock_guard lk(mu_);
  const double capacity = burst <= 0 ? 1.0 : static_cast<double>(burst);
  if (!used_) {
    tokens_ = capacity;
    used_ = true;
  } else {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed > 0) tokens_ += elapsed * ratePerSec;
    if (tokens_ > capacity) tokens_ = capacity;
  }
  // Moves on a refusal too, since tokens_ keeps the fraction: at 2 per second, an empty bucket
  // asked every 0.25 s refuses at 0.5, then allows at 1.0.
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool ConnLimiter::Allow(std::string_view key, std::int64_t perMinute, MonoTime now) {
  if (perMinute <= 0 || key.empty()) return true;
  std::lock_guard lk(mu_);
  const MonoTime cutoff = now - std::chrono::seconds(60);
  // At most once a minute, forgets keys whose newest time expired; keys that never return would
  // otherwise stay.
  if (now - last_ > std::chrono::seconds(60)) {
    for (auto it = hits_.begin(); it != hits_.end();) {
      if (it->second.empty() || it->second.back() < cutoff) {
        it = hits_.erase(it);
      } else {
        ++it;
      }
    }
    last_ = now;
  }
  auto& list = hits_[std::string(key)];
  while (!list.empty() && list.front() < cutoff) list.pop_front();
  // Refused attempts are not recorded, so retrying does not prolong the wait.
  if (static_cast<std::int64_t>(list.size()) >= perMinute) return false;
  list.push_back(now);
  return true;
}

std::size_t ConnLimiter::Tracked() {
  std::lock_guard lk(mu_);
  return hits_.size();
}

}  // namespace kelb::server
