/*
 * Checks the protobuf encoding of FedEvent in both directions: MarshalFed against stored vectors
 * and hand-written bytes, UnmarshalFed against its results and error ids. Small builders at the
 * top make events from XML, and the tests either send them through both functions or assemble geo
 * messages field by field to reach inputs the encoder would not write. An event is split on the
 * wire into typed fields and leftover detail XML, so much of the checking concerns which of the
 * two carries an element and where it lands after decoding. The expected strings depend on element
 * and attribute order, so they change with any reordering in the codec.
 */
#include "takproto/fed_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "cot/event.hpp"
#include "takproto/codec.hpp"
#include "takproto/hex.hpp"
#include "takproto/vectors.hpp"
#include "takproto/wire.hpp"
#include "xmltree/parse.hpp"

namespace kelb::takproto {
namespace {

using cot::Event;
using testing::Hex;
using testing::Unhex;

// A parse failure is recorded without stopping the test, and an empty Event is returned, so
// callers can dereference the result either way.
std::shared_ptr<const Event> parsedShared(std::string_view xml) {
  auto e = cot::Parse(xml);
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return std::make_shared<const Event>(e ? std::move(*e) : Event());
}

// An event with zero times and point and the given detail.
std::shared_ptr<const Event> bareShared(std::string_view detail = "<detail/>") {
  // UID and type are both filled because the decoder rejects an event lacking either, as the
  // Errors test shows.
  Event e;
  e.UID = "u";
  e.Type = "a";
  e.Point = cot::Point{0, 0, 0, 0, 0};
  auto d = xmltree::Parse(detail);
  EXPECT_TRUE(d) << detail;
  if (d) e.Detail() = std::move(*d);
  return std::make_shared<const Event>(std::move(e));
}

// Track, status and precisionlocation stand before image and marti here but come back after them,
// so the round trip shows the reordering. An edit to this string must be matched in the expected
// detail of that test and in the stored vector fed_sa.
const char* kFedSA =
    "<event version=\"2.0\" uid=\"ANDROID-1\" type=\"a-f-G-U-C\" how=\"m-g\" "
    "time=\"2024-05-01T12:00:00.000Z\" "
    "start=\"2024-05-01T12:00:00.000Z\" stale=\"2024-05-01T12:06:00.000Z\" access=\"Undefined\" "
    "caveat=\"FOUO\" "
    "releasableTo=\"USA\"><point lat=\"52.5\" lon=\"13.25\" hae=\"34.5\" ce=\"9.9\" "
    "le=\"9999999.0\"/><detail>"
    "<contact endpoint=\"*:-1:stcp\" callsign=\"ALPHA-1\"/><__group name=\"Cyan\" role=\"Team Member\"/>"
    "<precisionlocation geopointsrc=\"GPS\" altsrc=\"DTED0\"/><status battery=\"87.9\"/>"
    "<track speed=\"12.5\" course=\"90\" extra=\"x\"/><image mime=\"image/jpeg\">/9j/4A==</image>"
    "<marti><dest uid=\"U1\"/><dest callsign=\"BRAVO\" mission=\"M1\"/></marti></detail></event>";

FedEvent saFed() {
  FedEvent fe;
  fe.Event = parsedShared(kFedSA);
  fe.Contact =
      ContactEntry{1, "ANDROID-1", "ALPHA-1", "+49 30 1234", "sip:alpha@example.org", "10.0.0.5:4242"};
  // The empty group, like the empty provenance pair below, checks that a blank entry in a repeated
  // field survives instead of being skipped.
  fe.Groups = {"Cyan", ""};
  fe.Provenance = {{"n1", "One"}, {"", ""}};
  fe.MaxHops = 3;
  fe.CurrentHops = 1;
  fe.HopLimits = "\x01\x02";
  fe.FeedUID = "feed-1";
  fe.MissionGUIDs = {"g1", "g2"};
  return fe;
}

TEST(FedEvent, VectorsAgreeWithProtoc) {
  // Each key is the name of a stored vector, and its function must build exactly the message that
  // vector holds.
  const std::map<std::string, std::function<FedEvent()>> cases = {
      {"fed_empty", [] { return FedEvent{}; }},
      {"fed_contact",
       [] {
         FedEvent fe;
         fe.Contact = ContactEntry{.Operation = 4, .UID = "x"};
         return fe;
       }},
      {"fed_hops",
       [] {
         FedEvent fe;
         fe.MaxHops = 3;
         fe.CurrentHops = 1;
         return fe;
       }},
      {"fed_sa", saFed},
      {"fed_bare_event",
       [] {
         FedEvent fe;
         fe.Event = bareShared();
         return fe;
       }},
  };
  for (const auto& [name, make] : cases) {
    auto v = testing::LoadVector(name);
    ASSERT_TRUE(v) << name;
    const FedEvent fe = make();
    const std::string ours = MarshalFed(fe);
    EXPECT_EQ(Hex(ours), Hex(v->bytes)) << name;
    // Decoding the stored bytes is only required to succeed here; the decoded fields are compared
    // in RoundTripOfTheTypedElements.
    auto back = UnmarshalFed(v->bytes);
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    testing::CheckWithProtoc(*v, ours);
  }
}

TEST(FedEvent, GoldenBytes) {
  FedEvent fe;
  EXPECT_EQ(MarshalFed(fe), "");
  fe.Contact = ContactEntry{.Operation = 4, .UID = "x"};
  // 12 is field 2 with a length, 05 the size of the entry, 08 04 its field 1 with value 4, and 12
  // 01 78 its field 2 holding the one byte x.
  EXPECT_EQ(Hex(MarshalFed(fe)), "12 05 08 04 12 01 78");
  fe.Contact = ContactEntry{};
  // A contact that is set but blank is still written, with length zero, so the reader can tell it
  // from an absent one.
  EXPECT_EQ(Hex(MarshalFed(fe)), "12 00");
  // The hop message, field 5, is left out when neither count is above zero. Once one is, a
  // negative partner is written too: -1 takes ten varint bytes, so the last row has length 2 + 1 +
  // 10 = 13, or 0D.
  struct H {
    int64_t max, cur;
    const char* want;
  } hops[] = {
      {3, 1, "2A 04 08 03 10 01"},
      {-1, 0, ""},
      {0, 0, ""},
      {-5, -1, ""},
      {0, 2, "2A 02 10 02"},
      {5, -1, "2A 0D 08 05 10 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& h : hops) {
    FedEvent f;
    f.MaxHops = h.max;
    f.CurrentHops = h.cur;
    EXPECT_EQ(Hex(MarshalFed(f)), h.want) << h.max << "," << h.cur;
  }
  // Feed UID and mission GUIDs travel only with an event.
  FedEvent g;
  g.FeedUID = "f";
  g.MissionGUIDs = {"m"};
  g.Groups = {"a", ""};
  EXPECT_EQ(Hex(MarshalFed(g)), "1A 01 61 1A 00");
  // FedFrame.
  const std::string msg(300, 'x');
  const std::string fr = FedFrame(msg);
  EXPECT_EQ(Hex(fr.substr(0, 4)), "00 00 01 2C");
  EXPECT_EQ(fr.substr(4), msg);
  EXPECT_EQ(Hex(FedFrame("")), "00 00 00 00");
}

TEST(FedEvent, RoundTripOfTheTypedElements) {
  const FedEvent in = saFed();
  const std::string before = in.Event->XML();
  auto out = UnmarshalFed(MarshalFed(in));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(in.Event->XML(), before);  // the encoder works on a copy
  ASSERT_TRUE(out->Event);
  const Event& ev = *out->Event;
  // Typed elements are appended after what the XML kept; the track keeps
  // only speed and course, the battery is truncated, the image re-encoded.
  EXPECT_EQ(
      ev.Detail().String(),
      "<detail><contact endpoint=\"*:-1:stcp\" callsign=\"ALPHA-1\"/><__group name=\"Cyan\" role=\"Team "
      "Member\"/><image mime=\"image/jpeg\">/9j/4A==</image><marti><dest uid=\"U1\"/><dest "
      "callsign=\"BRAVO\" "
      "mission=\"M1\"/></marti><track speed=\"12.5\" course=\"90.0\"/><status battery=\"87\"/>"
      "<precisionlocation geopointsrc=\"GPS\" altsrc=\"DTED0\"/></detail>");
  EXPECT_EQ(ev.UID, "ANDROID-1");
  EXPECT_EQ(ev.Version, "2.0");
  EXPECT_EQ(ev.Access, "Undefined");
  EXPECT_EQ(ev.Caveat, "FOUO");
  EXPECT_EQ(ev.Releasable, "USA");
  EXPECT_EQ(ev.Point, in.Event->Point);
  EXPECT_EQ(ev.Time, in.Event->Time);
  EXPECT_EQ(ev.Stale, in.Event->Stale);
  ASSERT_TRUE(out->Contact);
  EXPECT_EQ(*out->Contact, *in.Contact);
  EXPECT_EQ(out->Groups, in.Groups);
  EXPECT_EQ(out->Provenance, in.Provenance);
  EXPECT_EQ(out->MaxHops, 3);
  EXPECT_EQ(out->CurrentHops, 1);
  EXPECT_EQ(out->HopLimits, in.HopLimits);
  EXPECT_EQ(out->FeedUID, "feed-1");
  EXPECT_EQ(out->MissionGUIDs, in.MissionGUIDs);
}

// The detail as it arrives after one trip.
std::string trip(std::string_view detail) {
  FedEvent fe;
  fe.Event = bareShared(detail);
  auto out = UnmarshalFed(MarshalFed(fe));
  EXPECT_TRUE(out) << detail;
  // A failed decode yields an empty string, which matches no expected detail, so the caller's
  // comparison fails too and names the input.
  return out && out->Event ? out->Event->Detail().String() : "";
}

TEST(FedEvent, DetailRules) {
  // The decoder adds this track whenever the XML it received holds none, even if no speed or
  // course was sent.
  const std::string zero = "<track speed=\"0.0\" course=\"0.0\"/>";
  // A track lacking course, a status with a further attribute and a precisionlocation lacking
  // altsrc stay in the XML at their old place. Otherwise the values travel as numbers or strings:
  // -0x1p3 is read as -8, while overflow, a leading blank or INF gives 0. A battery that ends up
  // zero or negative vanishes, and 4294967297, which is 2^32 + 1, keeps its low 32 bits and
  // becomes 1. Image text that is blank or not base64 is left as it was.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"<detail/>", "<detail>" + zero + "</detail>"},
      {"<other a=\"1\"/>", "<detail a=\"1\">" + zero + "</detail>"},  // renamed to detail
      {"<detail><track speed=\"1\"/></detail>", "<detail><track speed=\"1\"/></detail>"},
      {"<detail><track speed=\"\" course=\"x\"/></detail>", "<detail>" + zero + "</detail>"},
      {"<detail><track speed=\"-0x1p3\" course=\"1e999\"/></detail>",
       "<detail><track speed=\"-8.0\" course=\"0.0\"/></detail>"},
      {"<detail><track speed=\" 5\" course=\"INF\"/></detail>", "<detail>" + zero + "</detail>"},
      {"<detail><status battery=\"0\"/></detail>", "<detail>" + zero + "</detail>"},
      {"<detail><status battery=\"-3\"/></detail>", "<detail>" + zero + "</detail>"},
      {"<detail><status battery=\"nan\"/></detail>", "<detail>" + zero + "</detail>"},
      {"<detail><status battery=\"4294967297\"/></detail>",
       "<detail>" + zero + "<status battery=\"1\"/></detail>"},
      {"<detail><status battery=\"5\" readiness=\"true\"/></detail>",
       "<detail><status battery=\"5\" readiness=\"true\"/>" + zero + "</detail>"},
      {"<detail><precisionlocation geopointsrc=\"GPS\"/></detail>",
       "<detail><precisionlocation geopointsrc=\"GPS\"/>" + zero + "</detail>"},
      {"<detail><precisionlocation geopointsrc=\"\" altsrc=\"DTED\"/></detail>",
       "<detail>" + zero + "<precisionlocation altsrc=\"DTED\"/></detail>"},
      {"<detail><image>AAEC\r\nAw==\n</image></detail>",
       "<detail><image>AAECAw==</image>" + zero + "</detail>"},
      {"<detail><image>not base64!</image></detail>",
       "<detail><image>not base64!</image>" + zero + "</detail>"},
      {"<detail><image>  </image></detail>", "<detail><image>  </image>" + zero + "</detail>"},
      {"<detail><marti><dest callsign=\"B\"/></marti></detail>",
       "<detail><marti><dest callsign=\"B\"/></marti>" + zero + "</detail>"},
  };
  for (const auto& c : cases) EXPECT_EQ(trip(c.in), c.want) << c.in;
}

// A FedEvent whose field 1 is the given geo event message.
std::string withGeo(std::string_view geo) {
  std::string b;
  return appendBytes(b, 1, geo);
}

// Fields 9 and 10 are the UID and type, the least a geo message needs to decode, so each case
// below adds only the fields it is about.
std::string geoBase() {
  std::string g;
  appendString(g, 9, "u");
  appendString(g, 10, "a");
  return g;
}

TEST(FedEvent, GeoDecoding) {
  // Field 12 holding another root element, malformed XML, and nothing.
  std::string g = geoBase();
  // Only the first root is kept, and since it is not a detail element it is wrapped in one.
  appendString(g, 12, "<contact callsign=\"c\"/><second/>");
  auto fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Detail().String(),
            "<detail><contact callsign=\"c\"/><track speed=\"0.0\" course=\"0.0\"/></detail>");
  g = geoBase();
  // Broken XML does not fail the decode; the event arrives as if it had no detail.
  appendString(g, 12, "<detail><unclosed></detail>");
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Detail().String(), "<detail><track speed=\"0.0\" course=\"0.0\"/></detail>");

  // Addressee lists become a marti element when the XML has none.
  g = geoBase();
  // The numbers are deliberately out of order: the marti lists uids first, then callsigns, then
  // missions, while U1 and U2 keep their order of arrival.
  for (auto [num, v] :
       std::vector<std::pair<int, const char*>>{{24, "CS"}, {23, "U1"}, {26, "M"}, {23, "U2"}})
    appendBytes(g, num, v);
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Detail().String(),
            "<detail><track speed=\"0.0\" course=\"0.0\"/><marti><dest uid=\"U1\"/><dest uid=\"U2\"/>"
            "<dest callsign=\"CS\"/><dest mission=\"M\"/></marti></detail>");
  // The addressee fields are still in g, so the single dest found below proves that a marti in the
  // XML displaces them entirely.
  appendString(g, 12, "<detail><marti><dest uid=\"X\"/></marti></detail>");
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  ASSERT_EQ(fe->Event->Dests().size(), 1u);
  EXPECT_EQ(fe->Event->Dests()[0].UID, "X");

  // Image bytes without an image element are dropped; a blob of another type
  // or one that does not decode is ignored.
  g = geoBase();
  appendString(g, 12, "<detail><image/></detail>");
  appendBytes(g, 22, MarshalBlob(Blob{.Type = 1, .Data = "zz"}));
  // The blob announces five bytes and has none. That is skipped, whereas a truncated contact fails
  // the whole decode.
  appendBytes(g, 22, Unhex("0A 05"));
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Detail().Child("image")->Text, "");
  // Added after the two ignored blobs, this one is still used, so they do not block a later good
  // one. Its three bytes encode to AQID without padding.
  appendBytes(g, 22, MarshalBlob(Blob{.Type = 2, .Data = "\x01\x02\x03"}));
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Detail().Child("image")->Text, "AQID");

  // Times: absent or negative ones are filled by Normalize; only a start
  // gives time = start.
  g = geoBase();
  appendInt(g, 1, -5);
  // Truncated so that a Time held in whole milliseconds cannot compare as earlier merely for
  // lacking the finer digits.
  const auto before = cot::Now().TruncateToMillis();
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_GE(fe->Event->Time, before);
  EXPECT_EQ(fe->Event->Start, fe->Event->Time);
  EXPECT_EQ(fe->Event->Stale, fe->Event->Start + std::chrono::minutes(2));
  g = geoBase();
  // Milliseconds since the Unix epoch, equal to 2024-05-01 12:00 UTC.
  appendUint(g, 2, 1714564800000);
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(cot::FormatTime(fe->Event->Time), "2024-05-01T12:00:00.000Z");

  // Point: fixed32 widened, NaN latitude 0, NaN height unknown, absent 0.
  g = geoBase();
  // 25 is field 4 with the fixed32 wire type, and the bytes are little-endian: 0x3FC00000 is 1.5,
  // which a double holds exactly, so the comparison below can be exact.
  g += Unhex("25 00 00 C0 3F");  // lat 1.5f
  appendDouble(g, 5, std::nan(""));
  appendDouble(g, 6, std::nan(""));
  // The infinite value must not reach the XML; the track expected below reads 0.0 for both
  // attributes.
  appendDouble(g, 20, INFINITY);
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Point, (cot::Point{1.5, 0, 9999999.0, 0, 0}));
  EXPECT_EQ(fe->Event->Detail().String(), "<detail><track speed=\"0.0\" course=\"0.0\"/></detail>");

  // Battery: only the low 32 bits count, as a signed number.
  g = geoBase();
  appendUint(g, 13, (uint64_t{1} << 32) + 7);
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Detail().Child("status")->Attr("battery"), "7");
  g = geoBase();
  // Read as a signed 32-bit number this is -1, and a battery that is not positive adds no status
  // element.
  appendUint(g, 13, 0xFFFFFFFF);
  fe = UnmarshalFed(withGeo(g));
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Event->Detail().Child("status"), nullptr);

  // Hop counts: an absent count keeps its value; a later field 1 replaces
  // the event; HopLimits only from a length-delimited field.
  std::string m = Unhex("2A 02 08 07 2A 02 10 02 30 05");
  fe = UnmarshalFed(m);
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->MaxHops, 7);
  EXPECT_EQ(fe->CurrentHops, 2);
  EXPECT_EQ(fe->HopLimits, "");
  EXPECT_FALSE(fe->Event);
  EXPECT_FALSE(fe->Contact);
}

TEST(FedEvent, Errors) {
  std::string noType;
  appendString(noType, 9, "u");
  std::string noUID;
  appendString(noUID, 10, "a");
  const std::string contact = Unhex("12 02 08 01");
  // With both missing, the UID is reported before the type, and a valid contact does not save a
  // message whose event is bad. In the hops case the tenth varint byte is 02, a bit beyond the 64
  // available, hence overflow. In 20 80 the varint never ends, so truncation is reported rather
  // than the wrong wire type. The byte 0B is field 1 opening a group, which is refused inside
  // nested messages as well.
  struct Case {
    std::string name;
    std::string in;
    const ErrorId* err;
  } cases[] = {
      {"event as varint", Unhex("08 01"), &ErrWireType},
      {"contact as varint", Unhex("10 01"), &ErrWireType},
      {"no uid nor type", withGeo(""), &cot::ErrNoUID},
      {"no uid", withGeo(noUID), &cot::ErrNoUID},
      {"contact then event without type", contact + withGeo(noType), &cot::ErrNoType},
      {"truncated geo", withGeo(Unhex("4A 05 61")), &ErrTruncated},
      {"truncated contact", Unhex("12 02 12 05"), &ErrTruncated},
      {"bad provenance", Unhex("22 01 0B"), &ErrWireType},
      {"bad provenance as varint field", Unhex("20 80"), &ErrTruncated},
      {"bad hops", Unhex("2A 0B 08 FF FF FF FF FF FF FF FF FF 02"), &ErrVarintOverflow},
      {"field zero", Unhex("00"), &ErrWireType},
      {"group wire type in geo", withGeo(geoBase() + Unhex("0B")), &ErrWireType},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalFed(c.in);
    ASSERT_FALSE(r) << c.name;
    // Compares the error id, not the message text, so wording can change without breaking these
    // cases.
    EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace kelb::takproto
