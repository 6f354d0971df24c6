#include "server/frame/config_holder.hpp"

#include <utility>

namespace kelb::server {

Result<ConfigHolder::Snapshot> ConfigHolder::Update(const Mutator& mutate) {
  std::lock_guard lock(writeMu_);
  Config next = *Get();
  if (mutate) {
    if (auto st = mutate(next); !st) return Fail(st.error());
  }
  next.fill();
  if (auto st = SaveConfig(dataDir_, next); !st) return Fail(st.error());
  auto snap = std::make_shared<const Config>(std::move(next));
  Snapshot old;  // freed outside the lock: a config takes microseconds to destroy
  {
    std::lock_guard swap(readMu_);
    old = std::exchange(cfg_, snap);
  }
  return snap;
}

}  // namespace kelb::server
