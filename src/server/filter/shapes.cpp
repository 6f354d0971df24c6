/*
 * Turns the loosely typed detail of an event into plain values for drawing and listing. shapeOf
 * first gathers colours, width and link points, then lets the event type decide what they mean,
 * and ShapeJSON writes the result; medevacOf flattens attributes into a map of strings. Numbers
 * pass through readInt and readReal, which demand that the whole text be a number, so a
 * half-readable value counts as absent. Nothing is kept between calls.
 */
#include "server/filter/shapes.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelb::server {

namespace {

template <class T>
bool readInt(std::string_view s, T& out) {
  // from_chars takes a leading minus but no plus, so one plus is removed first. "12abc" fails
  // because parsing stops before the end.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Accepts "inf" and "nan", as from_chars does, so callers have to check the range or finiteness
// themselves.
bool readReal(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Alpha is the top byte in both orders; red and blue trade places. 0xFF0000FF gives
// rgba(0,0,255,1.00) as ARGB and rgba(255,0,0,1.00) as KML.
std::string rgba(std::uint32_t v, bool kml) {
  unsigned a = (v >> 24) & 0xff, r, g, b;
  if (kml) {
    b = (v >> 16) & 0xff, g = (v >> 8) & 0xff, r = v & 0xff;
  } else {
    r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
  }
  return fmt::format("rgba({},{},{},{:.2f})", r, g, b, a / 255.0);
}

bool samePoint(const std::pair<double, double>& a, const std::pair<double, double>& b) {
  return a.first == b.first && a.second == b.second;
}

}  // namespace

boost::json::object ShapeJSON(const ShapeView& s) {
  boost::json::object o;
  if (!s.points.empty()) {
    boost::json::array pts;
    for (const auto& [lat, lon] : s.points) pts.push_back(boost::json::array{lat, lon});
    o["points"] = std::move(pts);
  }
  if (s.closed) o["closed"] = true;
  // Zero stands for "not set" in the numeric members, so a reader must take a missing angle or
  // minor as 0.
  if (s.radius != 0) o["radius"] = s.radius;
  if (s.minor != 0) o["minor"] = s.minor;
  if (s.angle != 0) o["angle"] = s.angle;
  if (!s.stroke.empty()) o["stroke"] = s.stroke;
  if (!s.fill.empty()) o["fill"] = s.fill;
  if (s.width != 0) o["width"] = s.width;
  if (s.route) o["route"] = true;
  return o;
}

std::string argbColor(std::string_view text) {
  text = utf8::TrimSpace(text);
  std::int32_t sv;
  // Signed is tried first: "-16776961" has the bits 0xFF0000FF and gives rgba(0,0,255,1.00).
  // "4294967295" overflows the signed type and is picked up by the unsigned attempt below.
  if (readInt(text, sv)) return rgba(static_cast<std::uint32_t>(sv), false);
  std::uint32_t uv;
  if (readInt(text, uv)) return rgba(uv, false);
  return "";
}

std::string kmlColor(std::string_view text) {
  text = utf8::TrimSpace(text);
  // The exact length makes the fixed end pointer below valid; a "#" or "0x" prefix is not
  // accepted.
  if (text.size() != 8) return "";
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + 8, v, 16);
  if (ec != std::errc() || p != text.data() + 8) return "";
  return rgba(v, true);
}

std::optional<std::pair<double, double>> parsePoint(std::string_view text) {
  const size_t c1 = text.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::string_view second = text.substr(c1 + 1);
  // Anything after a second comma is cut off: "50.1,8.6,120" gives 50.1 and 8.6.
  if (size_t c2 = second.find(','); c2 != std::string_view::npos) second = second.substr(0, c2);
  double lat, lon;
  if (!readReal(utf8::TrimSpace(text.substr(0, c1)), lat) || !readReal(utf8::TrimSpace(second), lon)) {
    return std::nullopt;
  }
  // Written as a negated conjunction so that NaN, which fails every comparison, is rejected along
  // with values out of range.
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return std::nullopt;
  return std::pair{lat, lon};
}

std::optional<double> numAttr(const cot::Event& ev, std::string_view element, std::string_view attribute) {
  const xmltree::Node* n = ev.Detail().Child(element);
  if (!n) return std::nullopt;
  double v;
  if (!readReal(utf8::TrimSpace(n->Attr(attribute)), v) || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::pair<double, double> destinationPoint(double lat, double lon, double distance, double bearing) {
  constexpr double kRadius = 6371008.8;
  constexpr double kRad = M_PI / 180;
  const double d = distance / kRadius, th = bearing * kRad, p1 = lat * kRad, l1 = lon * kRad;
  // Works on the unit sphere: d is the distance as an angle in radians, th the bearing, p1 and l1
  // the start. The new longitude needs p2, so the latitude comes first.
  const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(th));
  const double l2 =
      l1 + std::atan2(std::sin(th) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
  // Wraps the longitude: 190 becomes 730, then 10 after fmod, then -170. Adding 540 instead of 180
  // keeps the fmod argument positive for a westward crossing, since fmod keeps the sign of its
  // argument.
  double outLon = std::fmod(l2 / kRad + 540.0, 360.0) - 180.0;
  return {p2 / kRad, outLon};
}

// Gives nullopt for types it does not draw and for shapes lacking the values they need. The tests
// on the type run from narrow to wide: "u-d-c" and "u-d-r" must come before "u-d-", which would
// otherwise take them.
std::optional<ShapeView> shapeOf(const cot::Event& ev) {
  const xmltree::Node& d = ev.Detail();
  ShapeView v;
  if (const xmltree::Node* s = d.Child("strokeColor")) v.stroke = argbColor(s->Attr("value"));
  if (const xmltree::Node* f = d.Child("fillColor")) v.fill = argbColor(f->Attr("value"));
  if (auto w = numAttr(ev, "strokeWeight", "value")) v.width = *w;
  for (const xmltree::Node& c : d.Children) {
    if (c.Name != "link") continue;
    if (auto p = parsePoint(c.Attr("point"))) {
      // Reading stops at the cap: a hostile event cannot grow the reply.
      if (v.points.size() >= kMaxShapePoints) break;
      v.points.push_back(*p);
    }
  }
  const std::string_view t = ev.Type;
  if (t.starts_with("b-m-r")) {
    v.route = true;
    // Also reached when strokeColor was present but unreadable, because argbColor answers that
    // with an empty string.
    if (v.stroke.empty()) {
      if (const xmltree::Node* la = d.Child("link_attr")) v.stroke = argbColor(la->Attr("color"));
    }
  } else if (t.starts_with("u-rb-a")) {
    auto range = numAttr(ev, "range", "value");
    auto bearing = numAttr(ev, "bearing", "value");
    if (!range || !bearing || !(*range > 0)) return std::nullopt;
    // Replaces any link points with two: the event's own position and the far end of the line.
    v.points = {{ev.Point.Lat, ev.Point.Lon}, destinationPoint(ev.Point.Lat, ev.Point.Lon, *range, *bearing)};
  } else if (t.starts_with("u-d-c") || t.starts_with("u-r-b-c")) {
    const xmltree::Node* e = d.Find("shape", "ellipse");
    if (!e) return std::nullopt;
    double major;
    const std::string& mt = e->Attr("major");
    // The major radius is required; a minor radius or angle that cannot be read merely falls back
    // to 0.
    if (!readReal(mt, major) || !(major > 0) || !std::isfinite(major)) return std::nullopt;
    v.radius = major;
    double x;
    v.minor = readReal(e->Attr("minor"), x) && std::isfinite(x) ? x : 0;
    v.angle = readReal(e->Attr("angle"), x) && std::isfinite(x) ? x : 0;
    // The ellipse is described by its radii, so link points are dropped; the positive radius
    // carries it past the final check on points.
    v.points.clear();
    v.closed = true;
    if (v.stroke.empty()) {
      if (const xmltree::Node* c = d.Find("shape", "link", "Style", "LineStyle", "color"))
        v.stroke = kmlColor(c->Text);
    }
  } else if (t.starts_with("u-d-r")) {
    v.closed = true;
  } else if (t.starts_with("u-d-")) {
    // A fill implies an area. Otherwise the line must return exactly to its first point, with more
    // than two points, so two equal points stay an open line.
    v.closed = !v.fill.empty() || (v.points.size() > 2 && samePoint(v.points.front(), v.points.back()));
    if (const xmltree::Node* pl = d.Find("shape", "polyline"); pl && pl->Attr("closed") == "true")
      v.closed = true;
  } else {
    return std::nullopt;
  }
  // Without a radius, at least two points are needed: a "u-d-r" event with a single readable link
  // gives no shape.
  if (v.radius == 0 && v.points.size() < 2) return std::nullopt;
  if (v.points.size() > kMaxShapePoints) v.points.resize(kMaxShapePoints);
  return v;
}

std::optional<std::map<std::string, std::string>> medevacOf(const cot::Event& ev) {
  const xmltree::Node* m = ev.Detail().Child("_medevac_");
  if (!m) return std::nullopt;
  std::map<std::string, std::string> out;
  std::size_t counted = 0;
  for (const xmltree::Attr& a : m->Attrs) {
    std::string_view v = utf8::TrimSpace(a.Value);
    if (v.empty()) continue;
    auto it = out.find(a.Name);
    // A name already stored is overwritten without using up another entry, so this still works
    // once the cap is reached.
    if (it != out.end()) {
      it->second = std::string(v);
    } else if (counted < kMaxMedevacEntries) {
      out.emplace(a.Name, std::string(v));
      ++counted;
    }
  }
  for (const xmltree::Node& map : m->Children) {
    if (map.Name != "zMistsMap") continue;
    int n = 0;
    for (const xmltree::Node& z : map.Children) {
      if (z.Name != "zMist") continue;
      // Each zMist counts from 1 even when its attributes are blank, so the number follows its
      // position: a "title" on the second one is stored as "zmist2_title".
      ++n;
      for (const xmltree::Attr& a : z.Attrs) {
        std::string_view v = utf8::TrimSpace(a.Value);
        if (!v.empty()) out[fmt::format("zmist{}_{}", n, a.Name)] = std::string(v);
      }
    }
  }
  // An element without usable values gives an empty map, distinct from the nullopt for no element
  // at all.
  return out;
}

}  // namespace kelb::server
