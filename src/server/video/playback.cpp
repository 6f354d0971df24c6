// Live playback over HTTP: HLS (playlist, initialization segment, media
// segments) and one endless progressive MP4 per request. A request whose
// answer must wait for the packager (its first key frame, its first
// segment) or that streams takes the connection over and waits in a
// coroutine, so no network or blocking-pool thread is held.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "media/live.hpp"
#include "server/http/stream.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/spawn.hpp"
#include "server/video/live_video.hpp"

namespace kelb::server {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPlayReadyWait = 8s;
constexpr auto kFirstSegmentWait = 6s;
constexpr auto kPlaylistPoll = 200ms;
constexpr auto kWriteLimit = 15s;

// The number of "seg<n>.m4s"; none when the text between is no decimal
// integer (a sign and leading zeros are taken).
std::optional<std::int64_t> segmentNumber(std::string_view name) {
  std::string_view digits = name.substr(3, name.size() - 3 - 4);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool isSegmentName(std::string_view name) {
  return name.size() > 3 && name.starts_with("seg") && name.ends_with(".m4s") && name.size() >= 7;
}

void playbackHeaders(Response& w) {
  w.set(http::field::cache_control, "no-store");
  w.set("X-Content-Type-Options", "nosniff");
}

// The answer for a ready Live, except live.mp4; none while the playlist
// has no finished segment yet.
std::optional<Response> readyAnswer(media::Live& live, std::string_view file) {
  Response w;
  if (file == "index.m3u8") {
    auto pl = live.Playlist();
    if (!pl) return std::nullopt;
    w.result(200);
    w.set(http::field::content_type, "application/vnd.apple.mpegurl");
    w.body() = std::move(*pl);
  } else if (file == "init.mp4") {
    w.result(200);
    w.set(http::field::content_type, "video/mp4");
    w.body() = live.Init();
  } else if (isSegmentName(file)) {
    auto n = segmentNumber(file);
    auto seg = n ? live.Segment(*n) : nullptr;
    if (!seg) {
      apiError(w, 404, "segment expired");
    } else {
      w.result(200);
      w.set(http::field::content_type, "video/iso.segment");
      w.body() = *seg;
    }
  } else {
    apiError(w, 404, "not found");
  }
  playbackHeaders(w);
  return w;
}

// The status line and header of an answer written on a taken-over
// connection, which closes after it.
std::string headText(Response& w, std::optional<std::size_t> length) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", w.result_int(), std::string_view(http::obsolete_reason(w.result())));
  w.set(http::field::date, fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::time(nullptr))));
  w.set(http::field::connection, "close");
  if (length) w.set(http::field::content_length, std::to_string(*length));
  for (const auto& f : w.base())
    out += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
  out += "\r\n";
  return out;
}

// Writes everything or fails; the watchdog closes a connection that takes
// more than kWriteLimit for one write.
struct Conn {
  explicit Conn(std::shared_ptr<Stream> s) : s(std::move(s)) {}
  std::shared_ptr<Stream> s;
  bool writing = false;
  Clock::time_point since;
  bool gone = false;

  net::awaitable<bool> write(std::vector<std::string_view> parts) {
    writing = true;
    since = Clock::now();
    std::size_t i = 0;
    std::size_t skip = 0;
    while (i < parts.size()) {
      Stream::Buffers b;
      for (std::size_t k = i; k < parts.size() && b.n < b.b.size(); ++k) {
        std::string_view p = k == i ? parts[k].substr(skip) : parts[k];
        if (!p.empty()) b.b[b.n++] = net::buffer(p.data(), p.size());
      }
      if (b.n == 0) break;
      auto [ec, n] = co_await s->write(b);
      if (ec) {
        writing = false;
        gone = true;
        co_return false;
      }
      while (i < parts.size() && n >= parts[i].size() - skip) {
        n -= parts[i].size() - skip;
        skip = 0;
        ++i;
      }
      skip += n;
    }
    writing = false;
    co_return true;
  }

  net::awaitable<void> answer(Response w) {
    std::string head = headText(w, w.body().size());
    std::vector<std::string_view> parts;
    parts.push_back(head);
    parts.push_back(w.body());
    co_await write(std::move(parts));
    s->shutdownSend();
    s->close();
  }
};

// The initialization segment, then every fragment of a viewer, until the
// client leaves or stops reading, the viewer is dropped or the server stops.
net::awaitable<void> serveLiveMP4(Runtime& rt, std::shared_ptr<Conn> c, media::LivePtr lp) {
  auto ex = co_await net::this_coro::executor;
  Response w;
  w.result(200);
  const std::string codec = lp->Codec();
  w.set(http::field::content_type, fmt::format("video/mp4; codecs=\"{}\"", codec));
  w.set("X-Codec", codec);
  playbackHeaders(w);
  const std::string head = headText(w, std::nullopt);
  const std::string init = lp->Init();
  std::vector<std::string_view> first;
  first.push_back(head);
  first.push_back(init);
  if (!co_await c->write(std::move(first))) {
    c->s->close();
    co_return;
  }
  auto v = lp->Watch();
  auto wake = std::make_shared<media::AsyncWake>(ex);
  v->C.SetSink(wake);
  auto stopID = rt.stop().OnStop([wake] { wake->Wake(); });
  // A client that leaves is noticed by reading: its end (or anything it
  // sends) ends the answer at once, releasing the viewer.
  auto done = std::make_shared<bool>(false);
  net::co_spawn(
      ex,
      [](std::shared_ptr<Conn> c, std::shared_ptr<media::AsyncWake> wake,
         std::shared_ptr<bool> done) -> net::awaitable<void> {
        std::string buf(512, '\0');
        while (!*done) {
          auto [ec, n] = co_await c->s->read(net::buffer(buf.data(), buf.size()));
          if (ec) break;
        }
        c->gone = true;
        wake->Wake();
      }(c, wake, done),
      net::detached);
  net::co_spawn(
      ex,
      [](std::shared_ptr<Conn> c, std::shared_ptr<bool> done) -> net::awaitable<void> {
        net::steady_timer t(co_await net::this_coro::executor);
        while (!*done) {
          t.expires_after(1s);
          boost::system::error_code ec;
          co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
          if (c->writing && Clock::now() - c->since > kWriteLimit) c->s->close();
        }
      }(c, done),
      net::detached);
  std::vector<media::FragmentRef> batch;
  while (!c->gone && !rt.stop().Fired()) {
    batch.clear();
    if (v->C.Drain(batch, 16) == 0) {
      if (v->Done()) break;
      co_await wake->wait();
      continue;
    }
    std::vector<std::string_view> parts;
    parts.reserve(batch.size());
    for (const auto& f : batch) parts.push_back(f->Data);
    if (!co_await c->write(std::move(parts))) break;
  }
  *done = true;
  rt.stop().Remove(stopID);
  v->C.SetSink(nullptr);
  lp->Unwatch(v);
  c->s->close();
}

}  // namespace

media::LiveOptions LiveVideo::liveOptions() const {
  media::LiveOptions o;
  o.rt = d_.rt;
  if (d_.liveIdle.count() > 0) {
    o.idle = d_.liveIdle;
    o.tick = std::max<std::chrono::milliseconds>(d_.liveIdle / 12, 10ms);
  }
  // Weak: the ended streams hold their packagers, which hold this.
  o.ended = [weak = std::weak_ptr<EndedStreams>(ended_), keep = endedKeep()](const media::LivePtr& l) {
    if (auto ended = weak.lock()) ended->add(l, keep);
  };
  return o;
}

std::chrono::milliseconds LiveVideo::endedKeep() const {
  // Longer than any playlist lasts (seven segments of a few seconds), so a
  // player that was on it reaches its end.
  return d_.liveIdle.count() > 0 ? d_.liveIdle : std::chrono::milliseconds(60s);
}

void LiveVideo::EndedStreams::add(const media::LivePtr& live, std::chrono::milliseconds keep) {
  const auto now = Clock::now();
  std::lock_guard lk(mu);
  pruneLocked(now);
  byPath[live->stream()->Name] = Entry{live, now + keep};
  while (byPath.size() > kMaxEnded) {
    auto first = std::min_element(byPath.begin(), byPath.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    });
    byPath.erase(first);
  }
}

media::LivePtr LiveVideo::EndedStreams::find(std::string_view path) {
  auto name = media::CleanPath(path);
  if (!name) return nullptr;
  std::lock_guard lk(mu);
  pruneLocked(Clock::now());
  auto it = byPath.find(*name);
  return it == byPath.end() ? nullptr : it->second.live;
}

void LiveVideo::EndedStreams::pruneLocked(Clock::time_point now) {
  std::erase_if(byPath, [now](const auto& e) { return e.second.until <= now; });
}

void LiveVideo::apiLiveStream(Request& r, Response& w) {
  if (!running_) return apiError(w, 404, "the video server is off");
  const std::string rest = r.pathValue("rest");
  const auto slash = rest.rfind('/');
  if (slash == std::string::npos) return apiError(w, 404, "not found");
  const std::string file = rest.substr(slash + 1);
  const std::string_view path = std::string_view(rest).substr(0, slash);
  media::StreamPtr s = reg_->Get(path);
  media::LivePtr lp;
  if (!s) {
    // A stream that ended a moment ago: its playlist, now with its end,
    // and its segments stay for the players still on their way there. A
    // progressive MP4 of it has nothing left to give.
    lp = ended_->find(path);
    if (!lp || !streamVisible(identityOf(r), *lp->stream()) || file == "live.mp4" ||
        (lp->Stopped() && !lp->Ended()))
      return apiError(w, 404, "no live stream at that path");
  } else {
    if (!streamVisible(identityOf(r), *s)) return apiError(w, 404, "no live stream at that path");
    auto live = media::LiveFor(s, liveOptions());
    if (!live) return apiError(w, 415, live.error());
    lp = *live;
  }
  Status ready = lp->Readiness();
  if (ready && file != "live.mp4") {
    if (auto a = readyAnswer(*lp, file)) {
      static_cast<BeastResponse&>(w) = std::move(static_cast<BeastResponse&>(*a));
      return;
    }
  }
  if (!r.upgradable || !d_.rt) {
    // Served in process: nothing to wait on without holding the caller.
    if (!ready) return apiError(w, 503, ready.error());
    playbackHeaders(w);
    return apiError(w, 503, "the first segment is not ready yet");
  }
  Runtime* rt = d_.rt;
  Logger log = d_.log;
  w.deferred = true;
  w.takeover = [rt, log, lp, file](std::unique_ptr<Stream> stream, std::string) {
    std::shared_ptr<Stream> sp(std::move(stream));
    auto ex = sp->get_executor();
    Spawn(*rt, ex, "live playback", log,
          [](Runtime* rt, std::shared_ptr<Stream> sp, media::LivePtr lp,
             std::string file) -> net::awaitable<void> {
            auto c = std::make_shared<Conn>(sp);
            auto stopID = rt->stop().OnStop([sp] { net::post(sp->get_executor(), [sp] { sp->close(); }); });
            Status st = co_await media::AsyncWait(lp, kPlayReadyWait);
            if (!st) {
              Response w;
              apiError(w, 503, st.error());
              co_await c->answer(std::move(w));
            } else if (file != "live.mp4") {
              auto a = readyAnswer(*lp, file);
              net::steady_timer t(co_await net::this_coro::executor);
              const auto until = Clock::now() + kFirstSegmentWait;
              while (!a && Clock::now() < until && !rt->stop().Fired()) {
                t.expires_after(kPlaylistPoll);
                boost::system::error_code ec;
                co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
                a = readyAnswer(*lp, file);
              }
              if (!a) {
                a.emplace();
                playbackHeaders(*a);
                apiError(*a, 503, "the first segment is not ready yet");
              }
              co_await c->answer(std::move(*a));
            } else {
              co_await serveLiveMP4(*rt, c, lp);
            }
            rt->stop().Remove(stopID);
          }(rt, sp, lp, file));
  };
}

}  // namespace kelb::server
