/*
 * Reads whole files into memory and passes whole-file writes on to the atomic writer in safe; a
 * failed read comes back as an error naming the path and the system's reason.
 */
#include "pki/files.hpp"

#include "safe/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelb::pki {

namespace {

std::unexpected<Error> sysFail(std::string_view what, const std::filesystem::path& p, int err) {
  return Failf("pki: {} {}: {}", what, p.string(), std::strerror(err));
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned perm) {
  return safe::WriteFileAtomic(path.string(), data, static_cast<mode_t>(perm));
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("read", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt read before it delivers a byte; the same read is then tried again.
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return sysFail("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kelb::pki
