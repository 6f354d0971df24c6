// The tests' schema subset (mesh_subset.proto) against the published
// Meshtastic schema: the same text-format messages encoded by protoc with
// the subset and by @meshtastic/protobufs must give the same bytes, and the
// codec reads them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "meshtastic/codec.hpp"
#include "meshtastic/tools.hpp"
#include "takproto/hex.hpp"

namespace kelb::meshtastic {
namespace {

// One message: its type name and its protobuf text format. Both are joined into a single line for
// the Node script, so text must not contain a raw line break; special bytes are written as escapes
// that the text-format parser resolves.
struct SchemaCase {
  const char* type;
  const char* text;
};

// Values are not 0 where the published schema leaves zeros out.
const SchemaCase kSchemaCases[] = {
    {"ServiceEnvelope",
     "packet { from: 168496141 to: 4294967295 channel: 8 decoded { portnum: 1 payload: \"hello mesh\" } "
     "id: 16909060 rx_time: 1700000000 hop_limit: 3 want_ack: true via_mqtt: true hop_start: 7 } "
     "channel_id: \"LongFast\" gateway_id: \"!0a0b0c0d\""},
    {"ServiceEnvelope",
     "packet { from: 1 to: 2 channel: 31 encrypted: \"\\x9f\\x00\\x01\\x80\" id: 9 rx_snr: 6.25 rx_rssi: -90 "
     "} "
     "channel_id: \"Secret\" gateway_id: \"!00000001\""},
    {"MeshPacket",
     "from: 305419896 to: 4294967295 decoded { portnum: 72 payload: \"\\x12\\x03\\x0a\\x01A\" dest: 5 "
     "source: 6 request_id: 7 reply_id: 8 emoji: 9 } id: 1 hop_limit: 3"},
    {"Data", "portnum: 67 payload: \"\\x12\\x02\\x08\\x4b\" want_response: true"},
    {"Position",
     "latitude_i: -338000000 longitude_i: 1512000000 altitude: -12 time: 1700000000 ground_speed: 4 "
     "ground_track: 27000000 sats_in_view: 9"},
    {"Position", "latitude_i: 0 longitude_i: 0"},
    {"User", "id: \"!0a0b0c0d\" long_name: \"Alpha One\" short_name: \"A1\" hw_model: 43 role: 2"},
    {"Telemetry",
     "time: 5 device_metrics { battery_level: 101 voltage: 3.7 channel_utilization: 1.5 air_util_tx: 0.25 "
     "uptime_seconds: 3600 }"},
    {"Telemetry", "time: 9 environment_metrics { temperature: 21.5 relative_humidity: 40 }"},
    {"TAKPacket",
     "is_compressed: true contact { callsign: \"Alpha\" device_callsign: \"ANDROID-1\" } group { role: 2 "
     "team: 8 } "
     "status { battery: 77 } pli { latitude_i: 523000000 longitude_i: -48000000 altitude: -3 speed: 12 "
     "course: 270 }"},
    {"TAKPacket",
     "contact { callsign: \"Bravo\" } chat { message: \"hi all\" to: \"All Chat Rooms\" to_callsign: \"C\" "
     "}"},
    {"TAKPacket", "detail: \"\\x00\\xff<detail/>\""},
};

// Comparing bytes is stricter than checking that both sides parse: a field with another number or
// wire type in the subset shows up as a difference. The Position with both coordinates 0 covers
// zeros that are set explicitly.
TEST(MeshSchema, SubsetEncodesLikeThePublishedSchema) {
  std::string lines;
  for (const auto& c : kSchemaCases) lines += std::string(c.type) + " " + c.text + "\n";
  const auto in = testing::WriteFile("schema_cases.txt", lines);
  // All cases go through one Node run, which must print one line of hex per case, in table order.
  auto r = testing::runCommand("node " + testing::shellQuote(testing::kProtoDir + "/schema_encode.mjs") +
                               " " + testing::shellQuote(in.string()));
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream published(r.out);
  for (const auto& c : kSchemaCases) {
    std::string line;
    // Stops at the first missing line, since there is nothing left to compare the remaining cases
    // with.
    ASSERT_TRUE(std::getline(published, line)) << c.text;
    // Hex separates bytes with spaces. Removing them and lowering the case of both sides leaves
    // only the byte values to compare.
    std::string mine = takproto::testing::Hex(testing::ProtocEncode(c.type, c.text));
    std::erase(mine, ' ');
    mine = ascii::Lower(mine);
    EXPECT_EQ(mine, ascii::Lower(line)) << c.type << " " << c.text;
  }
}

// Checks that parsing reports no error, not the field values. The input is encoded with the
// subset, so it stands for the published schema as long as the test above passes.
TEST(MeshSchema, CodecReadsEveryCase) {
  for (const auto& c : kSchemaCases) {
    const std::string in = testing::ProtocEncode(c.type, c.text);
    const std::string type = c.type;
    // Stays empty unless a parser sets it, so a new message type in kSchemaCases needs its own
    // line below to be read at all.
    std::optional<Error> err;
    if (type == "ServiceEnvelope") err = ParseEnvelope(in).err;
    if (type == "MeshPacket") err = ParsePacket(in).err;
    if (type == "Data") err = ParseData(in).err;
    if (type == "Position") err = ParsePosition(in).err;
    if (type == "User") err = ParseUser(in).err;
    // The environment_metrics case comes here too, so ParseDeviceMetrics must accept telemetry
    // without device metrics instead of reporting an error.
    if (type == "Telemetry") err = ParseDeviceMetrics(in).err;
    if (type == "TAKPacket") err = ParseTAK(in).err;
    EXPECT_FALSE(err) << c.type << " " << c.text;
  }
}

}  // namespace
}  // namespace kelb::meshtastic
