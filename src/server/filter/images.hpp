// Images carried inside events: content sniffing, the image of an event,
// PNG and JPEG decoding (headers checked first, decoder failures contained),
// thumbnails, and the filter step that stores an image and links it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

// Images with more pixels than this are never decoded.
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

// The media type of bytes by the image signatures of the WHATWG sniffing
// rules (PNG, JPEG, GIF, BMP, WebP, ICO/CUR); empty when none matches.
std::string sniffImageType(std::string_view bytes);

struct EventImage {
  std::string bytes;
  std::string type;  // begins "image/"
};
// The image element's text, white space removed, as standard base64 of
// bytes that sniff as an image; none otherwise.
std::optional<EventImage> imageOf(const cot::Event& ev);

// 8-bit RGBA, rows top to bottom, not premultiplied.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Width and height from the file header alone (PNG IHDR, JPEG SOF); none for
// anything else or a header that does not add up.
std::optional<std::pair<std::uint32_t, std::uint32_t>> imageSize(std::string_view bytes);
// Decodes a PNG or a JPEG of at most maxPixels pixels. Never aborts the
// process: libpng's and libjpeg's errors come back as errors.
Result<Picture> decodeImage(std::string_view bytes, std::uint64_t maxPixels = kMaxImagePixels);
// At most maxSide on the longer side, by box averages over premultiplied
// colour; the picture itself when it is small enough.
Picture thumbnail(const Picture& src, int maxSide);
// Baseline JPEG of the picture (alpha dropped after premultiplying).
Result<std::string> encodeJPEG(const Picture& pic, int quality = 75);

// A stored-file record for an image or its thumbnail, in the form of the
// stored files' records.
struct ImageResource {
  std::string uid, hash, name, mimeType;
  std::int64_t size = 0;
  std::vector<std::string> keywords;
  std::string tool = "public";
  std::string submitter;
  cot::Time submitted;
  std::int64_t expiration = -1;
};

// Where images go: the blob store, the stored-file records and their
// download address. A link is set only when all three are wired and worked.
struct ImageSink {
  std::function<Result<std::string>(std::string_view bytes)> putBytes;  // the SHA-256 in hex
  std::function<Status(const ImageResource&)> ensureResource;           // stores it unless the uid exists
  std::function<std::string(std::string_view uid)> contentURL;
};

struct ImageCounters {
  std::atomic<std::uint64_t> stored{0};     // images and thumbnails linked
  std::atomic<std::uint64_t> failed{0};     // a store or record failure
  std::atomic<std::uint64_t> undecoded{0};  // not PNG or JPEG, too large, or broken
};

// Whether the filter's image step has work for this event.
bool hasImageWork(const cot::Event& ev, const ImageFilters& opts);
// The filter's image step: stores the image and links it ("url"), replaces
// the text by a JPEG thumbnail ("thumburl", "mime"), and with overwriteUrl
// empties the text, changing the image element of ev in place. The full
// image leaves the event only once its own link is set.
void processImages(cot::Event& ev, const ImageFilters& opts, const ImageSink& sink,
                   std::string_view submitter, ImageCounters* counters = nullptr, cot::Time now = cot::Now());

}  // namespace kelb::server
