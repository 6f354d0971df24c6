// What describes a server plugin: its entry in config.json (PluginConfig,
// server/config.hpp) and the manifest plugin.json that it brings in its work
// folder, with the plugin name rule, the validation of the list, the change
// key that decides whether a running plugin is restarted, and its folders.
//
//   if (auto st = validatePlugins(cfg.plugins); !st) ...;
//   std::optional<PluginManifest> m = pluginManifest(dataDir, entry);
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

// One setting a plugin accepts.
struct PluginSetting {
  std::string key;
  std::string label;
  // "bool", "text", "number", "secret", "select", "textarea", or empty (no check).
  std::string type;
  std::string defaultValue;
  std::vector<std::string> options;  // the allowed values of a "select"
  std::string help;
  bool required = false;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("key", &PluginSetting::key),
                      json::field("label", &PluginSetting::label),
                      json::field("type", &PluginSetting::type),
                      json::field("default", &PluginSetting::defaultValue, omitempty),
                      json::field("options", &PluginSetting::options, omitempty),
                      json::field("help", &PluginSetting::help, omitempty),
                      json::field("required", &PluginSetting::required, omitempty)};
  }
};

// plugin.json: read by the server, never written by it.
struct PluginManifest {
  std::string name, version, description, author, homepage;
  std::string command;
  // By platform ("linux") or platform and architecture ("linux/amd64").
  std::map<std::string, std::string> commands;
  std::vector<std::string> args;
  bool admin = false;
  std::vector<std::string> groups;
  bool http = false;  // serves HTTP on the loopback address it is given
  std::string page;
  bool adminOnly = false;
  bool isPublic = false;
  std::vector<PluginSetting> settings;

  // The command for a platform: commands[platform], else
  // commands[platform "/" arch], else command (which may be empty).
  std::string CommandFor(std::string_view platform, std::string_view arch = kArch) const;
  // The setting of that key (exact), if declared.
  const PluginSetting* Setting(std::string_view key) const;

  // The platform and architecture names of this build.
  static constexpr std::string_view kPlatform = "linux";
#if defined(__aarch64__)
  static constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
  static constexpr std::string_view kArch = "386";
#elif defined(__arm__)
  static constexpr std::string_view kArch = "arm";
#else
  static constexpr std::string_view kArch = "amd64";
#endif

  static constexpr auto fields() {
    using json::omitempty;
    using M = PluginManifest;
    return std::tuple{json::field("name", &M::name, omitempty),
                      json::field("version", &M::version, omitempty),
                      json::field("description", &M::description, omitempty),
                      json::field("author", &M::author, omitempty),
                      json::field("homepage", &M::homepage, omitempty),
                      json::field("command", &M::command, omitempty),
                      json::field("commands", &M::commands, omitempty),
                      json::field("args", &M::args, omitempty),
                      json::field("admin", &M::admin, omitempty),
                      json::field("groups", &M::groups, omitempty),
                      json::field("http", &M::http, omitempty),
                      json::field("page", &M::page, omitempty),
                      json::field("adminOnly", &M::adminOnly, omitempty),
                      json::field("public", &M::isPublic, omitempty),
                      json::field("settings", &M::settings, omitempty)};
  }
};

// plugin.json is read up to this size; a larger one counts as none.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// The name rule: a letter or digit, then at most 47 letters, digits, ".",
// "-" or "_" (ASCII).
Status ValidatePluginName(std::string_view name);
// The first problem of the list (names, duplicates without regard to case,
// commands, environment names, NUL characters), or none.
Status validatePlugins(std::span<const PluginConfig> list);
// The change key: the compact JSON of the whole entry.
std::string pluginKey(const PluginConfig& entry);
// Reads and checks plugin.json in folder.
Result<PluginManifest> ReadPluginManifest(const std::string& folder);

// "plugins/NAME" of the data directory (the name as written).
std::string pluginDataDir(const std::string& dataDir, const PluginConfig& entry);
// dir when absolute, else joined to the data folder; the data folder when empty.
std::string pluginWorkDir(const std::string& dataDir, const PluginConfig& entry);
// The manifest of the entry's work folder; none on any failure.
std::optional<PluginManifest> pluginManifest(const std::string& dataDir, const PluginConfig& entry);
// "plugin-" and the name in lower case.
std::string pluginAccount(std::string_view name);

}  // namespace kelb::server
