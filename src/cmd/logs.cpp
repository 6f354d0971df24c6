// The logs command: the end of the server's log file, and its new lines as
// they are written (across the server's rotations), read from the file
// itself without asking the server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTailBlock = 64 * 1024;

// Closes the descriptor at the end of the scope.
struct logFd {
  int fd;
  explicit logFd(int f) : fd(f) {}
  ~logFd() {
    if (fd >= 0) ::close(fd);
  }
  logFd(const logFd&) = delete;
  logFd& operator=(const logFd&) = delete;
};

// The last n lines of the first size bytes of fd, read backwards block by
// block so that a long file is never held whole.
std::vector<std::string> tailOf(int fd, off_t size, size_t n) {
  if (n == 0 || size <= 0) return {};
  std::string text;  // the end of the file, trailing line breaks removed
  size_t breaks = 0;
  bool found = false;  // text holds more than line breaks
  off_t pos = size;
  std::string block;
  while (pos > 0 && breaks < n) {
    const size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(kTailBlock)));
    block.resize(want);
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd, block.data() + got, want - got, pos - static_cast<off_t>(want - got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
    pos -= static_cast<off_t>(want);
    text.insert(0, block);
    if (!found) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      found = !text.empty();
      breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    } else {
      breaks += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
    }
  }
  if (!found) return {};
  std::vector<std::string> lines;
  size_t end = text.size();
  while (lines.size() < n) {
    const size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    if (nl == std::string::npos) {
      // The first piece is a whole line only when the file starts there.
      if (pos == 0) lines.push_back(text.substr(0, end));
      break;
    }
    lines.push_back(text.substr(nl + 1, end - nl - 1));
    end = nl;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// LINES of -n: a whole number of 0 or more that fits.
std::optional<size_t> lineCount(const std::string& text) {
  size_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const fileIdentity&) const = default;
};

// Copies what the file holds past offset to standard output; the bytes copied.
off_t copyFrom(int fd, off_t offset) {
  char buf[kTailBlock];
  off_t copied = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf, sizeof buf, offset + copied);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    writeOut(std::string_view(buf, static_cast<size_t>(r)));
    copied += r;
  }
  std::fflush(stdout);
  return copied;
}

// The first bytes of a file, by which a file made anew under the same
// identity (a deleted file's inode given to the next one) is told apart.
constexpr size_t kHeadBytes = 64;

std::string headOf(int fd, size_t most) {
  std::string h(most, '\0');
  size_t got = 0;
  while (got < most) {
    const ssize_t r = ::pread(fd, h.data() + got, most - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  h.resize(got);
  return h;
}

// Every half second until the stop signal: the new bytes of the file. A
// file that is no longer the one read before (renamed away by a rotation and
// made anew, deleted and made again, or replaced) is read from its start, as
// is one cut below the offset; a tick in which the file cannot be opened is
// skipped.
void follow(const std::string& path, fileIdentity id, std::string head, off_t offset) {
  server::StopSignal& stop = stopSignals();
  while (!waitStop(stop, std::chrono::milliseconds(500))) {
    logFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) continue;
    const fileIdentity now{st.st_dev, st.st_ino};
    if (now != id || st.st_size < offset || headOf(f.fd, head.size()) != head) {
      id = now;
      offset = 0;
      head.clear();
    }
    if (st.st_size == offset) continue;
    offset += copyFrom(f.fd, offset);
    if (head.size() < kHeadBytes)
      head = headOf(f.fd, std::min<size_t>(kHeadBytes, static_cast<size_t>(offset)));
  }
}

}  // namespace

std::vector<std::string> tailFile(const std::string& path, size_t n) {
  logFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return {};
  return tailOf(f.fd, st.st_size, n);
}

Status cmdLogs(const Args& a) {
  size_t lines = 100;
  if (a.has("n")) {
    auto n = lineCount(a.val("n"));
    if (!n) return Fail(ErrUsage);
    lines = *n;
  }
  const std::string path = (fs::path(manageDataDir(a)) / "logs" / "kelb-tak.log").string();
  const bool following = a.on("f") || a.on("follow");
  // Ctrl+C ends the command the same way however early it comes, also while
  // the last lines are still being printed.
  if (following) stopSignals();
  logFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return Failf("open {}: {}", path, std::strerror(errno));
  // The tail and the start of following come from one look at the file, so
  // that no line is shown twice or lost between them.
  for (const std::string& line : tailOf(f.fd, st.st_size, lines)) writeOut(line + "\n");
  std::fflush(stdout);
  if (!following) return Ok();
  const fileIdentity id{st.st_dev, st.st_ino};
  const off_t offset = st.st_size;
  std::string head = headOf(f.fd, std::min<size_t>(kHeadBytes, static_cast<size_t>(offset)));
  ::close(f.fd);
  f.fd = -1;
  follow(path, id, std::move(head), offset);
  return Ok();
}

}  // namespace kelb::cmd
