#include "server/runtime/runtime.hpp"

#include <pthread.h>

#include <cstdint>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/hub/queue.hpp"
#include "server/runtime/cpus.hpp"

namespace kelb::server {

namespace net = boost::asio;

void TaskGroup::add() {
  n_.fetch_add(1, std::memory_order_acq_rel);
}

void TaskGroup::done() {
  if (n_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

bool TaskGroup::Wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return n_.load(std::memory_order_acquire) <= 0; });
}

StopSignal::Id StopSignal::OnStop(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_.load()) {
      Id id = next_++;
      fns_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void StopSignal::Remove(Id id) {
  std::lock_guard lk(mu_);
  fns_.erase(id);
}

void StopSignal::Fire() {
  std::map<Id, std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    if (fired_.exchange(true)) return;
    fns.swap(fns_);
  }
  for (auto& [id, fn] : fns) fn();
}

namespace {
thread_local const Runtime* tlsRuntime = nullptr;
thread_local int tlsLoop = -1;
}  // namespace

struct Runtime::LoopState {
  explicit LoopState(std::size_t index, std::size_t loops)
      : index(index), io(std::make_unique<net::io_context>(1)), outbox(loops) {}
  const std::size_t index;
  // One thread runs it: Asio then keeps what that thread posts to itself
  // in a queue of its own, without a lock or a wake-up.
  std::unique_ptr<net::io_context> io;
  // Handed over by other threads, drained in one go.
  SpinLock inboxMu;
  std::vector<std::shared_ptr<LoopTask>> inbox;
  bool drainPosted = false;  // under inboxMu
  // Only this loop's thread: what its running handler hands to each loop.
  std::vector<std::vector<std::shared_ptr<LoopTask>>> outbox;
  bool flushPosted = false;
  std::vector<std::shared_ptr<LoopTask>> running;
};

Runtime::Runtime(int threads, int blocking) {
  const int cpus = AllowedCPUs();
  threads_ = threads > 0 ? threads : cpus;
  int b = blocking > 0 ? blocking : std::max(4, cpus);
  blocking_ = b;
  for (int i = 0; i < threads_; ++i) loops_.push_back(std::make_unique<LoopState>(i, threads_));
  pool_ = std::make_unique<net::thread_pool>(b);
}

Runtime::~Runtime() {
  Join();
}

net::io_context& Runtime::io() {
  return *loops_[0]->io;
}

net::io_context& Runtime::Loop(std::size_t i) {
  return *loops_[i]->io;
}

// Each round of as many connections as there are loops gives every loop
// one, so the loops stay within one connection of each other; the round
// starts at a loop of its own (a fixed mix of the round's number), so that
// the n-th connection's loop does not follow from n. Clients that come in
// a pattern (every other one from one gateway, one process's share of a
// fleet dialled in turn) then spread over every loop instead of piling
// their traffic onto one of them turn after turn.
std::size_t Runtime::NextLoop() {
  const std::size_t n = loops_.size();
  const std::uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
  if (n == 1) return 0;
  std::uint64_t x = k / n + 0x9e3779b97f4a7c15ULL;  // splitmix64 of the round
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>((k % n + x % n) % n);
}

int Runtime::CurrentLoop() const {
  return tlsRuntime == this ? tlsLoop : -1;
}

void Runtime::Hand(std::size_t i, std::shared_ptr<LoopTask> t) {
  if (!t || i >= loops_.size()) return;
  const int here = CurrentLoop();
  if (here == static_cast<int>(i)) {
    t->OnLoop();
    return;
  }
  if (here >= 0) {
    LoopState& from = *loops_[here];
    from.outbox[i].push_back(std::move(t));
    if (!from.flushPosted) {
      from.flushPosted = true;
      net::post(*from.io, [this, &from] { flushOutboxes(from); });
    }
    return;
  }
  appendOne(*loops_[i], std::move(t));
}

namespace {

class FnTask final : public Runtime::LoopTask {
 public:
  explicit FnTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnLoop() noexcept override {
    try {
      fn_();
    } catch (...) {
      // A task that throws is a bug in that task; the others still run.
    }
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

void Runtime::Post(std::size_t i, std::function<void()> fn) {
  if (!fn || i >= loops_.size()) return;
  if (CurrentLoop() == static_cast<int>(i)) {
    fn();
    return;
  }
  appendOne(*loops_[i], std::make_shared<FnTask>(std::move(fn)));
}

void Runtime::Defer(std::size_t i, std::function<void()> fn) {
  if (!fn || i >= loops_.size()) return;
  if (CurrentLoop() == static_cast<int>(i)) {
    net::post(*loops_[i]->io, std::move(fn));
    return;
  }
  appendOne(*loops_[i], std::make_shared<FnTask>(std::move(fn)));
}

void Runtime::appendOne(LoopState& to, std::shared_ptr<LoopTask> task) {
  bool post = false;
  {
    std::lock_guard lk(to.inboxMu);
    if (joined_.load(std::memory_order_acquire)) return;
    to.inbox.push_back(std::move(task));
    if (!to.drainPosted) {
      to.drainPosted = true;
      post = true;
    }
  }
  if (post) {
    handOvers_.fetch_add(1, std::memory_order_relaxed);
    net::post(*to.io, [this, &to] { drain(to); });
  }
}

void Runtime::flushOutboxes(LoopState& from) {
  from.flushPosted = false;
  for (std::size_t i = 0; i < from.outbox.size(); ++i) {
    if (!from.outbox[i].empty()) append(*loops_[i], from.outbox[i]);
  }
}

// Moves tasks into the inbox of to (tasks is left empty, its room kept) and
// posts the drain when none is pending.
void Runtime::append(LoopState& to, std::vector<std::shared_ptr<LoopTask>>& tasks) {
  bool post = false;
  {
    std::lock_guard lk(to.inboxMu);
    // After Join nothing runs any more.
    if (joined_.load(std::memory_order_acquire)) {
      tasks.clear();
      return;
    }
    if (to.inbox.empty()) {
      to.inbox.swap(tasks);
    } else {
      for (auto& t : tasks) to.inbox.push_back(std::move(t));
      tasks.clear();
    }
    if (!to.drainPosted) {
      to.drainPosted = true;
      post = true;
    }
  }
  if (post) {
    handOvers_.fetch_add(1, std::memory_order_relaxed);
    net::post(*to.io, [this, &to] { drain(to); });
  }
}

void Runtime::drain(LoopState& l) {
  {
    std::lock_guard lk(l.inboxMu);
    l.running.swap(l.inbox);
    l.drainPosted = false;
  }
  for (auto& t : l.running) t->OnLoop();
  l.running.clear();
}

void Runtime::Run() {
  if (!workers_.empty() || joined_) return;
  for (int i = 0; i < threads_; ++i) {
    workers_.emplace_back([this, i] {
      // Named so that an operator (and a test) can tell them from the pool's.
      pthread_setname_np(pthread_self(), "kelb-net");
      tlsRuntime = this;
      tlsLoop = i;
      net::io_context& io = *loops_[i]->io;
      auto guard = net::make_work_guard(io);
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // A handler that throws is a bug in that handler; the loop goes on.
        }
      }
    });
  }
}

bool Runtime::OnNetworkThread() const {
  return tlsRuntime == this;
}

void Runtime::Join() {
  if (joined_.exchange(true)) return;
  for (auto& l : loops_) l->io->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_->join();
  for (auto& l : loops_) {
    std::lock_guard lk(l->inboxMu);
    l->inbox.clear();
    l->running.clear();
    for (auto& o : l->outbox) o.clear();
  }
  // Frames still suspended hold tokens and connections; destroying the
  // contexts destroys them here, while everything they point to still lives.
  // The first loop goes last: it holds the listeners and the server's own
  // tasks, the others only connections.
  for (std::size_t i = loops_.size(); i-- > 0;) loops_[i]->io.reset();
}

}  // namespace kelb::server
