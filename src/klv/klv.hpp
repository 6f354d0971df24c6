// Drone telemetry carried beside the video as KLV (SMPTE 336): finding the
// UAS Datalink Local Sets in a unit of metadata, checking their checksum and
// decoding the items the server shows on the map into one UAS record.
// Nothing here keeps state; every function may run in any number of threads.
//
//   for (std::string_view set : klv::FindAll(unit)) {
//     auto u = klv::Parse(set);
//     if (u && u->HasSensor) ... u->SensorLat, u->SensorLon, u->Name() ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::klv {

inline constexpr ErrorId ErrNotLocalSet{"klv: not a UAS datalink local set"};
inline constexpr ErrorId ErrShortLength{"klv: short length"};
inline constexpr ErrorId ErrBadLength{"klv: bad length"};
inline constexpr ErrorId ErrTruncated{"klv: truncated packet"};
inline constexpr ErrorId ErrBadTag{"klv: bad tag"};
inline constexpr ErrorId ErrPastEnd{"klv: value past end"};
inline constexpr ErrorId ErrChecksum{"klv: checksum mismatch"};

// The universal key of the UAS Datalink Local Set.
inline constexpr std::string_view kUASKey{"\x06\x0e\x2b\x34\x02\x0b\x01\x01\x0e\x01\x03\x01\x01\x00\x00\x00",
                                          16};

// Microseconds since 1970-01-01 UTC; the zero time when the set had none.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

struct Corner {
  double Lat = 0;
  double Lon = 0;
  bool operator==(const Corner&) const = default;
};

// One decoded Local Set. Fields whose item was absent (or not taken) keep
// their zero value; the Has flags tell which of them are valid. Texts are
// the item bytes as sent: any length, any bytes.
struct UAS {
  klv::Time Time{};
  std::string Mission;
  std::string TailNumber;
  std::string Designation;
  std::string SensorName;
  double Heading = 0;
  double Pitch = 0;
  double Roll = 0;
  double SensorLat = 0;
  double SensorLon = 0;
  double SensorAlt = 0;  // above mean sea level
  double SensorHAE = 0;  // above the ellipsoid
  double HFOV = 0;
  double VFOV = 0;
  double SensorRelAzimuth = 0;
  double SensorRelElev = 0;
  double SensorRelRoll = 0;
  double SlantRange = 0;
  double FrameLat = 0;
  double FrameLon = 0;
  double FrameElev = 0;
  double GroundSpeed = 0;  // metres per second
  // Points 1 to 4 of the image footprint, or empty.
  std::vector<Corner> Corners;
  bool HasSensor = false;
  bool HasAlt = false;
  bool HasHAE = false;
  bool HasFrame = false;
  bool HasHeading = false;
  bool HasFOV = false;
  bool HasRelAz = false;
  bool HasRelElev = false;
  bool HasSlant = false;
  bool HasGroundSpeed = false;
  bool HasFrameElevation = false;

  // The first of designation, tail number and mission that is not blank,
  // trimmed of white space; empty when all three are blank.
  std::string Name() const;
};

// Every complete Local Set in the bytes, key to end of value, in order.
// Bytes between and after sets are skipped; the search ends at the first
// set whose length is broken or runs past the end. The views point into b.
std::vector<std::string_view> FindAll(std::string_view b);

// One Local Set (from its key); any failure rejects the whole set.
Result<UAS> Parse(std::string_view set);

// The pieces of Parse, for tests.
struct BER {
  std::uint64_t value = 0;
  std::size_t used = 0;
};
// A BER length: short form, or 0x80 + n and n big-endian bytes (n 1 to 4).
Result<BER> ber(std::string_view b);
// The unsigned mapping: v * (max - min) / (2^(8n) - 1) + min.
double scaleU(std::string_view b, double min, double max);
// The signed mapping: v * range / (2^(8n) - 2); not valid (false, 0) when
// empty, longer than 8 bytes, or the error indicator -2^(8n-1).
std::pair<bool, double> scaleS(std::string_view b, double range);

}  // namespace kelb::klv
