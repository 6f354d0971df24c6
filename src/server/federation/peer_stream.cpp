// CoT stream links over TCP and TLS: the dial, the first messages (auth
// element, presence), then a writer (relayed messages, pings, presence) and
// a reader (TAK stream reader) until the first of them fails.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/federation/peer_certs.hpp"
#include "server/federation/peer_link.hpp"
#include "server/http/stream.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/spawn.hpp"
#include "takproto/reader.hpp"

namespace kelb::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStreamBatch = 64;
constexpr std::size_t kWriteBuffer = 64 * 1024;

// The state that the reader, the writer and their timers share. A timer's handler acts only while
// its generation is still the current one, and a timed-out flag stays set, so the reason outlives
// the closing of the stream.
struct StreamAttempt : LinkAttempt {
  explicit StreamAttempt(net::any_io_executor ex) : LinkAttempt(ex), writeTimer(ex), readTimer(ex) {}
  std::unique_ptr<Stream> stream;
  net::steady_timer writeTimer, readTimer;
  std::uint64_t writeGen = 0, readGen = 0;
  bool writeTimedOut = false, readTimedOut = false;

  void shut() {
    if (stream) stream->close();
  }
};

// Resolves and connects within the limit; the end of the link's life
// cancels it.
struct PeerDialState {
  explicit PeerDialState(const net::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  net::steady_timer timer;
  Stream* stream = nullptr;  // the TLS stream during its handshake
  bool expired = false, stopped = false;
  // Ends whichever step of the dial is under way without having to know which: the lookup, the
  // connect or, once the socket has moved into it, the TLS stream.
  void abort() {
    resolver.cancel();
    error_code ignored;
    sock.close(ignored);
    if (stream) stream->close();
  }
};

// Calls must not overlap, as they share one timer and one generation: connectStream sends its
// first messages before it spawns the writer, which from then on is the only one to write. The
// bytes must stay alive until the call returns.
net::awaitable<Status> writeAll(std::shared_ptr<StreamAttempt> a, std::string_view bytes,
                                std::chrono::milliseconds limit) {
  const std::uint64_t gen = ++a->writeGen;
  a->writeTimer.expires_after(limit);
  a->writeTimer.async_wait([a, gen](error_code ec) {
    // Cancelling cannot take back a handler that is already queued, and that one arrives without
    // an error. The raised generation turns it away; otherwise a write that finished just in time
    // would still close the stream.
    if (ec || gen != a->writeGen) return;
    a->writeTimedOut = true;
    a->shut();
  });
  auto [ec, n] = co_await net::async_write(*a->stream, net::buffer(bytes.data(), bytes.size()),
                                           net::as_tuple(net::use_awaitable));
  ++a->writeGen;
  a->writeTimer.cancel();
  if (a->writeTimedOut) co_return Fail("write timed out");
  if (ec) co_return Failf("write: {}", ec.message());
  co_return Ok();
}

void armRead(const std::shared_ptr<StreamAttempt>& a, std::chrono::milliseconds limit) {
  const std::uint64_t gen = ++a->readGen;
  a->readTimer.expires_after(limit);
  a->readTimer.async_wait([a, gen](error_code ec) {
    if (ec || gen != a->readGen) return;
    a->readTimedOut = true;
    a->shut();
  });
}

// The flags come first because a timeout closes the stream, and the read then fails with a code
// that says nothing of the limit. A TLS peer that drops the connection without its closing alert
// counts as an ordinary close.
Error readError(const StreamAttempt& a, const error_code& ec) {
  if (a.readTimedOut) return Error("read timed out");
  if (a.writeTimedOut) return Error("write timed out");
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated)
    return Error("remote closed the connection");
  return Error(fmt::format("read: {}", ec.message()));
}

net::awaitable<void> reader(std::shared_ptr<PeerManager> m, std::shared_ptr<StreamAttempt> a) {
  const auto idle = m->timings().readIdle;
  takproto::Reader r(m->maxMessage());
  armRead(a, idle);
  for (;;) {
    auto msg = r.TryNext();
    if (!msg) {
      a->fail(msg.error());
      break;
    }
    if (*msg) {
      m->peerFrame(a->client, (*msg)->proto, (*msg)->data);
      armRead(a, idle);
      continue;
    }
    if (a->first) break;
    auto space = r.WriteSpace();
    if (!space) {
      a->fail(space.error());
      break;
    }
    auto [ec, n] = co_await a->stream->read(net::buffer(space->data(), space->size()));
    // A read can deliver bytes together with its error, so they are committed before the error is
    // looked at.
    r.Commit(n);
    if (ec) {
      // What arrived whole before the end still counts.
      for (;;) {
        auto rest = r.TryNext();
        if (!rest || !*rest) break;
        m->peerFrame(a->client, (*rest)->proto, (*rest)->data);
      }
      a->fail(readError(*a, ec));
      break;
    }
  }
  // Without this the pending wait would hold the attempt until the limit ran out, up to five
  // minutes with the default timings.
  ++a->readGen;
  a->readTimer.cancel();
}

net::awaitable<void> writer(std::shared_ptr<PeerManager> m, PeerLinkPtr l, std::shared_ptr<StreamAttempt> a) {
  const PeerTimings& t = m->timings();
  const bool presence = !l->cfg.noPresence;
  const std::string uid = m->serverUID();
  const std::string name = m->deps().config()->name;
  Hub& hub = *m->deps().hub;
  auto nextPing = Clock::now() + t.ping;
  auto nextPresence = Clock::now() + t.presence;
  std::vector<MessagePtr> batch;
  std::string buf;
  while (!a->first) {
    if (a->client->IsClosed()) {
      a->fail(Error("link closed"));
      break;
    }
    batch.clear();
    // Relayed messages go before everything else: pings and presence get their turn only when a
    // drain brings nothing.
    const std::size_t n = a->client->Out().Drain(batch, kStreamBatch);
    if (n > 0) {
      buf.clear();
      std::size_t pending = 0;
      Status st = Ok();
      for (std::size_t i = 0; i < n && st; ++i) {
        const MessagePtr& msg = batch[i];
        if (msg->ForceXML || msg->SwitchProto) continue;
        m->appendOutbound(buf, msg);
        ++pending;
        if (buf.size() >= kWriteBuffer || i + 1 == n) {
          st = co_await writeAll(a, buf, t.streamWrite);
          if (st) {
            for (; pending > 0; --pending) a->client->Sent();
            hub.Bytes.fetch_add(buf.size(), std::memory_order_relaxed);
          }
          buf.clear();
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
      // The time moves on even when presence is off; otherwise this branch would be taken again
      // and again without reaching the sleep. Counting from now means that a late round is not
      // made up by a burst. With both due at 60 s, presence leaves first and the ping in the next
      // round.
      nextPresence = now + t.presence;
      if (presence) {
        std::string xml = peerPresence(uid, name, m->deps().version).XML();
        if (auto st = co_await writeAll(a, xml, t.streamWrite); !st) {
          a->fail(st.error());
          break;
        }
      }
      continue;
    }
    if (now >= nextPing) {
      nextPing = now + t.ping;
      std::string xml = peerPing(uid).XML();
      if (auto st = co_await writeAll(a, xml, t.streamWrite); !st) {
        a->fail(st.error());
        break;
      }
      continue;
    }
    // A wake that came while the writer was busy is noted in woken, so the writer skips the sleep
    // and drains again. Cancelling the timer ends the wait with an error, which is ignored: every
    // way out of the sleep leads to a fresh look at the queue and the clock.
    if (!a->woken) {
      a->wake.expires_at(std::min(nextPing, nextPresence));
      co_await a->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    a->woken = false;
  }
}

void keepAlive(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(net::socket_base::keep_alive(true), ec);
  int secs = 30;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// Never returns Ok: every way out carries the reason why the attempt ended.
net::awaitable<Status> PeerManager::connectStream(PeerLinkPtr l, PeerTarget target) {
  auto ex = co_await net::this_coro::executor;
  auto cfg = d_.config();
  std::shared_ptr<ssl_ctx_st> ctx;
  if (target.kind == PeerKind::StreamTLS) {
    auto c = tlsConfig(l->cfg, cfg->certificates.password);
    if (!c) co_return std::unexpected(c.error());
    ctx = std::move(*c);
  }

  // The dial: resolving, connecting and the TLS handshake within the limit.
  auto ds = std::make_shared<PeerDialState>(ex);
  // One deadline covers all three steps: with 15 s, a lookup of 6 s and a connect of 5 s leave the
  // handshake 4 s.
  ds->timer.expires_after(t_.connect);
  ds->timer.async_wait([ds](error_code ec) {
    if (ec) return;
    ds->expired = true;
    ds->abort();
  });
  StopSignal::Id stopId = l->life.OnStop([ds, ex] {
    net::post(ex, [ds] {
      ds->stopped = true;
      ds->abort();
    });
  });
  struct DialEnd {
    PeerLink& l;
    std::shared_ptr<PeerDialState> ds;
    StopSignal::Id id;
    // Runs on every way out of the dial block, so neither the limit nor a later stop acts on a
    // dial that is over.
    ~DialEnd() {
      l.life.Remove(id);
      ds->timer.cancel();
    }
  };
  std::unique_ptr<Stream> stream;
  {
    DialEnd end{*l, ds, stopId};
    auto [rec, results] =
        co_await ds->resolver.async_resolve(target.host, target.port, net::as_tuple(net::use_awaitable));
    // Both flags are tested before the error code, here and after the next steps: abort makes the
    // step fail with a cancellation that would hide the real reason.
    if (ds->expired) co_return Failf("dial {}: timed out", target.address());
    if (ds->stopped) co_return Fail("peer link stopped");
    if (rec) co_return Failf("dial {}: {}", target.address(), rec.message());
    auto [cec, ep] = co_await net::async_connect(ds->sock, results, net::as_tuple(net::use_awaitable));
    if (ds->expired) co_return Failf("dial {}: timed out", target.address());
    if (ds->stopped) co_return Fail("peer link stopped");
    if (cec) co_return Failf("dial {}: {}", target.address(), cec.message());
    keepAlive(ds->sock);
    if (ctx) {
      auto tls = makeTlsStream(std::move(ds->sock), ctx.get(), true);
      tlsServerName(tls->ssl(), target.host);
      // The socket has moved into the TLS stream, so closing ds->sock would no longer reach it.
      // The pointer is cleared right after the handshake, before tls is handed on or destroyed.
      ds->stream = tls.get();
      auto [hec, ignored] = co_await tls->async_handshake(net::as_tuple(net::use_awaitable));
      ds->stream = nullptr;
      if (ds->expired) co_return Failf("TLS handshake with {}: timed out", target.address());
      if (ds->stopped) co_return Fail("peer link stopped");
      if (hec) {
        std::string why = hec.message();
        // The verify result names the cause, such as an expired certificate, where the handshake's
        // own code tells only that verification failed.
        long vr = SSL_get_verify_result(tls->ssl());
        if (vr != X509_V_OK) why = X509_verify_cert_error_string(vr);
        co_return Failf("TLS handshake with {}: {}", target.address(), why);
      }
      stream = std::move(tls);
    } else {
      stream = makeTcpStream(std::move(ds->sock));
    }
  }

  auto a = std::make_shared<StreamAttempt>(ex);
  a->stream = std::move(stream);
  // closeConn is stored in the attempt itself; a strong pointer in it would keep the attempt alive
  // for good.
  std::weak_ptr<StreamAttempt> weak = a;
  a->closeConn = [weak] {
    if (auto s = weak.lock()) s->shut();
  };
  JoinedClient joined(*this, l, a);
  if (auto st = joined.Join(a->stream->remote()); !st) co_return st;
  l->set("connected", "");
  d_.log.Info("peer link connected", {{"peer", l->cfg.name}, {"url", redactURL(l->cfg.url)}});

  const std::string uid = serverUID();
  PeerCredentials cr = peerCredentials(target, l->cfg);
  if (!cr.user.empty()) {
    std::string auth = authMessage(cr.user, cr.password, uid);
    if (auto st = co_await writeAll(a, auth, t_.streamWrite); !st) co_return st;
  }
  if (!l->cfg.noPresence) {
    std::string xml = peerPresence(uid, cfg->name, d_.version).XML();
    if (auto st = co_await writeAll(a, xml, t_.streamWrite); !st) co_return st;
  }
  // The reader is spawned last, so nothing received is routed before Replay has returned. Both
  // tasks share ownership of the attempt and the manager and may finish after this function.
  Spawn(*d_.rt, ex, "peer link writer", d_.log, writer(shared_from_this(), l, a));
  d_.hub->Replay(a->client, "sa", cfg->limits.replayLimit);
  Spawn(*d_.rt, ex, "peer link reader", d_.log, reader(shared_from_this(), a));
  Error e = co_await a->firstError();
  a->client->Close();
  co_return std::unexpected(std::move(e));
}

}  // namespace kelb::server
