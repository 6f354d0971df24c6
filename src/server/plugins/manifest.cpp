/*
 * Checks plugin entries, reads a plugin's plugin.json and works out its folders and account name.
 * An entry leads to its data folder, from there to its work folder, and the manifest is read from
 * the latter. The name becomes a folder and part of an account name, so the rules in
 * ValidatePluginName carry the functions further down, which build paths without checking again.
 * Nothing is cached or shared: each manifest call reads the disk.
 */
#include "server/plugins/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "server/frame/config_json.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

namespace {

// Compares ASCII ranges directly, so the locale has no say and bytes of accented letters are
// refused.
bool pluginNameChar(char c, bool first) {
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

// The match is exact, case included. An empty type is allowed, so a manifest may leave it out.
bool knownSettingType(std::string_view t) {
  for (std::string_view k : {"", "bool", "text", "number", "secret", "select", "textarea"}) {
    if (t == k) return true;
  }
  return false;
}

bool holdsNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

// The plain platform key goes before the exact one: with both "linux" and "linux/arm64" filled in,
// "linux" is taken. An empty text counts as not given and falls through, in the end to the general
// command, which may be empty itself.
std::string PluginManifest::CommandFor(std::string_view platform, std::string_view arch) const {
  if (auto it = commands.find(std::string(platform)); it != commands.end() && !it->second.empty())
    return it->second;
  if (auto it = commands.find(fmt::format("{}/{}", platform, arch)); it != commands.end() && !it->second.empty())
    return it->second;
  return command;
}

// The pointer leads into this manifest and holds only as long as it does.
const PluginSetting* PluginManifest::Setting(std::string_view key) const {
  for (const PluginSetting& s : settings) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

Status ValidatePluginName(std::string_view name) {
  // From 1 to 48 bytes. With no slash allowed and no dot in front, names such as ".." or "a/b"
  // fail, so the name stays a single folder below "plugins".
  bool ok = !name.empty() && name.size() <= 48;
  for (size_t i = 0; ok && i < name.size(); ++i) ok = pluginNameChar(name[i], i == 0);
  if (ok) return Ok();
  return Failf(
      "plugin name {} must start with a letter or digit and use only letters, digits, dot, dash and "
      "underscore",
      quoteText(name));
}

Status validatePlugins(std::span<const PluginConfig> list) {
  std::set<std::string> seen;
  for (const PluginConfig& p : list) {
    if (auto st = ValidatePluginName(p.name); !st) return st;
    // Compared in lower case because lookups ignore case and pluginAccount lowers the name: "Map"
    // and "map" would share the account "plugin-map".
    if (!seen.insert(ascii::Lower(p.name)).second) return Failf("two plugins are named {}", p.name);
    if (ascii::TrimSpace(p.command).empty()) return Failf("plugin {} has no command", p.name);
    for (const auto& [k, v] : p.env) {
      // The environment is a list of NAME=value texts, so a "=" within the name would move the
      // border between the two.
      if (k.empty() || k.find('=') != std::string::npos || holdsNul(k))
        return Failf("plugin {} has an invalid environment variable name {}", p.name, quoteText(k));
    }
    // A NUL would cut the text short when the process starts: the plugin
    // would run with something other than what was configured.
    bool nul = holdsNul(p.command) || holdsNul(p.dir);
    for (const auto& a : p.args) nul = nul || holdsNul(a);
    for (const auto& [k, v] : p.env) nul = nul || holdsNul(v);
    if (nul) return Failf("plugin {} has a NUL character in its command, arguments or environment", p.name);
  }
  return Ok();
}

// Entries whose encoded fields are equal give the same text, so two can be compared by their keys.
// A failed encoding gives an empty key.
std::string pluginKey(const PluginConfig& entry) {
  auto text = json::Encode(entry);
  return text ? *text : std::string();
}

Result<PluginManifest> ReadPluginManifest(const std::string& folder) {
  const std::string path = (std::filesystem::path(folder) / "plugin.json").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[65536];
  // One byte past the limit tells a file that is too large.
  while (text.size() <= kMaxManifestBytes) {
    // The loop condition leaves at least one byte to ask for, so a result of 0 can only mean the
    // end of the file. With a limit of 1 MiB, sixteen full reads of 64 KiB reach it and the next
    // asks for a single byte.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxManifestBytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is made.
      int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxManifestBytes) return Fail("plugin.json: the file is larger than 1 MiB");
  PluginManifest m;
  if (auto st = json::Decode(text, m); !st) return Failf("plugin.json: {}", st.error().message());
  for (const PluginSetting& s : m.settings) {
    // The same rule as for environment names: not empty, no "=" and no NUL. One bad setting
    // refuses the whole manifest.
    if (s.key.empty() || s.key.find('=') != std::string::npos || holdsNul(s.key))
      return Fail("plugin.json: every setting needs a key");
    if (!knownSettingType(s.type))
      return Failf("plugin.json: setting {} has unknown type {}", s.key, quoteText(s.type));
  }
  return m;
}

// Uses the name as it is spelled in the entry, while the account name is in lower case. The folder
// is not created here.
std::string pluginDataDir(const std::string& dataDir, const PluginConfig& entry) {
  return (std::filesystem::path(dataDir) / "plugins" / entry.name).string();
}

// With data directory /srv and name map, an empty dir gives /srv/plugins/map, "app" gives
// /srv/plugins/map/app, and "/opt/map" stays as it is.
std::string pluginWorkDir(const std::string& dataDir, const PluginConfig& entry) {
  if (entry.dir.empty()) return pluginDataDir(dataDir, entry);
  std::filesystem::path d(entry.dir);
  if (d.is_absolute()) return entry.dir;
  return (std::filesystem::path(pluginDataDir(dataDir, entry)) / d).string();
}

std::optional<PluginManifest> pluginManifest(const std::string& dataDir, const PluginConfig& entry) {
  auto m = ReadPluginManifest(pluginWorkDir(dataDir, entry));
  // The reason is dropped: a missing file and a broken one look the same to the caller.
  // ReadPluginManifest gives the error text.
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::string pluginAccount(std::string_view name) {
  return "plugin-" + ascii::Lower(name);
}

}  // namespace kelb::server
