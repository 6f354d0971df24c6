#include "server/feeds/geometry.hpp"

#include <algorithm>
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

PolygonIndex::PolygonIndex(const Polygon& poly) {
  const size_t n = poly.size();
  if (n == 0) return;
  edges_.reserve(n);
  minLat_ = maxLat_ = poly[0].lat;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    // The crossing's longitude lies between the two ends up to a few units
    // in the last place; a point further east than this never counts it.
    const double east = std::max(poly[i].lon, poly[j].lon);
    edges_.push_back(
        {poly[i].lat, poly[i].lon, poly[j].lat, poly[j].lon, east + 1e-9 * (1 + std::fabs(east))});
    minLat_ = std::min(minLat_, poly[i].lat);
    maxLat_ = std::max(maxLat_, poly[i].lat);
  }
  const double span = maxLat_ - minLat_;
  auto entries = [&] {
    size_t total = 0;
    for (const Edge& e : edges_) total += band(std::max(e.lat0, e.lat1)) - band(std::min(e.lat0, e.lat1)) + 1;
    return total;
  };
  // As many bands as points, halved while the edges would need more than
  // four entries each.
  for (bands_ = std::max<size_t>(1, n);; bands_ = std::max<size_t>(1, bands_ / 2)) {
    scale_ = span > 0 && std::isfinite(span) ? static_cast<double>(bands_) / span : 0;
    if (bands_ == 1 || entries() <= 4 * n + bands_) break;
  }
  // Counting sort of the edges into every band their latitudes span. band()
  // is monotone in the latitude, so a point between an edge's two
  // latitudes falls into one of the edge's bands.
  std::vector<uint32_t> count(bands_ + 1, 0);
  for (const Edge& e : edges_) {
    for (size_t b = band(std::min(e.lat0, e.lat1)), last = band(std::max(e.lat0, e.lat1)); b <= last; ++b)
      ++count[b + 1];
  }
  for (size_t b = 0; b < bands_; ++b) count[b + 1] += count[b];
  start_ = count;
  order_.resize(count[bands_]);
  for (uint32_t i = 0; i < edges_.size(); ++i) {
    const Edge& e = edges_[i];
    for (size_t b = band(std::min(e.lat0, e.lat1)), last = band(std::max(e.lat0, e.lat1)); b <= last; ++b)
      order_[count[b]++] = i;
  }
  for (size_t b = 0; b < bands_; ++b) {
    std::sort(order_.begin() + start_[b], order_.begin() + start_[b + 1],
              [&](uint32_t x, uint32_t y) { return edges_[x].east > edges_[y].east; });
  }
}

size_t PolygonIndex::band(double lat) const {
  const double x = (lat - minLat_) * scale_;
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(bands_)) return bands_ - 1;
  return static_cast<size_t>(x);
}

bool PolygonIndex::contains(double lat, double lon) const {
  // The edge test is pointInPolygon's, term for term, so that both agree
  // on every point, also on the boundary.
  if (edges_.empty() || !(lat >= minLat_ && lat <= maxLat_)) return false;
  const size_t b = band(lat);
  bool inside = false;
  for (uint32_t k = start_[b]; k < start_[b + 1]; ++k) {
    const Edge& e = edges_[order_[k]];
    if (e.east < lon) break;
    if ((e.lat0 > lat) != (e.lat1 > lat)) {
      double edgeLon = e.lon0 + (e.lon1 - e.lon0) * (lat - e.lat0) / (e.lat1 - e.lat0);
      if (lon < edgeLon) inside = !inside;
    }
  }
  return inside;
}

}  // namespace kelb::server
