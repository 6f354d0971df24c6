// Drone telemetry on the TAK map: the metadata hook of the stream registry.
// Every KLV unit of a live stream comes here; the last sound UAS Datalink
// Local Set with a sensor position becomes the aircraft, the point its
// sensor looks at and the image footprint, published through the hub to the
// stream's groups at most once a second per stream.
//
//   UASTelemetry uas(deps);
//   registry.OnMetadata = [&](const media::StreamPtr& s, std::string unit) {
//     uas.onStreamMetadata(s, unit);
//   };
//   ... uas.forget(path) when the stream is unpublished ...
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cot/event.hpp"

namespace kelb::klv {
struct UAS;
}
namespace kelb::media {
class Stream;
}

namespace kelb::server {

struct Config;

// Display texts taken from telemetry are cut to this many characters.
inline constexpr std::size_t kMaxUASText = 64;

struct UASDeps {
  std::function<std::shared_ptr<const Config>()> config;
  // Sends the event to the named groups, to everyone when the list is empty.
  std::function<void(cot::Event, const std::vector<std::string>& groups)> publish;
  // The RTSP address of a stream path.
  std::function<std::string(std::string_view path)> rtspURL;
};

class UASTelemetry {
 public:
  explicit UASTelemetry(UASDeps d) : d_(std::move(d)) {}

  // One KLV unit of a stream, from the task that writes the stream.
  void onStreamMetadata(const std::shared_ptr<media::Stream>& s, std::string_view unit);
  // The stream's "groups", else those of the configured source at its
  // path, else none (everyone).
  std::vector<std::string> metadataGroups(const media::Stream& s) const;
  // The aircraft, then the point of interest and the footprint when the
  // record has them.
  std::vector<cot::Event> uasEvents(std::string_view path, const klv::UAS& u) const;
  // Drops the rate limit's entry of an unpublished stream.
  void forget(std::string_view path);
  std::size_t tracked() const;

 private:
  std::vector<cot::Event> uasEvents(const Config& cfg, std::string_view path, const klv::UAS& u) const;

  UASDeps d_;
  mutable std::mutex mu_;
  // The time of the last update published per stream path.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> uasSeen_;
};

// "uas-" and the path with every "/" replaced by "-".
std::string uasUID(std::string_view path);

// Telemetry text fit for a callsign: invalid UTF-8 repaired, control and
// direction-override characters dropped, white space trimmed, at most
// kMaxUASText characters.
std::string uasText(std::string_view raw);

}  // namespace kelb::server
