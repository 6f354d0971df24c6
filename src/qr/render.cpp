#include <zlib.h>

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
  scale = std::max(scale, 1);
  border = std::max(border, 0);
  const int width = scale * (size_ + 2 * border);
  // One bit per pixel (palette index 1 is black), each row after its filter
  // byte; a module row is packed once and repeated scale times.
  const std::size_t stride = 1 + (static_cast<std::size_t>(width) + 7) / 8;
  std::string raw(stride * static_cast<std::size_t>(width), '\0');
  std::string row(stride, '\0');
  for (int my = -border; my < size_ + border; ++my) {
    std::fill(row.begin(), row.end(), '\0');
    for (int mx = 0; mx < size_; ++mx) {
      if (my < 0 || my >= size_ || !Dark(mx, my)) continue;
      for (int px = (border + mx) * scale, end = px + scale; px < end; ++px)
        row[1 + px / 8] =
            static_cast<char>(static_cast<unsigned char>(row[1 + px / 8]) | (0x80u >> (px % 8)));
    }
    // The copies below the first use the filter "Up": all zero, which
    // deflate's run-length mode takes in one sweep.
    const std::size_t first = static_cast<std::size_t>((my + border) * scale) * stride;
    std::memcpy(raw.data() + first, row.data(), stride);
    for (int dy = 1; dy < scale; ++dy) raw[first + static_cast<std::size_t>(dy) * stride] = 2;
  }
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return {};
  std::string idat(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(idat.data());
  z.avail_out = static_cast<uInt>(idat.size());
  const int done = deflate(&z, Z_FINISH);
  const uLong packed = z.total_out;
  deflateEnd(&z);
  if (done != Z_STREAM_END) return {};
  idat.resize(packed);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  auto chunk = [&](const char* type, std::string_view data) {
    be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t at = out.size();
    out.append(type, 4);
    out.append(data);
    be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(out.size() - at))));
  };
  std::string ihdr;
  for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>((width >> shift) & 0xFF));
  ihdr += ihdr;
  ihdr += std::string("\x01\x03\x00\x00\x00", 5);  // bit depth 1, palette, deflate, no filter, no interlace
  chunk("IHDR", ihdr);
  chunk("PLTE", std::string_view("\xFF\xFF\xFF\x00\x00\x00", 6));
  chunk("IDAT", idat);
  chunk("IEND", {});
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
