#include "server/runtime/runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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
}

Runtime::Runtime(int threads, int blocking) {
  const int cpus = AllowedCPUs();
  threads_ = threads > 0 ? threads : cpus;
  int b = blocking > 0 ? blocking : std::max(4, cpus);
  io_ = std::make_unique<net::io_context>(threads_);
  pool_ = std::make_unique<net::thread_pool>(b);
}

Runtime::~Runtime() {
  Join();
}

void Runtime::Run() {
  if (!workers_.empty() || joined_) return;
  for (int i = 0; i < threads_; ++i) {
    workers_.emplace_back([this] {
      // Named so that an operator (and a test) can tell them from the pool's.
      pthread_setname_np(pthread_self(), "kelb-net");
      tlsRuntime = this;
      auto guard = net::make_work_guard(*io_);
      for (;;) {
        try {
          io_->run();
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
  io_->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_->join();
  // Frames still suspended hold tokens and connections; destroying the
  // context destroys them here, while everything they point to still lives.
  io_.reset();
}

}  // namespace kelb::server
