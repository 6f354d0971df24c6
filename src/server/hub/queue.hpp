// The bounded queue between a producer that must never wait (the hub) and one
// consumer (a connection's writer, a subscriber's reader). A slot is one
// pointer; storage grows on demand up to the bound, so an idle client costs
// almost nothing. The consumer is woken through a QueueSink, which keeps this
// header free of any event loop: a transport implements Wake by posting to its
// strand and cancelling its writer's timer.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "server/hub/ref.hpp"

namespace kelb::server {

class QueueSink {
 public:
  virtual ~QueueSink() = default;
  // Called without any queue lock held, from whichever thread queued the
  // item that ended the consumer's wait (or closed the queue). Must not block.
  virtual void Wake() noexcept = 0;
};

enum class PushResult { Queued, Full, Closed };

// The queue's lock: held for a few pointer moves only, so spinning is cheaper
// than a mutex on the path that every delivery takes; a holder that was
// preempted is waited for by yielding.
class SpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!held_.exchange(true, std::memory_order_acquire)) return;
      for (int n = 0; held_.load(std::memory_order_relaxed); ++n) {
        if (n >= 64) {
          std::this_thread::yield();
          n = 0;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() noexcept {
    held_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> held_{false};
};

// A shared_ptr that many threads read and a few replace. Reading takes the
// spin lock only long enough to copy the pointer (std::atomic<shared_ptr> of
// libstdc++ 12 does the same, but invisibly to ThreadSanitizer).
template <class T>
class AtomicShared {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard lk(mu_);
      p_.swap(p);
    }
    // The old value is released outside the lock.
  }

 private:
  mutable SpinLock mu_;
  std::shared_ptr<T> p_;
};

template <class T>
class RefQueue {
 public:
  explicit RefQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  RefQueue(const RefQueue&) = delete;
  RefQueue& operator=(const RefQueue&) = delete;
  ~RefQueue() { releaseAll(takeStorage()); }

  // Never waits. Full and Closed leave the reference with the caller.
  PushResult TryPush(const Ref<T>& r) {
    std::shared_ptr<QueueSink> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return PushResult::Closed;
      if (count_ >= cap_) return PushResult::Full;
      if (count_ == alloc_) grow();
      r->AddRef();
      slots_[(head_ + count_) & (alloc_ - 1)] = r.get();
      ++count_;
      if (waiting_ && sink_) {
        waiting_ = false;
        wake = sink_;
      }
    }
    if (wake) wake->Wake();
    return PushResult::Queued;
  }

  // Appends up to max queued references to out, oldest first. When nothing is
  // queued it returns 0 and arms the sink, so the next push wakes the consumer.
  std::size_t Drain(std::vector<Ref<T>>& out, std::size_t max) {
    // Room is made before taking the lock that publishers wait on.
    out.reserve(out.size() + (max < cap_ ? max : cap_));
    std::lock_guard lk(mu_);
    if (count_ == 0) {
      waiting_ = true;
      return 0;
    }
    const std::size_t n = count_ < max ? count_ : max;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(Ref<T>::Adopt(slots_[head_]));
      head_ = (head_ + 1) & (alloc_ - 1);
    }
    count_ -= n;
    return n;
  }

  // The oldest reference, or null (arming the sink like Drain).
  Ref<T> Pop() {
    std::lock_guard lk(mu_);
    if (count_ == 0) {
      waiting_ = true;
      return nullptr;
    }
    T* p = slots_[head_];
    head_ = (head_ + 1) & (alloc_ - 1);
    --count_;
    return Ref<T>::Adopt(p);
  }

  // Installs the consumer's wake-up; a consumer that finds items already
  // queued drains them first, so no wake is lost.
  void SetSink(std::shared_ptr<QueueSink> sink) {
    std::lock_guard lk(mu_);
    sink_ = closed_ ? nullptr : std::move(sink);
    waiting_ = true;
  }

  // Refuses further pushes, frees the storage and what it held, and wakes the
  // consumer once so that it sees the end. Later calls do nothing.
  void Close() {
    std::shared_ptr<QueueSink> wake;
    Storage s;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      s = takeStorage();
      wake = std::move(sink_);
    }
    releaseAll(std::move(s));
    if (wake) wake->Wake();
  }

  // Refuses further pushes but leaves what is queued for the consumer to
  // drain (an ending producer loses nothing), and wakes the consumer once.
  // The storage goes with the queue; a later Close does nothing.
  void Finish() {
    std::shared_ptr<QueueSink> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      wake = std::move(sink_);
    }
    if (wake) wake->Wake();
  }

  // Gives the storage of an empty queue back to the heap; the next push
  // allocates anew. Called by a periodic sweep, not by each drain: a queue in
  // use grows back at once, and one that a burst grew and that is quiet since
  // stops holding a burst's worth of slots.
  void Trim() {
    std::unique_ptr<T*[]> spare;  // freed after the lock
    std::lock_guard lk(mu_);
    if (count_ != 0 || alloc_ == 0) return;
    spare = std::move(slots_);
    alloc_ = head_ = 0;
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Slots currently allocated (for tests and memory accounting).
  std::size_t Allocated() const {
    std::lock_guard lk(mu_);
    return alloc_;
  }
  std::size_t Capacity() const { return cap_; }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  struct Storage {
    std::unique_ptr<T*[]> slots;
    std::size_t alloc = 0, head = 0, count = 0;
  };

  static constexpr std::size_t kFirstAlloc = 16;

  void grow() {
    std::size_t next = alloc_ == 0 ? kFirstAlloc : alloc_ * 2;
    std::unique_ptr<T*[]> s(new T*[next]);
    for (std::size_t i = 0; i < count_; ++i) s[i] = slots_[(head_ + i) & (alloc_ - 1)];
    slots_ = std::move(s);
    alloc_ = next;
    head_ = 0;
  }

  Storage takeStorage() {
    Storage s{std::move(slots_), alloc_, head_, count_};
    alloc_ = head_ = count_ = 0;
    return s;
  }

  static void releaseAll(Storage s) {
    for (std::size_t i = 0; i < s.count; ++i) {
      T* p = s.slots[(s.head + i) & (s.alloc - 1)];
      if (p->Release()) delete p;
    }
  }

  mutable SpinLock mu_;
  bool closed_ = false;
  bool waiting_ = true;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t alloc_ = 0;  // a power of two, or 0 before the first push
  const std::size_t cap_;
  std::unique_ptr<T*[]> slots_;
  std::shared_ptr<QueueSink> sink_;
};

}  // namespace kelb::server
