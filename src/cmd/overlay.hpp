// Putting the server on an overlay network (a Tailscale tailnet or a
// ZeroTier network) through the vendor's own command-line tool, and adding
// the addresses it gets there to the names of the server certificate.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cmd/cmd.hpp"

namespace kelb::server {
struct Config;
}

namespace kelb::cmd {

// The vendor tool a command drives: its path (empty when it is not
// installed) and how often a wait asks it for news. A wait reads the time
// from now and pauses with pause; unset, the machine's steady clock and a
// sleep (a test steps a clock of its own instead).
struct OverlayTool {
  std::string path;
  std::chrono::milliseconds poll{2000};
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The time a wait of t measures, and its pause between two polls.
std::chrono::steady_clock::time_point overlayNow(const OverlayTool& t);
void overlayPause(const OverlayTool& t);

// "tailscale" on the search path, then /usr/bin/tailscale and
// /usr/local/bin/tailscale.
OverlayTool tailscaleTool();
// "zerotier-cli" on the search path, then /usr/sbin/zerotier-cli; polled
// every 3 s.
OverlayTool zerotierTool();

// Runs program with its output going straight to the console (a sign-in
// link reaches the user while the program waits); the error names the
// program's exit status or why it could not start.
Status runShown(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit);

// Adds the names that are not the configured address and not yet in
// extraNames to extraNames through the settings of the data directory's
// server (running or opened here), which reissues the server certificate.
// Ok when every name is in extraNames afterwards.
Status addCertNames(const std::string& dataDir, const std::vector<std::string>& names);

// An IP address in its canonical text form; empty when s is none.
std::string canonicalIP(std::string_view s);

// Tool output in a message: trimmed and cut to its first 1,000 bytes.
std::string outputShown(std::string_view out);

// The user is root; else the refusal every changing sub-command gives.
Status needRoot();

// The warning line "  ! could not add the LABEL address to the server
// certificate: REASON; add it with ..." and the error that ends the command.
Status certWarning(std::string_view label, const std::vector<std::string>& names, const Error& why);

// What "tailscale status --json" says of this machine.
struct TsStatus {
  std::string backendState, authURL, hostName, dnsName, tailnet;
  std::vector<std::string> ips;
};
Result<TsStatus> tsStatusRead(const OverlayTool& t);
// The IP addresses in canonical form (other entries skipped), then the DNS
// name without its final dot.
std::vector<std::string> tsNames(const TsStatus& s);
// The tool's arguments for a message: an auth key never shows.
std::string tsShown(const std::vector<std::string>& args);

// Brings the machine up on the tailnet (a key of "" or "login": the
// sign-in link) and waits up to limit for it to run with addresses; then
// adds them to the certificate. The names, or the error.
struct TsUp {
  std::vector<std::string> names;
  Status certified;  // whether addCertNames put them in extraNames
};
Result<TsUp> tailscaleUp(const std::string& dataDir, const std::string& authKey, const std::string& hostName,
                         std::chrono::milliseconds limit, const OverlayTool& t);

// A ZeroTier network ID: 16 hexadecimal digits.
bool ztNetworkID(std::string_view id);
struct ZtNetwork {
  std::string id, name, status;
  std::vector<std::string> addresses;  // address/prefix texts
};
// The addresses of the address/prefix entries, in canonical form.
std::vector<std::string> ztIPs(const ZtNetwork& n);
Result<std::vector<ZtNetwork>> ztNetworks(const OverlayTool& t);

// Joins the network and waits up to limit for an address; an empty list
// without error: joined but not (yet) authorized or addressed.
struct ZtJoin {
  std::vector<std::string> addresses;
  Status certified;
};
Result<ZtJoin> zerotierJoin(const std::string& dataDir, const std::string& networkID,
                            std::chrono::milliseconds limit, const OverlayTool& t);

// The machine's DNS name on the tailnet (without the final dot), for the
// certificate and the wss:// address; the error says what to do first.
Result<std::string> tailscaleDNSName(const OverlayTool& t);
// Publishes the WebSocket CoT port of the configuration as https on 443 of
// the tailnet.
Status tailscaleServe(const server::Config& cfg, const OverlayTool& t);

}  // namespace kelb::cmd
