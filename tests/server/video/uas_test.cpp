// The metadata hook on its own, with the events it would publish captured:
// the three events and their details, what is left out when the set lacks
// it, the display name taken from telemetry text, the rate limit per
// stream, the groups of a stream, and "hideUAS".
#include <gtest/gtest.h>

#include <functional>

#include "klv/klv.hpp"
#include "klv/sets.hpp"
#include "media/registry.hpp"
#include "server/frame/config.hpp"
#include "server/video/uas.hpp"

namespace kelb::server::test {
namespace {

using klv::test::hex;
using klv::test::Items;
using klv::test::localSet;

struct Sent {
  cot::Event ev;
  std::vector<std::string> groups;
};

struct Hook {
  Hook() {
    auto c = std::make_shared<Config>();
    c->address = "192.0.2.10";
    c->videoServer.rtspPort = 8554;
    cfg = c;
    UASDeps d;
    d.config = [this] { return cfg; };
    d.publish = [this](cot::Event ev, const std::vector<std::string>& g) {
      sent.push_back({std::move(ev), g});
    };
    d.rtspURL = [this](std::string_view path) {
      return "rtsp://" + cfg->address + ":" + std::to_string(cfg->videoServer.rtspPort) + "/" +
             std::string(path);
    };
    uas = std::make_unique<UASTelemetry>(std::move(d));
  }
  void change(const std::function<void(Config&)>& fn) {
    auto c = std::make_shared<Config>(*cfg);
    fn(*c);
    cfg = c;
  }
  std::shared_ptr<const Config> cfg;
  std::vector<Sent> sent;
  std::unique_ptr<UASTelemetry> uas;
};

media::StreamPtr stream(const std::string& path, const std::vector<std::string>* groups = nullptr) {
  auto s = std::make_shared<media::Stream>(path, nullptr, "p", "udp 127.0.0.1:1");
  if (groups) s->SetMeta("groups", std::make_shared<std::vector<std::string>>(*groups));
  return s;
}

// Sensor at 38.5/-77.25, heading 20, relative azimuth 350, all else as the
// tags given.
Items sensor(Items more = {}) {
  Items items = {{13, hex("36C16C16")}, {14, hex("C9111111")}};
  items.insert(items.end(), more.begin(), more.end());
  return items;
}

std::vector<std::string> attrNames(const xmltree::Node& n) {
  std::vector<std::string> out;
  for (const auto& a : n.Attrs) out.push_back(a.Name);
  return out;
}

std::string xmlOf(const cot::Event& ev) {
  return ev.XML();
}

TEST(UASEvents, AircraftPointOfInterestAndFootprint) {
  Hook h;
  Items corners;
  for (std::uint32_t t = 82; t <= 89; ++t) {
    // Corners around 22.5/45: +-0.001 degrees.
    corners.push_back({t, hex(t % 2 == 0 ? (t % 4 == 2 ? "2001795A" : "1FFE86A6")
                                         : (t % 4 == 3 ? "2000BCAD" : "1FFF4353"))});
  }
  Items all = sensor({{10, "Reaper 1"},
                      {5, hex("0E39")},
                      {56, hex("2D")},
                      {75, hex("2A10")},
                      {15, hex("3000")},
                      {16, hex("2AAA")},
                      {17, hex("1C72")},
                      {18, hex("F8E38E39")},
                      {19, hex("F5555556")},
                      {6, hex("FD3D")},
                      {20, hex("01000000")},
                      {21, hex("00051EB8")},
                      {11, "EO Nose"},
                      {23, hex("36C0F000")},
                      {24, hex("C9120000")},
                      {25, hex("1800")}});
  all.insert(all.end(), corners.begin(), corners.end());
  auto u = klv::Parse(localSet(all));
  ASSERT_TRUE(u) << u.error().message();
  auto evs = h.uas->uasEvents("drones/alpha", *u);
  ASSERT_EQ(evs.size(), 3u);

  const cot::Event& air = evs[0];
  EXPECT_EQ(air.UID, "uas-drones-alpha");
  EXPECT_EQ(air.Type, "a-f-A-M-F-Q");
  EXPECT_EQ(air.How, "m-g");
  EXPECT_NEAR(air.Point.Lat, 38.5, 1e-6);
  EXPECT_NEAR(air.Point.Lon, -77.25, 1e-6);
  EXPECT_NEAR(air.Point.Hae, u->SensorHAE, 1e-9);  // the ellipsoid height before the true altitude
  EXPECT_EQ(air.Point.Ce, 10);
  EXPECT_EQ(air.Point.Le, 10);
  EXPECT_EQ(air.Stale - air.Time, std::chrono::seconds(15));
  EXPECT_EQ(air.Time, air.Start);
  std::vector<std::string> kids;
  for (const auto& c : air.Detail().Children) kids.push_back(c.Name);
  EXPECT_EQ(kids, (std::vector<std::string>{"contact", "track", "__video", "sensor", "remarks"}));
  EXPECT_EQ(air.Callsign(), "Reaper 1");
  EXPECT_EQ(xmltree::AttrOf(air.D("track"), "course"), "20.0");
  EXPECT_EQ(xmltree::AttrOf(air.D("track"), "speed"), "45.0");
  EXPECT_EQ(xmltree::AttrOf(air.D("__video"), "url"), "rtsp://192.0.2.10:8554/drones/alpha");
  EXPECT_EQ(xmltree::AttrOf(air.D("__video"), "uid"), "kelb-tak-live-drones-alpha");
  const xmltree::Node* sn = air.D("sensor");
  ASSERT_NE(sn, nullptr);
  EXPECT_EQ(attrNames(*sn), (std::vector<std::string>{
                                "type", "version", "fov", "vfov", "azimuth", "north", "fovAlpha", "fovRed",
                                "fovGreen", "fovBlue", "strokeColor", "strokeWeight", "hideFov",
                                "displayMagneticReference", "elevation", "range", "roll", "model"}));
  EXPECT_EQ(sn->Attr("type"), "r-e");
  EXPECT_EQ(sn->Attr("version"), "0.6");
  EXPECT_EQ(sn->Attr("fov"), "30.00");
  EXPECT_EQ(sn->Attr("vfov"), "20.00");
  EXPECT_EQ(sn->Attr("azimuth"), "10.0");  // 350 relative on heading 20
  EXPECT_EQ(sn->Attr("elevation"), fmt::format("{:.1f}", u->Pitch + u->SensorRelElev));
  EXPECT_EQ(sn->Attr("range"), "391");
  EXPECT_EQ(sn->Attr("roll"), "1.4");
  EXPECT_EQ(sn->Attr("model"), "EO Nose");
  EXPECT_EQ(air.Remarks(), "Drone telemetry from video drones/alpha");

  const cot::Event& spi = evs[1];
  EXPECT_EQ(spi.UID, "uas-drones-alpha-spi");
  EXPECT_EQ(spi.Type, "b-m-p-s-p-i");
  EXPECT_EQ(spi.How, "m-g");
  EXPECT_NEAR(spi.Point.Lat, u->FrameLat, 1e-12);
  EXPECT_NEAR(spi.Point.Hae, u->FrameElev, 1e-12);
  EXPECT_EQ(spi.Point.Ce, cot::kUnknown);
  EXPECT_EQ(spi.Callsign(), "Reaper 1 SPI");
  const xmltree::Node* link = spi.D("link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Attrs, (std::vector<xmltree::Attr>{{"uid", "uas-drones-alpha"},
                                                     {"type", "a-f-A-M-F-Q"},
                                                     {"relation", "p-p"},
                                                     {"parent_callsign", "Reaper 1"}}));
  EXPECT_EQ(xmltree::AttrOf(spi.D("precisionlocation"), "geopointsrc"), "Calc");
  EXPECT_EQ(xmltree::AttrOf(spi.D("precisionlocation"), "altsrc"), "Calc");

  const cot::Event& fp = evs[2];
  EXPECT_EQ(fp.UID, "uas-drones-alpha-footprint");
  EXPECT_EQ(fp.Type, "u-d-f");
  EXPECT_EQ(fp.How, "h-e");
  EXPECT_EQ(fp.Callsign(), "Reaper 1 footprint");
  EXPECT_NEAR(fp.Point.Lat,
              (u->Corners[0].Lat + u->Corners[1].Lat + u->Corners[2].Lat + u->Corners[3].Lat) / 4, 1e-12);
  auto links = fp.Detail().All("link");
  ASSERT_EQ(links.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const klv::Corner& c = u->Corners[static_cast<std::size_t>(i % 4)];
    EXPECT_EQ(links[static_cast<std::size_t>(i)]->Attr("point"), fmt::format("{:.7f},{:.7f}", c.Lat, c.Lon));
  }
  EXPECT_EQ(links[0]->Attr("point"), links[4]->Attr("point"));
  EXPECT_EQ(xmltree::AttrOf(fp.D("strokeColor"), "value"), "-256");
  EXPECT_EQ(xmltree::AttrOf(fp.D("strokeWeight"), "value"), "2");
  EXPECT_EQ(xmltree::AttrOf(fp.D("fillColor"), "value"), "855703296");
  EXPECT_EQ(xmltree::AttrOf(fp.D("labels_on"), "value"), "false");
}

TEST(UASEvents, WhatASetLacksIsLeftOut) {
  struct Row {
    const char* name;
    Items items;
    int rtspPort;
    std::function<void(const std::vector<cot::Event>&)> check;
  };
  const Row rows[] = {
      {"sensor only", sensor(), 8554,
       [](const std::vector<cot::Event>& evs) {
         ASSERT_EQ(evs.size(), 1u);
         EXPECT_EQ(evs[0].D("track"), nullptr);
         EXPECT_EQ(evs[0].D("sensor"), nullptr);
         EXPECT_NE(evs[0].D("__video"), nullptr);
         EXPECT_EQ(evs[0].Point.Hae, cot::kUnknown);
       }},
      {"heading without speed, true altitude", sensor({{5, hex("0000")}, {15, hex("0000")}}), 8554,
       [](const std::vector<cot::Event>& evs) {
         EXPECT_EQ(evs[0].D("track")->Attrs, (std::vector<xmltree::Attr>{{"course", "0.0"}}));
         EXPECT_DOUBLE_EQ(evs[0].Point.Hae, -900);
       }},
      {"speed without heading", sensor({{56, hex("10")}}), 8554,
       [](const std::vector<cot::Event>& evs) { EXPECT_EQ(evs[0].D("track"), nullptr); }},
      {"field of view alone", sensor({{16, hex("FFFF")}}), 8554,
       [](const std::vector<cot::Event>& evs) {
         const xmltree::Node* sn = evs[0].D("sensor");
         ASSERT_NE(sn, nullptr);
         EXPECT_EQ(sn->Attr("fov"), "180.00");
         EXPECT_EQ(sn->Attr("vfov"), "0.00");
         EXPECT_EQ(sn->Attr("azimuth"), "0.0");
         EXPECT_FALSE(sn->HasAttr("elevation") || sn->HasAttr("range") || sn->HasAttr("model"));
         EXPECT_EQ(sn->Attr("roll"), "0.0");
       }},
      {"frame without corners", sensor({{23, hex("36C0F000")}, {24, hex("C9120000")}}), 8554,
       [](const std::vector<cot::Event>& evs) {
         ASSERT_EQ(evs.size(), 2u);
         EXPECT_EQ(evs[1].UID, "uas-drones-alpha-spi");
         EXPECT_EQ(evs[1].Point.Hae, cot::kUnknown);
       }},
      {"no video port", sensor(), 0,
       [](const std::vector<cot::Event>& evs) { EXPECT_EQ(evs[0].D("__video"), nullptr); }},
      {"all names blank", sensor({{10, "  "}, {4, "\t"}, {3, ""}}), 8554,
       [](const std::vector<cot::Event>& evs) { EXPECT_EQ(evs[0].Callsign(), "drones/alpha"); }},
      {"tail number after a blank designation", sensor({{10, "  "}, {4, "N123"}}), 8554,
       [](const std::vector<cot::Event>& evs) { EXPECT_EQ(evs[0].Callsign(), "N123"); }},
      {"control characters only fall through to the next name", sensor({{10, "\x01\x02\x1b"}, {3, "M7"}}),
       8554, [](const std::vector<cot::Event>& evs) { EXPECT_EQ(evs[0].Callsign(), "M7"); }},
      {"invalid UTF-8 and controls repaired",
       sensor({{10,
                "Re\x01\xff\xfeper\r\n\xe2\x80\xae"
                "1"}}),
       8554, [](const std::vector<cot::Event>& evs) { EXPECT_EQ(evs[0].Callsign(), "Re\xEF\xBF\xBDper1"); }},
      {"60 KB name cut to 64 characters", sensor({{10, "  " + std::string(60 * 1024, 'x')}}), 8554,
       [](const std::vector<cot::Event>& evs) { EXPECT_EQ(evs[0].Callsign(), std::string(64, 'x')); }},
      {"cut counts characters, not bytes",
       sensor({{10, std::string(70, 'a') + ""},
               {11,
                [] {
                  std::string s;
                  for (int i = 0; i < 70; ++i) s += "\xC3\xA9";
                  return s;
                }()},
               {16, hex("2AAA")}}),
       8554,
       [](const std::vector<cot::Event>& evs) {
         std::string want;
         for (int i = 0; i < 64; ++i) want += "\xC3\xA9";
         EXPECT_EQ(xmltree::AttrOf(evs[0].D("sensor"), "model"), want);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Hook h;
    h.change([&](Config& c) { c.videoServer.rtspPort = r.rtspPort; });
    auto u = klv::Parse(localSet(r.items));
    ASSERT_TRUE(u) << u.error().message();
    auto evs = h.uas->uasEvents("drones/alpha", *u);
    ASSERT_FALSE(evs.empty());
    r.check(evs);
    for (const auto& ev : evs) {
      auto back = cot::Parse(xmlOf(ev));
      ASSERT_TRUE(back) << xmlOf(ev);
      EXPECT_EQ(back->Callsign(), ev.Callsign());
    }
  }
}

TEST(UASHook, RateLimitGroupsAndWhatPublishesNothing) {
  const std::string good = localSet(sensor({{10, "A1"}}));
  const std::string noSensor = localSet({{10, "A1"}, {23, hex("36C0F000")}, {24, hex("C9120000")}});
  std::string badSum = good;
  badSum[20] ^= 1;
  {
    Hook h;
    auto s = stream("drones/alpha");
    for (int i = 0; i < 10; ++i) h.uas->onStreamMetadata(s, good);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_TRUE(h.sent[0].groups.empty());
    // Another stream has its own second.
    h.uas->onStreamMetadata(stream("drones/beta"), good);
    EXPECT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.uas->tracked(), 2u);
    // Unpublished: the next unit passes at once.
    h.uas->forget("drones/alpha");
    EXPECT_EQ(h.uas->tracked(), 1u);
    h.uas->onStreamMetadata(s, good);
    EXPECT_EQ(h.sent.size(), 3u);
  }
  {
    // Nothing usable: no rate limit entry is taken either.
    Hook h;
    auto s = stream("drones/alpha");
    for (const std::string& unit : {noSensor, badSum, std::string("no key here"), std::string()}) {
      h.uas->onStreamMetadata(s, unit);
    }
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.uas->tracked(), 0u);
    // The last sound set of a unit counts, broken ones skipped.
    h.uas->onStreamMetadata(
        s, localSet(sensor({{10, "first"}})) + badSum + localSet(sensor({{10, "last"}})) + badSum);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].ev.Callsign(), "last");
  }
  {
    Hook h;
    h.change([](Config& c) { c.videoServer.hideUAS = true; });
    h.uas->onStreamMetadata(stream("drones/alpha"), good);
    EXPECT_TRUE(h.sent.empty());
  }
  {
    Hook h;
    h.change([](Config& c) {
      c.videoServer.sources = {VideoSource{.name = "drone",
                                           .url = "udp://127.0.0.1:1",
                                           .path = "/drones/alpha/",
                                           .groups = {"A", "B"},
                                           .enabled = true},
                               VideoSource{.name = "drones/beta", .groups = {"C"}},
                               VideoSource{.name = "second", .path = "drones/alpha", .groups = {"D"}}};
    });
    const std::vector<std::string> none, mine = {"X"};
    struct Row {
      media::StreamPtr s;
      std::vector<std::string> want;
    };
    const Row rows[] = {
        {stream("drones/alpha"), {"A", "B"}},  // a source not yet published, first match
        {stream("drones/beta"), {"C"}},        // the source's name as its path
        {stream("drones/gamma"), {}},          // no source: everyone
        {stream("drones/alpha", &none), {}},   // published: the stream's own list, even empty
        {stream("drones/alpha", &mine), {"X"}},
    };
    for (const Row& r : rows) EXPECT_EQ(h.uas->metadataGroups(*r.s), r.want) << r.s->Name;
    h.uas->onStreamMetadata(rows[0].s, good);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].groups, (std::vector<std::string>{"A", "B"}));
  }
}

TEST(UASHook, Names) {
  EXPECT_EQ(uasUID("drones/alpha"), "uas-drones-alpha");
  EXPECT_EQ(uasUID("a/b/c"), "uas-a-b-c");
  EXPECT_EQ(uasText("  \xC2\xA0 N123 \t"), "N123");
  EXPECT_EQ(uasText("\x7f\xc2\x85\xc2\x9f"), "");
}

}  // namespace
}  // namespace kelb::server::test
