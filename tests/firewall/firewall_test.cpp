/*
 * Exercises the rule list and the opening, closing and finding of rules through ufw and firewalld.
 * The fixture points a Machine at scripted tools: a test writes the state they report, calls Open,
 * Close or FindLabelled, and then compares both the result and the recorded command lines.
 * Recorded calls add up within a test, so a test with several steps clears them in between. The
 * order of commands is checked too, because the state has to be read before rules are added, and
 * firewalld needs its reload last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/firewall.hpp"
#include "service/stand_in.hpp"

namespace kelb {
namespace {

using firewall::Rule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns rules into their text form in the given order, so that matchers check the order as well
// and a failure prints readable ports.
std::vector<std::string> texts(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(r.String());
  return out;
}

TEST(FirewallRule, TextFormAndNormalize) {
  // The second number is the end of a range; 0 means a single port.
  EXPECT_EQ((Rule{8089, 0, "tcp"}).String(), "8089/tcp");
  EXPECT_EQ((Rule{49160, 49200, "udp"}).String(), "49160-49200/udp");
  EXPECT_EQ((Rule{49160, 49200, "udp"}).Ports(":"), "49160:49200");
  // An end below the start is ignored, leaving the single port 5000 and no separator.
  EXPECT_EQ((Rule{5000, 4000, "udp"}).Ports(":"), "5000");

  struct Case {
    const char* what;
    std::vector<Rule> in;
    std::vector<std::string> want;
  };
  // The wanted lists follow the order Normalize produces, not that of the input. In the first case
  // 5000-5000 and 6000-10 both shrink to one port, and the tcp rule moves ahead of the udp rule. A
  // range that ends too high is dropped whole, not cut back to 65535.
  const Case cases[] = {
      {"end not above start opens the first port",
       {{5000, 5000, "udp"}, {6000, 10, "tcp"}},
       {"6000/tcp", "5000/udp"}},
      {"a range ending above 65535 opens nothing",
       {{65000, 65536, "udp"}, {65000, 65535, "udp"}},
       {"65000-65535/udp"}},
      {"ports 0, negative or too large drop",
       {{0, 0, "tcp"}, {-5, 10, "tcp"}, {65536, 0, "tcp"}, {1, 0, "tcp"}},
       {"1/tcp"}},
      {"protocols in lower case, others drop",
       {{80, 0, "TCP"}, {81, 0, "Udp"}, {82, 0, "sctp"}, {83, 0, ""}},
       {"80/tcp", "81/udp"}},
      {"repeats once, tcp before udp, then by port",
       {{8089, 0, "udp"},
        {8443, 0, "tcp"},
        {8089, 0, "tcp"},
        {8443, 0, "tcp"},
        {1935, 0, "tcp"},
        {8089, 8089, "udp"}},
       {"1935/tcp", "8089/tcp", "8443/tcp", "8089/udp"}},
      {"an empty list stays empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(texts(firewall::Normalize(c.in)), c.want);
  }
}

// The rules a fresh installation needs.
std::vector<Rule> freshRules() {
  // Gives seven tcp rules followed by five udp rules, each group by port. The tests below rely on
  // this order when they name the first, second or last command.
  return firewall::Normalize({{1935, 0, "tcp"},
                              {8089, 0, "tcp"},
                              {8090, 0, "tcp"},
                              {8443, 0, "tcp"},
                              {8446, 0, "tcp"},
                              {8554, 0, "tcp"},
                              {64738, 0, "tcp"},
                              {3478, 0, "udp"},
                              {8000, 0, "udp"},
                              {8001, 0, "udp"},
                              {49160, 49200, "udp"},
                              {64738, 0, "udp"}});
}

// What `ufw status` prints on a machine whose administrator allowed a few
// ports before, and where an earlier setup added two rules of its own.
constexpr const char* kUfwStatus =
    "Status: active\n"
    "\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n"
    "8089/tcp                   ALLOW       Anywhere\n"
    "8443/tcp                   ALLOW       Anywhere                   # KELB TAK\n"
    "49160:49200/udp            ALLOW       Anywhere                   # KELB TAK\n"
    "8000:8001/udp              ALLOW       Anywhere\n"
    "3478                       ALLOW       Anywhere\n"
    "8446/tcp                   ALLOW       10.0.0.0/8\n"
    "8554/tcp                   DENY        Anywhere\n"
    "1935/tcp on eth0           ALLOW       Anywhere\n"
    "OpenSSH                    ALLOW       Anywhere\n"
    "9000/tcp                   ALLOW       Anywhere                   # other program\n"
    "22/tcp (v6)                ALLOW       Anywhere (v6)\n"
    "8443/tcp (v6)              ALLOW       Anywhere (v6)              # KELB TAK\n"
    "49160:49200/udp (v6)       ALLOW       Anywhere (v6)              # KELB TAK\n";

// Each test has its own tools and Machine, so state files and recorded calls do not carry over
// from one test to the next.
class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.ufw = tools.tool("ufw");
    m.firewallCmd = tools.tool("firewall-cmd");
  }
  testing::StandIns tools;
  firewall::Machine m;
};

TEST_F(FirewallTest, UfwAllowsOnlyWhatIsNotAllowedYet) {
  tools.write("ufw.status", kUfwStatus);
  firewall::Opened o = firewall::Open(freshRules(), m);
  EXPECT_EQ(o.method, "ufw");
  EXPECT_FALSE(o.error);
  // From anywhere on every interface counts; a restricted source, a deny or
  // one interface does not.
  EXPECT_THAT(texts(o.added),
              ElementsAre("1935/tcp", "8090/tcp", "8446/tcp", "8554/tcp", "64738/tcp", "64738/udp"));
  // 3478 is listed without a protocol and so covers 3478/udp, and the listed range 8000:8001/udp
  // covers both single ports. Together with the six added rules this accounts for the twelve
  // requested.
  EXPECT_THAT(texts(o.present),
              ElementsAre("8089/tcp", "8443/tcp", "3478/udp", "8000/udp", "8001/udp", "49160-49200/udp"));
  auto calls = tools.calls();
  // One status query, then one command for each of the six missing rules.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_THAT(calls[0], ElementsAre("ufw", "status"));
  EXPECT_THAT(calls[1], ElementsAre("ufw", "allow", "1935/tcp", "comment", "KELB TAK"));
  EXPECT_THAT(calls[6], ElementsAre("ufw", "allow", "64738/udp", "comment", "KELB TAK"));

  // A range is written the ufw way.
  tools.write("ufw.status", "Status: active\n");
  tools.clearCalls();
  o = firewall::Open({{49160, 49200, "udp"}}, m);
  EXPECT_THAT(tools.callsOf("ufw"), ElementsAre("status", "allow 49160:49200/udp comment KELB TAK"));
}

TEST_F(FirewallTest, AFailedAddStopsAndIsReported) {
  tools.write("ufw.status", "Status: active\n");
  tools.failOn("ufw allow 8089/tcp comment KELB TAK", "ERROR: Could not update running firewall");
  firewall::Opened o = firewall::Open(freshRules(), m);
  EXPECT_EQ(o.method, "ufw");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "ufw: exit status 1 ERROR: Could not update running firewall");
  // The first rule was in place before the second failed, so it is still reported as added; 8090
  // and the rules after it are not tried.
  EXPECT_THAT(texts(o.added), ElementsAre("1935/tcp"));
  EXPECT_THAT(tools.callsOf("ufw"),
              ElementsAre("status", "allow 1935/tcp comment KELB TAK", "allow 8089/tcp comment KELB TAK"));
}

TEST_F(FirewallTest, FirewalldAddsPermanentPortsAndReloadsOnce) {
  // An inactive ufw makes Open go on to firewalld, which counts as running here through the file
  // written next, though that file is empty.
  tools.write("ufw.status", "Status: inactive\n");
  tools.write("firewalld.running", "");
  tools.write("firewalld.ports", "8089/tcp 49160-49200/udp 5000-6000/tcp\n");
  firewall::Opened o = firewall::Open(
      {{8089, 0, "tcp"}, {5555, 0, "tcp"}, {8443, 0, "tcp"}, {49160, 49200, "udp"}, {3478, 0, "udp"}}, m);
  EXPECT_EQ(o.method, "firewalld");
  EXPECT_FALSE(o.error);
  // 5555/tcp is left out because the open range 5000-6000/tcp contains it, and the other two
  // missing rules were listed exactly.
  EXPECT_THAT(texts(o.added), ElementsAre("8443/tcp", "3478/udp"));
  EXPECT_THAT(tools.callsOf("firewall-cmd"),
              ElementsAre("--state", "--permanent --list-ports", "--permanent --add-port=8443/tcp",
                          "--permanent --add-port=3478/udp", "--reload"));

  // A failed add still reloads, so that the ports added before it work.
  tools.write("firewalld.ports", "");
  tools.clearCalls();
  tools.failOn("firewall-cmd --permanent --add-port=49160-49200/udp", "Error: INVALID_PORT");
  o = firewall::Open({{8443, 0, "tcp"}, {49160, 49200, "udp"}, {3478, 0, "udp"}}, m);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "firewall-cmd: exit status 1 Error: INVALID_PORT");
  // The error does not hide what worked: both successful ports are reported, as a caller needs in
  // order to close them again later. Permanent ports take effect in the running firewall with the
  // reload.
  EXPECT_THAT(texts(o.added), ElementsAre("8443/tcp", "3478/udp"));
  auto calls = tools.callsOf("firewall-cmd");
  EXPECT_EQ(calls.back(), "--reload");

  // Nothing to add: nothing changes, no reload.
  tools.write("firewalld.ports", "1-65535/tcp");
  tools.clearCalls();
  o = firewall::Open({{8443, 0, "tcp"}}, m);
  EXPECT_THAT(o.added, IsEmpty());
  EXPECT_THAT(tools.callsOf("firewall-cmd"), ElementsAre("--state", "--permanent --list-ports"));
}

TEST_F(FirewallTest, WithoutAnActiveFirewallNothingChanges) {
  tools.write("ufw.status", "Status: inactive\n");
  firewall::Opened o = firewall::Open(freshRules(), m);
  EXPECT_EQ(o.method, "none");
  EXPECT_FALSE(o.error);
  EXPECT_THAT(o.added, IsEmpty());
  EXPECT_THAT(tools.callsOf("ufw"), ElementsAre("status"));
  // Both firewalls are asked for their state, and nothing is changed after that.
  EXPECT_THAT(tools.callsOf("firewall-cmd"), ElementsAre("--state"));

  // Tools that are not installed at all.
  m.ufw = tools.dir() + "/absent-ufw";
  m.firewallCmd = tools.dir() + "/absent-firewall-cmd";
  // A program that cannot be started counts as a firewall that is not there, not as an error.
  EXPECT_EQ(firewall::Detect(m), "none");
}

TEST_F(FirewallTest, CloseRemovesTheGivenRules) {
  tools.write("ufw.status", "Status: active\n");
  // With an empty method Close finds the firewall itself, which is why a status query comes first.
  firewall::Closed c = firewall::Close({{8089, 0, "tcp"}, {49160, 49200, "udp"}}, {}, m);
  EXPECT_EQ(c.method, "ufw");
  EXPECT_FALSE(c.error);
  EXPECT_THAT(tools.callsOf("ufw"),
              ElementsAre("status", "delete allow 8089/tcp", "delete allow 49160:49200/udp"));

  // The recorded firewall is used as it is, also while ufw is switched off.
  tools.write("ufw.status", "Status: inactive\n");
  tools.clearCalls();
  tools.failOn("ufw delete allow 8089/tcp", "ERROR: problem running");
  c = firewall::Close({{8089, 0, "tcp"}, {8443, 0, "tcp"}}, "ufw", m);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->message(), "ufw: exit status 1 ERROR: problem running");
  // Close goes on after a failure, unlike Open with ufw: 8443/tcp is still removed, and left names
  // just the rule that stayed.
  EXPECT_THAT(texts(c.left), ElementsAre("8089/tcp"));
  EXPECT_THAT(tools.callsOf("ufw"), ElementsAre("delete allow 8089/tcp", "delete allow 8443/tcp"));

  tools.clearCalls();
  // Ranges keep the hyphen for firewalld where ufw takes a colon, and a single reload follows the
  // last removal.
  c = firewall::Close({{8443, 0, "tcp"}, {49160, 49200, "udp"}}, "firewalld", m);
  EXPECT_FALSE(c.error);
  EXPECT_THAT(tools.callsOf("firewall-cmd"),
              ElementsAre("--permanent --remove-port=8443/tcp", "--permanent --remove-port=49160-49200/udp",
                          "--reload"));

  tools.clearCalls();
  c = firewall::Close({{8443, 0, "tcp"}}, "none", m);
  // The method "none" runs no program at all, not even a state query.
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(FirewallTest, LabelledRulesAreTheOnesWithTheProgramsComment) {
  tools.write("ufw.status", kUfwStatus);
  firewall::Labelled l = firewall::FindLabelled(m);
  EXPECT_EQ(l.method, "ufw");
  // The IPv6 lines repeat both rules, yet each is returned once. The rule on 9000 carries another
  // comment and is passed over, as are the allowed ports without one.
  EXPECT_THAT(texts(l.rules), ElementsAre("8443/tcp", "49160-49200/udp"));

  tools.write("ufw.status", "Status: inactive\n");
  tools.write("firewalld.running", "");
  l = firewall::FindLabelled(m);
  EXPECT_EQ(l.method, "firewalld");
  // firewalld ports carry no comment that could mark them, so the method is named but no rule can
  // be found.
  EXPECT_THAT(l.rules, IsEmpty());
}

}  // namespace
}  // namespace kelb
