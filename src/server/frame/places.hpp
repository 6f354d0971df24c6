// A counting gate for uploads that are costly to take in: at most n at once,
// the others waiting with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelb::server {

class Places {
 public:
  explicit Places(int n) : free_(n) {}
  bool acquire(std::chrono::steady_clock::duration wait);
  void release();

  // Holds a place for its scope; held() is false when none came in time.
  class Held {
   public:
    Held(Places& p, std::chrono::steady_clock::duration wait) : p_(p.acquire(wait) ? &p : nullptr) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (p_) p_->release();
    }
    bool held() const { return p_ != nullptr; }

   private:
    Places* p_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace kelb::server
