/*
 * Runs a child to its end while feeding its input and collecting both outputs on the calling
 * thread. Run builds the whole environment, starts the child through Spawn and then polls the
 * three pipes together, so that neither side blocks the other on a full pipe. One deadline covers
 * both the polling and the final wait for the exit; when it passes, the group is killed and the
 * child reaped. SIGPIPE stays blocked in this thread throughout.
 */
#include "safe/run.hpp"
#include "safe/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <pthread.h>

extern char** environ;

namespace kelb::safe {

namespace {

std::vector<std::string> environment(const RunOptions& o) {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const auto& [k, _] : o.env) {
      // The "=" check keeps longer names apart: replacing PATH leaves PATHEXT=x alone. The size
      // test comes first so that the index stays in range.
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
    // A SIGPIPE already pending before the block is not ours to take and is left for the old mask
    // to deliver. Otherwise it must be consumed before the mask is restored, or it would strike at
    // that moment.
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
  SpawnOptions so;
  so.env = environment(o);
  so.inputPipe = true;
  auto child = Spawn(program, args, so);
  if (!child) return std::unexpected(child.error());
  Child& c = *child;
  ::fcntl(c.In(), F_SETFL, O_NONBLOCK);
  NoSigpipe quiet;

  RunResult res;
  size_t written = 0;
  // With nothing to write, the child must see the end of its input at once instead of waiting for
  // it.
  if (o.input.empty()) c.CloseIn();
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  auto keep = [&](std::string& into, const char* buf, size_t n) {
    // With maxOutput 10, 8 bytes held and 5 arriving, room is 2: two are kept and truncated is
    // set. Reading goes on after the limit, so a talkative child does not stall on a full pipe.
    size_t room = o.maxOutput > into.size() ? o.maxOutput - into.size() : 0;
    if (n > room) res.truncated = true;
    into.append(buf, std::min(n, room));
  };
  // An output ends only when every holder of its write end has closed it, so a descendant that
  // keeps one open also uses up the time limit.
  while (c.Out() >= 0 || c.Err() >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    pollfd p[3];
    int n = 0;
    // Closed pipes are left out of the poll set, so the places shift; -1 marks a pipe that was not
    // polled this round.
    int iOut = -1, iErr = -1, iIn = -1;
    if (c.Out() >= 0) p[iOut = n++] = {c.Out(), POLLIN, 0};
    if (c.Err() >= 0) p[iErr = n++] = {c.Err(), POLLIN, 0};
    if (c.In() >= 0) p[iIn = n++] = {c.In(), POLLOUT, 0};
    int got = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (got < 0 && errno != EINTR) break;
    if (got <= 0) continue;
    char buf[16384];
    auto drain = [&](int i, int fd, void (Child::*close)(), std::string& into) {
      // POLLHUP can come with data still in the pipe, so it leads to a read; only a read of 0 or a
      // real error closes the end.
      if (i < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        keep(into, buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (c.*close)();
      }
    };
    drain(iOut, c.Out(), &Child::CloseOut, res.out);
    drain(iErr, c.Err(), &Child::CloseErr, res.err);
    if (iIn >= 0 && (p[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(c.In(), o.input.data() + written, o.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading early closes its end: the rest is dropped.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == o.input.size()) c.CloseIn();
    }
  }
  // The child may have closed its outputs without reading all its input.
  c.CloseIn();
  if (res.timedOut) {
    c.Kill();
    c.Reap();
    return res;
  }
  // Output closed: the child is ending, but may still hold on; the limit holds.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives a negative rest; it becomes 0, a mere check whether the child
  // has ended.
  if (!c.WaitExit(std::max(left, std::chrono::milliseconds(0)))) {
    res.timedOut = true;
    c.Kill();
    c.Reap();
    return res;
  }
  res.exitCode = c.Reap();
  return res;
}

}  // namespace kelb::safe
