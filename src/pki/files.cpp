#include "pki/files.hpp"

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

Status makeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return sysFail("create folder", dir, ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeFolders(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysFail("create folder", dir, errno);
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned perm) {
  std::filesystem::path dir = path.parent_path();
  if (auto s = makeFolders(dir); !s) return s;
  std::string tmpl = ((dir.empty() ? std::filesystem::path(".") : dir) / ".tmp-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysFail("create temporary file in", dir, errno);
  std::filesystem::path tmp(tmpl);
  auto fail = [&](std::string_view what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return sysFail(what, what == "rename" ? path : tmp, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  if (::chmod(tmp.c_str(), static_cast<mode_t>(perm)) != 0) return fail("set permission of", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int first = errno;
    ::unlink(path.c_str());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", first);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open((dir.empty() ? std::filesystem::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("read", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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
