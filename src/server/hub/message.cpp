/*
 * Builds the text, protobuf and framed forms of an event on demand, each behind its own once flag,
 * so later callers get the bytes the first one made. Asking for a frame also makes and counts the
 * protobuf form. The returned views point into the message, so the caller must hold a reference
 * while using them.
 */
#include "server/hub/message.hpp"

#include <atomic>

#include "takproto/codec.hpp"
#include "takproto/frame.hpp"

namespace kelb::server {

namespace {
std::atomic<std::uint64_t> xmlCount{0}, protoCount{0}, frameCount{0};
}  // namespace

Message::Message(cot::Event ev, ClientPtr source, GroupMask groups)
    : Event(std::move(ev)), Source(std::move(source)), Groups(std::move(groups)), Received(cot::Now()) {}

std::string_view Message::XML() const {
  xmlOnce_.Call([this] {
    xml_.reserve(512);
    Event.AppendXML(xml_);
    xmlCount.fetch_add(1, std::memory_order_relaxed);
  });
  return xml_;
}

std::string_view Message::Proto() const {
  pbOnce_.Call([this] {
    pb_ = takproto::Marshal(Event);
    protoCount.fetch_add(1, std::memory_order_relaxed);
  });
  return pb_;
}

std::string_view Message::StreamFrame() const {
  frameOnce_.Call([this] {
    // Proto waits on pbOnce_, not on the flag this lambda already holds; calling StreamFrame from
    // here would spin forever.
    const std::string_view pb = Proto();
    frame_.reserve(pb.size() + 6);
    takproto::AppendStreamFrame(frame_, pb);
    frameCount.fetch_add(1, std::memory_order_relaxed);
  });
  return frame_;
}

const std::vector<std::string>& Message::HubGroups(
    const std::function<std::vector<std::string>()>& make) const {
  hubOnce_.Call([&] { hubGroups_ = make(); });
  return hubGroups_;
}

const std::shared_ptr<const void>& Message::FedShared(
    const std::function<std::shared_ptr<const void>()>& make) const {
  fedOnce_.Call([&] { fedShared_ = make(); });
  return fedShared_;
}

MessagePtr NewMessage(cot::Event ev, ClientPtr source, GroupMask groups) {
  return MakeRef<Message>(std::move(ev), std::move(source), std::move(groups));
}

EncodingCounts Encodings() {
  // Three separate loads, not one snapshot: if another thread makes a frame between the last two,
  // frame can read one higher than proto.
  return {xmlCount.load(std::memory_order_relaxed), protoCount.load(std::memory_order_relaxed),
          frameCount.load(std::memory_order_relaxed)};
}

}  // namespace kelb::server
