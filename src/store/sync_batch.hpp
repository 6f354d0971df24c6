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
// so nothing that depends on them may be announced before it: the
// collections' change hooks (replication among them) hear of them at the
// Commit, after the sync, in the order they were made. A Scope covers code
// that does not suspend: it marks the thread, not a task. Commit before the
// touched collections close; a batch left without one commits as it ends.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace kelb::store {

class RawCollection;

class SyncBatch {
 public:
  SyncBatch() = default;
  ~SyncBatch();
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
  // anew. The first failure is returned; the others are still tried. Then
  // the change hooks run, in order, for the changes now synced; those of a
  // collection whose sync failed wait until it has written its log anew.
  Status Commit();
  // Collections written since the last Commit.
  bool Empty() const { return touched_.empty() && pending_.empty(); }

  // The batch a write of this thread joins, or null.
  static SyncBatch* Current();
  // Called by a collection that left a write in its buffer for the batch.
  void Note(RawCollection* c);
  // Called by a collection for the announcement of such a write.
  void Defer(RawCollection* c, std::function<void()> announce);

 private:
  struct Pending {
    RawCollection* c;
    std::function<void()> announce;
  };
  std::vector<RawCollection*> touched_;
  std::vector<Pending> pending_;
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
