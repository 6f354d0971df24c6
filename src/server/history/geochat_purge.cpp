// The GeoChat purge: GeoChat lines (type "b-t-f" and longer) leave the day
// files older than the configured days, everything else stays as written.
// Day files can be gigabytes: the kept lines are streamed into a temporary
// file beside the day file, which replaces it only once synced, under the
// writer's lock and never while the writer holds that day open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "server/history/history.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;

Error sysError(std::string_view what, const std::string& path) {
  return Error(fmt::format("history: {} {}: {}", what, path, std::strerror(errno)));
}

// Skips one JSON string starting at s[i] == '"'; the index after it, or npos.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// Whether the line is a JSON object whose "y" begins with "b-t-f". The
// history writes "t", "u" and "y" first, so the members before "y" are
// walked only while they are strings; a candidate is then decoded whole, so
// that a line that is not JSON stays.
bool isGeoChat(std::string_view line) {
  std::size_t i = skipSpace(line, 0);
  if (i >= line.size() || line[i] != '{') return false;
  for (int member = 0; member < 16; ++member) {
    i = skipSpace(line, i + 1);
    if (i >= line.size() || line[i] != '"') return false;
    const std::size_t keyStart = i;
    i = skipString(line, i);
    if (i == std::string_view::npos) return false;
    const bool isY = line.substr(keyStart, i - keyStart) == "\"y\"";
    i = skipSpace(line, i);
    if (i >= line.size() || line[i] != ':') return false;
    i = skipSpace(line, i + 1);
    if (i >= line.size() || line[i] != '"') return false;
    if (isY) {
      if (!line.substr(i + 1).starts_with("b-t-f")) return false;
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      return !ec && v.is_object();
    }
    i = skipString(line, i);
    if (i == std::string_view::npos) return false;
    i = skipSpace(line, i);
    if (i >= line.size() || line[i] != ',') return false;
  }
  return false;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads fd from its offset to its end line by line. With out < 0 it stops
// at the first line to drop (true when there is one); otherwise every kept
// line goes to out ending in "\n", and drops counts the dropped ones. A line
// longer than the longest a record may be is copied through unchanged.
struct Filter {
  int in = -1, out = -1;
  std::int64_t drops = 0;
  off_t consumed = 0;
  Status run(const std::string& path) {
    std::string buf;
    buf.reserve(kChunk * 2);
    std::vector<char> chunk(kChunk);
    bool passing = false;  // inside an overlong line that is copied through
    std::string pending;   // kept lines not yet written
    auto flush = [&] {
      const bool ok = writeAll(out, pending.data(), pending.size());
      pending.clear();
      return ok;
    };
    auto emit = [&](std::string_view s) {
      if (out < 0) return true;
      pending.append(s);
      return pending.size() < kChunk || flush();
    };
    for (bool eof = false; !eof;) {
      ssize_t n = ::read(in, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sysError("read", path));
      if (n == 0) {
        eof = true;
      } else {
        consumed += n;
        buf.append(chunk.data(), static_cast<std::size_t>(n));
      }
      std::size_t pos = 0;
      while (pos < buf.size()) {
        std::size_t nl = buf.find('\n', pos);
        if (nl == std::string::npos) {
          if (!eof && buf.size() - pos <= History::kMaxLine && !passing) break;
          if (!eof || passing) {
            // An overlong line: copy it through as it stands.
            if (!emit(std::string_view(buf).substr(pos))) return std::unexpected(sysError("write", path));
            passing = !eof;
            if (eof) {
              if (!emit("\n")) return std::unexpected(sysError("write", path));
              passing = false;
            }
            pos = buf.size();
            break;
          }
          nl = buf.size();  // the last line, without its "\n"
        }
        std::string_view line(buf.data() + pos, nl - pos);
        if (passing) {
          if (!emit(line) || !emit("\n")) return std::unexpected(sysError("write", path));
          passing = false;
        } else {
          if (line.ends_with('\r')) line.remove_suffix(1);
          if (isGeoChat(line)) {
            ++drops;
            if (out < 0) return Ok();
          } else if (!emit(line) || !emit("\n")) {
            return std::unexpected(sysError("write", path));
          }
        }
        pos = nl + 1;
      }
      buf.erase(0, std::min(pos, buf.size()));
    }
    if (out >= 0 && !flush()) return std::unexpected(sysError("write", path));
    return Ok();
  }
};

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", dir));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return std::unexpected(sysError("sync", dir));
  return Ok();
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The number of lines dropped; a file the writer holds is left for later.
Result<std::int64_t> History::rewriteWithoutChat(const std::string& name, bool& busy) {
  busy = false;
  const std::string path = dir_ + "/" + name;
  Fd src{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (src.fd < 0) return std::unexpected(sysError("open", path));
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return std::unexpected(sysError("stat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(fmt::format("history: {} is not a file", path)));

  // First look for a line to drop, so that a file without one is never
  // written (its bytes and modification time stay).
  Filter probe{src.fd, -1};
  if (auto s = probe.run(path); !s) return std::unexpected(s.error());
  if (probe.drops == 0) return 0;
  if (::lseek(src.fd, 0, SEEK_SET) != 0) return std::unexpected(sysError("seek", path));

  const std::string tmp = path + ".tmp";
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777)};
  if (out.fd < 0) return std::unexpected(sysError("create", tmp));
  auto discard = [&](Error e) -> Result<std::int64_t> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return discard(sysError("chmod", tmp));
  Filter f{src.fd, out.fd};
  if (auto s = f.run(path); !s) return discard(s.error());

  std::lock_guard lk(mu_);
  if (fd_ >= 0 && day_ + ".jsonl" == name) {
    busy = true;
    ::unlink(tmp.c_str());
    return 0;
  }
  // Lines the writer appended while the file was read (before it moved on
  // to another day) go through the same filter.
  Filter tail{src.fd, out.fd};
  if (auto s = tail.run(path); !s) return discard(s.error());
  if (::fsync(out.fd) != 0) return discard(sysError("sync", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(sysError("rename", tmp));
  if (auto s = syncDir(dir_); !s) return std::unexpected(s.error());
  return f.drops + tail.drops;
}

std::int64_t History::PurgeGeoChat(std::int64_t days, cot::Time now) {
  if (days <= 0) return 0;
  // Past a hundred years nothing is old enough (and the cutoff stays
  // within what a clock in nanoseconds holds).
  if (days > 36'500) return 0;
  const cot::Time cutoff = now - std::chrono::hours(24) * days;
  const std::string today = historyDayName(now) + ".jsonl";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::int64_t total = 0;
  for (const std::string& name : names) {
    auto start = historyDayStart(name);
    if (!start || name == today || !(*start < cutoff)) continue;
    {
      std::lock_guard lk(purgeMu_);
      if (chatPurged_.contains(name)) continue;
    }
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(dir_ + "/" + name, sec))) {
      log_.Warn("chat retention skipped a history entry that is not a file", {{"file", name}});
      std::lock_guard lk(purgeMu_);
      chatPurged_.insert(name);
      continue;
    }
    bool busy = false;
    auto n = rewriteWithoutChat(name, busy);
    if (!n) {
      log_.Warn("chat retention could not rewrite history", {{"file", name}, {"err", n.error()}});
      continue;
    }
    if (busy) continue;
    std::lock_guard lk(purgeMu_);
    chatPurged_.insert(name);
    total += *n;
  }
  return total;
}

}  // namespace kelb::server
