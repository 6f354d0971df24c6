/*
 * Decides whether events match type patterns, report a sender's own position or are strictly well
 * formed, and turns area text into a filter box. The tests on events and types keep no state and
 * change nothing. parseArea splits, converts and range-checks its text in that order, so the error
 * names the first stage that failed; applyLinkArea puts its result on a client.
 */
#include "server/filter/checks.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace kelb::server {

namespace {

// A decimal number that is finite; "nan" and "inf" texts do not count.
bool readFinite(std::string_view text, double& out) {
  text = utf8::TrimSpace(text);
  if (text.empty()) return false;
  // std::from_chars takes a minus sign but refuses a leading plus.
  if (text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  // p == end refuses trailing text, as in "12abc".
  return ec == std::errc() && p == end && std::isfinite(out);
}

bool typeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ';' || c == ':' || c == '/' || c == ' ';
}

}  // namespace

bool typeMatches(std::string_view type, std::string_view pattern) {
  pattern = utf8::TrimSpace(pattern);
  if (pattern.empty()) return false;
  // Only a final star is a wildcard: "a-f-*" matches "a-f-G", while a star elsewhere is compared
  // literally.
  if (pattern.back() == '*') return type.starts_with(pattern.substr(0, pattern.size() - 1));
  return type == pattern;
}

bool typeMatches(std::string_view type, std::span<const std::string> patterns) {
  for (const std::string& p : patterns) {
    if (typeMatches(type, std::string_view(p))) return true;
  }
  return false;
}

Result<std::shared_ptr<const GeoFilter>> parseArea(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.empty()) return std::shared_ptr<const GeoFilter>{};
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "1,2,,4" has four parts and fails as a number, not by its shape.
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return Fail(std::string(kAreaShape));
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!readFinite(parts[i], v[i])) return Fail(std::string(kAreaNumbers));
  }
  const double south = v[0], west = v[1], north = v[2], east = v[3];
  // The strict order refuses boxes without area, and also those across the 180° meridian, such as
  // west 170 and east -170.
  if (south < -90 || north > 90 || south >= north || west < -180 || east > 180 || west >= east) {
    return Fail(std::string(kAreaRange));
  }
  auto g = std::make_shared<GeoFilter>();
  g->boxes.push_back({south, west, north, east});
  return std::shared_ptr<const GeoFilter>(std::move(g));
}

Status applyLinkArea(Client& c, std::string_view text, const Logger& log) {
  auto g = parseArea(text);
  if (!g) {
    log.Warn("server link area is invalid; the link does not start", {{"link", c.Name}, {"err", g.error()}});
    return std::unexpected(g.error());
  }
  // No area given: the client stays unrestricted.
  if (!*g) return Ok();
  c.SetGeo(*g);
  c.inArea = *g;
  return Ok();
}

bool isOwnSA(const cot::Event& ev) {
  if (!ev.Is("a-")) return false;
  if (ev.HasDetail("takv")) return true;
  return !ev.DetailAttr("contact", "endpoint").empty() && ev.HasDetail("__group");
}

bool validCoT(const cot::Event& ev) {
  if (ev.Version.empty() || ev.UID.empty() || ev.Type.empty() || ev.How.empty()) return false;
  if (ev.Time.IsZero() || ev.Start.IsZero() || ev.Stale.IsZero()) return false;
  // One character outside the set, a tab or "<" for instance, makes the event invalid.
  for (char c : ev.Type) {
    if (!typeChar(c)) return false;
  }
  const cot::Point& p = ev.Point;
  // Finite, not only "not NaN": an infinite height or error is no position.
  for (double x : {p.Lat, p.Lon, p.Hae, p.Ce, p.Le}) {
    if (!std::isfinite(x)) return false;
  }
  return p.Lat >= -90 && p.Lat <= 90 && p.Lon >= -180 && p.Lon <= 180 && p.Ce >= 0 && p.Le >= 0;
}

}  // namespace kelb::server
