// Failed sign-ins counted per client address (IPv6 per /64) within a sliding window.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelb::server {

inline constexpr std::string_view kTooManyAttempts = "too many failed sign-in attempts; try again later";

// The counter key of an address: IPv4 (also IPv4-mapped) and non-addresses as given,
// IPv6 cut to its first 64 bits in canonical form followed by "/64".
std::string limiterKey(std::string_view address);
// The key of the address's network, counted for it when the table of single
// keys is full: an IPv6 /48, an IPv4 /24 (also IPv4-mapped), "*" for what is
// no address.
std::string limiterNetworkKey(std::string_view address);

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Keys leave in the order of their last failure once it has left the window,
  // so that each costs its removal once. A table of kMaxKeys takes no further
  // single key: a new address is counted with its network instead (there are
  // kMaxNetworks places more for those), and once these are taken too, with
  // every other newcomer under one shared key. A flood from many addresses
  // thus never leaves the next address uncounted.
  static constexpr size_t kMaxKeys = 200000;
  static constexpr size_t kMaxNetworks = 20000;
  static constexpr std::string_view kEveryoneElse = "*";

  Limiter(int max, Clock::duration window, Now now = {});

  // True while the address has max failures within the window; an empty address
  // (an in-process caller) is never blocked.
  bool blocked(std::string_view address);
  // Counts one failure; an empty address is never counted.
  void fail(std::string_view address);

  size_t keys() const;

 private:
  struct Entry {
    // The latest failures, oldest first, at most max_ of them.
    std::vector<Clock::time_point> times;
    std::list<const std::string*>::iterator order;
  };
  using Table = std::unordered_map<std::string, Entry>;

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void dropAged(Clock::time_point cutoff);
  void count(Table::iterator it, Clock::time_point t, Clock::time_point cutoff);
  Table::iterator insert(std::string key);
  // Looks key up; an entry whose failures have all aged is dropped.
  Table::iterator live(const std::string& key, Clock::time_point cutoff);

  mutable std::mutex mu_;
  int max_;
  Clock::duration window_;
  Now now_;
  Table hits_;
  // The keys by their last failure, oldest first.
  std::list<const std::string*> order_;
};

// The two limiters shared by every server of the process: account security
// (20 per 15 minutes) and the public locate endpoint (60 per 10 minutes).
Limiter& accountSecurityLimiter();
Limiter& locateLimiter();

}  // namespace kelb::server
