// Registering and controlling a service through systemctl.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "safe/atomic_file.hpp"
#include "safe/tool.hpp"
#include "service/service.hpp"

namespace kelb::service {
namespace {

// Drives a service by running systemctl as a child process and turning its exit and text into
// results. The calls that change or query the service go through one helper, which packs success,
// output and a ready-made error together. Status reduces systemd's load and active states to a few
// names, and Stop, Uninstall and WaitFor base their decisions on those names. No state is kept
// between calls, so each decision asks systemd afresh.
struct systemctlRun {
  bool ok = false;
  std::string output;
  Error error;  // "systemctl VERB: REASON OUTPUT" when not ok
};

systemctlRun systemctl(const ServiceConfig& cfg, std::vector<std::string> args) {
  std::string program =
      cfg.machine.systemctl.empty() ? safe::SystemProgram("systemctl") : cfg.machine.systemctl;
  if (program.empty()) program = "/usr/bin/systemctl";  // its start then fails with the reason
  std::string verb = args.empty() ? std::string() : args.front();
  safe::ToolResult r = safe::RunTool(program, args, cfg.machine.callLimit);
  systemctlRun out;
  out.ok = r.ok();
  out.output = r.output;
  if (!out.ok) {
    std::string text = fmt::format("systemctl {}: {}", verb, r.failure);
    if (!r.output.empty()) text += " " + r.output;
    out.error = Error(std::move(text));
  }
  return out;
}

// The load state is tested first, because a missing unit also reports itself "inactive" and would
// otherwise pass for stopped. A state not listed, such as "deactivating", gives unknown, so a wait
// for stopped keeps polling until systemd has finished.
std::string_view stateOf(std::string_view load, std::string_view active) {
  if (load == "not-found") return kNotInstalled;
  if (active == "active" || active == "activating" || active == "reloading") return kRunning;
  if (active == "inactive" || active == "failed") return kStopped;
  return kUnknown;
}

// Only ENOENT proves absence; a failure such as EACCES counts as existing, so Uninstall goes on
// and reports the real error.
bool unitFileExists(const ServiceConfig& cfg) {
  return ::access(UnitPath(cfg).c_str(), F_OK) == 0 || errno != ENOENT;
}

}  // namespace

kelb::Status Install(const ServiceConfig& cfg) {
  auto text = UnitFile(cfg);
  if (!text) return std::unexpected(text.error());
  if (auto st = safe::WriteFileAtomic(UnitPath(cfg), *text, 0644); !st) {
    return std::unexpected(st.error().Wrap("service: cannot write " + UnitPath(cfg)));
  }
  // systemd must reread its unit files before enable can act on the text just written. A failure
  // here leaves the file in place, and running Install again overwrites it.
  if (auto r = systemctl(cfg, {"daemon-reload"}); !r.ok) return Fail(r.error);
  if (auto r = systemctl(cfg, {"enable", UnitName(cfg)}); !r.ok) return Fail(r.error);
  return Ok();
}

kelb::Status Uninstall(const ServiceConfig& cfg) {
  State before = Status(cfg);
  bool known = before.name != kNotInstalled;
  // A unit file systemd has not loaded still has to be removed, so both must be missing before
  // there is nothing to do.
  if (!known && !unitFileExists(cfg)) return Ok();
  if (known) {
    (void)Stop(cfg);
    // Disable comes before the unlink because systemctl reads the unit's install section to find
    // the links to remove.
    if (auto r = systemctl(cfg, {"disable", UnitName(cfg)}); !r.ok) return Fail(r.error);
  }
  if (::unlink(UnitPath(cfg).c_str()) != 0 && errno != ENOENT) {
    return Failf("service: cannot remove {}: {}", UnitPath(cfg), std::strerror(errno));
  }
  if (auto r = systemctl(cfg, {"daemon-reload"}); !r.ok) return Fail(r.error);
  return Ok();
}

kelb::Status Start(const ServiceConfig& cfg) {
  if (auto r = systemctl(cfg, {"start", UnitName(cfg)}); !r.ok) return Fail(r.error);
  return Ok();
}

kelb::Status Stop(const ServiceConfig& cfg) {
  // A service that does not exist can never reach "stopped": nothing to wait for.
  if (Status(cfg).name == kNotInstalled) return Ok();
  if (auto r = systemctl(cfg, {"stop", UnitName(cfg)}); !r.ok) {
    // The unit may have vanished between the first check and the stop, which is as good as
    // stopped.
    if (Status(cfg).name == kNotInstalled) return Ok();
    return Fail(r.error);
  }
  (void)WaitFor(kStopped, cfg.machine.stopLimit, cfg);
  return Ok();
}

kelb::Status Restart(const ServiceConfig& cfg) {
  (void)Stop(cfg);
  return Start(cfg);
}

State Status(const ServiceConfig& cfg) {
  auto r = systemctl(cfg, {"show", "-p", "LoadState", "-p", "ActiveState", UnitName(cfg)});
  if (!r.ok) return State{std::string(kUnknown), r.error};
  std::string_view load, active;
  std::string_view rest = r.output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = ascii::TrimSpace(rest.substr(0, nl));
    // Without a final newline, nl is npos: the line above took all that was left, and an empty
    // rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("LoadState=")) load = line.substr(10);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
  }
  return State{std::string(stateOf(load, active)), std::nullopt};
}

bool WaitFor(std::string_view state, std::chrono::milliseconds limit, const ServiceConfig& cfg) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Status(cfg).name == state) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The sleep is cut to the time left: with a poll of 500 ms and 200 ms to go, it lasts 200 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(cfg.machine.poll, left));
  }
  return false;
}

bool IsAdmin() {
  return ::geteuid() == 0;
}

}  // namespace kelb::service
