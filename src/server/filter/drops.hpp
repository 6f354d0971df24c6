// Drop rules with their per-sender windows, and the scrubber that checks and
// repairs positions.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/hub/message.hpp"

namespace kelb::server {

// Counts drop-rule matches per key in fixed 60-second windows.
class DropCounter {
 public:
  static constexpr std::size_t kMaxWindows = 50000;
  // Counts one match and says whether the window's count passed threshold.
  bool over(const std::string& key, std::int64_t threshold, cot::Time now = cot::Now());
  std::size_t size() const;

 private:
  struct Window {
    cot::Time start;
    std::int64_t n = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// True when a rule drops the message (control types never).
bool dropByRules(const Message& m, std::span<const DropRule> rules, DropCounter& counter,
                 cot::Time now = cot::Now());

// False when the event must be dropped; otherwise it may have been repaired.
bool scrubEvent(cot::Event& ev, std::string_view action);

}  // namespace kelb::server
