// What a plugin gets to talk back to the server: an account of its own with
// an API token kept in ".token" of its data folder, and the environment that
// names the plugin, its folders, its token, the server's CA, version and
// name, the HTTP API, event stream and CoT port, its settings and its own
// HTTP address. Every KELB_TAK_ variable also comes as BRISELTAKSERVER_ and
// BRISELTAK_.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/plugins/manifest.hpp"

namespace kelb::server {

class Directory;

// The run's reason when a user of the account's name exists that the
// supervisor did not make.
inline constexpr ErrorId ErrNotPluginAccount{"not a server plugin account"};

// Makes or brings up to date the account "plugin-NAME" and returns the
// plugin's token secret: the one in .token while the directory still
// accepts it, else a new one (the account's other API tokens deleted).
Result<std::string> pluginToken(Directory& dir, const std::string& dataDir, const PluginConfig& entry);
// Deletes the account's tokens, the account (only when it is a plugin's)
// and the token file; the failures joined, one per line.
Status removePluginAccount(Directory& dir, const std::string& dataDir, const PluginConfig& entry);

// What pluginEnv reads of the server.
struct PluginServerInfo {
  std::string dataDir;
  std::string version;
  std::string name;  // the configuration's name
  std::string bind;
  int64_t http = 0, enroll = 0, tcp = 0;
};
PluginServerInfo pluginServerInfo(const Config& cfg, const std::string& dataDir, const std::string& version);

// The host of the addresses given to plugins: 127.0.0.1 for an empty or
// wildcard bind, else the bind address without brackets.
std::string pluginHost(std::string_view bind);
// host ":" port, the host in brackets when it holds a colon.
std::string pluginHostPort(std::string_view host, int64_t port);

// The fixed variables, the addresses, then their legacy copies.
std::vector<std::string> pluginEnv(const PluginServerInfo& s, const std::string& dataFolder,
                                   const std::string& token, const PluginConfig& entry);
// KELB_TAK_PLUGIN_SETTINGS and, for a manifest with http, KELB_TAK_PLUGIN_HTTP
// (its address also put in *httpAddr) and KELB_TAK_PLUGIN_HTTP_SECRET, a new
// random text at each start that the web proxy sends along as
// X-Kelb-Tak-Proxy-Secret (also put in *httpSecret), so that the plugin can
// tell the proxy from any other local process; without legacy copies.
std::vector<std::string> pluginExtraEnv(const std::optional<PluginManifest>& manifest,
                                        const PluginConfig& entry, std::string* httpAddr,
                                        std::string* httpSecret = nullptr);
// The KELB_TAK_ variables of list repeated as BRISELTAKSERVER_ and BRISELTAK_.
std::vector<std::string> withLegacyEnv(std::vector<std::string> list);
// The server's own environment without what is the server's alone: its
// KELB_TAK_ (and legacy) variables, the Tailscale auth key and AWS keys.
std::vector<std::string> pluginInheritedEnv(const std::vector<std::string>& serverEnv);
// The whole environment of a plugin process: the inherited part, the two
// lists with their copies, then the entry's env; a later name (without
// regard to case) replaces an earlier one.
std::vector<std::string> pluginProcessEnv(const std::vector<std::string>& serverEnv,
                                          const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, const PluginConfig& entry);

// A free loopback address "127.0.0.1:PORT".
Result<std::string> freeLocalAddr();

}  // namespace kelb::server
