// The free space the data folder's file system keeps in reserve
// (limits.diskReserveMB): uploads are refused and the history writer pauses
// below it, so that the small records sign-in and missions need still find
// room until the disk is really full.
//
//   auto room = diskRoom(dataDir, cfg->limits.diskReserveMB);
//   if (room && room->below()) refuse();
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace kelb::server {

// The default reserve: the smaller of kDefaultReserveCap and
// kDefaultReservePercent of the file system, so that a small card or disk
// is not reserved whole.
inline constexpr std::uint64_t kDefaultReserveCap = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kDefaultReservePercent = 5;

struct DiskRoom {
  std::uint64_t total = 0;    // size of the file system
  std::uint64_t free = 0;     // what the server may still write
  std::uint64_t reserve = 0;  // what it keeps
  bool below() const { return free < reserve; }
};

// The reserve in bytes for limits.diskReserveMB on a file system of total
// bytes: a positive value is MiB, 0 keeps none, a negative value (the
// default, -1) is the smaller of 1 GiB and 5 % of total.
std::uint64_t diskReserveBytes(std::int64_t reserveMB, std::uint64_t total);

// The figures of the file system that holds path.
Result<DiskRoom> diskRoom(const std::string& path, std::int64_t reserveMB);

// A size as the limits count it, in whole MB (MiB), rounded down.
inline std::uint64_t wholeMB(std::uint64_t bytes) {
  return bytes >> 20;
}

}  // namespace kelb::server
