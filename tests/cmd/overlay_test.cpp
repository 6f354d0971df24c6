// The tailscale and zerotier commands against stand-in vendor tools that
// the tests write: shell scripts that record their arguments, print the
// JSON state files the test writes and exit with a chosen status.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/overlay.hpp"
#include "manage_fixture.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using kelb::testing::ManageDir;
using kelb::testing::ReadAll;
using namespace std::chrono_literals;

const std::string kOverlayOpenSSL = "/usr/bin/openssl";

// A folder holding the stand-ins "tailscale" and "zerotier-cli" and their
// state files.
struct StandIns {
  std::string dir = kelb::testing::TempDir("kelb-overlay");
  StandIns() {
    script("tailscale", R"(#!/bin/sh
S=%S%
echo "$*" >> $S/ts.args
case "$1" in
status) cat $S/status.json; exit $(cat $S/status.exit 2>/dev/null || echo 0) ;;
up)
  for a in "$@"; do case "$a" in --auth-key=file:*) f=${a#--auth-key=file:}; stat -c '%a %s' "$f" > $S/keyfile; echo "$f" > $S/keypath;; esac; done
  cat $S/up.out 2>/dev/null
  [ -f $S/up.status.json ] && cp $S/up.status.json $S/status.json
  exit $(cat $S/up.exit 2>/dev/null || echo 0) ;;
serve) cat $S/serve.out 2>/dev/null; exit $(cat $S/serve.exit 2>/dev/null || echo 0) ;;
down) exit 0 ;;
esac
exit 3
)");
    script("zerotier-cli", R"(#!/bin/sh
S=%S%
echo "$*" >> $S/zt.args
case "$*" in
"-j info") cat $S/info.json ;;
"-j listnetworks")
  n=$(( $(cat $S/polls 2>/dev/null || echo 0) + 1 )); echo $n > $S/polls
  if [ -f $S/nets.$n.json ]; then cat $S/nets.$n.json; else cat $S/nets.json; fi ;;
join*|leave*) echo "200 $1 OK" ;;
*) exit 3 ;;
esac
)");
    put("info.json", R"({"address": "a1b2c3d4e5", "online": true})");
    put("nets.json", "[]");
  }
  ~StandIns() { fs::remove_all(dir); }
  void script(const std::string& name, std::string body) {
    for (size_t at; (at = body.find("%S%")) != std::string::npos;) body.replace(at, 3, dir);
    put(name, body);
    fs::permissions(fs::path(dir) / name, fs::perms::owner_all);
  }
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(fs::path(dir) / name, std::ios::trunc) << text;
  }
  std::string get(const std::string& name) const { return ReadAll(fs::path(dir) / name); }
  // The tools on a clock that moves only by their pauses between polls, so
  // that a wait of 500 ms polls at 0, 50, ... 500 ms however slow the runs.
  OverlayTool ts() const { return stepped(dir + "/tailscale"); }
  OverlayTool zt() const { return stepped(dir + "/zerotier-cli"); }
  OverlayTool stepped(std::string path) const {
    OverlayTool t{std::move(path), 50ms};
    t.now = [c = clock] { return *c; };
    t.pause = [c = clock](std::chrono::milliseconds d) { *c += d; };
    return t;
  }
  std::shared_ptr<std::chrono::steady_clock::time_point> clock =
      std::make_shared<std::chrono::steady_clock::time_point>();
};

const std::string kTsRunning = R"({"BackendState": "Running", "AuthURL": "",
  "Self": {"HostName": "tak1", "DNSName": "tak1.example.ts.net.",
           "TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0:0:0:0:0:1", "not-an-ip"]},
  "CurrentTailnet": {"Name": "example.ts.net"}})";

// kelb-tak ARGS --data DIR with the stand-ins first on the search path.
kelb::testing::Ran withStandIns(const ManageDir& d, const StandIns& s, std::vector<std::string> args,
                                std::vector<std::string> env = {}) {
  std::vector<std::string> all{"PATH=" + s.dir + ":/usr/bin:/bin", "TZ=UTC"};
  all.insert(all.end(), env.begin(), env.end());
  all.push_back(kelb::testing::binary());
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"--data", d.dir});
  return kelb::testing::RunTool("/usr/bin/env", all);
}

std::string sanOf(const std::string& pem) {
  return kelb::testing::RunTool(kOverlayOpenSSL, {"x509", "-noout", "-ext", "subjectAltName", "-in", pem})
      .out;
}

TEST(Overlay, TailscaleStatusNamesAndOddOutput) {
  StandIns s;
  s.put("status.json", kTsRunning);
  auto st = tsStatusRead(s.ts());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tsNames(*st),
            (std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::1", "tak1.example.ts.net"}));

  // Waiting for sign-in: the tool exits 1 but its JSON is still read.
  s.put("status.json",
        R"({"BackendState": "NeedsLogin", "AuthURL": "https://login.example/a1", "Self": {"DNSName": ""}})");
  s.put("status.exit", "1");
  st = tsStatusRead(s.ts());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->backendState, "NeedsLogin");
  EXPECT_EQ(st->authURL, "https://login.example/a1");
  EXPECT_TRUE(tsNames(*st).empty());

  // Not JSON after a successful run: named, cut to 1,000 bytes.
  s.put("status.exit", "0");
  s.put("status.json", std::string(3 << 20, 'x'));
  st = tsStatusRead(s.ts());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected tailscale output: " + std::string(1000, 'x'));

  // Not JSON from a failed run: the run's error with its output.
  s.put("status.exit", "1");
  s.put("status.json", "daemon not running");
  st = tsStatusRead(s.ts());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tailscale status --json: exit status 1: daemon not running");
}

TEST(Overlay, TailscaleUpHidesTheKeyAndGivesUpAtTheLimit) {
  StandIns s;
  s.put("status.json", R"({"BackendState": "NeedsLogin"})");
  ManageDir d;
  // Never Running: the state at the limit.
  auto up = tailscaleUp(d.dir, "tskey-secret1", "tak1", 1s, s.ts());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "tailscale is NeedsLogin; check the auth key or run 'kelb-tak tailscale up'");
  EXPECT_EQ(s.get("keyfile"), "600 13\n");
  const std::string keyPath = s.get("keypath").substr(0, s.get("keypath").size() - 1);
  EXPECT_FALSE(fs::exists(fs::path(keyPath).parent_path())) << keyPath;
  EXPECT_EQ(s.get("ts.args").find("tskey-secret1"), std::string::npos);
  EXPECT_EQ(s.get("ts.args").substr(0, 24), "up --timeout=1s --auth-k");
  // Asked every 50 ms from 0 to the limit.
  const std::string args = s.get("ts.args");
  size_t polls = 0;
  for (size_t at = 0; (at = args.find("\nstatus --json\n", at)) != std::string::npos; at += 14) ++polls;
  EXPECT_EQ(polls, 21u) << args;

  // A failing run: the arguments without the key or its file, the output.
  s.put("up.exit", "1");
  s.put("up.out", "invalid key: unable to validate API key");
  up = tailscaleUp(d.dir, "tskey-secret2", "", 120s, s.ts());
  ASSERT_FALSE(up);
  EXPECT_EQ(
      up.error().message(),
      "tailscale up --timeout=2m0s --auth-key=...: exit status 1: invalid key: unable to validate API key");
  EXPECT_EQ(d.config().find("extraNames"), std::string::npos);
}

TEST(Overlay, ZeroTierJoinWaitsForAuthorizationAndAnAddress) {
  StandIns s;
  ManageDir d;
  // Denied however often it is polled: one hint, not the closing one.
  s.put("nets.json",
        R"([{"nwid": "8056c2e21c000001", "name": "n", "status": "ACCESS_DENIED", "assignedAddresses": []}])");
  ::testing::internal::CaptureStdout();
  auto j = zerotierJoin(d.dir, "8056C2E21C000001", 500ms, s.zt());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_TRUE(j->addresses.empty());
  EXPECT_EQ(s.get("polls"), "11\n");
  EXPECT_EQ(out,
            "  - Joined ZeroTier network 8056c2e21c000001 as node a1b2c3d4e5\n"
            "      Authorize node a1b2c3d4e5 in the network's members list at "
            "https://my.zerotier.com/network/8056c2e21c000001\n");
  EXPECT_EQ(s.get("zt.args").substr(0, 22), "join 8056c2e21c000001\n");

  // OK without an address keeps waiting; then the address with a prefix
  // length is taken, the bare one ignored, and it reaches the certificate.
  fs::remove(fs::path(s.dir) / "polls");
  s.put("nets.1.json", R"([{"nwid": "8056c2e21c000001", "status": "OK", "assignedAddresses": []}])");
  s.put("nets.2.json", R"([{"nwid": "8056c2e21c000001", "status": "OK", "assignedAddresses": []}])");
  s.put(
      "nets.json",
      R"([{"nwid": "8056C2E21C000001", "status": "OK", "assignedAddresses": ["10.0.0.9", "10.147.20.5/24", "fd00::1/x"]}])");
  ::testing::internal::CaptureStdout();
  j = zerotierJoin(d.dir, "8056c2e21c000001", 30s, s.zt());
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->addresses, std::vector<std::string>{"10.147.20.5"});
  EXPECT_TRUE(j->certified) << j->certified.error().message();
  EXPECT_EQ(s.get("polls"), "3\n");
  EXPECT_NE(out.find("Saved.\n"), std::string::npos) << out;
  EXPECT_NE(d.config().find("10.147.20.5"), std::string::npos);
  EXPECT_NE(sanOf(d.dir + "/certs/server.pem").find("IP Address:10.147.20.5"), std::string::npos);

  // The configured address is never added; nothing new: nothing written.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(addCertNames(d.dir, {"127.0.0.1", "10.147.20.5"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Bad IDs fail before anything runs.
  fs::remove(fs::path(s.dir) / "zt.args");
  for (const char* id : {"8056c2e21c00000", "8056c2e21c0000011", "8056c2e21c00000g", "-Dx", "../x"}) {
    j = zerotierJoin(d.dir, id, 1s, s.zt());
    ASSERT_FALSE(j) << id;
    EXPECT_EQ(j.error().message(),
              fmt::format("\"{}\" is not a ZeroTier network ID (16 hexadecimal characters)", id));
  }
  EXPECT_FALSE(fs::exists(fs::path(s.dir) / "zt.args"));

  s.put("nets.json", std::string(2 << 20, '<'));
  auto nets = ztNetworks(s.zt());
  ASSERT_FALSE(nets);
  EXPECT_EQ(nets.error().message(), "unexpected zerotier-cli output: " + std::string(1000, '<'));
}

TEST(Overlay, TailscaleUpAgainstARunningServerReissuesTheCertificate) {
  StandIns s;
  s.put("status.json", R"({"BackendState": "NeedsLogin"})");
  s.put("up.status.json", kTsRunning);
  ManageDir d;
  kelb::testing::RunningServer srv(d);
  ASSERT_TRUE(srv.up) << srv.proc().out << srv.proc().err;
  auto r = withStandIns(d, s, {"tailscale", "up", "tskey-abc", "--hostname", "tak 1; rm -rf x"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(
      r.out,
      "Saved.\nDevices on your tailnet can connect to 100.64.0.1, fd7a:115c:a1e0::1, tak1.example.ts.net. "
      "It was added to the server certificate.\n");
  const std::string args = s.get("ts.args");
  EXPECT_EQ(args.substr(0, 35), "up --timeout=2m0s --auth-key=file:/") << args;
  EXPECT_NE(args.find(" --hostname=tak 1; rm -rf x\n"), std::string::npos) << args;
  EXPECT_EQ(s.get("keyfile"), "600 9\n");
  const std::string san = sanOf(d.dir + "/certs/server.pem");
  EXPECT_NE(san.find("DNS:tak1.example.ts.net"), std::string::npos) << san;
  EXPECT_NE(san.find("IP Address:100.64.0.1"), std::string::npos) << san;

  // The TLS port presents the reissued certificate.
  const std::string seen = d.dir + "/seen.pem";
  EXPECT_TRUE(kelb::testing::PollUntil(
      [&] {
        auto c = kelb::testing::RunTool(kOverlayOpenSSL,
                                        {"s_client", "-connect", fmt::format("127.0.0.1:{}", d.tls)});
        std::ofstream(seen, std::ios::trunc) << c.out;
        return sanOf(seen).find("DNS:tak1.example.ts.net") != std::string::npos;
      },
      30s));

  // Everything is already there: nothing is written.
  r = withStandIns(d, s, {"tailscale", "up", "--auth-key", "tskey-abc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Saved."), std::string::npos) << r.out;

  r = withStandIns(d, s, {"tailscale", "status"});
  EXPECT_EQ(r.out,
            "Tailscale Running\n  Tailnet   example.ts.net\n  Machine   tak1\n"
            "  Addresses 100.64.0.1, fd7a:115c:a1e0::1, tak1.example.ts.net\n");
  EXPECT_EQ(srv.stop(), 0);
}

TEST(Overlay, TailscaleSubcommandsThroughTheProgram) {
  StandIns s;
  s.put("status.json", kTsRunning);
  ManageDir d(R"("websocketAnonymous": true, "websocketBind": "::1",)");
  auto r = withStandIns(d, s, {"tailscale", "serve"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(
      r.out,
      "Saved.\nPELTORAN can connect to wss://tak1.example.ts.net (also from the web app).\n"
      "  ! anonymous WebSocket access is on: every device on your tailnet can send events without signing "
      "in; turn it off with 'kelb-tak config set websocketAnonymous false'\n");
  EXPECT_NE(s.get("ts.args").find(fmt::format("serve --bg --https=443 http://[::1]:{}\n", d.ws)),
            std::string::npos);

  s.put("serve.exit", "1");
  s.put("serve.out", "error: HTTPS is not enabled for this tailnet");
  r = withStandIns(d, s, {"tailscale", "serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "kelb-tak: Tailscale HTTPS certificates are off; enable them at https://login.tailscale.com/admin/dns "
      "and run setup --tailscale again\n");

  s.put("status.json", R"({"BackendState": "Running", "Self": {"TailscaleIPs": ["100.64.0.1"]}})");
  r = withStandIns(d, s, {"tailscale", "serve"});
  EXPECT_EQ(r.err,
            "kelb-tak: Tailscale has no DNS name for this machine; turn on MagicDNS at "
            "https://login.tailscale.com/admin/dns\n");

  // No key, or "login": the sign-in path with the tool's own output; a
  // key from TS_AUTHKEY goes to a file like any other.
  s.put("status.json", R"({"BackendState": "NeedsLogin"})");
  s.put("up.status.json", kTsRunning);
  s.put("up.out", "To authenticate, visit:\n\n\thttps://login.example/a1");
  for (const char* key : {"", "login"}) {
    r = withStandIns(d, s, {"tailscale", "up", key});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(
        r.out.starts_with("  - Sign in to Tailscale with the link below to add this server to your "
                          "tailnet\nTo authenticate, visit:\n\n\thttps://login.example/a1"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("It was added to the server certificate.\n")) << r.out;
  }
  EXPECT_EQ(s.get("ts.args").find("auth-key"), std::string::npos);
  r = withStandIns(d, s, {"tailscale", "up"}, {"TS_AUTHKEY=tskey-from-env"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(s.get("keyfile"), "600 14\n");

  r = withStandIns(d, s, {"tailscale", "down"});
  EXPECT_EQ(r.out, "Disconnected from the tailnet.\n");
  r = withStandIns(d, s, {"tailscale", "bogus"});
  EXPECT_EQ(r.status, 2);

  // A configuration that cannot be opened: a warning and status 1, no
  // success sentence.
  s.put("up.exit", "0");
  StandIns none;
  fs::remove(fs::path(none.dir) / "tailscale");
  r = withStandIns(d, none, {"tailscale", "status"});
  EXPECT_EQ(r.out, "Tailscale is not installed. Connect with: kelb-tak tailscale up [AUTH_KEY]\n");
  r = withStandIns(d, none, {"tailscale", "up", "tskey-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kelb-tak: Tailscale is not installed; install it from ")) << r.err;
}

TEST(Overlay, CertificateNamesThatCannotBeSavedAreNoSuccess) {
  StandIns s;
  s.put("status.json", kTsRunning);
  ManageDir d;
  std::ofstream(fs::path(d.dir) / "config.json", std::ios::trunc) << "{ not json";
  auto r = withStandIns(d, s, {"tailscale", "up", "tskey-abc"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("  ! could not add the Tailscale address to the server certificate: "))
      << r.out;
  EXPECT_EQ(r.out.find("It was added"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Overlay, ZeroTierSubcommandsThroughTheProgram) {
  StandIns s;
  ManageDir d;
  auto r = withStandIns(d, s, {"zerotier", "status"});
  EXPECT_EQ(r.out, "ZeroTier node a1b2c3d4e5\nNot a member of any network.\n");
  s.put("nets.json", R"([{"nwid": "8056c2e21c000001", "name": "field", "status": "OK",
                          "assignedAddresses": ["10.147.20.5/24", "fd00::5/88"]}])");
  r = withStandIns(d, s, {"zerotier"});
  EXPECT_EQ(r.out,
            "ZeroTier node a1b2c3d4e5\n  8056c2e21c000001  field                OK             10.147.20.5, "
            "fd00::5\n");

  r = withStandIns(d, s, {"zerotier", "join", "8056C2E21C000001"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("Saved.\nDevices on the ZeroTier network can connect to 10.147.20.5, fd00::5. It was "
                      "added to the server certificate.\n"))
      << r.out;

  fs::remove(fs::path(s.dir) / "zt.args");
  // "-Dx" never reaches the tool: the argument parser already refuses it
  // as an option; the network-ID rule refuses the rest.
  EXPECT_EQ(withStandIns(d, s, {"zerotier", "leave", "-Dx"}).status, 2);
  for (const char* id : {"../x", "8056c2e21c00000", "8056c2e21c00000z"}) {
    r = withStandIns(d, s, {"zerotier", "leave", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              fmt::format("kelb-tak: \"{}\" is not a ZeroTier network ID (16 hexadecimal characters)\n", id));
  }
  EXPECT_FALSE(fs::exists(fs::path(s.dir) / "zt.args"));
  r = withStandIns(d, s, {"zerotier", "leave", "8056C2E21C000001"});
  EXPECT_EQ(r.out, "Left the network.\n");
  EXPECT_EQ(s.get("zt.args"), "leave 8056c2e21c000001\n");
  for (const char* sub : {"join", "leave"}) EXPECT_EQ(withStandIns(d, s, {"zerotier", sub}).status, 2);

  StandIns none;
  fs::remove(fs::path(none.dir) / "zerotier-cli");
  r = withStandIns(d, none, {"zerotier", "status"});
  EXPECT_EQ(r.out, "ZeroTier is not installed. Join a network with: kelb-tak zerotier join NETWORK_ID\n");
  r = withStandIns(d, none, {"zerotier", "leave", "8056c2e21c000001"});
  EXPECT_EQ(r.err, "kelb-tak: ZeroTier is not installed\n");
}

TEST(Overlay, ChangesNeedRoot) {
  StandIns s;
  s.put("status.json", kTsRunning);
  ManageDir d;
  fs::permissions(s.dir, fs::perms::all);
  kelb::testing::ProgramCopy program;
  for (std::vector<std::string> cmd :
       {std::vector<std::string>{"tailscale", "down"}, {"zerotier", "leave", "8056c2e21c000001"}}) {
    std::vector<std::string> all{"--reuid=65534",
                                 "--regid=65534",
                                 "--clear-groups",
                                 "/usr/bin/env",
                                 "PATH=" + s.dir + ":/usr/bin:/bin",
                                 program.path()};
    all.insert(all.end(), cmd.begin(), cmd.end());
    auto r = kelb::testing::RunTool("/usr/bin/setpriv", all);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "kelb-tak: this command needs root; run it with sudo\n");
  }
  EXPECT_EQ(s.get("ts.args"), "");
}

}  // namespace
}  // namespace kelb::cmd
