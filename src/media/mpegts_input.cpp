// The input side of MPEG-TS: the publisher of the demuxer's output and the
// UDP socket loop.
#include <openssl/rand.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "json/writer.hpp"
#include "media/h264.hpp"
#include "media/mpegts.hpp"
#include "media/registry.hpp"
#include "media/rtp.hpp"
#include "media/text.hpp"
#include "server/http/stream.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/multicast.hpp"

namespace kelb::media {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kKLVPayloadType = 98;

// Iterating as unsigned char keeps bytes from 0x80 up from turning negative: 0xe0 prints as "e0".
std::string hexOf(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

TSPublisher::TSPublisher(Registry& reg, std::string path, std::string publisher, std::string source)
    : reg_(reg), path_(std::move(path)), publisher_(std::move(publisher)), source_(std::move(source)) {}

TSPublisher::~TSPublisher() = default;

// Describes both tracks in an SDP and publishes the stream under path_. The caller makes sure that
// sps_ and pps_ are filled. On failure stream_ stays null.
Status TSPublisher::start() {
  std::string sprop;
  json::AppendBase64(sprop, sps_);
  sprop += ',';
  json::AppendBase64(sprop, pps_);
  // profile-level-id is the three SPS bytes after the NAL header, in hex: 67 42 00 1f gives
  // 42001f.
  std::string sdp = fmt::format(
      "v=0\r\ns=MPEG-TS\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id={};sprop-parameter-sets={}\r\n"
      "a=control:trackID=0\r\nm=application 0 RTP/AVP 98\r\na=rtpmap:98 smpte336m/90000\r\n"
      "a=control:trackID=1\r\n",
      hexOf(std::string_view(sps_).substr(1, 3)), sprop);
  auto desc = ParseSDP(sdp);
  if (!desc) return std::unexpected(desc.error());
  auto s = reg_.Publish(path_, std::make_shared<const Description>(std::move(*desc)), publisher_, source_);
  if (!s) return std::unexpected(s.error());
  stream_ = *s;
  ssrc_ = RandomSSRC();
  klvSSRC_ = RandomSSRC();
  return Ok();
}

// Takes one access unit. Parameter sets are remembered even before the stream exists, so a key
// frame can start it although its SPS and PPS came in earlier units.
void TSPublisher::video(std::int64_t pts, std::string_view payload) {
  auto nalus = SplitAnnexB(payload);
  if (nalus.empty()) return;
  bool key = false, hasSPS = false;
  std::vector<std::string_view> units;
  units.reserve(nalus.size() + 2);
  for (std::string_view n : nalus) {
    int t = nalType(n);
    if (t == 5) key = true;
    if (t == 7) {
      sps_.assign(n);
      hasSPS = true;
    }
    if (t == 8) pps_.assign(n);
    // Access unit delimiters are not forwarded.
    if (t == 9) continue;
    units.push_back(n);
  }
  // A unit without a PTS goes out with the last known one, and klv falls back to the same value.
  if (pts != -1) lastPTS_ = pts;
  if (!stream_) {
    if (!key || sps_.empty() || pps_.empty() || !err_) return;
    if (auto st = start(); !st) {
      // The error stays: later pictures do not try to publish again, and PullTS reads it after the
      // datagram and ends.
      err_ = st;
      return;
    }
  }
  // Someone who joins at this key frame needs the parameter sets, so the stored ones go first when
  // the unit brought no SPS. The two extra places in the reserve above are for them.
  if (key && !hasSPS) {
    units.insert(units.begin(), {std::string_view(sps_), std::string_view(pps_)});
  }
  // The PTS has 33 bits and the RTP timestamp 32, so the cast drops the top bit and the timestamp
  // wraps.
  auto pkts = PacketizeH264(std::span<const std::string_view>(units), static_cast<std::uint32_t>(lastPTS_),
                            kH264PayloadType, ssrc_, seq_, kMaxRTPPayload);
  for (auto& p : pkts) stream_->Write(0, false, std::move(p));
}

void TSPublisher::klv(std::int64_t pts, std::string_view payload) {
  if (!stream_) {
    if (!reg_.OnMetadata) return;
    if (!standalone_) standalone_ = std::make_shared<Stream>(path_, nullptr, publisher_, source_);
    reg_.OnMetadata(standalone_, std::string(payload));
    return;
  }
  auto ts = static_cast<std::uint32_t>(pts != -1 ? pts : lastPTS_);
  while (!payload.empty()) {
    std::string_view piece = payload.substr(0, kMaxRTPPayload);
    // Removed before the header is written, so payload.empty() below is true just for the last
    // piece. With a limit of P bytes, 2P + 1 bytes go out as P, P and 1, all with the same
    // timestamp.
    payload.remove_prefix(piece.size());
    std::string pkt;
    pkt.reserve(12 + piece.size());
    MarshalRTP(pkt, payload.empty(), kKLVPayloadType, klvSeq_++, ts, klvSSRC_);
    pkt.append(piece);
    stream_->Write(1, false, std::move(pkt));
  }
}

namespace {

// Opens the socket the URL names. An empty host means all IPv4 addresses; a name is resolved and
// its first address taken. For a multicast group the first iface parameter chooses the interface.
net::awaitable<Result<udp::socket>> listenTS(std::string_view url) {
  auto ex = co_await net::this_coro::executor;
  auto u = boost::urls::parse_uri(url);
  if (!u) co_return Failf("parse {}: {}", quote(url), u.error().message());
  if (!u->has_port() || u->port().empty()) co_return Fail(ErrTSNoPort);
  std::string host(u->encoded_host_address());
  std::string port(u->port());
  udp::endpoint ep;
  if (host.empty()) {
    ep = udp::endpoint(udp::v4(), static_cast<unsigned short>(u->port_number()));
  } else {
    udp::resolver res(ex);
    auto [ec, eps] = co_await res.async_resolve(host, port, net::as_tuple(net::use_awaitable));
    if (ec || eps.empty()) co_return Failf("resolve {}: {}", host, ec ? ec.message() : "no address");
    ep = *eps.begin();
  }
  if (ep.address().is_multicast()) {
    std::optional<server::MulticastInterface> iface;
    for (auto p : u->params()) {
      if (p.key != "iface") continue;
      auto i = server::InterfaceByName(p.value);
      if (!i) co_return std::unexpected(i.error());
      iface = *i;
      break;
    }
    co_return server::OpenMulticast(ex, ep, iface ? &*iface : nullptr);
  }
  udp::socket s(ex);
  error_code ec;
  s.open(ep.protocol(), ec);
  // Bind runs only if open succeeded, so ec holds the first failure and one check covers both.
  if (!ec) s.bind(ep, ec);
  if (ec) co_return Failf("listen udp {}: {}", server::endpointText(ep.address(), ep.port()), ec.message());
  co_return s;
}

}  // namespace

namespace {

// One stream's worth of input: a silence or a stop of the stream ends it and
// the next datagram starts another on the same socket.
struct tsRun {
  // The callbacks capture this, so a run must not move in memory; PullTS holds it through a
  // unique_ptr. pub is declared before demux because the callbacks of demux use it.
  tsRun(Registry& reg, const std::string& path, const std::string& publisher, std::string source)
      : pub(reg, path, publisher, std::move(source)),
        demux([this](std::int64_t pts, std::string_view b) { pub.video(pts, b); },
              [this](std::int64_t pts, std::string_view b) { pub.klv(pts, b); }) {}
  TSPublisher pub;
  TSDemuxer demux;
  // Set once the stop handler is attached, so that a run attaches it one time.
  bool watching = false;
};

}  // namespace

// Runs one receive loop beside a watchdog coroutine; both share state. The loop feeds datagrams to
// the current tsRun and is woken by an aborted receive, after which the flags in state tell the
// reason.
net::awaitable<Status> PullTS(server::Runtime& rt, server::StopSignal& stop, Registry& reg, std::string url,
                              std::string path, std::string publisher, std::chrono::milliseconds silence,
                              std::function<void(const Status&)> onState) {
  (void)rt;
  auto ex = co_await net::this_coro::executor;
  auto opened = co_await listenTS(url);
  if (!opened) co_return std::unexpected(opened.error());
  // Everything here is touched on this coroutine's executor only. The
  // watchdog and a stream's stop wake the receive by cancelling it: the
  // socket stays open, so a sender that starts in a silence is heard.
  struct state {
    explicit state(udp::socket s) : sock(std::move(s)), dog(sock.get_executor()) {}
    udp::socket sock;
    net::steady_timer dog;
    // Moved on by each datagram; the watchdog compares it with the clock when it wakes.
    Clock::time_point deadline;
    bool closed = false;
    bool silent = false;         // the watchdog found the silence; data clears it
    bool streamStopped = false;  // the current run's stream was unpublished elsewhere
    std::uint64_t run = 0;       // counts runs, so that an old stream's stop is ignored
    void close() {
      if (closed) return;
      closed = true;
      error_code ec;
      sock.close(ec);
      dog.cancel();
    }
    void wake() {
      error_code ec;
      sock.cancel(ec);
    }
  };
  auto st = std::make_shared<state>(std::move(*opened));
  // Handlers hold the state weakly, so one that runs late finds nothing instead of keeping the
  // socket alive.
  std::weak_ptr<state> weak = st;
  auto watch = stop.OnStop([weak, ex] {
    // Posted to the executor because the stop may fire on another thread, while state has no lock.
    net::post(ex, [weak] {
      if (auto s = weak.lock()) s->close();
    });
  });
  st->deadline = Clock::now() + silence;
  net::co_spawn(
      ex,
      [](std::shared_ptr<state> s) -> net::awaitable<void> {
        while (!s->closed) {
          // Datagrams do not reset the timer. With 30 seconds of silence allowed and the last data
          // at second 20, it wakes at 30, finds the deadline at 50 and sleeps again. Once silent
          // it sleeps until data cancels the timer.
          s->dog.expires_at(s->silent ? Clock::time_point::max() : s->deadline);
          co_await s->dog.async_wait(net::as_tuple(net::use_awaitable));
          if (!s->closed && !s->silent && Clock::now() >= s->deadline) {
            s->silent = true;
            s->wake();
          }
        }
      }(st),
      net::detached);
  error_code lec;
  auto local = st->sock.local_endpoint(lec);
  const std::string source = "udp " + server::endpointText(local.address(), local.port());
  std::unique_ptr<tsRun> run;
  // The last picture is still in the demuxer: no unit start follows it.
  auto endRun = [&] {
    if (!run) return;
    // Raised before Unpublish, so a stop posted by the old stream no longer matches and cannot end
    // the next run.
    ++st->run;
    // Flushed before the stream is looked up: the last picture still needs it, and may even be the
    // one that publishes it.
    run->demux.Flush();
    if (run->pub.stream()) reg.Unpublish(run->pub.stream());
    run.reset();
  };
  bool reported = false;  // the current silence was told to onState
  std::unique_ptr<char[]> buf(new char[65536]);
  Status result = Ok();
  for (;;) {
    // A new run costs no stream yet; that is published only at its first usable key frame.
    if (!run) run = std::make_unique<tsRun>(reg, path, publisher, source);
    auto [ec, n] =
        co_await st->sock.async_receive(net::buffer(buf.get(), 65536), net::as_tuple(net::use_awaitable));
    // Checked ahead of ec, because a stop closes the socket and the failed receive must then end
    // in Ok.
    if (stop.Fired() || st->closed) break;
    if (ec == net::error::operation_aborted) {
      // Both reasons may be set at once; the second endRun then finds no run and returns.
      if (st->streamStopped) {
        st->streamStopped = false;
        endRun();
      }
      if (st->silent && !reported) {
        reported = true;
        endRun();
        if (onState) onState(Fail(ErrTSSilent));
      }
      continue;
    }
    if (ec) {
      result = Failf("udp: {}", ec.message());
      break;
    }
    st->deadline = Clock::now() + silence;
    if (st->silent) {
      st->silent = false;
      st->dog.cancel();
      // Data may arrive after the watchdog set silent but before the loop reported it. Then
      // reported is still false and onState hears of neither the silence nor its end.
      if (reported && onState) onState(Ok());
      reported = false;
    }
    std::string_view d(buf.get(), n);
    // RTP version 2 has 10 as its top two bits, as in 0x80, while the TS sync byte 0x47 starts
    // with 01. 13 bytes are the 12-byte header and at least one more. What ParseRTP refuses is
    // passed on as it came.
    if (n >= 13 && d[0] != 0x47 && (static_cast<unsigned char>(d[0]) & 0xc0) == 0x80) {
      if (auto p = ParseRTP(d)) d = p->Payload;
    }
    run->demux.Write(d);
    if (!run->pub.err()) {
      result = run->pub.err();
      break;
    }
    // The stream appears only at a key frame, so this is tested after each datagram until it
    // exists. The handler takes the run number along to tell whether its stream is still the
    // current one.
    if (!run->watching && run->pub.stream()) {
      run->watching = true;
      run->pub.stream()->Done().OnStop([weak, ex, gen = st->run] {
        net::post(ex, [weak, gen] {
          auto s = weak.lock();
          if (!s || s->closed || s->run != gen) return;
          s->streamStopped = true;
          s->wake();
        });
      });
    }
  }
  endRun();
  stop.Remove(watch);
  // Closing also cancels the timer, which lets the watchdog coroutine finish and release its share
  // of state.
  st->close();
  co_return result;
}

}  // namespace kelb::media
