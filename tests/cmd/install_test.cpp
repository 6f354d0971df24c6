// The pieces of installing on this machine: the program's service, the
// ports a configuration opens, and the firewall steps of setup and uninstall
// with their record firewall.json, run against stand-in firewall tools.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/install.hpp"
#include "safe/tool.hpp"
#include "service/stand_in.hpp"

namespace kelb::cmd {
namespace {

using firewall::Rule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads the raw bytes, so the record firewall.json can be compared to the last character,
// including the missing newline at its end. A file that can't be opened gives an empty string,
// which then shows up as a failed comparison.
std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ties the service description to the unit file made from it: first the fields for a plain data
// directory, then the text of the unit for two awkward ones.
TEST(InstalledService, DescribesTheSystemdUnit) {
  service::ServiceConfig s = installedService("/var/lib/kelb-tak");
  EXPECT_EQ(s.Name, "kelb-tak");
  EXPECT_EQ(s.Exe, "/usr/local/bin/kelb-tak");
  EXPECT_THAT(s.Args, ElementsAre("service", "--data", "/var/lib/kelb-tak"));
  EXPECT_EQ(s.DataDir, "/var/lib/kelb-tak");
  EXPECT_EQ(s.machine.unitDir, "/etc/systemd/system");
  EXPECT_EQ(service::UnitPath(s), "/etc/systemd/system/kelb-tak.service");
  // The space in this path is the point: each word of ExecStart is quoted on its own, so systemd
  // hands "/srv/my data" to the program as one argument and not as two.
  auto unit = service::UnitFile(installedService("/srv/my data"));
  ASSERT_TRUE(unit);
  EXPECT_THAT(*unit, HasSubstr("\nDescription=TAK server for PELTORAN, ATAK, WinTAK and iTAK\n"));
  EXPECT_THAT(*unit,
              HasSubstr("\nExecStart=\"/usr/local/bin/kelb-tak\" \"service\" \"--data\" \"/srv/my data\"\n"));
  EXPECT_THAT(*unit, HasSubstr("\nUser=kelb-tak\nGroup=kelb-tak\n"));
  // Unit files are read line by line, so a newline in the path would end ExecStart early and turn
  // the rest into a line of its own. UnitFile must return a failure here, not text.
  EXPECT_FALSE(service::UnitFile(installedService("/srv/a\nb")));
}

// The rules in the text form the record uses: "8089/tcp" for one port, "49160-49200/udp" for a
// range.
std::vector<std::string> needed(const server::Config& c) {
  return ruleStrings(firewallRules(c));
}

// Pins the count and the order as well as the ports: tcp before udp, and ports rising by number
// within each, so 8554 comes before 64738 although it sorts after it as text. The neighbours 8000
// and 8001 stay two rules and aren't merged into a range.
TEST(FirewallRules, FreshInstallation) {
  EXPECT_THAT(needed(server::FreshConfig()),
              ElementsAre("1935/tcp", "8089/tcp", "8090/tcp", "8443/tcp", "8446/tcp", "8554/tcp", "64738/tcp",
                          "3478/udp", "8000/udp", "8001/udp", "49160-49200/udp", "64738/udp"));
}

// Each case changes one aspect of a fresh configuration and names the rules that must or must not
// come out of it. Ports a case doesn't name aren't checked, so a new default port breaks
// FreshInstallation above and not this table.
TEST(FirewallRules, EachSettingOpensItsPorts) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a case that needs a
    // capture won't compile here.
    void (*change)(server::Config&);
    std::vector<std::string> present, absent;
  };
  using C = server::Config&;
  const Case cases[] = {
      {"two settings on one port open it once, tcp and udp once each",
       [](C c) {
         // Both ports are already open in a fresh configuration, 8089/tcp for ports.tls and
         // 64738/udp for voice. The presence check can't see a duplicate; the comparison with the
         // normalised list at the end of the loop does.
         c.ports.tcp = 8089;
         c.ports.udp = 64738;
       },
       {"8089/tcp", "64738/udp"},
       {}},
      {"all-interface forms keep the WebSocket port",
       [](C c) { c.websocketBind = "[::]"; },
       {"8090/tcp"},
       {}},
      {"websocketBind on loopback", [](C c) { c.websocketBind = "127.0.0.1"; }, {}, {"8090/tcp"}},
      {"bind to one address", [](C c) { c.bind = "192.0.2.7"; }, {}, {"8090/tcp"}},
      {"bind on loopback: no rule for any listener that follows it",
       [](C c) {
         // The API port, the input and the broker aren't open in a fresh configuration, so they
         // are switched on here to show that they follow bind too. Without these lines their
         // absence would prove nothing.
         c.bind = "127.0.0.1";
         c.ports.api = 19023;
         c.inputs = {{.protocol = "udp", .port = 4242}};
         c.meshtastic.enabled = true;
         c.meshtastic.brokerPort = 1884;
       },
       {},
       {"8089/tcp", "8090/tcp", "8443/tcp", "8446/tcp", "8554/tcp", "1935/tcp", "8000/udp", "3478/udp",
        "49160-49200/udp", "64738/tcp", "64738/udp", "19023/tcp", "4242/udp", "1884/tcp"}},
      {"bind on ::1, the WebSocket port on every interface",
       [](C c) {
         c.bind = "[::1]";
         c.websocketBind = "0.0.0.0";
       },
       {"8090/tcp"},
       {"8089/tcp", "8443/tcp"}},
      {"a video source on loopback listens there only",
       [](C c) {
         c.videoServer.sources = {{.url = "udp://127.0.0.1:5600", .enabled = true},
                                  {.url = "udp://[::1]:5601", .enabled = true},
                                  {.url = "udp://localhost:5602", .enabled = true},
                                  {.url = "udp://192.0.2.7:5603", .enabled = true}};
       },
       {"5603/udp"},
       {"5600/udp", "5601/udp", "5602/udp"}},
      {"bind :: and websocketBind 0.0.0.0",
       [](C c) {
         c.bind = "::";
         c.websocketBind = "0.0.0.0";
       },
       {"8090/tcp"},
       {}},
      // The WebSocket listener takes websocketBind over bind.
      {"websocketBind on every interface over a bind address",
       [](C c) {
         c.bind = "192.0.2.7";
         c.websocketBind = "0.0.0.0";
       },
       {"8090/tcp"},
       {}},
      {"inputs: UDP and QUIC in any case are udp, the rest tcp, disabled and port 0 none",
       [](C c) {
         // The absent 4242/tcp guards the comparison of protocol names: if case mattered, "UDP"
         // would fall through to the tcp branch that "tls" takes.
         c.inputs = {{.protocol = "UDP", .port = 4242},
                     {.protocol = "QUIC", .port = 4243},
                     {.protocol = "mcast", .port = 4244},
                     {.protocol = "tls", .port = 4245},
                     {.protocol = "udp", .port = 4246, .disabled = true},
                     {.protocol = "udp", .port = 0}};
       },
       {"4242/udp", "4243/udp", "4244/udp", "4245/tcp"},
       {"4246/udp", "4242/tcp"}},
      {"federation: https 0 gives 8444 beside the federation port, token auth 0 gives 9002",
       [](C c) {
         // Neither the federation https port nor the token port is set here, so both come out as
         // their defaults, 8444 and 9002.
         c.federation.enabled = true;
         c.ports.federation = 9000;
         c.ports.federationV2 = 9001;
         c.federation.tokenAuth.enabled = true;
       },
       {"9000/tcp", "9001/tcp", "8444/tcp", "9002/tcp"},
       {}},
      {"federation: https 0 without the federation port opens nothing more",
       [](C c) {
         // The counterpart of the case above: 8444 hangs on ports.federation, not on federation
         // being enabled, and 9002 on tokenAuth being enabled.
         c.federation.enabled = true;
         c.ports.federationV2 = 9001;
       },
       {"9001/tcp"},
       {"8444/tcp", "9002/tcp"}},
      {"federation switched off", [](C c) { c.ports.federation = 9000; }, {}, {"9000/tcp", "8444/tcp"}},
      {"video: rtp P gives P and P+1, udp and rtp sources their port",
       [](C c) {
         // Setting rtpPort to 7000 moves the pair, so 8000/udp must go. Of the sources, two open a
         // port: the udp one, and the rtp one whose scheme is in capitals. The others are
         // disabled, an rtsp URL naming a remote camera, without a port, or above 65535.
         c.videoServer.rtpPort = 7000;
         c.videoServer.rtspsPort = 8322;
         c.videoServer.sources = {{.url = "udp://0.0.0.0:5600", .enabled = true},
                                  {.url = "RTP://@:5700", .enabled = true},
                                  {.url = "udp://0.0.0.0:5800", .enabled = false},
                                  {.url = "rtsp://cam:5900/live", .enabled = true},
                                  {.url = "udp://0.0.0.0", .enabled = true},
                                  {.url = "udp://0.0.0.0:99999", .enabled = true}};
       },
       {"7000/udp", "7001/udp", "8322/tcp", "5600/udp", "5700/udp"},
       {"8000/udp", "5800/udp", "5900/udp", "5900/tcp"}},
      {"video server off",
       [](C c) { c.videoServer.enabled = false; },
       {},
       {"8554/tcp", "1935/tcp", "8000/udp"}},
      {"certificate challenges: 0 gives 80", [](C c) { c.letsEncrypt.enabled = true; }, {"80/tcp"}, {}},
      {"certificate challenges on a port of their own",
       [](C c) {
         // The port of its own replaces 80 and isn't opened beside it.
         c.letsEncrypt.enabled = true;
         c.letsEncrypt.challengePort = 8888;
       },
       {"8888/tcp"},
       {"80/tcp"}},
      {"calls: turn port and relay range of their own",
       [](C c) {
         // The spaces around both numbers are dropped: " 50000 - 50100 " gives 50000-50100/udp.
         // The default turn port and relay range must both disappear.
         c.calls.turnPort = 3479;
         c.calls.relayPorts = " 50000 - 50100 ";
       },
       {"3479/udp", "50000-50100/udp"},
       {"3478/udp", "49160-49200/udp"}},
      {"calls: an unusable relay range falls back",
       [](C c) { c.calls.relayPorts = "80-90"; },
       {"49160-49200/udp"},
       {}},
      {"calls: a negative turn port or calls off open nothing",
       [](C c) { c.calls.turnPort = -1; },
       {},
       {"3478/udp", "49160-49200/udp"}},
      {"calls off", [](C c) { c.calls.disabled = true; }, {}, {"3478/udp", "49160-49200/udp"}},
      {"voice on its own port, tcp and udp",
       [](C c) { c.voice.port = 7777; },
       {"7777/tcp", "7777/udp"},
       {"64738/tcp"}},
      {"voice off", [](C c) { c.voice.enabled = false; }, {}, {"64738/tcp", "64738/udp"}},
      {"data feeds",
       [](C c) {
         // Port 0 means the protocol's default for ais (10110/udp) and osmand (5055/tcp), and
         // nothing for json. The sbs, dump1090 and traccar feeds open nothing even with a port
         // set, unlike the udp, mcast and tcp ones.
         c.dataFeeds = {{.protocol = "sbs", .port = 30003, .enabled = true},
                        {.protocol = "dump1090", .port = 30005, .enabled = true},
                        {.protocol = "traccar", .port = 5056, .enabled = true},
                        {.protocol = "ais", .port = 0, .address = "ais.example.net", .enabled = true},
                        {.protocol = "ais", .port = 0, .enabled = true},
                        {.protocol = "osmand", .port = 0, .enabled = true},
                        {.protocol = "udp", .port = 4349, .enabled = true},
                        {.protocol = "mcast", .port = 4350, .enabled = true},
                        {.protocol = "tcp", .port = 4351, .enabled = true},
                        {.protocol = "tcp", .port = 4352, .enabled = false},
                        {.protocol = "json", .port = 0, .enabled = true}};
       },
       {"10110/udp", "5055/tcp", "4349/udp", "4350/udp", "4351/tcp"},
       {"30003/tcp", "30005/tcp", "5056/tcp", "4352/tcp", "0/tcp"}},
      {"meshtastic broker with the bridge on",
       [](C c) {
         // The broker port counts while the bridge is enabled; the next case sets the same port
         // without enabling it and expects no rule.
         c.meshtastic.enabled = true;
         c.meshtastic.brokerPort = 1884;
       },
       {"1884/tcp"},
       {}},
      {"meshtastic broker with the bridge off",
       [](C c) { c.meshtastic.brokerPort = 1884; },
       {},
       {"1884/tcp"}},
      {"mesh groups give udp ports",
       [](C c) {
         // An IPv6 group needs brackets for its port to be told apart: "[ff02::1]:17012" gives
         // 17012, but "ff02::1:5000" gives no 5000, since those digits may belong to the address.
         // Groups with no port, a port that isn't a number or one above 65535 are passed over
         // without spoiling the usable ones.
         c.mesh.enabled = true;
         c.mesh.groups = {"239.2.3.1:6969", "[ff02::1]:17012", "no-port",
                          "ff02::1:5000",   "239.0.0.1:x",     "239.0.0.2:70000"};
       },
       {"6969/udp", "17012/udp"},
       {"5000/udp", "70000/udp"}},
      {"mesh off", [](C c) { c.mesh.groups = {"239.2.3.1:6969"}; }, {}, {"6969/udp"}},
      {"ports 0, negative or above 65535 never reach the firewall",
       [](C c) {
         // The absent list also names what a careless conversion would make of these values: 443
         // if the sign of -443 were lost, 1 if the API port were cut. The fresh ports 8089, 8443
         // and 8446 must go as well, so an unusable value doesn't fall back to the default.
         c.ports.tls = 0;
         c.ports.https = -443;
         c.ports.enroll = 70000;
         c.ports.api = 4294967297;  // would read as 1 if cut to 32 bits
       },
       {},
       {"8089/tcp", "443/tcp", "8443/tcp", "8446/tcp", "70000/tcp", "1/tcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new configuration for each case keeps the change of one from leaking into the next.
    server::Config cfg = server::FreshConfig();
    c.change(cfg);
    std::vector<std::string> got = needed(cfg);
    for (const auto& p : c.present) EXPECT_THAT(got, ::testing::Contains(p));
    for (const auto& a : c.absent) EXPECT_THAT(got, ::testing::Not(::testing::Contains(a)));
    // Normalising the list again must change nothing. This is what catches duplicates, a wrong
    // order and unusable ports in each case, including ports the case doesn't name.
    EXPECT_EQ(ruleStrings(firewall::Normalize(firewallRules(cfg))), got) << "the list comes normalised";
  }
}

// parseRules is lenient and Normalize is strict: an entry without a slash is dropped at once,
// while one with an unusable number or protocol still comes back as a rule and is sorted out by
// Normalize. Callers that act on a firewall need both.
TEST(ParseRules, ReadsWhatItCan) {
  std::vector<Rule> r = parseRules({"8089/tcp", "no slash", "49160-49200/udp"});
  ASSERT_EQ(r.size(), 2u);
  // A second number of 0 marks a single port; a range carries its last port there.
  EXPECT_EQ(r[0], (Rule{8089, 0, "tcp"}));
  EXPECT_EQ(r[1], (Rule{49160, 49200, "udp"}));
  EXPECT_EQ(parseRules({" 80/tcp"}).at(0).Port, 80);
  EXPECT_EQ(parseRules({"x/tcp"}).at(0).Port, 0);
  // Digits are read up to the first other character, so "80x" gives 80 and "90y" gives 90. The
  // protocol keeps its capitals at this stage.
  EXPECT_EQ(parseRules({"80x-90y/UDP"}).at(0), (Rule{80, 90, "UDP"}));
  // A number too large for the type must end up out of range, where Normalize rejects it. If it
  // wrapped round, it could come back as a valid port that nobody asked for.
  EXPECT_EQ(parseRules({"99999999999999999999999/tcp"}).at(0).Port > 65535, true);
  EXPECT_THAT(firewall::Normalize(parseRules({"x/tcp", "-5/tcp", "/udp", "70000/tcp", "80/sctp"})),
              IsEmpty());
  // The way there and back must lose nothing, because the record holds rules as text and uninstall
  // parses that text to know what to delete.
  EXPECT_THAT(parseRules(ruleStrings(firewallRules(server::FreshConfig()))),
              ::testing::ContainerEq(firewallRules(server::FreshConfig())));
}

class FirewallStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tools.dir() + "/data";
    std::filesystem::create_directories(data);
    m.ufw = tools.tool("ufw");
    m.firewallCmd = tools.tool("firewall-cmd");
    cfg = server::FreshConfig();
  }
  // The step's lines.
  std::string step(const Args& a = {}) {
    std::string out;
    // The step hands over its text through the callback, possibly in pieces; joined together, it
    // lets a test compare the complete output, so an unexpected extra line fails as well.
    openInstallFirewall(a, data, cfg, m, [&](std::string_view s) { out += s; });
    return out;
  }
  // The marker keeps a missing or unreadable record distinct from one with an empty list of rules.
  std::vector<std::string> recorded() {
    auto rec = readFirewallRecord(data);
    return rec ? rec->rules : std::vector<std::string>{"(no record)"};
  }
  void ufwActive(const std::string& rules = "") {
    tools.write("ufw.status",
                "Status: active\n\nTo                         Action      From\n"
                "--                         ------      ----\n" +
                    rules);
  }

  testing::StandIns tools;
  std::string data;
  firewall::Machine m;
  server::Config cfg;
};

TEST_F(FirewallStepTest, NoFirewallChangesNothing) {
  ufwActive();
  Args a;
  a.flags["no-firewall"] = true;
  EXPECT_EQ(step(a), "");
  // Not even a status query may run, although ufw is active.
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(firewallPath(data)));
}

TEST_F(FirewallStepTest, OpensInUfwAndRecordsOnlyTheRulesItAdded) {
  // The administrator allowed 8089/tcp before setup: it is needed, left
  // alone and not recorded.
  ufwActive("8089/tcp                   ALLOW       Anywhere\n");
  // The line names all the needed ports, including 8089/tcp, which was open already; what was
  // really added shows in the calls and in the record below.
  EXPECT_EQ(
      step(),
      "  - Opened ports in ufw: 1935/tcp 8089/tcp 8090/tcp 8443/tcp 8446/tcp 8554/tcp 64738/tcp "
      "3478/udp 8000/udp 8001/udp 49160-49200/udp 64738/udp\n"
      "  ! Unencrypted: 8554/tcp (RTSP video), 1935/tcp (RTMP video), 8000/udp (RTP video), 8001/udp (RTCP "
      "video)\n");
  EXPECT_THAT(tools.callsOf("ufw"), ::testing::Not(::testing::Contains("allow 8089/tcp comment KELB TAK")));
  // Twelve rules are needed and one of them is there already: 12 - 1 = 11 adds, plus the status
  // query.
  EXPECT_EQ(tools.callsOf("ufw").size(), 12u);  // status and eleven adds

  std::string text = slurpFile(firewallPath(data));
  EXPECT_EQ(
      text,
      "{\n  \"method\": \"ufw\",\n  \"rules\": [\n    \"1935/tcp\",\n    \"8090/tcp\",\n    \"8443/tcp\",\n"
      "    \"8446/tcp\",\n    \"8554/tcp\",\n    \"64738/tcp\",\n    \"3478/udp\",\n    \"8000/udp\",\n"
      "    \"8001/udp\",\n    \"49160-49200/udp\",\n    \"64738/udp\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(firewallPath(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Run again with the voice server off, now that ufw lists the earlier
  // rules: nothing is added, the recorded rules that are still needed stay
  // recorded, and the two voice rules (recorded, no longer needed) go.
  ufwActive(
      "8089/tcp                   ALLOW       Anywhere\n"
      "1935/tcp                   ALLOW       Anywhere                   # KELB TAK\n"
      "8090/tcp                   ALLOW       Anywhere                   # KELB TAK\n"
      "8443/tcp                   ALLOW       Anywhere                   # KELB TAK\n"
      "8446/tcp                   ALLOW       Anywhere                   # KELB TAK\n"
      "8554/tcp                   ALLOW       Anywhere                   # KELB TAK\n"
      "64738                      ALLOW       Anywhere                   # KELB TAK\n"
      "3478/udp                   ALLOW       Anywhere                   # KELB TAK\n"
      "8000:8001/udp              ALLOW       Anywhere                   # KELB TAK\n"
      "49160:49200/udp            ALLOW       Anywhere                   # KELB TAK\n");
  // The rows above differ in form from the needed rules: "64738" without a protocol covers tcp and
  // udp, and "8000:8001/udp" covers the two rules 8000 and 8001. If the step failed to match them,
  // it would add them again and the list of calls below would show it.
  tools.clearCalls();
  cfg.voice.enabled = false;
  EXPECT_EQ(
      step(),
      "  - Opened ports in ufw: 1935/tcp 8089/tcp 8090/tcp 8443/tcp 8446/tcp 8554/tcp 3478/udp "
      "8000/udp 8001/udp 49160-49200/udp\n"
      "  ! Unencrypted: 8554/tcp (RTSP video), 1935/tcp (RTMP video), 8000/udp (RTP video), 8001/udp (RTCP "
      "video)\n");
  EXPECT_THAT(tools.callsOf("ufw"),
              ElementsAre("status", "delete allow 64738/tcp", "delete allow 64738/udp"));
  // 8089/tcp is still missing: being needed and listed doesn't make it the program's own rule, and
  // recording it now would let uninstall delete the administrator's rule.
  EXPECT_THAT(recorded(), ElementsAre("1935/tcp", "8090/tcp", "8443/tcp", "8446/tcp", "8554/tcp", "3478/udp",
                                      "8000/udp", "8001/udp", "49160-49200/udp"));
}

TEST_F(FirewallStepTest, AFailedAddWarnsAndRemovesNothing) {
  ufwActive();
  // Recorded before: 8089/tcp (needed, added again before the failure),
  // 7777/tcp (no longer needed) and 64738/udp (needed, but gone from ufw and
  // not reached by the adds).
  writeFirewallRecord(data, {"ufw", {"8089/tcp", "7777/tcp", "64738/udp"}});
  // Adds run in the order of the list, so 1935, 8089 and 8090 succeed before 8443 fails, and
  // nothing after it is tried.
  tools.failOn("ufw allow 8443/tcp comment KELB TAK", "ERROR: Could not update running firewall");
  // The warning is the whole output: after a failure no "Opened ports" line appears, nor the one
  // about unencrypted ports.
  EXPECT_EQ(step(), "  ! firewall: ufw: exit status 1 ERROR: Could not update running firewall\n");
  // No delete ran: the server keeps every port it had. The record holds
  // what was added before the failure and the earlier rules still there.
  for (const auto& c : tools.callsOf("ufw")) EXPECT_FALSE(c.starts_with("delete")) << c;
  // Traced: 1935, 8089 and 8090 were added in this run; 7777 stays because it wasn't deleted and
  // still has to be removed some day; 64738/udp drops out because ufw no longer lists it and it
  // wasn't added again.
  EXPECT_THAT(recorded(), ElementsAre("1935/tcp", "7777/tcp", "8089/tcp", "8090/tcp"));
  EXPECT_EQ(readFirewallRecord(data)->method, "ufw");
}

TEST_F(FirewallStepTest, TheSummaryNamesTheUnencryptedPortsAndTheLocalAPI) {
  ufwActive();
  // The same number on tcp and udp must give two entries, each with its own label.
  cfg.ports.tcp = 8087;
  cfg.ports.udp = 8087;
  cfg.ports.http = 8080;
  cfg.ports.api = 19023;
  // Takes the video ports out of the warning, so the expected line holds just the settings made
  // here.
  cfg.videoServer.enabled = false;
  cfg.inputs = {{.name = "field", .protocol = "udp", .port = 4242}, {.protocol = "tls", .port = 4243}};
  const std::string out = step();
  EXPECT_THAT(out, HasSubstr("  ! Unencrypted: 8087/tcp (TAK TCP), 8087/udp (TAK UDP), 8080/tcp (web, HTTP), "
                             "4242/udp (input field)\n"));
  EXPECT_THAT(out, HasSubstr("  ! 19023/tcp is the local API (plain HTTP, bearer keys in clear): opened for "
                             "remote tools, it is best put behind TLS\n"));
  // The bracket matters: 4243/tcp does appear among the opened ports, and only the form with a
  // label after it would mean that the TLS input was called unencrypted.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("4243/tcp (")));
  // Bound to loopback, nothing is opened and nothing is named.
  cfg.bind = "127.0.0.1";
  const std::string local = step();
  EXPECT_THAT(local, ::testing::Not(HasSubstr("Unencrypted")));
  EXPECT_THAT(local, ::testing::Not(HasSubstr("local API")));
}

TEST_F(FirewallStepTest, WithoutAFirewallItNamesThePortsToCheck) {
  tools.write("ufw.status", "Status: inactive\n");
  EXPECT_EQ(
      step(),
      "  - No active firewall (ufw or firewalld) found; make sure these ports are reachable: "
      "1935/tcp 8089/tcp 8090/tcp 8443/tcp 8446/tcp 8554/tcp 64738/tcp 3478/udp 8000/udp "
      "8001/udp 49160-49200/udp 64738/udp\n"
      "  ! Unencrypted: 8554/tcp (RTSP video), 1935/tcp (RTMP video), 8000/udp (RTP video), 8001/udp (RTCP "
      "video)\n");
  // A record is written even when nothing was opened, with the method "none" and an empty list.
  EXPECT_EQ(slurpFile(firewallPath(data)), "{\n  \"method\": \"none\",\n  \"rules\": []\n}");

  // A record of rules in a firewall that is switched off now stays as it was.
  writeFirewallRecord(data, {"ufw", {"8089/tcp"}});
  // Replacing the record with "none" here would lose 8089/tcp, and uninstall takes what it deletes
  // from the record.
  step();
  EXPECT_EQ(readFirewallRecord(data)->method, "ufw");
  EXPECT_THAT(recorded(), ElementsAre("8089/tcp"));
}

TEST_F(FirewallStepTest, AnUnreadableRecordIsReadForWhatItHolds) {
  std::ofstream(firewallPath(data)) << "not json";
  EXPECT_FALSE(readFirewallRecord(data));
  // Opening the file for writing empties it first, so this text replaces the broken one.
  std::ofstream(firewallPath(data))
      << R"({"method": "ufw", "rules": ["8089/tcp", 5, "x/tcp", "70000/udp", null]})";
  auto rec = readFirewallRecord(data);
  ASSERT_TRUE(rec);
  // Entries that aren't strings are skipped, but strings are kept as they stand, usable or not.
  // Whoever turns them into firewall commands has to pass them through parseRules and Normalize,
  // as the next check does.
  EXPECT_THAT(rec->rules, ElementsAre("8089/tcp", "x/tcp", "70000/udp"));
  EXPECT_THAT(ruleStrings(firewall::Normalize(parseRules(rec->rules))), ElementsAre("8089/tcp"));
}

// Four situations in turn on the same data directory: a record, a record with a failing delete, no
// record with ufw, and no record with firewalld. Each part sets up the state it needs and clears
// the logged calls, so the order of the parts matters.
TEST_F(FirewallStepTest, UninstallRemovesOnlyTheProgramsRules) {
  // Recorded: exactly the recorded rules go, and the record with them.
  tools.write("ufw.status", "Status: active\n");
  writeFirewallRecord(data, {"ufw", {"8443/tcp", "49160-49200/udp", "bad"}});
  firewallRemoval r = closeInstallFirewall(data, cfg, m);
  EXPECT_TRUE(r.recorded);
  EXPECT_FALSE(r.error);
  EXPECT_THAT(ruleStrings(r.removed), ElementsAre("8443/tcp", "49160-49200/udp"));
  // The record is enough, so no status query comes first. The range is written with a dash in the
  // record and with a colon for ufw, and "bad", having no slash, leads to no command.
  EXPECT_THAT(tools.callsOf("ufw"), ElementsAre("delete allow 8443/tcp", "delete allow 49160:49200/udp"));
  EXPECT_FALSE(std::filesystem::exists(firewallPath(data)));

  // A removal that fails stays recorded.
  tools.clearCalls();
  writeFirewallRecord(data, {"ufw", {"8443/tcp", "8446/tcp"}});
  tools.failOn("ufw delete allow 8446/tcp", "ERROR: problem running");
  r = closeInstallFirewall(data, cfg, m);
  ASSERT_TRUE(r.error);
  // 8443/tcp was deleted and leaves the record; 8446/tcp remains, so a later uninstall can try it
  // again.
  EXPECT_THAT(recorded(), ElementsAre("8446/tcp"));

  // No record, ufw: only the rules with the program's comment, never the
  // administrator's rule for the same port.
  std::filesystem::remove(firewallPath(data));
  // Lifts the failure set with failOn above; otherwise it would still apply to the parts that
  // follow.
  tools.remove("fail");
  tools.clearCalls();
  ufwActive(
      "8089/tcp                   ALLOW       Anywhere\n"
      "8443/tcp                   ALLOW       Anywhere                   # KELB TAK\n"
      "8443/tcp (v6)              ALLOW       Anywhere (v6)              # KELB TAK\n");
  r = closeInstallFirewall(data, cfg, m);
  EXPECT_FALSE(r.recorded);
  // The IPv4 and IPv6 rows are two listings of one rule, so it is reported once and deleted with
  // one command.
  EXPECT_THAT(ruleStrings(r.removed), ElementsAre("8443/tcp"));
  // Without a record the status query is needed, since the comment in ufw's listing is what marks
  // a rule as the program's.
  EXPECT_THAT(tools.callsOf("ufw"), ElementsAre("status", "delete allow 8443/tcp"));

  // No record, firewalld: nothing removed, the configuration's ports to check.
  tools.write("ufw.status", "Status: inactive\n");
  tools.write("firewalld.running", "");
  tools.clearCalls();
  r = closeInstallFirewall(data, cfg, m);
  EXPECT_EQ(r.method, "firewalld");
  EXPECT_THAT(r.removed, IsEmpty());
  // Ports opened in firewalld carry no comment to tell whose they are, so they are handed back for
  // the user to check and not removed.
  EXPECT_EQ(ruleStrings(r.check), ruleStrings(firewallRules(cfg)));
  EXPECT_THAT(tools.callsOf("firewall-cmd"), ElementsAre("--state"));
}

}  // namespace
}  // namespace kelb::cmd

namespace kelb::cmd {
namespace {

// The whole way with the real default paths, in a namespace where they lead
// to stand-ins: the unit lands in /etc/systemd/system, systemd-analyze
// accepts it with the program in /usr/local/bin, systemctl and ufw are the
// ones of the system folders.
TEST(MachineNamespace, InstallOpenCloseAndUninstallWithTheDefaultPaths) {
  if (!testing::MachineNamespaceStandIns()) {
    testing::StandIns tools;
    tools.write("state", "LoadState=not-found\nActiveState=inactive\n");
    tools.write("ufw.status", "Status: active\n");
    auto inner = testing::RunInMachineNamespace(tools);
    EXPECT_TRUE(inner.ok()) << inner.failure << "\n" << inner.output;
    // GoogleTest also reports success when a filter matches no test, so the count is checked to be
    // sure that the inner run really ran one.
    EXPECT_THAT(inner.output, HasSubstr("[  PASSED  ] 1 test"));
    // Nothing of it outside the namespace.
    EXPECT_THAT(tools.callsOf("systemctl"), ::testing::Contains("enable kelb-tak.service"));
    // The inner run creates this marker in /usr/local/bin. Its absence out here shows that the
    // write stayed inside the namespace.
    EXPECT_FALSE(std::filesystem::exists("/usr/local/bin/kelb-tak.kelb-test"));
    return;
  }
  testing::StandIns tools(testing::MachineNamespaceStandIns());
  // The spaces are deliberate: they put the quoting of ExecStart before the real systemd-analyze
  // further down.
  std::string data = tools.dir() + "/var lib/kelb tak";
  std::filesystem::create_directories(data);
  service::ServiceConfig svc = installedService(data);
  // A short interval between state queries keeps the waiting steps quick.
  svc.machine.poll = std::chrono::milliseconds(20);

  ASSERT_TRUE(service::Install(svc));
  ASSERT_TRUE(std::filesystem::exists("/etc/systemd/system/kelb-tak.service"));
  // systemd-analyze complains about a unit whose program is missing or not executable, so a
  // placeholder script with mode 0755 has to be in place before the check.
  std::ofstream("/usr/local/bin/kelb-tak") << "#!/bin/sh\n";
  std::ofstream("/usr/local/bin/kelb-tak.kelb-test") << "";
  ::chmod("/usr/local/bin/kelb-tak", 0755);
  auto verified =
      safe::RunTool("/usr/bin/systemd-analyze", {"verify", "/etc/systemd/system/kelb-tak.service"});
  EXPECT_TRUE(verified.ok()) << verified.failure;
  // The tool can print warnings and still succeed, so the output must be empty too.
  EXPECT_EQ(verified.output, "");

  tools.write("state", "LoadState=loaded\nActiveState=inactive\n");
  tools.write("after-start", "LoadState=loaded\nActiveState=active\n");
  ASSERT_TRUE(service::Start(svc));
  EXPECT_TRUE(service::WaitFor(service::kRunning, std::chrono::seconds(30), svc));

  std::string out;
  // The empty braces stand for a default Machine, so the tools are looked up at their real paths,
  // which is what this test is about.
  openInstallFirewall(Args{}, data, server::FreshConfig(), {}, [&](std::string_view s) { out += s; });
  EXPECT_THAT(out, HasSubstr("  - Opened ports in ufw: 1935/tcp 8089/tcp"));
  // Unlike in the fixture tests, ufw lists no rule beforehand, so all twelve are added and
  // recorded.
  EXPECT_EQ(tools.callsOf("ufw").size(), 13u);  // status and twelve adds
  EXPECT_EQ(readFirewallRecord(data)->rules.size(), 12u);

  firewallRemoval removed = closeInstallFirewall(data, server::FreshConfig());
  EXPECT_EQ(removed.removed.size(), 12u);
  EXPECT_FALSE(std::filesystem::exists(firewallPath(data)));

  // Has to be in place before Uninstall, so that the service is reported as inactive once it has
  // been stopped.
  tools.write("after-stop", "LoadState=loaded\nActiveState=inactive\n");
  ASSERT_TRUE(service::Uninstall(svc));
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/kelb-tak.service"));
}

}  // namespace
}  // namespace kelb::cmd
