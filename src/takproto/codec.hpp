// The TAK protocol version 1 message codec: an Event to a TakMessage and
// back. Six well-known detail elements (contact, __group, precisionlocation,
// status, takv, track) travel as sub-messages when they have exactly the
// expected shape; every other child of the detail travels as XML text.
// The codec sees the bare message; frame.hpp wraps it for streams and mesh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "cot/time.hpp"

namespace kelb::takproto {

// A decoded TakControl: the protocol versions the sender supports.
struct Control {
  uint32_t MinVersion = 0;
  uint32_t MaxVersion = 0;
  std::string ContactUID;
};

// One decoded TakMessage. The times are carried as received, not interpreted.
struct Message {
  std::optional<cot::Event> Event;
  std::optional<takproto::Control> Control;
  uint64_t SubmissionTime = 0;
  uint64_t CreationTime = 0;
};

// The TakMessage holding only the event (field 2); starts with 0x12. Never
// fails. The event's Version, Extra attributes and the detail element's own
// attributes are not carried.
std::string Marshal(const cot::Event& ev);

// The full decoder; a message without an event (a control message) is fine.
// Errors: the wire errors, ErrWireType for a known message field of another
// wire type, cot::ErrNoUID and cot::ErrNoType.
Result<Message> Unmarshal(std::string_view in);

// Unmarshal, then the event; ErrNoEvent when there is none.
Result<cot::Event> UnmarshalEvent(std::string_view in);

// Unix milliseconds of a time: 0 for the unset time and for any time before
// 1970; sub-millisecond parts dropped.
uint64_t millis(cot::Time t);
// The time ms milliseconds after the Unix epoch; 0 and values above 2^62
// give the unset time.
cot::Time fromMillis(uint64_t ms);

}  // namespace kelb::takproto
