/*
 * Implements the store's file interface directly on POSIX calls. The file system object opens
 * descriptors and hands each to a file object that owns it until Close or destruction. Failures
 * with an errno go through one function that turns it into an error naming the operation and path,
 * so callers can tell a missing file or a full disk from other failures. Making a new or renamed
 * file durable takes two steps: Sync on the file for its contents, then SyncDir on its folder for
 * the name.
 */
#include "store/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/no_space.hpp"
#include "base/text.hpp"

namespace kelb::store {

// A missing file wraps ErrNotExist and a full disk carries ErrNoSpace, so callers can test for the
// identity instead of the text; other codes give only a message.
Error SystemError(std::string_view op, std::string_view path, int err) {
  const std::string reason = ErrnoText(err);
  if (err == ENOENT) return Error(ErrNotExist).Wrap(fmt::format("{} {}", op, path));
  if (IsNoSpaceErrno(err)) return Error(fmt::format("{} {}: {}", op, path, reason), ErrNoSpace);
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

// Works on the text alone: "/data/db/users.jsonl" gives "/data/db", "/users.jsonl" gives "/",
// "users.jsonl" gives "." and "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // A signal may interrupt the call before any byte is read; only that case is retried. A short
    // count is returned as it is.
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return std::unexpected(SystemError("read", path_, errno));
    }
  }

  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    for (;;) {
      const ssize_t r = ::pread(fd_, buf, n, offset);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return std::unexpected(SystemError("read", path_, errno));
    }
  }

  Status Write(std::string_view data) override {
    if (fd_ < 0) return Fail(SystemError("write", path_, EBADF));
    while (!data.empty()) {
      const ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError("write", path_, errno));
      }
      // The kernel may take only part of the data, so the loop goes on with the rest: 10 bytes of
      // which 4 were written leave 6.
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }

  Status Sync() override {
    if (::fdatasync(fd_) != 0) return Fail(SystemError("sync", path_, errno));
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Fail(SystemError("close", path_, EBADF));
    const int r = ::close(fd_);
    // Cleared even when close failed, because the number may already belong to another file and
    // the destructor must not close it again.
    fd_ = -1;
    if (r != 0 && errno != EINTR) return Fail(SystemError("close", path_, errno));
    return Ok();
  }

  Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(SystemError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

 private:
  int fd_;
  std::string path_;
};

Result<std::unique_ptr<File>> openFile(const std::string& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  return std::make_unique<PosixFile>(fd, path);
}

class PosixFileSystem final : public FileSystem {
 public:
  Status MkdirAll(const std::string& dir, unsigned mode) override {
    if (dir.empty()) return Ok();
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Ok();
      return Fail(SystemError("mkdir", dir, ENOTDIR));
    }
    const std::string parent = DirName(dir);
    if (parent != dir && parent != "." && parent != "/") {
      if (auto s = MkdirAll(parent, mode); !s) return s;
    }
    // EEXIST covers a folder made by someone else since the stat, and a trailing slash: for "a/b/"
    // the recursion on "a/b" has already created it.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", dir, errno));
    return Ok();
  }

  Result<std::unique_ptr<File>> OpenRead(const std::string& path) override {
    return openFile(path, O_RDONLY, 0);
  }

  Result<std::unique_ptr<File>> OpenAppend(const std::string& path, unsigned mode) override {
    return openFile(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  }

  Result<std::unique_ptr<File>> Create(const std::string& path, unsigned mode, bool exclusive) override {
    // An exclusive create fails on an existing file and leaves its contents alone; otherwise they
    // are cut to nothing.
    return openFile(path, O_WRONLY | O_APPEND | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), mode);
  }

  Status Truncate(const std::string& path, int64_t size) override {
    if (::truncate(path.c_str(), size) != 0) return Fail(SystemError("truncate", path, errno));
    return Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SystemError("rename " + from, to, errno));
    return Ok();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(SystemError("remove", path, errno));
    return Ok();
  }

  Status Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return Fail(SystemError("link " + from, to, errno));
    return Ok();
  }

  Status SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", dir, errno));
    const int r = ::fsync(fd);
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (r != 0) return Fail(SystemError("sync", dir, e));
    return Ok();
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing; any failure,
    // not just a missing name, gives false.
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace

FileSystem& FileSystem::Default() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers; it
  // holds no state.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kelb::store
