// Stand-ins for the machine's administration tools (systemctl, ufw,
// firewall-cmd), so that the service and firewall layers run their real
// calls without touching the service manager or the firewall of the machine.
//
// Each stand-in is one shell script in a temporary folder. It appends its
// name and arguments (tab between them) to calls.log, answers from files the
// test writes, and fails with the text of the file "fail" when a line of
// that file equals its whole call ("ufw allow 8443/tcp comment KELB TAK").
//   systemctl show ...         prints the file "state" (LoadState=... lines)
//   systemctl start|stop ...   copies "after-start" / "after-stop" over "state" when present
//   ufw status                 prints "ufw.status"
//   firewall-cmd --state       "running" while "firewalld.running" exists, else "not running", 252
//   firewall-cmd --permanent --list-ports   prints "firewalld.ports"
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "safe/tool.hpp"

namespace kelb::testing {

class StandIns {
 public:
  StandIns() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-standin-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    for (const char* name : {"systemctl", "ufw", "firewall-cmd"}) {
      std::string path = dir_ + "/" + name;
      // The folder is written into the script: in the namespace below the
      // script is seen under the tool's own path.
      std::ofstream(path) << "#!/bin/sh\nd='" << dir_ << "'\n" << kScript;
      ::chmod(path.c_str(), 0755);
    }
  }
  // The stand-ins of an outer test, inside RunInMachineNamespace.
  explicit StandIns(std::string existing) : dir_(std::move(existing)), owner_(false) {}
  ~StandIns() {
    if (!owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const std::string& dir() const { return dir_; }
  std::string tool(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& file, const std::string& text) const {
    std::ofstream(dir_ + "/" + file) << text;
  }
  void remove(const std::string& file) const {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/" + file, ec);
  }
  // A call that fails with output text.
  void failOn(const std::string& call, const std::string& output) const {
    std::ofstream(dir_ + "/fail", std::ios::app) << call << '\n';
    std::ofstream(dir_ + "/fail-output") << output;
  }

  // Every call so far: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ + "/calls.log");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> call;
      std::stringstream ss(line);
      std::string part;
      while (std::getline(ss, part, '\t')) call.push_back(part);
      out.push_back(call);
    }
    return out;
  }
  // The calls of one tool, each joined by single spaces.
  std::vector<std::string> callsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.empty() || c[0] != name) continue;
      std::string s;
      for (size_t i = 1; i < c.size(); ++i) s += (i > 1 ? " " : "") + c[i];
      out.push_back(s);
    }
    return out;
  }
  void clearCalls() const { remove("calls.log"); }

 private:
  static constexpr const char* kScript = R"(n=$(basename "$0")
{ printf '%s' "$n"; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$d/calls.log"
if [ -f "$d/fail" ] && grep -qxF -- "$n $*" "$d/fail"; then cat "$d/fail-output"; exit 1; fi
case "$n" in
systemctl)
  case "$1" in
  show) cat "$d/state" 2>/dev/null ;;
  start) if [ -f "$d/after-start" ]; then cp "$d/after-start" "$d/state"; fi ;;
  stop) if [ -f "$d/after-stop" ]; then cp "$d/after-stop" "$d/state"; fi ;;
  esac ;;
ufw)
  if [ "$1" = status ]; then cat "$d/ufw.status" 2>/dev/null; fi ;;
firewall-cmd)
  if [ "$1" = --state ]; then
    if [ -f "$d/firewalld.running" ]; then echo running; else echo "not running"; exit 252; fi
  fi
  if [ "$1 $2" = "--permanent --list-ports" ]; then cat "$d/firewalld.ports" 2>/dev/null; fi ;;
esac
exit 0
)";
  std::string dir_;
  bool owner_ = true;
};

// Whether this process is the inner run of RunInMachineNamespace; the
// stand-ins' folder then comes from the outer test.
inline const char* MachineNamespaceStandIns() {
  return std::getenv("KELB_TEST_MACHINE_NS");
}

// Runs the current test again in a private mount and network namespace in
// which the machine looks real but is not: tmpfs over /etc/systemd/system,
// /usr/local/bin and /usr/sbin, the systemctl stand-in bound over
// /usr/bin/systemctl, and the ufw and firewall-cmd stand-ins in /usr/sbin.
// Code run there with its default paths reaches only the stand-ins and can
// change neither the service manager nor the firewall of the machine. The
// result of the inner run (its exit status and output).
inline safe::ToolResult RunInMachineNamespace(const StandIns& tools) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* script = R"(set -e
ip link set lo up
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /usr/local/bin
mount --bind "$S/systemctl" /usr/bin/systemctl
mount -t tmpfs tmpfs /usr/sbin
cp "$S/ufw" "$S/firewall-cmd" /usr/sbin/
export KELB_TEST_MACHINE_NS="$S"
exec "$@"
)";
  return safe::RunTool("/usr/bin/env",
                       {"S=" + tools.dir(), "/usr/bin/unshare", "--mount", "--net", "/bin/sh", "-c", script,
                        "sh", self, filter},
                       std::chrono::seconds(120));
}

}  // namespace kelb::testing
