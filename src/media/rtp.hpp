// The fixed RTP header (RFC 3550): the one parser every part of the media
// server reads packets with. It works in place and allocates nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace kelb::media {

inline constexpr ErrorId ErrRTPShort{"rtp packet too short"};

struct RTPHeader {
  bool Marker = false;
  std::uint8_t PayloadType = 0;
  std::uint16_t Seq = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
};

struct RTPPacket {
  RTPHeader Header;
  std::string_view Payload;  // a view into the packet, padding cut off
};

// Any malformed packet gives ErrRTPShort.
Result<RTPPacket> ParseRTP(std::string_view pkt);

// A random synchronization source for a stream the server sends.
std::uint32_t RandomSSRC();

}  // namespace kelb::media
