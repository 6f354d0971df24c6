// The Telegram bridge's start, its Bot API calls with their error record,
// the two tasks and the status.
#include "server/telegram/bridge.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "cot/event.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/queue.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/http_client.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

// Guards tgTimingsNow, which SetTimings assigns and the constructor copies. A bridge keeps its own
// copy in t_, so a later SetTimings does not touch one that already exists.
std::mutex tgTimingsMu;
TelegramTimings tgTimingsNow;

// The forward task's wake-up from the hub's publishing threads.
class tgForwardWaker final : public QueueSink {
 public:
  explicit tgForwardWaker(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Wake() noexcept override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Works left to right and resumes behind the inserted text, so a replacement that contains the
// searched text cannot loop for ever: "aXbX" with X to XX ends as "aXXbXX". An empty search text
// would match everywhere, hence the early return.
void tgReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

void telegramBridge::SetTimings(TelegramTimings t) {
  std::lock_guard lk(tgTimingsMu);
  tgTimingsNow = std::move(t);
}

TelegramStatus telegramStatusOff(bool enabled) {
  TelegramStatus s;
  s.enabled = enabled;
  return s;
}

bj::object telegramStatusJSON(const TelegramStatus& s) {
  bj::object o;
  o["enabled"] = s.enabled;
  o["running"] = s.running;
  if (!s.running) return o;
  o["bot"] = s.bot;
  o["error"] = s.error;
  o["received"] = s.received;
  o["sent"] = s.sent;
  return o;
}

// The chat id is trimmed once here because handle compares it for exact equality with the decimal
// id of each message.
telegramBridge::telegramBridge(const TelegramConfig& cfg, TelegramDeps deps)
    : cfg_(cfg), chatId_(utf8::TrimSpace(cfg.chatId)), d_(std::move(deps)) {
  std::lock_guard lk(tgTimingsMu);
  t_ = tgTimingsNow;
}

telegramBridge::~telegramBridge() {
  // The server's stopper joins them; a bridge dropped without a stop (a
  // failed start) must not leave them running.
  {
    std::lock_guard lk(waitMu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The two threads own references to the bridge, so the last one can be dropped on one of them. A
  // thread cannot join itself; that one is detached below, because destroying a joinable
  // std::thread terminates the process.
  if (poll_.joinable() && poll_.get_id() != std::this_thread::get_id()) poll_.join();
  if (send_.joinable() && send_.get_id() != std::this_thread::get_id()) send_.join();
  if (poll_.joinable()) poll_.detach();
  if (send_.joinable()) send_.detach();
}

tgClock::time_point telegramBridge::now() const {
  return t_.now ? t_.now() : tgClock::now();
}

std::shared_ptr<telegramBridge> telegramBridge::Start(const TelegramConfig& cfg, TelegramDeps deps) {
  // The object must already belong to a shared_ptr when start() runs, since start() calls
  // shared_from_this(). When start() fails no thread exists yet, and the destructor has nothing to
  // join.
  auto b = std::make_shared<telegramBridge>(cfg, std::move(deps));
  if (!b->start()) return nullptr;
  return b;
}

bool telegramBridge::start() {
  std::vector<std::string> groups;
  if (!cfg_.group.empty()) {
    // Without its group the bridge would publish what the chat says to
    // everyone and post every group's chat: it stays off instead.
    auto g = d_.dir->EnsureGroup(cfg_.group, "Telegram", false);
    if (!g) {
      d_.log.Error("Telegram bridge not started: its group cannot be made",
                   {{"group", cfg_.group}, {"err", g.error()}});
      return false;
    }
    groups.push_back(g->name);
    // Decides the audience in both directions: publish addresses everyone only without a group,
    // and forwardTakes compares group masks only with one.
    hasGroup_ = true;
  }
  client_ = d_.relayClient(groups);
  // Set before the client joins the hub, so no message published in between can find it without
  // the refusing filter.
  client_->SetFilter([](const Message&) { return false; });
  groups_ = client_->InMask();
  d_.hub->Add(client_);

  // The waits in pause and sendLoop look at stopping_, not at the signal, so the signal is carried
  // over here. The flag changes under waitMu_; otherwise a thread that had just tested it could
  // fall asleep after the notification and miss the stop.
  const StopSignal::Id stopID = d_.stop->OnStop([this] {
    {
      std::lock_guard lk(waitMu_);
      stopping_ = true;
    }
    cv_.notify_all();
  });
  auto self = shared_from_this();
  // Each thread owns a reference, so the bridge outlives its loops even if the caller of Start
  // drops its own. The task token is given back only after the loop has returned.
  poll_ = std::thread([self, tok = d_.tasks->Join()]() mutable {
    self->pollLoop();
    tok.reset();
  });
  send_ = std::thread([self, tok = d_.tasks->Join()]() mutable {
    self->sendLoop();
    tok.reset();
  });
  // The threads hold the bridge; the stop joins them, and with them goes
  // the last reference they keep.
  d_.addStopper([self, stopID] {
    // The callback holds a bare this, so it is deregistered before the stopper gives up its
    // reference.
    self->d_.stop->Remove(stopID);
    if (self->poll_.joinable()) self->poll_.join();
    if (self->send_.joinable()) self->send_.join();
  });
  d_.log.Info("Telegram bridge started", {{"chat", chatId_}});
  return true;
}

// The result contains the token, so a text that may quote it has to pass through masked before it
// is logged or returned.
std::string telegramBridge::api() const {
  std::string_view base = cfg_.apiUrl.empty() ? kTelegramDefaultAPI : std::string_view(cfg_.apiUrl);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/bot{}/", base, cfg_.token);
}

std::string telegramBridge::masked(std::string text) const {
  if (cfg_.token.empty()) return text;
  tgReplaceAll(text, cfg_.token, "TOKEN");
  // The same token as a URL quotes it.
  std::string escaped = queryEscape(cfg_.token);
  // The second pass is needed only when escaping changes the token; otherwise the first has
  // already replaced every occurrence.
  if (escaped != cfg_.token) tgReplaceAll(text, escaped, "TOKEN");
  return text;
}

// Writes result only on success, as null when the reply has no such member. Failures come back as
// "telegram <method>: <reason>", where the reason is the transport error, the size limit, the HTTP
// status or Telegram's own description.
Status telegramBridge::call(std::string_view method, const bj::object& request, bj::value* result,
                            std::chrono::milliseconds limit) {
  OutgoingRequest r;
  r.method = "POST";
  r.url = api() + std::string(method);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = bj::serialize(request);
  r.maxBody = kTelegramMaxReply;
  r.timeout = limit;
  r.followRedirects = false;
  StopSignal* stop = d_.stop;
  // Captures the signal's pointer rather than this, so the request's callback does not depend on
  // the bridge.
  r.cancelled = [stop] { return stop->Fired(); };
  // A transport error names the method, never the URL with the token.
  r.label = std::string(method);
  auto res = d_.http->send(r);
  if (!res) {
    std::string why = res.error().message();
    // The client's own prefix is dropped to avoid naming the method twice: "Post getMe: timed out"
    // becomes "telegram getMe: timed out".
    const std::string prefix = "Post " + r.label + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return Fail(masked(fmt::format("telegram {}: {}", method, why)));
  }
  if (res->truncated) return Failf("telegram {}: reply larger than 8 MiB", method);
  boost::system::error_code ec;
  bj::value v = bj::parse(res->body, ec);
  // A reply that is not a JSON object, such as a proxy's HTML page with status 502, is reported as
  // "HTTP 502".
  if (ec || !v.is_object()) return Failf("telegram {}: HTTP {}", method, res->status);
  const bj::object& o = v.get_object();
  const bj::value* ok = o.if_contains("ok");
  // The ok member decides, not the HTTP status: a missing ok, or one that is not a boolean, counts
  // as a failure even with status 200.
  if (ok != nullptr && ok->is_bool() && ok->get_bool()) {
    if (result != nullptr) {
      const bj::value* got = o.if_contains("result");
      *result = got != nullptr ? *got : bj::value();
    }
    return Ok();
  }
  std::string desc;
  if (const bj::value* d = o.if_contains("description"); d != nullptr && d->is_string())
    desc = std::string(d->get_string());
  if (desc.empty()) desc = fmt::format("HTTP {}", res->status);
  return Fail(masked(fmt::format("telegram {}: {}", method, desc)));
}

// Both threads report here. Comparing the masked text with the last one keeps a failure that
// repeats on every retry to one log line; after a clear, the same text is logged again.
void telegramBridge::setErr(const Error* err) {
  std::lock_guard lk(mu_);
  if (err == nullptr) {
    lastErr_.clear();
    return;
  }
  std::string text = masked(err->message());
  if (text == lastErr_) return;
  d_.log.Warn("Telegram bridge", {{"err", text}});
  lastErr_ = std::move(text);
}

TelegramStatus telegramBridge::status() const {
  TelegramStatus s;
  s.enabled = true;
  s.running = true;
  {
    std::lock_guard lk(mu_);
    s.bot = botName_;
    s.error = lastErr_;
  }
  // The counters are independent of each other and of the strings, so relaxed loads are enough;
  // only the strings need mu_.
  s.received = in_.load(std::memory_order_relaxed);
  s.sent = out_.load(std::memory_order_relaxed);
  return s;
}

bool telegramBridge::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(waitMu_);
  // The forward queue's wake-ups use the same condition variable, so the predicate sends this wait
  // back to sleep until the time is up or the stop arrives.
  cv_.wait_for(lk, d, [this] { return stopping_; });
  return !stopping_;
}

void telegramBridge::pollLoop() {
  {
    bj::value me;
    // Only fetches the bot's name for the status; polling goes on if it fails. An error seen after
    // the stop has fired is not recorded, as the stop itself cancels calls.
    if (auto st = call("getMe", bj::object(), &me, std::chrono::seconds(30)); !st) {
      if (!d_.stop->Fired()) setErr(&st.error());
    } else if (const bj::object* o = me.if_object()) {
      if (const bj::value* u = o->if_contains("username"); u != nullptr && u->is_string()) {
        std::lock_guard lk(mu_);
        botName_ = std::string(u->get_string());
      }
    }
  }
  int64_t offset = 0;
  const auto unit = t_.backoffUnit;
  auto delay = unit;
  while (!d_.stop->Fired()) {
    bj::object req;
    req["offset"] = offset;
    // Telegram may hold the request for 25 seconds when there is nothing new, so the call's limit
    // of 50 seconds must stay above this.
    req["timeout"] = 25;
    req["allowed_updates"] = bj::array{"message", "edited_message"};
    bj::value result;
    Status st = call("getUpdates", req, &result, std::chrono::seconds(50));
    std::optional<std::vector<tgUpdate>> updates;
    if (st) {
      auto read = tgReadUpdates(result);
      if (read) {
        updates = std::move(*read);
      } else {
        // An unreadable list is treated like a failed call: the offset stays put and the same
        // updates are requested again after the back-off.
        st = Fail(fmt::format("telegram getUpdates: {}", read.error().message()));
      }
    }
    if (!updates) {
      if (d_.stop->Fired()) break;
      setErr(&st.error());
      if (!pause(delay)) break;
      // With a unit of one second the waits are 1, 2, 4 and so on to 64, then 120 seconds from
      // there on. A successful poll resets them.
      delay = std::min(delay * 2, unit * 120);
      continue;
    }
    setErr(nullptr);
    delay = unit;
    std::optional<int64_t> last;
    for (const tgUpdate& u : *updates) {
      if (u.message) handle(*u.message);
      // Live locations move by edits, so these are taken; an edited text is skipped, as it would
      // appear as a second chat line.
      if (u.editedMessage && u.editedMessage->location) handle(*u.editedMessage);
      last = last ? std::max(*last, u.updateId) : u.updateId;
    }
    // Asking from one past the highest id confirms the batch: ids 7, 9 and 8 give offset 10. The
    // largest int64 is kept as it is, because adding one would overflow.
    if (last) offset = *last == INT64_MAX ? *last : *last + 1;
  }
  d_.hub->Remove(client_);
}

void telegramBridge::sendLoop() {
  telegramBridge* raw = this;
  auto sub = d_.hub->Subscribe(256, [raw](const Message& m) { return raw->forwardTakes(m); });
  sub->C.SetSink(std::make_shared<tgForwardWaker>([raw] {
    {
      std::lock_guard lk(raw->waitMu_);
      raw->woken_ = true;
    }
    raw->cv_.notify_all();
  }));
  std::vector<MessagePtr> batch;
  while (!d_.stop->Fired()) {
    {
      std::lock_guard lk(waitMu_);
      // Cleared before the drain, not after it: a message that arrives once the drain has found
      // the queue empty sets the flag again, and the wait below returns at once instead of
      // sleeping on it.
      woken_ = false;
    }
    batch.clear();
    if (sub->C.Drain(batch, 64) == 0) {
      std::unique_lock lk(waitMu_);
      cv_.wait(lk, [this] { return woken_ || stopping_; });
      continue;
    }
    for (const MessagePtr& m : batch) {
      // One post can take up to 30 seconds, so the stop is checked before each; the rest of the
      // batch is then dropped.
      if (d_.stop->Fired()) break;
      std::optional<std::string> text = forwardText(m->Event);
      if (!text) continue;
      if (auto st = sendMessage(*text, std::chrono::seconds(30)); !st) {
        if (!d_.stop->Fired()) setErr(&st.error());
      } else {
        out_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  batch.clear();
  d_.hub->Unsubscribe(sub);
  sub->C.Close();
}

Status telegramBridge::sendMessage(std::string_view text, std::chrono::milliseconds limit) {
  // Telegram refuses invalid UTF-8 and texts over 4096 UTF-16 units.
  const std::string clean = utf8::RepairRuns(text);
  bj::object req;
  req["chat_id"] = chatId_;
  // The cut comes after the repair, since the repair can change the length. It yields a view into
  // clean, which the request copies.
  req["text"] = telegramCutUTF16(clean, kTelegramMaxOut);
  req["disable_web_page_preview"] = true;
  return call("sendMessage", req, nullptr, limit);
}

Status telegramBridge::sendTest(const std::string& serverName, std::chrono::milliseconds limit) {
  // Goes straight to Telegram, past the forward queue, and is not counted as sent.
  return sendMessage("Test message from " + serverName, limit);
}

}  // namespace kelb::server
