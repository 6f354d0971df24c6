// Any bytes as BaseStation lines of one connection, each merged and every
// aircraft handed out turned into an event: nothing crashes, the track
// table stays bounded and every event is an aircraft of an "ICAO-" uid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/feeds/aircraft.hpp"

using namespace kelb::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SbsState s;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto now = SbsState::Clock::time_point{} + std::chrono::hours(1);
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? nl : nl - start);
    now += std::chrono::milliseconds(700);
    if (auto a = s.line(line, now)) {
      auto ev = adsbEvent(kAircraftStale, *a);
      if (ev && !ev->UID.starts_with("ICAO-")) std::abort();
    }
    if (s.size() > SbsState::kMaxTracks) std::abort();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
