/*
 * Tests the codec between CoT events and TakMessage bytes in both directions. Encoding is held
 * against golden hex strings and stored vectors, decoding against messages put together byte by
 * byte, including damaged ones. Small builders make events from nothing, from a detail or from
 * XML, while takWith and detailField wrap raw bytes in an event and a detail, so that a case
 * states only the innermost part. The last test compares the two ways an event can hold its
 * detail, as bytes and as a tree, which must not differ in anything that is written or read.
 */
#include "takproto/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cot/event.hpp"
#include "takproto/hex.hpp"
#include "takproto/vectors.hpp"
#include "takproto/wire.hpp"
#include "xmltree/node.hpp"
#include "xmltree/parse.hpp"

namespace kelb::takproto {
namespace {

using cot::Event;
using testing::Hex;
using testing::Unhex;
using xmltree::Node;

// An event with zero times and a point of +0.0, as the golden vectors need.
Event bare(std::string type = "a", std::string uid = "u") {
  Event e;
  e.Type = std::move(type);
  e.UID = std::move(uid);
  e.Point = cot::Point{0, 0, 0, 0, 0};
  return e;
}

// The times stay zero as in bare(), so that the encoded message holds no time fields. A detail
// that does not parse fails the test, but an event still comes back and the test goes on.
Event withDetail(std::string_view detailXML) {
  Event e = bare();
  auto d = xmltree::Parse(detailXML);
  EXPECT_TRUE(d) << detailXML;
  if (d) e.Detail() = std::move(*d);
  return e;
}

Event parsed(std::string_view xml) {
  auto e = cot::Parse(xml);
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  // The failure is already recorded; an empty event is returned because an error result holds no
  // value to move from.
  return e ? std::move(*e) : Event();
}

// Attributes and children are deliberately not in the order the decoder writes: takv stands first
// here and role comes before name, so a round trip shows the reordering. The text up to "<detail>"
// also serves as the head of the events in PlainDetailsAgreeWithTheTree.
const char* kSA =
    "<event version=\"2.0\" uid=\"ANDROID-359975090666199\" type=\"a-f-G-U-C\" how=\"m-g\" "
    "time=\"2024-05-01T12:00:00.000Z\" start=\"2024-05-01T12:00:00.000Z\" stale=\"2024-05-01T12:06:00.000Z\">"
    "<point lat=\"52.520008\" lon=\"13.404954\" hae=\"34.5\" ce=\"9.9\" le=\"9999999.0\"/><detail>"
    "<takv os=\"34\" version=\"5.1.0.7 (d8e8e0e0).1714500000-CIV\" device=\"GOOGLE PIXEL 7\" "
    "platform=\"ATAK-CIV\"/>"
    "<contact endpoint=\"*:-1:stcp\" callsign=\"ALPHA-1\"/><uid Droid=\"ALPHA-1\"/>"
    "<precisionlocation altsrc=\"GPS\" geopointsrc=\"GPS\"/><__group role=\"Team Member\" name=\"Cyan\"/>"
    "<status battery=\"85\"/><track course=\"271.3\" speed=\"1.5\"/></detail></event>";

// The keys are the names that LoadVector is asked for, so a new entry needs a stored vector of the
// same name. The values are functions, so each event is built only when its vector is checked.
std::map<std::string, std::function<Event()>> vectorEvents() {
  return {
      {"tak_minimal", [] { return bare(); }},
      {"tak_sa", [] { return parsed(kSA); }},
      {"tak_status85", [] { return withDetail("<detail><status battery=\"85\"/></detail>"); }},
      {"tak_status0", [] { return withDetail("<detail><status battery=\"0\"/></detail>"); }},
      {"tak_track", [] { return withDetail("<detail><track speed=\"1.5\" course=\"0\"/></detail>"); }},
      {"tak_contact_callsign", [] { return withDetail("<detail><contact callsign=\"c\"/></detail>"); }},
      {"tak_xml_only",
       [] {
         // Each known element here has something that keeps it out of the structured fields: there
         // are two tracks, the battery "85.0" is not a whole number, takv lacks its version, and
         // contact has an extra phone attribute.
         Event e = withDetail(
             "<detail><remarks/>hello &amp; bye<track speed=\"1\" course=\"2\"/><track speed=\"3\" "
             "course=\"4\"/>"
             "<status battery=\"85.0\"/><takv device=\"d\" platform=\"p\" os=\"o\"/>"
             "<contact callsign=\"c\" phone=\"1\"/></detail>");
         e.Type = "b-t-f";
         e.UID = "GeoChat.x";
         return e;
       }},
      {"tak_all_fields",
       [] {
         // The uid has letters outside ASCII, so its length prefix must count bytes: five
         // characters take seven bytes in UTF-8.
         Event e = bare("a-h-A-M-F-Q", "Ω-ü-1");
         e.Access = "Undefined";
         e.QoS = "1-r-c";
         e.Opex = "e-exercise";
         e.How = "h-e";
         e.Time = cot::Time::FromUnixMillis(1);
         // Times are carried in whole milliseconds, so 2 ms and 999 µs go out as 2.
         e.Start = cot::Time::FromUnixMillis(2).Add(std::chrono::microseconds(999));  // dropped
         // 2^62 is the largest time the decoder still takes; one more counts as missing, as the
         // Millis test shows.
         e.Stale = cot::Time::FromUnixMillis(int64_t{1} << 62);
         e.Point = cot::Point{-33.8688, -151.2093, -12.25, 0.5, 1e-7};
         e.Caveat = "FOUO";
         e.Releasable = "USA GBR";
         e.Version = "9.9";                           // not carried
         e.Extra = {{"xmlns", "urn:x"}};              // not carried
         e.Detail().SetAttr("ignored", "not carried");  // not carried
         return e;
       }},
  };
}

TEST(Codec, VectorsAgreeWithProtoc) {
  // Each vector is checked three ways: our bytes against the stored ones, the stored ones decoded
  // and encoded again, and our bytes handed to the protoc check.
  for (const auto& [name, make] : vectorEvents()) {
    auto v = testing::LoadVector(name);
    ASSERT_TRUE(v) << name;
    const Event ev = make();
    const std::string ours = Marshal(ev);
    // Compared as hex, so that a failure prints readable bytes instead of raw binary.
    EXPECT_EQ(Hex(ours), Hex(v->bytes)) << name;
    // Decoding the fixture and encoding again gives the same bytes (times
    // that were left out come back filled by Normalize; unset them again).
    auto back = UnmarshalEvent(v->bytes);
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    if (ev.Time.IsZero()) back->Time = back->Start = back->Stale = cot::Time();
    EXPECT_EQ(Hex(Marshal(*back)), Hex(v->bytes)) << name;
    EXPECT_EQ(back->UID, ev.UID);
    EXPECT_EQ(back->Type, ev.Type);
    testing::CheckWithProtoc(*v, ours);
  }
}

TEST(Codec, GoldenVectors) {
  // Field 2 (12) holds 8 bytes: the type "a" in field 1 (0A), the uid "u" in field 5 (2A) and an
  // empty detail in field 15 (7A 00). Zero times and a point of +0.0 leave no bytes at all.
  EXPECT_EQ(Hex(Marshal(bare())), "12 08 0A 01 61 2A 01 75 7A 00");
  // The Detail message (field 15 payload) of single-element details.
  struct Case {
    // Defaults are left out inside a sub-message, but the sub-message itself stays: battery 0
    // gives 2A 00, which still says that a status was there. A course of +0 is left out too, while
    // -0 is written, because its sign bit is set.
    const char* detail;
    // For battery 85 that is 2A (field 5, a sub-message), length 02, 08 (its field 1, a varint)
    // and 55, which is 85. The largest 32-bit battery, 4294967295, needs five varint bytes.
    const char* want;  // hex of the Detail message
  } cases[] = {
      {"<detail><status battery=\"85\"/></detail>", "2A 02 08 55"},
      {"<detail><status battery=\"0\"/></detail>", "2A 00"},
      {"<detail><status battery=\"4294967295\"/></detail>", "2A 06 08 FF FF FF FF 0F"},
      {"<detail><track speed=\"1.5\" course=\"0\"/></detail>", "3A 09 09 00 00 00 00 00 00 F8 3F"},
      {"<detail><track speed=\"+1.5\" course=\"-0\"/></detail>",
       "3A 12 09 00 00 00 00 00 00 F8 3F 11 00 00 00 00 00 00 00 80"},
      {"<detail><contact callsign=\"c\"/></detail>", "12 03 12 01 63"},
      {"<detail><contact callsign=\"\" endpoint=\"\"/></detail>", "12 00"},
      {"<detail><__group name=\"Cyan\" role=\"HQ\"/></detail>", "1A 0A 0A 04 43 79 61 6E 12 02 48 51"},
      {"<detail><precisionlocation geopointsrc=\"GPS\" altsrc=\"\"/></detail>", "22 05 0A 03 47 50 53"},
      {"<detail><takv device=\"\" platform=\"\" os=\"\" version=\"1\"/></detail>", "32 03 22 01 31"},
  };
  for (const auto& c : cases) {
    const std::string m = Marshal(withDetail(c.detail));
    const std::string want = Unhex(c.want);
    // 12 LEN 0A 01 61 2A 01 75 7A LEN <detail>
    ASSERT_GE(m.size(), 10u) << c.detail;
    // The ten bytes before the detail are tag and length of the event, six bytes of type and uid,
    // and tag and length of the detail. This holds only while both lengths fit one byte, below
    // 128; the longest detail here has 20 bytes.
    EXPECT_EQ(Hex(m.substr(10)), Hex(want)) << c.detail;
    EXPECT_EQ(static_cast<unsigned char>(m[9]), want.size()) << c.detail;
  }
}

// The detail's XML text field (1) as the encoder wrote it, "" when absent.
std::string xmlText(const Event& e) {
  const std::string m = Marshal(e);
  std::string out;
  // The walk goes down three levels: message, event, detail. The outermost level does not look at
  // the field number, because Marshal writes nothing but the event for the events used here.
  auto st = eachField(m, [&](const Field& f) -> Status {
    return eachField(f.payload, [&](const Field& g) -> Status {
      if (g.num != 15) return {};
      return eachField(g.payload, [&](const Field& h) -> Status {
        if (h.num == 1) out = h.str();
        return {};
      });
    });
  });
  // Without this check a message that cannot be walked would look like one that has no XML text.
  EXPECT_TRUE(st);
  return out;
}

TEST(Codec, WhatStaysXML) {
  struct Case {
    // A battery becomes structured only as plain digits within 32 bits, so 4294967296, one above
    // the limit, stays XML, as do a sign, a point, a blank or an empty value. A track needs both
    // attributes as finite numbers; "1e400" is too large for a double. Names must match in case,
    // and an extra attribute, a child, text or a second element of the same kind also keeps an
    // element as XML.
    const char* detail;
    // Text is written ahead of the elements, so "<remarks/>hello" comes out as "hello<remarks/>".
    // Elements that did become structured are missing here: beside the uid and the link, the
    // status with battery 1 is gone.
    const char* xml;  // expected XML text
  } cases[] = {
      {"<detail><status battery=\"85.0\"/></detail>", "<status battery=\"85.0\"/>"},
      {"<detail><status battery=\"-1\"/></detail>", "<status battery=\"-1\"/>"},
      {"<detail><status battery=\"4294967296\"/></detail>", "<status battery=\"4294967296\"/>"},
      {"<detail><status battery=\" 5\"/></detail>", "<status battery=\" 5\"/>"},
      {"<detail><status battery=\"\"/></detail>", "<status battery=\"\"/>"},
      {"<detail><status battery=\"5\" readiness=\"true\"/></detail>",
       "<status battery=\"5\" readiness=\"true\"/>"},
      {"<detail><track speed=\"NaN\" course=\"0\"/></detail>", "<track speed=\"NaN\" course=\"0\"/>"},
      {"<detail><track speed=\"inf\" course=\"0\"/></detail>", "<track speed=\"inf\" course=\"0\"/>"},
      {"<detail><track speed=\"1e400\" course=\"0\"/></detail>", "<track speed=\"1e400\" course=\"0\"/>"},
      {"<detail><track speed=\"1 \" course=\"0\"/></detail>", "<track speed=\"1 \" course=\"0\"/>"},
      {"<detail><track speed=\"1\"/></detail>", "<track speed=\"1\"/>"},
      {"<detail><takv device=\"d\" platform=\"p\" os=\"o\"/></detail>",
       "<takv device=\"d\" platform=\"p\" os=\"o\"/>"},
      {"<detail><contact callsign=\"c\" phone=\"1\"/></detail>", "<contact callsign=\"c\" phone=\"1\"/>"},
      {"<detail><contact endpoint=\"e\"/></detail>", "<contact endpoint=\"e\"/>"},
      {"<detail><contact callsign=\"a\" callsign=\"b\"/></detail>", "<contact callsign=\"a\"/>"},
      {"<detail><contact callsign=\"c\"><x/></contact></detail>", "<contact callsign=\"c\"><x/></contact>"},
      {"<detail><contact callsign=\"c\">t</contact></detail>", "<contact callsign=\"c\">t</contact>"},
      {"<detail><Contact callsign=\"c\"/></detail>", "<Contact callsign=\"c\"/>"},
      {"<detail><track speed=\"1\" course=\"2\"/><track speed=\"3\" course=\"4\"/></detail>",
       "<track speed=\"1\" course=\"2\"/><track speed=\"3\" course=\"4\"/>"},
      {"<detail><remarks/>hello</detail>", "hello<remarks/>"},
      {"<detail>a&lt;b<status battery=\"1\"/></detail>", "a&lt;b"},
      {"<detail><uid Droid=\"x\"/><status battery=\"1\"/><link uid=\"y\"/></detail>",
       "<uid Droid=\"x\"/><link uid=\"y\"/>"},
  };
  // Only the XML field is compared; the structured bytes are the matter of GoldenVectors.
  for (const auto& c : cases) EXPECT_EQ(xmlText(withDetail(c.detail)), c.xml) << c.detail;
}

TEST(Codec, DecodesStructuredElements) {
  auto ev = UnmarshalEvent(Marshal(parsed(kSA)));
  ASSERT_TRUE(ev) << ev.error().message();
  // Structured elements first, in their fixed order, then the XML children.
  EXPECT_EQ(
      ev->Detail().String(),
      "<detail><contact callsign=\"ALPHA-1\" endpoint=\"*:-1:stcp\"/><__group name=\"Cyan\" role=\"Team "
      "Member\"/><precisionlocation geopointsrc=\"GPS\" altsrc=\"GPS\"/><status battery=\"85\"/><takv "
      "device=\"GOOGLE PIXEL 7\" platform=\"ATAK-CIV\" os=\"34\" version=\"5.1.0.7 "
      "(d8e8e0e0).1714500000-CIV\"/><track speed=\"1.5\" course=\"271.3\"/><uid "
      "Droid=\"ALPHA-1\"/></detail>");
  // The version is not part of the message, so this value is supplied by the decoder and not read
  // back from kSA.
  EXPECT_EQ(ev->Version, "2.0");
  EXPECT_EQ(ev->How, "m-g");
  EXPECT_EQ(cot::FormatTime(ev->Time), "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(cot::FormatTime(ev->Stale), "2024-05-01T12:06:00.000Z");
  EXPECT_EQ(ev->Point, (cot::Point{52.520008, 13.404954, 34.5, 9.9, 9999999.0}));
  EXPECT_TRUE(ev->IsSA());
  EXPECT_EQ(ev->Callsign(), "ALPHA-1");

  struct Case {
    // Numbers come back in one normal form, not as they were typed: "007" becomes 7, "1e2" becomes
    // 100.0 and a course of "0" becomes 0.0. Attributes take a fixed order, speed before course.
    const char* detail;
    // An empty endpoint is dropped on the way back, while an empty callsign is still written out.
    // A detail of blanks alone keeps its blanks.
    const char* want;
  } cases[] = {
      {"<detail><status battery=\"0\"/></detail>", "<detail><status battery=\"0\"/></detail>"},
      {"<detail><status battery=\"007\"/></detail>", "<detail><status battery=\"7\"/></detail>"},
      {"<detail><track speed=\"1.5\" course=\"0\"/></detail>",
       "<detail><track speed=\"1.5\" course=\"0.0\"/></detail>"},
      {"<detail><track course=\"3\" speed=\"1e2\"/></detail>",
       "<detail><track speed=\"100.0\" course=\"3.0\"/></detail>"},
      {"<detail><contact callsign=\"c\"/></detail>", "<detail><contact callsign=\"c\"/></detail>"},
      {"<detail><contact callsign=\"\" endpoint=\"\"/></detail>",
       "<detail><contact callsign=\"\"/></detail>"},
      {"<detail><remarks/>hello</detail>", "<detail>hello<remarks/></detail>"},
      {"<detail>  </detail>", "<detail>  </detail>"},
  };
  for (const auto& c : cases) {
    auto e = UnmarshalEvent(Marshal(withDetail(c.detail)));
    ASSERT_TRUE(e) << c.detail;
    EXPECT_EQ(e->Detail().String(), c.want) << c.detail;
  }
}

// A TakMessage around a CotEvent with type "a", uid "u" and the given extra
// CotEvent bytes.
std::string takWith(std::string_view eventTail) {
  // Type and uid are always included, because an event without either is refused. They come first,
  // so a tail that repeats their fields would win over them.
  std::string ev = Unhex("0A 01 61 2A 01 75");
  ev += eventTail;
  std::string m;
  return appendBytes(m, 2, ev);
}

std::string detailField(std::string_view detail) {
  std::string b;
  // Adds the tag and length of field 15, the detail of an event; the result is meant as the tail
  // given to takWith.
  return appendBytes(b, 15, detail);
}

TEST(Codec, DecodingRules) {
  // Field order does not matter, unknown fields of every wire type are
  // skipped, the last occurrence wins, a string of another wire type reads "".
  std::string ev = Unhex(
      "2A 01 78  0A 01 62  0A 01 61  48 01  9A 05 02 68 69  F8 07 01  FD 07 00 00 00 00"
      "F9 07 00 00 00 00 00 00 00 00  1A 02 71 71  1A 00  10 05  12 02 61 63");
  std::string m = Unhex("F8 01 03");  // unknown TakMessage field first
  appendBytes(m, 2, ev);
  appendUint(m, 3, 77);
  // Fields 3 and 4 stand outside the event, at the top level; the checks below read them as
  // submission and creation time.
  appendUint(m, 4, 88);
  auto msg = Unmarshal(m);
  ASSERT_TRUE(msg) << msg.error().message();
  ASSERT_TRUE(msg->Event);
  EXPECT_EQ(msg->Event->UID, "x");
  // The type came twice, first as "b" and then as "a".
  EXPECT_EQ(msg->Event->Type, "a");
  // Field 9 came as a varint (48 01), which is no string, so it reads as empty instead of failing
  // the message.
  EXPECT_EQ(msg->Event->How, "");
  // "qq" was followed by an empty string, and an empty last occurrence wins as well.
  EXPECT_EQ(msg->Event->QoS, "");
  // The varint sent first for field 2 does no lasting harm: the proper string after it is the one
  // that counts.
  EXPECT_EQ(msg->Event->Access, "ac");
  EXPECT_EQ(msg->SubmissionTime, 77u);
  EXPECT_EQ(msg->CreationTime, 88u);
  EXPECT_FALSE(msg->Control);
  // A field left out decodes as 0 (not unknown); NaN and infinities become
  // 0 for lat and lon and 9999999 for hae, ce and le; a float is widened.
  std::string pt;
  // Fields 10 to 14 are lat, lon, hae, ce and le, in the order of the Point compared below.
  appendDouble(pt, 10, std::nan(""));
  appendDouble(pt, 11, INFINITY);
  appendDouble(pt, 12, std::nan(""));
  appendDouble(pt, 13, -INFINITY);
  pt += Unhex("75 00 00 C0 3F");  // le as fixed32 1.5f
  auto e = UnmarshalEvent(takWith(pt));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Point, (cot::Point{0, 0, 9999999.0, 9999999.0, 1.5}));
  e = UnmarshalEvent(takWith(""));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Point, (cot::Point{0, 0, 0, 0, 0}));
  EXPECT_EQ(e->Detail().Name, "detail");
  EXPECT_TRUE(e->Detail().Children.empty());
  // Times: 0 and above 2^62 are missing and Normalize fills them.
  std::string t;
  // One above the limit of 2^62, so the time in field 6 counts as missing, while the start in
  // field 7 is valid and the stale time is not sent at all.
  appendUint(t, 6, (uint64_t{1} << 62) + 1);
  appendUint(t, 7, 1714564800000);
  e = UnmarshalEvent(takWith(t));
  ASSERT_TRUE(e);
  // The missing time is filled from the start, and the missing stale time is put two minutes after
  // it.
  EXPECT_EQ(e->Time, e->Start);
  EXPECT_EQ(cot::FormatTime(e->Start), "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(cot::FormatTime(e->Stale), "2024-05-01T12:02:00.000Z");
  // Control messages.
  std::string ctl;
  appendUint(ctl, 1, 1);
  // 2^32 + 2 is cut to its low half, which gives the maximum version 2 checked below.
  appendUint(ctl, 2, (uint64_t{1} << 32) + 2);  // low 32 bits count
  appendString(ctl, 3, "ANDROID-1");
  std::string cm;
  appendBytes(cm, 1, ctl);
  msg = Unmarshal(cm);
  ASSERT_TRUE(msg);
  ASSERT_TRUE(msg->Control);
  EXPECT_EQ(msg->Control->MinVersion, 1u);
  EXPECT_EQ(msg->Control->MaxVersion, 2u);
  EXPECT_EQ(msg->Control->ContactUID, "ANDROID-1");
  EXPECT_FALSE(msg->Event);
  // A control message is valid for Unmarshal but holds no event, so the narrower call must say so
  // with an identity of its own.
  auto none = UnmarshalEvent(cm);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoEvent));
  // Empty input.
  msg = Unmarshal("");
  // No bytes at all are a valid message with every field at its default, so Unmarshal succeeds and
  // only UnmarshalEvent refuses.
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->Event || msg->Control);
  EXPECT_EQ(msg->SubmissionTime, 0u);
  none = UnmarshalEvent("");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoEvent));
  // A second event replaces the first.
  std::string two = takWith("");
  std::string second = Unhex("0A 01 62 2A 01 76");
  // Appended to a string that already holds a complete message, which gives field 2 twice at the
  // top level.
  appendBytes(two, 2, second);
  e = UnmarshalEvent(two);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UID, "v");
}

TEST(Codec, DetailDecoding) {
  // The XML element beats the sub-message of the same kind; a later
  // sub-message replaces an earlier one; sub-message fields of another wire
  // type read as defaults.
  std::string d;
  // The XML brings its own contact, so the sub-message with callsign "a" added next must not show
  // up.
  appendString(d, 1, "<contact callsign=\"xml\"/><x/>");
  appendBytes(d, 2, Unhex("12 01 61"));
  appendBytes(d, 5, Unhex("08 05"));
  appendBytes(d, 5, Unhex("08 06"));
  // The speed comes as a string (0A 01 31) and reads as 0.0; the course comes as a fixed32 1.5 and
  // is widened.
  appendBytes(d, 7, Unhex("0A 01 31 15 00 00 C0 3F"));
  // Added after the track, yet written before it, since the decoder's order does not follow the
  // input. Only the device is sent; the other three attributes come out empty.
  appendBytes(d, 6, Unhex("0A 01 64"));
  auto e = UnmarshalEvent(takWith(detailField(d)));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Detail().String(),
            "<detail><status battery=\"6\"/><takv device=\"d\" platform=\"\" os=\"\" version=\"\"/>"
            "<track speed=\"0.0\" course=\"1.5\"/><contact callsign=\"xml\"/><x/></detail>");
  // XML text that does not parse is dropped; the structured elements stay.
  d.clear();
  appendString(d, 1, "<remarks>unclosed");
  // Set beside the broken XML to show that the loss of one does not take the other with it.
  appendBytes(d, 3, Unhex("0A 01 61 12 01 62"));
  e = UnmarshalEvent(takWith(detailField(d)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Detail().String(), "<detail><__group name=\"a\" role=\"b\"/></detail>");
  // A battery above 32 bits keeps its low 32 bits; NaN speeds become 0.
  d.clear();
  // The fifth varint byte, 10, stands for 16 shifted by 28 bits, which is 2^32; its low 32 bits
  // are all 0.
  appendBytes(d, 5, Unhex("08 80 80 80 80 10"));
  std::string tr;
  appendDouble(tr, 1, std::nan(""));
  appendBytes(d, 7, tr);
  e = UnmarshalEvent(takWith(detailField(d)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Detail().String(),
            "<detail><status battery=\"0\"/><track speed=\"0.0\" course=\"0.0\"/></detail>");
}

TEST(Codec, Errors) {
  struct Case {
    std::string name;
    std::string in;
    // Points at the shared identity, so that both Is and the exact text can be checked against it.
    const ErrorId* err;
  } cases[] = {
      {"event as varint", Unhex("10 05"), &ErrWireType},
      {"control as varint", Unhex("08 05"), &ErrWireType},
      {"detail as varint", takWith(Unhex("78 01")), &ErrWireType},
      {"xml as varint", takWith(detailField(Unhex("08 01"))), &ErrWireType},
      {"sub-message as fixed32", takWith(detailField(Unhex("3D 00 00 00 00"))), &ErrWireType},
      {"no uid",
       [] {
         std::string m;
         return appendBytes(m, 2, Unhex("0A 01 61"));
       }(),
       &cot::ErrNoUID},
      {"no uid nor type",
       [] {
         std::string m;
         // With both missing the uid is reported, so it takes precedence over the type.
         return appendBytes(m, 2, "");
       }(),
       &cot::ErrNoUID},
      {"no type",
       [] {
         std::string m;
         return appendBytes(m, 2, Unhex("2A 01 75"));
       }(),
       &cot::ErrNoType},
      {"truncated top", Unhex("12 05 0A"), &ErrTruncated},
      {"truncated event", Unhex("12 02 0A 05"), &ErrTruncated},
      {"truncated detail", takWith(detailField(Unhex("0A 03 61"))), &ErrTruncated},
      {"truncated track", takWith(detailField(Unhex("3A 02 09 00"))), &ErrTruncated},
      {"overflow in status", takWith(detailField(Unhex("2A 0B 08 FF FF FF FF FF FF FF FF FF 02"))),
       &ErrVarintOverflow},
      {"group wire type in contact", takWith(detailField(Unhex("12 01 0B"))), &ErrWireType},
      {"field zero in control", Unhex("0A 01 00"), &ErrWireType},
      {"overflow in time", takWith(Unhex("30 FF FF FF FF FF FF FF FF FF 7F")), &ErrVarintOverflow},
  };
  // The inputs break one level at a time. In the truncated ones a length promises more than
  // follows: 12 05 0A announces five bytes and brings one. In the overflowing ones nine full
  // varint bytes already give 63 bits, so the tenth may add a single bit, and 02 or 7F is too
  // much.
  for (const auto& c : cases) {
    auto m = Unmarshal(c.in);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().Is(*c.err)) << c.name << ": " << m.error().message();
    // The message must be exactly the text of the identity, so a decoder that adds context such as
    // a field name breaks this check.
    EXPECT_EQ(m.error().message(), c.err->text) << c.name;
  }
}

TEST(Codec, Millis) {
  EXPECT_EQ(millis(cot::Time()), 0u);
  EXPECT_EQ(millis(cot::Time::FromUnix(0)), 0u);
  // Times before 1970 cannot be carried as an unsigned count; they become 0, which reads back as a
  // missing time.
  EXPECT_EQ(millis(cot::Time::FromUnix(-1)), 0u);
  // One second and 999999 ns is cut down to 1000 ms, not rounded up to 1001.
  EXPECT_EQ(millis(cot::Time::FromUnix(1, 999999)), 1000u);
  EXPECT_EQ(millis(cot::Time::FromUnixMillis(1714564800123)), 1714564800123u);
  EXPECT_TRUE(fromMillis(0).IsZero());
  EXPECT_TRUE(fromMillis((uint64_t{1} << 62) + 1).IsZero());
  EXPECT_TRUE(fromMillis(~uint64_t{0}).IsZero());
  // The limit itself is still accepted and comes back unchanged; the value one above it, checked
  // earlier, is not.
  EXPECT_EQ(fromMillis(uint64_t{1} << 62).UnixMillis(), int64_t{1} << 62);
  EXPECT_EQ(cot::FormatTime(fromMillis(1)), "1970-01-01T00:00:00.001Z");
}

TEST(Codec, MarshalLeavesEventUnchanged) {
  const Event ev = parsed(kSA);
  // Written out before encoding, so that a change made by Marshal would show in the comparison.
  const std::string before = ev.XML();
  const std::string m = Marshal(ev);
  EXPECT_EQ(ev.XML(), before);
  // The first byte is the tag of field 2, the event: Marshal puts no header or length in front of
  // the message.
  EXPECT_EQ(static_cast<unsigned char>(m[0]), 0x12);
}

}  // namespace
}  // namespace kelb::takproto

namespace kelb::takproto {
namespace {

// An event read from XML or from the protocol keeps a plain detail as its
// bytes; encoding it, and what a decoded one holds and writes, must be the
// same as for the tree.
TEST(Codec, PlainDetailsAgreeWithTheTree) {
  const char* details[] = {
      "<detail/>",
      "<detail><contact callsign=\"c\" endpoint=\"e\"/><uid Droid=\"d\"/></detail>",
      "<detail><status battery=\"85\"/><status battery=\"86\"/><track speed=\"1\" course=\"2\"/></detail>",
      "<detail><track speed=\"NaN\" course=\"0\"/><takv device=\"d\" platform=\"p\" os=\"o\"/></detail>",
      "<detail><contact callsign=\"c\"><x/></contact><remarks>r</remarks></detail>",
      "<detail><contact callsign=\"A &amp; B\"/><remarks>a &lt; b</remarks></detail>",
      "<detail>text<status battery=\"1\"/></detail>",
  };
  // More elements than the encoder takes at once, with the known ones
  // among them and after them.
  std::string many = "<detail><contact callsign=\"c\"/>";
  // Together with the contact before them and the track and status added after them, this makes 23
  // elements.
  for (int i = 0; i < 20; ++i) many += "<x n=\"" + std::to_string(i) + "\"/>";
  std::vector<std::string> all(std::begin(details), std::end(details));
  all.push_back(many + "<track speed=\"1\" course=\"2\"/><status battery=\"3\"/></detail>");
  all.push_back(
      "<detail><x/><x/><x/><x/><x/><x/><x/><x/><x/><x/><x/><x/><x/><takv device=\"d\" platform=\"p\" "
      "os=\"o\" version=\"v\"/><remarks>r</remarks><__group name=\"n\" role=\"r\"/></detail>");
  // The head of kSA has real times and a uid, so the parsed events are complete and decoding has
  // no missing times to fill in.
  const std::string head = std::string(kSA).substr(0, std::string_view(kSA).find("<detail>"));
  for (const std::string& d : all) {
    const Event plain = parsed(head + d + "</event>");
    // Copied before Detail() is called, so that plain keeps the form the parser gave it.
    Event tree = plain;
    tree.Detail();  // held as a tree from here on
    // Makes sure the copy really has left the byte form; otherwise the comparisons below could run
    // the same path twice and prove nothing.
    ASSERT_EQ(tree.PlainDetail(), nullptr);
    EXPECT_EQ(Marshal(plain), Marshal(tree)) << d;
    auto back = UnmarshalEvent(Marshal(plain));
    ASSERT_TRUE(back) << d;
    // The decoded event is split into the same two forms, so that what it writes and what each
    // accessor reads can be compared.
    Event backTree = *back;
    backTree.Detail();
    EXPECT_EQ(back->XML(), backTree.XML()) << d;
    EXPECT_EQ(Marshal(*back), Marshal(backTree)) << d;
    EXPECT_EQ(back->Callsign(), backTree.Callsign()) << d;
    EXPECT_EQ(back->Team().Name, backTree.Team().Name) << d;
    EXPECT_EQ(back->Takv().Device, backTree.Takv().Device) << d;
    EXPECT_EQ(back->DetailAttr("track", "speed"), backTree.DetailAttr("track", "speed")) << d;
    EXPECT_EQ(back->Remarks(), backTree.Remarks()) << d;
  }
  // Structured values that are not plain: the tree holds them, escaped on
  // output as always.
  std::string det;
  appendString(det, 1, "<remarks>r</remarks>");
  appendBytes(det, 2, Unhex("12 03 41 26 42"));        // contact callsign "A&B"
  appendBytes(det, 3, Unhex("0A 02 3C 78 12 01 62"));  // __group name "<x" role "b"
  auto e = UnmarshalEvent(takWith(detailField(det)));
  ASSERT_TRUE(e);
  // "A&B" and "<x" need escaping in XML, so they rule out the byte form and the decoder builds a
  // tree.
  EXPECT_EQ(e->PlainDetail(), nullptr);
  EXPECT_EQ(e->Detail().String(),
            "<detail><contact callsign=\"A&amp;B\"/><__group name=\"&lt;x\" role=\"b\"/><remarks>r</remarks>"
            "</detail>");
  // The accessor gives the value itself, without the escaping seen in the written detail.
  EXPECT_EQ(e->Callsign(), "A&B");
  // And plain ones are kept as bytes.
  det.clear();
  // The blank in front and the newline behind do not appear in the kept bytes.
  appendString(det, 1, " <remarks>r</remarks>\n");
  appendBytes(det, 2, Unhex("12 01 41"));
  e = UnmarshalEvent(takWith(detailField(det)));
  ASSERT_TRUE(e);
  ASSERT_NE(e->PlainDetail(), nullptr);
  // The contact sub-message has been written out as XML ahead of the remarks, the same order as in
  // a tree.
  EXPECT_EQ(*e->PlainDetail(), "<contact callsign=\"A\"/><remarks>r</remarks>");
}

}  // namespace
}  // namespace kelb::takproto
