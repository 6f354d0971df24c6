#include "server/marti/datafeeds.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/value.hpp>

#include "base/fold.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/hub/text.hpp"
#include "server/reply.hpp"

namespace kelb::server {

namespace {

void joinLists(Strings& out, const std::optional<std::vector<std::string>>& a,
               const std::optional<std::vector<std::string>>& b) {
  if (!a && !b) return;
  std::vector<std::string> joined;
  if (a) joined.insert(joined.end(), a->begin(), a->end());
  if (b) joined.insert(joined.end(), b->begin(), b->end());
  out = std::move(joined);
}

// The value under the first of keys that the object has; null when none.
const boost::json::value* firstAny(const boost::json::object& o,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const boost::json::value* v = o.if_contains(k)) return v;
  }
  return nullptr;
}

std::optional<double> number(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double() && std::isfinite(v->get_double())) return v->get_double();
  return std::nullopt;
}

}  // namespace

void applyDataFeedBody(DataFeedConfig& f, const TAKDataFeedBody& b) {
  if (std::string n = firstNonEmpty(b.name, b._name); !n.empty()) f.name = std::move(n);
  if (!b.protocol.empty()) f.protocol = LowerASCII(b.protocol);
  if (b.port != 0) f.port = b.port;
  if (!b.group.empty()) f.address = b.group;
  if (!b.iface.empty()) f.iface = b.iface;
  if (!b.url.empty()) f.url = b.url;
  if (b.archive) f.archive = *b.archive;
  if (b.sync) f.sync = *b.sync;
  if (b.enabled) f.enabled = *b.enabled;
  joinLists(f.tags, b.tag, b.tags);
  joinLists(f.groups, b.filtergroup, b.filterGroups);
  if (EqualFoldASCII(b.auth, "x509") && f.protocol != "tls" && f.protocol != "ssl") f.protocol = "tls";
}

DataFeedConfig newDataFeed(const TAKDataFeedBody& b) {
  DataFeedConfig f;
  f.uuid = b.uuid.empty() ? cot::NewUID() : b.uuid;
  f.protocol = "tcp";
  f.sync = true;
  f.enabled = true;
  f.groups = std::vector<std::string>{};
  f.tags = std::vector<std::string>{};
  applyDataFeedBody(f, b);
  return f;
}

std::optional<size_t> findFeedIndex(const std::vector<DataFeedConfig>& feeds, std::string_view key,
                                    std::optional<size_t> skip) {
  if (key.empty()) return std::nullopt;
  const std::string folded = utf8::FoldSimple(key);
  for (size_t i = 0; i < feeds.size(); ++i) {
    if (skip && *skip == i) continue;
    if (feeds[i].uuid == key || utf8::FoldSimple(feeds[i].name) == folded) return i;
  }
  return std::nullopt;
}

Polygon parsePolygonBody(std::string_view text) {
  Polygon out;
  auto parsed = json::Parse(text);
  if (parsed && parsed->is_array()) {
    for (const boost::json::value& e : parsed->get_array()) {
      if (const boost::json::object* o = e.if_object()) {
        auto lat = number(firstAny(*o, {"lat", "latitude"}));
        auto lon = number(firstAny(*o, {"lon", "lng", "longitude"}));
        if (lat && lon) out.push_back({*lat, *lon});
      } else if (const boost::json::array* a = e.if_array(); a && a->size() >= 2) {
        auto lon = number(&(*a)[0]);
        auto lat = number(&(*a)[1]);
        if (lat && lon) out.push_back({*lat, *lon});
      }
    }
    return out;
  }
  if (auto p = parseFilterPolygon(text)) return std::move(*p);
  return out;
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
  bands_ = std::max<size_t>(1, n);
  const double span = maxLat_ - minLat_;
  scale_ = span > 0 && std::isfinite(span) ? static_cast<double>(bands_) / span : 0;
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
