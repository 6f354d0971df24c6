// The python3-grpcio peer of tests/data/grpcx/grpc_peer.py as a child
// process: JSON commands on its standard input, one JSON answer per line on
// its standard output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include "support/paths.hpp"

// POSIX has programs declare this themselves; it is handed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace kelb::testing {

inline std::string grpcPeerScript() {
  return ::kelb::testing::SourceDir() + "/tests/data/grpcx/grpc_peer.py";
}
inline std::string fedProto() {
  return ::kelb::testing::SourceDir() + "/tests/data/takproto/fed.proto";
}

// The high half of each byte comes first, in lower case, so the byte 0xAF becomes "af". The loop
// variable is unsigned char so that bytes from 0x80 up don't give a negative index into the digit
// table.
inline std::string hexOf(std::string_view b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// The reverse of hexOf: "4a" gives 4 * 16 + 10 = 74, the letter J. Digits above 9 must be in lower
// case, and a last digit without a partner is dropped.
inline std::string unhex(std::string_view h) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(v(h[i]) * 16 + v(h[i + 1]));
  return out;
}

class GrpcPeer {
 public:
  // Debian's own python3, never one of a version manager.
  explicit GrpcPeer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    // The process id and the counter together keep the files of two peers apart, within one test
    // program and between programs running at once.
    errFile_ =
        std::string("/tmp/grpc-peer-") + std::to_string(::getpid()) + "-" + std::to_string(++seq()) + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child must not hold the parent's ends. With its own copy of the write end open, it would
    // never see end of file on its standard input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> argv{"/usr/bin/python3", grpcPeerScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers reach into the strings of argv, so argv must be complete before they are taken.
    // The null pointer ends the list.
    std::vector<char*> c;
    for (auto& s : argv) c.push_back(s.data());
    c.push_back(nullptr);
    // On failure pid_ goes back to -1, which keeps the destructor from calling kill and waitpid.
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, c.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(in_, F_SETFD, FD_CLOEXEC);
    ::fcntl(out_, F_SETFD, FD_CLOEXEC);
  }
  // The child is killed without waiting for it to finish, then reaped so that no zombie stays
  // behind. The error file goes too, so errors() has to be read while the peer object still
  // exists.
  ~GrpcPeer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::unlink(errFile_.c_str());
  }
  GrpcPeer(const GrpcPeer&) = delete;
  GrpcPeer& operator=(const GrpcPeer&) = delete;

  // One line of output, or "" after the limit.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the clock is read, because one read may bring several lines.
      // The rest stays in buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the time left decides whether to
      // give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::read(out_, b, sizeof b);
      // End of file or a read error ends the wait at once, without using up the limit.
      if (n <= 0) return {};
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

  // Sends one command and returns its answer ({} when none came).
  boost::json::object cmd(const boost::json::object& c) {
    std::string l = boost::json::serialize(c) + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
    std::string a = line();
    boost::system::error_code ec;
    // The empty string that line() gives after a timeout or end of file is not valid JSON, so it
    // ends up as the empty object too.
    auto v = boost::json::parse(a, ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }

  std::string errors() const {
    std::ifstream f(errFile_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  // A static inside the function gives a header one counter for the whole program, without a
  // definition in a source file.
  static int& seq() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::string errFile_;
};

// Helpers over the answers.
inline bool isMsg(const boost::json::object& a) {
  return a.contains("ok") && a.at("ok").as_bool() && a.contains("resp");
}
// The status codes of gRPC start at 0 for OK, so -1 can't be mistaken for one.
inline std::int64_t codeOf(const boost::json::object& a) {
  return a.contains("code") ? a.at("code").as_int64() : -1;
}
inline std::string detailsOf(const boost::json::object& a) {
  return a.contains("details") ? std::string(a.at("details").as_string()) : std::string();
}
// A missing response and an empty one both give "", and isMsg tells them apart.
inline std::string respOf(const boost::json::object& a) {
  return a.contains("resp") ? unhex(a.at("resp").as_string()) : std::string();
}

}  // namespace kelb::testing
