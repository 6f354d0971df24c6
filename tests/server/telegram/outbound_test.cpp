// TAK to Telegram: broadcast chat and alerts posted into the chat, what is
// kept out (rooms, other groups than the bridge's, the bridge's own
// messages), the alert spacing and the length limit.
#include "fixture.hpp"

namespace kelb::server::test {
namespace {

const std::string kWhere = R"(lat="38.8" lon="-77.2")";

std::string alert(const std::string& uid, const std::string& type, const std::string& callsign = "Alice",
                  const std::string& extra = "") {
  std::string detail =
      callsign.empty() ? extra : fmt::format(R"(<contact callsign="{}"/>{})", callsign, extra);
  return event(uid, type, detail, {}, kWhere);
}

TEST_F(TelegramTest, BroadcastChatAndAlertsArePosted) {
  StartBot(R"("group": "A")");
  WaitPolling();
  auto alice = device("alice", "ANDROID-alice", "Alice");
  auto carol = device("carol", "ANDROID-carol", "Carol");

  ASSERT_TRUE(alice->Send(takChat("ANDROID-alice", "Alice", "hello telegram")));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 1; }));
  auto first = bot.sent().front();
  EXPECT_EQ(bj::serialize(first),
            R"({"chat_id":"-100500","text":"Alice: hello telegram","disable_web_page_preview":true})");

  // Not posted: a room with destinations, a chat of another group.
  ASSERT_TRUE(alice->Send(
      takChat("ANDROID-alice", "Alice", "just for bob", "Ops", R"(<marti><dest callsign="Bob"/></marti>)")));
  ASSERT_TRUE(carol->Send(takChat("ANDROID-carol", "Carol", "group B only")));
  // Alerts: the same one again within 5 minutes is not posted, its cancel is.
  ASSERT_TRUE(alice->Send(alert("alert-1", "b-a-o-tbl")));
  ASSERT_TRUE(alice->Send(alert("alert-1", "b-a-o-tbl")));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 2; }));
  tgAdvance(2min);
  ASSERT_TRUE(alice->Send(alert("alert-1", "b-a-o-tbl")));
  ASSERT_TRUE(alice->Send(alert("alert-1", "b-a-o-can")));
  ASSERT_TRUE(alice->Send(alert("alert-2", "b-a-o-pan")));
  ASSERT_TRUE(alice->Send(alert("alert-3", "b-a-g")));
  ASSERT_TRUE(alice->Send(alert("alert-4", "b-a-o-opn")));
  ASSERT_TRUE(alice->Send(alert("alert-5", "b-a-x-y")));
  ASSERT_TRUE(
      alice->Send(alert("alert-6", "b-a-o-tbl", "Alice", R"(<emergency type="Medical">Alice</emergency>)")));
  ASSERT_TRUE(
      alice->Send(alert("alert-7", "b-a-o-pan", "Alice", R"(<emergency cancel="true">Alice</emergency>)")));
  ASSERT_TRUE(alice->Send(alert("alert-8", "b-a-o-opn", "")));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 10; }));
  // An event of the server itself (no source) passes.
  srv_->Publish(cot::Chat("server-uid", "HQ <&>", "All Chat Rooms", "All Chat Rooms", "from the server"));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 11; }));
  // Past 5 minutes the same alert is posted again.
  tgAdvance(4min);
  ASSERT_TRUE(alice->Send(alert("alert-1", "b-a-o-tbl")));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 12; }));

  const std::vector<std::string> want{
      "Alice: hello telegram",
      "911 alert: Alice at 38.80000, -77.20000",
      "Emergency cancelled: Alice at 38.80000, -77.20000",
      "Ring the bell: Alice at 38.80000, -77.20000",
      "Geofence breach: Alice at 38.80000, -77.20000",
      "Troops in contact: Alice at 38.80000, -77.20000",
      "Alert: Alice at 38.80000, -77.20000",
      "Medical: Alice at 38.80000, -77.20000",
      "Emergency cancelled: Alice at 38.80000, -77.20000",
      "Troops in contact: alert-8 at 38.80000, -77.20000",
      "HQ <&>: from the server",
      "911 alert: Alice at 38.80000, -77.20000",
  };
  EXPECT_EQ(bot.sentTexts(), want);
  EXPECT_EQ(status()["sent"].as_int64(), 12);

  // A chat longer than Telegram takes is cut to 4096 UTF-16 units, whole
  // characters only ("Alice: " is 7 units, each emoji 2).
  std::string longText;
  for (int i = 0; i < 3000; ++i) longText += "\xF0\x9F\x98\x80";
  ASSERT_TRUE(alice->Send(takChat("ANDROID-alice", "Alice", longText)));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 13; }));
  const std::string posted = bot.sentTexts().back();
  EXPECT_EQ(posted.size(), 7u + 2044u * 4u);
  EXPECT_TRUE(utf8::Valid(posted));
}

TEST_F(TelegramTest, WithoutAGroupEveryChatAndAlertIsPosted) {
  StartBot();
  WaitPolling();
  auto alice = device("alice", "ANDROID-alice", "Alice");
  auto carol = device("carol", "ANDROID-carol", "Carol");
  // Chats and alerts of any group go out; a room chat with destinations
  // still does not.
  ASSERT_TRUE(alice->Send(
      takChat("ANDROID-alice", "Alice", "just for bob", "Ops", R"(<marti><dest callsign="Bob"/></marti>)")));
  ASSERT_TRUE(alice->Send(takChat("ANDROID-alice", "Alice", "group A chat")));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 1; }));
  ASSERT_TRUE(carol->Send(takChat("ANDROID-carol", "Carol", "group B chat")));
  ASSERT_TRUE(carol->Send(alert("alert-1", "b-a-o-tbl", "Carol")));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 3; }));
  srv_->Publish(cot::Chat("server-uid", "HQ", "All Chat Rooms", "All Chat Rooms", "for everyone"));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 4; })) << bot.sent().size();
  const std::vector<std::string> want{"Alice: group A chat", "Carol: group B chat",
                                      "911 alert: Carol at 38.80000, -77.20000", "HQ: for everyone"};
  EXPECT_EQ(bot.sentTexts(), want);

  // Inbound events are for everyone: users of both groups see them.
  bot.updates({update({.update = 1, .text = "to all"})});
  for (auto* c : {alice.get(), carol.get()})
    ASSERT_TRUE(c->WaitFor([&](const Received& r) { return r.ev.Remarks() == "to all"; }));
}

TEST_F(TelegramTest, WithChatOffAlertsStillPass) {
  StartBot(R"("group": "A", "chat": false)");
  WaitPolling();
  auto alice = device("alice", "ANDROID-alice", "Alice");
  ASSERT_TRUE(alice->Send(takChat("ANDROID-alice", "Alice", "not carried")));
  ASSERT_TRUE(alice->Send(alert("alert-1", "b-a-o-tbl")));
  ASSERT_TRUE(until([&] { return bot.sent().size() == 1; }));
  EXPECT_EQ(bot.sentTexts(), std::vector<std::string>{"911 alert: Alice at 38.80000, -77.20000"});

  // The bridge is a built-in client: listed as internal, never disconnected.
  auto b = srv_->TelegramBridge();
  ASSERT_TRUE(b);
  auto c = b->relay();
  EXPECT_TRUE(c->Internal());
  auto r = send("admin", "DELETE", fmt::format("/api/clients/{}", c->ID), "");
  EXPECT_EQ(r.status, 400) << r.body;
}

}  // namespace
}  // namespace kelb::server::test
