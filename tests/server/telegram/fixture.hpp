// A running server with the Telegram bridge for its tests: the dashboard
// tests' server (TCP stream port, HTTP port, admin, alice and bob in group
// A, carol in B), the stand-in Bot API of tests/data/telegram/bot_api.py on
// a free loopback port, and a clock the tests move.
#pragma once

#include <atomic>

#include <boost/json.hpp>

#include "../dashboard/fixture.hpp"
#include "base/utf8.hpp"
#include "server/identity/child.hpp"
#include "server/identity/http_client.hpp"
#include "server/telegram/bridge.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {

namespace bj = boost::json;

inline constexpr const char* kBotToken = "123456:SeCrEt-token_x";

inline std::atomic<int64_t>& tgClockOffset() {
  static std::atomic<int64_t> ns{0};
  return ns;
}
inline void tgAdvance(std::chrono::nanoseconds d) {
  tgClockOffset().fetch_add(d.count());
}

// The stand-in Bot API and its controls.
class BotAPI {
 public:
  explicit BotAPI(std::string token = kBotToken)
      : child_(std::make_unique<testing::Child>(std::vector<std::string>{
            "/usr/bin/python3", ::kelb::testing::SourceDir() + "/tests/data/telegram/bot_api.py", std::move(token)})) {
    auto c = NewCurlClient({});
    if (c) http_ = *c;
  }
  int port() const { return port_ ? port_ : child_->port(); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port()); }
  // Ends the stand-in; its port then refuses connections.
  void stop() {
    port_ = child_->port();
    child_.reset();
  }

  void updates(const bj::array& list) { post("/_updates", bj::serialize(list)); }
  void fail(const bj::object& how) { post("/_fail", bj::serialize(how)); }
  void heal(std::string_view method) { post("/_fail", bj::serialize(bj::object{{"method", method}})); }
  bj::object log() {
    OutgoingRequest r;
    r.url = base() + "/_log";
    r.maxBody = 64 << 20;
    r.noProxy = true;
    auto res = http_->send(r);
    if (!res || res->status != 200) return {};
    return bj::parse(res->body).as_object();
  }
  std::vector<bj::object> sent() {
    std::vector<bj::object> out;
    bj::object l = log();
    for (auto& v : l["sendMessage"].as_array()) out.push_back(v.as_object());
    return out;
  }
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (auto& o : sent()) out.emplace_back(o.at("text").as_string());
    return out;
  }
  int64_t waiting() {
    auto l = log();
    return l.contains("waiting") ? l["waiting"].as_int64() : 0;
  }

 private:
  void post(std::string_view path, std::string body) {
    OutgoingRequest r;
    r.method = "POST";
    r.url = base() + std::string(path);
    r.body = std::move(body);
    r.noProxy = true;
    auto res = http_->send(r);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->statusLine : res.error().message());
  }
  std::unique_ptr<testing::Child> child_;
  std::shared_ptr<HttpClient> http_;
  int port_ = 0;
};

inline constexpr int64_t kChat = -100500;

// One update with a message of the linked chat from user 77 (Ann Lee).
struct TgMsg {
  int64_t update = 0;
  std::string text;
  bj::object from{{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}, {"last_name", "Lee"}};
  int64_t chat = kChat;
  bool edited = false;
  std::optional<bj::object> location;
  std::string caption;
};
inline bj::object update(const TgMsg& m) {
  bj::object msg{{"message_id", m.update * 10}, {"date", 1700000000}, {"chat", {{"id", m.chat}}}};
  if (!m.from.empty()) msg["from"] = m.from;
  if (!m.text.empty()) msg["text"] = m.text;
  if (!m.caption.empty()) msg["caption"] = m.caption;
  if (m.location) msg["location"] = *m.location;
  return bj::object{{"update_id", m.update}, {m.edited ? "edited_message" : "message", std::move(msg)}};
}

class TelegramTest : public DashboardTest {
 protected:
  void SetUp() override {
    TelegramTimings t;
    t.backoffUnit = backoff;
    t.now = [] { return tgClock::now() + std::chrono::nanoseconds(tgClockOffset().load()); };
    telegramBridge::SetTimings(t);
  }
  // Starts with the telegram section's members besides enabled, token,
  // chatId and apiUrl (which the fixture sets; a member given wins).
  void StartBot(const std::string& members = "") {
    auto has = [&](std::string_view k) {
      return members.find(fmt::format(R"("{}")", k)) != std::string::npos;
    };
    std::string m = R"("enabled": true)";
    if (!has("token")) m += fmt::format(R"(, "token": "{}")", kBotToken);
    if (!has("chatId")) m += fmt::format(R"(, "chatId": "  {} ")", kChat);
    if (!has("apiUrl")) m += fmt::format(R"(, "apiUrl": "{}///")", bot.base());
    if (!members.empty()) m += ", " + members;
    Start(fmt::format(R"(, "telegram": {{{}}})", m));
  }
  // Running, with getMe done and a long poll held at the stand-in.
  void WaitPolling() {
    ASSERT_TRUE(until([&] { return bot.waiting() >= 1; }, 10s)) << "no long poll";
  }
  bj::object status() {
    auto r = get("admin", "/api/telegram");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    return v.is_object() ? v.as_object() : bj::object();
  }
  std::string statusError() {
    auto s = status();
    return s.contains("error") ? std::string(s["error"].as_string()) : "?";
  }
  size_t logged(std::string_view what) {
    size_t n = 0;
    for (const auto& l : srv_->Logs().Tail()) n += l.find(what) != std::string::npos;
    return n;
  }
  // A TAK client's own chat to everyone.
  static std::string takChat(const std::string& uid, const std::string& callsign, const std::string& text,
                             const std::string& room = "All Chat Rooms", const std::string& dests = "") {
    return event(
        fmt::format("GeoChat.{}.{}.{}", uid, room, text.size()), "b-t-f",
        fmt::format(R"(<__chat chatroom="{}" id="{}" senderCallsign="{}"><chatgrp uid0="{}"/></__chat>)"
                    R"(<link uid="{}" type="a-f-G-U-C" relation="p-p"/><remarks>{}</remarks>{})",
                    room, room, callsign, uid, uid, text, dests));
  }

  std::chrono::milliseconds backoff{1000};
  BotAPI bot;
};

}  // namespace kelb::server::test
