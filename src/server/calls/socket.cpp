// The two routes of browser calls and the life of one signalling socket: a
// reader task that hands each message to the hub, and a writer task, the
// only one that writes, which drains the socket's queue, pings every 25
// seconds and closes the socket when the server stops or the account goes.
// Both run on the socket's executor and meet through flags set there.
#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "server/calls/calls.hpp"
#include "server/frame/config.hpp"
#include "server/http/auth.hpp"
#include "server/identity/secrets.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "websocket/accept.hpp"
#include "websocket/conn.hpp"

namespace kelb::server {

namespace net = boost::asio;
using websocket::ConnPtr;
using Clock = std::chrono::steady_clock;

namespace {

// How long a silent TCP peer goes before the kernel probes it.
constexpr std::chrono::seconds kKeepAlive{30};

// One socket place of a user, held from the upgrade request until the
// socket is gone; an upgrade that never opens gives it back.
struct callPlace {
  callPlace(std::weak_ptr<callHub> h, std::string u) : hub(std::move(h)), user(std::move(u)) {}
  ~callPlace() {
    if (auto h = hub.lock()) h->release(user);
  }
  std::weak_ptr<callHub> hub;
  std::string user;
};

struct callSession : std::enable_shared_from_this<callSession> {
  callSession(ConnPtr c, std::shared_ptr<callConn> cc, std::shared_ptr<callPlace> p)
      : ws(std::move(c)), conn(std::move(cc)), place(std::move(p)), timer(ws->executor()) {}
  ConnPtr ws;
  std::shared_ptr<callConn> conn;
  std::shared_ptr<callPlace> place;
  net::steady_timer timer;
  StopSignal::Id hook = 0;
  // On the executor only.
  bool woken = false, readerDone = false, stopping = false;
  uint16_t endCode = 0;
  std::string endReason;

  void post(std::function<void(callSession&)> fn) {
    net::post(ws->executor(), [self = shared_from_this(), fn = std::move(fn)] {
      fn(*self);
      self->woken = true;
      self->timer.cancel();
    });
  }
  void rouse() {
    woken = true;
    timer.cancel();
  }
  net::awaitable<void> sleep(Clock::time_point until) {
    if (!woken) {
      timer.expires_at(until);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    woken = false;
  }
};

net::awaitable<void> reader(std::shared_ptr<callHub> hub, std::shared_ptr<callSession> s) {
  // However the reader ends, a fault included, the writer hears of it.
  struct Done {
    std::shared_ptr<callSession> s;
    ~Done() {
      s->readerDone = true;
      s->rouse();
    }
  } done{s};
  for (;;) {
    auto m = co_await s->ws->ReadMessage();
    if (!m) break;
    hub->callMessage(*s->conn, m->data);
  }
}

net::awaitable<void> writer(std::shared_ptr<callHub> hub, std::shared_ptr<callSession> s, Runtime* rt) {
  const auto every = hub->pingEvery();
  auto nextPing = Clock::now() + every;
  for (;;) {
    if (s->stopping) {
      (void)co_await s->ws->Close(websocket::kCloseGoingAway, "server stopping");
      break;
    }
    if (s->endCode != 0) {
      (void)co_await s->ws->Close(s->endCode, s->endReason);
      break;
    }
    if (s->readerDone) break;
    bool failed = false;
    while (!s->stopping && s->endCode == 0) {
      auto m = s->conn->pop();
      if (!m) break;
      s->ws->SetWriteDeadline(Clock::now() + kCallWrite);
      if (!co_await s->ws->WriteText(*m)) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (s->stopping || s->endCode != 0) continue;
    if (Clock::now() >= nextPing) {
      s->ws->SetWriteDeadline(Clock::now() + kCallWrite);
      if (!co_await s->ws->Ping()) break;
      nextPing = Clock::now() + every;
      continue;
    }
    co_await s->sleep(nextPing);
  }
  s->timer.cancel();
  // The place goes first: once the hub no longer lists the socket, its
  // user may open another.
  s->place.reset();
  hub->close(s->conn);
  rt->stop().Remove(s->hook);
  s->ws->CloseNow();
}

}  // namespace

callHub::~callHub() = default;

void callHub::routes(const RouteAdder& user) {
  std::weak_ptr<callHub> weak = weak_from_this();
  user("GET /api/calls",
       [weak](Request& r, Response& w) {
         if (auto h = weak.lock()) h->apiCallsInfo(r, w);
       },
       {.name = "apiCallsInfo", .summary = "Whether browser calls are on, with the relay's ICE servers"});
  user("GET /api/calls/ws",
       [weak](Request& r, Response& w) {
         if (auto h = weak.lock()) h->apiCallsSocket(r, w);
       },
       {.name = "apiCallsSocket", .summary = "The call signalling WebSocket"});
}

void callHub::apiCallsInfo(Request& r, Response& w) {
  IdentityPtr id = identityOf(r);
  auto cfg = d_.config();
  boost::system::error_code ec;
  boost::json::value ice = boost::json::parse(iceServers(r.header("Host"), id ? id->Name : ""), ec);
  if (ec) ice = boost::json::array();
  boost::json::object out;
  out["enabled"] = !cfg->calls.disabled;
  // "relay" promises browsers credentials they can use: never true with an
  // empty list.
  const bool usable = ice.is_array() && !ice.as_array().empty();
  out["ice"] = std::move(ice);
  out["relay"] = relay() != nullptr && usable;
  if (relay() && !usable) out["reason"] = "the relay's addresses could not be listed";
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

void callHub::apiCallsSocket(Request& r, Response& w) {
  IdentityPtr id = identityOf(r);
  if (d_.config()->calls.disabled) {
    apiError(w, 404, "calls are turned off under Settings, Calls");
    return;
  }
  if (!id) {
    apiError(w, 401, "unauthorized");
    return;
  }
  // The dashboard cookie goes along with requests of any page of the same
  // site: a socket is only opened for a page of this very origin.
  if (refuseCrossOrigin(r, w, d_.log, "cross-origin call socket refused")) return;
  if (!d_.rt || d_.rt->stop().Fired()) {
    writeText(w, 503, "shutting down");
    return;
  }
  if (!reserve(id->Name)) {
    apiError(w, 429, "too many call connections for this user");
    return;
  }
  auto place = std::make_shared<callPlace>(weak_from_this(), id->Name);
  auto conn = std::make_shared<callConn>();
  conn->id = NewSecret(9);
  conn->user = id->Name;
  conn->admin = id->Admin;
  conn->via = id->Via;
  conn->groups = d_.identityGroups ? d_.identityGroups(id) : std::vector<std::string>{};
  std::sort(conn->groups.begin(), conn->groups.end());
  conn->groups.erase(std::unique(conn->groups.begin(), conn->groups.end()), conn->groups.end());
  std::string ice = iceServers(r.header("Host"), id->Name);

  websocket::AcceptOptions o;
  o.maxMessage = kCallMaxMessage;
  auto self = shared_from_this();
  (void)websocket::Accept(w, r, o, [self, place, conn, ice](ConnPtr c) {
    Runtime& rt = *self->d_.rt;
    // A browser that vanished without closing is noticed by the kernel's
    // probes and by the silence limit, pongs to our pings included.
    (void)c->KeepAlive(kKeepAlive);
    c->SetIdleTimeout(self->silence());
    auto s = std::make_shared<callSession>(c, conn, place);
    std::weak_ptr<callSession> weak = s;
    conn->wake = [weak] {
      if (auto p = weak.lock()) p->post([](callSession&) {});
    };
    conn->end = [weak](uint16_t code, std::string reason) {
      if (auto p = weak.lock()) {
        p->post([code, reason = std::move(reason)](callSession& x) {
          if (x.endCode == 0) {
            x.endCode = code;
            x.endReason = reason;
          }
        });
      }
    };
    s->hook = rt.stop().OnStop([weak] {
      if (auto p = weak.lock()) p->post([](callSession& x) { x.stopping = true; });
    });
    self->open(conn, ice);
    Spawn(rt, c->executor(), "call signalling", self->d_.log, reader(self, s));
    Spawn(rt, c->executor(), "call signalling writer", self->d_.log, writer(self, s, &rt));
  });
}

void callHub::refreshUser(const std::string& user) {
  std::vector<std::shared_ptr<callConn>> list;
  {
    std::lock_guard lk(mu_);
    auto it = byUser_.find(user);
    if (it == byUser_.end()) return;
    for (callConn* c : it->second) list.push_back(conns_[c->slot]);
  }
  // The relay keeps no user table: its credentials stay good for their 12
  // hours, but a socket of an account that is gone gets no more of them.
  for (const auto& c : list) {
    if (d_.accountValid && d_.accountValid(user, c->via)) continue;
    d_.log.Info("call socket closed: account no longer valid", {{"user", user}});
    if (c->end) c->end(websocket::kClosePolicy, "account no longer valid");
  }
}

}  // namespace kelb::server
