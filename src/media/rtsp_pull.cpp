// One camera pull: the connection, the requests and their answers, and
// the relaying of interleaved packets into the registry.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "media/registry.hpp"
#include "media/rtsp_client.hpp"
#include "media/rtsp_message.hpp"
#include "media/rtsp_server.hpp"
#include "media/text.hpp"
#include "pki/handles.hpp"
#include "server/http/stream.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBuf = 65536;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A macro because co_return has to stand in the very coroutine that is to end. expr may itself be
// a co_await and is evaluated once.
#define PULL_TRY(expr)                                                   \
  do {                                                                   \
    if (auto st_ = (expr); !st_) co_return std::unexpected(st_.error()); \
  } while (0)

// One connection to a camera. The requests, the watchdog and the keep-alive sender share it and
// run on the same executor, so its fields need no lock. nc takes over from sock once connected,
// and buf from pos onward holds bytes that were read but not used yet.
struct client : std::enable_shared_from_this<client> {
  explicit client(net::any_io_executor ex) : ex(ex), sock(ex), dog(ex) {}

  net::any_io_executor ex;
  tcp::socket sock;  // until the connection is wrapped
  std::unique_ptr<server::Stream> nc;
  net::steady_timer dog;
  Clock::time_point deadline = Clock::time_point::max();
  bool closed = false;
  bool timedOut = false;
  bool netFailed = false;  // a read or write failed (not a clean end)

  std::string buf;
  std::size_t pos = 0;
  int cseq = 0;
  std::string session;
  AuthValue auth;
  std::string base;
  std::string user, password;
  bool hasUser = false;

  // Closing the stream or socket makes a pending read or write fail, and cancelling dog lets
  // watchdog() see closed and give up its reference. Repeated calls do nothing.
  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    if (nc) {
      nc->close();
    } else {
      sock.close(ec);
    }
    dog.cancel();
  }

  // An earlier deadline must wake the watchdog, which sleeps until the old one. A later deadline
  // needs no wake: the watchdog wakes at the old time, finds the deadline moved and sleeps again.
  void setDeadline(Clock::duration d) {
    deadline = Clock::now() + d;
    if (deadline < dog.expiry()) dog.cancel();
  }

  net::awaitable<void> watchdog() {
    // The coroutine is spawned detached, so it has to keep the client alive itself.
    auto self = shared_from_this();
    while (!closed) {
      dog.expires_at(deadline);
      co_await dog.async_wait(net::as_tuple(net::use_awaitable));
      if (closed) break;
      if (Clock::now() >= deadline) {
        timedOut = true;
        close();
      }
    }
  }

  // timedOut wins over ec, because the watchdog ends a wait by closing the connection and the
  // pending operation then reports no more than that. A plain end of file does not set netFailed.
  Error ioError(const error_code& ec) {
    if (timedOut) return Error(ErrTimeout);
    if (ec != net::error::eof) netFailed = true;
    return Error("rtsp: " + ec.message());
  }

  std::string_view pending() const { return std::string_view(buf).substr(pos); }
  void consume(std::size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
  }

  // At least n bytes pending.
  net::awaitable<Status> need(std::size_t n) {
    while (pending().size() < n) {
      // Used bytes are dropped before reading, which moves the rest to the front. Views from
      // pending() are therefore invalid after a need() that had to read, and callers fetch them
      // again.
      if (pos > 0) {
        buf.erase(0, pos);
        pos = 0;
      }
      std::size_t old = buf.size();
      buf.resize(old + kReadBuf);
      auto [ec, got] = co_await nc->read(net::buffer(buf.data() + old, kReadBuf));
      // The buffer was widened by kReadBuf for the read; it is cut back to what came, on an error
      // too.
      buf.resize(old + got);
      if (ec) co_return std::unexpected(ioError(ec));
    }
    co_return Ok();
  }

  // One response off the connection; interleaved data ahead of it is skipped.
  net::awaitable<Result<Response>> readResponse() {
    for (;;) {
      PULL_TRY(co_await need(1));
      if (pending()[0] != '$') break;
      PULL_TRY(co_await need(4));
      // The frame's length is big-endian: 0x05 0xDC is 1500, so 1504 bytes are consumed with the
      // four of the frame head.
      std::size_t len =
          (static_cast<unsigned char>(pending()[2]) << 8) | static_cast<unsigned char>(pending()[3]);
      PULL_TRY(co_await need(4 + len));
      consume(4 + len);
    }
    co_return co_await readMessage();
  }

  // A response must start at pending(). MessageReader counts its offsets from there, and they stay
  // right when need() shifts buf, because nothing is consumed until the message is whole. Asking
  // for one byte more than is pending forces a read.
  net::awaitable<Result<Response>> readMessage() {
    MessageReader r;
    for (;;) {
      auto n = r.Scan(pending());
      if (!n) co_return std::unexpected(n.error());
      if (*n > 0) {
        auto resp = r.TakeResponse(pending().substr(0, *n));
        consume(*n);
        co_return resp;
      }
      PULL_TRY(co_await need(pending().size() + 1));
    }
  }

  // data is taken by value so that it lives in the coroutine frame until the write ends. The
  // deadline set here also covers the answer, as readResponse sets none.
  net::awaitable<Status> writeAll(std::string data, Clock::duration timeout) {
    setDeadline(timeout);
    auto [ec, n] = co_await net::async_write(*nc, net::buffer(data), net::as_tuple(net::use_awaitable));
    if (ec) co_return std::unexpected(ioError(ec));
    co_return Ok();
  }

  // One request and its response; a first 401 is answered once.
  net::awaitable<Result<Response>> Do(std::string_view method, std::string_view uri, const Headers& headers,
                                      Clock::duration timeout) {
    bool retried = false;
    for (;;) {
      // A repeated request takes a new CSeq as well.
      ++cseq;
      std::string head =
          fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: KELB TAK\r\n", method, uri, cseq);
      if (!session.empty()) head += fmt::format("Session: {}\r\n", session);
      if (auth) head += fmt::format("Authorization: {}\r\n", auth(method, uri));
      for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
      head += "\r\n";
      PULL_TRY(co_await writeAll(std::move(head), timeout));
      auto resp = co_await readResponse();
      if (!resp) co_return resp;
      // The first 401 picks an answer to the camera's challenge and sends the request again. auth
      // then stays for later requests and is called with the method and URI of each; a 401 despite
      // it ends in ErrSignInRequired.
      if (resp->Status == 401 && !retried && !auth) {
        retried = true;
        auto it = resp->Header.find("www-authenticate");
        auto a = answerChallenge(it == resp->Header.end() ? "" : it->second, hasUser, user, password);
        if (!a) co_return std::unexpected(a.error());
        auth = std::move(*a);
        continue;
      }
      // "12ab;timeout=60" is kept as "12ab", which later requests send back.
      if (auto it = resp->Header.find("session"); it != resp->Header.end()) {
        session = std::string(trim(std::string_view(it->second).substr(0, it->second.find(';'))));
      }
      if (resp->Status == 200) co_return resp;
      if (resp->Status == 401) co_return Fail(ErrSignInRequired);
      co_return Failf("{} answered {} {}", method, resp->Status, resp->Reason);
    }
  }
};

}  // namespace

net::awaitable<Status> Pull(server::Runtime& rt, server::StopSignal& stop, Registry& reg, PullOptions o) {
  (void)rt;
  auto target = dialTarget(o.url);
  if (!target) co_return std::unexpected(target.error());
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_shared<client>(ex);
  {
    auto u = boost::urls::parse_uri(o.url);
    // has_userinfo tells a URL with an empty user name from one without any. user() and password()
    // return the percent-decoded text.
    if (u && u->has_userinfo()) {
      c->hasUser = true;
      c->user = std::string(u->user());
      c->password = std::string(u->password());
    }
  }
  std::weak_ptr<client> weak = c;
  // Wherever the stop fires, close() runs on the client's executor. The weak pointer keeps a
  // registered callback from holding the client alive.
  auto closeSoon = [weak, ex] {
    net::post(ex, [weak] {
      if (auto c = weak.lock()) c->close();
    });
  };
  auto watch = stop.OnStop(closeSoon);
  net::co_spawn(ex, c->watchdog(), net::detached);
  StreamPtr stream;
  auto kaStop = std::make_shared<bool>(false);
  auto attempt = [&]() -> net::awaitable<Status> {
    // One limit for resolving, connecting and the TLS handshake together; the first request
    // replaces it.
    c->setDeadline(o.connectTimeout);
    tcp::resolver res(ex);
    auto [rec, eps] =
        co_await res.async_resolve(target->host, target->port, net::as_tuple(net::use_awaitable));
    if (rec) co_return std::unexpected(c->ioError(rec));
    auto [cec, ep] = co_await net::async_connect(c->sock, eps, net::as_tuple(net::use_awaitable));
    // async_connect opens the socket itself, so a close() made earlier does not make it fail; the
    // flag has to be looked at too.
    if (cec || c->closed) co_return std::unexpected(c->ioError(cec ? cec : net::error::operation_aborted));
    error_code ignored;
    c->sock.set_option(tcp::socket::keep_alive(true), ignored);
    c->sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<pki::SslContext> ctx;
    if (target->scheme == "rtsps") {
      ctx = std::make_shared<pki::SslContext>(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_set_min_proto_version(ctx->native(), TLS1_2_VERSION);
      if (o.insecure) {
        SSL_CTX_set_verify(ctx->native(), SSL_VERIFY_NONE, nullptr);
      } else {
        SSL_CTX_set_default_verify_paths(ctx->native());
        SSL_CTX_set_verify(ctx->native(), SSL_VERIFY_PEER, nullptr);
      }
      auto tls = server::makeTlsStream(std::move(c->sock), ctx->native(), true);
      SSL* ssl = tls->ssl();
      error_code aec;
      // aec is set when host is a name and clear when it is an IP address. Server Name Indication
      // takes names only, and the certificate is matched against a name or an address accordingly.
      net::ip::make_address(target->host, aec);
      if (aec) SSL_set_tlsext_host_name(ssl, target->host.c_str());
      if (!o.insecure) {
        if (aec) {
          SSL_set1_host(ssl, target->host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str());
        }
      }
      // nc is set before the handshake so that the watchdog or a stop can close the stream while
      // it runs. raw keeps the TLS type, which nc no longer shows.
      auto* raw = tls.get();
      c->nc = std::move(tls);
      auto [hec, n] = co_await raw->async_handshake(net::as_tuple(net::use_awaitable));
      if (hec) co_return std::unexpected(c->ioError(hec));
    } else {
      c->nc = server::makeTcpStream(std::move(c->sock));
    }
    if (c->closed) co_return std::unexpected(c->ioError(net::error::operation_aborted));
    // Describe: OPTIONS may be refused by cameras that never heard of it.
    const std::string uri = withoutUserinfo(o.url);
    // Named: GCC 12 cannot keep a braced list alive across co_await.
    const Headers none;
    auto opt = co_await c->Do("OPTIONS", uri, none, o.requestTimeout);
    // A refusal such as 405 is passed over; a broken, timed-out or closed connection ends the
    // attempt here.
    if (!opt && (c->netFailed || c->timedOut || c->closed)) co_return std::unexpected(opt.error());
    Headers accept;
    accept.emplace_back("Accept", "application/sdp");
    auto desc = co_await c->Do("DESCRIBE", uri, accept, o.requestTimeout);
    if (!desc) co_return std::unexpected(desc.error());
    std::string base;
    // Content-Base goes first, then Content-Location, then the request URI. Track controls are
    // resolved against the result.
    if (auto it = desc->Header.find("content-base"); it != desc->Header.end()) base = it->second;
    if (auto it = desc->Header.find("content-location"); base.empty() && it != desc->Header.end()) {
      base = it->second;
    }
    c->base = base.empty() ? uri : base;
    auto sdp = ParseSDP(desc->Body);
    if (!sdp) co_return std::unexpected(sdp.error());
    for (std::size_t i = 0; i < sdp->Tracks.size(); ++i) {
      // Track 0 gets channels 0-1 and track 1 gets 2-3. The packet loop recovers the track as
      // channel / 2, so the two must change together.
      std::string transport = fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", 2 * i, 2 * i + 1);
      Headers h;
      h.emplace_back("Transport", std::move(transport));
      auto st = co_await c->Do("SETUP", trackURL(c->base, sdp->Tracks[i]), h, o.requestTimeout);
      if (!st) co_return std::unexpected(st.error());
    }
    Headers range;
    range.emplace_back("Range", "npt=0.000-");
    auto play = co_await c->Do("PLAY", c->base, range, o.requestTimeout);
    if (!play) co_return std::unexpected(play.error());
    // Counted before the description is moved away in the Publish call.
    const std::size_t tracks = sdp->Tracks.size();
    auto pub =
        reg.Publish(o.path, std::make_shared<const Description>(std::move(*sdp)), o.publisher, "pull " + uri);
    if (!pub) co_return std::unexpected(pub.error());
    stream = *pub;
    // Stopped from the dashboard: the camera's connection ends with it.
    stream->Done().OnStop(closeSoon);
    // The lambda captures nothing because its object is gone after this statement, while
    // parameters live on in the coroutine frame. After PLAY this is the connection's only writer,
    // so writes do not overlap; the packet loop reads the answers.
    net::co_spawn(
        ex,
        [](std::shared_ptr<client> c, std::shared_ptr<bool> done,
           std::chrono::milliseconds every) -> net::awaitable<void> {
          net::steady_timer t(c->ex);
          for (;;) {
            t.expires_after(every);
            co_await t.async_wait(net::as_tuple(net::use_awaitable));
            // Nothing cancels t, so the end of the pull is noticed when the timer next expires; c
            // stays alive until then.
            if (*done || c->closed) co_return;
            ++c->cseq;
            std::string req = fmt::format("GET_PARAMETER {} RTSP/1.0\r\nCSeq: {}\r\nSession: {}\r\n", c->base,
                                          c->cseq, c->session);
            if (c->auth) req += fmt::format("Authorization: {}\r\n", c->auth("GET_PARAMETER", c->base));
            req += "\r\n";
            auto [ec, n] =
                co_await net::async_write(*c->nc, net::buffer(req), net::as_tuple(net::use_awaitable));
            if (ec) co_return;
          }
        }(c, kaStop, o.keepAlive),
        net::detached);
    // Reading packets until the camera or the connection fails.
    for (;;) {
      // Renewed for each packet or response, so it limits how long one of them may take, not the
      // whole pull.
      c->setDeadline(o.readTimeout);
      PULL_TRY(co_await c->need(1));
      if (c->pending()[0] == '$') {
        PULL_TRY(co_await c->need(4));
        // p holds only until the next need(), which may move buf, so ch and len are copied out
        // first.
        auto p = c->pending();
        int ch = static_cast<unsigned char>(p[1]);
        std::size_t len = (static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]);
        PULL_TRY(co_await c->need(4 + len));
        // A channel beyond the description would send readers that look
        // the track up past its end.
        if (static_cast<std::size_t>(ch / 2) < tracks) {
          stream->Write(ch / 2, (ch & 1) != 0, std::string(c->pending().substr(4, len)));
        }
        c->consume(4 + len);
        continue;
      }
      // An answer to a keep-alive: it is read to stay in step with the byte stream, and its status
      // is not looked at.
      auto resp = co_await c->readMessage();
      if (!resp) co_return std::unexpected(resp.error());
    }
  };
  Status result = co_await attempt();
  *kaStop = true;
  // Read before Unpublish, so that the pull's own withdrawal cannot count as a stop from
  // elsewhere.
  bool stoppedElsewhere = stream && stream->Closed();
  if (stream) reg.Unpublish(stream);
  stop.Remove(watch);
  c->close();
  if (result) co_return Fail("rtsp: camera connection ended");
  // closeSoon closed the connection, so result holds just the I/O error that followed. The cause
  // is reported instead, unless stop itself fired.
  if (stoppedElsewhere && !stop.Fired()) co_return Fail(ErrUnpublished);
  co_return result;
}

}  // namespace kelb::media
