/*
 * Counts failures per address key within a sliding window and tells whether a key has reached the
 * limit. fail() records under the address's own key or, when the table is full, under its network
 * or one shared key; blocked() searches the same three keys in the same order. hits_ holds the
 * times and order_ the same keys by last failure, so an entry must enter and leave both together,
 * under mu_.
 */
#include "server/identity/limiter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kelb::server {

std::string limiterKey(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;  // IPv4 or not an address
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return text;
  // Bytes 8 to 15 are the host half; with them zeroed, every address of one /64 gives the same
  // text.
  std::memset(v6.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return text;
  return std::string(buf) + "/64";
}

std::string limiterNetworkKey(std::string_view address) {
  std::string text(address);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    reinterpret_cast<unsigned char*>(&v4.s_addr)[3] = 0;
    if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::string(Limiter::kEveryoneElse);
    return std::string(buf) + "/24";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(Limiter::kEveryoneElse);
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6);
  // An IPv4-mapped address carries its IPv4 part in bytes 12 to 15, so zeroing byte 15 cuts it to
  // a /24: 96 + 24 = 120.
  std::memset(v6.s6_addr + (mapped ? 15 : 6), 0, mapped ? 1 : 10);
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::string(Limiter::kEveryoneElse);
  return std::string(buf) + (mapped ? "/120" : "/48");
}

// A limit of at least 1 keeps count() from erasing out of an empty vector.
Limiter::Limiter(int max, Clock::duration window, Now now)
    : max_(std::max(max, 1)), window_(window), now_(std::move(now)) {}

void Limiter::dropAged(Clock::time_point cutoff) {
  while (!order_.empty()) {
    auto it = hits_.find(*order_.front());
    if (!it->second.times.empty() && it->second.times.back() > cutoff) return;
    // The list points at the key inside the map node, so the pointer goes before the node does.
    order_.pop_front();
    hits_.erase(it);
  }
}

Limiter::Table::iterator Limiter::live(const std::string& key, Clock::time_point cutoff) {
  auto it = hits_.find(key);
  if (it == hits_.end()) return it;
  if (!it->second.times.empty() && it->second.times.back() > cutoff) return it;
  order_.erase(it->second.order);
  hits_.erase(it);
  return hits_.end();
}

// The key must be absent, else it would stand in order_ twice. Its address may be kept because a
// rehash of unordered_map moves no nodes.
Limiter::Table::iterator Limiter::insert(std::string key) {
  auto it = hits_.emplace(std::move(key), Entry{}).first;
  it->second.order = order_.insert(order_.end(), &it->first);
  return it;
}

void Limiter::count(Table::iterator it, Clock::time_point t, Clock::time_point cutoff) {
  auto& times = it->second.times;
  times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), cutoff));
  if (static_cast<long>(times.size()) >= max_) times.erase(times.begin());
  times.push_back(t);
  order_.splice(order_.end(), order_, it->second.order);
}

bool Limiter::blocked(std::string_view address) {
  if (address.empty()) return false;
  const std::string key = limiterKey(address);
  auto cutoff = now() - window_;
  std::lock_guard lock(mu_);
  auto it = live(key, cutoff);
  // An address without a key of its own is counted with its network, or
  // with every other newcomer.
  if (it == hits_.end()) it = live(limiterNetworkKey(address), cutoff);
  if (it == hits_.end()) it = live(std::string(kEveryoneElse), cutoff);
  if (it == hits_.end()) return false;
  const auto& times = it->second.times;
  // count() trims aged times only at the next failure, so they are left out here: with a window of
  // 10 minutes and failures at minutes 0, 4 and 8, minute 12 counts two.
  const auto inWindow = times.end() - std::upper_bound(times.begin(), times.end(), cutoff);
  return inWindow >= max_;
}

void Limiter::fail(std::string_view address) {
  if (address.empty()) return;
  std::string key = limiterKey(address);
  auto t = now();
  auto cutoff = t - window_;
  std::lock_guard lock(mu_);
  dropAged(cutoff);
  auto it = hits_.find(key);
  if (it == hits_.end() && hits_.size() < kMaxKeys) it = insert(std::move(key));
  if (it == hits_.end()) {
    std::string net = limiterNetworkKey(address);
    it = hits_.find(net);
    // Single keys stop at 200000 entries, networks at 220000; the shared key below may come on
    // top.
    if (it == hits_.end() && hits_.size() < kMaxKeys + kMaxNetworks) it = insert(std::move(net));
  }
  if (it == hits_.end()) {
    it = hits_.find(std::string(kEveryoneElse));
    if (it == hits_.end()) it = insert(std::string(kEveryoneElse));
  }
  count(it, t, cutoff);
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
