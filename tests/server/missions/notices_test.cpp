// Mission parts that stand without a server: the notice builder and the
// change element in their exact XML, items filled from events, the layer
// placing rule, mission map layer puts and removals, hostile mission
// tokens and the conditional deletion of the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <unordered_map>

#include "../../cmd/proc.hpp"
#include "server/files/resources.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/secrets.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"
#include "server/missions/token.hpp"

namespace kelb::server {
namespace {

// The smallest mission the builders need. Whatever the tests do not set keeps its default, such as
// the tool, which comes out as "public".
Mission alpha() {
  Mission m;
  m.Name = "alpha";
  m.GUID = "G-1";
  return m;
}

// Compares the exact XML, since the order of elements and attributes and the treatment of empty
// values are part of what is tested.
TEST(MissionNotice, EventAndChangeXML) {
  Mission m = alpha();
  cot::Event ev = MissionAPI::missionEvent("t-x-m-c", "CHANGE", "", m);
  EXPECT_EQ(ev.UID.size(), 36u);
  // Equal arguments give a different UID, so two notices about the same mission do not pass for
  // one event.
  EXPECT_NE(MissionAPI::missionEvent("t-x-m-c", "CHANGE", "", m).UID, ev.UID);
  EXPECT_EQ(ev.How, "h-g-i-g-o");
  EXPECT_EQ(ev.Access, "Undefined");
  EXPECT_EQ(ev.Stale - ev.Time, std::chrono::seconds(20));
  // The author is empty here and its attribute is left out. The CREATE event below has one and
  // shows it last.
  EXPECT_EQ(ev.Detail().String(),
            R"(<detail><mission type="CHANGE" tool="public" name="alpha" guid="G-1"/></detail>)");
  m.Tool = "ExCheck";
  EXPECT_EQ(MissionAPI::missionEvent("t-x-m-n", "CREATE", "ANDROID-1", m).Detail().Child("mission")->String(),
            R"(<mission type="CREATE" tool="ExCheck" name="alpha" guid="G-1" authorUid="ANDROID-1"/>)");

  MissionItem item;
  item.UID = "item-1";
  item.Type = "a-h-G";
  std::string x = MissionAPI::changeXML("ADD_CONTENT", "ANDROID-1", nullptr, &item, m).String();
  // The time of the change differs from run to run, so the text is compared in two halves around
  // it.
  const size_t ts = x.find("<timestamp>");
  ASSERT_NE(ts, std::string::npos);
  EXPECT_EQ(x.substr(0, ts),
            R"(<MissionChange><details type="a-h-G"><location lat="0.0" lon="0.0"/></details>)"
            R"(<contentUid>item-1</contentUid><creatorUid>ANDROID-1</creatorUid>)"
            R"(<isFederatedChange>false</isFederatedChange><missionGuid>G-1</missionGuid>)"
            R"(<missionName>alpha</missionName>)");
  // Skips the 11 characters of the opening tag and the 24 of a time such as
  // 2026-01-01T00:00:00.000Z, which also checks the length of the time.
  EXPECT_EQ(x.substr(ts + 11 + 24), R"(</timestamp><type>ADD_CONTENT</type></MissionChange>)");
  item.Callsign = "Bravo";
  item.Color = "-1";
  item.IconsetPath = "set/a.png";
  item.Lat = 1.5;
  x = MissionAPI::changeXML("REMOVE_CONTENT", "", nullptr, &item, m).String();
  // Callsign, color and icon appear once they are set, while the location is written even when it
  // is zero. Whole numbers keep a decimal: 0 is written as "0.0".
  EXPECT_NE(x.find(R"(<details type="a-h-G" callsign="Bravo" color="-1" iconsetPath="set/a.png">)"
                   R"(<location lat="1.5" lon="0.0"/></details>)"),
            std::string::npos);
  // An empty creator gives an empty element here, unlike the author attribute of the event, which
  // is dropped.
  EXPECT_NE(x.find("<creatorUid/>"), std::string::npos);

  Resource file;
  file.UID = "f-1";
  file.Hash = "abc";
  file.Name = "a.txt";
  file.MIMEType = "text/plain";
  file.Size = 3;
  x = MissionAPI::changeXML("ADD_CONTENT", "C", &file, nullptr, m).String();
  // For a file, unset members such as the submitter are written as empty elements, but keywords
  // are absent until there are some. The contentUid is the file's UID.
  EXPECT_EQ(x.substr(0, x.find("<creatorUid>C")),
            R"(<MissionChange><contentResource><creatorUid/><expiration>0</expiration>)"
            R"(<groupVector>0</groupVector><hash>abc</hash><mimeType>text/plain</mimeType><name>a.txt</name>)"
            R"(<size>3</size><submissionTime/><submitter/><tool>public</tool>)"
            R"(<uid>f-1</uid></contentResource><contentUid>f-1</contentUid>)");
  file.Keywords = std::vector<std::string>{"k1", "k2"};
  x = MissionAPI::changeXML("ADD_CONTENT", "C", &file, nullptr, m).String();
  EXPECT_NE(x.find("<hash>abc</hash><keywords>k1</keywords><keywords>k2</keywords><mimeType>"),
            std::string::npos);
  x = MissionAPI::changeXML("CHANGE", "C", nullptr, nullptr, m).String();
  // With neither file nor item there are no content elements, and the creator comes first.
  EXPECT_TRUE(x.starts_with("<MissionChange><creatorUid>C</creatorUid>")) << x;
}

// An identity with the same single group in both directions, given by its bit number.
IdentityPtr user(const std::string& name, unsigned group) {
  auto id = std::make_shared<Identity>();
  id->Name = name;
  id->In.Set(group);
  id->Out.Set(group);
  return id;
}

// Drain adds to batch, so the loop collects everything that is waiting. It also leaves the queue
// empty, which means that a second call counts just what came since the first.
size_t queued(Client& c) {
  std::vector<MessagePtr> batch;
  while (c.Out().Drain(batch, 64) > 0) {
  }
  return batch.size();
}

// Who of a mission's subscribers gets its traffic, with the devices behind
// the UIDs found the way the hub finds them.
TEST(MissionDelivery, SubscribersThatMayReadOnce) {
  Hub hub;
  ClientPtr alice = hub.NewClient("tls", "a", user("alice", 0));
  ClientPtr taker = hub.NewClient("tls", "t", user("mallory", 0));  // holds a UID named for alice
  ClientPtr outsider = hub.NewClient("tls", "o", user("carol", 1));
  ClientPtr relay = hub.NewClient("federation", "f", nullptr);
  // Stands in for the hub's lookup by UID. R1 and R2 lead to the same relay, and GONE is
  // deliberately missing.
  std::unordered_map<std::string, ClientPtr> byUID{
      {"A", alice}, {"T", taker}, {"O", outsider}, {"R1", relay}, {"R2", relay}};
  MissionsDeps d;
  // Ignores the names and returns group 0, so alice and mallory may read the mission and carol, in
  // group 1, may not.
  d.mask = [](const std::vector<std::string>&) {
    GroupMask g;
    g.Set(0);
    return g;
  };
  d.byUID = [&](std::string_view uid) {
    auto it = byUID.find(std::string(uid));
    return it == byUID.end() ? ClientPtr() : it->second;
  };
  MissionAPI api(std::move(d));
  Mission m = alpha();
  m.Groups = {"A"};
  // T is held by mallory but subscribed for alice, so the user name must stop it. O names no user,
  // so there the group has to. A is listed twice, the second time without a user.
  m.Subs = {
      MissionSub{"A", "ALICE", "MISSION_SUBSCRIBER", {}}, MissionSub{"T", "alice", "MISSION_SUBSCRIBER", {}},
      MissionSub{"O", "", "MISSION_SUBSCRIBER", {}},      MissionSub{"R1", "", "MISSION_SUBSCRIBER", {}},
      MissionSub{"R2", "", "MISSION_SUBSCRIBER", {}},     MissionSub{"GONE", "", "MISSION_SUBSCRIBER", {}},
      MissionSub{"A", "", "MISSION_SUBSCRIBER", {}}};
  api.sendToSubscribers(MissionAPI::missionEvent("t-x-m-c", "CHANGE", "", m), "", m);
  EXPECT_EQ(queued(*alice), 1u);  // the user name ignores case; two subscriptions, one copy
  EXPECT_EQ(queued(*taker), 0u);
  EXPECT_EQ(queued(*outsider), 0u);
  EXPECT_EQ(queued(*relay), 1u);  // two UIDs behind one relay

  // The sender never gets its own event back; the except-UID is left out.
  MessagePtr own = NewMessage(MissionAPI::missionEvent("t-x-m-c", "CHANGE", "", m), alice, GroupMask{});
  // Leaving out R1 does not leave out its connection: the relay still gets one copy through R2.
  // alice gets none, as the message came from her.
  api.deliverToSubscribers(own, "R1", m);
  EXPECT_EQ(queued(*alice), 0u);
  EXPECT_EQ(queued(*relay), 1u);

  // One device by UID: nothing for one that is not connected.
  EXPECT_TRUE(api.sendToUID("A", MissionAPI::missionEvent("t-x-m-r", "INVITE", "", m)));
  EXPECT_FALSE(api.sendToUID("GONE", MissionAPI::missionEvent("t-x-m-r", "INVITE", "", m)));
  // Reads the queue itself, because the checks below need the message and not just a count.
  std::vector<MessagePtr> got;
  while (alice->Out().Drain(got, 64) > 0) {
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Event.Type, "t-x-m-r");
  EXPECT_FALSE(got[0]->NoReplay);
}

TEST(MissionItems, FilledFromEvents) {
  auto ev = cot::Parse(
      R"(<event version="2.0" uid="m-1" type="a-u-G" how="h-g-i-g-o" time="2026-01-01T00:00:00Z" )"
      R"(start="2026-01-01T00:00:00Z" stale="2026-01-02T00:00:00Z"><point lat="3.25" lon="-4" hae="0" ce="1" )"
      R"(le="1"/><detail><contact callsign="Pin"/><usericon iconsetPath="a/b.png"/><color argb="-256" value="1"/>)"
      R"(</detail></event>)");
  ASSERT_TRUE(ev) << ev.error().message();
  MissionItem item;
  // The event has both argb and value on its color, and argb wins: "-256" and not "1".
  fillItem(item, *ev);
  EXPECT_EQ(item.Type, "a-u-G");
  EXPECT_EQ(item.Callsign, "Pin");
  EXPECT_EQ(item.IconsetPath, "a/b.png");
  EXPECT_EQ(item.Color, "-256");
  EXPECT_EQ(item.Lat, 3.25);
  EXPECT_EQ(item.Lon, -4);
  // Without a contact element the callsign stays.
  ev->Detail().RemoveAll("contact");
  ev->Detail().RemoveAll("color");
  ev->Detail().AddNew("color", "value", "7");
  // With argb gone, value is used. The callsign is kept because the event has no contact to take
  // one from.
  fillItem(item, *ev);
  EXPECT_EQ(item.Callsign, "Pin");
  EXPECT_EQ(item.Color, "7");
}

// Writes the layers in list order as "uid<parent", with the parent left out at the top level and a
// blank after each, as in "Q P c2<P ".
std::string order(const std::vector<MissionLayerRec>& layers) {
  std::string out;
  for (const auto& l : layers) out += l.UID + (l.Parent.empty() ? "" : "<" + l.Parent) + " ";
  return out;
}

TEST(MissionLayers, PlacingRule) {
  std::vector<MissionLayerRec> layers;
  auto rec = [](std::string uid, std::string parent) {
    MissionLayerRec l;
    l.UID = std::move(uid);
    l.Parent = std::move(parent);
    return l;
  };
  moveLayer(layers, "", rec("P", ""));
  moveLayer(layers, "", rec("Q", ""));  // first among the top level
  EXPECT_EQ(order(layers), "Q P ");
  moveLayer(layers, "", rec("c1", "P"));  // no sibling yet: at the end
  moveLayer(layers, "", rec("c2", "P"));  // first among P's children
  EXPECT_EQ(order(layers), "Q P c2<P c1<P ");
  // c3 goes right behind c1. An after-uid that does not exist is treated like an empty one, so c4
  // becomes the first of P's children.
  moveLayer(layers, "c1", rec("c3", "P"));
  moveLayer(layers, "nosuch", rec("c4", "P"));
  EXPECT_EQ(order(layers), "Q P c4<P c2<P c1<P c3<P ");
  // Q is not a child of P, yet c2 is placed right behind it: the after-uid does not have to be a
  // sibling.
  moveLayer(layers, "Q", rec("c2", "P"));  // moved, not copied
  EXPECT_EQ(order(layers), "Q c2<P P c4<P c1<P c3<P ");
}

// The one-pass move of many layers gives the order that placing them one
// by one gives, duplicates, unknown uids and stale after-uids included.
TEST(MissionLayers, ManyMovesMatchOneByOne) {
  // The fixed seed gives the same trials in every run, so a reported trial number can be run
  // again.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<MissionLayerRec> layers;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      MissionLayerRec l;
      // Draws from n + 2 names for n layers. Some names therefore occur twice and others not at
      // all, and the uids to move, drawn from the same range, include unknown ones.
      l.UID = "L" + std::to_string(rng() % (n + 2));  // some repeat
      l.Parent = rng() % 3 ? "L" + std::to_string(rng() % n) : "";
      // The running number tells layers with the same uid apart, so the comparison also shows
      // which of them was moved.
      l.Name = std::to_string(i);
      layers.push_back(l);
    }
    const std::string parent = rng() % 4 ? "L" + std::to_string(rng() % n) : "";
    const std::string after = rng() % 2 ? "L" + std::to_string(rng() % (n + 2)) : "";
    std::vector<std::string> uids;
    for (int k = 0, m = 1 + static_cast<int>(rng() % 5); k < m; ++k)
      uids.push_back("L" + std::to_string(rng() % (n + 2)));

    std::vector<MissionLayerRec> want = layers;
    // The place for the next layer. It moves on to each layer that was placed and stays where it
    // is when a uid is unknown, so the moved layers end up in the order of uids.
    std::string cur = after;
    for (const auto& uid : uids) {
      auto it =
          std::find_if(want.begin(), want.end(), [&](const MissionLayerRec& l) { return l.UID == uid; });
      if (it == want.end()) continue;
      // The copy has to be taken first, because moveLayer changes the list that the iterator
      // points into.
      MissionLayerRec moved = *it;
      moved.Parent = parent;
      moveLayer(want, cur, std::move(moved));
      cur = uid;
    }
    std::vector<MissionLayerRec> got = layers;
    moveLayers(got, after, parent, uids);
    std::string a, b;
    for (const auto& l : want) a += l.UID + "<" + l.Parent + "#" + l.Name + " ";
    for (const auto& l : got) b += l.UID + "<" + l.Parent + "#" + l.Name + " ";
    ASSERT_EQ(b, a) << "trial " << trial;
  }
}

TEST(MissionMapLayers, PutAndRemove) {
  Mission m = alpha();
  MapLayer l;
  l.UID = "ml-1";
  l.Name = "Tiles";
  // With true the call just replaces a layer that exists. Here there is none, so it fails and
  // leaves neither a layer nor a change.
  EXPECT_FALSE(putMapLayer(m, l, "C", true, "2026-01-01T00:00:00.000Z"));
  EXPECT_TRUE(m.MapLayers.empty());
  EXPECT_TRUE(m.Changes.empty());
  EXPECT_TRUE(putMapLayer(m, l, "C", false, "2026-01-01T00:00:00.000Z"));
  l.Name = "Tiles 2";
  EXPECT_TRUE(putMapLayer(m, l, "D", true, "2026-01-02T00:00:00.000Z"));
  ASSERT_EQ(m.MapLayers.size(), 1u);
  EXPECT_EQ(m.MapLayers[0].Name, "Tiles 2");
  // The replacement keeps the time of creation and takes the new time as its modification. The log
  // has an ADD_CONTENT entry for it too.
  EXPECT_EQ(m.MapLayers[0].CreateTime, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(m.MapLayers[0].ModifiedTime, "2026-01-02T00:00:00.000Z");
  ASSERT_EQ(m.Changes.size(), 2u);
  EXPECT_EQ(m.Changes[1].Type, "ADD_CONTENT");
  EXPECT_EQ(m.Changes[1].CreatorUID, "D");
  EXPECT_EQ(m.Changes[1].ContentUID, "ml-1");
  EXPECT_EQ(m.Changes[1].MapLayer->CreateTime, "2026-01-01T00:00:00.000Z");

  EXPECT_FALSE(removeMapLayer(m, "nosuch", "C"));
  auto gone = removeMapLayer(m, "ml-1", "E");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Name, "Tiles 2");
  EXPECT_TRUE(m.MapLayers.empty());
  EXPECT_EQ(m.Changes.back().Type, "REMOVE_CONTENT");
  // The change carries the layer itself, so it can still be described after it has left the
  // mission.
  EXPECT_EQ(m.Changes.back().MapLayer->UID, "ml-1");
}

TEST(MissionToken, HostileTexts) {
  Key32 key;
  key.fill(3);
  constexpr std::string_view header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  // Signs a payload with the right key, so that these cases get past the signature and fail on
  // their content.
  auto signedWith = [&](std::string_view payload) {
    std::string signing = std::string(header) + "." + base64Url(payload);
    return signing + "." + base64Url(hmacSha256(key, signing));
  };
  const std::string big(8192, 'a');
  struct Case {
    std::string token;
    const ErrorId* want;  // null: a decoding error of its own
  } cases[] = {
      {"", &ErrNotMissionToken},
      {"a.b", &ErrNotMissionToken},
      {"a.b.c.d", &ErrNotMissionToken},
      {base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url("{}") + ".", &ErrNotMissionToken},
      {base64Url(R"({"alg": "HS256", "typ": "JWT"})") + ".e30.x", &ErrNotMissionToken},
      {std::string(header) + ".e30.%%%", &ErrBadMissionTokenSignature},
      {std::string(header) + "." + big + "." + big, &ErrBadMissionTokenSignature},
      {signedWith(R"({"jti":1,"iat":"x"})"), nullptr},
      {signedWith(R"([1,2])"), nullptr},
      {signedWith("not json"), nullptr},
      {std::string(header) + ".%%." + base64Url(hmacSha256(key, std::string(header) + ".%%")), nullptr},
  };
  // The order of the checks decides the error: three parts and the expected header first, then the
  // signature, then the payload. A header with the same fields but written with blanks is already
  // no mission token.
  for (const auto& c : cases) {
    auto r = parseMissionToken(key, c.token);
    ASSERT_FALSE(r) << c.token.substr(0, 80);
    if (c.want)
      EXPECT_TRUE(r.error().Is(*c.want)) << c.token.substr(0, 80) << ": " << r.error().message();
    else
      EXPECT_FALSE(r.error().Is(ErrNotMissionToken) || r.error().Is(ErrBadMissionTokenSignature))
          << r.error().message();
    EXPECT_FALSE(isMissionToken(key, c.token));
  }
  // Members beyond the six claims are ignored.
  auto extra = parseMissionToken(key, signedWith(R"({"MISSION_NAME":"m","exp":1,"x":[{}]})"));
  // The payload gives one claim that is read, so the others may be missing. A claim of the wrong
  // type, as in the cases above, is an error.
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->Mission, "m");
}

TEST(MissionStoreDeleteIf, DecidesOnTheStoredRecord) {
  std::string dir = kelb::testing::TempDir("kelb-missions");
  {
    // The inner block ends the store's life before its directory is removed below.
    auto ms = Missions::OpenMissions(dir, {.log = [](std::string_view) {}});
    ASSERT_TRUE(ms);
    Missions& s = **ms;
    ASSERT_TRUE(s.Upsert("alpha", [](Mission& m, bool) -> Status {
      m.Name = "alpha";
      m.Expiration = 5;
      return Ok();
    }));
    // Stored beside the mission, to see whether it is kept and deleted together with it.
    s.SetCoT("alpha", "i-1", "<event/>");
    // A decision made on an earlier look at the record. The update that follows makes it outdated.
    auto old = [](const Mission& m) { return m.Expiration == 5; };
    // Changed since it was looked at: kept.
    ASSERT_TRUE(s.Update("alpha", [](Mission& m) -> Status {
      m.Expiration = -1;
      return Ok();
    }));
    auto r = s.DeleteIf("alpha", old);
    ASSERT_TRUE(r);
    // The outer result says that the store worked, the inner one whether something was deleted.
    // The condition saw the current -1 and not the 5 from before, so the mission stays.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(s.Find("alpha"));
    EXPECT_TRUE(s.CoT("alpha", "i-1"));
    r = s.DeleteIf("alpha", [](const Mission&) { return true; });
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(s.Find("alpha"));
    EXPECT_FALSE(s.CoT("alpha", "i-1"));
    r = s.DeleteIf("alpha", [](const Mission&) { return true; });
    ASSERT_TRUE(r);
    // A mission that is already gone is not an error, just nothing deleted.
    EXPECT_FALSE(*r);
    (void)s.Close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server
