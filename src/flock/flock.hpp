// The single-instance lock of a data directory: an exclusive, non-waiting
// lock on the first byte of a lock file that names its holder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace kelb::flock {

// Returned by Acquire while another holder (another process, or another
// Lock of this process) has the file.
inline constexpr ErrorId ErrLocked{"already locked by another process"};

// Holds the open, locked file; move-only. The destructor releases.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Unlocks and closes; nothing on an empty or released lock.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  friend Result<Lock> Acquire(const std::string& path);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folders of path (0700) and the file (0600), takes the lock
// without waiting and writes the process id and a line feed into the file.
// The file is never deleted: only the lock says whether it is held.
Result<Lock> Acquire(const std::string& path);

// The process id written in the lock file; 0 when the file cannot be read or
// its trimmed content is not a whole number. Does not test the lock.
int64_t Owner(const std::string& path);

}  // namespace kelb::flock
