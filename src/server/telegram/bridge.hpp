// The Telegram bot bridge: texts and shared locations posted in one Telegram
// chat become GeoChat and positions on the hub; broadcast TAK chat and TAK
// alerts are posted into that chat. The bridge is a relay client of kind
// "telegram" whose delivery filter refuses everything: what it posts comes
// from a hub subscription with a filter of its own.
//
//   TelegramDeps d;  d.hub = &hub; ... d.http = client;
//   auto b = telegramBridge::Start(cfg.telegram, std::move(d));  // null: not started
//   writeJSON(w, 200, telegramStatusJSON(b ? b->status() : telegramStatusOff(cfg.telegram.enabled)));
//
// The Bot API calls block for up to 50 seconds (the long poll), so the poll
// and the forward task run on threads of their own, never on the shared
// blocking pool; both end through the server's stop signal, which also ends
// a call in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/identity/group_mask.hpp"

namespace kelb::cot {
class Event;
}

namespace kelb::server {

class Hub;
class Directory;
class Client;
class Message;
class HttpClient;
class TaskGroup;
class StopSignal;

using tgClock = std::chrono::system_clock;

// The Bot API objects the bridge reads.
struct tgUser {
  std::string id;  // decimal
  std::string firstName, lastName, username;
  bool isBot = false;
  // The display name: first and last name, else the user name, else
  // "Telegram <id>".
  std::string name() const;
};

struct tgLocation {
  double latitude = 0, longitude = 0;
  double horizontalAccuracy = 0;  // metres; 0 when absent
  std::optional<double> heading;  // degrees
  int64_t livePeriod = 0;         // seconds; 0 when absent
};

struct tgMessage {
  int64_t messageId = 0;
  std::optional<tgUser> from;
  std::optional<std::string> chatId;  // the chat's id in decimal
  std::string text, caption;
  std::optional<tgLocation> location;
};

struct tgUpdate {
  int64_t updateId = 0;
  std::optional<tgMessage> message, editedMessage;
};

// A message object of the Bot API; fields of the wrong type read as absent.
tgMessage tgReadMessage(const boost::json::object& o);
// The result of getUpdates: an array of update objects, each with an
// integral update_id; anything else is an error.
Result<std::vector<tgUpdate>> tgReadUpdates(const boost::json::value& result);

// The text posted for an alert event.
std::string telegramAlertText(const cot::Event& ev);
// The longest start of s within max UTF-16 code units that ends at a
// character boundary (Telegram counts message lengths that way).
std::string_view telegramCutUTF16(std::string_view s, size_t max);

struct TelegramStatus {
  bool enabled = false, running = false;
  std::string bot, error;
  int64_t received = 0, sent = 0;
};
TelegramStatus telegramStatusOff(bool enabled);
// The reply of /api/telegram: enabled and running, and the other members
// only while the bridge runs.
boost::json::object telegramStatusJSON(const TelegramStatus& s);

// The bridge's times; tests shorten the back-off and move the clock. Read
// when a bridge starts.
struct TelegramTimings {
  std::chrono::milliseconds backoffUnit{1000};  // the first retry; doubles up to 120 of it
  std::function<tgClock::time_point()> now;     // the alert table's clock; empty: the system's
};

// What the bridge needs of the server.
struct TelegramDeps {
  Hub* hub = nullptr;
  Directory* dir = nullptr;
  Logger log;
  TaskGroup* tasks = nullptr;
  StopSignal* stop = nullptr;
  // The server's one HTTP client for the Bot API (60 s per call at most,
  // replies up to 8 MiB).
  std::shared_ptr<HttpClient> http;
  // A signed-in relay client of kind "telegram" for these groups, not yet
  // added to the hub.
  std::function<std::shared_ptr<Client>(const std::vector<std::string>& groups)> relayClient;
  // Registers a function that the server's stop runs.
  std::function<void(std::function<void()>)> addStopper;
};

inline constexpr std::string_view kTelegramDefaultAPI = "https://api.telegram.org";
inline constexpr size_t kTelegramMaxReply = 8u << 20;
inline constexpr size_t kTelegramMaxIn = 2000;   // bytes of an incoming text
inline constexpr size_t kTelegramMaxOut = 4096;  // UTF-16 units of a posted text
inline constexpr size_t kTelegramMaxAlerts = 10000;

class telegramBridge : public std::enable_shared_from_this<telegramBridge> {
 public:
  // Starts the bridge of cfg (enabled, with a token and a chat id): the
  // group, the relay client and the two tasks. Null, with the error
  // logged, when its group cannot be made.
  static std::shared_ptr<telegramBridge> Start(const TelegramConfig& cfg, TelegramDeps deps);
  // Process-wide, for the bridges started after the call (tests).
  static void SetTimings(TelegramTimings t);

  telegramBridge(const TelegramConfig& cfg, TelegramDeps deps);
  ~telegramBridge();
  telegramBridge(const telegramBridge&) = delete;
  telegramBridge& operator=(const telegramBridge&) = delete;

  TelegramStatus status() const;
  // The method base URL: the API URL without trailing "/", "/bot", the
  // token and "/".
  std::string api() const;
  // One Bot API call within limit; result, when given, receives `result`.
  // Error texts never hold the token.
  Status call(std::string_view method, const boost::json::object& request, boost::json::value* result,
              std::chrono::milliseconds limit);
  // Records the current error (none clears it); a new text is logged once.
  void setErr(const Error* err);
  // Turns one Telegram message into a hub event.
  void handle(const tgMessage& m);
  // Whether the forward task takes a routed message (runs on the hub's
  // publishing path: no allocation).
  bool forwardTakes(const Message& m) const;
  // What is posted for an accepted event; nothing for an empty chat or an
  // alert posted within the last 5 minutes.
  std::optional<std::string> forwardText(const cot::Event& ev);
  // "Test message from <name>" within limit; the error text on failure.
  Status sendTest(const std::string& serverName, std::chrono::milliseconds limit);
  std::shared_ptr<Client> relay() const { return client_; }

 private:
  bool start();
  void pollLoop();
  void sendLoop();
  void publish(cot::Event ev, bool noReplay);
  Status sendMessage(std::string_view text, std::chrono::milliseconds limit);
  std::string masked(std::string text) const;
  // Waits for d or the stop; false when stopping.
  bool pause(std::chrono::milliseconds d);
  tgClock::time_point now() const;

  const TelegramConfig cfg_;
  const std::string chatId_;  // trimmed
  TelegramDeps d_;
  TelegramTimings t_;
  bool hasGroup_ = false;
  GroupMask groups_;  // the relay client's groups
  std::shared_ptr<Client> client_;

  mutable std::mutex mu_;  // lastErr_, botName_
  std::string lastErr_, botName_;
  std::atomic<int64_t> in_{0}, out_{0};

  // The threads' wake-ups: the stop and the forward queue.
  std::mutex waitMu_;
  std::condition_variable cv_;
  bool stopping_ = false, woken_ = false;
  std::thread poll_, send_;

  // The forward task's alone: when each alert key was last posted, oldest
  // first.
  std::unordered_map<std::string, tgClock::time_point> alertAt_;
  std::deque<std::pair<tgClock::time_point, std::string>> alertOrder_;
};

}  // namespace kelb::server
