/*
 * Builds the CoT events and the auth element that a peer link sends on its own account, and
 * encodes relayed events with a flow tag. OutboundCache::Append calls outbound on a miss and
 * otherwise reuses the text kept in the message's slot.
 */
#include "server/federation/peer_frame.hpp"

#include <chrono>
#include <functional>

#include "xmltree/node.hpp"

namespace kelb::server {

using namespace std::chrono_literals;

cot::Event peerPresence(std::string_view uid, std::string_view name, std::string_view version) {
  cot::Event ev = cot::New(std::string(uid), "a-f-G-U-C", "h-g-i-g-o", 180s);
  ev.Point = cot::Point{0, 0, cot::kUnknown, cot::kUnknown, cot::kUnknown};
  ev.Detail().AddNew("takv", "device", "server", "platform", "KELB TAK", "os", "KELB TAK", "version", version);
  ev.Detail().AddNew("contact", "callsign", name, "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("__group", "name", "White", "role", "HQ");
  ev.Detail().AddNew("uid", "Droid", name);
  return ev;
}

cot::Event peerPing(std::string_view uid) {
  return cot::New(std::string(uid) + "-ping", "t-x-c-t", "h-g-i-g-o", 20s);
}

std::string authMessage(std::string_view user, std::string_view password, std::string_view uid) {
  xmltree::Node auth("auth");
  auth.AddNew("cot", "username", user, "password", password, "uid", uid);
  return auth.String();
}

void outbound(std::string& out, const cot::Event& ev, std::string_view tag) {
  // The tag goes on a clone because the event is shared with other receivers.
  cot::Event copy = ev.Clone();
  copy.AddFlowTag(tag, cot::Time::Now());
  out.reserve(out.size() + 512);
  copy.AppendXML(out);
}

void OutboundCache::Append(std::string& out, const MessagePtr& m) {
  // Two messages can fall into one slot; the later one then evicts the earlier, which costs a new
  // encoding if that is asked for again.
  Slot& s = slots_[std::hash<const void*>{}(m.get()) % kSlots];
  // Made under the slot's lock: a second link that wants the same message
  // waits for the one encoding instead of making its own.
  std::lock_guard lk(s.mu);
  if (s.msg.get() != m.get()) {
    s.xml.clear();
    outbound(s.xml, m->Event, tag_);
    s.msg = m;
  }
  // Copied while the lock is held, as another message may overwrite the slot afterwards.
  out += s.xml;
}

}  // namespace kelb::server
