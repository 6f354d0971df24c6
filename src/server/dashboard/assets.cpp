#include "server/dashboard/assets.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace kelb::server {

namespace {

// The tile services of the dashboard's base map list (basemaps.js): the
// document's policy lets the browser load their images. Keep both lists
// together when one changes.
constexpr std::string_view kBaseMapOrigins[] = {
    "https://tile.openstreetmap.org",           // OpenStreetMap
    "https://*.tile.openstreetmap.fr",          // Humanitarian (HOT)
    "https://*.tile-cyclosm.openstreetmap.fr",  // CyclOSM
    "https://server.arcgisonline.com",          // ArcGIS Online services
    "https://*.tile.opentopomap.org",           // OpenTopoMap
    "https://basemap.nationalmap.gov",          // The National Map (USGS)
    "https://fly.maptiles.arcgis.com",          // Esri map-tiles (Firefly imagery)
    "https://tiles.maps.eox.at",                // Sentinel-2 cloudless (EOX)
    "https://tiles.emodnet-bathymetry.eu",      // EMODnet bathymetry
    "https://tiles.arcgis.com",                 // ArcGIS hosted tiles (FAA VFR sectionals)
};

bool hostLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A host name of DNS labels, lowered; "{s}" or "{$s}" as the first label
// becomes "*". Empty when it is anything else.
std::string originHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  bool first = true;
  while (true) {
    size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (first && (label == "{s}" || label == "{$s}")) {
      // A wildcard alone would allow every host.
      if (dot == std::string_view::npos) return {};
      out += '*';
    } else {
      if (label.empty() || label.size() > 63) return {};
      for (char c : label) {
        c = ascii::Lower(c);
        if (!hostLabelChar(c)) return {};
        out += c;
      }
    }
    first = false;
    if (dot == std::string_view::npos) break;
    out += '.';
    host.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

const Asset* findAsset(std::string_view path) {
  auto all = embeddedAssets();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::string tileOrigin(std::string_view tmpl) {
  for (char c : tmpl) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\'' || c == ';' || c == ',' || c == '\\') return {};
  }
  std::string_view scheme;
  if (tmpl.size() > 7 && ascii::IEquals(tmpl.substr(0, 7), "http://")) {
    scheme = "http";
  } else if (tmpl.size() > 8 && ascii::IEquals(tmpl.substr(0, 8), "https://")) {
    scheme = "https";
  } else {
    return {};
  }
  std::string_view rest = tmpl.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string host;
  std::string_view port;
  bool hasPort = false;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 3) return {};
    for (char c : authority.substr(1, close - 1)) {
      if (ascii::HexValue(c) < 0 && c != ':' && c != '.') return {};
    }
    host = ascii::Lower(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = authority.rfind(':');
    std::string_view name = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    host = originHost(name);
    if (host.empty()) return {};
  }
  unsigned value = 0;
  if (hasPort) {
    if (port.empty() || port.size() > 5) return {};
    for (char c : port) {
      if (c < '0' || c > '9') return {};
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return {};
    // The scheme's own port is the one a source without a port means.
    if ((scheme == "http" && value == 80) || (scheme == "https" && value == 443)) value = 0;
  }
  std::string out(scheme);
  out += "://";
  out += host;
  if (value != 0) {
    out += ':';
    out += std::to_string(value);
  }
  return out;
}

std::span<const std::string_view> baseMapOrigins() {
  return kBaseMapOrigins;
}

std::string dashboardImageSources(std::string_view tileUrl, const std::vector<std::string>& layerURLs,
                                  std::string_view selfOrigin) {
  const std::string self = tileOrigin(selfOrigin);
  std::vector<std::string> seen;
  std::string out;
  auto add = [&](std::string origin) {
    if (origin.empty() || origin == self || seen.size() >= kMaxImageSources) return;
    if (std::find(seen.begin(), seen.end(), origin) != seen.end()) return;
    if (!out.empty()) out += ' ';
    out += origin;
    seen.push_back(std::move(origin));
  };
  add(tileOrigin(tileUrl));
  for (std::string_view o : kBaseMapOrigins) add(std::string(o));
  for (const auto& u : layerURLs) add(tileOrigin(u));
  return out;
}

}  // namespace kelb::server
