/*
 * Tidies and checks a map layer in the caller's own record before it is stored; the edits are made
 * as the checks go, so even a refused layer may come back changed.
 */
#include "server/missions/maplayer.hpp"

#include "base/utf8.hpp"

namespace kelb::server {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tile addresses carry placeholders such as {z}/{x}/{y} that a strict URL
// parser refuses, so only the parts that matter are read: the scheme and
// a host.
bool webURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = asciiLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // From me@host:8080/{z} the cut above leaves me@host:8080, this line host:8080, and the port cut
  // below host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host is full of colons, so it is judged before the port cut; [] fails because its
  // bracket closes at index 1.
  if (authority.starts_with('['))
    return authority.find(']') > 1 && authority.find(']') != std::string_view::npos;
  authority = authority.substr(0, authority.find(':'));
  if (authority.empty()) return false;
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return true;
}

}  // namespace

std::string validMapLayer(MapLayer& layer) {
  layer.Name = std::string(utf8::TrimSpace(layer.Name));
  layer.URL = std::string(utf8::TrimSpace(layer.URL));
  // The limit counts bytes after trimming, not characters.
  if (layer.Name.empty() || layer.Name.size() > 255) return "a map layer needs a name";
  if (!webURL(layer.URL)) return "a map layer needs an http or https url";
  if (layer.Type.empty()) layer.Type = "MapTile";
  if (layer.Type != "MapTile" && layer.Type != "WMS" && layer.Type != "WMTS" && layer.Type != "XYZ")
    return "type must be MapTile, WMS, WMTS or XYZ";
  return {};
}

}  // namespace kelb::server
