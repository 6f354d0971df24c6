// Filter polygons of data feeds: the stored text form and the point test.
//
// The text form is the one mission data feeds store and the feed searches
// read: comma-separated points, each a longitude and a latitude separated by
// white space ("-77.1 38.8,-77.0 38.8,-77.0 38.9").
#pragma once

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

}  // namespace kelb::server
