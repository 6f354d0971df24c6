// The program as a systemd service: writing its unit file, registering,
// starting, stopping, querying and removing it through systemctl.
//
//   service::ServiceConfig svc = ...;            // the program's own: cmd::installedService
//   if (!service::IsAdmin()) ...                 // every change needs root
//   if (auto st = service::Install(svc); !st) ...  // "systemctl enable: ..."
//   service::Start(svc);
//   service::WaitFor(service::kRunning, std::chrono::seconds(60), svc);
//   service::State s = service::Status(svc);     // s.name == "running", s.error when the query failed
//
// Every operation takes the description by value or reference and keeps no
// state of its own; systemctl runs with one argument per list item, its output
// trimmed, and a time limit of 60 seconds. A failed call is reported as
// "systemctl VERB: REASON OUTPUT" (REASON "exit status 1", say).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::service {

// The states Status and WaitFor name.
inline constexpr std::string_view kNotInstalled = "not installed";
inline constexpr std::string_view kRunning = "running";  // active, activating or reloading
inline constexpr std::string_view kStopped = "stopped";  // inactive or failed
inline constexpr std::string_view kUnknown = "unknown";  // anything else, or a failed query

// Where the service manager's side of the machine is. The defaults are the
// real ones; tests point them at stand-in scripts and a folder of their own.
struct Machine {
  std::string systemctl;  // empty: systemctl from the system folders
  std::string unitDir = "/etc/systemd/system";
  std::chrono::milliseconds callLimit{60000};  // each systemctl run
  std::chrono::milliseconds stopLimit{30000};  // how long Stop waits for "stopped"
  std::chrono::milliseconds poll{300};         // WaitFor's interval
};

// The description of one service.
struct ServiceConfig {
  std::string Name;         // the unit is Name + ".service"
  std::string DisplayName;  // the name people know it by (not part of a systemd unit)
  std::string Description;  // the unit's Description=
  std::string Exe;          // absolute path of the program file
  std::vector<std::string> Args;
  std::string DataDir;      // the data directory the service serves (the one Args names)
  std::string User, Group;  // the account it runs as; empty: root
  Machine machine;
};

// "NAME.service".
std::string UnitName(const ServiceConfig& cfg);
// The unit file's path in the unit folder.
std::string UnitPath(const ServiceConfig& cfg);

// The text of the unit file. Every ExecStart word is quoted by systemd's
// rules ("%" written "%%", "$" in an argument "$$"), so that each reaches the
// program unchanged. A line break (or another control character that would
// end or split a line) in any field, a name that is not a unit name or a
// program path that is not absolute is refused.
Result<std::string> UnitFile(const ServiceConfig& cfg);

// Writes the unit file (0644, replaced whole), then runs
// `systemctl daemon-reload` and `systemctl enable NAME.service`. Over an
// existing unit the file is rewritten the same way. A refused description
// writes nothing.
kelb::Status Install(const ServiceConfig& cfg);
// Stops the service, disables it, removes the unit file and reloads. A
// service that does not exist (and has no unit file) succeeds at once.
kelb::Status Uninstall(const ServiceConfig& cfg);
// `systemctl start`; a running service stays running and succeeds.
kelb::Status Start(const ServiceConfig& cfg);
// `systemctl stop`, then a wait of at most stopLimit for "stopped" (its
// outcome ignored). A stopped service succeeds; one that does not exist
// succeeds at once, without waiting.
kelb::Status Stop(const ServiceConfig& cfg);
// Stop (its error ignored), then Start; the error of Start.
kelb::Status Restart(const ServiceConfig& cfg);

struct State {
  std::string name;            // one of the four states above
  std::optional<Error> error;  // why the query failed; name is then "unknown"
};
// Reads `systemctl show -p LoadState -p ActiveState NAME.service`.
State Status(const ServiceConfig& cfg);

// Asks Status every poll interval until it gives state (true) or limit passes
// (false).
bool WaitFor(std::string_view state, std::chrono::milliseconds limit, const ServiceConfig& cfg);

// Whether the process runs with the effective user id 0, which every change
// to the service (and to the firewall) needs.
bool IsAdmin();

}  // namespace kelb::service
