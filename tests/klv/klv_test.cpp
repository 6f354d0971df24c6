// Decoding of the UAS Datalink Local Set: the failures that reject a set,
// the search for sets in a unit, the value mappings and their error
// indicators, the corner rules and the display name; and sets written by the
// Python fixture writer from plain values, decoded back to those values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "klv/klv.hpp"
#include "klv/sets.hpp"
#include "support/paths.hpp"

namespace kelb::klv::test {
namespace {

// Each row is one set, built either by localSet or by hand from the key, a length and items of
// tag, length and value. A failure is matched by its ErrorId, so the wording of messages may
// change except where it is compared below.
TEST(KLVParse, FailuresRejectTheWholeSet) {
  const std::string key(kUASKey);
  // With the 16-byte key and a one-byte length, the latitude's value lies at offsets 19 to 22 and
  // the longitude's at 25 to 28. The checksum item follows from 29 to 32. The byte loop below
  // depends on this layout.
  const std::string sound = localSet({{13, hex("36C16C16")}, {14, hex("C9111111")}});
  // 82 says that two length bytes follow, and 01 00 announces 256 bytes, but only 200 are there.
  std::string long200 = key + hex("820100") + std::string(200, '\x05');
  struct Row {
    const char* name;
    std::string bytes;
    const ErrorId* err;  // null: decodes
  };
  // A length may use at most four bytes after its first one, so 85 fails even when all five bytes
  // are present, and 80 fails because it gives no length. A missing checksum is accepted, as is an
  // item with the checksum's tag but three bytes of value. A tag that ends exactly at the end of
  // the set leaves no byte for its length, hence ErrShortLength.
  const Row rows[] = {
      {"checksum correct", sound, nullptr},
      {"no checksum item", localSet({{13, hex("36C16C16")}}, false), nullptr},
      {"checksum of another length is no checksum",
       localSet({{1, hex("0000 00")}, {13, hex("36C16C16")}}, false), nullptr},
      {"empty value", key + hex("00"), nullptr},
      {"bytes after the value ignored", sound + "trailing", nullptr},
      {"only the key", key, &ErrNotLocalSet},
      {"another key", hex("060E2B34020B01010E01030101000001") + hex("00"), &ErrNotLocalSet},
      {"nothing", "", &ErrNotLocalSet},
      {"length 80", key + hex("80 0102"), &ErrBadLength},
      {"length 85", key + hex("85 0000000001 00"), &ErrBadLength},
      {"length bytes missing", key + hex("83 0001"), &ErrBadLength},
      {"256 announced, 200 there", long200, &ErrTruncated},
      {"tag of 5 bytes", key + hex("07 8181818101 0100"), &ErrBadTag},
      {"tag running past the value", key + hex("04 0D0105 81"), &ErrBadTag},
      {"tag at the very end", key + hex("04 0D0105 0E"), &ErrShortLength},
      {"item length broken", key + hex("03 0D 85 00"), &ErrBadLength},
      {"item past the value", key + hex("04 0D 04 0102"), &ErrPastEnd},
  };
  for (const Row& r : rows) {
    auto u = Parse(r.bytes);
    if (!r.err) {
      EXPECT_TRUE(u) << r.name << ": " << u.error().message();
    } else {
      ASSERT_FALSE(u) << r.name;
      EXPECT_TRUE(u.error().Is(*r.err)) << r.name << ": " << u.error().message();
    }
  }
  // Every byte of the items' values counts; a changed key, length or tag
  // breaks the set before its checksum is reached (the checksum's own tag
  // changed makes it an unknown item).
  const std::size_t valueBytes[] = {19, 20, 21, 22, 25, 26, 27, 28};
  // Flips the lowest bit of one byte at a time, stopping before the two checksum bytes, which are
  // tested on their own afterwards.
  for (std::size_t i = 0; i + 2 < sound.size(); ++i) {
    std::string bad = sound;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto u = Parse(bad);
    // A changed value leaves the structure intact, so only the checksum can notice it, and the
    // message must say so.
    if (std::find(std::begin(valueBytes), std::end(valueBytes), i) != std::end(valueBytes)) {
      ASSERT_FALSE(u) << "byte " << i;
      EXPECT_EQ(u.error().message(), "klv: checksum mismatch") << "byte " << i;
    } else if (i != 29) {
      // For keys, lengths and the other tags any error will do. Offset 29 is left out because
      // changing that tag from 1 to 0 removes the checksum item, and a set without one may decode.
      EXPECT_FALSE(u) << "byte " << i;
    }
  }
  // The items are unchanged here and only the stored sum is wrong, which must fail just the same.
  auto sum = Parse(sound.substr(0, sound.size() - 1) + static_cast<char>(sound.back() ^ 0x10));
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "klv: checksum mismatch");
}

TEST(KLVFindAll, SetsInAUnit) {
  const std::string a = localSet({{10, "A"}});
  const std::string b = localSet({{10, "B"}}, false);
  const std::string key(kUASKey);
  // Even with the 20 bytes of b appended, only 220 of the announced 256 bytes follow, so the
  // search cannot take b as part of this set.
  const std::string truncated = key + hex("820100") + std::string(200, '\x05');
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // The noise in the first row starts with the same four bytes as a SMPTE key, and the second row
  // puts nine true key bytes right before a whole key. Both make the search give up a partial
  // match without missing the real one. Once a full key is found, a bad or unfinished length stops
  // the search, so the intact b after it is not returned.
  const Row rows[] = {
      {"garbage, two sets, garbage", "\x06\x0e+4 noise" + a + b + "tail", {a, b}},
      {"half a key before the first", key.substr(0, 9) + a, {a}},
      {"truncated set ends the search", a + truncated + b, {a}},
      {"key at the very end", a + key, {a}},
      {"broken length ends the search", a + key + hex("85") + b, {a}},
      {"no key", std::string(1000, '\x06'), {}},
      {"empty", "", {}},
  };
  for (const Row& r : rows) {
    auto got = FindAll(r.bytes);
    // Copies the views into strings so that the whole list can be compared, including its order
    // and count.
    std::vector<std::string> have(got.begin(), got.end());
    EXPECT_EQ(have, r.want) << r.name;
  }
  EXPECT_FALSE(Parse(truncated));
}

// Covers how items become fields: which raw values count as errors, which lengths are accepted,
// how the order of items matters and where the corners come from.
TEST(KLVParse, ItemsAndTheirMappings) {
  // 60 KB is 61440 bytes, more than one length byte can state, so this text also exercises the
  // long form of an item's length.
  const std::string big(60 * 1024, 'x');
  std::string full;
  Items corners;
  // Even tags are latitudes and odd ones longitudes. 20000000 is a quarter of the signed range and
  // gives 22.5 of 90 degrees; 40000000 is half and gives 90 of 180.
  for (std::uint32_t t = 82; t <= 89; ++t) corners.push_back({t, hex(t % 2 == 0 ? "20000000" : "40000000")});
  Items offsets;
  // 3FFF is 16383 of 32767, so each offset is about 0.0375 of the 0.075 degree maximum.
  for (std::uint32_t t = 26; t <= 33; ++t) offsets.push_back({t, hex("3FFF")});
  // Takes its first list by value, so the shared lists stay whole for the rows that follow.
  auto with = [](Items a, const Items& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Drops tag 89, the last longitude, which makes the full set of corners incomplete.
  Items seven(corners.begin(), corners.end() - 1);
  // The same raw value means 22.5 degrees as a latitude and 45 as a longitude, since the longitude
  // range is twice as wide.
  const Items frame = {{23, hex("20000000")}, {24, hex("20000000")}};
  struct Row {
    const char* name;
    Items items;
    std::function<void(const UAS&)> check;
  };
  // Items take effect in the order they stand. A bad longitude clears HasSensor when it comes
  // after the latitude but not when it comes before, and a repeated tag replaces the earlier
  // value.
  const Row rows[] = {
      {"latitude error indicator",
       {{13, hex("80000000")}, {14, hex("40000000")}},
       [](const UAS& u) { EXPECT_FALSE(u.HasSensor); }},
      {"latitude maximum",
       {{13, hex("7FFFFFFF")}, {14, hex("00000000")}},
       [](const UAS& u) {
         EXPECT_TRUE(u.HasSensor);
         // 7FFFFFFF is the top of the signed range and maps exactly to 90, and 80000001 to -90.
         // 80000000 has no positive counterpart and serves as the error indicator.
         EXPECT_DOUBLE_EQ(u.SensorLat, 90);
         EXPECT_DOUBLE_EQ(u.SensorLon, 0);
       }},
      {"latitude minimum", {{13, hex("80000001")}}, [](const UAS& u) { EXPECT_DOUBLE_EQ(u.SensorLat, -90); }},
      {"heading FFFF",
       {{5, hex("FFFF")}},
       [](const UAS& u) {
         // Unsigned items have no error indicator, so FFFF is a real reading at the top of the
         // range.
         EXPECT_TRUE(u.HasHeading);
         EXPECT_DOUBLE_EQ(u.Heading, 360);
       }},
      {"heading 0000",
       {{5, hex("0000")}},
       [](const UAS& u) {
         // A reading of 0 must still set the flag, as the value alone cannot tell it from a
         // missing item.
         EXPECT_TRUE(u.HasHeading);
         EXPECT_DOUBLE_EQ(u.Heading, 0);
       }},
      {"altitude 0000",
       {{15, hex("0000")}},
       [](const UAS& u) {
         EXPECT_TRUE(u.HasAlt);
         // Altitudes map 0 to 65535 onto -900 to 19000, so a raw zero is the lowest altitude and
         // not sea level.
         EXPECT_DOUBLE_EQ(u.SensorAlt, -900);
       }},
      {"ellipsoid height FFFF",
       {{75, hex("FFFF")}},
       [](const UAS& u) {
         EXPECT_TRUE(u.HasHAE);
         EXPECT_DOUBLE_EQ(u.SensorHAE, 19000);
       }},
      {"invalid longitude after latitude",
       {{13, hex("20000000")}, {14, hex("80000000")}},
       [](const UAS& u) { EXPECT_FALSE(u.HasSensor); }},
      {"short longitude after latitude",
       {{13, hex("20000000")}, {14, hex("4000")}},
       [](const UAS& u) { EXPECT_FALSE(u.HasSensor); }},
      {"latitude after an invalid longitude",
       {{14, hex("80000000")}, {13, hex("20000000")}},
       [](const UAS& u) { EXPECT_TRUE(u.HasSensor); }},
      {"later item overwrites",
       {{13, hex("20000000")}, {13, hex("00000000")}},
       [](const UAS& u) { EXPECT_DOUBLE_EQ(u.SensorLat, 0); }},
      {"invalid frame longitude",
       {{23, hex("20000000")}, {24, hex("80000000")}},
       [](const UAS& u) { EXPECT_FALSE(u.HasFrame); }},
      {"wrong lengths ignored",
       {{5, hex("0E3900")},
        {13, hex("36C16C")},
        {15, hex("2A")},
        {16, hex("2AAA2A")},
        {21, hex("0005")},
        {56, hex("2D2D")},
        {75, hex("2A1000")},
        {2, hex("0102")}},
       [](const UAS& u) {
         // An item of the wrong length is skipped without failing the set, and its flag stays
         // false.
         EXPECT_FALSE(u.HasHeading || u.HasSensor || u.HasAlt || u.HasFOV || u.HasSlant || u.HasGroundSpeed ||
                      u.HasHAE);
         EXPECT_EQ(u.Time, Time{});
       }},
      {"error indicators in every signed item",
       with(with({{6, hex("8000")},
                  {7, hex("8000")},
                  {13, hex("80000000")},
                  {19, hex("80000000")},
                  {23, hex("80000000")}},
                 {{26, hex("8000")},
                  {27, hex("8000")},
                  {28, hex("8000")},
                  {29, hex("8000")},
                  {30, hex("8000")},
                  {31, hex("8000")},
                  {32, hex("8000")},
                  {33, hex("8000")}}),
            {{82, hex("80000000")},
             {83, hex("80000000")},
             {84, hex("80000000")},
             {85, hex("80000000")},
             {86, hex("80000000")},
             {87, hex("80000000")},
             {88, hex("80000000")},
             {89, hex("80000000")}}),
       [](const UAS& u) {
         EXPECT_FALSE(u.HasSensor || u.HasRelElev || u.HasFrame);
         // Pitch and roll are checked by value because an error indicator leaves them at zero.
         EXPECT_EQ(u.Pitch, 0);
         EXPECT_EQ(u.Roll, 0);
         EXPECT_TRUE(u.Corners.empty());
       }},
      {"pitch and roll of other lengths",
       {{6, hex("7F")}, {7, hex("0000000000000001")}},
       [](const UAS& u) {
         // Pitch and roll accept other widths, with the divisor following the width: one byte has
         // 254 usable steps over 40 degrees, so 7F gives 20.
         EXPECT_DOUBLE_EQ(u.Pitch, 127 * 40.0 / 254);
         EXPECT_GT(u.Roll, 0);
         // Eight bytes holding 1 give 100 / (2^64 - 2), about 5.4e-18, which is tiny but not zero.
         EXPECT_LT(u.Roll, 1e-15);
       }},
      {"pitch of 9 bytes does not fit and is not taken",
       {{6, hex("7F7F7F7F7F7F7F7F7F")}, {7, hex("")}},
       [](const UAS& u) {
         // Nine bytes exceed a 64-bit integer and zero bytes hold no number, so both fields keep
         // their zero.
         EXPECT_EQ(u.Pitch, 0);
         EXPECT_EQ(u.Roll, 0);
       }},
      {"pitch of 8 bytes at the error indicator",
       {{6, hex("8000000000000000")}},
       [](const UAS& u) { EXPECT_EQ(u.Pitch, 0); }},
      {"time stamp",
       {{2, hex("0005F3A12B4C5D00")}},
       [](const UAS& u) { EXPECT_EQ(u.Time.time_since_epoch().count(), 0x0005F3A12B4C5D00); }},
      {"time stamp 2^64-1 left zero",
       {{2, hex("FFFFFFFFFFFFFFFF")}},
       [](const UAS& u) { EXPECT_EQ(u.Time, Time{}); }},
      {"time stamp at the end of the year 9999",
       {{2, hex("0384440CCC735FFF")}},
       [](const UAS& u) { EXPECT_EQ(u.Time.time_since_epoch().count(), 0x0384440CCC735FFF); }},
      {"time stamp just past the year 9999",
       {{2, hex("0384440CCC736000")}},
       [](const UAS& u) { EXPECT_EQ(u.Time, Time{}); }},
      {"text items of 60 KB and any bytes",
       {{3, big}, {4, hex("FF00C3")}, {11, "\x01\x7f"}},
       [&big](const UAS& u) {
         EXPECT_EQ(u.Mission, big);
         // The bytes are kept as they are, even where they are not valid UTF-8.
         EXPECT_EQ(u.TailNumber, hex("FF00C3"));
         EXPECT_EQ(u.SensorName, "\x01\x7f");
       }},
      {"unknown and long tags ignored",
       {{99, "x"}, {0x0FFFFFFF, "y"}, {1, "z"}},
       [](const UAS& u) { EXPECT_TRUE(u.Name().empty()); }},
      {"all eight full corners", corners,
       [](const UAS& u) {
         ASSERT_EQ(u.Corners.size(), 4u);
         for (const Corner& c : u.Corners) {
           // Dividing by 2^31 - 1 instead of 2^31 puts the result slightly above 22.5, by about
           // 1e-8, so the comparison needs a tolerance.
           EXPECT_NEAR(c.Lat, 22.5, 1e-7);
           EXPECT_NEAR(c.Lon, 90, 1e-7);
         }
       }},
      {"seven full corners", seven, [](const UAS& u) { EXPECT_TRUE(u.Corners.empty()); }},
      {"seven full corners, offsets and frame", with(with(seven, offsets), frame),
       [](const UAS& u) {
         // Seven full corners are not used in part: all four points are rebuilt from the frame
         // center plus the offsets. The first latitude is 22.5 + 0.0375 and the last longitude 45
         // + 0.0375.
         ASSERT_EQ(u.Corners.size(), 4u);
         EXPECT_NEAR(u.Corners[0].Lat, 22.5 + 0.075 * 16383 / 32767, 1e-7);
         EXPECT_NEAR(u.Corners[3].Lon, 45 + 0.075 * 16383 / 32767, 1e-7);
       }},
      {"offsets without frame", offsets, [](const UAS& u) { EXPECT_TRUE(u.Corners.empty()); }},
      {"seven offsets and frame", with(Items(offsets.begin() + 1, offsets.end()), frame),
       [](const UAS& u) { EXPECT_TRUE(u.Corners.empty()); }},
      {"full corners win over offsets", with(with(corners, offsets), frame),
       [](const UAS& u) {
         ASSERT_EQ(u.Corners.size(), 4u);
         // Had the offsets been used, this latitude would be about 22.5375.
         EXPECT_NEAR(u.Corners[1].Lat, 22.5, 1e-7);
       }},
      {"name skips blank designation",
       {{10, "  "}, {4, "N123"}, {3, "M"}},
       [](const UAS& u) { EXPECT_EQ(u.Name(), "N123"); }},
      {"name trims", {{10, " \tReaper 1\n"}}, [](const UAS& u) { EXPECT_EQ(u.Name(), "Reaper 1"); }},
      {"name falls to the mission",
       {{10, ""}, {4, " "}, {3, " M7 "}},
       [](const UAS& u) { EXPECT_EQ(u.Name(), "M7"); }},
      {"all blank", {{10, " "}, {4, "\xC2\xA0"}}, [](const UAS& u) { EXPECT_EQ(u.Name(), ""); }},
  };
  for (const Row& r : rows) {
    // The checks do not print the row's name themselves, so the trace adds it to their failures.
    SCOPED_TRACE(r.name);
    auto u = Parse(localSet(r.items));
    ASSERT_TRUE(u) << u.error().message();
    // A failed ASSERT inside a check leaves only that check, and the next row still runs.
    r.check(*u);
  }
}

TEST(KLVParse, PiecesOfTheMappings) {
  struct BerRow {
    std::string in;
    std::uint64_t value;
    std::size_t used;
    const ErrorId* err;
  };
  // The count in used includes the first byte, so 8180 gives 128 from two bytes. Below 80 the byte
  // is the length itself. In the failing rows the value and count are not compared.
  const BerRow bers[] = {
      {hex("7F"), 127, 1, nullptr},
      {hex("8180"), 128, 2, nullptr},
      {hex("84FFFFFFFF"), 0xFFFFFFFF, 5, nullptr},
      {hex("820100"), 256, 3, nullptr},
      {"", 0, 0, &ErrShortLength},
      {hex("80"), 0, 0, &ErrBadLength},
      {hex("85"), 0, 0, &ErrBadLength},
      {hex("8201"), 0, 0, &ErrBadLength},
  };
  for (const BerRow& r : bers) {
    auto b = ber(r.in);
    if (r.err) {
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().Is(*r.err));
    } else {
      ASSERT_TRUE(b);
      EXPECT_EQ(b->value, r.value);
      EXPECT_EQ(b->used, r.used);
    }
  }
  // Unsigned values divide by 2^16 - 1, so 8000 lands just above the middle, at about 180.003.
  EXPECT_DOUBLE_EQ(scaleU(hex("8000"), 0, 360), 32768 * 360.0 / 65535);
  // The first half of the pair says whether the number is usable. An empty value and the error
  // indicator both give false and 0.
  EXPECT_EQ(scaleS(hex(""), 10), std::make_pair(false, 0.0));
  EXPECT_EQ(scaleS(hex("80"), 10), std::make_pair(false, 0.0));
  // FF is -1 as a signed byte, and with a span of 254 over 254 steps each step is exactly 1.
  EXPECT_EQ(scaleS(hex("FF"), 254), std::make_pair(true, -1.0));
  EXPECT_EQ(scaleS(hex("FFFFFFFFFFFFFFFF"), 10).first, true);
  // The result is about -5.4e-19, so only its sign is checked; a negative value must not turn into
  // a large positive one at full width.
  EXPECT_LT(scaleS(hex("FFFFFFFFFFFFFFFF"), 10).second, 0);
}

// The fixture writer applies the standard's mappings on its own; what it
// wrote from plain values must decode to those values within one step of
// each item's resolution.
TEST(KLVParse, SetsOfTheFixtureWriter) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("kelb-klv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path values = dir / "values.json";
  // The unnamed stream is destroyed at the end of this statement, which closes the file before the
  // Python process reads it.
  std::ofstream(values) << R"({"Time": 1700000000123456, "Mission": "M7", "TailNumber": "N123",
    "Heading": 20.5, "Pitch": -3.25, "Roll": 12.5, "Designation": "Reaper 1", "SensorName": "EO",
    "SensorLat": 38.8895, "SensorLon": -77.0353, "SensorAlt": 1500.5, "HFOV": 30.25, "VFOV": 17.5,
    "SensorRelAzimuth": 350, "SensorRelElev": -45.5, "SensorRelRoll": 1.5, "SlantRange": 2500.5,
    "FrameLat": 38.87, "FrameLon": -77.02, "FrameElev": 10.5, "GroundSpeed": 45, "SensorHAE": 1466.25,
    "OffsetLat1": 0.01, "OffsetLon1": -0.01, "OffsetLat2": 0.01, "OffsetLon2": 0.01,
    "OffsetLat3": -0.01, "OffsetLon3": 0.01, "OffsetLat4": -0.01, "OffsetLon4": -0.01})";
  std::string cmd = "python3 " + ::kelb::testing::SourceDir() + "/tests/klv/st0601.py set " + values.string();
  std::string out;
  // If the process cannot be started, out stays empty and the size check below fails.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    // pclose waits for the script and returns its exit status, so output from a script that failed
    // is not decoded.
    ASSERT_EQ(::pclose(p), 0) << out;
  }
  fs::remove_all(dir);
  const std::string set = hex(out);
  ASSERT_GT(set.size(), 100u);
  // Two copies in a row show that the search goes on right after the end of the first set, and the
  // second copy is the one decoded.
  const std::string unit = "junk" + set + set;  // the sets found view it
  auto all = FindAll(unit);
  ASSERT_EQ(all.size(), 2u);
  auto u = Parse(all[1]);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Time.time_since_epoch().count(), 1700000000123456);
  EXPECT_EQ(u->Mission, "M7");
  EXPECT_EQ(u->TailNumber, "N123");
  EXPECT_EQ(u->Designation, "Reaper 1");
  EXPECT_EQ(u->SensorName, "EO");
  // Name() takes the first text that is not blank after trimming, in the order designation, tail
  // number, mission. Here all three are present and the designation wins.
  EXPECT_EQ(u->Name(), "Reaper 1");
  struct Near {
    const char* name;
    double got, want, step;
  };
  // Each step is the item's range divided by its count of steps: 2^n - 1 when unsigned and 2^n - 2
  // when signed, where the error indicator is excluded. A heading step is 360 / 65535, about
  // 0.0055 degrees. Ground speed has step 0 because 45 is stored as a whole number and must come
  // back exactly.
  const Near near[] = {
      {"Heading", u->Heading, 20.5, 360.0 / 65535},
      {"Pitch", u->Pitch, -3.25, 40.0 / 65534},
      {"Roll", u->Roll, 12.5, 100.0 / 65534},
      {"SensorLat", u->SensorLat, 38.8895, 180.0 / 4294967294.0},
      {"SensorLon", u->SensorLon, -77.0353, 360.0 / 4294967294.0},
      {"SensorAlt", u->SensorAlt, 1500.5, 19900.0 / 65535},
      {"SensorHAE", u->SensorHAE, 1466.25, 19900.0 / 65535},
      {"HFOV", u->HFOV, 30.25, 180.0 / 65535},
      {"VFOV", u->VFOV, 17.5, 180.0 / 65535},
      {"SensorRelAzimuth", u->SensorRelAzimuth, 350, 360.0 / 4294967295.0},
      {"SensorRelElev", u->SensorRelElev, -45.5, 360.0 / 4294967294.0},
      {"SensorRelRoll", u->SensorRelRoll, 1.5, 360.0 / 4294967295.0},
      {"SlantRange", u->SlantRange, 2500.5, 5e6 / 4294967295.0},
      {"FrameLat", u->FrameLat, 38.87, 180.0 / 4294967294.0},
      {"FrameLon", u->FrameLon, -77.02, 360.0 / 4294967294.0},
      {"FrameElev", u->FrameElev, 10.5, 19900.0 / 65535},
      {"GroundSpeed", u->GroundSpeed, 45, 0},
  };
  for (const Near& n : near) EXPECT_NEAR(n.got, n.want, n.step) << n.name;
  // A field left at zero could go unnoticed where the wanted value is small, so the flags are
  // checked as well.
  EXPECT_TRUE(u->HasSensor && u->HasAlt && u->HasHAE && u->HasFrame && u->HasHeading && u->HasFOV &&
              u->HasRelAz && u->HasRelElev && u->HasSlant && u->HasGroundSpeed && u->HasFrameElevation);
  ASSERT_EQ(u->Corners.size(), 4u);
  // Each corner is the frame center plus its offset: 38.87 + 0.01 gives 38.88 and -77.02 - 0.01
  // gives -77.03.
  const Corner want[] = {{38.88, -77.03}, {38.88, -77.01}, {38.86, -77.01}, {38.86, -77.03}};
  for (int i = 0; i < 4; ++i) {
    // An offset step is 0.15 / 65534, about 2.3e-6 degrees, so 1e-5 leaves room for the rounding
    // of both the offset and the center.
    EXPECT_NEAR(u->Corners[i].Lat, want[i].Lat, 1e-5) << i;
    EXPECT_NEAR(u->Corners[i].Lon, want[i].Lon, 1e-5) << i;
  }
}

}  // namespace
}  // namespace kelb::klv::test
