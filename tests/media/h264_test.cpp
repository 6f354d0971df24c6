// The H.264 layer: the depacketizer on tables of packet sequences, the
// packetizer's cuts, Annex B splitting, and SPS reading on hand-made sets
// and on streams ffmpeg encodes.
#include "media/h264.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "media/rtp.hpp"

namespace kelb::media::test {
namespace {

// Writes the bits of a hand-made parameter set.
struct BitWriter {
  std::string out;
  int used = 0;
  void bit(int b) {
    if (used % 8 == 0) out.push_back(0);
    if (b) out.back() = static_cast<char>(out.back() | (0x80 >> (used % 8)));
    ++used;
  }
  void bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint64_t v) {
    std::uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  void se(std::int64_t v) { ue(v > 0 ? std::uint64_t(2 * v - 1) : std::uint64_t(-2 * v)); }
  std::string done() {
    bit(1);  // rbsp stop bit
    return out;
  }
};

struct SPSFields {
  int profile = 66;
  std::uint64_t wMbs = 119, hMaps = 67;
  int frameMbsOnly = 1;
  bool crop = true;
  std::uint64_t left = 0, right = 0, top = 0, bottom = 4;
  std::uint64_t chroma = 1;
  std::function<void(BitWriter&)> scaling;  // high profiles: the matrix
};

std::string makeSPS(const SPSFields& f) {
  BitWriter w;
  w.ue(0);
  if (f.profile == 100) {
    w.ue(f.chroma);
    if (f.chroma == 3) w.bit(0);
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(f.scaling ? 1 : 0);
    if (f.scaling) f.scaling(w);
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.bit(0);
  w.ue(f.wMbs);
  w.ue(f.hMaps);
  w.bit(f.frameMbsOnly);
  if (!f.frameMbsOnly) w.bit(0);
  w.bit(1);
  w.bit(f.crop ? 1 : 0);
  if (f.crop) {
    w.ue(f.left);
    w.ue(f.right);
    w.ue(f.top);
    w.ue(f.bottom);
  }
  w.bit(0);  // no VUI
  return std::string{char(0x67), char(f.profile), char(0xc0), char(30)} + w.done();
}

RTPHeader hdr(std::uint16_t seq, std::uint32_t ts, bool marker = false) {
  RTPHeader h;
  h.Seq = seq;
  h.Timestamp = ts;
  h.Marker = marker;
  h.PayloadType = 96;
  return h;
}

std::string fuA(std::uint8_t nalHeader, bool start, bool end, std::string_view data) {
  std::string p{static_cast<char>((nalHeader & 0xe0) | 28),
                static_cast<char>((nalHeader & 0x1f) | (start ? 0x80 : 0) | (end ? 0x40 : 0))};
  return p + std::string(data);
}

std::string stapA(std::initializer_list<std::string> units, std::size_t lastClaim = 0) {
  std::string p{char(24)};
  std::size_t i = 0;
  for (const auto& u : units) {
    std::size_t n = (++i == units.size() && lastClaim) ? lastClaim : u.size();
    p.push_back(static_cast<char>(n >> 8));
    p.push_back(static_cast<char>(n));
    p += u;
  }
  return p;
}

struct Pkt {
  std::uint16_t seq;
  std::uint32_t ts;
  bool marker;
  std::string payload;
};

struct DepackCase {
  const char* name;
  std::vector<Pkt> pkts;
  std::vector<std::vector<std::string>> want;  // the units of each access unit delivered
};

TEST(H264Depacketizer, PacketSequences) {
  const std::string idr = "\x65idr-slice", slice = "\x41p-slice", sps = makeSPS({}), pps = "\x68\xce\x3c\x80";
  const std::string aud = "\x09\xf0";
  std::vector<DepackCase> cases = {
      {"marker-less units end at the next timestamp",
       {{1, 100, false, slice}, {2, 200, false, idr}, {3, 300, false, slice}},
       {{slice}, {idr}}},
      {"FU-A with a lost middle loses that unit only",
       {{1, 100, false, slice},
        {2, 100, false, fuA(0x65, true, false, "aaa")},
        {4, 100, false, fuA(0x65, false, true, "ccc")},
        {5, 100, true, "\x41tail"}},
       {{slice, "\x41tail"}}},
      {"FU-A reassembled",
       {{1, 100, false, fuA(0x65, true, false, "aaa")},
        {2, 100, false, fuA(0x65, false, false, "bbb")},
        {3, 100, true, fuA(0x65, false, true, "ccc")}},
       {{"\x65"
         "aaabbbccc"}}},
      {"an FU-A end without a start is ignored",
       {{1, 100, false, fuA(0x65, false, true, "zzz")}, {2, 100, true, slice}},
       {{slice}}},
      {"a STAP-A whose last size overruns keeps the units before it",
       {{1, 100, true, stapA({sps, pps, idr}, 200)}},
       {{sps, pps}}},
      {"access unit delimiters alone give no unit",
       {{1, 100, true, aud}, {2, 200, true, stapA({aud, aud})}},
       {}},
      {"delimiters are dropped from a unit", {{1, 100, false, aud}, {2, 100, true, slice}}, {{slice}}},
      {"empty payloads and unknown types are ignored",
       {{1, 100, false, ""}, {2, 100, false, "\x1e??"}, {3, 100, true, slice}},
       {{slice}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d;
    std::vector<AccessUnit> got;
    d.OnAU = [&](AccessUnit au) { got.push_back(std::move(au)); };
    for (const auto& p : c.pkts) d.Push(hdr(p.seq, p.ts, p.marker), p.payload);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].NALUs, c.want[i]);
  }
}

TEST(H264Depacketizer, ParameterSetsAndKeyFrames) {
  const std::string sps = makeSPS({}), pps = "\x68\xce\x3c\x80", idr = "\x65idr";
  H264Depacketizer d;
  std::vector<AccessUnit> got;
  std::string seenSPS;
  d.OnAU = [&](AccessUnit au) {
    seenSPS = d.SPS;
    got.push_back(std::move(au));
  };
  d.Push(hdr(10, 9000), sps);
  d.Push(hdr(11, 9000), pps);
  d.Push(hdr(12, 9000, true), idr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Key);
  EXPECT_EQ(got[0].Timestamp, 9000u);
  EXPECT_EQ(got[0].NALUs, (std::vector<std::string>{sps, pps, idr}));
  EXPECT_EQ(d.SPS, sps);
  EXPECT_EQ(d.PPS, pps);
  EXPECT_EQ(seenSPS, sps);  // already set when the callback runs
  d.Push(hdr(13, 12000, true), "\x41p");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].Key);
  // Sequence numbers wrap without counting as a gap.
  H264Depacketizer w;
  int n = 0;
  w.OnAU = [&](AccessUnit au) {
    ++n;
    EXPECT_EQ(au.NALUs.front(), "\x65xyz");
  };
  w.Push(hdr(65535, 1), fuA(0x65, true, false, "x"));
  w.Push(hdr(0, 1), fuA(0x65, false, false, "y"));
  w.Push(hdr(1, 1, true), fuA(0x65, false, true, "z"));
  EXPECT_EQ(n, 1);
}

TEST(H264Depacketizer, EightMebibyteLimits) {
  H264Depacketizer d;
  std::vector<AccessUnit> got;
  d.OnAU = [&](AccessUnit au) { got.push_back(std::move(au)); };
  // One FU-A unit that grows past the limit is dropped; the unit goes on.
  const std::string piece(1 << 20, 'x');
  std::uint16_t seq = 0;
  d.Push(hdr(seq++, 1), fuA(0x65, true, false, piece));
  for (int i = 0; i < 9; ++i) d.Push(hdr(seq++, 1), fuA(0x65, false, false, piece));
  d.Push(hdr(seq++, 1), fuA(0x65, false, true, "end"));
  d.Push(hdr(seq++, 1, true), "\x41ok");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].NALUs, std::vector<std::string>{"\x41ok"});
  // Whole units beyond 8 MiB in one access unit are dropped.
  got.clear();
  const std::string big = "\x41" + std::string((3 << 20) - 1, 'y');
  for (int i = 0; i < 3; ++i) d.Push(hdr(seq++, 2), big);
  d.Push(hdr(seq++, 2, true), "\x41small");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].NALUs.size(), 3u);
  EXPECT_EQ(got[0].NALUs[2], "\x41small");
}

TEST(StartsKeyFrame, Payloads) {
  const std::string sps = makeSPS({}), pps = "\x68\xce\x3c\x80", aud = "\x09\xf0";
  const std::string idrFirst = std::string("\x65\x88") + "slice",
                    idrLater = std::string("\x65\x40") + "slice";
  const std::string pSlice = std::string("\x41\x9a") + "slice";
  // SEI messages: user data unregistered (type 5, 3 bytes), a recovery point
  // (type 6), and one whose type is written as 255 + 1 (no recovery point).
  const std::string userData = std::string("\x06\x05\x03") + "abc" + "\x80";
  const std::string recovery = std::string("\x06\x05\x03") + "abc" + "\x06\x01\x84\x80";
  const std::string longType = std::string("\x06\xff\x07\x01\x84\x80", 6);
  struct Case {
    const char* name;
    std::string payload;
    bool want;
  } cases[] = {
      {"a sequence parameter set", sps, true},
      {"the first slice of an IDR picture", idrFirst, true},
      {"a later slice of an IDR picture", idrLater, false},
      {"a P slice", pSlice, false},
      {"a picture parameter set alone", pps, false},
      {"an SEI without a recovery point", userData, false},
      {"an SEI with a recovery point after other messages", recovery, true},
      {"an SEI type of 262", longType, false},
      {"a STAP-A with delimiter and parameter sets", stapA({aud, sps, pps}), true},
      {"a STAP-A of a delimiter and a P slice", stapA({aud, pSlice}), false},
      {"a STAP-A whose size overruns before the SPS", stapA({aud, sps}, 200), false},
      {"the first FU-A of an IDR picture", fuA(0x65, true, false, "\x88rest"), true},
      {"a middle FU-A of an IDR picture", fuA(0x65, false, false, "\x88rest"), false},
      {"the first FU-A of a P slice", fuA(0x41, true, false, "\x9arest"), false},
      {"an interleaved-mode STAP-B it cannot judge", std::string("\x19\x00\x01", 3) + pSlice, true},
      {"an empty payload", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StartsKeyFrame(c.payload), c.want) << c.name;
}

TEST(PacketizeH264, CutsAndMarkers) {
  AccessUnit au;
  au.Timestamp = 0x01020304;
  au.NALUs = {"\x67" + std::string(1399, 'a'), "\x65" + std::string(1400, 'b')};
  std::uint16_t seq = 65535;
  auto pkts = PacketizeH264(au, 96, 0xdeadbeef, seq, 1400);
  ASSERT_EQ(pkts.size(), 3u);
  EXPECT_EQ(seq, 2);
  std::vector<RTPPacket> p;
  for (auto& s : pkts) p.push_back(*ParseRTP(s));
  EXPECT_EQ(p[0].Payload.size(), 1400u);
  EXPECT_EQ(p[0].Payload, au.NALUs[0]);
  EXPECT_EQ(p[1].Payload.size(), 1400u);
  EXPECT_EQ(p[2].Payload.size(), 4u);
  EXPECT_EQ(static_cast<std::uint8_t>(p[1].Payload[0]), (0x65 & 0xe0) | 28);
  EXPECT_EQ(static_cast<std::uint8_t>(p[1].Payload[1]), 0x80 | 5);
  EXPECT_EQ(static_cast<std::uint8_t>(p[2].Payload[1]), 0x40 | 5);
  EXPECT_EQ(std::vector<bool>({p[0].Header.Marker, p[1].Header.Marker, p[2].Header.Marker}),
            std::vector<bool>({false, false, true}));
  EXPECT_EQ(std::vector<int>({p[0].Header.Seq, p[1].Header.Seq, p[2].Header.Seq}),
            std::vector<int>({65535, 0, 1}));
  for (auto& x : p) {
    EXPECT_EQ(x.Header.Timestamp, 0x01020304u);
    EXPECT_EQ(x.Header.SSRC, 0xdeadbeefu);
    EXPECT_EQ(x.Header.PayloadType, 96);
  }
  // Depacketizing gives the unit back.
  H264Depacketizer d;
  std::vector<AccessUnit> got;
  d.OnAU = [&](AccessUnit a) { got.push_back(std::move(a)); };
  for (auto& x : p) d.Push(x.Header, x.Payload);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].NALUs, au.NALUs);
}

TEST(SplitAnnexB, StartCodes) {
  std::string s = std::string("\x00\x00\x00\x01\x67\x42\x1f", 7) + std::string("\x00\x00\x01\x68\xce", 5) +
                  std::string("\x00\x00\x00\x00\x01\x65\x88", 7);
  auto u = SplitAnnexB(s);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0], std::string_view("\x67\x42\x1f", 3));
  EXPECT_EQ(u[1], std::string_view("\x68\xce\x00", 3));  // one zero only goes with a 4-byte code
  EXPECT_EQ(u[2], std::string_view("\x65\x88", 2));
  EXPECT_TRUE(SplitAnnexB("no start code here").empty());
  EXPECT_TRUE(SplitAnnexB(std::string("\x00\x00\x01\x00\x00\x01", 6)).empty());
}

TEST(ParseSPS, HandMadeSets) {
  auto hd = ParseSPS(makeSPS({}));
  ASSERT_TRUE(hd) << hd.error().message();
  EXPECT_EQ(hd->Width, 1920);
  EXPECT_EQ(hd->Height, 1080);
  EXPECT_EQ(hd->Codec(), "avc1.42C01E");
  SPSFields interlaced;
  interlaced.frameMbsOnly = 0;
  interlaced.hMaps = 33;  // 34 map units of field pairs
  interlaced.bottom = 2;
  auto i = ParseSPS(makeSPS(interlaced));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Height, 34 * 2 * 16 - 2 * 2 * 2);

  SPSFields high;
  high.profile = 100;
  high.scaling = [](BitWriter& w) {
    for (int l = 0; l < 8; ++l) {
      w.bit(l == 0 || l == 6);
      if (l == 0) {
        w.se(2147483647);  // last + delta + 256 is past 32 bits
        w.se(-2147483647);
        for (int j = 2; j < 16; ++j) w.se(1);
      }
      if (l == 6) w.se(-8);  // next 0: the rest of the list repeats the last
    }
  };
  auto h = ParseSPS(makeSPS(high));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Width, 1920);
  EXPECT_EQ(h->Height, 1080);
  EXPECT_EQ(h->Codec(), "avc1.64C01E");

  struct Bad {
    const char* name;
    std::string sps;
    ErrorId const* err;
  };
  SPSFields wholeWidth;
  wholeWidth.right = 960;
  SPSFields wide;
  wide.wMbs = 1024;
  wide.crop = false;
  SPSFields wrap;  // products that wrap in 32 bits to 1920 x 1080
  wrap.wMbs = (std::uint64_t(1) << 28) + 119;
  wrap.crop = false;
  SPSFields hugeCrop;
  hugeCrop.bottom = 0xfffffffe;
  BitWriter tw;  // a high-profile set that ends inside its first scaling list
  for (int v : {0, 1, 0, 0}) tw.ue(v);
  tw.bit(0);
  tw.bit(1);
  tw.bit(1);
  for (int j = 0; j < 3; ++j) tw.se(1);
  std::string truncated = std::string{char(0x67), char(100), 0, 30} + tw.out;
  std::string zeros = std::string{char(0x67), char(66), 0, 30} + std::string(5, '\0');
  std::vector<Bad> bad = {
      {"three bytes", "\x67\x42\x00", &ErrSPSShort},
      {"crop of the whole width", makeSPS(wholeWidth), &ErrPictureSize},
      {"wider than 16384", makeSPS(wide), &ErrPictureSize},
      {"32-bit wrap", makeSPS(wrap), &ErrPictureSize},
      {"crop larger than the picture", makeSPS(hugeCrop), &ErrPictureSize},
      {"32 zero bits", zeros, &ErrExpGolomb},
      {"truncated scaling list", truncated, &ErrSPSShort},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = ParseSPS(b.sps);
    ASSERT_FALSE(r) << r->Width << "x" << r->Height;
    EXPECT_TRUE(r.error().Is(*b.err)) << r.error().message();
  }
}

TEST(UnescapeRBSP, EmulationPrevention) {
  EXPECT_EQ(unescapeRBSP(std::string("\x00\x00\x03\x01\x00\x03\x00\x00\x03", 9)),
            std::string("\x00\x00\x01\x00\x03\x00\x00", 7));
}

// Real encoders' parameter sets: ffmpeg writes Annex B files of several
// sizes and profiles, and every SPS in them gives the encoded size.
TEST(ParseSPS, FfmpegStreams) {
  if (run("command -v ffmpeg >/dev/null").rc != 0) GTEST_FAIL() << "ffmpeg is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("kelb-h264-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Enc {
    int w, h;
    const char* profile;
    int profileIdc;
  };
  for (Enc e : {Enc{640, 360, "high", 100}, Enc{1920, 1080, "high", 100}, Enc{320, 240, "baseline", 66},
                Enc{1280, 720, "main", 77}, Enc{176, 144, "baseline", 66}}) {
    SCOPED_TRACE(std::to_string(e.w) + "x" + std::to_string(e.h) + " " + e.profile);
    auto file = dir / "out.h264";
    auto r = run("timeout -s KILL 60 ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                 std::to_string(e.w) + "x" + std::to_string(e.h) +
                 ":rate=10 -frames:v 3 -c:v libx264 -preset veryfast -profile:v " + e.profile +
                 " -pix_fmt yuv420p -f h264 " + file.string());
    ASSERT_EQ(r.rc, 0) << r.out;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    auto units = SplitAnnexB(data);
    int spsSeen = 0, idr = 0;
    for (auto u : units) {
      if (nalType(u) == 5) ++idr;
      if (nalType(u) != 7) continue;
      ++spsSeen;
      auto info = ParseSPS(u);
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->Width, e.w);
      EXPECT_EQ(info->Height, e.h);
      EXPECT_EQ(info->Profile, e.profileIdc);
    }
    EXPECT_GE(spsSeen, 1);
    EXPECT_GE(idr, 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::media::test
