// setup, uninstall, start, stop, restart and status run as an administrator
// runs them, in a machine that looks real but is not: a private mount,
// network and process namespace with tmpfs over /etc/systemd/system, /usr/local/bin and
// /usr/sbin, copies of /etc/passwd and /etc/group (without a kelb-tak of the
// machine's own, so a real install beside the tests changes nothing), and stand-ins for
// systemctl (whose start runs the unit's ExecStart in the background as the
// unit's user, through setpriv), useradd, ufw and firewall-cmd. The service
// really comes up on the default ports of the namespace's own loopback, and
// curl and openssl check it. Nothing of the machine's services, users or
// firewall changes. The refusals for a user who is not root run outside.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "cmd/install.hpp"
#include "cmd/manage_fixture.hpp"
#include "flock/flock.hpp"
#include "safe/tool.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Ran;

constexpr const char* kNamespaceVar = "KELB_TEST_SETUP_NS";

// The stand-ins; $d is their folder.
constexpr const char* kSystemctl = R"(n=systemctl
{ printf '%s' "$n"; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$d/calls.log"
unit=/etc/systemd/system/kelb-tak.service
alive() {
  [ -f "$d/pid" ] || return 1
  p=$(cat "$d/pid")
  [ -r "/proc/$p/stat" ] || return 1
  s=$(sed 's/.*) //' "/proc/$p/stat" | cut -d' ' -f1)
  [ "$s" != Z ] && [ "$s" != X ]
}
case "$1" in
show)
  if [ -f "$unit" ]; then echo LoadState=loaded; else echo LoadState=not-found; fi
  if alive; then echo ActiveState=active; else echo ActiveState=inactive; fi ;;
start)
  [ -f "$unit" ] || { echo "Unit kelb-tak.service not found." >&2; exit 5; }
  alive && exit 0
  [ -f "$d/never-up" ] && exit 0
  line=$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/%%/%/g')
  user=$(sed -n 's/^User=//p' "$unit")
  eval "set -- $line"
  INVOCATION_ID=stand-in setsid /usr/bin/setpriv --reuid "$user" --regid "$user" --init-groups "$@" \
    >> "$d/service.out" 2>&1 < /dev/null &
  echo $! > "$d/pid" ;;
stop)
  if alive; then
    kill -TERM "$p"
    while alive; do sleep 0.1; done
  fi
  rm -f "$d/pid" ;;
esac
exit 0
)";

constexpr const char* kUseradd = R"(
{ printf 'useradd'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$d/calls.log"
for last; do :; done
uid=$(awk -F: 'BEGIN { m = 900 } $3 >= m && $3 < 1000 { m = $3 + 1 } END { print m }' /etc/passwd)
echo "$last:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >> /etc/passwd
echo "$last:x:$uid:" >> /etc/group
)";

constexpr const char* kUfw = R"(
{ printf 'ufw'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$d/calls.log"
[ "$1" = status ] && echo "Status: inactive"
exit 0
)";

constexpr const char* kFirewallCmd = R"(
{ printf 'firewall-cmd'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$d/calls.log"
echo "not running"
exit 252
)";

// The stand-ins' folder of the outer run.
class SetupMachine {
 public:
  SetupMachine() {
    dir_ = testing::TempDir("kelb-setup-machine");
    ::chmod(dir_.c_str(), 0755);
    auto script = [&](const std::string& name, const char* body) {
      const std::string p = dir_ + "/" + name;
      std::ofstream(p) << "#!/bin/sh\nd='" << dir_ << "'\n" << body;
      ::chmod(p.c_str(), 0755);
    };
    script("systemctl", kSystemctl);
    script("useradd", kUseradd);
    script("ufw", kUfw);
    script("firewall-cmd", kFirewallCmd);
  }
  ~SetupMachine() { fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

  // The current test again inside the namespace; its output for the message.
  safe::ToolResult runInside() const {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const char* sh = R"(set -e
ip link set lo up
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /usr/local/bin
grep -v "^kelb-tak:" /etc/passwd > "$S/passwd" || true; grep -v "^kelb-tak:" /etc/group > "$S/group" || true
mount --bind "$S/passwd" /etc/passwd
mount --bind "$S/group" /etc/group
mount --bind "$S/systemctl" /usr/bin/systemctl
mount -t tmpfs tmpfs /usr/sbin
cp "$S/useradd" "$S/ufw" "$S/firewall-cmd" /usr/sbin/
"$@"
)";
    // The shell is the first process of the namespace and reaps the stand-in
    // service's exits while the test runs; when the shell ends, or unshare is
    // stopped, the kernel ends every process of the namespace, so no service
    // outlives a test that failed, crashed or ran out of time.
    return safe::RunTool(
        "/usr/bin/env",
        {"S=" + dir_, std::string(kNamespaceVar) + "=" + dir_, "/usr/bin/unshare", "--mount", "--net",
         "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c", sh, "sh", self, filter},
        std::chrono::seconds(600));
  }

 private:
  std::string dir_;
};

// Inside the namespace: the stand-ins' folder; outside: empty.
std::string insideMachine() {
  const char* v = std::getenv(kNamespaceVar);
  return v ? std::string(v) : std::string();
}

// Runs the test body in the namespace: outside, it starts the inner run and
// checks it passed.
#define SETUP_IN_MACHINE()                                                                  \
  if (insideMachine().empty()) {                                                            \
    SetupMachine machine;                                                                   \
    auto inner = machine.runInside();                                                       \
    EXPECT_TRUE(inner.ok()) << inner.failure << "\n" << inner.output;                       \
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output; \
    return;                                                                                 \
  }

// kelb-tak ARGS run as root in the namespace, standard input from a file.
Ran kelb(std::vector<std::string> args, const std::string& input = "",
         std::chrono::milliseconds limit = std::chrono::seconds(240)) {
  return testing::RunBinIn(std::move(args), {{"TZ=UTC"}, ""}, input, limit);
}

// The stand-in's service, stopped at the end of the test whatever happened.
struct serviceStopper {
  ~serviceStopper() {
    const std::string d = insideMachine();
    if (!d.empty()) (void)safe::RunTool(d + "/systemctl", {"stop", "kelb-tak.service"});
  }
};

std::vector<std::string> callsOf(const std::string& tool) {
  std::vector<std::string> out;
  std::ifstream in(insideMachine() + "/calls.log");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(tool + "\t")) continue;
    std::string call = line.substr(tool.size() + 1);
    std::replace(call.begin(), call.end(), '\t', ' ');
    out.push_back(call);
  }
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file and folder under dir (dir included) belongs to uid.
std::vector<std::string> notOwnedBy(const std::string& dir, uid_t uid) {
  std::vector<std::string> out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || st.st_uid != uid) out.push_back(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != uid) out.push_back(e.path().string());
  }
  return out;
}

std::string curlCode(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-s", "-o", "/dev/null", "-w", "%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  return testing::RunTool("/usr/bin/curl", all).out;
}

// GET /api/me over the installed server's HTTPS port as admin: the status.
std::string signIn(const std::string& data, const std::string& password) {
  return curlCode(
      {"--cacert", data + "/certs/ca.pem", "-u", "admin:" + password, "https://127.0.0.1:8443/api/me"});
}

TEST(SetupCommands, NeedRoot) {
  // Run as nobody: refused before anything is looked at.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::ProgramCopy program;
  for (const std::string& cmd :
       std::vector<std::string>{"setup", "install", "uninstall", "start", "stop", "restart"}) {
    auto r = testing::RunTool("/usr/bin/setpriv", {"--reuid", std::to_string(nobody->pw_uid), "--regid",
                                                   std::to_string(nobody->pw_gid), "--clear-groups",
                                                   program.path(), cmd, "--data", "/nonexistent/kelb"});
    EXPECT_EQ(r.status, 1) << cmd;
    const std::string name = cmd == "install" ? "setup" : cmd;
    EXPECT_EQ(r.err, "kelb-tak: " + name + " needs root; run it with sudo\n") << cmd;
    EXPECT_EQ(r.out, "");
  }
}

TEST(SetupCommands, RootWorksInProcessAsTheFolderOwner) {
  // A management command run as root on a stopped service's folder leaves
  // every file it makes to the folder's owner.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::ManageDir d("", false);
  ASSERT_EQ(::chown(d.dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown((fs::path(d.dir) / "config.json").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ::chmod(d.dir.c_str(), 0700);
  auto add = d.run({"user", "add", "bob", "--password", "Secret-123-abc"});
  ASSERT_EQ(add.status, 0) << add.err;
  auto set = d.run({"config", "set", "name", "Owned Box"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(notOwnedBy(d.dir, nobody->pw_uid), std::vector<std::string>{});
  EXPECT_TRUE(has(d.config(), "Owned Box"));
}

TEST(SetupMachine, InstallsRepairsControlsAndRemovesTheService) {
  SETUP_IN_MACHINE();
  serviceStopper stopAtEnd;
  const std::string data = testing::TempDir("kelb-setup-data");
  const std::string pwFile = testing::InputFile(insideMachine(), "pw", "Secret-pass-123\n");

  auto first =
      kelb({"setup", "--data", data, "--host", "127.0.0.1", "--name", "Setup Box", "--admin-password", "-"},
           pwFile);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string& out = first.out;
  EXPECT_TRUE(out.starts_with("Installing KELB TAK ")) << out;
  for (const std::string& want : std::vector<std::string>{
           "  - Installing the program to /usr/local/bin/kelb-tak\n",
           "  - Creating the system user kelb-tak\n",
           "  - Preparing data, certificates and the administrator account in " + data + "\n",
           "  - Registering the systemd service (starts at boot, restarts automatically)\n",
           "  - No active firewall (ufw or firewalld) found; make sure these ports are reachable: ",
           "  - Starting KELB TAK\n", "  - Testing connections\n", " is installed and running.\n\n", "admin",
           "Secret-pass-123", "  It starts automatically at boot and restarts itself if it stops.\n",
           "  Back up " + data + ": it holds the certificate authority every device trusts.\n"}) {
    EXPECT_TRUE(has(out, want)) << want << "\nin:\n" << out;
  }
  EXPECT_FALSE(has(out, "FAILED")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n      \\S.* +ok\n"))) << out;
  EXPECT_EQ(testing::ReadAll("/usr/local/bin/kelb-tak"), testing::ReadAll(testing::binary()));
  EXPECT_FALSE(fs::exists("/usr/local/bin/kelb-tak.new"));

  // The account, the folder given to it, the unit systemd accepts.
  const passwd* pw = ::getpwnam("kelb-tak");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(notOwnedBy(data, pw->pw_uid), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto verify =
      testing::RunTool("/usr/bin/systemd-analyze", {"verify", "/etc/systemd/system/kelb-tak.service"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(callsOf("useradd").size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(data) / "firewall.json"));

  // The installed server over TLS with its own CA, and its sign-in.
  auto tls = testing::RunTool("/usr/bin/openssl",
                              {"s_client", "-connect", "127.0.0.1:8089", "-CAfile", data + "/certs/ca.pem",
                               "-verify_return_error", "-brief"},
                              "/dev/null");
  EXPECT_TRUE(has(tls.out + tls.err, "Verification: OK")) << tls.out << tls.err;
  EXPECT_EQ(signIn(data, "Secret-pass-123"), "200");
  EXPECT_EQ(signIn(data, "wrong-pass-123"), "401");

  auto status = kelb({"status", "--data", data});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_TRUE(status.out.starts_with("  Service      running (systemd)\n  Server       running "))
      << status.out;
  EXPECT_TRUE(status.out.ends_with("\nself-test: ok\n")) << status.out;

  // Again, with the service running: stopped first, program replaced,
  // account and settings kept, only --tcp changed.
  auto again = kelb({"setup", "--data", data, "--tcp", "--no-anonymous"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out, "  - Stopping the running KELB TAK service\n")) << again.out;
  EXPECT_FALSE(has(again.out, "Creating the system user")) << again.out;
  EXPECT_TRUE(has(again.out, "Secret-pass-123")) << "admin-password.txt still names the administrator";
  EXPECT_EQ(signIn(data, "Secret-pass-123"), "200");
  boost::system::error_code ec;
  auto cfg = boost::json::parse(testing::ReadAll(fs::path(data) / "config.json"), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(cfg.at("name"), "Setup Box");
  EXPECT_EQ(cfg.at("address"), "127.0.0.1");
  EXPECT_EQ(cfg.at("allowAnonymous"), false);
  EXPECT_EQ(cfg.at("ports").at("tcp"), 8088) << "--tcp opens the port a fresh install leaves off";
  EXPECT_EQ(notOwnedBy(data, pw->pw_uid), std::vector<std::string>{});

  // A new password on a repeat run replaces the administrator's; run from
  // the installed program, setup copies nothing.
  struct stat before {};
  ASSERT_EQ(::stat("/usr/local/bin/kelb-tak", &before), 0);
  testing::Proc installed("/usr/local/bin/kelb-tak",
                          {"setup", "--data", data, "--admin-password", "Other-pass-456", "--no-start"},
                          {{"TZ=UTC"}, ""});
  ASSERT_EQ(installed.Wait(std::chrono::seconds(240)), 0) << installed.out << installed.err;
  const Ran newPw{0, installed.out, installed.err};
  struct stat after {};
  ASSERT_EQ(::stat("/usr/local/bin/kelb-tak", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists("/usr/local/bin/kelb-tak.new"));
  EXPECT_TRUE(newPw.out.ends_with("\nInstalled. Start it with: kelb-tak start\n")) << newPw.out;

  auto start = kelb({"start", "--data", data});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "KELB TAK is running.\n");
  EXPECT_EQ(signIn(data, "Other-pass-456"), "200");
  auto restart = kelb({"restart", "--data", data});
  EXPECT_EQ(restart.status, 0) << restart.err;
  EXPECT_EQ(restart.out, "KELB TAK restarted.\n");
  auto stop = kelb({"stop", "--data", data});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(
      stop.out,
      "KELB TAK is stopped. It will start again at the next boot; use 'kelb-tak uninstall' to remove it.\n");
  EXPECT_TRUE(fs::exists("/etc/systemd/system/kelb-tak.service")) << "stop leaves the unit";
  const auto systemctl = callsOf("systemctl");
  EXPECT_EQ(std::count(systemctl.begin(), systemctl.end(), "disable kelb-tak.service"), 0);
  auto stopped = kelb({"status", "--data", data});
  EXPECT_EQ(
      stopped.out,
      fmt::format("  Service      stopped (systemd)\n  Server       not running\n  Data         {}\n", data));

  // Uninstall also takes the copy an earlier replacement kept.
  std::ofstream("/usr/local/bin/kelb-tak.old") << "older program";
  auto gone = kelb({"uninstall", "--data", data});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_EQ(gone.out,
            fmt::format("Removing KELB TAK\n  - Stopping and removing the service\n  - Removing firewall "
                        "rules\n  - Keeping data in {} (use --purge to delete it)\n  - Removing the "
                        "program\n\nKELB TAK has been removed.\n",
                        data));
  EXPECT_FALSE(fs::exists("/usr/local/bin/kelb-tak"));
  EXPECT_FALSE(fs::exists("/usr/local/bin/kelb-tak.old"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/kelb-tak.service"));
  EXPECT_FALSE(fs::exists(fs::path(data) / "firewall.json"));
  EXPECT_TRUE(fs::exists(fs::path(data) / "config.json"));
  for (const std::string& cmd : std::vector<std::string>{"start", "stop", "restart"}) {
    auto r = kelb({cmd, "--data", data});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(
        r.err,
        "kelb-tak: KELB TAK is not installed as a service; run 'kelb-tak setup' (or 'kelb-tak run' to run it "
        "in this window)\n");
  }
  {
    testing::Proc console({"run", "--data", data});
    ASSERT_TRUE(console.WaitFor("is running. Press Ctrl+C to stop.", std::chrono::seconds(60)))
        << console.err;
    auto beside = kelb({"status", "--data", data});
    EXPECT_TRUE(beside.out.starts_with("  Service      not installed (systemd)\n  Server       running "))
        << beside.out;
    // Purging a folder a console run holds keeps it.
    auto held = kelb({"uninstall", "--purge", "--data", data});
    EXPECT_EQ(held.status, 1);
    EXPECT_TRUE(has(held.out, "  ! data directory is still in use; delete " + data + " manually\n"))
        << held.out;
    EXPECT_TRUE(held.out.ends_with("\nKELB TAK was removed, except for what the warnings above name.\n"))
        << held.out;
    EXPECT_TRUE(fs::exists(fs::path(data) / "config.json"));
    console.Signal(SIGINT);
    EXPECT_EQ(console.Wait(std::chrono::seconds(30)), 0);
  }
  auto none = kelb({"status", "--data", data});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(
      none.out,
      fmt::format("  Service      not installed (systemd)\n  Server       not running\n  Data         {}\n",
                  data));
  auto purge = kelb({"uninstall", "--purge", "--data", data});
  EXPECT_EQ(purge.status, 0) << purge.out;
  EXPECT_TRUE(has(purge.out, "  - Deleting all data in " + data + "\n")) << purge.out;
  EXPECT_FALSE(fs::exists(data));
}

TEST(SetupMachine, OptionsThatEndEarlyAndInputThatIsRefused) {
  SETUP_IN_MACHINE();
  serviceStopper stopAtEnd;
  const std::string data = testing::TempDir("kelb-setup-data");

  // A folder name with a line break changes nothing at all.
  auto broken = kelb({"setup", "--data", data + "/a\nb"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(has(broken.err, "contains a line break")) << broken.err;
  EXPECT_FALSE(fs::exists("/usr/local/bin/kelb-tak"));
  EXPECT_TRUE(callsOf("useradd").empty());

  // Publishing on a tailnet without Tailscale ends after the copy, before
  // the data is prepared.
  auto tailnet = kelb({"setup", "--data", data, "--host", "127.0.0.1", "--tailscale"});
  EXPECT_EQ(tailnet.status, 1);
  EXPECT_TRUE(has(tailnet.err, "kelb-tak: Tailscale is not installed")) << tailnet.err;
  EXPECT_TRUE(fs::exists("/usr/local/bin/kelb-tak"));
  EXPECT_FALSE(fs::exists(fs::path(data) / "config.json"));

  // Values the configuration check refuses are never saved.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--host", "a,b"}, {"--name", "two\nlines"}, {"--ws-bind", "no address"}}) {
    std::vector<std::string> args{"setup", "--data", data, "--no-service"};
    args.insert(args.end(), bad.begin(), bad.end());
    auto r = kelb(args);
    EXPECT_EQ(r.status, 1) << bad[0] << "\n" << r.out;
    auto cfg = testing::ReadAll(fs::path(data) / "config.json");
    EXPECT_FALSE(has(cfg, "a,b") || has(cfg, "two") || has(cfg, "no address")) << cfg;
  }

  // With more than half of the relay ports taken, another range is stored.
  std::vector<int> held;
  for (int port = 49160; port <= 49185; ++port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    held.push_back(fd);
  }
  auto noService =
      kelb({"setup", "--data", data, "--no-service", "--ws-bind", "[::]", "--host", "127.0.0.1"});
  for (int fd : held) ::close(fd);
  ASSERT_EQ(noService.status, 0) << noService.out << noService.err;
  EXPECT_TRUE(noService.out.ends_with(
      "\nNot installing a service. Start it with:  /usr/local/bin/kelb-tak run --data \"" + data + "\"\n"))
      << noService.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      noService.out, m,
      std::regex(
          "  ! call relay ports 49160-49200 are reserved by the system; using (\\d+)-(\\d+) instead\n")))
      << noService.out;
  boost::system::error_code ec;
  auto cfg = boost::json::parse(testing::ReadAll(fs::path(data) / "config.json"), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(cfg.at("calls").at("relayPorts"), boost::json::value(m[1].str() + "-" + m[2].str()));
  const boost::json::value* wsBind = cfg.as_object().if_contains("websocketBind");
  EXPECT_TRUE(!wsBind || *wsBind == "") << "all interfaces";
  EXPECT_FALSE(fs::exists("/etc/systemd/system/kelb-tak.service"));
  EXPECT_TRUE(has(noService.out, "8090/tcp")) << noService.out;
  EXPECT_FALSE(has(fmt::format("{}", fmt::join(callsOf("systemctl"), "\n")), "enable")) << "no service";

  // --ws-bind 127.0.0.1 keeps the WebSocket port off the firewall; with
  // --no-firewall there is no record at all.
  auto local = kelb({"setup", "--data", data, "--no-service", "--ws-bind", "127.0.0.1"});
  ASSERT_EQ(local.status, 0) << local.out;
  EXPECT_FALSE(has(local.out, "8090/tcp")) << local.out;
  fs::remove(fs::path(data) / "firewall.json");
  auto noFirewall = kelb({"setup", "--data", data, "--no-firewall", "--no-start"});
  ASSERT_EQ(noFirewall.status, 0) << noFirewall.out;
  EXPECT_FALSE(fs::exists(fs::path(data) / "firewall.json"));
  EXPECT_TRUE(fs::exists("/etc/systemd/system/kelb-tak.service"));
  EXPECT_FALSE(has(fmt::format("{}", fmt::join(callsOf("systemctl"), "\n")), "start kelb-tak.service"));

  // Folders that are no data directory are never purged.
  const std::string plain = testing::TempDir("kelb-setup-plain");
  std::ofstream(fs::path(plain) / "keep.txt") << "mine";
  for (const std::string& dir : {std::string("/"), plain}) {
    auto r = kelb({"uninstall", "--purge", "--data", dir});
    EXPECT_EQ(r.status, 1) << dir;
    EXPECT_TRUE(
        has(r.out, "  ! " + dir + " does not look like a KELB TAK data directory; delete it manually\n"))
        << r.out;
  }
  EXPECT_TRUE(fs::exists(fs::path(plain) / "keep.txt"));
  fs::remove_all(plain);
  fs::remove_all(data);
}

TEST(SetupMachine, ADataDirectoryHeldByAnotherProcess) {
  SETUP_IN_MACHINE();
  const std::string data = testing::TempDir("kelb-setup-data");
  // This test's process holds the lock as a console run would.
  auto lock = flock::Acquire((fs::path(data) / "kelb-tak.lock").string());
  ASSERT_TRUE(lock);
  auto r = kelb({"setup", "--data", data, "--no-service"});
  lock->Release();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            fmt::format("kelb-tak: another KELB TAK (process {}) is using {}; stop it and run setup again\n",
                        ::getpid(), data));
  EXPECT_FALSE(fs::exists(fs::path(data) / "config.json"));
  fs::remove_all(data);
}

TEST(SetupCommands, CopyBinaryMovesAnUnreplaceableTargetAside) {
  const std::string dir = testing::TempDir("kelb-copy");
  const std::string src = dir + "/program", dst = dir + "/bin/kelb-tak";
  std::ofstream(src) << "new program";
  ASSERT_TRUE(copyBinary(src, dst));
  EXPECT_EQ(testing::ReadAll(dst), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The same file: nothing happens.
  ASSERT_TRUE(copyBinary(dst, dst));
  EXPECT_TRUE(sameFile(dst, dst));
  EXPECT_FALSE(sameFile(src, dst));
  // A target that a rename cannot replace (here a folder) goes to .old.
  fs::remove(dst);
  fs::create_directories(dst);
  ASSERT_TRUE(copyBinary(src, dst));
  EXPECT_EQ(testing::ReadAll(dst), "new program");
  EXPECT_TRUE(fs::is_directory(dst + ".old"));
  EXPECT_FALSE(fs::exists(dst + ".new"));
  // A source that cannot be read leaves the target alone.
  EXPECT_FALSE(copyBinary(dir + "/none", dst));
  EXPECT_EQ(testing::ReadAll(dst), "new program");
  EXPECT_FALSE(fs::exists(dst + ".new"));
  fs::remove_all(dir);
}

TEST(SetupMachine, AServiceThatDoesNotComeUp) {
  SETUP_IN_MACHINE();
  serviceStopper stopAtEnd;
  const std::string data = testing::TempDir("kelb-setup-data");
  std::ofstream(insideMachine() + "/never-up") << "";
  fs::create_directories(fs::path(data) / "logs");
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += fmt::format("earlier line {}\n", i);
  std::ofstream(fs::path(data) / "logs" / "kelb-tak.log") << lines;
  // A shorter wait than the default minute: the same wait, cut off the same way.
  auto r = testing::RunBinIn({"setup", "--data", data, "--host", "127.0.0.1"},
                             {{"TZ=UTC", "KELB_TAK_START_WAIT=3"}, ""}, "", std::chrono::seconds(240));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelb-tak: KELB TAK did not come up within 3 seconds; check 'kelb-tak logs -f'\n");
  // The last 15 lines of the log as it is now (preparing the data added some).
  auto log = testing::Lines(testing::ReadAll(fs::path(data) / "logs" / "kelb-tak.log"));
  while (!log.empty() && log.back().empty()) log.pop_back();
  ASSERT_GE(log.size(), 15u);
  std::string tail;
  for (size_t i = log.size() - 15; i < log.size(); ++i) tail += "    " + log[i] + "\n";
  EXPECT_TRUE(r.out.ends_with("  - Starting KELB TAK\n\n" + tail)) << r.out;
  fs::remove_all(data);
}

}  // namespace
}  // namespace kelb::cmd
