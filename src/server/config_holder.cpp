/*
 * Applies each change to a private copy under a writer mutex, saves it, then publishes it as a new
 * immutable snapshot, so a failed step leaves the current one standing.
 */
#include "server/config_holder.hpp"

namespace kelb::server {

Result<ConfigHolder::Snapshot> ConfigHolder::Update(const Mutator& mutate) {
  std::lock_guard lock(writeMu_);
  Config next = *cfg_.load(std::memory_order_acquire);
  if (mutate) {
    if (auto st = mutate(next); !st) return Fail(st.error());
  }
  next.fill();
  if (auto st = SaveConfig(dataDir_, next); !st) return Fail(st.error());
  auto snap = std::make_shared<const Config>(std::move(next));
  cfg_.store(snap, std::memory_order_release);
  return snap;
}

}  // namespace kelb::server
