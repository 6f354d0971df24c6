/*
 * Checks the reader and writer of Meshtastic messages against byte strings written by hand and
 * against protoc, which decodes what Marshal wrote and encodes text for the parsers to read. The
 * write tests fill a struct, call Marshal and compare the bytes. The read tests rely on the Parse
 * functions giving back a value beside an optional error, so that fields read before or after a
 * fault can still be checked. Later tests go below the schema with hand-made bytes: unknown
 * fields, unexpected wire types, repeated and broken nested messages, and cut-off input.
 */
#include "meshtastic/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "meshtastic/tools.hpp"
#include "takproto/hex.hpp"

namespace kelb::meshtastic {
namespace {

using takproto::testing::Hex;
using takproto::testing::Unhex;
using testing::ProtocDecodeRaw;
using testing::ProtocEncode;

// ---- writing ----

TEST(MeshCodec, MarshalVectors) {
  // The bytes in got are made while the table is built, so the structs above must be filled before
  // it. The want text is hex with spaces, as Hex prints it.
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // A negative number is widened to 64 bits before it is written, so -5 takes the full ten varint
  // bytes: FB, eight times FF, then 01.
  Position alt;
  alt.Altitude = -5;
  Data hi;
  hi.Portnum = 1;
  hi.Payload = "hi";
  Packet bcast;
  bcast.From = 1;
  bcast.To = kBroadcast;
  // Only one payload can be sent, and the PLI wins: the bytes begin with 2A (field 5,
  // length-delimited), and no 32 for the chat in field 6 follows.
  TAKPacket both;
  both.PLI = PLI{.LatI = 1, .LonI = 2};
  both.Chat = GeoChat{.Message = "m"};
  TAKPacket neither;
  neither.Callsign = "A";
  // An empty chat is not written at all, although the parser makes a Chat from an empty field 6. A
  // chat with three empty texts therefore does not survive writing and reading.
  TAKPacket zeroGroup;  // role and team 0, three empty chat texts
  zeroGroup.Chat.emplace();
  TAKPacket detail;
  detail.Detail = "<x/>";
  // Field 16 is the first whose key needs two bytes: 16 shifted left by 3 is 128, as a varint 80
  // 01. The last 01 is the value.
  Position track;
  track.GroundTrack = 1;
  Envelope noPacket;
  noPacket.ChannelID = "LF";
  Packet emptyData;  // a present Data that encodes to nothing is left out, never replaced by Encrypted
  emptyData.Decoded.emplace();
  emptyData.Encrypted = "x";
  // The field numbers are out of line with the struct's order: 18 08 is the channel (3), 2A the
  // encrypted bytes (5), 35 the id (6) as fixed32 with its low byte first, 48 the hop limit (9),
  // 50 and 70 the two flags (10 and 14), and 78 the hop start (15).
  Packet enc;
  enc.Encrypted = "\x01\x02";
  enc.Channel = 8;
  enc.ID = 0x01020304;
  enc.HopLimit = 3;
  enc.HopStart = 3;
  enc.WantAck = true;
  enc.ViaMQTT = true;
  // Zero values are left out, with one exception: the two leading fixed32 fields of a Position and
  // of a Packet are written even when zero. That is why these begin with 0D 00 00 00 00 15 00 00
  // 00 00, while an empty User, Data or TAKPacket gives no bytes.
  Case cases[] = {
      {"position altitude -5", alt.Marshal(),
       "0D 00 00 00 00 15 00 00 00 00 18 FB FF FF FF FF FF FF FF FF 01"},
      {"data port 1 hi", hi.Marshal(), "08 01 12 02 68 69"},
      {"packet 1 to broadcast", bcast.Marshal(), "0D 01 00 00 00 15 FF FF FF FF"},
      {"empty user", User{}.Marshal(), ""},
      {"empty data", Data{}.Marshal(), ""},
      {"empty TAK packet", TAKPacket{}.Marshal(), ""},
      {"TAK with PLI and chat", both.Marshal(), "2A 0A 0D 01 00 00 00 15 02 00 00 00"},
      {"TAK without payload", neither.Marshal(), "12 03 0A 01 41"},
      {"TAK empty group and chat", zeroGroup.Marshal(), ""},
      {"TAK detail", detail.Marshal(), "3A 04 3C 78 2F 3E"},
      {"position track key", track.Marshal(), "0D 00 00 00 00 15 00 00 00 00 80 01 01"},
      {"envelope without packet", noPacket.Marshal(), "12 02 4C 46"},
      {"packet with empty data", emptyData.Marshal(), "0D 00 00 00 00 15 00 00 00 00"},
      {"encrypted packet", enc.Marshal(),
       "0D 00 00 00 00 15 00 00 00 00 18 08 2A 02 01 02 35 04 03 02 01 48 03 50 01 70 01 78 03"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.what;
}

// Every field Marshal writes, read back by protoc without a schema. (protoc
// shows a text that happens to read as a message as that message, so the
// texts here begin with a byte that no message can begin with.)
TEST(MeshCodec, MarshalReadByProtocDecodeRaw) {
  Envelope env;
  env.Packet.emplace();
  env.Packet->From = 0x0A0B0C0D;
  env.Packet->To = kBroadcast;
  env.Packet->Channel = 8;
  env.Packet->Decoded = Data{
      .Portnum = 67, .Payload = "\x01\x02", .Dest = 5, .Source = 6, .RequestID = 7, .ReplyID = 8, .Emoji = 9};
  env.Packet->ID = 42;
  env.Packet->RxTime = 1700000000;
  env.Packet->HopLimit = 3;
  env.Packet->WantAck = true;
  env.Packet->ViaMQTT = true;
  env.Packet->HopStart = 7;
  env.ChannelID = "LongFast";
  env.GatewayID = "Gateway 7";
  // protoc prints fixed32 values in hex with 0x and varints in decimal, so the text also checks
  // the wire type. The id 42 shows as 0x0000002a; written as a varint it would show as 42.
  EXPECT_EQ(ProtocDecodeRaw(env.Marshal()),
            "1 {\n"
            "  1: 0x0a0b0c0d\n"
            "  2: 0xffffffff\n"
            "  3: 8\n"
            "  4 {\n"
            "    1: 67\n"
            "    2: \"\\001\\002\"\n"
            "    4: 0x00000005\n"
            "    5: 0x00000006\n"
            "    6: 0x00000007\n"
            "    7: 0x00000008\n"
            "    8: 0x00000009\n"
            "  }\n"
            "  6: 0x0000002a\n"
            "  7: 0x6553f100\n"
            "  9: 3\n"
            "  10: 1\n"
            "  14: 1\n"
            "  15: 7\n"
            "}\n"
            "2: \"LongFast\"\n"
            "3: \"Gateway 7\"\n");

  Position pos;
  pos.LatI = -338000000;
  pos.LonI = 1512000000;
  pos.Altitude = -12;
  pos.Time = 1;
  pos.GroundSpeed = 4;
  pos.GroundTrack = 27000000;
  pos.Sats = 9;  // never written
  // Without a schema the sign is lost. Altitude -12 appears as 2^64 - 12, which is
  // 18446744073709551604, and latitude -338000000 as its 32-bit pattern 0xebda8780.
  EXPECT_EQ(ProtocDecodeRaw(pos.Marshal()),
            "1: 0xebda8780\n"
            "2: 0x5a1f4a00\n"
            "3: 18446744073709551604\n"
            "4: 0x00000001\n"
            "15: 4\n"
            "16: 27000000\n");

  User u{.ID = "Kilo", .LongName = "Charlie One", .ShortName = "A1", .HWModel = 43, .Role = 2};
  EXPECT_EQ(ProtocDecodeRaw(u.Marshal()), "1: \"Kilo\"\n2: \"Charlie One\"\n3: \"A1\"\n5: 43\n7: 2\n");

  TAKPacket t;
  t.Compressed = true;
  t.Callsign = "Alpha";
  t.DeviceCallsign = "Delta-1";
  t.Role = 2;
  t.Team = 8;
  t.Battery = 77;
  t.PLI = PLI{.LatI = 1, .LonI = -1, .Altitude = -3, .Speed = 12, .Course = 270};
  EXPECT_EQ(ProtocDecodeRaw(t.Marshal()),
            "1: 1\n"
            "2 {\n  1: \"Alpha\"\n  2: \"Delta-1\"\n}\n"
            "3 {\n  1: 2\n  2: 8\n}\n"
            "4 {\n  1: 77\n}\n"
            "5 {\n  1: 0x00000001\n  2: 0xffffffff\n  3: 18446744073709551613\n  4: 12\n  5: 270\n}\n");
  // The PLI has to go first, because with both set Marshal writes the PLI and drops the chat. The
  // other fields stay, so contact, group and status must come out as before.
  t.PLI.reset();
  t.Chat = GeoChat{.Message = "hello there", .To = "All Chat Rooms", .ToCallsign = "Bravo"};
  EXPECT_EQ(ProtocDecodeRaw(t.Marshal()),
            "1: 1\n"
            "2 {\n  1: \"Alpha\"\n  2: \"Delta-1\"\n}\n"
            "3 {\n  1: 2\n  2: 8\n}\n"
            "4 {\n  1: 77\n}\n"
            "6 {\n  1: \"hello there\"\n  2: \"All Chat Rooms\"\n  3: \"Bravo\"\n}\n");
}

// Inputs made by protoc from text: parsed, the fields hold what the text
// says, and Marshal gives protoc's bytes again where the text holds only
// fields that Marshal writes.
TEST(MeshCodec, ParsesProtocInputsAndWritesThemAgain) {
  {
    // Sets every field that the checks below read, each to a different value where the type allows
    // it, so that two swapped fields would be noticed.
    const std::string in =
        ProtocEncode("ServiceEnvelope",
                     "packet { from: 168496141 to: 4294967295 channel: 8 "
                     "decoded { portnum: 1 payload: \"hi there\" dest: 1 source: 2 request_id: 3 "
                     "reply_id: 4 emoji: 5 } "
                     "id: 16909060 rx_time: 1700000000 hop_limit: 3 want_ack: true via_mqtt: true "
                     "hop_start: 7 } channel_id: \"LongFast\" gateway_id: \"!0a0b0c0d\"");
    auto [env, err] = ParseEnvelope(in);
    ASSERT_FALSE(err) << err->message();
    ASSERT_TRUE(env.Packet);
    const Packet& p = *env.Packet;
    EXPECT_EQ(p.From, 0x0A0B0C0Du);
    EXPECT_EQ(p.To, kBroadcast);
    EXPECT_EQ(p.Channel, 8u);
    ASSERT_TRUE(p.Decoded);
    EXPECT_EQ(p.Decoded->Portnum, kPortText);
    EXPECT_EQ(p.Decoded->Payload, "hi there");
    EXPECT_EQ(p.Decoded->Dest, 1u);
    EXPECT_EQ(p.Decoded->Source, 2u);
    EXPECT_EQ(p.Decoded->RequestID, 3u);
    EXPECT_EQ(p.Decoded->ReplyID, 4u);
    EXPECT_EQ(p.Decoded->Emoji, 5u);
    EXPECT_EQ(p.ID, 0x01020304u);
    EXPECT_EQ(p.RxTime, 1700000000u);
    EXPECT_EQ(p.HopLimit, 3u);
    EXPECT_TRUE(p.WantAck);
    EXPECT_TRUE(p.ViaMQTT);
    EXPECT_EQ(p.HopStart, 7u);
    EXPECT_TRUE(p.Encrypted.empty());
    EXPECT_EQ(env.ChannelID, "LongFast");
    EXPECT_EQ(env.GatewayID, "!0a0b0c0d");
    // Equal bytes need equal order as well as equal values: protoc writes fields by rising number,
    // and Marshal has to do the same.
    EXPECT_EQ(Hex(env.Marshal()), Hex(in));
  }
  {
    // The payload has a zero byte in its middle. It must be carried by length; the expected string
    // below is given its length of 3 for the same reason, as a plain literal would end at the
    // zero.
    const std::string in = ProtocEncode("ServiceEnvelope",
                                        "packet { from: 1 to: 2 encrypted: \"\\x9f\\x00\\x01\" id: 9 } "
                                        "channel_id: \"Secret\"");
    auto [env, err] = ParseEnvelope(in);
    ASSERT_FALSE(err);
    ASSERT_TRUE(env.Packet);
    EXPECT_FALSE(env.Packet->Decoded);
    EXPECT_EQ(env.Packet->Encrypted, std::string("\x9f\x00\x01", 3));
    EXPECT_EQ(Hex(env.Marshal()), Hex(in));
  }
  {
    // The coordinates are in units of 1e-7 degree, so these are -33.8 and 151.2 degrees.
    const std::string in =
        ProtocEncode("Position",
                     "latitude_i: -338000000 longitude_i: 1512000000 altitude: -12 time: 1700000000 "
                     "ground_speed: 4 ground_track: 9000");
    auto [p, err] = ParsePosition(in);
    ASSERT_FALSE(err);
    EXPECT_EQ(p.LatI, -338000000);
    EXPECT_EQ(p.LonI, 1512000000);
    EXPECT_EQ(p.Altitude, -12);
    EXPECT_EQ(p.Time, 1700000000u);
    EXPECT_EQ(p.GroundSpeed, 4u);
    // The flags record what was present on the wire. They are set by the parser and not by a
    // caller who fills the struct, and Marshal here gives the same bytes again.
    EXPECT_TRUE(p.HasPosition && p.HasAltitude && p.HasSpeed && p.HasTrack);
    EXPECT_EQ(p.Course(), 90.0);
    EXPECT_EQ(Hex(p.Marshal()), Hex(in));
  }
  {
    const std::string in = ProtocEncode(
        "User",
        "id: \"!0a0b0c0d\" long_name: \"Alpha One \xC3\xA9\" short_name: \"A1\" hw_model: 43 role: 2");
    auto [u, err] = ParseUser(in);
    ASSERT_FALSE(err);
    EXPECT_EQ(u.ID, "!0a0b0c0d");
    EXPECT_EQ(u.LongName, "Alpha One \xC3\xA9");
    EXPECT_EQ(u.ShortName, "A1");
    EXPECT_EQ(u.HWModel, 43u);
    EXPECT_EQ(u.Role, 2u);
    EXPECT_EQ(Hex(u.Marshal()), Hex(in));
  }
  {
    // The negative values test both signed encodings: longitude -1 is a fixed32 of four FF bytes,
    // altitude -3 a ten-byte varint.
    const std::string in =
        ProtocEncode("TAKPacket",
                     "is_compressed: true contact { callsign: \"Alpha\" device_callsign: \"ANDROID-1\" } "
                     "group { role: 2 team: 8 } status { battery: 77 } "
                     "pli { latitude_i: 1 longitude_i: -1 altitude: -3 speed: 12 course: 270 }");
    auto [t, err] = ParseTAK(in);
    ASSERT_FALSE(err);
    EXPECT_TRUE(t.Compressed);
    EXPECT_EQ(t.Callsign, "Alpha");
    EXPECT_EQ(t.DeviceCallsign, "ANDROID-1");
    EXPECT_EQ(t.Role, 2u);
    EXPECT_EQ(t.Team, 8u);
    EXPECT_EQ(t.Battery, 77u);
    ASSERT_TRUE(t.PLI);
    EXPECT_EQ(t.PLI->LatI, 1);
    EXPECT_EQ(t.PLI->LonI, -1);
    EXPECT_EQ(t.PLI->Altitude, -3);
    EXPECT_EQ(t.PLI->Speed, 12u);
    EXPECT_EQ(t.PLI->Course, 270u);
    EXPECT_FALSE(t.Chat);
    EXPECT_EQ(Hex(t.Marshal()), Hex(in));
  }
  {
    const std::string in = ProtocEncode("TAKPacket",
                                        "contact { callsign: \"Bravo\" } chat { message: \"hi all\" to: "
                                        "\"All Chat Rooms\" to_callsign: \"C\" }");
    auto [t, err] = ParseTAK(in);
    ASSERT_FALSE(err);
    ASSERT_TRUE(t.Chat);
    EXPECT_EQ(t.Chat->Message, "hi all");
    EXPECT_EQ(t.Chat->To, "All Chat Rooms");
    EXPECT_EQ(t.Chat->ToCallsign, "C");
    // Only the payload that was sent may be set. A PLI made by default would win over the chat
    // when the packet is written again.
    EXPECT_FALSE(t.PLI);
    EXPECT_EQ(Hex(t.Marshal()), Hex(in));
  }
  {
    const std::string in = ProtocEncode("TAKPacket", "detail: \"\\x00\\xff<detail/>\"");
    auto [t, err] = ParseTAK(in);
    ASSERT_FALSE(err);
    // Eleven bytes: 00, FF and the nine characters of the tag. The detail is bytes and not text,
    // so neither the zero nor the invalid UTF-8 may change it.
    EXPECT_EQ(t.Detail, std::string("\x00\xff<detail/>", 11));
    EXPECT_EQ(Hex(t.Marshal()), Hex(in));
  }
}

TEST(MeshCodec, DeviceMetrics) {
  {
    // The value is itself optional: empty means that the message is telemetry without device
    // metrics, which is no error.
    auto [m, err] = ParseDeviceMetrics(
        ProtocEncode("Telemetry",
                     "time: 5 device_metrics { battery_level: 101 voltage: 3.7 channel_utilization: 1.5 "
                     "air_util_tx: 0.25 uptime_seconds: 3600 }"));
    ASSERT_FALSE(err);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->HasBattery);
    // 101 must come through as it is; the parser does not limit the level to 100.
    EXPECT_EQ(m->Battery, 101u);
    // An exact comparison is right here, because the value travels as the same 32-bit float that
    // 3.7f stands for.
    EXPECT_EQ(m->Voltage, 3.7f);
    EXPECT_EQ(m->Uptime, 3600u);
  }
  {
    // A battery level of 0 that was sent has to differ from one that was not sent. HasBattery
    // carries that difference, as the number is 0 in both cases.
    auto [m, err] = ParseDeviceMetrics(ProtocEncode("Telemetry", "device_metrics { battery_level: 0 }"));
    ASSERT_FALSE(err);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->HasBattery);
  }
  {
    auto [m, err] = ParseDeviceMetrics(ProtocEncode("Telemetry", "device_metrics { voltage: 4.1 }"));
    ASSERT_FALSE(err);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->HasBattery);
  }
  {
    // Another kind of telemetry is skipped like an unknown field, so there is neither a value nor
    // an error.
    auto [m, err] =
        ParseDeviceMetrics(ProtocEncode("Telemetry", "time: 9 environment_metrics { temperature: 21.5 }"));
    EXPECT_FALSE(err);
    EXPECT_FALSE(m);
  }
  {
    // Device metrics sent as a varint are not a message.
    auto [m, err] = ParseDeviceMetrics(Unhex("10 05"));
    EXPECT_FALSE(err);
    EXPECT_FALSE(m);
  }
}

// A position counts only when both coordinates were sent and at least one is not zero. So 10 with
// 0 counts, 0 with 0 does not, and a lone latitude of 10 does not either.
TEST(MeshCodec, PositionFlagsAndCourse) {
  struct Case {
    const char* text;
    bool hasPosition;
  } cases[] = {
      {"latitude_i: 0 longitude_i: 0", false},
      {"latitude_i: 10", false},
      {"longitude_i: 10", false},
      {"latitude_i: 10 longitude_i: 0", true},
      {"latitude_i: 0 longitude_i: -10", true},
      {"", false},
  };
  for (const auto& c : cases) {
    auto [p, err] = ParsePosition(ProtocEncode("Position", c.text));
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(p.HasPosition, c.hasPosition) << c.text;
    EXPECT_FALSE(p.HasAltitude || p.HasSpeed || p.HasTrack) << c.text;
  }
  // Present zeros still count as read.
  auto [z, err] =
      ParsePosition(ProtocEncode("Position", "altitude: 0 ground_speed: 0 ground_track: 0 sats_in_view: 7"));
  ASSERT_FALSE(err);
  EXPECT_TRUE(z.HasAltitude && z.HasSpeed && z.HasTrack);
  EXPECT_EQ(z.Sats, 7u);
  EXPECT_EQ(z.Course(), 0.0);

  // The unit of the track depends on its size. Up to 36000 it is read as hundredths of a degree:
  // 9000 gives 90, and 36000 gives 360, which wraps to 0. Above that it is read as 1e-5 degree:
  // 36001 gives 0.36001 and 27000000 gives 270.
  struct Track {
    uint32_t track;
    double deg;
  } tracks[] = {{9000, 90}, {36000, 0}, {36001, 0.36001}, {27000000, 270}, {0, 0}, {35999, 359.99}};
  for (const auto& t : tracks) {
    Position p;
    p.GroundTrack = t.track;
    // Course() looks at the flag, not at the number, so a struct filled by hand must set it too.
    // The case named none below has a track of 9000 without the flag and gets no course.
    p.HasTrack = true;
    ASSERT_TRUE(p.Course()) << t.track;
    EXPECT_DOUBLE_EQ(*p.Course(), t.deg) << t.track;
  }
  Position none;
  none.GroundTrack = 9000;
  EXPECT_FALSE(none.Course());
  // 4,000,000,000 in 1e-5 degree is 40,000 degrees: 40 after reduction.
  Position big;
  big.GroundTrack = 4000000000u;
  big.HasTrack = true;
  EXPECT_NEAR(*big.Course(), 40.0, 1e-9);
}

TEST(MeshCodec, UnknownFieldsAreSkipped) {
  // Both messages are the same but for the two fields the parser does not know, so they must give
  // the same result after reading and writing.
  const std::string plain =
      ProtocEncode("MeshPacket", "from: 1 to: 2 channel: 8 encrypted: \"abc\" id: 5 hop_limit: 3");
  // rx_snr (8, fixed32) and rx_rssi (12, varint) between known fields.
  const std::string extra = ProtocEncode(
      "MeshPacket",
      "from: 1 to: 2 channel: 8 encrypted: \"abc\" id: 5 rx_snr: 6.25 hop_limit: 3 rx_rssi: -90");
  // Guards the test itself: if protoc had left the two extra fields out, the comparison below
  // would pass without having skipped anything.
  ASSERT_NE(plain, extra);
  auto a = ParsePacket(plain);
  auto b = ParsePacket(extra);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(Hex(b.value.Marshal()), Hex(a.value.Marshal()));
  EXPECT_EQ(Hex(b.value.Marshal()), Hex(plain));
  // Fixed64 and unknown nested messages are skipped too; want_response (3)
  // and bitfield (9) of Data are not read.
  auto [d, err] = ParseData(Unhex("08 03 18 01 19 01 02 03 04 05 06 07 08 22 02 08 01 48 01 12 01 41"));
  ASSERT_FALSE(err);
  // Six fields went in and two come out. Field 3, once as a varint and once as a fixed64, field 4
  // as a nested message and field 9 leave no trace, and the text that follows them is still found.
  EXPECT_EQ(Hex(d.Marshal()), "08 03 12 01 41");
}

TEST(MeshCodec, EmptyInputs) {
  // No bytes at all is a valid protobuf message with every field at its default. Only the
  // envelope, checked further down, refuses it, because it requires a packet.
  EXPECT_FALSE(ParsePacket("").err);
  EXPECT_FALSE(ParseData("").err);
  EXPECT_FALSE(ParsePosition("").err);
  EXPECT_FALSE(ParseUser("").err);
  EXPECT_FALSE(ParseTAK("").err);
  auto m = ParseDeviceMetrics("");
  EXPECT_FALSE(m.err);
  EXPECT_FALSE(m.value);
  EXPECT_EQ(ParsePacket("").value.Marshal(), Packet{}.Marshal());
  EXPECT_EQ(ParseTAK("").value.Marshal(), "");
  auto e = ParseEnvelope("");
  ASSERT_TRUE(e.err);
  EXPECT_TRUE(e.err->Is(ErrMalformed));
  // A packet sent with another wire type is no packet.
  e = ParseEnvelope(Unhex("08 01 12 02 4C 46"));
  ASSERT_TRUE(e.err);
  // The error does not empty the value: the channel id that follows the bad field was read and is
  // kept.
  EXPECT_FALSE(e.value.Packet);
  EXPECT_EQ(e.value.ChannelID, "LF");
  // An empty packet is a packet.
  e = ParseEnvelope(Unhex("0A 00"));
  EXPECT_FALSE(e.err);
  EXPECT_TRUE(e.value.Packet);
}

// Each parser, so the malformed cases are tried on all of them.
std::vector<std::pair<const char*, std::function<std::optional<Error>(std::string_view)>>> allParsers() {
  // The wrappers keep the error and drop the value, which gives parsers of different result types
  // one common signature. The name is used in failure messages.
  return {
      {"envelope", [](std::string_view b) { return ParseEnvelope(b).err; }},
      {"packet", [](std::string_view b) { return ParsePacket(b).err; }},
      {"data", [](std::string_view b) { return ParseData(b).err; }},
      {"position", [](std::string_view b) { return ParsePosition(b).err; }},
      {"user", [](std::string_view b) { return ParseUser(b).err; }},
      {"telemetry", [](std::string_view b) { return ParseDeviceMetrics(b).err; }},
      {"tak", [](std::string_view b) { return ParseTAK(b).err; }},
  };
}

TEST(MeshCodec, MalformedInputs) {
  // These break the framing itself, below any field's meaning, so each parser must refuse them
  // whatever its schema. The low three bits of a key are the wire type: 0B is field 1 with type 3.
  // Ten varint bytes leave room for one bit in the last, so a final 01 is allowed and 7F is too
  // large.
  const char* cases[] = {
      "00",     // field number 0
      "00 01",  //
      "0B",
      "0C",
      "0E",
      "0F",                                   // wire types 3, 4, 6, 7
      "0B 01 02 03 04",                       //
      "0D 01 02 03",                          // fixed32 with 3 bytes left
      "09 01 02 03 04 05 06 07",              // fixed64 with 7 bytes left
      "0A 05 41 42",                          // length beyond the end
      "12 FF FF FF FF FF FF FF FF FF 01",     // length 2^64-1
      "0A 80 80 80 80 80 80 80 80 80 80 01",  // length varint of 11 bytes
      "08 80 80 80 80 80 80 80 80 80 80 01",  // value varint of 11 bytes
      "08 FF FF FF FF FF FF FF FF FF 7F",     // value past 64 bits
      "80 80 80 80 80 80 80 80 80 80 01 00",  // key varint of 11 bytes
      "08",                                   // value missing
      "08 80",                                // value cut short
      "80",                                   // key cut short
      "0A 00 1A 01",                          // a good field, then a cut one
  };
  for (const auto& [name, parse] : allParsers()) {
    for (const char* hex : cases) {
      auto err = parse(Unhex(hex));
      ASSERT_TRUE(err) << name << ": " << hex;
      EXPECT_TRUE(err->Is(ErrMalformed)) << name << ": " << hex;
      // The message is the same for each parser and fault; it does not say where the input broke.
      EXPECT_EQ(err->message(), "meshtastic: malformed message") << name << ": " << hex;
    }
  }
}

TEST(MeshCodec, NumbersWhateverTheirWireType) {
  struct Case {
    const char* hex;
    uint32_t from;
  } cases[] = {
      {"08 05", 5},                          // varint where fixed32 is expected
      {"0A 01 07", 0},                       // length-delimited reads as 0
      {"09 07 00 00 00 01 00 00 00", 7},     // fixed64: low 32 bits
      {"08 87 80 80 80 10", 7},              // varint of 2^32 + 7: low 32 bits
      {"0D 01 00 00 00 0D 02 00 00 00", 2},  // the last occurrence wins
  };
  for (const auto& c : cases) {
    auto [p, err] = ParsePacket(Unhex(c.hex));
    ASSERT_FALSE(err) << c.hex;
    EXPECT_EQ(p.From, c.from) << c.hex;
  }
  // A text or bytes field of another wire type reads as empty, also over
  // an earlier value.
  auto [u, err] = ParseUser(Unhex("12 01 41 10 05 1A 01 42"));
  ASSERT_FALSE(err);
  // Field 2 comes first as the text "A" and then as a varint. The later one wins with an empty
  // text. Field 3 after it shows that the walk went on.
  EXPECT_EQ(u.LongName, "");
  EXPECT_EQ(u.ShortName, "B");
  // Data in field 4 of another wire type is not read.
  auto [p, perr] = ParsePacket(Unhex("20 01"));
  ASSERT_FALSE(perr);
  EXPECT_FALSE(p.Decoded);
  // A signed field sent as a 10-byte varint keeps its low 32 bits.
  auto [pos, poserr] = ParsePosition(Unhex("08 FB FF FF FF FF FF FF FF FF 01 18 FB FF FF FF 0F"));
  ASSERT_FALSE(poserr);
  // Two encodings of -5: latitude as a varint of 2^64 - 5 in ten bytes, altitude as 2^32 - 5 in
  // five bytes. Cut to 32 bits both are FFFFFFFB.
  EXPECT_EQ(pos.LatI, -5);
  EXPECT_EQ(pos.Altitude, -5);
  // A voltage sent as a varint holds the float bits all the same.
  auto [m, merr] = ParseDeviceMetrics(Unhex("12 06 10 CD 99 B3 83 04"));
  ASSERT_FALSE(merr);
  ASSERT_TRUE(m);
  // The varint CD 99 B3 83 04 is 0x406CCCCD, the bit pattern of 3.7f. It must be taken as bits and
  // not converted as a number.
  EXPECT_EQ(m->Voltage, 3.7f);
}

TEST(MeshCodec, LastOccurrenceOfNestedMessagesWins) {
  // Two data messages: the second is the packet's data, not a merge.
  auto [p, err] = ParsePacket(Unhex("22 04 08 01 12 00  22 02 08 03"));
  ASSERT_FALSE(err);
  ASSERT_TRUE(p.Decoded);
  // This differs from the usual protobuf rule, which merges repeated nested messages field by
  // field. Here each occurrence starts from an empty record.
  EXPECT_EQ(p.Decoded->Portnum, 3u);
  // Two contacts: the second replaces both callsigns.
  auto [t, terr] = ParseTAK(Unhex("12 06 0A 01 41 12 01 42  12 03 0A 01 43  2A 00  2A 02 20 05"));
  ASSERT_FALSE(terr);
  EXPECT_EQ(t.Callsign, "C");
  // The first contact had "B" as its device callsign. The second does not mention one, so it must
  // be empty and not left over.
  EXPECT_EQ(t.DeviceCallsign, "");
  ASSERT_TRUE(t.PLI);
  EXPECT_EQ(t.PLI->Speed, 5u);
  // Fields 5 and 6 make their records even when empty.
  auto [e, eerr] = ParseTAK(Unhex("2A 00 32 00"));
  ASSERT_FALSE(eerr);
  // A field of length 0 is still a field that was sent, so both records exist with default values.
  EXPECT_TRUE(e.PLI);
  EXPECT_TRUE(e.Chat);
}

TEST(MeshCodec, NestedErrorsAreReportedAfterTheOuterWalk) {
  // The packet's data is cut short; the fields after it are still read.
  const std::string badPacket = Unhex("0D 01 00 00 00 22 02 0D 01 35 09 00 00 00");
  auto [p, err] = ParsePacket(badPacket);
  // The nested data holds 0D 01, a fixed32 key with one byte where four are needed. Its declared
  // length is right, so the outer walk can step over it and find the id behind it.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrMalformed));
  EXPECT_EQ(p.From, 1u);
  EXPECT_EQ(p.ID, 9u);
  // The broken data is still there as a record. A caller must look at the error and not take the
  // presence of Decoded as a sign of good data.
  EXPECT_TRUE(p.Decoded);

  // The length is written as a single byte, which is a valid varint only below 128; badPacket has
  // 14 bytes.
  std::string env =
      "\x0A" + std::string(1, static_cast<char>(badPacket.size())) + badPacket + Unhex("12 02 4C 46");
  auto [e, eerr] = ParseEnvelope(env);
  ASSERT_TRUE(eerr);
  EXPECT_TRUE(eerr->Is(ErrMalformed));
  ASSERT_TRUE(e.Packet);
  // The fault now lies two levels down. It is reported by the outermost parser, and the fields
  // around it are filled at both levels in between.
  EXPECT_EQ(e.Packet->ID, 9u);
  EXPECT_EQ(e.ChannelID, "LF");

  // A broken contact, then a good PLI: the PLI is read, the error returned.
  auto [t, terr] = ParseTAK(Unhex("12 02 0A 05  2A 0A 0D 01 00 00 00 15 02 00 00 00  3A 00"));
  ASSERT_TRUE(terr);
  ASSERT_TRUE(t.PLI);
  EXPECT_EQ(t.PLI->LonI, 2);
  // An error of an earlier nested message is kept when a later one is fine.
  EXPECT_TRUE(ParseTAK(Unhex("1A 01 08  1A 02 08 01")).err);

  auto [m, merr] = ParseDeviceMetrics(Unhex("12 03 08 4B 15  0D 01 00 00 00"));
  ASSERT_TRUE(merr);
  ASSERT_TRUE(m);
  // The battery byte 4B is 75 and was read before the voltage, whose key 15 has no bytes after it.
  // What came before the fault stays in the value.
  EXPECT_EQ(m->Battery, 75u);

  // The outer message itself broken: that error, whatever came before.
  EXPECT_TRUE(ParseEnvelope(Unhex("0A 00 12 05 41")).err);
}

TEST(MeshCodec, BytesAreCopiesOfTheirOwn) {
  Envelope env;
  env.Packet.emplace();
  env.Packet->Encrypted = "secret-bytes";
  env.ChannelID = "LongFast";
  // The input has a name of its own so that it can be overwritten after parsing; the same goes for
  // din and tin.
  std::string in = env.Marshal();
  auto e = ParseEnvelope(in);
  Data d{.Portnum = 1, .Payload = "payload-bytes"};
  std::string din = d.Marshal();
  auto pd = ParseData(din);
  TAKPacket t;
  t.Detail = "detail-bytes";
  t.Callsign = "Alpha";
  std::string tin = t.Marshal();
  auto pt = ParseTAK(tin);
  // Overwrites the three inputs after they were parsed. A field that still pointed into its input
  // would now read as a row of X.
  for (std::string* s : {&in, &din, &tin}) std::fill(s->begin(), s->end(), 'X');
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.value.Packet->Encrypted, "secret-bytes");
  EXPECT_EQ(e.value.ChannelID, "LongFast");
  EXPECT_EQ(pd.value.Payload, "payload-bytes");
  EXPECT_EQ(pt.value.Detail, "detail-bytes");
  EXPECT_EQ(pt.value.Callsign, "Alpha");
}

TEST(MeshCodec, LargeInputs) {
  // A packet carrying 256 KiB, and the same packet one byte short.
  Envelope env;
  env.Packet.emplace();
  env.Packet->From = 1;
  // 262144 is 2^18, so the length needs a varint of three bytes, 80 80 10, and the envelope's
  // length around it as well.
  env.Packet->Encrypted.assign(256 * 1024, '\x5A');
  const std::string in = env.Marshal();
  auto [e, err] = ParseEnvelope(in);
  ASSERT_FALSE(err);
  EXPECT_EQ(e.Packet->Encrypted.size(), 256u * 1024);
  for (const auto& [name, parse] : allParsers()) {
    // The envelope holds nothing but field 1, so the missing byte makes its length point one byte
    // past the end. That breaks the framing for each parser, also for those that expect something
    // else in field 1.
    EXPECT_TRUE(parse(std::string_view(in).substr(0, in.size() - 1))) << name;
    // 256 KiB of a varint that never ends.
    EXPECT_TRUE(parse(std::string(256 * 1024, '\x80'))) << name;
  }
}

}  // namespace
}  // namespace kelb::meshtastic
