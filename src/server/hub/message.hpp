// One routed CoT event. A Message is made once by whoever publishes, then
// shared read-only by every queue, the cache and the writers; its three wire
// encodings are made on first use, once, and shared by every recipient.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cot/event.hpp"
#include "server/hub/ref.hpp"
#include "server/identity/group_mask.hpp"

namespace kelb::server {

class Client;
using ClientPtr = std::shared_ptr<Client>;

// Runs a function once across threads without a system call on the way: the
// encodings are made by writer threads that rarely race for the same message,
// and a racer just yields until the first one is done.
class OnceFlag {
 public:
  template <class F>
  void Call(F&& f) {
    if (state_.load(std::memory_order_acquire) == kDone) return;
    std::uint8_t expected = kIdle;
    if (state_.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) {
      f();
      state_.store(kDone, std::memory_order_release);
      return;
    }
    while (state_.load(std::memory_order_acquire) != kDone) std::this_thread::yield();
  }

 private:
  static constexpr std::uint8_t kIdle = 0, kRunning = 1, kDone = 2;
  std::atomic<std::uint8_t> state_{kIdle};
};

class Message final : public RefCounted {
 public:
  Message(cot::Event ev, ClientPtr source, GroupMask groups);

  // Changed only before publishing (filters, injectors); read-only afterwards.
  cot::Event Event;
  ClientPtr Source;  // null when the server made the message
  GroupMask Groups;  // as a rule the sender's write mask
  bool Everyone = false;
  cot::Time Received;
  bool NoReplay = false;
  bool NoHistory = false;
  bool ForceXML = false;
  bool SwitchProto = false;
  bool Disconnect = false;
  // Made here, from what a federate said, for this server's own clients:
  // never sent on to federates (each of them hears the federate itself).
  bool NoFederate = false;
  std::string Announce;
  std::int64_t Hops = 0;
  std::string Feed;
  bool FedReady = false;
  // Where a screening that had to wait stopped; only the screener reads it.
  std::uint8_t ScreenStage = 0;

  // The event as CoT XML, as a TAK protocol message, and as that message in a
  // stream frame. Safe from any thread; the bytes live as long as the message.
  std::string_view XML() const;
  std::string_view Proto() const;
  std::string_view StreamFrame() const;

  // The message's group names as the federation hub policy sees them, made by
  // make on the first call only.
  const std::vector<std::string>& HubGroups(const std::function<std::vector<std::string>()>& make) const;
  // What the federation links share of the message (its tagged copy and that
  // copy's encoding), made by make on the first call only.
  const std::shared_ptr<const void>& FedShared(
      const std::function<std::shared_ptr<const void>()>& make) const;

 private:
  friend class Hub;
  // The ticket of the message's latest broadcast (see Hub::stampSnapshot).
  mutable std::atomic<std::uint64_t> ticket_{0};
  mutable OnceFlag xmlOnce_, pbOnce_, frameOnce_, hubOnce_, fedOnce_;
  mutable std::string xml_, pb_, frame_;
  mutable std::vector<std::string> hubGroups_;
  mutable std::shared_ptr<const void> fedShared_;
};

using MessagePtr = Ref<Message>;

// A message with Received = now and every flag false.
MessagePtr NewMessage(cot::Event ev, ClientPtr source, GroupMask groups);

// How many encodings of each form this process has made: a benchmark and the
// tests read them to prove that one message is encoded once per form.
struct EncodingCounts {
  std::uint64_t xml = 0, proto = 0, frame = 0;
};
EncodingCounts Encodings();

}  // namespace kelb::server
