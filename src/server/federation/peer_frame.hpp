// The CoT a peer link writes of its own (presence, ping, the auth element)
// and the flow-tagged copy of every relayed message.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "cot/event.hpp"
#include "server/hub/message.hpp"

namespace kelb::server {

// This server's contact on links: UID, type a-f-G-U-C, stale 180 s, callsign
// and Droid name = name, group White as HQ.
cot::Event peerPresence(std::string_view uid, std::string_view name, std::string_view version);
// The keep-alive: UID + "-ping", type t-x-c-t, stale 20 s, empty detail.
cot::Event peerPing(std::string_view uid);
// <auth><cot username=".." password=".." uid=".."/></auth>, escaped by the
// element writer.
std::string authMessage(std::string_view user, std::string_view password, std::string_view uid);

// A copy of the event with the relay mark tag (this server's UID) at the
// current time, as CoT XML appended to out.
void outbound(std::string& out, const cot::Event& ev, std::string_view tag);

// The flow-tagged XML of the messages in flight, made once per message and
// shared by every link that sends it: the links of one server receive the
// same messages at nearly the same time, so a small table keyed by the
// message finds almost every repeat.
class OutboundCache {
 public:
  explicit OutboundCache(std::string tag) : tag_(std::move(tag)) {}
  // Appends the flow-tagged XML of m to out.
  void Append(std::string& out, const MessagePtr& m);
  const std::string& tag() const { return tag_; }

 private:
  struct Slot {
    std::mutex mu;
    MessagePtr msg;  // held, so that its address is not reused while cached
    std::string xml;
  };
  static constexpr std::size_t kSlots = 256;
  const std::string tag_;
  std::array<Slot, kSlots> slots_;
};

}  // namespace kelb::server
