// What runs a server: one io_context on a pool of network threads, a
// separate pool for work that blocks (disk syncs, libcurl, revocation
// checks), the stop signal that ends every task and the wait group that
// Stop waits on. Kept free of Asio so that many files can include it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kelb::server {

// Counts running tasks; Wait returns when the count is back to zero or the
// deadline has passed.
class TaskGroup {
 public:
  // One task taking part; leaving happens when the token dies, so a task
  // whose frame is destroyed without running to its end still leaves.
  class Token {
   public:
    Token() = default;
    explicit Token(TaskGroup* g) : g_(g) {}
    Token(Token&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        reset();
        g_ = o.g_;
        o.g_ = nullptr;
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { reset(); }
    void reset() {
      if (g_) g_->done();
      g_ = nullptr;
    }

   private:
    TaskGroup* g_ = nullptr;
  };

  Token Join() {
    add();
    return Token(this);
  }
  // True when every task had left before the deadline.
  bool Wait(std::chrono::steady_clock::duration limit);
  int64_t Running() const { return n_.load(); }

 private:
  void add();
  void done();
  std::atomic<int64_t> n_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Fired once; every callback registered before runs then, every callback
// registered after runs at once.
class StopSignal {
 public:
  using Id = uint64_t;
  Id OnStop(std::function<void()> fn);
  void Remove(Id id);
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> fired_{false};
  Id next_ = 1;
  std::map<Id, std::function<void()>> fns_;
};

class Runtime {
 public:
  // threads <= 0: one per CPU the process may use (AllowedCPUs);
  // blocking <= 0: as many, at least 4.
  explicit Runtime(int threads = 0, int blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  int Threads() const { return threads_; }
  boost::asio::io_context& io() { return *io_; }
  boost::asio::thread_pool& blocking() { return *pool_; }
  TaskGroup& tasks() { return tasks_; }
  StopSignal& stop() { return stop_; }

  // Runs the io_context on the network threads until Join.
  void Run();
  // Ends the network threads (pending work is dropped), then the blocking
  // pool once its running jobs are done, and destroys every coroutine frame
  // still suspended, so that nothing of a task runs after this returns.
  // Must not be called from one of those threads.
  void Join();
  bool OnNetworkThread() const;

 private:
  int threads_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::vector<std::thread> workers_;
  TaskGroup tasks_;
  StopSignal stop_;
  std::atomic<bool> joined_{false};
};

}  // namespace kelb::server
