// The pieces of the TAK data feed endpoints that are plain functions: the
// data feed body and how it lays onto a configured feed, the lookup of a
// feed by uuid or name, and the polygon of the area search with its point
// test over many points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"
#include "server/config.hpp"
#include "server/feeds/geometry.hpp"

namespace kelb::server {

// The body of a data feed creation or change. Optional members tell a value
// that was given (even false or []) from one that was absent or null.
struct TAKDataFeedBody {
  std::string uuid, name, _name, type, protocol;
  int64_t port = 0;
  std::string group, iface, auth, url;
  std::optional<bool> archive, sync, enabled;
  std::optional<std::vector<std::string>> tag, tags, filtergroup, filterGroups;
  static constexpr auto fields() {
    using T = TAKDataFeedBody;
    return std::tuple{json::field("uuid", &T::uuid),
                      json::field("name", &T::name),
                      json::field("_name", &T::_name),
                      json::field("type", &T::type),
                      json::field("protocol", &T::protocol),
                      json::field("port", &T::port),
                      json::field("group", &T::group),
                      json::field("iface", &T::iface),
                      json::field("auth", &T::auth),
                      json::field("archive", &T::archive),
                      json::field("sync", &T::sync),
                      json::field("tag", &T::tag),
                      json::field("tags", &T::tags),
                      json::field("filtergroup", &T::filtergroup),
                      json::field("filterGroups", &T::filterGroups),
                      json::field("url", &T::url),
                      json::field("enabled", &T::enabled)};
  }
};

// Lays the body onto one configured feed (never its uuid, user name,
// password or interval).
void applyDataFeedBody(DataFeedConfig& f, const TAKDataFeedBody& b);
// A feed made from the body: the body's uuid or a new one, "tcp", sync and
// enabled on, empty lists, then the body laid on.
DataFeedConfig newDataFeed(const TAKDataFeedBody& b);

// The position of the first configured feed whose uuid is key exactly or
// whose name equals it ignoring case; skip is passed over.
std::optional<size_t> findFeedIndex(const std::vector<DataFeedConfig>& feeds, std::string_view key,
                                    std::optional<size_t> skip = std::nullopt);

// Most points a search polygon may have: each cached message of each
// visible feed is tested against it.
inline constexpr size_t kMaxPolygonPoints = 1000;

// The polygon of a search text: a JSON array of points ([lon, lat] pairs or
// objects with lat/latitude and lon/lng/longitude; other elements skipped),
// else the filter polygon text. Anything unusable gives no points.
Polygon parsePolygonBody(std::string_view text);

// A polygon prepared for many point tests with the same answers as
// pointInPolygon: its edges sorted into latitude bands, so that a point
// meets only the edges that span its latitude, and within a band from east
// to west, so that it stops at the first edge wholly west of it.
class PolygonIndex {
 public:
  explicit PolygonIndex(const Polygon& poly);
  bool contains(double lat, double lon) const;

 private:
  struct Edge {
    double lat0, lon0, lat1, lon1;
    double east;  // the larger longitude with room for rounding
  };
  size_t band(double lat) const;
  std::vector<Edge> edges_;
  std::vector<uint32_t> start_;  // bands+1 offsets into order_
  std::vector<uint32_t> order_;  // edge indices, band by band
  double minLat_ = 0, maxLat_ = 0, scale_ = 0;
  size_t bands_ = 0;
};

}  // namespace kelb::server
