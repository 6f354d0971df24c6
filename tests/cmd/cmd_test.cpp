// The command line as a person meets it: help, version, errors and their
// exit statuses, and `run` on a data directory from its first start to a
// clean stop.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/cmd.hpp"
#include "cmd/proc.hpp"
#include "flock/flock.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunBin;

// Covers the command line from the parser up to whole server runs. The first tests call parseArgs
// and findCommand directly, with one ParseCase for each row of the parser's table; the others
// start the binary and look at its exit status, output and files. The server tests write a
// config.json first, wait for the line that says the server is running, and only then send
// requests or signals.
struct ParseCase {
  std::vector<std::string> argv;
  std::vector<std::string> values, bools;
  std::string error;  // empty: parses
  std::vector<std::string> pos;
  std::map<std::string, std::string> vals;
  std::map<std::string, bool> flags;
};

TEST(ParseArgs, Table) {
  // An empty value ("--password=") is valid, but a missing one is an error. "-5" is a value after
  // an option that takes one, and otherwise a positional argument like "-0.5e3" and "-inf".
  // Everything after "--" is positional, extra leading dashes are ignored, and the last of two
  // --name options wins. data, h and pause are known without being listed in the row.
  const std::vector<ParseCase> cases = {
      {{"add", "bob", "--password="}, {"password"}, {}, "", {"add", "bob"}, {{"password", ""}}, {}},
      {{"add", "bob", "--password"}, {"password"}, {}, "--password needs a value", {}, {}, {}},
      {{"-n", "-5"}, {"n"}, {}, "", {}, {{"n", "-5"}}, {}},
      {{"set", "x", "-5"}, {}, {}, "", {"set", "x", "-5"}, {}, {}},
      {{"set", "x", "-0.5e3", "-inf"}, {}, {}, "", {"set", "x", "-0.5e3", "-inf"}, {}, {}},
      {{"--quiet=no"}, {}, {"quiet"}, "--quiet expects true or false", {}, {}, {}},
      {{"--quiet=0", "---data", "d"}, {}, {"quiet"}, "", {}, {{"data", "d"}}, {{"quiet", false}}},
      {{"p", "prog", "--", "-x", "--y"}, {}, {}, "", {"p", "prog", "-x", "--y"}, {}, {}},
      {{"--purge"}, {}, {}, "unknown option --purge", {}, {}, {}},
      {{"--name=a=b", "-", "--name", "c"}, {"name"}, {}, "", {"-"}, {{"name", "c"}}, {}},
      {{"-h", "--pause"}, {}, {}, "", {}, {}, {{"h", true}, {"pause", true}}},
  };
  for (const auto& c : cases) {
    auto r = parseArgs(c.argv, c.values, c.bools);
    std::string label = fmt::format("{}", fmt::join(c.argv, " "));
    // A row with an error compares the message only; its other expected fields are left empty and
    // not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    EXPECT_EQ(r->pos, c.pos) << label;
    EXPECT_EQ(r->vals, c.vals) << label;
    EXPECT_EQ(r->flags, c.flags) << label;
  }
}

TEST(Commands, LookupAndAliases) {
  // Pins the size of the command table: adding or removing a command means changing this number.
  EXPECT_EQ(commands().size(), 28u);
  EXPECT_EQ(findCommand("serve")->name, "run");
  EXPECT_EQ(findCommand("certificate")->name, "cert");
  EXPECT_EQ(findCommand("load-test")->name, "bench");
  // Command names are case-sensitive, and an unknown one gives a null pointer.
  EXPECT_EQ(findCommand("RUN"), nullptr);
  EXPECT_TRUE(findCommand("supervise")->raw);
}

TEST(Binary, HelpVersionAndErrors) {
  auto help = RunBin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: kelb-tak [COMMAND] [OPTIONS]"), std::string::npos);
  EXPECT_EQ(help.out.find("supervise"), std::string::npos);  // hidden

  auto v = RunBin({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("KELB TAK ")) << v.out;

  auto hr = RunBin({"help", "run"});
  EXPECT_EQ(hr.status, 0);
  EXPECT_TRUE(hr.out.starts_with("usage: kelb-tak run [--data DIR]")) << hr.out;

  // Asking for help on an unknown command is a failure with status 1. Using one as the command, as
  // below, is misuse with status 2, and the general help follows the error on stderr.
  auto hu = RunBin({"help", "RUN"});
  EXPECT_EQ(hu.status, 1);
  EXPECT_EQ(hu.err, "kelb-tak: unknown command \"RUN\"\n");

  auto unk = RunBin({"bogus"});
  EXPECT_EQ(unk.status, 2);
  EXPECT_TRUE(unk.err.starts_with("kelb-tak: unknown command \"bogus\"\n\nKELB TAK server")) << unk.err;
  EXPECT_TRUE(unk.out.empty());

  // An option error names the command in its prefix and adds that command's usage line.
  auto opt = RunBin({"start", "--purge"});
  EXPECT_EQ(opt.status, 2);
  EXPECT_EQ(opt.err, "kelb-tak start: unknown option --purge\nusage: kelb-tak start\n");

  // -h comes before the command's own work: the usage goes to stdout with status 0, although no
  // subcommand is given.
  auto uh = RunBin({"user", "-h", "--pause"});
  EXPECT_EQ(uh.status, 0);
  EXPECT_TRUE(uh.out.starts_with("usage: kelb-tak user list")) << uh.out;

  // Left out of the help text but still a command, with a usage line of its own.
  auto sup = RunBin({"supervise"});
  EXPECT_EQ(sup.status, 2);
  EXPECT_EQ(sup.err, "usage: kelb-tak supervise COMMAND...\n");
}

// A data directory whose listeners take free ports, so that tests can run
// side by side; everything else keeps its default.
void writeConfig(const std::string& dir, int tlsPort) {
  fs::create_directories(dir);
  // The doubled braces are fmt's escape for literal ones. Only the TLS port is passed in, since
  // the caller has to find it again in the server's output.
  std::ofstream(fs::path(dir) / "config.json")
      << fmt::format(R"({{"address": "127.0.0.1", "ports": {{"tcp": 0, "tcpAlt": 0, "tls": {}, "udp": 0,
                       "http": 0, "https": 0, "enroll": 0, "websocket": 0, "api": 0}},
                       "mesh": {{"enabled": false}}}})",
                     tlsPort);
}

TEST(Binary, RunFromFirstStartToStop) {
  std::string root = testing::TempDir("kelb-cmd");
  std::string dir = root + "/data";
  int port = testing::FreePort();
  writeConfig(dir, port);

  // The name comes only from the option, not from config.json, so finding it in the file later
  // shows that the server saved it.
  testing::Proc srv({"run", "--data", dir, "--name", "Test Unit"});
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 30s)) << srv.out << srv.err;
  ASSERT_TRUE(srv.WaitFor("Test Unit,127.0.0.1," + std::to_string(port) + ",SSL\n", 5s)) << srv.out;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory already existed, made by writeConfig with the usual mode, so the server itself
  // has to narrow it to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "certs" / "ca.pem"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "control.token"));
  std::ifstream pwf(fs::path(dir) / "admin-password.txt");
  std::string l1, l2;
  std::getline(pwf, l1);
  std::getline(pwf, l2);
  EXPECT_EQ(l1, "username: admin");
  ASSERT_TRUE(l2.starts_with("password: "));
  // "password: " is ten characters long, and the rest of the line is the password. The first start
  // also prints it, which the next check confirms.
  std::string password = l2.substr(10);
  EXPECT_NE(srv.out.find("Password     " + password), std::string::npos) << srv.out;
  {
    std::ifstream cf(fs::path(dir) / "config.json");
    std::string text((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"name\": \"Test Unit\""), std::string::npos);  // applied by the server itself
    EXPECT_NE(text.find("\"nodeId\""), std::string::npos);
  }

  // A peer's hang-up raises SIGPIPE in whatever writes to it; the server
  // lives on (the clean exit below shows it).
  srv.Signal(SIGPIPE);

  // A second run is refused at once, and its settings never reach the file
  // of the server that holds the directory.
  std::string cfgBefore;
  {
    // The whole file is kept as text, so that any change by the refused run shows up.
    std::ifstream cf(fs::path(dir) / "config.json");
    cfgBefore.assign((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
  }
  auto second = RunBin({"run", "--data", dir, "--name", "Intruder", "--address", "192.0.2.99"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(fmt::format("KELB TAK is already running with data directory {} (process ", dir)),
            std::string::npos)
      << second.err;
  {
    std::ifstream cf(fs::path(dir) / "config.json");
    std::string after((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, cfgBefore);
  }

  // Wait allows 10 seconds, but the stop has to take less than 8: one that is slow yet still
  // finishes fails here and not as a timeout.
  auto start = std::chrono::steady_clock::now();
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_NE(srv.err.find("KELB TAK stopped"), std::string::npos);
  // The token exists only while the server runs; a clean stop removes it.
  EXPECT_FALSE(fs::exists(fs::path(dir) / "control.token"));
  auto lock = flock::Acquire(dir + "/kelb-tak.lock");
  EXPECT_TRUE(lock) << "the lock was not released";
  // The test now holds the lock itself. Without this release the next start would be refused as a
  // second run.
  lock->Release();

  // A later start names the password file but never prints the password.
  testing::Proc again({"run", "--data", dir});
  ASSERT_TRUE(again.WaitFor("iTAK quick connect", 30s)) << again.out << again.err;
  EXPECT_EQ(again.out.find(password), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("admin-password.txt until you change it"), std::string::npos) << again.out;
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(10s), 0);
  fs::remove_all(root);
}

// A file that cannot be opened gives an empty string, not an error.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The administrator password given to a container through the environment
// signs the administrator in, and no child process of the server sees it:
// here the outside certificate signer, a command that saves its environment.
TEST(Binary, TheAdministratorPasswordLeavesTheEnvironment) {
  std::string root = testing::TempDir("kelb-cmd-env");
  std::string dir = root + "/data";
  const int enroll = testing::FreePort();
  const std::string seen = root + "/signer-env.txt";
  const std::string script = root + "/signer.sh";
  // The script first reads its input to the end, so that whoever writes to it does not meet a
  // closed pipe. Then it saves its environment and fails, which gives the request a known outcome.
  // It is not made executable, which is why the configuration runs /bin/sh with the script as its
  // argument.
  std::ofstream(script) << "#!/bin/sh\ncat > /dev/null\nenv > " << seen << "\nexit 1\n";
  fs::create_directories(dir);
  std::ofstream(fs::path(dir) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}}, "videoServer": {{"enabled": false}},
          "voice": {{"enabled": false}}, "calls": {{"turnPort": -1}},
          "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": {},
                    "websocket": 0, "api": 0, "federation": 0, "federationV2": 0}},
          "certificates": {{"external": {{"mode": "command", "command": "/bin/sh", "args": ["{}"]}}}}}})",
      enroll, script);
  const std::string password = "Env-Secret-Pass-42";
  // Only the server process gets the variable, so a copy in the signer's environment could have
  // come only through the server.
  testing::Proc srv({"run", "--data", dir}, testing::ExtraEnv{{"KELB_TAK_ADMIN_PASSWORD=" + password}});
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 30s)) << srv.out << srv.err;

  const std::string key = root + "/dev.key", csr = root + "/dev.csr";
  // -nodes leaves the device key unencrypted, so openssl does not stop to ask for a pass phrase.
  ASSERT_EQ(
      std::system(fmt::format("openssl req -new -newkey rsa:2048 -nodes -subj /CN=dev -keyout {} -out {} "
                              ">/dev/null 2>&1",
                              key, csr)
                      .c_str()),
      0);
  const std::string status = root + "/status.txt";
  // std::system returns only an exit status, so the HTTP code goes to a file. Without -f curl
  // exits with 0 on an HTTP error too, so the check below says only that an answer came.
  const std::string cmd = fmt::format(
      "curl -sk -o /dev/null -w '%{{http_code}}' -u admin:{} -X POST --data-binary @{} "
      "'https://127.0.0.1:{}/Marti/api/tls/signClient/v2?clientUid=DEV-1' > {}",
      password, csr, enroll, status);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Signed in with the password from the environment; the signer then ran and failed.
  EXPECT_EQ(readText(status), "502");
  const std::string env = readText(seen);
  // Shows that the signer ran and saved its environment. On an empty file the two checks after it
  // would pass without proving anything.
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("KELB_TAK_ADMIN_PASSWORD"), std::string::npos) << env;
  // Looks for the value as well, which would also find the password under another variable name.
  EXPECT_EQ(env.find(password), std::string::npos) << env;

  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(20s), 0) << srv.err;
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelb::cmd
