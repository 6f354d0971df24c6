// The federation hub policy graph: name matching, the delivery decision
// between links and local clients, admission and validation.
#include <gtest/gtest.h>

#include "server/frame/config.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server {
namespace {

// Calls the hub policy functions directly on hand-built configurations and clients, with no server
// or socket. The HubGraph fixture holds two federation links, a peer link and a local client, plus
// one policy, h_, that its tests rewrite between checks; allows() asks hubAllows about a message
// under whatever h_ holds at that moment. The remaining tests look up nodes by fingerprint, decide
// whether a token is accepted at a given time, and compare validation errors word for word.
TEST(HubNames, LinkNameMatches) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // Case, outer spaces, a link- prefix and a trailing CA name in brackets do not count. After that
  // the pattern must cover the whole name, so hq fails on hqx. A star does not cross a slash
  // unless it is the entire pattern. A malformed pattern falls back to plain equality: [ab still
  // equals [ab (CA) once the suffix is gone.
  const Case cases[] = {
      {"hq", "hq", true},
      {"hq", "HQ", true},
      {"hq", "link-hq", true},
      {"hq", "hq (Some CA)", true},
      {"HQ ", "hq", true},
      {"*", "anything", true},
      {"", "anything", true},
      {"h?", "hq", true},
      {"north-*", "north-1 (CA)", true},
      {"[a-c]x", "bx", true},
      {"[^a]x", "ax", false},
      {"*", "a/b", true},  // "*" alone matches everything
      {"a*", "a/b", false},
      {"hq", "hqx", false},
      {"[", "[", true},  // malformed as a pattern, equal as a name
      {"[", "x", false},
      {"[ab", "[ab (CA)", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(linkNameMatches(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

class HubGraph : public ::testing::Test {
 protected:
  HubGraph() : hub_() {
    // Two of the link names carry a suffix or prefix, so policies that say alpha or gamma rely on
    // the name matching above as well.
    a_ = link("federation", "alpha (CA)");
    b_ = link("federation", "beta");
    c_ = link("peer", "link-gamma");
    local_ = hub_.NewClient("tcp", "127.0.0.1:1", nullptr);
    h_.enabled = true;
  }
  ClientPtr link(const std::string& kind, const std::string& name) {
    auto c = hub_.NewClient(kind, "127.0.0.1:2", nullptr);
    c->Name = name;
    if (kind == "federation") {
      auto p = std::make_shared<FederationPolicy>();
      p->name = name;
      c->SetFedPol(p);
    }
    return c;
  }
  bool allows(const ClientPtr& from, const ClientPtr& to, std::vector<std::string> groups = {"Blue"},
              std::string type = "a-f-G") {
    cot::Event ev;
    ev.Type = type;
    // The mask stays empty because hubAllows takes the group names as a separate argument.
    auto m = NewMessage(std::move(ev), from, GroupMask{});
    return hubAllows(h_, *m, groups, *from, *to);
  }
  HubNode node(std::string id, std::string federate, bool inter = false) {
    HubNode n;
    n.id = std::move(id);
    n.type = "federate";
    n.federate = std::move(federate);
    n.interconnected = inter;
    return n;
  }
  Hub hub_;
  ClientPtr a_, b_, c_, local_;
  FederationHubConfig h_;
};

// Enabled but empty, the policy blocks link to link, while traffic between links and local clients
// flows. brokerOnly then stops only the direction from a link to a local client.
TEST_F(HubGraph, NoNodesNoRules) {
  h_.enabled = false;
  EXPECT_TRUE(allows(a_, b_));
  h_.enabled = true;
  EXPECT_FALSE(allows(a_, b_));
  EXPECT_FALSE(allows(a_, c_));
  EXPECT_TRUE(allows(a_, local_));
  EXPECT_TRUE(allows(local_, a_));
  h_.brokerOnly = true;
  EXPECT_FALSE(allows(a_, local_));
  EXPECT_TRUE(allows(local_, a_));
}

TEST_F(HubGraph, Rules) {
  h_.rules = {HubRule{"*", "*", {}}};
  EXPECT_TRUE(allows(a_, b_));
  EXPECT_TRUE(allows(c_, a_));
  h_.rules = {HubRule{"alpha", "gamma", {"b-*"}}};
  EXPECT_TRUE(allows(a_, c_, {}, "b-t-f"));
  EXPECT_FALSE(allows(a_, c_, {}, "a-f-G"));
  EXPECT_FALSE(allows(a_, b_, {}, "b-t-f"));
}

TEST_F(HubGraph, NodesAndEdges) {
  h_.nodes = {node("n1", "alpha"), node("n2", "beta"), node("n3", "gamma")};
  h_.groupSets = {{"warm", {"Red", "Orange"}}};
  EXPECT_FALSE(allows(a_, b_)) << "no edge";

  struct Case {
    std::string what;
    HubEdge edge;
    std::vector<std::string> groups;
    bool want;
  };
  auto edge = [](std::string filter, Strings allowed, Strings disallowed, Strings aSets = {},
                 Strings dSets = {}) {
    // n1 is alpha and n2 is beta, so the edge fits a_ to b_, and the reverse must fail whatever
    // the filter.
    HubEdge e;
    e.from = "n1";
    e.to = "n2";
    e.filter = std::move(filter);
    e.allowedGroups = std::move(allowed);
    e.disallowedGroups = std::move(disallowed);
    e.allowedGroupSets = std::move(aSets);
    e.disallowedGroupSets = std::move(dSets);
    return e;
  };
  // An empty list means opposite things: allowed then blocks everything, disallowed blocks
  // nothing. One disallowed group is enough to stop a message, so Blue with Green fails although
  // Blue is not barred. A set name missing from groupSets, like cold, adds no groups instead of
  // raising an error. The filter word itself ignores case and outer spaces.
  const Case cases[] = {
      {"no filter", edge("", {}, {}), {"Blue"}, true},
      {"allowed without groups passes nothing", edge("allowed", {}, {}), {"Blue"}, false},
      {"disallowed without groups passes everything", edge("disallowed", {}, {}), {"Blue"}, true},
      {"allowed group", edge(" Allowed ", {"Blue"}, {}), {"Blue", "Green"}, true},
      {"disallowed group", edge("disallowed", {}, {"Green"}), {"Blue", "Green"}, false},
      {"both", edge("both", {"Blue"}, {"Green"}), {"Blue"}, true},
      {"everyone is __ANON__", edge("allowed", {"__ANON__"}, {}), {"__ANON__"}, true},
      {"allowed group set", edge("allowed", {}, {}, {"warm"}), {"Orange"}, true},
      {"disallowed group set", edge("disallowed", {}, {}, {}, {"warm"}), {"Red"}, false},
      {"missing set gives nothing", edge("allowed", {}, {}, {"cold"}), {"Red"}, false},
  };
  for (const Case& c : cases) {
    h_.edges = {c.edge};
    EXPECT_EQ(allows(a_, b_, c.groups), c.want) << c.what;
    EXPECT_FALSE(allows(b_, a_, c.groups)) << c.what << ": edges are directed";
  }
  HubEdge typed = edge("", {}, {});
  typed.types = {"b-*"};
  h_.edges = {typed};
  EXPECT_FALSE(allows(a_, b_, {"Blue"}, "a-f-G"));
  EXPECT_TRUE(allows(a_, b_, {"Blue"}, "b-m-p"));
}

TEST_F(HubGraph, InterconnectedNodeAndAdmission) {
  // There are no edges here. Both ends match the node all, and interconnected lets members of one
  // node reach each other.
  h_.nodes = {node("all", "*", true), node("n3", "gamma")};
  EXPECT_TRUE(allows(a_, b_));
  EXPECT_TRUE(allows(c_, a_));

  FederationPolicy stranger;
  stranger.name = "stranger";
  h_.nodes = {node("n1", "alpha")};
  EXPECT_FALSE(hubRefuses(h_, &stranger, "stranger")) << "denyUnlisted off";
  h_.denyUnlisted = true;
  EXPECT_TRUE(hubRefuses(h_, &stranger, "stranger"));
  EXPECT_FALSE(hubRefuses(h_, a_->fedPol().get(), a_->Name));

  // Nodes by CA fingerprint and by certificate fingerprint.
  HubNode ca;
  ca.id = "ca";
  ca.type = "ca";
  ca.caFingerprint = "AB:CD";
  FederationPolicy byCA;
  byCA.caFP = "abcd";
  EXPECT_TRUE(hubNodeMatches(&byCA, "x", ca));
  // The federate field can hold a name or a certificate fingerprint: 01:02 matches the policy id
  // 0102 although the name is unrelated.
  HubNode fp = node("fp", "01:02");
  FederationPolicy byFP;
  byFP.id = "0102";
  EXPECT_TRUE(hubNodeMatches(&byFP, "unrelated", fp));
}

TEST(HubTokens, CANodeAndTokenAcceptance) {
  FederationHubConfig h;
  h.enabled = true;
  HubNode ca;
  ca.id = "ca-1";
  ca.type = "ca";
  ca.caFingerprint = "AB:CD:EF";
  ca.allowTokenAuth = true;
  HubNode closed = ca;
  closed.id = "ca-2";
  closed.caFingerprint = "11:22";
  closed.allowTokenAuth = false;
  HubNode tokens;
  tokens.id = "team";
  tokens.type = "token";
  // The last number is the expiry. Checked at 1500 below, 0 means no expiry, 2000 is still good
  // and 1000 is over.
  tokens.tokens = {HubToken{"t-live", "live", {}, 0}, HubToken{"t-later", "later", {}, 2000},
                   HubToken{"t-gone", "gone", {}, 1000}};
  HubNode other;
  other.id = "fed";
  other.type = "federate";
  other.federate = "alpha";
  h.nodes = {ca, closed, tokens, other};

  ASSERT_TRUE(hubCANode(h, "abcdef"));
  EXPECT_EQ(hubCANode(h, "ab:cd:ef")->id, "ca-1");
  EXPECT_FALSE(hubCANode(h, "1122")) << "token sign-in is off for that CA";
  EXPECT_FALSE(hubCANode(h, ""));
  struct Row {
    std::string group, id, ca;
    bool want;
  };
  // Without a group the CA decides; with one, only that group's tokens count. That is why t-none
  // fails with ABCDEF, the CA that passes in the first row. The group must also be a token node:
  // fed exists but is refused.
  const std::vector<Row> rows = {
      {"", "", "ABCDEF", true},      {"", "", "1122", false},          {"team", "t-live", "", true},
      {"team", "t-later", "", true}, {"team", "t-gone", "", false},    {"team", "t-none", "ABCDEF", false},
      {"fed", "t-live", "", false},  {"nowhere", "t-live", "", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(hubTokenAllowed(h, r.group, r.id, r.ca, 1500), r.want) << r.group << "/" << r.id << "/" << r.ca;
  }
  h.enabled = false;
  EXPECT_FALSE(hubCANode(h, "abcdef"));
  EXPECT_FALSE(hubTokenAllowed(h, "team", "t-live", "", 1500));
}

TEST(HubValidation, ErrorTexts) {
  auto n = [](std::string id, std::string type, std::string name = {}) {
    HubNode x;
    x.id = std::move(id);
    x.type = std::move(type);
    x.name = std::move(name);
    // Filling both fields makes a node complete for the types that need them, so a case fails only
    // for the one thing it spoils.
    x.federate = "f";
    x.caFingerprint = "ab";
    return x;
  };
  struct Case {
    std::string what;
    FederationHubConfig h;
    std::string err;
  };
  std::vector<Case> cases;
  {
    FederationHubConfig h;
    h.nodes = {n("a", "ca"), n(" a ", "token")};
    cases.push_back({"id twice after trimming", h, R"(federation hub node id "a" is used twice)"});
  }
  {
    FederationHubConfig h;
    HubNode x = n("c", "ca", "Main CA");
    // Nothing is left of this once the colons are dropped, so it counts as no fingerprint.
    x.caFingerprint = "::";
    h.nodes = {x};
    cases.push_back({"CA without fingerprint", h, "federation hub CA node Main CA needs a CA fingerprint"});
  }
  {
    FederationHubConfig h;
    HubNode x = n("f", "outgoing");
    x.federate = "  ";
    h.nodes = {x};
    cases.push_back(
        {"federate empty", h, "federation hub node f needs a federate name or certificate fingerprint"});
  }
  {
    FederationHubConfig h;
    // Node types are case-sensitive, unlike edge filters, where Both is accepted below.
    h.nodes = {n("u", "CA")};
    cases.push_back({"type in capitals", h,
                     R"(federation hub node u has unknown type "CA"; use ca, token, outgoing or federate)"});
  }
  {
    FederationHubConfig h;
    h.nodes = {n("a", "token")};
    h.edges = {HubEdge{"a", "b", "", {}, {}, {}, {}, {}}};
    cases.push_back(
        {"edge to a missing node", h, "federation hub rule a -> b refers to a node that does not exist"});
  }
  {
    FederationHubConfig h;
    h.nodes = {n("a", "token")};
    // An edge from a node to itself is valid, as the last check shows, so the filter is the only
    // error here.
    h.edges = {HubEdge{"a", "a", "some", {}, {}, {}, {}, {}}};
    cases.push_back(
        {"unknown filter", h,
         R"(federation hub rule a -> a has unknown filter "some"; use all, allowed, disallowed or both)"});
  }
  {
    FederationHubConfig h;
    h.nodes = {n("a", "token")};
    // Validation is stricter than delivery: an undefined set is an error here, whereas hubAllows
    // takes it as empty.
    h.edges = {HubEdge{"a", "a", "allowed", {}, {}, {}, {"x"}, {}}};
    cases.push_back({"unknown set", h, R"(federation hub rule a -> a uses unknown group set "x")"});
  }
  for (Case& c : cases) {
    auto st = validateHubPolicy(c.h);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.err) << c.what;
  }
  FederationHubConfig ok;
  ok.nodes = {n("", "federate"), n("b", "token")};
  ok.edges = {HubEdge{"b", "b", "Both", {}, {}, {}, {}, {}}};
  EXPECT_TRUE(validateHubPolicy(ok));
  // Validation also completes the policy: the node that came without an id has been given one, so
  // callers must pass a configuration that may be changed.
  EXPECT_FALSE(ok.nodes[0].id.empty());
}

}  // namespace
}  // namespace kelb::server
