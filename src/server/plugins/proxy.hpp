// The web side of server plugins: a plugin whose manifest has `http` serves
// its pages and API on a loopback address, and the server makes it
// reachable under /plugins/NAME/ (and the TAK submit routes) on every HTTP
// listener. The proxy signs the caller in itself before the body is read
// (or not at all for the plugin's public paths), strips the caller's
// credentials, tells the plugin who the caller is, and relays the request,
// the answer and WebSocket upgrades on the network loop without holding a
// thread while the plugin thinks. GET /api/plugin-pages lists the plugin
// pages a person may open.
//
//   PluginWeb web(deps);
//   web.routes(table);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"
#include "server/plugins/manifest.hpp"

namespace kelb::server {

class Runtime;
class pluginManager;

struct PluginWebLimits {
  std::chrono::milliseconds connect{5000};                        // reaching the plugin
  std::chrono::milliseconds answer{60000};                        // the answer's header
  std::chrono::milliseconds idle{60000};                          // a request or answer body without progress
  std::chrono::milliseconds relayIdle{std::chrono::minutes(10)};  // a WebSocket relay without traffic
};

struct PluginWebDeps {
  std::string dataDir;
  std::function<std::shared_ptr<const Config>()> config;
  // Null while the supervisor does not run.
  std::function<std::shared_ptr<pluginManager>()> manager;
  // The route guard of the HTTP frame.
  std::function<bool(Access, Request&, Response&)> guard;
  // identityGroups of the directory.
  std::function<std::vector<std::string>(const IdentityPtr&)> groups;
  // The largest request body (limits.maxUploadMB).
  std::function<size_t()> bodyLimit;
  Runtime* rt = nullptr;  // relays are its tasks and end when it stops
  Logger log;
};

// A caller's path below the prefix, cut into decoded segments: the plugin
// name and the rest (a final "" when the path ends in a slash).
struct PluginPath {
  std::string name;
  std::vector<std::string> rest;
};

// The message of a path the proxy never passes on.
inline constexpr std::string_view kBadPluginPath = "bad plugin path";

// Splits the escaped path after its first `skip` segments ("plugins" is 1,
// "Marti/api/plugins" 3). Fails on a bad escape, an empty name, an empty
// segment before the last, and any segment that is "." or ".." or holds "/",
// "\" or NUL once decoded: a plugin resolving "/public/../admin" would
// otherwise serve a path that the public rule never saw.
Result<PluginPath> splitPluginPath(std::string_view escapedPath, size_t skip);
// The public rule: the rest begins with the segment "public".
bool publicPluginPath(const PluginPath& p);
// The path the plugin receives: "/" and the rest, each segment escaped.
std::string pluginTargetPath(const PluginPath& p);

class PluginWeb {
 public:
  explicit PluginWeb(PluginWebDeps d);
  ~PluginWeb();

  // "/plugins/{name}/{rest...}", the TAK submit routes and GET /api/plugin-pages.
  void routes(RouteTable& t);
  // Changed before the server serves (tests shorten them).
  PluginWebLimits limits;

  struct Target;

 private:
  // The plugin a request is for, or none with w holding the answer (400,
  // 404 or 503). marti: the submit routes, whose rest is fixed.
  std::optional<Target> resolve(Request& r, Response& w, bool marti) const;
  bool signIn(Request& r, Response& w, bool marti);
  void proxy(Request& r, Response& w, bool marti);
  void apiPages(Request& r, Response& w);

  PluginWebDeps d_;
};

}  // namespace kelb::server
