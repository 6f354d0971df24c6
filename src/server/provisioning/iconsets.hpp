// Icon sets: zip files of an iconset.xml and images sorted into groups,
// uploaded by an administrator and served to TAK clients by set UID, group
// and name, and the small symbols the server draws itself for CoT types and
// team colours. Images live once per hash in the blob folder iconsets.
//
//   auto icons = IconStore::openIconsets(dataDir);
//   iconRoutes(table.adder(Access::Client), table.adder(Access::Admin), {.store = icons->get(), ...});
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"
#include "store/blobs.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct IconRecord {
  std::string Group;  // the folder that holds the image in the zip; empty at the top
  std::string Name;   // the image's file name, extension included
  std::string Hash;   // its blob
  std::string Mime;

  static constexpr auto fields() {
    return std::tuple{json::field("group", &IconRecord::Group), json::field("name", &IconRecord::Name),
                      json::field("hash", &IconRecord::Hash), json::field("mime", &IconRecord::Mime)};
  }
};

struct Iconset {
  std::string UID;
  std::string Name;
  std::string Version;
  std::string DefaultFriendly, DefaultHostile, DefaultNeutral, DefaultUnknown;
  std::string SelectedGroup;
  bool SkipResize = false;
  std::vector<IconRecord> Icons;  // by group + "/" + name in byte order
  cot::Time Uploaded;

  static constexpr auto fields() {
    return std::tuple{json::field("uid", &Iconset::UID),
                      json::field("name", &Iconset::Name),
                      json::field("version", &Iconset::Version),
                      json::field("defaultFriendly", &Iconset::DefaultFriendly, json::omitempty),
                      json::field("defaultHostile", &Iconset::DefaultHostile, json::omitempty),
                      json::field("defaultNeutral", &Iconset::DefaultNeutral, json::omitempty),
                      json::field("defaultUnknown", &Iconset::DefaultUnknown, json::omitempty),
                      json::field("selectedGroup", &Iconset::SelectedGroup, json::omitempty),
                      json::field("skipResize", &Iconset::SkipResize, json::omitempty),
                      json::field("icons", &Iconset::Icons),
                      json::field<RecordTime>("uploaded", &Iconset::Uploaded)};
  }
};

// An image larger than this is left out of its set; iconset.xml is read
// up to kMaxIconsetXML.
inline constexpr int64_t kMaxIconBytes = 4 << 20;
inline constexpr size_t kMaxIconsetXML = 1 << 20;
// The bounds of one set: its images and their bytes together.
struct IconsetLimits {
  size_t maxIcons = 10000;
  int64_t maxBytes = int64_t{256} << 20;
};
// Drawn icons kept in memory before the cache starts over.
inline constexpr size_t kIconCacheEntries = 512;

inline constexpr ErrorId ErrNotIconZip{"the iconset is not a zip file"};
inline constexpr ErrorId ErrIconsetXML{"iconset.xml could not be read"};
inline constexpr ErrorId ErrNoIconsetUID{"the zip has no iconset.xml with a uid"};
inline constexpr ErrorId ErrIconsetTooLarge{"the iconset is too large"};

// Reads an icon set archive and stores its images in blobs. On failure the
// blobs this call added are removed again (the caller serialises uploads,
// so no stored set can refer to them).
// Beyond limits: ErrIconsetTooLarge.
Result<Iconset> parseIconsetZip(std::string bytes, store::Blobs& blobs, IconsetLimits limits = {});

struct FoundIcon {
  std::string group, name, hash, mime;
};

// "UID/name" or "UID/group/name", "/" trimmed at both ends first.
struct IconPath {
  std::string uid, group, name;
};
std::optional<IconPath> splitIconsetPath(std::string_view path);

// The cache key of an iconimage request: its drawing parameters in order.
std::string iconQueryKey(const Request& r);

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};
struct IconImage {
  static constexpr int kSize = 32;
  std::array<RGBA, kSize * kSize> px{};
  RGBA at(int x, int y) const { return px[static_cast<size_t>(y * kSize + x)]; }
};
// The 32 x 32 symbol of a CoT type's affiliation, a team colour or an
// ARGB colour number, with the medevac cross on top when asked.
IconImage renderTypeIcon(std::string_view cotType, std::string_view groupName, std::string_view color,
                         bool medevac);
// PNG file bytes of an RGBA image; empty when encoding fails.
std::string encodePNG(const IconImage& img);

class IconStore {
 public:
  static Result<std::unique_ptr<IconStore>> openIconsets(const std::string& dataDir);
  void Close();

  std::optional<Iconset> get(std::string_view uid) const;
  std::vector<std::string> uids() const;
  // A group of exactly "_" (or none) matches any group; names and groups
  // are compared without regard to case.
  std::optional<FoundIcon> findIcon(std::string_view uid, std::optional<std::string_view> group,
                                    std::string_view name) const;

  // Parses and stores an uploaded set, replacing a set of the same UID, and
  // removes the replaced set's blobs that no stored set refers to. Uploads
  // run one at a time. ErrStoreSet wraps a failure to store the record.
  Result<Iconset> upload(std::string bytes);

  // The PNG of a drawn icon by its key, drawn by make when not cached.
  std::string drawn(const std::string& key, const std::function<std::string()>& make);
  size_t cached() const;

  store::Blobs& blobs() { return *blobs_; }

 private:
  IconStore(store::Collection<Iconset> sets, std::unique_ptr<store::Blobs> blobs)
      : sets_(std::move(sets)), blobs_(std::move(blobs)) {}

  store::Collection<Iconset> sets_;
  std::unique_ptr<store::Blobs> blobs_;
  std::mutex uploadMu_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_;
};

inline constexpr ErrorId ErrStoreSet{"Error saving file"};

struct IconDeps {
  IconStore* store = nullptr;
  Logger log;
  std::function<boost::json::value(std::string_view type, boost::json::value data)> envelope;
  // "http(s)://host" of a request.
  std::function<std::string(const Request&)> baseURL;
};

void iconRoutes(const RouteAdder& client, const RouteAdder& admin, const IconDeps& d);

}  // namespace kelb::server
