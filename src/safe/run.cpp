#include "safe/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <pthread.h>

extern char** environ;

namespace kelb::safe {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

std::vector<std::string> environment(const RunOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const auto& [k, _] : o.env) {
      if (v.size() > k.size() && v.starts_with(k) && v[k.size()] == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(v);
  }
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  return env;
}

// Writes to a child that has closed its input would raise SIGPIPE in a
// program that does not ignore it; the signal is held back for this thread
// while it feeds the child and any pending one is taken before it is let go.
struct NoSigpipe {
  sigset_t old;
  bool pending = false;
  NoSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t before;
    sigpending(&before);
    pending = sigismember(&before, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~NoSigpipe() {
    if (!pending) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

}  // namespace

Result<RunResult> Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& o) {
  Fd inR, inW, outR, outW, errR, errW;
  if (!makePipe(inR, inW) || !makePipe(outR, outW) || !makePipe(errR, errW))
    return Failf("cannot start {}: {}", program, std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  // Sockets and files of the server are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = environment(o);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("cannot start {}: {}", program, std::strerror(rc));
  inR.reset();
  outW.reset();
  errW.reset();
  ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  NoSigpipe quiet;

  RunResult res;
  size_t written = 0;
  if (o.input.empty()) inW.reset();
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  auto keep = [&](std::string& into, const char* buf, size_t n) {
    size_t room = o.maxOutput > into.size() ? o.maxOutput - into.size() : 0;
    if (n > room) res.truncated = true;
    into.append(buf, std::min(n, room));
  };
  while (outR.fd >= 0 || errR.fd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    pollfd p[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outR.fd >= 0) p[iOut = n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) p[iErr = n++] = {errR.fd, POLLIN, 0};
    if (inW.fd >= 0) p[iIn = n++] = {inW.fd, POLLOUT, 0};
    int got = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (got < 0 && errno != EINTR) break;
    if (got <= 0) continue;
    char buf[16384];
    auto drain = [&](int i, Fd& fd, std::string& into) {
      if (i < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        keep(into, buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(iOut, outR, res.out);
    drain(iErr, errR, res.err);
    if (iIn >= 0 && (p[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inW.fd, o.input.data() + written, o.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading early closes its end: the rest is dropped.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == o.input.size()) inW.reset();
    }
  }
  inW.reset();
  int status = 0;
  if (res.timedOut) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return res;
  }
  // Output closed: the child is ending, but may still hold on; the limit holds.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return res;
    if (std::chrono::steady_clock::now() >= deadline) {
      res.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return res;
    }
    ::usleep(2000);
  }
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

}  // namespace kelb::safe
