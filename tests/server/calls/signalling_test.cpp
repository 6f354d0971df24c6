// The signalling socket driven by scripted browsers: greeting and presence,
// ringing across groups, rooms with their limit, signal relay, declines,
// what bad input does (nothing), the per-user socket limit, the origin
// check and the socket's life (pings, silence, stop, account removal).
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

using Users = std::vector<std::string>;

TEST_F(CallsTest, GreetingAndPresenceFollowTheReachRule) {
  Start();
  Seen s =
      run({openAs("a1", "a1"), openAs("a2x", "a2"), openAs("a2y", "a2"), openAs("b1", "b1"),
           openAs("admin", "admin"), waitFor("a1", {{"t", "presence"}, {"users", js::array{"a2", "admin"}}}),
           closeIt("a2x"), closeIt("a2y"), waitFor("a1", {{"t", "presence"}, {"users", js::array{"admin"}}}),
           waitFor("b1", {{"t", "presence"}, {"users", js::array{"admin"}}})});
  for (const char* name : {"a1", "a2x", "a2y", "b1", "admin"}) {
    auto all = s.of(name);
    ASSERT_FALSE(all.empty()) << name;
    EXPECT_EQ(str(all[0].at("t")), "hello") << name;
    EXPECT_EQ(all[0].at("id").as_string().size(), 12u) << name;
    EXPECT_TRUE(all[0].at("ice").is_array()) << name;
  }
  EXPECT_EQ(str(s.of("a2y")[0].at("user")), "a2");
  EXPECT_NE(str(s.of("a2x")[0].at("id")), str(s.of("a2y")[0].at("id")));

  // Each presence went out because that socket's list changed: a1's second
  // a2 socket, b1 and the closing of one of two a2 sockets changed nothing
  // for it.
  std::vector<Users> a1;
  for (const auto& m : s.of("a1", "presence")) {
    Users u;
    for (const auto& v : m.at("users").as_array()) u.emplace_back(v.as_string());
    a1.push_back(u);
  }
  EXPECT_EQ(a1, (std::vector<Users>{{}, {"a2"}, {"a2", "admin"}, {"admin"}}));
  // Nobody sees their own name; a2 and b1 never see each other.
  for (const auto& m : s.of("a2x", "presence")) {
    for (const auto& u : m.at("users").as_array()) EXPECT_TRUE(str(u) != "a2" && str(u) != "b1") << str(u);
  }
  for (const auto& m : s.of("b1", "presence")) {
    for (const auto& u : m.at("users").as_array()) EXPECT_TRUE(str(u) == "admin") << str(u);
  }
  auto admin = s.of("admin", "presence");
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(admin.front().at("users"), (js::array{"a1", "a2", "b1"}));
}

TEST_F(CallsTest, RingingReachesReachableSocketsOnly) {
  Start();
  const std::string long64(64, 'r');
  Seen s = run({
      openAs("a1", "a1"),
      openAs("a2x", "a2"),
      openAs("a2y", "a2"),
      openAs("b1", "b1"),
      openAs("admin", "admin"),
      sendTo("a1", {{"t", "ring"}, {"room", "room-one"}, {"to", js::array{"a2"}}}),
      // Room names that break the pattern ring nobody; 4 and 64 characters do.
      sendTo("a1", {{"t", "ring"}, {"room", "abc"}, {"to", js::array{"a2"}}}),
      sendTo("a1", {{"t", "ring"}, {"room", std::string(65, 'r')}, {"to", js::array{"a2"}}}),
      sendTo("a1", {{"t", "ring"}, {"room", "ab.cd"}, {"to", js::array{"a2"}}}),
      sendTo("a1", {{"t", "ring"}, {"room", "ab cd"}, {"to", js::array{"a2"}}}),
      sendTo("a1", {{"t", "ring"}, {"room", "abcd"}, {"to", js::array{"a2"}}, {"video", true}}),
      sendTo("a1", {{"t", "ring"}, {"room", long64}, {"to", js::array{"a2"}}}),
      // Across groups nobody is rung, and the uninvited join is refused.
      sendTo("a1", {{"t", "ring"}, {"room", "room-two"}, {"to", js::array{"b1"}}}),
      sendTo("b1", {{"t", "join"}, {"room", "room-two"}}),
      waitFor("b1", {{"t", "error"}}),
      sendTo("admin", {{"t", "ring"}, {"room", "room-adm"}, {"to", js::array{"b1"}}, {"video", true}}),
      waitFor("b1", {{"t", "ring"}}),
      waitFor("a2x", {{"t", "ring"}, {"room", long64}}),
      waitFor("a2y", {{"t", "ring"}, {"room", long64}}),
  });
  for (const char* name : {"a2x", "a2y"}) {
    auto rings = s.of(name, "ring");
    ASSERT_EQ(rings.size(), 3u) << name;
    EXPECT_EQ(rings[0], (js::object{{"t", "ring"}, {"room", "room-one"}, {"from", "a1"}, {"video", false}}));
    EXPECT_EQ(str(rings[1].at("room")), "abcd");
    EXPECT_EQ(rings[1].at("video"), true);
    EXPECT_EQ(str(rings[2].at("room")), long64);
  }
  auto b1 = s.of("b1");
  auto errors = s.of("b1", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (js::object{{"t", "error"},
                                   {"room", "room-two"},
                                   {"error", "the call has ended or you were not invited"}}));
  auto rings = s.of("b1", "ring");
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0], (js::object{{"t", "ring"}, {"room", "room-adm"}, {"from", "admin"}, {"video", true}}));
}

TEST_F(CallsTest, RoomsHoldEightAndTellTheirMembers) {
  Start();
  js::array plan{openAs("a1", "a1")};
  for (int i = 1; i <= 8; ++i) plan.push_back(openAs(fmt::format("s{}", i), "a2"));
  plan.push_back(sendTo("a1", {{"t", "ring"}, {"room", "big-room"}, {"to", js::array{"a2"}}}));
  plan.push_back(waitFor("s8", {{"t", "ring"}}));
  plan.push_back(sendTo("a1", {{"t", "join"}, {"room", "big-room"}}));
  plan.push_back(waitFor("a1", {{"t", "peers"}}));
  for (int i = 1; i <= 7; ++i) {
    plan.push_back(sendTo(fmt::format("s{}", i), {{"t", "join"}, {"room", "big-room"}}));
    plan.push_back(waitFor(fmt::format("s{}", i), {{"t", "peers"}}));
  }
  plan.push_back(sendTo("s8", {{"t", "join"}, {"room", "big-room"}}));
  plan.push_back(waitFor("s8", {{"t", "error"}}));
  plan.push_back(sendTo("s1", {{"t", "leave"}, {"room", "ignored"}}));
  plan.push_back(waitFor("a1", {{"t", "left"}}));
  plan.push_back(sendTo("s8", {{"t", "join"}, {"room", "big-room"}}));
  plan.push_back(waitFor("s8", {{"t", "peers"}}));
  // A decline by someone the room does not concern tells nobody; one by an
  // invited user tells every member.
  plan.push_back(openAs("admin", "admin"));
  plan.push_back(sendTo("admin", {{"t", "decline"}, {"room", "big-room"}}));
  plan.push_back(sendTo("s1", {{"t", "decline"}, {"room", "big-room"}}));
  plan.push_back(waitFor("a1", {{"t", "declined"}}));
  Seen s = run(plan);

  auto full = s.of("s8", "error");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(str(full[0].at("error")), "the call is full");
  auto peers = s.of("s8", "peers");
  ASSERT_EQ(peers.size(), 1u);
  // a1 and s2..s7 were there when s8 came in.
  EXPECT_EQ(peers[0].at("peers").as_array().size(), 7u);
  EXPECT_EQ(str(peers[0].at("room")), "big-room");
  auto first = s.of("a1", "peers");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].at("peers").as_array().empty());

  const std::string a1id(s.of("a1")[0].at("id").as_string());
  const std::string s1id(s.of("s1")[0].at("id").as_string());
  const std::string s8id(s.of("s8")[0].at("id").as_string());
  // s2 joined after s1: its peers are a1 and s1.
  auto s2peers = s.of("s2", "peers")[0].at("peers").as_array();
  ASSERT_EQ(s2peers.size(), 2u);
  EXPECT_EQ(s2peers[0], (js::object{{"id", a1id}, {"user", "a1"}}));
  EXPECT_EQ(s2peers[1], (js::object{{"id", s1id}, {"user", "a2"}}));

  std::vector<std::string> seq;
  for (const auto& m : s.of("a1")) {
    const std::string t(m.at("t").as_string());
    if (t == "joined" || t == "left" || t == "declined") seq.push_back(t);
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"joined", "joined", "joined", "joined", "joined", "joined",
                                           "joined", "left", "joined", "declined"}));
  auto left = s.of("a1", "left");
  EXPECT_EQ(left[0], (js::object{{"t", "left"}, {"room", "big-room"}, {"peer", s1id}, {"user", "a2"}}));
  auto joined = s.of("a1", "joined");
  EXPECT_EQ(joined.back(),
            (js::object{{"t", "joined"}, {"room", "big-room"}, {"peer", s8id}, {"user", "a2"}}));
  auto declined = s.of("a1", "declined");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0], (js::object{{"t", "declined"}, {"room", "big-room"}, {"user", "a2"}}));
}

TEST_F(CallsTest, RoomEndsWithItsLastMemberAndClosingTellsTheRoom) {
  Start();
  Seen s = run({
      openAs("a1", "a1"),
      openAs("a2", "a2"),
      openAs("admin", "admin"),
      sendTo("a1", {{"t", "ring"}, {"room", "life-room"}, {"to", js::array{"a2"}}}),
      waitFor("a2", {{"t", "ring"}}),
      sendTo("a1", {{"t", "join"}, {"room", "life-room"}}),
      sendTo("a2", {{"t", "join"}, {"room", "life-room"}}),
      waitFor("a1", {{"t", "joined"}}),
      sendTo("a2", {{"t", "leave"}}),
      sendTo("a1", {{"t", "leave"}}),
      // Gone with its last member, invitations and all.
      sendTo("a2", {{"t", "join"}, {"room", "life-room"}}),
      waitFor("a2", {{"t", "error"}}),
      sendTo("a1", {{"t", "ring"}, {"room", "close-room"}, {"to", js::array{"a2"}}}),
      sendTo("a1", {{"t", "join"}, {"room", "close-room"}}),
      sendTo("a2", {{"t", "join"}, {"room", "close-room"}}),
      waitFor("a1", {{"t", "joined"}}, 2),
      closeIt("a2"),
      waitFor("a1", {{"t", "left"}}, 2),
      waitFor("admin", {{"t", "presence"}, {"users", js::array{"a1"}}}),
  });
  auto err = s.of("a2", "error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(str(err[0].at("room")), "life-room");
  EXPECT_EQ(str(err[0].at("error")), "the call has ended or you were not invited");
  const std::string a2id(s.of("a2")[0].at("id").as_string());
  auto left = s.of("a1", "left");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], (js::object{{"t", "left"}, {"room", "close-room"}, {"peer", a2id}, {"user", "a2"}}));
  EXPECT_EQ(s.presence("a1"), (Users{"admin"}));
  EXPECT_TRUE(until([&] { return srv_->Calls().rooms() == 0; })) << "rooms end with their members' sockets";
}

TEST_F(CallsTest, SignalsReachOnlyTheAddressedMemberWithinTheLimit) {
  Start();
  // "data" of exactly 60000 bytes: a string of 59998 characters and its quotes.
  const std::string fits(59998, 'd');
  const std::string over(59999, 'd');
  Seen s = run({
      openAs("a1", "a1"),
      openAs("a2", "a2"),
      openAs("b1", "b1"),
      openAs("a2z", "a2"),
      sendTo("a1", {{"t", "ring"}, {"room", "sig-room"}, {"to", js::array{"a2"}}}),
      sendTo("a1", {{"t", "join"}, {"room", "sig-room"}}),
      sendTo("a2", {{"t", "join"}, {"room", "sig-room"}}),
      waitFor("a1", {{"t", "joined"}}),
      sendTo("a2", {{"t", "signal"}, {"to", "$id:a1$"}, {"data", fits}}),
      sendTo("a2", {{"t", "signal"}, {"to", "$id:a1$"}, {"data", over}}),
      // Outside the sender's room, and from a socket in no room.
      sendTo("a2", {{"t", "signal"}, {"to", "$id:b1$"}, {"data", "nope"}}),
      sendTo("a2z", {{"t", "signal"}, {"to", "$id:a1$"}, {"data", "nope"}}),
      {{"send", "a2"}, {"raw", R"({"t":"signal","to":"$id:a1$","data":{ "sdp" : [1, {"x": null}] }})"}},
      {{"send", "a2"}, {"binary", R"({"t":"signal","to":"$id:a1$","data":"binary"})"}},
      waitFor("a1", {{"t", "signal"}, {"data", "binary"}}),
  });
  auto sig = s.of("a1", "signal");
  ASSERT_EQ(sig.size(), 3u);
  const std::string a2id(s.of("a2")[0].at("id").as_string());
  EXPECT_EQ(sig[0], (js::object{{"t", "signal"}, {"from", a2id}, {"user", "a2"}, {"data", fits}}));
  EXPECT_EQ(sig[1].at("data"), js::parse(R"({"sdp":[1,{"x":null}]})"));
  EXPECT_EQ(str(sig[2].at("data")), "binary");
  EXPECT_TRUE(s.of("b1", "signal").empty());
}

TEST_F(CallsTest, BadInputIsIgnoredAndTheSocketStays) {
  Start();
  const std::string deep =
      R"({"t":"signal","to":"x","data":)" + std::string(1100, '[') + std::string(1100, ']') + "}";
  // The names after the 32nd of a ring are not read.
  js::array many;
  for (int i = 0; i < 40; ++i) many.push_back(js::string(fmt::format("nobody{}", i)));
  many.push_back("a2");
  js::array huge;
  huge.push_back("a2");
  for (int i = 0; i < 10000; ++i) huge.push_back("x");
  Seen s = run({
      openAs("a1", "a1"),
      openAs("a2", "a2"),
      sendRaw("a1", "not json"),
      sendRaw("a1", "[1,2]"),
      sendRaw("a1", "42"),
      sendRaw("a1", R"({"room":"abcd"})"),
      sendRaw("a1", R"({"t":5,"room":"abcd"})"),
      sendRaw("a1", R"({"t":"join","room":7})"),
      sendRaw("a1", R"({"t":"ring","room":"to-five","to":5})"),
      sendRaw("a1", R"({"t":"ring","room":"to-object","to":{"x":1}})"),
      sendRaw("a1", R"({"t":"ring","room":"video-yes","to":["a2"],"video":"yes"})"),
      sendRaw("a1", R"({"t":"ring","room":"mixed-to","to":["a2",5]})"),
      sendRaw("a1", deep),
      sendRaw("a1", R"({"t":"unknown","room":"abcd"})"),
      sendTo("a1", {{"t", "ring"}, {"room", "many-names"}, {"to", many}}),
      sendTo("a1", {{"t", "ring"}, {"room", "huge-ring"}, {"to", huge}}),
      waitFor("a2", {{"t", "ring"}, {"room", "huge-ring"}}),
      sendTo("a1", {{"t", "join"}, {"room", "nope-room"}}),
      waitFor("a1", {{"t", "error"}}),
  });
  EXPECT_EQ(s.types("a1"), (std::vector<std::string>{"hello", "presence", "presence", "error"}));
  auto rings = s.of("a2", "ring");
  ASSERT_EQ(rings.size(), 1u) << "only the ring whose first name is a2";
  EXPECT_EQ(str(rings[0].at("room")), "huge-ring");
  EXPECT_EQ(s.code("a1"), 1000) << "the socket stayed until the browser closed it";
}

TEST_F(CallsTest, SocketLimitsAndRefusals) {
  Start();
  js::array plan;
  for (int i = 1; i <= 8; ++i) plan.push_back(openAs(fmt::format("s{}", i), "a2"));
  plan.push_back(openAs("ninth", "a2"));
  plan.push_back(openAs("a1", "a1"));
  plan.push_back(sendRaw("a1", std::string(70000, 'x')));
  plan.push_back(js::object{{"until_end", "a1"}});
  Seen s = run(plan);
  EXPECT_TRUE(until([&] { return srv_->Calls().conns() == 0; }));
  EXPECT_EQ(s.status("ninth"), 429);
  EXPECT_EQ(s.code("a1"), 1009);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(s.code(fmt::format("s{}", i)), 1000);

  // Every place is given back: a user may open eight again.
  plan.clear();
  for (int i = 1; i <= 8; ++i) plan.push_back(openAs(fmt::format("s{}", i), "a2"));
  s = run(plan);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(s.code(fmt::format("s{}", i)), 1000) << i;

  const std::vector<std::string> upgrade{"-H", "Connection: Upgrade",      "-H", "Upgrade: websocket",
                                         "-H", "Sec-WebSocket-Version: 13"};
  auto withKey = [&](std::string key, std::vector<std::string> more) {
    std::vector<std::string> a = upgrade;
    a.insert(a.end(), {"-H", "Sec-WebSocket-Key: " + key});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string host = fmt::format("127.0.0.1:{}", http_);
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
    auto r = get("a1", "/api/calls/ws", c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) EXPECT_EQ(parse(r.body), (js::object{{"error", c.body}}));
  }
  EXPECT_EQ(get("", "/api/calls/ws", withKey(key, {})).status, 401);
  // A page of the server's own origin opens its socket.
  s = run({openAs("own", "a1", {{"headers", js::object{{"Origin", "http://" + host}}}}),
           openAs("other", "a1", {{"headers", js::object{{"Origin", "http://localhost:1"}}}})});
  EXPECT_EQ(s.types("own").front(), "hello");
  EXPECT_EQ(s.status("other"), 403);
}

TEST_F(CallsTest, OpeningAndClosingInALoopKeepsPresenceRight) {
  Start();
  Seen s = run({
      openAs("a2", "a2"),
      openAs("b1", "b1"),
      {{"churn", "a1"}, {"times", 100}},
      openAs("a1", "a1"),
      waitFor("a2", {{"t", "presence"}, {"users", js::array{"a1"}}}, 1),
  });
  EXPECT_EQ(s.presence("a2"), (Users{"a1"}));
  // The driver closes a2 before a1 at the end.
  auto a1 = s.of("a1", "presence");
  ASSERT_FALSE(a1.empty());
  EXPECT_EQ(a1[0].at("users"), (js::array{"a2"}));
  EXPECT_EQ(s.presence("b1"), (Users{})) << "b1 never saw a1";
  for (const auto& m : s.of("b1", "presence")) EXPECT_TRUE(m.at("users").as_array().empty());
  EXPECT_TRUE(until([&] { return srv_->Calls().conns() == 0; }));
}

TEST_F(CallsTest, SilentBrowserKeepsItsSocketAVanishedOneIsDropped) {
  Timings(200ms, 1500ms);
  Start();
  Seen s = run({
      openAs("a1", "a1"),
      openAs("gone", "a2", {{"deaf", true}}),
      {{"pings", "a1"}, {"for", 3}},
      {{"until_end", "gone"}},
      waitFor("a1", {{"t", "presence"}, {"users", js::array{}}}, 2),
  });
  auto pings = s.of("a1", "_pings");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_GE(pings[0].at("n").to_number<int64_t>(), 3);
  EXPECT_EQ(s.presence("a1"), (Users{})) << "the silent socket left presence";
  EXPECT_EQ(s.code("a1"), 1000) << "the answering socket stayed";
  EXPECT_NE(s.code("gone"), 1000);
}

TEST_F(CallsTest, StopAndAccountRemovalCloseTheSockets) {
  Start();
  js::array plan{openAs("a1", "a1"),
                 openAs("a2", "a2"),
                 {{"until_end", "a2"}, {"limit", 30}},
                 {{"until_end", "a1"}, {"limit", 30}}};
  kelb::testing::Proc p(
      kPython, {script("calls_driver.py"), fmt::format("ws://127.0.0.1:{}", http_), js::serialize(plan)});
  ASSERT_TRUE(until([&] { return srv_->Calls().conns() == 2; }));
  ASSERT_TRUE(srv_->Directory().DeleteUser("a2").status);
  ASSERT_TRUE(until([&] { return srv_->Calls().conns() == 1; }));
  srv_->Stop();
  ASSERT_EQ(p.Wait(30s), 0) << p.err;
  auto v = parse(p.out);
  ASSERT_TRUE(v.is_object()) << p.out;
  Seen s;
  s.received = v.at("received").as_object();
  s.ended = v.at("ended").as_object();
  EXPECT_EQ(s.code("a2"), 1008);
  EXPECT_EQ(s.reason("a2"), "account no longer valid");
  EXPECT_EQ(s.code("a1"), 1001);
  EXPECT_EQ(s.reason("a1"), "server stopping");
}

}  // namespace
}  // namespace kelb::server::test
