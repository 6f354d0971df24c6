/*
 * Checks how the server treats control messages from signed-in clients: what it refuses, ignores,
 * answers or applies, and what a malformed body leads to. Tests sign in through the fixture, send
 * a request with answerTo and compare the answer's bytes with a body built by pbBuf, or look at
 * the server's state directly. answerTo puts the request between two Pings, so silence shows as an
 * empty list without waiting for a timeout. That relies on the server handling one connection's
 * messages in order.
 */
#include "server/voice/fixture.hpp"

namespace kelb::server::voice::test {
namespace {

using mumble::pbBuf;

// Whatever arrives after a Ping sent behind the request: the answer to the
// request, if any, comes first.
std::vector<Msg> answerTo(Client& c, uint16_t type, std::string_view body) {
  // What arrived before (others' sign-ins and changes) is read away first.
  c.Send(msg::Ping, pbBuf().Uint(1, 4241).take());
  // The first Ping's answer marks the point up to which older frames are dropped; its timestamp
  // differs from the closing one so that the two cannot be confused.
  while (auto m = c.Next())
    if (m->type == msg::Ping && m->m().uint(1) == 4241) break;
  c.Send(type, body);
  c.Send(msg::Ping, pbBuf().Uint(1, 4242).take());
  std::vector<Msg> out;
  // A broadcast caused by another client in the meantime lands in out as well. An ended connection
  // also stops the loop, so an empty list alone does not show that the client is still connected.
  while (auto m = c.Next()) {
    if (m->type == msg::Ping && m->m().uint(1) == 4242) break;
    out.push_back(*m);
  }
  return out;
}

// The administrator gets the same refusal as an ordinary user: channels, bans and access lists
// cannot be changed through the voice protocol.
TEST_F(VoiceTest, ManagedRequestsRefused) {
  setGroups();
  auto user = signIn("alice");
  auto admin = signIn("admin");
  const auto before = srv->Channels();
  for (uint16_t t : {msg::ChannelRemove, msg::ChannelState, msg::BanList, msg::ACL, msg::QueryUsers,
                     msg::ContextAction, msg::UserList}) {
    for (Client* c : {user.get(), admin.get()}) {
      auto got = answerTo(*c, t, pbBuf().Uint(1, 1).take());
      ASSERT_EQ(got.size(), 1u) << t;
      EXPECT_EQ(got[0].type, msg::PermissionDenied);
      // Bytes are compared, so the order of fields counts too: field 5 is written first.
      EXPECT_EQ(
          hex(got[0].body),
          hex(pbBuf().Uint(5, 1).Uint(1, 1).Uint(3, c->session).Str(4, "managed by the TAK server").take()));
    }
  }
  // Removing a user is open to administrators, as AdministratorKick shows, so here alice alone
  // tries it and both users must remain.
  auto got = answerTo(*user, msg::UserRemove, pbBuf().Uint(1, admin->session).take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, msg::PermissionDenied);
  EXPECT_EQ(srv->Users().size(), 2u);
  EXPECT_EQ(srv->Channels().size(), before.size());
}

TEST_F(VoiceTest, IgnoredTypes) {
  auto u = signIn("alice");
  for (uint16_t t : {msg::Version, msg::Authenticate, msg::Reject, msg::ServerSync, msg::PermissionDenied,
                     msg::ContextActionModify, msg::CodecVersion, msg::ServerConfig, uint16_t(25),
                     uint16_t(26), uint16_t(999)}) {
    EXPECT_TRUE(answerTo(*u, t, pbBuf().Uint(1, 1).take()).empty()) << t;
  }
}

// After sign-in the answer carries fields 2 to 5 as explicit zeros; before it, BeforeSignIn
// expects the timestamp alone.
TEST_F(VoiceTest, PingAfterSignIn) {
  auto u = signIn("alice");
  u->Send(msg::Ping, pbBuf().Uint(1, 99).take());
  auto p = u->Expect(msg::Ping);
  ASSERT_TRUE(p);
  EXPECT_EQ(hex(p->body), hex(pbBuf().Uint(1, 99).Uint(2, 0).Uint(3, 0).Uint(4, 0).Uint(5, 0).take()));
}

TEST_F(VoiceTest, AdministratorKick) {
  auto admin = signIn("admin");
  auto a = signIn("alice");
  auto b = signIn("bob");
  // Nobody has session 99, so nothing is removed. The bound of two leaves room for the
  // announcements of alice and bob.
  EXPECT_TRUE(answerTo(*admin, msg::UserRemove, pbBuf().Uint(1, 99).take()).size() <= 2);
  EXPECT_EQ(srv->Users().size(), 3u);
  admin->Send(msg::UserRemove, pbBuf().Uint(1, a->session).take());
  auto rm = a->Expect(msg::UserRemove);
  ASSERT_TRUE(rm);
  // The request had no reason, so the server names the administrator who sent it.
  EXPECT_EQ(rm->m().str(3), "removed by admin");
  admin->Send(msg::UserRemove, pbBuf().Uint(1, b->session).Str(3, "go").take());
  // Bystanders get UserRemove without field 3. The loop therefore passes over the one about alice
  // and stops at bob's own, which has the reason.
  do {
    rm = b->Expect(msg::UserRemove);  // a's departure comes first
  } while (rm && !rm->m().has(3));
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->m().str(3), "go");
  // Bob may read the frame before the server has dropped him from its list, hence the polling.
  EXPECT_TRUE(eventually([&] { return srv->Users().size() == 1; }));
}

TEST_F(VoiceTest, CryptSetup) {
  auto u = signIn("alice");
  std::string nonce(16, 'n');
  // A nonce of the right length, 16 bytes, is taken without an answer.
  EXPECT_TRUE(answerTo(*u, msg::CryptSetup, pbBuf().Bytes(2, nonce).take()).empty());
  // An empty body, a nonce of 5 bytes and a body that does not parse are all treated as a request
  // for the server's nonce, which comes back alone in field 3.
  for (std::string body : {std::string(), pbBuf().Bytes(2, "short").take(), std::string("\x0B")}) {
    auto got = answerTo(*u, msg::CryptSetup, body);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, msg::CryptSetup);
    auto m = got[0].m();
    ASSERT_EQ(m.fields.size(), 1u);
    EXPECT_EQ(m.fields[0].num, 3u);
    EXPECT_EQ(m.bytes(3).size(), 16u);
  }
}

// Encodes one entry of a VoiceTarget: sessions, a channel, a group name and the flag to include
// child channels.
std::string target(std::vector<uint64_t> sessions, std::optional<uint32_t> channel, bool children,
                   bool group = false) {
  pbBuf b;
  for (auto s : sessions) b.Uint(1, s);
  if (channel) b.Uint(2, *channel);
  if (group) b.Str(3, "g");
  if (children) b.Bool(5, true);
  return b.take();
}

TEST_F(VoiceTest, VoiceTargets) {
  auto u = signIn("alice");
  // Going through answerTo means the server has handled the message when set returns, so Targets
  // can be read at once.
  auto set = [&](uint32_t id, std::vector<std::string> targets) {
    pbBuf b;
    b.Uint(1, id);
    for (auto& t : targets) b.Bytes(2, t);
    answerTo(*u, msg::VoiceTarget, b.take());
  };
  set(0, {target({2}, {}, false)});
  set(31, {target({2}, {}, false)});
  // Ids 0 and 31 lie just outside the range 1 to 30 that is stored.
  EXPECT_TRUE(srv->Targets(u->session).empty());
  set(30, {target({2, 2, 3}, {}, false)});
  ASSERT_EQ(srv->Targets(u->session).count(30), 1u);
  // The repeated session 2 is kept once, and the order stays.
  EXPECT_EQ(srv->Targets(u->session)[30].sessions, (std::vector<uint32_t>{2, 3}));
  set(30, {target({}, {}, false, true)});  // a group only: deleted
  EXPECT_EQ(srv->Targets(u->session).count(30), 0u);
  set(4, {target({}, 4, false), target({}, 7, true)});
  auto t = srv->Targets(u->session)[4];
  // Both entries merge into one target. The children flag holds for the whole of it, although only
  // the entry for channel 7 asked for it.
  EXPECT_EQ(t.channels, (std::vector<uint32_t>{4, 7}));
  EXPECT_TRUE(t.children);
  for (uint32_t id = 1; id <= 30; ++id) set(id, {target({9}, {}, false)});
  set(5, {target({8}, {}, false)});
  // With all 30 ids in use, a new list even for an existing id is dropped, so 5 keeps session 9.
  // Once 5 is deleted, a new list is taken again.
  EXPECT_EQ(srv->Targets(u->session)[5].sessions, (std::vector<uint32_t>{9}));
  set(5, {});
  EXPECT_EQ(srv->Targets(u->session).count(5), 0u);
  // A packed list of a million sessions keeps 256.
  std::string packed;
  {
    std::string vals;
    for (uint32_t i = 1; i <= 1000000; ++i) {
      std::string one = pbBuf().Uint(1, i).take();
      // Strips the tag byte to leave the bare varint, as a packed field wants it: 300 is encoded
      // as 08 AC 02 and adds AC 02.
      vals.append(one.substr(1));
    }
    packed = pbBuf().Bytes(1, vals).take();
  }
  set(5, {packed});
  EXPECT_EQ(srv->Targets(u->session)[5].sessions.size(), 256u);
  // A malformed VoiceTarget is ignored.
  answerTo(*u, msg::VoiceTarget, "\x0B");
  EXPECT_EQ(srv->Targets(u->session).size(), 30u);
}

TEST_F(VoiceTest, PermissionQuery) {
  setGroups();
  auto u = signIn("alice");
  const uint32_t a = channelID("A"), b = channelID("B");
  // Tells no answer at all, nullopt, from an answer with an empty mask.
  auto perm = [&](std::string body) -> std::optional<uint64_t> {
    auto got = answerTo(*u, msg::PermissionQuery, body);
    if (got.empty()) return std::nullopt;
    return got[0].m().uint(2);
  };
  // Alice is in group A and gets the full mask there; in B she is left with 0x2. An unknown
  // channel gets no answer.
  EXPECT_EQ(perm(pbBuf().Uint(1, a).take()), 0xB0Eu);
  EXPECT_EQ(perm(pbBuf().Uint(1, b).take()), 0x2u);
  EXPECT_EQ(perm(pbBuf().Uint(1, 999).take()), std::nullopt);
  auto got = answerTo(*u, msg::PermissionQuery, "\x0B");  // malformed: the root
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hex(got[0].body), hex(pbBuf().Uint(1, 0).Uint(2, 0xB0E).take()));
}

TEST_F(VoiceTest, UserStats) {
  auto a = signIn("alice");
  auto b = signIn("bob");
  clock += 80;
  a->Send(msg::Ping, pbBuf().Uint(1, 1).take());
  // Waiting for the answer makes sure that the server saw the Ping at second 80. The next 10
  // seconds then give 80 + 10 = 90 online in field 16 and 10 idle in field 17.
  ASSERT_TRUE(a->Expect(msg::Ping));
  clock += 10;
  auto got = answerTo(*b, msg::UserStats, pbBuf().Uint(1, a->session).take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hex(got[0].body),
            hex(pbBuf().Uint(1, a->session).Uint(16, 90).Uint(17, 10).Bool(19, true).take()));
  EXPECT_TRUE(answerTo(*b, msg::UserStats, pbBuf().Uint(1, 99).take()).empty());
  EXPECT_TRUE(answerTo(*b, msg::UserStats, "\x0B").empty());
}

TEST_F(VoiceTest, RequestBlob) {
  setGroups();
  auto u = signIn("alice");
  auto other = signIn("bob");
  other->Send(msg::UserState, pbBuf().Str(14, "hello").take());
  // Bob's sign-in is announced first; the comment's broadcast follows.
  std::optional<Msg> st;
  do {
    st = u->Expect(msg::UserState);
  } while (st && !st->m().has(14));
  ASSERT_TRUE(st);
  // Asks for bob twice, for an unknown session and for alice. The duplicate and the unknown one
  // are dropped, and alice, who has no comment, gets an explicit empty one.
  auto got = answerTo(
      *u, msg::RequestBlob,
      pbBuf().Uint(2, other->session).Uint(2, 99).Uint(2, other->session).Uint(2, u->session).take());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hex(got[0].body), hex(pbBuf().Uint(1, other->session).Str(14, "hello").take()));
  EXPECT_EQ(hex(got[1].body), hex(pbBuf().Uint(1, u->session).Str(14, "").take()));
  // The same for channels: the root answers with an empty description and 77 is passed over.
  got = answerTo(*u, msg::RequestBlob, pbBuf().Uint(3, channelID("A")).Uint(3, 0).Uint(3, 77).take());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, msg::ChannelState);
  EXPECT_EQ(hex(got[0].body), hex(pbBuf().Uint(1, channelID("A")).Str(5, "group A").take()));
  EXPECT_EQ(hex(got[1].body), hex(pbBuf().Uint(1, 0).Str(5, "").take()));
}

// Malformed bodies after sign-in: the connection stays and the others
// notice nothing.
TEST_F(VoiceTest, MalformedMessages) {
  auto u = signIn("admin");
  auto other = signIn("bob");
  // Takes in bob's announcement first, so that it cannot turn up among the answers below.
  ASSERT_TRUE(u->Expect(msg::UserState));
  // Field 1 announces 5 bytes and 2 follow. The literal is split because "\x05ab" would be read as
  // a single hex escape.
  const std::string bad =
      "\x0A\x05"
      "ab";
  auto got = answerTo(*u, msg::Ping, bad);
  ASSERT_EQ(got.size(), 1u);  // the Ping answer with timestamp 0
  EXPECT_EQ(got[0].m().uint(1), 0u);
  got = answerTo(*u, msg::CryptSetup, bad);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, msg::CryptSetup);
  for (uint16_t t : {msg::UserStats, msg::RequestBlob, msg::UserRemove, msg::UserState, msg::TextMessage,
                     msg::VoiceTarget})
    EXPECT_TRUE(answerTo(*u, t, bad).empty()) << t;
  EXPECT_TRUE(other->Drain().empty());
  EXPECT_EQ(srv->Users().size(), 2u);
}

TEST_F(VoiceTest, MalformedAuthenticateEndsWithoutReject) {
  auto c = connect();
  c->Send(msg::Authenticate,
          "\x0A\x05"
          "ab");
  // No frame may mean a mere timeout, so Closed then confirms that the stream really ended.
  EXPECT_FALSE(c->Next());
  EXPECT_TRUE(c->Closed());
}

}  // namespace
}  // namespace kelb::server::voice::test
