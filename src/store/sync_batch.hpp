// Group commit: the writes one thread makes to its collections while a
// batch is applied there wait in the collections' write buffers, and one
// Commit then syncs each collection they touched once. A stream of changes
// that arrive faster than a disk syncs thus pays one sync per batch
// instead of one per change.
//
//   store::SyncBatch batch;
//   for (const Change& c : ready) {
//     store::SyncBatch::Scope in(batch);
//     apply(c);  // Put, Delete, Modify, ... as usual
//   }
//   if (auto st = batch.Commit(); !st) ...;  // announce only after this
//
// Until Commit the changes are seen by readers but may be lost by a crash,
// so nothing that depends on them may be announced before it. A Scope
// covers code that does not suspend: it marks the thread, not a task.
// Commit before the touched collections close.
#pragma once

#include <optional>
#include <vector>

#include "base/error.hpp"

namespace kelb::store {

class RawCollection;

class SyncBatch {
 public:
  SyncBatch() = default;
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

  // The writes of this thread join the batch while a Scope lives; scopes
  // nest, the innermost batch takes the writes.
  class Scope {
   public:
    explicit Scope(SyncBatch& b);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SyncBatch* prev_;
  };

  // A batch of the caller's own unless this thread applies one already:
  // then the writes join that one, and Commit here has nothing to sync.
  class Join;

  // Syncs (a durable collection) or flushes every collection written in
  // the batch, in the order they were first written, and starts the batch
  // anew. The first failure is returned; the others are still tried.
  Status Commit();
  // Collections written since the last Commit.
  bool Empty() const { return touched_.empty(); }

  // The batch a write of this thread joins, or null.
  static SyncBatch* Current();
  // Called by a collection that left a write in its buffer for the batch.
  void Note(RawCollection* c);

 private:
  std::vector<RawCollection*> touched_;
};

class SyncBatch::Join {
 public:
  Join() {
    if (!Current()) scope_.emplace(own_);
  }
  Join(const Join&) = delete;
  Join& operator=(const Join&) = delete;
  Status Commit() { return own_.Commit(); }

 private:
  SyncBatch own_;
  std::optional<Scope> scope_;
};

}  // namespace kelb::store
