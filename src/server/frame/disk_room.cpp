/*
 * Reads a file system's size and free space and derives the reserve from the size.
 */
#include "server/frame/disk_room.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelb::server {

std::uint64_t diskReserveBytes(std::int64_t reserveMB, std::uint64_t total) {
  if (reserveMB == 0) return 0;
  if (reserveMB > 0) {
    const auto mb = static_cast<std::uint64_t>(reserveMB);
    // From 2^44 MiB on, the shift would lose bits, so the result saturates.
    return mb > (UINT64_MAX >> 20) ? UINT64_MAX : mb << 20;
  }
  // Dividing first avoids overflow; 250 bytes give 10 + 2 = 12.
  const std::uint64_t share =
      total / 100 * kDefaultReservePercent + total % 100 * kDefaultReservePercent / 100;
  return std::min(kDefaultReserveCap, share);
}

Result<DiskRoom> diskRoom(const std::string& path, std::int64_t reserveMB) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0)
    return Failf("cannot read the free space of {}: {}", path, std::strerror(errno));
  DiskRoom r;
  r.total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  // f_bavail leaves out blocks kept for the superuser.
  r.free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  r.reserve = diskReserveBytes(reserveMB, r.total);
  return r;
}

}  // namespace kelb::server
