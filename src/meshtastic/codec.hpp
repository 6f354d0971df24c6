// The Meshtastic messages the bridge reads and writes: the service envelope
// that gateways publish over MQTT, the mesh packet inside it, the decoded
// data of a packet, and the payloads for positions (port 3), node
// information (port 4), device telemetry (port 67) and the ATAK plugin
// (port 72). Written on the shared protobuf wire layer (takproto/wire.hpp)
// against the field numbers of the public Meshtastic schema; no generated
// code. Only the fields below are read or written; every other field is
// skipped when reading.
//
// Reading: every parser walks its input once and returns Parsed<T>, the
// record and an error. The error is always ErrMalformed. Check it first: a
// record that comes with an error may be partly filled. A message nested in
// another (the packet of an envelope, the data of a packet, the parts of a
// TAK packet) is read in the outer walk; its error does not stop that walk
// and is returned once it has finished. Number fields are taken whatever
// wire type they come with (a length-delimited one reads as 0, 32-bit fields
// keep the low 32 bits); a text or bytes field of another wire type than 2
// reads as empty; a nested message of another wire type is not read. When a
// field occurs more than once, the last occurrence wins. Texts and bytes are
// copies of their own, never views into the input.
//
// Writing: Marshal writes the fields in ascending number, each only under
// its condition (mostly: when not 0 or empty); a nested message that
// encodes to nothing is left out. Writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::meshtastic {

inline constexpr ErrorId ErrMalformed{"meshtastic: malformed message"};

// The destination node number that means every node of the mesh.
inline constexpr uint32_t kBroadcast = 0xFFFFFFFF;

// Application port numbers (Data.Portnum) of the payloads read here.
inline constexpr uint32_t kPortText = 1;        // UTF-8 text, no record
inline constexpr uint32_t kPortPosition = 3;    // Position
inline constexpr uint32_t kPortNodeInfo = 4;    // User
inline constexpr uint32_t kPortTelemetry = 67;  // read with ParseDeviceMetrics
inline constexpr uint32_t kPortATAK = 72;       // TAKPacket

// A parse result: the record as far as it was read, and the error if any.
//   auto [pkt, err] = ParsePacket(bytes);
//   if (err) ...;
template <typename T>
struct Parsed {
  T value{};
  std::optional<Error> err;
};

// The decoded data of a packet (schema: Data).
struct Data {
  uint32_t Portnum = 0;    // 1
  std::string Payload;     // 2
  uint32_t Dest = 0;       // 4, fixed32
  uint32_t Source = 0;     // 5, fixed32
  uint32_t RequestID = 0;  // 6, fixed32
  uint32_t ReplyID = 0;    // 7, fixed32
  uint32_t Emoji = 0;      // 8, fixed32

  std::string Marshal() const;
};

// One mesh packet (schema: MeshPacket). A packet carries its data either in
// clear (Decoded) or encrypted (Encrypted, see crypto.hpp); Marshal writes
// Decoded whenever it is present and Encrypted only when it is not.
struct Packet {
  uint32_t From = 0;                        // 1, fixed32, always written
  uint32_t To = 0;                          // 2, fixed32, always written
  uint32_t Channel = 0;                     // 3: the channel hash (ChannelHash)
  std::optional<meshtastic::Data> Decoded;  // 4
  std::string Encrypted;                    // 5
  uint32_t ID = 0;                          // 6, fixed32
  uint32_t RxTime = 0;                      // 7, fixed32
  uint32_t HopLimit = 0;                    // 9
  bool WantAck = false;                     // 10
  bool ViaMQTT = false;                     // 14
  uint32_t HopStart = 0;                    // 15

  std::string Marshal() const;
};

// What a gateway publishes on "<root>/2/e/<channel>/<gateway>" (schema:
// ServiceEnvelope).
struct Envelope {
  std::optional<meshtastic::Packet> Packet;  // 1
  std::string ChannelID;                     // 2: channel name
  std::string GatewayID;                     // 3: "!%08x" of the gateway's node

  std::string Marshal() const;
};

// A position report (schema: Position). The Has... flags are set by the
// reader and never written.
struct Position {
  int32_t LatI = 0;          // 1, sfixed32, 1e-7 degree, always written
  int32_t LonI = 0;          // 2, sfixed32, 1e-7 degree, always written
  int32_t Altitude = 0;      // 3, int32, metres
  uint32_t Time = 0;         // 4, fixed32, seconds since 1970
  uint32_t GroundSpeed = 0;  // 15
  uint32_t GroundTrack = 0;  // 16: see Course
  uint32_t Sats = 0;         // 19, read only
  // Fields 1 and 2 were both read and are not both 0.
  bool HasPosition = false;
  bool HasAltitude = false;  // field 3 was read
  bool HasSpeed = false;     // field 15 was read
  bool HasTrack = false;     // field 16 was read

  // The course in degrees, 0 up to 360, when a track was read. GroundTrack
  // up to 36,000 is in hundredths of a degree, above that in 1e-5 degree.
  std::optional<double> Course() const;
  std::string Marshal() const;
};

// The node information of a node (schema: User); not the server's accounts.
struct User {
  std::string ID;         // 1: "!%08x" of the node number
  std::string LongName;   // 2
  std::string ShortName;  // 3
  uint32_t HWModel = 0;   // 5: hardware model number
  uint32_t Role = 0;      // 7: device role number

  std::string Marshal() const;
};

// The device metrics of a telemetry message (schema: Telemetry field 2,
// DeviceMetrics); read only.
struct DeviceMetrics {
  uint32_t Battery = 0;  // 1, percent
  bool HasBattery = false;
  float Voltage = 0;    // 2, fixed32 single-precision bits, volts
  uint32_t Uptime = 0;  // 5, seconds
};

// The position part of a TAK packet.
struct PLI {
  int32_t LatI = 0;      // 1, sfixed32, 1e-7 degree, always written
  int32_t LonI = 0;      // 2, sfixed32, always written
  int32_t Altitude = 0;  // 3, int32, metres
  uint32_t Speed = 0;    // 4
  uint32_t Course = 0;   // 5
};

// The chat part of a TAK packet.
struct GeoChat {
  std::string Message;     // 1
  std::string To;          // 2
  std::string ToCallsign;  // 3
};

// A packet of the ATAK plugin (schema: TAKPacket). The nested Contact (2),
// Group (3) and Status (4) messages are flattened into their fields. Fields
// 5 (PLI), 6 (Chat) and 7 (Detail) are alternatives: Marshal writes the PLI
// when present, else the chat when present, else the detail. A field 5 or 6
// that is read makes its record present even when it is empty.
struct TAKPacket {
  bool Compressed = false;             // 1
  std::string Callsign;                // 2.1
  std::string DeviceCallsign;          // 2.2
  uint32_t Role = 0;                   // 3.1
  uint32_t Team = 0;                   // 3.2
  uint32_t Battery = 0;                // 4.1
  std::optional<meshtastic::PLI> PLI;  // 5
  std::optional<GeoChat> Chat;         // 6
  std::string Detail;                  // 7

  std::string Marshal() const;
};

// An envelope without a packet is malformed; otherwise the error of the
// envelope itself, else that of its packet or the packet's data.
Parsed<Envelope> ParseEnvelope(std::string_view in);
Parsed<Packet> ParsePacket(std::string_view in);
Parsed<Data> ParseData(std::string_view in);
// Also sets HasPosition.
Parsed<Position> ParsePosition(std::string_view in);
Parsed<User> ParseUser(std::string_view in);
// Reads a Telemetry message: no value (and no error) when it carries no
// device metrics; the error of the telemetry itself, or of its metrics.
Parsed<std::optional<DeviceMetrics>> ParseDeviceMetrics(std::string_view in);
// The error of the packet itself, else of the last nested message that failed.
Parsed<TAKPacket> ParseTAK(std::string_view in);

}  // namespace kelb::meshtastic
