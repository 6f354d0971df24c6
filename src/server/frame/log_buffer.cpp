/*
 * Takes finished log text and spreads it: Write appends to the file, passes the raw bytes to the
 * console, then splits them into lines for a ring in memory and for the subscribers' queues. The
 * buffer's mutex is held throughout, so all of them see the same order. Each queue has its own
 * mutex, taken after the buffer's, and its reader drains it on another thread without holding up
 * Write.
 */
#include "server/frame/log_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelb::server {
namespace {

// Makes each folder above the file, outermost first: "/var/log/a.log" gives "/var", then
// "/var/log". Results are ignored because an existing folder also fails; the later open shows
// whether the path works.
void makeDirs(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string dir = path.substr(0, slash);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

}  // namespace

std::optional<std::string> LogQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (lines_.empty()) return std::nullopt;
  std::string s = std::move(lines_.front());
  lines_.pop_front();
  // Counts from s, since the moved-from front no longer has a dependable size.
  bytes_ -= s.size();
  return s;
}

std::optional<std::string> LogQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty(); })) return std::nullopt;
  std::string s = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= s.size();
  return s;
}

void LogQueue::SetNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

bool LogQueue::Offer(std::string_view line) {
  // Copied under the lock but called after it, so the callback may pop from this queue without
  // deadlock. It still runs inside LogBuffer::Write, so it must not call back into the buffer.
  std::function<void()> notify;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    // A viewer that falls behind loses the oldest lines it has not read,
    // so that it catches up with the newest; the newest line always stays.
    while (!lines_.empty() && (lines_.size() >= kRoom || bytes_ + line.size() > kRoomBytes)) {
      full = true;
      ++missed_;
      bytes_ -= lines_.front().size();
      lines_.pop_front();
    }
    lines_.emplace_back(line);
    bytes_ += line.size();
    notify = notify_;
  }
  cv_.notify_one();
  if (notify) notify();
  return !full;
}

size_t LogQueue::Missed() const {
  std::lock_guard lock(mu_);
  return missed_;
}

LogBuffer::LogBuffer(std::string path, Console console, int64_t limit)
    : lines_(kLines), path_(std::move(path)), limit_(limit), console_(std::move(console)) {
  if (!path_.empty()) {
    makeDirs(path_);
    open();
  }
}

LogBuffer::~LogBuffer() {
  if (fd_ >= 0) ::close(fd_);
}

void LogBuffer::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  struct stat st {};
  // Bytes from an earlier run count towards the limit.
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
}

void LogBuffer::rotate() {
  ::close(fd_);
  fd_ = -1;
  // Oldest first: each rename replaces its target, so another order would overwrite a copy before
  // it had moved on. The former ".3" is lost.
  std::string p1 = path_ + ".1", p2 = path_ + ".2", p3 = path_ + ".3";
  ::rename(p2.c_str(), p3.c_str());
  ::rename(p1.c_str(), p2.c_str());
  bool moved = ::rename(path_.c_str(), p1.c_str()) == 0;
  bool truncated = !moved && ::truncate(path_.c_str(), 0) == 0;
  size_ = 0;
  open();
  // When the file could be neither moved nor emptied, appending goes on and
  // the next attempt waits for another full limit.
  if (!moved && !truncated) size_ = 0;
}

void LogBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Checked before writing, so a rotation never splits the bytes of one call.
  if (fd_ >= 0 && size_ + static_cast<int64_t>(bytes.size()) > limit_) rotate();
  if (fd_ >= 0) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // Any other error gives up on the file for this call; console, memory and subscribers still
      // get the text.
      if (n <= 0) break;
      size_ += n;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (console_) console_(bytes);

  std::string_view text = bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A lone "\n" still counts as one empty line; an empty write adds none.
  if (text.empty() && bytes.empty()) return;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines_[next_].assign(piece);
    next_ = (next_ + 1) % kLines;
    if (next_ == 0) full_ = true;
    for (const auto& q : subs_) q->Offer(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::vector<std::string> LogBuffer::Tail(size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Once the ring has wrapped, next_ is the oldest line: with next_ = 5 the order is 5 to 1999,
  // then 0 to 4.
  if (full_) {
    out.reserve(kLines);
    out.insert(out.end(), lines_.begin() + static_cast<ptrdiff_t>(next_), lines_.end());
  }
  out.insert(out.end(), lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(next_));
  if (n > 0 && n < out.size()) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(n));
  return out;
}

std::pair<std::shared_ptr<LogQueue>, std::function<void()>> LogBuffer::Subscribe() {
  auto q = std::make_shared<LogQueue>();
  {
    std::lock_guard lock(mu_);
    subs_.push_back(q);
  }
  std::weak_ptr<LogQueue> weak = q;
  // Calling it twice is harmless, but it uses this and so must not run after the buffer is gone.
  auto cancel = [this, weak] {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard lock(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), q), subs_.end());
  };
  return {q, cancel};
}

Status LogBuffer::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Failf("close {}: {}", path_, std::strerror(errno));
  return Ok();
}

}  // namespace kelb::server
