// The endpoints TAK tools call beside the main API, driven with curl and TAK
// clients against a running server: UID properties and sync sequences, UID
// search, cached UIDs and counts, the COP views, the VBM settings with their
// effect on delivery, and the list of live server links.
#include <set>

#include "fixture.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/marti/properties.hpp"
#include "server/missions/missions.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::test {
namespace {

// A JSON string's text, any other value's JSON.
std::string text(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : bj::serialize(v);
}

// The offset moves the clock before the date is taken, so minus 24 hours gives yesterday, also
// across a month's end. Month and day are padded to two digits because the UID search refuses a
// date such as 2026-1-01.
std::string today(std::chrono::hours offset = {}) {
  cot::CivilTime c = (cot::Now() + offset).ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day);
}

using Extras = MartiServer;

// The steps share one store and build on each other: the lists of UIDs and the values read after
// the restart follow from all the puts and deletes before them, so a put added early on can change
// what later lines expect.
TEST_F(Extras, PropertiesAreStoredOncePerValueAndSurviveARestart) {
  const std::string path = "/Marti/api/properties/ANDROID-1";
  auto put = [&](const std::string& body) { return send("PUT", path, "alice", body); };
  // Reads as bob what alice stored, so each call also shows that properties are not kept per user.
  auto values = [&](const std::string& key) {
    auto r = get(path + "/" + key, "bob");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  };

  auto r = put(R"({"key":"color","value":"red"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(v.at("type"), "KeyValuePair");
  EXPECT_EQ(bj::serialize(v.at("data")), R"({"color":"red"})");
  // A repeated value is answered with 200 like a new one but adds nothing: red, red, blue reads
  // back as red, blue, in the order of first storing.
  EXPECT_EQ(put(R"({"key":"color","value":"red"})").status, 200);
  EXPECT_EQ(put(R"({"key":"color","value":"blue"})").status, 200);
  EXPECT_EQ(bj::serialize(values("color").at("data")), R"(["red","blue"])");

  // One member names the key; quotes around a text are dropped, numbers and
  // objects become their JSON text, and of several members the first counts.
  EXPECT_EQ(put(R"({"callsign":"Alpha 1"})").status, 200);
  // The value arrives as "x" with its quotes and is stored as a bare x.
  EXPECT_EQ(put(R"({"callsign":"\"x\""})").status, 200);
  // Here spaces stand outside the quotes. They are trimmed but the quotes stay, so the stored text
  // is "y" with its quotes, as the list for callsign shows below.
  EXPECT_EQ(put(R"({"callsign":" \"y\" "})").status, 200);
  EXPECT_EQ(put(R"({"key":"count","value":5})").status, 200);
  // A key without a value is no error: it is stored as the text null.
  EXPECT_EQ(put(R"({"key":"nothing"})").status, 200);
  EXPECT_EQ(put(R"({"key":"obj","value":{"b":1,"a":"<"}})").status, 200);
  EXPECT_EQ(put(R"({"first":"1","second":"2"})").status, 200);
  // The word all in the key's place answers an object with one array per key. The copy made here
  // matters, since the parsed answer is a temporary that is gone after this line.
  auto all = values("all").at("data").as_object();
  EXPECT_EQ(bj::serialize(all.at("callsign")), R"(["Alpha 1","x","\"y\""])");
  EXPECT_EQ(bj::serialize(all.at("count")), R"(["5"])");
  EXPECT_EQ(bj::serialize(all.at("nothing")), R"(["null"])");
  EXPECT_EQ(std::string(all.at("obj").as_array()[0].as_string()), R"({"a":"\u003c","b":1})");
  EXPECT_TRUE(all.contains("first"));
  EXPECT_FALSE(all.contains("second"));

  // Refused bodies store nothing.
  struct Bad {
    std::string body, error;
  };
  // The answer to a body that is no JSON object or has no members. Bodies that do name a key but
  // break a rule on its length get the other text.
  const std::string expected = R"(expected {"key": "value"})";
  // The two long entries are one past the limits: a key of 257 bytes and a value of 8193. The
  // doubled braces are how fmt writes a single one.
  const std::vector<Bad> bad{
      {"not json", expected},
      {"{}", expected},
      {"null", expected},
      {"[1]", expected},
      {R"({"key":"","value":"v"})", "key and value are required"},
      {fmt::format(R"({{"key":"{}","value":"v"}})", std::string(257, 'k')), "key and value are required"},
      {fmt::format(R"({{"key":"k","value":"{}"}})", std::string(8193, 'v')), "key and value are required"},
  };
  // The refused bodies go to a UID of their own, so the reads of BAD-1 and the list of UIDs
  // further down can show that nothing was kept.
  for (const Bad& b : bad) {
    auto res = send("PUT", "/Marti/api/properties/BAD-1", "alice", b.body);
    EXPECT_EQ(res.status, 400) << b.body.substr(0, 40);
    EXPECT_EQ(text(parse(res.body).at("error")), b.error) << b.body.substr(0, 40);
  }
  // The largest key and value that are accepted, 256 and 8192 bytes. This also puts OK-1 in the
  // list of UIDs, where the later steps expect it.
  EXPECT_EQ(send("PUT", "/Marti/api/properties/OK-1", "alice",
                 fmt::format(R"({{"key":"{}","value":"{}"}})", std::string(256, 'k'), std::string(8192, 'v')))
                .status,
            200);

  // Unknown UIDs and keys read as empty.
  EXPECT_EQ(bj::serialize(parse(get("/Marti/api/properties/BAD-1/all", "bob").body).at("data")), "{}");
  // A single key that is unknown reads as an empty array, where all reads as an empty object.
  // Neither is a 404.
  EXPECT_EQ(bj::serialize(parse(get("/Marti/api/properties/BAD-1/color", "bob").body).at("data")), "[]");
  EXPECT_EQ(bj::serialize(parse(get(path + "/shape", "bob").body).at("data")), "[]");

  EXPECT_EQ(put(R"({"key":"a","value":"1"})").status, 200);
  // Stored last but listed first below: the UIDs come back sorted, not in the order of their
  // arrival.
  ASSERT_EQ(send("PUT", "/Marti/api/properties/0-first", "bob", R"({"key":"a","value":"1"})").status, 200);
  auto uids = parse(get("/Marti/api/properties/uids", "bob").body);
  EXPECT_EQ(uids.at("type"), "UIDs");
  EXPECT_EQ(bj::serialize(uids.at("data")), R"(["0-first","ANDROID-1","OK-1"])");

  // Removing a key keeps the UID listed; removing all of them drops it.
  auto del = get(path + "/a", "alice", {"-X", "DELETE"});
  EXPECT_EQ(del.status, 200);
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(values("all").at("data").as_object().contains("a"));
  // This was the only key of 0-first, yet the UID stays in the list with nothing under it.
  EXPECT_EQ(get("/Marti/api/properties/0-first/a", "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_EQ(bj::serialize(parse(get("/Marti/api/properties/uids", "bob").body).at("data")),
            R"(["0-first","ANDROID-1","OK-1"])");
  EXPECT_EQ(get("/Marti/api/properties/OK-1/all", "alice", {"-X", "DELETE"}).status, 200);
  // Deleting from a UID that was never stored succeeds as well, so a client may repeat a delete.
  EXPECT_EQ(get("/Marti/api/properties/NONE/all", "alice", {"-X", "DELETE"}).status, 200);
  EXPECT_EQ(bj::serialize(parse(get("/Marti/api/properties/uids", "bob").body).at("data")),
            R"(["0-first","ANDROID-1"])");

  // From here on the values come from what the server wrote to disk, and must have kept their
  // order and their exact text.
  restart();
  EXPECT_TRUE(fs::exists(fs::path(root_) / "db" / "properties.jsonl"));
  EXPECT_EQ(bj::serialize(values("color").at("data")), R"(["red","blue"])");
  EXPECT_EQ(bj::serialize(values("callsign").at("data")), R"(["Alpha 1","x","\"y\""])");

  // A store that refuses the write is reported, not answered as success.
  ASSERT_TRUE(srv_->PropertyStore()->Close());
  // The body is a valid one, so the 500 can come from the closed store alone. No write works after
  // the close, which is why this step ends the test.
  auto refused = put(R"({"key":"color","value":"green"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(parse(refused.body).at("error"), "store: collection is closed");
  EXPECT_EQ(get(path + "/color", "alice", {"-X", "DELETE"}).status, 500);
}

TEST_F(Extras, SyncSequencesCountPerKeyAndNeverRepeat) {
  // Three callers, one of them without a user, share the counters: x goes on from 1 to 2 for
  // another user, while y starts at 1 again.
  EXPECT_EQ(get("/Marti/api/sync/sequence/x", "alice").body, "1");
  EXPECT_EQ(get("/Marti/api/sync/sequence/x", "bob").body, "2");
  EXPECT_EQ(get("/Marti/api/sync/sequence/y").body, "1");

  // Each thread writes its own element, and the vector has its full size before the first thread
  // starts, so no element moves and no lock is needed.
  std::vector<std::string> bodies(100);
  std::vector<std::thread> callers;
  for (auto& b : bodies) {
    // The reference is to the vector's element, which outlives the thread; the port is copied.
    // Connection: close lets the end of the connection mark the end of the reply.
    callers.emplace_back([&b, port = http_] {
      std::string reply = rawExchange(
          port, "GET /Marti/api/sync/sequence/c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
          20s);
      size_t end = reply.find("\r\n\r\n");
      if (reply.starts_with("HTTP/1.1 200") && end != std::string::npos) b = reply.substr(end + 4);
    });
  }
  // The bodies may be read only after every thread has ended.
  for (auto& t : callers) t.join();
  std::set<std::string> distinct(bodies.begin(), bodies.end());
  EXPECT_EQ(distinct.size(), 100u);
  std::set<int> numbers;
  // A failed call leaves its body empty, and atoi makes that 0. One failure among 100 could still
  // give 100 distinct texts, 99 numbers and the empty one, but then the smallest number is 0 and
  // the next check fails.
  for (const auto& b : bodies) numbers.insert(std::atoi(b.c_str()));
  EXPECT_EQ(*numbers.begin(), 1);
  // 100 distinct numbers from 1 to 100 leave no room for a gap or a repeat.
  EXPECT_EQ(*numbers.rbegin(), 100);
}

TEST_F(Extras, UIDSearchByDateSeesWhatTheClientEndpointsShow) {
  auto bob = tcpClient("bob");
  ASSERT_TRUE(bob->Send(selfReport("BOB-1", "Bob")));
  waitUID("BOB-1");
  // The report is handled while the test runs on, so the search has to wait until the register
  // holds the device.
  ASSERT_TRUE(until([&] { return srv_->DeviceRegister()->Get("BOB-1").has_value(); }));

  auto search = [&](const std::string& user, const std::string& from, const std::string& to) {
    auto r = get(fmt::format("/Marti/api/uidsearch?startDate={}&endDate={}", from, to), user);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("type"), "com.bbn.marti.network.UIDResult");
    return v.at("data");
  };
  // Starting a day early keeps a device seen shortly before midnight inside the window.
  const std::string from = today(-std::chrono::hours(24)), to = today();
  auto all = search(admin_, from, to);
  // This list and the next describe the same rows in the same order: Bob goes with BOB-1, OLDA
  // with OLD-alice.
  EXPECT_EQ(field(all, "callsign"), (std::vector<std::string>{"ANON", "Bob", "GONE", "OLDA"}));
  EXPECT_EQ(field(all, "uid"), (std::vector<std::string>{"ANON-1", "BOB-1", "GONE-1", "OLD-alice"}));
  // Groups decide: a live device through its client, any other through its
  // account; a device whose account is gone only for administrators.
  EXPECT_EQ(field(search("alice", from, to), "uid"), std::vector<std::string>{"OLD-alice"});
  // carol finds bob's live device, which alice does not.
  EXPECT_EQ(field(search("carol", from, to), "uid"), (std::vector<std::string>{"BOB-1", "OLD-alice"}));
  EXPECT_EQ(field(search("", from, to), "uid"), std::vector<std::string>{"ANON-1"});
  // Nothing was seen in a window long past, nor in one yet to come.
  EXPECT_EQ(bj::serialize(search(admin_, "2020-01-01", "2020-01-02")), "[]");
  // A window may be a single day: equal dates are accepted and simply find nothing here.
  EXPECT_EQ(bj::serialize(search(admin_, "2099-01-01", "2099-01-01")), "[]");

  // In turn: no dates, one date missing, a month of one digit, a day the calendar lacks, no dates
  // at all in the values, and a time after the date. All get the same answer, so a client cannot
  // tell from it which date was wrong.
  for (const char* q : {"", "?startDate=2026-01-01", "?startDate=2026-1-01&endDate=2026-01-01",
                        "?startDate=2026-02-30&endDate=2026-03-01", "?startDate=x&endDate=y",
                        "?startDate=2026-01-01T00:00&endDate=2026-01-01"}) {
    auto r = get(std::string("/Marti/api/uidsearch") + q, "alice");
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(parse(r.body).at("error"), "startDate and endDate are required as YYYY-MM-DD") << q;
  }
}

TEST_F(Extras, CachedUIDsMatchByVisibleGroupsAndTheCacheIsCounted) {
  ASSERT_TRUE(srv_->Directory().EnsureGroup("A", "", false));
  ASSERT_TRUE(srv_->Directory().EnsureGroup("B", "", false));
  srv_->Publish(*cot::Parse(marker("android-1234")));
  srv_->PublishTo(*cot::Parse(marker("ANDROID-b")), {"B"});
  srv_->Publish(*cot::Parse(marker("other-1")));
  // All three events must be in the cache first, or a match could run before the last one arrives.
  ASSERT_TRUE(until([&] { return srv_->Hub().CachedCount() == 3; }));

  auto match = [&](const std::string& user, const std::string& search) {
    auto r = get("/Marti/api/cot/matchUid?search=" + search, user);
    EXPECT_EQ(r.status, 200);
    return bj::serialize(parse(r.body));
  };
  EXPECT_EQ(match("alice", "ANDROID"), R"(["android-1234"])");
  // The search decodes to android with a space on either side, which are trimmed, and case is
  // ignored in matching. The result is still sorted by bytes, so ANDROID-b comes before
  // android-1234.
  EXPECT_EQ(match("bob", "%20android%20"), R"(["ANDROID-b","android-1234"])");
  // An empty search matches every cached UID the user may see.
  EXPECT_EQ(match(admin_, ""), R"(["ANDROID-b","android-1234","other-1"])");
  EXPECT_EQ(match("alice", "zzz"), "[]");

  auto count = get("/Marti/api/database/cotCount", admin_);
  ASSERT_EQ(count.status, 200);
  auto v = parse(count.body);
  EXPECT_EQ(v.at("type"), "java.util.Map");
  EXPECT_EQ(bj::serialize(v.at("data")), R"({"cotEvents":3,"cotImages":0})");
  EXPECT_EQ(get("/Marti/api/database/cotCount", "alice").status, 403);
}

TEST_F(Extras, MissionCountsAndCOPViews) {
  // Only the missions made here: the checklist template mission every server holds is left out.
  ASSERT_TRUE(srv_->MissionStore()->Delete("exchecktemplates"));
  ASSERT_TRUE(srv_->Directory().EnsureGroup("A", "", false));
  ASSERT_TRUE(srv_->Directory().EnsureGroup("B", "", false));
  struct M {
    std::string name, tool, path;
    std::vector<std::string> groups;
    bool password = false;
  };
  // The paths spell the same places differently, with and without outer slashes, and operations
  // merely begins with the letters of ops. The tools differ in case. plain is the one mission
  // without a tool and the one with a password.
  const std::vector<M> missions{
      {"ops-a", "VBM", "ops", {}},
      {"ops-b", "vbm", "/ops/north/", {"A"}},
      {"ops-c", "vbm", "operations", {}},
      {"ops-d", "vbm", "/ops", {"B"}},
      {"plain", "", "ops", {}, true},
      {"tree", "vbm", "a//b", {}},
      {"flat", "vbm", "", {}},
      {"other", "cop", "ops", {}},
  };
  for (const M& m : missions) {
    ASSERT_TRUE(srv_->MissionStore()->Upsert(m.name, [&](Mission& x, bool) -> Status {
      x.Name = m.name;
      x.GUID = "guid-" + m.name;
      x.Tool = m.tool;
      x.Path = m.path;
      x.Groups = m.groups;
      if (m.password) x.PasswordHash = "pbkdf2$x";
      return Ok();
    }));
  }
  auto count = [&](const std::string& query) {
    auto r = get("/Marti/api/missioncount" + query, "alice");
    EXPECT_EQ(parse(r.body).at("type"), "Mission");
    return bj::serialize(parse(r.body).at("data"));
  };
  // public stands for missions without a tool. That is plain alone, and its password rules it out.
  EXPECT_EQ(count("?tool=public&passwordProtected=false"), "0");
  // The tool matches in any case, but False is not taken for false, so the password filter falls
  // away and plain is counted.
  EXPECT_EQ(count("?tool=PUBLIC&passwordProtected=False"), "1");
  // Groups play no part in the count: ops-d is included for alice, although the lists below hide
  // it from her.
  EXPECT_EQ(count(""), "8");
  EXPECT_EQ(count("?tool=vbm"), "6");
  EXPECT_EQ(count("?passwordProtected=false"), "7");

  auto names = [&](const std::string& query, const std::string& user) {
    auto r = get("/Marti/api/cops" + query, user);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("type"), "Mission");
    return field(v.at("data"), "name");
  };
  using L = std::vector<std::string>;
  // Paths match by whole segments with outer slashes ignored: /ops/ finds ops and /ops/north/ but
  // not operations. ops-d belongs to group B and is missing for alice.
  EXPECT_EQ(names("?path=/ops/", "alice"), (L{"ops-a", "ops-b"}));
  EXPECT_EQ(names("?path=/ops/", admin_), (L{"ops-a", "ops-b", "ops-d"}));
  EXPECT_EQ(names("?path=ops/north", admin_), (L{"ops-b"}));
  EXPECT_EQ(names("", "alice"), (L{"flat", "ops-a", "ops-b", "ops-c", "tree"}));
  EXPECT_EQ(names("?path=/ops/&offset=5", admin_), L{});
  // A size of 0 means no limit, not an empty page.
  EXPECT_EQ(names("?path=/ops/&size=0", admin_), (L{"ops-a", "ops-b", "ops-d"}));
  // Offset and size apply to the sorted matches: of ops-a, ops-b and ops-d, skipping one and
  // taking one leaves ops-b.
  EXPECT_EQ(names("?path=/ops/&offset=1&size=1", admin_), (L{"ops-b"}));
  // An offset that is no number and a negative size are ignored, not refused.
  EXPECT_EQ(names("?path=/ops/&offset=x&size=-2", admin_), (L{"ops-a", "ops-b", "ops-d"}));

  auto tree = [&](const std::string& user) {
    auto r = get("/Marti/api/cops/hierarchy", user);
    auto v = parse(r.body);
    EXPECT_EQ(v.at("type"), "CopHierarchyNode");
    return bj::serialize(v.at("data"));
  };
  // Nodes stand in the order in which the missions, by name, first bring them up, so a from tree
  // comes last. The double slash in a//b gives a node with an empty name, and flat, having no
  // path, adds none.
  EXPECT_EQ(tree(admin_),
            R"([{"name":"ops","children":[{"name":"north","children":[]}]},)"
            R"({"name":"operations","children":[]},)"
            R"({"name":"a","children":[{"name":"","children":[{"name":"b","children":[]}]}]}])");
  // ops-b is hidden from bob, and north goes with it; ops remains because of ops-a and ops-d.
  EXPECT_EQ(tree("bob"), R"([{"name":"ops","children":[]},{"name":"operations","children":[]},)"
                         R"({"name":"a","children":[{"name":"","children":[{"name":"b","children":[]}]}]}])");

  // Another COP tool takes the place of "vbm".
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.vbm.copTool = "COP";
    return Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(names("", "alice"), (L{"other"}));
  EXPECT_EQ(tree("alice"), R"([{"name":"ops","children":[]}])");
}

TEST_F(Extras, VBMSettingsWithholdChatAndPositionsFromOrdinaryClients) {
  auto getConfig = [&] { return get("/Marti/vbm/api/config", "alice"); };
  // The classification and the tool are left out while they are empty, so this answer has three
  // members and the later one five.
  EXPECT_EQ(getConfig().body, "{\"vbmEnabled\":false,\"saDisabled\":false,\"chatDisabled\":false}\n");
  EXPECT_EQ(send("POST", "/Marti/vbm/api/config", "alice", R"({"vbmEnabled":true})").status, 403);
  // Sets two values that the next request is measured against: copTool must survive it, saDisabled
  // must not.
  auto [c0, st0] = srv_->UpdateConfig([](Config& c) {
    c.vbm.copTool = "cop";
    c.vbm.saDisabled = true;
    return Ok();
  });
  ASSERT_TRUE(st0);
  auto set =
      send("POST", "/Marti/vbm/api/config", admin_,
           R"({"VBMEnabled":true,"chatDisabled":true,"copTool":"zzz","networkClassification":"SECRET"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(set.body.empty());
  // The body did not mention saDisabled, which therefore went from true to false: a post replaces
  // the flags and does not merge them. Its copTool zzz was ignored, and VBMEnabled was accepted
  // despite its spelling.
  EXPECT_EQ(getConfig().body,
            "{\"vbmEnabled\":true,\"saDisabled\":false,\"chatDisabled\":true,"
            "\"networkClassification\":\"SECRET\",\"copTool\":\"cop\"}\n");
  auto cls = get("/Marti/vbm/api/classification", "bob");
  EXPECT_EQ(cls.body, "SECRET");
  EXPECT_EQ(cls.headers["content-type"], "text/plain; charset=utf-8");
  auto bad = send("POST", "/Marti/vbm/api/config", admin_, "nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(parse(bad.body).as_object().contains("error"));
  EXPECT_TRUE(srv_->Config()->vbm.chatDisabled) << "a refused body leaves the settings";

  // Two ordinary clients and a relay, all in the anonymous group.
  auto a = tcpClient(), b = tcpClient();
  ASSERT_TRUE(a->Send(selfReport("A-1", "A")));
  ASSERT_TRUE(b->Send(selfReport("B-1", "B")));
  ASSERT_TRUE(gotUID(*b, "A-1", 10s)) << "positions still flow";
  // The relay is put into the hub by hand, and the test itself empties its outgoing queue in place
  // of a connection.
  ClientPtr relay = srv_->relayClient("peer", "relay", "127.0.0.1:9", {});
  ASSERT_TRUE(srv_->Hub().Add(relay));
  std::vector<MessagePtr> relayed;
  // The callsign tells apart two reports of one UID: A-1 is sent twice, and only the second is
  // called A moved.
  auto relayGot = [&](const std::string& uid, const std::string& callsign = "") {
    return until([&] {
      relay->Out().Drain(relayed, 64);
      return std::any_of(relayed.begin(), relayed.end(), [&](auto& m) {
        return m->Event.UID == uid && (callsign.empty() || m->Event.Callsign() == callsign);
      });
    });
  };
  auto chat = [](const std::string& uid) {
    return fmt::format(
        R"(<event version="2.0" uid="{}" type="b-t-f" how="h-g-i-g-o" time="2026-01-01T00:00:00Z" )"
        R"(start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="0" lon="0"/>)"
        R"(<detail><remarks>hello</remarks></detail></event>)",
        uid);
  };
  ASSERT_TRUE(a->Send(chat("CHAT-1")));
  EXPECT_TRUE(relayGot("CHAT-1")) << "relays still receive chat";
  srv_->Publish(*cot::Parse(chat("CHAT-SERVER")));
  EXPECT_TRUE(gotUID(*b, "CHAT-SERVER", 10s)) << "the server's own chat is delivered";
  // What a sends after its chat reaches b after it would have: b saw no chat.
  ASSERT_TRUE(a->Send(marker("AFTER-CHAT")));
  ASSERT_TRUE(gotUID(*b, "AFTER-CHAT", 10s));
  for (const auto& got : b->got) EXPECT_NE(got.ev.UID, "CHAT-1");

  // Leaving out chatDisabled switches it off again, so from here on only positions are withheld.
  ASSERT_EQ(send("POST", "/Marti/vbm/api/config", admin_, R"({"vbmEnabled":true,"saDisabled":true})").status,
            200);
  ASSERT_TRUE(a->Send(selfReport("A-1", "A moved")));
  // Sent after the position for the same reason as the marker after the chat: once b has it, a
  // missing position was withheld and is not merely late.
  ASSERT_TRUE(a->Send(marker("AFTER-SA")));
  ASSERT_TRUE(gotUID(*b, "AFTER-SA", 10s));
  EXPECT_TRUE(relayGot("A-1", "A moved"));
  // The UID would not do here, since b already holds the first report of A-1 from when positions
  // still flowed.
  for (const auto& got : b->got) EXPECT_NE(got.ev.Callsign(), "A moved");
  srv_->Hub().Remove(relay);
}

TEST_F(Extras, ActiveConnectionsListOutgoingLinksThenOtherInboundFederates) {
  auto list = [&] {
    auto r = get("/Marti/api/activeconnections", admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("type"), "com.bbn.marti.network.FederationApi.ConnectionInfoSummary");
    return v.at("data");
  };
  EXPECT_EQ(bj::serialize(list()), "[]");
  EXPECT_EQ(get("/Marti/api/activeconnections", "alice").status, 403);

  // An outgoing stream link to this server's own TCP port.
  auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
    // Linking the server to itself gives a real, connected link without a second server.
    PeerConfig p;
    p.name = "self";
    p.url = fmt::format("tcp://127.0.0.1:{}", tcp_);
    p.enabled = true;
    c.peers = {p};
    return Ok();
  });
  ASSERT_TRUE(st);
  // The test applies the changed peers itself, then waits for the link to report itself connected,
  // which may take a while.
  srv_->reloadPeers();
  ASSERT_TRUE(until(
      [&] {
        auto rows = srv_->Peers()->Status();
        return rows.size() == 1 && rows[0].state == "connected";
      },
      20s));

  // Live federation links: an inbound one with a certificate, one that
  // shares the outgoing link's name and an outbound one.
  Federation& fed = srv_->Federation();
  const std::string fp(64, 'a');
  FederationPolicy pol;
  pol.id = fp;
  ClientPtr in =
      fed.fedClient("federation", "fed-in", "127.0.0.1:40001", std::make_shared<const FederationPolicy>(pol));
  auto none = std::make_shared<const FederationPolicy>();
  // Takes the name of the outgoing link on purpose: the list must not show that name a second
  // time.
  ClientPtr dup = fed.fedClient("federation", "self", "127.0.0.1:40002", none);
  ClientPtr out = fed.fedClient("federation", "fed-out", "127.0.0.1:40003", none);
  in->rx = 7;
  in->tx = 3;
  const auto since = std::chrono::system_clock::now();
  fed.add({in, "fed-in", "inbound", since, "v1"});
  fed.add({dup, "self", "inbound", since, "v1"});
  fed.add({out, "fed-out", "outbound", since, "v1"});

  auto rows = list();
  // Four links are live, but two rows are expected: the outgoing link and fed-in. dup is dropped
  // for its name and out for its direction.
  ASSERT_EQ(rows.as_array().size(), 2u) << bj::serialize(rows);
  const auto& link = rows.as_array()[0].as_object();
  const std::string url = fmt::format("tcp://127.0.0.1:{}", tcp_);
  EXPECT_EQ(link.at("federateId"), "self");
  EXPECT_EQ(text(link.at("connectionId")), url);
  EXPECT_EQ(text(link.at("remoteAddress")), url);
  EXPECT_EQ(link.at("direction"), "BOTH");
  EXPECT_EQ(link.at("connectionStatusValue"), "CONNECTED");
  // An outgoing link carries its name as federateId, so it has no separate name member. The
  // inbound row has both, with the certificate's fingerprint as federateId.
  EXPECT_FALSE(link.contains("name"));
  const auto& inbound = rows.as_array()[1].as_object();
  EXPECT_EQ(text(inbound.at("federateId")), colonFingerprint(fp));
  EXPECT_EQ(inbound.at("name"), "fed-in");
  EXPECT_EQ(inbound.at("connectionId"), "127.0.0.1:40001");
  // The address without the port, which connectionId keeps.
  EXPECT_EQ(inbound.at("remoteAddress"), "127.0.0.1");
  EXPECT_EQ(inbound.at("direction"), "INBOUND");
  EXPECT_EQ(inbound.at("messagesReceived"), 7);
  EXPECT_EQ(inbound.at("messagesSent"), 3);
  EXPECT_EQ(inbound.at("version"), "v1");
  EXPECT_EQ(text(inbound.at("since")), RFC3339Time(since));
  std::string keys;
  for (const auto& kv : inbound) keys += std::string(kv.key()) + " ";
  // Comparing all the names in one string makes the test fail when a member is added, dropped or
  // renamed, or when the sorted order changes.
  EXPECT_EQ(keys,
            "connectionId connectionStatusValue direction federateId messagesReceived messagesSent name "
            "remoteAddress since version ");
  // The links were added by hand, so they are taken out by hand before the test ends.
  fed.remove(in.get());
  fed.remove(dup.get());
  fed.remove(out.get());
}

}  // namespace
}  // namespace kelb::server::test
