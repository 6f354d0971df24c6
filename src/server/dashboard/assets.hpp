// The dashboard's files (static/ of the source tree), compiled into the
// program: every page, script, style sheet, image and translation is
// answered from memory, never read from disk, so no request path can reach
// a file outside that set. The table is generated at build time
// (cmake/embed_dir.cmake) and sorted by path.
//
//   if (const Asset* a = findAsset("i18n/de.json")) reply(a->bytes, a->type, a->etag);
//   std::string img = dashboardImageSources(cfg.tileUrl, layerURLs, "http://127.0.0.1:8080");
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelb::server {

struct Asset {
  std::string_view path;   // below static/, "/" between folders: "i18n/de.json"
  std::string_view bytes;  // the file as it was at build time
  std::string_view type;   // Content-Type, from the extension
  std::string_view etag;   // strong, quoted: a digest of the bytes
};

// The Content-Type of a dashboard file by its extension (letter case
// ignored). The frame answers with nosniff, so a browser refuses a script or
// style sheet of any other type: each one is exact, text in UTF-8.
constexpr std::string_view assetType(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  constexpr Entry kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
  };
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    std::string_view ext = name.substr(dot);
    for (const Entry& e : kTypes) {
      if (e.ext.size() != ext.size()) continue;
      bool same = true;
      for (size_t i = 0; i < ext.size() && same; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == e.ext[i];
      }
      if (same) return e.type;
    }
  }
  return "application/octet-stream";
}

// Every embedded file, in ascending byte order of the paths.
std::span<const Asset> embeddedAssets();

// The file of a path below static/; null when the program holds none.
// Allocates nothing.
const Asset* findAsset(std::string_view path);

// The origin a tile URL template loads from, as a source of a content
// security policy: "https://tile.openstreetmap.org", "https://*.tile.example.org"
// for a "{s}" (or "{$s}") first label, "http://127.0.0.1:8123" with its port.
// Empty for a template that is relative, not http(s), has user information
// or any character that could end a policy source (white space, quotes, ";",
// ",", "\"), or does not parse.
std::string tileOrigin(std::string_view tmpl);

// The origins of the built-in base maps that the dashboard offers.
std::span<const std::string_view> baseMapOrigins();

// The image sources of the dashboard document beyond 'self', data: and
// blob:: the origin of the configured tile template, the base maps, then
// the stored map layers, each once and never the page's own origin
// (selfOrigin, "http://host:port"), joined by spaces; at most
// kMaxImageSources of them.
inline constexpr size_t kMaxImageSources = 64;
std::string dashboardImageSources(std::string_view tileUrl, const std::vector<std::string>& layerURLs,
                                  std::string_view selfOrigin);

}  // namespace kelb::server
