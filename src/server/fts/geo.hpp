// Map objects of the FreeTAKServer-compatible API: the words of its tools
// ("Sniper", "hostile", "gps") turned into CoT codes, the distance and zone
// tests of its queries, and the rows it answers with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/feeds/geometry.hpp"
#include "server/http/request.hpp"

namespace kelb::server {

// The affiliation letter of an attitude word (any case); none when unknown.
std::optional<char> ftsAttitude(std::string_view word);
// The how code of a how word (exact case); "h-g-i-g-o" when unknown or empty.
std::string ftsHow(std::string_view word);
// The CoT type of a geo-object name (or a raw type with "." for the
// affiliation) and an attitude word.
std::string ftsCoTType(std::string_view geoObject, std::string_view attitude);
// Whether a geo object is a table name, empty, or a raw type that may go to
// clients: letters, digits, "-", "_" and ".", at most 64 characters, not a
// control type ("t-").
bool ftsGeoObjectAllowed(std::string_view geoObject);
inline constexpr std::string_view kFtsBadGeoObject = "geoObject must be an object name or a CoT type";

// The haversine distance in metres on the sphere of the mean earth radius.
double distanceMeters(double lat1, double lon1, double lat2, double lon2);

// A query's area: a polygon, or a latitude/longitude box that may cross the
// 180th meridian (west greater than east).
struct ftsZone {
  std::optional<PolygonIndex> polygon;
  double south = 0, north = 0, west = 0, east = 0;
  bool contains(double lat, double lon) const;
};
// From the query: "zone" as "lon lat" points, else the four bounds.
Result<ftsZone> parseZone(const Request& r);

// {"how", "latitude", "longitude", "name", "stale", "time", "type", "uid"}.
boost::json::object ftsGeoRow(const cot::Event& ev);
// RFC 3339 in UTC with as many fraction digits as needed.
std::string ftsTime(cot::Time t);

}  // namespace kelb::server
