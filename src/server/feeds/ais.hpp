// AIS (ITU-R M.1371) from NMEA 0183 VDM and VDO sentences: the checksum, the
// six-bit armouring, multipart assembly, the position and static messages,
// the table of known vessels, and the CoT event of a vessel.
//
// A vessel record holds the keys of AIS web services ("MMSI", "LATITUDE",
// "LONGITUDE", "SOG", "COG", "HEADING", "NAME", "CALLSIGN", "TYPE", "IMO",
// "DEST"), numbers as numbers and texts as texts, so that every source of one
// vessel ("MMSI-" + number) goes through aisEvent alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "cot/event.hpp"

namespace kelb::server {

using VesselRecord = boost::json::object;

// The stale span of the receiver feed's vessels.
inline constexpr std::chrono::seconds kVesselStale{600};

// The CoT event of a vessel, none without an MMSI or a usable position.
std::optional<cot::Event> aisEvent(const VesselRecord& v, std::chrono::nanoseconds stale);

// A finite number, or a text that reads as one; none for anything else.
std::optional<double> anyNum(const boost::json::value* v);
// A number in its shortest form, a text without "@" padding and white space
// around it; empty for anything else.
std::string anyStr(const boost::json::value* v);

// The NMEA checksum after the last "*" matches the sentence.
bool nmeaChecksumOK(std::string_view sentence);

// An unpacked AIS message, one byte (0 or 1) per bit.
struct AisBits {
  std::vector<uint8_t> bits;
  std::size_t size() const { return bits.size(); }
  uint32_t u(std::size_t start, std::size_t n) const;
  int32_t s(std::size_t start, std::size_t n) const;
  // Six-bit characters from start, "@" padding and blanks removed.
  std::string text(std::size_t start, std::size_t n) const;
};

// The payload unarmoured, fill bits dropped; none for a character outside
// the armouring.
std::optional<AisBits> aisArmor(std::string_view payload, int fill);

// The state of one AIS feed: fragments being assembled and the vessels known.
class AisDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFragmentWindow{10};
  // Assemblies kept at once: every fragment 1 of a new id and channel adds
  // one, and a UDP port may hear anyone.
  static constexpr std::size_t kMaxPending = 1000;
  static constexpr std::size_t kMaxVessels = 20000;
  static constexpr std::chrono::hours kSilent{1};
  static constexpr std::chrono::minutes kExpireEvery{1};

  // The vessel record (a copy) of a position report; none for anything else.
  std::optional<VesselRecord> Line(std::string_view line, Clock::time_point now = Clock::now());
  // Forgets the vessels silent for longer than age (every vessel for 0).
  void expire(std::chrono::nanoseconds age, Clock::time_point now = Clock::now());

  std::size_t vessels() const;
  std::size_t pending() const;

 private:
  struct Part {
    std::vector<std::string> parts;
    Clock::time_point at;
  };
  struct Vessel {
    VesselRecord rec;
    Clock::time_point last;  // the last message of any decoded kind
  };
  std::optional<VesselRecord> decode(const AisBits& b, Clock::time_point now);
  Vessel& vessel(uint32_t mmsi, Clock::time_point now);
  std::optional<VesselRecord> position(Vessel& v, int32_t lon, int32_t lat, uint32_t sog, uint32_t cog,
                                       uint32_t heading);
  void expireLocked(std::chrono::nanoseconds age, Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Part> pending_;
  std::unordered_map<uint32_t, Vessel> vessels_;
  Clock::time_point lastExpiry_{};
  bool expiryStarted_ = false;
};

}  // namespace kelb::server
