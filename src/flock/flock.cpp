/*
 * Guards a path against a second holder with a kernel lock on an open file, and reads back the
 * number stored in that file. Taking the lock creates the folders, opens the file, locks it and
 * then rewrites its content, so a refused attempt leaves the holder's number intact. The resulting
 * object owns the descriptor, and moving it hands that ownership on.
 */
#include "flock/flock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelb::flock {
namespace {

std::string errnoText(int e) {
  return std::strerror(e);
}

// mkdir -p with owner-only folders; folders that exist keep their mode.
Status makeParents(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return Ok();
  std::string dir = path.substr(0, slash);
  // Makes the prefixes in turn: for /a/b/lock these are /a and /a/b. Starting at 1 skips the
  // leading slash.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", part, errnoText(errno));
    }
  }
  // mkdir gives EEXIST for a plain file as well, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Failf("stat {}: {}", dir, errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", dir);
  return Ok();
}

// Open-file-description locks belong to the open file, not the process, so
// a second Acquire inside the same process is refused as well, and closing
// an unrelated descriptor of the same file does not drop the lock.
int setLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Lock::Release() {
  if (fd_ < 0) return;
  // An explicit unlock frees the lock even while a forked child still has a copy of the
  // descriptor; close alone would not.
  setLock(fd_, F_UNLCK);
  ::close(fd_);
  fd_ = -1;
}

Result<Lock> Acquire(const std::string& path) {
  if (auto st = makeParents(path); !st) return Fail(st.error());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path, errnoText(errno));
  if (setLock(fd, F_WRLCK) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return Fail(ErrLocked);
    return Failf("lock {}: {}", path, errnoText(e));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Failing to write the number does not cost the lock. Emptying the file first keeps digits of a
  // longer old number from staying behind.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return Lock(fd);
}

int64_t Owner(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  if (b == e) return 0;
  int64_t v = 0;
  const char* first = s.data() + b;
  if (*first == '+') ++first;
  auto [p, ec] = std::from_chars(first, s.data() + e, v);
  if (ec != std::errc() || p != s.data() + e) return 0;
  return v;
}

}  // namespace kelb::flock
