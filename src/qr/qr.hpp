// QR code symbols (ISO/IEC 18004, byte mode) and their renderings for the
// dashboard, the HTTP API and the console.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::qr {

inline constexpr ErrorId ErrDataTooLong{"qr: data too long"};
inline constexpr ErrorId ErrBadLevel{"qr: invalid error-correction level"};

// Error-correction levels, weakest first.
inline constexpr int LevelL = 0;
inline constexpr int LevelM = 1;
inline constexpr int LevelQ = 2;
inline constexpr int LevelH = 3;

// A square two-colour image: palette index 0 is white, 1 is black.
struct PalettedImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pix;  // one palette index per pixel, row by row

  std::uint8_t At(int x, int y) const { return Pix[static_cast<std::size_t>(y) * Width + x]; }
};

// One encoded symbol. Built once by EncodeBytes, then only read, so it may be
// rendered from several threads at once.
class Code {
 public:
  int Size() const { return size_; }        // modules per side, 4 * Version + 17
  int Version() const { return version_; }  // 1 to 40
  int Level() const { return level_; }      // level used, which may be above the one asked for
  int Mask() const { return mask_; }        // mask pattern 0 to 7

  // Module colour at column x, row y; anything outside the symbol is light.
  bool Dark(int x, int y) const;
  // True for modules of finder, separator, timing, alignment, format and
  // version patterns and the dark module: data and masks never touch them.
  bool IsFunction(int x, int y) const;

  // One-line SVG document, one unit square per dark module; border in modules.
  std::string SVG(int scale, int border) const;
  // scale pixels per module, border modules of white around the symbol.
  PalettedImage Image(int scale, int border) const;
  // PNG file bytes of Image(scale, border) with a two-colour palette.
  std::string PNG(int scale, int border) const;
  // Two module rows per line of half-block characters, drawing the light
  // modules: for light text on a dark terminal.
  std::string Terminal(int quiet, std::string_view prefix) const;
  // Draws the dark modules in black on bright white using ANSI colours.
  std::string TerminalANSI(int quiet, std::string_view prefix) const;

 private:
  friend struct Builder;
  int size_ = 0;
  int version_ = 0;
  int level_ = 0;
  int mask_ = 0;
  std::vector<std::uint8_t> modules_;   // Size * Size, row by row, 1 = dark
  std::vector<std::uint8_t> function_;  // same shape, 1 = function pattern
};

// Encodes data in byte mode at the smallest version that holds it at the
// given level (LevelL..LevelH), then raises the level as far as that version
// allows. Fails with ErrDataTooLong when even version 40 cannot hold it.
Result<Code> EncodeBytes(std::span<const std::uint8_t> data, int level);
Result<Code> EncodeBytes(std::string_view data, int level);

}  // namespace kelb::qr
