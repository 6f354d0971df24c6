// GPS trackers and phones: the position reports of the OsmAnd protocol
// (which Traccar Client phones speak) and the devices and positions of a
// Traccar server, both reduced to one TrackerFix and one CoT event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cot/event.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"

namespace kelb::server {

struct TrackerFix {
  std::string id, name, category, status;
  cot::Time fixTime;  // zero when not given or not readable
  double lat = 0, lon = 0;
  std::optional<double> altitude, speed /* knots */, course, accuracy, battery /* percent */;
};

// The stale span of an OsmAnd report, and the least one of a Traccar poll.
inline constexpr std::chrono::seconds kTrackerStale{900};

// The CoT event of a fix, none without an id, at 0, 0, off the globe, or
// with less than 30 seconds left before fix time + stale.
std::optional<cot::Event> trackerEvent(std::chrono::nanoseconds stale, const TrackerFix& f,
                                       cot::Time now = cot::Time::Now());
std::string_view trackerType(std::string_view category);
// Seconds or milliseconds since 1970, or a date and time; the zero time when
// the text reads as neither.
cot::Time parseFixTime(std::string_view text);

// The fix of one OsmAnd report: query is the URL's query (without "?"),
// body the request body. The flag tells whether it holds an id and a
// position.
std::pair<TrackerFix, bool> osmandFix(std::string_view query, std::string_view body);

// A device id becomes the CoT uid and callsign: a long or unprintable one
// is refused.
inline constexpr std::size_t kMaxDeviceId = 128;
bool deviceIdUsable(std::string_view id);

// What an OsmAnd feed's port reads of a request: a header of up to 16 KiB
// and the first 64 KiB of the body (a longer body is cut, and the
// connection ends after the answer).
inline constexpr std::size_t kOsmandHeaderLimit = 16384;
inline constexpr std::size_t kMaxOsmandBody = 65536;

// The answer to one request to an OsmAnd feed, apart from any I/O: method
// and target of the request line and the body read; key is the feed's
// password (empty when it asks for none), given as "key" in the URL's
// query. A report that holds a usable fix is answered 200, with the event
// to publish when the fix makes one.
struct OsmandAnswer {
  int status = 200;
  std::string text;
  std::optional<cot::Event> event;
};
OsmandAnswer osmandAnswer(std::string_view method, std::string_view target, std::string_view body,
                          std::string_view key, cot::Time now = cot::Time::Now());

// The records of Traccar's REST API that the poller reads.
struct TraccarDevice {
  int64_t id = 0;
  std::string name, uniqueId, status, category;
  bool disabled = false;
  static constexpr auto fields() {
    return std::tuple{json::field("id", &TraccarDevice::id),
                      json::field("name", &TraccarDevice::name),
                      json::field("uniqueId", &TraccarDevice::uniqueId),
                      json::field("status", &TraccarDevice::status),
                      json::field("category", &TraccarDevice::category),
                      json::field("disabled", &TraccarDevice::disabled)};
  }
};
struct TraccarPosition {
  int64_t deviceId = 0;
  std::string fixTime;
  double latitude = 0, longitude = 0;
  std::optional<double> altitude, speed, course, accuracy;
  json::Raw attributes;
  static constexpr auto fields() {
    return std::tuple{json::field("deviceId", &TraccarPosition::deviceId),
                      json::field("fixTime", &TraccarPosition::fixTime),
                      json::field("latitude", &TraccarPosition::latitude),
                      json::field("longitude", &TraccarPosition::longitude),
                      json::field("altitude", &TraccarPosition::altitude),
                      json::field("speed", &TraccarPosition::speed),
                      json::field("course", &TraccarPosition::course),
                      json::field("accuracy", &TraccarPosition::accuracy),
                      json::field("attributes", &TraccarPosition::attributes)};
  }
};

// The fixes of one poll, in the order of the positions; positions of
// unknown or disabled devices are left out.
std::vector<TrackerFix> traccarFixes(const std::vector<TraccarDevice>& devices,
                                     const std::vector<TraccarPosition>& positions);
// The stale span of a Traccar feed polled every intervalSec seconds.
std::chrono::seconds traccarStale(int64_t intervalSec);

}  // namespace kelb::server
