// The federated event message that federated servers exchange for every
// routed event (version 1 links frame it with FedFrame, version 2 links send
// it as the gRPC event message): an event as a geo event message with its
// track, status, precision location and image as typed fields, a remote
// contact change, the groups, the provenance, the hop counts, opaque hop
// limits, the data feed and the mission GUIDs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "takproto/fed.hpp"

namespace kelb::takproto {

// A contact of the sending server: Operation 1 announces it, 4 removes it.
struct ContactEntry {
  int64_t Operation = 0;
  std::string UID;
  std::string Callsign;
  std::string Phone;
  std::string Sip;
  std::string DirectConnect;
  bool operator==(const ContactEntry&) const = default;
};

struct FedEvent {
  // Shared and read-only: a routed event goes to several links unchanged; a
  // receiver that changes a decoded event changes a Clone.
  std::shared_ptr<const cot::Event> Event;
  std::optional<ContactEntry> Contact;
  std::vector<std::string> Groups;
  std::vector<takproto::Provenance> Provenance;
  int64_t MaxHops = 0;
  int64_t CurrentHops = 0;
  std::string HopLimits;  // opaque, carried unchanged
  // These two travel only with an event.
  std::string FeedUID;
  std::vector<std::string> MissionGUIDs;
  // The event field as MarshalFedEventField made it of Event, FeedUID and
  // MissionGUIDs, for a message that goes to many links; when set it is
  // written in place of encoding Event again.
  std::shared_ptr<const std::string> EventField;
};

// The event field (number 1, tag and length included) of a FedEvent.
std::string MarshalFedEventField(const cot::Event& ev, std::string_view feedUID,
                                 const std::vector<std::string>& missionGUIDs);

// Never fails and never changes the event (the detail is edited on a copy).
std::string MarshalFed(const FedEvent& fe);

// Errors: the wire errors at any depth, ErrWireType for a field 1 or 2 that
// is not length-delimited, cot::ErrNoUID and cot::ErrNoType for an event
// without them. No record on an error.
Result<FedEvent> UnmarshalFed(std::string_view in);

// The message behind its length as a 4-byte big-endian number. A message must
// be below 4 GiB; federation messages are far smaller.
std::string FedFrame(std::string_view msg);

}  // namespace kelb::takproto
