// The foreign position formats of the receiver feeds: aircraft records and
// BaseStation lines, AIS sentences and vessel records, OsmAnd reports and
// Traccar records, each turned into CoT.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "ais_encode.hpp"
#include "cot/number.hpp"
#include "server/feeds/aircraft.hpp"
#include "server/feeds/ais.hpp"
#include "server/feeds/receivers.hpp"
#include "server/feeds/trackers.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed decode the
// test goes on with an empty record, which has no hex and gives no event.
AdsbAircraft aircraft(const std::string& json) {
  auto a = kelb::json::DecodeAs<AdsbAircraft>(json);
  EXPECT_TRUE(a) << json;
  return a ? *a : AdsbAircraft{};
}

// Returns a reference, so the event has to outlive its use. An attribute that is not there reads
// as an empty string, which the vessel cases below rely on for missing courses and speeds.
const std::string& attr(const cot::Event& ev, const char* el, const char* name) {
  return xmltree::AttrOf(ev.D(el), name);
}

TEST(AdsbEvent, TypesHeightsAndDetail) {
  struct Case {
    std::string json, type;
    double hae;
  } cases[] = {
      {R"({"hex":"a1b2c3","lat":1,"lon":2})", "a-n-A-C-F", cot::kUnknown},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"category":"a7","dbFlags":1})", "a-n-A-M-H", cot::kUnknown},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"category":"B6"})", "a-n-A-M-F-Q", cot::kUnknown},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"category":"C1"})", "a-n-G-E-V", cot::kUnknown},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"category":"C2"})", "a-n-G-E-V", cot::kUnknown},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"category":"A3"})", "a-n-A-C-F", cot::kUnknown},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"alt_baro":"ground"})", "a-n-A-C-F", 0},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"alt_baro":1000})", "a-n-A-C-F", 304.8},
      {R"({"hex":"a1b2c3","lat":1,"lon":2,"alt_baro":5000,"alt_geom":1000})", "a-n-A-C-F", 304.8},
  };
  // The category is matched without regard to case, and bit 1 of dbFlags turns the C of a civil
  // type into M: a7 with the flag gives a-n-A-M-H. Heights come in feet, so 1000 gives 304.8 m.
  // The geometric height wins over the barometric one, "ground" is height 0, and no height at all
  // stays unknown.
  for (const Case& c : cases) {
    auto ev = adsbEvent(60s, aircraft(c.json));
    ASSERT_TRUE(ev) << c.json;
    EXPECT_EQ(ev->Type, c.type) << c.json;
    EXPECT_NEAR(ev->Point.Hae, c.hae, 1e-9) << c.json;
    EXPECT_EQ(ev->How, "m-g");
    EXPECT_EQ(ev->Point.Ce, cot::kUnknown);
    EXPECT_NEAR(std::chrono::duration<double>(ev->Stale - ev->Time).count(), 60, 0.01);
  }

  // A record with nearly every field. The leading ~ of the hex is removed and the rest put in
  // capitals for the UID, the flight loses its padding, and 100 knots become 100 * 0.514444 =
  // 51.4444 m/s.
  auto ev = adsbEvent(60s, aircraft(R"({"hex":"~a1b2c3","lat":53.1,"lon":-6.2,"gs":100,"track":270,
      "flight":"EIN12  ","r":"EI-ABC","t":"A320","squawk":"7700","emergency":"none","category":"A3","dbFlags":1})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->UID, "ICAO-A1B2C3");
  EXPECT_EQ(ev->Callsign(), "EIN12");
  EXPECT_EQ(attr(*ev, "track", "speed"), "51.4444");
  EXPECT_EQ(attr(*ev, "track", "course"), "270.0");
  const xmltree::Node* ac = ev->D("_aircot_");
  ASSERT_TRUE(ac);
  std::vector<std::string> names;
  for (const auto& a : ac->Attrs) names.push_back(a.Name + "=" + a.Value);
  // Compares the order as well as the values, so a new attribute or a changed order shows up here.
  EXPECT_EQ(names, (std::vector<std::string>{"flight=EIN12", "reg=EI-ABC", "cat=A3", "icao=A1B2C3",
                                             "squawk=7700", "type=A320"}));
  // The squawk 7700 raises the emergency although the emergency field says "none". The word
  // Military comes from dbFlags.
  EXPECT_EQ(ev->Remarks(),
            "EMERGENCY SQUAWK 7700, Type A320, Registration EI-ABC, Flight EIN12, Squawk 7700, ICAO A1B2C3, "
            "Military");

  // Here the emergency word alone raises the alarm, without any squawk. With no flight and no
  // registration the callsign falls back to the hex, and without speed and course there is no
  // track element.
  auto general = adsbEvent(60s, aircraft(R"({"hex":"abcdef","lat":1,"lon":1,"emergency":"general"})"));
  ASSERT_TRUE(general);
  EXPECT_EQ(general->Remarks(), "EMERGENCY GENERAL, ICAO ABCDEF");
  EXPECT_EQ(general->Callsign(), "ABCDEF");
  EXPECT_EQ(general->D("track"), nullptr);
  // 7701 is an ordinary code and must not be taken for 7700. A course without a speed still makes
  // a track element, with the speed left out and not written as 0.
  auto quiet = adsbEvent(60s, aircraft(R"({"hex":"abcdef","lat":1,"lon":1,"squawk":"7701","track":90})"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->Remarks(), "Squawk 7701, ICAO ABCDEF");
  EXPECT_EQ(attr(*quiet, "track", "course"), "90.0");
  EXPECT_FALSE(xmltree::HasAttrOf(quiet->D("track"), "speed"));
  // A flight of blanks counts as missing, so the registration is next in line, trimmed as well.
  auto byReg = adsbEvent(60s, aircraft(R"({"hex":"abcdef","lat":1,"lon":1,"flight":"  ","r":" G-ABCD "})"));
  EXPECT_EQ(byReg->Callsign(), "G-ABCD");

  // A position 60 s old is still accepted and one of 61 s is not. A record without longitude or
  // without hex gives no event either.
  EXPECT_TRUE(adsbEvent(60s, aircraft(R"({"hex":"abcdef","lat":1,"lon":1,"seen_pos":60})")));
  EXPECT_FALSE(adsbEvent(60s, aircraft(R"({"hex":"abcdef","lat":1,"lon":1,"seen_pos":61})")));
  EXPECT_FALSE(adsbEvent(60s, aircraft(R"({"hex":"abcdef","lat":1})")));
  EXPECT_FALSE(adsbEvent(60s, aircraft(R"({"lat":1,"lon":1})")));
  // A value of the wrong JSON type fails the decoding itself; it is not treated as a missing
  // field.
  EXPECT_FALSE(kelb::json::DecodeAs<AdsbAircraft>(R"({"hex":"abcdef","lat":{"x":1},"lon":1})"));
}

// The parameters stand in the order the tests need them, with the optional ones last. The line
// itself has the callsign and altitude before the position, so the arguments below are in a
// different order. The position fills fields 15 and 16, the emergency flag field 20.
std::string msg(const std::string& hex, const std::string& lat, const std::string& lon,
                const std::string& alt = "", const std::string& callsign = "",
                const std::string& emergency = "") {
  // 22 fields, as dump1090 writes them.
  return fmt::format("MSG,3,1,1,{},1,2026/01/01,00:00:00.000,2026/01/01,00:00:00.000,{},{},,,{},{},,,,{},,0",
                     hex, callsign, alt, lat, lon, emergency);
}

TEST(SbsState, MergesLinesAndLimitsTheRate) {
  SbsState s;
  // Times are passed in, so the rate limit and ages are tested without sleeping. The start lies
  // well above the clock's zero, so it cannot be confused with a time that was not set.
  auto t0 = SbsState::Clock::time_point{} + 1000s;
  EXPECT_FALSE(s.line(msg("4CA123", "0", "0"), t0));  // no position stored
  EXPECT_FALSE(s.line("MSG,1,1,1,4CA123,1,,,,,EIN12  ,,,,,,,,,,,", t0));
  // The first line with a position gives a record, which also carries the flight heard earlier in
  // a line of another kind. The record keeps the hex in small letters; the event puts it in
  // capitals.
  auto a = s.line(msg("4CA123", "53.1", "-6.2", "35000"), t0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hex, "4ca123");
  EXPECT_EQ(*a->lat, 53.1);
  EXPECT_EQ(*a->lon, -6.2);
  EXPECT_EQ(a->flight, "EIN12");
  EXPECT_EQ(*a->seen_pos, 0);
  auto ev = adsbEvent(kAircraftStale, *a);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->UID, "ICAO-4CA123");
  EXPECT_NEAR(ev->Point.Hae, 35000 * 0.3048, 1e-6);

  // Comes 1.9 s after the last record and is held back by the limit of one record per 2 s, yet its
  // position is stored.
  EXPECT_FALSE(s.line(msg("4CA123", "53.2", "-6.2"), t0 + 1900ms));
  // Exactly 2 s after the last record, so it passes. The line brings no position of its own:
  // latitude 53.2 comes from the line held back, and its age is 2.0 - 1.9 = 0.1 s.
  auto again = s.line(msg("4CA123", "", "", "FL350"), t0 + 2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->lat, 53.2);
  EXPECT_NEAR(*again->seen_pos, 0.1, 1e-9);
  EXPECT_EQ(adsbEvent(kAircraftStale, *again)->Point.Hae, cot::kUnknown);  // FL350 cleared the altitude
  // A flag of -1 means set and is given as the emergency word "general". Another 2 s have passed,
  // so the limit does not interfere.
  auto em = s.line(msg("4CA123", "", "", "", "", "-1"), t0 + 4s);
  ASSERT_TRUE(em);
  EXPECT_EQ(em->emergency, "general");

  // Ignored: lower-case msg, 10 fields, short or long idents, garbage.
  for (std::string bad :
       {std::string("msg") + msg("4CA124", "1", "1").substr(3), std::string("MSG,3,1,1,4CA125,1,,,,"),
        msg("4CA12", "1", "1"), msg("4CA1234567890ABCDEF", "1", "1"), std::string("\x01\x00\xff", 3),
        std::string(",,,,,,,,,,,,,,,,,"), msg("4CA126", "x", "1")}) {
    // These idents are new to the state, so the refusals come from the lines themselves and not
    // from the rate limit.
    EXPECT_FALSE(s.line(bad, t0 + 10s)) << bad;
  }
  EXPECT_EQ(s.size(), 2u);  // 4CA123 and 4CA126 (whose position did not parse)
}

TEST(SbsState, TrackTableIsBounded) {
  SbsState s;
  auto t = SbsState::Clock::time_point{} + 1000s;
  // Adds 50 idents more than the table may hold, with the same time for each, so none is old
  // enough to be swept and the limit itself is what keeps the size down.
  for (std::size_t i = 0; i < SbsState::kMaxTracks + 50; ++i)
    s.line(msg(fmt::format("{:06x}", i), "1", "1"), t);
  EXPECT_EQ(s.size(), SbsState::kMaxTracks);
  // Untouched tracks are swept when a new ident comes later.
  EXPECT_TRUE(s.line(msg("ffffff", "1", "1"), t + 301s));
  // After 301 s of silence the full table is emptied before the new ident goes in, which leaves
  // just that one.
  EXPECT_EQ(s.size(), 1u);
}

TEST(Dump1090, URLsAndOlderKeys) {
  struct {
    std::string in, out;
  } urls[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/data/aircraft.json"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/data/aircraft.json"},
      {"http://host/dump1090/", "http://host/dump1090/data/aircraft.json"},
      {"http://host/tar1090/data/AIRCRAFT.JSON", "http://host/tar1090/data/AIRCRAFT.JSON"},
      {"https://host/x/aircraft.json?t=1", "https://host/x/aircraft.json?t=1"},
      {"http://h/?x=1", "http://h/data/aircraft.json?x=1"},
  };
  // A base address gets data/aircraft.json added, with or without a slash at its end and in front
  // of a query. An address that already names aircraft.json, in any case of letters, is left alone
  // with its query.
  for (const auto& u : urls) EXPECT_EQ(dump1090URL(u.in), u.out) << u.in;

  auto file = kelb::json::DecodeAs<Dump1090File>(R"({"now":1,"messages":5,"aircraft":[
      {"hex":"abc123","lat":1,"lon":2,"altitude":3500,"speed":200},
      {"hex":"abc124","lat":1,"lon":2,"alt_baro":1000,"altitude":3500,"gs":10,"speed":200},
      {"hex":"abc125","lat":1,"lon":2,"seen_pos":75},
      {"hex":"abc126"}]})");
  ASSERT_TRUE(file);
  // Two of the four aircraft remain: abc125 has a position 75 s old and abc126 has none.
  auto evs = dump1090Events(*file);
  ASSERT_EQ(evs.size(), 2u);
  // The older keys altitude and speed are used when the newer ones are missing: 3500 ft are 1066.8
  // m and 200 knots are 102.8888 m/s. The second aircraft has both kinds, and there alt_baro and
  // gs win: 304.8 m and 5.14444 m/s.
  EXPECT_NEAR(evs[0].Point.Hae, 1066.8, 1e-9);
  EXPECT_EQ(attr(evs[0], "track", "speed"), "102.8888");
  EXPECT_NEAR(evs[1].Point.Hae, 304.8, 1e-9);
  EXPECT_EQ(attr(evs[1], "track", "speed"), "5.14444");
  // One aircraft with a latitude of the wrong type fails the whole file, so the others in it are
  // lost too.
  EXPECT_FALSE(kelb::json::DecodeAs<Dump1090File>(R"({"aircraft":[{"hex":"a","lat":{}}]})"));
}

TEST(AisLine, PositionReportsAndTheirChecks) {
  AisDecoder d;
  // Speed and course are the raw tenths of the message, so 123 stands for 12.3 knots and 2705 for
  // 270.5 degrees. The heading is in whole degrees.
  ClassA a{.type = 1, .mmsi = 244123456, .lat = 52.5, .lon = 4.25, .sog = 123, .cog = 2705, .heading = 271};
  const std::string s = classASentence(a);
  auto r = d.Line(s);
  ASSERT_TRUE(r) << s;
  EXPECT_EQ(anyNum(r->if_contains("MMSI")), 244123456);
  EXPECT_NEAR(*anyNum(r->if_contains("LATITUDE")), 52.5, 1e-6);
  EXPECT_NEAR(*anyNum(r->if_contains("LONGITUDE")), 4.25, 1e-6);
  EXPECT_NEAR(*anyNum(r->if_contains("SOG")), 12.3, 1e-9);
  EXPECT_NEAR(*anyNum(r->if_contains("COG")), 270.5, 1e-9);
  EXPECT_EQ(*anyNum(r->if_contains("HEADING")), 271);

  // The same sentence behind a tag block, from another talker, as VDO.
  EXPECT_TRUE(d.Line("\\s:rcv1,c:1700000000*5A\\" + s));
  auto [p, fill] = classA(a).payload();
  EXPECT_TRUE(d.Line(vdm(p, fill, 1, 1, "", "BS")));
  EXPECT_TRUE(d.Line(vdm(p, fill, 1, 1, "", "AB", "VDO")));
  // Blanks in front and a carriage return behind, as left over from reading a stream, do no harm.
  EXPECT_TRUE(d.Line("  " + s + "\r"));

  std::string changed = s;
  // Swaps one character for a different one, whatever stood there, and leaves the checksum as it
  // was, so the two no longer agree.
  changed[20] = changed[20] == '1' ? '2' : '1';
  // The others fail for different reasons: a wrong first character, an unknown sentence type, a
  // cut-off end, part counts of 0 and 10, five characters that hold only 30 bits, a character
  // outside the alphabet, a tag block with nothing behind it and an empty payload.
  for (const std::string& bad :
       {changed, "$" + s.substr(1), vdm(p, fill, 1, 1, "", "AI", "VDX"), "*" + s, s.substr(0, s.size() - 3),
        vdm(p, fill, 0, 1), vdm(p, fill, 10, 1), vdm(p.substr(0, 5), 0), vdm(p + "\x7f", fill),
        std::string("\\s:rcv1*00\\"), std::string("!AIVDM,1,1,,A,")}) {
    EXPECT_FALSE(d.Line(bad)) << bad;
  }

  // Not available: latitude 91 changes nothing; SOG 1023 and heading 511 are removed.
  ClassA na = a;
  na.lat = 91;
  EXPECT_FALSE(d.Line(classASentence(na)));
  na = a;
  na.type = 3;
  // Each of the three values is the mark for "not available" in its field; 3600 is the one for the
  // course, a tenth above the last valid value.
  na.sog = 1023;
  na.heading = 511;
  na.cog = 3600;
  auto gone = d.Line(classASentence(na));
  ASSERT_TRUE(gone);
  // The same decoder has stored a speed, heading and course for this vessel above. Their absence
  // shows that the marks delete old values and that these are not passed on with a new position.
  EXPECT_FALSE(gone->contains("SOG"));
  EXPECT_FALSE(gone->contains("HEADING"));
  EXPECT_FALSE(gone->contains("COG"));

  // Class B position (type 18).
  AisWriter b;
  // The fields go in as value and width in bits, in the order of the message. Longitude comes
  // before latitude, both signed and in 1/600000 of a degree, so this vessel lies at 45 south, 3
  // west. The raw speed 55 is 5.5 knots.
  b.u(18, 6).u(0, 2).u(211000001, 30).u(0, 8).u(55, 10).u(0, 1).s(-3 * 600000, 28).s(-45 * 600000, 27);
  b.u(900, 12).u(90, 9).u(0, 6).u(0, 2).u(0, 1).u(0, 24);
  auto [bp, bf] = b.payload();
  auto rb = d.Line(vdm(bp, bf));
  ASSERT_TRUE(rb);
  EXPECT_NEAR(*anyNum(rb->if_contains("LATITUDE")), -45, 1e-9);
  EXPECT_NEAR(*anyNum(rb->if_contains("SOG")), 5.5, 1e-9);
}

TEST(AisLine, StaticDataInMultipartMessages) {
  AisDecoder d;
  auto t0 = AisDecoder::Clock::time_point{} + 100s;
  // The message is too long for one sentence and comes in two parts. The first opens an assembly
  // that pending() counts; the second completes it.
  auto parts = staticVoyage(244000001, 9123456, "PD1234", "EVER GREEN", 70, "ROTTERDAM");
  EXPECT_FALSE(d.Line(parts[0], t0));
  EXPECT_EQ(d.pending(), 1u);
  EXPECT_FALSE(d.Line(parts[1], t0 + 9s));  // complete, static: nothing returned
  EXPECT_EQ(d.pending(), 0u);
  // The next position report of the same MMSI carries the stored static data along; that is how
  // names reach the events.
  ClassA a{.mmsi = 244000001, .lat = 51.9, .lon = 4.1, .sog = 100, .cog = 3600, .heading = 90};
  auto r = d.Line(classASentence(a), t0 + 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(anyStr(r->if_contains("NAME")), "EVER GREEN");
  EXPECT_EQ(anyStr(r->if_contains("CALLSIGN")), "PD1234");
  EXPECT_EQ(anyStr(r->if_contains("DEST")), "ROTTERDAM");
  EXPECT_EQ(anyNum(r->if_contains("TYPE")), 70);
  EXPECT_EQ(anyNum(r->if_contains("IMO")), 9123456);
  auto ev = aisEvent(*r, kVesselStale);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->UID, "MMSI-244000001");
  // Ship type 70 gives the cargo type. The stale time is 600 s after the event's time.
  EXPECT_EQ(ev->Type, "a-n-S-X-M-C");
  EXPECT_EQ(ev->Callsign(), "EVER GREEN");
  EXPECT_EQ(attr(*ev, "track", "course"), "90.0");  // COG not available: the heading
  EXPECT_EQ(ev->Remarks(),
            "MMSI 244000001, IMO 9123456, Call sign PD1234, Destination ROTTERDAM, Ship type 70");
  EXPECT_NEAR(std::chrono::duration<double>(ev->Stale - ev->Time).count(), 600, 0.01);

  // Late, missing, out of order fragments drop the assembly.
  auto late = staticVoyage(244000002, 0, "X", "LATE", 30, "", "4");
  EXPECT_FALSE(d.Line(late[0], t0));
  // At 11 s the second part comes too late, while 9 s above was still in time. The assembly is
  // dropped and nothing is decoded.
  EXPECT_FALSE(d.Line(late[1], t0 + 11s));
  auto orphan = staticVoyage(244000003, 0, "X", "ORPHAN", 30, "", "5");
  // A second part whose first was not heard does not open an assembly.
  EXPECT_FALSE(d.Line(orphan[1], t0));
  EXPECT_FALSE(d.Line(vdm("5000", 0, 3, 1, "6"), t0));
  // The one left is message 6: message 4 went when its second part was late, and message 5 was not
  // begun.
  EXPECT_EQ(d.pending(), 1u);
  // The third part arrives where the second is due. The assembly is given up at once and does not
  // wait for the gap to be filled.
  EXPECT_FALSE(d.Line(vdm("0000", 0, 3, 3, "6"), t0));
  EXPECT_EQ(d.pending(), 0u);
  EXPECT_EQ(d.vessels(), 1u);  // only the completed one was decoded
}

// A sentence of the writer's message, or of its first bits (a multiple of
// six) when bits is shorter.
std::string sentenceOf(const AisWriter& w, std::size_t bits) {
  auto [p, fill] = w.payload();
  // Six bits make one character, so 270 bits leave the first 45 characters. The cut falls between
  // characters and therefore needs no fill bits.
  if (bits < w.size()) return vdm(p.substr(0, bits / 6), 0);
  return vdm(p, fill);
}

// A class B extended report (type 19, 312 bits).
std::string classBExtended(uint32_t mmsi, double lat, double lon, std::string_view name, int shipType,
                           std::size_t bits = 312) {
  AisWriter w;
  w.u(19, 6).u(0, 2).u(mmsi, 30).u(0, 8).u(74, 10).u(0, 1);
  // The casts cut towards zero. The coordinates used in the test are exact at this scale: -1.25
  // gives -750000 and 50.5 gives 30300000.
  w.s(static_cast<int64_t>(lon * 600000), 28).s(static_cast<int64_t>(lat * 600000), 27);
  // Course 1800 is 180.0 degrees and heading 511 means none. The ship type ends at bit 271, which
  // is why 270 bits are one too few in the test below. The fields add up to the default of 312
  // bits.
  w.u(1800, 12).u(511, 9).u(0, 6).u(0, 4).text(name, 120).u(shipType, 8).u(0, 30).u(0, 4).u(0, 3).u(0, 4);
  return sentenceOf(w, bits);
}

// A static data report (type 24): part A carries the name, part B the ship
// type and call sign; bits cuts part B short.
std::string staticPart(uint32_t mmsi, int part, std::string_view text, int shipType = 0,
                       std::size_t bits = 168) {
  AisWriter w;
  w.u(24, 6).u(0, 2).u(mmsi, 30).u(part, 2);
  if (part == 0) {
    w.text(text, 120).u(0, 8);
  } else {
    // The call sign occupies bits 91 to 132, behind the ship type and the vendor fields, so a
    // message of 126 bits loses its last character. Part numbers 2 and 3 are written in this
    // layout as well. Both layouts fill 168 bits.
    w.u(shipType, 8).text("VND", 18).u(0, 4).u(0, 20).text(text, 42).u(0, 30).u(0, 6);
  }
  return sentenceOf(w, bits);
}

TEST(AisLine, ClassBExtendedAndStaticDataReports) {
  AisDecoder d;
  // Type 19: name and ship type with the position, in one message.
  auto r = d.Line(classBExtended(235000019, 50.5, -1.25, "SEA@BREEZE@@", 36));
  ASSERT_TRUE(r);
  // The @ signs at the end are padding and go; one inside the name is kept.
  EXPECT_EQ(anyStr(r->if_contains("NAME")), "SEA@BREEZE");
  EXPECT_EQ(anyNum(r->if_contains("TYPE")), 36);
  EXPECT_NEAR(*anyNum(r->if_contains("LATITUDE")), 50.5, 1e-6);
  EXPECT_NEAR(*anyNum(r->if_contains("SOG")), 7.4, 1e-9);
  EXPECT_NEAR(*anyNum(r->if_contains("COG")), 180, 1e-9);
  // Heading 511 was sent, so the record has no such key.
  EXPECT_FALSE(r->contains("HEADING"));
  auto ev = aisEvent(*r, kVesselStale);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "a-n-S-X-R");
  EXPECT_EQ(ev->Callsign(), "SEA@BREEZE");
  EXPECT_EQ(ev->Remarks(), "MMSI 235000019, Ship type 36");
  // 270 of its 271 bits: nothing, and no vessel made for it.
  EXPECT_FALSE(d.Line(classBExtended(235000020, 50.5, -1.25, "SHORT", 36, 270)));
  // Still only the first vessel: the short message was refused before a record was made for its
  // MMSI.
  EXPECT_EQ(d.vessels(), 1u);

  // Type 24: each part fills in its fields and returns nothing; the next
  // position report carries them all.
  const uint32_t m = 235000024;
  // Part A gives the name and part B the call sign and ship type. They may come in any number
  // before a position is known, and the decoder gathers them under the MMSI.
  EXPECT_FALSE(d.Line(staticPart(m, 0, "DINGHY")));
  EXPECT_FALSE(d.Line(staticPart(m, 1, "MABC1", 37)));
  EXPECT_FALSE(d.Line(staticPart(m, 0, "@@@@")));         // an empty name keeps the last
  EXPECT_FALSE(d.Line(staticPart(m, 1, "XX", 52, 126)));  // part B cut short changes nothing
  EXPECT_FALSE(d.Line(staticPart(m, 2, "")));
  EXPECT_FALSE(d.Line(staticPart(m, 3, "")));
  AisWriter b;
  b.u(18, 6).u(0, 2).u(m, 30).u(0, 8).u(20, 10).u(0, 1).s(1 * 600000, 28).s(2 * 600000, 27);
  // A course of 3600 means none, so the event below takes its course from the heading of 45.
  b.u(3600, 12).u(45, 9).u(0, 6).u(0, 2).u(0, 1).u(0, 24);
  auto [bp, bf] = b.payload();
  auto pos = d.Line(vdm(bp, bf));
  ASSERT_TRUE(pos);
  // The values of the complete parts survive: neither the empty name nor the shortened part B with
  // XX and type 52 has replaced them.
  EXPECT_EQ(anyStr(pos->if_contains("NAME")), "DINGHY");
  EXPECT_EQ(anyStr(pos->if_contains("CALLSIGN")), "MABC1");
  EXPECT_EQ(anyNum(pos->if_contains("TYPE")), 37);
  auto ev24 = aisEvent(*pos, kVesselStale);
  ASSERT_TRUE(ev24);
  EXPECT_EQ(ev24->Callsign(), "DINGHY");
  EXPECT_EQ(ev24->Type, "a-n-S-X-R");
  EXPECT_EQ(ev24->Remarks(), "MMSI 235000024, Call sign MABC1, Ship type 37");
  EXPECT_EQ(attr(*ev24, "track", "course"), "45.0");
  EXPECT_EQ(d.vessels(), 2u);

  // A part B alone makes a record that a later report names by call sign.
  EXPECT_FALSE(d.Line(staticPart(235000025, 1, "CALL2", 0)));
  // A record counts as a vessel even without a position, so such records also take up room in the
  // bounded table.
  EXPECT_EQ(d.vessels(), 3u);
}

TEST(AisLine, MMSIZeroIsNobody) {
  AisDecoder d;
  ClassA a{.type = 1, .mmsi = 0, .lat = 52.5, .lon = 4.25};
  // MMSI 0 is refused in each of these message kinds: position, extended, a static part and a
  // static message in two sentences. Otherwise vessels without a number would merge under one
  // record.
  EXPECT_FALSE(d.Line(classASentence(a)));
  EXPECT_FALSE(d.Line(classBExtended(0, 50.5, -1.25, "GHOST", 36)));
  EXPECT_FALSE(d.Line(staticPart(0, 0, "GHOST")));
  auto parts = staticVoyage(0, 9000001, "GH0", "GHOST", 70, "NOWHERE");
  EXPECT_FALSE(d.Line(parts[0]));
  EXPECT_FALSE(d.Line(parts[1]));
  EXPECT_EQ(d.vessels(), 0u);
  // A record of any source without an MMSI above 0 gives no event.
  for (const char* json :
       {R"({"MMSI": 0, "LATITUDE": 1, "LONGITUDE": 1})", R"({"MMSI": "0", "LATITUDE": 1, "LONGITUDE": 1})",
        R"({"LATITUDE": 1, "LONGITUDE": 1})"}) {
    // aisEvent has its own check because it also takes records that did not pass through the
    // decoder, like these parsed from JSON. The number may be given as text, and "0" is no better
    // than 0.
    EXPECT_FALSE(aisEvent(boost::json::parse(json).as_object(), kVesselStale)) << json;
  }
}

TEST(AisLine, TablesAreBounded) {
  AisDecoder d;
  auto t0 = AisDecoder::Clock::time_point{} + 100s;
  // Opens more assemblies than the table allows, by two routes: sequence numbers that repeat after
  // ten, and numbers that differ in each round. The time stands still, so age removes none and
  // only the limit can hold the count.
  for (std::size_t i = 0; i < AisDecoder::kMaxPending + 20; ++i) {
    d.Line(staticVoyage(1, 0, "", "", 0, "", fmt::format("{}", i % 10))[0], t0);
    d.Line(vdm("5", 0, 2, 1, fmt::format("{}", i)), t0);
  }
  EXPECT_LE(d.pending(), AisDecoder::kMaxPending);
  // One assembly is left because the older ones are 11 s old, past their time. The clean-up
  // happens when a fragment is added, not on a timer.
  d.Line(vdm("5", 0, 2, 1, "new"), t0 + 11s);  // old assemblies go when one is added
  EXPECT_EQ(d.pending(), 1u);

  // Fills the vessel table exactly to its limit. Each vessel is heard one millisecond after the
  // one before, so there is a clear order from longest silent to most recent.
  for (uint32_t i = 1; i <= AisDecoder::kMaxVessels; ++i) {
    ClassA a{.mmsi = i, .lat = 1, .lon = 1};
    ASSERT_TRUE(d.Line(classASentence(a), t0 + 12s + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(d.vessels(), AisDecoder::kMaxVessels);
  ClassA extra{.mmsi = 999999999, .lat = 1, .lon = 1};
  // One vessel more than fits. A tenth is removed in one go and not just a single record, so the
  // search for the oldest is not repeated for each newcomer. With a limit of 1000, say, 1000 - 100
  // + 1 = 901 would remain.
  EXPECT_TRUE(d.Line(classASentence(extra), t0 + 40s));
  // The longest-silent tenth made room; the recent ones stayed.
  EXPECT_EQ(d.vessels(), AisDecoder::kMaxVessels - AisDecoder::kMaxVessels / 10 + 1);
  // Static-only vessels expire too once silent for an hour.
  d.Line(staticVoyage(123456789, 0, "A", "STATIC", 0, "")[0], t0 + 41s);
  // The second part completes the message and refreshes the silence of that vessel, which has no
  // position.
  d.Line(staticVoyage(123456789, 0, "A", "STATIC", 0, "")[1], t0 + 41s);
  // This incomplete fragment decodes to nothing and is there to bring a later time. More than an
  // hour has passed since the last vessel was heard, so the whole table is swept.
  d.Line(vdm("5", 0, 2, 1, "tick"), t0 + 42s + 1h + 2min);
  EXPECT_EQ(d.vessels(), 0u);
}

TEST(AisEvent, RecordsFromAnySource) {
  auto rec = [](const char* json) { return boost::json::parse(json).as_object(); };
  struct {
    const char* json;
    bool event;
    std::string type, course, speed;
  } cases[] = {
      {R"({"MMSI":"244000001","LATITUDE":52,"LONGITUDE":4,"TYPE":0})", true, "a-n-S-X", "", ""},
      {R"({"MMSI":1,"LATITUDE":52,"LONGITUDE":4,"TYPE":30,"COG":360,"HEADING":360,"SOG":102.2})", true,
       "a-n-S-X-F", "", ""},
      {R"({"MMSI":1,"LATITUDE":52,"LONGITUDE":4,"TYPE":52,"COG":"12.5","SOG":10})", true, "a-n-S-X-M-T-U",
       "12.5", "5.14444"},
      {R"({"MMSI":1,"LATITUDE":52,"LONGITUDE":4,"TYPE":35})", true, "a-n-S-C", "", ""},
      {R"({"MMSI":1,"LATITUDE":52,"LONGITUDE":4,"TYPE":37.9})", true, "a-n-S-X-R", "", ""},
      {R"({"MMSI":1,"LATITUDE":52,"LONGITUDE":4,"TYPE":51})", true, "a-n-S-X-L", "", ""},
      {R"({"MMSI":1,"LATITUDE":52,"LONGITUDE":4,"TYPE":65})", true, "a-n-S-X-M-P", "", ""},
      {R"({"MMSI":1,"LATITUDE":52,"LONGITUDE":4,"TYPE":89})", true, "a-n-S-X-M-O", "", ""},
      {R"({"MMSI":1,"LATITUDE":0,"LONGITUDE":0})", false, "", "", ""},
      {R"({"MMSI":0,"LATITUDE":52,"LONGITUDE":4})", false, "", "", ""},
      {R"({"MMSI":1,"LATITUDE":91,"LONGITUDE":4})", false, "", "", ""},
      {R"({"MMSI":[1],"LATITUDE":52,"LONGITUDE":4})", false, "", "", ""},
  };
  // Numbers may come as text, as with the MMSI and the course "12.5". A course and heading of 360
  // and a speed of 102.2 knots are marks for "not available" and leave the attributes out. Ship
  // type 37.9 is cut to 37. The position 0, 0 counts as no position, and an MMSI given as a list
  // is refused.
  for (const auto& c : cases) {
    auto ev = aisEvent(rec(c.json), kVesselStale);
    ASSERT_EQ(ev.has_value(), c.event) << c.json;
    if (!ev) continue;
    EXPECT_EQ(ev->Type, c.type) << c.json;
    EXPECT_EQ(attr(*ev, "track", "course"), c.course) << c.json;
    EXPECT_EQ(attr(*ev, "track", "speed"), c.speed) << c.json;
    // A vessel has a track element even without course and speed, unlike an aircraft, and its
    // height is 0.
    EXPECT_NE(ev->D("track"), nullptr);
    EXPECT_EQ(ev->Point.Hae, 0);
  }
  auto plain = aisEvent(rec(R"({"MMSI":244000001,"LATITUDE":52,"LONGITUDE":4,"NAME":"@@ @"})"), kVesselStale);
  // A name of @ signs and blanks counts as empty, so the callsign is built from the MMSI and the
  // remarks mention no name.
  EXPECT_EQ(plain->Callsign(), "MMSI 244000001");
  EXPECT_EQ(plain->Remarks(), "MMSI 244000001");
  // A null pointer reads as empty text, so the result of if_contains can be passed on without a
  // check for a missing key.
  EXPECT_EQ(anyStr(nullptr), "");
  boost::json::value v = 12.5;
  EXPECT_EQ(anyStr(&v), "12.5");
  v = "@@ABC@@";
  EXPECT_EQ(anyStr(&v), "ABC");
  v = true;
  // A boolean is not turned into 1.
  EXPECT_FALSE(anyNum(&v));
}

TEST(OsmandFix, QueryFormAndJSON) {
  // The second half of the result says whether the report is usable; the first is to be read only
  // when it is true. Speed is in knots here, so 10 gives 5.14444 m/s.
  auto [q, ok] = osmandFix("id=dev1&lat=52.1&lon=5.2&speed=10", "");
  ASSERT_TRUE(ok);
  auto ev = trackerEvent(kTrackerStale, q);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->UID, "traccar-dev1");
  EXPECT_EQ(ev->Callsign(), "Tracker dev1");
  EXPECT_EQ(ev->Type, "a-f-G-U-C");
  EXPECT_EQ(attr(*ev, "track", "speed"), "5.14444");
  EXPECT_EQ(ev->Point.Hae, cot::kUnknown);
  EXPECT_NEAR(std::chrono::duration<double>(ev->Stale - ev->Time).count(), 900, 1);

  // Values from the form in the body replace those of the query: id becomes dev1 and name My
  // Phone. The location parameter holds latitude and longitude in one value, split at the comma.
  auto [form, fok] = osmandFix("id=url&name=x", "id=dev1&location=52.1,5.2&name=My+Phone&batt=49.5");
  ASSERT_TRUE(fok);
  EXPECT_EQ(form.id, "dev1");
  EXPECT_EQ(form.lat, 52.1);
  EXPECT_EQ(form.lon, 5.2);
  EXPECT_EQ(form.name, "My Phone");
  EXPECT_EQ(xmltree::AttrOf(trackerEvent(kTrackerStale, form)->D("status"), "battery"), "50");
  // The battery is rounded to a whole number in the event: 49.5 gives 50 and 49.4 gives 49.
  form.battery = 49.4;
  EXPECT_EQ(xmltree::AttrOf(trackerEvent(kTrackerStale, form)->D("status"), "battery"), "49");

  auto [js, jok] = osmandFix("", R"({"device_id":"dev2","location":{"timestamp":"2026-01-01T00:00:00Z",
      "coords":{"latitude":52.1,"longitude":5.2,"speed":5.14444,"heading":90,"accuracy":4},"battery":{"level":0.87}}})");
  ASSERT_TRUE(jok);
  // The JSON form has its own units, converted to those of the query form: 5.14444 m/s become 10
  // knots, and a level of 0.87 becomes 87 percent.
  EXPECT_NEAR(*js.speed, 10, 1e-9);
  EXPECT_NEAR(*js.battery, 87, 1e-9);
  EXPECT_EQ(*js.course, 90);
  EXPECT_EQ(js.fixTime, cot::Time::FromCivil({2026, 1, 1}));

  struct {
    std::string query, body;
  } invalid[] = {
      {"id=dev1&lat=52.1&lon=5.2", "{not json"},  // JSON that does not decode: no fix at all
      {"lat=52.1&lon=5.2", ""},
      {"id=dev1&location=52.1", ""},
      {"id=dev1&location=52.1,5.2,3", ""},
      {"id=dev1&lat=nan&lon=5.2", ""},
      {"id=dev1&lat=52.1&lon=inf", ""},
      {"id=dev1", "lat=52.1&lon=%zz"},  // a form that does not parse is ignored whole
  };
  // Most of these lack an id or a complete position. In the last one the query still supplies the
  // id, but the latitude went with the rejected form. NaN and infinity may pass as numbers in a
  // parser, yet they are no coordinates.
  for (const auto& c : invalid) EXPECT_FALSE(osmandFix(c.query, c.body).second) << c.query << " " << c.body;
  // Optional values are treated more gently: a speed that is no number and an altitude too large
  // for a double are left unset, and the position is still accepted.
  auto [unparsable, uok] = osmandFix("id=dev1&lat=52&lon=5&speed=fast&altitude=1e999", "");
  ASSERT_TRUE(uok);
  EXPECT_FALSE(unparsable.speed);
  EXPECT_FALSE(unparsable.altitude);

  EXPECT_TRUE(deviceIdUsable("356938035643809"));
  // An id becomes part of the UID, so 129 characters or a control character make it unusable.
  EXPECT_FALSE(deviceIdUsable(std::string(129, 'a')));
  EXPECT_FALSE(deviceIdUsable("dev\n1"));
}

// What the feed's port answers, by method, target, body and key. The
// targets are pieces of a larger buffer, as the parser hands them over.
TEST(OsmandAnswer, StatusKeyAndEvent) {
  const cot::Time now = cot::Time::FromUnix(1'700'000'000);
  struct Case {
    std::string_view method, target, body, key;
    int status;
    bool event;
  } cases[] = {
      {"GET", "/?id=d1&lat=52.1&lon=5.2", "", "", 200, true},
      {"POST", "/", "id=d1&lat=52.1&lon=5.2", "", 200, true},
      {"POST", "/", "id=d1&lat=52.1&lon=5.2", "k1", 401, false},  // a form without a query gives no key
      {"POST", "/?key=k1", "id=d1&lat=52.1&lon=5.2", "k1", 200, true},
      {"GET", "/?id=d1&lat=52.1&lon=5.2&key=k1#key=k2", "", "k2", 401, false},
      {"GET", "/?id=d1&lat=52.1&lon=5.2&key=k1x", "", "k1", 401, false},
      {"GET", "/?id=d1&lat=0&lon=0", "", "", 200, false},  // accepted, but nowhere
      {"GET", "/?id=d1", "", "", 400, false},
      {"GET", "/?id=%01&lat=1&lon=1", "", "", 400, false},
      {"DELETE", "/?id=d1&lat=1&lon=1", "", "", 405, false},
  };
  // The key counts only in the query and is compared whole: k1x does not pass for k1, and text
  // behind # is not part of the query. The position 0, 0 is answered with 200 but makes no event,
  // while a missing position or an unusable id gives 400.
  for (const Case& c : cases) {
    // The text behind the target would supply the right key, and the text behind the body another
    // latitude. Code that reads past the end of a view would therefore accept cases that must give
    // 401, or place the event wrongly.
    const std::string buffer = std::string(c.method) + std::string(c.target) + "&key=" + std::string(c.key) +
                               "&id=other" + std::string(c.body) + "&lat=9";
    const std::string_view target(buffer.data() + c.method.size(), c.target.size());
    // The 6 is the length of "&lat=9" at the end of the buffer, so the view covers exactly the
    // body.
    const std::string_view body(buffer.data() + buffer.size() - 6 - c.body.size(), c.body.size());
    const OsmandAnswer a = osmandAnswer(c.method, target, body, c.key, now);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(a.event.has_value(), c.event) << c.method << " " << c.target << " " << c.body;
    if (a.event) EXPECT_EQ(a.event->UID, "traccar-d1");
  }
}

TEST(TrackerEvent, TimesTypesAndRemarks) {
  const cot::Time now = cot::Time::FromCivil({2026, 1, 31, 14, 5, 9});
  // The same instant in its accepted forms. Plain numbers are seconds or milliseconds, told apart
  // by their size, and fractions of a second are dropped. An offset may have a colon or not, and a
  // time without a zone is read as UTC. Text that is no time gives the zero time and not an error.
  EXPECT_EQ(parseFixTime("1769868309"), now);
  EXPECT_EQ(parseFixTime("1769868309000"), now);
  EXPECT_EQ(parseFixTime(" 1769868309.9 "), now);
  EXPECT_EQ(parseFixTime("2026-01-31T14:05:09Z"), now);
  EXPECT_EQ(parseFixTime("2026-01-31T16:05:09+02:00"), now);
  EXPECT_EQ(parseFixTime("2026-01-31T16:05:09.000+0200"), now);
  EXPECT_EQ(parseFixTime("2026-01-31 14:05:09"), now);
  EXPECT_TRUE(parseFixTime("soon").IsZero());

  TrackerFix f{.id = "7", .category = "Truck", .status = "online", .lat = 52, .lon = 5};
  // Twenty minutes is beyond the 900 s of kTrackerStale but within the 1800 s that traccarStale
  // gives for an interval of 300 s, so the same position is refused once and accepted once.
  f.fixTime = now - 20min;
  EXPECT_FALSE(trackerEvent(kTrackerStale, f, now));  // too old for OsmAnd
  auto ev = trackerEvent(traccarStale(300), f, now);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "a-f-G-E-V-C");
  EXPECT_EQ(ev->Remarks(), "Device 7, Fix 2026-01-31 13:45:09Z, Status online");
  // A device clock that runs ahead is held to the present: the remarks show 14:05:09 and not
  // 14:10:09.
  f.fixTime = now + 5min;
  auto future = trackerEvent(kTrackerStale, f, now);
  ASSERT_TRUE(future);
  EXPECT_EQ(future->Remarks(), "Device 7, Fix 2026-01-31 14:05:09Z, Status online");
  // Six intervals, but at least 900 s, so 300 gives 1800 and 0 gives the minimum.
  EXPECT_EQ(traccarStale(300), 1800s);
  EXPECT_EQ(traccarStale(0), 900s);
  // Categories match without regard to case. An unknown one such as rocket gets the same type as
  // an empty one.
  for (auto [cat, type] : {std::pair{"boat", "a-f-S-X"},
                           {"PLANE", "a-f-A-C-F"},
                           {"helicopter", "a-f-A-C-H"},
                           {"animal", "a-f-G"},
                           {"scooter", "a-f-G-E-V"},
                           {"", "a-f-G-U-C"},
                           {"rocket", "a-f-G-U-C"}})
    EXPECT_EQ(trackerType(cat), type) << cat;
  // The time is cleared so that age cannot be the reason for the refusal; what remains is the
  // position 0, 0.
  f.fixTime = {};
  f.lat = f.lon = 0;
  EXPECT_FALSE(trackerEvent(kTrackerStale, f, now));
}

TEST(TraccarFixes, DevicesAndPositions) {
  auto devices = kelb::json::DecodeAs<std::vector<TraccarDevice>>(R"([
      {"id":1,"name":"Van","uniqueId":"imei-1","category":"van","status":"online"},
      {"id":2,"name":"","uniqueId":"","disabled":false},
      {"id":3,"uniqueId":"off","disabled":true}])");
  auto positions = kelb::json::DecodeAs<std::vector<TraccarPosition>>(R"([
      {"deviceId":2,"latitude":1,"longitude":2,"fixTime":"2026-01-01T00:00:00.000+0000","attributes":{"batteryLevel":"55"}},
      {"deviceId":3,"latitude":1,"longitude":2},
      {"deviceId":9,"latitude":1,"longitude":2},
      {"deviceId":1,"latitude":3,"longitude":4,"speed":10,"course":45,"accuracy":0,"attributes":{"batteryLevel":80}}])");
  ASSERT_TRUE(devices);
  ASSERT_TRUE(positions);
  // Joins each position with its device through deviceId. Device 3 is disabled and device 9 is not
  // in the list, so two of the four positions remain, in the order of the positions and not of the
  // devices.
  auto fixes = traccarFixes(*devices, *positions);
  ASSERT_EQ(fixes.size(), 2u);
  // Device 2 has an empty uniqueId, so its numeric id takes that place. Its battery level comes as
  // text and is read as a number.
  EXPECT_EQ(fixes[0].id, "2");
  EXPECT_EQ(*fixes[0].battery, 55);
  EXPECT_EQ(fixes[0].fixTime, cot::Time::FromCivil({2026, 1, 1}));
  EXPECT_EQ(fixes[1].id, "imei-1");
  EXPECT_EQ(fixes[1].name, "Van");
  EXPECT_EQ(*fixes[1].speed, 10);
  auto ev = trackerEvent(kTrackerStale, fixes[1]);
  EXPECT_EQ(ev->Point.Ce, cot::kUnknown);  // accuracy 0 is no accuracy
  // The speed is taken as knots, as in the query form above: 10 * 0.514444 = 5.14444 m/s.
  EXPECT_EQ(attr(*ev, "track", "speed"), "5.14444");
  EXPECT_FALSE(kelb::json::DecodeAs<std::vector<TraccarPosition>>(R"([{"deviceId":{"id":1}}])"));
}

TEST(PollWait, BacksOffAndLogsSparingly) {
  std::vector<int64_t> waits;
  // The wait doubles up to a fixed 300 s: four failures give 10 * 16 = 160, and the fifth would
  // give 320 and is cut.
  for (int f = 0; f <= 7; ++f) waits.push_back(pollWait(10s, f).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(pollWait(2s, 3), 16s);
  std::vector<int> logged;
  for (int f = 1; f <= 60; ++f)
    if (pollLogged(f)) logged.push_back(f);
  // The first failure in a row is logged and then every twentieth, so a receiver that stays away
  // for long leaves few lines.
  EXPECT_EQ(logged, (std::vector<int>{1, 20, 40, 60}));
}

}  // namespace
}  // namespace kelb::server::test
