// The ROL messages of one peer's stream that were read together: their
// store writes are synced once, at the batch's Commit, and what they
// announce (notices to local subscribers, relays to the other peers) waits
// until then, so that nothing goes out that was not stored. A peer that
// sends faster than the disk syncs thus costs one sync per batch.
//
//   RolBatch batch;
//   for (;;) {
//     if (!batch.Empty() && (!stream.Buffered() || batch.Full())) fed.commitROL(batch);
//     auto m = co_await stream.Recv();  // returns at once while Buffered()
//     ...
//     fed.handleROL(c, in, node, rol, &batch);
//   }
//
// A batch is committed before its reader waits: it never spans a wait.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "store/sync_batch.hpp"

namespace kelb::server {

class RolBatch {
 public:
  // Messages that wait for one Commit at most.
  static constexpr std::size_t kMaxMessages = 256;

  RolBatch() = default;
  RolBatch(const RolBatch&) = delete;
  RolBatch& operator=(const RolBatch&) = delete;

  bool Empty() const { return messages_ == 0 && held_.empty() && writes_.Empty(); }
  bool Full() const { return messages_ >= kMaxMessages; }

  // Syncs the batch's writes, then runs what it held back, in order; when
  // the writes could not be synced, drops that and returns why.
  Status Commit();

  // For the code that applies a message: its writes go to writes(), what
  // it would announce to Hold.
  store::SyncBatch& writes() { return writes_; }
  void Hold(std::function<void()> fn) { held_.push_back(std::move(fn)); }
  void Counted() { ++messages_; }

 private:
  store::SyncBatch writes_;
  std::vector<std::function<void()>> held_;
  std::size_t messages_ = 0;
};

}  // namespace kelb::server
