/*
 * Takes the base64 picture out of an event's detail, stores it behind a download link and can
 * replace it with a small JPEG. processImages drives this: imageOf decodes and identifies the
 * bytes, storeLinked hands them to the sink, and decodeImage, thumbnail and encodeJPEG produce the
 * replacement. Pictures pass between these steps as 8-bit RGBA with straight alpha. Image sizes
 * are read from the headers and checked before pixel memory is allocated, and failures leave the
 * original picture in the event.
 */
#include "server/filter/images.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace kelb::server {

namespace {

bool hasPrefix(std::string_view b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// ---- JPEG through libjpeg, whose default error handler exits the process.

struct JpegError {
  // Must stay the first member: jpegErrorExit casts libjpeg's pointer to mgr back to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that this handler does not return, so it jumps back to the setjmp of the
// running encode or decode.
[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void jpegQuiet(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

JpegError* jpegErrors(JpegError& e) {
  // Fills the whole table with defaults, so the replacements have to come after it.
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpegErrorExit;
  e.mgr.emit_message = jpegQuiet;
  e.mgr.output_message = jpegNoOutput;
  return &e;
}

// Only raw pointers and C structures live between setjmp and a longjmp, so
// no destructor is skipped; the vector is the caller's.
bool decodeJPEG(std::string_view bytes, std::uint64_t maxPixels, int& w, int& h,
                std::vector<std::uint8_t>& out) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // The handler must be in place before jpeg_create_decompress, which already reports its errors
  // through it.
  cinfo.err = &jpegErrors(err)->mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  // The size is checked again on libjpeg's own reading of the header, before out is allocated. The
  // product is taken in 64 bits so that large sides cannot wrap below the limit.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK ||
      std::uint64_t(cinfo.image_width) * cinfo.image_height > maxPixels || cinfo.image_width == 0 ||
      cinfo.image_height == 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // A libjpeg-turbo extension that yields four bytes per pixel with opaque alpha, matching what
  // decodePNG delivers. It has to follow jpeg_read_header, which sets the default output format,
  // and precede jpeg_start_decompress.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  w = static_cast<int>(cinfo.output_width);
  h = static_cast<int>(cinfo.output_height);
  out.assign(std::size_t(cinfo.output_width) * cinfo.output_height * 4, 0);
  unsigned char* base = out.data();
  const std::size_t stride = std::size_t(cinfo.output_width) * 4;
  // libjpeg advances output_scanline itself, so the row pointer is worked out anew on each pass.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = base + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool encodeJPEGRaw(const unsigned char* rgb, int w, int h, int quality, std::string& out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  cinfo.err = &jpegErrors(err)->mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates this buffer and may replace it as it grows. mem and memSize are final after
  // jpeg_finish_compress, and freeing the buffer is left to this function.
  jpeg_mem_dest(&cinfo, &mem, &memSize);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and resets the quantization tables, so the quality has to
  // be set after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t(w) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  out.assign(reinterpret_cast<const char*>(mem), memSize);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return true;
}

// ---- PNG through libpng's simplified interface, which catches libpng's
// longjmp itself and reports failure in its return value.
bool decodePNG(std::string_view bytes, std::uint64_t maxPixels, int& w, int& h,
               std::vector<std::uint8_t>& out) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    png_image_free(&img);
    return false;
  }
  if (img.width == 0 || img.height == 0 || std::uint64_t(img.width) * img.height > maxPixels) {
    png_image_free(&img);
    return false;
  }
  // Chosen before PNG_IMAGE_SIZE, which derives the buffer size from it. libpng converts palette,
  // gray and 16-bit images to this layout while reading.
  img.format = PNG_FORMAT_RGBA;
  out.assign(PNG_IMAGE_SIZE(img), 0);
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  png_image_free(&img);
  return true;
}

std::string extensionOf(std::string_view type) {
  if (type == "image/png") return ".png";
  if (type == "image/gif") return ".gif";
  return "";
}

}  // namespace

std::string sniffImageType(std::string_view b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes; as a plain C string this signature would end before its
  // first character and match everything.
  if (hasPrefix(b, "\x00\x00\x01\x00"sv) || hasPrefix(b, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (hasPrefix(b, "BM")) return "image/bmp";
  if (hasPrefix(b, "GIF87a") || hasPrefix(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length, which varies, so the form type is compared separately at
  // offset 8.
  if (b.size() >= 14 && hasPrefix(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (hasPrefix(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (hasPrefix(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  return "";
}

// The type comes from the decoded bytes, not from any attribute of the event. Text that is no
// base64, or bytes of an unknown format, give nullopt.
std::optional<EventImage> imageOf(const cot::Event& ev) {
  const xmltree::Node* img = ev.Detail().Child("image");
  if (!img || !utf8::HasNonSpace(img->Text)) return std::nullopt;
  std::string compact;
  // Base64 is often wrapped into lines, so whitespace is removed before decoding.
  compact.reserve(img->Text.size());
  for (char c : img->Text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') compact += c;
  }
  EventImage out;
  if (!json::DecodeBase64(compact, out.bytes) || out.bytes.empty()) return std::nullopt;
  out.type = sniffImageType(out.bytes);
  if (!out.type.starts_with("image/")) return std::nullopt;
  return out;
}

// Reads width and height from the header alone, without decoding, so that decodeImage can refuse a
// huge picture cheaply. Every read is preceded by a length check, and a truncated or malformed
// header gives nullopt.
std::optional<std::pair<std::uint32_t, std::uint32_t>> imageSize(std::string_view bytes) {
  using namespace std::string_view_literals;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (hasPrefix(bytes, "\x89PNG\r\n\x1a\n"sv)) {
    // 24 bytes cover the 8-byte signature, the chunk length, "IHDR", the width at offset 16 and
    // the height at 20. The upper bound below keeps both sides within an int.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    std::uint32_t w = be32(p + 16), h = be32(p + 20);
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return std::pair{w, h};
  }
  if (hasPrefix(bytes, "\xff\xd8"sv)) {
    std::size_t i = 2;
    while (i + 4 <= bytes.size()) {
      if (p[i] != 0xff) return std::nullopt;
      const unsigned char marker = p[i + 1];
      // Extra 0xff bytes may pad the space before a marker; moving by one keeps p[i] on a 0xff.
      if (marker == 0xff) {
        ++i;
        continue;
      }
      // These markers stand alone, with no length field after them.
      if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
        i += 2;
        continue;
      }
      if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // no frame header before the scan
      const std::size_t len = (std::size_t(p[i + 2]) << 8) | p[i + 3];
      // The length includes its own two bytes but not the marker. A segment at i = 2 with length
      // 16 therefore ends at 20, where the next marker is expected.
      if (len < 2 || i + 2 + len > bytes.size()) return std::nullopt;
      // C4, C8 and CC lie within the range of frame markers but do not start a frame.
      const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (sof) {
        // Seven bytes hold the length, the sample precision at i + 4, and then the height, which
        // JPEG puts before the width.
        if (len < 7) return std::nullopt;
        std::uint32_t h = (std::uint32_t(p[i + 5]) << 8) | p[i + 6];
        std::uint32_t w = (std::uint32_t(p[i + 7]) << 8) | p[i + 8];
        if (w == 0 || h == 0) return std::nullopt;
        return std::pair{w, h};
      }
      i += 2 + len;
    }
  }
  return std::nullopt;
}

Result<Picture> decodeImage(std::string_view bytes, std::uint64_t maxPixels) {
  auto size = imageSize(bytes);
  if (!size) return Fail("image: not a PNG or JPEG image");
  if (std::uint64_t(size->first) * size->second > maxPixels) return Fail("image: too many pixels");
  Picture pic;
  // The short test is enough here, since imageSize has already accepted the bytes as PNG or JPEG.
  const bool png = bytes.starts_with("\x89PNG");
  const bool ok = png ? decodePNG(bytes, maxPixels, pic.width, pic.height, pic.rgba)
                      : decodeJPEG(bytes, maxPixels, pic.width, pic.height, pic.rgba);
  if (!ok) return Fail("image: cannot decode");
  return pic;
}

// Shrinks by averaging the block of source pixels behind each target pixel, and returns small
// pictures unchanged rather than enlarging them. 1024 x 512 with maxSide 128 has scale 0.125,
// becomes 128 x 64, and each target pixel averages 8 x 8 source pixels.
Picture thumbnail(const Picture& src, int maxSide) {
  if (maxSide <= 0) maxSide = 128;
  if (src.width <= maxSide && src.height <= maxSide) return src;
  const double scale = double(maxSide) / double(src.width > src.height ? src.width : src.height);
  Picture dst;
  dst.width = static_cast<int>(src.width * scale);
  dst.height = static_cast<int>(src.height * scale);
  // Very long pictures would lose a side: 10000 x 20 at 128 scales the height to 0.256, which
  // truncates to 0.
  if (dst.width < 1) dst.width = 1;
  if (dst.height < 1) dst.height = 1;
  dst.rgba.assign(std::size_t(dst.width) * dst.height * 4, 0);
  // Gives the half-open source range for one target row or column, at least one pixel long before
  // it is cut at the edge. At scale 0.125, t = 3 covers 24 up to but not including 32.
  auto span = [&](int t, int limit, int& from, int& to) {
    from = static_cast<int>(t / scale);
    to = static_cast<int>((t + 1) / scale);
    if (to < from + 1) to = from + 1;
    if (to > limit) to = limit;
  };
  for (int y = 0; y < dst.height; ++y) {
    int y0, y1;
    span(y, src.height, y0, y1);
    for (int x = 0; x < dst.width; ++x) {
      int x0, x1;
      span(x, src.width, x0, x1);
      std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* px = src.rgba.data() + (std::size_t(sy) * src.width + x0) * 4;
        for (int sx = x0; sx < x1; ++sx, px += 4) {
          // 0x101 stretches 8 bits to 16, so 255 becomes 65535. Colors are weighted by alpha,
          // otherwise the hidden color of transparent pixels would tint the average. The largest
          // product, 65535 * 65535, still fits 32 unsigned bits.
          const std::uint32_t a16 = px[3] * 0x101u;
          r += px[0] * 0x101u * a16 / 0xffff;
          g += px[1] * 0x101u * a16 / 0xffff;
          b += px[2] * 0x101u * a16 / 0xffff;
          a += a16;
          ++n;
        }
      }
      if (n == 0) continue;
      r /= n, g /= n, b /= n, a /= n;
      std::uint8_t* out = dst.rgba.data() + (std::size_t(y) * dst.width + x) * 4;
      // Back to straight alpha; the JPEG writer premultiplies again.
      auto unpre = [a](std::uint64_t c) -> std::uint8_t {
        // The averaged color never exceeds the averaged alpha, so the quotient is at most 65535
        // and the shift leaves a valid byte. Zero alpha is handled first to avoid dividing by it.
        return a == 0 ? 0 : static_cast<std::uint8_t>((c * 0xffff / a) >> 8);
      };
      out[0] = unpre(r);
      out[1] = unpre(g);
      out[2] = unpre(b);
      out[3] = static_cast<std::uint8_t>(a >> 8);
    }
  }
  return dst;
}

Result<std::string> encodeJPEG(const Picture& pic, int quality) {
  // Ensures that the loop below, which trusts width and height, cannot read beyond rgba.
  if (pic.width <= 0 || pic.height <= 0 || pic.rgba.size() < std::size_t(pic.width) * pic.height * 4) {
    return Fail("image: empty picture");
  }
  std::vector<std::uint8_t> rgb(std::size_t(pic.width) * pic.height * 3);
  for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    // JPEG has no alpha, so this blends onto black: white at alpha 128 becomes gray 128.
    const std::uint32_t a = pic.rgba[i + 3];
    rgb[j] = static_cast<std::uint8_t>(pic.rgba[i] * a / 255);
    rgb[j + 1] = static_cast<std::uint8_t>(pic.rgba[i + 1] * a / 255);
    rgb[j + 2] = static_cast<std::uint8_t>(pic.rgba[i + 2] * a / 255);
  }
  std::string out;
  if (!encodeJPEGRaw(rgb.data(), pic.width, pic.height, quality, out)) return Fail("image: cannot encode");
  return out;
}

// A cheap test that does not decode the text, so it can be true for an event that processImages
// then leaves unchanged.
bool hasImageWork(const cot::Event& ev, const ImageFilters& opts) {
  if (!opts.thumbnail && !opts.urlAdd) return false;
  const xmltree::Node* img = ev.Detail().Child("image");
  return img && utf8::HasNonSpace(img->Text);
}

namespace {

// Stores bytes and their record; the download address, or empty when any
// part is missing or failed.
std::string storeLinked(const ImageSink& sink, std::string_view bytes, std::string_view uidPrefix,
                        std::string name, std::string mime, std::vector<std::string> keywords,
                        std::string_view submitter, cot::Time now, ImageCounters* counters) {
  // The bytes are stored before the record that refers to their hash, and the address is asked for
  // last. An empty address counts neither as stored nor as failed.
  if (!sink.putBytes || !sink.ensureResource || !sink.contentURL) return {};
  auto hash = sink.putBytes(bytes);
  if (!hash) {
    if (counters) counters->failed.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  ImageResource r;
  // Built from the content hash, so the same picture gets the same UID again, while the prefix
  // keeps originals and thumbnails apart.
  r.uid = std::string(uidPrefix) + *hash;
  r.hash = *hash;
  r.name = std::move(name);
  r.mimeType = std::move(mime);
  r.size = static_cast<std::int64_t>(bytes.size());
  r.keywords = std::move(keywords);
  r.submitter = std::string(submitter);
  r.submitted = now;
  if (auto st = sink.ensureResource(r); !st) {
    if (counters) counters->failed.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::string url = sink.contentURL(r.uid);
  if (!url.empty() && counters) counters->stored.fetch_add(1, std::memory_order_relaxed);
  return url;
}

}  // namespace

// Links the original first, because that result decides whether the picture text may be replaced
// or removed later. Text that is missing, undecodable or of no known image type leaves the event
// as it was.
void processImages(cot::Event& ev, const ImageFilters& opts, const ImageSink& sink,
                   std::string_view submitter, ImageCounters* counters, cot::Time now) {
  xmltree::Node* el = ev.Detail().Child("image");
  if (!el || !utf8::HasNonSpace(el->Text)) return;
  auto image = imageOf(ev);
  if (!image) return;
  bool linked = false;
  if (opts.urlAdd) {
    std::string name = ev.UID + "-image" + extensionOf(image->type);
    if (name.find('.') == std::string::npos) name += ".jpg";
    std::string url = storeLinked(sink, image->bytes, "image-", std::move(name), image->type, {"image"},
                                  submitter, now, counters);
    if (!url.empty()) {
      el->SetAttr("url", url);
      linked = true;
    }
  }
  // With links asked for, the original stays in the event unless its link
  // is set: a failed store must not lose the picture.
  const bool mayReplace = !opts.urlAdd || linked;
  if (opts.thumbnail && mayReplace) {
    auto pic = decodeImage(image->bytes);
    if (!pic) {
      if (counters) counters->undecoded.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Brings the setting into int range: above 1048576 it is held there, and zero or less means
      // 128.
      const int side = opts.thumbnailPixels > 0 && opts.thumbnailPixels < (1 << 20)
                           ? static_cast<int>(opts.thumbnailPixels)
                           : (opts.thumbnailPixels > 0 ? (1 << 20) : 128);
      auto jpeg = encodeJPEG(thumbnail(*pic, side), 75);
      if (jpeg) {
        if (opts.urlAdd) {
          std::string url = storeLinked(sink, *jpeg, "thumb-", ev.UID + "-thumb.jpg", "image/jpeg",
                                        {"image", "thumbnail"}, submitter, now, counters);
          // A failed thumbnail store just leaves this attribute out; the thumbnail is still
          // embedded below.
          if (!url.empty()) el->SetAttr("thumburl", url);
        }
        // Reached only with a finished JPEG, so a failed encode keeps the original. The mime
        // attribute must change along with the text.
        el->Text.clear();
        json::AppendBase64(el->Text, *jpeg);
        el->SetAttr("mime", "image/jpeg");
      }
    }
  }
  // Has to come last: it removes whatever text is there by now, original or thumbnail, provided
  // the original can be fetched by its link.
  if (opts.urlAdd && opts.overwriteUrl && linked) el->Text.clear();
}

}  // namespace kelb::server
