// Filter polygons of data feeds: the stored text form and the point test.
//
// The text form is the one mission data feeds store and the feed searches
// read: comma-separated points, each a longitude and a latitude separated by
// white space ("-77.1 38.8,-77.0 38.8,-77.0 38.9").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelb::server {

struct GeoPoint {
  double lat = 0;
  double lon = 0;
};

using Polygon = std::vector<GeoPoint>;

// The points in order; none when the text is empty, a piece is not exactly
// two numbers, or fewer than three points remain. The ring need not be closed.
std::optional<Polygon> parseFilterPolygon(std::string_view text);

// Even-odd test, the ring closed from its last point back to its first.
bool pointInPolygon(const Polygon& poly, double lat, double lon);

// A polygon prepared for many point tests with the same answers as
// pointInPolygon: its edges sorted into latitude bands, so that a point
// meets only the edges that span its latitude, and within a band from east
// to west, so that it stops at the first edge wholly west of it. Polygons
// whose edges would fill many bands each (long spikes) get fewer bands, so
// that the index stays within a few entries per edge.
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
