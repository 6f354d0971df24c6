// Aircraft from ADS-B receivers and services: the common aircraft record, the
// CoT event built from it, the merging of BaseStation (SBS) text lines into
// aircraft, and the aircraft list of a dump1090 or readsb receiver.
//
// Every source of one aircraft gives the uid "ICAO-" + its hex address, so
// an aircraft seen by several feeds stays one track on the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "json/codec.hpp"

namespace kelb::server {

// One aircraft, with the keys of readsb's aircraft records. Optional numbers
// are absent when not reported.
struct AdsbAircraft {
  std::string hex;  // ICAO address; a leading "~" marks a non-ICAO one
  std::string flight;
  std::string r;  // registration
  std::string t;  // type designator
  // Feet as a number, or a text such as "ground"; kept as it came.
  json::Raw alt_baro;
  std::optional<double> alt_geom, gs, track, lat, lon;
  std::string squawk, category, emergency;
  int64_t dbFlags = 0;  // bit 0: military
  std::optional<double> seen_pos;

  static constexpr auto fields() {
    return std::tuple{json::field("hex", &AdsbAircraft::hex),
                      json::field("flight", &AdsbAircraft::flight),
                      json::field("r", &AdsbAircraft::r),
                      json::field("t", &AdsbAircraft::t),
                      json::field("alt_baro", &AdsbAircraft::alt_baro),
                      json::field("alt_geom", &AdsbAircraft::alt_geom),
                      json::field("gs", &AdsbAircraft::gs),
                      json::field("track", &AdsbAircraft::track),
                      json::field("lat", &AdsbAircraft::lat),
                      json::field("lon", &AdsbAircraft::lon),
                      json::field("squawk", &AdsbAircraft::squawk),
                      json::field("category", &AdsbAircraft::category),
                      json::field("emergency", &AdsbAircraft::emergency),
                      json::field("dbFlags", &AdsbAircraft::dbFlags),
                      json::field("seen_pos", &AdsbAircraft::seen_pos)};
  }
};

// A position older than this gives no event.
inline constexpr double kMaxPositionAge = 60;
// The stale span of the receiver feeds' aircraft.
inline constexpr std::chrono::seconds kAircraftStale{60};

// The CoT event of an aircraft, none without a hex address or a position, or
// with a position older than kMaxPositionAge.
std::optional<cot::Event> adsbEvent(std::chrono::nanoseconds stale, const AdsbAircraft& a);

// A trimmed decimal number that is finite, else none.
std::optional<double> sbsFloat(std::string_view text);

// The aircraft of one BaseStation connection. Each MSG line carries only some
// of an aircraft's values; the track keeps the latest of each.
class SbsState {
 public:
  using Clock = std::chrono::steady_clock;
  // Above this many tracks, a new ident first sweeps the untouched ones.
  static constexpr std::size_t kSweepAbove = 5000;
  static constexpr std::chrono::seconds kUntouched{300};
  // A receiver, or anything on its plain link, that sends ever new idents
  // must not grow memory without end: when the sweep leaves this many, lines
  // of new idents are ignored.
  static constexpr std::size_t kMaxTracks = 20000;
  static constexpr std::size_t kMaxIdent = 16;
  static constexpr std::chrono::seconds kEvery{2};

  // The aircraft to publish for one line, with seen_pos set; none when the
  // line is not a usable MSG line, the aircraft has no position yet, or it
  // was handed out less than kEvery ago.
  std::optional<AdsbAircraft> line(std::string_view text, Clock::time_point now);
  std::size_t size() const;

 private:
  struct Track {
    AdsbAircraft a;
    Clock::time_point posAt{}, sentAt{}, touched{};
    bool hasPos = false, sent = false;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Track> tracks_;
};

// The aircraft list a dump1090 or readsb receiver publishes; older receivers
// write "altitude" and "speed" where newer ones write "alt_baro" and "gs".
struct Dump1090Aircraft : AdsbAircraft {
  json::Raw altitude;
  std::optional<double> speed;
  static constexpr auto fields() {
    return std::tuple_cat(AdsbAircraft::fields(),
                          std::tuple{json::field("altitude", &Dump1090Aircraft::altitude),
                                     json::field("speed", &Dump1090Aircraft::speed)});
  }
};
struct Dump1090File {
  std::vector<Dump1090Aircraft> aircraft;
  static constexpr auto fields() { return std::tuple{json::field("aircraft", &Dump1090File::aircraft)}; }
};

// The file to fetch for a configured URL: a URL naming a .json file as it
// is, else "/data/aircraft.json" appended to its path (the query kept).
std::string dump1090URL(std::string_view url);
// The events of one aircraft list, in list order.
std::vector<cot::Event> dump1090Events(Dump1090File& file);

}  // namespace kelb::server
