// The plugin command run as a person runs it: entries built from the
// command line and saved on a stopped server, the plugin table, settings
// and removal with and without the plugin's folder, and shell scripts run as
// plugins by a server started with `kelb-tak run`.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cmd/cmd.hpp"
#include "cmd/manage_fixture.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using testing::ManageDir;
using testing::Ran;

// kelb-tak plugin --data DIR ARGS: the data option before the words, since
// everything after "--" is an argument of the plugin.
Ran pluginRun(const ManageDir& d, std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), {"plugin", "--data", d.dir});
  // The working folder matters to the tests: a relative command or --dir is made absolute against
  // cwd, so a test that passes "./bot.sh" has to pass the folder holding it too.
  return testing::RunBinIn(std::move(args), {{"TZ=UTC"}, cwd}, "", std::chrono::seconds(60));
}

// The entry of config.json named name, as JSON text; empty when there is none.
bjson::object storedPlugin(const ManageDir& d, const std::string& name) {
  // Parsing with an error code keeps a broken config.json from throwing. The caller gets an empty
  // object, the same answer as for a missing entry, and a later at() on it throws and fails the
  // test.
  boost::system::error_code ec;
  bjson::value v = bjson::parse(d.config(), ec);
  if (ec || !v.is_object()) return {};
  const bjson::value* p = v.as_object().if_contains("plugins");
  if (!p || !p->is_array()) return {};
  for (const auto& e : p->as_array()) {
    // The comparison is exact, case included, though the command itself also accepts other
    // spellings. The entry is returned by value, so it outlives the parsed document.
    if (e.is_object() && e.as_object().at("name") == bjson::value(name)) return e.as_object();
  }
  return {};
}

// Writes an executable shell script and returns its path. The stream is a temporary that closes at
// the end of its statement, so the text is complete and the file no longer open for writing before
// anything runs it.
std::string pluginScript(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = (fs::path(dir) / name).string();
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// A comma separates two pairs only when a NAME= follows it, spaces aside. In "A=1,2,B=x" the comma
// before 2 stays in the value and the one before B splits. A name cannot begin with a digit, so
// "A=1,9B=2" stays whole. Leading commas vanish, and "x,y" comes back as one piece without "=",
// leaving its refusal to the caller.
TEST(PluginCommand, SplitEnvKeepsCommasInsideValues) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"A=1,2,B=x", {"A=1,2", "B=x"}},
      {"A=1,,B=2", {"A=1,", "B=2"}},
      {" A=1 , B=2 ", {"A=1", "B=2"}},
      {"", {}},
      {",,A=1", {"A=1"}},
      {"x,y", {"x,y"}},
      {"A=1,9B=2", {"A=1,9B=2"}},
      {"A=1, _b=2", {"A=1", "_b=2"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(splitEnv(text), want) << text;
}

TEST(PluginCommand, AddBuildsTheEntryInProcess) {
  ManageDir d;
  const std::string work = testing::TempDir("kelb-plugin-work");
  pluginScript(work, "bot.sh", "exit 0\n");

  // Arguments with a dash need "--" before them.
  auto noDash = pluginRun(d, {"add", "bot", "./bot.sh", "--port", "5"}, work);
  // Status 2 marks a command line that could not be understood and comes with the usage text;
  // status 1 is for a well-formed command that fails.
  EXPECT_EQ(noDash.status, 2);
  EXPECT_TRUE(noDash.err.starts_with("kelb-tak plugin: unknown option --port\nusage: kelb-tak plugin list"))
      << noDash.err;

  // The "--" itself is not stored: the entry's args are exactly the two words after it.
  auto add = pluginRun(d, {"add", "bot", "./bot.sh", "--", "--port", "5"}, work);
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "Plugin bot saved. It starts with the server.\n");
  bjson::object bot = storedPlugin(d, "bot");
  // The typed "./bot.sh" is stored as an absolute path without the "./", so the entry does not
  // depend on the folder the command was run in.
  EXPECT_EQ(bot.at("command"), bjson::value((fs::path(work) / "bot.sh").string()));
  EXPECT_EQ(bjson::serialize(bot.at("args")), R"(["--port","5"])");
  EXPECT_EQ(bot.at("enabled"), true);
  // Options that were not given may be absent, null or empty in the file. All of these mean the
  // same here, so the check does not tie the writer to one form.
  for (const char* key : {"dir", "env", "groups", "settings"}) {
    const bjson::value* v = bot.if_contains(key);
    EXPECT_TRUE(!v || v->is_null() || (v->is_array() && v->as_array().empty()) ||
                (v->is_object() && v->as_object().empty()) || (v->is_string() && v->as_string().empty()))
        << key << ": " << bjson::serialize(bot);
  }
  const bjson::value* admin = bot.if_contains("admin");
  EXPECT_TRUE(!admin || *admin == false);

  // A bare program name stays as typed; the folder is made absolute.
  auto py = pluginRun(d,
                      {"set", "py", "python3", "--dir", "sub", "--env", "A=1,2,B=x", "--admin", "--groups",
                       "G1,G2", "--disabled"},
                      work);
  // "set" creates the entry when none has that name. The folder "sub" was never made in the work
  // folder, so --dir is stored without having to exist.
  ASSERT_EQ(py.status, 0) << py.err;
  bjson::object p = storedPlugin(d, "py");
  EXPECT_EQ(p.at("command"), "python3");
  EXPECT_FALSE(p.contains("args") && !p.at("args").as_array().empty());
  EXPECT_EQ(p.at("dir"), bjson::value((fs::path(work) / "sub").string()));
  EXPECT_EQ(bjson::serialize(p.at("env")), R"({"A":"1,2","B":"x"})");
  EXPECT_EQ(p.at("admin"), true);
  EXPECT_EQ(p.at("enabled"), false);
  EXPECT_EQ(bjson::serialize(p.at("groups")), R"(["G1","G2"])");

  // Adding a name that is already stored succeeds and replaces its environment: A was "1,2" and is
  // now "1,". No working folder is needed, since a bare program name is not resolved.
  ASSERT_EQ(pluginRun(d, {"add", "py", "python3", "--env", "A=1,,B=2"}).status, 0);
  EXPECT_EQ(bjson::serialize(storedPlugin(d, "py").at("env")), R"({"A":"1,","B":"2"})");

  // A refused pair must leave the file byte for byte as it was. "=1" has an empty name and "x" has
  // no "=", and both fail with status 1 because the option itself was well formed.
  const std::string before = d.config();
  for (const std::string& env : std::vector<std::string>{"=1", "x"}) {
    auto bad = pluginRun(d, {"add", "other", "python3", "--env", env});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "kelb-tak: --env expects NAME=VALUE pairs separated by commas, got \"" + env + "\"\n");
  }
  EXPECT_EQ(d.config(), before);
  fs::remove_all(work);
}

TEST(PluginCommand, ListSettingsLogsAndRemovalInProcess) {
  ManageDir d;
  const std::string usage = "usage: kelb-tak plugin list | install";
  // No words at all, an unknown word, or a known word without its operands: each ends in the usage
  // text with status 2.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"del"}, {"frob", "x"}, {"add", "bot"}, {"settings"}, {"install"}}) {
    auto r = pluginRun(d, args);
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_TRUE(r.err.starts_with(usage)) << r.err;
  }
  auto none = pluginRun(d, {"list"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No server plugins. Add one with: kelb-tak plugin add NAME COMMAND [ARGS...]\n");

  // The folder lies under plugin-apps in the data folder, where installed plugins live, so the
  // removal tests below may delete it.
  const fs::path folder = fs::path(d.dir) / "plugin-apps" / "bot";
  // Called again before each removal that deletes the folder. "level" has an empty label on
  // purpose, so the table has to fall back to its help text.
  auto makeFolder = [&] {
    fs::create_directories(folder);
    std::ofstream(folder / "plugin.json") << R"({"name": "bot", "command": "run.sh", "settings": [
        {"key": "greeting", "label": "Greeting"}, {"key": "level", "label": "", "help": "How loud"}]})";
    pluginScript(folder.string(), "run.sh", "exit 0\n");
  };
  // The --dir option ties the entry to the folder, and that is how the settings command finds the
  // plugin.json written above.
  auto addBot = [&] {
    return pluginRun(d, {"add", "bot", (folder / "run.sh").string(), "--dir", folder.string(), "--", "-v"});
  };
  makeFolder();
  ASSERT_EQ(addBot().status, 0);
  ASSERT_EQ(pluginRun(d, {"add", "py", "python3"}).status, 0);

  auto list = pluginRun(d, {"ls"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Columns are as wide as their widest cell plus two spaces: "stopped" has 7 letters, so PID
  // starts 9 characters after STATE does. The command cell joins the program and its arguments,
  // and a stopped plugin shows "-" for its process.
  EXPECT_EQ(list.out, fmt::format("NAME  STATE    PID  RESTARTS  COMMAND\n"
                                  "bot   stopped  -    0         {} -v\n"
                                  "py    stopped  -    0         python3\n",
                                  (folder / "run.sh").string()));

  // "BOT" finds the entry "bot", as names are matched without regard to case. Settings declared in
  // plugin.json are listed with a blank value until one is stored.
  auto shown = pluginRun(d, {"settings", "BOT"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "KEY       VALUE  DESCRIPTION\ngreeting         Greeting\nlevel            How loud\n");
  // One malformed word refuses the whole command: the good pair greeting=hi before it must not be
  // stored either.
  auto bad = pluginRun(d, {"settings", "bot", "greeting=hi", "b"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kelb-tak: settings are KEY=VALUE, got \"b\"\n");
  EXPECT_FALSE(storedPlugin(d, "bot").contains("settings") &&
               !storedPlugin(d, "bot").at("settings").as_object().empty());
  // Each word is split at its first "=", so greeting becomes "hi=there". When a key is given twice
  // the last one wins, so level ends as 3.
  auto set = pluginRun(d, {"setting", "bot", "greeting=hi=there", "level=1", "level=3"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Settings for bot saved; the plugin restarts with them.\n");
  EXPECT_EQ(pluginRun(d, {"settings", "bot"}).out,
            "KEY       VALUE     DESCRIPTION\ngreeting  hi=there  Greeting\nlevel     3         How loud\n");
  // This entry was added without --dir, so there is no plugin.json to declare any settings.
  EXPECT_EQ(pluginRun(d, {"settings", "py"}).out, "This plugin has no settings.\n");
  auto unknown = pluginRun(d, {"settings", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "kelb-tak: no server plugin named \"x\"\n");

  auto logs = pluginRun(d, {"logs", "bot"});
  ASSERT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "The server is not running, so there is no plugin output yet.\n");

  // del keeps the folder; --files and uninstall remove it.
  auto del = pluginRun(d, {"del", "bot"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "Plugin bot removed.\n");
  EXPECT_TRUE(fs::exists(folder / "plugin.json"));
  EXPECT_TRUE(storedPlugin(d, "bot").empty());
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"del", "bot", "--files"}, {"uninstall", "bot"}}) {
    // The second round needs the folder again, since the first one has deleted it.
    makeFolder();
    ASSERT_EQ(addBot().status, 0);
    auto r = pluginRun(d, words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Plugin bot removed.\n");
    EXPECT_FALSE(fs::exists(folder)) << words[0];
    EXPECT_TRUE(fs::exists(folder.parent_path()));
  }

  // Names that are no plugin names never reach the file system.
  fs::create_directories(fs::path(d.dir) / "x");
  fs::create_directories(fs::path(d.dir) / "plugin-apps" / "a" / "b");
  auto up = pluginRun(d, {"del", "../x", "--files"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(up.err, "kelb-tak: no server plugin named \"../x\"\n");
  auto nested = pluginRun(d, {"uninstall", "a/b"});
  EXPECT_EQ(nested.status, 1);
  EXPECT_EQ(nested.err, "kelb-tak: no server plugin named \"a/b\"\n");
  EXPECT_TRUE(fs::exists(fs::path(d.dir) / "x"));
  EXPECT_TRUE(fs::exists(fs::path(d.dir) / "plugin-apps" / "a" / "b"));
}

// The cells of the table row of a plugin; none when it is not listed.
std::vector<std::string> pluginCells(const std::string& table, const std::string& name) {
  // Callers rely on the column order: name, state, process, restarts, command. A state such as
  // "restarting (exited with status 1)" counts as one cell despite its spaces.
  const std::string row = testing::RowOf(table, name);
  return row.empty() ? std::vector<std::string>{} : testing::Cells(row);
}

TEST(PluginCommand, AgainstARunningServer) {
  ManageDir d;
  const std::string work = testing::TempDir("kelb-plugin-run");
  // The marker's path is absolute and reaches the script as $1. The first run finds no marker,
  // creates it and exits with 1; the second finds it and becomes the sleep through exec, so the
  // process of the plugin is the sleep itself.
  const std::string mark = (fs::path(work) / "ran-once").string();
  // Ends with status 1 the first time, then stays up.
  pluginScript(work, "runner.sh",
               "echo \"runner says hello\"\nif [ -e \"$1\" ]; then exec sleep 600; fi\n: > \"$1\"\nexit 1\n");
  pluginScript(work, "crasher.sh", "echo crashing\nexit 1\n");
  testing::RunningServer s(d);
  ASSERT_TRUE(s.up) << s.proc().err;

  auto add = pluginRun(d, {"add", "runner", "./runner.sh", mark}, work);
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "Plugin runner saved and started. Check it with: kelb-tak plugin logs runner\n");
  ASSERT_EQ(pluginRun(d, {"add", "crasher", "./crasher.sh"}, work).status, 0);

  // A plugin between two starts shows its last exit and no process; a
  // running one never shows the exit it had before.
  std::string table;
  // Each flag stays set once its state has been seen, since the two plugins need not show the
  // wanted states in the same table. For the runner that is one restart and a live process.
  bool crashed = false, running = false;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        table = pluginRun(d, {"list"}).out;
        auto c = pluginCells(table, "crasher");
        if (c.size() == 5 && c[1] == "restarting (exited with status 1)" && c[2] == "-") crashed = true;
        auto r = pluginCells(table, "runner");
        if (r.size() == 5 && r[1] == "running" && r[2] != "-" && r[3] == "1") running = true;
        return crashed && running;
      },
      std::chrono::seconds(30)))
      << table;

  // The output reaches the log some time after the script prints it, so the command is repeated
  // until the line turns up.
  std::string out;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        auto logs = pluginRun(d, {"logs", "runner"});
        out = logs.out;
        return logs.status == 0 && out.find("runner says hello\n") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << out;
  EXPECT_EQ(out.find("The server is not running"), std::string::npos);

  // The order leaves the runner enabled at the end: disable comes before enable, and each word
  // must work on the state the one before it left.
  for (const std::string& word : std::vector<std::string>{"restart", "disable", "enable"}) {
    auto r = pluginRun(d, {word, "runner"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Plugin runner: " + word + " done.\n");
  }
  auto gone = pluginRun(d, {"restart", "nobody"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "kelb-tak: no server plugin named \"nobody\"\n");
  auto del = pluginRun(d, {"rm", "crasher"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(pluginCells(pluginRun(d, {"list"}).out, "crasher").empty());
  // The server stops before the scripts are deleted, so it cannot try to start a plugin whose file
  // has just gone.
  s.stop();
  fs::remove_all(work);
}

}  // namespace
}  // namespace kelb::cmd
