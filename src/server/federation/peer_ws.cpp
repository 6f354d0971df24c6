// CoT over WebSocket: binary frames out, any number of XML events or TAK
// protocol frames per message in, a ping frame every 20 s.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "server/federation/peer_certs.hpp"
#include "server/federation/peer_link.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/spawn.hpp"
#include "takproto/reader.hpp"
#include "websocket/dial.hpp"

namespace kelb::server {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using websocket::ConnPtr;
using websocket::Opcode;

namespace {

constexpr std::size_t kWSBatch = 64;

// Every frame gets a deadline of its own: one set for an earlier write must
// not fail a later ping that a quiet link sends long after it.
net::awaitable<Status> writeFrame(const ConnPtr& c, Opcode op, std::string_view data,
                                  std::chrono::milliseconds limit) {
  c->SetWriteDeadline(Clock::now() + limit);
  co_return co_await c->writeFrame(op, data);
}

net::awaitable<void> wsWriter(std::shared_ptr<PeerManager> m, PeerLinkPtr l, std::shared_ptr<LinkAttempt> a,
                              ConnPtr conn) {
  const PeerTimings& t = m->timings();
  const bool presence = !l->cfg.noPresence;
  const std::string uid = m->serverUID();
  const std::string name = m->deps().config()->name;
  Hub& hub = *m->deps().hub;
  auto nextPing = Clock::now() + t.wsPing;
  auto nextPresence = Clock::now() + t.presence;
  std::vector<MessagePtr> batch;
  std::string buf;
  while (!a->first) {
    if (a->client->IsClosed()) {
      a->fail(Error("link closed"));
      break;
    }
    batch.clear();
    const std::size_t n = a->client->Out().Drain(batch, kWSBatch);
    if (n > 0) {
      Status st = Ok();
      for (std::size_t i = 0; i < n && st; ++i) {
        const MessagePtr& msg = batch[i];
        if (msg->ForceXML || msg->SwitchProto) continue;
        // Unlike the TCP writer, which gathers several messages into one write, this one gives
        // each message a frame of its own.
        buf.clear();
        m->appendOutbound(buf, msg);
        st = co_await writeFrame(conn, Opcode::Binary, buf, t.wsWrite);
        if (st) {
          a->client->Sent();
          hub.Bytes.fetch_add(buf.size(), std::memory_order_relaxed);
        }
      }
      if (!st) {
        a->fail(st.error());
        break;
      }
      continue;
    }
    const auto now = Clock::now();
    if (now >= nextPresence) {
      // Moved on before presence is tested, so a link without presence does not stay in this
      // branch.
      nextPresence = now + t.presence;
      if (presence) {
        std::string xml = peerPresence(uid, name, m->deps().version).XML();
        if (auto st = co_await writeFrame(conn, Opcode::Binary, xml, t.wsWrite); !st) {
          a->fail(st.error());
          break;
        }
      }
      continue;
    }
    if (now >= nextPing) {
      nextPing = now + t.wsPing;
      // The answer to a ping moves the read deadline through the handler set in wsSession. With
      // pings every 20 s and a limit of 300 s, about fifteen in a row must stay unanswered before
      // a quiet link ends.
      if (auto st = co_await writeFrame(conn, Opcode::Ping, {}, t.wsWrite); !st) {
        a->fail(st.error());
        break;
      }
      continue;
    }
    // Skips the sleep when a wake came during the last round; its messages would otherwise wait
    // until the next ping or presence is due.
    if (!a->woken) {
      a->wake.expires_at(std::min(nextPing, nextPresence));
      co_await a->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    a->woken = false;
  }
}

net::awaitable<void> wsReader(std::shared_ptr<PeerManager> m, std::shared_ptr<LinkAttempt> a, ConnPtr conn) {
  const auto idle = m->timings().readIdle;
  const std::int64_t max = m->maxMessage();
  for (;;) {
    // The deadline starts afresh for each message, and control frames push it on in between.
    conn->SetReadDeadline(Clock::now() + idle);
    auto msg = co_await conn->ReadMessage();
    if (!msg) {
      a->fail(msg.error());
      break;
    }
    // A fresh reader per message: what a message leaves unfinished is dropped
    // with it, and a fault inside it costs only the rest of that message.
    takproto::Reader r(max);
    std::string_view rest = msg->data;
    bool bad = false;
    while (!rest.empty() && !bad) {
      // Feed may take less than it is given, so the reader is drained before the rest is fed. If
      // Feed fails, the rest of the message is dropped and the link goes on.
      auto k = r.Feed(rest);
      if (!k) break;
      rest.remove_prefix(*k);
      for (;;) {
        auto one = r.TryNext();
        if (!one) {
          bad = true;
          break;
        }
        if (!*one) break;
        m->peerFrame(a->client, (*one)->proto, (*one)->data);
      }
    }
  }
}

// The dial, given up when the link's life ends first (the dial itself then
// runs out on its own and its connection is closed).
struct DialWait {
  explicit DialWait(const net::any_io_executor& ex) : ex(ex), timer(ex) {}
  net::any_io_executor ex;
  // Serves as an event: connectWS sets it never to expire by itself, and cancelling it wakes the
  // wait.
  net::steady_timer timer;
  // Empty while the dial runs; afterwards it holds either the connection or the reason why there
  // is none.
  std::optional<Result<ConnPtr>> result;
  bool stopped = false;
};

net::awaitable<Status> wsSession(std::shared_ptr<PeerManager> m, PeerLinkPtr l, PeerTarget target,
                                 ConnPtr conn) {
  const PeerDeps& d = m->deps();
  const PeerTimings& t = m->timings();
  auto cfg = d.config();
  auto a = std::make_shared<LinkAttempt>(conn->executor());
  a->closeConn = [conn] { conn->CloseNow(); };
  JoinedClient joined(*m, l, a);
  std::string remote = target.port.empty() ? target.host : target.address();
  if (auto st = joined.Join(std::move(remote)); !st) co_return st;
  l->set("connected", "");
  d.log.Info("peer link connected", {{"peer", l->cfg.name}, {"url", redactURL(l->cfg.url)}});
  // A quiet link stays up as long as its pings are answered.
  std::weak_ptr<websocket::Conn> weak = conn;
  // The handler is stored in the connection, so it holds only a weak pointer; a strong one would
  // keep the connection alive for good.
  conn->OnControlFrame([weak, idle = t.readIdle] {
    if (auto c = weak.lock()) c->SetReadDeadline(Clock::now() + idle);
  });
  // Sent before the writer is spawned, so that the two do not write frames at the same time.
  if (!l->cfg.noPresence) {
    std::string xml = peerPresence(m->serverUID(), cfg->name, d.version).XML();
    if (auto st = co_await writeFrame(conn, Opcode::Binary, xml, t.wsWrite); !st) co_return st;
  }
  Spawn(*d.rt, conn->executor(), "peer link writer", d.log, wsWriter(m, l, a, conn));
  d.hub->Replay(a->client, "sa", cfg->limits.replayLimit);
  Spawn(*d.rt, conn->executor(), "peer link reader", d.log, wsReader(m, a, conn));
  Error e = co_await a->firstError();
  a->client->Close();
  co_return std::unexpected(std::move(e));
}

}  // namespace

net::awaitable<Status> PeerManager::connectWS(PeerLinkPtr l, PeerTarget target) {
  auto ex = co_await net::this_coro::executor;
  auto cfg = d_.config();
  websocket::DialOptions o;
  if (target.kind == PeerKind::WSS) {
    auto c = tlsConfig(l->cfg, cfg->certificates.password);
    if (!c) co_return std::unexpected(c.error());
    o.tls = std::move(*c);
  }
  o.serverName = target.host;
  o.timeout = t_.wsDial;
  o.maxMessage = static_cast<std::size_t>(maxMessage());
  std::string url = target.url;
  // Credentials in the URL win over those of the entry. The setters escape what a URL reserves, so
  // a user a@b goes in as a%40b. The copy in v stays valid when url is overwritten.
  if (!target.hasUserInfo && !l->cfg.username.empty()) {
    auto u = boost::urls::parse_uri(url);
    if (!u) co_return Failf("invalid peer URL: {}", u.error().message());
    boost::urls::url v(*u);
    v.set_user(l->cfg.username);
    v.set_password(l->cfg.password);
    url = std::string(v.buffer());
  }

  auto dw = std::make_shared<DialWait>(ex);
  dw->timer.expires_at(net::steady_timer::time_point::max());
  StopSignal::Id stopId = l->life.OnStop([dw] {
    net::post(dw->ex, [dw] {
      dw->stopped = true;
      dw->timer.cancel();
    });
  });
  net::co_spawn(ex, websocket::Dial(ex, url, std::move(o)),
                [dw, tok = d_.rt->tasks().Join()](std::exception_ptr ep, Result<ConnPtr> r) mutable {
                  if (ep) r = Fail("websocket: dial failed");
                  net::post(dw->ex, [dw, r = std::move(r)]() mutable {
                    // After a stop nobody will take the connection, so it is closed here; when the
                    // result came first and the stop right after it, connectWS closes it below.
                    if (dw->stopped && r) (*r)->CloseNow();
                    dw->result = std::move(r);
                    dw->timer.cancel();
                  });
                  tok.reset();
                });
  // Both handlers set their field before they cancel the timer, so the loop finds the reason when
  // it wakes.
  while (!dw->result && !dw->stopped) {
    co_await dw->timer.async_wait(net::as_tuple(net::use_awaitable));
  }
  l->life.Remove(stopId);
  if (dw->stopped) {
    if (dw->result && *dw->result) (**dw->result)->CloseNow();
    co_return Fail("peer link stopped");
  }
  if (!*dw->result) co_return std::unexpected(dw->result->error());
  ConnPtr conn = **dw->result;
  // The session runs on the connection's executor, as do the writer and the reader it spawns, so
  // the three work on their shared attempt through one executor.
  co_return co_await net::co_spawn(
      conn->executor(), wsSession(shared_from_this(), l, std::move(target), conn), net::use_awaitable);
}

}  // namespace kelb::server
