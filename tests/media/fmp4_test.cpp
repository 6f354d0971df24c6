// Fragmented MP4: the initialization segment and fragments, byte by byte.
#include <gtest/gtest.h>

#include "media/fmp4.hpp"
#include "mp4_boxes.hpp"

namespace kelb::media::test {
namespace {

TEST(FMP4, InitSegmentLayout) {
  // Sizes follow the parameter sets' lengths only.
  std::string sps = kHighSPS + std::string(1, '\0');  // 25 bytes
  std::string pps = "\x68\xeb\xc3\xcb";
  SPSInfo info{.Profile = 0x64, .Compat = 0, .Level = 0x28, .Width = 1280, .Height = 720};
  std::string init = InitSegment(sps, pps, 90000, info);
  ASSERT_EQ(init.size(), 663u);
  EXPECT_EQ(boxTypes(init), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(be(init, 0, 4), 32u);
  EXPECT_EQ(init.substr(8, 24), std::string("iso5\0\0\x02\0iso5iso6mp41avc1", 24));
  EXPECT_EQ(be(init, 32, 4), 631u);

  auto tkhd = findBox(init, "moov/trak/tkhd");
  ASSERT_TRUE(tkhd);
  EXPECT_EQ(be(*tkhd, 0, 4), 3u);  // version 0, enabled and in movie
  EXPECT_EQ(be(*tkhd, tkhd->size() - 8, 4), 1280u << 16);
  EXPECT_EQ(be(*tkhd, tkhd->size() - 4, 4), 720u << 16);
  auto avc1 = findBox(init, "moov/trak/mdia/minf/stbl/stsd/avc1");
  ASSERT_TRUE(avc1);
  EXPECT_EQ(be(*avc1, 24, 2), 1280u);
  EXPECT_EQ(be(*avc1, 26, 2), 720u);
  auto avcc = findBox(init, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_TRUE(avcc);
  EXPECT_EQ(avcc->size(), 11u + sps.size() + pps.size());
  EXPECT_EQ(avcc->substr(1, 3), sps.substr(1, 3));
  EXPECT_EQ(static_cast<uint8_t>((*avcc)[4]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>((*avcc)[5]), 0xE1);
  auto mdhd = findBox(init, "moov/trak/mdia/mdhd");
  ASSERT_TRUE(mdhd);
  EXPECT_EQ(be(*mdhd, 12, 4), 90000u);
  EXPECT_EQ(be(*mdhd, 20, 2), 0x55C4u);
  auto mvhd = findBox(init, "moov/mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(be(*mvhd, 12, 4), 1000u);
  EXPECT_EQ(be(*mvhd, 96, 4), 2u);
  EXPECT_TRUE(findBox(init, "moov/mvex/trex"));
  for (const char* empty : {"stts", "stsc", "stco"}) {
    auto b = findBox(init, std::string("moov/trak/mdia/minf/stbl/") + empty);
    ASSERT_TRUE(b) << empty;
    EXPECT_EQ(b->size(), 8u) << empty;
  }
}

TEST(FMP4, Fragments) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    uint64_t base;
    size_t size;
    uint32_t flags;  // of the first sample
  };
  const std::vector<Case> cases = {
      {"key", {Sample{std::string(10, 'k'), 3000, true}}, 0, 118, 0x02000000},
      {"not key", {Sample{std::string(10, 'p'), 3000, false}}, 7, 118, 0x01010000},
      {"none", {}, 0, 96, 0},
      {"base above 2^32", {Sample{"x", 1, true}}, (1ull << 32) + 5, 109, 0x02000000},
  };
  for (const Case& c : cases) {
    std::string f = Fragment(42, c.base, c.samples);
    ASSERT_EQ(f.size(), c.size) << c.name;
    const uint32_t moofLen = 88 + 12 * static_cast<uint32_t>(c.samples.size());
    EXPECT_EQ(be(f, 0, 4), moofLen) << c.name;
    EXPECT_EQ(boxTypes(f), (std::vector<std::string>{"moof", "mdat"})) << c.name;
    EXPECT_EQ(be(*findBox(f, "moof/mfhd"), 4, 4), 42u) << c.name;
    auto tfhd = *findBox(f, "moof/traf/tfhd");
    EXPECT_EQ(be(tfhd, 0, 4), 0x020000u) << c.name;
    auto tfdt = *findBox(f, "moof/traf/tfdt");
    EXPECT_EQ(be(tfdt, 0, 4), 0x01000000u) << c.name;
    EXPECT_EQ(be(tfdt, 4, 8), c.base) << c.name;
    auto trun = *findBox(f, "moof/traf/trun");
    EXPECT_EQ(be(trun, 0, 4), 0x000701u) << c.name;
    EXPECT_EQ(be(trun, 4, 4), c.samples.size()) << c.name;
    EXPECT_EQ(be(trun, 8, 4), moofLen + 8) << c.name;
    if (!c.samples.empty()) {
      EXPECT_EQ(be(trun, 12, 4), c.samples[0].Dur) << c.name;
      EXPECT_EQ(be(trun, 16, 4), c.samples[0].Data.size()) << c.name;
      EXPECT_EQ(be(trun, 20, 4), c.flags) << c.name;
      EXPECT_EQ(f.substr(moofLen + 8), c.samples[0].Data) << c.name;
    }
  }
}

TEST(FMP4, CompositionOffsetsOnlyWhenNeeded) {
  std::vector<Sample> s = {{"a", 3000, true, 0}, {"b", 3000, false, 6000}, {"c", 3000, false, -3000}};
  std::string f = Fragment(0, 0, s);
  auto trun = *findBox(f, "moof/traf/trun");
  EXPECT_EQ(be(trun, 0, 4), 0x01000F01u);
  EXPECT_EQ(be(trun, 8, 4), 88u + 16 * 3 + 8);
  EXPECT_EQ(static_cast<int32_t>(be(trun, 12 + 16 + 12, 4)), 6000);
  EXPECT_EQ(static_cast<int32_t>(be(trun, 12 + 32 + 12, 4)), -3000);
  EXPECT_EQ(f.substr(f.size() - 3), "abc");
}

TEST(FMP4, AVCCSample) {
  std::vector<std::string> nalus = {std::string(5, 'a'), std::string(300, 'b')};
  std::string s = AVCCSample(nalus);
  ASSERT_EQ(s.size(), 313u);
  EXPECT_EQ(s.substr(0, 4), std::string("\0\0\0\x05", 4));
  EXPECT_EQ(s.substr(4, 5), nalus[0]);
  EXPECT_EQ(s.substr(9, 4), std::string("\0\0\x01\x2c", 4));
  EXPECT_EQ(s.substr(13), nalus[1]);
}

}  // namespace
}  // namespace kelb::media::test
