/*
 * Lets a fixed number of callers hold a place at once; the others wait for a release or their
 * deadline.
 */
#include "server/frame/places.hpp"

namespace kelb::server {

bool Places::acquire(std::chrono::steady_clock::duration wait) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Places::release() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace kelb::server
