// Deliveries crossing to another event loop. A publisher appends the
// message and its receivers on that loop to the loop's inbox under a short
// lock and asks for a drain only when none is asked yet; the loop then
// queues everything that arrived meanwhile, for clients and subscribers
// alike, in one go. A drain that found something keeps the inbox asked and
// looks again after the loop's other ready handlers, so a publisher that
// keeps publishing pays no wake-up at all; the look that finds the inbox
// empty ends the drain, and the next publisher asks anew. So a loop that is
// busy takes many messages per wake-up, and one client's queue is only ever
// touched by its own loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "server/hub/message.hpp"
#include "server/hub/queue.hpp"

namespace kelb::server {

class Subscriber;

class LoopInboxes {
 public:
  // Receivers waiting in one loop's inbox at most; beyond that a delivery is
  // dropped and counted as a drop of each of its receivers, so a loop that
  // stopped draining (a stopped runtime) holds a bounded amount.
  static constexpr std::size_t kMaxWaiting = std::size_t{1} << 20;
  // Loops that may have an inbox (far more than any machine has cores).
  static constexpr std::size_t kMaxLoops = 1024;

  // wake(loop) must make loop call DrainAsked(loop, ...) later; it is
  // called when a publisher finds no drain asked of that loop.
  explicit LoopInboxes(std::function<void(std::size_t loop)> wake);
  ~LoopInboxes();
  LoopInboxes(const LoopInboxes&) = delete;
  LoopInboxes& operator=(const LoopInboxes&) = delete;

  // What holds a delivery's receivers alive, as the caller has it (valid
  // for the call it is passed to): copied into the inbox only when it is not
  // the one the inbox holds already, so that messages over one client
  // snapshot or subscriber set raise its count once per drain rather than
  // once per message.
  class Keep {
   public:
    Keep() = default;
    // Implicit, so that callers pass their shared_ptr as it is.
    template <class T>
    Keep(const std::shared_ptr<T>& p)
        : id_(p.get()), from_(&p), copy_([](const void* q) {
            return std::shared_ptr<const void>(*static_cast<const std::shared_ptr<T>*>(q));
          }) {}
    const void* id() const { return id_; }
    std::shared_ptr<const void> copy() const { return copy_ ? copy_(from_) : nullptr; }

   private:
    const void* id_ = nullptr;
    const void* from_ = nullptr;
    std::shared_ptr<const void> (*copy_)(const void*) = nullptr;
  };

  // From any thread: m for the clients or subscribers of `to`, all on
  // loop; keep holds them alive until the loop has queued m for them.
  // False when loop cannot have an inbox (the caller queues at once).
  bool Add(std::size_t loop, const MessagePtr& m, Client* const* to, std::size_t n, Keep keep);
  bool Add(std::size_t loop, const MessagePtr& m, Subscriber* const* to, std::size_t n, Keep keep);
  // m for the subscribers of every list in lists, all on loop. The lists
  // stay where they are as long as keep lives (a subscriber set), so the
  // inbox points at them instead of copying them.
  bool Add(std::size_t loop, const MessagePtr& m, std::span<const std::span<Subscriber* const>> lists,
           Keep keep);

  // On loop only: queues everything its inbox holds, in the order it was
  // added; returns the copies queued for clients. Leaves the drain asked.
  std::uint64_t Drain(std::size_t loop);

  struct Answer {
    std::uint64_t queued = 0;  // copies queued for clients
    bool again = false;        // the caller must call again later on loop
  };
  // On loop only, as the drain a wake asked for. lookAgain: the caller can
  // call again after the loop's ready handlers; then the drain stays asked
  // (publishers wake nobody) until a call finds the inbox empty. Otherwise
  // the drain ends with this call.
  Answer DrainAsked(std::size_t loop, bool lookAgain);
  // Whether loop's inbox holds something (then the loop drains it before
  // queueing anything itself, so that no sender's messages overtake each
  // other).
  bool Waiting(std::size_t loop) const;

  // From any thread, by a periodic sweep: every inbox that is empty gives
  // the room a burst grew back to the heap, on a drain it asks of its loop
  // (the loop's batch is touched only there). A storm's reports grow the
  // lists to megabytes, which a quiet server would keep otherwise.
  void Trim();
  // The bytes loop's inbox keeps for its lists, empty or not (for tests and
  // memory accounting).
  std::size_t Held(std::size_t loop) const;

 private:
  struct Item {
    Message* m;  // holds one reference
    // The receivers: n of them at kept, or else the next n of the box's list.
    void* const* kept;
    std::uint32_t n;
    bool subscribers;
  };
  struct Box;
  Box* box(std::size_t loop);
  bool add(std::size_t loop, const MessagePtr& m, void* const* to, std::size_t n, bool subscribers,
           Keep keep);
  // Under b's lock: keep among what the batch holds on to; whether a drain
  // must be asked.
  static bool hold(Box& b, Keep keep);
  static void dropped(void* const* to, std::size_t n, bool subscribers);
  static std::uint64_t queue(Box& b);

  const std::function<void(std::size_t)> wake_;
  std::unique_ptr<std::atomic<Box*>[]> boxes_;
};

}  // namespace kelb::server
