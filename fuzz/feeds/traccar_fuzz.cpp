// Any bytes as the two answers a Traccar poll reads: the first line is the
// device list (/api/devices), the rest the positions (/api/positions). The
// fixes of enabled devices become events on the globe, one at most per
// position.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "server/feeds/trackers.hpp"

using namespace kelb::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view first = in.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::vector<TraccarDevice> devices;
  std::vector<TraccarPosition> positions;
  if (!kelb::json::Decode(first, devices) || !kelb::json::Decode(rest, positions)) return 0;
  const auto fixes = traccarFixes(devices, positions);
  if (fixes.size() > positions.size()) std::abort();
  const kelb::cot::Time now = kelb::cot::Time::FromUnix(1'700'000'000);
  for (const TrackerFix& f : fixes) {
    if (auto ev = trackerEvent(traccarStale(60), f, now)) {
      if (std::abs(ev->Point.Lat) > 90 || std::abs(ev->Point.Lon) > 180) std::abort();
    }
  }
  return 0;
}
