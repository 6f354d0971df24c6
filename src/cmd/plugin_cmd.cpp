// The plugin command: the server plugins listed, added, configured,
// switched, restarted and removed through the plugin administration
// routes, their output shown, and `plugin install` handed to the installer.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/ascii.hpp"
#include "base/fold.hpp"
#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"
#include "cmd/plugin_install.hpp"
#include "server/frame/reply.hpp"
#include "server/plugins/manifest.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;
namespace fs = std::filesystem;

namespace {

// The empty object is static because a reference to it is returned and must outlive the call.
// Callers can then look up members in any value without checking its kind.
const bjson::object& pluginObject(const bjson::value& v) {
  static const bjson::object empty;
  return v.is_object() ? v.as_object() : empty;
}

// "^\s*[A-Za-z_][A-Za-z0-9_]*=": a piece that starts a new NAME=VALUE item.
bool startsEnvItem(std::string_view piece) {
  // " B=2" starts an item, while "2x=1" (a digit first), "b c=1" (a space before the equals sign)
  // and "b" (no equals sign) do not. splitEnv attaches such pieces to the value before them.
  size_t i = 0;
  while (i < piece.size() && ascii::IsSpace(piece[i])) ++i;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (i == piece.size() || !letter(piece[i])) return false;
  for (++i; i < piece.size(); ++i) {
    if (piece[i] == '=') return true;
    if (!letter(piece[i]) && !(piece[i] >= '0' && piece[i] <= '9')) return false;
  }
  return false;
}

// The path of a program or folder as the server starts it: relative paths
// against the current folder.
Result<std::string> absolutePath(const std::string& p) {
  // Only the text of the path is worked out; whether anything exists there is not checked.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return Failf("{}: {}", p, ec.message());
  return abs.lexically_normal().string();
}

// Builds the entry that `plugin add` and `plugin set` send. Args, dir, env, admin and groups
// appear only when given, while name, command and enabled are written each time.
Result<bjson::object> pluginEntry(const Args& a, const std::string& name, const std::string& command) {
  bjson::object e;
  e["name"] = name;
  std::string cmd = command;
  // Only a relative command with a slash or backslash is resolved: "bin/run" in /srv becomes
  // /srv/bin/run. A bare name such as "python3" names no folder and stays as typed.
  if (cmd.find_first_of("/\\") != std::string::npos && !fs::path(cmd).is_absolute()) {
    auto abs = absolutePath(cmd);
    if (!abs) return std::unexpected(abs.error());
    cmd = *abs;
  }
  e["command"] = cmd;
  // The words are subcommand, name and command at 0 to 2, so the plugin's own arguments begin at
  // 3.
  if (a.pos.size() > 3) {
    bjson::array args;
    for (size_t i = 3; i < a.pos.size(); ++i) args.emplace_back(a.pos[i]);
    e["args"] = std::move(args);
  }
  if (!a.val("dir").empty()) {
    auto dir = absolutePath(a.val("dir"));
    if (!dir) return std::unexpected(dir.error());
    e["dir"] = *dir;
  }
  bjson::object env;
  for (const std::string& item : splitEnv(a.val("env"))) {
    // The first equals sign divides the item: "A=b=c" sets A to "b=c", and "A=" sets it to an
    // empty text. An item with no name before the sign is refused, and a repeated name keeps its
    // last value.
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
      return Failf("--env expects NAME=VALUE pairs separated by commas, got {}", quote(item));
    env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  if (!env.empty()) e["env"] = std::move(env);
  e["enabled"] = !a.on("disabled");
  if (a.on("admin")) e["admin"] = true;
  const auto groups = server::splitList(a.val("groups"));
  if (!groups.empty()) {
    bjson::array g;
    for (const auto& s : groups) g.emplace_back(s);
    e["groups"] = std::move(g);
  }
  return e;
}

Status pluginTable(Client& c) {
  bjson::value list;
  if (auto st = c.call("GET", "/api/server-plugins", nullptr, &list); !st) return st;
  // A reply that is no list is treated like an empty one.
  if (!list.is_array() || list.as_array().empty()) {
    writeOut("No server plugins. Add one with: kelb-tak plugin add NAME COMMAND [ARGS...]\n");
    return Ok();
  }
  Table t({"NAME", "STATE", "PID", "RESTARTS", "COMMAND"});
  for (const bjson::value& row : list.as_array()) {
    const bjson::object& p = pluginObject(row);
    std::string state = textOf(p, "state");
    // The last exit is shown only while the plugin is not running, as in "stopped (exit 1)";
    // beside "running" it would describe an earlier run.
    if (const std::string last = textOf(p, "lastExit"); !last.empty() && state != "running")
      state += " (" + last + ")";
    const int64_t pid = intOf(p, "pid");
    std::string command = textOf(p, "command");
    if (const bjson::value* args = p.if_contains("args"); args && args->is_array()) {
      // Arguments are joined by single spaces without quotes, so one argument "a b" looks like
      // two. This text is for reading, not for running again.
      for (const bjson::value& arg : args->as_array()) {
        if (arg.is_string()) command += " " + std::string(arg.as_string());
      }
    }
    t.row({textOf(p, "name"), state, pid > 0 ? std::to_string(pid) : std::string("-"),
           std::to_string(intOf(p, "restarts")), std::string(ascii::TrimSpace(command))});
  }
  writeOut(t.text());
  return Ok();
}

// Shows the settings a plugin declares in its schema with their current values. The schema decides
// the rows and their order, so a stored value with no schema entry does not appear.
Status pluginSettingsTable(Client& c, const std::string& name) {
  bjson::value list;
  if (auto st = c.call("GET", "/api/server-plugins", nullptr, &list); !st) return st;
  const bjson::object* found = nullptr;
  if (list.is_array()) {
    for (const bjson::value& row : list.as_array()) {
      const bjson::object& p = pluginObject(row);
      if (utf8::FoldSimple(textOf(p, "name")) == utf8::FoldSimple(name)) {
        // The pointer leads into list, which therefore has to stay alive and unchanged until the
        // table is written.
        found = &p;
        break;
      }
    }
  }
  if (!found) return Failf("no server plugin named {}", quote(name));
  const bjson::value* schema = found->if_contains("schema");
  if (!schema || !schema->is_array() || schema->as_array().empty()) {
    writeOut("This plugin has no settings.\n");
    return Ok();
  }
  const bjson::object* values = nullptr;
  if (const bjson::value* s = found->if_contains("settings"); s && s->is_object()) values = &s->as_object();
  Table t({"KEY", "VALUE", "DESCRIPTION"});
  for (const bjson::value& entry : schema->as_array()) {
    const bjson::object& s = pluginObject(entry);
    const std::string key = textOf(s, "key"), label = textOf(s, "label");
    // The label is the description, with the help text in its place when there is none. A plugin
    // without stored settings still lists its keys, with blank values.
    t.row({key, values ? textOf(*values, key) : std::string(), label.empty() ? textOf(s, "help") : label});
  }
  writeOut(t.text());
  return Ok();
}

// KEY=VALUE from the third word on; a repeated key keeps its last value.
Result<bjson::object> settingPairs(const Args& a) {
  bjson::object pairs;
  // The words before index 2 are the subcommand and the plugin name.
  for (size_t i = 2; i < a.pos.size(); ++i) {
    const std::string& pair = a.pos[i];
    // As with --env, the first equals sign divides the pair: "url=x?a=1" sets url to "x?a=1".
    // "key=" is accepted and sends an empty text.
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return Failf("settings are KEY=VALUE, got {}", quote(pair));
    pairs[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return pairs;
}

Status pluginSettingsChange(Client& c, bjson::object pairs, const std::string& name) {
  // The values go out as JSON texts, whatever was typed: "port=80" sends "80", not a number.
  bjson::value send = std::move(pairs);
  if (auto st = c.call("PUT", "/api/server-plugins/" + pathName(name) + "/settings", &send, nullptr); !st)
    return st;
  writeOut(fmt::format("Settings for {} saved; the plugin restarts with them.\n", name));
  return Ok();
}

// Prints the lines the server returns, skipping entries that are no text. The notice about a
// stopped server does not end the command: lines in the reply still follow it.
Status pluginLogs(Client& c, const std::string& name) {
  bjson::value lines;
  if (auto st = c.call("GET", "/api/server-plugins/" + pathName(name) + "/logs", nullptr, &lines); !st)
    return st;
  if (!c.online()) writeOut("The server is not running, so there is no plugin output yet.\n");
  if (lines.is_array()) {
    for (const bjson::value& l : lines.as_array()) {
      if (l.is_string()) writeOut(std::string(l.as_string()) + "\n");
    }
  }
  return Ok();
}

// Removes the plugin's entry through the server first and, when files is set, its folder under
// plugin-apps afterwards. A refused DELETE returns before the folder is touched.
Status pluginRemove(Client& c, const std::string& name, bool files) {
  if (auto st = c.call("DELETE", "/api/server-plugins/" + pathName(name), nullptr, nullptr); !st) return st;
  // The name becomes a folder name: one that is no plugin name never
  // reaches the file system.
  if (files && server::ValidatePluginName(name)) {
    std::error_code ec;
    fs::remove_all(fs::path(c.dataDir) / "plugin-apps" / name, ec);
  }
  writeOut(fmt::format("Plugin {} removed.\n", name));
  return Ok();
}

}  // namespace

// Splits at commas, but a comma inside a value survives when no NAME= follows it. "A=1,2,B=3" is
// cut into "A=1", "2" and "B=3"; "2" starts no item and is joined back, giving "A=1,2" and "B=3".
std::vector<std::string> splitEnv(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view trimmed = ascii::TrimSpace(piece);
    if (items.empty()) {
      // The first piece that is not blank begins an item even without NAME=, as there is no value
      // to attach it to. For "x,A=1" this yields "x", which pluginEntry then refuses.
      if (!trimmed.empty()) items.emplace_back(trimmed);
    } else if (startsEnvItem(piece)) {
      if (!trimmed.empty()) items.emplace_back(trimmed);
    } else {
      // The comma taken by the split is put back and the piece is added untrimmed, so "A=1, 2"
      // keeps its space. An empty piece adds just the comma: "A=1,,B=2" gives "A=1," and "B=2".
      items.back() += ",";
      items.back() += piece;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Checks the words in full before withClient opens anything, so a mistyped command never reaches
// the server. Each subcommand then makes its request in a callback that withClient hands the
// client.
Status cmdPlugin(const Args& a) {
  const std::string sub = subcommand(a);
  const std::string name = a.arg(1);
  if (sub.empty()) return Fail(ErrUsage);
  if (sub == "install") {
    if (name.empty()) return Fail(ErrUsage);
    return withClient(a, [&](Client& c) { return installPlugin(a, c, name); });
  }
  if (sub == "list" || sub == "ls") return withClient(a, pluginTable);
  // A new subcommand or alias has to be added here as well as to its branch below. Whatever passes
  // and matches no branch ends in the removal at the bottom.
  const bool known = sub == "add" || sub == "set" || sub == "settings" || sub == "setting" || sub == "logs" ||
                     sub == "log" || sub == "enable" || sub == "disable" || sub == "restart" ||
                     sub == "del" || sub == "delete" || sub == "rm" || sub == "remove" || sub == "uninstall";
  if (!known || name.empty()) return Fail(ErrUsage);
  if (sub == "add" || sub == "set") {
    const std::string command = a.arg(2);
    if (command.empty()) return Fail(ErrUsage);
    // Every check of the entry comes before the server is opened.
    auto entry = pluginEntry(a, name, command);
    if (!entry) return std::unexpected(entry.error());
    return withClient(a, [&](Client& c) -> Status {
      // The entry is moved out, so the callback can send it only once.
      bjson::value send = std::move(*entry);
      if (auto st = c.call("PUT", "/api/server-plugins/" + pathName(name), &send, nullptr); !st) return st;
      if (c.online()) {
        writeOut(
            fmt::format("Plugin {} saved and started. Check it with: kelb-tak plugin logs {}\n", name, name));
      } else {
        writeOut(fmt::format("Plugin {} saved. It starts with the server.\n", name));
      }
      return Ok();
    });
  }
  if (sub == "settings" || sub == "setting") {
    // With only a plugin name the settings are shown; any further word makes it a change.
    if (a.pos.size() <= 2) return withClient(a, [&](Client& c) { return pluginSettingsTable(c, name); });
    auto pairs = settingPairs(a);
    if (!pairs) return std::unexpected(pairs.error());
    return withClient(a, [&](Client& c) { return pluginSettingsChange(c, std::move(*pairs), name); });
  }
  if (sub == "logs" || sub == "log") return withClient(a, [&](Client& c) { return pluginLogs(c, name); });
  if (sub == "enable" || sub == "disable" || sub == "restart") {
    return withClient(a, [&](Client& c) -> Status {
      // The lower-case subcommand is itself the last part of the route, so these three words have
      // to match the server's route names.
      if (auto st = c.call("POST", "/api/server-plugins/" + pathName(name) + "/" + sub, nullptr, nullptr);
          !st)
        return st;
      writeOut(fmt::format("Plugin {}: {} done.\n", name, sub));
      return Ok();
    });
  }
  // uninstall is removal with the files included; del, delete, rm and remove keep the folder
  // unless --files is given.
  const bool files = a.on("files") || sub == "uninstall";
  return withClient(a, [&](Client& c) { return pluginRemove(c, name, files); });
}

}  // namespace kelb::cmd
