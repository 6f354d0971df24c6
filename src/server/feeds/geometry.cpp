#include "server/feeds/geometry.hpp"

#include <charconv>
#include <cmath>

namespace kelb::server {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The next run of non-blank characters after pos; empty at the end.
std::string_view nextField(std::string_view s, size_t& pos) {
  while (pos < s.size() && isBlank(s[pos])) ++pos;
  size_t start = pos;
  while (pos < s.size() && !isBlank(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

bool parseNumber(std::string_view f, double& out) {
  if (f.empty()) return false;
  if (f.front() == '+') f.remove_prefix(1);
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
  return ec == std::errc() && end == f.data() + f.size() && std::isfinite(out);
}

}  // namespace

std::optional<Polygon> parseFilterPolygon(std::string_view text) {
  Polygon out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t pos = 0;
    std::string_view a = nextField(piece, pos), b = nextField(piece, pos), extra = nextField(piece, pos);
    double lon = 0, lat = 0;
    if (!extra.empty() || !parseNumber(a, lon) || !parseNumber(b, lat)) return std::nullopt;
    out.push_back({lat, lon});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() < 3) return std::nullopt;
  return out;
}

bool pointInPolygon(const Polygon& poly, double lat, double lon) {
  bool inside = false;
  const size_t n = poly.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const GeoPoint& pi = poly[i];
    const GeoPoint& pj = poly[j];
    if ((pi.lat > lat) != (pj.lat > lat)) {
      double edgeLon = pi.lon + (pj.lon - pi.lon) * (lat - pi.lat) / (pj.lat - pi.lat);
      if (lon < edgeLon) inside = !inside;
    }
  }
  return inside;
}

}  // namespace kelb::server
