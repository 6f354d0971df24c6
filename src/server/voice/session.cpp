/*
 * Takes a connection from accept to removal. acceptLoop puts each new socket on a loop, counts it
 * as pending and starts a reader, a writer and a watchdog over their deadlines there. The reader
 * lets authenticate turn the connection into a session in the user table and then passes frames to
 * handle; when the reader ends, remove undoes whatever is still registered. Other threads give a
 * user frames through a queue under qmu and reach the loop by posting. Where both locks are
 * needed, mu is taken before qmu.
 */
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/fold.hpp"
#include "base/utf8.hpp"
#include "pki/handles.hpp"
#include "pki/tls.hpp"
#include "server/frame/admission.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/listen.hpp"
#include "server/voice/impl.hpp"

namespace kelb::server::voice {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using mumble::pbBuf;
using mumble::pbMsg;
namespace msg = mumble::msg;

namespace {

constexpr std::chrono::seconds kWriteTimeout{15};
constexpr std::chrono::seconds kFinalTimeout{5};

int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The token is a parameter, so it lives in the coroutine frame until the task has finished; that
// is what lets Server::Close wait for it.
net::awaitable<void> counted(net::awaitable<void> task, TaskGroup::Token) {
  co_await std::move(task);
}

// At most 128 bytes, no control character; a byte that does not decode
// counts as U+FFFD and passes.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    const char32_t c = utf8::Decode(name, i, len);
    if (c < 32 || c == 127) return false;
    i += len;
  }
  return true;
}

// Gives the 32 raw bytes of the digest, not hex, or an empty string without TLS, without a
// certificate or on failure. The get0 call lends the certificate, so it must not be freed here.
std::string digestOf(SSL* ssl) {
  if (!ssl) return {};
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Accepts each certificate OpenSSL asks about; otherwise a self-signed one, as clients commonly
// use, would end the handshake.
int acceptAny(int, X509_STORE_CTX*) {
  return 1;
}

}  // namespace

std::string versionBody() {
  return pbBuf()
      .Uint(1, 0x00010400)
      .Uint(5, 0x0001000400000000ull)
      .Str(2, "KELB TAK")
      .Str(3, "KELB TAK")
      .Str(4, "")
      .take();
}

std::string codecVersionBody() {
  return pbBuf().Int(1, -2147483637).Uint(2, 0).Bool(3, true).Bool(4, true).take();
}

std::string denyBody(uint32_t session) {
  return pbBuf().Uint(5, 1).Uint(1, 1).Uint(3, session).Str(4, "managed by the TAK server").take();
}

std::string userRemoveBody(uint32_t session, std::string_view reason) {
  return pbBuf().Uint(1, session).Str(3, reason).take();
}

std::string sessionOnly(uint32_t session) {
  return pbBuf().Uint(1, session).take();
}

// SSL_VERIFY_PEER without the flag that demands a certificate lets a client that has none finish
// the handshake as well; its digest is then empty.
Result<std::shared_ptr<pki::SslContext>> NewTLSContext(std::shared_ptr<const pki::PKI> pki) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Fail("voice: cannot make the TLS context");
  auto ctx = std::make_shared<pki::SslContext>(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return Fail("voice: tls minimum version");
  if (auto st = pki::UseServerCert(raw, std::move(pki)); !st) return std::unexpected(st.error());
  // Asking makes clients send their own certificate, whose digest tells an
  // anonymous user's devices apart; nothing is verified.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, acceptAny);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  return ctx;
}

// ---- user ----

User::User(std::shared_ptr<Server::Impl> s, std::unique_ptr<Stream> nc)
    : s(std::move(s)),
      nc(std::move(nc)),
      ex(this->nc->get_executor()),
      remote(this->nc->remote()),
      ip(remoteHost(remote)),
      writeWake(ex),
      dog(ex),
      buf_(new char[kReadBuf]) {}

// Call with qmu held. wakePosted folds many offers into one posted task. The task clears the flag
// before it wakes the writer, so a frame queued after that point posts a new wake and is not left
// lying.
void User::wakeLocked() {
  if (wakePosted) return;
  wakePosted = true;
  net::post(ex, [self = shared_from_this()] {
    {
      std::lock_guard lk(self->qmu);
      self->wakePosted = false;
    }
    self->woken = true;
    self->writeWake.cancel();
  });
}

void User::offer(uint16_t type, const Frame& f) {
  std::lock_guard lk(qmu);
  if (ended || hasFinal) return;
  if (q.size() >= Server::kQueue) {
    if (type == msg::UDPTunnel) return;
    // A client that cannot keep up loses its connection rather than
    // slowing the others down.
    ended = true;
    q.clear();
    // Posted, not called: closeNow takes qmu, which is held here, and it may run on the
    // connection's loop only.
    net::post(ex, [self = shared_from_this()] { self->closeNow(); });
    return;
  }
  q.push_back(f);
  wakeLocked();
}

void User::sendFinal(uint16_t type, std::string_view payload) {
  std::lock_guard lk(qmu);
  // The first final frame stands; later ones and ordinary frames are ignored. What was queued is
  // dropped, so the reason for a removal does not wait behind a backlog.
  if (ended || hasFinal) return;
  finalFrame = mumble::frame(type, payload);
  hasFinal = true;
  q.clear();
  wakeLocked();
}

// After sendFinal this leaves the closing to the writer, so a Reject or UserRemove still reaches
// the client although the reader has already ended.
void User::close() {
  {
    std::lock_guard lk(qmu);
    // A final frame still on its way closes the connection once written.
    if (hasFinal && !ended) return;
    ended = true;
  }
  net::post(ex, [self = shared_from_this()] { self->closeNow(); });
}

// Does its work once, however often it is posted. Cancelling both timers wakes the writer and the
// watchdog, which then see closed and end; without that they would sleep on and keep the user
// alive.
void User::closeNow() {
  if (closed) return;
  closed = true;
  {
    std::lock_guard lk(qmu);
    ended = true;
    q.clear();
  }
  nc->close();
  writeWake.cancel();
  dog.cancel();
}

// Wakes the watchdog only for a deadline earlier than the one it sleeps on. A later one needs no
// wake, because the watchdog compares again when its timer fires. That keeps moving the read
// deadline cheap for each frame.
void User::setDeadline(SteadyClock::time_point& which, SteadyClock::time_point t) {
  which = t;
  if (t < dog.expiry()) dog.cancel();
}

net::awaitable<void> User::watchdog() {
  auto self = shared_from_this();
  while (!closed) {
    // If the timer was set for second 10 and the read deadline has meanwhile moved to 70, it fires
    // at 10, finds nothing due and is set again for the nearer of the two deadlines.
    dog.expires_at(std::min(readDeadline, writeDeadline));
    error_code ec;
    co_await dog.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (closed) break;
    auto now = SteadyClock::now();
    if (now >= writeDeadline || now >= readDeadline) {
      closeNow();
      break;
    }
  }
}

net::awaitable<void> User::writer() {
  auto self = shared_from_this();
  std::string sending;
  while (!closed) {
    bool last = false;
    {
      std::lock_guard lk(qmu);
      if (hasFinal) {
        // sending is empty at this point, since it is cleared after each write, so the swap moves
        // the final frame without a copy.
        sending.swap(finalFrame);
        last = true;
      } else {
        // Frames that gathered meanwhile leave in one write.
        while (!q.empty() && sending.size() < kReadBuf) {
          // The size is tested before a frame is added, so a batch can pass 64 KiB by up to one
          // frame.
          sending += *q.front();
          q.pop_front();
        }
      }
    }
    if (sending.empty()) {
      // Cancelling a timer that nobody waits on has no effect, so a wake that arrives during a
      // write would be lost. woken remembers it: the writer then looks at the queue once more
      // before it sleeps.
      if (!woken) {
        writeWake.expires_at(SteadyClock::time_point::max());
        error_code ec;
        co_await writeWake.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      woken = false;
      continue;
    }
    // The limit covers the whole batch; a client that does not take it in time is closed by the
    // watchdog. The deadline is lifted after the write so that an idle writer is not timed.
    setDeadline(writeDeadline, SteadyClock::now() + (last ? kFinalTimeout : kWriteTimeout));
    auto [ec, n] = co_await net::async_write(*nc, net::buffer(sending), net::as_tuple(net::use_awaitable));
    writeDeadline = SteadyClock::time_point::max();
    sending.clear();
    if (ec || last) {
      closeNow();
      break;
    }
  }
}

// Adds whatever arrives behind end_ and gives false on an error or the end of the stream. Bytes
// are moved to the front only when the end of the buffer is reached. The caller must not ask with
// the whole buffer unread, as there would be no room for a read.
net::awaitable<bool> User::fill() {
  if (end_ == kReadBuf) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto [ec, n] = co_await nc->read(net::buffer(buf_.get() + end_, kReadBuf - end_));
  if (ec || n == 0) co_return false;
  end_ += n;
  co_return true;
}

// The reader: it returns on a timeout, a broken rule, a lost connection or a failed sign-in, and
// the task that awaits it then calls remove. It does not send a reason itself.
net::awaitable<void> User::run(bool tls) {
  auto self = shared_from_this();
  auto& srv = s->srv;
  if (tls) {
    setDeadline(readDeadline, SteadyClock::now() + srv.HandshakeTimeout);
    // The cast holds because acceptLoop passes tls as true exactly when it made the stream with
    // makeTlsStream.
    auto* ts = static_cast<TlsStream*>(nc.get());
    auto [hec, n] = co_await ts->async_handshake(net::as_tuple(net::use_awaitable));
    if (hec || closed) co_return;
    certDigest = digestOf(nc->ssl());
  }
  since = s->now();
  lastSeen.store(nanos(since));
  // Whatever a client sends meanwhile, it signs in by this time or goes.
  const auto signInBy = SteadyClock::now() + srv.SignInTimeout;
  send(msg::Version, versionBody());
  std::string big;
  pbMsg ping;
  for (;;) {
    // After sign-in each frame gets a fresh limit, which covers its header and its payload
    // together. Before that the limit stays fixed, so pings do not prolong it.
    setDeadline(readDeadline, session ? SteadyClock::now() + srv.IdleTimeout : signInBy);
    while (end_ - begin_ < mumble::kHeaderSize)
      if (!co_await fill()) co_return;
    const mumble::Header h = mumble::parseHeader(buf_.get() + begin_);
    begin_ += mumble::kHeaderSize;
    if (!session) {
      // Nobody may make the server hold large frames before signing in.
      if (h.type != msg::Version && h.type != msg::Authenticate && h.type != msg::Ping) co_return;
      if (h.length > kMaxEarlyFrame) co_return;
    }
    if (h.length > mumble::kMaxFrame) co_return;
    std::string_view payload;
    if (h.length <= kReadBuf) {
      // With begin_ at 60000 there are 5536 bytes up to the end of the buffer, so a payload of
      // 10000 has to be moved to the front first, or it could not lie in one piece.
      if (kReadBuf - begin_ < h.length) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      while (end_ - begin_ < h.length)
        if (!co_await fill()) co_return;
      // A view into buf_, good until the next read. authenticate may suspend while using it,
      // because nothing else reads into the buffer in the meantime.
      payload = std::string_view(buf_.get() + begin_, h.length);
      begin_ += h.length;
    } else {
      // Grows as the bytes arrive, never to what the header claims first.
      big.assign(buf_.get() + begin_, end_ - begin_);
      // Dropping the buffer loses nothing: the payload is longer than the buffer, so all the bytes
      // in it belonged to this frame.
      begin_ = end_ = 0;
      while (big.size() < h.length) {
        // Does not read past the frame, so the next header stays in the stream. For 100000 bytes
        // with 20000 at hand, the first read takes at most 65536 and the remaining 14464 follow.
        const std::size_t want = std::min<std::size_t>(h.length - big.size(), kReadBuf);
        auto [ec, n] = co_await nc->read(net::buffer(buf_.get(), want));
        if (ec || n == 0) co_return;
        big.append(buf_.get(), n);
      }
      payload = big;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    lastSeen.store(nanos(s->now()));
    if (!session) {
      if (h.type == msg::Authenticate) {
        if (!co_await s->authenticate(self, payload)) co_return;
      } else if (h.type == msg::Ping) {
        (void)mumble::pbParse(payload, ping);
        // Answers with the timestamp alone, since the counters of the later Ping come from crypt,
        // which does not exist before sign-in.
        send(msg::Ping, pbBuf().Uint(1, ping.uint(1)).take());
      }
    } else {
      s->handle(self, h.type, payload);
    }
    // Gives back the memory of a large frame, so one big message does not stay allocated for the
    // life of the connection.
    if (big.capacity() > kReadBuf) std::string().swap(big);
  }
}

// ---- sessions ----

bool Server::Impl::canEnter(const User& u, const Channel& c) const {
  // A channel without a group is open to everyone, and an admin may enter any. Group names are
  // compared exactly, case included.
  if (c.Group.empty() || u.admin) return true;
  return std::find(u.groups.begin(), u.groups.end(), c.Group) != u.groups.end();
}

uint32_t Server::Impl::perms(const User& u, const Channel& c) const {
  if (!canEnter(u, c)) return kPermTraverse;
  return u.admin ? kPermAdmin : kPermUser;
}

void Server::Impl::broadcastLocked(uint16_t type, std::string_view payload) {
  auto f = std::make_shared<const std::string>(mumble::frame(type, payload));
  // offer does not touch users, even when a queue overflows and the user is closed: the closing is
  // posted, so this loop's iterator stays valid.
  for (auto& [id, u] : users) u->offer(type, f);
}

// Compares the pointer as well as the number, and gives true just for the call that took the user
// out. Kick, Refresh or a second sign-in may come before remove, which uses the result to log a
// departure once. The user is erased first, so the broadcast goes to the others alone.
bool Server::Impl::detachLocked(const UserPtr& u) {
  auto it = users.find(u->session);
  if (u->session == 0 || it == users.end() || it->second != u) return false;
  users.erase(it);
  broadcastLocked(msg::UserRemove, sessionOnly(u->session));
  return true;
}

uint32_t Server::Impl::takeSession() {
  // 0 means "not signed in"; after a wrap, numbers still held are skipped.
  for (;;) {
    uint32_t s = nextSession++;
    if (s != 0 && !users.contains(s)) return s;
  }
}

// True means the user is in the table with a session; false ends the connection. A Reject queued
// before a false return is still written, because User::close waits for a final frame.
net::awaitable<bool> Server::Impl::authenticate(const UserPtr& u, std::string_view payload) {
  auto parsed = mumble::pbParse(payload);
  if (!parsed) co_return false;
  const pbMsg& m = *parsed;
  const std::string name(utf8::TrimSpace(m.bytes(1)));
  if (!validName(name)) {
    u->sendFinal(msg::Reject, pbBuf().Uint(1, 2).Str(2, "invalid user name").take());
    co_return false;
  }
  u->opus = m.uint(5) != 0;
  const std::string password(m.bytes(2));
  // Starts as a failure, so a server without an Auth function refuses everyone.
  Result<Identity> id = Fail("voice: no sign-in");
  if (srv.Auth) {
    // A password check may hash or ask a directory: it runs on the blocking
    // pool while this connection waits without holding its network thread.
    auto self = shared_from_this();
    std::string remote = u->remote;
    // The lambda refers to locals of this coroutine, which stay in place because it is suspended
    // until the check is done.
    id = co_await net::co_spawn(
        rt.blocking().get_executor(),
        [&]() -> net::awaitable<Result<Identity>> { co_return srv.Auth(name, password, remote); },
        net::use_awaitable);
  }
  if (!id) {
    u->sendFinal(
        msg::Reject,
        pbBuf().Uint(1, 3).Str(2, "wrong user name or password; use your TAK server account").take());
    srv.Log.Warn("voice sign-in failed", {{"user", name}, {"remote", u->remote}});
    co_return false;
  }
  // From here on the name is the one the identity carries, not the one typed. The user is not in
  // the table yet, so these fields need no lock.
  u->name = id->Name;
  u->folded = utf8::FoldSimple(id->Name);
  u->groups = id->Groups;
  u->admin = id->Admin;
  u->anon = id->Anon;
  u->crypt = std::make_unique<mumble::cryptState>();
  {
    std::lock_guard lk(mu);
    // The password check may have taken a while, and the server or this connection may have closed
    // in the meantime.
    if (closed || u->closed) co_return false;
    UserPtr replaced;
    for (auto& [sid, o] : users) {
      // Folded names collide across case: an anonymous "Bob" is refused while the account "bob" is
      // signed in, so two users cannot look alike in the list.
      if (o->folded != u->folded) continue;
      // An account replaces only its own session; an anonymous name only
      // the session of the same client certificate.
      const bool same = !u->anon ? (!o->anon && o->name == u->name)
                                 : (o->anon && !u->certDigest.empty() && o->certDigest == u->certDigest);
      if (!same) {
        u->sendFinal(msg::Reject,
                     pbBuf().Uint(1, 5).Str(2, "that name is in use on the voice server").take());
        co_return false;
      }
      replaced = o;
      break;
    }
    // Someone who replaces their own session needs no free place, since the number of users stays
    // the same.
    if (!replaced && srv.MaxUsers > 0 && users.size() >= static_cast<std::size_t>(srv.MaxUsers)) {
      u->sendFinal(msg::Reject, pbBuf().Uint(1, 6).Str(2, "the voice server is full").take());
      co_return false;
    }
    if (replaced) {
      replaced->sendFinal(msg::UserRemove,
                          userRemoveBody(replaced->session, "signed in from another device"));
      detachLocked(replaced);
    }
    u->session = takeSession();
    // The place among the pending connections is given back once; clearing the flag keeps remove
    // from counting it down again.
    if (u->pendingCounted) {
      u->pendingCounted = false;
      --pending;
      if (--pendingByIP[u->ip] <= 0) pendingByIP.erase(u->ip);
    }
    const mumble::Block key = u->crypt->key();
    const mumble::Block dec = u->crypt->decryptIV();
    const mumble::Block enc = u->crypt->encryptIV();
    auto view = [](const mumble::Block& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), 16);
    };
    // The newcomer gets keys, channels and present users before entering the table, then its own
    // state along with everyone else, and ServerSync after that, which Mumble clients take as the
    // end of the first synchronisation. It all happens under mu, so no change falls between this
    // picture and the first broadcast.
    u->send(msg::CryptSetup, pbBuf().Bytes(1, view(key)).Bytes(2, view(dec)).Bytes(3, view(enc)).take());
    u->send(msg::CodecVersion, codecVersionBody());
    for (auto& [cid, c] : channels) u->send(msg::ChannelState, channelState(c, *u));
    for (auto& [sid, o] : users) u->send(msg::UserState, o->state(true));
    users.emplace(u->session, u);
    broadcastLocked(msg::UserState, u->state(true));
    const std::string w = welcome();
    u->send(
        msg::ServerSync,
        pbBuf().Uint(1, u->session).Uint(2, kBandwidth).Str(3, w).Uint(4, perms(*u, channels.at(0))).take());
    // The welcome text goes in ServerSync alone: Mumble shows it for each
    // message that carries it.
    u->send(msg::ServerConfig, pbBuf()
                                   .Uint(1, kBandwidth)
                                   .Bool(3, true)
                                   .Uint(4, kCommentMax)
                                   .Uint(5, kImageTextMax)
                                   .Int(6, srv.MaxUsers)
                                   .Bool(7, false)
                                   .take());
  }
  srv.Log.Info("voice user connected", {{"user", u->name}, {"remote", u->remote}});
  co_return true;
}

// The single way out for an accepted connection, whether or not it signed in. It copes with a user
// already detached and with a pending place already given back.
void Server::Impl::remove(const UserPtr& u) {
  bool left = false;
  u->gone.store(true);
  {
    std::lock_guard lk(mu);
    left = detachLocked(u);
    conns.erase(u);
    if (u->pendingCounted) {
      u->pendingCounted = false;
      --pending;
      if (--pendingByIP[u->ip] <= 0) pendingByIP.erase(u->ip);
    }
  }
  u->close();
  if (left) srv.Log.Info("voice user disconnected", {{"user", u->name}});
}

net::awaitable<void> Server::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> l,
                                              std::shared_ptr<pki::SslContext> tls) {
  auto self = shared_from_this();
  for (;;) {
    std::size_t loop = rt.NextLoop();
    auto [ec, sock] = co_await l->async_accept(rt.Loop(loop), net::as_tuple(net::use_awaitable));
    if (ec) {
      if (!l->is_open() || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      // Errors such as a lack of descriptors would return at once on the next accept; the short
      // pause keeps the loop from spinning.
      net::steady_timer t(l->get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    error_code ignored;
    if (RefuseNearFileLimit(sock.native_handle(), srv.Log, "voice")) {
      sock.close(ignored);
      continue;
    }
    // Voice may travel in small frames over this connection, and Nagle's algorithm would hold
    // those back.
    sock.set_option(tcp::no_delay(true), ignored);
    std::unique_ptr<Stream> stream =
        tls ? std::unique_ptr<Stream>(makeTlsStream(std::move(sock), tls->native()))
            : makeTcpStream(std::move(sock));
    auto u = std::make_shared<User>(self, std::move(stream));
    {
      std::lock_guard lk(mu);
      // Connections that have not signed in cost buffers, tasks and a TLS
      // session each: a bound per address and in all.
      if (closed || pending >= kMaxPending || pendingByIP[u->ip] >= kMaxPendingPerIP) {
        // The lookup in the condition may have created an entry with 0; it is erased so that
        // refused addresses do not pile up in the map.
        if (pendingByIP[u->ip] == 0) pendingByIP.erase(u->ip);
        u->nc->close();
        continue;
      }
      ++pending;
      ++pendingByIP[u->ip];
      u->pendingCounted = true;
      conns.insert(u);
    }
    // The three tasks share the user's loop, so the fields marked for the loop need no lock. User
    // and token are passed as parameters, which the coroutine frame keeps for as long as it runs.
    Spawn(rt, u->ex, "voice connection", srv.Log,
          [](UserPtr u, bool tls, TaskGroup::Token tok) -> net::awaitable<void> {
            std::exception_ptr panic;
            try {
              Spawn(u->s->rt, u->ex, "voice connection", u->s->srv.Log,
                    counted(u->watchdog(), u->s->wg.Join()));
              Spawn(u->s->rt, u->ex, "voice connection", u->s->srv.Log,
                    counted(u->writer(), u->s->wg.Join()));
              co_await u->run(tls);
            } catch (...) {
              // Kept and thrown again after remove, so a failure in the reader also cleans up
              // before Spawn gets to see it.
              panic = std::current_exception();
            }
            u->s->remove(u);
            if (panic) std::rethrow_exception(panic);
          }(u, tls != nullptr, wg.Join()));
  }
}

// ---- Server ----

Server::Server(Runtime& rt, std::string name) : impl_(std::make_shared<Impl>(*this, rt, std::move(name))) {
  Channel root;
  root.ID = 0;
  root.Name = impl_->name;
  impl_->channels.emplace(0, std::move(root));
}

Server::~Server() {
  Close();
}

const std::string& Server::Name() const {
  return impl_->name;
}

namespace {
// A listener is closed on its own loop: closed from another thread, the
// kernel may still be polling it for that loop's epoll wait, and the socket
// then keeps listening until the loop next wakes.
void closeListenerOnLoop(const std::shared_ptr<tcp::acceptor>& l) {
  net::post(l->get_executor(), [l] {
    error_code ec;
    l->close(ec);
  });
}
}  // namespace

Status Server::Serve(tcp::acceptor listener, std::shared_ptr<pki::SslContext> tls) {
  auto l = std::make_shared<tcp::acceptor>(std::move(listener));
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) {
      closeListenerOnLoop(l);
      return Fail(ErrServerClosed);
    }
    impl_->listeners.push_back(l);
  }
  auto self = impl_;
  Spawn(self->rt, l->get_executor(), "voice listener", Log,
        [](std::shared_ptr<Impl> s, std::shared_ptr<tcp::acceptor> l, std::shared_ptr<pki::SslContext> tls,
           TaskGroup::Token tok) -> net::awaitable<void> {
          co_await s->acceptLoop(l, tls);
        }(self, l, std::move(tls), self->wg.Join()));
  return Ok();
}

void Server::Close() {
  std::vector<UserPtr> conns;
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  {
    std::lock_guard lk(impl_->mu);
    // A repeated call returns at once when no task is left; otherwise it goes through the closing
    // again and waits too.
    if (impl_->closed && impl_->wg.Running() == 0) return;
    impl_->closed = true;
    conns.assign(impl_->conns.begin(), impl_->conns.end());
    listeners = impl_->listeners;
  }
  {
    std::shared_lock lk(impl_->udpMu);
    if (auto sock = impl_->udp) {
      // Only the pointer is read here, so the shared lock is enough. The close runs on the
      // socket's loop under the exclusive lock, when no sender is using the descriptor.
      net::post(sock->get_executor(), [self = impl_, sock] {
        std::unique_lock ul(self->udpMu);
        error_code ec;
        sock->close(ec);
      });
    }
  }
  for (auto& l : listeners) closeListenerOnLoop(l);
  for (auto& u : conns) net::post(u->ex, [u] { u->closeNow(); });
  // mu has been released by now, and must be: each connection needs it in remove before its task
  // can end. The wait is limited to 10 seconds.
  impl_->wg.Wait(std::chrono::seconds(10));
}

std::vector<UserInfo> Server::Users() const {
  std::vector<UserInfo> out;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [sid, u] : impl_->users) {
      UserInfo i;
      i.Session = sid;
      i.Name = u->name;
      if (auto it = impl_->channels.find(u->channel); it != impl_->channels.end())
        i.Channel = it->second.Name;
      i.Remote = u->remote;
      i.Muted = u->mute || u->selfMute;
      i.Deafened = u->deaf || u->selfDeaf;
      i.Since = u->since;
      out.push_back(std::move(i));
    }
  }
  // Sorted on the copies, outside the lock. The map is ordered by session and the sort is stable,
  // so equal names stay in session order.
  std::stable_sort(out.begin(), out.end(),
                   [](const UserInfo& a, const UserInfo& b) { return a.Name < b.Name; });
  return out;
}

// Takes mu itself, so it must be called without it. False means that no such session exists. The
// pointer in u keeps the user alive for the log line after it has left the table.
bool Server::Kick(uint32_t session, std::string_view reason) {
  UserPtr u;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->users.find(session);
    if (it == impl_->users.end()) return false;
    u = it->second;
    u->sendFinal(mumble::msg::UserRemove, userRemoveBody(session, reason));
    impl_->detachLocked(u);
  }
  Log.Info("voice user disconnected", {{"user", u->name}});
  return true;
}

std::map<uint32_t, Channel> Server::Channels() const {
  std::lock_guard lk(impl_->mu);
  return impl_->channels;
}

std::map<uint32_t, Target> Server::Targets(uint32_t session) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->users.find(session);
  // An unknown session and a user without targets both give an empty map.
  if (it == impl_->users.end()) return {};
  return it->second->targets;
}

}  // namespace kelb::server::voice
