/*
 * Starts a program in its own process group and manages it through a Child. Spawn prepares paths,
 * arguments and pipes, forks, and lets childSide set up the new process and call execve. A
 * close-on-exec pipe tells the parent how that went: end of file means execve took over, while a
 * ChildFailure record says which step failed. The Child then owns the process and its descriptors;
 * WaitExit and ExitedNow only watch, Reap collects the exit status, and destroying an unreaped
 * Child kills the group first.
 */
#include "safe/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>

extern char** environ;

namespace kelb::safe {

namespace {

constexpr unsigned kCloseRangeCloexec = 1U << 2;

// Setting the descriptor to -1 makes a second call harmless, which release and closeAll rely on.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The program's path as execve takes it: a name without a slash is looked up
// in the caller's PATH, as a shell would.
std::optional<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    // An empty PATH element means the current directory: "/usr/bin::/bin" tries /usr/bin, then
    // ".", then /bin.
    std::string candidate = std::string(d.empty() ? "." : d) + "/" + program;
    struct stat st {};
    // The regular-file test is needed because a directory also passes access with X_OK.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// What the child reports through its error pipe before it gives up.
struct ChildFailure {
  int stage = 0;  // 1: the folder, 2: the program
  int err = 0;
};

// Must be called right after the failing call, as it reads errno. The record is small enough for a
// pipe to take in one piece. _exit avoids running the parent's exit handlers or flushing its
// copied buffers.
[[noreturn]] void childFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t w = ::write(fd, &f, sizeof f);
  (void)w;
  ::_exit(127);
}

// Between fork and exec only async-signal-safe calls: everything the child
// needs was prepared by the parent.
[[noreturn]] void childSide(int errPipe, int in, int out, int err, const char* dir, const char* path,
                            char* const* argv, char* const* envp, int deathSignal, pid_t parent,
                            int maxFd) {
  if (deathSignal > 0) {
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    // The parent may have gone before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  ::setpgid(0, 0);
  // Lift the three sources above the standard numbers first, so that none
  // of them is overwritten by another's dup2.
  int src[3] = {::fcntl(in, F_DUPFD, 3), ::fcntl(out, F_DUPFD, 3), ::fcntl(err, F_DUPFD, 3)};
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0 || ::dup2(src[i], i) < 0) childFail(errPipe, 2);
  }
  // Sockets and files of the caller are not the child's business.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    // Used where close_range or its flag is not available. Descriptors are marked rather than
    // closed in both cases, because errPipe must still work if chdir or execve fails.
    for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve, so they are reset here. This comes before
  // unblocking, or a pending signal could run one of the caller's handlers in the child.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dir && *dir && ::chdir(dir) != 0) childFail(errPipe, 1);
  ::execve(path, argv, envp);
  // execve returns only when it has failed.
  childFail(errPipe, 2);
}

}  // namespace

Child::~Child() {
  release();
}

Child::Child(Child&& o) noexcept {
  *this = std::move(o);
}

// The process held so far is killed and reaped before the other is taken over. The source is left
// with -1 in its pid and descriptors, so destroying it affects nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this == &o) return *this;
  release();
  pid_ = std::exchange(o.pid_, -1);
  out_ = std::exchange(o.out_, -1);
  err_ = std::exchange(o.err_, -1);
  in_ = std::exchange(o.in_, -1);
  pidfd_ = std::exchange(o.pidfd_, -1);
  reaped_ = std::exchange(o.reaped_, false);
  signalled_ = o.signalled_;
  code_ = o.code_;
  status_ = o.status_;
  return *this;
}

// Reaping after the kill avoids leaving a zombie, but it blocks until the process is gone.
void Child::release() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Reap();
  }
  closeFd(out_);
  closeFd(err_);
  closeFd(in_);
  closeFd(pidfd_);
  pid_ = -1;
}

void Child::CloseOut() {
  closeFd(out_);
}
void Child::CloseErr() {
  closeFd(err_);
}
void Child::CloseIn() {
  closeFd(in_);
}

bool Child::ExitedNow() {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the exited process unreaped, so its number cannot be reused and Reap can
    // still fetch the status. info starts zeroed, so a si_pid of 0 means it is still running.
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
}

// The exit test comes before the time test, so a limit of 0 still checks once. With a pidfd, poll
// wakes as soon as the process exits; without one, the loop looks again about every 10 ms.
bool Child::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ExitedNow()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void Child::Terminate() {
  // The negative number addresses the whole group, including the program's own children that
  // stayed in it. After reaping, the number could belong to something else, hence the test.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGTERM);
}

void Child::Kill() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

// Blocks until the process exits; later calls return the stored code. A normal exit gives its own
// code, death by signal gives 128 plus the signal number, so SIGKILL (9) gives 137, and a failed
// wait gives -1.
int Child::Reap() {
  if (reaped_ || pid_ <= 0) return code_;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, 0);
  } while (w < 0 && errno == EINTR);
  reaped_ = true;
  closeFd(pidfd_);
  if (w != pid_) return code_ = -1;
  status_ = status;
  if (WIFEXITED(status)) {
    code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signalled_ = true;
    code_ = 128 + WTERMSIG(status);
  }
  return code_;
}

std::optional<std::string> FindOnPath(const std::string& program) {
  return resolveProgram(program);
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Returns once the child has either entered the program or reported why it could not, so a missing
// folder or program is an error here rather than an exit code later.
Result<Child> Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& o) {
  bool nul = hasNul(program) || hasNul(o.dir);
  for (const auto& a : args) nul = nul || hasNul(a);
  for (const auto& e : o.env) nul = nul || hasNul(e);
  // execve takes C strings, which would silently end at the NUL.
  if (nul) return Failf("cannot start {}: a NUL character in the program, its arguments or environment", program);
  auto path = resolveProgram(program);
  if (!path) return Failf("cannot start {}: {}", program, std::strerror(ENOENT));

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer into argv's strings, so argv must not change after this. All of it is built
  // before the fork because allocating memory is not allowed between fork and exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = o.env;
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Starting at -1 lets closeAll run after a failure at any point. Without an input pipe inP stays
  // that way, and the Child gets no input descriptor.
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1}, failP[2] = {-1, -1};
  int nullIn = -1;
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP, failP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(nullIn);
  };
  if ((o.inputPipe ? ::pipe2(inP, O_CLOEXEC) : ((nullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0 ? -1 : 0)) !=
          0 ||
      ::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0 || ::pipe2(failP, O_CLOEXEC) != 0) {
    // Saved first, since closing descriptors may overwrite errno.
    int e = errno;
    closeAll();
    return Failf("cannot start {}: {}", program, std::strerror(e));
  }
  rlimit rl{};
  // The upper bound for the fallback loop in childSide, capped at 1048576 so that a huge limit
  // does not make it run for long.
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                  : 65536;
  const pid_t parent = ::getpid();
  // No handler of the caller may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    childSide(failP[1], o.inputPipe ? inP[0] : nullIn, outP[1], errP[1], o.dir.c_str(), path->c_str(),
              cargv.data(), cenv.data(), o.deathSignal, parent, maxFd);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    closeAll();
    return Failf("cannot start {}: {}", program, std::strerror(forkErr));
  }
  // Both sides set the group, so that it exists whichever runs first.
  ::setpgid(pid, pid);
  // The parent must drop its write ends: with this one open, the read below would never see end of
  // file, and the same goes for readers of the child's output.
  closeFd(failP[1]);
  closeFd(inP[0]);
  closeFd(nullIn);
  closeFd(outP[1]);
  closeFd(errP[1]);

  Child c;
  c.pid_ = pid;
  c.out_ = std::exchange(outP[0], -1);
  c.err_ = std::exchange(errP[0], -1);
  c.in_ = std::exchange(inP[1], -1);
  // The child has not been reaped, so pid still refers to it. On kernels without this call the
  // result is -1 and WaitExit falls back to sleeping.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c.pidfd_ >= 0) ::fcntl(c.pidfd_, F_SETFD, FD_CLOEXEC);

  ChildFailure f;
  ssize_t n;
  do {
    // Blocks until execve closes the child's copy of the pipe, giving 0 bytes, or a full record
    // arrives.
    n = ::read(failP[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  closeFd(failP[0]);
  if (n == static_cast<ssize_t>(sizeof f)) {
    // The child is exiting with 127 at this point, so the wait is short and no zombie remains.
    c.Reap();
    if (f.stage == 1) return Failf("cannot start {}: cannot enter {}: {}", program, o.dir, std::strerror(f.err));
    return Failf("cannot start {}: {}", program, std::strerror(f.err));
  }
  return c;
}

}  // namespace kelb::safe
