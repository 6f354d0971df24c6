/*
 * Replaces a file by writing a temporary one in the same folder and renaming it into place.
 * WriteFileAtomic runs the steps in order, and a failure before the rename has succeeded goes
 * through abandon.
 */
#include "safe/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelb::safe {
namespace {

std::unexpected<Error> fail(std::string_view op, const std::string& path, int e) {
  return Failf("{} {}: {}", op, path, std::strerror(e));
}

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  // Creates the parents first: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the leading
  // slash, and folders that already exist are accepted.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir", part, errno);
  }
  return Ok();
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", name, errno);
    }
    // write may take only part of the data: after 4 of 10 bytes, the loop goes on with the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos && slash != 0) {
    if (auto st = makeDirs(dir); !st) return st;
  }

  // rename works only within one file system, hence the same folder.
  std::string tmp = (slash == std::string::npos ? std::string() : dir + "/") + ".tmp-" + base + "-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("create", tmp, errno);

  // The error argument is built before this runs, so close and unlink cannot disturb its errno.
  auto abandon = [&](std::unexpected<Error> err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Status(std::move(err));
  };

  if (auto st = writeAll(fd, data, tmp); !st) return abandon(std::unexpected(st.error()));
  if (::fsync(fd) != 0) return abandon(fail("sync", tmp, errno));
  if (::fchmod(fd, perm) != 0) return abandon(fail("chmod", tmp, errno));
  int rc = ::close(fd);
  // Cleared even if close failed, so that abandon does not close the number again after another
  // thread may have got it.
  fd = -1;
  if (rc != 0) return abandon(fail("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(fail("rename", path, errno));

  // The new name must reach the disk too, or a crash could bring back the
  // old file. The content is already in place, so a folder that cannot be
  // synced (some file systems refuse) is not reported as a failed write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace kelb::safe
