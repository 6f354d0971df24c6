// The live event stream, the log lines and their stream, and the active
// emergencies. A stream has two tasks on its connection's executor: the
// writer, which alone writes, and a reader, which alone reads and throws
// away what the browser sends; they meet only through flags set on that
// executor. The hub and the log never wait for a stream: a full queue loses
// messages for that stream only.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "server/dashboard/access.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/dashboard/view.hpp"
#include "server/dashboard/view_cache.hpp"
#include "server/filter/routes.hpp"
#include "server/http/auth.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "websocket/accept.hpp"
#include "websocket/conn.hpp"

namespace kelb::server {

namespace net = boost::asio;
using websocket::ConnPtr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void unsubscribe(Dashboard& dash, const SubscriberPtr& sub) {
  dash.deps().hub->Unsubscribe(sub);
  dash.liveSubscriptions.fetch_sub(1);
}

constexpr std::size_t kEventQueue = 1024;
constexpr std::size_t kBatch = 256;
constexpr auto kLogWrite = 10s;
// What the browser may send in one message; anything longer closes the stream.
constexpr std::size_t kMaxIncoming = 64 * 1024;

enum class Format { XML, Full, View };

// Lives on the loop of its connection, so that the wakes of many published
// messages come in one batch per loop (Runtime::Hand).
struct LiveStream : std::enable_shared_from_this<LiveStream>, Runtime::LoopTask {
  LiveStream(ConnPtr c, Runtime* rt)
      : conn(std::move(c)), timer(conn->executor()), rt(rt), loop(rt->CurrentLoop()) {}
  ConnPtr conn;
  net::steady_timer timer;
  Runtime* const rt;
  const int loop;  // -1: made off the network threads
  bool woken = false, readerDone = false, stopping = false;
  StopSignal::Id hook = 0;

  // From any thread: the writer looks at its queue and flags again.
  void wake(bool stop = false) {
    if (!stop && loop >= 0) {
      rt->Hand(static_cast<std::size_t>(loop), shared_from_this());
      return;
    }
    net::post(conn->executor(), [self = shared_from_this(), stop] {
      if (stop) self->stopping = true;
      self->OnLoop();
    });
  }
  void OnLoop() noexcept override {
    woken = true;
    timer.cancel();
  }
  // On the executor: waits until woken or until the time.
  net::awaitable<void> sleep(Clock::time_point until) {
    if (!woken) {
      timer.expires_at(until);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    woken = false;
  }
};

class StreamWaker final : public QueueSink {
 public:
  explicit StreamWaker(std::weak_ptr<LiveStream> s) : s_(std::move(s)) {}
  void Wake() noexcept override {
    if (auto s = s_.lock()) s->wake();
  }

 private:
  std::weak_ptr<LiveStream> s_;
};

// Holds a hub subscription made before the upgrade, and removes it unless
// the opened stream took it: an upgrade whose answer never reached the
// browser leaves nothing behind.
class SubscriptionGuard {
 public:
  SubscriptionGuard(Dashboard& dash, SubscriberPtr sub) : dash_(dash), sub_(std::move(sub)) {}
  ~SubscriptionGuard() {
    if (sub_) unsubscribe(dash_, sub_);
  }
  SubscriberPtr take() { return std::move(sub_); }

 private:
  Dashboard& dash_;
  SubscriberPtr sub_;
};

net::awaitable<void> discardIncoming(std::shared_ptr<LiveStream> s) {
  for (;;) {
    auto m = co_await s->conn->ReadMessage();
    if (!m) break;
  }
  s->readerDone = true;
  s->woken = true;
  s->timer.cancel();
}

net::awaitable<void> eventStream(std::shared_ptr<Dashboard> dash, std::shared_ptr<LiveStream> s,
                                 SubscriberPtr sub, IdentityPtr id, Format format) {
  Hub& hub = *dash->deps().hub;
  const bool admin = id && id->Admin;
  OwnDevices own(id, &hub, dash->devices());
  const auto interval = std::chrono::milliseconds(std::max<std::int64_t>(1, dash->pingMillis.load()));
  auto nextPing = Clock::now() + interval;
  const auto writeTime = std::chrono::milliseconds(std::max<std::int64_t>(1, dash->eventWriteMillis.load()));
  std::vector<MessagePtr> batch;
  std::vector<std::shared_ptr<const std::string>> views;
  std::vector<std::string_view> texts;
  bool ok = true;
  while (ok) {
    if (s->stopping) {
      (void)co_await s->conn->Close(websocket::kCloseGoingAway, "server stopping");
      break;
    }
    if (s->readerDone) break;
    batch.clear();
    if (sub->C.Drain(batch, kBatch) > 0) {
      // What is queued goes out in one write, each message its own frame;
      // the views are the shared texts, not copies.
      // What the group rule let through may still be someone else's direct
      // message.
      if (!admin) {
        std::erase_if(batch, [&](const MessagePtr& m) {
          return namesPeople(m->Event) && !seesMessage(id.get(), *m, own.get());
        });
      }
      texts.clear();
      views.clear();
      if (format == Format::XML) {
        for (const MessagePtr& m : batch) texts.push_back(m->XML());
      } else {
        dash->views().getAll(batch, format == Format::Full, views);
        for (const auto& v : views) texts.push_back(*v);
      }
      if (!texts.empty()) {
        s->conn->SetWriteDeadline(Clock::now() + writeTime);
        ok = static_cast<bool>(co_await s->conn->WriteTexts(texts));
      }
      continue;
    }
    const auto now = Clock::now();
    if (now >= nextPing) {
      s->conn->SetWriteDeadline(now + writeTime);
      if (!co_await s->conn->Ping()) break;
      nextPing = Clock::now() + interval;
      continue;
    }
    co_await s->sleep(nextPing);
  }
  unsubscribe(*dash, sub);
  dash->deps().rt->stop().Remove(s->hook);
  s->conn->CloseNow();
}

net::awaitable<void> logStream(std::shared_ptr<Dashboard> dash, std::shared_ptr<LiveStream> s,
                               std::shared_ptr<LogQueue> q, std::function<void()> cancel) {
  std::vector<std::string> lines;
  std::vector<std::string_view> texts;
  for (;;) {
    if (s->stopping || s->readerDone) break;
    lines.clear();
    while (lines.size() < kBatch) {
      auto line = q->TryPop();
      if (!line) break;
      lines.push_back(std::move(*line));
    }
    if (!lines.empty()) {
      texts.assign(lines.begin(), lines.end());
      s->conn->SetWriteDeadline(Clock::now() + kLogWrite);
      if (!co_await s->conn->WriteTexts(texts)) break;
      continue;
    }
    co_await s->sleep(Clock::time_point::max());
  }
  cancel();
  dash->deps().rt->stop().Remove(s->hook);
  s->conn->CloseNow();
}

// Joins a new stream to the server's stop signal.
void hookStop(Runtime& rt, const std::shared_ptr<LiveStream>& s) {
  std::weak_ptr<LiveStream> weak = s;
  s->hook = rt.stop().OnStop([weak] {
    if (auto p = weak.lock()) p->wake(true);
  });
}

}  // namespace

void Dashboard::apiStream(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  // The session cookie goes along with a socket any page opens: only a page
  // of this very origin reads the live events.
  if (refuseCrossOrigin(r, w, d_.log, "cross-origin event stream refused")) return;
  const std::string f = r.query("format").value_or("");
  const Format format = f == "xml" ? Format::XML : f == "full" ? Format::Full : Format::View;
  if (!d_.rt || d_.rt->stop().Fired()) {
    writeText(w, 503, "shutting down");
    return;
  }
  // Subscribed before the answer goes out, so that what is published once
  // the browser sees the stream open reaches it.
  // What visibleTo lets through, as a mask the publishers test themselves;
  // the messages are queued by the loop this connection runs on.
  SubscriberMask mask;
  if (id) {
    mask.all = id->Admin;
    mask.groups = id->Out.Union(id->In);
  }
  SubscriberPtr sub = d_.hub->Subscribe(kEventQueue, std::move(mask), d_.rt->CurrentLoop());
  liveSubscriptions.fetch_add(1);
  auto guard = std::make_shared<SubscriptionGuard>(*this, std::move(sub));
  websocket::AcceptOptions o;
  o.maxMessage = kMaxIncoming;
  auto self = shared_from_this();
  (void)websocket::Accept(w, r, o, [self, guard, id, format](ConnPtr c) {
    Runtime& rt = *self->d_.rt;
    auto s = std::make_shared<LiveStream>(c, &rt);
    SubscriberPtr sub = guard->take();
    if (!sub) {
      c->CloseNow();
      return;
    }
    sub->C.SetSink(std::make_shared<StreamWaker>(s));
    hookStop(rt, s);
    Spawn(rt, c->executor(), "dashboard stream reader", self->d_.log, discardIncoming(s));
    Spawn(rt, c->executor(), "dashboard stream", self->d_.log,
          eventStream(self, s, std::move(sub), id, format));
  });
}

void Dashboard::apiLogStream(Request& r, Response& w) {
  if (refuseCrossOrigin(r, w, d_.log, "cross-origin log stream refused")) return;
  if (!d_.rt || !d_.logs || d_.rt->stop().Fired()) {
    writeText(w, 503, "shutting down");
    return;
  }
  websocket::AcceptOptions o;
  o.maxMessage = kMaxIncoming;
  auto self = shared_from_this();
  (void)websocket::Accept(w, r, o, [self](ConnPtr c) {
    Runtime& rt = *self->d_.rt;
    auto s = std::make_shared<LiveStream>(c, &rt);
    auto [q, cancel] = self->d_.logs->Subscribe();
    std::weak_ptr<LiveStream> weak = s;
    q->SetNotify([weak] {
      if (auto p = weak.lock()) p->wake();
    });
    hookStop(rt, s);
    Spawn(rt, c->executor(), "dashboard log reader", self->d_.log, discardIncoming(s));
    Spawn(rt, c->executor(), "dashboard log stream", self->d_.log,
          logStream(self, s, std::move(q), std::move(cancel)));
  });
}

void Dashboard::apiLogs(Request& r, Response& w) {
  std::int64_t n = 500;
  if (auto v = wholeNumber(r.query("n").value_or("")); v && *v >= 1 && *v <= 2000) n = *v;
  std::vector<std::string> lines =
      d_.logs ? d_.logs->Tail(static_cast<size_t>(n)) : std::vector<std::string>{};
  if (lines.empty()) {
    writeJSON(w, 200, boost::json::value(nullptr));
    return;
  }
  writeJSON(w, 200, lines);
}

void Dashboard::apiEmergencies(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  std::vector<MessagePtr> list = d_.hub->Emergencies();
  std::vector<ViewerDevice> own;
  if (id && !id->Admin) own = ownDevices(*id, d_.hub, devices());
  std::erase_if(list, [&](const MessagePtr& m) { return !seesMessage(id.get(), *m, own); });
  std::stable_sort(list.begin(), list.end(),
                   [](const MessagePtr& a, const MessagePtr& b) { return b->Event.Time < a->Event.Time; });
  std::vector<EventView> out;
  out.reserve(list.size());
  for (const MessagePtr& m : list) out.push_back(viewOf(*m, false));
  writeJSON(w, 200, out);
}

}  // namespace kelb::server
