// The MQTT 3.1 / 3.1.1 wire layer shared by the broker and the client:
// fixed headers, building packets, the PUBLISH encoding, the body parsers,
// the topic-name and topic-filter rules and topic matching. Nothing here
// keeps state, opens sockets or logs, so the fuzz target drives it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::mqtt {

inline constexpr ErrorId ErrMalformed{"mqtt: malformed packet"};
inline constexpr ErrorId ErrTooLarge{"mqtt: packet too large"};
// How a connection's reads and writes end besides: the peer ended the
// stream (end of stream or a reset; the text is the system's), the
// connection was closed on this side, or a deadline passed.
inline constexpr ErrorId ErrEnded{"mqtt: connection closed by peer"};
inline constexpr ErrorId ErrClosedHere{"mqtt: connection closed"};
inline constexpr ErrorId ErrTimeout{"mqtt: i/o timeout"};

// The largest remaining length accepted when a caller sets none.
inline constexpr std::size_t kDefaultMaxPacket = 1048576;
// The largest remaining length the four length bytes can express.
inline constexpr std::size_t kMaxRemaining = 268435455;
// The longest string the 2-byte length prefix can carry.
inline constexpr std::size_t kMaxString = 65535;

enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// One application message: as the broker hands it to its publish hook
// (Client: the publishing session's client id) and as the client hands it
// to its owner (Client empty).
struct Message {
  std::string Topic;
  std::string Payload;
  std::string Client;
};

// One control packet as read from a stream.
struct Packet {
  uint8_t Type = 0;   // high four bits of the first byte
  uint8_t Flags = 0;  // low four bits
  std::string Body;   // exactly the remaining length
};

// The fixed header at the front of buffered bytes.
struct FixedHeader {
  uint8_t First = 0;
  std::size_t Length = 0;  // the remaining length
  std::size_t Size = 0;    // bytes of the fixed header itself (2 to 5)
};

// Decodes the fixed header at the front of bytes: nullopt while more bytes
// are needed; ErrMalformed for a length that would need a fifth byte;
// ErrTooLarge for a length above limit (decided before any body byte is
// needed, so a caller allocates nothing for it).
Result<std::optional<FixedHeader>> ScanHeader(std::string_view bytes, std::size_t limit);

// The whole packet at the front of bytes, for in-memory input: nullopt
// while more bytes are needed; *used receives the bytes it took.
Result<std::optional<Packet>> SplitPacket(std::string_view bytes, std::size_t limit, std::size_t* used);

// The packet builder: the first byte, the remaining length (the sum of the
// parts) and the parts, in one buffer.
std::string BuildPacket(uint8_t first, std::initializer_list<std::string_view> parts);
// Appends the encoded remaining length n (at most kMaxRemaining).
void AppendLength(std::string& out, std::size_t n);
// A 2-byte big-endian length and the bytes (at most kMaxString of them).
void AppendString(std::string& out, std::string_view s);
void AppendU16(std::string& out, uint16_t v);

// A PUBLISH of topic and payload; the identifier is written only at a QoS
// above 0.
std::string publishPacket(std::string_view topic, std::string_view payload, int qos = 0, uint16_t id = 0,
                          bool retain = false);
// A 4-byte acknowledgement: first byte, 0x02 and the identifier.
std::string AckPacket(uint8_t first, uint16_t id);

// Whether a topic filter may be subscribed.
bool validFilter(std::string_view filter);
// Whether a topic name may be published on: not empty, at most 65,535
// bytes, none of "+", "#" and NUL.
bool ValidTopic(std::string_view topic);
// Whether topic matches filter; a wildcard at the first level never
// matches a topic that starts with "$". Most filters a topic is tried
// against differ from it at the first byte: that answer costs no call.
bool matchLevels(std::string_view filter, std::string_view topic);
inline bool Match(std::string_view filter, std::string_view topic) {
  if (!filter.empty() && !topic.empty() && filter[0] != topic[0] && filter[0] != '+' && filter[0] != '#')
    return false;
  return matchLevels(filter, topic);
}

// Body parsers. Their views point into the body they were given.
struct Connect {
  std::string_view Protocol;  // "MQTT" or "MQIsdp" for the versions spoken here
  uint8_t Level = 0;
  uint8_t Flags = 0;
  uint16_t KeepAlive = 0;  // seconds
  std::string_view ClientID;
  bool HasUser = false;
  std::string_view User;
  bool HasPassword = false;
  std::string_view Password;
};
// ErrMalformed when the body is too short for a field it announces; bytes
// after the last field are ignored. Only levels 3 and 4 have this layout.
Result<Connect> ParseConnect(std::string_view body);
// The protocol name and level that every version's CONNECT begins with, so
// that a version this broker does not speak gets an answer it can read.
struct ConnectVersion {
  std::string_view Protocol;
  uint8_t Level = 0;
};
std::optional<ConnectVersion> ParseConnectVersion(std::string_view body);

struct Publish {
  std::string_view Topic;
  int QoS = 0;  // 0 to 3, from the flags
  uint16_t ID = 0;
  std::string_view Payload;
};
// ErrMalformed when the body is too short for the topic and identifier.
Result<Publish> ParsePublish(uint8_t flags, std::string_view body);

struct Subscribe {
  uint16_t ID = 0;
  std::vector<std::string_view> Filters;  // in request order, with duplicates
};
// ErrMalformed for a body without identifier, without entries or with an
// entry cut short.
Result<Subscribe> ParseSubscribe(std::string_view body);

struct Unsubscribe {
  uint16_t ID = 0;  // 0 when the body is shorter than 2 bytes
  std::vector<std::string_view> Filters;
};
// Never fails: an entry cut short ends the list.
Unsubscribe ParseUnsubscribe(std::string_view body);

// The 2-byte identifier at the front of body, 0 when it is shorter.
uint16_t LeadingID(std::string_view body);

}  // namespace kelb::mqtt
