// Federation version 2 from outside: a python3-grpcio federate holding a
// certificate of the server's CA, curl and openssl s_client on the port, TAK
// clients on the server, and a version 1 kelb-tak peer beside the version 2
// federate.
#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>

#include "grpcx/peer.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/fed_token.hpp"
#include "server/federation/fed_v2_fixture.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/peer_fixture.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server::test {
namespace {

// Walks from plain unary calls to refused requests on one node. The order matters: the log
// assertion after the identity calls holds only while nothing has yet opened a session, so the
// health check has to come later.
TEST(FederationV2, IdentityAndThePortRefusals) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  EXPECT_TRUE(b->logged("federation v2 listening"));
  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);

  // Who this server is, and its certificate, without any session.
  auto id = unary(*p, "getIdentity", "Identity");
  ASSERT_TRUE(isMsg(id)) << bjson::serialize(id) << p->errors();
  const auto& ij = id.at("json").as_object();
  EXPECT_EQ(ij.at("name").as_string(), "bravo");
  // Both uid and server_id carry the configured node id, so a peer reading either field identifies
  // the same server.
  EXPECT_EQ(ij.at("uid").as_string(), b->srv->Config()->nodeId);
  EXPECT_EQ(ij.at("server_id").as_string(), b->srv->Config()->nodeId);
  EXPECT_EQ(ij.at("type").as_string(), "2");
  auto x = unary(*p, "Getx509Identity", "Blob");
  ASSERT_TRUE(isMsg(x));
  EXPECT_EQ(x.at("json").as_object().at("type").as_string(), "1");
  auto blob = takproto::UnmarshalBlob(respOf(x));
  ASSERT_TRUE(blob);
  // The blob must equal the DER of the server's leaf certificate byte for byte, since a peer
  // compares or hashes exactly these bytes.
  EXPECT_EQ(blob->Data, b->srv->PKI()->ServerLeaf().DER());
  // A negative check on the log: it waits 200 ms for the line and passes when the line stays away,
  // which shows that the identity calls leave no session behind.
  EXPECT_FALSE(b->logged("federate connected", 200ms));

  // A lone health check connects and disconnects the federate around it.
  auto h = unary(*p, "HealthCheck", "Health");
  ASSERT_TRUE(isMsg(h)) << bjson::serialize(h);
  EXPECT_EQ(h.at("json").as_object().at("status").as_string(), "1");
  EXPECT_TRUE(b->logged("federate connected"));
  EXPECT_TRUE(b->logged("federate disconnected"));
  // Names are compared exactly.
  auto u = unary(*p, "healthCheck");
  // 12 is gRPC's UNIMPLEMENTED. The name differs from the working HealthCheck in the case of its
  // first letter alone, and the refusal repeats the name as it was sent.
  EXPECT_EQ(codeOf(u), 12);
  EXPECT_EQ(detailsOf(u), "unknown method healthCheck");

  // Anything but a gRPC POST of the service: the refusal text, over
  // HTTP/1.1 and HTTP/2 alike.
  const std::string curl =
      fmt::format("curl -sk --max-time 10 --cert {} --key {} -w ' %{{http_code}} %{{http_version}}' ",
                  cert->cert, cert->key);
  // curl's -w option appends the status and protocol version to the body, so one string comparison
  // covers all three: the text followed by " 415 1.1" means the refusal body, status 415, over
  // HTTP/1.1.
  const std::string text = "this port only accepts TAK federation v2 (gRPC) connections";
  EXPECT_EQ(run(curl + fmt::format("--http1.1 https://127.0.0.1:{}/", port)), text + " 415 1.1");
  // The path here names a real method, but curl sends a plain GET, so the path alone does not get
  // a request through.
  EXPECT_EQ(
      run(curl + fmt::format("--http2 https://127.0.0.1:{}/com.atakmap.FederatedChannel/HealthCheck", port)),
      text + " 415 2");
  // The reverse case: a POST with the gRPC content type, aimed at a path outside the service, gets
  // the same 415 rather than a gRPC status.
  EXPECT_EQ(run(curl + fmt::format(
                           "--http2 -X POST -H 'content-type: application/grpc' https://127.0.0.1:{}/other/X",
                           port)),
            text + " 415 2");

  // ALPN h2 with a certificate; none without one.
  const std::string sc =
      fmt::format("timeout 10 openssl s_client -connect 127.0.0.1:{} -alpn h2 </dev/null 2>&1", port);
  // The redirection is cut off the command, the certificate options are added and the redirection
  // is put back, because the options have to reach openssl. Reading stdin from /dev/null makes
  // s_client stop after the handshake.
  EXPECT_NE(run(fmt::format("{} -cert {} -key {}", sc.substr(0, sc.find(" </dev")), cert->cert, cert->key) +
                " </dev/null 2>&1")
                .find("ALPN protocol: h2"),
            std::string::npos);
  (void)run(sc);
  // This log line comes from the run without a certificate just above. The server demands a client
  // certificate in the handshake, so that connection fails before any gRPC call.
  EXPECT_TRUE(b->logged("federate handshake failed")) << b->logs();
}

// Sends a series of requests to GetAuthTokenByX509 over one TLS connection. The connection's
// certificate stays the same throughout, so a changed answer comes from the request bytes, the
// configuration or a revocation.
TEST(FederationV2, TokensForFederateCertificates) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  auto cert = federateCert(*b, "python-fed");
  auto other = federateCert(*b, "other-fed");
  auto p = federate(*cert, port);
  // Turns the PEM file into the DER bytes the request carries. A file that cannot be parsed gives
  // an empty string, which the server would answer like an empty blob, hence the assertion on the
  // result below.
  auto derOf = [](const FederateCert& f) {
    std::ifstream in(f.cert);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto certs = pki::ParseCertPEM(pem);
    return certs && !certs->empty() ? certs->front().DER() : std::string();
  };
  auto blob = [](std::string data) {
    takproto::Blob x;
    x.Type = 1;
    x.Data = std::move(data);
    return takproto::MarshalBlob(x);
  };
  // A self-signed certificate of no trusted authority.
  const std::string dir = kelb::testing::TempDir("kelb-fed2-untrusted");
  // The commands are chained with &&, so exit status 0 means that both the key pair and the DER
  // copy were written.
  ASSERT_EQ(
      std::system(fmt::format("cd {} && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                              "-subj /CN=stranger -days 2 >/dev/null 2>&1 && openssl x509 -in c.pem "
                              "-outform DER -out c.der",
                              dir)
                      .c_str()),
      0);
  // Read in binary mode and before the directory is removed; afterwards the bytes exist in memory
  // alone.
  std::ifstream din(dir + "/c.der", std::ios::binary);
  const std::string stranger((std::istreambuf_iterator<char>(din)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // Sends the bytes as a raw hex request rather than through a typed message, which lets the cases
  // below send requests that are no valid Blob at all.
  auto ask = [&](const std::string& bytes) {
    return p->cmd(
        {{"op", "unary"}, {"method", m("GetAuthTokenByX509")}, {"req", kelb::testing::hexOf(bytes)}});
  };
  const std::string mine = derOf(*cert);
  ASSERT_FALSE(mine.empty());
  struct Case {
    std::string what, req;
    int code;
    std::string details;
  };
  // The cases run from malformed requests to policy: 3 is INVALID_ARGUMENT, 16 UNAUTHENTICATED and
  // 7 PERMISSION_DENIED. Each later case passes the checks that stopped the earlier ones. The last
  // is well formed and matches the TLS certificate, so the authority's setting is all that stops
  // it.
  const std::vector<Case> refused = {
      {"no message", "", 3, "send the federate certificate"},
      {"not a blob", "\xff\xff", 3, "send the federate certificate"},
      {"empty data", blob(""), 3, "send the federate certificate"},
      {"not DER", blob("not a certificate"), 3, "the certificate could not be read"},
      {"another certificate than the TLS one", blob(derOf(*other)), 16,
       "present the same certificate on the TLS connection"},
      {"CA without token authentication", blob(mine), 7,
       "token authentication is not enabled for this certificate authority"},
  };
  for (const Case& c : refused) {
    auto a = ask(c.req);
    EXPECT_EQ(codeOf(a), c.code) << c.what << ": " << bjson::serialize(a);
    EXPECT_EQ(detailsOf(a), c.details) << c.what;
  }
  // The last certificate of the issuer chain is the authority that the configuration entry names
  // and that the token's claims must report.
  const std::string caFP = pki::HashHex(b->srv->PKI()->IssuerChain().back());
  // Token authentication is granted per authority, matched by fingerprint. The entry holds the
  // colon-separated form, while the claims are compared with the plain hex form, so the server has
  // to treat both as the same value.
  auto [c1, st1] = b->srv->UpdateConfig([&](Config& c) {
    FederateCAConfig ca;
    ca.fingerprint = colonFingerprint(caFP);
    ca.allowTokenAuth = true;
    ca.tokenAuthDays = 1;
    c.federation.federateCAs = {ca};
    return Ok();
  });
  ASSERT_TRUE(st1);
  // The very request that was refused with 7 in the last case; the configuration update is the one
  // thing that changed between them.
  auto ok = ask(blob(mine));
  ASSERT_TRUE(isMsg(ok)) << bjson::serialize(ok);
  auto token = takproto::UnmarshalToken(respOf(ok));
  ASSERT_TRUE(token);
  // The token is read back with the server's own parser, so this checks the claims a later
  // connection would be judged by.
  auto claims = b->srv->Federation().parseFedToken(*token);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Fingerprint, cert->fp);
  EXPECT_EQ(claims->CAFingerprint, caFP);
  // The 12 characters are "python-fed" (10), a space and an opening parenthesis. What follows
  // inside the parentheses is left open.
  EXPECT_EQ(claims->Name.substr(0, 12), "python-fed (");
  EXPECT_NE(claims->PrincipalDN.find("CN=python-fed"), std::string::npos) << claims->PrincipalDN;
  // One configured day is 24 * 3600 = 86400 seconds between issue and expiry; two seconds of slack
  // are allowed.
  EXPECT_NEAR(static_cast<double>(claims->Exp - claims->Iat), 86400.0, 2.0);
  EXPECT_TRUE(b->logged("federation token issued"));

  // Another federate's certificate is traded only with the option on, and
  // then still only when it is trusted and not revoked.
  auto [c2, st2] = b->srv->UpdateConfig([&](Config& c) {
    c.federation.tokenAuth.allowWithoutTlsCertificate = true;
    return Ok();
  });
  ASSERT_TRUE(st2);
  // The same foreign certificate that got 16 in the table. It must succeed here, or the refusal
  // after the revocation below would prove nothing about revocation.
  EXPECT_TRUE(isMsg(ask(blob(derOf(*other)))));
  // The option lifts the match with the TLS certificate but not the chain check: a self-signed
  // certificate is still refused.
  auto untrusted = ask(blob(stranger));
  EXPECT_EQ(codeOf(untrusted), 16);
  EXPECT_EQ(detailsOf(untrusted), "the certificate is not signed by a trusted federation CA");
  auto otherCert = pki::ParseCertDER(derOf(*other));
  ASSERT_TRUE(otherCert);
  // Revoked by serial number after a successful trade of the same certificate, so the next refusal
  // is due to the directory's revocation record, which is consulted on each request.
  ASSERT_TRUE(b->srv->Directory().RevokeCert(pki::SerialHex(*otherCert)));
  auto revoked = ask(blob(derOf(*other)));
  EXPECT_EQ(codeOf(revoked), 16);
  EXPECT_EQ(detailsOf(revoked), "the certificate has been revoked");
}

// Opens many streams under one certificate and checks that they count as one federate, from the
// first stream to the end of the last. The steps build on each other: which streams are still open
// decides what the disconnection checks at the end mean.
TEST(FederationV2, StreamsOfOneFederateShareASession) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  auto bc = b->client();
  bc->Send(saEvent("B-1", "bravo-one"));
  // The hub must hold B-1 before the federate subscribes. Otherwise the event could arrive as live
  // traffic and the replay would go untested.
  ASSERT_TRUE(waitFor([&] { return b->srv->Hub().ByUID("B-1") != nullptr; }));
  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);

  open(*p, "ev", "ClientEventStream");
  sendPB(*p, "ev", "Subscription", subscription("PY-NODE"));
  open(*p, "in", "ServerEventStream");
  open(*p, "rol", "ClientROLStream");
  // These bytes are no valid Subscription, yet the stream stays part of the session: at the end of
  // the test it is the last one keeping the federate connected.
  sendRaw(*p, "rol", "not a subscription");
  // The SA replay reaches the federate, then live events.
  EXPECT_TRUE(sawEvent(*p, "ev", "B-1")) << b->logs() << p->errors();
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; }));
  // Three streams are open by now, but the connection is logged once, because the later ones join
  // the session instead of starting their own.
  EXPECT_EQ(count(b->logs(), "federate connected"), 1u) << b->logs();
  auto fs = b->srv->Federation().fig2()->sessionsList();
  ASSERT_EQ(fs.size(), 1u);
  // The node name comes from the Subscription message sent on the event stream, not from the
  // certificate, whose name is python-fed.
  EXPECT_EQ(b->srv->Federation().fig2()->nodeOf(*fs[0]), "PY-NODE");
  auto reply = b->srv->LocalRequest("GET", "/api/federation", "");
  auto rows = bjson::parse(reply.body).as_object().at("federates").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].as_object().at("version").as_string(), "v2");
  EXPECT_EQ(rows[0].as_object().at("direction").as_string(), "inbound");
  bc->Send(saEvent("B-2", "bravo-two"));
  EXPECT_TRUE(sawEvent(*p, "ev", "B-2"));

  // Events from the federate reach local clients; bytes that do not decode
  // are dropped and the stream goes on.
  sendRaw(*p, "in", "\xff\xff garbage");
  sendPB(*p, "in", "FedEvent", fedEvent("PY-1", "py-one"));
  EXPECT_TRUE(sawUID(*bc, "PY-1")) << b->logs();
  EXPECT_TRUE(b->logged("bad federated message"));
  // Ending the sending side makes the server answer: one Subscription carrying its version, then
  // status 0. The order of the two reads below follows from that.
  p->cmd({{"op", "done"}, {"id", "in"}});
  auto sub = recv(*p, "in", "Subscription");
  ASSERT_TRUE(isMsg(sub)) << bjson::serialize(sub);
  const auto& v = sub.at("json").as_object().at("version").as_object();
  EXPECT_EQ(v.at("major").as_string(), "5");
  EXPECT_EQ(v.at("minor").as_string(), "4");
  EXPECT_EQ(v.at("branch").as_string(), "kelb-tak");
  EXPECT_EQ(codeOf(recv(*p, "in")), 0);

  // A unary event, and announced groups (a message with none changes nothing).
  auto one = p->cmd({{"op", "unary"},
                     {"method", m("SendOneEvent")},
                     {"pb", {{"type", "FedEvent"}, {"json", fedEvent("PY-2", "py-two")}}}});
  EXPECT_TRUE(isMsg(one)) << bjson::serialize(one);
  EXPECT_TRUE(sawUID(*bc, "PY-2"));
  open(*p, "groups", "ClientFederateGroupsStream");
  sendPB(*p, "groups", "FederateGroups", {{"groups", bjson::array{"Red", "Blue"}}});
  // An empty object encodes to a message without groups. If it overwrote the record, the poll
  // below would not settle on Red and Blue.
  sendPB(*p, "groups", "FederateGroups", bjson::object{});
  p->cmd({{"op", "done"}, {"id", "groups"}});
  EXPECT_TRUE(isMsg(recv(*p, "groups", "Subscription")));
  EXPECT_EQ(codeOf(recv(*p, "groups")), 0);
  // The notes are written off the network threads: polled for.
  std::optional<SeenFederate> seen;
  // The record is looked up by certificate fingerprint, and the comparison includes the order of
  // the groups. The last value read stays in seen for the assertions after the loop.
  EXPECT_TRUE(waitFor([&] {
    seen = b->srv->FederatesSeen()->Get(cert->fp);
    return seen && seen->remoteGroups == std::vector<std::string>{"Red", "Blue"};
  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->version, "v2");
  open(*p, "out", "ServerFederateGroupsStream");
  // Zero bytes are a valid protobuf message with all fields at their defaults, so this is a proper
  // request to start the stream.
  sendRaw(*p, "out", "");
  EXPECT_TRUE(isMsg(recv(*p, "out", "FederateGroups")));
  // Held open until the federate ends it.
  EXPECT_TRUE(recv(*p, "out", "", 1).contains("timeout"));
  p->cmd({{"op", "cancel"}, {"id", "out"}});

  // ROL messages go to the ROL intake; a noun it has no handler for is
  // only logged.
  open(*p, "rolin", "ServerROLStream");
  // The program's first line holds the verb and the noun, and the JSON follows after the newline.
  // "gadget" is a noun without a handler. The lone 0xff after it is a truncated varint and cannot
  // decode, yet the stream still ends with status 0.
  sendPB(*p, "rolin", "ROL", {{"program", "create gadget\n{\"name\":\"m\"}"}});
  sendRaw(*p, "rolin", "\xff");
  p->cmd({{"op", "done"}, {"id", "rolin"}});
  EXPECT_TRUE(isMsg(recv(*p, "rolin", "Subscription")));
  EXPECT_EQ(codeOf(recv(*p, "rolin")), 0);
  EXPECT_TRUE(b->logged("federated ROL not handled")) << b->logs();
  // Binary messages are read and discarded.
  open(*p, "bin", "BinaryMessageStream");
  sendRaw(*p, "bin", "anything");
  p->cmd({{"op", "done"}, {"id", "bin"}});
  EXPECT_TRUE(isMsg(recv(*p, "bin")));
  EXPECT_EQ(codeOf(recv(*p, "bin")), 0);

  // A second event stream ends the first with status 0; events go to the
  // newest only.
  open(*p, "ev2", "ClientEventStream");
  sendPB(*p, "ev2", "Subscription", subscription("PY-NODE"));
  bjson::object first;
  // Events already queued on the first stream may still arrive before its status, so messages are
  // read off until something else comes. The limit of 50 keeps the test from looping forever if
  // the stream never ends.
  for (int i = 0; i < 50; ++i) {
    first = recv(*p, "ev");
    if (!isMsg(first)) break;
  }
  EXPECT_EQ(codeOf(first), 0) << bjson::serialize(first);
  bc->Send(saEvent("B-3", "bravo-three"));
  EXPECT_TRUE(sawEvent(*p, "ev2", "B-3"));

  // Still one federate; it leaves when its last stream ends.
  EXPECT_EQ(count(b->logs(), "federate connected"), 1u) << b->logs();
  // The first event stream has ended, but ev2 and rol are still open, so the session must survive.
  // Cancelling ev2 leaves rol alone, and the federate leaves after that one is cancelled too.
  EXPECT_FALSE(b->logged("federate disconnected", 200ms));
  p->cmd({{"op", "cancel"}, {"id", "ev2"}});
  EXPECT_FALSE(b->logged("federate disconnected", 300ms));
  p->cmd({{"op", "cancel"}, {"id", "rol"}});
  EXPECT_TRUE(b->logged("federate disconnected", 10s)) << b->logs();
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().empty(); }));
  EXPECT_TRUE(b->srv->Federation().fig2()->sessionsList().empty());
}

// A second ClientROLStream of a session ends the first and the catch-up
// that fills the first one's queue (the queue is closed); what is queued
// afterwards goes to the new stream alone.
TEST(FederationV2, ASecondROLStreamEndsTheFirst) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);
  auto srv = b->srv->Federation().fig2();
  ASSERT_TRUE(srv);
  open(*p, "rol", "ClientROLStream");
  sendPB(*p, "rol", "Subscription", subscription("PY-NODE"));
  Fig2SessionPtr s;
  // Waits for the node name as well as the session, because the session can be listed before its
  // Subscription has been read. The pointer is kept so that the queues can be fetched from the
  // same session later.
  ASSERT_TRUE(waitFor([&] {
    auto all = srv->sessionsList();
    if (all.size() != 1 || srv->nodeOf(*all[0]) != "PY-NODE") return false;
    s = all[0];
    return true;
  })) << b->logs();
  // Returns the program text, or the whole serialized reply when no message came, so a failed
  // comparison shows what arrived instead.
  auto programOf = [&](const std::string& id) {
    auto a = recv(*p, id, "ROL");
    return isMsg(a) ? std::string(a.at("json").as_object().at("program").as_string()) : bjson::serialize(a);
  };
  // The first queue is held by the test itself, so its closing can still be observed after the
  // session has switched to another one.
  auto q1 = srv->rolQueueOf(*s);
  takproto::ROL r;
  r.Program = "create mission\n{\"name\":\"one\"}";
  ASSERT_TRUE(q1->TryPut(r));
  EXPECT_EQ(programOf("rol"), r.Program);

  open(*p, "rol2", "ClientROLStream");
  sendPB(*p, "rol2", "Subscription", subscription("PY-NODE"));
  // Waiting for the close comes before fetching the new queue: the second stream is opened
  // asynchronously, and asking too early could return q1 again.
  EXPECT_TRUE(waitFor([&] { return q1->closed(); }));
  EXPECT_EQ(codeOf(recv(*p, "rol")), 0);
  auto q2 = srv->rolQueueOf(*s);
  ASSERT_NE(q2, q1);
  r.Program = "create mission\n{\"name\":\"two\"}";
  // A closed queue refuses the entry instead of accepting it silently, so a catch-up still writing
  // to it learns that it has to stop.
  EXPECT_FALSE(q1->TryPut(r));
  ASSERT_TRUE(q2->TryPut(r));
  EXPECT_EQ(programOf("rol2"), r.Program);
  EXPECT_EQ(srv->sessionsList().size(), 1u);
  EXPECT_EQ(count(b->logs(), "federate connected"), 1u) << b->logs();

  p->cmd({{"op", "cancel"}, {"id", "rol2"}});
  EXPECT_TRUE(b->logged("federate disconnected", 10s)) << b->logs();
  EXPECT_TRUE(waitFor([&] { return srv->sessionsList().empty(); }));
  // The end of the session closes its current queue too, not just a replaced one, which releases
  // whatever still fills it.
  EXPECT_TRUE(q2->closed());
}

// Stopping the server with a version 1 link and a version 2 session up:
// the end steps of both run before the stores close, so each federate's
// disconnection is on record and no write fails.
TEST(FederationV2, StoppingWithLiveLinksRecordsEveryDeparture) {
  int port = 0, v1 = 0;
  auto b = v2Node("bravo", port, &v1);
  ASSERT_TRUE(b->srv);
  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);
  open(*p, "ev", "ClientEventStream");
  sendPB(*p, "ev", "Subscription", subscription("PY-NODE"));
  // The version 1 side needs no second server: a certificate issued by bravo's own authority and a
  // scripted TLS client on the version 1 port are enough to count as a federate.
  auto p12 = b->srv->PKI()->NewClientP12("scripted-fed", 30);
  ASSERT_TRUE(p12);
  auto d = pki::DecodePKCS12(p12->p12, b->srv->Config()->certificates.password);
  ASSERT_TRUE(d);
  kelb::testing::TakClient one;
  ASSERT_TRUE(one.Connect(v1, true, &d->Cert, &d->Key));
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 2; })) << b->logs();
  const std::string v1FP = pki::HashHex(d->Cert);
  // Both federates must be established before the stop, and the version 1 record has to be on
  // file, since it is written apart from the connection itself.
  ASSERT_TRUE(waitFor([&] { return b->srv->FederatesSeen()->Get(v1FP).has_value(); }));

  b->srv->Stop();
  const std::string logs = b->logs();
  // The two messages would betray the wrong order at shutdown: a write after the stores had
  // closed, or a link that outlived the time given to it.
  EXPECT_EQ(logs.find("store write failed"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("did not stop in time"), std::string::npos) << logs;
  // The store is opened afresh from the node's directory after the stop, so the checks read what
  // reached the disk and not what the old process state held.
  auto seen = SeenFederates::Open(b->root);
  ASSERT_TRUE(seen) << seen.error().message();
  for (const std::string& fp : {cert->fp, v1FP}) {
    auto r = (*seen)->Get(fp);
    ASSERT_TRUE(r) << fp;
    EXPECT_FALSE(r->lastDisconnected.IsZero()) << r->name;
    // A departure time no earlier than the last connection shows that it belongs to this link and
    // is not left over from a previous one.
    EXPECT_GE(r->lastDisconnected, r->lastConnected) << r->name;
  }
  (*seen)->Close();
}

TEST(FederationV2, ADisabledFederateIsClosedAndRefused) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);
  open(*p, "ev", "ClientEventStream");
  sendPB(*p, "ev", "Subscription", subscription("PY-NODE"));
  open(*p, "in", "ServerEventStream");
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; }))
      << b->logs() << p->errors();

  // Federates are matched by certificate fingerprint. The change is made while two streams are
  // open, so it has to act on the running session and not just on the next connection.
  change(*b, [&](Config& c) {
    FederateConfig f;
    f.id = colonFingerprint(cert->fp);
    f.disabled = true;
    c.federation.federates = {f};
  });
  // Every stream of the session ends at once, and the session is gone.
  bjson::object end;
  // Replayed or live events may precede the status, so they are skipped up to a limit; the first
  // reply that is no message should carry 14, gRPC's UNAVAILABLE.
  for (int i = 0; i < 50; ++i) {
    end = recv(*p, "ev");
    if (!isMsg(end)) break;
  }
  EXPECT_EQ(codeOf(end), 14) << bjson::serialize(end);
  EXPECT_EQ(detailsOf(end), "federate closed");
  auto in = recv(*p, "in");
  EXPECT_EQ(codeOf(in), 14) << bjson::serialize(in);
  // Checked without polling: once the streams have reported their end, the session must already be
  // out of the list. The shared client list below may lag behind and is polled.
  EXPECT_TRUE(b->srv->Federation().fig2()->sessionsList().empty());
  EXPECT_TRUE(waitFor([&] { return b->srv->Federation().clients().empty(); }));

  // New streams are refused, unknown methods too; the identity still answers.
  for (const char* method : {"HealthCheck", "ClientEventStream", "NoSuchMethod"}) {
    auto r = unary(*p, method);
    EXPECT_EQ(codeOf(r), 7) << method;
    EXPECT_EQ(detailsOf(r), "this federate is disabled") << method;
  }
  EXPECT_TRUE(isMsg(unary(*p, "getIdentity")));
  EXPECT_TRUE(isMsg(unary(*p, "Getx509Identity")));

  change(*b, [&](Config& c) { c.federation.federates.clear(); });
  // The same TLS client is let in again as soon as the entry is gone, so the refusal follows the
  // current configuration and leaves no lasting mark on the federate.
  EXPECT_TRUE(isMsg(unary(*p, "HealthCheck")));
}

// Group settings are read when a groups stream starts. A session opened under the old settings
// must therefore not hand its earlier groups to a new stream.
TEST(FederationV2, NarrowedGroupsApplyToTheNextStream) {
  int port = 0;
  auto b = v2Node("bravo", port);
  ASSERT_TRUE(b->srv);
  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);
  change(*b, [&](Config& c) {
    FederateConfig f;
    f.id = colonFingerprint(cert->fp);
    f.outboundGroups = {"Red", "Blue"};
    c.federation.federates = {f};
  });
  // The session stays open on one stream while the administrator narrows
  // what goes out.
  open(*p, "keep", "ServerEventStream");
  open(*p, "g1", "ServerFederateGroupsStream");
  sendRaw(*p, "g1", "");
  auto g1 = recv(*p, "g1", "FederateGroups");
  ASSERT_TRUE(isMsg(g1)) << bjson::serialize(g1);
  EXPECT_EQ(bjson::serialize(g1.at("json").as_object().at("groups")), R"(["Red","Blue"])");
  // The keep stream holds the session open across this change, so g2 joins the existing session.
  // The single connection in the log at the end confirms that no reconnect refreshed the groups.
  change(*b, [&](Config& c) { c.federation.federates[0].outboundGroups = {"Red"}; });
  open(*p, "g2", "ServerFederateGroupsStream");
  sendRaw(*p, "g2", "");
  auto g2 = recv(*p, "g2", "FederateGroups");
  ASSERT_TRUE(isMsg(g2));
  EXPECT_EQ(bjson::serialize(g2.at("json").as_object().at("groups")), R"(["Red"])");
  EXPECT_EQ(count(b->logs(), "federate connected"), 1u);
}

// Bravo stands in the middle with a version 1 link to alpha and a version 2 session with the
// python federate, and has to pass events between the two protocols in both directions.
TEST(FederationV2, Version1AndVersion2FederatesExchangeEvents) {
  int port = 0, v1 = 0;
  auto b = v2Node("bravo", port, &v1);
  ASSERT_TRUE(b->srv);
  auto a = fedDialer("alpha", v1, caPath(*b));
  ASSERT_TRUE(a->srv);
  // Trust is needed both ways: alpha was given bravo's authority when it was created, while bravo
  // can be told of alpha's only now that alpha exists. Until then alpha's attempts are refused.
  change(*b, [&](Config& c) { c.federation.trustedCAs = {caPath(*a)}; });
  ASSERT_TRUE(a->waitState("to-bravo", "connected", 15s)) << a->logs() << b->logs();
  // Alpha may count an attempt connected that bravo then refuses (until
  // bravo trusts it): the link is up once bravo holds it.
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 1; })) << b->logs();
  auto ac = a->client();

  auto cert = federateCert(*b, "python-fed");
  auto p = federate(*cert, port);
  open(*p, "ev", "ClientEventStream");
  sendPB(*p, "ev", "Subscription", subscription("PY-NODE"));
  open(*p, "in", "ServerEventStream");
  // Version 1 links and version 2 sessions are counted in the same client list, so two means that
  // both sides are up before the first event is sent.
  ASSERT_TRUE(waitFor([&] { return b->srv->Federation().clients().size() == 2; })) << b->logs();

  // alpha (v1) -> bravo -> python (v2), and back.
  ac->Send(saEvent("A-1", "alpha-one"));
  EXPECT_TRUE(sawEvent(*p, "ev", "A-1")) << b->logs();
  // The way back crosses three hops: the federate's ServerEventStream into bravo, the version 1
  // link to alpha, and alpha's local client, where the UID must still be PY-1.
  sendPB(*p, "in", "FedEvent", fedEvent("PY-1", "py-one"));
  EXPECT_TRUE(sawUID(*ac, "PY-1")) << a->logs() << b->logs();
}

}  // namespace
}  // namespace kelb::server::test
