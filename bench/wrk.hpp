// wrk against a port of 127.0.0.1 over keep-alive, and the figures of its
// report. A benchmark prints the report and never fails when wrk is
// missing: it gives no figure then.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelb::bench {

struct WrkReport {
  std::string text;      // what wrk printed
  double perSecond = 0;  // "Requests/sec:"
  double requests = 0;   // the count of "N requests in ..."
  double non2xx = 0;     // "Non-2xx or 3xx responses:"
};

inline double wrkFigure(const std::string& out, const std::string& label) {
  size_t p = out.find(label);
  if (p == std::string::npos) return 0;
  return std::atof(out.c_str() + p + label.size());
}

// header: one "Name: value" line or empty.
inline WrkReport runWrk(int port, const std::string& path, const std::string& header = "",
                        const std::string& shape = "-t4 -c64 -d3s") {
  std::string cmd = "wrk " + shape;
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  WrkReport r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.text.append(buf, n);
  pclose(f);
  r.perSecond = wrkFigure(r.text, "Requests/sec:");
  r.non2xx = wrkFigure(r.text, "Non-2xx or 3xx responses:");
  size_t at = r.text.find(" requests in ");
  if (at != std::string::npos) {
    size_t start = r.text.rfind('\n', at);
    r.requests = std::atof(r.text.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  return r;
}

// User and system CPU time of this process, in seconds.
inline double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace kelb::bench
