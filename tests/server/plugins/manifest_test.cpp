// The plugin name rule, the validation of the list, the change key,
// plugin.json and the folders of a plugin.
#include "server/plugins/manifest.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "server/frame/config_json.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Checks the rules a plugin entry and its plugin.json must meet before a plugin can run, and the
// names derived from them. Most checks start from a valid entry with a python3 command and break
// one thing, so the error text points at a single rule. Lists are validated as a whole, because
// duplicate names show only between entries. The manifest tests go through a real file in a
// temporary folder, while command choice and folder rules are checked on values in memory.
PluginConfig entry(std::string name, std::string command = "python3") {
  PluginConfig p;
  p.name = std::move(name);
  p.command = std::move(command);
  return p;
}

TEST(PluginName, TheRuleAndItsMessage) {
  // 48 characters is the longest name taken and 49 the first refused. A dot may end a name but not
  // begin it. The ü fails because letters here means ASCII letters.
  for (std::string ok : {std::string("a"), std::string(48, 'b'), std::string("Radar"), std::string("x."),
                         std::string("r_2-d.2")}) {
    EXPECT_TRUE(ValidatePluginName(ok)) << ok;
  }
  for (std::string bad : {std::string(49, 'b'), std::string(), std::string("-x"), std::string(".x"),
                          std::string("a b"), std::string("a/b"), std::string("ü")}) {
    auto st = ValidatePluginName(bad);
    ASSERT_FALSE(st) << bad;
    // The message is checked from both ends, which leaves the quoted name in the middle free to
    // differ per case.
    EXPECT_TRUE(st.error().message().starts_with("plugin name \""));
    EXPECT_TRUE(st.error().message().ends_with(
        "\" must start with a letter or digit and use only letters, digits, dot, dash and underscore"));
  }
}

TEST(PluginList, EachProblemInOrder) {
  struct Case {
    std::vector<PluginConfig> list;
    std::string want;  // empty: valid
  };
  PluginConfig envEmpty = entry("radar");
  envEmpty.env[""] = "x";
  PluginConfig envEq = entry("radar");
  envEq.env["A=B"] = "x";
  PluginConfig envPath = entry("radar");
  envPath.env["PATH"] = "/opt/bin";
  PluginConfig nulValue = entry("radar");
  // The explicit length of 3 keeps the NUL: built from the literal alone, the string would end
  // before it and hold just "a".
  nulValue.env["X"] = std::string("a\0b", 3);
  PluginConfig nulArg = entry("radar");
  nulArg.args = {std::string("a\0b", 3)};
  const std::string nul = "plugin radar has a NUL character in its command, arguments or environment";
  // Radar and radar clash because names are compared without case, and the message names the later
  // one. A command of spaces counts as none. Setting PATH is allowed, so its row expects no error.
  std::vector<Case> cases = {
      {{entry("Radar"), entry("radar")}, "two plugins are named radar"},
      {{entry("radar", "   ")}, "plugin radar has no command"},
      {{envEmpty}, "plugin radar has an invalid environment variable name \"\""},
      {{envEq}, "plugin radar has an invalid environment variable name \"A=B\""},
      {{envPath}, ""},
      {{nulValue}, nul},
      {{nulArg}, nul},
      {{entry("radar"), entry("other", std::string("py\0thon", 7))},
       "plugin other has a NUL character in its command, arguments or environment"},
      {{entry("a b")}, "plugin name \"a b\" must start with a letter or digit and use only letters, digits, dot, "
                       "dash and underscore"},
  };
  for (const Case& c : cases) {
    auto st = validatePlugins(c.list);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(PluginList, TheChangeKeyFollowsTheEntryNotTheOrderOfItsMaps) {
  auto a = json::DecodeAs<PluginConfig>(
      R"({"name":"Radar","command":"python3","env":{"B":"2","A":"1"},"enabled":true,"settings":{"y":"2","x":"1"}})");
  auto b = json::DecodeAs<PluginConfig>(
      R"({"settings":{"x":"1","y":"2"},"enabled":true,"env":{"A":"1","B":"2"},"command":"python3","name":"Radar"})");
  ASSERT_TRUE(a && b);
  // The two texts differ in the order of their fields and maps. The key writes fields in a fixed
  // order and map names sorted, so a reordered configuration does not look like a changed plugin.
  EXPECT_EQ(pluginKey(*a), pluginKey(*b));
  EXPECT_EQ(pluginKey(*a),
            R"({"name":"Radar","command":"python3","env":{"A":"1","B":"2"},"enabled":true,"settings":{"x":"1","y":"2"}})");
  PluginConfig off = *a;
  off.enabled = false;
  PluginConfig changed = *a;
  changed.settings["x"] = "7";
  // Switching the plugin off or changing one setting has to give another key, or the change would
  // go unnoticed by whoever compares keys.
  EXPECT_NE(pluginKey(off), pluginKey(*a));
  EXPECT_NE(pluginKey(changed), pluginKey(*a));
}

// Each test gets its own folder, removed afterwards. Writing truncates, so one case's text cannot
// leave a tail behind a shorter one.
struct ManifestDir : ::testing::Test {
  std::string dir = kelb::testing::TempDir("kelb-manifest");
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) { std::ofstream(fs::path(dir) / "plugin.json", std::ios::trunc) << text; }
};

TEST_F(ManifestDir, ReadsWhatItKnowsAndRefusesWhatItCannotUse) {
  // "Name" and "HTTP" are matched without regard to case and the unknown field is skipped. The
  // second setting has only a key, which is enough.
  write(R"({"Name":"radar","version":"1.2","HTTP":true,"public":true,"unknown":[1,2],
            "settings":[{"key":"n","label":"Count","type":"number","default":"5"},{"key":"free"}]})");
  auto m = ReadPluginManifest(dir);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "radar");
  EXPECT_TRUE(m->http);
  EXPECT_TRUE(m->isPublic);
  ASSERT_EQ(m->settings.size(), 2u);
  EXPECT_EQ(m->settings[0].defaultValue, "5");

  // The wanted text is a prefix: for "not json" the parser's own words follow it. The last case
  // has 1048576 letters inside its JSON wrapper, which puts the file just over 1 MiB.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"not json", "plugin.json: "},
      {R"({"settings":[{"key":"n","type":"color"}]})", "plugin.json: setting n has unknown type \"color\""},
      {R"({"settings":[{"key":"a=b"}]})", "plugin.json: every setting needs a key"},
      {R"({"settings":[{"label":"no key"}]})", "plugin.json: every setting needs a key"},
      {"{\"description\":\"" + std::string(1 << 20, 'x') + "\"}", "plugin.json: the file is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto bad = ReadPluginManifest(dir);
    ASSERT_FALSE(bad) << c.want;
    EXPECT_TRUE(bad.error().message().starts_with(c.want)) << bad.error().message();
    // The same broken file is also reached through an entry whose folder points at it, where the
    // result is simply no manifest.
    PluginConfig e = entry("radar");
    e.dir = dir;
    EXPECT_FALSE(pluginManifest("/unused", e));
  }
  fs::remove(fs::path(dir) / "plugin.json");
  EXPECT_FALSE(ReadPluginManifest(dir));
}

TEST(PluginManifestCommand, ByPlatformThenArchitectureThenCommand) {
  PluginManifest m;
  m.command = "run.sh";
  const std::string arch(PluginManifest::kArch);
  // The map is filled step by step to show precedence. With just the architecture key present it
  // is used; once plain "linux" is added that one wins, although the longer key is still there.
  m.commands["linux/" + arch] = "bin/radar-linux";
  EXPECT_EQ(m.CommandFor(PluginManifest::kPlatform), "bin/radar-linux");
  m.commands["linux"] = "bin/radar";
  EXPECT_EQ(m.CommandFor("linux"), "bin/radar");
  m.commands["windows/amd64"] = "radar.exe";
  EXPECT_EQ(m.CommandFor("windows", "amd64"), "radar.exe");
  PluginManifest none;
  EXPECT_EQ(none.CommandFor("windows"), "");
  // With the map empty the general command is the fallback, and a manifest without even that gives
  // an empty text.
  m.commands.clear();
  EXPECT_EQ(m.CommandFor("linux"), "run.sh");
}

TEST(PluginFolders, DataAndWorkFolders) {
  PluginConfig e = entry("Radar");
  // An empty dir means the data folder, a relative one is placed below it, and an absolute one
  // replaces it. The folder keeps the case of the name, while the account name is lower-cased.
  EXPECT_EQ(pluginDataDir("/data", e), "/data/plugins/Radar");
  EXPECT_EQ(pluginWorkDir("/data", e), "/data/plugins/Radar");
  e.dir = "bin";
  EXPECT_EQ(pluginWorkDir("/data", e), "/data/plugins/Radar/bin");
  e.dir = "/opt/radar";
  EXPECT_EQ(pluginWorkDir("/data", e), "/opt/radar");
  EXPECT_EQ(pluginAccount("Radar"), "plugin-radar");
}

}  // namespace
}  // namespace kelb::server
