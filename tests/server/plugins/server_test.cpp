// Server plugins on a running server: real python3 plugins started by the
// supervisor, their environment, account and token, and every route of the
// administration API and the TAK plugin routes driven with curl.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "base/ascii.hpp"
#include "cmd/proc.hpp"
#include "living.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string, not an error, so callers that
// need the file wait for it or check it first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Invalid JSON becomes null instead of throwing here. A later .at() on that null does throw, and
// gtest then reports the test as failed.
bj::value parsed(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  return ec ? bj::value(nullptr) : v;
}

// The plugin program: its environment, folder and what GET /api/me answers
// to its token go to a file in its data folder; then it waits.
constexpr std::string_view kRadar = R"PY(
import json, os, sys, time, urllib.request
data = os.environ.get("KELB_TAK_PLUGIN_DATA", ".")
me = ""
try:
    req = urllib.request.Request(os.environ["KELB_TAK_URL"] + "/api/me",
                                 headers={"Authorization": "Bearer " + os.environ["KELB_TAK_TOKEN"]})
    me = urllib.request.urlopen(req, timeout=10).read().decode()
except Exception as e:
    me = "error: %s" % e
out = {"env": dict(os.environ), "cwd": os.getcwd(), "me": me}
with open(os.path.join(data, "seen.json.tmp"), "w") as f:
    json.dump(out, f)
os.rename(os.path.join(data, "seen.json.tmp"), os.path.join(data, "seen.json"))
print("radar up", flush=True)
print("to stderr\r", file=sys.stderr, flush=True)
while True:
    time.sleep(1)
)PY";

// Each test works in its own folder: SetUp picks ports and writes the script, the test writes
// config.json with writeConfig, and start() brings up the server on it. After that, call() and the
// helpers built on it talk to the server over HTTP, while token(), seen() and control() read the
// files it and its plugins leave in root_. The config has to be written before start(), which
// reads it.
class PluginServer : public ::testing::Test {
 protected:
  // The ports are chosen before the server exists because the config has to name them. The script
  // sits in root_ and not in a plugin's folder, so several entries can share it, and its path
  // serves livingWith as the mark of a plugin process.
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-plugin-server");
    http_ = kelb::testing::FreePort();
    https_ = kelb::testing::FreePort();
    tcp_ = kelb::testing::FreePort();
    script_ = (fs::path(root_) / "radar.py").string();
    std::ofstream(script_) << kRadar;
  }
  // srv_ is null when start() failed early or the test released the server itself. The server is
  // stopped before the folder goes, so that no plugin still writes into it. The two variables
  // belong to the whole test process and would otherwise reach later tests.
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    ::unsetenv("KELB_TAK_ADMIN_PASSWORD");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    fs::remove_all(root_);
  }

  // The extra text is pasted in raw after the enabled value, so it has to begin with a comma, as
  // in `, "env": {...}`. Nothing is escaped, so names must be plain JSON text.
  std::string entry(const std::string& name, bool enabled = true, const std::string& more = "") const {
    return fmt::format(R"({{"name": "{}", "command": "/usr/bin/python3", "args": ["{}"], "enabled": {}{}}})", name, script_,
                       enabled ? "true" : "false", more);
  }
  // Takes the entries as comma separated JSON objects without the brackets and overwrites the
  // whole file. The stream is a temporary, so the file is closed and complete when this returns.
  void writeConfig(const std::string& plugins) {
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"name": "HQ", "address": "127.0.0.1", "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": {}, "enroll": 0,
                       "websocket": 0, "api": 0}},
             "plugins": [{}]}})",
        tcp_, http_, https_, plugins);
  }
  // An ASSERT in a helper leaves the helper and not the test, so after a failed start the test
  // goes on, with srv_ null or not started.
  void start() {
    auto s = Server::New(root_, {}, "9.9.9-test");
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // The administrator's name comes from the server and is kept for call(); the password is the
    // fixed one that call() sends.
    auto admin = srv_->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    admin_ = admin->user;
    // restart() runs this again on the same folder, where alice already exists from the first
    // start.
    if (!srv_->Directory().User("alice")) {
      ASSERT_TRUE(srv_->Directory().AddUser("alice", "alice-pass-1", false, {"A"}));
    }
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
    caFile_ = (fs::path(root_) / "certs" / "ca.pem").string();
  }
  // The old server is stopped and destroyed before the new one opens the same folder and ports.
  // What survives is what the first one had saved on disk.
  void restart() {
    srv_->Stop();
    srv_.reset();
    start();
  }
  std::string control() const { return std::string(ascii::TrimSpace(slurp(fs::path(root_) / "control.token"))); }

  // curl as the administrator (Basic), alice, a bearer token ("bearer:..."), or nobody.
  CurlResult call(const std::string& method, const std::string& path, const std::string& who = "admin",
                  const std::optional<std::string>& body = std::nullopt, std::vector<std::string> extra = {}) {
    // The extra options go first and the URL last. A `who` that matches none of the cases below
    // sends no credentials at all.
    std::vector<std::string> args = std::move(extra);
    args.insert(args.end(), {"-X", method});
    if (who == "admin") args.insert(args.end(), {"-u", admin_ + ":admin-pass-1"});
    if (who == "alice") args.insert(args.end(), {"-u", "alice:alice-pass-1"});
    if (who == "control") args.insert(args.end(), {"-H", "Authorization: Bearer " + control()});
    // "bearer:" is 7 characters, so "bearer:abc" sends the token "abc".
    if (who.starts_with("bearer:")) args.insert(args.end(), {"-H", "Authorization: Bearer " + who.substr(7)});
    // The body goes through a file because some tests send megabytes, more than one command line
    // argument can hold. --data-binary sends the bytes unchanged. The file is reused by each call,
    // so calls must not overlap.
    if (body) {
      const std::string file = (fs::path(root_) / "body.json").string();
      std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    }
    args.push_back(fmt::format("http://127.0.0.1:{}{}", http_, path));
    return curl(args);
  }
  bj::value list() { return parsed(call("GET", "/api/server-plugins").body); }
  // The name must match exactly, letter case included, unlike the names in the request paths. A
  // missing row is recorded as a failure and gives an empty object, on which a later .at() throws.
  bj::object row(const std::string& name) {
    // The reply is held in a local because the loop walks references into it.
    const bj::value all = list();
    for (const auto& v : all.as_array()) {
      if (v.as_object().at("name").as_string() == name) return v.as_object();
    }
    ADD_FAILURE() << "no row " << name;
    return {};
  }
  // 0 stands for a row without a pid, that is a plugin with no process. This is why the waits for
  // a restart ask for a pid that is neither 0 nor the old one.
  int64_t pidOf(const std::string& name) {
    auto r = row(name);
    return r.contains("pid") ? r.at("pid").as_int64() : 0;
  }
  fs::path pluginDir(const std::string& name) const { return fs::path(root_) / "plugins" / name; }
  // Waits for the plugin's report of what it saw.
  bj::object seen(const std::string& name) {
    // The script writes a temporary file and renames it, so once seen.json exists it is complete.
    // The file stays after the plugin ends, so this proves a start just the first time it is used
    // for a folder. The 20 seconds leave room for the script's own 10 second timeout on /api/me.
    const fs::path f = pluginDir(name) / "seen.json";
    EXPECT_TRUE(kelb::testing::PollUntil([&] { return fs::exists(f); }, 20s)) << name << " never reported";
    auto v = parsed(slurp(f));
    return v.is_object() ? v.as_object() : bj::object{};
  }
  // Gives an empty string while the plugin has no token file.
  std::string token(const std::string& name) const {
    return std::string(ascii::TrimSpace(slurp(pluginDir(name) / ".token")));
  }
  // The WebSocket upgrade of the interceptor route: its status.
  int intercept(const std::string& who) {
    auto r = call("GET", "/api/plugins/intercept", who, std::nullopt,
                  {"--max-time", "2", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                   "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
    // The refusal text is checked here so that each caller that expects 403 also covers it. An
    // accepted upgrade leaves the connection open, and --max-time then ends curl after 2 seconds.
    if (r.status == 403) {
      EXPECT_EQ(parsed(r.body).at("error"), "only server plugins and administrators can intercept messages");
    }
    return r.status;
  }

  std::string root_, admin_, caFile_, script_;
  int http_ = 0, https_ = 0, tcp_ = 0;
  std::unique_ptr<Server> srv_;
};

// Follows one plugin from start to disable, in steps that build on each other: later steps rely on
// the plugin.json that earlier ones wrote. Both variables are set before start() so that they are
// in the server's environment when it launches the plugin.
TEST_F(PluginServer, APluginRunsWithItsEnvironmentAccountAndToken) {
  ::setenv("KELB_TAK_ADMIN_PASSWORD", "container-secret", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "aws-secret", 1);
  // The folder and its plugin.json exist before the server starts, so the mode checked further
  // down also has to hold for a folder the server did not create.
  fs::create_directories(pluginDir("Radar"));
  std::ofstream(pluginDir("Radar") / "plugin.json") << R"({"version": "1.0", "description": "Tracks", "http": true,
      "settings": [{"key": "n", "label": "Count", "type": "number", "default": "5"},
                   {"key": "pw", "label": "Password", "type": "secret"},
                   {"key": "on", "label": "Enabled", "type": "bool"},
                   {"key": "mode", "label": "Mode", "type": "select", "options": ["a", "b"]},
                   {"key": "who", "label": "Who", "required": true}]})";
  // Four entries: one that runs, one disabled, one with a name the server rejects and one whose
  // command is blank. The last two must not keep the others from loading. The setting "extra" is
  // not declared in plugin.json, and "who" is required but not set; the plugin starts all the
  // same.
  writeConfig(entry("Radar", true,
                    R"(, "env": {"PATH": "/usr/bin:/bin", "ZED": "z", "ALPHA": "a"},
                        "settings": {"n": "7", "pw": "hunter2", "extra": "x"})") +
              ", " + entry("Off", false) + ", " + entry("-bad") + ", " +
              R"({"name": "blank", "command": " ", "enabled": true})");
  start();
  auto s = seen("Radar");
  const auto& env = s.at("env").as_object();
  // The marker tells a variable that is not set from one that is set but empty.
  auto var = [&](const char* k) { return env.contains(k) ? std::string(env.at(k).as_string()) : std::string("<none>"); };
  EXPECT_EQ(var("KELB_TAK_PLUGIN"), "Radar");
  EXPECT_EQ(var("KELB_TAK_PLUGIN_DATA"), pluginDir("Radar").string());
  EXPECT_EQ(var("KELB_TAK_TOKEN"), token("Radar"));
  EXPECT_EQ(var("KELB_TAK_CA"), caFile_);
  EXPECT_EQ(var("KELB_TAK_VERSION"), "9.9.9-test");
  EXPECT_EQ(var("KELB_TAK_SERVER_NAME"), "HQ");
  EXPECT_EQ(var("KELB_TAK_URL"), fmt::format("http://127.0.0.1:{}", http_));
  EXPECT_EQ(var("KELB_TAK_STREAM_URL"), fmt::format("ws://127.0.0.1:{}/api/stream", http_));
  EXPECT_EQ(var("KELB_TAK_COT_TCP"), fmt::format("127.0.0.1:{}", tcp_));
  // The stored settings arrive as JSON with sorted keys and the secret in clear. "n" is the stored
  // 7 and not the default 5, and declared settings without a stored value are left out.
  EXPECT_EQ(var("KELB_TAK_PLUGIN_SETTINGS"), R"({"extra":"x","n":"7","pw":"hunter2"})");
  // The server picks this port itself, so just the host part can be checked.
  EXPECT_TRUE(var("KELB_TAK_PLUGIN_HTTP").starts_with("127.0.0.1:"));
  // Each variable also comes under two other prefixes with the same value. "KELB_TAK_" is 9
  // characters, so KELB_TAK_URL leaves "URL" to put behind each of them.
  for (const auto& [k, v] : env) {
    std::string name(k);
    if (!name.starts_with("KELB_TAK_")) continue;
    EXPECT_EQ(var(("BRISELTAKSERVER_" + name.substr(9)).c_str()), std::string(v.as_string())) << name;
    EXPECT_EQ(var(("BRISELTAK_" + name.substr(9)).c_str()), std::string(v.as_string())) << name;
  }
  // The entry's own env decides PATH, while the two secrets from the server's environment must not
  // reach the plugin.
  EXPECT_EQ(var("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(var("KELB_TAK_ADMIN_PASSWORD"), "<none>");
  EXPECT_EQ(var("AWS_SECRET_ACCESS_KEY"), "<none>");
  EXPECT_EQ(s.at("cwd").as_string(), pluginDir("Radar").string().c_str());
  struct stat st {};
  ASSERT_EQ(::stat(pluginDir("Radar").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((pluginDir("Radar") / ".token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token signs in as the plugin's account.
  EXPECT_EQ(parsed(std::string(s.at("me").as_string())).at("user"), "plugin-radar");
  auto u = srv_->Directory().User("plugin-radar");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->plugin);
  EXPECT_EQ(u->note, "Account for the server plugin Radar");

  // The status list: sorted by folded name, keys in order, invalid entries left out.
  auto rows = list().as_array();
  // The config lists Radar first, so finding Off in row 0 shows the sorting.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("name"), "Off");
  EXPECT_EQ(rows[0].at("state"), "disabled");
  EXPECT_FALSE(rows[0].as_object().contains("pid"));
  // The two times stay in the row with the year 1 value when there is nothing to tell, whereas
  // pid, version, schema and settings are left out altogether.
  EXPECT_EQ(rows[0].at("started"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(rows[0].at("nextStart"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(rows[0].as_object().contains("version"));
  EXPECT_FALSE(rows[0].as_object().contains("schema"));
  EXPECT_FALSE(rows[0].as_object().contains("settings"));
  // This refers into rows, which has to stay alive and unchanged while r is used.
  const auto& r = rows[1].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : r) keys.emplace_back(kv.key());
  // Boost.JSON keeps the order of the text it parsed, so this compares the order in the reply
  // itself. There is no lastExit, as the plugin has not exited yet.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "command", "args", "dir", "enabled", "admin", "env", "state",
                                            "pid", "started", "restarts", "nextStart", "version", "description",
                                            "page", "url", "schema", "settings"}));
  EXPECT_EQ(r.at("state"), "running");
  EXPECT_EQ(r.at("dir"), pluginDir("Radar").string().c_str());
  // Of env the list gives just the names. Of the settings it masks "pw", which plugin.json
  // declares as a secret, while the undeclared "extra" stays readable.
  EXPECT_EQ(bj::serialize(r.at("env")), R"(["ALPHA","PATH","ZED"])");
  EXPECT_EQ(bj::serialize(r.at("settings")), R"({"extra":"x","n":"7","pw":"********"})");
  EXPECT_EQ(r.at("url"), "/plugins/Radar/");

  // Editing plugin.json shows at the next call.
  std::ofstream(pluginDir("Radar") / "plugin.json", std::ios::trunc) << R"({"version": "2.0"})";
  EXPECT_EQ(row("Radar").at("version"), "2.0");

  // The settings reply masks the plugin's secrets and env for an administrator only.
  auto masked = parsed(call("GET", "/api/settings").body).at("plugins").as_array();
  auto stored = parsed(call("GET", "/api/settings", "control").body).at("plugins").as_array();
  EXPECT_EQ(masked[0].at("env").at("PATH"), "********");
  EXPECT_EQ(stored[0].at("env").at("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(stored[0].at("settings").at("pw"), "hunter2");
  // The previous step left a plugin.json that declares no settings. The secret has to be declared
  // again before its mask can be checked, since the settings reply follows the file as it is now.
  std::ofstream(pluginDir("Radar") / "plugin.json", std::ios::trunc)
      << R"({"settings": [{"key": "pw", "label": "Password", "type": "secret"}]})";
  masked = parsed(call("GET", "/api/settings").body).at("plugins").as_array();
  EXPECT_EQ(masked[0].at("settings").at("pw"), "********");
  EXPECT_EQ(masked[0].at("settings").at("n"), "7");

  // The log ring, its errors, and paths that try to leave the folder.
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return call("GET", "/api/server-plugins/radar/logs").body.find("to stderr") != std::string::npos; }, 10s));
  auto logs = parsed(call("GET", "/api/server-plugins/radar/logs").body).as_array();
  EXPECT_NE(std::string(logs[0].as_string()).find("  KELB TAK: started /usr/bin/python3 (process "), std::string::npos);
  bool stderrLine = false;
  // The script ends this line with a carriage return. The exact ending shows that the ring keeps
  // the line without it.
  for (const auto& l : logs) stderrLine = stderrLine || std::string(l.as_string()).ends_with("  to stderr");
  EXPECT_TRUE(stderrLine);
  for (std::string path : {"/api/server-plugins/x/logs", "/api/server-plugins/a%2Fb/logs",
                           "/api/server-plugins/%2E%2E/logs"}) {
    // The frame sends a path with dot segments to its clean form first.
    auto miss = call("GET", path);
    // A redirect is accepted just for the path with encoded dots; the unknown name and the one
    // with an encoded slash must give 404.
    EXPECT_TRUE(miss.status == 404 || (miss.status == 301 && path.find("%2E") != std::string::npos))
        << path << " " << miss.status;
  }
  EXPECT_EQ(parsed(call("GET", "/api/server-plugins/x/logs").body).at("error"),
            "no server plugin named \"x\"");

  // The interceptor: the plugin's token yes, an ordinary user no.
  EXPECT_EQ(intercept("bearer:" + token("Radar")), 101);
  EXPECT_EQ(intercept("alice"), 403);

  // Actions.
  EXPECT_EQ(call("POST", "/api/server-plugins/Radar/Enable").status, 404);
  EXPECT_EQ(parsed(call("POST", "/api/server-plugins/Radar/Enable").body).at("error"),
            "unknown action \"Enable\"");
  EXPECT_EQ(call("POST", "/api/server-plugins/nobody/restart").status, 404);
  // The rejected entry is still in the config, so it is known here and answers ok, unlike
  // "nobody". Restarting a disabled plugin is also ok but does not start it.
  EXPECT_EQ(call("POST", "/api/server-plugins/-bad/restart").body, "{\"ok\":true}\n");
  EXPECT_EQ(call("POST", "/api/server-plugins/Off/restart").body, "{\"ok\":true}\n");
  EXPECT_EQ(row("Off").at("state"), "disabled");
  // The restart may finish after the reply, so the old pid is kept to recognise the new process.
  const int64_t before = pidOf("Radar");
  EXPECT_EQ(call("POST", "/api/server-plugins/radar/restart").body, "{\"ok\":true}\n");
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return pidOf("Radar") != 0 && pidOf("Radar") != before; }, 10s));
  // A restart by request does not count as one of the plugin's restarts.
  EXPECT_EQ(row("Radar").at("restarts"), 0);
  EXPECT_EQ(call("POST", "/api/server-plugins/Radar/disable").body, "{\"ok\":true}\n");
  // There is no polling here: by the time the disable reply arrives the state has changed and the
  // process has ended.
  EXPECT_EQ(row("Radar").at("state"), "disabled");
  EXPECT_EQ(livingWith(script_), 0);
  const std::string log = slurp(fs::path(root_) / "logs" / "kelb-tak.log");
  EXPECT_NE(log.find("server plugin skipped"), std::string::npos);
  EXPECT_NE(log.find("server plugin disable"), std::string::npos);
  EXPECT_NE(log.find("server plugin started"), std::string::npos);
}

// Shows who may change the set of plugins, when such a change restarts a process, and how long a
// plugin's token and account live. The control token stands for the local command line; the
// administrator over HTTP is refused.
TEST_F(PluginServer, OnlyTheLocalCommandLineAddsChangesAndRemovesPlugins) {
  writeConfig(entry("Radar", true, R"(, "env": {"A": "1", "B": "2"}, "settings": {"x": "1", "y": "2"})"));
  start();
  seen("Radar");
  const std::string path = "/api/server-plugins/Radar";
  const std::string config = slurp(fs::path(root_) / "config.json");
  // The body is a valid entry, so the refusal is due to the caller and not to the content.
  auto refused = call("PUT", path, "admin", entry("Radar"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parsed(refused.body).at("error"),
            "server plugins can only be added, changed or removed on the server itself, with the kelb-tak plugin "
            "command or by editing config.json");
  EXPECT_EQ(call("DELETE", path, "admin").status, 403);

  // The same entry with its maps in another order leaves the process alone.
  const int64_t pid = pidOf("Radar");
  auto same = call("PUT", path, "control",
                   fmt::format(R"({{"settings": {{"y": "2", "x": "1"}}, "env": {{"B": "2", "A": "1"}}, "enabled": true,
                                   "args": ["{}"], "command": "/usr/bin/python3", "name": "Radar"}})",
                               script_));
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(pidOf("Radar"), pid);
  EXPECT_EQ(row("Radar").at("restarts"), 0);

  // Bodies that must be refused without touching the running plugin, which the pid check after the
  // loop confirms. "radar2" differs from the address by more than letter case, unlike "radar"
  // further down. The last body is 5 << 20 = 5242880 spaces and is turned away for its size.
  struct Bad {
    std::string body;
    int status;
    std::string error;  // a prefix
  } bad[] = {
      {entry("radar2"), 400, "the plugin name in the address and the body differ"},
      {R"({"name": "Radar", "command": "", "enabled": true})", 400, "plugin Radar has no command"},
      {R"({"name": "Radar", "env": {"A=B": "1"}, "command": "x"})", 400,
       "plugin Radar has an invalid environment variable name \"A=B\""},
      {R"(["not", "an", "object"])", 400, "invalid JSON body"},
      {R"({"name": "Radar", "command": "x", "args": ")" + std::string(1100000, 'a') + "\"]}", 400,
       "invalid JSON body"},
      {std::string(5 << 20, ' '), 413, "request body too large"},
  };
  for (const Bad& b : bad) {
    auto r = call("PUT", path, "control", b.body);
    EXPECT_EQ(r.status, b.status) << b.error;
    // For the oversized body just the status is checked.
    if (b.status != 413) {
      EXPECT_TRUE(std::string(parsed(r.body).at("error").as_string()).starts_with(b.error)) << r.body;
    }
  }
  EXPECT_EQ(pidOf("Radar"), pid);

  // A body named in another case replaces the entry whole.
  auto replaced = call("PUT", path, "control", entry("radar"));
  // Address and body differ in letter case alone, which is allowed, and the entry takes the
  // spelling of the body. Nothing is merged: env and settings are gone because the body has none.
  EXPECT_EQ(replaced.status, 200);
  auto r = row("radar");
  EXPECT_FALSE(r.contains("env"));
  EXPECT_FALSE(r.contains("settings"));
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return pidOf("radar") != 0 && pidOf("radar") != pid; }, 10s));
  // One entry in the file shows that the old one was replaced and not joined by a second.
  EXPECT_EQ(parsed(slurp(fs::path(root_) / "config.json")).at("plugins").as_array().size(), 1u);
  (void)config;

  // Restarts of the plugin and of the server keep the token.
  const std::string tok = token("radar");
  restart();
  EXPECT_EQ(token("radar"), tok);
  EXPECT_EQ(call("GET", "/api/me", "bearer:" + tok).status, 200);
  // Without the file a new one is issued and the old one stops working.
  fs::remove(pluginDir("radar") / ".token");
  // The file was just removed, so its return shows that the restart has issued a token. The old
  // one must then give 401, which shows it was revoked and not merely left out of the file.
  EXPECT_EQ(call("POST", "/api/server-plugins/radar/restart").status, 200);
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return fs::exists(pluginDir("radar") / ".token"); }, 10s));
  EXPECT_NE(token("radar"), tok);
  EXPECT_EQ(call("GET", "/api/me", "bearer:" + tok).status, 401);
  EXPECT_EQ(call("GET", "/api/me", "bearer:" + token("radar")).status, 200);

  // Removal ends the process, the account and its token, and keeps the folders.
  EXPECT_EQ(call("DELETE", "/api/server-plugins/RADAR", "control").status, 200);
  EXPECT_EQ(livingWith(script_), 0);
  EXPECT_FALSE(srv_->Directory().User("plugin-radar"));
  EXPECT_FALSE(fs::exists(pluginDir("radar") / ".token"));
  EXPECT_TRUE(fs::exists(pluginDir("radar")));
  EXPECT_EQ(call("DELETE", "/api/server-plugins/RADAR", "control").status, 404);
  EXPECT_EQ(call("GET", "/api/server-plugins/radar/logs").status, 404);
  EXPECT_EQ(list().as_array().size(), 0u);
}

// The plugin runs first so that its pid can show that refused settings leave it alone and accepted
// ones restart it.
TEST_F(PluginServer, SettingsAreCheckedByTheirTypeInKeyOrder) {
  fs::create_directories(pluginDir("Radar"));
  std::ofstream(pluginDir("Radar") / "plugin.json") << R"({"settings": [
      {"key": "on", "label": "Enabled", "type": "bool"},
      {"key": "n", "label": "Count", "type": "number"},
      {"key": "mode", "label": "Mode", "type": "select", "options": ["a", "b"]},
      {"key": "who", "label": "Who", "required": true},
      {"key": "pw", "label": "Password", "type": "secret"},
      {"key": "x", "label": "X"}]})";
  writeConfig(entry("Radar", true, R"(, "settings": {"pw": "hunter2", "who": "me"})"));
  start();
  seen("Radar");
  const std::string path = "/api/server-plugins/Radar/settings";
  // Values must be JSON strings even for numbers, so 5 without quotes fails before any type check.
  // With several bad values the first key in alphabetical order is reported: "on", "mode" and "n"
  // give the error for "mode". A value of 8193 characters is one over the limit, while 300 << 10 =
  // 307200 characters are refused with the whole body, before that limit is looked at.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"on": "yes"})", "Enabled must be true or false"},
      {R"({"n": "abc"})", "Count must be a number"},
      {R"({"n": "  "})", "Count must be a number"},
      {R"({"mode": "c"})", "Mode must be one of a, b"},
      {R"({"who": " "})", "Who is required"},
      {R"({"nope": "1"})", "the plugin has no setting \"nope\""},
      {R"({"x": ")" + std::string(8193, 'v') + "\"}", "setting \"x\" is too long"},
      {R"({"on": "yes", "mode": "c", "n": "abc"})", "Mode must be one of a, b"},
      {R"({"x": 5})", "invalid JSON body"},
      {R"({"x": ")" + std::string(300 << 10, 'v') + "\"}", "invalid JSON body"},
  };
  const int64_t pid = pidOf("Radar");
  for (const Case& c : cases) {
    auto r = call("PUT", path, "admin", c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_TRUE(std::string(parsed(r.body).at("error").as_string()).starts_with(c.error)) << r.body;
  }
  EXPECT_EQ(pidOf("Radar"), pid);
  EXPECT_EQ(call("PUT", "/api/server-plugins/nobody/settings", "admin", "{}").status, 404);
  // Each value sits at an edge that is accepted: spaces around a number, an empty choice that is
  // not among the options, and exactly 8192 characters. The mask sent back for "pw" means
  // unchanged.
  auto ok = call(
      "PUT", path, "admin",
      R"({"n": " 5 ", "on": "true", "mode": "", "pw": "********", "x": ")" + std::string(8192, 'v') + "\"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Read with the control token, because the administrator would get the secret masked. The number
  // keeps its spaces, and "who", absent from the body, keeps its value: settings are merged,
  // unlike a PUT of the whole entry.
  auto stored = parsed(call("GET", "/api/settings", "control").body).at("plugins").at(0).at("settings");
  EXPECT_EQ(stored.at("n"), " 5 ");
  EXPECT_EQ(stored.at("pw"), "hunter2");
  EXPECT_EQ(stored.at("who"), "me");
  // A changed value restarts the plugin with an empty ring.
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return pidOf("Radar") != 0 && pidOf("Radar") != pid; }, 10s))
      << bj::serialize(list()).substr(0, 2000);
  EXPECT_EQ(row("Radar").at("restarts"), 0);
  // An empty string really clears the secret; it is not taken as unchanged the way the mask is.
  EXPECT_EQ(call("PUT", path, "admin", R"({"pw": ""})").status, 200);
  EXPECT_EQ(parsed(call("GET", "/api/settings", "control").body).at("plugins").at(0).at("settings").at("pw"), "");
}

// The account plugin-radar is created for a person before the plugin first starts, so the plugin
// finds its name taken. Radar therefore stays down through the whole test, and Other is the one
// that gets to run.
TEST_F(PluginServer, TakToolsListAndSwitchPluginsAndAnUnmarkedAccountIsNotTakenOver) {
  writeConfig(entry("Radar") + ", " + entry("Other", false));
  auto pre = Server::New(root_, {}, "9.9.9-test");
  ASSERT_TRUE(pre);
  ASSERT_TRUE((*pre)->Directory().AddUser("plugin-radar", "someone-else-1", false, {"A"}));
  // The command line's server, not started: the entries as they stand.
  auto local = (*pre)->LocalRequest("GET", "/api/server-plugins", "");
  EXPECT_EQ(local.status, 200);
  auto rows = parsed(local.body).as_array();
  // Without a running server the rows come in the order of the config, Radar before Other, not
  // sorted by name. An enabled entry counts as stopped here.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("state"), "stopped");
  EXPECT_EQ(rows[1].at("state"), "disabled");
  // A known plugin without any output gives an empty list and not 404.
  EXPECT_EQ((*pre)->LocalRequest("GET", "/api/server-plugins/Radar/logs", "").body, "[]\n");
  (*pre)->Stop();
  // This releases the server inside the result, so that start() can open the same folder.
  pre->reset();

  start();
  // No process is launched, so the reason for the refusal is all there is to wait for; it appears
  // as lastExit.
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return row("Radar").contains("lastExit"); }, 10s))
      << bj::serialize(list());
  EXPECT_EQ(row("Radar").at("lastExit"), "the user plugin-radar already exists and is not a server plugin account");
  // The token belongs to an account with a plugin's name but without the plugin mark, and the
  // interceptor goes by the mark.
  EXPECT_EQ(intercept("bearer:" + srv_->Directory().CreateToken("plugin-radar", "api", "t", {}, 0)->secret), 403);

  // The TAK list with a client certificate of the server's CA.
  auto p12 = srv_->PKI()->NewClientP12("tak-user", 30);
  ASSERT_TRUE(p12);
  // The bundle is encrypted with the certificate password from the config. Certificate and key are
  // then written as separate PEM files for curl.
  auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(dec);
  const std::string cert = (fs::path(root_) / "c.pem").string(), key = (fs::path(root_) / "c.key").string();
  std::ofstream(cert) << dec->Cert.PEM();
  std::ofstream(key) << *pki::KeyPEM(dec->Key);
  auto info = curl({"--cacert", caFile_, "--cert", cert, "--key", key,
                    fmt::format("https://127.0.0.1:{}/Marti/api/plugins/info/all", https_)});
  ASSERT_EQ(info.status, 200) << info.body;
  auto env = parsed(info.body);
  EXPECT_EQ(env.at("type"), "PluginInfo");
  auto first = env.at("data").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "className", "version", "tag", "enabled",
                                            "started", "exceptionMessage", "archiveEnabled"}));
  // On the running server the rows are sorted, so Other is 0 and Radar is 1 in the checks that
  // follow.
  EXPECT_EQ(first.at("name"), "Other");
  auto radar = env.at("data").at(1).as_object();
  EXPECT_EQ(radar.at("exceptionMessage"), "");  // not for a client
  EXPECT_EQ(radar.at("started"), false);
  for (std::string p : {"/all/started", "/started", "/enabled"}) {
    EXPECT_EQ(curl({"--cacert", caFile_, "--cert", cert, "--key", key,
                    fmt::format("https://127.0.0.1:{}/Marti/api/plugins/info{}", https_, p)})
                  .status,
              200);
  }
  auto adminInfo = parsed(call("GET", "/Marti/api/plugins/info/all").body);
  // The same field that was empty for the client certificate holds the reason when the
  // administrator asks.
  EXPECT_NE(std::string(adminInfo.at("data").at(1).at("exceptionMessage").as_string()), "");

  // The status value is accepted in upper case. An unknown name gives 404 in the same envelope,
  // with data false.
  auto none = call("POST", "/Marti/api/plugins/info/started?status=TRUE&name=nobody");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(parsed(none.body).at("data"), false);
  EXPECT_EQ(parsed(none.body).at("type"), "java.lang.Boolean");
  // Without a name the switch applies to all plugins, and "started" here also sets enabled, as the
  // row of Other shows.
  auto all = call("POST", "/Marti/api/plugins/info/started?status=TRUE");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(parsed(all.body).at("data"), true);
  EXPECT_EQ(row("Other").at("enabled"), true);
  EXPECT_EQ(parsed(call("POST", "/Marti/api/plugins/info/archive").body).at("data"), true);
  // Other was disabled until now, so its report can only come from this start.
  seen("Other");
  // Stopping the server ends every plugin process first.
  srv_->Stop();
  // Stop() returns after the processes have ended, so no polling is needed.
  EXPECT_EQ(livingWith(script_), 0);
  // The person's account was never touched.
  srv_.reset();
  // A fresh server reads the account from disk, so this checks what was saved and not what the
  // stopped server held in memory.
  auto again = Server::New(root_, {}, "9.9.9-test");
  ASSERT_TRUE(again);
  auto u = (*again)->Directory().User("plugin-radar");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->plugin);
  (*again)->Stop();
}

}  // namespace
}  // namespace kelb::server::test
