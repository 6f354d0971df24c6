/*
 * Runs configured plugins as child processes and keeps them alive. A reload compares the wanted
 * list with a published map of procs, stops those that changed and gives each new enabled one a
 * launch with its own thread. That thread repeats one run after another with a growing delay, and
 * each run prepares the environment, starts the child through a shared spawner thread and polls
 * its pipes until it ends. Output passes through a line splitter into the proc's log ring. The
 * reload lock orders all starts and stops, while readers take only the map lock and the lock of a
 * proc, so status and logs stay readable during a slow stop.
 */
#include "server/plugins/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "safe/child.hpp"
#include "server/plugins/account.hpp"
#include "server/plugins/manifest.hpp"

namespace kelb::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPluginReadChunk = 64 << 10;
constexpr size_t kPluginLongestLine = 1 << 20;
constexpr auto kPluginMaxDelay = std::chrono::milliseconds(60000);
constexpr auto kPluginLongRun = std::chrono::seconds(60);

// Splits one pipe's bytes into lines: a line feed ends a line, a carriage
// return before it goes; a line longer than 1 MiB is cut there and the rest
// of it skipped, so a plugin that never ends a line costs 1 MiB at most.
// emit(line, ownBuffer) must use the line at once when it lies in the
// splitter's own buffer, which the next bytes reuse.
struct PluginLineSplitter {
  // The start of a line whose line feed has not come yet. Between calls it is shorter than
  // kPluginLongestLine, because feed emits and clears it as soon as the limit is reached.
  std::string pending;
  // Set once a line has been cut; bytes are then dropped up to the next line feed, and pending
  // stays empty meanwhile.
  bool skipping = false;

  // A chunk may hold several lines or a piece of one. "ab\ncd" emits "ab" straight from the chunk
  // and keeps "cd"; a following "e\r\n" then emits "cde" from pending, with ownBuffer true.
  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (skipping) return;
        // At least 1, since pending is below the limit here, so the subtraction cannot wrap.
        size_t room = kPluginLongestLine - pending.size();
        if (chunk.size() < room) {
          pending.append(chunk);
          return;
        }
        pending.append(chunk.substr(0, room));
        emit(std::string_view(pending), true);
        pending.clear();
        skipping = true;
        return;
      }
      std::string_view part = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        // This line feed ends the line that was already emitted in its cut form, so nothing is
        // emitted for it and normal splitting resumes with the next byte.
        skipping = false;
        continue;
      }
      std::string_view line;
      const bool joined = !pending.empty();
      if (!joined) {
        line = part;
      } else {
        // The joined line is cut at the limit without setting skipping, because its line feed has
        // already been taken from the chunk.
        pending.append(part.substr(0, kPluginLongestLine - std::min(kPluginLongestLine, pending.size())));
        line = pending;
      }
      // Done after joining, so a carriage return that ended one chunk is also removed when its
      // line feed opens the next.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Must come before the clear: a joined line is a view of pending.
      emit(line, joined);
      pending.clear();
    }
  }
  // What is left when the pipe ends: a last line without a line feed.
  template <class Emit>
  void finish(Emit&& emit) {
    // The rest of a line that was already cut is dropped here too. Both fields are reset
    // afterwards, so a second call emits nothing.
    if (!skipping && !pending.empty()) {
      std::string_view line = pending;
      if (line.back() == '\r') line.remove_suffix(1);
      emit(line, true);
    }
    pending.clear();
    skipping = false;
  }
};

// A bare name such as "python3" is returned unchanged, while a relative path is taken from the
// work directory: "bin/run" with "/srv/p" gives "/srv/p/bin/run". A backslash counts as a path
// separator for this test as well.
std::string resolvedCommand(const PluginConfig& cfg, const std::string& workDir) {
  const std::string& c = cfg.command;
  if ((c.find('/') != std::string::npos || c.find('\\') != std::string::npos) && !fs::path(c).is_absolute())
    return (fs::path(workDir) / c).string();
  return c;
}

}  // namespace

// Parts of a second are dropped, so 1500 ms gives "1s"; 90 s gives "1m30s" and 3661 s gives
// "1h1m1s".
std::string pluginDelayText(std::chrono::milliseconds d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

std::string describeExit(int code) {
  return fmt::format("exited with status {}", code);
}

// ---- the log ring

void PluginLogRing::add(std::string_view text, std::chrono::system_clock::time_point now) {
  // The formatted stamp is kept and rebuilt only when the second changes, so a burst of lines
  // formats the local time once per second. The ring has no lock of its own; pluginProc calls it
  // with mu held.
  const time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != stampSec_) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    stamp_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}  ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    stampSec_ = sec;
  }
  text = text.substr(0, utf8::CutBoundary(text, kLineBytes));
  std::string* slot;
  if (count_ < kLines) {
    if (ring_.size() < kLines) ring_.reserve(kLines);
    ring_.emplace_back();
    slot = &ring_.back();
    ++count_;
  } else {
    slot = &ring_[head_];
    head_ = (head_ + 1) % kLines;
  }
  // The slot keeps its storage: a steady stream of lines allocates nothing.
  slot->assign(stamp_);
  slot->append(text);
}

std::vector<std::string> PluginLogRing::lines() const {
  std::vector<std::string> out;
  out.reserve(count_);
  // With an empty ring the loop body does not run, so the modulus never divides by zero.
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

// ---- a launch

PluginLaunch::PluginLaunch() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The thread polls wakeFd, so it has to be joined before the descriptor is closed. Nothing is
// cancelled here: an owner that has not called cancel waits for as long as the thread runs.
PluginLaunch::~PluginLaunch() {
  if (thread.joinable()) thread.join();
  if (wakeFd >= 0) ::close(wakeFd);
}

// The supervise thread may be sleeping in waitFor or blocked in the poll of runOnce, so both are
// woken: the condition variable for the first, the eventfd for the second. Calling it twice does
// no harm, and stopMany followed by stop does so.
void PluginLaunch::cancel() {
  {
    // Changing the flag under mu keeps waitFor from missing the notification between its check and
    // its sleep.
    std::lock_guard lk(mu);
    cancelled = true;
  }
  cv.notify_all();
  // If no eventfd could be made, runOnce still sees the flag when its poll times out, after a
  // second at most.
  if (wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t w = ::write(wakeFd, &one, sizeof one);
    (void)w;
  }
}

bool PluginLaunch::isCancelled() {
  std::lock_guard lk(mu);
  return cancelled;
}

bool PluginLaunch::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  // The predicate is tested before sleeping, so a launch cancelled earlier returns true at once.
  return cv.wait_for(lk, d, [this] { return cancelled; });
}

// ---- a proc

void pluginProc::set(const std::function<void(pluginProc&)>& change) {
  // The callback runs with mu held and must not call addLog, snapshot or another method that locks
  // this proc, since std::mutex is not recursive.
  std::lock_guard lk(mu);
  change(*this);
}

void pluginProc::addLog(std::string_view text) {
  std::lock_guard lk(mu);
  ring.add(text, std::chrono::system_clock::now());
}

void pluginProc::addLogs(std::span<const std::string_view> texts) {
  if (texts.empty()) return;
  // One time and one lock serve the whole batch, so its lines share a stamp and no other line gets
  // between them.
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lk(mu);
  for (std::string_view t : texts) ring.add(t, now);
}

std::vector<std::string> pluginProc::logs() const {
  std::lock_guard lk(mu);
  return ring.lines();
}

std::string pluginProc::httpAddrNow() const {
  std::lock_guard lk(mu);
  // The field keeps its value after a run ends and is filled before the next one starts; the state
  // test is what hides it outside a run.
  return state == "running" ? httpAddr : std::string();
}

std::pair<std::string, std::string> pluginProc::httpTargetNow() const {
  std::lock_guard lk(mu);
  if (state != "running") return {};
  // Both are copied under one lock, so a caller cannot get the address of one run with the secret
  // of another.
  return {httpAddr, httpSecret};
}

PluginProcState pluginProc::snapshot() const {
  std::lock_guard lk(mu);
  // Filled by position: the order must match the fields of PluginProcState.
  return PluginProcState{cfg, state, pid, started, nextStart, restarts, lastExit};
}

// ---- the spawner thread

pluginSpawner::pluginSpawner() {
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return done_ || !queue_.empty(); });
      // The thread ends only when the queue is empty too, so a job accepted before shutdown still
      // runs and its waiting caller gets a result.
      if (queue_.empty() && done_) return;
      // The jobs are taken out and run without the lock, so other threads can queue more while a
      // process is being started.
      auto jobs = std::move(queue_);
      queue_.clear();
      lk.unlock();
      for (auto& j : jobs) j();
      lk.lock();
    }
  });
}

pluginSpawner::~pluginSpawner() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Result<safe::Child> pluginSpawner::spawn(const std::string& program, const std::vector<std::string>& args,
                                         const safe::SpawnOptions& o) {
  std::promise<Result<safe::Child>> done;
  auto fut = done.get_future();
  {
    std::lock_guard lk(mu_);
    // Refused because the thread may already have returned; a job queued now might never run and
    // get() would block forever.
    if (done_) return Fail("the server is stopping");
    // The job refers to this call's locals and arguments. They stay valid because fut.get() below
    // does not return before the job has set the result.
    queue_.push_back([&] { done.set_value(safe::Spawn(program, args, o)); });
  }
  cv_.notify_all();
  return fut.get();
}

// ---- the manager

pluginManager::pluginManager(PluginHost host) : h_(std::move(host)) {}

// The supervise threads use h_ and spawner_, so they must all be joined here, before the members
// are destroyed.
pluginManager::~pluginManager() {
  stopAll();
}

// The map is never changed once published; reload puts a new one in its place. A caller can
// therefore walk its copy of the pointer without a lock, and the procs in it stay alive as long as
// it holds it.
std::shared_ptr<const pluginManager::ProcMap> pluginManager::procs() const {
  std::lock_guard lk(mapMu_);
  return procs_;
}

std::optional<std::vector<std::string>> pluginManager::logs(std::string_view name) const {
  auto map = procs();
  auto it = map->find(ascii::Lower(name));
  // An unknown name gives nullopt, while a known plugin that has printed nothing gives an empty
  // list.
  if (it == map->end()) return std::nullopt;
  return it->second->logs();
}

std::string pluginManager::httpAddr(std::string_view name) const {
  auto map = procs();
  auto it = map->find(ascii::Lower(name));
  return it == map->end() ? std::string() : it->second->httpAddrNow();
}

std::pair<std::string, std::string> pluginManager::httpTarget(std::string_view name) const {
  auto map = procs();
  auto it = map->find(ascii::Lower(name));
  return it == map->end() ? std::pair<std::string, std::string>{} : it->second->httpTargetNow();
}

std::vector<PluginProcState> pluginManager::status() const {
  auto map = procs();
  std::vector<PluginProcState> out;
  out.reserve(map->size());
  // Each row is consistent in itself, but the rows are taken one after another and may show
  // slightly different moments.
  for (const auto& [name, p] : *map) out.push_back(p->snapshot());
  return out;
}

void pluginManager::reload(std::span<const PluginConfig> list) {
  std::lock_guard rl(reloadMu_);
  if (closed_) return;
  std::map<std::string, const PluginConfig*> wanted;
  for (const PluginConfig& e : list) {
    // Each entry is checked alone, so an invalid one does not keep the others from running.
    if (auto st = validatePlugins(std::span<const PluginConfig>(&e, 1)); !st) {
      h_.log.Error("server plugin skipped", {{"plugin", e.name}, {"err", st.error()}});
      continue;
    }
    // Names that differ only in case share one key and the last entry wins. The pointer refers
    // into the caller's list and is used only during this call.
    wanted[ascii::Lower(e.name)] = &e;
  }
  auto old = procs();
  ProcMap next;
  std::vector<std::shared_ptr<pluginProc>> gone;
  for (const auto& [name, p] : *old) {
    auto it = wanted.find(name);
    // An unchanged entry keeps its proc object, and with it the running process, the log and the
    // restart count. A changed one gets a new object and starts with an empty log.
    if (it != wanted.end() && pluginKey(*it->second) == p->key) {
      next[name] = p;
    } else {
      gone.push_back(p);
    }
  }
  // Changed plugins end side by side: a reload of many costs one stop time.
  stopMany(gone);
  std::vector<std::shared_ptr<pluginProc>> fresh;
  for (const auto& [name, e] : wanted) {
    if (next.count(name)) continue;
    auto p = std::make_shared<pluginProc>(*e, pluginKey(*e));
    next[name] = p;
    fresh.push_back(p);
  }
  {
    // Published only after the old processes have ended, so until then readers see the former map,
    // and before any launch, so cancelAll can find the new procs.
    std::lock_guard lk(mapMu_);
    procs_ = std::make_shared<const ProcMap>(std::move(next));
  }
  for (const auto& p : fresh) {
    // Disabled entries are in the map as well, so status lists them as "stopped".
    if (p->cfg.enabled) launch(p);
  }
}

bool pluginManager::restart(std::string_view name) {
  std::lock_guard rl(reloadMu_);
  auto map = procs();
  auto it = map->find(ascii::Lower(name));
  if (it == map->end()) return false;
  const auto& p = it->second;
  stop(*p);
  // The same proc is used again, so the log goes on while the restart count returns to 0. After
  // stopAll the plugin stays stopped, though the result is still true.
  if (p->cfg.enabled && !closed_) {
    p->set([](pluginProc& q) { q.restarts = 0; });
    launch(p);
  }
  return true;
}

void pluginManager::cancelAll() {
  // Set before the map is walked and not cleared again, so a later reload or restart launches
  // nothing. The reload lock is not taken, because its holder may be waiting for a process to end.
  cancelling_ = true;
  auto map = procs();
  for (const auto& [name, p] : *map) {
    // The launch pointer changes only under the reload lock, which a
    // reload may hold while it waits: read it under the proc's lock.
    std::shared_ptr<PluginLaunch> l;
    {
      std::lock_guard lk(p->mu);
      l = p->launch;
    }
    if (l) l->cancel();
  }
}

void pluginManager::stopAll() {
  std::lock_guard rl(reloadMu_);
  // Later reloads return early because of this. The map is left in place, so status and logs can
  // still be read.
  closed_ = true;
  auto map = procs();
  std::vector<std::shared_ptr<pluginProc>> all;
  for (const auto& [name, p] : *map) all.push_back(p);
  stopMany(all);
}

void pluginManager::stopMany(const std::vector<std::shared_ptr<pluginProc>>& list) {
  // Every launch is cancelled before the first join, so the grace periods overlap: three plugins
  // that each need 5 s end in about 5 s, not 15.
  for (const auto& p : list) {
    std::lock_guard lk(p->mu);
    if (p->launch) p->launch->cancel();
  }
  for (const auto& p : list) stop(*p);
}

// Called with the reload lock held and no launch left on the proc. The pointer is stored before
// the thread starts, so cancelAll can reach the run from its beginning.
void pluginManager::launch(const std::shared_ptr<pluginProc>& p) {
  if (closed_ || cancelling_) return;
  auto l = std::make_shared<PluginLaunch>();
  {
    std::lock_guard lk(p->mu);
    p->launch = l;
  }
  // The proc and the launch outlive the thread: stop joins it before either goes.
  l->thread = std::thread([this, proc = p.get(), launch = l.get()] { supervise(*proc, *launch); });
}

void pluginManager::stop(pluginProc& p) {
  std::shared_ptr<PluginLaunch> l;
  {
    std::lock_guard lk(p.mu);
    // Taken out under the lock but joined without it: the supervise thread locks the same mutex in
    // set and addLog, and would never finish if it were held here.
    l = std::move(p.launch);
    p.launch.reset();
  }
  if (!l) return;
  l->cancel();
  if (l->thread.joinable()) l->thread.join();
  // Written after the join, so the ended thread cannot overwrite it. lastExit and restarts are
  // kept.
  std::lock_guard lk(p.mu);
  p.state = "stopped";
  p.pid = 0;
  p.nextStart = {};
}

void pluginManager::supervise(pluginProc& proc, PluginLaunch& launch) {
  pluginProc* p = &proc;
  PluginLaunch* l = &launch;
  auto mono = [this] { return h_.monotonic ? h_.monotonic() : std::chrono::steady_clock::now(); };
  std::chrono::milliseconds backoff = 1s;
  while (!l->isCancelled()) {
    const auto t0 = mono();
    std::optional<std::string> reason;
    // An exception leaving the thread function would end the whole server; caught here, it becomes
    // the reason for a restart.
    try {
      reason = runOnce(*p, *l);
    } catch (const std::exception& e) {
      reason = fmt::format("the supervisor failed: {}", e.what());
    }
    if (l->isCancelled()) break;
    const auto ran = mono() - t0;
    // Runs that keep ending early wait 1, 2, 4, 8, 16, 32 and then 60 s each time, as 64 is
    // capped. After a run of 60 s or more the wait is 1 s again and the next one 2 s.
    const std::chrono::milliseconds delay = ran >= kPluginLongRun ? std::chrono::milliseconds(1s) : backoff;
    const std::string why = reason.value_or("ended");
    p->set([&](pluginProc& q) {
      q.state = "restarting";
      q.pid = 0;
      q.lastExit = why;
      q.restarts++;
      q.nextStart = std::chrono::system_clock::now() + delay;
    });
    const std::string wait = pluginDelayText(delay);
    p->addLog("KELB TAK: plugin " + why + "; starting again in " + wait);
    h_.log.Warn("server plugin stopped", {{"plugin", p->cfg.name}, {"reason", why}, {"restartIn", wait}});
    // The replacement wait cannot be interrupted by cancel, so the flag is tested after it.
    if (h_.sleeper) {
      h_.sleeper(delay);
      if (l->isCancelled()) break;
    } else if (l->waitFor(delay)) {
      break;
    }
    backoff = std::min(delay * 2, kPluginMaxDelay);
  }
}

// Returns nullopt when the run was cancelled and otherwise the reason it ended. Failures before
// the start return a reason too, so they go through the same delay and are tried again.
std::optional<std::string> pluginManager::runOnce(pluginProc& p, PluginLaunch& l) {
  const PluginConfig& cfg = p.cfg;
  const std::string dataFolder = pluginDataDir(h_.dataDir, cfg);
  {
    std::error_code ec;
    fs::create_directories(dataFolder, ec);
    // Applied at each start, so the mode does not depend on the umask and is also set on a folder
    // that already existed.
    if (!ec && ::chmod(dataFolder.c_str(), 0750) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) return fmt::format("could not create {}: {}", dataFolder, ec.message());
  }
  const std::string workDir = pluginWorkDir(h_.dataDir, cfg);
  const std::string command = resolvedCommand(cfg, workDir);
  if (!h_.dir) return std::string("could not prepare the plugin's API token: no directory");
  auto token = pluginToken(*h_.dir, h_.dataDir, cfg);
  if (!token) {
    if (token.error().Is(ErrNotPluginAccount)) return token.error().message();
    return "could not prepare the plugin's API token: " + token.error().message();
  }
  // Read anew for each run, so a restart sees the server's current settings, while the plugin's
  // own entry stays fixed for the life of the proc.
  auto cfgNow = h_.config ? h_.config() : std::make_shared<const Config>();
  std::vector<std::string> base =
      pluginEnv(pluginServerInfo(*cfgNow, h_.dataDir, h_.version), dataFolder, *token, cfg);
  std::string http, secret;
  std::vector<std::string> extra = pluginExtraEnv(pluginManifest(h_.dataDir, cfg), cfg, &http, &secret);
  if (!http.empty()) p.set([&](pluginProc& q) {
    q.httpAddr = http;
    q.httpSecret = secret;
  });
  safe::SpawnOptions so;
  so.dir = workDir;
  so.env = pluginProcessEnv(h_.serverEnv ? h_.serverEnv() : safe::InheritedEnvironment(), base, extra, cfg);
  so.deathSignal = SIGTERM;
  p.set([](pluginProc& q) { q.state = "starting"; });
  std::vector<std::string> args(cfg.args.begin(), cfg.args.end());
  auto child = spawner_.spawn(command, args, so);
  if (!child) return "failed to start: " + child.error().message();
  safe::Child& c = *child;
  const int64_t pid = c.Pid();
  p.set([&](pluginProc& q) {
    q.state = "running";
    q.pid = pid;
    q.started = std::chrono::system_clock::now();
    q.nextStart = {};
  });
  p.addLog(fmt::format("KELB TAK: started {} (process {})", command, pid));
  h_.log.Info("server plugin started", {{"plugin", cfg.name}, {"pid", pid}});

  // One splitter for each pipe, so unfinished lines of the two streams do not run together.
  PluginLineSplitter split[2];
  std::vector<std::string_view> batch;
  std::vector<char> buf(kPluginReadChunk);
  const bool debug = h_.log.Enabled(Level::Debug);
  auto emitTo = [&](std::string_view line) {
    batch.push_back(line);
    if (debug) h_.log.Debug("plugin output", {{"plugin", cfg.name}, {"line", std::string(line)}});
  };
  // Lines that point into the read buffer or a splitter are stored before
  // either is touched again.
  auto flush = [&] {
    p.addLogs(batch);
    batch.clear();
  };
  auto readPipe = [&](int which) {
    int fd = which == 0 ? c.Out() : c.Err();
    // Lines in the read buffer are stored together after the chunk; one in
    // the splitter's buffer at once, in its place among them.
    auto take = [&](std::string_view line, bool own) {
      if (own) {
        flush();
        p.addLog(line);
        if (debug) h_.log.Debug("plugin output", {{"plugin", cfg.name}, {"line", std::string(line)}});
        return;
      }
      emitTo(line);
    };
    // One read per call: a plugin that writes without pause cannot keep the loop from the other
    // pipe or from its cancel and kill checks.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      split[which].feed(std::string_view(buf.data(), static_cast<size_t>(n)), take);
      flush();
      return;
    }
    // Nothing to read yet; the next poll tries again. End of file and other errors go on to emit
    // the last unfinished line and close the pipe.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    split[which].finish(take);
    flush();
    if (which == 0) {
      c.CloseOut();
    } else {
      c.CloseErr();
    }
  };

  bool cancelled = false;
  bool exited = false;
  // A drainUntil equal to the default time point means the process has not yet been seen to exit.
  std::chrono::steady_clock::time_point killAt{}, drainUntil{};
  bool killed = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Entered once per run: it asks the process to end and sets the time at which it is killed, 5
    // s later by default.
    if (!exited && !cancelled && l.isCancelled()) {
      cancelled = true;
      c.Terminate();
      killAt = now + h_.stopGrace;
    }
    if (!exited && cancelled && !killed && now >= killAt) {
      c.Kill();
      killed = true;
    }
    if (!exited && c.ExitFd() < 0 && c.ExitedNow()) exited = true;
    // Output written just before the exit may still be in the pipes, so reading goes on until both
    // are closed or drainGrace has passed. The limit matters when another process still holds a
    // pipe open.
    if (exited && drainUntil == std::chrono::steady_clock::time_point{}) drainUntil = now + h_.drainGrace;
    if (exited && ((c.Out() < 0 && c.Err() < 0) || now >= drainUntil)) break;
    pollfd fds[4];
    // An index of -1 means the descriptor is not polled in this round.
    int n = 0, iOut = -1, iErr = -1, iExit = -1, iWake = -1;
    if (c.Out() >= 0) fds[iOut = n++] = {c.Out(), POLLIN, 0};
    if (c.Err() >= 0) fds[iErr = n++] = {c.Err(), POLLIN, 0};
    if (!exited && c.ExitFd() >= 0) fds[iExit = n++] = {c.ExitFd(), POLLIN, 0};
    if (!cancelled && l.wakeFd >= 0) fds[iWake = n++] = {l.wakeFd, POLLIN, 0};
    int timeout = 1000;
    if (exited) {
      // Clamped at 0, since a negative timeout would make poll wait without limit.
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - now).count()));
    } else if (cancelled && !killed) {
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(killAt - now).count()));
    }
    // Without a descriptor that signals the exit, ExitedNow has to be asked again and again, here
    // at least every 100 ms.
    if (c.ExitFd() < 0 && !exited) timeout = std::min(timeout, 100);
    int got = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (got < 0 && errno != EINTR) break;
    // A timeout or an interrupting signal leads back to the top, where the deadlines and the
    // cancel flag are checked again.
    if (got <= 0) continue;
    // A pipe closed by the other side may report POLLHUP without POLLIN; reading it then returns
    // 0, which leads readPipe to close it.
    if (iOut >= 0 && (fds[iOut].revents & (POLLIN | POLLHUP | POLLERR))) readPipe(0);
    if (iErr >= 0 && (fds[iErr].revents & (POLLIN | POLLHUP | POLLERR))) readPipe(1);
    if (iExit >= 0 && (fds[iExit].revents & (POLLIN | POLLHUP | POLLERR))) exited = c.ExitedNow();
    if (iWake >= 0 && (fds[iWake].revents & POLLIN)) {
      uint64_t v;
      // Reading resets the eventfd counter; the flag itself is picked up at the top of the loop.
      ssize_t r = ::read(l.wakeFd, &v, sizeof v);
      (void)r;
    }
  }
  // The exit counts when the process ends: a child of the plugin that kept
  // the pipes open is ended with the rest of the group.
  c.CloseOut();
  c.CloseErr();
  // Also needed when poll failed and the loop was left with the process still running.
  c.Kill();
  c.Reap();
  // The second test covers a cancel that came after the loop's last check: the run then counts as
  // stopped and is not reported as a failure.
  if (cancelled || l.isCancelled()) {
    p.addLog("KELB TAK: plugin stopped");
    h_.log.Info("server plugin stopped", {{"plugin", cfg.name}});
    return std::nullopt;
  }
  return describeExit(c.Signalled() ? -1 : c.Code());
}

}  // namespace kelb::server
