// The command line: the table of commands, the argument parser and the
// handlers built here (help, version, run, service, supervise).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::server {
class StopSignal;
}

namespace kelb::cmd {

// The error a handler returns when its arguments do not fit: the entry then
// prints the command's usage line and exits with 2.
inline constexpr ErrorId ErrUsage{"usage"};
// The error of a handler that has already told the user what went wrong:
// the entry only exits with 1.
inline constexpr ErrorId ErrReported{"reported"};

struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> vals;
  std::map<std::string, bool> flags;

  std::string val(const std::string& name) const;
  std::string arg(size_t i) const;
  bool on(const std::string& name) const;
  bool has(const std::string& name) const;
};

struct Command;
using Handler = std::function<Status(const Args&)>;

struct Command {
  std::string name;
  std::string usage;
  std::string summary;
  std::vector<std::string> values;
  std::vector<std::string> bools;
  Handler run;
  bool raw = false;
  bool hidden = false;
};

// The version text shown by help, version and the banner.
const std::string& Version();
void SetVersion(std::string v);

// The argument list of the process without the program name.
const std::vector<std::string>& ProcessArgs();

// The password of the first administrator given to `run`.
std::string& AdminPassword();

std::vector<Command> commands();
const Command* findCommand(std::string_view word);
Result<Args> parseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& values,
                       const std::vector<std::string>& bools);
void printHelp(const std::function<void(std::string_view)>& out);
std::string friendlyError(const Error& e);
std::string dataDir(const Args& a);
int realMain(const std::vector<std::string>& argv);

// Handlers of this folder.
Status cmdHelp(const Args& a);
Status cmdVersion(const Args& a);
Status cmdRun(const Args& a);
Status cmdService(const Args& a);
Status cmdSupervise(const Args& a);
Status cmdStatus(const Args& a);
Status cmdCluster(const Args& a);
Status cmdUser(const Args& a);
Status cmdGroup(const Args& a);
Status cmdConfig(const Args& a);
Status cmdCert(const Args& a);
Status cmdImportCA(const Args& a);
Status cmdConnect(const Args& a);
Status cmdQR(const Args& a);
Status cmdUpdate(const Args& a);
Status cmdPlugin(const Args& a);
Status cmdTailscale(const Args& a);
Status cmdZeroTier(const Args& a);
Status cmdPeer(const Args& a);
Status cmdBackup(const Args& a);
Status cmdLogs(const Args& a);
Status cmdInstall(const Args& a);
Status cmdUninstall(const Args& a);
Status cmdStart(const Args& a);
Status cmdStop(const Args& a);
Status cmdRestart(const Args& a);

// The stop event of the command line: the first interrupt or termination
// signal fires it, a second one ends the process at once with status 1.
server::StopSignal& stopSignals();
// Waits on the stop event, with a limit; true when the event fired.
bool waitStop(server::StopSignal& stop, std::chrono::steady_clock::duration d);

// The items NAME=VALUE of a comma-separated list in which a value may hold
// commas: a piece that does not start with NAME= belongs to the item
// before it ("A=1,2,B=x" is "A=1,2" and "B=x").
std::vector<std::string> splitEnv(std::string_view text);

// The last n lines of a text file, without their line breaks (trailing
// line breaks of the file do not count); nothing when it cannot be read.
std::vector<std::string> tailFile(const std::string& path, size_t n);

// The process id of the server that holds the data directory's lock, -1
// when one holds it without naming itself, 0 when none does.
int64_t runningServer(const std::string& dir);

// The words a flag takes after "=": 1, t, true and 0, f, false in lower,
// upper and capitalised forms.
std::optional<bool> boolWord(std::string_view s);

// 26h3m12s, 3m12s, 12s, 0s.
std::string formatUptime(int64_t seconds);

// Go's %q of a text.
std::string quote(std::string_view s);

}  // namespace kelb::cmd
