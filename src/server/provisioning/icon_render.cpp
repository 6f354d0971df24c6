// The symbols drawn for CoT types and colours that no icon set covers.
#include <png.h>

#include <array>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <limits>

#include "server/identity/errors.hpp"
#include "server/provisioning/iconsets.hpp"

namespace kelb::server {

namespace {

enum class Shape { Rect, Square, Diamond, Circle };

struct TeamColour {
  std::string_view name;
  RGBA c;
};
// Names must be in lower case, because renderTypeIcon compares them with the lowered group name.
constexpr TeamColour kTeamColours[] = {
    {"white", {255, 255, 255, 255}},  {"yellow", {255, 255, 0, 255}},  {"orange", {255, 119, 0, 255}},
    {"magenta", {255, 0, 255, 255}},  {"red", {255, 0, 0, 255}},       {"maroon", {127, 0, 0, 255}},
    {"purple", {127, 0, 127, 255}},   {"dark blue", {0, 0, 127, 255}}, {"blue", {0, 0, 255, 255}},
    {"cyan", {0, 255, 255, 255}},     {"teal", {0, 127, 127, 255}},    {"green", {0, 255, 0, 255}},
    {"dark green", {0, 127, 0, 255}}, {"brown", {165, 42, 42, 255}},
};

// An optional "-" and decimal digits that fit a signed 64-bit integer ("-"
// alone is 0); none for anything else.
std::optional<int64_t> colourNumber(std::string_view s) {
  bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  if (s.empty()) return neg ? std::optional<int64_t>(0) : std::nullopt;
  // Checking each character first also refuses a second sign, as in "--5".
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits beyond the unsigned 64-bit range end here; the two checks below narrow the rest to the
  // signed range, which reaches one further on the negative side.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  if (neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  // The negation is done unsigned, where it wraps: 1 becomes 2^64 - 1 and converts to -1. Negating
  // the lowest signed value directly would overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Takes the offset from the icon's centre and tells whether the pixel belongs to the shape;
// outline means something only when the result is true. Offsets end in .5, so for Rect the edge
// test ax > 12.5 catches just the column at 13.5, a border one pixel wide.
bool inside(Shape s, double dx, double dy, bool& outline) {
  const double ax = std::abs(dx), ay = std::abs(dy);
  switch (s) {
    case Shape::Rect:
      outline = ax > 12.5 || ay > 8.5;
      return ax <= 14 && ay <= 10;
    case Shape::Square:
      outline = ax > 10.5 || ay > 10.5;
      return ax <= 12 && ay <= 12;
    case Shape::Diamond:
      outline = ax + ay > 13;
      return ax + ay <= 15;
    case Shape::Circle: {
      const double r = std::sqrt(dx * dx + dy * dy);
      outline = r > 12.5;
      return r <= 14;
    }
  }
  return false;
}

}  // namespace

// Later sources override earlier ones: the type sets fill and shape, a known team name replaces
// both, and a readable colour number replaces the fill alone. "a-f-G" with group "Red" gives a red
// circle, and with colour "-16711936" a green one.
IconImage renderTypeIcon(std::string_view cotType, std::string_view groupName, std::string_view color,
                         bool medevac) {
  RGBA fill{255, 255, 128, 255};
  Shape shape = Shape::Circle;
  // "a-X-..." with a single letter X names the affiliation.
  if (cotType.size() >= 3 && cotType.substr(0, 2) == "a-" && (cotType.size() == 3 || cotType[3] == '-')) {
    switch (cotType[2]) {
      case 'f':
      case 'a':
        fill = {128, 224, 255, 255};
        shape = Shape::Rect;
        break;
      case 'h':
      case 's':
      case 'j':
      case 'k':
        fill = {255, 128, 128, 255};
        shape = Shape::Diamond;
        break;
      case 'n':
        fill = {170, 255, 170, 255};
        shape = Shape::Square;
        break;
      default:
        break;
    }
  }
  const std::string team = asciiLower(groupName);
  for (const TeamColour& t : kTeamColours) {
    if (t.name == team) {
      fill = t.c;
      shape = Shape::Circle;
    }
  }
  if (!color.empty()) {
    if (auto v = colourNumber(color)) {
      // Keeping the low 32 bits makes signed and unsigned spellings agree: "-1" and "4294967295"
      // both give white. The top byte is dropped, and the fill is always opaque.
      const auto argb = static_cast<uint32_t>(static_cast<uint64_t>(*v));
      fill = {static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb),
              255};
    }
  }

  IconImage img;
  for (int y = 0; y < IconImage::kSize; ++y) {
    for (int x = 0; x < IconImage::kSize; ++x) {
      bool outline = false;
      // Pixels run from 0 to 31, so 15.5 is the exact centre and the shapes come out symmetrical.
      if (!inside(shape, x - 15.5, y - 15.5, outline)) continue;
      img.px[static_cast<size_t>(y * IconImage::kSize + x)] = outline ? RGBA{0, 0, 0, 255} : fill;
    }
  }
  if (medevac) {
    const RGBA red{220, 0, 0, 255};
    for (int y = 0; y < IconImage::kSize; ++y) {
      for (int x = 0; x < IconImage::kSize; ++x) {
        // Two bars of 14 by 6 pixels form a cross around the same centre. They are drawn last and
        // so cover the symbol.
        if ((x >= 9 && x <= 22 && y >= 13 && y <= 18) || (x >= 13 && x <= 18 && y >= 9 && y <= 22))
          img.px[static_cast<size_t>(y * IconImage::kSize + x)] = red;
      }
    }
  }
  return img;
}

namespace {

void appendPNG(png_structp p, png_bytep data, png_size_t n) {
  // The pointer is the output string given to png_set_write_fn; each call adds the next piece of
  // the stream.
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

// A 32 x 32 icon is a few hundred bytes: the fastest level and a small
// window keep zlib's set-up, which dominates here, cheap.
std::string encodePNG(const IconImage& img) {
  // The rows below hand the pixels to libpng as raw bytes, four per pixel, so RGBA must have no
  // padding.
  static_assert(sizeof(RGBA) == 4);
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!p) return {};
  png_infop info = png_create_info_struct(p);
  // When a later libpng call fails, it jumps back here with a non-zero value; the structures are
  // freed and the result is empty. A failed info struct takes the same way out.
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(p, &out, appendPNG, nullptr);
  png_set_compression_level(p, 1);
  // Twelve bits are a window of 4096 bytes, close to the whole raw image of 32 rows with 128 pixel
  // bytes and one filter byte each, 4128 in total.
  png_set_compression_window_bits(p, 12);
  png_set_IHDR(p, info, IconImage::kSize, IconImage::kSize, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(p, 0, PNG_FILTER_NONE);
  std::array<png_bytep, IconImage::kSize> rows;
  for (int y = 0; y < IconImage::kSize; ++y)
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(
        reinterpret_cast<const png_byte*>(&img.px[static_cast<size_t>(y * IconImage::kSize)]));
  // Only the pointers are stored, so rows and img must live until png_write_png has run.
  png_set_rows(p, info, rows.data());
  png_write_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

}  // namespace kelb::server
