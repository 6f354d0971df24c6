// Shapes, colours and MEDEVAC fields read out of events for the dashboard's
// map and lists. Pure functions: bad input gives absence, never an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "cot/event.hpp"

namespace kelb::server {

inline constexpr std::size_t kMaxShapePoints = 2000;
inline constexpr std::size_t kMaxMedevacEntries = 64;

struct ShapeView {
  std::vector<std::pair<double, double>> points;  // latitude, longitude
  bool closed = false;
  double radius = 0, minor = 0, angle = 0;
  std::string stroke, fill;
  double width = 0;
  bool route = false;
};
// The JSON form: every member left out when empty.
boost::json::object ShapeJSON(const ShapeView& s);

// A signed or unsigned 32-bit ARGB number as "rgba(r,g,b,a.aa)"; empty when
// the text is no such number.
std::string argbColor(std::string_view text);
// Eight hexadecimal digits in KML's alpha, blue, green, red order; empty otherwise.
std::string kmlColor(std::string_view text);
// "lat,lon[,...]" within range.
std::optional<std::pair<double, double>> parsePoint(std::string_view text);
// A finite number from an attribute of a child of the detail.
std::optional<double> numAttr(const cot::Event& ev, std::string_view element, std::string_view attribute);
// The point reached after distance metres on an initial bearing (degrees) along
// a great circle of the mean Earth sphere; longitude in [-180, 180].
std::pair<double, double> destinationPoint(double lat, double lon, double distance, double bearing);

std::optional<ShapeView> shapeOf(const cot::Event& ev);
std::optional<std::map<std::string, std::string>> medevacOf(const cot::Event& ev);

}  // namespace kelb::server
