#include <csignal>
#include <string>
#include <vector>

#include "cmd/cmd.hpp"

int main(int argc, char** argv) {
  // A peer that hangs up is an error of that one write, never the end of the
  // process: every library that writes to a socket (OpenSSL, libcurl, Asio)
  // then sees EPIPE instead of a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelb::cmd::realMain(args);
}
