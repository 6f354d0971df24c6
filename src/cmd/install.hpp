// The pieces of installing the program as a service on this machine: its
// own service description, the inbound ports a configuration needs, and the
// firewall step with its record firewall.json in the data directory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd.hpp"
#include "firewall/firewall.hpp"
#include "server/frame/config.hpp"
#include "service/service.hpp"

namespace kelb::cmd {

// Where setup puts the program, and the name of its service and account.
inline constexpr std::string_view kInstallPath = "/usr/local/bin/kelb-tak";
inline constexpr std::string_view kServiceName = "kelb-tak";

// The program's own service for the data directory dataDir: the unit
// "kelb-tak.service" running `/usr/local/bin/kelb-tak service --data DIR` as
// the user and group kelb-tak.
service::ServiceConfig installedService(const std::string& dataDir);

// Whether the WebSocket CoT port listens on every interface: websocketBind
// empty, "::", "[::]" or "0.0.0.0", and bind empty, "0.0.0.0" or "::".
bool wsPublic(const server::Config& cfg);

// The normalised inbound rules the configuration's listeners need.
std::vector<firewall::Rule> firewallRules(const server::Config& cfg);

// String of each rule, in order; and the way back: "PORT[-END]/PROTO" texts,
// a text without "/" skipped, an unreadable number read as 0 (so that the
// rule drops out when the list is normalised), the rules in text order and
// not normalised.
std::vector<std::string> ruleStrings(const std::vector<firewall::Rule>& rules);
std::vector<firewall::Rule> parseRules(const std::vector<std::string>& texts);

// firewall.json in the data directory.
std::string firewallPath(const std::string& dataDir);

// What firewall.json holds: the firewall the rules were opened in and the
// rules the program owns there (those it added, never one the firewall
// allowed before setup).
struct firewallRecord {
  std::string method;
  std::vector<std::string> rules;
};
// The record of the data directory; nullopt when the file is missing or is
// not a JSON object. Rules that are not texts are passed over.
std::optional<firewallRecord> readFirewallRecord(const std::string& dataDir);
// Writes it as JSON indented by two spaces, without a line feed after the
// closing brace, mode 0600, replaced whole.
Status writeFirewallRecord(const std::string& dataDir, const firewallRecord& rec);

// Where the firewall step prints its step and warning lines; empty: standard output.
using Printer = std::function<void(std::string_view)>;

// The firewall step of setup. With --no-firewall it does nothing at all.
// Otherwise it allows the configuration's rules, prints
//   "  - Opened ports in METHOD: RULE ..." (every rule the configuration needs),
//   "  - No active firewall (ufw or firewalld) found; make sure these ports are reachable: RULE ..."
// or, when an add failed, "  ! firewall: ERROR", and writes firewall.json
// (also after an error). The rules of an earlier firewall.json that the
// configuration no longer needs are removed only after every add succeeded.
void openInstallFirewall(const Args& a, const std::string& dataDir, const server::Config& cfg,
                         const firewall::Machine& m = {}, const Printer& out = {});

// The firewall step of uninstall: what it removed and what it left.
struct firewallRemoval {
  std::string method;
  bool recorded = false;                // firewall.json was there and said which rules
  std::vector<firewall::Rule> removed;  // the rules removed now
  std::vector<firewall::Rule> check;    // ports the administrator should look at: with no
                                        // record and firewalld, the configuration's rules
  std::optional<Error> error;           // the first failed removal
};
// Removes the program's rules: those recorded in firewall.json (in the
// recorded firewall); without a record only the ufw rules that carry the
// comment "KELB TAK", and with firewalld nothing (the configuration's rules
// come back in check). Rules the administrator allowed are never touched.
// firewall.json is then removed, or rewritten with the rules whose removal
// failed.
firewallRemoval closeInstallFirewall(const std::string& dataDir, const server::Config& cfg,
                                     const firewall::Machine& m = {});

// ---- setup, uninstall and the service commands

// Their data directory: --data, else KELB_TAK_DATA, else /var/lib/kelb-tak.
std::string installDataDir(const Args& a);
// "COMMAND needs root; run it with sudo" unless the effective user is root.
Status requireRoot(std::string_view command);
// A data directory that would split the unit file or a message (a line
// break or another control character) is refused before anything changes.
Status checkInstallDataDir(const std::string& dir);

// --host (or --address), --name and --ws-bind as setup would store them:
// a host name or IP address, one line of text, an IP address.
Status checkSetupOptions(const Args& a);

// The step line "  - TEXT" and the warning line "  ! TEXT" of these commands.
void installStep(std::string_view text);
void installWarn(std::string_view text);

// Both exist and are the same file.
bool sameFile(const std::string& a, const std::string& b);
// The program copied to dst through dst.new (0755, synced); a dst that cannot
// be replaced is renamed to dst.old first. Nothing when src is dst.
Status copyBinary(const std::string& src, const std::string& dst);
// The system user kelb-tak (and its group), made with useradd when missing.
Status ensureServiceUser(const std::string& home);
// The folder and everything in it given to the user kelb-tak, the folder 0700.
Status secureDataDir(const std::string& dir);
// Until the limit: true once another process holds the lock of the data
// directory and control.token exists.
bool waitRunning(const std::string& dataDir, std::chrono::milliseconds limit);
// Stops the containers of an older Docker installation, when docker is there.
void stopOldDocker();

// What setup prepared in the data directory: the administrator (the
// password when it is known), the configuration and the iTAK text.
struct preparedData {
  std::string user, password;
  bool created = false;
  std::shared_ptr<const server::Config> cfg;
  std::string itak;
  std::vector<std::string> warnings;
};
// Opens the data directory in this process (waiting up to 45 s for another
// holder), applies the setup options (checked like every configuration
// change), makes the server and self-test certificates and the administrator.
Result<preparedData> prepareData(const Args& a, const std::string& dataDir, const std::string& tailnetName);

// The error unless the service is installed.
Status requireService(const service::ServiceConfig& svc);
// Deletes the program and its .old copy (also while it runs); false when one
// of them is there and could not be deleted (a warning was printed).
bool removeProgram(const std::string& path);

}  // namespace kelb::cmd
