#include <csignal>
#include <string>
#include <vector>

#include "cmd/cmd.hpp"

// jemalloc hands the pages freed after a burst (a storm's reports, the queues
// that held them) back to the system only while some thread allocates; its
// own background thread does it for a server that has gone quiet, which
// would otherwise keep a burst's memory. Without jemalloc nothing reads this.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}

int main(int argc, char** argv) {
  // A peer that hangs up is an error of that one write, never the end of the
  // process: every library that writes to a socket (OpenSSL, libcurl, Asio)
  // then sees EPIPE instead of a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelb::cmd::realMain(args);
}
