// Runs a helper program of the tests and keeps what it printed.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace kelb::server::testing {

struct ProcResult {
  int rc = -1;
  std::string out;  // standard output (standard error goes to the test's)
};

inline ProcResult runCommand(const std::string& cmd) {
  ProcResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Debian's interpreter, which has python3-jwt, aiosmtpd and cryptography.
inline const char* kPython = "/usr/bin/python3";

}  // namespace kelb::server::testing
