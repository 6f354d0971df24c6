// Running the machine's own administration tools (systemctl, ufw,
// firewall-cmd) for the service and firewall layers: one argument per list
// item, never a shell, both output streams collected together and trimmed,
// the C locale so that the texts the callers look for are not translated,
// and a time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kelb::safe {

struct ToolResult {
  std::string output;   // standard output, then standard error, white space around trimmed
  std::string failure;  // empty after exit status 0, else "exit status N", "timed out after 1m0s"
                        // or why the program could not be started
  bool ok() const { return failure.empty(); }
};

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// The path of a system program found in /usr/sbin, /usr/bin, /sbin or /bin
// (in that order), never through the caller's PATH; empty when none of them
// holds an executable file of that name.
std::string SystemProgram(std::string_view name);

// A duration in the compact form of hours, minutes and seconds (45s, 1m0s,
// 2h0m5s); below one second in ms.
std::string CompactDuration(std::chrono::milliseconds d);

}  // namespace kelb::safe
