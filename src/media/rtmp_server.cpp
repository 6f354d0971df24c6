/*
 * Takes an RTMP publisher from its TCP socket to RTP packets in a registry stream. Each accepted
 * connection runs two coroutines on one executor: a watchdog enforcing a single movable deadline,
 * and run, which handshakes and then reads and handles one message at a time. Connect supplies the
 * app and possibly credentials, publish forms and authorises the path from them, and media before
 * that is dropped. Later media is held until the codec configurations are known, then replayed
 * through the sink. An error from the handshake, reading or handling ends the loop, and the stream
 * is unpublished.
 */
#include "media/rtmp_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/url_query.hpp"
#include "media/amf0.hpp"
#include "media/bytes.hpp"
#include "media/h264.hpp"
#include "media/registry.hpp"
#include "media/rtp.hpp"
#include "media/sdp.hpp"
#include "media/serve_util.hpp"
#include "server/http/stream.hpp"
#include "server/identity/secrets.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::media {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The ends of a connection that are nobody's fault: end of input, a closing
// command, Close.
constexpr ErrorId ErrRTMPEnd{"rtmp connection closed"};
constexpr ErrorId ErrRTMPTimeout{"rtmp: i/o timeout"};

// Also the upper limit for one read(n); the largest request, 1537 handshake bytes, fits.
constexpr std::size_t kRTMPBuf = 65536;
constexpr std::size_t kHandshake = 1536;
// send splits payloads at this size, and doConnect must announce it before a reply exceeds the
// protocol's default of 128 bytes.
constexpr std::uint32_t kOutChunk = 4096;
// Announced to the peer in doConnect and also the number of received bytes after which readMessage
// acknowledges.
constexpr std::uint32_t kWindow = 2500000;

// The result is a view into the argument: "/live/" gives "live", and slashes alone give an empty
// view.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

using Params = std::map<std::string, std::vector<std::string>, std::less<>>;

// The parameters of a query; nullopt when it does not parse.
std::optional<Params> parseQuery(std::string_view q) {
  auto r = ParseQuery(q);
  if (!r) return std::nullopt;
  Params out;
  // A repeated key keeps all its values in order; firstOf later picks the first.
  for (QueryParam& p : *r) out[std::move(p.key)].push_back(std::move(p.value));
  return out;
}

// A missing key and an empty value both come back as "", so callers cannot tell them apart.
std::string firstOf(const Params& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

// Shared by the accept loop and the connections, which hold it by shared_ptr. srv is a plain
// reference, so no task may use it once the RTMPServer is gone.
struct RTMPServer::Impl : std::enable_shared_from_this<RTMPServer::Impl> {
  Impl(RTMPServer& s, server::Runtime& rt) : srv(s), rt(rt) {}

  RTMPServer& srv;
  server::Runtime& rt;
  server::TaskGroup wg;
  // Raised when a connection has joined conns and lowered in its cleanup; acceptEach gets it
  // together with MaxConns.
  std::atomic<std::int64_t> nconns{0};

  // Naming the struct here also declares rtmpConn in the namespace, ahead of its definition below.
  ConnSet<struct rtmpConn> conns;

  net::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> l);
};

// One audio (8) or video (9) message held back, with its own timestamp, until the stream can
// start.
struct rtmpPending {
  std::uint8_t typ;
  std::uint32_t ts;
  std::string data;
};

// The state of one publisher. run and watchdog share these fields without a lock, so both are
// spawned on ex and close requests from the registry are posted to it.
struct rtmpConn : std::enable_shared_from_this<rtmpConn> {
  // The parameter nc is already moved from when ex is set, hence this->nc; the member order nc,
  // ex, dog is what makes these initialisers work.
  rtmpConn(std::shared_ptr<RTMPServer::Impl> s, std::unique_ptr<server::Stream> nc)
      : s(std::move(s)), nc(std::move(nc)), ex(this->nc->get_executor()), dog(ex), buf(new char[kRTMPBuf]) {}

  std::shared_ptr<RTMPServer::Impl> s;
  std::unique_ptr<server::Stream> nc;
  net::any_io_executor ex;
  bool closed = false;
  // Set only by the watchdog, just before it closes, so that a failed read or write can be told
  // apart as a timeout.
  bool timedOut = false;

  net::steady_timer dog;
  Clock::time_point deadline = Clock::time_point::max();

  std::unique_ptr<char[]> buf;
  // The unread bytes are those from begin up to, but not including, end.
  std::size_t begin = 0, end = 0;
  rtmpChunkReader rd;
  // The value of rd.Received at the last acknowledgement.
  std::uint64_t acked = 0;
  // Reused by each send and referenced until its write ends, so two sends must not overlap.
  std::string out;

  std::string app;
  // nullopt means connect brought no usable parameters; an empty map means its URL parsed but had
  // no query.
  std::optional<Params> params;
  std::string path;
  bool publishing = false;
  Clock::time_point publishAt;
  std::string user;
  // These two also serve as state: being set means the codec's configuration has arrived and
  // parsed.
  std::optional<flvVideo> video;
  std::optional<flvAudio> audio;
  std::vector<rtmpPending> pending;
  std::size_t pendingBytes = 0;
  StreamPtr stream;
  RTPSink sink;
  std::vector<std::string_view> nalus;

  server::Logger& log() { return s->srv.Log; }

  // Runs once. Cancelling the timer wakes the watchdog, which sees closed and ends instead of
  // sleeping until its deadline.
  void close() {
    if (closed) return;
    closed = true;
    nc->close();
    dog.cancel();
  }

  void setDeadline(std::chrono::seconds d) {
    deadline = Clock::now() + d;
    // Only an earlier deadline needs to wake the watchdog. Going from 15 to 60 seconds, the timer
    // still fires at 15, finds the deadline moved and waits again; going from 60 to 10 it must be
    // cancelled and set anew.
    if (deadline < dog.expiry()) dog.cancel();
  }

  net::awaitable<void> watchdog() {
    auto self = shared_from_this();
    while (!closed) {
      dog.expires_at(deadline);
      error_code ec;
      co_await dog.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (closed) break;
      // A cancelled wait gets here too, so the clock decides, not the wait's error code.
      if (Clock::now() >= deadline) {
        timedOut = true;
        close();
        break;
      }
    }
  }

  // Without a timeout, a read failure of whatever kind counts as a normal end, which acceptLoop
  // does not log.
  Error readError() const { return timedOut ? Error(ErrRTMPTimeout) : Error(ErrRTMPEnd); }

  // Reads at least one more byte into buf.
  net::awaitable<Status> fill() {
    if (begin == end) begin = end = 0;
    // Unread bytes are moved to the front only when the buffer's end is reached, which keeps
    // copying rare.
    if (end == kRTMPBuf) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    auto [ec, n] = co_await nc->read(net::buffer(buf.get() + end, kRTMPBuf - end));
    if (ec || n == 0) co_return Fail(readError());
    end += n;
    co_return Ok();
  }

  // Exactly n bytes (n up to the buffer's size), outside the chunk count.
  net::awaitable<Result<std::string>> read(std::size_t n) {
    while (end - begin < n) {
      if (auto st = co_await fill(); !st) co_return std::unexpected(st.error());
    }
    // Bytes beyond n stay in the buffer, so chunks sent right behind the handshake reach
    // readMessage.
    std::string r(buf.get() + begin, n);
    begin += n;
    co_return r;
  }

  net::awaitable<Status> write(std::string_view bytes) {
    // This replaces the read deadline and stays in force afterwards, so code that goes on reading
    // has to set its own.
    setDeadline(RTMPServer::kWriteTimeout);
    auto [ec, n] = co_await net::async_write(*nc, net::buffer(bytes.data(), bytes.size()),
                                             net::as_tuple(net::use_awaitable));
    if (ec) co_return Fail(timedOut ? Error(ErrRTMPTimeout) : Error(fmt::format("rtmp: {}", ec.message())));
    co_return Ok();
  }

  net::awaitable<Status> send(std::uint8_t csid, std::uint8_t typ, std::uint32_t streamID,
                              std::string_view payload) {
    out.clear();
    // A bare csid is a one-byte header announcing a full message header, which works for ids 2 to
    // 63.
    out.push_back(static_cast<char>(csid));
    appendBE(out, 0, 3);
    appendBE(out, static_cast<std::uint32_t>(payload.size()), 3);
    out.push_back(static_cast<char>(typ));
    // The stream ID is the one little-endian field of the header; the lengths around it are
    // big-endian.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(streamID >> (8 * k)));
    bool first = true;
    while (first || !payload.empty()) {
      // Continuation chunks carry just this byte. A payload of 10000 bytes goes out as 4096, 4096
      // and 1808 with two such bytes, 10014 in all with the 12-byte header.
      if (!first) out.push_back(static_cast<char>(0xc0 | csid));
      std::size_t n = std::min<std::size_t>(payload.size(), kOutChunk);
      out.append(payload.substr(0, n));
      payload.remove_prefix(n);
      first = false;
    }
    co_return co_await write(out);
  }

  // values is taken by value and p lives in this coroutine's frame, so both last while send is
  // suspended.
  net::awaitable<Status> command(std::uint32_t streamID, std::vector<amfValue> values) {
    std::string p;
    for (const auto& v : values) amfAppend(p, v);
    co_return co_await send(3, 20, streamID, p);
  }

  net::awaitable<Status> status(std::uint32_t streamID, std::string_view level, std::string_view code,
                                std::string_view desc) {
    amfObject o{{"code", amfValue(code)}, {"description", amfValue(desc)}, {"level", amfValue(level)}};
    // onStatus answers no request, hence transaction 0 and a null command object before the
    // information.
    std::vector<amfValue> v{amfValue("onStatus"), amfValue(0), amfValue(), amfValue(std::move(o))};
    co_return co_await command(streamID, std::move(v));
  }

  // Protocol control messages belong on chunk stream 2 and message stream 0.
  net::awaitable<Status> control(std::uint8_t typ, std::string_view payload) {
    co_return co_await send(2, typ, 0, payload);
  }

  net::awaitable<Status> handshake();
  net::awaitable<Result<rtmpMessage>> readMessage();
  net::awaitable<Status> handle(rtmpMessage& m);
  net::awaitable<Status> handleCommand(std::uint32_t streamID, std::vector<amfValue>& v);
  net::awaitable<Status> doConnect(double tx, std::vector<amfValue>& v);
  net::awaitable<Status> doPublish(std::uint32_t streamID, std::vector<amfValue>& v);
  Status media(std::uint8_t typ, std::uint32_t ts, std::string& payload);
  Status startStream();
  net::awaitable<Status> run();
};

net::awaitable<Status> rtmpConn::handshake() {
  // The version byte and the client's first block are read together, 1537 bytes.
  auto c01 = co_await read(1 + kHandshake);
  if (!c01) co_return std::unexpected(c01.error());
  int version = static_cast<std::uint8_t>((*c01)[0]);
  if (version != 3) co_return Failf("unsupported rtmp version {}", version);
  std::string s;
  // One version byte, our own block and the echo of the client's: 3073 bytes.
  s.reserve(1 + 2 * kHandshake);
  s.push_back(3);
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  appendBE(s, static_cast<std::uint32_t>(now.count()), 4);
  appendBE(s, 0, 4);
  std::string rnd(kHandshake - 8, '\0');
  server::randomBytes(rnd.data(), rnd.size());
  s += rnd;
  // The echo starts at index 1 to leave out the client's version byte.
  s.append(*c01, 1, kHandshake);
  if (auto st = co_await write(s); !st) co_return st;
  // The write above left its ten-second deadline behind.
  setDeadline(RTMPServer::kHandshakeTimeout);
  // The client's echo is consumed so that chunk parsing starts at the right byte; its content is
  // not compared.
  auto c2 = co_await read(kHandshake);
  if (!c2) co_return std::unexpected(c2.error());
  co_return Ok();
}

net::awaitable<Result<rtmpMessage>> rtmpConn::readMessage() {
  for (;;) {
    std::optional<rtmpMessage> m;
    bool chunk = false;
    // Feed may consume bytes without finishing a message, so the loop feeds again and goes to the
    // network only once nothing was consumed.
    auto used = rd.Feed(std::string_view(buf.get() + begin, end - begin), m, chunk);
    if (!used) co_return std::unexpected(used.error());
    begin += *used;
    if (chunk && rd.Received - acked >= kWindow) {
      acked = rd.Received;
      std::string p;
      // The field has 32 bits, so the reported count wraps while the counters here go on in 64.
      appendBE(p, static_cast<std::uint32_t>(acked), 4);
      (void)co_await control(3, p);
      // Sending the acknowledgement shortened the deadline to the write timeout.
      setDeadline(RTMPServer::kReadTimeout);
    }
    if (m) co_return std::move(*m);
    if (*used == 0) {
      if (auto st = co_await fill(); !st) co_return std::unexpected(st.error());
    }
  }
}

net::awaitable<Status> rtmpConn::handle(rtmpMessage& m) {
  switch (m.Type) {
    case 1: {
      if (m.Payload.size() < 4) co_return Ok();
      // The top bit is not part of the size: 0x80001000 means 4096. Zero or more than 16777216
      // ends the connection.
      std::uint32_t size = readBE(m.Payload, 0, 4) & 0x7fffffff;
      if (size == 0 || size > 16777216) co_return Fail(ErrChunkSize);
      rd.ChunkSize = size;
      co_return Ok();
    }
    case 8:
    case 9:
      co_return media(m.Type, m.Timestamp, m.Payload);
    case 17:
    case 20: {
      std::string_view p = m.Payload;
      // Type 17 has one format byte ahead of the same AMF0 values.
      if (m.Type == 17 && !p.empty()) p.remove_prefix(1);
      auto [values, st] = amfDecode(p);
      // A decoding error is overlooked when the name and the transaction number were read, since
      // the later values are checked where they are used.
      if (!st && values.size() < 2) co_return st;
      co_return co_await handleCommand(m.StreamID, values);
    }
  }
  co_return Ok();
}

net::awaitable<Status> rtmpConn::handleCommand(std::uint32_t streamID, std::vector<amfValue>& v) {
  const std::string* name = v.empty() ? nullptr : v[0].as<std::string>();
  if (!name) co_return Ok();
  // The transaction number is echoed in the reply so the encoder can match it; 0 stands in when it
  // is absent or not a number.
  double tx = 0;
  if (v.size() > 1) {
    if (auto* d = v[1].as<double>()) tx = *d;
  }
  const std::string& n = *name;
  if (n == "connect") co_return co_await doConnect(tx, v);
  // These get an empty success only so that an encoder waiting for an answer goes on; nothing is
  // changed here.
  if (n == "releaseStream" || n == "FCPublish" || n == "_checkbw") {
    std::vector<amfValue> r{amfValue("_result"), amfValue(tx), amfValue(), amfValue(amfUndefined{})};
    co_return co_await command(0, std::move(r));
  }
  if (n == "createStream") {
    // Each createStream gets ID 1, and no state is kept for it. Replies to publish use the ID from
    // that message's own header.
    std::vector<amfValue> r{amfValue("_result"), amfValue(tx), amfValue(), amfValue(1)};
    co_return co_await command(0, std::move(r));
  }
  if (n == "publish") co_return co_await doPublish(streamID, v);
  if (n == "play") {
    (void)co_await status(streamID, "error", "NetStream.Play.Failed", "play streams over RTSP or HLS");
    co_return Fail(ErrRTMPPlay);
  }
  // A closing command becomes the quiet end error, which stops run and leads to the unpublishing.
  if (n == "deleteStream" || n == "FCUnpublish" || n == "closeStream") co_return Fail(ErrRTMPEnd);
  co_return Ok();
}

net::awaitable<Status> rtmpConn::doConnect(double tx, std::vector<amfValue>& v) {
  if (v.size() > 2) {
    if (const auto* o = v[2].as<amfObject>()) {
      auto a = o->find("app");
      if (a != o->end()) {
        if (const auto* s = a->second.as<std::string>()) app = *s;
      }
      auto t = o->find("tcUrl");
      if (t != o->end()) {
        if (const auto* s = t->second.as<std::string>()) {
          // The query of tcUrl is the first source of parameters; one in app, handled below,
          // replaces it.
          if (auto u = boost::urls::parse_uri_reference(*s); u && u->has_query()) {
            Params p;
            for (auto q : u->params()) p[std::string(q.key)].push_back(q.has_value ? q.value : std::string());
            params = std::move(p);
          } else if (u) {
            params = Params();
          }
        }
      }
    }
  }
  // An app of "live/?user=a&pass=b" becomes "live" with those two parameters. A query that does
  // not parse is cut off too, but leaves the tcUrl parameters in place.
  auto q = app.find('?');
  if (q != std::string::npos) {
    std::string query = app.substr(q + 1);
    app = std::string(trimSlashes(std::string_view(app).substr(0, q)));
    if (!query.empty()) {
      if (auto p = parseQuery(query)) params = std::move(*p);
    }
  } else {
    app = std::string(trimSlashes(app));
  }
  std::string p;
  appendBE(p, kWindow, 4);
  (void)co_await control(5, p);
  // The four window bytes are kept and a limit type is added, making the five bytes of a peer
  // bandwidth message.
  p.push_back(2);
  (void)co_await control(6, p);
  p.clear();
  // Must precede the _result below, which is longer than 128 bytes and goes out unsplit.
  appendBE(p, kOutChunk, 4);
  (void)co_await control(1, p);
  amfObject props{{"capabilities", 31}, {"fmsVer", "FMS/3,0,1,123"}};
  amfObject info{{"code", "NetConnection.Connect.Success"},
                 {"description", "Connection succeeded."},
                 {"level", "status"},
                 {"objectEncoding", 0}};
  std::vector<amfValue> r{amfValue("_result"), amfValue(tx), amfValue(std::move(props)),
                          amfValue(std::move(info))};
  co_return co_await command(0, std::move(r));
}

net::awaitable<Status> rtmpConn::doPublish(std::uint32_t streamID, std::vector<amfValue>& v) {
  std::string name;
  // The stream name follows the command name, the transaction number and the command object.
  if (v.size() > 3) {
    if (const auto* s = v[3].as<std::string>()) name = *s;
  }
  // A query on the stream name replaces the connect parameters as a whole: with user=a from
  // connect and "cam?pass=x" here, no user is left.
  std::optional<Params> use = params;
  if (auto q = name.find('?'); q != std::string::npos) {
    std::string query = name.substr(q + 1);
    name.resize(q);
    if (!query.empty()) {
      if (auto p = parseQuery(query)) use = std::move(*p);
    }
  }
  // "live" and "cam" give "live/cam"; with an empty app the leading slash is trimmed, leaving
  // "cam".
  auto cleaned = CleanPath(trimSlashes(app + "/" + name));
  if (!cleaned) {
    (void)co_await status(streamID, "error", "NetStream.Publish.BadName", cleaned.error().message());
    co_return std::unexpected(cleaned.error());
  }
  if (s->srv.Auth) {
    // Missing credentials reach authorize as empty strings, so the AuthFunc's outcome decides
    // about them.
    std::string u, pw;
    if (use) {
      u = firstOf(*use, "user");
      pw = firstOf(*use, "pass");
      if (pw.empty()) pw = firstOf(*use, "password");
    }
    auto who = co_await authorize(s->rt, s->srv.Auth, u, pw, true, *cleaned, nc->remote());
    if (!who) {
      (void)co_await status(streamID, "error", "NetStream.Publish.Unauthorized",
                            "sign in with ?user=NAME&pass=PASSWORD on the stream URL");
      co_return std::unexpected(who.error());
    }
    user = *who;
  }
  // This gives the encoder an early answer but reserves nothing; the path is claimed by Publish in
  // startStream, which can still fail.
  if (s->srv.Registry->Get(*cleaned)) {
    (void)co_await status(streamID, "error", "NetStream.Publish.BadName",
                          "another stream is using this path");
    co_return Fail(ErrPathTaken);
  }
  path = *cleaned;
  publishing = true;
  publishAt = Clock::now();
  std::string p;
  // Event 0 with the stream ID tells the peer that the stream begins.
  appendBE(p, 0, 2);
  appendBE(p, streamID, 4);
  (void)co_await control(4, p);
  co_return co_await status(streamID, "status", "NetStream.Publish.Start", "Publishing " + path);
}

Status rtmpConn::media(std::uint8_t typ, std::uint32_t ts, std::string& payload) {
  if (!publishing || payload.empty()) return Ok();
  std::string_view p = payload;
  if (typ == 9) {
    // The second byte 0 marks a decoder configuration, which starts after five bytes: codec,
    // packet type and a three-byte time offset.
    const bool seqHeader = p.size() > 4 && p[1] == 0;
    if (!video) {
      // The low four bits name the codec: 0x17 is an H.264 key frame, while 0x12 is refused.
      if ((static_cast<std::uint8_t>(p[0]) & 0x0f) != 7) return Fail(ErrOnlyH264);
      if (seqHeader) {
        auto v = parseAVCConfig(p.substr(5));
        if (!v) return std::unexpected(v.error());
        // Unlike the audio configuration, this message goes on below, so it may start the stream
        // itself.
        video = std::move(*v);
      }
    } else if (seqHeader) {
      // A later configuration replaces just the parameter sets, keeping the rest of video such as
      // its ssrc. One that does not parse is ignored.
      if (auto v = parseAVCConfig(p.substr(5))) {
        video->sps = std::move(v->sps);
        video->pps = std::move(v->pps);
      }
      return Ok();
    }
  } else if (!audio && (static_cast<std::uint8_t>(p[0]) >> 4) == 10 && p.size() > 1 && p[1] == 0) {
    // 0xAF 0x00 starts an AAC configuration. If it does not parse, audio stays unset and the
    // publisher carries on.
    if (auto a = parseAACConfig(p.substr(2))) audio = std::move(*a);
    return Ok();
  }
  if (!stream) {
    const bool full = pending.size() >= kMaxPending || pendingBytes + payload.size() > kMaxPendingBytes;
    // Nothing can be described without H.264 parameters, so everything waits, and reaching a limit
    // first is an error.
    if (!video) {
      if (full) return Fail(ErrNoH264Config);
      pendingBytes += payload.size();
      pending.push_back({typ, ts, std::move(payload)});
      return Ok();
    }
    // With video known, audio gets until two seconds after publish to show up; a full queue cuts
    // that short and the stream starts without it.
    if (!audio && Clock::now() - publishAt < std::chrono::seconds(2) && !full) {
      pendingBytes += payload.size();
      pending.push_back({typ, ts, std::move(payload)});
      return Ok();
    }
    if (auto st = startStream(); !st) return st;
    // Held messages go first, in arrival order, and the current one follows them.
    for (auto& m : pending) {
      rtmpForward(sink, &*video, audio ? &*audio : nullptr, m.typ, m.ts, m.data, nalus);
    }
    pending.clear();
    pending.shrink_to_fit();
    pendingBytes = 0;
  }
  rtmpForward(sink, &*video, audio ? &*audio : nullptr, typ, ts, payload, nalus);
  return Ok();
}

Status rtmpConn::startStream() {
  // The description is written as SDP text and read back, so it takes the form ParseSDP gives.
  auto desc = ParseSDP(rtmpSDP(*video, audio ? &*audio : nullptr));
  if (!desc) return std::unexpected(desc.error());
  std::string publisher = user.empty() ? std::string(kAnonymousPublisher) : user;
  auto st = s->srv.Registry->Publish(path, std::make_shared<const Description>(std::move(*desc)), publisher,
                                     "rtmp " + nc->remote());
  if (!st) return std::unexpected(st.error());
  stream = *st;
  // A stream stopped by someone else ends the publisher's connection.
  stream->Done().OnStop([w = weak_from_this(), ex = ex] {
    net::post(ex, [w] {
      if (auto c = w.lock()) c->close();
    });
  });
  // The sink holds a raw pointer, so it may be used only while the member stream is set.
  sink = [s = stream.get()](int track, std::string pkt) { s->Write(track, false, std::move(pkt)); };
  video->ssrc = RandomSSRC();
  if (audio) audio->ssrc = RandomSSRC();
  log().Info(
      "video stream started",
      {{"path", stream->Name}, {"user", stream->Publisher}, {"remote", nc->remote()}, {"protocol", "rtmp"}});
  return Ok();
}

net::awaitable<Status> rtmpConn::run() {
  setDeadline(RTMPServer::kHandshakeTimeout);
  Status result = co_await handshake();
  while (result) {
    // Renewed for each message because replies shorten it; slow trickling within a message does
    // not extend it.
    setDeadline(RTMPServer::kReadTimeout);
    auto m = co_await readMessage();
    if (!m) {
      result = std::unexpected(m.error());
      break;
    }
    result = co_await handle(*m);
  }
  // Done here after an ordinary end; acceptLoop repeats it for an exception that skips this part.
  if (stream) {
    log().Info("video stream stopped", {{"path", stream->Name}});
    s->srv.Registry->Unpublish(stream);
    stream = nullptr;
  }
  co_return result;
}

net::awaitable<void> RTMPServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> l) {
  auto self = shared_from_this();
  co_await acceptEach(rt, *l, nconns, srv.MaxConns, [&](tcp::socket sock, std::size_t) {
    auto c = std::make_shared<rtmpConn>(self, server::makeTcpStream(std::move(sock)));
    if (!conns.Add(c)) {
      c->nc->close();
      return;
    }
    // Counted only after joining conns, so a refused connection never needs the matching
    // subtraction.
    nconns.fetch_add(1);
    server::Spawn(rt, c->ex, "RTMP connection", srv.Log,
                  [](std::shared_ptr<rtmpConn> c, server::TaskGroup::Token tok) -> net::awaitable<void> {
                    std::exception_ptr panic;
                    Status result = Ok();
                    try {
                      // The watchdog joins the group too, so Close waits for both tasks.
                      server::Spawn(c->s->rt, c->ex, "RTMP connection", c->log(),
                                    counted(c->watchdog(), c->s->wg.Join()));
                      result = co_await c->run();
                    } catch (...) {
                      // Held until the cleanup is done, then thrown again below.
                      panic = std::current_exception();
                    }
                    if (c->stream) {
                      c->s->srv.Registry->Unpublish(c->stream);
                      c->stream = nullptr;
                    }
                    // Must be read before close, which sets closed itself. Ends caused by Close or
                    // by the stream being stopped are thus not logged, but timeouts are.
                    bool byServer = c->closed && !c->timedOut;
                    c->close();
                    c->s->conns.Remove(c);
                    c->s->nconns.fetch_sub(1);
                    if (panic) std::rethrow_exception(panic);
                    if (!result && !byServer && !result.error().Is(ErrRTMPEnd)) {
                      c->log().Warn("rtmp connection ended",
                                    {{"remote", c->nc->remote()}, {"err", result.error().message()}});
                    }
                  }(c, wg.Join()));
  });
}

RTMPServer::RTMPServer(server::Runtime& rt) : impl_(std::make_shared<Impl>(*this, rt)) {}

RTMPServer::~RTMPServer() {
  Close();
}

std::int64_t RTMPServer::Conns() const {
  return impl_->nconns.load();
}

Status RTMPServer::Serve(tcp::acceptor listener) {
  // Shared so that conns can close the acceptor while the accept loop is using it.
  auto l = std::make_shared<tcp::acceptor>(std::move(listener));
  if (auto st = impl_->conns.AddListener(l); !st) return st;
  auto self = impl_;
  server::Spawn(self->rt, l->get_executor(), "RTMP listener", Log,
                [](std::shared_ptr<Impl> s, std::shared_ptr<tcp::acceptor> l, server::TaskGroup::Token tok)
                    -> net::awaitable<void> { co_await s->acceptLoop(l); }(self, l, self->wg.Join()));
  return Ok();
}

void RTMPServer::Close() {
  // Lets the destructor return at once after an explicit Close that left no task running.
  if (impl_->conns.Closed() && impl_->wg.Running() == 0) return;
  // Closing comes first because it is what makes the tasks end; the wait then lasts at most ten
  // seconds.
  impl_->conns.CloseAll();
  impl_->wg.Wait(std::chrono::seconds(10));
}

}  // namespace kelb::media
