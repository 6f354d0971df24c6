// What a bridge to another chat system posts for a GeoChat.
#pragma once

#include <string>

namespace kelb::cot {

class Event;

// The sender (the __chat element's senderCallsign, else the contact
// callsign, else "TAK"), ": " and the remarks trimmed of Unicode white
// space; empty when there is no text.
std::string ChatLine(const Event& ev);

}  // namespace kelb::cot
