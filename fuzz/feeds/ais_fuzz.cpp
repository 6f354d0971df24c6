// Any bytes as NMEA lines of one AIS feed: every line goes through the
// decoder and every position report through the event builder; nothing
// crashes and both tables stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/feeds/ais.hpp"

using namespace kelb::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AisDecoder d;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto now = AisDecoder::Clock::time_point{} + std::chrono::hours(1);
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? nl : nl - start);
    now += std::chrono::seconds(3);
    if (auto rec = d.Line(line, now)) {
      auto ev = aisEvent(*rec, kVesselStale);
      if (ev && !ev->UID.starts_with("MMSI-")) std::abort();
    }
    if (d.pending() > AisDecoder::kMaxPending || d.vessels() > AisDecoder::kMaxVessels) std::abort();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
