/*
 * Records live streams to disk and serves the result over HTTP. startRecording registers a
 * Recorder under the stream's name and spawns a RecordTask, whose run() writes one MP4 segment
 * after another until the stream, the server or a halt ends it. A closed segment gets a JSON
 * sidecar, and listing, lookup and download go through these sidecars. The map of running
 * recorders is shared between HTTP handlers and tasks and guarded by mu_; a task takes its own
 * entry out through finished() when it ends. HaltAll belongs before destruction, since the tasks
 * keep a plain pointer to the Recordings object.
 */
#include "server/video/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/field.hpp>

#include "media/live.hpp"
#include "media/mp4_writer.hpp"
#include "media/registry.hpp"
#include "safe/atomic_file.hpp"
#include "server/frame/config.hpp"
#include "server/http/content.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::server {

namespace net = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
using Clock = std::chrono::steady_clock;
using Groups = std::vector<std::string>;

namespace {

// Applies to the first Live of a recording and again to each replacement after the picture format
// changed.
constexpr auto kRecordReadyWait = 20s;
// Checked inside an open segment as well as before each new one, so a long segment cannot run on
// unnoticed while the disk fills.
constexpr auto kDiskCheck = 60s;
// Counted from the last write. Being a full day, it spares temporary files that are merely slow to
// finish.
constexpr auto kStaleTemp = std::chrono::hours(24);

// Strips slashes and blanks from both ends in any mix, so " /cams/a/ " becomes "cams/a". An entry
// made only of these characters becomes empty, which shouldRecord skips.
std::string trimPathEntry(std::string_view e) {
  while (!e.empty() && (e.front() == '/' || e.front() == ' ')) e.remove_prefix(1);
  while (!e.empty() && (e.back() == '/' || e.back() == ' ')) e.remove_suffix(1);
  return std::string(e);
}

// Either bound is enough: 4 GiB available of 100 GiB passes the byte bound but is 4 percent, so it
// counts as almost full. When statvfs fails the answer is false, and recording goes on.
bool defaultDiskAlmostFull(const std::string& folder) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return false;
  const double total = double(v.f_blocks) * double(v.f_frsize);
  // f_bavail counts the blocks open to unprivileged processes, which can be fewer than the free
  // blocks.
  const double avail = double(v.f_bavail) * double(v.f_frsize);
  return avail < double(kMinFreeBytes) || (total > 0 && avail / total < kMinFreeShare);
}

// A missing file and one that does not decode look the same to callers: no record, hence no
// recording to list, serve or expire.
std::optional<RecordingMeta> readSidecar(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RecordingMeta m;
  if (!json::Decode(text, m)) return std::nullopt;
  return m;
}

Result<SysClock::time_point> parseTime(const std::string& s) {
  auto t = json::ParseRFC3339(s);
  if (!t) return std::unexpected(t.error());
  // The cast drops whatever the system clock cannot represent, should its tick be coarser than a
  // nanosecond.
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(t->unix_seconds) + std::chrono::nanoseconds(t->nanos)));
}

}  // namespace

std::string utcTime(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  json::TimeParts p;
  p.unix_seconds = ns / 1000000000;
  p.nanos = static_cast<int32_t>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
  if (p.nanos < 0) {
    p.nanos += 1000000000;
    --p.unix_seconds;
  }
  std::string out;
  (void)json::AppendRFC3339(out, p);
  return out;
}

std::string segmentPath(const std::string& folder, std::string_view streamPath, SysClock::time_point start) {
  // The stem has a resolution of one second and is in UTC, so local clock changes do not make
  // names repeat or run backwards.
  const std::string stem =
      fmt::format("{}/{}/{:%Y%m%d-%H%M%S}", folder, streamPath, fmt::gmtime(SysClock::to_time_t(start)));
  std::string p = stem + ".mp4";
  // Two segments can start within the same second, for example after a quick format change. A
  // leftover sidecar blocks the name too, otherwise the new segment's sidecar would replace it.
  for (int i = 1; fs::exists(p) || fs::exists(p + ".json"); ++i) p = fmt::format("{}-{}.mp4", stem, i);
  return p;
}

std::string recordingDownloadName(const RecordingMeta& m) {
  std::string raw = m.path;
  std::replace(raw.begin(), raw.end(), '/', '-');
  raw += "-" + m.file;
  // A name built from path "cams/yard 1" and file "x.mp4" comes out as "cams-yard_1-x.mp4". Quotes
  // and line breaks fall to "_" as well, which matters because apiRecording puts the result inside
  // a quoted header value.
  std::string out;
  // True while inside a run of replaced characters, so that the run yields a single "_".
  // Multi-byte UTF-8 letters fall in such runs, each byte failing the test.
  bool run = false;
  for (char c : raw) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (ok) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  return out;
}

// Handle of one running recording, shared by the recorders_ map and its task. Firing stop through
// halt() is only a request: the task still closes its segment and then removes the map entry
// itself.
struct Recordings::Recorder {
  server::StopSignal stop;
  SysClock::time_point since = SysClock::now();
  std::mutex mu;
  void halt() { stop.Fire(); }
};

// One recording: the stream's Live, then segment after segment.
struct RecordTask {
  // Not owned. The Recordings object must outlive the task, which uses its dependencies throughout
  // and calls finished() on it at the end.
  Recordings* self;
  media::StreamPtr st;
  std::shared_ptr<Recordings::Recorder> rec;

  const Logger& log() const { return self->d_.log; }

  // Works through segments until one reports that the recording is over. Every return leads back
  // to the spawning coroutine, which calls finished(), so even a stream that never became ready
  // frees its path for a new attempt.
  net::awaitable<void> run() {
    const std::string path = st->Name;
    auto live = media::LiveFor(st, self->d_.liveOptions());
    if (!live) {
      log().Warn("stream cannot be recorded", {{"path", path}, {"err", live.error()}});
      co_return;
    }
    media::LivePtr lp = *live;
    if (Status ok = co_await media::AsyncWait(lp, kRecordReadyWait); !ok) {
      log().Warn("stream cannot be recorded", {{"path", path}, {"err", ok.error()}});
      co_return;
    }
    log().Info("recording started", {{"path", path}});
    for (;;) {
      // Read anew for each segment, so a changed setting takes effect at the next segment without
      // restarting the recording. Zero or less means 30 minutes.
      int64_t minutes = self->d_.config()->videoServer.recordMinutes;
      if (minutes <= 0) minutes = 30;
      if (co_await segment(lp, std::chrono::minutes(minutes))) break;
      // The segment merely reached its length and the packager still runs, so the next one can use
      // the same Live.
      if (!lp->Stopped()) continue;
      // The picture format changed (or the packager ended): the next
      // segment starts on a new Live.
      auto next = media::LiveFor(st, self->d_.liveOptions());
      if (!next) break;
      lp = *next;
      if (Status ok = co_await media::AsyncWait(lp, kRecordReadyWait); !ok) break;
    }
    log().Info("recording stopped", {{"path", path}});
  }

  // Creates the folder first because statvfs fails on a missing path, and the default check would
  // then report enough space. mkdir makes one level only, so the data directory has to exist
  // already.
  bool diskFull() const {
    auto check = self->d_.diskAlmostFull ? self->d_.diskAlmostFull : defaultDiskAlmostFull;
    (void)::mkdir(self->folder().c_str(), 0700);
    return check(self->folder());
  }

  // One segment; true when the recording is over.
  net::awaitable<bool> segment(media::LivePtr lp, std::chrono::minutes length) {
    const std::string path = st->Name;
    // Taken once per segment: the MP4 header and the sidecar's width and height both come from
    // this one set of parameters.
    auto params = lp->Params();
    if (!params) co_return true;
    if (diskFull()) {
      log().Error("recording stopped: the disk is almost full", {{"path", path}});
      co_return true;
    }
    // Wall-clock time names and describes the segment, while the deadline below uses the steady
    // clock, so that setting the system time neither shortens nor stretches a segment.
    const auto start = SysClock::now();
    const std::string file = segmentPath(self->folder(), path, start);
    auto w = media::NewMP4Writer(file, params->sps, params->pps, params->info);
    if (!w) {
      log().Error("recording failed", {{"path", path}, {"err", w.error()}});
      co_return true;
    }
    auto ex = co_await net::this_coro::executor;
    // One wake object serves four sources: new fragments, the end of the stream, the server's stop
    // and this recorder's halt. The loop then finds out the cause by checking state.
    auto wake = std::make_shared<media::AsyncWake>(ex);
    auto v = lp->Watch();
    v->C.SetSink(wake);
    auto onStream = st->Done().OnStop([wake] { wake->Wake(); });
    auto onServer = self->d_.rt->stop().OnStop([wake] { wake->Wake(); });
    auto onHalt = rec->stop.OnStop([wake] { wake->Wake(); });
    const auto deadline = Clock::now() + length;
    auto nextDiskCheck = Clock::now() + kDiskCheck;
    // Result for run(): true ends the whole recording, false asks for another segment.
    bool over = false;
    std::vector<media::FragmentRef> batch;
    for (;;) {
      batch.clear();
      v->C.Drain(batch, 64);
      for (const auto& f : batch) {
        // A fragment that cannot be written is logged and left out, and the segment carries on
        // with the next one.
        if (auto ws = (*w)->WriteFragment(f->Data); !ws) {
          log().Warn("recording fragment skipped", {{"path", path}, {"err", ws.error()}});
        }
      }
      // Stop and deadline are looked at only once the queue is drained, so fragments already
      // queued still reach the file before the segment closes.
      if (!batch.empty()) continue;
      if (st->Closed() || self->d_.rt->stop().Fired() || rec->stop.Fired()) {
        over = true;
        break;
      }
      // Leaves over false: at the deadline, or when the watcher is done, run() decides whether to
      // go on with the same Live or fetch a new one.
      if (v->Done() || Clock::now() >= deadline) break;
      if (Clock::now() >= nextDiskCheck) {
        nextDiskCheck = Clock::now() + kDiskCheck;
        if (diskFull()) {
          log().Error("recording stopped: the disk is almost full", {{"path", path}});
          over = true;
          break;
        }
      }
      // Sleeps without holding a thread, until something wakes it or the earlier of the two times
      // arrives. Without that limit a silent stream would delay both the segment's end and the
      // disk check.
      co_await wake->wait(std::min(deadline, nextDiskCheck));
    }
    // Undoes every registration made above. The stream, the server and the recorder outlive a
    // segment, so callbacks left behind would pile up with each new one, each keeping its wake
    // object alive.
    lp->Unwatch(v);
    v->C.SetSink(nullptr);
    st->Done().Remove(onStream);
    self->d_.rt->stop().Remove(onServer);
    rec->stop.Remove(onHalt);

    const uint64_t total = (*w)->Total();
    // The sidecar comes only after a successful close, so the catalogue does not show a segment
    // that is still open or failed to finish.
    if (!(*w)->Close()) co_return over;
    RecordingMeta m;
    m.path = path;
    m.file = fs::path(file).filename().string();
    m.start = utcTime(start);
    m.end = utcTime(SysClock::now());
    // The writer's total is in units of 1/90000 second: 162000000 gives 1800 seconds, a half-hour
    // segment. This is media time and may differ from end minus start when the stream paused.
    m.duration = double(total) / 90000.0;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    m.size = ec ? 0 : static_cast<int64_t>(size);
    m.publisher = st->Publisher;
    // Copies the stream's groups into the record, so visibility after the stream is gone follows
    // the groups it had when this segment ended.
    if (auto g = st->MetaAs<Groups>("groups")) m.groups = *g;
    m.width = params->info.Width;
    m.height = params->info.Height;
    auto text = json::Encode(m);
    Status saved = text ? safe::WriteFileAtomic(file + ".json", json::Indent(*text), 0600)
                        : Status(std::unexpected(text.error()));
    // The segment stays on disk without a record. It is then neither listed nor found, and
    // expireRecordings removes it by its file time.
    if (!saved) {
      log().Error("recording sidecar could not be written",
                  {{"path", path}, {"file", m.file}, {"err", saved.error()}});
    }
    co_return over;
  }
};

Recordings::Recordings(RecordingDeps d) : d_(std::move(d)) {}

Recordings::~Recordings() = default;

// An entry covers its own path and everything below it: "cams" matches "cams" and "cams/a" but not
// "campus" or "cams2", because the character after the prefix must be a slash.
bool Recordings::shouldRecord(std::string_view path) const {
  auto cfg = d_.config();
  const VideoServerConfig& v = cfg->videoServer;
  if (v.record) return true;
  for (const std::string& raw : v.recordPaths) {
    const std::string e = trimPathEntry(raw);
    if (e.empty()) continue;
    if (path == e || (path.size() > e.size() && path.starts_with(e) && path[e.size()] == '/')) return true;
  }
  return false;
}

bool Recordings::startRecording(const media::StreamPtr& s) {
  if (!d_.rt || !s) return false;
  auto rec = std::make_shared<Recorder>();
  {
    std::lock_guard lk(mu_);
    // The insertion is both test and reservation under one lock, so of two simultaneous starts for
    // a name only one gets a task.
    if (!recorders_.emplace(s->Name, rec).second) return false;
  }
  // Segments do blocking file work, hence the blocking pool. The strand keeps the task's steps and
  // wake-ups from running at the same time on different threads.
  auto ex = net::make_strand(d_.rt->blocking());
  // Ownership passes to the coroutine as a parameter. The lambda captures nothing on purpose:
  // parameters live in the coroutine's frame, while captures would vanish with the lambda object
  // before the coroutine finished.
  auto* task = new RecordTask{this, s, rec};
  // Counted twice: the server's wait group and this service's own, which
  // the server's stop waits on longer so that open segments are finished.
  Spawn(*d_.rt, ex, "recording", d_.log,
        [](std::unique_ptr<RecordTask> t, TaskGroup::Token tok) -> net::awaitable<void> {
          co_await t->run();
          t->self->finished(t->st->Name, t->rec);
        }(std::unique_ptr<RecordTask>(task), tasks_.Join()));
  return true;
}

// Compares the recorder as well as the path, so a task can remove only its own entry and not one
// that belongs to another recording of the same name.
void Recordings::finished(const std::string& path, const std::shared_ptr<Recorder>& r) {
  std::lock_guard lk(mu_);
  auto it = recorders_.find(path);
  if (it != recorders_.end() && it->second == r) recorders_.erase(it);
}

// Returns as soon as the halt is signalled. Until the task has closed its segment the path still
// counts as recording, and a new start for it is refused.
bool Recordings::stopRecording(std::string_view path) {
  std::shared_ptr<Recorder> r;
  {
    std::lock_guard lk(mu_);
    auto it = recorders_.find(path);
    if (it == recorders_.end()) return false;
    r = it->second;
  }
  // Called after mu_ is released, on a copied shared pointer, which keeps the recorder alive even
  // if its task finishes meanwhile.
  r->halt();
  return true;
}

bool Recordings::isRecording(std::string_view path) const {
  std::lock_guard lk(mu_);
  return recorders_.find(path) != recorders_.end();
}

void Recordings::HaltAll(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Recorder>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, r] : recorders_) all.push_back(r);
  }
  // Neither halting nor waiting may hold mu_: each task needs it in finished() before it can end,
  // so Wait would otherwise block them until the limit ran out.
  for (auto& r : all) r->halt();
  if (!tasks_.Wait(limit))
    d_.log.Warn("some recordings did not finish in time", {{"running", tasks_.Running()}});
}

// Walks the whole tree on each call. A folder that does not exist yet sets the error code and
// gives an empty list, and undecodable sidecars are left out.
std::vector<RecordingMeta> Recordings::recordings() const {
  std::vector<RecordingMeta> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".mp4.json")) continue;
    if (auto m = readSidecar(it->path())) out.push_back(std::move(*m));
  }
  // RFC 3339 UTC text of equal form sorts like the times; parsed for safety.
  std::vector<std::pair<SysClock::time_point, size_t>> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    auto t = parseTime(out[i].start);
    // A start that does not parse counts as the epoch and so sorts behind normal recordings
    // instead of hiding the entry. Sorting these pairs of time and index moves each record just
    // once, at the end.
    keys.emplace_back(t ? *t : SysClock::time_point{}, i);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<RecordingMeta> sorted;
  sorted.reserve(out.size());
  for (auto& [_, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Admins see everything, and a recording without groups is open to everyone, even without an
// identity. Otherwise one shared group suffices, and without an identity or a group lookup the
// answer is no.
bool Recordings::recordingVisible(const IdentityPtr& id, const RecordingMeta& m) const {
  if (id && id->Admin) return true;
  if (!m.groups || m.groups->empty()) return true;
  if (!id || !d_.identityGroups) return false;
  for (const std::string& g : d_.identityGroups(id)) {
    if (std::find(m.groups->begin(), m.groups->end(), g) != m.groups->end()) return true;
  }
  return false;
}

// Splits at the last slash: "/cams/a/x.mp4" gives stream "cams/a" and file "x.mp4". A remainder
// without a stream part is refused, and so is a segment lacking a readable sidecar.
std::optional<std::pair<std::string, RecordingMeta>> Recordings::findRecording(std::string_view rest) const {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto stream = media::CleanPath(rest.substr(0, slash));
  std::string_view file = rest.substr(slash + 1);
  // The path must already be in its cleaned form; a spelling that cleaning would change is refused
  // rather than corrected.
  if (!stream || *stream != rest.substr(0, slash)) return std::nullopt;
  // Names with a leading dot are kept out, as expireRecordings treats such files as temporary.
  if (!file.ends_with(".mp4") || file.starts_with(".") || file.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Every part is a plain name: CleanPath admits dots, so ".." is refused here.
  for (std::string_view part : {std::string_view(*stream)}) {
    size_t pos = 0;
    while (pos <= part.size()) {
      auto next = part.find('/', pos);
      std::string_view seg =
          part.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
      if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
  }
  std::string p = fmt::format("{}/{}/{}", folder(), *stream, file);
  auto m = readSidecar(p + ".json");
  if (!m) return std::nullopt;
  return std::pair{std::move(p), std::move(*m)};
}

// Works in three passes over paths gathered first, so nothing is deleted while the directory walk
// is under way. With recordDays at zero or below it does nothing, and temporary files stay too.
void Recordings::expireRecordings() {
  const int64_t days = d_.config()->videoServer.recordDays;
  if (days <= 0) return;
  const auto limit = SysClock::now() - std::chrono::hours(24 * days);
  // File times have their own clock, whose epoch may differ from the system clock's, so the same
  // age needs a second limit.
  const auto fileLimit = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
  const auto tempLimit = fs::file_time_type::clock::now() - kStaleTemp;
  const fs::path root = folder();
  int count = 0;
  std::vector<fs::path> sidecars, bare, temps;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Symbolic links are passed over, so neither a link nor its target is removed by age.
    if (it->is_directory(e2) || it->is_symlink(e2)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".mp4.json")) {
      sidecars.push_back(it->path());
    } else if (name.ends_with(".mp4") && !name.starts_with(".")) {
      bare.push_back(it->path());
    } else if (name.starts_with(".recording-") || name.starts_with(".final-") || name.starts_with(".tmp-")) {
      temps.push_back(it->path());
    }
  }
  for (const fs::path& sc : sidecars) {
    auto m = readSidecar(sc);
    if (!m) continue;
    auto end = parseTime(m->end);
    // Age counts from the recorded end, not the file time. A sidecar that cannot be read or dated
    // is kept together with its segment.
    if (!end || *end >= limit) continue;
    // What is removed is the sidecar that was read and the segment beside
    // it, never a name composed from the record's own fields.
    std::string seg = sc.string();
    // Cuts the five characters of ".json", turning "x.mp4.json" into "x.mp4".
    seg.resize(seg.size() - 5);
    // The segment goes first: should the process die in between, the remaining sidecar is still
    // found by the next run, which then removes it.
    fs::remove(seg, ec);
    fs::remove(sc, ec);
    ++count;
  }
  // Segments whose sidecar was never written, and temporary files that a
  // crash left behind (an open segment's files are younger than a day).
  for (const fs::path& p : bare) {
    std::error_code e2;
    if (fs::exists(p.string() + ".json", e2)) continue;
    auto t = fs::last_write_time(p, e2);
    if (e2 || t >= fileLimit) continue;
    fs::remove(p, e2);
    ++count;
  }
  for (const fs::path& p : temps) {
    std::error_code e2;
    // The folder of a stream being recorded holds its open segment.
    if (isRecording(fs::relative(p.parent_path(), root, e2).generic_string())) continue;
    auto t = fs::last_write_time(p, e2);
    if (e2 || t >= tempLimit) continue;
    fs::remove(p, e2);
  }
  if (count > 0) d_.log.Info("old recordings removed", {{"count", count}, {"days", days}});
}

void Recordings::apiRecordings(Request& r, Response& w) {
  IdentityPtr id = identityOf(r);
  std::vector<RecordingMeta> out;
  for (auto& m : recordings()) {
    if (recordingVisible(id, m)) out.push_back(std::move(m));
  }
  writeJSON(w, 200, out);
}

void Recordings::apiRecording(Request& r, Response& w) {
  auto found = findRecording(r.pathValue("rest"));
  // A hidden recording gets the same answer as a missing one, so the reply does not reveal that it
  // exists.
  if (!found || !recordingVisible(identityOf(r), found->second))
    return apiError(w, 404, "recording not found");
  // Last-Modified (and the conditional requests) go by the segment's end.
  auto end = parseTime(found->second.end);
  int fd = ::open(found->first.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sb {};
  if (fd < 0) return apiError(w, 404, "recording not found");
  // Asks the open descriptor rather than the path, so type and size belong to the very file that
  // is sent, even if the name is removed meanwhile.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return apiError(w, 404, "recording not found");
  }
  // The descriptor is handed over here and no longer closed by this method; the error returns
  // above have to close it themselves.
  auto f = std::make_shared<const ContentFile>(
      fd, static_cast<int64_t>(sb.st_size),
      end ? static_cast<int64_t>(SysClock::to_time_t(*end)) : static_cast<int64_t>(sb.st_mtime));
  auto dl = r.query("download");
  if (dl && !dl->empty()) {
    w.set(http::field::content_disposition,
          fmt::format("attachment; filename=\"{}\"", recordingDownloadName(found->second)));
  }
  w.set(http::field::content_type, "video/mp4");
  w.set("X-Content-Type-Options", "nosniff");
  serveContent(r, w, f);
}

void Recordings::apiRecordingDelete(Request& r, Response& w) {
  auto found = findRecording(r.pathValue("rest"));
  if (!found || !recordingVisible(identityOf(r), found->second))
    return apiError(w, 404, "recording not found");
  // Comes after the visibility check, so a recording the caller may not see is answered with 404
  // before admin rights matter.
  if (!requireAdmin(r, w)) return;
  std::error_code ec;
  fs::remove(found->first, ec);
  fs::remove(found->first + ".json", ec);
  IdentityPtr id = identityOf(r);
  d_.log.Info("recording deleted",
              {{"path", found->second.path}, {"file", found->second.file}, {"by", id ? id->Name : ""}});
  w.result(204);
}

void Recordings::apiRecordStart(Request&, Response& w, std::shared_ptr<media::Stream> s, bool running) {
  if (!running) return apiError(w, 404, "the video server is off");
  if (!s) return apiError(w, 404, "no live stream at that path");
  // Also covers a recording that was told to stop but is still closing its last segment.
  if (!startRecording(s)) return apiError(w, 409, "that stream is already being recorded");
  w.result(204);
}

void Recordings::apiRecordStop(Request& r, Response& w, bool running) {
  if (!running) return apiError(w, 404, "the video server is off");
  // Cleaned like the start route, so a trailing "/" names the same stream.
  auto p = media::CleanPath(r.pathValue("rest"));
  if (!p || !stopRecording(*p)) return apiError(w, 404, "that stream is not being recorded");
  w.result(204);
}

}  // namespace kelb::server
