#include "server/identity/limiter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kelb::server {

std::string limiterKey(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;  // IPv4 or not an address
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return text;
  std::memset(v6.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return text;
  return std::string(buf) + "/64";
}

Limiter::Limiter(int max, Clock::duration window, Now now)
    : max_(max), window_(window), now_(std::move(now)) {}

bool Limiter::blocked(std::string_view address) {
  if (address.empty()) return false;
  std::string key = limiterKey(address);
  auto cutoff = now() - window_;
  std::lock_guard lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) return false;
  auto& times = it->second;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (times.empty()) {
    hits_.erase(it);
    return false;
  }
  return static_cast<long>(times.size()) >= max_;
}

void Limiter::fail(std::string_view address) {
  if (address.empty()) return;
  std::string key = limiterKey(address);
  auto t = now();
  auto cutoff = t - window_;
  std::lock_guard lock(mu_);
  if (hits_.size() > kPruneAbove && (!lastPrune_ || t - *lastPrune_ >= kPruneEvery)) {
    lastPrune_ = t;
    std::erase_if(hits_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  }
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    if (hits_.size() > kMaxKeys) return;
    it = hits_.emplace(std::move(key), std::deque<Clock::time_point>{}).first;
  }
  it->second.push_back(t);
}

size_t Limiter::keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

Limiter& accountSecurityLimiter() {
  static Limiter l(20, std::chrono::minutes(15));
  return l;
}

Limiter& locateLimiter() {
  static Limiter l(60, std::chrono::minutes(10));
  return l;
}

}  // namespace kelb::server
