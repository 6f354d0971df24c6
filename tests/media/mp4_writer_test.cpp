// The MP4 recording writer: sample tables, the header's layout, refused
// fragments and what stays on disk; ffprobe and mediainfo read the result.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "media/fmp4.hpp"
#include "media/mp4_writer.hpp"
#include "mp4_boxes.hpp"

namespace kelb::media::test {
namespace {

namespace fs = std::filesystem;

// Profile, Compat and Level repeat bytes 1 to 3 of kHighSPS (64 00 28), so a change of one needs
// the same change in the other.
const SPSInfo kInfo{.Profile = 0x64, .Compat = 0, .Level = 0x28, .Width = 1280, .Height = 720};

// A file that cannot be opened reads as an empty string, so a missing recording shows up as a
// failed comparison or lookup in the caller.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Directory iteration has no defined order, hence the sort before names are compared. A missing
// directory throws, so an empty result also shows that the directory is still there.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own temporary root, removed with all its contents afterwards, so leftovers of
// a failed test cannot reach the next one.
class MP4WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = kelb::testing::TempDir("kelb-mp4"); }
  void TearDown() override { fs::remove_all(root_); }
  // No test creates cams/front itself: the directories below root_ have to come from the writer.
  std::string target() const { return root_ + "/cams/front/20250301-100000.mp4"; }
  // Returns null after recording the failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore assert the pointer before using it.
  std::unique_ptr<MP4Writer> writer() {
    auto w = NewMP4Writer(target(), kHighSPS, kHighPPS, kInfo);
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    return w ? std::move(*w) : nullptr;
  }
  std::string root_;
};

TEST_F(MP4WriterTest, NothingRecordedLeavesNothing) {
  auto w = writer();
  ASSERT_TRUE(w);
  EXPECT_EQ(namesIn(root_ + "/cams/front").size(), 1u);  // the data file
  struct stat sb {};
  ASSERT_EQ(::stat((root_ + "/cams/front").c_str(), &sb), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // A fragment without trun or mdat is taken and changes nothing.
  EXPECT_TRUE(w->WriteFragment(mp4::box("free", "x")));
  auto st = w->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nothing was recorded");
  EXPECT_TRUE(namesIn(root_ + "/cams/front").empty());
}

// Sends one sample per fragment and checks the tables against the finished file. Data lengths run
// from 5 to 44 bytes, 980 in total, so a lost or swapped sample changes stsz or the media bytes.
TEST_F(MP4WriterTest, SampleTablesAndLayout) {
  auto w = writer();
  ASSERT_TRUE(w);
  // 40 samples; key at 1 and 31; durations 3000, 3000, 3003, then 3000.
  uint32_t seq = 0;
  uint64_t base = 0;
  std::string media;
  for (int i = 0; i < 40; ++i) {
    uint32_t dur = i == 2 ? 3003 : 3000;
    // The index is 0-based while stss counts samples from 1, so i == 0 and i == 30 are read back
    // as 1 and 31.
    Sample s{std::string(5 + i, char('a' + i % 26)), dur, i == 0 || i == 30};
    media += s.Data;
    ASSERT_TRUE(w->WriteFragment(Fragment(seq++, base, {&s, 1})));
    base += dur;
  }
  // The sum of the sample durations: 40 * 3000 + 3 = 120003 ticks.
  EXPECT_EQ(w->Total(), base);
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(namesIn(root_ + "/cams/front"), std::vector<std::string>{"20250301-100000.mp4"});
  std::string f = readFile(target());
  EXPECT_EQ(boxTypes(f), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  // The explicit length is needed because the literal holds NUL bytes. These 24 bytes and the
  // 8-byte box header make ftyp 32 bytes long, which is why moov is read at offset 32 below.
  EXPECT_EQ(f.substr(8, 24), std::string("isom\0\0\x02\0isomiso2avc1mp41", 24));

  for (const char* b : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd", "moov/trak/mdia/minf/stbl/stts",
                        "moov/trak/mdia/minf/stbl/stss", "moov/trak/mdia/minf/stbl/stsc",
                        "moov/trak/mdia/minf/stbl/stsz", "moov/trak/mdia/minf/stbl/co64"}) {
    ASSERT_TRUE(findBox(f, b)) << b;
  }
  // Runs of equal durations share one entry of count and duration, so 40 samples give three: 2 of
  // 3000, 1 of 3003, 37 of 3000.
  auto stts = *findBox(f, "moov/trak/mdia/minf/stbl/stts");
  ASSERT_EQ(be(stts, 4, 4), 3u);
  EXPECT_EQ(std::vector<uint64_t>({be(stts, 8, 4), be(stts, 12, 4), be(stts, 16, 4), be(stts, 20, 4),
                                   be(stts, 24, 4), be(stts, 28, 4)}),
            (std::vector<uint64_t>{2, 3000, 1, 3003, 37, 3000}));
  auto stss = *findBox(f, "moov/trak/mdia/minf/stbl/stss");
  EXPECT_EQ(be(stss, 4, 4), 2u);
  EXPECT_EQ(be(stss, 8, 4), 1u);
  EXPECT_EQ(be(stss, 12, 4), 31u);
  // One entry: from chunk 1 on, 40 samples per chunk, sample description 1. All media is a single
  // chunk, so co64 needs only one offset.
  auto stsc = *findBox(f, "moov/trak/mdia/minf/stbl/stsc");
  EXPECT_EQ(std::vector<uint64_t>({be(stsc, 4, 4), be(stsc, 8, 4), be(stsc, 12, 4), be(stsc, 16, 4)}),
            (std::vector<uint64_t>{1, 1, 40, 1}));
  auto stsz = *findBox(f, "moov/trak/mdia/minf/stbl/stsz");
  EXPECT_EQ(be(stsz, 8, 4), 40u);
  // Entries start after 12 bytes of fixed fields. The last one, index 39, lies at 168 and holds 5
  // + 39 = 44.
  EXPECT_EQ(be(stsz, 12 + 39 * 4, 4), 44u);
  EXPECT_FALSE(findBox(f, "moov/trak/mdia/minf/stbl/ctts"));

  // The chunk offset is the first media byte; the mdat header is 16 bytes.
  auto co64 = *findBox(f, "moov/trak/mdia/minf/stbl/co64");
  const uint64_t first = be(co64, 8, 8);
  const size_t moovLen = be(f, 32, 4);
  EXPECT_EQ(first, 32 + moovLen + 16);
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, here 980 + 16 = 996.
  EXPECT_EQ(be(f, 32 + moovLen, 4), 1u);
  EXPECT_EQ(f.substr(32 + moovLen + 4, 4), "mdat");
  EXPECT_EQ(be(f, 32 + moovLen + 8, 8), media.size() + 16);
  // Comparing up to the end of the file also shows that nothing follows the media.
  EXPECT_EQ(f.substr(first), media);
  const size_t avcc = 8 + 11 + kHighSPS.size() + kHighPPS.size();
  // 579 bytes do not vary with the samples or parameter sets. avcC adds 8 + 11 + 24 + 6 = 49, then
  // come 3 stts entries of 8 bytes, 2 stss and 40 stsz entries of 4: 820 in all.
  EXPECT_EQ(moovLen, 579 + avcc + 8 * 3 + 4 * 2 + 4 * 40);
  struct stat sb {};
  ASSERT_EQ(::stat(target().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(MP4WriterTest, Durations) {
  struct Case {
    const char* name;
    uint32_t dur;
    int samples;
    // Selects the field offsets checked below: version 1 of mdhd has 64-bit times, which moves its
    // timescale from 12 to 20 and its duration from 16 to 24.
    int version;        // of mvhd, tkhd and mdhd
    uint64_t movie;     // mvhd and tkhd, milliseconds
    uint64_t media;     // mdhd, ticks
  };
  // 54 * 3000 = 162000 ticks at 90000 a second are 1800 ms. In the second case each duration fits
  // 32 bits but their sum, 8053063680, does not; its milliseconds round down to 89478485.
  const std::vector<Case> cases = {
      {"1.8 s", 3000, 54, 0, 1800, 162000},
      // Over 2^32 ticks (above 13 h 15 min): 64-bit media duration.
      {"13.3 h", 0xF0000000u, 2, 1, (2ull * 0xF0000000u) * 1000 / 90000, 2ull * 0xF0000000u},
  };
  for (const Case& c : cases) {
    auto w = writer();
    ASSERT_TRUE(w);
    for (int i = 0; i < c.samples; ++i) {
      Sample s{"xy", c.dur, i == 0};
      // Every fragment carries sequence 0 and base time 0, so the expected totals can only come
      // from adding up the sample durations.
      ASSERT_TRUE(w->WriteFragment(Fragment(0, 0, {&s, 1})));
    }
    ASSERT_TRUE(w->Close());
    std::string f = readFile(target());
    auto mvhd = *findBox(f, "moov/mvhd");
    auto tkhd = *findBox(f, "moov/trak/tkhd");
    auto mdhd = *findBox(f, "moov/trak/mdia/mdhd");
    if (c.version == 0) {
      EXPECT_EQ(be(mvhd, 0, 1), 0u) << c.name;
      EXPECT_EQ(be(mvhd, 16, 4), c.movie) << c.name;
      EXPECT_EQ(be(tkhd, 20, 4), c.movie) << c.name;
      EXPECT_EQ(be(mdhd, 0, 1), 0u) << c.name;
      EXPECT_EQ(be(mdhd, 16, 4), c.media) << c.name;
    } else {
      // The movie duration in milliseconds still fits; the media one not.
      EXPECT_EQ(be(mvhd, 16, 4), c.movie) << c.name;
      EXPECT_EQ(be(mdhd, 0, 1), 1u) << c.name;
      EXPECT_EQ(be(mdhd, 20, 4), 90000u) << c.name;
      EXPECT_EQ(be(mdhd, 24, 8), c.media) << c.name;
    }
    // The cases share one target path, so each starts without the file of the one before.
    fs::remove(target());
  }
}

// One writer takes all the bad fragments in turn and then two good ones, so anything kept from a
// refusal would show in the final counts or bytes.
TEST_F(MP4WriterTest, RefusedFragmentsChangeNothing) {
  auto w = writer();
  ASSERT_TRUE(w);
  Sample good{std::string(10, 'g'), 3000, true};
  std::string frag = Fragment(0, 0, {&good, 1});
  // trun's size of the sample one above the mdat payload.
  std::string oneMore = frag;
  // The trun payload starts at byte 76 of the fragment and sample_size 16 bytes into it, at 92 to
  // 95. The next assertion proves that the edit hit this field.
  oneMore[95] = 11;  // the low byte of sample_size
  ASSERT_EQ(be(*findBox(oneMore, "moof/traf/trun"), 16, 4), 11u);
  // A trun that claims more entries than it holds.
  std::string tooMany = frag;
  tooMany[80] = 0x7F;  // the high byte of sample_count
  std::string bigBox = frag;
  bigBox[0] = 0x7F;
  std::string zeroSize = frag;
  zeroSize.replace(0, 4, std::string(4, '\0'));
  // Size 1 announces a 64-bit size, but only 3 of its 8 bytes follow the type.
  std::string shortLong = std::string("\0\0\0\x01mdat", 8) + "abc";
  struct Case {
    const char* name;
    std::string data;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"sizes one above mdat", oneMore, "fragment sizes do not match its data"},
      {"too many entries", tooMany, "bad box size"},
      {"box past the end", bigBox, "bad box size"},
      {"size 0", zeroSize, "bad box size"},
      {"64-bit size without room", shortLong, "bad box"},
  };
  for (const Case& c : cases) {
    auto st = w->WriteFragment(c.data);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err) << c.name;
    EXPECT_EQ(w->Samples(), 0u) << c.name;
    EXPECT_EQ(w->Bytes(), 0u) << c.name;
  }
  // A box with a 64-bit size is walked like any other.
  std::string wide = frag;
  const size_t moof = 100;
  std::string mdat = wide.substr(moof + 8);
  // Rebuilds the mdat with a 16-byte header: size 1, the type, then seven zero bytes and 26 (16 +
  // 10 bytes of payload) as the big-endian 64-bit size. One byte is enough only while the total
  // stays below 256.
  wide = wide.substr(0, moof) + std::string("\0\0\0\x01mdat", 8) + std::string(7, '\0') + char(16 + mdat.size()) + mdat;
  // The data offset no longer matters: the payload is taken from the mdat.
  ASSERT_TRUE(w->WriteFragment(wide));
  ASSERT_TRUE(w->WriteFragment(frag));
  EXPECT_EQ(w->Samples(), 2u);
  EXPECT_EQ(w->Bytes(), 20u);
  ASSERT_TRUE(w->Close());
  // Both accepted fragments hold ten 'g' bytes, so the file must end with exactly these 20.
  EXPECT_EQ(readFile(target()).substr(readFile(target()).size() - 20), std::string(20, 'g'));
}

}  // namespace
}  // namespace kelb::media::test
