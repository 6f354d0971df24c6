#include "server/dashboard/view_cache.hpp"

#include "server/dashboard/view.hpp"

namespace kelb::server {

std::shared_ptr<const std::string> ViewCache::get(const MessagePtr& m, bool full) {
  std::shared_ptr<Slot> slot;
  MessagePtr evicted;
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(m.get());
    if (it != index_.end()) {
      slot = it->second;
    } else {
      slot = std::make_shared<Slot>();
      Entry& e = ring_[next_];
      next_ = (next_ + 1) % kSize;
      if (e.m) index_.erase(e.m.get());
      // The ring holds the message, so its address cannot be taken by another
      // while the entry lives; it is released outside the lock.
      evicted = std::move(e.m);
      e.m = m;
      e.slot = slot;
      index_.emplace(m.get(), slot);
    }
  }
  const int i = full ? 1 : 0;
  slot->once[i].Call([&] {
    slot->text[i] = std::make_shared<const std::string>(viewJSON(*m, full));
    encoded_.fetch_add(1, std::memory_order_relaxed);
  });
  return slot->text[i];
}

}  // namespace kelb::server
