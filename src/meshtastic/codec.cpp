/*
 * Converts between protobuf wire bytes and plain records. Reading goes through meshWalk, whose
 * visitor switches on the field number and stores into a record; nested messages are read by
 * helpers inside the outer visitor, and their failures gather in a flag that meshResult turns into
 * the one error. Writing appends to a single string, with meshNested framing the inner messages.
 * No state is kept between calls, and the field numbers on the reading and writing sides have to
 * agree.
 */
#include "meshtastic/codec.hpp"

#include <bit>
#include <cmath>
#include <utility>

#include "takproto/wire.hpp"

namespace kelb::meshtastic {

namespace {

using takproto::Field;
using takproto::kWireBytes;

// Walks msg and hands every field to visit, which cannot fail; false when
// the message itself is malformed (the walk then stops there).
template <typename Visit>
bool meshWalk(std::string_view msg, Visit&& visit) {
  // eachField wants a Status from its callback. The wrapper always reports success, so a failure
  // can come only from the wire format, and visitors must record their own errors elsewhere.
  return takproto::eachField(msg,
                             [&](const Field& f) -> Status {
                               visit(f);
                               return {};
                             })
      .has_value();
}

uint32_t meshU32(const Field& f) {
  return static_cast<uint32_t>(f.uint());
}
// Serves both sfixed32 and int32 fields. A negative int32 travels as a 64-bit varint: -5 arrives
// as 0xFFFFFFFFFFFFFFFB, its low half is 0xFFFFFFFB, and the cast makes that -5 again.
int32_t meshI32(const Field& f) {
  return static_cast<int32_t>(meshU32(f));
}
// Checked before a payload is walked as a message; a number sent under the same field number is
// ignored and raises no error.
bool meshNestedField(const Field& f) {
  return f.wire == kWireBytes;
}

// The record is moved into the result even when bad, so callers still get what was read. Pass an
// rvalue: with an lvalue T would be deduced as a reference type.
template <typename T>
Parsed<T> meshResult(T&& v, bool bad) {
  Parsed<T> r{std::forward<T>(v), std::nullopt};
  if (bad) r.err = Error(ErrMalformed);
  return r;
}

// Writes only the fields it meets and resets nothing, so d should come in fresh.
bool readData(std::string_view in, Data& d) {
  return meshWalk(in, [&](const Field& f) {
    switch (f.num) {
      case 1:
        d.Portnum = meshU32(f);
        break;
      case 2:
        d.Payload = f.str();
        break;
      case 4:
        d.Dest = meshU32(f);
        break;
      case 5:
        d.Source = meshU32(f);
        break;
      case 6:
        d.RequestID = meshU32(f);
        break;
      case 7:
        d.ReplyID = meshU32(f);
        break;
      case 8:
        d.Emoji = meshU32(f);
        break;
      default:
        break;
    }
  });
}

// nestedBad is raised when the packet's data is malformed.
bool readPacket(std::string_view in, Packet& p, bool& nestedBad) {
  return meshWalk(in, [&](const Field& f) {
    switch (f.num) {
      case 1:
        p.From = meshU32(f);
        break;
      case 2:
        p.To = meshU32(f);
        break;
      case 3:
        p.Channel = meshU32(f);
        break;
      case 4:
        if (meshNestedField(f)) {
          // A new record for every occurrence: a repeated field 4 replaces the earlier data as a
          // whole instead of merging with it.
          Data d;
          // The flag is only ever raised, so a malformed occurrence is still reported after a good
          // one has replaced it. The partly read data is stored all the same.
          if (!readData(f.payload, d)) nestedBad = true;
          p.Decoded = std::move(d);
        }
        break;
      case 5:
        // Reading doesn't make this exclusive with field 4: input carrying both fills both
        // members.
        p.Encrypted = f.str();
        break;
      case 6:
        p.ID = meshU32(f);
        break;
      case 7:
        p.RxTime = meshU32(f);
        break;
      case 9:
        p.HopLimit = meshU32(f);
        break;
      case 10:
        p.WantAck = f.uint() != 0;
        break;
      case 14:
        p.ViaMQTT = f.uint() != 0;
        break;
      case 15:
        p.HopStart = meshU32(f);
        break;
      default:
        break;
    }
  });
}

bool readMetrics(std::string_view in, DeviceMetrics& m) {
  return meshWalk(in, [&](const Field& f) {
    switch (f.num) {
      case 1:
        m.Battery = meshU32(f);
        // Tells a reported level of 0 from a missing one.
        m.HasBattery = true;
        break;
      case 2:
        // The field carries the bits of a float, not a number to convert: 0x40800000 becomes 4.0.
        m.Voltage = std::bit_cast<float>(meshU32(f));
        break;
      case 5:
        m.Uptime = meshU32(f);
        break;
      default:
        break;
    }
  });
}

bool readPLI(std::string_view in, PLI& p) {
  return meshWalk(in, [&](const Field& f) {
    switch (f.num) {
      case 1:
        p.LatI = meshI32(f);
        break;
      case 2:
        p.LonI = meshI32(f);
        break;
      case 3:
        p.Altitude = meshI32(f);
        break;
      case 4:
        p.Speed = meshU32(f);
        break;
      case 5:
        p.Course = meshU32(f);
        break;
      default:
        break;
    }
  });
}

// Reads the texts of a nested message: field 1 into a, 2 into b, 3 into c.
bool readTexts(std::string_view in, std::string* a, std::string* b, std::string* c) {
  return meshWalk(in, [&](const Field& f) {
    // A null target, given by the caller or chosen for other field numbers, means the field is
    // skipped.
    std::string* to = f.num == 1 ? a : f.num == 2 ? b : f.num == 3 ? c : nullptr;
    if (to != nullptr) *to = f.str();
  });
}

// Reads the numbers of a nested message: field 1 into a, 2 into b.
bool readNumbers(std::string_view in, uint32_t* a, uint32_t* b) {
  return meshWalk(in, [&](const Field& f) {
    uint32_t* to = f.num == 1 ? a : f.num == 2 ? b : nullptr;
    if (to != nullptr) *to = meshU32(f);
  });
}

// ---- writing ----

// Writes body(b) as the nested message num, or nothing when it is empty.
template <typename Body>
void meshNested(std::string& b, uint64_t num, Body&& body) {
  // start lies before the nested header and at behind it. If the body adds nothing, the size still
  // equals at, and cutting back to start removes the header too; otherwise endNested completes the
  // message. The body must only append to b.
  const size_t start = b.size();
  const size_t at = takproto::beginNested(b, num);
  body();
  if (b.size() == at) {
    b.resize(start);
  } else {
    takproto::endNested(b, at);
  }
}

void appendData(std::string& b, const Data& d) {
  takproto::appendUint(b, 1, d.Portnum);
  takproto::appendString(b, 2, d.Payload);
  takproto::appendFixed32(b, 4, d.Dest);
  takproto::appendFixed32(b, 5, d.Source);
  takproto::appendFixed32(b, 6, d.RequestID);
  takproto::appendFixed32(b, 7, d.ReplyID);
  takproto::appendFixed32(b, 8, d.Emoji);
}

void appendPacket(std::string& b, const Packet& p) {
  // Both addresses are written even when 0, so an encoded packet is never empty and meshNested
  // never drops it from an envelope.
  takproto::appendFixed32Always(b, 1, p.From);
  takproto::appendFixed32Always(b, 2, p.To);
  takproto::appendUint(b, 3, p.Channel);
  if (p.Decoded) {
    // Data with only default values encodes to nothing and is left out, so it reads back as
    // absent. Encrypted isn't written in that case either.
    meshNested(b, 4, [&] { appendData(b, *p.Decoded); });
  } else {
    takproto::appendString(b, 5, p.Encrypted);
  }
  takproto::appendFixed32(b, 6, p.ID);
  takproto::appendFixed32(b, 7, p.RxTime);
  takproto::appendUint(b, 9, p.HopLimit);
  takproto::appendUint(b, 10, p.WantAck ? 1 : 0);
  takproto::appendUint(b, 14, p.ViaMQTT ? 1 : 0);
  takproto::appendUint(b, 15, p.HopStart);
}

}  // namespace

// ---- reading ----

Parsed<Data> ParseData(std::string_view in) {
  Data d;
  const bool ok = readData(in, d);
  return meshResult(std::move(d), !ok);
}

Parsed<Packet> ParsePacket(std::string_view in) {
  Packet p;
  bool nestedBad = false;
  const bool ok = readPacket(in, p, nestedBad);
  // Malformed data inside the packet fails the packet, though the outer fields were all read.
  return meshResult(std::move(p), !ok || nestedBad);
}

Parsed<Envelope> ParseEnvelope(std::string_view in) {
  Envelope e;
  bool nestedBad = false;
  const bool ok = meshWalk(in, [&](const Field& f) {
    switch (f.num) {
      case 1:
        if (meshNestedField(f)) {
          Packet p;
          // One flag serves two levels: readPacket raises it for bad data inside the packet, this
          // line for the packet itself.
          if (!readPacket(f.payload, p, nestedBad)) nestedBad = true;
          e.Packet = std::move(p);
        }
        break;
      case 2:
        e.ChannelID = f.str();
        break;
      case 3:
        e.GatewayID = f.str();
        break;
      default:
        break;
    }
  });
  // Testing e.Packet beside std::move(e) works because meshResult takes a reference: nothing is
  // moved until its body runs, after all arguments have been evaluated.
  return meshResult(std::move(e), !ok || nestedBad || !e.Packet);
}

Parsed<Position> ParsePosition(std::string_view in) {
  Position p;
  bool lat = false;
  bool lon = false;
  const bool ok = meshWalk(in, [&](const Field& f) {
    switch (f.num) {
      case 1:
        p.LatI = meshI32(f);
        lat = true;
        break;
      case 2:
        p.LonI = meshI32(f);
        lon = true;
        break;
      case 3:
        p.Altitude = meshI32(f);
        p.HasAltitude = true;
        break;
      case 4:
        p.Time = meshU32(f);
        break;
      case 15:
        p.GroundSpeed = meshU32(f);
        p.HasSpeed = true;
        break;
      case 16:
        p.GroundTrack = meshU32(f);
        p.HasTrack = true;
        break;
      case 19:
        p.Sats = meshU32(f);
        break;
      default:
        break;
    }
  });
  // The pair 0, 0 counts as no position, and so does a single coordinate. LatI 0 with LonI
  // 90000000, on the equator at 9 degrees east, is accepted.
  p.HasPosition = lat && lon && (p.LatI != 0 || p.LonI != 0);
  return meshResult(std::move(p), !ok);
}

Parsed<User> ParseUser(std::string_view in) {
  User u;
  const bool ok = meshWalk(in, [&](const Field& f) {
    switch (f.num) {
      case 1:
        u.ID = f.str();
        break;
      case 2:
        u.LongName = f.str();
        break;
      case 3:
        u.ShortName = f.str();
        break;
      case 5:
        u.HWModel = meshU32(f);
        break;
      case 7:
        u.Role = meshU32(f);
        break;
      default:
        break;
    }
  });
  return meshResult(std::move(u), !ok);
}

Parsed<std::optional<DeviceMetrics>> ParseDeviceMetrics(std::string_view in) {
  std::optional<DeviceMetrics> m;
  bool nestedBad = false;
  const bool ok = meshWalk(in, [&](const Field& f) {
    // Telemetry of other kinds passes through here untouched, which leaves m empty without an
    // error.
    if (f.num != 2 || !meshNestedField(f)) return;
    DeviceMetrics d;
    if (!readMetrics(f.payload, d)) nestedBad = true;
    // Stored even when the metrics were malformed, so check the error before using the value.
    m = d;
  });
  return meshResult(std::move(m), !ok || nestedBad);
}

Parsed<TAKPacket> ParseTAK(std::string_view in) {
  TAKPacket t;
  bool nestedBad = false;
  const bool ok = meshWalk(in, [&](const Field& f) {
    // Fields 1 and 7 aren't nested messages and must be handled before the wire type check below,
    // which would drop a numeric field 1.
    if (f.num == 1) {
      t.Compressed = f.uint() != 0;
      return;
    }
    if (f.num == 7) {
      t.Detail = f.str();
      return;
    }
    if (!meshNestedField(f)) return;
    bool nestedOk = true;
    switch (f.num) {
      case 2:
        // Cleared first so that a repeated contact replaces the earlier one. If the first has both
        // names and the second only field 1, DeviceCallsign ends up empty rather than left over.
        t.Callsign.clear();
        t.DeviceCallsign.clear();
        nestedOk = readTexts(f.payload, &t.Callsign, &t.DeviceCallsign, nullptr);
        break;
      case 3:
        t.Role = t.Team = 0;
        nestedOk = readNumbers(f.payload, &t.Role, &t.Team);
        break;
      case 4:
        t.Battery = 0;
        nestedOk = readNumbers(f.payload, &t.Battery, nullptr);
        break;
      case 5:
        // Created before reading, so an empty field 5 still yields a PLI of zeros, and a repeated
        // one starts afresh.
        t.PLI.emplace();
        nestedOk = readPLI(f.payload, *t.PLI);
        break;
      case 6:
        t.Chat.emplace();
        nestedOk = readTexts(f.payload, &t.Chat->Message, &t.Chat->To, &t.Chat->ToCallsign);
        break;
      default:
        break;
    }
    // Collected over the whole walk; a later part that reads well doesn't clear an earlier
    // failure.
    if (!nestedOk) nestedBad = true;
  });
  return meshResult(std::move(t), !ok || nestedBad);
}

std::optional<double> Position::Course() const {
  if (!HasTrack) return std::nullopt;
  // The size of the number selects the unit: 9000 gives 9000 / 100 = 90 degrees, and 9000000 gives
  // 9000000 / 100000 = 90 as well. The limit of 36000 itself still counts as hundredths.
  const double deg = GroundTrack <= 36000 ? GroundTrack / 100.0 : GroundTrack / 100000.0;
  // A full turn folds to 0: 36000 becomes 360.0 and then 0.0.
  return std::fmod(deg, 360.0);
}

// ---- writing ----

std::string Data::Marshal() const {
  std::string b;
  // An estimate to save reallocations, as in the other writers; the string grows if it falls
  // short.
  b.reserve(48 + Payload.size());
  appendData(b, *this);
  return b;
}

std::string Packet::Marshal() const {
  std::string b;
  b.reserve(32 + Encrypted.size() + (Decoded ? Decoded->Payload.size() + 32 : 0));
  appendPacket(b, *this);
  return b;
}

std::string Envelope::Marshal() const {
  std::string b;
  // Without a packet only the two names are written, and ParseEnvelope reports such bytes as
  // malformed.
  if (Packet) {
    b.reserve(48 + ChannelID.size() + GatewayID.size() + Packet->Encrypted.size() +
              (Packet->Decoded ? Packet->Decoded->Payload.size() + 32 : 0));
    meshNested(b, 1, [&] { appendPacket(b, *Packet); });
  }
  takproto::appendString(b, 2, ChannelID);
  takproto::appendString(b, 3, GatewayID);
  return b;
}

std::string Position::Marshal() const {
  std::string b;
  // The cast keeps the bit pattern, so -1 is written as 0xFFFFFFFF and meshI32 restores it on
  // reading.
  takproto::appendFixed32Always(b, 1, static_cast<uint32_t>(LatI));
  takproto::appendFixed32Always(b, 2, static_cast<uint32_t>(LonI));
  takproto::appendInt(b, 3, Altitude);
  takproto::appendFixed32(b, 4, Time);
  takproto::appendUint(b, 15, GroundSpeed);
  takproto::appendUint(b, 16, GroundTrack);
  return b;
}

std::string User::Marshal() const {
  std::string b;
  takproto::appendString(b, 1, ID);
  takproto::appendString(b, 2, LongName);
  takproto::appendString(b, 3, ShortName);
  takproto::appendUint(b, 5, HWModel);
  takproto::appendUint(b, 7, Role);
  return b;
}

std::string TAKPacket::Marshal() const {
  std::string b;
  b.reserve(64 + Callsign.size() + DeviceCallsign.size() + Detail.size() +
            (Chat ? Chat->Message.size() + Chat->To.size() + Chat->ToCallsign.size() : 0));
  takproto::appendUint(b, 1, Compressed ? 1 : 0);
  // Field numbers start again inside each nested message: this 1 and 2 are unrelated to the
  // packet's own.
  meshNested(b, 2, [&] {
    takproto::appendString(b, 1, Callsign);
    takproto::appendString(b, 2, DeviceCallsign);
  });
  meshNested(b, 3, [&] {
    takproto::appendUint(b, 1, Role);
    takproto::appendUint(b, 2, Team);
  });
  meshNested(b, 4, [&] { takproto::appendUint(b, 1, Battery); });
  if (PLI) {
    meshNested(b, 5, [&] {
      // Writing the coordinates even when 0 keeps a present PLI from encoding to nothing, so it
      // survives a round trip with all values 0.
      takproto::appendFixed32Always(b, 1, static_cast<uint32_t>(PLI->LatI));
      takproto::appendFixed32Always(b, 2, static_cast<uint32_t>(PLI->LonI));
      takproto::appendInt(b, 3, PLI->Altitude);
      takproto::appendUint(b, 4, PLI->Speed);
      takproto::appendUint(b, 5, PLI->Course);
    });
  } else if (Chat) {
    // A chat whose three texts are empty leaves no field 6 behind and reads back as no chat.
    // Detail isn't written in its place, since the branch depends on Chat being present, not on
    // its content.
    meshNested(b, 6, [&] {
      takproto::appendString(b, 1, Chat->Message);
      takproto::appendString(b, 2, Chat->To);
      takproto::appendString(b, 3, Chat->ToCallsign);
    });
  } else {
    takproto::appendString(b, 7, Detail);
  }
  return b;
}

}  // namespace kelb::meshtastic
