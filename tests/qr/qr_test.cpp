#include "qr/qr.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "support/paths.hpp"

namespace kelb::qr {
namespace {

// Data codewords per version (index 1 to 40) and level L, M, Q, H, as listed
// in the error-correction characteristics table of ISO/IEC 18004. Typed from
// the standard independently of the encoder's own block tables.
constexpr std::array<std::array<int, 4>, 41> kDataCodewords{{
    {0, 0, 0, 0},
    {19, 16, 13, 9},
    {34, 28, 22, 16},
    {55, 44, 34, 26},
    {80, 64, 48, 36},
    {108, 86, 62, 46},
    {136, 108, 76, 60},
    {156, 124, 88, 66},
    {194, 154, 110, 86},
    {232, 182, 132, 100},
    {274, 216, 154, 122},
    {324, 254, 180, 140},
    {370, 290, 206, 158},
    {428, 334, 244, 180},
    {461, 365, 261, 197},
    {523, 415, 295, 223},
    {589, 453, 325, 253},
    {647, 507, 367, 283},
    {721, 563, 397, 313},
    {795, 627, 445, 341},
    {861, 669, 485, 385},
    {932, 714, 512, 406},
    {1006, 782, 568, 442},
    {1094, 860, 614, 464},
    {1174, 914, 664, 514},
    {1276, 1000, 718, 538},
    {1370, 1062, 754, 596},
    {1468, 1128, 808, 628},
    {1531, 1193, 871, 661},
    {1631, 1267, 911, 701},
    {1735, 1373, 985, 745},
    {1843, 1455, 1033, 793},
    {1955, 1541, 1115, 845},
    {2071, 1631, 1171, 901},
    {2191, 1725, 1231, 961},
    {2306, 1812, 1286, 986},
    {2434, 1914, 1354, 1054},
    {2566, 1992, 1426, 1096},
    {2702, 2102, 1502, 1142},
    {2812, 2216, 1582, 1222},
    {2956, 2334, 1666, 1276},
}};

// Most bytes that version v holds at level e: the mode indicator and the
// length field (8 bits up to version 9, 16 from 10) come first.
int byteCapacity(int v, int e) {
  return (8 * kDataCodewords[v][e] - 4 - (v <= 9 ? 8 : 16)) / 8;
}

// The level an encoder settles on in version v for n bytes asked at level e.
int raisedLevel(int v, int e, int n) {
  while (e < LevelH && byteCapacity(v, e + 1) >= n) ++e;
  return e;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-qr-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Scan {
  bool found = false;
  std::string data;
};

// Reads a PNG back with zbarimg, byte for byte (-Sbinary keeps zbar from
// guessing a character set).
Scan zbar(const std::string& png, const std::string& extra = "-Sbinary") {
  TempDir dir;
  const auto file = dir.path() / "code.png";
  std::ofstream(file, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  const std::string cmd = "zbarimg --raw -q " + extra + " '" + file.string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  Scan s;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) s.data.append(buf, n);
  const int status = pclose(p);
  s.found = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

Code mustEncode(std::string_view data, int level) {
  auto c = EncodeBytes(data, level);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : Code{};
}

// Every version at every level: a symbol filled to capacity and one holding a
// byte more than the version below can take both read back exactly, at the
// version and level the standard's capacities call for.
class EveryVersion : public ::testing::TestWithParam<int> {};

TEST_P(EveryVersion, ScansBackAtCapacityEdges) {
  const int v = GetParam();
  for (int e = LevelL; e <= LevelH; ++e) {
    std::vector<int> lengths{byteCapacity(v, e)};
    if (v > 1) lengths.push_back(byteCapacity(v - 1, e) + 1);
    for (int n : lengths) {
      SCOPED_TRACE(::testing::Message() << "version " << v << " level " << e << " bytes " << n);
      const std::string data = randomBytes(n, v * 16 + e * 4 + (n & 3));
      const Code c = mustEncode(data, e);
      EXPECT_EQ(c.Version(), v);
      EXPECT_EQ(c.Level(), raisedLevel(v, e, n));
      EXPECT_EQ(c.Size(), 4 * v + 17);
      const Scan s = zbar(c.PNG(v > 20 ? 3 : 4, 4));
      EXPECT_TRUE(s.found);
      EXPECT_EQ(s.data, data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Qr, EveryVersion, ::testing::Range(1, 41));

TEST(Qr, ChoosesSmallestVersionThenRaisesLevel) {
  for (int v = 1; v <= 40; ++v) {
    for (int e = LevelL; e <= LevelH; ++e) {
      const int cap = byteCapacity(v, e);
      auto fits = EncodeBytes(std::string(cap, 'x'), e);
      ASSERT_TRUE(fits.has_value());
      EXPECT_EQ(fits->Version(), v) << "level " << e;
      auto over = EncodeBytes(std::string(cap + 1, 'x'), e);
      if (v < 40) {
        ASSERT_TRUE(over.has_value());
        EXPECT_EQ(over->Version(), v + 1) << "level " << e;
        EXPECT_EQ(over->Level(), raisedLevel(v + 1, e, cap + 1));
      } else {
        ASSERT_FALSE(over.has_value());
        EXPECT_TRUE(over.error().Is(ErrDataTooLong));
        EXPECT_EQ(over.error().message(), "qr: data too long");
      }
    }
  }

  struct Case {
    std::size_t bytes;
    int asked, version, level;
  } cases[] = {
      {17, LevelL, 1, LevelL},    {18, LevelL, 2, LevelQ},    {14, LevelM, 1, LevelM},
      {15, LevelM, 2, LevelQ},    {7, LevelM, 1, LevelH},     {0, LevelM, 1, LevelH},
      {8, LevelL, 1, LevelQ},     {2953, LevelL, 40, LevelL}, {2331, LevelM, 40, LevelM},
      {1663, LevelQ, 40, LevelQ}, {1273, LevelH, 40, LevelH},
  };
  for (const auto& c : cases) {
    auto code = EncodeBytes(std::string(c.bytes, 'a'), c.asked);
    ASSERT_TRUE(code.has_value()) << c.bytes;
    EXPECT_EQ(code->Version(), c.version) << c.bytes;
    EXPECT_EQ(code->Level(), c.level) << c.bytes;
  }
  for (auto [bytes, level] :
       {std::pair{2954, LevelL}, {2332, LevelM}, {1664, LevelQ}, {1274, LevelH}, {100000, LevelL}}) {
    auto code = EncodeBytes(std::string(bytes, 'a'), level);
    ASSERT_FALSE(code.has_value()) << bytes;
    EXPECT_TRUE(code.error().Is(ErrDataTooLong)) << bytes;
  }
}

TEST(Qr, RejectsUnknownLevel) {
  for (int level : {-1, 4, 100}) {
    auto code = EncodeBytes("x", level);
    ASSERT_FALSE(code.has_value());
    EXPECT_TRUE(code.error().Is(ErrBadLevel));
  }
}

TEST(Qr, RealWorldStringsScanBack) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  const std::string inputs[] = {
      "KELB TAK,192.168.1.10,8089,SSL",
      "tak://com.atakmap.app/"
      "enroll?host=tak.example.org&username=alice&token=3f9a1c7e5b2d4068a1b3c5d7e9f10243",
      allBytes,
      std::string("\0\0\x01\xFF\xFE", 5),
      "Grüße aus Köln, 東京タワー, Привет 🚀",
      "",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    const Code c = mustEncode(in, LevelM);
    const Scan s = zbar(c.PNG(8, 4));
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.data, in);
  }
  // Phones read the bytes as UTF-8 text; so does zbar when left to guess.
  const std::string text = "Grüße aus Köln, 東京タワー, Привет 🚀";
  const Scan s = zbar(mustEncode(text, LevelM).PNG(8, 4), "");
  EXPECT_EQ(s.data, text + "\n");
}

// The 15-bit format words of the standard, by level (L, M, Q, H) and mask.
constexpr std::array<std::array<int, 8>, 4> kFormatWords{{
    {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976},
    {0x5412, 0x5125, 0x5E7C, 0x5B4B, 0x45F9, 0x40CE, 0x4F97, 0x4AA0},
    {0x355F, 0x3068, 0x3F31, 0x3A06, 0x24B4, 0x2183, 0x2EDA, 0x2BED},
    {0x1689, 0x13BE, 0x1CE7, 0x19D0, 0x0762, 0x0255, 0x0D0C, 0x083B},
}};

// The 18-bit version words of the standard, versions 7 to 40.
constexpr std::array<int, 34> kVersionWords{
    0x07C94, 0x085BC, 0x09A99, 0x0A4D3, 0x0BBF6, 0x0C762, 0x0D847, 0x0E60D, 0x0F928,
    0x10B78, 0x1145D, 0x12A17, 0x13532, 0x149A6, 0x15683, 0x168C9, 0x177EC, 0x18EC4,
    0x191E1, 0x1AFAB, 0x1B08E, 0x1CC1A, 0x1D33F, 0x1ED75, 0x1F250, 0x209D5, 0x216F0,
    0x228BA, 0x2379F, 0x24B0B, 0x2542E, 0x26A64, 0x27541, 0x28C69,
};

TEST(Qr, FormatAndVersionInformation) {
  for (int v : {1, 6, 7, 8, 21, 32, 40}) {
    for (int e = LevelL; e <= LevelH; ++e) {
      SCOPED_TRACE(::testing::Message() << "version " << v << " level " << e);
      const Code c = mustEncode(std::string(byteCapacity(v, e), 'q'), e);
      ASSERT_EQ(c.Version(), v);
      ASSERT_EQ(c.Level(), e);
      const int n = c.Size();
      int first = 0, second = 0;
      auto bit = [&](int x, int y) { return c.Dark(x, y) ? 1 : 0; };
      for (int i = 0; i <= 5; ++i) first |= bit(8, i) << i;
      first |= bit(8, 7) << 6 | bit(8, 8) << 7 | bit(7, 8) << 8;
      for (int i = 9; i < 15; ++i) first |= bit(14 - i, 8) << i;
      for (int i = 0; i < 8; ++i) second |= bit(n - 1 - i, 8) << i;
      for (int i = 8; i < 15; ++i) second |= bit(8, n - 15 + i) << i;
      EXPECT_EQ(first, kFormatWords[e][c.Mask()]);
      EXPECT_EQ(second, first);
      EXPECT_TRUE(c.Dark(8, n - 8));

      int upperRight = 0, lowerLeft = 0;
      bool anyFunction = false;
      for (int i = 0; i < 18; ++i) {
        upperRight |= bit(n - 11 + i % 3, i / 3) << i;
        lowerLeft |= bit(i / 3, n - 11 + i % 3) << i;
        anyFunction =
            anyFunction || c.IsFunction(n - 11 + i % 3, i / 3) || c.IsFunction(i / 3, n - 11 + i % 3);
      }
      if (v >= 7) {
        EXPECT_EQ(upperRight, kVersionWords[v - 7]);
        EXPECT_EQ(lowerLeft, kVersionWords[v - 7]);
      } else {
        // Below version 7 those areas carry data.
        EXPECT_FALSE(anyFunction);
      }
    }
  }
}

TEST(Qr, EmptyDataIsModePaddingOnly) {
  const Code c = mustEncode("", LevelM);
  EXPECT_EQ(c.Version(), 1);
  EXPECT_EQ(c.Level(), LevelH);
  EXPECT_EQ(c.Size(), 21);
  EXPECT_TRUE(zbar(c.PNG(8, 4)).found);
}

// Decodes Terminal output back into module colours: each glyph is an upper
// and a lower module, `lightGlyphs` true when the blocks draw light modules.
std::vector<std::vector<int>> readTerminal(const std::string& text, std::string_view prefix,
                                           std::string_view before, std::string_view after, bool lightGlyphs,
                                           int width) {
  std::vector<std::vector<int>> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    if (end == std::string::npos) break;
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    EXPECT_TRUE(line.starts_with(prefix));
    line.remove_prefix(prefix.size());
    EXPECT_TRUE(line.starts_with(before));
    line.remove_prefix(before.size());
    EXPECT_TRUE(line.ends_with(after));
    line.remove_suffix(after.size());
    std::vector<int> upper, lower;
    while (!line.empty()) {
      int up, down;
      if (line.starts_with(" ")) {
        up = down = 0;
        line.remove_prefix(1);
      } else if (line.starts_with("\u2588")) {
        up = down = 1;
        line.remove_prefix(3);
      } else if (line.starts_with("\u2580")) {
        up = 1, down = 0;
        line.remove_prefix(3);
      } else if (line.starts_with("\u2584")) {
        up = 0, down = 1;
        line.remove_prefix(3);
      } else {
        ADD_FAILURE() << "unexpected character in line " << rows.size() / 2;
        break;
      }
      // A drawn block is a dark module in the ANSI form, a light one otherwise.
      upper.push_back(lightGlyphs ? !up : up);
      lower.push_back(lightGlyphs ? !down : down);
    }
    EXPECT_EQ(static_cast<int>(upper.size()), width);
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

TEST(Qr, TerminalDrawsTwoRowsPerLine) {
  const Code v1 = mustEncode("KELB", LevelM);
  ASSERT_EQ(v1.Size(), 21);
  const Code v3 = mustEncode("KELB TAK,192.168.1.10,8089,SSL", LevelM);
  struct Case {
    const Code* code;
    int quiet;
    std::string prefix;
    int lines;
  } cases[] = {
      {&v1, 2, "    ", 13}, {&v1, 1, "", 12}, {&v1, 0, "> ", 11}, {&v3, 2, "    ", 17}, {&v1, -3, "", 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.code->Size() << " quiet " << c.quiet);
    const int q = std::max(c.quiet, 0);
    const int width = c.code->Size() + 2 * q;
    for (bool ansi : {false, true}) {
      const std::string text =
          ansi ? c.code->TerminalANSI(c.quiet, c.prefix) : c.code->Terminal(c.quiet, c.prefix);
      const auto rows = ansi ? readTerminal(text, c.prefix, "\x1b[30;107m", "\x1b[0m", false, width)
                             : readTerminal(text, c.prefix, "", "", true, width);
      ASSERT_EQ(static_cast<int>(rows.size()), 2 * c.lines);
      for (int r = 0; r < 2 * c.lines; ++r)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(rows[r][x], c.code->Dark(x - q, r - q) ? 1 : 0) << "row " << r - q << " column " << x - q;
    }
  }
  // The light quiet zone is drawn in blocks for a dark terminal and as blank
  // space on the white ANSI background.
  const std::string plain = v1.Terminal(2, "    ");
  std::string full;
  for (int i = 0; i < 25; ++i) full += "\u2588";
  EXPECT_TRUE(plain.starts_with("    " + full + "\n"));
  EXPECT_TRUE(plain.ends_with("    " + full + "\n"));
  EXPECT_TRUE(v1.TerminalANSI(2, "").starts_with("\x1b[30;107m" + std::string(25, ' ') + "\x1b[0m\n"));
}

TEST(Qr, SVGDrawsEachDarkModule) {
  const Code c = mustEncode("KELB TAK,192.168.1.10,8089,SSL", LevelM);
  const int n = c.Size();
  const std::string svg = c.SVG(6, 4);
  const std::string head = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{1}\" height=\"{1}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"",
      n + 8, (n + 8) * 6);
  ASSERT_TRUE(svg.starts_with(head)) << svg.substr(0, 300);
  ASSERT_TRUE(svg.ends_with("\"/></svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);

  std::vector<std::pair<int, int>> drawn;
  std::string_view d(svg);
  d.remove_prefix(head.size());
  d.remove_suffix(9);
  while (!d.empty()) {
    int x = 0, y = 0, used = 0;
    const std::string piece(d.substr(0, 40));
    ASSERT_EQ(std::sscanf(piece.c_str(), "M%d,%dh1v1h-1z%n", &x, &y, &used), 2) << piece;
    ASSERT_GT(used, 0) << piece;
    drawn.emplace_back(x - 4, y - 4);
    d.remove_prefix(used);
  }
  std::vector<std::pair<int, int>> dark;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (c.Dark(x, y)) dark.emplace_back(x, y);
  EXPECT_EQ(drawn, dark);

  // Scale below 1 counts as 1: width and height equal the viewBox side.
  EXPECT_NE(c.SVG(0, 2).find(fmt::format("viewBox=\"0 0 {0} {0}\" width=\"{0}\" height=\"{0}\"", n + 4)),
            std::string::npos);

  // Well-formed XML with the SVG root element.
  TempDir dir;
  const auto file = dir.path() / "code.svg";
  std::ofstream(file) << svg;
  const std::string cmd =
      "python3 -c 'import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
      "sys.exit(0 if r.tag == \"{http://www.w3.org/2000/svg}svg\" and len(r) == 2 else 1)' '" +
      file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Qr, ImageAndPNGLayout) {
  const Code c = mustEncode("KELB", LevelM);
  const int n = c.Size();
  const PalettedImage img = c.Image(3, 2);
  ASSERT_EQ(img.Width, 3 * (n + 4));
  ASSERT_EQ(img.Height, img.Width);
  ASSERT_EQ(img.Pix.size(), static_cast<std::size_t>(img.Width * img.Height));
  for (int py = 0; py < img.Height; ++py)
    for (int px = 0; px < img.Width; ++px)
      ASSERT_EQ(img.At(px, py), c.Dark(px / 3 - 2, py / 3 - 2) ? 1 : 0) << px << "," << py;
  EXPECT_EQ(c.Image(0, 0).Width, n);
  EXPECT_EQ(c.Image(-5, -1).Width, n);

  const std::string png = c.PNG(8, 4);
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: width, height, bit depth 1, colour type 3 (palette).
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<unsigned char>(png[at + 1]) << 16 | static_cast<unsigned char>(png[at + 2]) << 8 |
           static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(u32(16), static_cast<std::uint32_t>(8 * (n + 8)));
  EXPECT_EQ(u32(20), static_cast<std::uint32_t>(8 * (n + 8)));
  EXPECT_EQ(png[24], 1);
  EXPECT_EQ(png[25], 3);
  const auto plte = png.find("PLTE");
  ASSERT_NE(plte, std::string::npos);
  EXPECT_EQ(u32(plte - 4), 6u);
  EXPECT_EQ(png.substr(plte + 4, 6), std::string("\xFF\xFF\xFF\0\0\0", 6));
}

// The mask choice, which no scanner can see: the whole module matrix equals
// that of an independent encoder (nayuki's, from npm) for the same bytes as
// one byte-mode segment with the level raised, at the smallest and largest
// input of several versions and every level.
TEST(Qr, SameModulesAsAnIndependentEncoder) {
  struct Input {
    std::string data;
    int level;
  };
  std::vector<Input> inputs;
  unsigned seed = 7;
  for (int v : {1, 2, 6, 7, 10, 27, 40}) {
    for (int e = LevelL; e <= LevelH; ++e) {
      int most = byteCapacity(v, e), least = v == 1 ? 0 : byteCapacity(v - 1, e) + 1;
      inputs.push_back({randomBytes(static_cast<std::size_t>(most), ++seed), e});
      std::string text;
      while (static_cast<int>(text.size()) < least)
        text += "tak://com.atakmap.app/enroll?host=10.0.0.5&token=";
      inputs.push_back({text.substr(0, static_cast<std::size_t>(least)), e});
    }
  }
  TempDir dir;
  const auto in = dir.path() / "inputs.txt";
  {
    std::ofstream f(in);
    static constexpr char kHex[] = "0123456789abcdef";
    for (const auto& i : inputs) {
      f << i.level << ' ';
      for (unsigned char c : i.data) f << kHex[c >> 4] << kHex[c & 15];
      f << '\n';
    }
  }
  const std::string cmd = "node '" + ::kelb::testing::SourceDir() + "/tests/qr/nayuki_modules.mjs' '" + in.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out.substr(0, 2000);

  std::istringstream lines(out);
  for (const auto& i : inputs) {
    int version = 0, level = 0, mask = 0;
    std::string bits;
    ASSERT_TRUE(lines >> version >> level >> mask >> bits);
    Code c = mustEncode(i.data, i.level);
    SCOPED_TRACE(::testing::Message() << "version " << version << " asked " << i.level << " bytes "
                                    << i.data.size());
    EXPECT_EQ(c.Version(), version);
    EXPECT_EQ(c.Level(), level);
    EXPECT_EQ(c.Mask(), mask);
    ASSERT_EQ(bits.size(), static_cast<std::size_t>(c.Size() * c.Size()));
    int differ = 0;
    for (int y = 0; y < c.Size(); ++y) {
      for (int x = 0; x < c.Size(); ++x)
        differ += c.Dark(x, y) != (bits[static_cast<std::size_t>(y * c.Size() + x)] == '1');
    }
    EXPECT_EQ(differ, 0);
  }
}

}  // namespace
}  // namespace kelb::qr
