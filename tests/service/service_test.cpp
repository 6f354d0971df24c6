#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "safe/tool.hpp"
#include "service/service.hpp"
#include "service/stand_in.hpp"

namespace kelb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that can't be opened gives an empty string, so a missing unit shows up as a mismatch in
// the comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so recorded calls, planned failures and changes
// to svc don't carry over from one test to the next.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named here but not created. The refusal test relies on that when it takes
    // its absence as proof that nothing was written.
    unitDir = tools.dir() + "/units";
    svc.Name = "kelb-tak";
    svc.DisplayName = "KELB TAK Server";
    svc.Description = "TAK server for PELTORAN, ATAK, WinTAK and iTAK";
    svc.Exe = "/usr/local/bin/kelb-tak";
    // The refusal cases overwrite Args[2], the data path, so its position in this list matters.
    svc.Args = {"service", "--data", "/var/lib/kelb-tak"};
    svc.DataDir = "/var/lib/kelb-tak";
    svc.User = svc.Group = "kelb-tak";
    svc.machine.systemctl = tools.tool("systemctl");
    svc.machine.unitDir = unitDir;
    // A short poll lets tests that wait for a state end quickly, and fits many queries into the
    // 300 ms stop limit used below.
    svc.machine.poll = std::chrono::milliseconds(20);
    setState("loaded", "active");
  }
  // Writes the two properties in the Key=value form that Status reads. The default file is the
  // state reported now; "after-stop" and "after-start" hold the state that takes over once that
  // verb has run.
  void setState(const std::string& load, const std::string& active, const std::string& file = "state") {
    tools.write(file, "LoadState=" + load + "\nActiveState=" + active + "\n");
  }

  testing::StandIns tools;
  std::string unitDir;
  service::ServiceConfig svc;
};

TEST_F(ServiceTest, InstallWritesTheUnitThenReloadsAndEnables) {
  // Holds each character that needs escaping in ExecStart. Inside the quotes the space stays as it
  // is, % becomes %%, a quote becomes \", $ becomes $$ and a backslash is doubled, so 50% is
  // written as 50%% and $HOME as $$HOME. Otherwise systemd would expand specifiers and variables
  // in the path.
  svc.Args = {"service", "--data", "/srv/TAK data/50% \"quoted\" $HOME \\back"};
  ASSERT_TRUE(service::Install(svc));
  const std::string want =
      "[Unit]\n"
      "Description=TAK server for PELTORAN, ATAK, WinTAK and iTAK\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n[Service]\n"
      "Type=simple\n"
      "ExecStart=\"/usr/local/bin/kelb-tak\" \"service\" \"--data\" "
      "\"/srv/TAK data/50%% \\\"quoted\\\" $$HOME \\\\back\"\n"
      "User=kelb-tak\n"
      "Group=kelb-tak\n"
      "Restart=on-failure\n"
      "RestartSec=3\n"
      "LimitNOFILE=65536\n"
      "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
      "\n[Install]\n"
      "WantedBy=multi-user.target\n";
  std::string path = unitDir + "/kelb-tak.service";
  EXPECT_EQ(slurp(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // ElementsAre demands these calls in this order and no others, so Install must not start the
  // service either.
  EXPECT_THAT(tools.callsOf("systemctl"), ElementsAre("daemon-reload", "enable kelb-tak.service"));

  // Over an existing unit: the same file, the same calls.
  tools.clearCalls();
  // The temporary stream closes at the end of this statement, so the stale text is on disk before
  // Install runs again.
  std::ofstream(path) << "stale";
  ASSERT_TRUE(service::Install(svc));
  EXPECT_EQ(slurp(path), want);
  EXPECT_THAT(tools.callsOf("systemctl"), ElementsAre("daemon-reload", "enable kelb-tak.service"));
}

TEST_F(ServiceTest, ADescriptionThatWouldBreakTheUnitIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each changes just
    // the config passed to it.
    void (*spoil)(service::ServiceConfig&);
    const char* message;
  };
  // A line break would end the current directive and let the rest be read as a new one, such as
  // ExecStartPre. Quotes and backslashes are refused in the program path, although the same
  // characters in an argument are escaped and accepted.
  const Case cases[] = {
      {"line feed in the data directory",
       [](service::ServiceConfig& s) { s.Args[2] = "/srv/a\nExecStartPre=/bin/sh"; }, "line break"},
      {"carriage return", [](service::ServiceConfig& s) { s.Args[2] = "/srv/a\rb"; }, "line break"},
      {"description", [](service::ServiceConfig& s) { s.Description = "x\n[Service]"; }, "line break"},
      {"relative program", [](service::ServiceConfig& s) { s.Exe = "kelb-tak"; }, "not absolute"},
      {"quote in the program path", [](service::ServiceConfig& s) { s.Exe = "/opt/\"x\"/kelb-tak"; },
       "a quote"},
      {"backslash in the program path", [](service::ServiceConfig& s) { s.Exe = "/opt/a\\b"; }, "a quote"},
      {"unit name", [](service::ServiceConfig& s) { s.Name = "../x"; }, "unit name"},
      {"account", [](service::ServiceConfig& s) { s.User = "root\nUser=x"; }, "account name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service::ServiceConfig s = svc;
    c.spoil(s);
    auto st = service::Install(s);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.message));
  }
  // Checked once after the loop, this covers all the cases together: a single one that wrote a
  // unit or called systemctl would fail it.
  EXPECT_FALSE(std::filesystem::exists(unitDir));
  EXPECT_TRUE(tools.calls().empty());
}

// systemd's own parser reads the unit: the program path goes through the same
// quoting and specifier rules as the arguments, and systemd-analyze only
// accepts the unit when that path names the program file that exists. A
// private mount namespace gives /usr/local/bin a tmpfs of its own.
TEST_F(ServiceTest, SystemdAnalyzeVerifiesTheUnitAndReadsTheQuotedPathBack) {
  // Returns the tool's result for a unit built from s, with or without a program file at s.Exe.
  // The extra "sh" argument fills $0, so the script sees the unit as $1, the program path as $2
  // and yes or no as $3.
  auto verify = [&](const service::ServiceConfig& s, bool createProgram) {
    auto text = service::UnitFile(s);
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    std::string unit = tools.dir() + "/kelb-tak.service";
    std::ofstream(unit) << *text;
    // With set -e a failed mount ends the script at once; without it the next line would create
    // the program in the machine's real /usr/local/bin.
    std::string script =
        "set -e\nmount -t tmpfs tmpfs /usr/local/bin\n"
        "if [ \"$3\" = yes ]; then printf '#!/bin/sh\\n' > \"$2\"; chmod 755 \"$2\"; fi\n"
        "systemd-analyze verify \"$1\"\n";
    return safe::RunTool(
        "/usr/bin/unshare",
        {"--mount", "/bin/sh", "-c", script, "sh", unit, s.Exe, createProgram ? "yes" : "no"},
        std::chrono::seconds(60));
  };
  // Accepted without a single remark.
  auto plain = verify(svc, true);
  EXPECT_TRUE(plain.ok()) << plain.failure;
  EXPECT_EQ(plain.output, "");

  service::ServiceConfig odd = svc;
  odd.Exe = "/usr/local/bin/kelb tak 100%n;x";
  // Unescaped, %n would turn into the unit's name, $USER into a variable's value, and a lone
  // semicolon would begin a second command. The end adds a tab and a two-byte UTF-8 character.
  odd.Args = {"service", "--data", "/srv/a b/%n $USER \"q\" \\z ; 'x'\t\xc3\xa9"};
  auto quoted = verify(odd, true);
  EXPECT_TRUE(quoted.ok()) << quoted.failure;
  EXPECT_EQ(quoted.output, "");

  // The counter-check: the same unit must fail once the program is missing, which shows that the
  // pass above came from a real lookup of the path.
  auto absent = verify(odd, false);
  EXPECT_FALSE(absent.ok());
  EXPECT_THAT(absent.output, HasSubstr("is not executable"));
}

TEST_F(ServiceTest, StatusReadsLoadAndActiveState) {
  struct Case {
    const char* load;
    const char* active;
    std::string_view want;
  };
  // States on the way up count as running and a failed service counts as stopped. Deactivating is
  // unknown, so a caller waiting for stopped keeps waiting until the service has really ended.
  const Case cases[] = {
      {"not-found", "inactive", service::kNotInstalled}, {"loaded", "active", service::kRunning},
      {"loaded", "activating", service::kRunning},       {"loaded", "reloading", service::kRunning},
      {"loaded", "inactive", service::kStopped},         {"loaded", "failed", service::kStopped},
      {"loaded", "deactivating", service::kUnknown},     {"masked", "maintenance", service::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.load) + " " + c.active);
    setState(c.load, c.active);
    service::State s = service::Status(svc);
    EXPECT_EQ(s.name, c.want);
    EXPECT_FALSE(s.error);
  }
  EXPECT_EQ(tools.callsOf("systemctl").front(), "show -p LoadState -p ActiveState kelb-tak.service");

  // Unknown now comes with an error, unlike the unknown rows in the table, where systemctl
  // answered but the state had no match.
  tools.failOn("systemctl show -p LoadState -p ActiveState kelb-tak.service", "Failed to connect to bus");
  service::State s = service::Status(svc);
  EXPECT_EQ(s.name, service::kUnknown);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(), "systemctl show: exit status 1 Failed to connect to bus");

  svc.machine.systemctl = tools.dir() + "/no-such-systemctl";
  s = service::Status(svc);
  EXPECT_EQ(s.name, service::kUnknown);
  ASSERT_TRUE(s.error);
  EXPECT_THAT(s.error->message(), HasSubstr("systemctl show: cannot start"));
}

TEST_F(ServiceTest, StartStopAndRestart) {
  // Start of a running service succeeds.
  ASSERT_TRUE(service::Start(svc));
  EXPECT_THAT(tools.callsOf("systemctl"), ElementsAre("start kelb-tak.service"));

  // Stop asks systemctl, then waits until the state reads stopped.
  tools.clearCalls();
  // The current state still reads active, so Stop has work to do. The three calls are the first
  // query, the stop, and one query that already reads stopped.
  setState("loaded", "inactive", "after-stop");
  ASSERT_TRUE(service::Stop(svc));
  auto calls = tools.callsOf("systemctl");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "stop kelb-tak.service");
  EXPECT_EQ(service::Status(svc).name, service::kStopped);

  // Stop of a stopped service succeeds too.
  ASSERT_TRUE(service::Stop(svc));

  // A failing call names the verb, the reason and systemctl's output.
  tools.failOn("systemctl start kelb-tak.service", "Job for kelb-tak.service failed.");
  auto st = service::Start(svc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl start: exit status 1 Job for kelb-tak.service failed.");

  // Restart: a failed stop is passed over, the start's error comes back.
  tools.clearCalls();
  // The earlier stop left the state inactive, so it is set back to active to give Restart
  // something to stop. The planned failure of start is still in force, which is why Restart ends
  // with that error.
  setState("loaded", "active");
  tools.failOn("systemctl stop kelb-tak.service", "Access denied");
  st = service::Restart(svc);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("systemctl start: "));
  calls = tools.callsOf("systemctl");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 1], "start kelb-tak.service");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop kelb-tak.service"), calls.end());
}

TEST_F(ServiceTest, StopGivesUpWaitingAtItsLimitAndFailsWhenSystemctlFails) {
  svc.machine.stopLimit = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  // Running out of time is not an error: Stop returns success although the service still reads
  // active. More than three calls then show that it kept polling.
  ASSERT_TRUE(service::Stop(svc));  // the state keeps reading "active"
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_GT(tools.callsOf("systemctl").size(), 3u);

  tools.failOn("systemctl stop kelb-tak.service", "Access denied");
  auto st = service::Stop(svc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl stop: exit status 1 Access denied");
}

TEST_F(ServiceTest, AServiceThatDoesNotExistStopsAndUninstallsAtOnce) {
  setState("not-found", "inactive");
  // The limit is far above the 10 seconds allowed below, so a Stop that waited for it would fail
  // the timing check.
  svc.machine.stopLimit = std::chrono::seconds(30);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(service::Stop(svc));
  ASSERT_TRUE(service::Uninstall(svc));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // Only the two queries: nothing stopped, disabled or reloaded.
  EXPECT_THAT(tools.callsOf("systemctl"), ElementsAre("show -p LoadState -p ActiveState kelb-tak.service",
                                                      "show -p LoadState -p ActiveState kelb-tak.service"));
}

TEST_F(ServiceTest, UninstallStopsDisablesRemovesTheUnitAndReloads) {
  ASSERT_TRUE(service::Install(svc));
  setState("loaded", "inactive", "after-stop");
  tools.clearCalls();
  ASSERT_TRUE(service::Uninstall(svc));
  EXPECT_FALSE(std::filesystem::exists(unitDir + "/kelb-tak.service"));
  // Queries are left out because their number depends on polling; what matters is the order of the
  // calls that change something.
  std::vector<std::string> verbs;
  for (const auto& c : tools.callsOf("systemctl")) {
    if (!c.starts_with("show")) verbs.push_back(c);
  }
  EXPECT_THAT(verbs, ElementsAre("stop kelb-tak.service", "disable kelb-tak.service", "daemon-reload"));

  // A unit file that systemd never loaded is still removed.
  ASSERT_TRUE(service::Install(svc));
  setState("not-found", "inactive");
  tools.clearCalls();
  ASSERT_TRUE(service::Uninstall(svc));
  EXPECT_FALSE(std::filesystem::exists(unitDir + "/kelb-tak.service"));
  EXPECT_THAT(tools.callsOf("systemctl"),
              ElementsAre("show -p LoadState -p ActiveState kelb-tak.service", "daemon-reload"));

  // A failed disable is reported and leaves the unit file.
  ASSERT_TRUE(service::Install(svc));
  // Already stopped, so disable is the first step that can fail. It comes before the file is
  // removed, hence the unit is still there afterwards.
  setState("loaded", "inactive");
  tools.failOn("systemctl disable kelb-tak.service", "Access denied");
  auto st = service::Uninstall(svc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl disable: exit status 1 Access denied");
  EXPECT_TRUE(std::filesystem::exists(unitDir + "/kelb-tak.service"));
}

TEST_F(ServiceTest, WaitForSeesTheStateOrGivesUpAtTheLimit) {
  setState("loaded", "inactive");
  setState("loaded", "active", "after-start");
  ASSERT_TRUE(service::Start(svc));
  // The 30 seconds are a ceiling, as the wait ends once the state matches. The service then stays
  // running, so both waits for stopped must fail; a limit of zero does not mean waiting forever.
  EXPECT_TRUE(service::WaitFor(service::kRunning, std::chrono::seconds(30), svc));
  EXPECT_FALSE(service::WaitFor(service::kStopped, std::chrono::milliseconds(100), svc));
  EXPECT_FALSE(service::WaitFor(service::kStopped, std::chrono::milliseconds(0), svc));
}

// Comparing with geteuid() lets the test hold whether it is run as root or as an ordinary user.
TEST(ServiceAdmin, IsAdminIsTheEffectiveRootUser) {
  EXPECT_EQ(service::IsAdmin(), ::geteuid() == 0);
}

}  // namespace
}  // namespace kelb
