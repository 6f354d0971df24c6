#include "server/history/history.hpp"
#include "server/hub/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "cot/number.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/frame/disk_room.hpp"
#include "server/frame/reply.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hooks.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

namespace {

std::string dayOf(cot::Time t) {
  cot::CivilTime c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day);
}

// The start of the day a file name stands for; none for other names.
std::optional<cot::Time> dayStart(std::string_view name) {
  if (name.size() != 16 || !name.ends_with(".jsonl")) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash != (name[i] == '-') || (!dash && (name[i] < '0' || name[i] > '9'))) return std::nullopt;
  }
  cot::CivilTime c;
  c.Year = std::stoi(std::string(name.substr(0, 4)));
  c.Month = std::stoi(std::string(name.substr(5, 2)));
  c.Day = std::stoi(std::string(name.substr(8, 2)));
  cot::Time t = cot::Time::FromCivil(c);
  if (dayOf(t) != name.substr(0, 10)) return std::nullopt;  // 2024-02-30 and the like
  return t;
}

std::vector<cot::Dest> addressees(const cot::Event& ev) {
  std::vector<cot::Dest> out;
  for (cot::Dest& d : ev.Dests()) {
    if (!d.UID.empty() || !d.Callsign.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::string str(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct ParsedLine {
  cot::Time t;
  std::string u, y, x;
  LineMeta meta;
};

std::optional<ParsedLine> parseLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::object& o = v->as_object();
  ParsedLine p;
  if (auto t = cot::ParseTime(str(o, "t"))) p.t = *t;
  p.u = str(o, "u");
  p.y = str(o, "y");
  p.x = str(o, "x");
  if (const auto* g = o.if_contains("g"); g && g->is_array()) {
    for (const auto& e : g->as_array()) {
      if (e.is_string()) p.meta.groups.emplace_back(e.as_string());
    }
  }
  if (const auto* a = o.if_contains("a"); a && a->is_bool()) p.meta.all = a->as_bool();
  p.meta.sender = str(o, "s");
  p.meta.senderUser = str(o, "n");
  if (const auto* d = o.if_contains("d"); d && d->is_array()) {
    for (const auto& e : d->as_array()) {
      if (!e.is_object()) continue;
      cot::Dest dest;
      dest.UID = str(e.as_object(), "u");
      dest.Callsign = str(e.as_object(), "c");
      p.meta.dests.push_back(std::move(dest));
    }
  }
  return p;
}

// The UID of a line as the writer put it, read without decoding the line;
// none when it holds an escape (the line is then decoded whole).
std::optional<std::string_view> rawUID(std::string_view line) {
  constexpr std::string_view key = ",\"u\":\"";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  const size_t end = line.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(at, end - at);
  if (v.find('\\') != std::string_view::npos) return std::nullopt;
  return v;
}

}  // namespace

std::string mustJSON(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

Visibility historyFilter(const Identity* id, std::function<GroupMask(const std::vector<std::string>&)> mask,
                         std::vector<ViewerDevice> devices) {
  if (id && id->Admin) return {};
  IdentityPtr who = id ? std::make_shared<Identity>(*id) : nullptr;
  return [who, mask = std::move(mask), devices = std::move(devices)](const LineMeta& l) {
    auto readable = [&] { return l.all || (who && mask && who->Out.Intersects(mask(l.groups))); };
    if (!l.addressed()) return readable();
    if (!who) return false;
    const bool named = !who->Anon && !who->Name.empty();
    if (named && !l.senderUser.empty() && l.senderUser == who->Name) return true;
    for (const ViewerDevice& dv : devices) {
      if (!l.sender.empty() && dv.uid == l.sender) return true;
    }
    for (const cot::Dest& d : l.dests) {
      for (const ViewerDevice& dv : devices) {
        const bool mine =
            (!d.UID.empty() && d.UID == dv.uid) ||
            (!d.Callsign.empty() && !dv.callsign.empty() && EqualFoldASCII(d.Callsign, dv.callsign));
        if (mine) return readable();
      }
    }
    return false;
  };
}

// ---------------------------------------------------------------- writer

struct History::Wakeup : QueueSink {
  explicit Wakeup(History* h) : h(h) {}
  History* h;
  void Wake() noexcept override {
    std::lock_guard lk(h->runMu_);
    h->woken_ = true;
    h->runCv_.notify_one();
  }
};

History::History(std::string dir, Logger log) : dir_(std::move(dir)), log_(std::move(log)) {
  wake_ = std::make_shared<Wakeup>(this);
  ch_.SetSink(wake_);
}

History::~History() {
  Stop();
  std::lock_guard lk(mu_);
  closeLocked();
}

Result<std::unique_ptr<History>> History::Open(std::string dir, Logger log) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("history: cannot make {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return std::unique_ptr<History>(new History(std::move(dir), std::move(log)));
}

void History::Record(const MessagePtr& m) {
  if (!m) return;
  const cot::Event& ev = m->Event;
  if (ev.IsControl() && !ev.IsDelete()) return;
  if (ch_.TryPush(m) != PushResult::Queued) Dropped.fetch_add(1, std::memory_order_relaxed);
}

void History::Run() {
  {
    std::lock_guard lk(runMu_);
    if (running_ || done_) return;
    running_ = true;
  }
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<MessagePtr> batch;
  for (;;) {
    batch.clear();
    const std::size_t n = ch_.Drain(batch, kBatch);
    for (const MessagePtr& m : batch) write(m);
    if (n == 0) {
      // Empty: the drain armed the queue, the next event wakes this thread.
      std::unique_lock lk(runMu_);
      if (stop_) break;
      runCv_.wait_until(lk, nextTick, [&] { return woken_ || stop_; });
      woken_ = false;
    } else if (n < kBatch) {
      // Caught up but not empty-handed: the queue stays unarmed while the
      // next events gather, so that a steady stream costs the network
      // threads no wake-up of this one per event.
      std::unique_lock lk(runMu_);
      if (stop_) continue;  // the loop above drains what is left, then ends
      const auto until = std::min(nextTick, std::chrono::steady_clock::now() + kGather);
      runCv_.wait_until(lk, until, [&] { return stop_; });
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      flush();
      nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
  for (;;) {
    batch.clear();
    if (ch_.Drain(batch, 256) == 0) break;
    for (const MessagePtr& m : batch) write(m);
  }
  {
    std::lock_guard lk(mu_);
    closeLocked();
  }
  std::lock_guard lk(runMu_);
  done_ = true;
  runCv_.notify_all();
}

void History::Stop() {
  std::lock_guard lk(runMu_);
  stop_ = true;
  runCv_.notify_all();
}

void History::Wait() {
  std::unique_lock lk(runMu_);
  runCv_.wait(lk, [&] { return done_ || (stop_ && !running_); });
}

void History::failed(std::string_view what, const Error& err) {
  WriteFailed.fetch_add(1, std::memory_order_relaxed);
  // One line per streak: a full disk would otherwise log every event.
  if (!failing_) log_.Error("history write failed", {{"step", what}, {"err", err}});
  failing_ = true;
}

void History::succeeded() {
  if (!failing_) return;
  failing_ = false;
  log_.Info("history written again", {{"unwritten", episodeLost_}});
  if (!paused_) episodeLost_ = 0;
}

void History::lost(std::uint64_t lines) {
  if (lines == 0) return;
  Unwritten.fetch_add(lines, std::memory_order_relaxed);
  episodeLost_ += lines;
}

bool History::belowReserveLocked() {
  const std::int64_t mb = reserveMB ? reserveMB() : 0;
  bool below = false;
  if (mb != 0) {
    auto room = diskRoom(dir_, mb);
    // Figures that cannot be read leave the write to find out.
    below = room && room->below();
    if (below && !paused_) {
      paused_ = true;
      Paused.store(true, std::memory_order_relaxed);
      Pauses.fetch_add(1, std::memory_order_relaxed);
      log_.Warn("history paused: the disk is below its reserve of free space",
                {{"dir", dir_}, {"freeMB", wholeMB(room->free)}, {"reserveMB", wholeMB(room->reserve)}});
    }
  }
  if (!below && paused_) {
    paused_ = false;
    Paused.store(false, std::memory_order_relaxed);
    log_.Info("history resumed", {{"unwritten", episodeLost_}});
    if (!failing_) episodeLost_ = 0;
  }
  return below;
}

void History::cutTornTail(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n') return;
  // What follows the last line feed is a write that never completed: a
  // line appended to it would be lost with it.
  std::int64_t keep = 0;
  char chunk[65536];
  for (std::int64_t end = st.st_size; end > 0;) {
    const std::int64_t from = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(sizeof chunk));
    const ssize_t n = ::pread(fd, chunk, static_cast<size_t>(end - from), from);
    if (n <= 0) return;
    const void* nl = ::memrchr(chunk, '\n', static_cast<size_t>(n));
    if (nl) {
      keep = from + (static_cast<const char*>(nl) - chunk) + 1;
      break;
    }
    end = from;
  }
  if (::ftruncate(fd, keep) != 0) {
    failed("repair", Error(fmt::format("history: cut {}: {}", path, ErrnoText(errno))));
    return;
  }
  log_.Warn("history day file ended in a torn line: cut back to its last whole line",
            {{"file", path}, {"bytes", static_cast<std::int64_t>(st.st_size - keep)}});
}

void History::write(const MessagePtr& m) {
  const cot::Event& ev = m->Event;
  LineMeta meta;
  meta.all = m->Everyone;
  if (!m->Everyone && names) meta.groups = names(m->Groups);
  std::sort(meta.groups.begin(), meta.groups.end());
  meta.dests = addressees(ev);
  if (m->Source) {
    meta.sender = m->Source->UID();
    meta.senderUser = m->Source->User();
  }
  // Addressed positions stay out of the index: a track shows no addressees.
  if (ev.Is("a-") && !(ev.Point.Lat == 0 && ev.Point.Lon == 0) && !meta.addressed()) addPoint(ev, meta);

  std::string line;
  line.reserve(ev.UID.size() + 256 + m->XML().size());
  line += "{\"t\":";
  json::AppendString(line, cot::FormatTime(m->Received));
  line += ",\"u\":";
  json::AppendString(line, ev.UID);
  line += ",\"y\":";
  json::AppendString(line, ev.Type);
  if (!meta.groups.empty()) {
    line += ",\"g\":[";
    for (size_t i = 0; i < meta.groups.size(); ++i) {
      if (i) line += ',';
      json::AppendString(line, meta.groups[i]);
    }
    line += ']';
  }
  if (meta.all) line += ",\"a\":true";
  if (!meta.sender.empty()) {
    line += ",\"s\":";
    json::AppendString(line, meta.sender);
  }
  if (!meta.senderUser.empty()) {
    line += ",\"n\":";
    json::AppendString(line, meta.senderUser);
  }
  if (meta.addressed()) {
    line += ",\"d\":[";
    for (size_t i = 0; i < meta.dests.size(); ++i) {
      if (i) line += ',';
      line += "{\"u\":";
      json::AppendString(line, meta.dests[i].UID);
      line += ",\"c\":";
      json::AppendString(line, meta.dests[i].Callsign);
      line += '}';
    }
    line += ']';
  }
  line += ",\"x\":";
  json::AppendString(line, m->XML());
  line += "}\n";

  const std::string day = dayOf(m->Received);
  std::lock_guard lk(mu_);
  if (fd_ < 0 || day != day_) {
    closeLocked();
    const std::string path = dir_ + "/" + day + ".jsonl";
    // Read as well as written: a torn end is looked for before appending.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
      const int e = errno;
      failed("open", Error(fmt::format("history: open {}: {}", path, ErrnoText(e))));
      lost(1);
      return;
    }
    cutTornTail(fd, path);
    fd_ = fd;
    day_ = day;
    buf_.reserve(kBuffer);
  }
  if (!buf_.empty() && buf_.size() + line.size() > kBuffer) {
    // Also while the writer is held back: a full disk refuses the write at
    // once, and the first event after the room is back must not wait for
    // the tick (nor be lost to a buffer that could be written now). The
    // lines waiting keep their place; a newer one finding no room is lost.
    flushLocked();
    if (!buf_.empty() && buf_.size() + line.size() > kBuffer) {
      lost(1);
      return;
    }
  }
  buf_ += line;
  Written.fetch_add(1, std::memory_order_relaxed);
}

bool History::flushLocked() {
  if (fd_ < 0) return buf_.empty();
  if (belowReserveLocked()) return false;
  if (buf_.empty()) return true;
  size_t done = 0;
  int err = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0) {
    buf_.clear();
    succeeded();
    return true;
  }
  const std::string file = dir_ + "/" + day_ + ".jsonl";
  // A day file holds whole lines only: a line cut short is taken back out
  // of the file, and it and the lines after it wait for the next flush.
  const size_t nl = done == 0 ? std::string::npos : buf_.rfind('\n', done - 1);
  const size_t whole = nl == std::string::npos ? 0 : nl + 1;
  if (done > whole) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0 || ::ftruncate(fd_, end - static_cast<off_t>(done - whole)) != 0) {
      // Left to the repair at the next opening of the file.
      ::close(fd_);
      fd_ = -1;
      day_.clear();
    }
  }
  buf_.erase(0, whole);
  failed("write", Error(fmt::format("history: write {}: {}", file, ErrnoText(err))));
  return false;
}

void History::flush() {
  std::lock_guard lk(mu_);
  flushLocked();
}

void History::closeLocked() {
  if (fd_ < 0) return;
  flushLocked();
  if (!buf_.empty()) {
    // Lines of this file that could not be written now never will be.
    lost(static_cast<std::uint64_t>(std::count(buf_.begin(), buf_.end(), '\n')));
    buf_.clear();
  }
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0) failed("sync", Error(fmt::format("history: sync: {}", ErrnoText(errno))));
  ::close(fd_);
  fd_ = -1;
  day_.clear();
}

std::vector<std::string> History::days(cot::Time from, cot::Time to) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto start = dayStart(name);
    if (!start) continue;
    if (!from.IsZero() && *start + std::chrono::hours(24) < from) continue;
    if (!to.IsZero() && *start > to) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Lines are appended in the order the messages were received, give or take
// what passes between a message's arrival and its turn in the writer's
// queue: a window's start is looked up by time with this much slack, and a
// line this much past its end ends the reading of a file.
constexpr auto kOrderSlack = std::chrono::seconds(60);
// A bisection ends once the part left to look at is this short.
constexpr std::int64_t kScanBelow = 64 * 1024;

// The time of a line as the writer put it ({"t":"...", first), read
// without decoding the line.
std::optional<cot::Time> rawTime(std::string_view line) {
  constexpr std::string_view key = "{\"t\":\"";
  if (!line.starts_with(key)) return std::nullopt;
  const size_t end = line.find('"', key.size());
  if (end == std::string_view::npos) return std::nullopt;
  auto t = cot::ParseTime(line.substr(key.size(), end - key.size()));
  if (!t) return std::nullopt;
  return *t;
}

// The offset of a line start in the file at path from which every line at
// or after t is ahead: a bisection over offsets, each probe resynchronised
// on the next line start. 0 when the file cannot be read.
std::int64_t offsetOfTime(const std::string& path, cot::Time t) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return 0;
  }
  std::int64_t lo = 0, hi = st.st_size;
  char chunk[4096];
  // The first line start at or after pos and before hi, or -1; when
  // found, its time (none when it has none the writer would have put).
  auto probe = [&](std::int64_t pos, std::optional<cot::Time>& when) -> std::int64_t {
    std::int64_t at = pos - 1;  // a line starts at pos when the byte before it ends one
    std::int64_t start = -1;
    while (start < 0 && at < hi) {
      const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
      if (n <= 0) return -1;
      const void* nl = std::memchr(chunk, '\n', static_cast<size_t>(n));
      if (nl) {
        start = at + (static_cast<const char*>(nl) - chunk) + 1;
      } else {
        at += n;
      }
    }
    if (start < 0 || start >= hi) return -1;
    const ssize_t n = ::pread(fd, chunk, 128, start);
    if (n > 0) {
      std::string_view head(chunk, static_cast<size_t>(n));
      when = rawTime(head.substr(0, head.find('\n')));
    }
    return start;
  };
  while (hi - lo > kScanBelow) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    std::optional<cot::Time> when;
    const std::int64_t s = probe(mid, when);
    if (s < 0) {
      hi = mid;
    } else if (when && *when < t) {
      lo = s;
    } else {
      hi = s;  // a line without a time of its own is read, not skipped
    }
  }
  ::close(fd);
  return lo;
}

// Reads the file at path from the line where the window that begins at
// from (zero: the beginning) can begin.
std::ifstream openFrom(const std::string& path, std::string_view name, cot::Time from) {
  std::ifstream in(path, std::ios::binary);
  if (!in || from.IsZero()) return in;
  const cot::Time look = from - kOrderSlack;
  if (auto start = dayStart(name); start && *start >= look) return in;
  if (const std::int64_t at = offsetOfTime(path, look); at > 0) in.seekg(at);
  return in;
}

// Where a line stands to the window [from, to] (zero: open), by the time
// at its head: before it, inside (or without a time at its head), or so far
// past it that the rest of its file is too.
enum class InWindow { Before, Inside, PastEnd };
InWindow inWindow(std::string_view line, cot::Time from, cot::Time to) {
  auto t = rawTime(line);
  if (!t) return InWindow::Inside;
  if (!from.IsZero() && *t < from) return InWindow::Before;
  if (!to.IsZero() && *t > to + kOrderSlack) return InWindow::PastEnd;
  return InWindow::Inside;
}

// Calls fn with each stored line of files that q matches, in file order,
// until fn returns false or, at the end of a file, stopAfterFile true. Each
// file is read from where the window begins to where it ends.
template <class Fn, class Stop>
void eachMatch(const std::string& dir, const std::vector<std::string>& files, const HistoryQuery& q, Fn&& fn,
               Stop&& stopAfterFile) {
  const std::string needle = q.UID.empty() ? std::string() : "\"u\":" + mustJSON(q.UID);
  for (const std::string& name : files) {
    std::ifstream in = openFrom(dir + "/" + name, name, q.Start);
    if (!in) continue;
    std::string line;
    bool more = true;
    while (more && std::getline(in, line)) {
      if (line.size() > History::kMaxLine) break;
      const InWindow w = inWindow(line, q.Start, q.End);
      if (w == InWindow::PastEnd) break;
      if (w == InWindow::Before) continue;
      if (!needle.empty() && line.find(needle) == std::string::npos) continue;
      auto p = parseLine(line);
      if (!p) continue;
      if (!q.UID.empty() && p->u != q.UID) continue;
      if (!q.Type.empty() && !p->y.starts_with(q.Type)) continue;
      if (q.Can && !q.Can(p->meta)) continue;
      if (!q.Start.IsZero() && p->t < q.Start) continue;
      if (!q.End.IsZero() && p->t > q.End) continue;
      std::optional<cot::Event> ev;
      if (q.Keep) {
        auto parsed = cot::Parse(p->x);
        if (!parsed || !q.Keep(*parsed)) continue;
        ev = std::move(*parsed);
      }
      more = fn(name, *p, ev);
    }
    if (!more || stopAfterFile()) return;
  }
}

template <class Fn>
void eachMatch(const std::string& dir, const std::vector<std::string>& files, const HistoryQuery& q,
               Fn&& fn) {
  eachMatch(dir, files, q, std::forward<Fn>(fn), [] { return false; });
}

}  // namespace

std::vector<cot::Event> History::Query(const HistoryQuery& q) {
  flush();
  std::vector<std::string> files = days(q.Start, q.End);
  if (q.Latest) std::reverse(files.begin(), files.end());
  const size_t cap = q.Latest ? 1 : q.Limit > 0 ? static_cast<size_t>(q.Limit) : SIZE_MAX;
  // Without Keep a match is decoded only once it is sure to stay, so a long
  // window costs the limit's worth of events, not the window's.
  std::deque<std::string> raw;
  std::deque<cot::Event> kept;
  eachMatch(
      dir_, files, q,
      [&](const std::string&, ParsedLine& p, std::optional<cot::Event>& ev) {
        if (ev) {
          kept.push_back(std::move(*ev));
          if (kept.size() > cap) kept.pop_front();
        } else {
          raw.push_back(std::move(p.x));
          if (raw.size() > cap) raw.pop_front();
        }
        return true;
      },
      // The newest file with a match holds the newest match.
      [&] { return q.Latest && (!kept.empty() || !raw.empty()); });
  std::vector<cot::Event> result;
  if (q.Keep) {
    result.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return result;
  }
  result.reserve(raw.size());
  for (const std::string& x : raw) {
    if (auto ev = cot::Parse(x)) result.push_back(std::move(*ev));
  }
  return result;
}

std::size_t History::Each(const HistoryQuery& q, const std::function<void(const cot::Event&)>& fn) {
  flush();
  const std::vector<std::string> files = days(q.Start, q.End);
  // The last Limit matches are wanted: a first pass counts the matches, the
  // second hands on those from the first one to keep. Lines written between
  // the passes come after the counted ones and are left out.
  std::size_t total = 0;
  eachMatch(dir_, files, q, [&](const std::string&, ParsedLine&, std::optional<cot::Event>&) {
    ++total;
    return true;
  });
  const std::size_t want =
      q.Limit > 0 ? std::min<std::size_t>(total, static_cast<std::size_t>(q.Limit)) : total;
  const std::size_t skip = total - want;
  std::size_t seen = 0, given = 0;
  bool done = want == 0;
  if (!done) {
    eachMatch(dir_, files, q, [&](const std::string&, ParsedLine& p, std::optional<cot::Event>& ev) {
      if (done) return false;
      if (seen++ < skip) return true;
      if (!ev) {
        if (auto parsed = cot::Parse(p.x)) ev = std::move(*parsed);
      }
      if (ev) {
        fn(*ev);
        ++given;
      }
      done = seen >= total;
      return !done;
    });
  }
  return given;
}

std::unordered_map<std::string, cot::Event> History::LatestOf(const std::vector<std::string>& uids,
                                                              const Visibility& can) {
  flush();
  std::unordered_map<std::string, cot::Event> out;
  std::unordered_set<std::string_view> wanted(uids.begin(), uids.end());
  std::vector<std::string> files = days({}, {});
  std::reverse(files.begin(), files.end());
  for (const std::string& name : files) {
    if (wanted.empty()) break;
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    if (!in) continue;
    // The newest visible line of each wanted UID in this file, decoded at its end.
    std::unordered_map<std::string, std::string> newest;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) break;
      if (auto r = rawUID(line); r && !wanted.count(*r)) continue;
      auto p = parseLine(line);
      if (!p || !wanted.count(p->u)) continue;
      if (can && !can(p->meta)) continue;
      newest[std::move(p->u)] = std::move(p->x);
    }
    for (auto& [uid, x] : newest) {
      auto ev = cot::Parse(x);
      if (!ev) continue;
      wanted.erase(uid);
      out.emplace(uid, std::move(*ev));
    }
  }
  return out;
}

std::unordered_map<std::string, History::StoredTrack> History::Tracks(const std::vector<std::string>& uids,
                                                                      cot::Time from, cot::Time to,
                                                                      std::size_t perUID,
                                                                      const Visibility& can) {
  flush();
  std::unordered_map<std::string, StoredTrack> out;
  std::unordered_map<std::string_view, StoredTrack*> wanted;
  for (const std::string& u : uids) wanted.emplace(u, &out[u]);
  auto trim = [perUID](std::vector<TrackPoint>& pts, std::size_t keep) {
    if (perUID > 0 && pts.size() > keep)
      pts.erase(pts.begin(), pts.end() - static_cast<std::ptrdiff_t>(perUID));
  };
  for (const std::string& name : days(from, to)) {
    std::ifstream in = openFrom(dir_ + "/" + name, name, from);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) break;
      const InWindow w = inWindow(line, from, to);
      if (w == InWindow::PastEnd) break;
      if (w == InWindow::Before) continue;
      if (auto raw = rawUID(line); raw && !wanted.count(*raw)) continue;
      auto p = parseLine(line);
      if (!p) continue;
      auto it = wanted.find(p->u);
      if (it == wanted.end()) continue;
      if (can && !can(p->meta)) continue;
      if (!from.IsZero() && p->t < from) continue;
      if (!to.IsZero() && p->t > to) continue;
      auto ev = cot::Parse(p->x);
      if (!ev) continue;
      StoredTrack& t = *it->second;
      t.points.push_back({ev->Time, ev->Point.Lat, ev->Point.Lon, ev->Point.Hae, 0, 0});
      if (!ev->Callsign().empty()) t.callsign = ev->Callsign();
      // Trimmed now and then, so that a long history costs perUID points at most twice.
      trim(t.points, 2 * perUID);
    }
  }
  for (auto& [uid, t] : out) trim(t.points, perUID);
  return out;
}

std::string historyDayName(cot::Time t) {
  return dayOf(t);
}

std::optional<cot::Time> historyDayStart(std::string_view name) {
  return dayStart(name);
}

int History::Cleanup(std::int64_t keepDays, cot::Time now) {
  if (keepDays <= 0) return 0;
  // A count past a hundred years keeps everything: its cutoff in
  // nanoseconds would overflow and could land in the future.
  if (keepDays > 36'500) {
    pruneTracks(now);
    return 0;
  }
  const cot::Time cutoff = now - std::chrono::hours(24) * keepDays;
  int removed = 0;
  for (const std::string& name : days({}, {})) {
    auto start = dayStart(name);
    if (!start || !(*start < cutoff)) continue;
    std::error_code ec;
    if (fs::remove(dir_ + "/" + name, ec)) ++removed;
  }
  pruneTracks(now);
  return removed;
}

History::Use History::Usage() const {
  Use u;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    ++u.entries;
    std::error_code sec;
    auto size = it->is_regular_file(sec) ? it->file_size(sec) : 0;
    if (!sec) u.bytes += static_cast<std::int64_t>(size);
  }
  return u;
}

// ---------------------------------------------------------------- tracks

void History::addPoint(const cot::Event& ev, const LineMeta& meta) {
  TrackPoint p{ev.Time,
               ev.Point.Lat,
               ev.Point.Lon,
               ev.Point.Hae,
               cot::parseFloat(ev.DetailAttr("track", "speed"), 0),
               cot::parseFloat(ev.DetailAttr("track", "course"), 0)};
  const std::size_t most = maxTracks > 0 ? maxTracks : kMaxTracks;
  bool firstFull = false;
  {
    std::unique_lock lk(tmu_);
    auto it = tracks_.find(ev.UID);
    if (it == tracks_.end()) {
      while (tracks_.size() >= most) {
        tracks_.erase(tracks_.begin());
        TracksEvicted.fetch_add(1, std::memory_order_relaxed);
        firstFull = !std::exchange(saidFull_, true);
      }
      it = tracks_.put(ev.UID).first;
    } else {
      tracks_.touch(it);
    }
    Entry& e = it->value;
    if (!ev.Callsign().empty()) e.callsign = ev.Callsign();
    e.typ = ev.Type;
    e.meta = meta;
    const bool same = !e.points.empty() && e.points.back().lat == p.lat && e.points.back().lon == p.lon &&
                      p.t - e.points.back().t < std::chrono::seconds(60);
    if (!same) {
      e.points.push_back(p);
      if (e.points.size() > kMaxPoints) e.points.pop_front();
    }
  }
  if (firstFull) {
    log_.Warn("track index full: the tracks silent longest make room for new ones",
              {{"limit", std::to_string(most)}});
  }
}

void History::pruneTracks(cot::Time now) {
  std::unique_lock lk(tmu_);
  tracks_.eraseIf([&](const auto& e) {
    return e.value.points.empty() || now - e.value.points.back().t > std::chrono::seconds(604800);
  });
}

std::pair<std::string, std::vector<TrackPoint>> History::Track(std::string_view uid, cot::Time since,
                                                               const Visibility& can) const {
  std::shared_lock lk(tmu_);
  auto it = tracks_.find(uid);
  if (it == tracks_.end() || (can && !can(it->value.meta))) return {};
  std::vector<TrackPoint> pts;
  for (const TrackPoint& p : it->value.points) {
    if (p.t > since) pts.push_back(p);
  }
  return {it->value.callsign, std::move(pts)};
}

std::size_t History::TrackCount() const {
  std::shared_lock lk(tmu_);
  return tracks_.size();
}

void InstallHistory(Hub& hub, History& h) {
  AddHook(hub.OnCoT, [&h](const MessagePtr& m) {
    if (!m->NoHistory) h.Record(m);
  });
}

std::string tracksKML(History& h, std::string_view serverName, const std::vector<std::string>& uids,
                      cot::Time from, const Visibility& can, cot::Time to) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\" "
      "xmlns:gx=\"http://www.google.com/kml/ext/2.2\"><Document><name>";
  out += xmlEscapeASCII(std::string(serverName) + " tracks");
  out += "</name>";
  const bool stored = !from.IsZero() || !to.IsZero();
  std::unordered_map<std::string, History::StoredTrack> all;
  if (stored) all = h.Tracks(uids, from, to, 100000, can);
  for (const std::string& uid : uids) {
    std::vector<TrackPoint> pts;
    std::string name;
    if (stored) {
      auto it = all.find(uid);
      if (it == all.end()) continue;
      pts = std::move(it->second.points);
      name = std::move(it->second.callsign);
      all.erase(it);
    } else {
      std::tie(name, pts) = h.Track(uid, {}, can);
    }
    if (pts.empty()) continue;
    if (name.empty()) name = uid;
    out += "<Placemark><name>";
    out += xmlEscapeASCII(name);
    out += "</name><gx:Track>";
    for (const TrackPoint& p : pts) {
      out += "<when>";
      out += cot::FormatTime(p.t);
      out += "</when>";
    }
    for (const TrackPoint& p : pts) {
      out += "<gx:coord>";
      out += cot::FormatFloat(p.lon);
      out += ' ';
      out += cot::FormatFloat(p.lat);
      out += ' ';
      out += cot::FormatFloat(p.hae >= cot::kUnknown ? 0 : p.hae);
      out += "</gx:coord>";
    }
    out += "</gx:Track></Placemark>";
  }
  out += "</Document></kml>";
  return out;
}

}  // namespace kelb::server
