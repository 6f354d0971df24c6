#include "server/hub/inbox.hpp"

#include <mutex>
#include <utility>

#include "server/hub/hub.hpp"

namespace kelb::server {

struct LoopInboxes::Box {
  SpinLock mu;
  // Under mu: what publishers added since the last drain, the receivers of
  // all items one after the other, and what keeps those receivers alive
  // (a publish batch over one client snapshot adds it once).
  std::vector<Item> items;
  std::vector<void*> to;
  std::vector<std::shared_ptr<const void>> keep;
  const void* lastKeep = nullptr;
  std::size_t receivers = 0;
  bool drainAsked = false;
  // Under mu: Trim asked the loop to give back its batch's room.
  bool trimAsked = false;
  std::atomic<bool> waiting{false};
  // The loop's own: a drain runs (a receiver's wake-up that leads back here
  // finds nothing to do rather than the batch being walked).
  bool draining = false;
  // The loop's own: the batch being queued. Swapped with the lists above,
  // so both keep their room and a drain allocates nothing once warm.
  std::vector<Item> runItems;
  std::vector<void*> runTo;
  std::vector<std::shared_ptr<const void>> runKeep;

  // Under mu, on the loop, outside a drain: gives back the room of the
  // batch and of the publishers' lists, where they are empty.
  void trimRun();

  // Under mu: moves what publishers added into the batch of the loop.
  void takeAll() {
    items.swap(runItems);
    to.swap(runTo);
    keep.swap(runKeep);
    lastKeep = nullptr;
    receivers = 0;
    waiting.store(false, std::memory_order_release);
  }

  // Under mu: the lists' room, publishers' and batch's. The batch's lists
  // change their room only under mu too (takeAll, trimRun); a drain only
  // reads and clears them.
  std::size_t held() const {
    return (items.capacity() + runItems.capacity()) * sizeof(Item) +
           (to.capacity() + runTo.capacity()) * sizeof(void*) +
           (keep.capacity() + runKeep.capacity()) * sizeof(std::shared_ptr<const void>);
  }

  ~Box() {
    for (const Item& i : items) MessagePtr::Adopt(i.m);
    for (const Item& i : runItems) MessagePtr::Adopt(i.m);
  }
};

LoopInboxes::LoopInboxes(std::function<void(std::size_t)> wake)
    : wake_(std::move(wake)), boxes_(new std::atomic<Box*>[kMaxLoops]) {
  for (std::size_t i = 0; i < kMaxLoops; ++i) boxes_[i].store(nullptr, std::memory_order_relaxed);
}

LoopInboxes::~LoopInboxes() {
  for (std::size_t i = 0; i < kMaxLoops; ++i) delete boxes_[i].load(std::memory_order_acquire);
}

LoopInboxes::Box* LoopInboxes::box(std::size_t loop) {
  if (loop >= kMaxLoops) return nullptr;
  Box* b = boxes_[loop].load(std::memory_order_acquire);
  if (b) return b;
  auto made = std::make_unique<Box>();
  if (boxes_[loop].compare_exchange_strong(b, made.get(), std::memory_order_acq_rel)) return made.release();
  return b;  // another thread made it first
}

bool LoopInboxes::Add(std::size_t loop, const MessagePtr& m, Client* const* to, std::size_t n, Keep keep) {
  return add(loop, m, reinterpret_cast<void* const*>(to), n, false, keep);
}

bool LoopInboxes::Add(std::size_t loop, const MessagePtr& m, Subscriber* const* to, std::size_t n,
                      Keep keep) {
  return add(loop, m, reinterpret_cast<void* const*>(to), n, true, keep);
}

void LoopInboxes::dropped(void* const* to, std::size_t n, bool subscribers) {
  for (std::size_t i = 0; i < n; ++i) {
    if (subscribers) {
      static_cast<Subscriber*>(to[i])->drops.fetch_add(1, std::memory_order_relaxed);
    } else {
      static_cast<Client*>(to[i])->drops.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

bool LoopInboxes::add(std::size_t loop, const MessagePtr& m, void* const* to, std::size_t n, bool subscribers,
                      Keep keep) {
  if (n == 0) return true;
  Box* b = box(loop);
  if (!b) return false;
  bool ask = false;
  {
    std::lock_guard lk(b->mu);
    if (b->receivers + n > kMaxWaiting) {
      // Counted while the receivers are surely alive: keep still holds them.
      dropped(to, n, subscribers);
      return true;
    }
    m->AddRef();
    b->items.push_back(Item{m.get(), nullptr, static_cast<std::uint32_t>(n), subscribers});
    b->to.insert(b->to.end(), to, to + n);
    b->receivers += n;
    ask = hold(*b, keep);
  }
  if (ask) wake_(loop);
  return true;
}

bool LoopInboxes::Add(std::size_t loop, const MessagePtr& m,
                      std::span<const std::span<Subscriber* const>> lists, Keep keep) {
  if (lists.empty()) return true;
  Box* b = box(loop);
  if (!b) return false;
  bool ask = false;
  {
    std::lock_guard lk(b->mu);
    for (const auto& to : lists) {
      if (to.empty()) continue;
      if (b->receivers + to.size() > kMaxWaiting) {
        dropped(reinterpret_cast<void* const*>(to.data()), to.size(), true);
        continue;
      }
      m->AddRef();
      b->items.push_back(Item{m.get(), reinterpret_cast<void* const*>(to.data()),
                              static_cast<std::uint32_t>(to.size()), true});
      b->receivers += to.size();
    }
    ask = hold(*b, keep);
  }
  if (ask) wake_(loop);
  return true;
}

bool LoopInboxes::hold(Box& b, Keep keep) {
  if (keep.id() && keep.id() != b.lastKeep) {
    b.lastKeep = keep.id();
    b.keep.push_back(keep.copy());
  }
  b.waiting.store(true, std::memory_order_release);
  if (b.drainAsked) return false;
  b.drainAsked = true;
  return true;
}

bool LoopInboxes::Waiting(std::size_t loop) const {
  if (loop >= kMaxLoops) return false;
  const Box* b = boxes_[loop].load(std::memory_order_acquire);
  return b && b->waiting.load(std::memory_order_acquire);
}

std::uint64_t LoopInboxes::Drain(std::size_t loop) {
  Box* b = loop < kMaxLoops ? boxes_[loop].load(std::memory_order_acquire) : nullptr;
  if (!b || b->draining) return 0;
  {
    std::lock_guard lk(b->mu);
    b->takeAll();
  }
  return queue(*b);
}

LoopInboxes::Answer LoopInboxes::DrainAsked(std::size_t loop, bool lookAgain) {
  Box* b = loop < kMaxLoops ? boxes_[loop].load(std::memory_order_acquire) : nullptr;
  if (!b) return {};
  // Called back from inside a drain: the running one is not done with its
  // batch, so the asked drain comes back rather than end.
  if (b->draining) return {0, lookAgain};
  bool trim = false;
  {
    std::lock_guard lk(b->mu);
    trim = std::exchange(b->trimAsked, false);
    if (lookAgain && b->items.empty()) {
      // The look that ends the drain: the next publisher asks anew.
      b->drainAsked = false;
      if (trim) b->trimRun();
      return {};
    }
    b->takeAll();
    if (!lookAgain) b->drainAsked = false;
  }
  const std::uint64_t queued = queue(*b);
  if (trim) {
    std::lock_guard lk(b->mu);
    b->trimRun();
  }
  return {queued, lookAgain};
}

namespace {

// Room for this many receivers stays: what a busy loop's turn needs, so that
// a sweep under load frees nothing that is grown back at once.
constexpr std::size_t kKeepReceivers = 16384;
constexpr std::size_t kKeepItems = 1024;

template <class T>
void release(std::vector<T>& v, std::size_t keep) {
  if (v.empty() && v.capacity() > keep) std::vector<T>().swap(v);
}

}  // namespace

void LoopInboxes::Box::trimRun() {
  release(runItems, kKeepItems);
  release(runTo, kKeepReceivers);
  release(runKeep, kKeepItems);
  // A drain that swapped the lists on its way here left the room on the
  // publishers' side.
  release(items, kKeepItems);
  release(to, kKeepReceivers);
  release(keep, kKeepItems);
}

void LoopInboxes::Trim() {
  for (std::size_t i = 0; i < kMaxLoops; ++i) {
    Box* b = boxes_[i].load(std::memory_order_acquire);
    if (!b) continue;
    bool ask = false;
    {
      std::lock_guard lk(b->mu);
      if (!b->items.empty()) continue;
      b->trimAsked = true;
      if (!b->drainAsked) ask = b->drainAsked = true;
    }
    // The batch is the loop's own: the drain asked here trims it, and the
    // publishers' lists with it, there.
    if (ask) wake_(i);
  }
}

std::size_t LoopInboxes::Held(std::size_t loop) const {
  if (loop >= kMaxLoops) return 0;
  Box* b = boxes_[loop].load(std::memory_order_acquire);
  if (!b) return 0;
  std::lock_guard lk(b->mu);
  return b->held();
}

// The batch taken by takeAll, queued for its receivers.
std::uint64_t LoopInboxes::queue(Box& b) {
  b.draining = true;
  std::uint64_t queued = 0;
  std::size_t k = 0;
  for (Item& i : b.runItems) {
    const MessagePtr m = MessagePtr::Adopt(std::exchange(i.m, nullptr));
    void* const* to = i.kept;
    if (!to) {
      to = b.runTo.data() + k;
      k += i.n;
    }
    if (i.subscribers) {
      for (std::uint32_t j = 0; j < i.n; ++j) static_cast<Subscriber*>(to[j])->push(m);
    } else {
      for (std::uint32_t j = 0; j < i.n; ++j) queued += static_cast<Client*>(to[j])->Send(m) ? 1 : 0;
    }
  }
  b.runItems.clear();
  b.runTo.clear();
  // Last: the receivers may go with it.
  b.runKeep.clear();
  b.draining = false;
  return queued;
}

}  // namespace kelb::server
