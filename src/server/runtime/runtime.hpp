// What runs a server: one event loop (io_context) per network thread, a
// separate pool for work that blocks (disk syncs, libcurl, revocation
// checks), the stop signal that ends every task and the wait group that
// Stop waits on. Kept free of Asio so that many files can include it.
//
// A connection belongs to one loop for its life, so nothing of it needs a
// lock or a strand. Work for another loop (waking the writers of clients a
// message was queued for) crosses in batches: what a handler hands to other
// loops is collected per target loop and handed over when the handler
// returns, one inbox append and at most one wake-up per target loop.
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
  // Something to run on the loop it belongs to, handed over from any thread.
  class LoopTask {
   public:
    virtual ~LoopTask() = default;
    virtual void OnLoop() noexcept = 0;
  };

  // threads <= 0: one per CPU the process may use (AllowedCPUs);
  // blocking <= 0: as many, at least 4.
  explicit Runtime(int threads = 0, int blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  int Threads() const { return threads_; }
  // The first loop: timers, HTTP and everything without a loop of its own.
  boost::asio::io_context& io();
  std::size_t Loops() const { return loops_.size(); }
  boost::asio::io_context& Loop(std::size_t i);
  // The loop a new connection joins: every loop once in each round of
  // Loops() calls, in an order that changes from round to round.
  std::size_t NextLoop();
  // The loop the calling thread runs, or -1 off the network threads.
  int CurrentLoop() const;
  // Runs t->OnLoop() on loop i: at once when called there, else when loop i
  // drains its inbox. From another network thread the hand-over waits for
  // the end of the running handler, together with every other one of that
  // handler for loop i.
  void Hand(std::size_t i, std::shared_ptr<LoopTask> t);
  // Runs fn on loop i: at once when called there, else after everything
  // handed to loop i's inbox before, by any thread (it is appended at once;
  // a drain already pending takes it without a wake-up of its own).
  void Post(std::size_t i, std::function<void()> fn);
  // Runs fn on loop i, never at once: from loop i itself after the handlers
  // that are ready there now (no lock, no wake-up), from anywhere else as
  // Post.
  void Defer(std::size_t i, std::function<void()> fn);
  // Inbox drains posted so far, over all loops: each is one cross-thread
  // wake-up.
  std::uint64_t HandOvers() const { return handOvers_.load(std::memory_order_relaxed); }
  boost::asio::thread_pool& blocking() { return *pool_; }
  int blockingThreads() const { return blocking_; }
  TaskGroup& tasks() { return tasks_; }
  StopSignal& stop() { return stop_; }

  // Runs each loop on a network thread of its own until Join.
  void Run();
  // Ends the network threads (pending work is dropped), then the blocking
  // pool once its running jobs are done, and destroys every coroutine frame
  // still suspended, so that nothing of a task runs after this returns.
  // Must not be called from one of those threads.
  void Join();
  bool OnNetworkThread() const;

 private:
  struct LoopState;
  void drain(LoopState& l);
  void flushOutboxes(LoopState& from);
  void append(LoopState& to, std::vector<std::shared_ptr<LoopTask>>& tasks);
  void appendOne(LoopState& to, std::shared_ptr<LoopTask> task);

  int threads_;
  std::vector<std::unique_ptr<LoopState>> loops_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> handOvers_{0};
  int blocking_ = 0;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::vector<std::thread> workers_;
  TaskGroup tasks_;
  StopSignal stop_;
  std::atomic<bool> joined_{false};
};

}  // namespace kelb::server
