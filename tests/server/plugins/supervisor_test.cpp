// The supervisor with real child processes: restarts and their back-off,
// the log ring, the end of whole process trees, and the plugin's account
// and token in a real directory.
#include "server/plugins/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "living.hpp"
#include "base/ascii.hpp"
#include "server/identity/directory.hpp"
#include "server/plugins/account.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::livingWith;

// Runs a log ring, a plugin manager and the plugin account functions against real shell children
// and a temporary directory. The fixture opens a directory and fills a PluginHost from it. A test
// then hands a list of plugins to reload, polls status or logs until the state it wants appears,
// and ends with stopAll. Polling is needed because the children run on their own time. Log lines
// carry a 19-character stamp and two spaces, so the tests drop 21 characters before comparing
// text.
TEST(PluginLogRing, KeepsTheLast300LinesCutAtACharacterWithALocalTimeStamp) {
  PluginLogRing ring;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 301; ++i) ring.add("line " + std::to_string(i), now);
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_TRUE(lines.front().ends_with("  line 1"));
  EXPECT_TRUE(lines.back().ends_with("  line 300"));
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  line 1)")));
  std::string wide = "a";
  for (int i = 0; i < 1500; ++i) wide += "\xC3\xA9";  // 3001 bytes of a and é
  ring.add(wide, now);
  // The limit is 2000 bytes, but byte 2000 is the first half of an é. The cut moves back to 1 +
  // 999 * 2 = 1999 bytes, after the 21 bytes of the stamp and its spaces.
  EXPECT_EQ(ring.lines().back().size(), 21u + 1999u);
}

// Tests make their manager a local variable, so it is gone before TearDown closes the directory
// that host.dir points to.
struct Supervised : ::testing::Test {
  std::string root = kelb::testing::TempDir("kelb-plugins");
  std::unique_ptr<Directory> dir;
  std::shared_ptr<const Config> cfg;
  PluginHost host;

  void SetUp() override {
    auto d = Directory::OpenDirectory((fs::path(root) / "db").string());
    ASSERT_TRUE(d) << d.error().message();
    dir = std::move(*d);
    Config c;
    c.name = "HQ";
    c.ports.http = 8080;
    c.ports.tcp = 8087;
    cfg = std::make_shared<const Config>(c);
    host.dataDir = root;
    host.version = "1.0-test";
    host.dir = dir.get();
    // The lambda captures the fixture and hands out whatever cfg holds at the time of the call, so
    // host must not be used after the fixture ends.
    host.config = [this] { return cfg; };
  }
  void TearDown() override {
    // dir is null when SetUp failed to open the database. The directory is closed before its files
    // are deleted.
    if (dir) dir->Close();
    fs::remove_all(root);
  }
  // The script is one argument after -c, so it needs no quoting of its own. An empty script makes
  // the shell exit at once with status 0.
  static PluginConfig shPlugin(std::string name, std::string script) {
    PluginConfig p;
    p.name = std::move(name);
    p.command = "/bin/sh";
    p.args = {"-c", std::move(script)};
    p.enabled = true;
    return p;
  }
  // Returns a copy taken at the time of the call, found without regard to case. Callers
  // dereference it unchecked, so the name must be one they passed to reload.
  static std::optional<PluginProcState> stateOf(const pluginManager& m, std::string_view name) {
    for (auto& st : m.status()) {
      if (ascii::IEquals(st.cfg.name, name)) return st;
    }
    return std::nullopt;
  }
};

TEST_F(Supervised, AnExitIsReportedAndTheNextStartIsASecondAhead) {
  pluginManager m(host);
  // The shell's printf turns the escapes into a real CR LF. The log line must then end in "crlf",
  // without the CR.
  std::vector<PluginConfig> list{shPlugin("Radar", "echo hello; printf 'crlf\\r\\n'; sleep 0.2; exit 3"),
                                 shPlugin("missing", "")};
  // Replaces the shell with a path that does not exist, so this plugin fails at the start and
  // never gets a process.
  list[1].command = "/nonexistent/plugin";
  m.reload(list);
  // restarts goes up once a run has ended, so lastExit is filled in by the time the poll succeeds.
  // A failed start counts the same way.
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return stateOf(m, "radar")->restarts >= 1; }, 10s));
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return stateOf(m, "missing")->restarts >= 1; }, 10s));
  EXPECT_EQ(stateOf(m, "missing")->lastExit,
            "failed to start: cannot start /nonexistent/plugin: No such file or directory");
  // One snapshot serves the checks below, because "restarting" with pid 0 holds for just the
  // one-second pause before the next run.
  auto st = stateOf(m, "Radar");
  EXPECT_EQ(st->lastExit, "exited with status 3");
  EXPECT_EQ(st->state, "restarting");
  EXPECT_EQ(st->pid, 0);
  // nextStart is wall-clock time. The first pause is 1 s, and the bound of 1100 ms leaves 100 ms
  // of tolerance.
  const auto ahead = st->nextStart - std::chrono::system_clock::now();
  EXPECT_GT(ahead, 0ms);
  EXPECT_LE(ahead, 1100ms);
  auto logs = m.logs("RADAR");
  ASSERT_TRUE(logs);
  // The four lines are the start notice, hello, crlf and the exit notice.
  ASSERT_GE(logs->size(), 4u);
  EXPECT_TRUE(std::regex_match((*logs)[0], std::regex(R"(.{19}  KELB TAK: started /bin/sh \(process \d+\))")));
  EXPECT_TRUE((*logs)[1].ends_with("  hello"));
  EXPECT_TRUE((*logs)[2].ends_with("  crlf"));
  EXPECT_TRUE(logs->back().ends_with("  KELB TAK: plugin exited with status 3; starting again in 1s"));
  EXPECT_FALSE(m.logs("other"));
  m.stopAll();
  EXPECT_EQ(stateOf(m, "radar")->state, "stopped");
  // The plugin was waiting and not running when stopAll came, so no "plugin stopped" line follows
  // the exit notice.
  EXPECT_EQ(m.logs("radar")->back().substr(21), "KELB TAK: plugin exited with status 3; starting again in 1s");
}

TEST_F(Supervised, QuickFailuresBackOffToAMinuteAndALongRunStartsOver) {
  // Guards delays, calls and fake, which the manager's hooks change while the test reads delays.
  std::mutex mu;
  std::vector<int64_t> delays;
  int calls = 0;
  auto fake = std::chrono::steady_clock::now();
  // The two hooks replace time itself and are set before the manager is built from host. Eleven
  // pauses that would add up to more than three minutes then pass without real waiting.
  host.monotonic = [&] {
    std::lock_guard lk(mu);
    // Each run is measured by a call before and one after it; the ninth
    // run lasts ninety seconds.
    if (calls++ == 17) fake += 90s;
    return fake;
  };
  host.sleeper = [&](std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    // The manager keeps restarting until stopAll, so recording ends at eleven entries. Otherwise
    // the exact comparison below would depend on timing.
    if (delays.size() < 11) delays.push_back(d.count() / 1000);
    // Moves the clock on by the pause instead of sleeping.
    fake += d;
  };
  pluginManager m(host);
  std::vector<PluginConfig> list{shPlugin("quick", "exit 1")};
  m.reload(list);
  ASSERT_TRUE(kelb::testing::PollUntil(
      [&] {
        std::lock_guard lk(mu);
        return delays.size() >= 11;
      },
      30s));
  // Comes before the lock, because the hooks take mu too and stopping could block on them.
  m.stopAll();
  std::lock_guard lk(mu);
  // The pause doubles from 1 s, and 64 is capped at 60. The ninth pause follows the 90-second run
  // and so starts again at 1.
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 1, 2, 4}));
  // More restarts may happen between the eleventh pause and stopAll, hence at least 11.
  EXPECT_GE(stateOf(m, "quick")->restarts, 11);
}

TEST_F(Supervised, StoppingEndsTheWholeTreeAndAPluginThatIgnoresTermIsKilled) {
  pluginManager m(host);
  // Two sleeps go to the background and exec turns the shell into the third, so three processes
  // carry this text. The odd number of seconds keeps other sleeps out of the count.
  std::vector<PluginConfig> list{shPlugin("tree", "sleep 3017 & sleep 3017 & exec sleep 3017"),
                                 shPlugin("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.1; done")};
  m.reload(list);
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return livingWith("sleep 3017") == 3; }, 10s));
  // "ready" is printed after the trap is set. Waiting for it as the second line, after the start
  // notice, makes sure that TERM is already ignored when stopAll sends it.
  ASSERT_TRUE(kelb::testing::PollUntil(
      [&] {
        auto l = m.logs("stubborn");
        return l && l->size() >= 2;
      },
      10s));
  // Disabling one leaves the other alone.
  list[0].enabled = false;
  const auto pidStubborn = stateOf(m, "stubborn")->pid;
  m.reload(list);
  // Checked without polling: the whole tree must be gone by the time reload returns.
  EXPECT_EQ(livingWith("sleep 3017"), 0);
  EXPECT_EQ(stateOf(m, "tree")->state, "stopped");
  // An unchanged process number shows that reload did not restart the plugin that stayed enabled.
  EXPECT_EQ(stateOf(m, "stubborn")->pid, pidStubborn);
  const auto t0 = std::chrono::steady_clock::now();
  m.stopAll();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the plugin was given time to end after TERM before it was killed.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
  EXPECT_EQ(livingWith("trap '' TERM"), 0);
  // A plugin stopped while running gets this line and no notice of another start.
  EXPECT_EQ(m.logs("stubborn")->back().substr(21), "KELB TAK: plugin stopped");
}

TEST_F(Supervised, AnExitCountsEvenWhileAChildHoldsTheOutputOpen) {
  pluginManager m(host);
  // The background sleep inherits the shell's output, so end of file would not come for 3018
  // seconds. The supervisor has to go by the exit of the shell itself.
  std::vector<PluginConfig> list{shPlugin("holder", "sleep 3018 & exit 3")};
  const auto t0 = std::chrono::steady_clock::now();
  m.reload(list);
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return stateOf(m, "holder")->restarts >= 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(stateOf(m, "holder")->lastExit, "exited with status 3");
  m.stopAll();
  // The sleep outlives its parent shell, so stopping must reach it although the plugin's main
  // process has already ended.
  EXPECT_TRUE(kelb::testing::PollUntil([&] { return livingWith("sleep 3018") == 0; }, 5s));
}

TEST_F(Supervised, ARelativeCommandComesFromTheWorkFolder) {
  const fs::path bin = fs::path(root) / "plugins" / "Rel" / "bin";
  fs::create_directories(bin);
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run. exec sleep keeps the plugin alive, so no exit notice joins the log.
  std::ofstream(bin / "run.sh") << "#!/bin/sh\npwd\nexec sleep 300\n";
  fs::permissions(bin / "run.sh", fs::perms::owner_all);
  PluginConfig p;
  p.name = "Rel";
  // A relative dir counts from the plugin's own folder, here plugins/Rel, whose name keeps its
  // case.
  p.dir = "bin";
  p.command = "./run.sh";
  p.enabled = true;
  pluginManager m(host);
  std::vector<PluginConfig> list{p};
  m.reload(list);
  ASSERT_TRUE(kelb::testing::PollUntil(
      [&] {
        auto l = m.logs("rel");
        return l && l->size() >= 2;
      },
      10s));
  auto lines = *m.logs("rel");
  // The command is joined to the work folder as written, so the "./" stays in the path.
  EXPECT_TRUE(lines[0].substr(21).starts_with("KELB TAK: started " + (bin / "./run.sh").string() + " (process "))
      << lines[0];
  EXPECT_EQ(lines[1].substr(21), bin.string());
  m.stopAll();
}

TEST_F(Supervised, LongLinesAreCutAndTheirRestSkipped) {
  const std::string script = (fs::path(root) / "talk.py").string();
  // Writes 3 MiB of x without a line end, then a short line, then 3000 y. The final sleep keeps a
  // second run out of the log.
  std::ofstream(script) << "import sys\n"
                           "w = sys.stdout.write\n"
                           "for i in range(3): w('x' * (1 << 20))\n"
                           "w('\\nafter\\n')\n"
                           "w('y' * 3000 + '\\n')\n"
                           "sys.stdout.flush()\n"
                           "import time; time.sleep(60)\n";
  pluginManager m(host);
  PluginConfig p;
  p.name = "talk";
  p.command = "python3";
  p.args = {script};
  p.enabled = true;
  std::vector<PluginConfig> list{p};
  m.reload(list);
  ASSERT_TRUE(kelb::testing::PollUntil(
      [&] {
        auto l = m.logs("talk");
        return l && l->size() >= 4;
      },
      10s));
  auto lines = *m.logs("talk");
  EXPECT_EQ(lines[1].substr(21), std::string(2000, 'x'));
  EXPECT_EQ(lines[2].substr(21), "after");
  EXPECT_EQ(lines[3].substr(21), std::string(2000, 'y'));
  m.stopAll();
}

TEST_F(Supervised, TheAccountAndTokenLastAcrossStartsAndOnlyAMarkedAccountIsTaken) {
  PluginConfig p = shPlugin("Radar", "");
  p.admin = true;
  p.groups = {"ops"};
  // Called without a manager, so nothing runs here and the script does not matter.
  auto secret = pluginToken(*dir, root, p);
  ASSERT_TRUE(secret) << secret.error().message();
  // The account name is in lower case, while the note, the token name and the folder keep "Radar"
  // as configured.
  auto u = dir->User("plugin-radar");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->plugin);
  EXPECT_TRUE(u->admin);
  EXPECT_EQ(u->note, "Account for the server plugin Radar");
  EXPECT_EQ(u->in, std::vector<std::string>{"ops"});
  const fs::path file = fs::path(root) / "plugins" / "Radar" / ".token";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, *secret + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the secret. The mask removes the file type bits from the
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto tokens = dir->Tokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].name, "server plugin Radar");
  EXPECT_EQ(tokens[0].kind, "api");
  EXPECT_EQ(tokens[0].expires, cot::Time{});

  // Again: the same token; admin taken away; the groups stay.
  p.admin = false;
  // Groups are applied when the account is created. A later change in the plugin's settings does
  // not reach an account that exists, unlike the admin flag.
  p.groups = {"other"};
  EXPECT_EQ(*pluginToken(*dir, root, p), *secret);
  EXPECT_FALSE(dir->User("plugin-radar")->admin);
  EXPECT_EQ(dir->User("plugin-radar")->in, std::vector<std::string>{"ops"});

  // Without the file: a new token, and the old one no longer works.
  fs::remove(file);
  auto fresh = pluginToken(*dir, root, p);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *secret);
  EXPECT_FALSE(dir->useToken(*secret, "", ""));
  EXPECT_TRUE(dir->useToken(*fresh, "plugin-radar", "api"));
  // Still one token, so the new one replaced the old one instead of joining it.
  EXPECT_EQ(dir->Tokens().size(), 1u);

  // Removal deletes the marked account, its tokens and the file.
  ASSERT_TRUE(removePluginAccount(*dir, root, p));
  EXPECT_FALSE(dir->User("plugin-radar"));
  EXPECT_TRUE(dir->Tokens().empty());
  EXPECT_FALSE(fs::exists(file));

  // A person of that name is left alone, and the plugin does not run.
  ASSERT_TRUE(dir->AddUser("plugin-radar", "a-long-password", true, {}));
  auto refused = pluginToken(*dir, root, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the user plugin-radar already exists and is not a server plugin account");
  pluginManager m(host);
  // The refusal comes before the shell is started. It still counts as a failed run, so restarts
  // goes up and the reason lands in lastExit.
  std::vector<PluginConfig> list{shPlugin("Radar", "echo never")};
  m.reload(list);
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return stateOf(m, "radar")->restarts >= 1; }, 10s));
  EXPECT_EQ(stateOf(m, "radar")->lastExit, "the user plugin-radar already exists and is not a server plugin account");
  m.stopAll();
  // Removal reports success for an account without the mark but leaves it in place. p.admin is
  // false by now, so the admin flag still being set shows that nothing was rewritten.
  EXPECT_TRUE(removePluginAccount(*dir, root, p));
  EXPECT_TRUE(dir->User("plugin-radar"));
  EXPECT_TRUE(dir->User("plugin-radar")->admin);
}

}  // namespace
}  // namespace kelb::server
