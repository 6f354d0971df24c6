// Mission data feeds: the request forms of the filters and the matching
// rules on their own; then on a running server driven from outside, the
// endpoints through curl, the change notices and the feed events that TAK
// clients subscribed to a mission receive when socat feeds a TCP data feed.
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "cot/event.hpp"
#include "feed_server.hpp"
#include "server/core/server.hpp"
#include "server/feeds/mission_feeds.hpp"
#include "server/hub/hub.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"
#include "server/transport/tak_client.hpp"
#include "store/collection.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;
using namespace feedtest;

// Each pair is longitude first, then latitude, and the first point is repeated at the end to close
// the ring. Tests compare this text exactly with what polygonParam returns and with what the
// server stores, so the numbers must stay in the form the request uses.
constexpr const char* kTriangle = "-77.1 38.8,-77.0 38.8,-77.0 38.9,-77.1 38.8";

// The request writes "lon,lat;lon,lat" while the stored form is "lon lat,lon lat", so commas and
// semicolons change roles. An open ring gets its first point appended: three points in, four out.
// A ring that is closed already is not closed twice, and the digits are kept as sent, as "+1"
// shows.
TEST(MissionFeedFilters, PolygonFromTheRequest) {
  struct Case {
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {{"-77.1,38.8;-77.0,38.8;-77.0,38.9"}, kTriangle},
      {{"-77.1,38.8;-77.0,38.8;-77.0,38.9;-77.1,38.8"}, kTriangle},  // closed already
      {{" -77.1 , 38.8 ;; -77.0,38.8 ", "-77.0,38.9"}, kTriangle},   // blanks, empty pieces, two values
      {{"+1,2;3,4;5,6"}, "+1 2,3 4,5 6,+1 2"},
      {{"-77.1,38.8;-77.0,38.8"}, ""},               // two points
      {{"-77.1,38.8;-77.0;-77.0,38.9"}, ""},         // a piece of one number
      {{"-77.1,38.8;-77.0,38.8,1;-77.0,38.9"}, ""},  // three numbers
      {{"a,b;c,d;e,f"}, ""},
      {{"NaN,1;2,3;4,5"}, ""},
      {{"inf,1;2,3;4,5"}, ""},
      {{""}, ""},
  };
  for (const Case& c : cases) {
    // Starts as true so that the check below proves polygonParam clears the flag itself, also when
    // it returns nothing for another reason such as junk or too few points.
    bool tooMany = true;
    EXPECT_EQ(polygonParam(c.values, &tooMany), c.want) << c.values[0];
    EXPECT_FALSE(tooMany);
  }
  std::string many;
  // The loop includes the bound, which gives one point too many. The remainders keep the numbers
  // small: i = 91 gives "1,1;". The text ends in a semicolon, and the empty piece after it is
  // skipped.
  for (size_t i = 0; i <= kMaxFilterPolygonPoints; ++i) many += fmt::format("{},{};", i % 90, i % 45);
  bool tooMany = false;
  EXPECT_EQ(polygonParam({many}, &tooMany), "");
  EXPECT_TRUE(tooMany);
  // The search starts before the final semicolon and so finds the one that ends the last point but
  // one. "0,0;1,1;2,2;" becomes "0,0;1,1;", which is one point less and still ends in a semicolon.
  many = many.substr(0, many.rfind(';', many.size() - 2) + 1);  // exactly the bound
  EXPECT_NE(polygonParam({many}, &tooMany), "");
  EXPECT_FALSE(tooMany);
}

// The types come back sorted, not in the order of the request, and the JSON array and the comma
// list lead to the same result. Later tests rely on this order when they compare stored and
// serialized types.
TEST(MissionFeedFilters, CotTypesFromTheRequest) {
  using V = std::vector<std::string>;
  EXPECT_EQ(cotTypesParam(R"(["b-m-p","a-f"])"), (V{"a-f", "b-m-p"}));
  EXPECT_EQ(cotTypesParam("b-m-p, a-f"), (V{"a-f", "b-m-p"}));
  EXPECT_EQ(cotTypesParam("[b-m-p"), (V{"[b-m-p"}));  // not JSON: a comma list
  EXPECT_EQ(cotTypesParam("[]"), V{});
}

// Without a callsign the event gets no contact element at all, which the "no contact" row of the
// matching table needs. The arguments are latitude then longitude, the reverse of the polygon
// text.
cot::Event eventAt(const std::string& type, double lat, double lon, const std::string& callsign = "") {
  cot::Event ev = cot::New("E-1", type, "m-g", 60s);
  ev.Point.Lat = lat;
  ev.Point.Lon = lon;
  if (!callsign.empty()) ev.Detail().AddNew("contact", "callsign", callsign);
  return ev;
}

// An empty filter lets everything pass, and filters that are set must all agree. In the "in the
// box only" row the slanted edge is at latitude 38.89 for longitude -77.01 and the triangle lies
// above it, so 38.82 is outside although a check of the bounding box alone would accept it.
TEST(MissionFeedFilters, MatchingTable) {
  struct Case {
    std::string polygon;
    std::vector<std::string> types;
    std::string callsign;
    cot::Event ev;
    bool want;
    const char* what;
  } cases[] = {
      {kTriangle, {}, "", eventAt("a-f-G", 38.82, -77.05), true, "inside"},
      {kTriangle, {}, "", eventAt("a-f-G", 38.82, -76.9), false, "outside"},
      {"-77.1 38.8,-77.1 38.9,-77.0 38.9", {}, "", eventAt("a-f-G", 38.82, -77.01), false, "in the box only"},
      {"-77.1 38.8,-77.0 38.8", {}, "", eventAt("a-f-G", 0, 0), true, "two points filter nothing"},
      {"-77.1 38.8,x 38.8,-77.0 38.9", {}, "", eventAt("a-f-G", 0, 0), true, "junk filters nothing"},
      {"", {"a-f"}, "", eventAt("a-f-G-U-C", 0, 0), true, "type prefix"},
      {"", {"a-f"}, "", eventAt("a-h-G", 0, 0), false, "other type"},
      {"", {"b-m-p", ""}, "", eventAt("a-h-G", 0, 0), true, "empty type passes all"},
      {"", {}, "alpha", eventAt("a-f-G", 0, 0, "ALPHA"), true, "callsign without case"},
      {"", {}, "alpha", eventAt("a-f-G", 0, 0), false, "no contact"},
      {"", {}, "alpha", eventAt("a-f-G", 0, 0, "ALPHA-2"), false, "other callsign"},
      {kTriangle, {"a-f"}, "alpha", eventAt("a-f-G", 38.82, -77.05, "Alpha"), true, "all three"},
      {kTriangle, {"a-f"}, "alpha", eventAt("a-h-G", 38.82, -77.05, "Alpha"), false, "all but the type"},
  };
  for (const Case& c : cases) {
    MissionFeed f;
    f.UID = "mf";
    f.DataFeedUID = "feed";
    f.FilterPolygon = c.polygon;
    f.FilterCotTypes = c.types;
    f.FilterCallsign = c.callsign;
    // The filters go in as stored text and are parsed by makeFeedRef, so these rows also fix what
    // happens to a stored polygon that cannot be parsed: it filters nothing instead of blocking
    // everything.
    EXPECT_EQ(makeFeedRef("m", "g", 1, f).matches(c.ev), c.want) << c.what;
  }
}

// The banded walk of the index gives the result of the walk over every
// edge, on rings of all shapes (crossing themselves, with flat and long
// edges) and on points at the latitude of a vertex.
TEST(MissionFeedFilters, BandedPolygonTestAgreesWithTheFullWalk) {
  // The constant seed gives the same rings and points on each run with the same standard library,
  // so a failure can be repeated. The failure message also prints the ring and the point.
  std::mt19937 rng(50);
  std::uniform_real_distribution<double> coord(-1, 1);
  // Three is the lower limit because fewer points make no polygon, and the check on ref.poly below
  // would then fail.
  std::uniform_int_distribution<int> size(3, 300);
  for (int round = 0; round < 200; ++round) {
    const int n = size(rng);
    std::string text;
    for (int i = 0; i < n; ++i) {
      double lat = coord(rng), lon = coord(rng);
      // Snaps latitudes to quarters, for example 0.3 to 0.25. That leaves nine possible values
      // between -1 and 1, so larger rings get many vertices on the same latitude and flat edges
      // between neighbours.
      if (round % 5 == 0) lat = std::round(lat * 4) / 4;  // many equal latitudes
      text += fmt::format("{}{} {}", i ? "," : "", lon, lat);
    }
    MissionFeed f;
    f.FilterPolygon = text;
    MissionFeedRef ref = makeFeedRef("m", "g", 1, f);
    ASSERT_TRUE(ref.poly) << text;
    for (int k = 0; k < 200; ++k) {
      // One point in four lies exactly on the latitude of a vertex, where two edges meet and a
      // crossing is easily counted twice or missed. The other latitudes are stretched to 1.2, so
      // some points fall above or below the whole ring.
      double lat = k % 4 == 0 ? (*ref.poly)[k % n].lat : coord(rng) * 1.2;
      double lon = coord(rng) * 1.2;
      ASSERT_EQ(ref.inside(lat, lon), pointInPolygon(*ref.poly, lat, lon))
          << text << " at " << lat << "," << lon;
    }
  }
}

// Federation is handed each attach and detach that was stored, with the
// feed's catalogue row; a repeated attach and a missing feed hand nothing.
TEST(MissionFeedFederation, StoredChangesAreHandedOn) {
  const std::string dir = kelb::testing::TempDir("kelb-mfeeds");
  auto store = Missions::OpenMissions(dir, {}, false);
  ASSERT_TRUE(store);
  // The mission is written straight into the store with no feeds, so the counts that the hook
  // records below start from zero.
  ASSERT_TRUE((*store)->Upsert("ops", [](Mission& m, bool) -> Status {
    m.Name = "ops";
    m.GUID = "ops-guid";
    return Ok();
  }));
  // The hook below writes here by reference. It is declared before the MissionFeeds object and so
  // outlives it.
  std::vector<std::string> calls;
  MissionsDeps d;
  d.store = store->get();
  d.mask = [](const std::vector<std::string>&) { return GroupMask{}; };
  d.envelope = [](std::string_view type, bj::value data) -> bj::value {
    return bj::object{{"type", type}, {"data", std::move(data)}};
  };
  d.rolMissionFeed = [&](std::string_view verb, const Mission& m, const MissionFeed& f,
                         const DataFeedView* v) {
    // The number of feeds shows that the hook is given the mission as it is after the change: 1
    // for the attach, 0 for the detach. A dash would mean that no catalogue row was passed.
    calls.push_back(fmt::format("{} {} {} {} {}", verb, m.Name, m.Feeds.size(), f.UID, v ? v->name : "-"));
  };
  MissionFeedDeps fd;
  fd.store = store->get();
  fd.api = std::make_shared<MissionAPI>(std::move(d));
  // This catalogue knows one feed, f1. Any other uuid gives nothing, which is how the detach of
  // feed "b" further down meets a feed that has left the catalogue.
  fd.findFeed = [](std::string_view uuid) -> std::optional<DataFeedView> {
    if (uuid != "f1") return std::nullopt;
    DataFeedView v;
    v.uuid = "f1";
    v.name = "feed one";
    return v;
  };
  MissionFeeds feeds(std::move(fd));
  // Calls the handlers directly, without router or network, so it has to fill in the path
  // parameters itself. An attach carries its uid in the query of the target, a detach in the path
  // parameters.
  auto run = [&](boost::beast::http::verb method, const std::string& target, std::string uid = "") {
    Request r;
    r.method(method);
    r.target(target);
    r.params = {{"name", "ops"}};
    if (!uid.empty()) r.params.emplace_back("uid", std::move(uid));
    auto id = std::make_shared<Identity>();
    id->Name = "admin";
    id->Admin = true;
    r.identity = id;
    Response w;
    if (method == boost::beast::http::verb::delete_) {
      feeds.missionFeedDelete(r, w);
    } else {
      feeds.missionFeedAdd(r, w);
    }
    return w.result_int();
  };
  using boost::beast::http::verb;
  // The four calls give two messages. The second attach answers 200 but stores nothing, and the
  // second detach answers 404, so neither of them adds an entry to calls.
  EXPECT_EQ(run(verb::post, "/x?dataFeedUid=f1&uid=a"), 200);
  EXPECT_EQ(run(verb::post, "/x?dataFeedUid=f1&uid=a"), 200);
  EXPECT_EQ(run(verb::delete_, "/x", "a"), 200);
  EXPECT_EQ(run(verb::delete_, "/x", "a"), 404);
  EXPECT_EQ(calls, (std::vector<std::string>{"create ops 1 a feed one", "delete ops 0 a feed one"}));
  // A feed that left the catalogue is detached without a message.
  ASSERT_TRUE((*store)->Update("ops", [](Mission& m) -> Status {
    // Put into the store past the handler, so this attach leaves no message and the count of calls
    // stays at two unless the detach adds one.
    m.Feeds.push_back(MissionFeed{"b", "gone", "", {}, ""});
    return Ok();
  }));
  EXPECT_EQ(run(verb::delete_, "/x", "b"), 200);
  EXPECT_EQ(calls.size(), 2u);
  (void)(*store)->Close();
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- server

std::string feedEvent(const std::string& uid, double lat, double lon, const std::string& type = "a-f-G-U-C",
                      const std::string& callsign = "") {
  return event(uid, type, fmt::format(R"(lat="{}" lon="{}")", lat, lon),
               callsign.empty() ? std::string() : fmt::format(R"(<contact callsign="{}"/>)", callsign));
}

// Fixture for the tests on a running server. StartFeeds has to come first, since it starts the
// server and fills in the feeds whose ports feed() uses. A typical test then creates missions,
// connects subscribed devices, attaches feeds over HTTP, sends events through socat and counts the
// copies each device received. Helpers such as stored, changesOf and indexed look into the
// server's own state instead of asking over HTTP.
class MissionFeedServer : public FeedServer {
 protected:
  // A feed open to everyone and one of group red.
  void StartFeeds() {
    open_ = Feed{"open-feed", "tcp", kelb::testing::FreePort()};
    red_ = Feed{"red-feed", "tcp", kelb::testing::FreePort(), R"(["red"])"};
    Start({open_, red_});
    // The tests send to these ports right away, so the fixture waits until both accept a
    // connection.
    for (int port : {open_.port, red_.port}) ASSERT_TRUE(until([&] { return probe(port); })) << port;
  }
  static bool probe(int port) {
    // Connects and sends no data, because the input is /dev/null. socat ends with 0 only if the
    // connection was made, and the timeout keeps a hanging attempt from stalling the wait.
    return sh(fmt::format("timeout 5 socat -u /dev/null TCP:127.0.0.1:{} 2>/dev/null", port)) == 0;
  }
  std::string pass(const std::string& user) const {
    return user == admin_ ? "admin-pass-1" : user + "-pass-1";
  }
  // curl with the method; params are URL-encoded into the query.
  CurlResult call(const std::string& method, const std::string& user, const std::string& path,
                  const std::vector<std::string>& params = {}) {
    std::vector<std::string> args{"-X", method, "-u", user + ":" + pass(user)};
    if (!params.empty()) {
      // With -G curl moves the encoded data into the query string, while -X still sets the method.
      // A POST therefore has its parameters in the URL and not in a form body. Of each
      // "name=value" only the part after the first equals sign is encoded.
      args.push_back("-G");
      for (const auto& p : params) args.insert(args.end(), {"--data-urlencode", p});
    }
    args.push_back(fmt::format("http://127.0.0.1:{}{}", http_, path));
    return curl(args);
  }
  // A mission of the administrator in blue and red, with more query text.
  std::string createMission(const std::string& name, const std::string& extra = "") {
    // The name and the extra text go into the URL as they are, so callers must pass text that
    // needs no encoding and start the extra part with an ampersand.
    auto r = call("PUT", admin_,
                  fmt::format("/Marti/api/missions/{}?creatorUid=ADMIN-DEV&group=blue,red{}", name, extra));
    EXPECT_EQ(r.status, 201) << r.body;
    return srv_->MissionStore()->Get(name).value_or(Mission{}).GUID;
  }
  // A TAK client of user identified as uid and subscribed to the missions.
  std::unique_ptr<TakClient> device(const std::string& user, const std::string& uid,
                                    const std::vector<std::string>& missions) {
    auto c = client(user);
    EXPECT_TRUE(c->Send(event(uid, "a-f-G-U-C", R"(lat="50" lon="8")",
                              fmt::format(R"(<contact callsign="{}" endpoint="*:-1:stcp"/>)"
                                          R"(<takv platform="ATAK-CIV" version="5.1"/>)",
                                          uid))));
    // The client becomes known under its uid through the event just sent. The wait makes sure the
    // hub has that link before the subscriptions are made under the uid and before a test starts
    // feeding events.
    EXPECT_TRUE(until([&] { return srv_->Hub().ByUID(uid) != nullptr; })) << uid;
    for (const auto& m : missions) {
      auto r = call("PUT", user, fmt::format("/Marti/api/missions/{}/subscription?uid={}", m, uid));
      EXPECT_EQ(r.status, 201) << r.body;
    }
    return c;
  }
  // The mission text is placed in the path unchanged, so "ops", a bare GUID and "guid/" followed
  // by a GUID all work here and reach the different path forms.
  CurlResult attach(const std::string& mission, const std::string& user, std::vector<std::string> params) {
    return call("POST", user, "/Marti/api/missions/" + mission + "/feeds", params);
  }
  static bj::object dataObject(const CurlResult& r) {
    auto v = bj::parse(r.body).as_object();
    EXPECT_EQ(v.at("type").as_string(), "MissionFeed");
    return v.at("data").as_object();
  }
  // An answer that is no JSON object or has no error field does not end the test with an
  // exception. The body is returned with a mark in front, so the failed comparison shows what the
  // server really sent.
  static std::string errorOf(const CurlResult& r) {
    boost::system::error_code ec;
    auto v = bj::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("error")) return "(no error) " + r.body;
    return std::string(v.as_object().at("error").as_string());
  }
  // How many copies of each UID the client got before the sentinel.
  static std::map<std::string, int> counts(TakClient& c, const std::string& sentinel) {
    std::map<std::string, int> n;
    // The counting is a side effect of the predicate, which sees the events in the order they
    // arrive and stops at the first sentinel. Copies that arrive after the sentinel are not
    // counted, so it must be sent behind the events of interest.
    auto got = c.WaitFor(
        [&](const Received& r) {
          ++n[r.ev.UID];
          return r.ev.UID == sentinel;
        },
        15s);
    EXPECT_TRUE(got) << "no " << sentinel;
    return n;
  }
  static int copies(TakClient& c, const std::string& uid, const std::string& sentinel) {
    // A UID that was not seen gives 0, since the map creates the missing entry. When several UIDs
    // before one sentinel matter, call counts once and look them up in its result.
    return counts(c, sentinel)[uid];
  }
  // One connection: the event, then a sentinel that no mission takes.
  void feed(const Feed& f, const std::string& xml, const std::string& sentinel) {
    // Both events travel over one connection in this order, so the sentinel marks the end of the
    // event's copies. A mission feed without filters relays the sentinel as well, but counts
    // already stops at the first copy of it.
    ASSERT_EQ(sendTCP(f.port, xml + feedEvent(sentinel, 0, 0, "b-x")), 0);
  }
  std::vector<MissionFeed> stored(const std::string& mission) {
    // A mission that does not exist gives an empty list, the same as a mission without feeds.
    return srv_->MissionStore()->Get(mission).value_or(Mission{}).Feeds;
  }
  size_t changesOf(const std::string& mission, std::string_view type) {
    size_t n = 0;
    for (const auto& c : srv_->MissionStore()->Get(mission).value_or(Mission{}).Changes) n += c.Type == type;
    return n;
  }
  bool indexed(const std::string& mission) {
    return srv_->MissionFeedIndex()->index()->missions.contains(mission);
  }

  Feed open_, red_;
};

TEST_F(MissionFeedServer, EndpointsStoreAndShowMissionFeeds) {
  StartFeeds();
  const std::string guid = createMission("ops");
  createMission("readers", "&defaultRole=MISSION_READONLY_SUBSCRIBER");

  auto list = call("GET", "alice", "/Marti/api/missions/ops/feeds");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(bj::parse(list.body).at("type").as_string(), "MissionFeed");
  EXPECT_TRUE(bj::parse(list.body).at("data").as_array().empty());

  // Errors, in the order they are checked.
  struct Refusal {
    // An empty error means that only the status is compared. The "readers" row names a feed that
    // is open to everyone, so its 403 comes from bob's role in the mission. A blank dataFeedUid
    // counts as absent, and red-feed gives 403 and not 404 because it exists but is closed to
    // alice.
    std::string mission, user;
    std::vector<std::string> params;
    int status;
    std::string error;
  } refusals[] = {
      {"nowhere", "alice", {"dataFeedUid=open-feed"}, 404, "mission not found"},
      {"readers", "bob", {"dataFeedUid=open-feed"}, 403, ""},
      {"ops", "alice", {}, 404, "no data feed with that dataFeedUid"},
      {"ops", "alice", {"dataFeedUid= "}, 404, "no data feed with that dataFeedUid"},
      {"ops", "alice", {"dataFeedUid=no-such-feed"}, 404, "no data feed with that dataFeedUid"},
      {"ops", "alice", {"dataFeedUid=red-feed"}, 403, "you cannot use that data feed"},
  };
  for (const Refusal& f : refusals) {
    auto r = attach(f.mission, f.user, f.params);
    EXPECT_EQ(r.status, f.status) << f.mission << " " << f.user << ": " << r.body;
    if (!f.error.empty()) {
      EXPECT_EQ(errorOf(r), f.error);
    }
  }
  std::string many;
  // A polygon of that many points needs more than the default header limit.
  ASSERT_TRUE(srv_->UpdateConfig([](Config& c) -> Status {
                    c.web.maxHttpHeaderKb = 512;
                    return Ok();
                  }).second);
  for (size_t i = 0; i <= kMaxFilterPolygonPoints; ++i) many += fmt::format("{},{};", i % 90, i % 45);
  auto big = attach("ops", "alice", {"dataFeedUid=open-feed", "filterPolygon=" + many});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(errorOf(big), "the polygon has too many points");
  // None of the refused requests, the oversized polygon included, may leave a feed behind.
  EXPECT_TRUE(stored("ops").empty());

  // A member of red may use the red feed; so may an administrator.
  auto mine = attach("ops", "bob", {"dataFeedUid=red-feed", "uid=by-bob"});
  EXPECT_EQ(mine.status, 200) << mine.body;
  // This feed and the one before it are stored first, which is why mf-1 is expected at index 2
  // further down.
  auto adm = attach("ops", admin_, {"dataFeedUid=red-feed", "uid=by-admin", "filterCotTypes=[]"});
  EXPECT_EQ(adm.status, 200) << adm.body;

  // The blanks around the feed uid and the callsign are trimmed before the lookup and before
  // storing. The name in the answer is not part of the request.
  auto added =
      attach("ops", "alice",
             {"dataFeedUid= open-feed ", "uid=mf-1", "filterPolygon=-77.1,38.8;-77.0,38.8;-77.0,38.9",
              R"(filterCotTypes=["b-m-p","a-f"])", "filterCallsign= alpha "});
  ASSERT_EQ(added.status, 200) << added.body;
  bj::object v = dataObject(added);
  EXPECT_EQ(v.at("uid").as_string(), "mf-1");
  EXPECT_EQ(v.at("dataFeedUid").as_string(), "open-feed");
  EXPECT_EQ(v.at("filterPolygon").as_string(), kTriangle);
  EXPECT_EQ(bj::serialize(v.at("filterCotTypes")), R"(["a-f","b-m-p"])");
  EXPECT_EQ(v.at("filterCotTypesSerialized").as_string(), R"(["a-f","b-m-p"])");
  EXPECT_EQ(v.at("filterCallsign").as_string(), "alpha");
  EXPECT_EQ(v.at("name").as_string(), "feed open-feed");

  // The same uid again, by GUID and with other filters: 200, nothing stored.
  auto again =
      attach("guid/" + guid, "alice", {"dataFeedUid=open-feed", "uid=mf-1", "filterCotTypes=b-m-p, a-f"});
  EXPECT_EQ(again.status, 200) << again.body;
  auto plain = attach(guid, "alice", {"dataFeedUid=open-feed", "uid=mf-2", "filterCotTypes=b-m-p, a-f"});
  ASSERT_EQ(plain.status, 200) << plain.body;
  bj::object p = dataObject(plain);
  EXPECT_EQ(bj::serialize(p.at("filterCotTypes")), R"(["a-f","b-m-p"])");
  // A filter that is not set is left out of the answer rather than shown as an empty text.
  EXPECT_FALSE(p.contains("filterPolygon"));
  EXPECT_FALSE(p.contains("filterCallsign"));
  // A polygon that cannot be parsed does not refuse the attach: the feed is stored without one.
  // That differs from a polygon with too many points, which gets a 400.
  auto noTypes = attach("ops", "alice", {"dataFeedUid=open-feed", "uid=mf-3", "filterPolygon=junk;1,2;3,4"});
  ASSERT_EQ(noTypes.status, 200) << noTypes.body;
  bj::object n = dataObject(noTypes);
  EXPECT_EQ(n.at("filterCotTypesSerialized").as_string(), "[]");
  EXPECT_TRUE(n.at("filterCotTypes").as_array().empty());
  EXPECT_FALSE(n.contains("filterPolygon"));

  std::vector<MissionFeed> feeds = stored("ops");
  // The five are by-bob, by-admin, mf-1, mf-2 and mf-3. The repeated attach of mf-1 added no entry
  // and no change record, and it left the polygon of the first attach in place although it sent
  // none.
  ASSERT_EQ(feeds.size(), 5u);
  EXPECT_EQ(feeds[2].UID, "mf-1");
  EXPECT_EQ(feeds[2].FilterPolygon, kTriangle);
  EXPECT_EQ(feeds[2].FilterCotTypes, (std::vector<std::string>{"a-f", "b-m-p"}));
  EXPECT_EQ(changesOf("ops", kCreateDataFeed), 5u);
  EXPECT_TRUE(indexed("ops"));

  list = call("GET", "alice", "/Marti/api/missions/guid/" + guid + "/feed");
  ASSERT_EQ(list.status, 200) << list.body;
  auto items = bj::parse(list.body).at("data").as_array();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[2].at("uid").as_string(), "mf-1");

  // Shapes the router does not serve.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/Marti/api/missions/ops/feeds/mf-1"},
                                                        {"DELETE", "/Marti/api/missions/ops/feeds"},
                                                        {"POST", "/Marti/api/missions/ops/feeds/mf-1"},
                                                        {"DELETE", "/Marti/api/missions/ops/feeds/mf-1/x"}}) {
    auto r = call(method, "alice", path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    // The handlers answer 404 too, for an unknown mission or feed. The body text tells that this
    // one came from the router.
    EXPECT_NE(r.body.find("not implemented"), std::string::npos) << r.body;
  }

  // The "readers" mission has no feed mf-1, and still the answer is 403: the role is checked
  // before the feed is looked up.
  auto readOnly = call("DELETE", "bob", "/Marti/api/missions/readers/feeds/mf-1");
  EXPECT_EQ(readOnly.status, 403);
  auto del = call("DELETE", "alice", "/Marti/api/missions/" + guid + "/feeds/mf-1");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(del.body.empty()) << del.body;
  // Detaching twice is an error, whereas attaching the same uid twice answers 200.
  auto twice = call("DELETE", "alice", "/Marti/api/missions/guid/" + guid + "/feeds/mf-1");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(errorOf(twice), "that feed is not in the mission");
  EXPECT_EQ(stored("ops").size(), 4u);
  EXPECT_EQ(changesOf("ops", kDeleteDataFeed), 1u);
  auto idx = srv_->MissionFeedIndex()->index();
  ASSERT_TRUE(idx->byFeed.contains("open-feed"));
  // mf-2 and mf-3 remain on the open feed, by-bob and by-admin on the red one.
  EXPECT_EQ(idx->byFeed.at("open-feed").size(), 2u);
  EXPECT_EQ(idx->byFeed.at("red-feed").size(), 2u);
}

TEST_F(MissionFeedServer, AttachAndDetachAreAnnouncedToSubscribers) {
  StartFeeds();
  createMission("ops");
  auto dev = device("alice", "ALICE-1", {"ops"});

  // Picks the mission change messages of one kind out of what the client received. It is called
  // again after each wait and must find the same messages, so it relies on Drain returning events
  // that an earlier call already saw.
  auto notices = [&](const std::string& changeType) {
    std::vector<Received> out;
    for (const Received& r : dev->Drain(1s)) {
      if (r.ev.Type != "t-x-m-c") continue;
      const xmltree::Node* c = r.ev.Detail().Find("mission", "MissionChanges", "MissionChange");
      if (c && c->Child("type") && c->Child("type")->Text == changeType) out.push_back(r);
    }
    return out;
  };
  ASSERT_EQ(attach("ops", "alice",
                   {"dataFeedUid=open-feed", "uid=mf-1", "filterPolygon=-77.1,38.8;-77.0,38.8;-77.0,38.9",
                    "filterCallsign=alpha", "creatorUid=ALICE-1"})
                .status,
            200);
  ASSERT_EQ(attach("ops", "alice", {"dataFeedUid=open-feed", "uid=mf-1"}).status, 200);
  ASSERT_EQ(attach("ops", "alice", {"dataFeedUid=open-feed", "uid=mf-2", "filterCotTypes=[]"}).status, 200);
  ASSERT_TRUE(until([&] { return notices(std::string(kCreateDataFeed)).size() >= 2; }));
  auto created = notices(std::string(kCreateDataFeed));
  // Three attaches were sent but the second repeated mf-1. Drain is given a full second, in which
  // a wrong third notice would have time to show up.
  ASSERT_EQ(created.size(), 2u);  // one for each feed stored

  const xmltree::Node* mission = created[0].ev.Detail().Child("mission");
  ASSERT_TRUE(mission);
  EXPECT_EQ(mission->Attr("type"), "CHANGE");
  EXPECT_EQ(mission->Attr("name"), "ops");
  EXPECT_EQ(mission->Attr("authorUid"), "ALICE-1");
  const xmltree::Node* change = mission->Find("MissionChanges", "MissionChange");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->Child("creatorUid")->Text, "ALICE-1");
  EXPECT_EQ(change->Child("contentUid")->Text, "mf-1");
  const xmltree::Node* mf = change->Child("missionFeed");
  ASSERT_TRUE(mf);
  std::vector<std::pair<std::string, std::string>> children;
  for (const auto& c : mf->Children) children.emplace_back(c.Name, c.Text);
  // Compared as a list, so the order of the child elements counts as well. The types are "null"
  // here because the request had no filterCotTypes, while mf-2 sent an empty array and gets "[]"
  // below.
  EXPECT_EQ(children, (std::vector<std::pair<std::string, std::string>>{{"uid", "mf-1"},
                                                                        {"dataFeedUid", "open-feed"},
                                                                        {"filterPolygon", kTriangle},
                                                                        {"filterCotTypesSerialized", "null"},
                                                                        {"filterCallsign", "alpha"},
                                                                        {"name", "feed open-feed"}}));
  // contentUid follows the feed element.
  auto pos = [&](std::string_view name) {
    for (size_t i = 0; i < change->Children.size(); ++i)
      if (change->Children[i].Name == name) return i;
    return size_t(-1);
  };
  // An absent element would give the largest size_t, and adding one to that wraps to 0. Both
  // elements were already found above, so the comparison is between real positions.
  EXPECT_EQ(pos("contentUid"), pos("missionFeed") + 1);
  EXPECT_EQ(created[1]
                .ev.Detail()
                .Find("mission", "MissionChanges", "MissionChange", "missionFeed", "filterCotTypesSerialized")
                ->Text,
            "[]");

  ASSERT_EQ(call("DELETE", "alice", "/Marti/api/missions/ops/feeds/mf-1?creatorUid=ALICE-1").status, 200);
  ASSERT_TRUE(until([&] { return !notices(std::string(kDeleteDataFeed)).empty(); }));
  auto gone = notices(std::string(kDeleteDataFeed));
  ASSERT_EQ(gone.size(), 1u);
  // The notice of a detach still carries the feed element, so a client can tell which feed is
  // gone.
  EXPECT_EQ(gone[0].ev.Detail().Find("mission", "MissionChanges", "MissionChange", "missionFeed", "uid")->Text,
            "mf-1");
}

TEST_F(MissionFeedServer, MatchingFeedEventsReachSubscribersOncePerMission) {
  StartFeeds();
  createMission("ops");
  createMission("other");
  createMission("quiet");
  auto alice = device("alice", "ALICE-1", {"ops"});
  auto both = device("alice", "ALICE-2", {"ops", "other"});
  auto none = device("alice", "ALICE-3", {"quiet"});
  // Two feeds of ops take the same events; other takes them once.
  for (const auto& [mission, uid] : std::vector<std::pair<std::string, std::string>>{
           {"ops", "mf-a"}, {"ops", "mf-b"}, {"other", "mf-c"}}) {
    ASSERT_EQ(attach(mission, "alice",
                     {"dataFeedUid=open-feed", "uid=" + uid, "filterPolygon=-77.1,38.8;-77.0,38.8;-77.0,38.9",
                      "filterCotTypes=a-f"})
                  .status,
              200);
  }
  // The quiet mission takes only the red feed, so its subscriber should see the events of the open
  // feed just once, by group.
  ASSERT_EQ(attach("quiet", admin_, {"dataFeedUid=red-feed", "uid=mf-r"}).status, 200);

  // Every client reads the open feed by its groups; subscribers get one more
  // copy for each mission that takes the event.
  feed(open_, feedEvent("IN-1", 38.82, -77.05), "S-1");
  // Alice gets one copy by group and one for ops, whose two matching feeds count once: 2. The
  // second device also subscribes to other: 3. The third has no mission that takes the event: 1.
  EXPECT_EQ(copies(*alice, "IN-1", "S-1"), 2);
  EXPECT_EQ(copies(*both, "IN-1", "S-1"), 3);
  EXPECT_EQ(copies(*none, "IN-1", "S-1"), 1);

  feed(open_, feedEvent("OUT-1", 38.82, -76.9), "S-2");
  // The point lies east of the triangle and the next event has a type outside a-f, so in both
  // cases only the copy by group is left.
  EXPECT_EQ(copies(*alice, "OUT-1", "S-2"), 1);
  feed(open_, feedEvent("HOSTILE-1", 38.82, -77.05, "a-h-G"), "S-3");
  EXPECT_EQ(copies(*both, "HOSTILE-1", "S-3"), 1);
}

TEST_F(MissionFeedServer, RestrictedFeedReachesOnlySubscribersOfItsGroups) {
  StartFeeds();
  createMission("ops");
  auto alice = device("alice", "ALICE-1", {"ops"});
  auto bob = device("bob", "BOB-1", {"ops"});
  ASSERT_EQ(attach("ops", admin_, {"dataFeedUid=red-feed", "uid=mf-r"}).status, 200);
  ASSERT_EQ(attach("ops", admin_, {"dataFeedUid=open-feed", "uid=mf-o"}).status, 200);

  feed(red_, feedEvent("RED-1", 1, 1), "S-1");
  // Bob is in red, so he gets one copy by group and one through ops. Alice subscribes to the same
  // mission, but that does not open the red feed to her.
  EXPECT_EQ(copies(*bob, "RED-1", "S-1"), 2);
  // Nothing of the red feed reaches alice, its sentinel neither: one of the
  // open feed, sent after it, ends her wait.
  feed(open_, feedEvent("OPEN-1", 1, 1), "S-2");
  auto a = counts(*alice, "S-2");
  EXPECT_EQ(a["RED-1"], 0);
  EXPECT_EQ(a["S-1"], 0);
  EXPECT_EQ(a["OPEN-1"], 2);
  EXPECT_EQ(copies(*bob, "OPEN-1", "S-2"), 2);
}

TEST_F(MissionFeedServer, IndexFollowsMissionsAcrossDeleteCreateAndRestart) {
  StartFeeds();
  createMission("ops");
  ASSERT_EQ(attach("ops", "alice", {"dataFeedUid=open-feed", "uid=mf-1"}).status, 200);
  ASSERT_TRUE(indexed("ops"));

  // Deleted and made anew under the name: the old mission's feed is gone.
  ASSERT_EQ(call("DELETE", admin_, "/Marti/api/missions/ops").status, 200);
  // The index is polled here because it may follow a deletion with a delay. After the Upsert
  // further down it is checked at once and so has to be current when that call returns.
  EXPECT_TRUE(until([&] { return !indexed("ops"); }));
  createMission("ops");
  auto alice = device("alice", "ALICE-1", {"ops"});
  feed(open_, feedEvent("E-1", 1, 1), "S-1");
  // One copy by group. A second one would mean that the feed of the deleted mission still works
  // for the new mission of the same name.
  EXPECT_EQ(copies(*alice, "E-1", "S-1"), 1);

  // A mission stored with feeds by another road (a copy, an import) is taken in.
  ASSERT_TRUE(srv_->MissionStore()->Upsert("copied", [](Mission& m, bool) -> Status {
    m.Name = "copied";
    m.GUID = "copied-guid";
    m.Feeds.push_back(MissionFeed{"mf-9", "open-feed", "", {}, ""});
    // The subscription is written into the mission itself, so the device that is already connected
    // must start receiving without a subscription request.
    m.Subs.push_back(MissionSub{"ALICE-1", "alice", std::string(kRoleSubscriber), cot::Now()});
    return Ok();
  }));
  EXPECT_TRUE(indexed("copied"));
  feed(open_, feedEvent("E-2", 1, 1), "S-2");
  EXPECT_EQ(copies(*alice, "E-2", "S-2"), 2);

  // Attaches from many callers at once: the last rebuild holds every one.
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      MissionFeed f{fmt::format("par-{}", i), "red-feed", "", {}, ""};
      // Odd numbers go to ops and even ones to copied, so the callers compete within a mission and
      // across two. If a rebuild from older data could replace a newer one, fewer than eight feeds
      // would be left after the join.
      EXPECT_TRUE(srv_->MissionFeedIndex()->addMissionFeed(i % 2 ? "ops" : "copied", "", f, false));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(srv_->MissionFeedIndex()->index()->byFeed.at("red-feed").size(), 8u);

  // Built from the stored missions at start.
  alice.reset();
  restart();
  ASSERT_TRUE(until([&] { return probe(open_.port); }));
  EXPECT_TRUE(indexed("copied"));
  EXPECT_EQ(srv_->MissionFeedIndex()->index()->byFeed.at("red-feed").size(), 8u);
  // No mission is passed, so no new subscription is made. The second copy of E-3 can only come
  // from the subscription and the feed that were stored in "copied" before the restart.
  alice = device("alice", "ALICE-1", {});
  feed(open_, feedEvent("E-3", 1, 1), "S-3");
  EXPECT_EQ(copies(*alice, "E-3", "S-3"), 2);
}

TEST_F(MissionFeedServer, StoreFailureIsNoSuccess) {
  StartFeeds();
  createMission("ops");
  ASSERT_EQ(attach("ops", "alice", {"dataFeedUid=open-feed", "uid=mf-1"}).status, 200);
  // Nothing more can be written; reads still answer from memory.
  ASSERT_TRUE(srv_->MissionStore()->Records().Close());
  auto add = attach("ops", "alice", {"dataFeedUid=open-feed", "uid=mf-2"});
  EXPECT_EQ(add.status, 500) << add.body;
  // The text of the store's own error reaches the caller unchanged.
  EXPECT_EQ(errorOf(add), std::string(store::ErrClosed.text));
  // The uid that is attached already still answers 200.
  EXPECT_EQ(attach("ops", "alice", {"dataFeedUid=open-feed", "uid=mf-1"}).status, 200);
  auto del = call("DELETE", "alice", "/Marti/api/missions/ops/feeds/mf-1");
  EXPECT_EQ(del.status, 500) << del.body;
  // The failed detach must leave mf-1 in place in memory too, and the failed attach must not have
  // added mf-2.
  EXPECT_EQ(stored("ops").size(), 1u);
}

}  // namespace
}  // namespace kelb::server::test
