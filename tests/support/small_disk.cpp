/*
 * Makes a real file system of a chosen size on a new temporary folder, so that writes there run
 * out of room as they do on a full disk. Both factories create the folder, mount on it, and set
 * dir_ only after the mount has succeeded; the destructor takes a non-empty dir_ as the sign that
 * there is something to unmount and remove. FillTo uses up the room with numbered filler files and
 * Free removes them again, the two sharing the counter that names them. The factories and FillTo
 * hand system failures back as errors with the system's text.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kelb::testing {

namespace {

Result<std::string> newFolder(const char* prefix) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the final name into tmpl itself, which is why tmpl is what gets returned.
  if (!::mkdtemp(tmpl.data())) return Failf("small disk: mkdtemp: {}", std::strerror(errno));
  return tmpl;
}

// Runs a program with its arguments (no shell), its output discarded.
Status run(const std::vector<std::string>& argv) {
  // The pointers lead into the strings of argv, which outlive the spawn; the list must end with a
  // null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is redirected, so error messages of the program still show up beside the
  // test's own.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number, so the text comes from err and not from errno.
  if (err != 0) return Failf("small disk: cannot run {}: {}", argv[0], std::strerror(err));
  int status = 0;
  // A wait broken off by a signal is repeated; otherwise the initial status 0 would pass for a
  // successful exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Failf("small disk: {} failed", fmt::join(argv, " "));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<SmallDisk>> SmallDisk::Tmpfs(std::uint64_t bytes) {
  auto dir = newFolder("kelb-tmpfs");
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<SmallDisk> d(new SmallDisk);
  const std::string opts = fmt::format("size={},mode=0755", bytes);
  if (::mount("tmpfs", dir->c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    // Saved first, because rmdir may overwrite errno before the message is built.
    const int e = errno;
    ::rmdir(dir->c_str());
    return Failf("small disk: mount tmpfs on {}: {}", *dir, std::strerror(e));
  }
  // On the earlier returns dir_ is still empty, so destroying d there unmounts nothing.
  d->dir_ = std::move(*dir);
  return d;
}

Result<std::unique_ptr<SmallDisk>> SmallDisk::Loop(std::uint64_t bytes) {
  auto dir = newFolder("kelb-loop");
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<SmallDisk> d(new SmallDisk);
  // The image lies beside the folder and not in it, since the mount hides what the folder holds.
  d->image_ = *dir + ".img";
  {
    const int fd = ::open(d->image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // ftruncate sets the length without writing data, so the image takes up host space only as
    // blocks are used.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      ::unlink(d->image_.c_str());
      ::rmdir(dir->c_str());
      return Failf("small disk: image {}: {}", d->image_, std::strerror(e));
    }
    ::close(fd);
  }
  Status st = run({"mkfs.ext4", "-q", "-F", "-m", "0", d->image_});
  if (st) st = run({"mount", "-o", "loop", d->image_, *dir});
  if (!st) {
    ::unlink(d->image_.c_str());
    ::rmdir(dir->c_str());
    return std::unexpected(st.error());
  }
  d->dir_ = std::move(*dir);
  // A fresh file system holds lost+found, owned by root, and its root
  // folder is root's only: the tests write there as they would anywhere.
  ::chmod(d->dir_.c_str(), 0755);
  return d;
}

SmallDisk::~SmallDisk() {
  if (dir_.empty()) return;
  // Detached: a server that still holds a file open there lets go later.
  ::umount2(dir_.c_str(), MNT_DETACH);
  ::rmdir(dir_.c_str());
  if (!image_.empty()) ::unlink(image_.c_str());
}

std::uint64_t SmallDisk::FreeBytes() const {
  struct statvfs fs {};
  if (::statvfs(dir_.c_str(), &fs) != 0) return 0;
  // f_bavail counts the blocks open to unprivileged writers, in units of f_frsize: 256 blocks of
  // 4096 bytes are 1 MiB.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t SmallDisk::TotalBytes() const {
  struct statvfs fs {};
  if (::statvfs(dir_.c_str(), &fs) != 0) return 0;
  return static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
}

Result<std::uint64_t> SmallDisk::FillTo(std::uint64_t leave) {
  // The counter goes up even if the open below fails; Free then merely tries to unlink a name that
  // is not there.
  const std::string path = fmt::format("{}/fill-{}", dir_, fillers_++);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("small disk: {}: {}", path, std::strerror(errno));
  std::uint64_t written = 0;
  // Most of it at once; the rest written, so that the end is exact.
  if (const std::uint64_t free = FreeBytes(); free > leave + (1 << 20)) {
    // The last 1 MiB is left to the loop: with 10 MiB free and 2 MiB to leave, 7 MiB are reserved
    // here. If fallocate is refused, written stays 0 and the loop does all of it.
    const std::uint64_t bulk = free - leave - (1 << 20);
    if (::fallocate(fd, 0, 0, static_cast<off_t>(bulk)) == 0) {
      written = bulk;
      ::lseek(fd, static_cast<off_t>(bulk), SEEK_SET);
    }
  }
  static const std::string zeros(64 << 10, '\0');
  for (;;) {
    const std::uint64_t free = FreeBytes();
    // With leave 0 the free count is not trusted to end the loop; only a refused write does.
    if (leave > 0 && free <= leave) break;
    // The break above guarantees free > leave, so the subtraction cannot wrap; 10 KiB too many
    // gives a write of 10240 bytes.
    const size_t want =
        leave == 0 ? zeros.size() : static_cast<size_t>(std::min<std::uint64_t>(zeros.size(), free - leave));
    const ssize_t n = ::write(fd, zeros.data(), std::max<size_t>(want, 1));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      // Running out of room or quota is the expected end, not a failure.
      if (e == ENOSPC || e == EDQUOT) break;
      ::close(fd);
      return Failf("small disk: {}: {}", path, std::strerror(e));
    }
    written += static_cast<std::uint64_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return written;
}

void SmallDisk::Free() {
  // The counter is not reset, so a later FillTo picks new names and a second Free tries the old
  // ones again without harm.
  for (int i = 0; i < fillers_; ++i) ::unlink(fmt::format("{}/fill-{}", dir_, i).c_str());
  // A block file system counts the freed blocks once the removal is committed.
  if (const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

}  // namespace kelb::testing
