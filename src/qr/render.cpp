#include <png.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "qr/qr.hpp"

namespace kelb::qr {

namespace {

// UTF-8 forms of the block characters.
constexpr std::string_view kFull = "\u2588";
constexpr std::string_view kUpper = "\u2580";
constexpr std::string_view kLower = "\u2584";

// The four glyphs for (upper dark, lower dark), (dark, light), (light, dark)
// and (light, light).
std::string terminal(const Code& c, int quiet, std::string_view prefix, const std::string_view (&glyphs)[4],
                     std::string_view before, std::string_view after) {
  quiet = std::max(quiet, 0);
  const int n = c.Size();
  std::string out;
  const std::size_t width = static_cast<std::size_t>(n + 2 * quiet);
  out.reserve((width / 2 + 1) * (prefix.size() + before.size() + after.size() + width * 3 + 1));
  for (int r = -quiet; r < n + quiet; r += 2) {
    out += prefix;
    out += before;
    for (int x = -quiet; x < n + quiet; ++x) {
      const bool up = c.Dark(x, r), down = c.Dark(x, r + 1);
      out += glyphs[up ? (down ? 0 : 1) : (down ? 2 : 3)];
    }
    out += after;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string Code::SVG(int scale, int border) const {
  scale = std::max(scale, 1);
  border = std::max(border, 0);
  const int n = size_ + 2 * border;
  const int w = n * scale;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\" "
      "shape-rendering=\"crispEdges\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      n, n, w, w);
  auto it = std::back_inserter(out);
  for (int y = 0; y < size_; ++y)
    for (int x = 0; x < size_; ++x)
      if (Dark(x, y)) fmt::format_to(it, "M{},{}h1v1h-1z", border + x, border + y);
  out += "\"/></svg>";
  return out;
}

PalettedImage Code::Image(int scale, int border) const {
  scale = std::max(scale, 1);
  border = std::max(border, 0);
  PalettedImage img;
  img.Width = img.Height = scale * (size_ + 2 * border);
  img.Pix.assign(static_cast<std::size_t>(img.Width) * img.Height, 0);
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      if (!Dark(x, y)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = img.Pix.data() + static_cast<std::size_t>((border + y) * scale + dy) * img.Width;
        std::memset(row + (border + x) * scale, 1, scale);
      }
    }
  }
  return img;
}

std::string Code::PNG(int scale, int border) const {
  const PalettedImage img = Image(scale, border);
  // The simplified libpng interface reports failures as a return value
  // instead of a longjmp through our frames, and writes a 1-bit palette for a
  // two-entry colour map.
  const png_byte colormap[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.Width);
  image.height = static_cast<png_uint_32>(img.Height);
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 2;

  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.Pix.data(), 0, colormap)) {
    png_image_free(&image);
    return {};
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.Pix.data(), 0, colormap)) {
    png_image_free(&image);
    return {};
  }
  out.resize(size);
  return out;
}

std::string Code::Terminal(int quiet, std::string_view prefix) const {
  static constexpr std::string_view glyphs[4] = {" ", kLower, kUpper, kFull};
  return terminal(*this, quiet, prefix, glyphs, "", "");
}

std::string Code::TerminalANSI(int quiet, std::string_view prefix) const {
  static constexpr std::string_view glyphs[4] = {kFull, kUpper, kLower, " "};
  return terminal(*this, quiet, prefix, glyphs, "\x1b[30;107m", "\x1b[0m");
}

}  // namespace kelb::qr
