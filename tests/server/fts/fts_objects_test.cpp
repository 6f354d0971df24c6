// Map objects, chat, presence, routes and KML points over the API port.
#include <set>

#include <boost/json/serialize.hpp>

#include "fixture.hpp"
#include "server/repeated/repeated.hpp"

namespace kelb::server::test {
namespace {

// Posts JSON to the API's write routes and checks the event that the server then holds or sends
// out. For objects, presence, routes and KML points a successful answer is the uid itself, so the
// usual path is post or send, then cached with that uid, then a look at the event's type, how,
// point and detail. Chat answers with a plain word instead, so its events are read from a
// connected TAK client. What a test stores stays there until its end, and later steps count on
// uids and totals left by earlier ones.
const xmltree::Node* child(const cot::Event& ev, std::string_view name) {
  return ev.Detail().Child(name);
}
// Keeps document order and duplicates, so comparing the result with a vector pins both which
// elements the server writes and their sequence. A route with two links gives "link" twice.
std::vector<std::string> childNames(const cot::Event& ev) {
  std::vector<std::string> out;
  for (const auto& c : ev.Detail().Children) out.push_back(c.Name);
  return out;
}
// Counted from Start to Stale in whole seconds; duration_cast cuts off a fraction, so 300.9 s
// would pass as 300.
int64_t lifetime(const cot::Event& ev) {
  return std::chrono::duration_cast<std::chrono::seconds>(ev.Stale - ev.Start).count();
}

TEST_F(FtsTest, GeoObjectsArePostedWithTheirWords) {
  Start();
  auto r = post(
      "alice", "/ManageGeoObject/postGeoObject",
      R"({"latitude": 0, "longitude": 0, "geoObject": "Sniper", "attitude": "Hostile", "distance": 1000})");
  ASSERT_EQ(r.status, 200);
  // The request names no uid, so the server makes one; 36 characters is the length of a UUID
  // written with hyphens.
  EXPECT_EQ(r.body.size(), 36u);
  auto ev = cached(r.body);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "a-h-G-U-C-I-d");
  EXPECT_EQ(ev->How, "h-g-i-g-o");
  // Without a bearing the distance goes north. One degree of latitude is about 111.2 km, so 1000 m
  // from latitude 0 is 1000 / 111200, about 0.008993 degrees.
  EXPECT_NEAR(ev->Point.Lat, 0.008993, 1e-6);
  EXPECT_NEAR(ev->Point.Lon, 0, 1e-9);
  // No height was sent, and the event carries this value rather than 0, which would read as a real
  // height.
  EXPECT_EQ(ev->Point.Hae, 9999999.0);
  EXPECT_EQ(lifetime(*ev), 300);
  EXPECT_EQ(ev->Callsign(), "Object");
  // Without remarks in the request there is no remarks element at all, not an empty one. The
  // object named Bravo further down has it between these two.
  EXPECT_EQ(childNames(*ev), (std::vector<std::string>{"contact", "archive"}));

  struct Case {
    std::string body, type, how;
  };
  // Each body is a fragment without outer braces or a leading comma, because the loop splices it
  // in after the coordinates. The attitude fills the slot after the first letter of a type that
  // has one: hostile turns a-.-G-U-C into a-h-G-U-C, while the b-l of Alarm has no slot and stays.
  // Empty words give a-u-G, the same as no words. The how word is matched by case: gps gives m-g,
  // but GPS falls back to h-g-i-g-o.
  const std::vector<Case> cases = {
      {R"("geoObject": "Food", "attitude": "neutral")", "b-r-n-O-O-O", "h-g-i-g-o"},
      {R"("geoObject": "Alarm", "attitude": "friendly")", "b-l", "h-g-i-g-o"},
      {R"("geoObject": "", "attitude": "")", "a-u-G", "h-g-i-g-o"},
      {R"("how": "gps")", "a-u-G", "m-g"},
      {R"("how": "GPS")", "a-u-G", "h-g-i-g-o"},
      {R"("geoObject": "a-.-G-U-C", "attitude": "hostile")", "a-h-G-U-C", "h-g-i-g-o"},
  };
  for (const Case& c : cases) {
    auto p =
        post("alice", "/ManageGeoObject/postGeoObject", R"({"latitude": 5, "longitude": 5, )" + c.body + "}");
    ASSERT_EQ(p.status, 200) << c.body;
    auto e = cached(p.body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, c.type) << c.body;
    EXPECT_EQ(e->How, c.how) << c.body;
  }
  // Distance -1000 moves south; a bearing of 90 east.
  auto south = cached(
      post("alice", "/ManageGeoObject/postGeoObject", R"({"latitude": 0, "longitude": 0, "distance": -1000})")
          .body);
  EXPECT_NEAR(south->Point.Lat, -0.008993, 1e-6);
  auto east = cached(post("alice", "/ManageGeoObject/postGeoObject",
                          R"({"latitude": 0, "longitude": 0, "distance": 1000, "bearing": 90})")
                         .body);
  // On the equator a degree of longitude is as long as one of latitude, so the shift has the same
  // number as the northward one. At a higher latitude the same 1000 m would be more degrees.
  EXPECT_NEAR(east->Point.Lon, 0.008993, 1e-6);
  // Names and remarks.
  auto named = cached(post("alice", "/ManageGeoObject/postGeoObject",
                           R"({"latitude": 1, "longitude": 1, "name": "Bravo", "remarks": "seen at noon"})")
                          .body);
  EXPECT_EQ(named->Callsign(), "Bravo");
  EXPECT_EQ(named->Remarks(), "seen at noon");
  EXPECT_EQ(childNames(*named), (std::vector<std::string>{"contact", "remarks", "archive"}));

  // Spaces, angle brackets, an overlong text of 10240 letters and a text that has the shape of a
  // type but is still not accepted here: the four get the same answer.
  for (const std::string& bad :
       {std::string("a h G"), std::string("<b-l>"), std::string(10 << 10, 'a'), std::string("t-x-c-t")}) {
    // The body is built as a JSON object rather than spliced from text, so the odd value is
    // escaped where needed and reaches the route unchanged.
    boost::json::object o{{"latitude", 1}, {"longitude", 1}, {"geoObject", bad}};
    auto p = post("alice", "/ManageGeoObject/postGeoObject", boost::json::serialize(o));
    EXPECT_EQ(p.status, 400) << bad.substr(0, 20);
    EXPECT_EQ(p.body, "geoObject must be an object name or a CoT type");
  }
  // POST makes up a uid when none is given; PUT refuses, since the uid is what says which object
  // is meant.
  auto put = send("alice", "PUT", "/ManageGeoObject/putGeoObject", R"({"latitude": 1, "longitude": 1})");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, "uid is a required parameter");
  // Nothing in this test made p-1 before, so PUT also creates an object and does not need an
  // existing one.
  auto put2 = send("alice", "PUT", "/ManageGeoObject/putGeoObject",
                   R"({"latitude": 2, "longitude": 3, "uid": "p-1"})");
  EXPECT_EQ(put2.body, "p-1");
  EXPECT_EQ(cached("p-1")->Point.Lon, 3);
}

TEST_F(FtsTest, RepeatedObjectsAndTheirBound) {
  Start();
  auto r = post("alice", "/ManageGeoObject/postGeoObject",
                R"({"latitude": 1, "longitude": 1, "uid": "rep-1", "repeat": true})");
  ASSERT_EQ(r.status, 200);
  auto list = parse(get("alice", "/ManageGeoObject/GetRepeatedMessages"));
  // at() throws on a value that is not an object, so the shape is asserted before the messages are
  // looked up by uid.
  ASSERT_TRUE(list.is_object()) << list;
  EXPECT_TRUE(list.at("messages").as_object().contains("rep-1"));
  // "repeat" as any other text does not repeat.
  post("alice", "/ManageGeoObject/postGeoObject",
       R"({"latitude": 1, "longitude": 1, "uid": "rep-2", "repeat": "yes"})");
  EXPECT_FALSE(srv_->RepeatedMessages()->Get("rep-2"));
  // A hundred per creator; replacing one of them still works.
  Repeated& rep = *srv_->RepeatedMessages();
  // rep-1 already counts, so bulk-0 to bulk-98 bring alice to exactly 100. rep-2 was not repeated
  // and takes no place. The creator given here has to be the API user's name, or these entries
  // would not count against her requests.
  for (int i = 0; i < 99; ++i) {
    MessagePtr m = NewMessage(cot::New("bulk-" + std::to_string(i), "a-f-G", "m-g", std::chrono::seconds(60)),
                              nullptr, GroupMask{});
    rep.addRepeated(*m, "alice");
  }
  auto over = post("alice", "/ManageGeoObject/postGeoObject",
                   R"({"latitude": 1, "longitude": 1, "uid": "rep-101", "repeat": true})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "you already repeat 100 objects; stop some first");
  // The limit is checked before the object is stored: a refused request leaves no event in the
  // cache either.
  EXPECT_FALSE(cached("rep-101"));
  EXPECT_EQ(post("alice", "/ManageGeoObject/postGeoObject",
                 R"({"latitude": 2, "longitude": 2, "uid": "rep-1", "repeat": true})")
                .status,
            200);
  // The count is kept per creator, so alice's full hundred takes nothing from bob or from the
  // administrator.
  EXPECT_EQ(post("bob", "/ManageGeoObject/postGeoObject",
                 R"({"latitude": 1, "longitude": 1, "uid": "rep-bob", "repeat": true})")
                .status,
            200);
  EXPECT_EQ(post("admin", "/ManageGeoObject/postGeoObject",
                 R"({"latitude": 1, "longitude": 1, "uid": "rep-adm", "repeat": true})")
                .status,
            200);
  auto del = send("alice", "DELETE", "/ManageGeoObject/DeleteRepeatedMessage?ids=rep-1", "");
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(rep.Get("rep-1"));
}

TEST_F(FtsTest, QueriesByRadiusAndZone) {
  Start();
  // extra is spliced in right after the longitude and so has to start with a comma. The doubled
  // braces are fmt's way to write one. ASSERT_EQ returns from this lambda only, so after a failed
  // post the test goes on with that object missing.
  auto at = [&](const std::string& user, const std::string& uid, double lat, double lon,
                const std::string& extra = "") {
    auto r = post(user, "/ManageGeoObject/postGeoObject",
                  fmt::format(R"({{"uid": "{}", "latitude": {}, "longitude": {}{}}})", uid, lat, lon, extra));
    ASSERT_EQ(r.status, 200) << r.body;
  };
  at("alice", "near", 0.0045, 0);  // about 500 m north of 0, 0
  // At the equator 0.0001 degrees is about 11 m, so this object is inside a 100 m circle while
  // "near" is outside it.
  at("alice", "hostile", 0, 0.0001, R"(, "attitude": "hostile")");
  at("carol", "theirs", 0, 0);
  at("alice", "far-east", 0, 179);
  at("alice", "far-west", 0, -179);
  // A KML point is never listed; a two-letter type only without attitude.
  ASSERT_EQ(post("alice", "/ManageKML/postKML", R"({"uid": "kml", "latitude": 0, "longitude": 0})").status,
            200);
  ASSERT_EQ(post("alice", "/ManageGeoObject/postGeoObject",
                 R"({"uid": "short", "latitude": 0, "longitude": 0, "geoObject": "a-"})")
                .status,
            200);
  auto uids = [&](const std::string& user, const std::string& path) {
    std::set<std::string> out;
    auto v = parse(get(user, path));
    if (!v.is_array()) {
      // ASSERT_TRUE is not possible here, since it returns without a value and the lambda returns
      // a set. ADD_FAILURE records the failure and the empty set is handed back.
      ADD_FAILURE() << path << ": " << v;
      return out;
    }
    for (const auto& row : v.as_array()) out.insert(std::string(row.at("uid").as_string()));
    return out;
  };
  using S = std::set<std::string>;
  const std::string q = "/ManageGeoObject/getGeoObject?latitude=0&longitude=0";
  EXPECT_EQ(uids("alice", q + "&radius=1000"), (S{"near", "hostile", "short"}));
  EXPECT_EQ(uids("alice", q + "&radius=100"), (S{"hostile", "short"}));
  // A radius of 0 is not taken literally, or "hostile" at 11 m would be missing. Like the
  // unreadable x in the next line it falls back to a default, which must lie between 11 m and the
  // 500 m of "near".
  EXPECT_EQ(uids("alice", q + "&radius=0"), (S{"hostile", "short"}));
  EXPECT_EQ(uids("alice", q + "&radius=x"), (S{"hostile", "short"}));
  // The attitude is compared without regard to case. "short" drops out because its type a- has no
  // letter in the attitude's place.
  EXPECT_EQ(uids("alice", q + "&radius=1000&attitude=HOSTILE"), (S{"hostile"}));
  // A finite number close to the largest a double can hold: it must reach round the globe and not
  // overflow into an empty result. carol's object stays hidden however large the circle is.
  EXPECT_EQ(uids("alice", q + "&radius=1e308"), (S{"near", "hostile", "short", "far-east", "far-west"}));
  EXPECT_EQ(uids("carol", q + "&radius=1000"), (S{"theirs"}));
  EXPECT_EQ(uids("admin", q + "&radius=1000"), (S{"near", "hostile", "short", "theirs"}));

  const std::string z = "/ManageGeoObject/getGeoObjectByZone?";
  // West greater than east means a box across the 180th meridian: 170 to 180 and -180 to -170,
  // which holds 179 and -179. Read as a plain range it would be empty.
  EXPECT_EQ(uids("alice", z + "west=170&east=-170&north=1&south=-1"), (S{"far-east", "far-west"}));
  // North and south are swapped here and the box still works, unlike west and east, whose order
  // has a meaning. Its edge at 0.001 degrees leaves out "near" at 0.0045.
  EXPECT_EQ(uids("alice", z + "north=-0.001&south=0.001&west=-0.001&east=0.001"), (S{"hostile", "short"}));
  // Points are longitude first, with %20 for the space between the two numbers. The ring need not
  // be closed: four corners are enough, without repeating the first.
  EXPECT_EQ(uids("alice", z + "zone=-1%20-1,1%20-1,1%201,-1%201"), (S{"near", "hostile", "short"}));
  auto two = get("alice", z + "zone=-1%20-1,1%20-1");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body, R"(zone must be at least three "longitude latitude" points separated by commas)");
  // A zone too long for a request header is the frame's to refuse.
  std::string many;
  // A point takes at least five characters, as in 0%200, so with the commas this is a query of
  // about 60000 characters or more. The answer is 431 and not the route's own 400.
  for (int i = 0; i < 10000; ++i) many += fmt::format("{}{}%20{}", i ? "," : "", i % 90, i % 45);
  EXPECT_EQ(get("alice", z + "zone=" + many).status, 431);
  // West is missing. A box with only three sides gets no default for the fourth.
  auto three = get("alice", z + "north=1&south=-1&east=1");
  EXPECT_EQ(three.status, 400);
  EXPECT_EQ(three.body, "give north, south, east and west, or a zone polygon");
  // The attitude filter leaves "hostile" as the single row, so at(0) needs no search. Its a-h-G
  // comes from the attitude alone, as no geoObject was posted.
  auto row = parse(get("alice", q + "&radius=100&attitude=hostile")).as_array().at(0).as_object();
  EXPECT_EQ(row.at("type").as_string(), "a-h-G");
  EXPECT_EQ(row.at("name").as_string(), "Object");
  EXPECT_EQ(row.at("how").as_string(), "h-g-i-g-o");
  EXPECT_DOUBLE_EQ(row.at("longitude").as_double(), 0.0001);
}

TEST_F(FtsTest, TheUIDOfAnObjectTheCallerCannotSee) {
  Start();
  ASSERT_EQ(
      post("carol", "/ManageGeoObject/postGeoObject", R"({"uid": "b-only", "latitude": 1, "longitude": 1})")
          .status,
      200);
  // These routes take a uid from the caller, and a post with a uid in use replaces the stored
  // object. Latitude 2 differs from the stored 1, so a write that got through would show.
  const std::vector<std::pair<std::string, std::string>> tries = {
      {"/ManageGeoObject/postGeoObject", R"({"uid": "b-only", "latitude": 2, "longitude": 2})"},
      {"/ManagePresence/postPresence", R"({"uid": "b-only", "latitude": 2, "longitude": 2})"},
      {"/ManageKML/postKML", R"({"uid": "b-only", "latitude": 2, "longitude": 2})"},
      {"/ManageEmergency/postEmergency", R"({"uid": "b-only", "latitude": 2, "longitude": 2})"},
      {"/Sensor/postDrone", R"({"uid": "b-only", "latitude": 2, "longitude": 2})"},
      {"/Sensor/postSPI", R"({"uid": "b-only", "latitude": 2, "longitude": 2})"},
  };
  for (const auto& [path, body] : tries) {
    auto r = post("alice", path, body);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "that uid belongs to an object you cannot see") << path;
    // The status alone would not prove that nothing was written, so the stored latitude is read
    // again after each try.
    EXPECT_EQ(cached("b-only")->Point.Lat, 1) << path;
  }
  // Its own group and the administrator may.
  EXPECT_EQ(
      post("carol", "/ManageGeoObject/postGeoObject", R"({"uid": "b-only", "latitude": 3, "longitude": 3})")
          .status,
      200);
  EXPECT_EQ(
      post("admin", "/ManageGeoObject/postGeoObject", R"({"uid": "b-only", "latitude": 4, "longitude": 4})")
          .status,
      200);
  EXPECT_EQ(cached("b-only")->Point.Lat, 4);
}

TEST_F(FtsTest, ChatPresenceRoutesAndKML) {
  Start();
  // bob connects before the first message is posted, so there is a client to receive it.
  TakClient& bob = tcpClient("bob", "BOB-1");
  auto chat = post("alice", "/ManageChat/postChatToAll", R"({"message": " hi "})");
  EXPECT_EQ(chat.status, 200);
  EXPECT_EQ(chat.body, "success");
  auto got = bob.WaitType("b-t-f");
  ASSERT_TRUE(got);
  // The blanks round the posted " hi " are trimmed.
  EXPECT_EQ(got->ev.Remarks(), "hi");
  EXPECT_EQ(xmltree::AttrOf(got->ev.D("__chat"), "chatroom"), "All Chat Rooms");
  EXPECT_EQ(xmltree::AttrOf(got->ev.D("__chat"), "senderCallsign"), "FTS Test");
  EXPECT_EQ(xmltree::AttrOf(got->ev.D("__chat", "chatgrp"), "uid0"), "kelb-tak-node-9");
  // Only the front is compared, the sender's uid and the room; what follows the last dot is left
  // open.
  EXPECT_TRUE(got->ev.UID.starts_with("GeoChat.kelb-tak-node-9.All Chat Rooms."));
  EXPECT_EQ(post("alice", "/SendGeoChat", R"({"detail": {"remarks": {"INTAG": "tagged"}}, "sender": "Ops"})")
                .status,
            200);
  // Picked out by its text, because the same client has already received the "hi" message.
  auto tagged = bob.WaitFor([](const Received& r) { return r.ev.Remarks() == "tagged"; });
  ASSERT_TRUE(tagged);
  // Only an administrator chooses the sender's name.
  EXPECT_EQ(xmltree::AttrOf(tagged->ev.D("__chat"), "senderCallsign"), "FTS Test");
  EXPECT_EQ(post("admin", "/SendGeoChat", R"({"text": "from ops", "sender": "Ops"})").status, 200);
  auto ops = bob.WaitFor([](const Received& r) { return r.ev.Remarks() == "from ops"; });
  ASSERT_TRUE(ops);
  EXPECT_EQ(xmltree::AttrOf(ops->ev.D("__chat"), "senderCallsign"), "Ops");
  auto none = post("alice", "/ManageChat/postChatToAll", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "message is required");

  auto pres = post("alice", "/ManagePresence/postPresence", R"({"latitude": 3, "longitude": 4})");
  ASSERT_EQ(pres.status, 200);
  auto p = cached(pres.body);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type, "a-f-G-U-C");
  EXPECT_EQ(p->Callsign(), "Presence");
  EXPECT_EQ(p->Team().Name, "Cyan");
  EXPECT_EQ(p->Team().Role, "Team Member");
  EXPECT_EQ(lifetime(*p), 300);
  auto pput =
      send("alice", "PUT", "/ManagePresence/putPresence",
           R"({"uid": "me", "latitude": 3, "longitude": 4, "team": "Red", "role": "Medic", "how": "gps"})");
  EXPECT_EQ(pput.body, "me");
  EXPECT_EQ(cached("me")->Team().Name, "Red");
  EXPECT_EQ(cached("me")->How, "m-g");
  // 1000 is a number but no latitude, so the range is checked and not just the type.
  EXPECT_EQ(post("alice", "/ManagePresence/postPresence", R"({"latitude": 1000, "longitude": 4})").status,
            400);

  const std::string routeBody =
      R"({"latitude": 48.5, "longitude": 11, "latitudeDest": 48.6, "longitudeDest": 11.1})";
  auto r1 = post("alice", "/ManageRoute/postRoute", routeBody);
  auto r2 = post("alice", "/ManageRoute/postRoute", routeBody);
  ASSERT_EQ(r1.status, 200);
  // The two bodies are the same and name no uid, yet they must give two routes; otherwise the
  // second post would replace the first.
  ASSERT_NE(r1.body, r2.body);
  auto route = cached(r1.body);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Type, "b-m-r");
  EXPECT_EQ(route->How, "h-e");
  // A route stays valid for a day, against the 300 seconds of points and presences above.
  EXPECT_EQ(lifetime(*route), 86400);
  EXPECT_EQ(childNames(*route),
            (std::vector<std::string>{"link", "link", "link_attr", "strokeColor", "strokeWeight", "contact",
                                      "remarks", "__routeinfo", "archive"}));
  auto links = route->Detail().All("link");
  // Latitude comes first in a link, the reverse of the zone query, and the whole number 11 is
  // written as 11.0.
  EXPECT_EQ(links[0]->Attr("point"), "48.5,11.0");
  EXPECT_EQ(links[0]->Attr("callsign"), "Start");
  EXPECT_EQ(links[1]->Attr("callsign"), "End");
  // The end points need uids of their own, within a route and between two routes with the same
  // coordinates; a shared one would make two points look like one.
  EXPECT_NE(links[0]->Attr("uid"), links[1]->Attr("uid"));
  EXPECT_NE(links[0]->Attr("uid"), cached(r2.body)->Detail().All("link")[0]->Attr("uid"));
  EXPECT_EQ(xmltree::AttrOf(child(*route, "link_attr"), "method"), "Driving");
  EXPECT_EQ(xmltree::AttrOf(child(*route, "strokeWeight"), "value"), "4.0");
  EXPECT_EQ(route->Callsign(), "Route");
  EXPECT_TRUE(route->D("__routeinfo", "__navcues"));
  auto noDest = post("alice", "/ManageRoute/postRoute", R"({"latitude": 48.5, "longitude": 11})");
  EXPECT_EQ(noDest.body, "latitude, longitude, latitudeDest and longitudeDest are required");

  // No value in remarks means that the element must be absent, which is not the same as an empty
  // text.
  struct Kml {
    std::string body;
    std::optional<std::string> remarks;
  };
  // An object becomes one "key: value" line per member, sorted by key: b, a turns into a: x, then
  // b: 2. A string that holds a JSON object is read the same way, and " v " loses its blanks.
  // Other text is taken as it is; an empty string or an array gives no remarks.
  const std::vector<Kml> kmls = {
      {R"("body": {"b": 2, "a": "x"})", "a: x\nb: 2"},
      {R"("body": "{\"z\": true, \"k\": \" v \"}")", "k: v\nz: true"},
      {R"("body": "just words")", "just words"},
      {R"("body": "")", std::nullopt},
      {R"("body": [1, 2])", std::nullopt},
  };
  for (const Kml& k : kmls) {
    auto r = post("alice", "/ManageKML/postKML", R"({"latitude": 1, "longitude": 2, )" + k.body + "}");
    ASSERT_EQ(r.status, 200) << k.body;
    auto e = cached(r.body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, "b-m-p-s-m");
    EXPECT_EQ(e->Callsign(), "KML point");
    if (k.remarks) {
      EXPECT_EQ(e->Remarks(), *k.remarks) << k.body;
    } else {
      EXPECT_EQ(child(*e, "remarks"), nullptr) << k.body;
    }
  }
  // A latitude of 91 is just past the pole and gets the same answer as a missing one.
  auto far = post("alice", "/ManageKML/postKML", R"({"latitude": 91, "longitude": 2})");
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(far.body, "latitude and longitude are required");
}

}  // namespace
}  // namespace kelb::server::test
