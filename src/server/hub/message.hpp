// One routed CoT event. A Message is made once by whoever publishes, then
// shared read-only by every queue, the cache and the writers; its three wire
// encodings are made on first use, once, and shared by every recipient.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cot/event.hpp"
#include "server/hub/ref.hpp"
#include "server/identity/group_mask.hpp"

namespace kelb::server {

class Client;
using ClientPtr = std::shared_ptr<Client>;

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
  std::string Announce;
  std::int64_t Hops = 0;
  std::string Feed;
  bool FedReady = false;

  // The event as CoT XML, as a TAK protocol message, and as that message in a
  // stream frame. Safe from any thread; the bytes live as long as the message.
  std::string_view XML() const;
  std::string_view Proto() const;
  std::string_view StreamFrame() const;

  // The message's group names as the federation hub policy sees them, made by
  // make on the first call only.
  const std::vector<std::string>& HubGroups(const std::function<std::vector<std::string>()>& make) const;

 private:
  mutable std::once_flag xmlOnce_, pbOnce_, frameOnce_, hubOnce_;
  mutable std::string xml_, pb_, frame_;
  mutable std::vector<std::string> hubGroups_;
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
