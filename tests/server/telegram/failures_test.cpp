// The bridge when things go wrong: failing Bot API replies with their
// error texts and back-off, the token kept out of every text, the test
// message, the start without settings or without its group, the stop in a
// long poll, and the check of the API URL.
#include "fixture.hpp"
#include "server/frame/config_validate.hpp"

namespace kelb::server::test {
namespace {

const std::string kURLToken = "123456%3ASeCrEt-token_x";

void expectNoToken(const std::string& text) {
  EXPECT_EQ(text.find("SeCrEt"), std::string::npos) << text;
}

TEST_F(TelegramTest, FailingPollsShowTheirErrorOnceAndRecover) {
  TelegramTimings t;
  t.backoffUnit = 20ms;
  telegramBridge::SetTimings(t);
  StartBot(R"("group": "A")");
  WaitPolling();
  auto polls = [&] { return bot.log()["getUpdates"].as_array().size(); };

  struct Case {
    bj::object how;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"mode", "nonjson"}, {"status", 502}}, "telegram getUpdates: HTTP 502"},
      {{{"mode", "okfalse"},
        {"status", 401},
        {"description", "Unauthorized: /bot123456:SeCrEt-token_x/ and " + kURLToken}},
       "telegram getUpdates: Unauthorized: /botTOKEN/ and TOKEN"},
      {{{"mode", "okfalse"}, {"status", 500}}, "telegram getUpdates: HTTP 500"},
      {{{"mode", "array"}}, "telegram getUpdates: HTTP 200"},
      {{{"mode", "shape"}}, "telegram getUpdates: the result is not a list of updates"},
      {{{"mode", "huge"}}, "telegram getUpdates: reply larger than 8 MiB"},
  };
  // The held poll ends with an update that the failures must not lose.
  auto tak = device("alice", "ANDROID-alice", "Alice");
  for (const Case& c : cases) {
    bj::object how = c.how;
    how["method"] = "getUpdates";
    bot.fail(how);
    const size_t before = polls();
    ASSERT_TRUE(until([&] { return statusError() == c.error; }, 10s)) << statusError();
    // Retried, and logged once while the text stays the same.
    ASSERT_TRUE(until([&] { return polls() >= before + 2; }, 10s));
    EXPECT_EQ(logged(c.error), 1u) << c.error;
  }
  size_t warned = 0;
  for (const auto& l : srv_->Logs().Tail()) {
    expectNoToken(l);
    warned += l.find("WARN") != std::string::npos && l.find("Telegram bridge") != std::string::npos;
  }
  EXPECT_EQ(warned, cases.size());
  // The offset never moved past what failed: the update queued now is read
  // once a poll succeeds, which clears the error.
  bot.updates({update({.update = 1, .text = "after the failures"})});
  bot.heal("getUpdates");
  auto got = tak->WaitFor([&](const Received& r) { return r.ev.Type == "b-t-f"; }, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Remarks(), "after the failures");
  ASSERT_TRUE(until([&] { return statusError().empty(); }));
  bj::object l = bot.log();
  for (auto& p : l["getUpdates"].as_array()) EXPECT_LE(p.as_object().at("offset").as_int64(), 2);
}

TEST_F(TelegramTest, SendFailuresAndTheTestMessage) {
  bot.fail({{"method", "getMe"}, {"mode", "okfalse"}, {"status", 401}, {"description", "Unauthorized"}});
  StartBot(R"("group": "A")");
  WaitPolling();
  // getMe failed: no bot name, polling went on.
  auto st = status();
  EXPECT_EQ(st["bot"].as_string(), "");
  EXPECT_EQ(st["error"].as_string(), "telegram getMe: Unauthorized");
  bot.heal("getMe");
  // Polls are held from now on, so that no successful poll clears an error.
  bot.fail({{"method", "getUpdates"}, {"mode", "hold"}});
  ASSERT_TRUE(until([&] { return bot.waiting() >= 1; }));

  // The test message: posted, answered with the status, not counted.
  auto r = send("admin", "POST", "/api/telegram", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = parse(r).as_object();
  EXPECT_TRUE(reply["running"].as_bool());
  EXPECT_EQ(reply["sent"].as_int64(), 0);
  EXPECT_EQ(bot.sentTexts(), std::vector<std::string>{"Test message from Test <&> Server"});
  EXPECT_EQ(bot.sent().front().at("chat_id").as_string(), "-100500");
  EXPECT_EQ(status()["sent"].as_int64(), 0);
  EXPECT_EQ(get("alice", "/api/telegram").status, 403);

  // A failing sendMessage: the forwarded chat is lost and recorded, the
  // test message answers 502 with the text.
  bot.fail({{"method", "sendMessage"},
            {"mode", "okfalse"},
            {"status", 400},
            {"description", "Bad Request: chat not found for bot123456:SeCrEt-token_x"}});
  auto alice = device("alice", "ANDROID-alice", "Alice");
  ASSERT_TRUE(alice->Send(takChat("ANDROID-alice", "Alice", "lost")));
  const std::string sendErr = "telegram sendMessage: Bad Request: chat not found for botTOKEN";
  ASSERT_TRUE(until([&] { return statusError() == sendErr; })) << statusError();
  r = send("admin", "POST", "/api/telegram", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), sendErr);
  // A successful send counts and leaves the error.
  bot.heal("sendMessage");
  ASSERT_TRUE(alice->Send(takChat("ANDROID-alice", "Alice", "delivered")));
  ASSERT_TRUE(until([&] { return status()["sent"].as_int64() == 1; }));
  EXPECT_EQ(statusError(), sendErr);
  EXPECT_EQ(bot.sentTexts().back(), "Alice: delivered");

  // The stand-in gone: a transport error, by its cause alone.
  bot.heal("getUpdates");
  bot.stop();
  ASSERT_TRUE(until([&] { return statusError().starts_with("telegram getUpdates: "); }, 10s))
      << statusError();
  const std::string err = statusError();
  expectNoToken(err);
  EXPECT_EQ(err.find("/bot"), std::string::npos) << err;
  EXPECT_EQ(err.find("http://"), std::string::npos) << err;
  for (const auto& l : srv_->Logs().Tail()) expectNoToken(l);
  r = get("admin", "/api/telegram");
  expectNoToken(r.body);
}

TEST_F(TelegramTest, StopEndsALongPoll) {
  StartBot();
  WaitPolling();
  auto b = srv_->TelegramBridge();
  ASSERT_TRUE(b);
  bool listed = false;
  for (const auto& c : srv_->Hub().Clients()) listed = listed || c->Kind == "telegram";
  EXPECT_TRUE(listed);
  const auto t0 = std::chrono::steady_clock::now();
  srv_->Stop();
  // Well inside the 25 seconds the stand-in holds the poll.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(logged("some background tasks did not stop in time"), 0u);
  EXPECT_FALSE(srv_->Hub().Client(b->relay()->ID));
}

TEST_F(TelegramTest, WithoutTokenChatOrItsGroupNothingStarts) {
  struct Case {
    std::string members, logged;
  };
  const std::vector<Case> cases{
      {R"("token": "")", ""},
      {R"("chatId": "  ")", ""},
      // A group that cannot be made: the bridge stays off rather than
      // speak for everyone.
      {R"("group": "no/such group")",
       R"(Telegram bridge not started: its group cannot be made group="no/such group")"},
  };
  for (const Case& c : cases) {
    StartBot(c.members);
    EXPECT_FALSE(srv_->TelegramBridge()) << c.members;
    auto r = get("admin", "/api/telegram");
    EXPECT_EQ(bj::serialize(parse(r)), R"({"enabled":true,"running":false})");
    r = send("admin", "POST", "/api/telegram", "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "save the Telegram settings and restart first");
    EXPECT_EQ(bot.log()["getMe"].as_int64(), 0);
    if (!c.logged.empty()) {
      EXPECT_EQ(logged(c.logged), 1u) << c.members;
    }
    for (const auto& client : srv_->Hub().Clients()) EXPECT_NE(client->Kind, "telegram") << c.members;
    srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
    root_.clear();
  }
}

TEST(TelegramConfig, TheAPIURLMustUseHTTPSOffThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"https://api.telegram.org", true},
      {"HTTPS://bots.example.org/", true},
      {"http://127.0.0.1:8081", true},
      {"http://localhost:8081/", true},
      {"http://[::1]:8081", true},
      {"http://127.9.9.9", true},
      {"http://api.telegram.org", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://127.0.0.1@example.org/", false},
      {"http://example.org/?127.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"api.telegram.org", false},
  };
  for (const auto& [url, ok] : cases) {
    Config c = DefaultConfig();
    c.address = "127.0.0.1";
    c.telegram.apiUrl = url;
    auto st = validateConfig(c);
    EXPECT_EQ(bool(st), ok) << url;
    if (!ok && !st) {
      EXPECT_EQ(st.error().message(), "the Telegram API URL must use https") << url;
    }
  }
}

}  // namespace
}  // namespace kelb::server::test
