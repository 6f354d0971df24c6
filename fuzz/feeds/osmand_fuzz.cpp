// Any bytes as an OsmAnd report: the first line is the URL's query, the
// rest the body. A fix said to be valid has an id and finite coordinates,
// and its event, when there is one, is on the globe.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/feeds/trackers.hpp"

using namespace kelb::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view query = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto [fix, ok] = osmandFix(query, body);
  if (!ok) return 0;
  if (fix.id.empty() || !std::isfinite(fix.lat) || !std::isfinite(fix.lon)) std::abort();
  if (auto ev = trackerEvent(kTrackerStale, fix)) {
    if (std::abs(ev->Point.Lat) > 90 || std::abs(ev->Point.Lon) > 180) std::abort();
  }
  return 0;
}
