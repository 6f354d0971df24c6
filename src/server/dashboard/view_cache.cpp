/*
 * Finds or makes a message's slot under mu_, then encodes outside the lock, so a long encoding
 * does not hold up lookups of other messages. Streams that share a slot meet at its once flag, one
 * per format. Slots leave in the order they were made; a hit does not renew one.
 */
#include "server/dashboard/view_cache.hpp"

#include "server/dashboard/view.hpp"

namespace kelb::server {

std::shared_ptr<ViewCache::Slot> ViewCache::slotOf(const MessagePtr& m, std::vector<MessagePtr>& evicted) {
  auto it = index_.find(m.get());
  if (it != index_.end()) return it->second;
  auto slot = std::make_shared<Slot>();
  Entry& e = ring_[next_];
  next_ = (next_ + 1) % kSize;
  // Has to come before the move below, which empties e.m and with it the key to erase.
  if (e.m) index_.erase(e.m.get());
  // The ring holds the message, so its address cannot be taken by another
  // while the entry lives.
  if (e.m) evicted.push_back(std::move(e.m));
  e.m = m;
  e.slot = slot;
  index_.emplace(m.get(), slot);
  return slot;
}

std::shared_ptr<const std::string> ViewCache::textOf(Slot& slot, const Message& m, bool full) {
  const int i = full ? 1 : 0;
  slot.once[i].Call([&] {
    slot.text[i] = std::make_shared<const std::string>(viewJSON(m, full));
    encoded_.fetch_add(1, std::memory_order_relaxed);
  });
  return slot.text[i];
}

std::shared_ptr<const std::string> ViewCache::get(const MessagePtr& m, bool full) {
  std::shared_ptr<Slot> slot;
  std::vector<MessagePtr> evicted;
  {
    std::lock_guard lk(mu_);
    slot = slotOf(m, evicted);
  }
  return textOf(*slot, *m, full);
}

void ViewCache::getAll(std::span<const MessagePtr> ms, bool full,
                       std::vector<std::shared_ptr<const std::string>>& out) {
  std::vector<std::shared_ptr<Slot>> slots;
  slots.reserve(ms.size());
  std::vector<MessagePtr> evicted;
  {
    std::lock_guard lk(mu_);
    // Holding the slots here keeps them usable even if later messages of the same batch push
    // earlier ones out of the ring.
    for (const MessagePtr& m : ms) slots.push_back(slotOf(m, evicted));
  }
  out.reserve(out.size() + ms.size());
  for (std::size_t i = 0; i < ms.size(); ++i) out.push_back(textOf(*slots[i], *ms[i], full));
}

}  // namespace kelb::server
