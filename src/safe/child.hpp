// A child program that the caller holds while it runs (a supervised server
// plugin): its own process group, standard input from the null device, the
// two output pipes handed to the caller, a working folder, an environment
// given whole, and on Linux a signal sent to it when the thread that started
// it ends (the server's death). Run (run.hpp) starts its children the same way.
//
//   safe::SpawnOptions o{.dir = work, .env = vars, .deathSignal = SIGTERM};
//   auto c = safe::Spawn(program, args, o);
//   ... poll c->Out(), c->Err() and c->ExitFd() ...
//   c->Terminate();
//   if (!c->WaitExit(5s)) c->Kill();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelb::safe {

struct SpawnOptions {
  std::string dir;               // the child's current folder; empty: the caller's
  std::vector<std::string> env;  // the whole environment, "NAME=value" each
  bool inputPipe = false;        // a pipe to standard input instead of the null device
  int deathSignal = 0;           // sent to the child when the starting thread ends; 0: none
};

class Child {
 public:
  Child() = default;
  ~Child();  // a child still there is killed with its group and reaped
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // The read ends of standard output and standard error, and the write end
  // of standard input with inputPipe; -1 once closed. Blocking descriptors,
  // closed on exec.
  int Out() const { return out_; }
  int Err() const { return err_; }
  int In() const { return in_; }
  void CloseOut();
  void CloseErr();
  void CloseIn();
  // Readable once the process has ended (a process descriptor); -1 where
  // the system has none, and ExitedNow must then be polled.
  int ExitFd() const { return pidfd_; }

  // Whether the process has ended, without reaping it: its id (and with it
  // the group's) stays reserved until Reap, so a signal to the group never
  // reaches a stranger.
  bool ExitedNow();
  // Waits at most limit for the end; true when it ended.
  bool WaitExit(std::chrono::milliseconds limit);
  // SIGTERM and SIGKILL to the whole process group.
  void Terminate();
  void Kill();
  // Waits for the end and collects the status: the exit code, or 128 plus
  // the signal; -1 when it is unknown. Later calls give the same value.
  int Reap();
  bool Reaped() const { return reaped_; }
  // How the process ended: exited (code), or killed by a signal.
  bool Signalled() const { return signalled_; }
  int Code() const { return code_; }

 private:
  friend Result<Child> Spawn(const std::string&, const std::vector<std::string>&, const SpawnOptions&);
  void release();
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1, pidfd_ = -1;
  bool reaped_ = false;
  bool signalled_ = false;
  int code_ = -1;
  int status_ = -1;
};

// Starts program (a path, or a name looked up in the caller's PATH) with the
// arguments, never through a shell. The error reads "cannot start PROGRAM:
// REASON"; a NUL inside the program, an argument or a variable is refused
// rather than cut short.
Result<Child> Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& o);

// The path a program name without a slash has in the caller's PATH, as
// Spawn would run it; a name with a slash is returned as it is.
std::optional<std::string> FindOnPath(const std::string& program);

// The caller's environment as "NAME=value" texts.
std::vector<std::string> InheritedEnvironment();

}  // namespace kelb::safe
