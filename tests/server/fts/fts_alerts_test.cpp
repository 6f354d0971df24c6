// Emergencies, drones with their sensor points, and video streams over the
// API port.
#include <algorithm>
#include <set>

#include "fixture.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server::test {
namespace {

std::set<std::string> emergencyUIDs(const boost::json::value& v) {
  std::set<std::string> out;
  for (const auto& row : v.at("json_list").as_array()) out.insert(std::string(row.at("uid").as_string()));
  return out;
}

TEST_F(FtsTest, EmergenciesAreRaisedListedAndCancelled) {
  Start();
  TakClient& bob = tcpClient("bob", "BOB-1");
  auto r = post("alice", "/ManageEmergency/postEmergency", "{}");
  ASSERT_EQ(r.status, 200);
  const std::string uid = r.body;
  EXPECT_TRUE(uid.ends_with("-9-1-1"));
  auto got = waitUID(bob, uid);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Type, "b-a-o-tbl");
  EXPECT_EQ(got->ev.How, "m-g");
  EXPECT_EQ(got->ev.Point.Lat, 0);
  EXPECT_EQ(got->ev.Callsign(), "FTS Test");
  EXPECT_EQ(got->ev.DetailAttr("emergency", "type"), "911 Alert");
  EXPECT_EQ(got->ev.DetailAttr("link", "uid"), "kelb-tak-node-9");

  auto contact = post("alice", "/ManageEmergency/postEmergency",
                      R"({"emergencyType": "In Contact", "latitude": 5, "longitude": 6, "name": "Unit 1",
                          "remarks": "two down", "uid": "ic-1"})");
  ASSERT_EQ(contact.body, "ic-1");
  EXPECT_EQ(cached("ic-1")->Type, "b-a-o-opn");
  auto odd =
      post("alice", "/ManageEmergency/postEmergency", R"({"emergencyType": "Sharks", "uid": "odd-1"})");
  EXPECT_EQ(cached(odd.body)->Type, "b-a-o-tbl");
  EXPECT_EQ(cached(odd.body)->DetailAttr("emergency", "type"), "Sharks");
  EXPECT_EQ(post("alice", "/ManageEmergency/postEmergency", R"({"latitude": 95})").status, 400);
  ASSERT_EQ(post("carol", "/ManageEmergency/postEmergency", R"({"uid": "b-alert"})").status, 200);

  auto list = parse(get("alice", "/ManageEmergency/getEmergency"));
  EXPECT_EQ(emergencyUIDs(list), (std::set<std::string>{uid, "ic-1", "odd-1"}));
  for (const auto& row : list.at("json_list").as_array()) {
    if (row.at("uid").as_string() != "ic-1") continue;
    EXPECT_EQ(row.at("type").as_string(), "In Contact");
    EXPECT_EQ(row.at("name").as_string(), "Unit 1");
    EXPECT_EQ(row.at("remarks").as_string(), "two down");
    EXPECT_EQ(row.at("lat").to_number<double>(), 5);
  }
  EXPECT_EQ(emergencyUIDs(parse(get("carol", "/ManageEmergency/getEmergency"))),
            (std::set<std::string>{"b-alert"}));
  EXPECT_EQ(emergencyUIDs(parse(get("admin", "/ManageEmergency/getEmergency"))).size(), 4u);

  // A cancel of another group's alert does nothing and says nothing.
  auto hidden = send("alice", "DELETE", "/ManageEmergency/deleteEmergency", R"({"uid": "b-alert"})");
  EXPECT_EQ(hidden.status, 200);
  EXPECT_EQ(hidden.body, "success");
  EXPECT_EQ(emergencyUIDs(parse(get("carol", "/ManageEmergency/getEmergency"))),
            (std::set<std::string>{"b-alert"}));

  auto del = send("alice", "DELETE", "/ManageEmergency/deleteEmergency", R"({"uid": "ic-1"})");
  EXPECT_EQ(del.body, "success");
  auto cancel = bob.WaitFor([](const Received& m) { return m.ev.Type == "b-a-o-can" && m.ev.UID == "ic-1"; });
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->ev.Point.Lat, 5);
  EXPECT_EQ(cancel->ev.DetailAttr("emergency", "cancel"), "true");
  EXPECT_EQ(emergencyUIDs(parse(get("alice", "/ManageEmergency/getEmergency"))),
            (std::set<std::string>{uid, "odd-1"}));
  ASSERT_EQ(send("alice", "DELETE", "/ManageEmergency/deleteEmergency", R"({"uid": "never-raised"})").status,
            200);
  auto unknown = bob.WaitFor([](const Received& m) { return m.ev.UID == "never-raised"; });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->ev.Point.Lat, 0);
  EXPECT_EQ(unknown->ev.Point.Lon, 0);
  auto noUID = send("alice", "DELETE", "/ManageEmergency/deleteEmergency", "{}");
  EXPECT_EQ(noUID.status, 400);
  EXPECT_EQ(noUID.body, "uid is required");
  // The administrator cancels any.
  EXPECT_EQ(send("admin", "DELETE", "/ManageEmergency/deleteEmergency", R"({"uid": "b-alert"})").status, 200);
  EXPECT_TRUE(until([&] {
    return parse(get("carol", "/ManageEmergency/getEmergency")).at("json_list").as_array().empty();
  }));
}

TEST_F(FtsTest, DronesAndSensorPoints) {
  Start();
  VideoFeed mine = feedFromURL("rtsp://user:secret@cam.a:8554/live");
  mine.Groups = {"A"};
  VideoFeed theirs = feedFromURL("rtsp://other:secret@cam.b/live");
  theirs.Groups = {"B"};
  auto a = srv_->VideoFeeds()->Put(mine);
  auto b = srv_->VideoFeeds()->Put(theirs);
  ASSERT_TRUE(a && b);

  auto plain = post("alice", "/Sensor/postDrone", R"({"latitude": 1, "longitude": 2})");
  ASSERT_EQ(plain.status, 200);
  auto drone = cached(plain.body);
  ASSERT_TRUE(drone);
  EXPECT_EQ(drone->Type, "a-f-A-M-F-Q");
  EXPECT_EQ(drone->Callsign(), "Drone");
  const xmltree::Node* sensor = drone->D("sensor");
  ASSERT_TRUE(sensor);
  std::vector<std::string> names;
  for (const auto& at : sensor->Attrs) names.push_back(at.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"fov", "vfov", "range", "azimuth", "elevation", "roll", "model", "type",
                                      "strokeColor", "fovAlpha", "displayMagneticReference", "hideFov"}));
  EXPECT_EQ(sensor->Attr("fov"), "45");
  EXPECT_EQ(sensor->Attr("range"), "100");
  EXPECT_EQ(sensor->Attr("azimuth"), "0");
  EXPECT_EQ(drone->D("__video"), nullptr);

  auto full = post("alice", "/Sensor/postDrone",
                   fmt::format(R"({{"latitude": 1, "longitude": 2, "FieldOfView": 60.5, "VideoURLUID": "{}",
                                   "SPILatitude": 1.1, "SPILongitude": "2.1", "SPIName": "Target"}})",
                               *a));
  ASSERT_EQ(full.status, 200);
  auto reply = parse(full);
  ASSERT_TRUE(reply.is_object()) << full.body;
  const std::string droneUID(reply.at("uid").as_string()), spiUID(reply.at("SPI_uid").as_string());
  auto d2 = cached(droneUID);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->D("sensor")->Attr("fov"), "60.5");
  EXPECT_EQ(xmltree::AttrOf(d2->D("__video"), "url"), "rtsp://user:secret@cam.a:8554/live");
  auto spi = cached(spiUID);
  ASSERT_TRUE(spi);
  EXPECT_EQ(spi->Type, "b-m-p-s-p-i");
  EXPECT_EQ(spi->Callsign(), "Target");
  EXPECT_EQ(spi->DetailAttr("link", "uid"), droneUID);
  EXPECT_NEAR(spi->Point.Lon, 2.1, 1e-12);

  // Another group's feed adds nothing; one coordinate alone makes no SPI.
  auto other =
      post("alice", "/Sensor/postDrone",
           fmt::format(R"({{"latitude": 1, "longitude": 2, "VideoURLUID": "{}", "SPILatitude": 3}})", *b));
  ASSERT_EQ(other.status, 200);
  EXPECT_FALSE(parse(other).is_object());
  EXPECT_EQ(cached(other.body)->D("__video"), nullptr);

  auto lone = post("alice", "/Sensor/postSPI", R"({"latitude": 1, "longitude": 2})");
  ASSERT_EQ(lone.status, 200);
  EXPECT_EQ(cached(lone.body)->D("link"), nullptr);
  EXPECT_EQ(cached(lone.body)->Callsign(), "SPI");
  auto kept =
      post("alice", "/Sensor/postSPI", R"({"latitude": 1, "longitude": 2, "uid": "spi-7", "droneUid": "d"})");
  EXPECT_EQ(kept.body, "spi-7");
  EXPECT_EQ(cached("spi-7")->DetailAttr("link", "uid"), "d");
  EXPECT_EQ(post("alice", "/Sensor/postSPI", R"({"latitude": 1})").body,
            "latitude and longitude are required");
  EXPECT_EQ(post("alice", "/Sensor/postDrone",
                 R"({"latitude": 1, "longitude": 2, "SPILatitude": 100, "SPILongitude": 1})")
                .status,
            400);
}

TEST_F(FtsTest, VideoStreams) {
  Start();
  TakClient& bob = tcpClient("bob", "BOB-1");
  auto r =
      post("alice", "/ManageVideoStream/postVideoStream", R"({"streamAddress": "rtsp://cam.local:8554/x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto f = srv_->VideoFeeds()->Get(r.body);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Protocol, "rtsp");
  EXPECT_EQ(f->Address, "cam.local");
  EXPECT_EQ(f->Port, 0);
  EXPECT_EQ(f->Path, "");
  EXPECT_EQ(f->Creator, "alice");
  EXPECT_EQ(f->Groups, (std::vector<std::string>{"A"}));
  auto announced = waitUID(bob, r.body);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->ev.Type, "b-i-v");

  auto again =
      post("alice", "/ManageVideoStream/postVideoStream", R"({"streamAddress": "rtsp://cam.local:8554/x"})");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, "entry already exists in db " + r.body + " resending existing entry");
  EXPECT_EQ(srv_->VideoFeeds()->Len(), 1);
  // Another group's feed does not count as there: carol gets one of her own.
  auto carols = post("carol", "/ManageVideoStream/postVideoStream", R"({"streamAddress": "cam.local"})");
  EXPECT_EQ(carols.status, 200);
  EXPECT_EQ(srv_->VideoFeeds()->Len(), 2);

  struct Port {
    std::string value;
    int64_t port;
  };
  int n = 0;
  for (const Port& p : {Port{R"("8554")", 8554}, Port{"8554", 8554}, Port{R"("abc")", 0}, Port{"0", 0},
                        Port{"-1", 0}, Port{"70000", 0}, Port{"8554.5", 0}}) {
    auto s = post("alice", "/ManageVideoStream/postVideoStream",
                  fmt::format(R"({{"streamAddress": "cam-{}", "streamPort": {}, "streamPath": "live"}})", n++,
                              p.value));
    ASSERT_EQ(s.status, 200) << p.value << s.body;
    EXPECT_EQ(srv_->VideoFeeds()->Get(s.body)->Port, p.port) << p.value;
  }
  for (const char* bad :
       {R"({"streamAddress": "cam", "streamProtocol": "javascript"})",
        R"({"streamAddress": "data:text/html,x"})", R"({"streamAddress": "file:///etc/passwd"})",
        R"({"streamAddress": "cam\u0001"})"}) {
    auto s = post("alice", "/ManageVideoStream/postVideoStream", bad);
    EXPECT_EQ(s.status, 400) << bad;
    EXPECT_EQ(s.body, "that is not a stream URL") << bad;
  }
  EXPECT_EQ(post("alice", "/ManageVideoStream/postVideoStream", "{}").body, "streamAddress is required");

  // The list: the caller's feeds only, numbered in store order, keys as text.
  auto list = parse(get("alice", "/ManageVideoStream/getVideoStream"));
  const auto& streams = list.at("video_stream").as_object();
  EXPECT_EQ(streams.size(), 8u);
  std::vector<std::string> keys;
  for (const auto& kv : streams) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const auto& kv : streams) {
    const auto& row = kv.value().as_object();
    EXPECT_EQ(row.at("url"), row.at("path"));
    EXPECT_NE(row.at("uid").as_string(), carols.body);
  }
  EXPECT_EQ(parse(get("bob", "/ManageVideoStream/getVideoStream")).at("video_stream").as_object().size(), 8u);

  // Only the creator (or an administrator) removes a feed.
  EXPECT_EQ(
      send("bob", "DELETE", "/ManageVideoStream/deleteVideoStream", "{\"uid\": \"" + r.body + "\"}").body,
      "success");
  EXPECT_TRUE(srv_->VideoFeeds()->Get(r.body));
  EXPECT_EQ(
      send("alice", "DELETE", "/ManageVideoStream/deleteVideoStream", "{\"id\": \"" + r.body + "\"}").body,
      "success");
  EXPECT_FALSE(srv_->VideoFeeds()->Get(r.body));
  auto gone = bob.WaitFor([&](const Received& m) { return m.ev.Type == "t-x-d-d"; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->ev.DetailAttr("link", "uid"), r.body);
  EXPECT_EQ(gone->ev.DetailAttr("link", "type"), "b-i-v");
  auto byPath = send("admin", "DELETE", "/ManageVideoStream/deleteVideoStream",
                     R"({"streamAddress": "cam-0", "streamPath": "live"})");
  EXPECT_EQ(byPath.body, "success");
  EXPECT_EQ(srv_->VideoFeeds()->Len(), 7);
  EXPECT_EQ(parse(get("carol", "/ManageVideoStream/getVideoStream")).at("video_stream").as_object().size(),
            1u);
}

}  // namespace
}  // namespace kelb::server::test
