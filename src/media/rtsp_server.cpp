/*
 * Serves RTSP over TCP or TLS: publishers push media into the registry and readers get it from
 * there. acceptLoop gives a connection three coroutines on one loop: run reads requests and
 * interleaved frames, writer sends what gathered in out, watchdog enforces the deadlines. A
 * publisher goes through ANNOUNCE, SETUP and RECORD, which opens the routes for its media; a
 * reader through SETUP and PLAY, which starts a forward coroutine. UDP media enters through two
 * shared sockets and finds its stream in udpPubs. ListenUDP must come before Serve, as connections
 * read its results without a lock.
 */
#include "media/rtsp_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "media/h264.hpp"
#include "media/registry.hpp"
#include "media/rtp.hpp"
#include "media/rtsp_message.hpp"
#include "media/sdp.hpp"
#include "media/serve_util.hpp"
#include "media/text.hpp"
#include "media/udp_routes.hpp"
#include "pki/handles.hpp"
#include "safe/guard.hpp"
#include "server/http/stream.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::media {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Sent both as Public and as Allow, so it has to name the methods that Conn::handle has branches
// for.
constexpr std::string_view kPublic =
    "OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN";
constexpr std::size_t kRTSPBuf = 65536;
// Bytes waiting for the writer beyond which forwarders and the request
// reader wait for it: a stalled player costs this much and its queue.
constexpr std::size_t kOutLimit = 65536;
// Packets that forward takes per pass. It looks at kOutLimit between passes, so out can exceed the
// limit by a batch.
constexpr std::size_t kBatch = 64;

// Same clock and epoch as the deadlines, so the watchdog can turn a stored value back into a
// time_point.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct SessTrack {
  bool tcp = false;
  int ch0 = 0, ch1 = 1;
  udp::endpoint clientRTP, clientRTCP;
  // The forwarder's own: an H.264 track holds its RTP back until a picture
  // a decoder can start from.
  bool waitKey = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace

struct Conn;

// What SETUP builds up for one publisher or reader. A reader has its stream from the start and sub
// while it plays. A publisher's stream stays null until RECORD, which is how doSetup tells whether
// its tracks may still change.
struct Session {
  std::string id;
  std::string path;
  bool publish = false;
  std::shared_ptr<const Description> desc;
  std::map<int, SessTrack> tracks;
  StreamPtr stream;
  SubscriberPtr sub;
  std::string user;
  bool playing = false;
  // Set by doRecord, so it means something only for a publisher whose stream is set.
  server::StopSignal::Id doneWatch = 0;
};

// State shared by listeners, connections and UDP readers. Their coroutines hold a shared pointer
// to it, and wg counts them so that Close can wait for their end.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Server& s, server::Runtime& rt) : srv(s), rt(rt) {}

  Server& srv;
  server::Runtime& rt;
  server::TaskGroup wg;
  std::atomic<std::int64_t> nconns{0};

  ConnSet<Conn> conns;

  UdpRoutes udpPubs;

  // Null, with rtpPort 0, until ListenUDP succeeds; doSetup refuses UDP transports while udpRTP is
  // null.
  std::unique_ptr<udp::socket> udpRTP, udpRTCP;
  int rtpPort = 0;

  std::chrono::milliseconds idle() const { return srv.IdleTimeout; }

  net::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> l, std::shared_ptr<pki::SslContext> tls);
  net::awaitable<void> udpReader(udp::socket& sock, bool rtcp);
  void removeRoutes(const std::string& session);
};

namespace {

// Wakes a coroutine of a connection's loop from any thread: Hand batches
// the wake-ups that one handler of another loop makes.
class LoopWaker final : public server::QueueSink,
                        public server::Runtime::LoopTask,
                        public std::enable_shared_from_this<LoopWaker> {
 public:
  LoopWaker(server::Runtime& rt, std::size_t loop, net::any_io_executor ex)
      : rt_(rt), loop_(loop), timer_(ex) {}
  // Touches neither woken_ nor the timer, which belong to the loop; Hand has OnLoop do that there.
  void Wake() noexcept override { rt_.Hand(loop_, shared_from_this()); }
  void OnLoop() noexcept override {
    woken_ = true;
    timer_.cancel();
  }
  // Waits for the next Wake (on the loop), unless one came meanwhile.
  net::awaitable<void> wait() {
    // Cancelling a timer reaches only a wait already begun, so woken_ carries a wake-up that came
    // between draining the queue and waiting here.
    if (!woken_) {
      timer_.expires_at(Clock::time_point::max());
      error_code ec;
      co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    woken_ = false;
  }
  void stop() {
    woken_ = true;
    timer_.cancel();
  }

 private:
  server::Runtime& rt_;
  std::size_t loop_;
  net::steady_timer timer_;
  bool woken_ = false;
};

}  // namespace

struct Conn : std::enable_shared_from_this<Conn> {
  // ex is taken from this->nc because the parameter nc has been moved from by then. This relies on
  // nc being declared ahead of ex, and ex ahead of the timers.
  Conn(std::shared_ptr<Server::Impl> s, std::unique_ptr<server::Stream> nc, std::size_t loop)
      : s(std::move(s)),
        nc(std::move(nc)),
        loop(loop),
        ex(this->nc->get_executor()),
        dog(ex),
        writeWake(ex),
        drained(ex),
        buf(new char[kRTSPBuf]),
        cap(kRTSPBuf) {}

  std::shared_ptr<Server::Impl> s;
  std::unique_ptr<server::Stream> nc;
  std::size_t loop;
  net::any_io_executor ex;
  bool closed = false;

  // Deadlines, checked by the watchdog.
  net::steady_timer dog;
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  // nowNs() of the publisher's last datagram, 0 before the first. Shared with the routes and
  // atomic, as the UDP readers need not run on this loop.
  std::shared_ptr<std::atomic<std::int64_t>> udpActivity = std::make_shared<std::atomic<std::int64_t>>(0);

  // Responses and interleaved frames wait here for the writer, which sends
  // all that gathered in one write; order in `out` is order on the wire.
  std::string out, sending;
  net::steady_timer writeWake;
  // True while async_write reads from sending. send() then skips the wake, as the writer looks at
  // out again after the write.
  bool writing = false;
  net::steady_timer drained;

  std::unique_ptr<char[]> buf;
  // Unread bytes lie in [begin, end) of a buffer of cap bytes.
  std::size_t cap, begin = 0, end = 0;
  MessageReader reader;

  std::string user;
  // The last description that ANNOUNCE accepted, with its path below; publishing sessions made
  // afterwards share it.
  std::shared_ptr<const Description> announce;
  std::string annPath;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // Interleaved channel to stream, filled by RECORD. Frames on a channel not listed are dropped.
  std::map<int, Route> channels;

  server::Logger& log() { return s->srv.Log; }

  // Cancels the timers so that coroutines waiting on them wake and see closed. Sessions are left
  // alone: the coroutine started in acceptLoop closes them after run returns.
  void close() {
    if (closed) return;
    closed = true;
    nc->close();
    dog.cancel();
    writeWake.cancel();
    drained.cancel();
  }

  // Only a deadline earlier than the timer's expiry needs a wake. After a later one the watchdog
  // wakes at the old time and arms the timer again.
  void setDeadline(Clock::time_point& which, Clock::time_point t) {
    which = t;
    if (t < dog.expiry()) dog.cancel();
  }

  void send(std::string_view bytes) {
    out += bytes;
    if (!writing) writeWake.cancel();
  }

  // Waits while the writer is behind.
  net::awaitable<void> waitRoom() {
    // Counts out alone, not the bytes in sending, and checks again after a wake because another
    // forwarder may have used up the room.
    while (!closed && out.size() >= kOutLimit) {
      drained.expires_at(Clock::time_point::max());
      error_code ec;
      co_await drained.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }

  net::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!closed) {
      // Checked before waiting, so bytes queued before the writer first ran are not left lying.
      if (out.empty()) {
        writeWake.expires_at(Clock::time_point::max());
        error_code ec;
        co_await writeWake.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      // out goes on collecting while sending is written, since async_write needs its buffer
      // unchanged until it ends.
      sending.swap(out);
      writing = true;
      setDeadline(writeDeadline, Clock::now() + Server::kWriteTimeout);
      auto [ec, n] = co_await net::async_write(*nc, net::buffer(sending), net::as_tuple(net::use_awaitable));
      writing = false;
      writeDeadline = Clock::time_point::max();
      sending.clear();
      // clear() keeps the storage, which the next swap hands to out. Above 4 * 65536 = 262144
      // bytes it is given back, so one burst does not hold memory for the life of the connection.
      if (sending.capacity() > 4 * kOutLimit) std::string().swap(sending);
      drained.cancel();
      if (ec) {
        close();
        break;
      }
    }
  }

  net::awaitable<void> watchdog() {
    auto self = shared_from_this();
    while (!closed) {
      // Sleeps until the nearer deadline. A wake with neither passed means that one was moved, and
      // the loop arms the timer again.
      dog.expires_at(std::min(readDeadline, writeDeadline));
      error_code ec;
      co_await dog.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (closed) break;
      auto now = Clock::now();
      if (now >= writeDeadline) {
        close();
        break;
      }
      if (now >= readDeadline) {
        // Media of a UDP publisher keeps its connection: encoders that
        // publish this way send nothing else for minutes.
        auto last = Clock::time_point(std::chrono::nanoseconds(udpActivity->load(std::memory_order_relaxed)));
        // With an idle time of 60 s, a datagram 20 s ago moves the deadline 40 s ahead; with none
        // for 60 s the connection is closed.
        if (last.time_since_epoch().count() != 0 && last + s->idle() > now) {
          readDeadline = last + s->idle();
          continue;
        }
        close();
        break;
      }
    }
  }

  // Reads at least one more byte into buf, growing it up to the largest
  // message when the one in progress fills it.
  net::awaitable<bool> fill() {
    if (end == cap) {
      // Room at the front is regained first. Otherwise the buffer doubles up to 65536 + 262144 +
      // 65536 = 393216 bytes, going 65536, 131072, 262144, 393216. Both ways move the bytes, so
      // pointers into buf are invalid after fill(), while offsets from begin still hold.
      if (begin > 0) {
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        constexpr std::size_t kMost = kMaxHead + kMaxBody + kRTSPBuf;
        if (cap >= kMost) co_return false;
        std::size_t ncap = std::min(cap * 2, kMost);
        std::unique_ptr<char[]> nb(new char[ncap]);
        std::memcpy(nb.get(), buf.get(), end);
        buf = std::move(nb);
        cap = ncap;
      }
    }
    auto [ec, n] = co_await nc->read(net::buffer(buf.get() + end, cap - end));
    if (ec || n == 0) co_return false;
    end += n;
    co_return true;
  }

  std::string_view pending() const { return std::string_view(buf.get() + begin, end - begin); }
  void consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }

  net::awaitable<void> run();
  net::awaitable<bool> handle(Request& req);
  net::awaitable<int> access(const Request& req, bool publish, std::string_view path);
  void respond(const Request& req, int status, const Headers& h = {}, std::string_view body = {});
  // Announces half the idle time, so that a client refreshing by it stays well within the
  // watchdog's limit: 60 s of idle time gives "timeout=30".
  std::string sessionHeader(const Session& s) const {
    return fmt::format("{};timeout={}", s.id,
                       std::chrono::duration_cast<std::chrono::seconds>(this->s->idle()).count() / 2);
  }
  std::shared_ptr<Session> findSession(const Request& req) {
    std::string_view v = req.header("session");
    // "1a2b;timeout=30" is looked up as "1a2b". A missing header gives an empty id, which matches
    // no session.
    v = trim(v.substr(0, v.find(';')));
    auto it = sessions.find(std::string(v));
    return it == sessions.end() ? nullptr : it->second;
  }
  // The stream a reader names: the whole path when it is published, else
  // the path without its last segment when that looks like a track control.
  std::string readerPath(std::string_view urlPath) const {
    // A stream may itself be named like a control: with "yard/track2" published, cutting off
    // "track2" would look for "yard".
    if (s->srv.Registry->Get(urlPath)) return std::string(urlPath);
    return std::string(splitControl(urlPath).first);
  }
  void closeSession(Session& ss);
  void startForwarding(const std::shared_ptr<Session>& ss);
  net::awaitable<void> forward(std::shared_ptr<Session> ss, SubscriberPtr sub,
                               std::map<int, SessTrack> tracks, StreamPtr stream);

  net::awaitable<void> doDescribe(const Request& req);
  net::awaitable<void> doAnnounce(const Request& req);
  net::awaitable<void> doSetup(const Request& req);
  void doPlay(const Request& req);
  void doRecord(const Request& req);
};

// Queues the answer in one piece, so frames of a forwarder cannot fall between its parts.
void Conn::respond(const Request& req, int status, const Headers& h, std::string_view body) {
  std::string msg;
  writeResponse(msg, req.header("cseq"), status, h, body);
  send(msg);
}

// Returns 0 when access is granted. Otherwise the answer has been queued already, and the caller
// must stop without sending another. When no Auth is set, nobody is asked.
net::awaitable<int> Conn::access(const Request& req, bool publish, std::string_view path) {
  if (!s->srv.Auth) co_return 0;
  auto [name, pass] = basicAuth(req.header("authorization"));
  Result<std::string> r = co_await authorize(s->rt, s->srv.Auth, std::string(name), std::string(pass),
                                             publish, std::string(path), nc->remote());
  if (!r) {
    // 401 lets the client repeat the request with credentials on this connection; other errors are
    // answered with 403.
    if (r.error().Is(ErrSignInRequired)) {
      respond(req, 401, {{"WWW-Authenticate", "Basic realm=\"KELB TAK\""}});
      co_return 401;
    }
    respond(req, 403);
    co_return 403;
  }
  // An empty name leaves a user found earlier on this connection in place.
  if (!r->empty()) user = *r;
  co_return 0;
}

net::awaitable<void> Conn::run() {
  auto self = shared_from_this();
  for (;;) {
    // Nothing is read while answers pile up unsent, so a client that sends without reading is held
    // back.
    co_await waitRoom();
    if (closed) co_return;
    // Set once per message and not renewed by fill(), so the idle time bounds the arrival of a
    // whole frame or request.
    setDeadline(readDeadline, Clock::now() + s->idle());
    if (begin == end && !co_await fill()) co_return;
    // '$' counts only where a message would start; inside a request's body it is ordinary data.
    if (buf[begin] == '$') {
      while (end - begin < 4) {
        if (!co_await fill()) co_return;
      }
      // p holds only until the next fill(), which may move the buffer, so channel and len are
      // copied before waiting for the payload.
      auto* p = reinterpret_cast<const unsigned char*>(buf.get() + begin);
      int channel = p[1];
      std::size_t len = (std::size_t(p[2]) << 8) | p[3];
      while (end - begin < 4 + len) {
        if (!co_await fill()) co_return;
      }
      auto it = channels.find(channel);
      if (it != channels.end() && it->second.stream) {
        it->second.stream->Write(it->second.track, it->second.rtcp, std::string(buf.get() + begin + 4, len));
      }
      consume(4 + len);
      continue;
    }
    for (;;) {
      // reader keeps its place between fills because its offsets count from begin. consume() moves
      // begin only after TakeRequest has copied the message out.
      auto n = reader.Scan(pending());
      if (!n) co_return;  // too large or unreadable: closed without an answer
      if (*n > 0) {
        auto req = reader.TakeRequest(pending());
        consume(*n);
        if (!req) co_return;
        if (!co_await handle(*req)) co_return;
        break;
      }
      if (!co_await fill()) co_return;
    }
  }
}

net::awaitable<bool> Conn::handle(Request& req) {
  const std::string& m = req.Method;
  if (m == "OPTIONS") {
    // RTSP clients send their credentials only once asked. Asking here, on
    // an answer that refuses nothing, makes a publisher or player who holds
    // some sign in even where anonymous access would let it in without.
    Headers h{{"Public", std::string(kPublic)}};
    if (s->srv.Auth) h.emplace_back("WWW-Authenticate", "Basic realm=\"KELB TAK\"");
    respond(req, 200, h);
  } else if (m == "DESCRIBE") {
    co_await doDescribe(req);
  } else if (m == "ANNOUNCE") {
    co_await doAnnounce(req);
  } else if (m == "SETUP") {
    co_await doSetup(req);
  } else if (m == "PLAY") {
    doPlay(req);
  } else if (m == "RECORD") {
    doRecord(req);
  } else if (m == "PAUSE") {
    auto ss = findSession(req);
    if (!ss) {
      respond(req, 454);
    } else {
      // Unsubscribing ends the running forwarder; the session keeps its tracks, and a later PLAY
      // subscribes anew. For a publisher PAUSE is answered but changes nothing.
      if (!ss->publish && ss->sub) {
        ss->stream->Unsubscribe(ss->sub);
        ss->sub = nullptr;
        ss->playing = false;
      }
      respond(req, 200, {{"Session", sessionHeader(*ss)}});
    }
  } else if (m == "TEARDOWN") {
    // ss is a shared pointer of its own, so the id passed to erase outlives the map entry. An
    // unknown session is answered with 200 too.
    if (auto ss = findSession(req)) {
      closeSession(*ss);
      sessions.erase(ss->id);
    }
    respond(req, 200);
  } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
    // Serves as a keep-alive: run has set a new read deadline for this request, and its body is
    // ignored.
    Headers h;
    if (auto ss = findSession(req)) h.emplace_back("Session", sessionHeader(*ss));
    respond(req, 200, h);
  } else {
    respond(req, 405, {{"Allow", std::string(kPublic)}});
  }
  co_return !closed;
}

net::awaitable<void> Conn::doDescribe(const Request& req) {
  auto up = urlPath(req.URL);
  if (!up) {
    respond(req, 400);
    co_return;
  }
  std::string path = readerPath(*up);
  // Access is settled before a missing stream is reported, so a refused reader gets the same
  // answer whether or not the path is published.
  if (co_await access(req, false, path)) co_return;
  auto st = s->srv.Registry->Get(path);
  if (!st) {
    respond(req, 404);
    co_return;
  }
  std::string_view base = req.URL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string body = st->Desc ? st->Desc->Marshal(st->Name) : Description().Marshal(st->Name);
  // The base ends in exactly one "/", so a relative control resolves below the stream path and not
  // beside it.
  respond(req, 200, {{"Content-Type", "application/sdp"}, {"Content-Base", std::string(base) + "/"}}, body);
}

// Keeps the description and path for SETUP; nothing is published until RECORD. Another publisher
// can take the path in between, so the test for a free path here is an early answer, and Publish
// in doRecord decides.
net::awaitable<void> Conn::doAnnounce(const Request& req) {
  auto up = urlPath(req.URL);
  if (!up) {
    respond(req, 400);
    co_return;
  }
  auto path = CleanPath(*up);
  if (!path) {
    respond(req, 400);
    co_return;
  }
  if (co_await access(req, true, *path)) co_return;
  auto desc = ParseSDP(req.Body);
  if (!desc) {
    respond(req, 400);
    co_return;
  }
  if (s->srv.Registry->Get(*path)) {
    respond(req, 453);
    co_return;
  }
  announce = std::make_shared<const Description>(std::move(*desc));
  annPath = std::move(*path);
  respond(req, 200);
}

net::awaitable<void> Conn::doSetup(const Request& req) {
  auto up = urlPath(req.URL);
  if (!up) {
    respond(req, 400);
    co_return;
  }
  auto tr = parseTransport(req.header("transport"));
  // UDP needs the sockets of ListenUDP; without them just interleaved transport is accepted.
  if (!tr || (!tr->tcp && !s->udpRTP)) {
    respond(req, 461);
    co_return;
  }
  std::shared_ptr<Session> ss;
  bool made = false;
  if (!trim(req.header("session")).empty()) {
    ss = findSession(req);
    if (!ss) {
      respond(req, 454);
      co_return;
    }
  } else {
    if (sessions.size() >= Server::kMaxSessions) {
      respond(req, 453);
      co_return;
    }
    ss = std::make_shared<Session>();
    ss->id = newID(8);
    // The added "/" keeps "yard10/streamid=0" from matching an announced "yard1". ANNOUNCE has
    // checked access already, so it is not asked again.
    if (announce && (*up == annPath || up->starts_with(annPath + "/"))) {
      ss->publish = true;
      ss->path = annPath;
      ss->desc = announce;
    } else {
      std::string path = readerPath(*up);
      if (co_await access(req, false, path)) co_return;
      auto st = s->srv.Registry->Get(path);
      if (!st) {
        respond(req, 404);
        co_return;
      }
      ss->path = st->Name;
      ss->desc = st->Desc ? st->Desc : std::make_shared<const Description>();
      ss->stream = st;
    }
    ss->user = user;
    made = true;
  }
  // Tracks are fixed while media flows: forward works on a copy of them, and RECORD has turned a
  // publisher's into routes.
  if ((!ss->publish && ss->playing) || (ss->publish && ss->stream)) {
    respond(req, 455);
    co_return;
  }
  std::string_view control = *up;
  // "yard/trackID=1" in a session for "yard" leaves "trackID=1"; a URL naming the stream alone
  // leaves nothing.
  if (control.starts_with(ss->path)) control.remove_prefix(ss->path.size());
  if (control.starts_with('/')) control.remove_prefix(1);
  const int ntracks = static_cast<int>(ss->desc->Tracks.size());
  int track = -1;
  if (ss->publish && !control.empty()) {
    for (int i = 0; i < ntracks; ++i) {
      const std::string& c = ss->desc->Tracks[i].Control;
      // An announced control may be longer than the one asked for: one ending in "/streamid=0"
      // matches "streamid=0". The slash test keeps "1" from matching "a/11".
      if (c == control ||
          (c.size() > control.size() && c.ends_with(control) && c[c.size() - control.size() - 1] == '/')) {
        track = i;
        break;
      }
    }
  } else if (!ss->publish && control.starts_with("trackID=")) {
    int n = -1;
    if (parseInt(control.substr(8), n) && n >= 0 && n < ntracks) track = n;
  }
  // Without a usable control the lowest track not set up yet is taken, so a client repeating SETUP
  // on the bare stream path gets track 0, then track 1. With none left the answer is 404.
  if (track < 0) {
    for (int i = 0; i < ntracks; ++i) {
      if (!ss->tracks.contains(i)) {
        track = i;
        break;
      }
    }
  }
  if (track < 0) {
    respond(req, 404);
    co_return;
  }
  SessTrack t;
  std::string reply;
  if (tr->tcp) {
    t.tcp = true;
    // Both channels must fit the one channel byte of a frame, and differ.
    if (tr->ch0 >= 0 && tr->ch0 <= 255 && tr->ch1 >= 0 && tr->ch1 <= 255 && tr->ch0 != tr->ch1) {
      t.ch0 = tr->ch0;
      t.ch1 = tr->ch1;
    } else {
      // Missing or unfit channels are replaced, for track 1 by 2 and 3; the reply names the pair
      // in use.
      t.ch0 = 2 * track;
      t.ch1 = 2 * track + 1;
    }
    reply = fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", t.ch0, t.ch1);
  } else {
    // Missing ports are 0 and unreadable ones -1. A lone "client_port=65535" becomes 65535-65536
    // in parseRange and is refused as well.
    if (tr->port0 < 1 || tr->port0 > 65535 || tr->port1 < 1 || tr->port1 > 65535) {
      respond(req, 461);
      co_return;
    }
    // Media goes to the host this connection comes from. For a publisher that host is also part of
    // the key its datagrams are matched by.
    error_code ec;
    auto addr = net::ip::make_address(hostOnly(nc->remote()), ec);
    if (ec) {
      respond(req, 461);
      co_return;
    }
    // An IPv4 socket reports plain IPv4 senders, so a key made from the IPv6-mapped form would not
    // match them.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    t.clientRTP = udp::endpoint(addr, static_cast<unsigned short>(tr->port0));
    t.clientRTCP = udp::endpoint(addr, static_cast<unsigned short>(tr->port1));
    reply = fmt::format("RTP/AVP;unicast;client_port={}-{};server_port={}-{}", tr->port0, tr->port1,
                        s->rtpPort, s->rtpPort + 1);
  }
  // A repeated SETUP for a track replaces its transport.
  ss->tracks[track] = t;
  // Only a SETUP that succeeds keeps the session it made.
  if (made) sessions.emplace(ss->id, ss);
  respond(req, 200, {{"Session", sessionHeader(*ss)}, {"Transport", reply}});
}

void Conn::doPlay(const Request& req) {
  auto ss = findSession(req);
  if (!ss || ss->publish) return respond(req, 454);
  if (ss->tracks.empty()) return respond(req, 455);
  // A repeated PLAY must not subscribe a second time.
  if (ss->playing) return respond(req, 200, {{"Session", sessionHeader(*ss)}});
  auto sub = ss->stream->Subscribe(Server::kReaderQueue);
  if (!sub) return respond(req, 404);
  ss->sub = *sub;
  ss->playing = true;
  respond(req, 200, {{"Session", sessionHeader(*ss)}, {"Range", "npt=0.000-"}});
  // The answer is ahead of every frame in `out`.
  startForwarding(ss);
}

void Conn::doRecord(const Request& req) {
  auto ss = findSession(req);
  if (!ss || !ss->publish) return respond(req, 454);
  if (ss->tracks.empty()) return respond(req, 455);
  std::string publisher = ss->user.empty() ? std::string(kAnonymousPublisher) : ss->user;
  auto st = s->srv.Registry->Publish(ss->path, ss->desc, publisher, "rtsp " + nc->remote());
  if (!st) return respond(req, 453);
  ss->stream = *st;
  // A stream stopped by someone else ends its publisher's connection, so
  // that nothing it still sends reaches anybody.
  ss->doneWatch = ss->stream->Done().OnStop([w = weak_from_this(), ex = ex] {
    net::post(ex, [w] {
      if (auto c = w.lock()) c->close();
    });
  });
  // Media is accepted from here on. Interleaved tracks are found by channel, UDP ones by the
  // sender's address and port, so a publisher has to send from the client ports it named in SETUP.
  for (const auto& [track, t] : ss->tracks) {
    Route rtp{ss->stream, track, false, ss->id, udpActivity};
    Route rtcp{ss->stream, track, true, ss->id, udpActivity};
    if (t.tcp) {
      channels[t.ch0] = std::move(rtp);
      channels[t.ch1] = std::move(rtcp);
    } else {
      s->udpPubs.Add(server::endpointText(t.clientRTP.address(), t.clientRTP.port()), std::move(rtp));
      s->udpPubs.Add(server::endpointText(t.clientRTCP.address(), t.clientRTCP.port()), std::move(rtcp));
    }
  }
  log().Info("video stream started",
             {{"path", ss->stream->Name}, {"user", publisher}, {"remote", nc->remote()}});
  respond(req, 200, {{"Session", sessionHeader(*ss)}});
}

// Leaves the entry in sessions to the caller, which may be walking that map.
void Conn::closeSession(Session& ss) {
  if (!ss.publish) {
    if (ss.sub) {
      ss.stream->Unsubscribe(ss.sub);
      ss.sub = nullptr;
    }
    ss.playing = false;
    return;
  }
  // Routes go first, so that no further packet finds its way to a stream about to be withdrawn.
  s->removeRoutes(ss.id);
  std::erase_if(channels, [&](const auto& kv) { return kv.second.session == ss.id; });
  if (ss.stream) {
    // Removed before Unpublish, so that a publisher's own TEARDOWN is not taken for a stop by
    // someone else, which would close its connection.
    ss.stream->Done().Remove(ss.doneWatch);
    log().Info("video stream stopped", {{"path", ss.stream->Name}});
    s->srv.Registry->Unpublish(ss.stream);
  }
}

void Conn::startForwarding(const std::shared_ptr<Session>& ss) {
  auto self = shared_from_this();
  // Passed as parameters because the lambda object is gone while the coroutine still runs. The
  // token lives as long as the coroutine, so Close waits for it.
  server::Spawn(s->rt, ex, "RTSP forwarding", log(),
                [](std::shared_ptr<Conn> c, std::shared_ptr<Session> ss,
                   server::TaskGroup::Token tok) -> net::awaitable<void> {
                  co_await c->forward(ss, ss->sub, ss->tracks, ss->stream);
                }(self, ss, s->wg.Join()));
}

// Serves one PLAY. sub, tracks and stream are its own copies, because PAUSE clears ss->sub and a
// new PLAY may start another forwarder while this one is ending.
net::awaitable<void> Conn::forward(std::shared_ptr<Session> ss, SubscriberPtr sub,
                                   std::map<int, SessTrack> tracks, StreamPtr stream) {
  auto self = shared_from_this();
  auto waker = std::make_shared<LoopWaker>(s->rt, loop, ex);
  // Set before the first Drain, so that a packet arriving after an empty Drain is signalled.
  sub->C.SetSink(waker);
  // A player that joins between key frames, or loses packets, would
  // otherwise decode the pictures up to the next one against references it
  // never got (GStreamer shows them; ffmpeg skips them).
  auto awaitKeyFrames = [&] {
    for (auto& [track, t] : tracks) {
      t.waitKey = stream->Desc && track >= 0 &&
                  static_cast<std::size_t>(track) < stream->Desc->Tracks.size() &&
                  equalFold(stream->Desc->Tracks[static_cast<std::size_t>(track)].Codec, "H264");
    }
  };
  awaitKeyFrames();
  std::uint64_t dropped = sub->Dropped.load(std::memory_order_relaxed);
  std::vector<PacketRef> batch;
  while (!closed) {
    batch.clear();
    if (sub->C.Drain(batch, kBatch) == 0) {
      // Tested on an empty queue, so packets still waiting when the subscription ends are sent
      // first.
      if (sub->Done()) break;
      co_await waker->wait();
      continue;
    }
    // Packets were lost since the last pass, so H.264 tracks are held back until a key frame
    // starts again.
    if (auto now = sub->Dropped.load(std::memory_order_relaxed); now != dropped) {
      dropped = now;
      awaitKeyFrames();
    }
    for (const auto& p : batch) {
      auto it = tracks.find(p->Track);
      if (it == tracks.end()) continue;
      SessTrack& t = it->second;
      // RTCP passes while RTP is held back, and the packet that starts the key frame is itself
      // sent.
      if (t.waitKey && !p->RTCP) {
        auto rtp = ParseRTP(p->Data);
        if (!rtp || !StartsKeyFrame(rtp->Payload)) continue;
        t.waitKey = false;
      }
      if (t.tcp) {
        // The length field of a frame has 16 bits.
        if (p->Data.size() > 65535) continue;
        // 1500 bytes are written as 0x05 0xdc, the same big-endian form that run reads.
        char head[4] = {'$', static_cast<char>(p->RTCP ? t.ch1 : t.ch0),
                        static_cast<char>(p->Data.size() >> 8), static_cast<char>(p->Data.size() & 0xff)};
        out.append(head, 4);
        out += p->Data;
      } else {
        auto& sock = p->RTCP ? s->udpRTCP : s->udpRTP;
        const auto& to = p->RTCP ? t.clientRTCP : t.clientRTP;
        // With MSG_DONTWAIT a full socket buffer costs the player this datagram instead of
        // blocking the loop.
        if (sock) {
          // Send errors are a player's own affair.
          (void)::sendto(sock->native_handle(), p->Data.data(), p->Data.size(), MSG_DONTWAIT, to.data(),
                         to.size());
        }
      }
    }
    // One wake for the whole batch, where send() would cancel the timer for each frame.
    if (!out.empty() && !writing) writeWake.cancel();
    // While this waits, new packets gather in the subscriber's queue and not in out.
    co_await waitRoom();
  }
  waker->stop();
  sub->C.SetSink(nullptr);
  // A stream that ended takes its players' connections with it; PAUSE and
  // TEARDOWN leave the connection open.
  if (stream->Closed()) close();
}

void Server::Impl::removeRoutes(const std::string& session) {
  udpPubs.RemoveSession(session);
}

net::awaitable<void> Server::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> l,
                                              std::shared_ptr<pki::SslContext> tls) {
  auto self = shared_from_this();
  co_await acceptEach(rt, *l, nconns, srv.MaxConns, [&](tcp::socket sock, std::size_t loop) {
    std::unique_ptr<server::Stream> stream;
    if (tls) {
      stream = server::makeTlsStream(std::move(sock), tls->native());
    } else {
      stream = server::makeTcpStream(std::move(sock));
    }
    auto c = std::make_shared<Conn>(self, std::move(stream), loop);
    // A connection refused here is not in nconns yet, so it is closed without the cleanup below.
    if (!conns.Add(c)) {
      c->nc->close();
      return;
    }
    nconns.fetch_add(1);
    server::Spawn(
        rt, c->ex, "RTSP connection", srv.Log,
        [](std::shared_ptr<Conn> c, bool tls, server::TaskGroup::Token tok) -> net::awaitable<void> {
          // An exception is held until the cleanup has run and then passed on, so sessions, conns
          // and nconns are put right after a failure too.
          std::exception_ptr panic;
          try {
            // Started ahead of the handshake, which the watchdog bounds through readDeadline.
            server::Spawn(c->s->rt, c->ex, "RTSP connection", c->log(),
                          counted(c->watchdog(), c->s->wg.Join()));
            server::Spawn(c->s->rt, c->ex, "RTSP connection", c->log(),
                          counted(c->writer(), c->s->wg.Join()));
            bool ok = true;
            if (tls) {
              c->setDeadline(c->readDeadline, Clock::now() + c->s->idle());
              auto* ts = static_cast<server::TlsStream*>(c->nc.get());
              auto [hec, n] = co_await ts->async_handshake(net::as_tuple(net::use_awaitable));
              ok = !hec;
            }
            if (ok) co_await c->run();
          } catch (...) {
            panic = std::current_exception();
          }
          // Withdraws streams and unsubscribes readers. closeSession erases nothing from the map,
          // which keeps this loop valid.
          for (auto& [id, ss] : c->sessions) c->closeSession(*ss);
          c->sessions.clear();
          c->channels.clear();
          c->close();
          c->s->conns.Remove(c);
          c->s->nconns.fetch_sub(1);
          if (panic) std::rethrow_exception(panic);
        }(c, tls != nullptr, wg.Join()));
  });
}

// Runs once per socket. The buffer exceeds the largest UDP datagram, so none is cut short, and the
// socket a datagram came in on, not the route, decides whether it is RTCP.
net::awaitable<void> Server::Impl::udpReader(udp::socket& sock, bool rtcp) {
  auto self = shared_from_this();
  std::unique_ptr<char[]> b(new char[65536]);
  udp::endpoint from;
  Route route;
  for (;;) {
    auto [ec, n] = co_await sock.async_receive_from(net::buffer(b.get(), 65536), from,
                                                    net::as_tuple(net::use_awaitable));
    if (ec) {
      // These mean that the socket was closed. After other errors reading goes on, as the socket
      // serves many publishers.
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || !sock.is_open())
        co_return;
      continue;
    }
    // Datagrams from anyone but a recording publisher are dropped.
    if (!udpPubs.Find(server::endpointText(from.address(), from.port()), route)) continue;
    // Keeps the publisher's watchdog from closing a connection that carries no requests while its
    // media flows.
    route.activity->store(nowNs(), std::memory_order_relaxed);
    route.stream->Write(route.track, rtcp, std::string(b.get(), n));
  }
}

Server::Server(server::Runtime& rt) : impl_(std::make_shared<Impl>(*this, rt)) {}

// Impl refers back to this Server, so its coroutines are told to end and waited for before the
// members go.
Server::~Server() {
  Close();
}

int Server::RTPPort() const {
  return impl_->rtpPort;
}

std::int64_t Server::Conns() const {
  return impl_->nconns.load();
}

// Opens port for RTP and port + 1 for RTCP: 8000 gives 8000 and 8001. Zero or less leaves UDP off
// and is no error.
Status Server::ListenUDP(std::string_view bind, int port) {
  if (port <= 0) return Ok();
  if (port % 2 != 0) return Failf("the RTP port must be even, not {}", port);
  if (port + 1 > 65535) return Failf("media: no RTCP port after {}", port);
  error_code ec;
  auto addr = net::ip::make_address(std::string(bind), ec);
  // A bind text that is not an IP address means all IPv4 interfaces.
  if (ec) addr = net::ip::address_v4::any();
  auto& io1 = impl_->rt.Loop(impl_->rt.NextLoop());
  auto& io2 = impl_->rt.Loop(impl_->rt.NextLoop());
  auto open = [&](net::io_context& io, int p) -> Result<std::unique_ptr<udp::socket>> {
    auto s = std::make_unique<udp::socket>(io);
    udp::endpoint ep(addr, static_cast<unsigned short>(p));
    error_code e;
    s->open(ep.protocol(), e);
    if (!e) s->bind(ep, e);
    if (e)
      return Failf("media: cannot listen on udp {}: {}", server::endpointText(addr, ep.port()), e.message());
    return s;
  };
  auto rtp = open(io1, port);
  if (!rtp) return std::unexpected(rtp.error());
  // Both sockets are open before either is stored, so a failure leaves UDP off and not half set
  // up.
  auto rtcp = open(io2, port + 1);
  if (!rtcp) return std::unexpected(rtcp.error());  // the RTP socket closes with its owner
  (*rtp)->set_option(net::socket_base::receive_buffer_size(4 << 20), ec);
  impl_->udpRTP = std::move(*rtp);
  impl_->udpRTCP = std::move(*rtcp);
  impl_->rtpPort = port;
  auto self = impl_;
  server::Spawn(self->rt, self->udpRTP->get_executor(), "RTSP udp reader", Log,
                [](std::shared_ptr<Impl> s, server::TaskGroup::Token tok) -> net::awaitable<void> {
                  co_await s->udpReader(*s->udpRTP, false);
                }(self, self->wg.Join()));
  server::Spawn(self->rt, self->udpRTCP->get_executor(), "RTSP udp reader", Log,
                [](std::shared_ptr<Impl> s, server::TaskGroup::Token tok) -> net::awaitable<void> {
                  co_await s->udpReader(*s->udpRTCP, true);
                }(self, self->wg.Join()));
  return Ok();
}

// Returns once the listener is registered; accepting goes on in a coroutine. A null tls means
// plain TCP.
Status Server::Serve(tcp::acceptor listener, std::shared_ptr<pki::SslContext> tls) {
  auto l = std::make_shared<tcp::acceptor>(std::move(listener));
  if (auto st = impl_->conns.AddListener(l); !st) return st;
  auto self = impl_;
  server::Spawn(
      self->rt, l->get_executor(), "RTSP listener", Log,
      [](std::shared_ptr<Impl> s, std::shared_ptr<tcp::acceptor> l, std::shared_ptr<pki::SslContext> tls,
         server::TaskGroup::Token tok) -> net::awaitable<void> {
        co_await s->acceptLoop(l, tls);
      }(self, l, std::move(tls), self->wg.Join()));
  return Ok();
}

void Server::Close() {
  // Lets a further call, such as the destructor's after an explicit Close, return at once when
  // nothing is running.
  if (impl_->conns.Closed() && impl_->wg.Running() == 0) return;
  impl_->conns.CloseAll();
  for (auto* s : {impl_->udpRTP.get(), impl_->udpRTCP.get()}) {
    if (!s) continue;
    // A socket must not be used from two threads at once, so it is closed on its own loop, which
    // ends its udpReader. keep holds Impl, and with it the socket, until then.
    net::post(s->get_executor(), [s, keep = impl_] {
      error_code ec;
      s->close(ec);
    });
  }
  // Blocks the calling thread for up to ten seconds, so a call from one of the loops would hold up
  // coroutines it waits for.
  impl_->wg.Wait(std::chrono::seconds(10));
}

}  // namespace kelb::media
