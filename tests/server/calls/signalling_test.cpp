// The signalling socket driven by scripted browsers: greeting and presence,
// ringing across groups, rooms with their limit, signal relay, declines,
// what bad input does (nothing), the per-user socket limit, the origin
// check and the socket's life (pings, silence, stop, account removal).
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

using Users = std::vector<std::string>;

// Alice and bob reach each other, carol reaches neither, and admin reaches all three; the expected
// lists below follow from that. Messages are collected while the script runs and compared only
// after it ends.
TEST_F(CallsTest, GreetingAndPresenceFollowTheReachRule) {
  StartCalls();
  // The waits fix the order of events: both of bob's sockets close only after alice has seen admin
  // and bob together, so her list without bob must come from the closing. Bob has two sockets so
  // that one closing can be told from the user going away.
  Seen s = run({openAs("alice", "alice"), openAs("a2x", "bob"), openAs("a2y", "bob"),
                openAs("carol", "carol"), openAs("admin", "admin"),
                waitFor("alice", {{"t", "presence"}, {"users", js::array{"admin", "bob"}}}), closeIt("a2x"),
                closeIt("a2y"), waitFor("alice", {{"t", "presence"}, {"users", js::array{"admin"}}}),
                waitFor("carol", {{"t", "presence"}, {"users", js::array{"admin"}}})});
  // The greeting has to be the first message on every socket, since it carries the id by which
  // other members address this socket.
  for (const char* name : {"alice", "a2x", "a2y", "carol", "admin"}) {
    auto all = s.of(name);
    ASSERT_FALSE(all.empty()) << name;
    EXPECT_EQ(str(all[0].at("t")), "hello") << name;
    EXPECT_EQ(all[0].at("id").as_string().size(), 12u) << name;
    EXPECT_TRUE(all[0].at("ice").is_array()) << name;
  }
  EXPECT_EQ(str(s.of("a2y")[0].at("user")), "bob");
  // Ids belong to sockets, not to users: bob's two sockets must get different ones, or a signal
  // could not pick between them.
  EXPECT_NE(str(s.of("a2x")[0].at("id")), str(s.of("a2y")[0].at("id")));

  // Each presence went out because that socket's list changed: bob's second
  // socket, carol and the closing of one of bob's two sockets changed
  // nothing for alice.
  std::vector<Users> alice;
  for (const auto& m : s.of("alice", "presence")) {
    Users u;
    for (const auto& v : m.at("users").as_array()) u.emplace_back(v.as_string());
    alice.push_back(u);
  }
  // The whole history is compared, so a repeated list fails as well as a wrong one. It starts
  // empty because alice is alone when she opens. Bob's first socket gives the second list, admin
  // the third, and the closing of bob's last socket the fourth. Admin comes before bob although
  // bob came first, so names are sorted and not in order of arrival.
  EXPECT_EQ(alice, (std::vector<Users>{{}, {"bob"}, {"admin", "bob"}, {"admin"}}));
  // Nobody sees their own name; bob and carol never see each other.
  for (const auto& m : s.of("a2x", "presence")) {
    for (const auto& u : m.at("users").as_array())
      EXPECT_TRUE(str(u) != "bob" && str(u) != "carol") << str(u);
  }
  for (const auto& m : s.of("carol", "presence")) {
    for (const auto& u : m.at("users").as_array()) EXPECT_TRUE(str(u) == "admin") << str(u);
  }
  auto admin = s.of("admin", "presence");
  ASSERT_FALSE(admin.empty());
  // Admin opens last, so its first list is already complete. Bob appears once in spite of his two
  // sockets.
  EXPECT_EQ(admin.front().at("users"), (js::array{"alice", "bob", "carol"}));
}

// A ring goes to each open socket of a named user, provided the ringer can reach that user.
TEST_F(CallsTest, RingingReachesReachableSocketsOnly) {
  StartCalls();
  const std::string long64(64, 'r');
  // The 64-character ring is the last one alice sends to bob, so once both of his sockets have it,
  // the rings before it have been handled too. The count of 4 on alice's errors matches the four
  // bad names: 3 characters, 65 characters, a dot and a space.
  Seen s = run({
      openAs("alice", "alice"),
      openAs("a2x", "bob"),
      openAs("a2y", "bob"),
      openAs("carol", "carol"),
      openAs("admin", "admin"),
      sendTo("alice", {{"t", "ring"}, {"room", "room-one"}, {"to", js::array{"bob"}}}),
      // Room names that break the pattern ring nobody and tell the ringer
      // why; 4 and 64 characters do.
      sendTo("alice", {{"t", "ring"}, {"room", "abc"}, {"to", js::array{"bob"}}}),
      sendTo("alice", {{"t", "ring"}, {"room", std::string(65, 'r')}, {"to", js::array{"bob"}}}),
      sendTo("alice", {{"t", "ring"}, {"room", "ab.cd"}, {"to", js::array{"bob"}}}),
      sendTo("alice", {{"t", "ring"}, {"room", "ab cd"}, {"to", js::array{"bob"}}}),
      sendTo("alice", {{"t", "ring"}, {"room", "abcd"}, {"to", js::array{"bob"}}, {"video", true}}),
      sendTo("alice", {{"t", "ring"}, {"room", long64}, {"to", js::array{"bob"}}}),
      // Across groups nobody is rung, and the uninvited join is refused.
      sendTo("alice", {{"t", "ring"}, {"room", "room-two"}, {"to", js::array{"carol"}}}),
      sendTo("carol", {{"t", "join"}, {"room", "room-two"}}),
      waitFor("carol", {{"t", "error"}}),
      sendTo("admin", {{"t", "ring"}, {"room", "room-adm"}, {"to", js::array{"carol"}}, {"video", true}}),
      waitFor("carol", {{"t", "ring"}}),
      waitFor("a2x", {{"t", "ring"}, {"room", long64}}),
      waitFor("a2y", {{"t", "ring"}, {"room", long64}}),
      waitFor("alice", {{"t", "error"}}, 4),
  });
  const std::string badRoom = "a call room name has 4 to 64 letters, digits, \"_\" or \"-\"";
  std::vector<js::object> refused;
  // The blank second entry only keeps the place of the 65-character name, which is put in after
  // the loop, so that the list stands in sending order.
  for (const char* room : {"abc", "", "ab.cd", "ab cd"}) {
    refused.push_back({{"t", "error"}, {"room", room}, {"error", badRoom}});
  }
  refused[1].at("room") = std::string(65, 'r');
  // Comparing the full list also shows that alice gets no error for ringing carol: a name she
  // cannot reach is passed over without a word. Each refusal repeats the room exactly as it was
  // sent, even when it is too long.
  EXPECT_EQ(s.of("alice", "error"), refused);
  for (const char* name : {"a2x", "a2y"}) {
    auto rings = s.of(name, "ring");
    // Three of alice's seven rings to bob's sockets' user and beyond count here: room-one, abcd
    // and the 64-character name. The four with bad names and the one for carol must not show up.
    ASSERT_EQ(rings.size(), 3u) << name;
    // A ring sent without "video" arrives with it set to false, so the receiver finds the field
    // either way.
    EXPECT_EQ(rings[0],
              (js::object{{"t", "ring"}, {"room", "room-one"}, {"from", "alice"}, {"video", false}}));
    EXPECT_EQ(str(rings[1].at("room")), "abcd");
    EXPECT_EQ(rings[1].at("video"), true);
    EXPECT_EQ(str(rings[2].at("room")), long64);
  }
  auto b1 = s.of("carol");
  auto errors = s.of("carol", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (js::object{{"t", "error"},
                                   {"room", "room-two"},
                                   {"error", "the call has ended or you were not invited"}}));
  auto rings = s.of("carol", "ring");
  // Only admin's ring arrives. Alice's ring for room-two would make this two.
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0], (js::object{{"t", "ring"}, {"room", "room-adm"}, {"from", "admin"}, {"video", true}}));
}

// The limit counts sockets, not users. Alice and s1 to s7 fill the eight places, although only two
// users are present, and s8 is the ninth to try.
TEST_F(CallsTest, RoomsHoldEightAndTellTheirMembers) {
  StartCalls();
  js::array plan{openAs("alice", "alice")};
  // Eight is also the most sockets one user may have open, so bob alone could fill the room but
  // never overfill it; alice's socket makes the ninth.
  for (int i = 1; i <= 8; ++i) plan.push_back(openAs(fmt::format("s{}", i), "bob"));
  plan.push_back(sendTo("alice", {{"t", "ring"}, {"room", "big-room"}, {"to", js::array{"bob"}}}));
  // Once the ring has arrived, bob is known to be invited, and the joins below cannot be refused
  // for lack of an invitation.
  plan.push_back(waitFor("s8", {{"t", "ring"}}));
  plan.push_back(sendTo("alice", {{"t", "join"}, {"room", "big-room"}}));
  plan.push_back(waitFor("alice", {{"t", "peers"}}));
  // Waiting for each reply before the next join fixes the order of arrival, which the peer lists
  // and alice's sequence of events depend on.
  for (int i = 1; i <= 7; ++i) {
    plan.push_back(sendTo(fmt::format("s{}", i), {{"t", "join"}, {"room", "big-room"}}));
    plan.push_back(waitFor(fmt::format("s{}", i), {{"t", "peers"}}));
  }
  plan.push_back(sendTo("s8", {{"t", "join"}, {"room", "big-room"}}));
  plan.push_back(waitFor("s8", {{"t", "error"}}));
  // A leave applies to the room the socket is in. The room named here is a different one, yet
  // big-room is the one that s1 leaves.
  plan.push_back(sendTo("s1", {{"t", "leave"}, {"room", "ignored"}}));
  // The freed place must be seen before s8 tries again, or its join could still meet a full room.
  // The second try works without a new ring, so being turned away does not use up the invitation.
  plan.push_back(waitFor("alice", {{"t", "left"}}));
  plan.push_back(sendTo("s8", {{"t", "join"}, {"room", "big-room"}}));
  plan.push_back(waitFor("s8", {{"t", "peers"}}));
  // A decline by someone the room does not concern tells nobody; one by an
  // invited user tells every member.
  plan.push_back(openAs("admin", "admin"));
  plan.push_back(sendTo("admin", {{"t", "decline"}, {"room", "big-room"}}));
  // This socket has already left the room, but its user was invited, and that is enough for the
  // decline to count.
  plan.push_back(sendTo("s1", {{"t", "decline"}, {"room", "big-room"}}));
  plan.push_back(waitFor("alice", {{"t", "declined"}}));
  Seen s = run(plan);

  auto full = s.of("s8", "error");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(str(full[0].at("error")), "the call is full");
  auto peers = s.of("s8", "peers");
  ASSERT_EQ(peers.size(), 1u);
  // alice and s2..s7 were there when s8 came in.
  EXPECT_EQ(peers[0].at("peers").as_array().size(), 7u);
  EXPECT_EQ(str(peers[0].at("room")), "big-room");
  auto first = s.of("alice", "peers");
  ASSERT_EQ(first.size(), 1u);
  // The first member finds nobody there and still gets a reply, with an empty list.
  EXPECT_TRUE(first[0].at("peers").as_array().empty());

  const std::string a1id(s.of("alice")[0].at("id").as_string());
  const std::string s1id(s.of("s1")[0].at("id").as_string());
  const std::string s8id(s.of("s8")[0].at("id").as_string());
  // s2 joined after s1: its peers are alice and s1.
  auto s2peers = s.of("s2", "peers")[0].at("peers").as_array();
  // Peers are listed in the order they joined, each with socket id and user name.
  ASSERT_EQ(s2peers.size(), 2u);
  EXPECT_EQ(s2peers[0], (js::object{{"id", a1id}, {"user", "alice"}}));
  EXPECT_EQ(s2peers[1], (js::object{{"id", s1id}, {"user", "bob"}}));

  // Only room events are kept; greetings and presence would make the sequence depend on who opens
  // when.
  std::vector<std::string> seq;
  for (const auto& m : s.of("alice")) {
    const std::string t(m.at("t").as_string());
    if (t == "joined" || t == "left" || t == "declined") seq.push_back(t);
  }
  // Seven joins for s1 to s7, then s1 leaving, s8 coming in and one decline. The refused join of
  // s8 leaves no trace here, so members do not hear of failed attempts.
  EXPECT_EQ(seq, (std::vector<std::string>{"joined", "joined", "joined", "joined", "joined", "joined",
                                           "joined", "left", "joined", "declined"}));
  auto left = s.of("alice", "left");
  // The id tells which socket left; the user name could not, as seven members were bob.
  EXPECT_EQ(left[0], (js::object{{"t", "left"}, {"room", "big-room"}, {"peer", s1id}, {"user", "bob"}}));
  auto joined = s.of("alice", "joined");
  EXPECT_EQ(joined.back(),
            (js::object{{"t", "joined"}, {"room", "big-room"}, {"peer", s8id}, {"user", "bob"}}));
  auto declined = s.of("alice", "declined");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0], (js::object{{"t", "declined"}, {"room", "big-room"}, {"user", "bob"}}));
}

TEST_F(CallsTest, RoomEndsWithItsLastMemberAndClosingTellsTheRoom) {
  StartCalls();
  // The counts in the waits run over the whole script: the 2 for "peers", "joined" and "left"
  // skips the events of life-room and waits for those of close-room. Bob leaves the first room
  // with a message and the second by closing his socket.
  Seen s = run({
      openAs("alice", "alice"),
      openAs("bob", "bob"),
      openAs("admin", "admin"),
      sendTo("alice", {{"t", "ring"}, {"room", "life-room"}, {"to", js::array{"bob"}}}),
      waitFor("bob", {{"t", "ring"}}),
      sendTo("alice", {{"t", "join"}, {"room", "life-room"}}),
      waitFor("alice", {{"t", "peers"}}),
      sendTo("bob", {{"t", "join"}, {"room", "life-room"}}),
      waitFor("alice", {{"t", "joined"}}),
      sendTo("bob", {{"t", "leave"}}),
      waitFor("alice", {{"t", "left"}}),
      sendTo("alice", {{"t", "leave"}}),
      // A reply on alice's socket shows that her leave was handled.
      sendTo("alice", {{"t", "join"}, {"room", "no-such-room"}}),
      waitFor("alice", {{"t", "error"}}),
      // Gone with its last member, invitations and all.
      sendTo("bob", {{"t", "join"}, {"room", "life-room"}}),
      waitFor("bob", {{"t", "error"}}),
      sendTo("alice", {{"t", "ring"}, {"room", "close-room"}, {"to", js::array{"bob"}}}),
      waitFor("bob", {{"t", "ring"}, {"room", "close-room"}}),
      sendTo("alice", {{"t", "join"}, {"room", "close-room"}}),
      waitFor("alice", {{"t", "peers"}}, 2),
      sendTo("bob", {{"t", "join"}, {"room", "close-room"}}),
      waitFor("alice", {{"t", "joined"}}, 2),
      closeIt("bob"),
      waitFor("alice", {{"t", "left"}}, 2),
      waitFor("admin", {{"t", "presence"}, {"users", js::array{"alice"}}}),
  });
  auto err = s.of("bob", "error");
  // Bob was invited to life-room and had even been in it, yet he is refused after it empties. His
  // later join of close-room works, hence exactly one error.
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(str(err[0].at("room")), "life-room");
  EXPECT_EQ(str(err[0].at("error")), "the call has ended or you were not invited");
  const std::string a2id(s.of("bob")[0].at("id").as_string());
  auto left = s.of("alice", "left");
  ASSERT_EQ(left.size(), 2u);
  // Closing the socket tells the room the same thing as a leave message, with the same fields.
  EXPECT_EQ(left[1], (js::object{{"t", "left"}, {"room", "close-room"}, {"peer", a2id}, {"user", "bob"}}));
  EXPECT_EQ(s.presence("alice"), (Users{"admin"}));
  // Alice is still in close-room when the script ends. The server handles the closing of her
  // socket in its own time, so the count is polled and not read once.
  EXPECT_TRUE(until([&] { return srv_->Calls().rooms() == 0; }, 15s))
      << "rooms end with their members' sockets";
}

TEST_F(CallsTest, SignalsReachOnlyTheAddressedMemberWithinTheLimit) {
  StartCalls();
  // "data" of exactly 60000 bytes: a string of 59998 characters and its quotes.
  const std::string fits(59998, 'd');
  // One character more makes 59999 + 2 = 60001 bytes, just over the limit, and the signal is not
  // passed on.
  const std::string over(59999, 'd');
  // Being in a room is a matter of the socket: a2z belongs to bob, who is a member through his
  // other socket, and still cannot signal alice. The binary frame is sent last, so when alice has
  // it, bob's earlier signals have been dealt with.
  Seen s = run({
      openAs("alice", "alice"),
      openAs("bob", "bob"),
      openAs("carol", "carol"),
      openAs("a2z", "bob"),
      sendTo("alice", {{"t", "ring"}, {"room", "sig-room"}, {"to", js::array{"bob"}}}),
      waitFor("bob", {{"t", "ring"}}),
      sendTo("alice", {{"t", "join"}, {"room", "sig-room"}}),
      waitFor("alice", {{"t", "peers"}}),
      sendTo("bob", {{"t", "join"}, {"room", "sig-room"}}),
      waitFor("alice", {{"t", "joined"}}),
      // From a socket in no room; its reply shows it was handled first.
      sendTo("a2z", {{"t", "signal"}, {"to", "$id:alice$"}, {"data", "nope"}}),
      sendTo("a2z", {{"t", "join"}, {"room", "no-such-room"}}),
      waitFor("a2z", {{"t", "error"}}),
      sendTo("bob", {{"t", "signal"}, {"to", "$id:alice$"}, {"data", fits}}),
      sendTo("bob", {{"t", "signal"}, {"to", "$id:alice$"}, {"data", over}}),
      // Outside the sender's room.
      sendTo("bob", {{"t", "signal"}, {"to", "$id:carol$"}, {"data", "nope"}}),
      {{"send", "bob"}, {"raw", R"({"t":"signal","to":"$id:alice$","data":{ "sdp" : [1, {"x": null}] }})"}},
      {{"send", "bob"}, {"binary", R"({"t":"signal","to":"$id:alice$","data":"binary"})"}},
      waitFor("alice", {{"t", "signal"}, {"data", "binary"}}),
  });
  auto sig = s.of("alice", "signal");
  // Five signals are addressed to alice and three arrive: the one of 60000 bytes, the nested
  // object and the binary frame. Missing are the one from a2z and the oversized one.
  ASSERT_EQ(sig.size(), 3u);
  const std::string a2id(s.of("bob")[0].at("id").as_string());
  // The server adds "from" and "user" itself; the sender gave neither.
  EXPECT_EQ(sig[0], (js::object{{"t", "signal"}, {"from", a2id}, {"user", "bob"}, {"data", fits}}));
  EXPECT_EQ(sig[1].at("data"), js::parse(R"({"sdp":[1,{"x":null}]})"));
  EXPECT_EQ(str(sig[2].at("data")), "binary");
  EXPECT_TRUE(s.of("carol", "signal").empty());
}

TEST_F(CallsTest, BadInputIsIgnoredAndTheSocketStays) {
  StartCalls();
  // Well-formed JSON nested 1100 arrays deep, but only a little over 2000 bytes, so it is the
  // depth and not the size that is tried here.
  const std::string deep =
      R"({"t":"signal","to":"x","data":)" + std::string(1100, '[') + std::string(1100, ']') + "}";
  // The names after the 32nd of a ring are not read.
  js::array many;
  // Bob is the 41st name, behind the 32 that are read, so this ring reaches nobody.
  for (int i = 0; i < 40; ++i) many.push_back(js::string(fmt::format("nobody{}", i)));
  many.push_back("bob");
  // Here bob is the first of 10001 names and is rung: a list that is too long is cut, not refused.
  // At about 40 kB the message stays below the size that closes a socket.
  js::array huge;
  huge.push_back("bob");
  for (int i = 0; i < 10000; ++i) huge.push_back("x");
  Seen s = run({
      openAs("alice", "alice"),
      openAs("bob", "bob"),
      sendRaw("alice", "not json"),
      sendRaw("alice", "[1,2]"),
      sendRaw("alice", "42"),
      sendRaw("alice", R"({"room":"abcd"})"),
      sendRaw("alice", R"({"t":5,"room":"abcd"})"),
      sendRaw("alice", R"({"t":"join","room":7})"),
      sendRaw("alice", R"({"t":"ring","room":"to-five","to":5})"),
      sendRaw("alice", R"({"t":"ring","room":"to-object","to":{"x":1}})"),
      sendRaw("alice", R"({"t":"ring","room":"video-yes","to":["bob"],"video":"yes"})"),
      sendRaw("alice", R"({"t":"ring","room":"mixed-to","to":["bob",5]})"),
      sendRaw("alice", deep),
      sendRaw("alice", R"({"t":"unknown","room":"abcd"})"),
      sendTo("alice", {{"t", "ring"}, {"room", "many-names"}, {"to", many}}),
      sendTo("alice", {{"t", "ring"}, {"room", "huge-ring"}, {"to", huge}}),
      waitFor("bob", {{"t", "ring"}, {"room", "huge-ring"}}),
      sendTo("alice", {{"t", "join"}, {"room", "nope-room"}}),
      waitFor("alice", {{"t", "error"}}),
  });
  // The two presence lists come from alice's own opening and from bob's. The single error answers
  // the last join, which is well formed, so none of the bad messages got a reply.
  EXPECT_EQ(s.types("alice"), (std::vector<std::string>{"hello", "presence", "presence", "error"}));
  auto rings = s.of("bob", "ring");
  // A single wrong part drops the whole ring: neither the "video" that is a string nor the list
  // holding a 5 beside bob's name rings him.
  ASSERT_EQ(rings.size(), 1u) << "only the ring whose first name is bob";
  EXPECT_EQ(str(rings[0].at("room")), "huge-ring");
  EXPECT_EQ(s.code("alice"), 1000) << "the socket stayed until the browser closed it";
}

TEST_F(CallsTest, SocketLimitsAndRefusals) {
  StartCalls();
  js::array plan;
  for (int i = 1; i <= 8; ++i) plan.push_back(openAs(fmt::format("s{}", i), "bob"));
  plan.push_back(openAs("ninth", "bob"));
  plan.push_back(openAs("alice", "alice"));
  plan.push_back(sendRaw("alice", std::string(70000, 'x')));
  plan.push_back(js::object{{"until_end", "alice"}});
  Seen s = run(plan);
  // Round two below needs all eight of bob's places, so the server must have let go of the old
  // sockets first.
  EXPECT_TRUE(until([&] { return srv_->Calls().conns() == 0; }, 15s));
  // The ninth socket is turned down with an HTTP status, before it becomes a WebSocket. Alice's
  // 70000-byte message is met with close code 1009, message too big.
  EXPECT_EQ(s.status("ninth"), 429);
  EXPECT_EQ(s.code("alice"), 1009);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(s.code(fmt::format("s{}", i)), 1000);

  // Every place is given back: a user may open eight again.
  plan.clear();
  for (int i = 1; i <= 8; ++i) plan.push_back(openAs(fmt::format("s{}", i), "bob"));
  s = run(plan);
  // A place still held by an earlier socket, or by the refused ninth, would turn one of these
  // away.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(s.code(fmt::format("s{}", i)), 1000) << i;

  const std::vector<std::string> upgrade{"-H", "Connection: Upgrade",      "-H", "Upgrade: websocket",
                                         "-H", "Sec-WebSocket-Version: 13"};
  // Builds a complete handshake around the given key, so that a case differs from a good request
  // only in its key or in the headers added.
  auto withKey = [&](std::string key, std::vector<std::string> more) {
    std::vector<std::string> a = upgrade;
    a.insert(a.end(), {"-H", "Sec-WebSocket-Key: " + key});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // A well-formed key, so the cases that use it get past the key check and are judged by their
  // origin or login.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string host = fmt::format("127.0.0.1:{}", http_);
  // An empty body means that only the status is compared. The origin with the port one higher
  // shows that the port counts, not just the host.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      {{}, 426, ""},
      {withKey("bad-key", {}), 400, ""},
      {withKey(key, {"-H", "Origin: http://evil.example"}), 403, "cross-origin call socket refused"},
      {withKey(key, {"-H", fmt::format("Origin: http://127.0.0.1:{}", http_ + 1)}), 403,
       "cross-origin call socket refused"},
      {withKey(key, {"-H", "Origin: null"}), 403, "cross-origin call socket refused"},
  };
  for (const auto& c : cases) {
    auto r = fetch("alice", "/api/calls/ws", c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) EXPECT_EQ(parseText(r.body), (js::object{{"error", c.body}}));
  }
  EXPECT_EQ(fetch("", "/api/calls/ws", withKey(key, {})).status, 401);
  // A page of the server's own origin opens its socket.
  s = run({openAs("own", "alice", {{"headers", js::object{{"Origin", "http://" + host}}}}),
           openAs("other", "alice", {{"headers", js::object{{"Origin", "http://localhost:1"}}}})});
  EXPECT_EQ(s.types("own").front(), "hello");
  EXPECT_EQ(s.status("other"), 403);
}

TEST_F(CallsTest, OpeningAndClosingInALoopKeepsPresenceRight) {
  StartCalls();
  // Alice opens and closes 100 times before she opens to stay, so a late update from an earlier
  // round would show up as a wrong last list.
  Seen s = run({
      openAs("bob", "bob"),
      openAs("carol", "carol"),
      {{"churn", "alice"}, {"times", 100}},
      openAs("alice", "alice"),
      waitFor("bob", {{"t", "presence"}, {"users", js::array{"alice"}}}, 1),
  });
  EXPECT_EQ(s.presence("bob"), (Users{"alice"}));
  // The driver closes bob before alice at the end.
  auto a1 = s.of("alice", "presence");
  ASSERT_FALSE(a1.empty());
  // Only the first list is compared, because bob's closing at the end changes the later ones.
  EXPECT_EQ(a1[0].at("users"), (js::array{"bob"}));
  EXPECT_EQ(s.presence("carol"), (Users{})) << "carol never saw alice";
  for (const auto& m : s.of("carol", "presence")) EXPECT_TRUE(m.at("users").as_array().empty());
  EXPECT_TRUE(until([&] { return srv_->Calls().conns() == 0; }, 15s));
}

TEST_F(CallsTest, SilentBrowserKeepsItsSocketAVanishedOneIsDropped) {
  StartCalls();
  // Set before the script opens its sockets; the short times let pings arrive and the silent
  // socket be dropped within the run.
  srv_->Calls().SetTimings(200ms, 1500ms);
  // Alice gets an empty list twice: on opening, before bob is there, and again when his silent
  // socket is dropped. The count of 2 waits for the second.
  Seen s = run({
      openAs("alice", "alice"),
      openAs("gone", "bob", {{"deaf", true}}),
      {{"pings", "alice"}, {"for", 3}},
      {{"until_end", "gone"}},
      waitFor("alice", {{"t", "presence"}, {"users", js::array{}}}, 2),
  });
  auto pings = s.of("alice", "_pings");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_GE(pings[0].at("n").to_number<int64_t>(), 3);
  EXPECT_EQ(s.presence("alice"), (Users{})) << "the silent socket left presence";
  EXPECT_EQ(s.code("alice"), 1000) << "the answering socket stayed";
  // Code 1000 would mean a normal close; the socket was cut off instead.
  EXPECT_NE(s.code("gone"), 1000);
}

TEST_F(CallsTest, StopAndAccountRemovalCloseTheSockets) {
  StartCalls();
  js::array plan{openAs("alice", "alice"),
                 openAs("bob", "bob"),
                 {{"until_end", "bob"}, {"limit", 30}},
                 {{"until_end", "alice"}, {"limit", 30}}};
  // The script is started without waiting for its end, because the account removal and the stop
  // have to happen while its sockets are open.
  auto p = begin(plan);
  ASSERT_TRUE(until([&] { return srv_->Calls().conns() == 2; }, 15s));
  ASSERT_TRUE(srv_->Directory().DeleteUser("bob").status);
  // Bob's socket must be gone before the server stops, or it could be closed for the stop and not
  // for the removed account. Alice's place stays.
  ASSERT_TRUE(until([&] { return srv_->Calls().conns() == 1; }, 15s));
  srv_->Stop();
  Seen s = finish(*p);
  // The codes tell the browser the two cases apart: 1008 is a policy violation, 1001 an endpoint
  // going away.
  EXPECT_EQ(s.code("bob"), 1008);
  EXPECT_EQ(s.reason("bob"), "account no longer valid");
  EXPECT_EQ(s.code("alice"), 1001);
  EXPECT_EQ(s.reason("alice"), "server stopping");
}

}  // namespace
}  // namespace kelb::server::test
