// A data directory for the management commands, the binary run on it with
// a fixed time zone, and a server started on it on free loopback ports.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"

namespace kelb::testing {

struct ManageDir {
  std::string dir;
  int http = 0, enroll = 0, tls = 0, tcp = 0, ws = 0;

  // extra: more members of config.json, each ending with a comma.
  explicit ManageDir(const std::string& extra = "", bool withPorts = true) {
    dir = TempDir("kelb-manage");
    if (withPorts) {
      http = FreePort();
      enroll = FreePort();
      tls = FreePort();
      tcp = FreePort();
      ws = FreePort();
    }
    std::ofstream(std::filesystem::path(dir) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "name": "Manage Test", {} "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": 0, "enroll": {},
                       "websocket": {}, "api": 0, "federation": 0, "federationV2": 0}}}})",
        extra, tcp, tls, http, enroll, ws);
  }
  ~ManageDir() { std::filesystem::remove_all(dir); }
  ManageDir(const ManageDir&) = delete;
  ManageDir& operator=(const ManageDir&) = delete;

  std::string config() const { return ReadAll(std::filesystem::path(dir) / "config.json"); }

  // kelb-tak ARGS --data DIR in UTC; input (a file) as standard input.
  Ran run(std::vector<std::string> args, const std::string& input = "", const std::string& cwd = "") const {
    args.insert(args.end(), {"--data", dir});
    return RunBinIn(std::move(args), ExtraEnv{{"TZ=UTC"}, cwd}, input, std::chrono::seconds(60));
  }
};

// `kelb-tak run` on the directory until the end of the scope.
class RunningServer {
 public:
  explicit RunningServer(const ManageDir& d)
      : proc_(std::make_unique<Proc>(std::vector<std::string>{"run", "--data", d.dir},
                                     ExtraEnv{{"TZ=UTC"}, ""})) {
    up = proc_->WaitFor("is running. Press Ctrl+C to stop.", std::chrono::seconds(60));
  }
  ~RunningServer() { stop(); }
  int stop() {
    if (!proc_) return 0;
    proc_->Signal(SIGINT);
    int st = proc_->Wait(std::chrono::seconds(30));
    proc_.reset();
    return st;
  }
  Proc& proc() { return *proc_; }
  bool up = false;

 private:
  std::unique_ptr<Proc> proc_;
};

// A program such as curl or openssl to its end.
inline Ran RunTool(const std::string& program, std::vector<std::string> args, const std::string& input = "") {
  Proc p(program, std::move(args), {}, input);
  int st = p.Wait(std::chrono::seconds(60));
  return {st, p.out, p.err};
}

// The lines of a text.
inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The cells of a line of the table writer: the texts between runs of two
// or more spaces.
inline std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t gap = line.find("  ", i);
    if (gap == std::string::npos) gap = line.size();
    out.push_back(line.substr(i, gap - i));
    i = line.find_first_not_of(' ', gap);
    if (i == std::string::npos) break;
  }
  return out;
}

// The line of a table whose first cell is name; empty when there is none.
inline std::string RowOf(const std::string& table, const std::string& name) {
  for (const auto& line : Lines(table)) {
    if (line.starts_with(name + " ")) return line;
  }
  return {};
}

// A file with the text, for standard input.
inline std::string InputFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string p = (std::filesystem::path(dir) / name).string();
  std::ofstream(p) << text;
  return p;
}

}  // namespace kelb::testing
