// The plugin area as the server holds it, and its administration API: the
// status list, each plugin's log ring, enable, disable and restart, the
// plugin's settings, adding, replacing and removing entries (the local
// command line only), and the TAK-compatible plugin list and switch under
// /Marti/api/plugins/info.
//
//   auto area = std::make_shared<ServerPlugins>(deps);
//   area->routes(table.adders());
//   area->start();      // when the server starts: the supervisor
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/frame/config.hpp"
#include "server/frame/config_json.hpp"
#include "server/http/routes.hpp"
#include "server/plugins/manifest.hpp"
#include "server/plugins/proxy.hpp"
#include "server/plugins/supervisor.hpp"

namespace boost::json {
class value;
}

namespace kelb::server {

// One row of the status list.
struct PluginStatus {
  std::string name, command;
  std::vector<std::string> args;
  std::string dir;  // the data folder
  bool enabled = false;
  bool admin = false;
  std::vector<std::string> groups;
  std::vector<std::string> env;  // the names only, ascending
  std::string state;             // "disabled", "stopped", "starting", "running", "restarting"
  int64_t pid = 0;
  ConfigTime started{};
  int64_t restarts = 0;
  std::string lastExit;
  ConfigTime nextStart{};
  std::string version, description, author, homepage;
  std::string page, url;
  bool adminOnly = false;
  std::vector<PluginSetting> schema;
  std::map<std::string, std::string> settings;

  static constexpr auto fields() {
    using json::omitempty;
    using S = PluginStatus;
    return std::tuple{json::field("name", &S::name),
                      json::field("command", &S::command),
                      json::field("args", &S::args, omitempty),
                      json::field("dir", &S::dir),
                      json::field("enabled", &S::enabled),
                      json::field("admin", &S::admin),
                      json::field("groups", &S::groups, omitempty),
                      json::field("env", &S::env, omitempty),
                      json::field("state", &S::state),
                      json::field("pid", &S::pid, omitempty),
                      json::field<TimeCodec>("started", &S::started),
                      json::field("restarts", &S::restarts),
                      json::field("lastExit", &S::lastExit, omitempty),
                      json::field<TimeCodec>("nextStart", &S::nextStart),
                      json::field("version", &S::version, omitempty),
                      json::field("description", &S::description, omitempty),
                      json::field("author", &S::author, omitempty),
                      json::field("homepage", &S::homepage, omitempty),
                      json::field("page", &S::page, omitempty),
                      json::field("url", &S::url, omitempty),
                      json::field("adminOnly", &S::adminOnly, omitempty),
                      json::field("schema", &S::schema, omitempty),
                      json::field("settings", &S::settings, omitempty)};
  }
};

// The row of a plugin in a state (the manifest read from disk).
PluginStatus pluginStatusRow(const std::string& dataDir, const PluginProcState& st);

struct PluginAreaDeps {
  PluginHost host;  // the data directory, version, log, directory and configuration
  std::function<std::pair<std::shared_ptr<const Config>, Status>(const std::function<Status(Config&)>&)>
      updateConfig;
  // The TAK envelope around data.
  std::function<boost::json::value(std::string_view type, boost::json::value data)> envelope;
  // What the web proxy needs beyond the host: the route guard, the caller's
  // groups, the body limit and the runtime of its relays.
  std::function<bool(Access, Request&, Response&)> guard;
  std::function<std::vector<std::string>(const IdentityPtr&)> groups;
  std::function<size_t()> bodyLimit;
  Runtime* rt = nullptr;
};

class ServerPlugins {
 public:
  explicit ServerPlugins(PluginAreaDeps d);
  ~ServerPlugins();

  // startPlugins: makes the supervisor and runs the configured plugins.
  void start();
  // reloadPlugins: the supervisor follows the configuration in force;
  // nothing before the start.
  void reload();
  // Tells every plugin run to end (the server's stop signal), then waits
  // until each has (the server's stopper).
  void cancelAll();
  void stopAll();
  // Null before the start (the command line's in-process server).
  std::shared_ptr<pluginManager> manager() const;

  // pluginStatusList: the supervisor's rows, else one "stopped" row per entry.
  std::vector<PluginStatus> statusList() const;
  std::optional<PluginManifest> manifest(const PluginConfig& entry) const;
  // The keys of the settings of type "secret" of the plugin of that name;
  // none without an entry or a manifest.
  std::optional<std::vector<std::string>> secretSettings(const std::string& plugin) const;

  void routes(const RouteAdders& add);
  // The web proxy under /plugins/ and GET /api/plugin-pages.
  void webRoutes(RouteTable& t);
  PluginWeb& web() { return *web_; }

 private:
  struct Edit;
  void apiList(Request& r, Response& w);
  void apiLogs(Request& r, Response& w);
  void apiAction(Request& r, Response& w);
  void apiPut(Request& r, Response& w);
  void apiSettings(Request& r, Response& w);
  void apiDelete(Request& r, Response& w);
  void martiInfo(Request& r, Response& w);
  void martiToggle(Request& r, Response& w);
  void tak(Response& w, int status, std::string_view type, boost::json::value data);

  PluginAreaDeps d_;
  mutable std::mutex mu_;
  std::shared_ptr<pluginManager> mgr_;
  std::unique_ptr<PluginWeb> web_;
};

// Settings bodies are read up to this size, entries up to kPluginEntryLimit.
inline constexpr size_t kPluginSettingsLimit = 256 << 10;
inline constexpr size_t kPluginEntryLimit = 1 << 20;
inline constexpr size_t kPluginValueLimit = 8192;

}  // namespace kelb::server
