// Stream inputs of a running server, driven from outside: TAK clients and
// socat over plain TCP, openssl s_client with and without a certificate of
// the server's CA over TLS, the input's own sign-in rule, its groups, area
// and counters, and the history policy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input_server.hpp"
#include "pki/cert.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/history/history.hpp"

namespace kelb::server::test {
namespace {

using namespace inputtest;

TEST_F(InputServer, AnonymousInputGivesItsFilterGroups) {
  const int port = kelb::testing::FreePort();
  // The server refuses anonymous clients on its own ports; the input has its own rule.
  StartInputs(fmt::format(R"([{{"name": "blue-in", "protocol": "TCP", "port": {}, "auth": "Anonymous",
                          "filterGroups": ["blue", "fresh"]}}])",
                          port));
  EXPECT_TRUE(Logged("input listening"));
  auto fresh = srv_->Directory().Group("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->description, "Input blue-in");

  auto alice = client("alice");
  auto bob = client("bob");
  TakClient in;
  ASSERT_TRUE(in.Connect(port, false));
  ASSERT_TRUE(in.Send(event("IN-1") + event("IN-2")));
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "IN-2"; }));
  EXPECT_FALSE(got(*bob, "IN-1", 300ms));
  ASSERT_TRUE(eventually([&] { return counts("blue-in").messages == 2; }));
  Counts n = counts("blue-in");
  EXPECT_EQ(n.clients, 1u);
  EXPECT_GE(n.reads, 1u);
  EXPECT_EQ(n.bytes, (event("IN-1") + event("IN-2")).size());

  // The input's client carries its name and identity; the built-in port's do not.
  bool seen = false;
  for (const ClientPtr& c : srv_->Hub().Clients()) {
    if (c->Name != "blue-in") continue;
    seen = true;
    EXPECT_EQ(c->Identity()->Via, "input");
    EXPECT_TRUE(c->Identity()->Anon);
    ASSERT_TRUE(c->input);
    EXPECT_EQ(c->Kind, "tcp");
  }
  EXPECT_TRUE(seen);

  // Garbage ends only its own connection.
  TakClient bad;
  ASSERT_TRUE(bad.Connect(port, false));
  ASSERT_TRUE(bad.Send(R"(<event uid="x" <<not xml></event>)"));
  EXPECT_TRUE(bad.WaitClosed(15s));
  ASSERT_TRUE(in.Send(event("IN-3")));
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "IN-3"; }));

  in.Close();
  EXPECT_TRUE(eventually([&] { return counts("blue-in").clients == 0; }));
}

TEST_F(InputServer, UnknownFilterGroupsFallBackToTheAnonymousGroup) {
  const int port = kelb::testing::FreePort();
  StartInputs(fmt::format(
      R"([{{"name": "odd", "protocol": "stcp", "port": {}, "filterGroups": ["bad/group"]}}])", port));
  ASSERT_TRUE(eventually([&] { return running("odd"); }));
  TakClient in;
  ASSERT_TRUE(in.Connect(port, false));
  ASSERT_TRUE(in.Send(event("ODD-1")));
  ASSERT_TRUE(eventually([&] { return counts("odd").messages == 1; }));
  for (const ClientPtr& c : srv_->Hub().Clients()) {
    if (c->Name != "odd") continue;
    EXPECT_EQ(c->Identity()->Via, "anonymous");
    EXPECT_EQ(srv_->Directory().Names(c->Identity()->In),
              std::vector<std::string>{srv_->Directory().AnonGroup()});
  }
}

TEST_F(InputServer, SignInInputsWaitForAnAuthMessage) {
  // Short, so that the silent connections end soon, but long enough for a
  // password check on a busy machine: the time runs until the sign-in is done.
  signIn_ = 4s;
  const int fileIn = kelb::testing::FreePort(), x509In = kelb::testing::FreePort();
  StartInputs(fmt::format(R"([{{"name": "file-in", "protocol": "tcp", "port": {}, "auth": "file"}},
                        {{"name": "x509-plain", "protocol": "tcp", "port": {}, "auth": "x509"}}])",
                          fileIn, x509In));
  auto alice = client("alice");
  auto bob = client("bob");
  for (int port : {fileIn, x509In}) {
    // Nothing is taken before a sign-in, and none coming ends the connection.
    TakClient silent;
    ASSERT_TRUE(silent.Connect(port, false));
    ASSERT_TRUE(silent.Send(event(fmt::format("EARLY-{}", port))));
    EXPECT_TRUE(silent.WaitClosed(15s));
    EXPECT_FALSE(got(*alice, fmt::format("EARLY-{}", port), 100ms));

    TakClient signed_;
    ASSERT_TRUE(signed_.Connect(port, false));
    ASSERT_TRUE(signed_.Send(R"(<auth><cot username="bob" password="bob-pass-1"/></auth>)"));
    ASSERT_TRUE(signed_.WaitType("t-x-takp-v"));
    ASSERT_TRUE(signed_.Send(event(fmt::format("BOB-{}", port))));
    // Bob's own groups now.
    EXPECT_TRUE(bob->WaitFor([&](const Received& r) { return r.ev.UID == fmt::format("BOB-{}", port); }));
    EXPECT_FALSE(got(*alice, fmt::format("BOB-{}", port), 200ms));
  }
  EXPECT_TRUE(Logged("no authentication received"));
}

TEST_F(InputServer, TlsInputsAndTheirCertificateRule) {
  const int strict = kelb::testing::FreePort(), open = kelb::testing::FreePort();
  // An empty protocol is TLS with x509; "SSL" with anonymous verifies only a certificate that is sent.
  StartInputs(fmt::format(R"([{{"name": "strict", "port": {}, "filterGroups": ["blue"]}},
                        {{"name": "open", "protocol": "SSL", "port": {}, "auth": "ANONYMOUS",
                          "filterGroups": ["blue"]}}])",
                          strict, open));
  auto p12 = srv_->PKI()->NewClientP12("bob", 30);
  ASSERT_TRUE(p12);
  auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
  ASSERT_TRUE(dec);
  const std::string cert = file("bob.pem", dec->Cert.PEM());
  auto key = pki::KeyPEM(dec->Key);
  ASSERT_TRUE(key);
  const std::string keyFile = file("bob.key", *key);
  auto sClient = [&](int port, const std::string& creds, const std::string& bytes) {
    return sh(
        fmt::format("timeout 10 openssl s_client -connect 127.0.0.1:{} {} -quiet -no_ign_eof < {} "
                    ">/dev/null 2>&1",
                    port, creds, file("tls.in", bytes)));
  };
  auto alice = client("alice");
  auto bob = client("bob");
  const std::string withCert = fmt::format("-cert {} -key {}", cert, keyFile);

  // No certificate: the strict input takes nothing.
  (void)sClient(strict, "", event("NOCERT-1"));
  EXPECT_FALSE(got(*alice, "NOCERT-1", 300ms));
  EXPECT_FALSE(got(*bob, "NOCERT-1", 0ms));
  EXPECT_EQ(counts("strict").messages, 0u);

  // A certificate of the CA: the certificate's user, bob, with his groups.
  EXPECT_EQ(sClient(strict, withCert, event("CERT-1")), 0);
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "CERT-1"; }));
  EXPECT_FALSE(got(*alice, "CERT-1", 200ms));

  // The open input admits a client without a certificate into its filter groups.
  EXPECT_EQ(sClient(open, "", event("ANON-1")), 0);
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "ANON-1"; }));
  // And one with a certificate as the certificate's user.
  EXPECT_EQ(sClient(open, withCert, event("CERT-2")), 0);
  EXPECT_TRUE(bob->WaitFor([](const Received& r) { return r.ev.UID == "CERT-2"; }));

  // Bytes are counted after decryption: exactly what the client wrote.
  ASSERT_TRUE(eventually([&] { return counts("open").messages == 2; }));
  EXPECT_EQ(counts("open").bytes, event("ANON-1").size() + event("CERT-2").size());

  // A handshake that never comes ends only its own connection.
  TakClient stalled;
  ASSERT_TRUE(stalled.Connect(open, false));
  EXPECT_EQ(sClient(open, "", event("ANON-2")), 0);
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "ANON-2"; }));
}

TEST_F(InputServer, AreaKeepsEventsOutsideIt) {
  const int port = kelb::testing::FreePort();
  StartInputs(fmt::format(R"([{{"name": "boxed", "protocol": "tcp", "port": {}, "auth": "anonymous",
                          "filterGroups": ["blue"], "area": "30,-80,40,-70"}}])",
                          port));
  auto alice = client("alice");
  TakClient in;
  ASSERT_TRUE(in.Connect(port, false));
  ASSERT_TRUE(in.Send(event("FAR-1", "a-f-G", R"(lat="10" lon="10")") + event("NEAR-1")));
  EXPECT_TRUE(alice->WaitFor([](const Received& r) { return r.ev.UID == "NEAR-1"; }));
  for (const Received& r : alice->Drain(200ms)) EXPECT_NE(r.ev.UID, "FAR-1");
}

// History policy: noArchive routes without recording, archiveOnly records
// without routing, both only count; for a stream and a datagram input alike.
TEST_F(InputServer, HistoryPolicyOfStreamAndDatagramInputs) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* flags;
    bool routed, recorded;
  };
  const Case cases[] = {
      {"plain-tcp", "tcp", "", true, true},
      {"noarch-tcp", "tcp", R"(, "noArchive": true)", true, false},
      {"only-tcp", "tcp", R"(, "archiveOnly": true)", false, true},
      {"both-tcp", "tcp", R"(, "archiveOnly": true, "noArchive": true)", false, false},
      {"noarch-udp", "udp", R"(, "noArchive": true)", true, false},
      {"only-udp", "udp", R"(, "archiveOnly": true)", false, true},
      {"both-udp", "udp", R"(, "archiveOnly": true, "noArchive": true)", false, false},
  };
  std::string list;
  std::map<std::string, int> ports;
  for (const Case& c : cases) {
    ports[c.name] = kelb::testing::FreePort();
    list += fmt::format(R"({}{{"name": "{}", "protocol": "{}", "port": {}, "filterGroups": ["blue"]{}}})",
                        list.empty() ? "" : ",", c.name, c.protocol, ports[c.name], c.flags);
  }
  StartInputs("[" + list + "]");
  auto alice = client("alice");
  std::vector<std::unique_ptr<TakClient>> conns;
  for (const Case& c : cases) {
    ASSERT_TRUE(eventually([&] { return running(c.name); })) << c.name;
    const std::string ev = event(fmt::format("H-{}", c.name));
    if (std::string_view(c.protocol) == "udp") {
      ASSERT_EQ(sendUDP(ports[c.name], ev), 0);
    } else {
      auto t = std::make_unique<TakClient>();
      ASSERT_TRUE(t->Connect(ports[c.name], false));
      ASSERT_TRUE(t->Send(ev));
      conns.push_back(std::move(t));
    }
    EXPECT_TRUE(eventually([&] { return counts(c.name).messages == 1; })) << c.name;
  }
  History* h = srv_->CoTHistory();
  ASSERT_NE(h, nullptr);
  auto stored = [&](const std::string& uid) {
    h->flush();
    HistoryQuery q;
    q.UID = uid;
    return !h->Query(q).empty();
  };
  // What is recorded shows up; the last one recorded proves the rest had their chance.
  ASSERT_TRUE(
      eventually([&] { return stored("H-only-udp") && stored("H-only-tcp") && stored("H-plain-tcp"); }));
  const auto& seen = alice->Drain(500ms);
  for (const Case& c : cases) {
    const std::string uid = fmt::format("H-{}", c.name);
    bool routed = false;
    for (const Received& r : seen) routed = routed || r.ev.UID == uid;
    EXPECT_EQ(routed, c.routed) << c.name;
    EXPECT_EQ(stored(uid), c.recorded) << c.name;
  }
}

}  // namespace
}  // namespace kelb::server::test
