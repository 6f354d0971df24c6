// Raw CoT, chats, markers and deletions posted over HTTP and received by
// real stream clients.
#include "fixture.hpp"
#include "server/devices/devices.hpp"
#include "takproto/codec.hpp"
#include "takproto/frame.hpp"

namespace kelb::server::test {
namespace {

// Posts to the CoT, chat and marker endpoints and checks both sides of each request: the HTTP
// answer, and what connected stream clients receive or the hub keeps in its cache. In these tests
// alice and bob share group A while carol is in group B, so carol's client shows whether something
// leaked across groups. Delivery is asynchronous, so positive checks wait with waitUID or until.
// This helper does not wait: it looks only at what a client has already recorded, and therefore
// belongs after a wait on that client.
bool got(const TakClient& c, const std::string& uid) {
  for (const auto& r : c.got)
    if (r.ev.UID == uid) return true;
  return false;
}

TEST_F(DashboardTest, PostedCoTIsRoutedInTheNameOfThePostingClient) {
  Start(R"(, "limits": {"maxMessageBytes": 65536})");
  auto bob = device("bob", "BOB-1", "Bravo");
  auto carol = device("carol", "CAROL-1", "Charlie");

  // The garbage between the two events is skipped and does not spoil the rest: the count is 2 and
  // the uids keep their order in the body.
  auto r = send("alice", "POST", "/api/cot",
                event("P-1", "a-f-G") + "<<garbage>> &x; </b>" + event("P-2", "a-f-G"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r), (boost::json::value{{"published", 2}, {"uids", {"P-1", "P-2"}}}));
  EXPECT_TRUE(waitUID(*bob, "P-1"));
  EXPECT_TRUE(waitUID(*bob, "P-2"));
  // The source is the server's own API client, not a device of alice's.
  EXPECT_EQ(srv_->Hub().CachedEvent("P-1")->Source->Kind, "api");

  // A TAK protocol frame works the same; the cut-off one after it is passed over.
  auto ev = cot::Parse(event("P-PB", "a-f-G"));
  ASSERT_TRUE(ev);
  const std::string pb = takproto::Marshal(*ev);
  std::string frames, cut;
  takproto::AppendStreamFrame(frames, pb);
  takproto::AppendStreamFrame(cut, pb);
  // One whole frame followed by the first ten bytes of another. The remainder cannot be completed,
  // so exactly one event is published.
  frames += cut.substr(0, 10);
  r = send("bob", "POST", "/api/cot", frames, "application/octet-stream");
  EXPECT_EQ(parse(r), (boost::json::value{{"published", 1}, {"uids", {"P-PB"}}})) << r.body;
  EXPECT_TRUE(waitUID(*bob, "P-PB"));

  // None of these holds a usable event. The third starts like a TAK protocol frame that announces
  // 127 bytes (0x7f) and has five. The long runs of "<" stay below the 65536 limit, so it is the
  // search for events that answers, not the size check.
  for (const std::string& body :
       {std::string("garbage only"), std::string("<event uid='x'/>"), std::string("\xbf\x7f") + "short",
        std::string(60000, '<'), std::string(500, ' ') + "<a>" + std::string(1200, '<') + "<b>"}) {
    r = send("alice", "POST", "/api/cot", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(parse(r).at("error"), "no valid CoT events in the request body");
  }
  // Over the message limit: refused whole, nothing published.
  std::string big = event("BIG-1", "a-f-G") + std::string(70000, ' ');
  EXPECT_EQ(send("alice", "POST", "/api/cot", big).status, 413);
  // The body starts with a valid event, so this shows that the size is checked before anything is
  // published.
  EXPECT_FALSE(cached("BIG-1"));

  // Belonging to one of the named groups is not enough; a single foreign one refuses the post.
  r = send("alice", "POST", "/api/cot?groups=A,B", event("P-3", "a-f-G"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parse(r).at("error"), "you are not in group \"B\"");
  // For alice "all" is just the name of a group she is not in; for the administrator below it
  // reaches every group.
  EXPECT_EQ(parse(send("alice", "POST", "/api/cot?groups=all", event("P-3", "a-f-G"))).at("error"),
            "you are not in group \"all\"");
  EXPECT_EQ(send("admin", "POST", "/api/cot?groups=all", event("P-ALL", "a-f-G")).status, 200);
  EXPECT_TRUE(waitUID(*carol, "P-ALL"));
  EXPECT_EQ(send("admin", "POST", "/api/cot?groups=B", event("P-B", "a-f-G")).status, 200);
  EXPECT_TRUE(waitUID(*carol, "P-B"));
  // By now carol has received events posted long after P-1, so a stray copy would already be in
  // her list.
  EXPECT_FALSE(got(*carol, "P-1"));
  EXPECT_FALSE(got(*bob, "P-B"));

  // A closed posting client is replaced by a new one.
  ClientPtr first = srv_->apiClient();
  first->Close();
  // The post must succeed although the client it would have used is closed; callers never notice
  // the change.
  EXPECT_EQ(send("alice", "POST", "/api/cot", event("P-4", "a-f-G")).status, 200);
  ClientPtr second = srv_->apiClient();
  EXPECT_NE(second->ID, first->ID);
  auto list = parse(get("admin", "/api/clients"));
  std::vector<std::uint64_t> apiIDs;
  for (const auto& c : list.as_array())
    if (c.at("kind") == "api") apiIDs.push_back(c.at("id").to_number<std::uint64_t>());
  // Exactly one API client is listed: the closed one is gone, and posting did not create several.
  EXPECT_EQ(apiIDs, std::vector<std::uint64_t>{second->ID});
}

// Every post goes out from the one API client: a caller of group B may not
// take over an object posted for group A, in the cache or on A's maps.
TEST_F(DashboardTest, APostCannotReplaceAnObjectTheCallerCannotSee) {
  Start();
  auto bob = device("bob", "BOB-1", "Bravo");          // group A
  auto carol = device("carol", "CAROL-1", "Charlie");  // group B
  ASSERT_EQ(
      send("alice", "POST", "/api/cot", event("SHARED-1", "a-f-G", R"(<remarks>by alice</remarks>)")).status,
      200);
  // The object has to be in circulation before carol tries to replace it; a uid nobody holds would
  // be free for her to use.
  ASSERT_TRUE(waitUID(*bob, "SHARED-1"));

  // carol's replacement, alone or behind an event of her own: nothing of it goes out.
  for (const std::string& body : {event("SHARED-1", "a-h-G", R"(<remarks>by carol</remarks>)"),
                                  event("CAROL-OWN", "a-f-G") + event("SHARED-1", "a-h-G")}) {
    // In the second body a harmless event comes first. All uids must be checked before anything is
    // published, or CAROL-OWN would go out ahead of the refusal.
    auto r = send("carol", "POST", "/api/cot", body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(parse(r).at("error"), "that uid belongs to an object you cannot see");
  }
  EXPECT_FALSE(cached("CAROL-OWN"));
  auto held = srv_->Hub().CachedEvent("SHARED-1");
  ASSERT_TRUE(held);
  // Still alice's type, so the cache was not overwritten by the refused a-h-G.
  EXPECT_EQ(held->Event.Type, "a-f-G");
  // Absence can only be shown by waiting a while, here 300 ms for each client.
  EXPECT_FALSE(waitUID(*carol, "SHARED-1", 300ms));
  EXPECT_FALSE(
      bob->WaitFor([](const Received& r) { return r.ev.UID == "SHARED-1" && r.ev.Type == "a-h-G"; }, 300ms));

  // Who can see it may change it: bob of the same group, and the administrator.
  EXPECT_EQ(send("bob", "POST", "/api/cot", event("SHARED-1", "a-n-G")).status, 200);
  // The answer may arrive before the cache is updated, so the new type is polled for.
  EXPECT_TRUE(until([&] { return srv_->Hub().CachedEvent("SHARED-1")->Event.Type == "a-n-G"; }));
  EXPECT_EQ(send("admin", "POST", "/api/cot", event("SHARED-1", "a-u-G")).status, 200);
  // A UID nobody holds is anyone's.
  EXPECT_EQ(send("carol", "POST", "/api/cot", event("CAROL-2", "a-f-G")).status, 200);

  std::ifstream in(file("logs/kelb-tak.log"));
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  // The log names the caller and the uid, which the HTTP answer leaves out.
  EXPECT_NE(log.find("CoT post refused: the uid belongs to an object the caller cannot see remote=127.0.0.1 "
                     "user=carol uid=SHARED-1"),
            std::string::npos)
      << log;
}

TEST_F(DashboardTest, ChatsReachTheirRoomsAndSpeakOnlyForTheirSender) {
  Start(R"(, "limits": {"maxMessageBytes": 65536})");
  auto alice = device("alice", "ALICE-1", "Alpha");
  auto bob = device("bob", "BOB-1", "Bravo");
  {
    // Known only from the device register once it has gone.
    auto gone = device("bob", "BOB-OLD", "Oldie");
  }
  // Waits for the hub to drop the device; before that, "Oldie" could still be found among the
  // connected clients and the register would go untested.
  ASSERT_TRUE(until([&] { return !srv_->Hub().ByUID("BOB-OLD"); }));
  auto chat = [&](const std::string& user, const std::string& body) {
    return send(user, "POST", "/api/chat", body);
  };

  // The room name is matched without regard to case and sent on in its usual spelling. An
  // administrator may choose the sender's name.
  auto r = chat("admin", R"({"message": "hello all", "to": "all chat rooms", "sender": "HQ"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string uid(parse(r).at("uid").as_string());
  for (TakClient* c : {alice.get(), bob.get()}) {
    auto m = waitUID(*c, uid);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ev.Type, "b-t-f");
    EXPECT_EQ(m->ev.D("__chat")->Attr("chatroom"), "All Chat Rooms");
    EXPECT_EQ(m->ev.D("__chat")->Attr("senderCallsign"), "HQ");
    // A message to everyone names no recipients, so it carries no marti element.
    EXPECT_FALSE(m->ev.D("marti"));
    EXPECT_EQ(m->ev.Remarks(), "hello all");
  }

  // To a UID: that client only, one dest; alice's own callsign, whatever she claims.
  r = chat("alice", R"({"message": "hi bob", "to": " BOB-1 ", "sender": "The Boss"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = waitUID(*bob, std::string(parse(r).at("uid").as_string()));
  ASSERT_TRUE(m);
  // The padded UID is trimmed and resolved to the device, whose callsign then names the chat.
  EXPECT_EQ(m->ev.D("__chat")->Attr("chatroom"), "Bravo");
  EXPECT_EQ(m->ev.D("__chat")->Attr("senderCallsign"), "alice");
  EXPECT_EQ(m->ev.Dests(), (std::vector<cot::Dest>{{.UID = "BOB-1"}}));

  r = chat("admin", R"({"message": "still there?", "to": "Oldie"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string old(parse(r).at("uid").as_string());
  // The recipient's UID is part of the message uid, which shows that the callsign was resolved to
  // the absent device.
  EXPECT_NE(old.find(".BOB-OLD."), std::string::npos) << old;
  ASSERT_TRUE(until([&] { return srv_->StoredChats() != nullptr; }));

  r = chat("admin", R"({"message": "anyone?", "to": "Nobody"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse(r).at("error"), "no contact called \"Nobody\"");
  // Blank text, a body that is no JSON and a missing field all end in the same error.
  for (const char* body : {R"({"message": "  "})", "not json", R"({"to": "BOB-1"})"}) {
    r = chat("alice", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(parse(r).at("error"), "message is required");
  }
  // 66000 characters exceed the configured 65536. Chat reports this as 400 with its own text,
  // unlike the 413 for raw CoT.
  r = chat("alice", fmt::format(R"({{"message": "{}"}})", std::string(66000, 'x')));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r).at("error"), "message is too long");
  // Collects whatever is still on its way, so that the loop below also sees a late copy of the
  // refused message.
  bob->Drain(300ms);
  for (const auto& g : bob->got) EXPECT_NE(g.ev.Remarks(), "anyone?");
}

TEST_F(DashboardTest, MarkersAndDeletions) {
  Start();
  auto alice = device("alice", "ALICE-1", "Alpha");
  auto carol = device("carol", "CAROL-1", "Charlie");

  // Gives no name or type, so both take defaults, and 0 minutes stands for one day, the 86400
  // seconds checked below.
  auto r = send("alice", "POST", "/api/markers", R"({"lat": 50.5, "lon": 8.5, "minutes": 0})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string uid(parse(r).at("uid").as_string());
  auto m = waitUID(*alice, uid);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ev.Type, "a-u-G");
  EXPECT_EQ(m->ev.Callsign(), "Marker");
  // The marker names the server as its parent, not the user who posted it.
  EXPECT_EQ(m->ev.D("link")->Attr("uid"), srv_->UID());
  EXPECT_TRUE(m->ev.D("archive"));
  EXPECT_NEAR(std::chrono::duration<double>(m->ev.Stale.Sub(m->ev.Time)).count(), 86400, 1);
  auto latest = parse(get("alice", "/api/cot/latest?uid=" + uid));
  ASSERT_EQ(latest.as_array().size(), 1u);
  EXPECT_EQ(latest.as_array()[0].at("source"), "server");

  // The coordinates sit exactly on the allowed limits and must pass. The huge lifetime is cut to
  // at most 366 days, 31622400 seconds, instead of overflowing when minutes are converted.
  r = send("admin", "POST", "/api/markers",
           R"({"uid": "M-1", "name": "Camp", "type": "a-f-G", "lat": -90, "lon": 180, "hae": 1e300,
               "minutes": 9223372036854775807, "color": "-16776961", "remarks": "tents"})");
  ASSERT_EQ(r.status, 200) << r.body;
  m = waitUID(*carol, "M-1");
  ASSERT_TRUE(m);
  // Clients expect a signed 32-bit number; this one is the signed form of 0xFF0000FF.
  EXPECT_EQ(m->ev.D("color")->Attr("argb"), "-16776961");
  EXPECT_EQ(m->ev.Remarks(), "tents");
  EXPECT_LE(std::chrono::duration<double>(m->ev.Stale.Sub(m->ev.Time)).count(), 366.0 * 86400 + 1);

  struct Bad {
    const char* body;
    const char* error;
  };
  for (const Bad& b : {Bad{R"({"lat": 91, "lon": 0})", "latitude or longitude out of range"},
                       Bad{R"({"lat": 0, "lon": -180.5})", "latitude or longitude out of range"},
                       Bad{R"({"lat": 0, "lon": 0, "color": "red"})", "color must be an ARGB number"},
                       Bad{R"({"lat": 0, "lon": 0, "color": "4294967296"})", "color must be an ARGB number"},
                       Bad{R"({"lat": 0, "lon": 0, "color": 1.5})", "color must be an ARGB number"},
                       Bad{R"({"lat": 0, "lon": 0, "uid": "a\u0001b"})",
                           "uid and type must not contain control characters"}}) {
    r = send("alice", "POST", "/api/markers", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(parse(r).at("error"), b.error) << b.body;
  }
  EXPECT_EQ(send("alice", "POST", "/api/markers", "[1,2").status, 400);

  // carol cannot clear group A's marker: answered as a missing one, nothing sent.
  r = send("carol", "DELETE", "/api/cot/" + uid, "");
  // A success answer keeps carol from learning that the uid exists; the cache check after it shows
  // that nothing was removed.
  EXPECT_EQ(parse(r), (boost::json::value{{"ok", true}}));
  EXPECT_TRUE(cached(uid));
  // Nor an emergency of group A.
  ASSERT_TRUE(
      alice->Send(event("ALICE-1-9-1-1", "b-a-o-tbl", R"(<emergency type="911 Alert">Alpha</emergency>)")));
  // The emergency must be registered before carol's attempt, or its survival would prove nothing.
  ASSERT_TRUE(until([&] { return srv_->Hub().Emergencies().size() == 1; }));
  EXPECT_EQ(send("carol", "DELETE", "/api/cot/ALICE-1-9-1-1", "").status, 200);
  EXPECT_EQ(srv_->Hub().Emergencies().size(), 1u);

  r = send("alice", "DELETE", "/api/cot/" + uid, "");
  EXPECT_EQ(parse(r), (boost::json::value{{"ok", true}}));
  // Clients remove an object when told by a t-x-d-d event, whose link names the uid and type to
  // delete.
  auto del = alice->WaitFor([&](const Received& x) { return x.ev.Type == "t-x-d-d"; });
  ASSERT_TRUE(del);
  EXPECT_EQ(del->ev.D("link")->Attr("uid"), uid);
  EXPECT_EQ(del->ev.D("link")->Attr("type"), "a-u-G");
  EXPECT_TRUE(del->ev.D("__forcedelete"));
  EXPECT_TRUE(until([&] { return !cached(uid); }));
  EXPECT_EQ(send("alice", "DELETE", "/api/cot/ALICE-1-9-1-1", "").status, 200);
  // The same DELETE path also ends an emergency when the caller can see it.
  EXPECT_TRUE(until([&] { return srv_->Hub().Emergencies().empty(); }));

  // Not cached: the notice links the generic type; a slash in the UID stays text.
  EXPECT_EQ(send("admin", "DELETE", "/api/cot/a%2Fb", "").status, 200);
  del = carol->WaitFor([&](const Received& x) { return x.ev.Type == "t-x-d-d"; });
  ASSERT_TRUE(del);
  // The encoded slash must be decoded after the path is split; otherwise the uid would end at "a".
  EXPECT_EQ(del->ev.D("link")->Attr("uid"), "a/b");
  EXPECT_EQ(del->ev.D("link")->Attr("type"), "a-u-G");
  // Checked last, so it covers the whole test: neither the marker nor a later copy of it reached
  // group B.
  EXPECT_FALSE(got(*carol, uid));
}

}  // namespace
}  // namespace kelb::server::test
