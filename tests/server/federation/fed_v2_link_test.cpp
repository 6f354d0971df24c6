// The outgoing federation version 2 link from outside: two kelb-tak servers
// joined by a "fed2" peer entry (the same code meets itself from both
// sides), with certificates and with tokens on the token port, and a
// python3-grpcio scripted federation server for the failures.
#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "grpcx/peer.hpp"
#include "pki/crl_fixture.hpp"
#include "pki/pki.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/fed_token.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server::test {
namespace {

namespace bjson = boost::json;
using kelb::testing::GrpcPeer;

FedTimings linkTimings() {
  FedTimings t = fastFed();
  t.health = 300ms;
  t.unary = 1500ms;
  return t;
}

// A server whose version 2 port (and token port, when tokenPort is given)
// listens; it trusts nothing but its own CA until told.
std::unique_ptr<Node> v2Server(const std::string& name, int& port, int* tokenPort = nullptr,
                               const std::function<void(Config&)>& more = {}) {
  port = kelb::testing::FreePort();
  if (tokenPort) *tokenPort = kelb::testing::FreePort();
  return startNode(name, "", [&](Server& s) {
    s.SetFedTimings(linkTimings());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.enabled = true;
      c.ports.federationV2 = port;
      if (tokenPort) {
        c.federation.tokenAuth.enabled = true;
        c.federation.tokenAuth.port = *tokenPort;
      }
      c.logLevel = "debug";
      if (more) more(c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
}

// A server with one "fed2" peer entry, "partner".
std::unique_ptr<Node> dialer(const std::string& name, const std::string& url, const std::string& trusted,
                             const std::function<void(PeerConfig&)>& more = {}) {
  return startNode(name, "", [&](Server& s) {
    s.SetFedTimings(linkTimings());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.trustedCAs = {trusted};
      PeerConfig p;
      p.name = "partner";
      p.url = url;
      p.enabled = true;
      if (more) more(p);
      c.peers = {p};
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  });
}

// A change of the peers entries, applied to the running links.
void changePeers(Node& n, const std::function<void(Config&)>& fn) {
  change(n, fn);
  n.srv->reloadPeers();
}

bool noLinkLeft(Node& n) {
  if (!n.srv->Federation().clients().empty() || !n.srv->Federation().fig2Links().empty()) return false;
  for (const ClientPtr& c : n.srv->Hub().Clients()) {
    if (c->Kind == "federation") return false;
  }
  return true;
}

std::optional<FedConn> onlyLink(Node& n) {
  auto all = n.srv->Federation().clients();
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

TEST(FederationV2Link, TwoServersJoinedByAnOutgoingLink) {
  int bPort = 0;
  auto b = v2Server("bravo", bPort);
  ASSERT_TRUE(b->srv);
  auto bc = b->client();
  bc->Send(saEvent("B-1", "bravo-one"));
  ASSERT_TRUE(waitFor([&] { return b->srv->Hub().ByUID("B-1") != nullptr; }));
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", bPort), caPath(*b));
  ASSERT_TRUE(a->srv);
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs() << b->logs();
  EXPECT_TRUE(a->logged(fmt::format("remote=https://127.0.0.1:{}", bPort))) << a->logs();
  EXPECT_TRUE(a->logged("version=v2"));
  EXPECT_TRUE(b->logged("federate connected"));

  // Both registries list the link, each from its side.
  ASSERT_TRUE(waitFor([&] { return onlyLink(*b).has_value(); })) << b->logs();
  auto ab = onlyLink(*a);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->dir, "outbound");
  EXPECT_EQ(ab->version, "v2");
  EXPECT_EQ(onlyLink(*b)->dir, "inbound");
  auto links = a->srv->Federation().fig2Links();
  ASSERT_EQ(links.size(), 1u);
  // The peer's getIdentity gave the link its node.
  EXPECT_EQ(links[0]->node, b->srv->Config()->nodeId);
  auto status = bjson::parse(a->srv->LocalRequest("GET", "/api/federation", "").body).as_object();
  ASSERT_EQ(status.at("federates").as_array().size(), 1u);
  EXPECT_EQ(status.at("federates").as_array()[0].at("direction").as_string(), "outbound");

  // Events both ways: bravo's cache through the opening replay, then new ones.
  auto ac = a->client();
  EXPECT_TRUE(sawUID(*ac, "B-1")) << a->logs();
  ac->Send(saEvent("A-1", "alpha-one"));
  EXPECT_TRUE(sawUID(*bc, "A-1")) << b->logs();
  bc->Send(saEvent("B-2", "bravo-two"));
  EXPECT_TRUE(sawUID(*ac, "B-2")) << a->logs();

  // Removing the entry tears the link down on both sides, and nothing of
  // it is left behind.
  const std::string bFP = pki::HashHex(b->srv->PKI()->ServerLeaf());
  changePeers(*a, [](Config& c) { c.peers = {}; });
  EXPECT_TRUE(waitFor([&] { return noLinkLeft(*a); })) << a->logs();
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().empty(); })) << b->logs();
  auto seen = a->srv->FederatesSeen()->Get(bFP);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->version, "v2");
  EXPECT_EQ(seen->direction, "outbound");
  EXPECT_TRUE(waitFor([&] {
    auto s = a->srv->FederatesSeen()->Get(bFP);
    return s && !s->lastDisconnected.IsZero() && s->lastDisconnected >= s->lastConnected;
  }));
}

// As on version 1: a certificate of a trusted authority that names another
// host than the one dialled fails the link; the right name passes, and so
// does any with insecure.
TEST(FederationV2Link, TheServersCertificateMustNameTheHostDialled) {
  int bPort = 0;
  auto b = v2Server("bravo", bPort);
  ASSERT_TRUE(b->srv);
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.2:{}", bPort), caPath(*b));
  ASSERT_TRUE(a->srv);
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  const std::string refused = "the federation server's certificate does not name 127.0.0.2";
  EXPECT_TRUE(a->waitRow(
      "partner", [&](const PeerStatus& r) { return r.error == refused; }, 15s))
      << (a->row("partner") ? a->row("partner")->error : "") << a->logs();
  EXPECT_TRUE(noLinkLeft(*a));
  EXPECT_TRUE(b->srv->Federation().clients().empty());

  for (const auto& [target, insecure] : {std::pair{fmt::format("fed2://127.0.0.1:{}", bPort), false},
                                         std::pair{fmt::format("fed2://127.0.0.2:{}", bPort), true}}) {
    const std::string url = target;
    const bool unchecked = insecure;
    changePeers(*a, [&](Config& c) {
      c.peers[0].url = url;
      c.peers[0].insecure = unchecked;
    });
    EXPECT_TRUE(a->waitRow(
        "partner", [&](const PeerStatus& r) { return r.url == url && r.state == "connected"; }, 15s))
        << url << a->logs();
  }
}

TEST(FederationV2Link, AReceiveOnlyLinkStillSendsItsOpeningContacts) {
  int bPort = 0;
  auto b = v2Server("bravo", bPort);
  ASSERT_TRUE(b->srv);
  auto bc = b->client();
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", bPort), caPath(*b),
                  [](PeerConfig& p) { p.direction = "IN"; });
  ASSERT_TRUE(a->srv);
  auto ac = a->client();
  ac->Send(saEvent("A-1", "alpha-one"));
  ASSERT_TRUE(waitFor([&] { return a->srv->Hub().ByUID("A-1") != nullptr; }));
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs() << b->logs();
  // The opening contact list reaches bravo ...
  EXPECT_TRUE(waitFor([&] {
    auto c = b->srv->Hub().ByUID("A-1");
    return c && c->Kind == "federation";
  })) << b->logs();
  // ... bravo's traffic reaches alpha, alpha's later traffic stays home.
  bc->Send(saEvent("B-1", "bravo-one"));
  EXPECT_TRUE(sawUID(*ac, "B-1")) << a->logs();
  ac->Send(saEvent("A-2", "alpha-two"));
  bc->Send(saEvent("B-2", "bravo-two"));
  EXPECT_TRUE(sawUID(*ac, "B-2"));
  EXPECT_FALSE(sawUID(*bc, "A-2", 1500ms));
}

// A CA and a TLS server certificate for 127.0.0.1, made with openssl.
struct StubCerts {
  std::string dir, ca, cert, key;
  ~StubCerts() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<StubCerts> stubCerts() {
  auto s = std::make_unique<StubCerts>();
  s->dir = kelb::testing::TempDir("kelb-fed2-stub");
  s->ca = s->dir + "/ca.pem";
  s->cert = s->dir + "/srv.pem";
  s->key = s->dir + "/srv.key";
  std::ofstream(s->dir + "/ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  const std::string cmd = fmt::format(
      "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=stub-ca "
      "-days 2 "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=stub "
      ">/dev/null 2>&1 && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
      "srv.pem "
      "-days 2 -extfile ext >/dev/null 2>&1",
      s->dir);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return s;
}

struct Stub {
  std::unique_ptr<GrpcPeer> p;
  int port = 0;
};

Stub stub(const StubCerts& c, const std::string& mode) {
  Stub s;
  s.p = std::make_unique<GrpcPeer>(
      std::vector<std::string>{"fedserver", "--cert", c.cert, "--key", c.key, "--mode", mode});
  s.port = std::atoi(s.p->line().c_str());
  EXPECT_GT(s.port, 0) << s.p->errors();
  return s;
}

bjson::array calls(GrpcPeer& p) {
  auto a = p.cmd({{"op", "calls"}});
  return a.contains("calls") ? a.at("calls").as_array() : bjson::array{};
}

TEST(FederationV2Link, FailuresOfTheScriptedPeer) {
  auto certs = stubCerts();
  Stub s = stub(*certs, "health2");
  ASSERT_GT(s.port, 0);
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", s.port), certs->ca);
  ASSERT_TRUE(a->srv);
  struct Case {
    std::string mode, err;
  };
  const std::vector<Case> cases = {
      {"health2", "the federation server reports it is not serving (status 2)"},
      {"hang", "federation v2 handshake failed: grpc call timed out"},
      {"eventend", "ClientEventStream ended"},
      {"healthlater", "health check failed: "},
  };
  for (const Case& c : cases) {
    s.p->cmd({{"op", "mode"}, {"mode", c.mode}});
    EXPECT_TRUE(a->waitRow(
        "partner", [&](const PeerStatus& r) { return r.error.find(c.err) != std::string::npos; }, 15s))
        << c.mode << ": " << (a->row("partner") ? a->row("partner")->error : "") << "\n"
        << s.p->errors();
  }
  // After a link that stood and ended, nothing of it is left once the peer
  // refuses again.
  s.p->cmd({{"op", "mode"}, {"mode", "health2"}});
  EXPECT_TRUE(a->waitRow(
      "partner", [](const PeerStatus& r) { return r.error.find("status 2") != std::string::npos; }, 15s));
  EXPECT_TRUE(waitFor([&] { return noLinkLeft(*a); }));
  // A peer whose getIdentity fails still gets a link, without a node.
  s.p->cmd({{"op", "mode"}, {"mode", "identityfail"}});
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs();
  ASSERT_TRUE(waitFor([&] { return a->srv->Federation().fig2Links().size() == 1; }));
  EXPECT_EQ(a->srv->Federation().fig2Links()[0]->node, "");
  // No token configured: no call carried one.
  for (const auto& c : calls(*s.p)) EXPECT_EQ(c.at("auth").as_string(), "") << bjson::serialize(c);
}

TEST(FederationV2Link, TokensOnTheOutgoingLink) {
  auto certs = stubCerts();
  Stub s = stub(*certs, "ok");
  ASSERT_GT(s.port, 0);
  // "auto": the first call asks for a token with this server's certificate
  // and no header; every later call carries it.
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", s.port), certs->ca,
                  [](PeerConfig& p) { p.token = "auto"; });
  ASSERT_TRUE(a->srv);
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs();
  bjson::array got = calls(*s.p);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].at("method").as_string(), "GetAuthTokenByX509");
  EXPECT_EQ(got[0].at("auth").as_string(), "");
  takproto::Blob b;
  b.Type = 1;
  b.Data = a->srv->PKI()->ServerLeaf().DER();
  EXPECT_EQ(got[0].at("req").as_string(), kelb::testing::hexOf(takproto::MarshalBlob(b)));
  for (std::size_t i = 1; i < got.size(); ++i)
    EXPECT_EQ(got[i].at("auth").as_string(), "Bearer stub-token") << bjson::serialize(got[i]);

  // A fixed token: it goes on every call.
  changePeers(*a, [](Config& c) { c.peers[0].token = "fixed.token.text"; });
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& c : calls(*s.p)) {
          if (c.at("auth").as_string() == "Bearer fixed.token.text" &&
              c.at("method").as_string() == "HealthCheck")
            return true;
        }
        return false;
      },
      15s));

  // "auto" without any certificate to show.
  auto plain = startNode("nocert", "", [&](Server& srv) {
    srv.SetFedTimings(linkTimings());
    auto [c, st] = srv.UpdateConfig([&](Config& c) {
      PeerConfig p;
      p.name = "partner";
      p.url = fmt::format("fed2://127.0.0.1:{}", s.port);
      p.enabled = true;
      p.token = "auto";
      p.certFile = certs->dir + "/missing.pem";
      c.peers = {p};
      return Ok();
    });
    ASSERT_TRUE(st);
  });
  EXPECT_TRUE(plain->waitRow(
      "partner", [](const PeerStatus& r) { return r.error.find("missing.pem") != std::string::npos; }, 10s));
}

// The refusals of the outgoing link before it stands, each in the link's
// status row: what a token needs, a federate switched off here, and whom
// the link trusts (the federation's CAs, a trust file of its own, or
// nobody with insecure).
TEST(FederationV2Link, RefusalsBeforeTheLinkStands) {
  auto certs = stubCerts();
  Stub s = stub(*certs, "notoken");
  ASSERT_GT(s.port, 0);
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", s.port), certs->ca,
                  [](PeerConfig& p) { p.token = "auto"; });
  ASSERT_TRUE(a->srv);
  auto failsWith = [&](const std::string& text) {
    return a->waitRow(
        "partner",
        [&](const PeerStatus& r) { return r.state == "waiting" && r.error.find(text) != std::string::npos; },
        15s);
  };
  auto errorNow = [&] { return a->row("partner") ? a->row("partner")->error : std::string("no row"); };
  EXPECT_TRUE(failsWith("the federation server did not issue a token: ")) << errorNow();
  EXPECT_NE(errorNow().find("no token for this certificate"), std::string::npos) << errorNow();
  s.p->cmd({{"op", "mode"}, {"mode", "emptytoken"}});
  EXPECT_TRUE(failsWith("the federation server returned an empty token")) << errorNow();
  // A certificate file with authorities only: no certificate of its own
  // to ask a token with.
  ASSERT_EQ(
      std::system(fmt::format("openssl pkcs12 -export -nokeys -in {} -out {}/cas.p12 -passout pass:cas-pw",
                              certs->ca, certs->dir)
                      .c_str()),
      0);
  changePeers(*a, [&](Config& c) {
    c.peers[0].certFile = certs->dir + "/cas.p12";
    c.peers[0].certPassword = "cas-pw";
  });
  EXPECT_TRUE(failsWith("no certificate to request a federation token with")) << errorNow();

  // Switched off here, by the link's name.
  s.p->cmd({{"op", "mode"}, {"mode", "ok"}});
  changePeers(*a, [&](Config& c) {
    c.peers[0].certFile.clear();
    c.peers[0].certPassword.clear();
    c.peers[0].token.clear();
    FederateConfig f;
    f.id = "partner";
    f.disabled = true;
    c.federation.federates = {f};
  });
  EXPECT_TRUE(failsWith("this federate is disabled")) << errorNow();

  // Trust: without the stub's authority the handshake fails; the link's own
  // trust file admits it, another file does not, and insecure asks nothing.
  change(*a, [](Config& c) {
    c.federation.federates.clear();
    c.federation.trustedCAs.clear();
  });
  EXPECT_TRUE(failsWith("TLS handshake with 127.0.0.1:")) << errorNow();
  changePeers(*a, [&](Config& c) { c.peers[0].trustFile = certs->ca; });
  EXPECT_TRUE(a->waitState("partner", "connected", 15s)) << errorNow();
  changePeers(*a, [&](Config& c) { c.peers[0].trustFile = caPath(*a); });
  EXPECT_TRUE(failsWith("TLS handshake with 127.0.0.1:")) << errorNow();
  changePeers(*a, [&](Config& c) { c.peers[0].insecure = true; });
  EXPECT_TRUE(a->waitState("partner", "connected", 15s)) << errorNow();
}

// A server certificate on this server's revocation list fails the link
// after the handshake, before any call; a federate that refuses this
// server's certificate is named by its TLS alert, not by a closed stream.
TEST(FederationV2Link, ARevokedServerAndARefusedCertificateSayWhy) {
  int bPort = 0;
  auto b = v2Server("bravo", bPort);
  ASSERT_TRUE(b->srv);
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", bPort), caPath(*b));
  ASSERT_TRUE(a->srv);
  auto errorNow = [&] { return a->row("partner") ? a->row("partner")->error : std::string("no row"); };
  // Bravo does not trust alpha's authority: it refuses alpha's certificate.
  EXPECT_TRUE(a->waitRow(
      "partner",
      [](const PeerStatus& r) { return r.state == "waiting" && r.error.find("alert") != std::string::npos; },
      15s))
      << errorNow();
  EXPECT_NE(errorNow().find("unknown ca"), std::string::npos) << errorNow();
  EXPECT_TRUE(a->logged("unknown ca")) << a->logs();

  const pki::Certificate leaf = b->srv->PKI()->ServerLeaf();
  std::ofstream(std::filesystem::path(a->root) / "bravo.crl")
      << kelb::testing::crlOf(b->srv->PKI()->CA(), {&leaf});
  change(*a, [](Config& c) { c.certificates.revocation.crlFiles = {"bravo.crl"}; });
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  EXPECT_TRUE(a->waitRow(
      "partner",
      [&](const PeerStatus& r) {
        return r.state == "waiting" &&
               r.error.find(fmt::format("TLS handshake with 127.0.0.1:{}: ", bPort)) == 0;
      },
      15s))
      << errorNow();
  EXPECT_NE(errorNow().find("revoked"), std::string::npos) << errorNow();
  EXPECT_TRUE(b->srv->Federation().clients().empty());
  // Off the list, the link stands.
  change(*a, [](Config& c) { c.certificates.revocation.crlFiles.clear(); });
  EXPECT_TRUE(a->waitState("partner", "connected", 15s)) << errorNow();
}

// POST /api/fedhub/nodes/team/tokens on n: the token reply.
bjson::object hubToken(Node& n, const std::string& name) {
  auto r = n.srv->LocalRequest("POST", "/api/fedhub/nodes/team/tokens",
                               fmt::format(R"({{"name":"{}","expiration":3600}})", name));
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = bjson::parse(r.body);
  return v.is_object() ? v.as_object() : bjson::object{};
}

TEST(FederationV2Link, HubTokensOpenTokenSessionsAndRevokingThemEndsThem) {
  int bPort = 0, bToken = 0;
  auto b = v2Server("bravo", bPort, &bToken, [](Config& c) {
    c.federationHub.enabled = true;
    HubNode n;
    n.id = "team";
    n.type = "token";
    n.name = "Team";
    c.federationHub.nodes = {n};
  });
  ASSERT_TRUE(b->srv);
  EXPECT_TRUE(b->logged("federation token port listening"));
  EXPECT_EQ(b->srv->Federation().portToken(), bToken);
  auto t1 = hubToken(*b, "one");
  auto t2 = hubToken(*b, "two");
  ASSERT_TRUE(t1.contains("token") && t2.contains("token"));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(t1.at("expires").as_int64()), static_cast<double>(now + 3600), 5.0);
  EXPECT_TRUE(b->logged("federation hub token generated"));

  // A fixed token and no certificate file: a token session on bravo. Bravo
  // does not trust alpha's CA, so the handshake succeeds only because alpha
  // offers no client certificate.
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", bToken), caPath(*b),
                  [&](PeerConfig& p) { p.token = std::string(t1.at("token").as_string()); });
  ASSERT_TRUE(a->srv);
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs() << b->logs();
  ASSERT_TRUE(waitFor([&] { return onlyLink(*b).has_value(); }));
  auto link = *onlyLink(*b);
  EXPECT_EQ(link.version, "v2 token");
  EXPECT_EQ(link.c->fedPol()->tokenGroup, "team");
  EXPECT_EQ(link.c->fedPol()->tokenID, std::string(t1.at("id").as_string()));
  EXPECT_TRUE(b->logged("auth=token"));
  auto ac = a->client();
  auto bc = b->client();
  ac->Send(saEvent("A-1", "alpha-one"));
  EXPECT_TRUE(sawUID(*bc, "A-1")) << b->logs();

  // Revoking the token ends the session, and the next sign-in is refused.
  const std::string path =
      fmt::format("/api/fedhub/nodes/team/tokens/{}", std::string(t1.at("id").as_string()));
  auto del = b->srv->LocalRequest("DELETE", path, "");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(bjson::parse(del.body).at("ok").as_bool(), true);
  EXPECT_TRUE(a->waitRow(
      "partner",
      [](const PeerStatus& r) {
        return r.error.find("this federation hub token has been revoked or has expired") != std::string::npos;
      },
      15s))
      << a->logs();
  auto again = b->srv->LocalRequest("DELETE", path, "");
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("no token with that id"), std::string::npos);

  // The second token signs in; a policy replace that empties the group's
  // tokens ends that session too.
  changePeers(*a, [&](Config& c) { c.peers[0].token = std::string(t2.at("token").as_string()); });
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs();
  auto put = b->srv->LocalRequest("PUT", "/api/fedhub/policy",
                                  R"({"enabled":true,"nodes":[{"id":"team","type":"token","tokens":[]}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(b->logged("federation hub policy updated"));
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().empty(); }, 15s)) << b->logs();
}

// The token port from a client without a certificate: TLS with h2
// completes; what is not a gRPC call of the service gets the refusal text;
// a call that needs a session and brings no bearer token is refused.
TEST(FederationV2Link, TheTokenPortWithoutACertificate) {
  int bPort = 0, bToken = 0;
  auto b = v2Server("bravo", bPort, &bToken);
  ASSERT_TRUE(b->srv);
  EXPECT_TRUE(b->logged("federation token port listening"));
  EXPECT_NE(
      commandOutput(
          fmt::format("timeout 10 openssl s_client -connect 127.0.0.1:{} -alpn h2 </dev/null 2>&1", bToken))
          .find("ALPN protocol: h2"),
      std::string::npos);
  const std::string text = "this port only accepts TAK federation v2 (gRPC) connections";
  EXPECT_EQ(commandOutput(fmt::format(
                "curl -sk --max-time 10 -w ' %{{http_code}}' --http1.1 https://127.0.0.1:{}/", bToken)),
            text + " 415");
  // A raw HTTP/2 request that is no gRPC call.
  const std::string raw =
      commandOutput(fmt::format("timeout 10 nghttp -v https://127.0.0.1:{}/x 2>&1", bToken));
  EXPECT_NE(raw.find(":status: 415"), std::string::npos) << raw;
  EXPECT_NE(raw.find(text), std::string::npos) << raw;

  GrpcPeer p({"client", fmt::format("127.0.0.1:{}", bToken), "--ca", caPath(*b), "--proto",
              kelb::testing::fedProto()});
  auto h = p.cmd({{"op", "unary"}, {"method", "/com.atakmap.FederatedChannel/HealthCheck"}, {"req", "0801"}});
  EXPECT_EQ(kelb::testing::codeOf(h), 16) << bjson::serialize(h) << p.errors();
  EXPECT_EQ(kelb::testing::detailsOf(h), "a client certificate is required");
  // The identity needs no session.
  auto id = p.cmd({{"op", "unary"}, {"method", "/com.atakmap.FederatedChannel/getIdentity"}, {"req", ""}});
  EXPECT_TRUE(kelb::testing::isMsg(id)) << bjson::serialize(id);
  EXPECT_TRUE(b->srv->Federation().clients().empty());
}

TEST(FederationV2Link, AutoTokenFromTheTokenPortForATrustedCA) {
  int bPort = 0, bToken = 0;
  auto b = v2Server("bravo", bPort, &bToken);
  ASSERT_TRUE(b->srv);
  auto a = dialer("alpha", fmt::format("fed2://127.0.0.1:{}", bToken), caPath(*b),
                  [](PeerConfig& p) { p.token = "auto"; });
  ASSERT_TRUE(a->srv);
  const std::string aCA = pki::HashHex(a->srv->PKI()->IssuerChain().back());
  change(*b, [&](Config& c) {
    c.federation.trustedCAs = {caPath(*a)};
    FederateCAConfig ca;
    ca.fingerprint = colonFingerprint(aCA);
    ca.allowTokenAuth = true;
    ca.tokenAuthDays = 2;
    c.federation.federateCAs = {ca};
  });
  ASSERT_TRUE(a->waitState("partner", "connected", 15s)) << a->logs() << b->logs();
  EXPECT_TRUE(b->logged("federation token issued"));
  ASSERT_TRUE(waitFor([&] { return onlyLink(*b).has_value(); }));
  EXPECT_EQ(onlyLink(*b)->version, "v2 token");
  // Taking token authentication away from the CA refuses the next token.
  change(*b, [&](Config& c) { c.federation.federateCAs[0].allowTokenAuth = false; });
  b->srv->Federation().clients()[0].c->Close();
  EXPECT_TRUE(a->waitRow(
      "partner",
      [](const PeerStatus& r) {
        return r.error.find("token authentication is not enabled for this certificate authority") !=
               std::string::npos;
      },
      15s))
      << a->logs();
}

}  // namespace
}  // namespace kelb::server::test
