// Telegram to TAK: texts of the linked chat as GeoChat, shared locations
// as positions, what is ignored, and the poll's offsets.
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

std::string attr(const cot::Event& ev, std::string_view child, std::string_view a) {
  return std::string(ev.DetailAttr(child, a));
}

// Leaves empty names out of the object instead of sending them as "", so a test can pick which
// name the bridge has to fall back to: first and last name, the user name, or the id alone.
bj::object userOf(int64_t id, std::string first, std::string last = "", std::string username = "") {
  bj::object u{{"id", id}, {"is_bot", false}};
  if (!first.empty()) u["first_name"] = first;
  if (!last.empty()) u["last_name"] = last;
  if (!username.empty()) u["username"] = username;
  return u;
}

TEST_F(TelegramTest, TextsOfTheChatBecomeGeoChat) {
  StartBot(R"("group": "A")");
  WaitPolling();
  // Taken before any update is queued, so both counters are 0. Comparing the serialized text also
  // pins the order of the members.
  auto st = status();
  EXPECT_EQ(bj::serialize(st),
            R"({"enabled":true,"running":true,"bot":"kelb_test_bot","error":"","received":0,"sent":0})");
  EXPECT_EQ(bot.log()["getMe"].as_int64(), 1);
  EXPECT_EQ(logged("Telegram bridge started"), 1u);
  // StartBot writes the chat id with blanks around it, so finding chat=-100500 without them shows
  // that the setting was trimmed.
  bool chatAttr = false;
  for (const auto& l : srv_->Logs().Tail())
    chatAttr = chatAttr || l.find("chat=-100500") != std::string::npos;
  EXPECT_TRUE(chatAttr);
  // The first poll starts at offset 0 with the long-poll parameters.
  auto first = bot.log()["getUpdates"].as_array().at(0).as_object();
  EXPECT_EQ(bj::serialize(first),
            R"({"offset":0,"timeout":25,"allowed_updates":["message","edited_message"]})");

  auto tak = device("alice", "ANDROID-alice", "Alice");
  // userOf sets is_bot to false, so the flag is overwritten afterwards. This sender has normal
  // names and the linked chat, which leaves the flag as the only reason to ignore update 4.
  bj::object botUser = userOf(99, "Other", "Bot");
  botUser["is_bot"] = true;
  TgMsg photo{.update = 2, .from = userOf(78, "Ben")};
  photo.caption = "  look at this  ";
  // Updates 1, 2, 7 and 8 must come through. The others each break one rule: another chat (3), a
  // bot as sender (4), a command (5), an edited text (6), no sender (9).
  bj::array ups{
      update({.update = 1, .text = "  hello TAK  "}),
      update(photo),
      update({.update = 3, .text = "wrong chat", .chat = 123}),
      update({.update = 4, .text = "from a bot", .from = botUser}),
      update({.update = 5, .text = "/start"}),
      update({.update = 6, .text = "edited text", .edited = true}),
      update({.update = 7, .text = "by user name", .from = userOf(79, "", "", "carl_k")}),
      update({.update = 8, .text = "no names", .from = userOf(80, "")}),
      update({.update = 9, .text = "no sender", .from = {}}),
  };
  bot.updates(ups);

  struct Want {
    std::string uid, callsign, text;
  };
  // In the order of the updates: the loop below takes the next chat whoever sent it, so an ignored
  // update that slipped through would show up as a mismatch here.
  const std::vector<Want> want{{"telegram-77", "Ann Lee", "hello TAK"},
                               {"telegram-78", "Ben", "look at this"},
                               {"telegram-79", "carl_k", "by user name"},
                               {"telegram-80", "Telegram 80", "no names"}};
  for (const Want& w : want) {
    auto got = tak->WaitFor([&](const Received& r) { return r.ev.Type == "b-t-f"; });
    ASSERT_TRUE(got) << "no chat for " << w.uid;
    EXPECT_EQ(got->ev.Remarks(), w.text);
    EXPECT_EQ(attr(got->ev, "__chat", "senderCallsign"), w.callsign);
    EXPECT_EQ(attr(got->ev, "__chat", "chatroom"), "All Chat Rooms");
    EXPECT_EQ(attr(got->ev, "link", "uid"), w.uid);
  }
  // Counts what was passed on to TAK, not what was read: 4 of the 9 updates.
  ASSERT_TRUE(until([&] { return status()["received"].as_int64() == 4; }));
  // The next poll asks for what follows the last update seen.
  ASSERT_TRUE(until([&] {
    // 9 + 1 = 10, although update 9 itself was ignored. Ignored updates must move the offset too,
    // or the next poll would ask for them again.
    auto polls = bot.log()["getUpdates"].as_array();
    return polls.back().as_object().at("offset").as_int64() == 10;
  }));

  // A marker: once it is there, nothing else came of the ignored updates.
  bot.updates({update({.update = 10, .text = "marker"})});
  auto marker = tak->WaitFor([&](const Received& r) { return r.ev.Type == "b-t-f"; });
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->ev.Remarks(), "marker");
  int chats = 0;
  for (const auto& r : tak->got) chats += r.ev.Type == "b-t-f";
  // The 4 wanted chats and the marker. The list also holds the events that WaitFor has already
  // returned.
  EXPECT_EQ(chats, 5);
  // Messages the bridge published itself never go back to Telegram.
  EXPECT_TRUE(bot.sent().empty());
}

TEST_F(TelegramTest, SharedLocationsBecomePositions) {
  StartBot(R"("group": "A")");
  WaitPolling();
  auto tak = device("alice", "ANDROID-alice", "Alice");

  bj::object plain{{"latitude", 38.8}, {"longitude", -77.2}};
  bj::object live{{"latitude", 38.81},
                  {"longitude", -77.21},
                  {"horizontal_accuracy", 12.5},
                  {"heading", 270},
                  {"live_period", 900}};
  bj::object moved{{"latitude", 38.82}, {"longitude", -77.22}, {"live_period", 900}};
  // The period is in seconds and runs to decades, far beyond the 24 hours expected as the stale
  // time below.
  bj::object forever{{"latitude", 1}, {"longitude", 2}, {"live_period", 2147483647}};
  // Just past the largest valid latitude of 90, while the longitude is fine, so the latitude alone
  // must cause the rejection.
  bj::object outside{{"latitude", 91}, {"longitude", 0}};
  // Update 3 is an edit and still counts, unlike an edited text. The text comes last so that its
  // arrival shows the locations before it were dealt with.
  bot.updates({update({.update = 1, .location = plain}),
               update({.update = 2, .from = userOf(78, "Ben"), .location = live}),
               update({.update = 3, .from = userOf(78, "Ben"), .edited = true, .location = moved}),
               update({.update = 4, .from = userOf(79, "Cat"), .location = forever}),
               update({.update = 5, .from = userOf(80, "Dan"), .location = outside}),
               update({.update = 6, .text = "marker"})});

  auto got = waitUID(*tak, "telegram-77");
  ASSERT_TRUE(got);
  const cot::Event& ev = got->ev;
  EXPECT_EQ(ev.Type, "a-f-G-U-C");
  EXPECT_EQ(ev.How, "m-g");
  EXPECT_DOUBLE_EQ(ev.Point.Lat, 38.8);
  EXPECT_DOUBLE_EQ(ev.Point.Lon, -77.2);
  // The plain location carries neither height nor accuracy, so all three fields hold the same
  // fixed value. Ben's location below has an accuracy, which replaces it in Ce.
  EXPECT_EQ(ev.Point.Hae, 9999999);
  EXPECT_EQ(ev.Point.Ce, 9999999);
  EXPECT_EQ(ev.Point.Le, 9999999);
  // Without a live_period the position goes stale after 10 minutes. With one, the period itself is
  // used: 900 seconds give the 15 minutes checked below.
  EXPECT_EQ(ev.Stale.UnixNanos() - ev.Time.UnixNanos(), std::chrono::nanoseconds(10min).count());
  EXPECT_EQ(attr(ev, "contact", "callsign"), "Ann Lee");
  EXPECT_FALSE(ev.HasDetail("track"));
  EXPECT_EQ(ev.Remarks(), "Shared from Telegram");

  got = waitUID(*tak, "telegram-78");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Point.Ce, 12.5);
  EXPECT_EQ(attr(got->ev, "track", "course"), "270.0");
  EXPECT_EQ(got->ev.Stale.UnixNanos() - got->ev.Time.UnixNanos(), std::chrono::nanoseconds(15min).count());
  // The live location's edit moves it.
  got = waitUID(*tak, "telegram-78");
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->ev.Point.Lat, 38.82);
  // Shared until turned off: a day at most.
  got = waitUID(*tak, "telegram-79");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Stale.UnixNanos() - got->ev.Time.UnixNanos(), std::chrono::nanoseconds(24h).count());
  // Must come before the loop: only once the marker is there does the absence of telegram-80 mean
  // anything.
  ASSERT_TRUE(tak->WaitFor([&](const Received& r) { return r.ev.Type == "b-t-f"; }));
  for (const auto& r : tak->got) EXPECT_NE(r.ev.UID, "telegram-80");
  // Updates 1 to 4 and the marker. The rejected location is not counted, and the edit counts like
  // a new position.
  EXPECT_EQ(status()["received"].as_int64(), 5);
}

TEST_F(TelegramTest, WithoutLocationsOrChatOnlyTheOtherPasses) {
  StartBot(R"("group": "A", "locations": false)");
  WaitPolling();
  auto tak = device("alice", "ANDROID-alice", "Alice");
  bot.updates({update({.update = 1, .location = bj::object{{"latitude", 1}, {"longitude", 2}}}),
               update({.update = 2, .text = "marker"})});
  ASSERT_TRUE(tak->WaitFor([&](const Received& r) { return r.ev.Type == "b-t-f"; }));
  for (const auto& r : tak->got) EXPECT_NE(r.ev.UID, "telegram-77");

  srv_->Stop();
  srv_.reset();
  StartBot(R"("group": "A", "chat": false)");
  WaitPolling();
  // A new device for the new server. It also starts with an empty list, since the first one still
  // holds the marker chat, which would fail the b-t-f check below.
  tak = device("alice", "ANDROID-alice", "Alice");
  // The text goes first, so the arrival of the position doubles as the marker that the text has
  // been passed over.
  bot.updates({update({.update = 1, .text = "not carried"}),
               update({.update = 2, .location = bj::object{{"latitude", 1}, {"longitude", 2}}})});
  ASSERT_TRUE(waitUID(*tak, "telegram-77"));
  for (const auto& r : tak->got) EXPECT_NE(r.ev.Type, "b-t-f");
  EXPECT_EQ(status()["received"].as_int64(), 1);
}

TEST_F(TelegramTest, OddUpdatesCrashNothing) {
  StartBot(R"("group": "A")");
  WaitPolling();
  auto tak = device("alice", "ANDROID-alice", "Alice");
  // A text of megabytes is cut at a character boundary within 2000 bytes.
  std::string longText = "a";
  // The single "a" shifts the two-byte characters to odd offsets, so a cut at exactly 2000 bytes
  // would split one: 1 + 999 * 2 = 1999 fits, one more makes 2001.
  for (int i = 0; i < 400000; ++i) longText += "\xC3\xA9";
  // Every member has the wrong type. The text must still arrive, with 0 in place of the id and
  // without the sender being taken for a bot.
  bj::object odd{{"id", "not a number"}, {"first_name", bj::array{1}}, {"is_bot", "yes"}};
  // Control characters and markup in the names, which end up inside the XML of the event; the
  // device must still be able to parse it.
  bj::object ctl = userOf(-5, std::string("Ctl\x01\x1b[31m", 9), "<b>&amp;");
  bj::array ups{
      bj::object{{"update_id", 1}, {"message", {{"text", "no chat, no sender"}}}, {"unknown", {{"x", 1}}}},
      bj::object{{"update_id", 2}, {"message", {{"chat", {{"id", kChat}}}, {"from", odd}, {"text", "odd"}}}},
      update({.update = 3, .text = longText}),
      update({.update = 4, .text = "control", .from = ctl}),
      bj::object{{"update_id", 5}, {"message", "not an object"}, {"edited_message", bj::array{}}},
      update({.update = 6, .text = "huge id", .from = userOf(0, "Huge")}),
  };
  // userOf takes a signed id and cannot hold this value, so it is put in afterwards. This relies
  // on update 6 being the last of the list.
  ups.back().as_object()["message"].as_object()["from"].as_object()["id"] = UINT64_MAX;
  bot.updates(ups);
  std::vector<Received> chats;
  // Four chats from six updates: 1 has no chat and 5 has no message object, so neither yields one.
  // The checks below rely on the order 2, 3, 4, 6.
  while (chats.size() < 4) {
    auto got = tak->WaitFor([&](const Received& r) { return r.ev.Type == "b-t-f"; });
    ASSERT_TRUE(got) << chats.size();
    chats.push_back(*got);
  }
  EXPECT_EQ(chats[0].ev.Remarks(), "odd");
  EXPECT_EQ(attr(chats[0].ev, "link", "uid"), "telegram-0");
  const std::string_view cut = chats[1].ev.Remarks();
  EXPECT_EQ(cut.size(), 1999u);
  EXPECT_TRUE(utf8::Valid(cut));
  // The second dash is the minus sign of the id -5.
  EXPECT_EQ(attr(chats[2].ev, "link", "uid"), "telegram--5");
  EXPECT_TRUE(utf8::Valid(chats[2].data));
  // The id keeps its full unsigned value; read as a signed number it would turn into -1.
  EXPECT_EQ(attr(chats[3].ev, "link", "uid"), "telegram-18446744073709551615");
  // An odd update is skipped by itself and does not make the poll that brought it count as failed.
  EXPECT_EQ(status()["error"].as_string(), "");
}

}  // namespace
}  // namespace kelb::server::test
