#include "server/voice/fixture.hpp"

namespace kelb::server::voice::test {
namespace {

using mumble::pbBuf;

// Reads away what arrived so far (a Ping round trip marks the end).
std::vector<Msg> settle(Client& c) {
  c.Send(msg::Ping, pbBuf().Uint(1, 4241).take());
  std::vector<Msg> out;
  while (auto m = c.Next()) {
    if (m->type == msg::Ping && m->m().uint(1) == 4241) break;
    out.push_back(*m);
  }
  return out;
}

Channel group(std::string name, std::string g, std::string desc = "", int64_t pos = 0) {
  Channel c;
  c.Name = std::move(name);
  c.Group = std::move(g);
  c.Description = std::move(desc);
  c.Position = pos;
  return c;
}

TEST_F(VoiceTest, SetChannelsTwiceAndRename) {
  srv->SetChannels({group("A", "A", "group A", -1), group("B", "B")});
  auto alice = signIn("alice");
  auto bob = signIn("bob");
  settle(*alice);
  const uint32_t a = channelID("A"), b = channelID("B");
  // The ChannelState of a group channel as alice sees it.
  {
    auto c = connect();
    auto got = c->SignIn("carol");
    std::vector<std::string> states;
    for (auto& m : got)
      if (m.type == msg::ChannelState) states.push_back(hex(m.body));
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0], hex(pbBuf().Uint(1, 0).Str(3, "Alpha").Int(9, 0).take()));
    EXPECT_EQ(states[1], hex(pbBuf()
                                 .Uint(1, a)
                                 .Uint(2, 0)
                                 .Str(3, "A")
                                 .Str(5, "group A")
                                 .Int(9, -1)
                                 .Bool(12, true)
                                 .Bool(13, true)
                                 .take()));
  }
  settle(*alice);
  settle(*bob);
  srv->SetChannels({group("A", "A", "group A", -1), group("B", "B")});
  EXPECT_TRUE(settle(*alice).empty());
  // Bob enters B; B is renamed B2 in the directory.
  bob->Send(msg::UserState, pbBuf().Uint(5, b).take());
  ASSERT_TRUE(alice->Expect(msg::UserState));
  settle(*bob);
  srv->SetChannels({group("A", "A", "changed", 5), group("B2", "B")});
  const uint32_t b2 = channelID("B2");
  EXPECT_GT(b2, b);
  for (Client* c : {alice.get(), bob.get()}) {
    auto got = settle(*c);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, msg::ChannelState);
    EXPECT_EQ(got[0].m().uint(1), b2);
    EXPECT_EQ(got[0].m().uint(13), c == bob.get() ? 1u : 0u);
    EXPECT_EQ(got[1].type, msg::UserState);
    EXPECT_EQ(hex(got[1].body), hex(pbBuf().Uint(1, bob->session).Uint(5, 0).take()));
    EXPECT_EQ(got[2].type, msg::ChannelRemove);
    EXPECT_EQ(hex(got[2].body), hex(pbBuf().Uint(1, b).take()));
  }
  // The changed description is stored, seen at the next sign-in.
  EXPECT_EQ(srv->Channels()[a].Description, "changed");
  EXPECT_EQ(srv->Channels()[a].Position, 5);
  srv->SetChannels({group("A", "A"), group("B", "B")});
  EXPECT_GT(channelID("B"), b2);  // ids are never reused
}

struct StateCase {
  const char* what;
  const char* actor;  // "alice" or "admin"
  bool onOther;       // aimed at bob
  std::string body;   // without field 1
  // Expected: the refusal body, or the announcement after fields 1 and 2.
  std::string deny;
  std::string announce;
};

TEST_F(VoiceTest, UserStateTable) {
  setGroups();
  auto alice = signIn("alice");
  auto bob = signIn("bob");
  auto admin = signIn("admin");
  const uint32_t a = channelID("A"), b = channelID("B");
  const uint32_t bs = bob->session;
  std::vector<StateCase> cases = {
      {"comment on another", "alice", true, pbBuf().Str(14, "x").take(),
       pbBuf().Uint(5, 1).Uint(1, 32).Uint(3, bs).take(), ""},
      {"move into a missing channel with a mute", "alice", false, pbBuf().Uint(5, 99).Bool(9, true).take(),
       pbBuf().Uint(5, 1).Uint(1, 4).Uint(2, 99).Uint(3, alice->session).take(), ""},
      {"move into a closed channel", "alice", false, pbBuf().Uint(5, b).take(),
       pbBuf().Uint(5, 1).Uint(1, 4).Uint(2, b).Uint(3, alice->session).take(), ""},
      {"admin moves bob into A", "admin", true, pbBuf().Uint(5, a).take(),
       pbBuf().Uint(5, 1).Uint(1, 4).Uint(2, a).Uint(3, bs).take(), ""},
      {"admin moves himself anywhere", "admin", false, pbBuf().Uint(5, b).take(), "",
       pbBuf().Uint(5, b).take()},
      {"move into A", "alice", false, pbBuf().Uint(5, a).take(), "", pbBuf().Uint(5, a).take()},
      {"self deafen", "alice", false, pbBuf().Bool(10, true).take(), "",
       pbBuf().Bool(9, true).Bool(10, true).take()},
      {"self unmute", "alice", false, pbBuf().Bool(9, false).take(), "", pbBuf().Bool(9, false).take()},
      {"admin mutes bob", "admin", true, pbBuf().Bool(6, true).Bool(7, true).Bool(9, true).take(), "",
       pbBuf().Bool(6, true).Bool(7, true).take()},
      {"mute on oneself dropped", "admin", false, pbBuf().Bool(6, true).take(), "", ""},
      {"listen", "alice", false, pbBuf().Uint(21, a).Uint(21, b).Uint(21, 0).Uint(22, 77).take(), "",
       pbBuf().Uint(21, a).Uint(21, 0).Uint(22, 77).take()},
  };
  for (const StateCase& c : cases) {
    Client& actor = std::string(c.actor) == "admin" ? *admin : *alice;
    settle(*alice);
    settle(*bob);
    settle(*admin);
    pbBuf req;
    if (c.onOther) req.Uint(1, bs);
    std::string body = req.take() + c.body;
    clock += 10;
    actor.Send(msg::UserState, body);
    auto got = settle(actor);
    const uint32_t target = c.onOther ? bs : actor.session;
    if (!c.deny.empty()) {
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0].type, msg::PermissionDenied) << c.what;
      EXPECT_EQ(hex(got[0].body), hex(c.deny)) << c.what;
      EXPECT_TRUE(settle(c.onOther ? *alice : *bob).empty()) << c.what;
      continue;
    }
    if (c.announce.empty()) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    const std::string want = hex(pbBuf().Uint(1, target).Uint(2, actor.session).take() + c.announce);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(hex(got[0].body), want) << c.what;
    for (Client* o : {alice.get(), bob.get(), admin.get()}) {
      if (o == &actor) continue;
      auto seen = settle(*o);
      ASSERT_EQ(seen.size(), 1u) << c.what;
      EXPECT_EQ(hex(seen[0].body), want) << c.what;
    }
  }
  auto users = srv->Users();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1].Name, "alice");
  EXPECT_EQ(users[1].Channel, "A");
  EXPECT_FALSE(users[1].Muted);  // self unmute cleared the deafen too
  EXPECT_FALSE(users[1].Deafened);
  EXPECT_TRUE(users[2].Muted && users[2].Deafened);  // bob
}

TEST_F(VoiceTest, CommentsAndListeningBounds) {
  auto alice = signIn("alice");
  std::vector<Channel> many;
  for (int i = 0; i < 40; ++i) many.push_back(group("c" + std::to_string(i), ""));
  srv->SetChannels(many);
  settle(*alice);
  // A comment cut at 5000 bytes where a character ends.
  std::string comment = std::string(4999, 'x') + "\xC3\xA9" + "tail";
  alice->Send(msg::UserState, pbBuf().Str(14, comment).take());
  auto got = settle(*alice);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].m().str(14), std::string(4999, 'x'));
  pbBuf listen;
  for (auto& [id, c] : srv->Channels())
    if (id != 0) listen.Uint(21, id);
  clock += 10;
  alice->Send(msg::UserState, listen.take());
  got = settle(*alice);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].m().uints(21).size(), 32u);
  // A packed million-value list is bounded, and others are answered
  // meanwhile.
  auto bob = signIn("bob");
  settle(*alice);
  std::string vals;
  for (uint32_t i = 1; i <= 1000000; ++i) vals.append(pbBuf().Uint(1, i).take().substr(1));
  clock += 10;
  alice->Send(msg::UserState, pbBuf().Bytes(22, vals).take());
  bob->Send(msg::Ping, pbBuf().Uint(1, 8).take());
  EXPECT_TRUE(bob->Expect(msg::Ping));
  got = settle(*alice);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].m().uints(22).size(), 2u + 41u);
}

TEST_F(VoiceTest, TextMessages) {
  srv->SetChannels({group("A", "A"), group("B", "B")});
  const uint32_t a = channelID("A"), b = channelID("B");
  srv->SetChannels({group("A", "A"), group("B", "B"), [&] {
                      Channel c = group("A1", "");
                      c.Parent = a;
                      return c;
                    }()});
  const uint32_t a1 = channelID("A1");
  auto alice = signIn("alice");
  auto bob = signIn("bob");
  auto carol = signIn("carol");
  auto admin = signIn("admin");
  auto move = [&](Client& c, uint32_t ch) {
    clock += 10;
    c.Send(msg::UserState, pbBuf().Uint(5, ch).take());
    settle(c);
  };
  move(*carol, a1);
  move(*admin, a);
  move(*bob, b);
  clock += 10;
  bob->Send(msg::UserState, pbBuf().Uint(21, b).take());  // listening does not receive texts
  settle(*bob);
  for (Client* c : {alice.get(), bob.get(), carol.get(), admin.get()}) settle(*c);
  struct Case {
    const char* what;
    std::string fields;
    std::vector<Client*> to;
  };
  std::vector<Case> cases = {
      {"to a session in a closed group", pbBuf().Uint(2, bob->session).Uint(2, 999).take(), {bob.get()}},
      {"to a channel", pbBuf().Uint(3, a).take(), {admin.get()}},
      {"to a channel that refuses the sender", pbBuf().Uint(3, b).take(), {}},
      {"to a tree", pbBuf().Uint(4, a).take(), {admin.get(), carol.get()}},
      {"to oneself", pbBuf().Uint(2, alice->session).take(), {}},
  };
  for (const Case& c : cases) {
    clock += 10;
    std::string body = c.fields + pbBuf().Str(5, "hello").take();
    alice->Send(msg::TextMessage, body);
    EXPECT_TRUE(settle(*alice).empty()) << c.what;
    for (Client* o : {bob.get(), carol.get(), admin.get()}) {
      auto got = settle(*o);
      const bool want = std::find(c.to.begin(), c.to.end(), o) != c.to.end();
      ASSERT_EQ(got.size(), want ? 1u : 0u) << c.what;
      if (want) {
        EXPECT_EQ(got[0].type, msg::TextMessage);
        EXPECT_EQ(hex(got[0].body),
                  hex(pbBuf().Uint(1, alice->session).take() + c.fields + pbBuf().Str(5, "hello").take()))
            << c.what;
      }
    }
  }
  // Lengths.
  auto deny4 = hex(pbBuf().Uint(5, 4).take());
  clock += 10;
  alice->Send(msg::TextMessage, pbBuf().Uint(3, a).Str(5, std::string(6000, 'x')).take());
  auto got = settle(*alice);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hex(got[0].body), deny4);
  alice->Send(msg::TextMessage, pbBuf().Uint(3, a).Str(5, std::string(6000, 'x') + "<img").take());
  EXPECT_TRUE(settle(*alice).empty());
  EXPECT_EQ(settle(*admin).size(), 1u);
  alice->Send(msg::TextMessage, pbBuf().Uint(3, a).Str(5, std::string(131069, 'x') + "<img").take());
  got = settle(*alice);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hex(got[0].body), deny4);
}

TEST_F(VoiceTest, MessageBudget) {
  auto alice = signIn("alice");
  auto bob = signIn("bob");
  settle(*alice);
  int delivered = 0;
  for (int i = 0; i < 12; ++i)
    alice->Send(msg::TextMessage, pbBuf().Uint(2, bob->session).Str(5, "hi").take());
  auto got = settle(*alice);
  for (auto& m : got) {
    EXPECT_EQ(m.type, msg::PermissionDenied);
    EXPECT_EQ(hex(m.body), hex(pbBuf().Uint(5, 0).Str(4, "too many messages; wait a moment").take()));
  }
  EXPECT_EQ(got.size(), 2u);
  for (auto& m : settle(*bob))
    if (m.type == msg::TextMessage) ++delivered;
  EXPECT_EQ(delivered, 10);
  // UserState beyond the budget is dropped; after a second two more pass.
  alice->Send(msg::UserState, pbBuf().Bool(9, true).take());
  EXPECT_TRUE(settle(*alice).empty());
  clock += 1;
  alice->Send(msg::UserState, pbBuf().Bool(9, true).take());
  alice->Send(msg::TextMessage, pbBuf().Uint(2, bob->session).Str(5, "hi").take());
  alice->Send(msg::TextMessage, pbBuf().Uint(2, bob->session).Str(5, "hi").take());
  got = settle(*alice);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, msg::UserState);
  EXPECT_EQ(got[1].type, msg::PermissionDenied);
}

}  // namespace
}  // namespace kelb::server::voice::test
