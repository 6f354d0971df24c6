// The run command and the serve loop: build the server, make sure an
// administrator exists, start it, print the banner, then wait for a stop
// signal, a restart request or the exit request of an update.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "flock/flock.hpp"
#include "server/frame/config.hpp"
#include "server/core/banner.hpp"
#include "server/core/server.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/stream_service.hpp"

// POSIX leaves the declaration of environ to the program. cmdSupervise hands it to posix_spawn so
// that the server inherits this process's environment.
extern char** environ;

namespace kelb::cmd {

namespace fs = std::filesystem;
using server::Server;
using server::StopSignal;
using Clock = std::chrono::steady_clock;

inline constexpr ErrorId ErrUpdated{
    "updated to a new version; it restarts automatically when installed as a service, otherwise start it "
    "again"};

namespace {

int sigPipe[2] = {-1, -1};

// A handler may use only async-signal-safe calls: write is one, while taking locks and notifying
// condition variables are not. So it sends a byte and leaves the work to the thread in
// stopSignals.
void onSignal(int) {
  char b = 1;
  ssize_t r = ::write(sigPipe[1], &b, 1);
  (void)r;
}

}  // namespace

StopSignal& stopSignals() {
  static StopSignal stop;
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a pipe no handler is installed, and SIGINT and SIGTERM keep the action they had.
    if (::pipe(sigPipe) != 0) return;
    ::fcntl(sigPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(sigPipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // The first byte fires stop for an orderly end; a second one ends the process at once with
    // _exit, which skips the usual clean-up and so does not wait for a shutdown that hangs.
    std::thread([] {
      int seen = 0;
      char b;
      while (::read(sigPipe[0], &b, 1) == 1) {
        if (++seen == 1) {
          stop.Fire();
        } else {
          ::_exit(1);
        }
      }
    }).detach();
  });
  return stop;
}

// Sleeps for d or until stop fires, and tells which: true means stopped. openServer and
// cmdSupervise use it as a pause that a stop can cut short.
bool waitStop(StopSignal& stop, Clock::duration d) {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto id = stop.OnStop([&] {
    std::lock_guard lk(m);
    fired = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(m);
    cv.wait_for(lk, d, [&] { return fired; });
  }
  // The callback refers to locals of this call, so it is removed before they go. fired is read
  // again afterwards, which counts a stop that came just after the time ran out.
  stop.Remove(id);
  std::lock_guard lk(m);
  return fired;
}

namespace {

// --address and --name (or their environment variables), applied once the
// data directory is ours.
struct RunSettings {
  // Empty means not given. cmdRun fills both once, and serve applies them to each server it opens,
  // so they also hold after a restart.
  std::string address, name;
};
RunSettings& runSettings() {
  static RunSettings s;
  return s;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// systemd sets INVOCATION_ID for the processes of a unit and JOURNAL_STREAM when their output goes
// to the journal; either one is enough.
bool underJournal() {
  return !envOr("INVOCATION_ID").empty() || !envOr("JOURNAL_STREAM").empty();
}

std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Used when opening failed and there is no Server to log through. Failures here are passed over,
// since the caller still returns the error.
void logStartupError(const std::string& dataDir, const Error& err) {
  fs::path logs = fs::path(dataDir) / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  ::chmod(logs.c_str(), 0700);
  int fd = ::open((logs / "kelb-tak.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = localNow() + " ERROR could not start: " + err.message() + "\n";
  ssize_t r = ::write(fd, line.data(), line.size());
  (void)r;
  ::close(fd);
}

// Has three outcomes: a server, an error, or a null pointer when stop fired during the wait, which
// serve treats as a normal end.
Result<std::unique_ptr<Server>> openServer(const std::string& dataDir, const Server::ConsoleSink& console,
                                           StopSignal& stop, Clock::duration wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto s = Server::New(dataDir, console, Version());
    if (s) return s;
    // Waiting helps only while another process holds the directory, so other errors are returned
    // at once. With a wait of zero the deadline has passed by the first check below.
    if (!server::IsAlreadyRunning(s.error())) return std::unexpected(s.error());
    if (Clock::now() >= deadline) {
      int64_t pid = flock::Owner((fs::path(dataDir) / "kelb-tak.lock").string());
      return Failf("KELB TAK is already running with data directory {} (process {}); see 'kelb-tak status'",
                   dataDir, pid);
    }
    if (waitStop(stop, std::chrono::seconds(1))) return std::unique_ptr<Server>();
  }
}

// The run settings go in through the server that holds the lock, never by
// writing config.json beside a server that may be running.
Status applyRunSettings(Server& s) {
  const RunSettings& rs = runSettings();
  if (rs.address.empty() && rs.name.empty()) return Ok();
  auto cur = s.Config();
  bool same = (rs.address.empty() || rs.address == cur->address) && (rs.name.empty() || rs.name == cur->name);
  if (same) return Ok();
  auto [cfg, st] = s.UpdateConfig([&](server::Config& c) -> Status {
    if (!rs.address.empty()) c.address = rs.address;
    if (!rs.name.empty()) c.name = rs.name;
    return server::validateConfig(c);
  });
  if (!st) return st;
  // The server certificate names the address.
  return s.EnsureServerCert();
}

Status serve(const std::string& dataDir, const Server::ConsoleSink& console, StopSignal& stop,
             bool interactive, Clock::duration firstWait) {
  Clock::duration wait = firstWait;
  bool first = true;
  for (;;) {
    auto opened = openServer(dataDir, console, stop, wait);
    if (!opened) {
      if (!interactive) logStartupError(dataDir, opened.error());
      return std::unexpected(opened.error());
    }
    std::unique_ptr<Server> srv = std::move(*opened);
    if (!srv) return Ok();  // stopped while waiting for the directory
    if (auto st = applyRunSettings(*srv); !st) {
      srv->Log().Error("could not apply the run settings", {{"err", st.error()}});
      srv->Stop();
      return st;
    }
    server::AdminAccount admin;
    if (auto a = srv->EnsureAdmin(AdminPassword()); a) {
      admin = *a;
    } else {
      srv->Log().Error("could not create the administrator account", {{"err", a.error()}});
    }
    if (auto st = srv->Start(); !st) {
      srv->Log().Error("could not start", {{"err", st.error()}});
      srv->Stop();
      return st;
    }
    if (first && interactive) server::printBanner(*srv, admin);

    std::mutex m;
    std::condition_variable cv;
    // Taking m before notifying keeps a wake-up from falling between the check of the condition
    // and the sleep, where it would be lost.
    auto wake = [&] {
      std::lock_guard lk(m);
      cv.notify_all();
    };
    srv->SetWakeup(wake);
    auto id = stop.OnStop(wake);
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return stop.Fired() || srv->RestartPending() || srv->UpdateExitPending(); });
    }
    // Both callbacks refer to m and cv, which end with this round of the loop, so they are taken
    // away before the server is stopped.
    stop.Remove(id);
    srv->SetWakeup({});
    // The order decides when several requests meet: an update exit comes first, then a stop, and a
    // restart is taken only if neither is pending.
    if (srv->UpdateExitPending()) {
      srv->Stop();
      return Fail(ErrUpdated);
    }
    if (!stop.Fired() && srv->TakeRestart()) {
      srv->Log().Info("restarting");
      srv->Stop();
      // The old server is destroyed before the next round opens the same directory. If that is
      // still held, openServer now tries for up to 30 seconds.
      srv.reset();
      first = false;
      wait = std::chrono::seconds(30);
      continue;
    }
    srv->Stop();
    return Ok();
  }
}

Server::ConsoleSink stderrSink() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace

Status cmdRun(const Args& a) {
  std::string dir = dataDir(a);
  AdminPassword() =
      a.val("admin-password").empty() ? envOr("KELB_TAK_ADMIN_PASSWORD") : a.val("admin-password");
  // Read once and kept for restarts: every child process (the outside
  // certificate signer, plugins) would inherit it from the environment.
  ::unsetenv("KELB_TAK_ADMIN_PASSWORD");
  // The option wins over the variable. An option of blanks alone still hides the variable, and
  // after trimming it counts as not given.
  runSettings().address = trimmed(a.val("address").empty() ? envOr("KELB_TAK_ADDRESS") : a.val("address"));
  runSettings().name = trimmed(a.val("name").empty() ? envOr("KELB_TAK_NAME") : a.val("name"));
  StopSignal& stop = stopSignals();
  // A service run waits up to 90 seconds for the directory and logs a failure to open it; the
  // console run below does not wait and prints the banner.
  if (a.on("service") || underJournal()) {
    Server::ConsoleSink sink = underJournal() && !a.on("quiet") ? stderrSink() : Server::ConsoleSink();
    return serve(dir, sink, stop, false, std::chrono::seconds(90));
  }
  return serve(dir, a.on("quiet") ? Server::ConsoleSink() : stderrSink(), stop, true,
               Clock::duration::zero());
}

Status cmdService(const Args& a) {
  // There is no service control manager here: under systemd this is the
  // service run, otherwise a console run.
  std::string dir = dataDir(a);
  ::unsetenv("KELB_TAK_ADMIN_PASSWORD");  // never passed on to child processes
  StopSignal& stop = stopSignals();
  if (underJournal()) return serve(dir, stderrSink(), stop, false, std::chrono::seconds(90));
  return serve(dir, stderrSink(), stop, true, Clock::duration::zero());
}

namespace {

std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z gives "+0200", and the colon goes before the last two digits to make "+02:00".
  if (s.size() > 5) s.insert(s.size() - 2, ":");
  return s;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "unknown exit";
}

}  // namespace

Status cmdSupervise(const Args& a) {
  if (a.pos.empty()) return Fail(ErrUsage);
  std::error_code ec;
  // Read once, before the loop: on Linux the link reads with " (deleted)" added once the running
  // program's file has been replaced, while the path kept here starts whatever program lies there
  // now.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("cannot find the program itself: {}", ec.message());
  StopSignal& stop = stopSignals();
  auto backoff = std::chrono::seconds(1);
  for (;;) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), a.pos.begin(), a.pos.end());
    std::vector<char*> cargv;
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn has
    // returned.
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, cargv.data(), environ);
    if (rc != 0) {
      std::fprintf(stderr, "%s supervise: cannot start: %s\n", rfc3339Now().c_str(), std::strerror(rc));
    } else {
      auto started = Clock::now();
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      int status = 0;
      // waitpid blocks, so it has a thread of its own; the loop can then wait on cv for the
      // child's end and for a stop at the same time.
      std::thread waiter([&] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lk(m);
        status = st;
        done = true;
        cv.notify_all();
      });
      auto id = stop.OnStop([&] {
        std::lock_guard lk(m);
        cv.notify_all();
      });
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done || stop.Fired(); });
      }
      stop.Remove(id);
      if (stop.Fired()) {
        bool ended;
        {
          std::unique_lock lk(m);
          if (!done && ::kill(pid, SIGTERM) != 0) ::kill(pid, SIGKILL);
          // The child gets 25 seconds to end. wait_for gives up m while it sleeps, which the
          // waiter needs in order to set done.
          ended = cv.wait_for(lk, std::chrono::seconds(25), [&] { return done; });
        }
        if (!ended) ::kill(pid, SIGKILL);
        waiter.join();
        return Ok();
      }
      waiter.join();
      if (Clock::now() - started > std::chrono::seconds(60)) backoff = std::chrono::seconds(1);
      std::fprintf(stderr, "%s supervise: server exited (%s); restarting in %llds\n", rfc3339Now().c_str(),
                   exitText(status).c_str(), static_cast<long long>(backoff.count()));
    }
    if (waitStop(stop, backoff)) return Ok();
    // The pauses grow 1, 2, 4, 8, 16, 32 seconds and stay at 32, as the test looks at the value
    // before doubling. Failed spawns come through here too.
    if (backoff < std::chrono::seconds(30)) backoff *= 2;
  }
}

}  // namespace kelb::cmd
