// Event views of the cache, the history, tracks and the KML exports, read
// with curl, xmllint and gpsbabel from events that real stream clients sent.
#include <boost/json/serialize.hpp>

#include "fixture.hpp"

namespace kelb::server::test {
namespace {

// Returns a reference into the list it is given, so callers copy the object while the parsed
// temporary still lives. A list of any other size is recorded as a failure, and an empty object is
// returned, because an ASSERT cannot end a function that returns a value. The next at() on that
// empty object then throws and ends the test.
const boost::json::object& only(const boost::json::value& list) {
  // Static, so the reference stays valid after the function has returned.
  static const boost::json::object none;
  if (!list.is_array() || list.as_array().size() != 1) {
    ADD_FAILURE() << "expected one view, got " << boost::json::serialize(list);
    return none;
  }
  return list.as_array()[0].as_object();
}

// Sends one batch of five events and reads each back by UID. Every event probes a different part
// of the view: number ranges, shape, medevac, image and the XML flag.
TEST_F(DashboardTest, LatestViewsCarryTheMembersOfTheirEvents) {
  Start();
  auto alice = device("alice", "ALICE-1", "Alpha");
  const std::string local = "tcp 127.0.0.1:";
  ASSERT_TRUE(alice->Send(
      event("TRK-1", "a-f-G",
            R"(<contact callsign="One"/><track course="400" speed="0"/><remarks>hi</remarks>)",
            "2026-01-01T00:00:00Z") +
      event("TRK-2", "a-h-G", R"(<contact callsign="Two"/><track course="360" speed="100000"/>)") +
      event("DRAW-1", "u-d-f",
            R"(<link point="50,8"/><link point="51,8"/><link point="51,9"/><strokeColor value="-16776961"/>)"
            R"(<fillColor value="0"/>)") +
      event("MED-1", "b-r-f-h-c",
            R"(<_medevac_ title="MED" casevac="true" freq=" "><zMistsMap><zMist mechanism="fall" i=""/>)"
            R"(<zMist mechanism="burn"/></zMistsMap></_medevac_>)") +
      event("IMG-1", "b-i-x-i", "<image>aGVsbG8=</image>")));
  // IMG-1 is last in the batch and all five travel on one stream, so its arrival in the cache
  // stands for the other four.
  ASSERT_TRUE(until([&] { return cached("IMG-1"); }));

  auto trk1 = only(parse(get("alice", "/api/cot/latest?uid=TRK-1")));
  std::vector<std::string> keys;
  for (const auto& kv : trk1) keys.emplace_back(kv.key());
  // The comparison covers the order of the members as well as their names. No "course" appears
  // because TRK-1 sent 400, which is outside the accepted range, while its speed stays.
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "type", "callsign", "lat", "lon", "hae", "speed", "time",
                                            "stale", "remarks", "source"}));
  // Zero is a real speed and must not be mistaken for a missing one.
  EXPECT_EQ(trk1.at("speed").to_number<double>(), 0);
  EXPECT_EQ(trk1.at("callsign"), "One");
  EXPECT_EQ(trk1.at("time"), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(std::string(trk1.at("source").as_string()).starts_with(local)) << trk1.at("source");
  // The source is built from the same Remote that the hub holds, so a view can be matched with its
  // entry in the client list.
  EXPECT_EQ(std::string(trk1.at("source").as_string()), "tcp " + srv_->Hub().ByUID("ALICE-1")->Remote);

  auto trk2 = only(parse(get("alice", "/api/cot/latest?uid=TRK-2")));
  // 360 is still accepted as a course where 400 was not. The speed of 100000 is dropped, and the
  // event is kept without it.
  EXPECT_EQ(trk2.at("course").to_number<double>(), 360);
  EXPECT_FALSE(trk2.contains("speed"));
  EXPECT_FALSE(trk2.contains("xml"));

  auto draw = only(parse(get("alice", "/api/cot/latest?uid=DRAW-1")));
  // Colours arrive as signed 32-bit ARGB numbers. -16776961 is 0xFF0000FF: alpha 255, red 0, green
  // 0, blue 255, hence rgba(0,0,255,1.00). A value of 0 has alpha 0 and gives a fully transparent
  // fill.
  EXPECT_EQ(
      draw.at("shape"),
      boost::json::parse(R"J({"points":[[50,8],[51,8],[51,9]],"closed":true,"stroke":"rgba(0,0,255,1.00)",
                                          "fill":"rgba(0,0,0,0.00)"})J"))
      << draw.at("shape");
  auto med = only(parse(get("alice", "/api/cot/latest?uid=MED-1")));
  // The nested zMist elements are flattened into numbered keys that count from 1. The blank freq
  // and the empty i attribute leave no member behind.
  EXPECT_EQ(med.at("medevac"), (boost::json::object{{"casevac", "true"},
                                                    {"title", "MED"},
                                                    {"zmist1_mechanism", "fall"},
                                                    {"zmist2_mechanism", "burn"}}));
  // The view only tells that there is an image; the base64 text itself is not repeated in this
  // member.
  EXPECT_EQ(only(parse(get("alice", "/api/cot/latest?uid=IMG-1"))).at("image"), true);

  // The flag is read in capitals too. Without it the view has no xml member, as checked for TRK-2
  // above.
  auto withXML = only(parse(get("alice", "/api/cot/latest?uid=TRK-2&xml=YES")));
  EXPECT_TRUE(std::string(withXML.at("xml").as_string()).starts_with("<event ")) << withXML.at("xml");

  // The type parameter works as a prefix: a-h finds the a-h-G of TRK-2 and leaves out the a-f-G of
  // TRK-1.
  auto hostile = parse(get("alice", "/api/cot/latest?type=a-h"));
  ASSERT_EQ(hostile.as_array().size(), 1u);
  EXPECT_EQ(hostile.as_array()[0].at("uid"), "TRK-2");
  // carol (group B) sees none of group A's events.
  EXPECT_EQ(get("carol", "/api/cot/latest").body, "[]\n");
}

TEST_F(DashboardTest, HistoryAnswersWindowsLimitsAndXMLAndHidesOtherPeoplesMessages) {
  Start();
  auto alice = device("alice", "ALICE-1", "Alpha");
  auto bob = device("bob", "BOB-1", "Bravo");
  std::string batch;
  // The eight events share the type a-f-G-x, which the queries below use to pick out exactly this
  // set.
  for (int i = 0; i < 8; ++i) batch += event(fmt::format("H-{}", i), "a-f-G-x", R"(<contact callsign="h"/>)");
  // A direct message from alice to bob: alice's group, but not carol's or dave's business.
  batch += event("DM-1", "b-t-f", R"(<marti><dest callsign="Bravo"/></marti><remarks>psst</remarks>)");
  ASSERT_TRUE(alice->Send(batch));
  // DM-1 closes the batch, so bob holding it is the sign that the server has worked through the
  // events before it.
  ASSERT_TRUE(waitUID(*bob, "DM-1"));
  // dave is in alice's group but neither sent nor received the message. His empty answer below
  // therefore shows that direct messages are hidden by addressee and not just by group.
  ASSERT_TRUE(srv_->Directory().AddUser("dave", "dave-pass-1", false, {"A"}));

  auto uids = [](const boost::json::value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.at("uid").as_string());
    return out;
  };
  // The limit keeps the newest events but the answer runs oldest first: of H-0 to H-7 it holds H-3
  // to H-7.
  auto five = parse(get("admin", "/api/cot/history?type=a-f-G-x&limit=5"));
  EXPECT_EQ(uids(five), (std::vector<std::string>{"H-3", "H-4", "H-5", "H-6", "H-7"}));
  EXPECT_EQ(five.as_array()[0].at("source"), "server");
  // Values that are out of range, overflow or do not parse must neither fail the request nor
  // shrink the answer: limit=0 taken literally would return nothing. The two long secago values
  // are the ends of the signed 64-bit range, where careless time arithmetic overflows. In the last
  // query a bad end does not spoil the good start.
  for (const char* q : {"limit=0", "limit=100001", "limit=-3", "limit=99999999999999999999", "secago=0",
                        "secago=-9223372036854775808", "secago=9223372036854775807", "start=garbage",
                        "end=not-a-time&start=2020-01-01T00:00:00Z"}) {
    EXPECT_EQ(uids(parse(get("admin", std::string("/api/cot/history?type=a-f-G-x&") + q))).size(), 8u) << q;
  }
  // An end before the events or a start in the future gives an empty list, not an error.
  EXPECT_EQ(get("admin", "/api/cot/history?type=a-f-G-x&end=2025-01-01T00:00:00Z").body, "[]\n");
  EXPECT_EQ(uids(parse(get("admin", "/api/cot/history?type=a-f-G-x&secago=600"))).size(), 8u);
  EXPECT_EQ(get("admin", "/api/cot/history?type=a-f-G-x&start=2099-01-01T00:00:00Z").body, "[]\n");
  EXPECT_EQ(uids(parse(get("admin", "/api/cot/history?uid=H-2&xml=1"))), (std::vector<std::string>{"H-2"}));

  auto xml = get("admin", "/api/cot/history?type=a-f-G-x&format=xml");
  EXPECT_EQ(xml.headers["content-type"], "application/xml");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // xmllint opens it.
  std::ofstream(file("h.xml")) << xml.body;
  auto lint = sh("xmllint --xpath 'count(/events/event)' " + file("h.xml"));
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_EQ(lint.out, "8\n");
  // With no match the answer is still a well-formed document with its root element.
  EXPECT_EQ(get("admin", "/api/cot/history?uid=NONE&format=xml").body,
            R"(<?xml version="1.0" encoding="UTF-8"?><events></events>)");

  EXPECT_EQ(uids(parse(get("bob", "/api/cot/history?type=b-t-f"))), (std::vector<std::string>{"DM-1"}));
  EXPECT_EQ(uids(parse(get("alice", "/api/cot/history?type=b-t-f"))), (std::vector<std::string>{"DM-1"}));
  EXPECT_EQ(get("dave", "/api/cot/history?type=b-t-f").body, "[]\n");
  EXPECT_EQ(get("carol", "/api/cot/history?type=a-f").body, "[]\n");
}

// The track points of gpsbabel's reading of a KML file, as "lat,lon" lines.
std::string gpsbabelPoints(const std::string& path) {
  auto r = sh("gpsbabel -i kml -f " + path + " -o gpx -F -");
  // The failure text is returned as the result, so the caller's comparison fails and prints what
  // gpsbabel said.
  if (r.status != 0) return "gpsbabel failed: " + r.out;
  std::string out;
  for (size_t at = 0; (at = r.out.find("<trkpt lat=\"", at)) != std::string::npos;) {
    // Skips the 12 characters of the searched text, which leaves the position on the first digit
    // of the latitude.
    at += 12;
    const size_t latEnd = r.out.find('"', at);
    // Relies on lon following lat inside the same tag; 5 is the length of lon=" with its quote.
    const size_t lon = r.out.find("lon=\"", latEnd) + 5;
    // Four fixed decimals make the text independent of how many digits gpsbabel writes: 50.1 and
    // 50.100000 both become 50.1000.
    out += fmt::format("{:.4f},{:.4f}\n", std::stod(r.out.substr(at, latEnd - at)),
                       std::stod(r.out.substr(lon, r.out.find('"', lon) - lon)));
  }
  return out;
}

TEST_F(DashboardTest, TracksAndKMLExports) {
  Start();
  auto alice = client("alice");
  const std::string callsign = "A&lt;1&amp;";  // "A<1&" in the XML
  // Sends three positions, 50.1/8.1 to 50.3/8.3. Only the middle one has a track element, so
  // points with and without speed can be told apart.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        alice->Send(selfReport("ALICE-1", callsign, i == 1 ? R"(<track speed="2.5" course="90"/>)" : "",
                               fmt::format(R"(lat="50.{}" lon="8.{}")", i + 1, i + 1))));
  }
  // Points are recorded after the send returns, hence the polling. The contains check has to come
  // first because at() throws on a missing key.
  ASSERT_TRUE(until([&] {
    auto t = parse(get("alice", "/api/tracks"));
    return t.is_object() && t.as_object().contains("ALICE-1") &&
           t.at("ALICE-1").at("points").as_array().size() == 3;
  }));
  // The empty entry, the repeated UID and the unknown one add nothing to the answer, and the
  // oversized number of minutes does not hide the track.
  auto tracks = parse(get("alice", "/api/tracks?uid=ALICE-1,,ALICE-1,NOBODY&minutes=99999999999999999"));
  ASSERT_EQ(tracks.as_object().size(), 1u) << tracks;
  const auto& t = tracks.at("ALICE-1");
  EXPECT_EQ(t.at("callsign"), "A<1&");
  const auto& pts = t.at("points").as_array();
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].at("lat").to_number<double>(), 50.1);
  // A report without speed leaves the member out instead of claiming 0.
  EXPECT_FALSE(pts[0].as_object().contains("speed"));
  EXPECT_EQ(pts[1].at("speed").to_number<double>(), 2.5);
  EXPECT_EQ(pts[1].at("course").to_number<double>(), 90);
  EXPECT_EQ(get("carol", "/api/tracks").body, "{}\n");
  // A list of thousands of UIDs stays inside the request line limit and is answered.
  std::string many;
  for (int i = 0; i < 600; ++i) many += fmt::format("U{},", i);
  // The 600 made-up names add 2890 characters to the query before the one real UID.
  EXPECT_EQ(get("alice", "/api/tracks?uid=" + many + "ALICE-1").status, 200);

  const std::string want = "50.1000,8.1000\n50.2000,8.2000\n50.3000,8.3000\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file;
  };
  // Four ways to ask for the same track must give the same points. The dashboard route and the TAK
  // routes differ in the name of the attachment, and --data makes curl send a form POST. bob may
  // read alice's track because they share group A.
  const std::vector<Case> cases = {
      {"dashboard", {"-u", creds("alice"), url("/api/kml?uid=ALICE-1")}, "tracks.kml"},
      {"dashboard over history", {"-u", creds("alice"), url("/api/kml?secago=86400000")}, "tracks.kml"},
      {"TAK GET", {"-u", creds("bob"), url("/Marti/TracksKML")}, "export.kml"},
      {"TAK POST form",
       {"-u", creds("bob"), "--data", "startTime=2000-01-01T00:00:00Z&uid=ALICE-1",
        url("/Marti/ExportMissionKML")},
       "export.kml"},
  };
  for (const Case& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.headers["content-type"], "application/vnd.google-earth.kml+xml") << c.name;
    EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"" + c.file + "\"") << c.name;
    std::ofstream(file("t.kml"), std::ios::trunc) << r.body;
    auto lint = sh("xmllint --noout " + file("t.kml"));
    EXPECT_EQ(lint.status, 0) << c.name << lint.out;
    // The callsign was unescaped on the way in and has to be escaped again here, or its "<" would
    // break the document.
    EXPECT_NE(r.body.find("<name>A&lt;1&amp;</name>"), std::string::npos) << c.name << r.body;
    // KML writes longitude before latitude, so reading the file with another program also catches
    // swapped coordinates.
    EXPECT_EQ(gpsbabelPoints(file("t.kml")), want) << c.name;
  }
  // carol's export holds the named document and no track of group A.
  auto none = get("carol", "/api/kml");
  // The server's own name contains markup characters as well and must come out escaped.
  EXPECT_NE(none.body.find("<Document><name>Test &lt;&amp;&gt; Server tracks</name></Document>"),
            std::string::npos)
      << none.body;
}

}  // namespace
}  // namespace kelb::server::test
