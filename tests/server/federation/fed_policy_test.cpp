// Federate policies computed from the configuration against a real
// directory, the groups of received and sent events, and the seen-federates
// record.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "pki/ca.hpp"
#include "server/frame/config.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/fed_rol.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/hub/message.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {
namespace {

// Lower-case hex without separators, 64 digits long: the form normFingerprint produces and the one
// the tests pass in as a link's certificate fingerprint.
const std::string kFP = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kOtherFP = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Gives an entry's id a spelling that differs from kFP, so a test that matches the two shows that
// the lookup ignores capitals and colons.
std::string upperColons(const std::string& fp) {
  return colonFingerprint(fp);
}

// Each test gets its own directory under a fresh root and its own cfg_, so groups made and
// settings changed in one test do not reach another.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-fedpol");
    auto d = Directory::OpenDirectory(root_);
    ASSERT_TRUE(d) << d.error().message();
    dir_ = std::move(*d);
    // The tables below count on these defaults: a row expecting __ANON__ or 4 hops is one where no
    // matching entry set its own value.
    cfg_.federation.groups = {"__ANON__"};
    cfg_.federation.maxHops = 4;
  }
  void TearDown() override {
    // The directory object goes first, while the root it was opened on still exists.
    dir_.reset();
    std::filesystem::remove_all(root_);
  }
  // The configuration is read at the time of the call, so a test sets cfg_ first and can change it
  // between two calls.
  FederationPolicy policy(const std::string& fp, const std::string& name, const std::string& ca = {},
                          bool outbound = false) {
    return fedPolicyFor(cfg_, *dir_, fp, name, ca, {}, outbound);
  }
  std::string root_;
  std::unique_ptr<Directory> dir_;
  Config cfg_;
};

TEST(Fingerprint, Forms) {
  EXPECT_EQ(normFingerprint("0A:1b 2C-3d"), "0a1b2c3d");
  // An odd number of digits leaves a last group of one digit; nothing is padded or dropped.
  EXPECT_EQ(colonFingerprint("0a1b2c3"), "0A:1B:2C:3");
  EXPECT_TRUE(isFingerprint(kFP));
  EXPECT_FALSE(isFingerprint("hq"));
  EXPECT_EQ(certFingerprint(nullptr), "");
}

TEST_F(PolicyTest, FederateLookupAndDefaults) {
  FederateConfig byFP;
  byFP.id = upperColons(kFP);
  byFP.name = "HQ";
  // Just one direction is given, so the rows for this entry also show that inbound and outbound
  // groups fall back to the defaults separately.
  byFP.inboundGroups = {"Blue"};
  FederateConfig byLink;
  byLink.id = "north-link";
  byLink.inboundGroups = {"Green"};
  FederateConfig byName;
  // Matching this against "GRÖSSE süd" takes full Unicode case folding, where ß equals ss;
  // lowering letters one by one would not find it.
  byName.name = "Größe Süd";
  byName.outboundGroups = {"Red"};
  cfg_.federation.federates = {byFP, byLink, byName};
  FederateCAConfig ca;
  ca.fingerprint = kOtherFP;
  ca.inboundGroups = {"CAIn"};
  ca.maxHops = 7;
  cfg_.federation.federateCAs = {ca};

  // An entry's own name replaces the one the link came with, as "whoever" becomes "HQ". Where the
  // entry has no name, or no federates entry applies, policyName is the link's name.
  struct Case {
    std::string what, fp, name, ca;
    bool outbound;
    std::vector<std::string> in, out;
    std::string policyName;
    std::int64_t hops;
  };
  const Case cases[] = {
      {"fingerprint in capitals with colons", kFP, "whoever", "", false, {"Blue"}, {"__ANON__"}, "HQ", 4},
      {"link name equal to id", "", "north-link", "", false, {"Green"}, {"__ANON__"}, "north-link", 4},
      {"id compared exactly", "", "North-Link", "", false, {"__ANON__"}, {"__ANON__"}, "North-Link", 4},
      {"name regardless of case", "", "GRÖSSE süd", "", false, {"__ANON__"}, {"Red"}, "Größe Süd", 4},
      // Another certificate whose derived name is "hq" does not inherit the
      // entry written for the fingerprint.
      {"stranger named like a fingerprint entry",
       kOtherFP,
       "hq",
       "",
       false,
       {"__ANON__"},
       {"__ANON__"},
       "hq",
       4},
      {"outgoing link reaches it by name", "", "hq", "", true, {"Blue"}, {"__ANON__"}, "HQ", 4},
      {"CA entry applies", "", "x (CA)", kOtherFP, false, {"CAIn"}, {"__ANON__"}, "x (CA)", 7},
      {"no match gives the defaults", "", "nobody", "", false, {"__ANON__"}, {"__ANON__"}, "nobody", 4},
  };
  for (const Case& c : cases) {
    FederationPolicy p = policy(c.fp, c.name, c.ca, c.outbound);
    EXPECT_EQ(p.in, c.in) << c.what;
    EXPECT_EQ(p.out, c.out) << c.what;
    EXPECT_EQ(p.name, c.policyName) << c.what;
    EXPECT_EQ(p.maxHops, c.hops) << c.what;
    EXPECT_EQ(p.outbound, c.outbound) << c.what;
  }
  // Missing groups are made, with the description "Federation".
  auto g = dir_->Group("Blue");
  // The test never makes Blue itself. It exists because computing a policy from the HQ entry in
  // the rows above created it.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->description, "Federation");
}

// Where version 1 data packages go: a dialled link's entry, else the
// federates entry (by fingerprint, or by link name for a dialled link),
// else 8444; this server's own file port plays no part.
TEST_F(PolicyTest, TheFederatesFilePort) {
  // No row expects 9555, so a lookup that wrongly fell back to this server's own port would be
  // told apart from the 8444 default.
  cfg_.federation.httpsPort = 9555;
  PeerConfig peer;
  peer.name = "to-far";
  peer.url = "fed://far.example:9000";
  peer.filePort = 7001;
  PeerConfig plain = peer;
  plain.name = "to-near";
  // Zero counts as not set: the link entry is found but gives no port, and the search goes on to
  // the federates entries.
  plain.filePort = 0;
  cfg_.peers = {peer, plain};
  FederateConfig byFP;
  byFP.id = upperColons(kFP);
  byFP.filePort = 7002;
  FederateConfig byName;
  byName.id = "to-near";
  byName.filePort = 7003;
  cfg_.federation.federates = {byFP, byName};
  struct Case {
    std::string fp, name;
    bool outbound;
    std::int64_t port;
  } cases[] = {
      {kFP, "to-far", true, 7001},          // the link entry first
      {kFP, "to-near", true, 7002},         // then the federates entry of its certificate
      {kOtherFP, "to-near", true, 7003},    // or of its name
      {kFP, "someone", false, 7002},        // an accepted link by its certificate
      {kOtherFP, "to-far", false, 8444},    // an accepted link has no link entry
      {kOtherFP, "stranger", false, 8444},  // nothing known
  };
  for (const Case& c : cases) {
    FederationPolicy p = policy(c.fp, c.name, "", c.outbound);
    // A matching federates entry can put its own name in the policy. federateFilePort sees nothing
    // but the configuration and the policy, so the link's name is put back for finding the link
    // entry.
    p.name = c.name;
    EXPECT_EQ(federateFilePort(cfg_, p), c.port) << c.name << " " << c.outbound;
  }
}

TEST_F(PolicyTest, HopsMissionsAndInvalidGroups) {
  FederateCAConfig ca;
  ca.fingerprint = kOtherFP;
  ca.maxHops = 6;
  cfg_.federation.federateCAs = {ca};
  FederateConfig e;
  e.id = kFP;
  // Zero leaves the limit open here too. The link also matches the CA entry, whose 6 is then taken
  // ahead of the general 4.
  e.maxHops = 0;
  e.missions = {{"alpha", true}};
  // Answers for missions the map does not list: alpha is allowed by its own entry, beta is refused
  // by this default.
  e.missionsDefault = false;
  cfg_.federation.federates = {e};
  FederationPolicy p = policy(kFP, "n", kOtherFP);
  EXPECT_EQ(p.maxHops, 6);
  EXPECT_TRUE(p.missionAllowed("alpha"));
  EXPECT_FALSE(p.missionAllowed("beta"));
  // A link without an entry has no mission rules, so the same beta is allowed.
  EXPECT_TRUE(policy("", "other").missionAllowed("beta"));

  // With the general limit at zero and no entry for "other", the result is still 4. Zero means
  // neither unlimited nor no hops.
  cfg_.federation.maxHops = 0;
  EXPECT_EQ(policy("", "other").maxHops, 4);

  // Only invalid names: nothing is made, the link is anonymous.
  cfg_.federation.groups = {"", "bad\ngroup"};
  FederationPolicy bad = policy("", "x");
  FedMasks m = fedMasks(bad, *dir_);
  EXPECT_TRUE(m.anonymous);
  EXPECT_EQ(m.in, dir_->Mask({dir_->AnonGroup()}));
  // The entry for kFP names no groups, so this general list applies to it, and one valid group is
  // enough for the link not to be anonymous.
  cfg_.federation.groups = {"Blue"};
  FedMasks good = fedMasks(policy(kFP, "n"), *dir_);
  EXPECT_FALSE(good.anonymous);
}

TEST_F(PolicyTest, InboundGroups) {
  // These must exist before masks are built from their names. "Nope" and "Unknown" are left out on
  // purpose, as the missing groups of the table.
  for (const char* g : {"Blue", "Green", "Local"}) ASSERT_TRUE(dir_->EnsureGroup(g, "", false));
  // Stands for the groups the link already has; the rows that keep the link's groups expect this
  // mask back.
  const GroupMask current = dir_->Mask({"Local"});
  struct Case {
    std::string what;
    std::map<std::string, std::vector<std::string>> map;
    bool autoMap, fallback;
    std::vector<std::string> remote;
    std::optional<std::vector<std::string>> want;  // none: refused
  };
  // With the map R to Blue, the remote group Unknown hits nothing: it is refused without the
  // fallback switch and gets Local with it. An event naming no groups gets Local even with a map
  // and no switch, so refusal needs a group that was named and not mapped.
  const Case cases[] = {
      {"map hit", {{"R", {"Blue"}}}, false, false, {"R"}, std::vector<std::string>{"Blue"}},
      {"map to a missing group gives nothing",
       {{"R", {"Nope"}}, {"S", {"Green"}}},
       false,
       false,
       {"R", "S"},
       std::vector<std::string>{"Green"}},
      {"automatic mapping", {}, true, false, {"Green", "Unknown"}, std::vector<std::string>{"Green"}},
      {"an in group by name", {}, false, false, {"Local"}, std::vector<std::string>{"Local"}},
      {"unknown groups without map keep the link's groups",
       {},
       false,
       false,
       {"Unknown"},
       std::vector<std::string>{"Local"}},
      {"unknown groups with a map and no switch are refused",
       {{"R", {"Blue"}}},
       false,
       false,
       {"Unknown"},
       std::nullopt},
      {"fallback", {{"R", {"Blue"}}}, false, true, {"Unknown"}, std::vector<std::string>{"Local"}},
      {"no groups at all", {{"R", {"Blue"}}}, false, false, {}, std::vector<std::string>{"Local"}},
      {"duplicate names counted once",
       {{"R", {"Blue"}}},
       false,
       false,
       {"R", "R", "R"},
       std::vector<std::string>{"Blue"}},
  };
  for (const Case& c : cases) {
    FederationPolicy p;
    // Makes Local acceptable by its own name, without a map or automatic mapping.
    p.in = {"Local"};
    p.groupMap = c.map;
    p.autoMap = c.autoMap;
    p.fallback = c.fallback;
    auto got = inboundMask(&p, current, c.remote, *dir_);
    // Has to stop the test on a mismatch, because the next line reads the wanted value and a
    // refused row has none.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) EXPECT_EQ(dir_->Names(*got), *c.want) << c.what;
  }
}

TEST_F(PolicyTest, OutboundGroupsAndHopLimits) {
  for (const char* g : {"Blue", "Red"}) ASSERT_TRUE(dir_->EnsureGroup(g, "", false));
  FederationPolicy p;
  p.out = {"Blue", "Red"};
  // The limit is inclusive: Blue passes at hop 1 and is dropped at hop 2. Red has no entry and is
  // not limited at either.
  p.hopLimits = {{"Blue", 1}};
  auto both = NewMessage(cot::Event{}, nullptr, dir_->Mask({"Blue", "Red"}));
  auto blue = NewMessage(cot::Event{}, nullptr, dir_->Mask({"Blue"}));
  auto all = NewMessage(cot::Event{}, nullptr, GroupMask{});
  // The mask is empty, so this flag alone makes the message go out, under every group of the
  // policy's out list.
  all->Everyone = true;
  using Names = std::vector<std::string>;
  // The pair holds the group names to send along and whether to send at all. At hop 2 the message
  // for both groups still goes out as Red, while the one for Blue has no group left and is held
  // back.
  EXPECT_EQ(outboundGroups(&p, *both, 1, *dir_), std::make_pair(Names{"Blue", "Red"}, true));
  EXPECT_EQ(outboundGroups(&p, *both, 2, *dir_), std::make_pair(Names{"Red"}, true));
  EXPECT_EQ(outboundGroups(&p, *blue, 2, *dir_), std::make_pair(Names{}, false));
  EXPECT_EQ(outboundGroups(&p, *all, 1, *dir_), std::make_pair(Names{"Blue", "Red"}, true));
  // Without a policy the message is sent with no group names; an empty list therefore does not by
  // itself mean that it is held back.
  EXPECT_EQ(outboundGroups(nullptr, *both, 1, *dir_), std::make_pair(Names{}, true));
}

TEST(SeenFederates, RecordsConnectionsAndLinksWithoutCertificate) {
  std::string root = kelb::testing::TempDir("kelb-fedseen");
  {
    // This store is closed at the end of the block and opened again below, so the checks read what
    // was kept under the root.
    auto s = SeenFederates::Open(root);
    ASSERT_TRUE(s) << s.error().message();
    FederationPolicy p;
    p.name = "north";
    p.caFP = "abcd";
    auto t1 = cot::Time::Now();
    ASSERT_TRUE((*s)->Note(p, "127.0.0.1:4000", "v1", "outbound", nullptr, true, t1));
    // The second note carries no CA fingerprint, and an empty value must not wipe the one already
    // recorded.
    p.caFP.clear();
    ASSERT_TRUE((*s)->Note(p, "127.0.0.1:4000", "v1", "outbound", nullptr, false, t1));
    (*s)->Close();
  }
  auto s = SeenFederates::Open(root);
  ASSERT_TRUE(s);
  // The policy has a name but no id, so its record is kept under "link:" and the name; a policy
  // with an id uses the id as it stands.
  auto r = (*s)->Get("link:north");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "link:north");
  EXPECT_EQ(r->caFingerprint, "abcd") << "kept from the earlier connection";
  EXPECT_EQ(r->version, "v1");
  EXPECT_EQ(r->direction, "outbound");
  EXPECT_FALSE(r->lastConnected.IsZero());
  EXPECT_FALSE(r->lastDisconnected.IsZero());
  FederationPolicy north;
  north.name = "north";
  EXPECT_EQ((*s)->LastSeen(north), r->lastDisconnected);

  // Announced groups are kept on a record that exists and never make one.
  ASSERT_TRUE((*s)->NoteRemoteGroups(north, {"Blue", "Red"}));
  EXPECT_EQ((*s)->Get("link:north")->remoteGroups, (std::vector<std::string>{"Blue", "Red"}));
  FederationPolicy stranger;
  stranger.id = "00ff";
  // Reports success although nothing is stored: an unknown federate is not an error.
  ASSERT_TRUE((*s)->NoteRemoteGroups(stranger, {"Blue"}));
  EXPECT_FALSE((*s)->Get("00ff"));
  EXPECT_TRUE((*s)->LastSeen(stranger).IsZero());
  (*s)->Close();
  std::filesystem::remove_all(root);
}

TEST(SeenFederates, ReconnectionsKeepWhatANoteDoesNotChange) {
  std::string root = kelb::testing::TempDir("kelb-fedseen");
  auto s = SeenFederates::Open(root);
  ASSERT_TRUE(s) << s.error().message();
  // Needed just for a certificate whose subject and issuer are not empty, so that losing them in a
  // later note would be noticed.
  auto ca = pki::NewCA(2048, "Seen Org", "Seen Unit");
  ASSERT_TRUE(ca);
  FederationPolicy p;
  p.id = std::string(64, 'a');
  p.name = "east";
  // Three distinct times show which note set which field: the connection at t3 moves lastConnected
  // on from t1 and must leave lastDisconnected at t2.
  const cot::Time t1 = cot::Time::Now();
  const cot::Time t2 = t1.Add(std::chrono::seconds(10));
  const cot::Time t3 = t1.Add(std::chrono::seconds(20));
  ASSERT_TRUE((*s)->Note(p, "10.0.0.1:1", "v1", "inbound", &ca->Cert, true, t1));
  // A disconnection without a certificate keeps the names of the connection.
  ASSERT_TRUE((*s)->Note(p, "10.0.0.1:1", "v2", "inbound", nullptr, false, t2));
  // A new address and direction under the same id update the one record instead of adding a
  // second.
  ASSERT_TRUE((*s)->Note(p, "10.0.0.2:2", "v2", "outbound", nullptr, true, t3));
  ASSERT_EQ((*s)->All().size(), 1u);
  auto r = (*s)->Get(p.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastConnected, t3);
  EXPECT_EQ(r->lastDisconnected, t2);
  EXPECT_EQ(r->subject, ca->Cert.Subject());
  EXPECT_EQ(r->issuer, ca->Cert.Issuer());
  EXPECT_FALSE(r->subject.empty());
  EXPECT_EQ(r->remote, "10.0.0.2:2");
  EXPECT_EQ(r->direction, "outbound");

  // Groups reported after the record was deleted are not stored.
  ASSERT_TRUE((*s)->Delete(p.id));
  ASSERT_TRUE((*s)->NoteRemoteGroups(p, {"Blue"}));
  EXPECT_FALSE((*s)->Get(p.id));

  // Notes to a closed store (a link ending while the server stops) are
  // quiet no-ops.
  (*s)->Close();
  EXPECT_TRUE((*s)->Note(p, "10.0.0.1:1", "v1", "inbound", nullptr, false, t3));
  EXPECT_TRUE((*s)->NoteRemoteGroups(p, {"Blue"}));
  std::filesystem::remove_all(root);
}

// The notes of the links run on the blocking pool one after another, in the
// order they were made, each counted in the wait group.
TEST(SeenFederates, NotesOffTheNetworkThreadsKeepTheirOrder) {
  std::string root = kelb::testing::TempDir("kelb-fedseen");
  auto s = SeenFederates::Open(root);
  ASSERT_TRUE(s) << s.error().message();
  Runtime rt(1, 4);
  auto buf = std::make_shared<LogBuffer>();
  // Holds plain pointers to the runtime and the store, so both are declared earlier and outlive
  // it.
  SeenNotes notes(&rt, s->get(), NewLogger(buf));
  FederationPolicy p;
  p.name = "west";
  for (int i = 0; i < 200; ++i) {
    // The policy and the number are captured by value, since the function may run after this turn
    // of the loop has ended.
    notes.Post([p, i](SeenFederates& f) {
      return f.Note(p, fmt::format("r{}", i), "v2", "inbound", nullptr, i % 2 == 0, cot::Time::Now());
    });
  }
  // The notes may still be queued when the loop ends; the record has its final state once the wait
  // group is empty.
  ASSERT_TRUE(rt.tasks().Wait(std::chrono::seconds(20)));
  auto r = (*s)->Get("link:west");
  ASSERT_TRUE(r);
  // The last note is number 199, which is odd and so a disconnection, following the connection of
  // number 198. Run out of order, the record could end with another address.
  EXPECT_EQ(r->remote, "r199");
  EXPECT_GE(r->lastDisconnected, r->lastConnected);
  (*s)->Close();
  // Posted after the store was closed: the note must end without a write error in the log, which
  // is checked once the wait group is empty again.
  notes.Post(
      [p](SeenFederates& f) { return f.Note(p, "late", "v2", "inbound", nullptr, false, cot::Time::Now()); });
  ASSERT_TRUE(rt.tasks().Wait(std::chrono::seconds(20)));
  for (const std::string& l : buf->Tail()) EXPECT_EQ(l.find("store write failed"), std::string::npos) << l;
  rt.Join();
  std::filesystem::remove_all(root);
}

TEST(ROL, CommandsAndTheirMission) {
  struct Row {
    std::string program, verb, noun, body, mission;
  };
  // Verb and noun come out in lower case, words between noun and body are skipped, and a closing
  // semicolon is dropped. A non-empty missionName wins over name. The mission stays empty for a
  // package, for a name that is not a string and for a body that does not parse, though that body
  // is still returned as written.
  const std::vector<Row> rows = {
      {"create mission\n{\"name\":\"m1\"}", "create", "mission", R"({"name":"m1"})", "m1"},
      {"  UPDATE   Mission {\"missionName\":\"alpha\",\"name\":\"other\"} ; ", "update", "mission",
       R"({"missionName":"alpha","name":"other"})", "alpha"},
      {"delete data_feed {\"missionName\":\"\",\"name\":\"feeds\"}", "delete", "data_feed",
       R"({"missionName":"","name":"feeds"})", "feeds"},
      {"assign mission extra words\n{\"name\":1}", "assign", "mission", R"({"name":1})", ""},
      {"create package {\"name\":\"p\"}", "create", "package", R"({"name":"p"})", ""},
      {"create mission {not json", "create", "mission", "{not json", ""},
      {"create;", "create", "", "", ""},
      {"", "", "", "", ""},
      {"  ;  ", "", "", "", ""},
  };
  for (const Row& row : rows) {
    const ROLCommand c = parseROL(row.program);
    EXPECT_EQ(c.verb, row.verb) << row.program;
    EXPECT_EQ(c.noun, row.noun) << row.program;
    EXPECT_EQ(c.body, row.body) << row.program;
    EXPECT_EQ(rolMissionOf(row.program), row.mission) << row.program;
  }
}

}  // namespace
}  // namespace kelb::server
