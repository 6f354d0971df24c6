/*
 * Runs the live video service: it takes in streams over RTSP, RTSPS and RTMP and from configured
 * sources, and keeps the stored feeds in step with what is being published. Start installs the
 * registry hooks, opens the listeners and then starts the sources; both servers ask rtspAuth, and
 * the registry reports streams to onPublish and onUnpublish. Those two queue their store writes
 * through feedWork, which runs them one at a time and in order. The queue is guarded by workMu_,
 * the table of sources by srcMu_, and each source's error text by a mutex of its own.
 */
#include "server/video/live_video.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "media/live.hpp"
#include "media/mpegts.hpp"
#include "media/registry.hpp"
#include "media/rtmp_server.hpp"
#include "media/rtsp_client.hpp"
#include "media/rtsp_server.hpp"
#include "pki/handles.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/http/request.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/listen.hpp"
#include "server/video/recording.hpp"
#include "server/video/uas.hpp"

namespace kelb::server {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

using Groups = std::vector<std::string>;

// A source without a path is published under its name. Code that compares a source with a stream
// has to go through this and media::CleanPath, or the two would not match.
std::string sourcePathText(const VideoSource& s) {
  return s.path.empty() ? s.name : s.path;
}

// A stream whose groups were not set yields an empty list, which videoVisible reads as open to
// everyone signed in.
Groups streamGroups(const media::Stream& s) {
  auto g = s.MetaAs<Groups>("groups");
  return g ? *g : Groups{};
}

// The host of a Host header value, without the brackets of IPv6.
std::string hostHeaderHost(std::string_view h) {
  if (h.empty()) return {};
  if (h.front() == '[') {
    auto close = h.find(']');
    // A bracket that is never closed is no IPv6 literal, so the text is handed back whole.
    if (close == std::string_view::npos) return std::string(h);
    return std::string(h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  // Only a single colon separates a port: "cam:8443" gives "cam", while a bare "fe80::1" has
  // several and is kept whole.
  if (colon != std::string_view::npos && h.find(':') == colon) return std::string(h.substr(0, colon));
  return std::string(h);
}

struct StreamView {
  std::string path, publisher, source, started;
  int64_t readers = 0;
  uint64_t bytes = 0;
  // Unset until the stream has a description with at least one track, which sets it apart from an
  // empty list.
  std::optional<std::vector<std::string>> codecs;
  std::string rtsp, hls;
  bool browser = false;
  std::vector<std::string> groups;
  std::string lastData;
  bool recording = false;
  static constexpr auto fields() {
    using T = StreamView;
    return std::tuple{json::field("path", &T::path),
                      json::field("publisher", &T::publisher),
                      json::field("source", &T::source),
                      json::field("started", &T::started),
                      json::field("readers", &T::readers),
                      json::field("bytes", &T::bytes),
                      json::field("codecs", &T::codecs),
                      json::field("rtsp", &T::rtsp),
                      json::field("hls", &T::hls),
                      json::field("browser", &T::browser),
                      json::field("groups", &T::groups, json::omitempty),
                      json::field("lastData", &T::lastData),
                      json::field("recording", &T::recording)};
  }
};

// The optional members are left out of the JSON when unset: error for callers who are not
// administrators, live when the service is not running or the path is bad. A missing live
// therefore does not mean false.
struct SourceView {
  bool enabled = false;
  std::optional<std::string> error;
  std::optional<bool> live;
  std::string name, path;
  static constexpr auto fields() {
    using T = SourceView;
    return std::tuple{json::field("enabled", &T::enabled), json::field("error", &T::error, json::omitempty),
                      json::field("live", &T::live, json::omitempty), json::field("name", &T::name),
                      json::field("path", &T::path)};
  }
};

// The ports are the configured ones; a listener that failed to open still shows its number here.
struct StreamsReply {
  bool enabled = false;
  std::string publishURL;
  int64_t rtmpPort = 0;
  std::string rtmpURL;
  int64_t rtpPort = 0, rtspPort = 0, rtspsPort = 0;
  std::vector<SourceView> sources;
  std::vector<StreamView> streams;
  static constexpr auto fields() {
    using T = StreamsReply;
    return std::tuple{json::field("enabled", &T::enabled),     json::field("publishURL", &T::publishURL),
                      json::field("rtmpPort", &T::rtmpPort),   json::field("rtmpURL", &T::rtmpURL),
                      json::field("rtpPort", &T::rtpPort),     json::field("rtspPort", &T::rtspPort),
                      json::field("rtspsPort", &T::rtspsPort), json::field("sources", &T::sources),
                      json::field("streams", &T::streams)};
  }
};

}  // namespace

std::string scrubPassword(std::string_view text, std::string_view url) {
  std::string out(text);
  auto replaceAll = [&out](std::string_view what) {
    if (what.empty()) return;
    // The search goes on behind the three stars just written; otherwise a password of "*" would
    // match its own mask for ever.
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 3)) {
      out.replace(at, what.size(), "***");
    }
  };
  auto u = boost::urls::parse_uri(url);
  if (u) {
    if (u->has_password() && !u->encoded_password().empty()) {
      // The text may quote the password in either form: for "a%40b" both "a@b" and "a%40b" are
      // masked.
      replaceAll(std::string(u->password()));
      replaceAll(u->encoded_password());
    }
    return out;
  }
  // No URL to take the password from: whatever stands between "://" and
  // the last "@" of the authority goes.
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = url.substr(scheme + 3);
  // Cutting at the first slash keeps an "@" in the path from being taken for the end of the user
  // information.
  rest = rest.substr(0, rest.find('/'));
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return out;
  std::string_view info = rest.substr(0, at);
  // The whole "user:password" goes first, then the password alone where it stands by itself. In
  // the other order the pair would no longer match and the user name would stay.
  replaceAll(info);
  if (auto colon = info.find(':'); colon != std::string_view::npos) replaceAll(info.substr(colon + 1));
  return out;
}

// Only wires up the recorder and the telemetry helper; no port is opened before Start. The
// callbacks hold this, so the object must stay at its address for as long as the helpers may call
// them.
LiveVideo::LiveVideo(LiveVideoDeps d) : d_(std::move(d)), reg_(std::make_shared<media::Registry>()) {
  RecordingDeps rd;
  rd.rt = d_.rt;
  rd.log = d_.log;
  rd.config = d_.config;
  rd.dataDir = d_.dataDir;
  rd.liveOptions = [this] { return liveOptions(); };
  rd.identityGroups = d_.identityGroups;
  rec_ = std::make_unique<server::Recordings>(std::move(rd));
  UASDeps ud;
  ud.config = d_.config;
  ud.publish = d_.publish;
  // There is no request here to take a host from, so the URL gets the configured address.
  ud.rtspURL = [this](std::string_view path) { return rtspURL(nullptr, path); };
  uas_ = std::make_unique<UASTelemetry>(std::move(ud));
}

LiveVideo::~LiveVideo() = default;

void LiveVideo::Start() {
  auto cfg = d_.config();
  const VideoServerConfig& v = cfg->videoServer;
  if (!v.enabled) return;
  // Live feeds of a run that ended without its stop sequence would stay in
  // every client's list: nothing is published yet, so none is current.
  if (d_.videos) {
    // All returns a copy, so deleting from the store inside the loop does not disturb the
    // iteration.
    for (const VideoFeed& f : d_.videos->All()) {
      if (!isLiveFeed(f.UID)) continue;
      if (auto st = d_.videos->Delete(f.UID); !st) {
        d_.log.Warn("stale live video feed could not be removed", {{"uid", f.UID}, {"err", st.error()}});
      }
    }
  }
  reg_->MaxStreams = static_cast<int>(v.maxStreams);
  // The hooks have to be in place before a listener or source can publish: a stream that came
  // earlier would get neither groups nor a stored feed.
  reg_->OnPublish = [this](const media::StreamPtr& s) { onPublish(s); };
  reg_->OnUnpublish = [this](const media::StreamPtr& s) { onUnpublish(s); };
  if (d_.publish) {
    reg_->OnMetadata = [this](const media::StreamPtr& s, std::string unit) {
      uas_->onStreamMetadata(s, unit);
    };
  }
  // One function for both servers, so the same sign-in rules hold for RTSP and RTMP.
  auto auth = [this](std::string_view user, std::string_view pass, bool publish, std::string_view path,
                     std::string_view remote) { return rtspAuth(user, pass, publish, path, remote); };
  srv_ = std::make_unique<media::Server>(*d_.rt);
  // The servers get a plain pointer; reg_ is what keeps the registry alive, and it is shared by
  // both servers and the sources.
  srv_->Registry = reg_.get();
  srv_->Log = d_.log;
  srv_->IdleTimeout = 120s;
  srv_->Auth = auth;
  srv_->MaxConns = static_cast<int>(cfg->limits.maxClients);
  if (v.rtpPort > 0) {
    if (auto st = srv_->ListenUDP(cfg->bind, static_cast<int>(v.rtpPort)); !st) {
      d_.log.Warn("video server UDP transport unavailable, TCP still works",
                  {{"port", v.rtpPort}, {"err", st.error()}});
    }
  }
  if (v.rtspPort > 0) {
    auto l = d_.listen(v.rtspPort);
    if (!l) {
      d_.log.Error("video server could not start; change the RTSP port under Settings",
                   {{"port", v.rtspPort}, {"err", l.error()}});
      // A failed RTSP port ends the whole start: running_ stays false, and no RTSPS, RTMP or
      // source follows. RTSPS and RTMP failures further down are only logged. An RTSP port of 0
      // skips the listener without counting as a failure.
      srv_->Close();
      return;
    }
    (void)srv_->Serve(std::move((*l)->acceptor));
    rtspUp_ = true;
    d_.log.Info("video server listening", {{"rtsp", v.rtspPort}, {"rtp", v.rtpPort}});
  }
  if (v.rtspsPort > 0) {
    auto ctx = d_.tls ? d_.tls() : Result<std::shared_ptr<pki::SslContext>>(Fail("no server certificate"));
    // A missing certificate is turned into a listen error, so both failures take one path and ctx
    // holds a value wherever l does.
    Result<std::shared_ptr<Listener>> l = ctx ? d_.listen(v.rtspsPort) : std::unexpected(ctx.error());
    if (!l) {
      d_.log.Error("secure video server could not start", {{"port", v.rtspsPort}, {"err", l.error()}});
    } else {
      (void)srv_->Serve(std::move((*l)->acceptor), *ctx);
      rtspsUp_ = true;
      d_.log.Info("video server listening", {{"rtsps", v.rtspsPort}});
    }
  }
  if (v.rtmpPort > 0) {
    auto l = d_.listen(v.rtmpPort);
    if (!l) {
      d_.log.Error("RTMP ingest could not start", {{"port", v.rtmpPort}, {"err", l.error()}});
    } else {
      // Created only once the port is open, so a non-null rtmp_ also tells anonymousWarnings that
      // RTMP is up.
      rtmp_ = std::make_unique<media::RTMPServer>(*d_.rt);
      rtmp_->Registry = reg_.get();
      rtmp_->Auth = auth;
      rtmp_->Log = d_.log;
      rtmp_->MaxConns = static_cast<int>(cfg->limits.maxClients);
      (void)rtmp_->Serve(std::move((*l)->acceptor));
      d_.log.Info("video server listening", {{"rtmp", v.rtmpPort}});
    }
  }
  // Reached even when RTSPS or RTMP failed. The stream list, the stop call and the warnings treat
  // the service as off until this is set.
  running_ = true;
  for (const VideoSource& src : v.sources) {
    if (src.enabled) startVideoSource(src);
  }
}

// Shuts the servers before the streams, so that no new publisher comes in through them while
// CloseAll runs. The source loops are not ended here; they watch d_.stop.
void LiveVideo::Close() {
  if (rtmp_) rtmp_->Close();
  if (srv_) srv_->Close();
  reg_->CloseAll();
}

// Queues a job and starts a worker only if none is active. Since working_ is changed under the
// same lock as the queue, a new job is either seen by the running worker or starts a new one, and
// two workers cannot overlap.
void LiveVideo::feedWork(std::function<void()> fn) {
  {
    std::lock_guard lk(workMu_);
    work_.push_back(std::move(fn));
    if (working_) return;
    working_ = true;
  }
  auto run = [this] {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lk(workMu_);
        if (work_.empty()) {
          working_ = false;
          return;
        }
        // Takes the whole queue at once and runs it without the lock, so callers can add jobs
        // while a store write is still syncing. Jobs added meanwhile form the next batch, which
        // keeps the order.
        batch.swap(work_);
      }
      for (auto& f : batch) f();
    }
  };
  if (d_.blocking) {
    d_.blocking(run);
  } else {
    // Without d_.blocking the jobs run on the calling thread, before feedWork returns.
    run();
  }
}

// Decides on one attempt to publish or play and returns the user's name, which is empty for an
// anonymous client. ErrSignInRequired is for a client that gave no user name; refused credentials
// and missing rights give ErrForbidden.
Result<std::string> LiveVideo::rtspAuth(std::string_view user, std::string_view password, bool publish,
                                        std::string_view path, std::string_view remote) {
  auto cfg = d_.config();
  const VideoServerConfig& v = cfg->videoServer;
  auto cleaned = media::CleanPath(path);
  // The path of a configured source is the camera's: another publisher
  // there would take over its feed under the same uid.
  auto sourcePath = [&] {
    if (!cleaned) return false;
    // Sources that are switched off count as well, so their paths stay reserved. Both sides are
    // cleaned before the comparison, so that different spellings of a path still match.
    return std::any_of(v.sources.begin(), v.sources.end(), [&](const VideoSource& s) {
      auto p = media::CleanPath(sourcePathText(s));
      return p && *p == *cleaned;
    });
  };
  if (user.empty()) {
    if (publish) {
      if (!v.anonymousPublish) return Fail(media::ErrSignInRequired);
      if (sourcePath()) return Fail(ErrForbidden);
      return std::string();
    }
    // The feeds TAK clients are given carry no credentials: with anonymous
    // reading on they play every stream, whatever its groups. The groups
    // hold for those who sign in.
    if (!v.anonymousRead) return Fail(media::ErrSignInRequired);
    return std::string();
  }
  // Once a user name is given, it has to check out: a wrong password is refused even where
  // anonymous reading is on.
  auto id = d_.checkPassword(remoteHost(remote), user, password);
  if (!id) return Fail(ErrForbidden);
  if (publish) {
    if (sourcePath()) return Fail(ErrForbidden);
    return (*id)->Name;
  }
  media::StreamPtr s = running_ && cleaned ? reg_->Get(*cleaned) : nullptr;
  // With no stream at the path there are no groups to test, so the reader passes this check.
  if (!s || streamVisible(*id, *s)) return (*id)->Name;
  return Fail(ErrForbidden);
}

// Names only listeners that really opened, for example "rtsp 8554, rtsps 8322". If none did, there
// is no warning, whatever the settings say.
std::vector<std::string> LiveVideo::anonymousWarnings() const {
  std::vector<std::string> out;
  if (!running_) return out;
  auto cfg = d_.config();
  const VideoServerConfig& v = cfg->videoServer;
  auto ports = [&](bool withRTMP) {
    std::string where;
    auto add = [&where](std::string_view name, int64_t port) {
      if (!where.empty()) where += ", ";
      where += fmt::format("{} {}", name, port);
    };
    if (rtspUp_) add("rtsp", v.rtspPort);
    if (rtspsUp_) add("rtsps", v.rtspsPort);
    // RTMP only takes streams in, so it belongs in the warning about publishing and not in the one
    // about watching.
    if (withRTMP && rtmp_) add("rtmp", v.rtmpPort);
    return where;
  };
  if (v.anonymousRead) {
    if (std::string where = ports(false); !where.empty()) {
      out.push_back(fmt::format(
          "every live video stream can be watched without a sign-in on {}: set videoServer.anonymousRead "
          "to false to require one",
          where));
    }
  }
  if (v.anonymousPublish) {
    if (std::string where = ports(true); !where.empty()) {
      out.push_back(fmt::format(
          "live video can be published without a sign-in on {}: set videoServer.anonymousPublish to false "
          "to require one",
          where));
    }
  }
  return out;
}

bool LiveVideo::streamVisible(const IdentityPtr& id, const media::Stream& s) const {
  return videoVisible(id, streamGroups(s), d_.mask);
}

void LiveVideo::onPublish(const media::StreamPtr& s) {
  auto cfg = d_.config();
  const VideoServerConfig& v = cfg->videoServer;
  Groups groups;
  // Streams from configured sources carry the source's name as publisher, which is no account, so
  // their groups come from the configuration by path. If several sources share the path, the last
  // one decides.
  if (s->Source.starts_with("pull ") || s->Source.starts_with("udp ")) {
    for (const VideoSource& src : v.sources) {
      auto p = media::CleanPath(sourcePathText(src));
      if (p && *p == s->Name) groups = src.groups;
    }
  } else if (d_.userGroups) {
    // The account as it is now: a change of its groups since the sign-in
    // counts, and a user in no group publishes to everyone, as the
    // anonymous publisher does.
    if (auto g = d_.userGroups(s->Publisher)) groups = std::move(*g);
  }
  // Set before the first packet: readers and the metadata hook look at it.
  s->SetMeta("groups", std::make_shared<Groups>(groups));
  // The packager starts with the stream: HLS then holds it from its first
  // key frame on, and the first playlist needs no wait. A stream without
  // H.264 video has none.
  (void)media::LiveFor(s, liveOptions());
  d_.log.Info("live video stream available",
              {{"path", s->Name}, {"by", s->Publisher}, {"source", s->Source}});
  // Stands before the early return below, so recording works without a feed store or an RTSP port.
  if (rec_->shouldRecord(s->Name)) rec_->startRecording(s);
  // A live feed pointing at port 0 would send clients to 554, where
  // nothing of ours listens.
  if (!d_.videos || v.rtspPort <= 0) return;
  VideoFeed f;
  f.UID = liveFeedUID(s->Name);
  f.Alias = s->Name;
  f.Protocol = "rtsp";
  f.Address = cfg->address;
  f.Port = v.rtspPort;
  f.Path = "/" + s->Name;
  f.Buffer = "-1";
  f.Timeout = "5000";
  f.RTSPReliable = "1";
  f.Groups = std::move(groups);
  f.Creator = s->Publisher;
  f.Active = true;
  // The queued job must not keep an ended stream alive, so it holds only a weak pointer.
  std::weak_ptr<media::Stream> weak = s;
  feedWork([this, f = std::move(f), weak]() mutable {
    auto st = weak.lock();
    // The stream may have ended while the job waited; storing its feed now would list a stream
    // that is gone.
    if (!st || st->Closed()) return;
    if (auto r = d_.videos->Put(std::move(f)); !r) {
      d_.log.Warn("live video feed could not be stored", {{"err", r.error()}});
    }
  });
}

void LiveVideo::onUnpublish(const media::StreamPtr& s) {
  // Its packager finishes the last segment after this; players asking
  // meanwhile find it here rather than a missing stream.
  if (auto lp = media::CurrentLive(s)) ended_->add(lp, endedKeep());
  uas_->forget(s->Name);
  if (!d_.videos) return;
  std::string path = s->Name;
  // Jobs run in order, so a quick reconnect ends well either way: this one sees the new stream and
  // leaves the feed alone, or it deletes the feed and the new stream's later job stores it again.
  feedWork([this, path] {
    // A newer stream at the path keeps its feed.
    if (reg_->Get(path)) return;
    if (auto st = d_.videos->Delete(liveFeedUID(path)); !st) {
      d_.log.Warn("live video feed could not be removed", {{"err", st.error()}});
    }
  });
}

// Starts one coroutine that pulls the source again and again until the stop signal. A bad path is
// only logged; no state is entered then, so sourceError finds nothing for the source.
void LiveVideo::startVideoSource(const VideoSource& src) {
  auto path = media::CleanPath(sourcePathText(src));
  if (!path) {
    d_.log.Warn("video source has a bad path", {{"source", src.name}, {"err", path.error()}});
    return;
  }
  // Shared between the table and the coroutine, so that sourceError can read the text while the
  // source runs.
  auto state = std::make_shared<SourceState>();
  {
    std::lock_guard lk(srcMu_);
    sources_[src.name] = state;
  }
  auto& rt = *d_.rt;
  auto ex = rt.Loop(rt.NextLoop()).get_executor();
  media::PullOptions o;
  o.url = src.url;
  o.insecure = src.insecure;
  o.path = *path;
  o.publisher = src.name.empty() ? "source" : src.name;
  // The lambda captures nothing and gets all it needs as parameters: those are copied into the
  // coroutine frame, whereas captures would be gone with the temporary lambda at the first
  // suspension.
  Spawn(*d_.tasks, ex, "video source", d_.log,
        [](LiveVideo* self, media::PullOptions o, std::shared_ptr<SourceState> state,
           std::shared_ptr<media::Registry> reg) -> net::awaitable<void> {
          StopSignal& stop = *self->d_.stop;
          SourceBackoff backoff{self->d_.backoffUnit, self->d_.backoffUnit};
          auto timer = std::make_shared<net::steady_timer>(co_await net::this_coro::executor);
          // The signal may fire on another thread and a timer is not thread-safe, so the cancel is
          // posted to the timer's own executor. The shared pointer keeps the timer alive until
          // that has run.
          auto cancel =
              stop.OnStop([timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); });
          // Each round is one connection or listening socket: run it until it ends, note the
          // error, wait, try again.
          while (!stop.Fired()) {
            auto began = std::chrono::steady_clock::now();
            // One co_await per statement: GCC 12 mishandles one inside ?:.
            Status st = Ok();
            if (media::IsTSURL(o.url)) {
              // A listening source returns only when its socket fails: the
              // back-off below is for that and for sources that dial out.
              auto onState = [self, state, name = o.publisher, url = o.url](const Status& s) {
                {
                  std::lock_guard lk(state->mu);
                  // Clears the text when packets arrive again and sets it on silence, so an
                  // administrator sees the present state while PullTS is still running.
                  state->err = s ? std::string() : s.error().message();
                }
                if (s) {
                  self->d_.log.Info("video source receives again", {{"source", name}});
                } else {
                  self->d_.log.Info("video source is silent; still listening",
                                    {{"source", name}, {"url", scrubPassword(url, url)}});
                }
              };
              st = co_await media::PullTS(*self->d_.rt, stop, *reg, o.url, o.path, o.publisher,
                                          self->d_.tsSilence, std::move(onState));
            } else {
              st = co_await media::Pull(*self->d_.rt, stop, *reg, o);
            }
            if (stop.Fired()) break;
            if (!st) {
              std::lock_guard lk(state->mu);
              // The message may quote the URL, and the streams API shows this text, so the
              // password is masked before it is stored.
              state->err = scrubPassword(st.error().message(), o.url);
            }
            // The wait depends on how long the round lasted, so began has to be taken anew for
            // each round.
            timer->expires_after(backoff.after(std::chrono::steady_clock::now() - began));
            // A cancel that ran before the wait begins has nothing to end, so the signal is looked
            // at once more; otherwise shutdown could sit through a whole back-off.
            if (stop.Fired()) break;
            // as_tuple hands a cancelled wait back as an error code instead of throwing, so the
            // loop ends normally and the callback below is still removed.
            co_await timer->async_wait(net::as_tuple(net::use_awaitable));
          }
          stop.Remove(cancel);
        }(this, std::move(o), state, reg_));
}

// nullopt means that no source was started under that name, because it is disabled or has a bad
// path, for instance.
std::optional<std::string> LiveVideo::sourceError(std::string_view name) const {
  std::shared_ptr<SourceState> st;
  {
    std::lock_guard lk(srcMu_);
    auto it = sources_.find(name);
    if (it == sources_.end()) return std::nullopt;
    // The shared pointer is copied out so that srcMu_ is released before the state's own mutex is
    // taken; the two are not held together.
    st = it->second;
  }
  std::lock_guard lk(st->mu);
  return st->err;
}

std::string LiveVideo::urlHost(const Request* r) const {
  std::string host = d_.config()->address;
  if (r) {
    std::string h = hostHeaderHost(r->header("Host"));
    // The Host header wins over the configured address, so the URL names the server the way this
    // client reached it.
    if (!h.empty()) host = h;
  }
  // A colon can only come from an IPv6 address here, as hostHeaderHost has removed port and
  // brackets: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

std::string LiveVideo::rtspURL(const Request* r, std::string_view path) const {
  return fmt::format("rtsp://{}:{}/{}", urlHost(r), d_.config()->videoServer.rtspPort, path);
}

std::string LiveVideo::rtmpURL(const Request* r) const {
  int64_t port = d_.config()->videoServer.rtmpPort;
  if (port <= 0) return {};
  // NAME, USER and PASSWORD are placeholders for the reader to fill in, not values of this server.
  // The text is empty when the RTMP port is 0.
  return fmt::format("rtmp://{}:{}/live/NAME?user=USER&pass=PASSWORD", urlHost(r), port);
}

// Answers with the settings, the running streams and the configured sources, the last two cut down
// to what the caller may see. Sources are listed even while the service is off, then without a
// live flag.
void LiveVideo::apiStreams(Request& r, Response& w) {
  auto cfg = d_.config();
  const VideoServerConfig& v = cfg->videoServer;
  IdentityPtr id = identityOf(r);
  const bool admin = id && id->Admin;
  StreamsReply out;
  out.enabled = v.enabled && running_;
  out.rtspPort = v.rtspPort;
  out.rtspsPort = v.rtspsPort;
  out.rtmpPort = v.rtmpPort;
  out.rtpPort = v.rtpPort;
  out.rtmpURL = rtmpURL(&r);
  out.publishURL = rtspURL(&r, "live/NAME");
  if (running_) {
    for (const media::StreamPtr& s : reg_->List()) {
      // Tested before anything is filled in, so a hidden stream leaves no trace in the reply.
      if (!streamVisible(id, *s)) continue;
      StreamView sv;
      sv.path = s->Name;
      sv.publisher = s->Publisher;
      sv.source = s->Source;
      sv.started = RFC3339Local(s->Started);
      sv.readers = static_cast<int64_t>(s->Readers());
      sv.bytes = s->BytesIn.load();
      if (s->Desc && !s->Desc->Tracks.empty()) {
        sv.codecs.emplace();
        for (const auto& t : s->Desc->Tracks) {
          // A track without a codec name is listed by its media kind, such as "video".
          sv.codecs->push_back(t.Codec.empty() ? t.Media : t.Codec);
          // Only H.264 video counts as playable in a browser, matching the packager, which makes
          // HLS from nothing else.
          if (t.Media == "video" && t.Codec == "H264") sv.browser = true;
        }
      }
      sv.rtsp = rtspURL(&r, s->Name);
      sv.hls = "/api/video/live/" + s->Name + "/index.m3u8";
      sv.groups = streamGroups(*s);
      auto last = s->LastPacket();
      // A time still at the clock's epoch is formatted by RFC3339Time and not converted to local
      // time.
      sv.lastData = last == std::chrono::system_clock::time_point{} ? RFC3339Time(last) : RFC3339Local(last);
      sv.recording = rec_->isRecording(s->Name);
      out.streams.push_back(std::move(sv));
    }
  }
  for (const VideoSource& src : v.sources) {
    // Sources name internal cameras: users see those of their groups,
    // and only administrators the failure texts.
    if (!videoVisible(id, src.groups, d_.mask)) continue;
    SourceView sv;
    sv.name = src.name;
    sv.path = sourcePathText(src);
    sv.enabled = src.enabled;
    if (admin) sv.error = sourceError(src.name);
    // Cleaned as in startVideoSource, since the registry knows the stream by its cleaned path.
    auto p = media::CleanPath(sv.path);
    if (p && running_) sv.live = reg_->Get(*p) != nullptr;
    out.sources.push_back(std::move(sv));
  }
  writeJSON(w, 200, out);
}

void LiveVideo::apiStreamStop(Request& r, Response& w) {
  if (!running_) return apiError(w, 404, "the video server is off");
  media::StreamPtr s = reg_->Get(r.pathValue("rest"));
  if (!s) return apiError(w, 404, "no live stream at that path");
  // The stored feed is not touched here; its removal is left to onUnpublish. A configured source
  // is not switched off by this, as its pull loop watches only the stop signal.
  reg_->Unpublish(s);
  w.result(204);
}

// Counts every stream whatever its groups, so the totals can exceed what a user sees in the list.
// Readers are read stream by stream while clients come and go, so the sum is not one exact moment.
std::pair<int64_t, int64_t> LiveVideo::counts() const {
  int64_t streams = 0, readers = 0;
  for (const auto& s : reg_->List()) {
    ++streams;
    readers += static_cast<int64_t>(s->Readers());
  }
  return {streams, readers};
}

}  // namespace kelb::server
