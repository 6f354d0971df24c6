/*
 * Answers the plugin administration requests and keeps the supervisor in step with the
 * configuration. A change takes one path: the handler edits a Config inside d_.updateConfig, turns
 * a failure into an HTTP status, then calls reload() so that the supervisor follows the list in
 * force; restart alone goes straight to the supervisor. Reads go the other way: the supervisor's
 * states are joined with what each plugin's manifest on disk says. Entries are looked up by name
 * without regard to case. The supervisor exists only after start(), so code here tests manager()
 * for null first; mu_ guards that pointer alone.
 */
#include "server/plugins/admin_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "json/value.hpp"
#include "server/frame/reply.hpp"
#include "server/plugins/account.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

// Shown in place of a secret that has a value. apiSettings takes the same text coming back as
// "unchanged", so a client can return the settings it was shown without knowing the secret.
constexpr std::string_view kPluginMask = "********";
constexpr std::string_view kLocalOnly =
    "server plugins can only be added, changed or removed on the server itself, with the kelb-tak plugin "
    "command or by editing config.json";

// apiPut and apiDelete hang on this besides the admin route: an entry names a command that the
// server runs. A request without an identity counts as not local.
bool fromControl(const Request& r) {
  const IdentityPtr id = identityOf(r);
  return id && id->Via == "control";
}

std::string callerName(const Request& r) {
  const IdentityPtr id = identityOf(r);
  return id ? id->Name : std::string();
}

// The last match wins when names repeat. The pointer leads into cfg.plugins, so it holds only
// while that Config lives and its list is not changed; callers keep their cfg for that long.
const PluginConfig* lastEntryNamed(const Config& cfg, std::string_view name) {
  const PluginConfig* found = nullptr;
  for (const PluginConfig& p : cfg.plugins) {
    if (ascii::IEquals(p.name, name)) found = &p;
  }
  return found;
}

std::string noPlugin(std::string_view name) {
  return fmt::format("no server plugin named {}", quoteText(name));
}

// A number as the settings accept it: empty, or (trimmed) a 64-bit float in
// any form strtod reads, infinities and NaN included.
bool pluginNumber(std::string_view v) {
  // An empty value passes because it means "not set"; whether it may stay empty is the required
  // check in settingProblem. Blanks alone are refused below.
  if (v.empty()) return true;
  // The copy gives strtod the terminating NUL that a string_view lacks. The number must use up the
  // whole text: " 1e3 " is trimmed to "1e3" and read to its end, while "12px" stops after 2 of 4
  // characters and is refused.
  std::string t(ascii::TrimSpace(v));
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  (void)std::strtod(t.c_str(), &end);
  // Out-of-range values still read as numbers (an infinity or zero).
  return end == t.c_str() + t.size();
}

// The first problem of one pair against the setting, or none.
std::optional<std::string> settingProblem(const PluginSetting& s, const std::string& value) {
  const std::string& label = s.label;
  // A bool has no empty form: "" is refused here even when the setting is not required, unlike for
  // number and select.
  if (s.type == "bool" && value != "true" && value != "false") return label + " must be true or false";
  if (s.type == "number" && !pluginNumber(value)) return label + " must be a number";
  if (s.type == "select" && !value.empty() &&
      std::find(s.options.begin(), s.options.end(), value) == s.options.end()) {
    std::string joined;
    for (const auto& o : s.options) joined += (joined.empty() ? "" : ", ") + o;
    return fmt::format("{} must be one of {}", label, joined);
  }
  // Comes last, so a wrong form is reported before a missing value. Blanks count as missing, and
  // the key stands in when the setting has no label.
  if (s.required && ascii::TrimSpace(value).empty()) return (label.empty() ? s.key : label) + " is required";
  return std::nullopt;
}

}  // namespace

// Joins three sources: the entry, the supervisor's state and the manifest. Without a readable
// manifest the row carries no settings at all, since only the schema tells which of them are
// secret.
PluginStatus pluginStatusRow(const std::string& dataDir, const PluginProcState& st) {
  const PluginConfig& e = st.cfg;
  PluginStatus row;
  row.name = e.name;
  row.command = e.command;
  row.args.assign(e.args.begin(), e.args.end());
  row.dir = pluginDataDir(dataDir, e);
  row.enabled = e.enabled;
  row.admin = e.admin;
  row.groups.assign(e.groups.begin(), e.groups.end());
  // Only the names go out; the values may be credentials, and this row is sent to clients.
  for (const auto& [k, v] : e.env) row.env.push_back(k);
  // The entry's switch outranks the supervisor's state, so a plugin that is switched off reads
  // "disabled" whatever its process is doing.
  row.state = e.enabled ? st.state : "disabled";
  row.pid = st.pid;
  row.started = st.started;
  row.restarts = st.restarts;
  row.lastExit = st.lastExit;
  row.nextStart = st.nextStart;
  if (auto m = pluginManifest(dataDir, e)) {
    row.version = m->version;
    row.description = m->description;
    row.author = m->author;
    row.homepage = m->homepage;
    if (m->http) {
      // A manifest without a page title falls back to the plugin's name. Page and url are set only
      // for a plugin with http, so an empty url means there is nothing to open.
      row.page = m->page.empty() ? e.name : m->page;
      row.url = "/plugins/" + e.name + "/";
    }
    row.adminOnly = m->adminOnly;
    row.schema = m->settings;
    // The order of the three loops matters: defaults first, then the entry's values over them,
    // then the mask. A default of "10" with a configured "20" shows "20"; a secret that has only a
    // default is masked too, because masking runs last. An empty secret stays empty, which shows
    // that it is not set.
    for (const PluginSetting& s : m->settings) {
      if (!s.defaultValue.empty()) row.settings[s.key] = s.defaultValue;
    }
    for (const auto& [k, v] : e.settings) row.settings[k] = v;
    for (const PluginSetting& s : m->settings) {
      auto it = row.settings.find(s.key);
      if (s.type == "secret" && it != row.settings.end() && !it->second.empty())
        it->second = std::string(kPluginMask);
    }
  }
  return row;
}

ServerPlugins::ServerPlugins(PluginAreaDeps d) : d_(std::move(d)) {
  PluginWebDeps w;
  w.dataDir = d_.host.dataDir;
  w.config = d_.host.config;
  // Asks anew at each call instead of keeping a pointer, because the supervisor does not exist yet
  // when the proxy is built. The lambda holds this, so the object must stay where it is while web_
  // lives.
  w.manager = [this] { return manager(); };
  w.guard = d_.guard;
  w.groups = d_.groups;
  w.bodyLimit = d_.bodyLimit;
  w.rt = d_.rt;
  w.log = d_.host.log;
  web_ = std::make_unique<PluginWeb>(std::move(w));
}

void ServerPlugins::webRoutes(RouteTable& t) {
  web_->routes(t);
}

ServerPlugins::~ServerPlugins() {
  // Runs before the members go, so the supervisor is stopped while the web proxy and the
  // dependencies still exist.
  stopAll();
}

// A second call changes nothing: it finds mgr_ set and drops the supervisor it has just made.
void ServerPlugins::start() {
  auto m = std::make_shared<pluginManager>(d_.host);
  {
    std::lock_guard lk(mu_);
    if (mgr_) return;
    mgr_ = m;
  }
  // Called after the lock is released: reload() takes mu_ again through manager(), and a
  // std::mutex locked twice by one thread would hang.
  reload();
}

void ServerPlugins::reload() {
  auto m = manager();
  if (!m || !d_.host.config) return;
  // The local cfg keeps this configuration alive while the supervisor reads its list, even if
  // another request puts a new one in force meanwhile.
  auto cfg = d_.host.config();
  m->reload(cfg->plugins);
}

void ServerPlugins::cancelAll() {
  if (auto m = manager()) m->cancelAll();
}

void ServerPlugins::stopAll() {
  if (auto m = manager()) m->stopAll();
}

std::shared_ptr<pluginManager> ServerPlugins::manager() const {
  // The lock covers just the copy of the pointer. Callers then work on their own shared reference,
  // so a slow call on the supervisor does not hold up others.
  std::lock_guard lk(mu_);
  return mgr_;
}

std::vector<PluginStatus> ServerPlugins::statusList() const {
  std::vector<PluginStatus> rows;
  if (auto m = manager()) {
    for (const PluginProcState& st : m->status()) rows.push_back(pluginStatusRow(d_.host.dataDir, st));
    return rows;
  }
  if (!d_.host.config) return rows;
  auto cfg = d_.host.config();
  for (const PluginConfig& e : cfg->plugins) {
    // Before the start each entry gets a made-up state. pluginStatusRow still turns "stopped" into
    // "disabled" for an entry that is switched off.
    PluginProcState st;
    st.cfg = e;
    st.state = "stopped";
    rows.push_back(pluginStatusRow(d_.host.dataDir, st));
  }
  return rows;
}

std::optional<PluginManifest> ServerPlugins::manifest(const PluginConfig& entry) const {
  return pluginManifest(d_.host.dataDir, entry);
}

// No value means that the secrets cannot be told, for want of a configuration, entry or manifest;
// an empty list means that the manifest declares none. Callers should keep the two apart.
std::optional<std::vector<std::string>> ServerPlugins::secretSettings(const std::string& plugin) const {
  if (!d_.host.config) return std::nullopt;
  auto cfg = d_.host.config();
  const PluginConfig* e = lastEntryNamed(*cfg, plugin);
  if (!e) return std::nullopt;
  auto m = manifest(*e);
  if (!m) return std::nullopt;
  std::vector<std::string> keys;
  for (const PluginSetting& s : m->settings) {
    if (s.type == "secret") keys.push_back(s.key);
  }
  return keys;
}

// Without an envelope function the bare data is sent, so the TAK routes still answer.
void ServerPlugins::tak(Response& w, int status, std::string_view type, bj::value data) {
  if (d_.envelope) {
    writeJSON(w, status, d_.envelope(type, std::move(data)));
  } else {
    writeJSON(w, status, data);
  }
}

void ServerPlugins::routes(const RouteAdders& add) {
  // Turns a member function into a route handler. The handlers hold this, so the area must outlive
  // the route table they are added to.
  auto bind = [this](void (ServerPlugins::*h)(Request&, Response&)) {
    return [this, h](Request& r, Response& w) { (this->*h)(r, w); };
  };
  add.admin("GET /api/server-plugins", bind(&ServerPlugins::apiList),
            {.name = "apiServerPluginsList", .summary = "The server plugins and their state", .blocking = true});
  add.admin("GET /api/server-plugins/{name}/logs", bind(&ServerPlugins::apiLogs),
            {.name = "apiServerPluginLogs", .summary = "The last output lines of a server plugin"});
  add.admin("POST /api/server-plugins/{name}/{action}", bind(&ServerPlugins::apiAction),
            {.name = "apiServerPluginAction",
             .summary = "Enable, disable or restart a server plugin",
             .blocking = true});
  add.admin("PUT /api/server-plugins/{name}", bind(&ServerPlugins::apiPut),
            {.name = "apiServerPluginPut",
             .summary = "Add or replace a server plugin (local command line only)",
             .blocking = true});
  add.admin("PUT /api/server-plugins/{name}/settings", bind(&ServerPlugins::apiSettings),
            {.name = "apiServerPluginSettings", .summary = "Change a server plugin's settings", .blocking = true});
  add.admin("DELETE /api/server-plugins/{name}", bind(&ServerPlugins::apiDelete),
            {.name = "apiServerPluginDelete",
             .summary = "Remove a server plugin (local command line only)",
             .blocking = true});
  // The four addresses share one handler and get the same full list; the last part of the path
  // filters nothing. These are client routes, which is why martiInfo looks at the caller's role
  // itself.
  for (std::string_view p : {"GET /Marti/api/plugins/info/all", "GET /Marti/api/plugins/info/all/started",
                             "GET /Marti/api/plugins/info/started", "GET /Marti/api/plugins/info/enabled"}) {
    add.client(p, bind(&ServerPlugins::martiInfo),
               {.name = "martiPluginInfo", .summary = "The server plugins (TAK)", .blocking = true});
  }
  for (std::string_view p : {"POST /Marti/api/plugins/info/all/started", "POST /Marti/api/plugins/info/started",
                             "POST /Marti/api/plugins/info/enabled"}) {
    add.admin(p, bind(&ServerPlugins::martiToggle),
              {.name = "martiPluginToggle", .summary = "Switch server plugins on or off (TAK)", .blocking = true});
  }
  // Nothing is archived: TAK tools only want to hear that it worked.
  add.admin("POST /Marti/api/plugins/info/archive",
            [this](Request&, Response& w) { tak(w, 200, "java.lang.Boolean", bj::value(true)); },
            {.name = "martiPluginArchive", .summary = "Plugin archiving (TAK; does nothing)"});
}

void ServerPlugins::apiList(Request&, Response& w) {
  writeJSON(w, 200, statusList());
}

void ServerPlugins::apiLogs(Request& r, Response& w) {
  auto m = manager();
  // Before the start there are no logs: the answer is an empty list for whatever name. Afterwards
  // an unknown name gives 404.
  if (!m) return writeJSON(w, 200, std::vector<std::string>{});
  const std::string name = r.pathValue("name");
  auto lines = m->logs(name);
  if (!lines) return apiError(w, 404, noPlugin(name));
  writeJSON(w, 200, *lines);
}

void ServerPlugins::apiAction(Request& r, Response& w) {
  const std::string name = r.pathValue("name");
  const std::string action = r.pathValue("action");
  auto cfg = d_.host.config();
  // Checked before the action, so an unknown plugin is reported even when the action is unknown
  // too.
  if (!lastEntryNamed(*cfg, name)) return apiError(w, 404, noPlugin(name));
  if (action == "enable" || action == "disable") {
    const bool on = action == "enable";
    auto [now, st] = d_.updateConfig([&](Config& c) -> Status {
      // Switches each entry that matches, not just the one lastEntryNamed finds, so that repeated
      // names cannot end up in different states.
      for (PluginConfig& p : c.plugins) {
        if (ascii::IEquals(p.name, name)) p.enabled = on;
      }
      return Ok();
    });
    if (!st) return apiError(w, 500, st.error());
    // Only after the save succeeded: reload() reads the configuration in force, not the edited
    // copy.
    reload();
  } else if (action == "restart") {
    if (auto m = manager()) (void)m->restart(name);
  } else {
    return apiError(w, 404, fmt::format("unknown action {}", quoteText(action)));
  }
  d_.host.log.Info("server plugin " + action, {{"plugin", name}, {"by", callerName(r)}});
  writeJSON(w, 200, bj::value(bj::object{{"ok", true}}));
}

void ServerPlugins::apiPut(Request& r, Response& w) {
  if (!fromControl(r)) return apiError(w, 403, kLocalOnly);
  const std::string name = r.pathValue("name");
  PluginConfig entry;
  if (auto st = decodeBody(r, entry, kPluginEntryLimit); !st) return apiError(w, 400, st.error());
  // The address and the body may differ in case; the body's spelling is the one that is stored.
  if (!ascii::IEquals(entry.name, name)) return apiError(w, 400, "the plugin name in the address and the body differ");
  // Set once the edit has passed its checks. It tells a refused entry from a failed save, since
  // both come back in the same Status.
  bool edited = false;
  auto [now, st] = d_.updateConfig([&](Config& c) -> Status {
    bool replaced = false;
    for (PluginConfig& p : c.plugins) {
      if (ascii::IEquals(p.name, entry.name)) {
        p = entry;
        replaced = true;
      }
    }
    if (!replaced) c.plugins.push_back(entry);
    // Checks the whole list after the change, not just the new entry, so a clash with another
    // entry shows as well. An error returned here makes the edit fail.
    if (auto v = validatePlugins(c.plugins); !v) return v;
    edited = true;
    return Ok();
  });
  // A refused entry is the caller's mistake; a failed save the server's.
  if (!st) return apiError(w, edited ? 500 : 400, st.error());
  reload();
  d_.host.log.Info("server plugin saved", {{"plugin", entry.name}});
  writeJSON(w, 200, bj::value(bj::object{{"ok", true}}));
}

void ServerPlugins::apiSettings(Request& r, Response& w) {
  const std::string name = r.pathValue("name");
  std::map<std::string, std::string> body;
  if (auto st = decodeBody(r, body, kPluginSettingsLimit); !st) return apiError(w, 400, st.error());
  int refused = 0;  // 404 or 400 from the edit; 0: the save's failure
  bool edited = false;
  auto [now, st] = d_.updateConfig([&](Config& c) -> Status {
    const PluginConfig* e = lastEntryNamed(c, name);
    if (!e) {
      refused = 404;
      return Fail(noPlugin(name));
    }
    const auto m = pluginManifest(d_.host.dataDir, *e);
    // Starts from the stored settings, so keys the body leaves out keep their values. Working on a
    // copy means that a pair refused halfway leaves the entry as it was.
    std::map<std::string, std::string> next = e->settings;
    // Ascending key order: the same body always gets the same answer.
    for (const auto& [k, v] : body) {
      refused = 400;
      // The limit counts bytes and holds with or without a manifest: 8192 pass, 8193 are refused.
      // Without a manifest this is the only check, and any key is taken.
      if (v.size() > kPluginValueLimit) return Failf("setting {} is too long", quoteText(k));
      if (m) {
        const PluginSetting* s = m->Setting(k);
        if (!s) return Failf("the plugin has no setting {}", quoteText(k));
        // The mask came from the status row, so the stored secret stays. For other types the same
        // text is an ordinary value.
        if (s->type == "secret" && v == kPluginMask) continue;
        if (auto problem = settingProblem(*s, v)) return Fail(*problem);
      }
      next[k] = v;
    }
    for (PluginConfig& p : c.plugins) {
      if (ascii::IEquals(p.name, name)) p.settings = next;
    }
    edited = true;
    return Ok();
  });
  // After a completed edit the save has failed: 500. Otherwise the edit's own 404 or 400 goes out,
  // and 500 if it failed before setting either.
  if (!st) return apiError(w, edited ? 500 : (refused ? refused : 500), st.error());
  reload();
  d_.host.log.Info("server plugin settings changed", {{"plugin", name}, {"by", callerName(r)}});
  writeJSON(w, 200, bj::value(bj::object{{"ok", true}}));
}

void ServerPlugins::apiDelete(Request& r, Response& w) {
  if (!fromControl(r)) return apiError(w, 403, kLocalOnly);
  const std::string name = r.pathValue("name");
  // Copies of what was taken out: the account cleanup further down needs the entries after they
  // have left the configuration.
  std::vector<PluginConfig> removed;
  bool missing = false;
  auto [now, st] = d_.updateConfig([&](Config& c) -> Status {
    List<PluginConfig> keep;
    keep = std::vector<PluginConfig>{};
    for (PluginConfig& p : c.plugins) {
      if (ascii::IEquals(p.name, name)) {
        removed.push_back(p);
      } else {
        keep.push_back(p);
      }
    }
    if (removed.empty()) {
      missing = true;
      return Fail(noPlugin(name));
    }
    c.plugins = std::move(keep);
    return Ok();
  });
  if (missing) return apiError(w, 404, noPlugin(name));
  if (!st) return apiError(w, 500, st.error());
  // The supervisor gets the shorter list before the accounts are deleted, so the cleanup deals
  // with plugins that are no longer configured.
  reload();
  Status cleanup = Ok();
  if (d_.host.dir) {
    for (const PluginConfig& p : removed) {
      // A failure does not stop the loop; the other entries are still cleaned up and the first
      // error is reported. By then the entry is gone from the configuration, so a 500 from here
      // does not mean that the plugin is still there.
      if (auto s = removePluginAccount(*d_.host.dir, d_.host.dataDir, p); !s && cleanup) cleanup = s;
    }
  }
  if (!cleanup) return apiError(w, 500, cleanup.error());
  d_.host.log.Info("server plugin removed", {{"plugin", name}});
  writeJSON(w, 200, bj::value(bj::object{{"ok", true}}));
}

void ServerPlugins::martiInfo(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  // Exit reasons carry program paths and system errors: administrators only.
  const bool admin = id && id->Admin;
  bj::array data;
  if (auto m = manager()) {
    for (const PluginProcState& st : m->status()) {
      auto man = pluginManifest(d_.host.dataDir, st.cfg);
      bj::object o;
      o["name"] = st.cfg.name;
      o["description"] = man ? man->description : std::string();
      o["className"] = st.cfg.name;
      o["version"] = man ? man->version : std::string();
      o["tag"] = "";
      o["enabled"] = st.cfg.enabled;
      // Needs both: the supervisor may still report "running" for an entry that has been switched
      // off.
      o["started"] = st.cfg.enabled && st.state == "running";
      o["exceptionMessage"] = admin ? st.lastExit : std::string();
      o["archiveEnabled"] = false;
      data.push_back(std::move(o));
    }
  }
  tak(w, 200, "PluginInfo", bj::value(std::move(data)));
}

void ServerPlugins::martiToggle(Request& r, Response& w) {
  const std::string name = r.query("name").value_or("");
  // Anything but "true", a missing status included, switches off.
  const bool on = ascii::IEquals(r.query("status").value_or(""), "true");
  bool matched = false;
  bool edited = false;
  auto [now, st] = d_.updateConfig([&](Config& c) -> Status {
    for (PluginConfig& p : c.plugins) {
      // An empty or missing name means every plugin. With no plugins configured that still
      // succeeds, while a name that matches nothing is refused with 404.
      if (name.empty() || ascii::IEquals(p.name, name)) {
        p.enabled = on;
        matched = true;
      }
    }
    if (!matched && !name.empty()) return Fail(noPlugin(name));
    edited = true;
    return Ok();
  });
  if (!edited) return tak(w, 404, "java.lang.Boolean", bj::value(false));
  // Saving failed: nothing changed and nothing is reloaded.
  if (!st) return tak(w, 500, "java.lang.Boolean", bj::value(false));
  reload();
  tak(w, 200, "java.lang.Boolean", bj::value(true));
}

}  // namespace kelb::server
