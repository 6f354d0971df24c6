// What every source that is not a stream connection shares: datagrams
// decoded into events (UDP, multicast, datagram feeds), and the relay
// clients that stand for such a source in the hub (StreamService::relayClient
// and ingestRelay).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "cot/event.hpp"

namespace kelb::server {

// The CoT types that the stream handling consumes and never routes.
std::span<const std::string_view> unroutedControlTypes();

// An empty datagram gives none; one whose first byte is 0xBF is one TAK
// protocol mesh frame and gives its event, if any; anything else is read as
// an XML fragment and every element that converts to an event is returned,
// in order, the others skipped.
std::vector<cot::Event> decodeDatagram(std::string_view data);

// Whether an event that a relay source took in is dropped before routing:
// pings, the unrouted control types, "t-x-takp" types, and events that carry
// the flow tag of serverUID (this server's own, coming back; an empty
// serverUID checks none).
bool relayDrops(const cot::Event& ev, std::string_view serverUID);

}  // namespace kelb::server
