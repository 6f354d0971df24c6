// Runs the kelb-tak binary as a child process with its output collected,
// for tests that drive the program as a person would.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "support/paths.hpp"

extern char** environ;

namespace kelb::testing {

// Polls f every 20 ms until it holds or the limit passes; the last answer.
template <class F>
bool PollUntil(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

inline std::string binary() {
  const char* b = std::getenv("KELB_TAK_BIN");
  return b ? b : ::kelb::testing::BinaryDir() + "/kelb-tak";
}

// Variables ("NAME=value") a child gets besides the test's own environment;
// one the test has already is replaced.
struct ExtraEnv {
  std::vector<std::string> vars;
  std::string cwd;  // the folder the child starts in; empty: the test's own
};

// Called with the data folder of every run of the binary given one with
// --data, before it starts (tests/support/spare_keys.cpp leaves keys there).
inline std::function<void(const std::string& dataDir)>& BeforeDataFolderRun() {
  static std::function<void(const std::string&)> f;
  return f;
}

class Proc {
 public:
  explicit Proc(std::vector<std::string> args) : Proc(binary(), std::move(args)) {}
  Proc(std::vector<std::string> args, ExtraEnv extra) : Proc(binary(), std::move(args), std::move(extra)) {}
  // Any program, by its path; its standard input is the file input (empty:
  // /dev/null).
  Proc(const std::string& program, std::vector<std::string> args, ExtraEnv extra = {},
       const std::string& input = "") {
    if (program == binary() && BeforeDataFolderRun())
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--data") BeforeDataFolderRun()(args[i + 1]);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    if (!extra.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, extra.cwd.c_str());
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c;
    for (auto& s : argv) c.push_back(s.data());
    c.push_back(nullptr);
    // The child must not inherit a terminal's variables that change the run mode.
    std::vector<std::string> env;
    auto replaced = [&](std::string_view v) {
      for (const auto& x : extra.vars) {
        auto eq = x.find('=');
        if (eq != std::string::npos && v.starts_with(std::string_view(x).substr(0, eq + 1))) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("INVOCATION_ID=") || v.starts_with("JOURNAL_STREAM=") || v.starts_with("KELB_TAK_") ||
          replaced(v))
        continue;
      env.emplace_back(v);
    }
    env.insert(env.end(), extra.vars.begin(), extra.vars.end());
    std::vector<char*> ce;
    for (auto& s : env) ce.push_back(s.data());
    ce.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, c.data(), ce.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads what is there (up to the wait) into the collected output.
  void Pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[8192];
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n > 0) err.append(buf, static_cast<size_t>(n));
    }
  }

  // Until text shows in stdout or stderr; false after the limit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out.find(text) != std::string::npos || err.find(text) != std::string::npos) return true;
      if (exited_) return false;
      Pump(std::chrono::milliseconds(50));
      poll();
    }
    return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status, or -1 when it did not end within the limit.
  int Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      Pump(std::chrono::milliseconds(20));
      poll();
    }
    for (int i = 0; i < 20; ++i) Pump(std::chrono::milliseconds(5));
    return exited_ ? status_ : -1;
  }

  std::string out, err;

 private:
  void poll() {
    if (exited_) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Under AddressSanitizer a process's peak memory also holds the quarantine
// of freed blocks (256 MiB unless told otherwise); a test that measures a
// child's memory gives it a small one (8 MiB) with these variables.
inline std::vector<std::string> SmallQuarantine() {
#if defined(__SANITIZE_ADDRESS__)
  const char* o = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (o && *o ? std::string(o) + ":" : "") + "quarantine_size_mb=8"};
#else
  return {};
#endif
}

// Runs to the end.
struct Ran {
  int status;
  std::string out, err;
};
inline Ran RunBin(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Proc p(std::move(args));
  int st = p.Wait(limit);
  return {st, p.out, p.err};
}

// The same with the file input as standard input.
inline Ran RunBinWithInput(std::vector<std::string> args, const std::string& input,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Proc p(binary(), std::move(args), {}, input);
  int st = p.Wait(limit);
  return {st, p.out, p.err};
}

// With variables, a starting folder and standard input of its own.
inline Ran RunBinIn(std::vector<std::string> args, ExtraEnv extra, const std::string& input = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Proc p(binary(), std::move(args), std::move(extra), input);
  int st = p.Wait(limit);
  return {st, p.out, p.err};
}

// Ports for the servers the tests start, claimed across every process of
// the suite. ctest runs many programs at once, and a port that is free when
// one picks it could otherwise be picked by another before the first binds
// it. The claim is a listening socket in the abstract Unix namespace named
// after the port ("kelb-test-port-N"): binding it is atomic, only one process
// holds it, and the kernel lets go of it when that process ends, however it
// ends. The browser harness (tests/browser/harness.mjs) and the benchmark
// scripts (bench/ports.py) claim the same way from the same range, which lies
// below the kernel's ephemeral range, so no outgoing connection lands on a
// claimed port between this check and the server's bind.
inline constexpr int kClaimLow = 20000, kClaimHigh = 32000;

inline bool ClaimPort(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "kelb-test-port-" + std::to_string(port);
  // sun_path[0] == 0: abstract. The name is padded with zeros to the whole
  // of sun_path, as node names an abstract socket, so that both name the
  // same one.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and with it the claim
}

inline int FreePort() {
  auto freeFor = [](int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int> pick(kClaimLow, kClaimHigh - 1);
  for (int i = 0; i < 5000; ++i) {
    int port = pick(rng);
    // A port this process claimed before is not claimed again: it was
    // handed out already.
    if (!ClaimPort(port)) continue;
    if (!freeFor(SOCK_STREAM, port) || !freeFor(SOCK_DGRAM, port)) continue;
    return port;
  }
  std::fprintf(stderr, "FreePort: no free port left in %d-%d\n", kClaimLow, kClaimHigh);
  std::abort();
}

// Whether something accepts TCP connections on the loopback port.
inline bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A fresh folder of its own under the temporary directory.
// The whole content of a file; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string TempDir(const char* prefix = "kelb-test") {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  char* d = ::mkdtemp(t.data());
  return d ? std::string(d) : std::string();
}

// A copy of a program (by default kelb-tak) in a folder of its own that any
// user may enter, removed with the object: for tests that run the program
// as another user, since the build folder may lie where only its owner may
// go (a checkout in a mktemp -d folder is 0700, and so nobody may run
// anything under it).
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program = binary()) {
    dir_ = TempDir("kelb-program");
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(program, path_, ec);
    if (ec) std::fprintf(stderr, "ProgramCopy: cannot copy %s: %s\n", program.c_str(), ec.message().c_str());
    ::chmod(path_.c_str(), 0755);
  }
  ~ProgramCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

}  // namespace kelb::testing
