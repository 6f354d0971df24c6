// The Telegram bridge on a running server: its start with what it needs of
// the server, and GET/POST /api/telegram.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/http_client.hpp"
#include "server/runtime/runtime.hpp"
#include "server/telegram/bridge.hpp"

namespace kelb::server {

// Starts the Telegram bridge from the configuration and gives administrators its status and a test
// message. startTelegram puts the bridge into telegram_, and the routes load it from there on each
// request, where null means that no bridge runs. The settings are read once at the start, so a new
// token or chat needs a restart.
void Server::startTelegram() {
  auto cfg = Config();
  const TelegramConfig& t = cfg->telegram;
  // A chat id made of blanks counts as missing, since it is trimmed before the test.
  if (!t.enabled || t.token.empty() || utf8::TrimSpace(t.chatId).empty()) return;
  HttpClientSettings hs;
  hs.timeout = std::chrono::seconds(60);
  hs.maxBody = kTelegramMaxReply;
  auto http = NewCurlClient(hs);
  if (!http) {
    log_.Error("Telegram bridge not started", {{"err", http.error()}});
    return;
  }
  TelegramDeps d;
  // The hub, the directory, the tasks and the stop context are borrowed, so they must outlive the
  // bridge.
  d.hub = hub_.get();
  d.dir = dir_.get();
  d.log = log_;
  d.tasks = &tasks();
  d.stop = &context();
  d.http = *http;
  d.relayClient = [this](const std::vector<std::string>& groups) {
    return relayClient("telegram", "Telegram", "telegram", groups);
  };
  d.addStopper = [this](std::function<void()> fn) { addStopper(std::move(fn)); };
  telegram_.store(telegramBridge::Start(t, std::move(d)));
}

boost::json::object Server::telegramStatus() {
  // Loaded once, so the null test and the call see the same bridge.
  auto b = telegram_.load();
  return telegramStatusJSON(b ? b->status() : telegramStatusOff(Config()->telegram.enabled));
}

void Server::telegramRoutes(RouteTable& t) {
  t.add(Access::Admin, "GET /api/telegram",
        [this](Request&, Response& w) { writeJSON(w, 200, boost::json::value(telegramStatus())); },
        {.name = "apiTelegram", .summary = "The Telegram bridge: bot, last error and counters"});
  t.add(
      Access::Admin, "POST /api/telegram",
      [this](Request&, Response& w) {
        auto b = telegram_.load();
        if (!b) {
          apiError(w, 400, "save the Telegram settings and restart first");
          return;
        }
        // Taken before the test is sent: the reply shows the bridge as it stood beforehand.
        boost::json::object before = telegramStatusJSON(b->status());
        if (auto st = b->sendTest(Config()->name, std::chrono::seconds(20)); !st) {
          apiError(w, 502, st.error().message());
          return;
        }
        writeJSON(w, 200, boost::json::value(std::move(before)));
      },
      {.name = "apiTelegramTest", .summary = "Post a test message into the Telegram chat", .blocking = true});
}

}  // namespace kelb::server
