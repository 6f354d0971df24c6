// The parts of the mission endpoints that stand without a server: mission
// tokens, map layer checks, mission names and the view time.
#include <gtest/gtest.h>

#include "server/identity/secrets.hpp"
#include "server/missions/api.hpp"
#include "server/missions/maplayer.hpp"
#include "server/missions/token.hpp"

namespace kelb::server {
namespace {

// Drives the mission helpers by plain function calls, with no server or store behind them. The
// token test signs claims, parses the result back, then rebuilds the token from its own parts to
// see which changes are refused and with which error. The map layer test passes a layer that the
// check itself tidies, so the layer is read again afterwards. Names and view times are tested at
// their limits. keyOf gives a key whose bytes all equal b, so keyOf(7) and keyOf(8) are different
// keys.
Key32 keyOf(unsigned char b) {
  Key32 k;
  k.fill(b);
  return k;
}

TEST(MissionToken, SignsAndChecks) {
  const Key32 key = keyOf(7);
  MissionClaims c;
  c.Sub = "ANDROID-1";
  c.Mission = "alpha";
  c.GUID = "G-1";
  // Signing also fills JTI, IAT and Iss in the caller's claims, which is why c is read after the
  // call and why the copies taken from it below carry those values.
  std::string token = signMissionToken(key, c);
  EXPECT_EQ(c.JTI.size(), 16u);
  EXPECT_GT(c.IAT, 1700000000);
  EXPECT_EQ(c.Iss, "KELB TAK");
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  auto back = parseMissionToken(key, token);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Sub, "ANDROID-1");
  EXPECT_EQ(back->GUID, "G-1");
  EXPECT_TRUE(isMissionToken(key, token));

  // Another key, an altered payload, two or four parts, another header form.
  EXPECT_TRUE(parseMissionToken(keyOf(8), token).error().Is(ErrBadMissionTokenSignature));
  std::string p1 = token.substr(0, token.find('.'));
  std::string rest = token.substr(token.find('.') + 1);
  std::string payload = rest.substr(0, rest.find('.'));
  std::string sig = rest.substr(rest.find('.') + 1);
  MissionClaims other = c;
  other.Sub = "ANDROID-2";
  std::string forged;
  (void)json::EncodeTo(forged, other);
  // The payload is valid JSON with another Sub, but the signature still belongs to the old
  // payload.
  EXPECT_TRUE(parseMissionToken(key, p1 + "." + base64Url(forged) + "." + sig)
                  .error()
                  .Is(ErrBadMissionTokenSignature));
  EXPECT_TRUE(parseMissionToken(key, p1 + "." + payload).error().Is(ErrNotMissionToken));
  EXPECT_TRUE(parseMissionToken(key, token + ".x").error().Is(ErrNotMissionToken));
  // The same two header members in another order count as no mission token, not as a bad
  // signature: the header text itself must match.
  EXPECT_TRUE(parseMissionToken(key, base64Url(R"({"typ":"JWT","alg":"HS256"})") + "." + rest)
                  .error()
                  .Is(ErrNotMissionToken));
  EXPECT_FALSE(parseMissionToken(keyOf(0), token));
  EXPECT_FALSE(isMissionToken(key, "garbage"));

  // Signed but naming no mission: no mission token for the sign-in.
  MissionClaims none;
  none.Sub = "x";
  EXPECT_FALSE(isMissionToken(key, signMissionToken(key, none)));
  MissionClaims again = c;
  // An empty JTI is filled at signing, as it was for c, so otherwise equal claims give a different
  // token.
  again.JTI.clear();
  EXPECT_NE(signMissionToken(key, again), token);
}

TEST(MapLayerCheck, Rules) {
  struct Case {
    std::string name, url, type, message;
  };
  const std::string n255(255, 'n');
  for (const Case& c :
       std::vector<Case>{{" Streets ", " https://tiles.example/{z}/{x}/{y}.png ", "", ""},
                         {n255, "http://a.example/", "WMS", ""},
                         {n255 + "n", "http://a.example/", "", "a map layer needs a name"},
                         {"   ", "http://a.example/", "", "a map layer needs a name"},
                         {"x", "ftp://a.example/", "", "a map layer needs an http or https url"},
                         {"x", "http:///path", "", "a map layer needs an http or https url"},
                         {"x", "not a url", "", "a map layer needs an http or https url"},
                         {"x", "HTTPS://a.example/", "XYZ", ""},
                         {"x", "http://a.example/", "wms", "type must be MapTile, WMS, WMTS or XYZ"},
                         {"x", "http://a.example/", " WMS", "type must be MapTile, WMS, WMTS or XYZ"}}) {
    MapLayer l;
    l.Name = c.name;
    l.URL = c.url;
    l.Type = c.type;
    EXPECT_EQ(validMapLayer(l), c.message) << c.name.substr(0, 10) << " " << c.url << " " << c.type;
  }
  MapLayer l;
  l.Name = " Streets ";
  l.URL = " https://tiles.example/ ";
  // A zoom set to 0 must still appear in the JSON below, as a set value and not a missing one.
  l.MinZoom = 0;
  EXPECT_EQ(validMapLayer(l), "");
  EXPECT_EQ(l.Name, "Streets");
  EXPECT_EQ(l.URL, "https://tiles.example/");
  EXPECT_EQ(l.Type, "MapTile");
  auto text = json::Encode(l);
  EXPECT_EQ(*text,
            R"({"uid":"","name":"Streets","type":"MapTile","url":"https://tiles.example/","minZoom":0,)"
            R"("defaultLayer":false,"enabled":false,"ignoreErrors":false,"invertYCoordinate":false})");
}

TEST(MissionNames, ControlCharactersAndBrokenUTF8AreRefused) {
  // "a\0b" needs its length, or the string would end at the NUL. The bytes c2 85 are valid UTF-8
  // for the control character U+0085, and e2 82 is a three-byte sequence cut short.
  for (std::string bad : {std::string(), std::string(256, 'a'), std::string("a\0b", 3), std::string("a\rb"),
                          std::string("a\nb"), std::string("a\tb"), std::string("a\x7f"),
                          std::string("a\xc2\x85"), std::string("a\xff"), std::string("\xe2\x82")})
    EXPECT_FALSE(validMissionName(bad)) << bad;
  for (std::string good :
       {std::string(255, 'a'), std::string("a/b"), std::string("Σοφία"), std::string("all")})
    EXPECT_TRUE(validMissionName(good)) << good;
}

TEST(MissionViews, TimeCutsToMilliseconds) {
  // 999900000 ns is 999.9 ms; rounding would give 12:00:01.000, cutting gives .999.
  cot::CivilTime c{2026, 1, 2, 12, 0, 0, 999900000};
  EXPECT_EQ(viewTime(cot::Time::FromCivil(c)), "2026-01-02T12:00:00.999Z");
  EXPECT_EQ(viewTime(cot::Time()), "");
}

}  // namespace
}  // namespace kelb::server
