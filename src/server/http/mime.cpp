/*
 * Looks up the Content-Type for a file name extension in one fixed table, built on the first call
 * and only read after that, so calls share it without a lock.
 */
#include "server/http/mime.hpp"

#include <map>

namespace kelb::server {

std::string typeByExtension(std::string_view ext) {
  // The transparent comparison of std::less<> lets find take the string_view as it is; with the
  // default comparison each lookup would first need a std::string.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".apk", "application/vnd.android.package-archive"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".geojson", "application/geo+json"},
      {".gif", "image/gif"},
      {".gpx", "application/gpx+xml"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".kml", "application/vnd.google-earth.kml+xml"},
      {".kmz", "application/vnd.google-earth.kmz"},
      {".m4a", "audio/mp4"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ts", "video/mp2t"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/x-wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // The match is exact: ".png" is found, while ".PNG" and "png" are not, so the caller lower-cases
  // the extension and keeps its dot.
  auto it = kTypes.find(ext);
  // An unknown extension is no error; the empty string leaves the choice of a fallback type to the
  // caller.
  return it == kTypes.end() ? std::string() : it->second;
}

}  // namespace kelb::server
