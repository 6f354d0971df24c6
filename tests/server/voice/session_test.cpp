/*
 * Follows voice connections from the TLS handshake through sign-in to their end by replacement,
 * kick, deadline, stall or server stop. Much of it pins exact frames and their order, since
 * clients build their state from them. Session numbers are predictable because each test has a new
 * server that counts admitted users from 1. Derived fixtures change a single setting through
 * configure before the server starts. The last test drives an independent client in a separate
 * process.
 */
#include <fstream>

#include "server/voice/fixture.hpp"
#include "support/paths.hpp"

namespace kelb::server::voice::test {
namespace {

using mumble::pbBuf;

TEST_F(VoiceTest, FirstFrameIsVersion) {
  // Does without the fixture's connect(), which would read the Version frame away.
  Client c;
  ASSERT_TRUE(c.Connect(port));
  c.NonBlocking();
  auto v = c.Next();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, msg::Version);
  // The header gives type 0 and length 0x22, which is the 34 bytes that follow.
  EXPECT_EQ(
      hex(mumble::frame(v->type, v->body)),
      "00 00 00 00 00 22 08 80 88 04 28 80 80 80 80 C0 80 40 12 08 4B 45 4C 42 20 54 41 4B 1A 08 4B 45 4C 42 "
      "20 54 41 4B 22 00");
}

TEST_F(VoiceTest, TLSVersionAndClientCertificates) {
  const std::string dir = testing::TempDir("kelb-voice-tls");
  // echo ends the input so that s_client quits after the handshake, and timeout kills it if it
  // hangs. A server that refuses TLS 1.1 sends no certificate to print.
  auto old = sh(
      "echo | timeout -s KILL 10 openssl s_client -tls1_1 -connect 127.0.0.1:" + std::to_string(port) + " ");
  EXPECT_EQ(old.out.find("BEGIN CERTIFICATE"), std::string::npos) << old.out;
  // A certificate request is made: s_client lists what the server asked.
  auto req = sh(
      "echo | timeout -s KILL 10 openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(port) + " ");
  EXPECT_NE(req.out.find("Requested Signature Algorithms"), std::string::npos) << req.out << req.err;
  // A self-signed client certificate, as every Mumble client makes, is taken.
  auto [cert, key] = selfSigned(dir, "me");
  ASSERT_TRUE(cert && key);
  Client c;
  ASSERT_TRUE(c.Connect(port, cert, key));
  c.NonBlocking();
  ASSERT_TRUE(c.Expect(msg::Version));
  auto got = c.SignIn("alice");
  EXPECT_EQ(got.back().type, msg::ServerConfig);
  // The client's SSL_CTX holds its own references, so these can be freed while c is still
  // connected.
  X509_free(cert);
  EVP_PKEY_free(key);
  std::filesystem::remove_all(dir);
}

TEST_F(VoiceTest, BeforeSignIn) {
  {
    auto c = connect();
    c->Send(msg::Version, pbBuf().Uint(1, 1).take());
    c->Send(msg::Ping, pbBuf().Uint(1, 77).Uint(2, 5).take());
    // Next instead of Expect: the Ping answer has to be the first frame, which shows that the
    // client's Version got none.
    auto p = c->Next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, msg::Ping);
    // 4D is 77, the timestamp sent. The second field of the Ping is not returned.
    EXPECT_EQ(hex(p->body), "08 4D");
    // Any answer to a TextMessage before sign-in would show in Next; the connection must end
    // without one.
    c->Send(msg::TextMessage, pbBuf().Str(5, "hi").take());
    EXPECT_FALSE(c->Next());
    EXPECT_TRUE(c->Closed());
  }
  // Oversized frames end the connection right after the header.
  for (uint32_t len : {8388609u, 65537u}) {
    auto c = connect();
    char h[6];
    mumble::putHeader(h, msg::Authenticate, len);
    // Only the header is sent, so the server must decide without a body. 65537 is one more than 64
    // KiB, 8388609 one more than 8 MiB.
    c->SendRaw(std::string_view(h, 6));
    EXPECT_TRUE(c->Closed()) << len;
  }
}

TEST_F(VoiceTest, SignInSequence) {
  setGroups();
  // Bob takes session 1, so alice is 2 below and finds one user already present.
  auto bob = signIn("bob");
  auto c = connect();
  auto got = c->SignIn("alice");
  std::vector<uint16_t> types;
  for (auto& m : got) types.push_back(m.type);
  // The three ChannelStates are the root and the two groups. Users already present come before the
  // newcomer, and ServerSync follows once channels and users are known.
  EXPECT_EQ(types, (std::vector<uint16_t>{msg::CryptSetup, msg::CodecVersion, msg::ChannelState,
                                          msg::ChannelState, msg::ChannelState, msg::UserState,
                                          msg::UserState, msg::ServerSync, msg::ServerConfig}));
  ASSERT_EQ(got.size(), 9u);
  auto cs = got[0].m();
  EXPECT_EQ(cs.bytes(1).size(), 16u);
  EXPECT_EQ(cs.bytes(2).size(), 16u);
  EXPECT_EQ(cs.bytes(3).size(), 16u);
  EXPECT_EQ(hex(got[1].body), "08 8B 80 80 80 F8 FF FF FF FF 01 10 00 18 01 20 01");
  EXPECT_EQ(got[2].m().uint(1), 0u);
  EXPECT_EQ(got[2].m().str(3), "Alpha");
  // The root has no parent, so field 2 is absent rather than 0.
  EXPECT_FALSE(got[2].m().has(2));
  // Channels below the root arrive in rising order of id.
  EXPECT_LT(got[3].m().uint(1), got[4].m().uint(1));
  EXPECT_EQ(got[5].m().str(3), "bob");
  EXPECT_EQ(got[6].m().str(3), "alice");
  EXPECT_EQ(got[6].m().uint(1), 2u);
  auto sync = got[7].m();
  // Session, bandwidth, welcome text and permissions. 558000 returns as field 1 of ServerConfig,
  // and 0xB0E is the mask that PermissionQuery reports for the root.
  EXPECT_EQ(hex(got[7].body),
            hex(pbBuf().Uint(1, 2).Uint(2, 558000).Str(3, "Welcome").Uint(4, 0xB0E).take()));
  EXPECT_EQ(sync.uint(1), 2u);
  // The welcome text once: ServerConfig leaves it out.
  EXPECT_EQ(hex(got[8].body), hex(pbBuf()
                                      .Uint(1, 558000)
                                      .Bool(3, true)
                                      .Uint(4, 5000)
                                      .Uint(5, 131072)
                                      .Uint(6, 200)
                                      .Bool(7, false)
                                      .take()));
  // Bob learns of alice.
  auto st = bob->Expect(msg::UserState);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->m().str(3), "alice");
  // The temporary client disconnects at the end of this statement; the frames are copies and stay
  // usable.
  auto admin = connect()->SignIn("admin");
  for (auto& m : admin)
    if (m.type == msg::ServerSync) EXPECT_EQ(m.m().uint(4), 0x10B3Fu);
}

// With Welcome empty the server makes up a text from its own name.
class DefaultWelcome : public VoiceTest {
  void configure() override { srv->Welcome.clear(); }
};

TEST_F(DefaultWelcome, NamesTheServer) {
  auto c = connect();
  auto got = c->SignIn("alice");
  int sent = 0;
  for (auto& m : got) {
    if (m.type == msg::ServerSync) EXPECT_EQ(m.m().str(3), "Welcome to Alpha voice.");
    // Counts frames that carry the welcome in either place it may stand. A text in both would give
    // 2.
    if ((m.type == msg::ServerSync && m.m().has(3)) || (m.type == msg::ServerConfig && m.m().has(2))) ++sent;
  }
  EXPECT_EQ(sent, 1);
}

TEST_F(VoiceTest, NamesAndSessions) {
  add(std::string(128, 'x'), "pw", {});
  // The byte FF cannot occur in UTF-8, and the name is still admitted below. It is joined at run
  // time because b, a and d are hex digits and would extend the escape.
  add(std::string("\xFF") + "bad", "pw", {});
  struct Case {
    std::string name;
    // Otherwise the code in field 1 of Reject: 2 for an invalid name, 3 for a wrong name or
    // password.
    int reject;  // 0: signed in
  };
  // Surrounding spaces are trimmed, so " alice " finds the account alice and a name of spaces
  // counts as empty. 128 bytes still pass and 129 do not. The name with a NUL gives its length,
  // since the literal would otherwise end there.
  std::vector<Case> cases = {
      {"wrong", 3},
      {" alice ", 0},
      {std::string(128, 'x'), 0},
      {std::string(129, 'x'), 2},
      {"", 2},
      {"   ", 2},
      {"al\tice", 2},
      {"al\x7F"
       "ice",
       2},
      {std::string("al\0ice", 6), 2},
      {std::string("\xFF") + "bad", 0},
  };
  // Refused sign-ins use up no session number, so the three admitted clients get 1, 2 and 3.
  uint32_t want = 1;
  // Keeps the admitted clients connected, so that Users lists them together afterwards.
  std::vector<std::unique_ptr<Client>> keep;
  for (const Case& c : cases) {
    auto cl = connect();
    auto got = cl->SignIn(c.name);
    ASSERT_FALSE(got.empty()) << c.name;
    if (c.reject) {
      ASSERT_EQ(got.back().type, msg::Reject) << c.name;
      EXPECT_EQ(got.back().m().uint(1), static_cast<uint64_t>(c.reject)) << c.name;
      EXPECT_TRUE(cl->Closed()) << c.name;
      continue;
    }
    ASSERT_EQ(got.back().type, msg::ServerConfig) << c.name;
    EXPECT_EQ(cl->session, want++) << c.name;
    keep.push_back(std::move(cl));
  }
  auto users = srv->Users();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].Name, "alice");
  EXPECT_EQ(users[0].Channel, "Alpha");
  // rfind from position 0 tests for a prefix; the client's port after it varies.
  EXPECT_EQ(users[0].Remote.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(users[1].Name, std::string(128, 'x'));
  EXPECT_TRUE(logs->lines().find("voice sign-in failed") != std::string::npos);
  EXPECT_TRUE(logs->lines().find("user=wrong") != std::string::npos) << logs->lines();
}

TEST_F(VoiceTest, RejectTexts) {
  auto c = connect();
  // A known name with a wrong password gets code 3, as the unknown name in NamesAndSessions does.
  auto got = c->SignIn("alice", "nope");
  EXPECT_EQ(
      hex(got.back().body),
      hex(pbBuf().Uint(1, 3).Str(2, "wrong user name or password; use your TAK server account").take()));
  c = connect();
  got = c->SignIn("al\tice");
  EXPECT_EQ(got.back().m().str(2), "invalid user name");
}

TEST_F(VoiceTest, PasswordReachesCallbackAsSent) {
  add("dave", " p w ", {});
  auto c = connect();
  EXPECT_EQ(c->SignIn("dave", " p w ").back().type, msg::ServerConfig);
  std::lock_guard lk(mu);
  // Names are trimmed, passwords are not: the spaces around and inside must survive.
  EXPECT_EQ(passwords.back(), " p w ");
}

class OneUser : public VoiceTest {
  void configure() override { srv->MaxUsers = 1; }
};

TEST_F(OneUser, FullServer) {
  auto a = signIn("alice");
  auto c = connect();
  auto got = c->SignIn("bob");
  ASSERT_EQ(got.back().type, msg::Reject);
  EXPECT_EQ(got.back().m().uint(1), 6u);
  EXPECT_EQ(got.back().m().str(2), "the voice server is full");
  // The same account again replaces its session instead.
  auto again = signIn("alice");
  // Number 2 shows that bob's refused attempt consumed none. Replacing also works on a full
  // server, because the count of users does not grow.
  EXPECT_EQ(again->session, 2u);
}

// A limit of 0 means no limit, not a server that admits nobody.
class NoLimit : public VoiceTest {
  void configure() override { srv->MaxUsers = 0; }
};

TEST_F(NoLimit, AdmitsMany) {
  std::vector<std::unique_ptr<Client>> cs;
  for (const char* n : {"alice", "bob", "carol", "admin"}) cs.push_back(signIn(n));
  EXPECT_EQ(srv->Users().size(), 4u);
}

TEST_F(VoiceTest, SecondDeviceReplacesFirst) {
  auto bob = signIn("bob");
  auto first = signIn("alice");
  // Reads alice's first announcement, leaving the replacement as the next news for bob.
  ASSERT_TRUE(bob->Expect(msg::UserState));
  auto second = connect();
  auto got = second->SignIn("alice");
  ASSERT_EQ(got.back().type, msg::ServerConfig);
  EXPECT_EQ(second->session, 3u);
  auto rm = first->Expect(msg::UserRemove);
  ASSERT_TRUE(rm);
  // The replaced device is told why, while bob, as a bystander, gets the bare session number.
  EXPECT_EQ(hex(rm->body), hex(userRemove(2, "signed in from another device")));
  EXPECT_TRUE(first->Closed());
  auto gone = bob->Expect(msg::UserRemove);
  ASSERT_TRUE(gone);
  EXPECT_EQ(hex(gone->body), "08 02");
  // The newcomer never saw the replaced session.
  for (auto& m : got)
    if (m.type == msg::UserState) EXPECT_NE(m.m().uint(1), 2u);
  // A second Authenticate is ignored.
  second->Send(msg::Authenticate, pbBuf().Str(1, "bob").Str(2, "pw").take());
  second->Send(msg::Ping, pbBuf().Uint(1, 1).take());
  // The first frame must be the Ping answer; any reply to the second Authenticate would come
  // before it.
  auto p = second->Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, msg::Ping);
}

// Each of these accounts is valid by itself, yet its name equals another's once case is folded.
// Replacement is meant for the same account, so a different one with a matching name is refused
// with code 5.
TEST_F(VoiceTest, NameCollisions) {
  add("Bob", "pw", {});
  add("anna", "pw", {}, false, true);
  add("Alice", "pw", {}, false, true);
  add("\xE2\x84\xAA"
      "im",
      "pw", {});  // KELVIN SIGN, folds to "kim"
  add("kim", "pw", {});
  auto bob = signIn("bob");
  auto alice = signIn("alice");
  auto kim = signIn("kim");
  for (const char* n : {"Bob", "Alice",
                        "\xE2\x84\xAA"
                        "im"}) {
    auto c = connect();
    auto got = c->SignIn(n);
    ASSERT_EQ(got.back().type, msg::Reject) << n;
    EXPECT_EQ(got.back().m().uint(1), 5u) << n;
    EXPECT_EQ(got.back().m().str(2), "that name is in use on the voice server");
    EXPECT_TRUE(c->Closed());
  }
  // An anonymous name without a client certificate replaces nobody.
  auto anna = signIn("anna");
  auto c = connect();
  EXPECT_EQ(c->SignIn("anna").back().type, msg::Reject);
  // bob, alice, kim and the first anna are untouched by the refused attempts.
  EXPECT_EQ(srv->Users().size(), 4u);
}

// Anonymous users of one name are told apart by their client certificate: the same one replaces
// the old session, a different one is refused.
TEST_F(VoiceTest, AnonymousReplacedBySameCertificate) {
  add("anna", "pw", {}, false, true);
  const std::string dir = testing::TempDir("kelb-voice-cert");
  auto one = selfSigned(dir, "one");
  auto two = selfSigned(dir, "two");
  // Stands in for connect(), which cannot present a certificate.
  auto open = [&](std::pair<X509*, EVP_PKEY*> ck) {
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->Connect(port, ck.first, ck.second));
    c->NonBlocking();
    EXPECT_TRUE(c->Expect(msg::Version));
    return c;
  };
  auto first = open(one);
  EXPECT_EQ(first->SignIn("anna").back().type, msg::ServerConfig);
  auto other = open(two);
  EXPECT_EQ(other->SignIn("anna").back().type, msg::Reject);
  auto again = open(one);
  EXPECT_EQ(again->SignIn("anna").back().type, msg::ServerConfig);
  // The refused attempt with the second certificate left the first client connected, so its
  // removal comes from the third.
  EXPECT_TRUE(first->Expect(msg::UserRemove));
  for (auto ck : {one, two}) {
    X509_free(ck.first);
    EVP_PKEY_free(ck.second);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(VoiceTest, UsersKickAndClose) {
  EXPECT_TRUE(srv->Users().empty());
  auto a = signIn("alice");
  auto b = signIn("bob");
  // An unknown session is reported by the return value and disturbs nobody.
  EXPECT_FALSE(srv->Kick(99, "x"));
  EXPECT_TRUE(srv->Kick(a->session, "bye"));
  auto rm = a->Expect(msg::UserRemove);
  ASSERT_TRUE(rm);
  EXPECT_EQ(hex(rm->body), hex(userRemove(1, "bye")));
  EXPECT_TRUE(a->Closed());
  auto gone = b->Expect(msg::UserRemove);
  ASSERT_TRUE(gone);
  EXPECT_EQ(hex(gone->body), "08 01");
  EXPECT_EQ(srv->Users().size(), 1u);
  // Connections still in their handshake or waiting for Authenticate do not
  // hold up the stop.
  auto waiting = connect();
  // Connects without starting TLS, so the server is left waiting in the handshake.
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Gives the server time to accept the raw socket, so that Close really meets a pending
  // handshake.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  srv->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(waiting->Closed());
  ::close(raw);
  // A stopped server cannot be started again: Serve fails with ErrServerClosed, and the null TLS
  // context does not come into play.
  boost::asio::ip::tcp::acceptor l(rt.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto st = srv->Serve(std::move(l), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServerClosed));
}

// The test clock does not move in this fixture's test, so the 1.5 s must elapse in real time.
class Deadlines : public VoiceTest {
  void configure() override { srv->SignInTimeout = 1500ms; }
};

// The sign-in deadline runs from the handshake whatever the client sends.
TEST_F(Deadlines, SignInDeadlineIsNotRestartedByPings) {
  auto c = connect();
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - t0 < 10s) {
    c->Send(msg::Ping, pbBuf().Uint(1, 1).take());
    // A missing answer may just be a late one, so the end of the stream is confirmed before the
    // test counts it as closed. The 10 s bound leaves ample room beyond the deadline.
    if (!c->Next(200ms) && c->Closed(100ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
}

TEST_F(VoiceTest, PendingConnectionsPerAddress) {
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < Server::kMaxPendingPerIP; ++i) cs.push_back(connect());
  Client extra;
  // Closed right after the accept: the handshake fails or the stream ends.
  bool refused = !extra.Connect(port);
  if (!refused) {
    extra.NonBlocking();
    // The client's side of the handshake can succeed before the refusal reaches it. Then the
    // missing Version frame is the proof.
    refused = !extra.Next(5s);
  }
  EXPECT_TRUE(refused);
  // Signing in frees the place.
  auto got = cs[0]->SignIn("alice");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, msg::ServerConfig);
  // A new Client, because extra has already used up its one connection.
  auto more = std::make_unique<Client>();
  EXPECT_TRUE(more->Connect(port));
  more->NonBlocking();
  EXPECT_TRUE(more->Expect(msg::Version));
}

// A client that stops reading is closed when its queue fills; the others
// go on.
TEST_F(VoiceTest, StalledReaderIsClosed) {
  Client stalled;
  // The small receive buffer fills soon, so the backlog builds up at the server rather than in the
  // kernel of the client.
  ASSERT_TRUE(stalled.Connect(port, nullptr, nullptr, 4096));
  stalled.NonBlocking();
  ASSERT_TRUE(stalled.Expect(msg::Version));
  ASSERT_EQ(stalled.SignIn("bob").back().type, msg::ServerConfig);
  auto a = signIn("alice");
  const std::string big(4900, 'c');
  // Ends as soon as the server has dropped the stalled client. The bound of 6000 rounds of about
  // 4900 bytes, some 29 MB, keeps a server that never drops it from running the test forever.
  for (int i = 0; i < 6000 && srv->Users().size() == 2; ++i) {
    clock += 10;  // refills the message budget
    // The number at the end makes every comment differ from the last. With at most four digits it
    // comes to 4904 bytes.
    a->Send(msg::UserState, pbBuf().Str(14, big + std::to_string(i)).take());
    // One at a time, so that each change is applied with the budget full.
    ASSERT_TRUE(a->Expect(msg::UserState));
  }
  EXPECT_TRUE(eventually([&] { return srv->Users().size() == 1; }));
  // Reads and discards the backlog until it reaches the end of the stream.
  EXPECT_TRUE(stalled.Closed());
  a->Drain(100ms);
  a->Send(msg::Ping, pbBuf().Uint(1, 5).take());
  EXPECT_TRUE(a->Expect(msg::Ping));
}

}  // namespace
}  // namespace kelb::server::voice::test

namespace kelb::server::voice::test {
namespace {

// An independent client library (npm @tf2pickup-org/mumble-client) signs in
// with a name only, verifying the server against the CA, and builds its
// channel tree from what the server sent.
TEST_F(VoiceTest, ThirdPartyClient) {
  const std::string script = ::kelb::testing::SourceDir() + "/tests/interop/mumble/client_check.mjs";
  // Missing packages fail the test rather than skip it, so the check cannot drop out unnoticed.
  ASSERT_TRUE(std::filesystem::exists(::kelb::testing::SourceDir() + "/tests/node_modules/@tf2pickup-org/mumble-client"))
      << "the npm packages of the tests are not installed (scripts/setup installs them)";
  // The empty password matches a client that sends a name and nothing else.
  add("nina", "", {"A"});
  setGroups();
  const std::string dir = testing::TempDir("kelb-voice-node");
  // The temporary stream closes at the end of the statement, so the file is complete before node
  // reads it.
  std::ofstream(dir + "/ca.pem") << testPKI()->CA().CertPEM;
  auto r = sh("cd " + ::kelb::testing::SourceDir() + "/tests && timeout -s KILL 30 node " + script + " " +
              std::to_string(port) + " " + dir + "/ca.pem nina");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& out = r.out;
  EXPECT_NE(out.find("\"connected\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"welcome\":\"Welcome\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"self\":\"nina\""), std::string::npos) << out;
  // The root stands at depth 0 and the groups at depth 1. B is listed as well, although the
  // account belongs to A alone.
  EXPECT_NE(out.find("{\"name\":\"Alpha\",\"id\":0,\"depth\":0}"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"name\":\"A\",\"id\":" + std::to_string(channelID("A")) + ",\"depth\":1}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("{\"name\":\"B\",\"id\":" + std::to_string(channelID("B")) + ",\"depth\":1}"),
            std::string::npos)
      << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server::voice::test
