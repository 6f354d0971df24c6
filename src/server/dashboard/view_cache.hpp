// The JSON texts of recent messages' views, shared by every live stream: a
// message that fifty dashboards receive is encoded once per format. The
// recent messages are kept in a ring; one that has left it is encoded again
// if a slow stream still asks for it.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/hub/message.hpp"

namespace kelb::server {

class ViewCache {
 public:
  static constexpr std::size_t kSize = 4096;
  // The view of m as JSON, with its xml member when full is set.
  std::shared_ptr<const std::string> get(const MessagePtr& m, bool full);
  // The same for a stream's batch, looked up under one lock: appends the
  // views of ms to out, in order.
  void getAll(std::span<const MessagePtr> ms, bool full,
              std::vector<std::shared_ptr<const std::string>>& out);
  // How many views were encoded (a benchmark and the tests read it).
  std::uint64_t encoded() const { return encoded_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    OnceFlag once[2];
    std::shared_ptr<const std::string> text[2];
  };
  struct Entry {
    MessagePtr m;
    std::shared_ptr<Slot> slot;
  };
  std::mutex mu_;
  std::array<Entry, kSize> ring_;
  std::size_t next_ = 0;
  std::unordered_map<const Message*, std::shared_ptr<Slot>> index_;
  std::atomic<std::uint64_t> encoded_{0};

  // The slot of m, made when m has none; under mu_. A message pushed out of
  // the ring goes to evicted, to be released outside the lock.
  std::shared_ptr<Slot> slotOf(const MessagePtr& m, std::vector<MessagePtr>& evicted);
  std::shared_ptr<const std::string> textOf(Slot& slot, const Message& m, bool full);
};

}  // namespace kelb::server
