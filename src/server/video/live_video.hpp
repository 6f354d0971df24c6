// The live video service: the stream registry, the RTSP, RTSPS and RTMP
// listeners, the configured sources (cameras pulled over RTSP, MPEG-TS
// received over UDP or RTP), the access decision of every publisher and
// player, the live feed of every published stream, and the dashboard's
// stream list and stop route. Also the TAK video connection routes, which
// serve the feed store with or without the service.
//
//   LiveVideo live(deps);
//   live.Start();                  // logs its own failures
//   if (live.Running()) ...
//   ...
//   live.Close();                  // listeners, connections, every stream
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/log.hpp"
#include "server/http/routes.hpp"
#include "server/video/feeds.hpp"

namespace kelb::pki {
class SslContext;
}
namespace kelb::media {
struct LiveOptions;
class Live;
class Registry;
class Server;
class RTMPServer;
class Stream;
}  // namespace kelb::media

namespace kelb::server {

struct Config;
struct VideoSource;
class Runtime;
class Listener;
class StopSignal;
class TaskGroup;
class Recordings;
class UASTelemetry;

// A caller who gave a user name and may not do what they asked.
inline constexpr ErrorId ErrForbidden{"forbidden"};

// At most this many feeds are taken from one upload.
inline constexpr size_t kMaxFeedsPerUpload = 100;

struct VideoRouteDeps {
  Videos* videos = nullptr;  // no routes without it
  MaskFn mask;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  Logger log;
};
// GET and POST /Marti/vcm, GET and POST /Marti/api/video, GET and DELETE
// /Marti/api/video/{uid}, and the dashboard's DELETE /api/video/{uid}.
void videoFeedRoutes(VideoRouteDeps d, const RouteAdders& add);

struct LiveVideoDeps {
  Runtime* rt = nullptr;
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  Videos* videos = nullptr;  // live feeds are kept only with it
  MaskFn mask;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // The account password, the account's enrollment code (left unspent) or
  // the outside directory; failures count against the address.
  std::function<Result<IdentityPtr>(std::string_view address, std::string_view user,
                                    std::string_view password)>
      checkPassword;
  // The write groups of the stored account of that name, as they are at
  // the moment of asking; none when there is no such account.
  std::function<std::optional<std::vector<std::string>>(std::string_view user)> userGroups;
  // A tracked TCP listener on the configured bind address.
  std::function<Result<std::shared_ptr<Listener>>(int64_t port)> listen;
  // The context of the RTSPS listener (the current server certificate at
  // every handshake); a failure keeps RTSPS off.
  std::function<Result<std::shared_ptr<pki::SslContext>>()> tls;
  // Runs fn on the blocking pool as a counted task.
  std::function<void(std::function<void()>)> blocking;
  StopSignal* stop = nullptr;  // the server's: ends every source
  TaskGroup* tasks = nullptr;  // counts the source tasks
  // The unit of the source back-off (1 s; tests shorten it).
  std::chrono::milliseconds backoffUnit{1000};
  // Recordings live under its folder "recordings".
  std::string dataDir;
  // How long an unused live packager lives, and how long the playlist of a
  // stream that ended stays (a minute; tests shorten it).
  std::chrono::milliseconds liveIdle{0};
  // The silence after which an MPEG-TS input has ended (30 s; tests
  // shorten it).
  std::chrono::milliseconds tsSilence{30000};
  // Sends an event to the named groups, to everyone when the list is
  // empty; without it drone telemetry is not shown.
  std::function<void(cot::Event, const std::vector<std::string>& groups)> publish;
};

class LiveVideo {
 public:
  explicit LiveVideo(LiveVideoDeps d);
  ~LiveVideo();
  LiveVideo(const LiveVideo&) = delete;
  LiveVideo& operator=(const LiveVideo&) = delete;

  // Opens the listeners and starts the sources as the configuration says;
  // every failure is logged. Running() tells whether the service came up.
  void Start();
  bool Running() const { return running_; }
  // Closes the RTMP and RTSP servers and unpublishes every stream.
  void Close();

  media::Registry& Registry() { return *reg_; }

  // The access decision of RTSP and RTMP callers: the user name to record,
  // ErrSignInRequired or ErrForbidden.
  Result<std::string> rtspAuth(std::string_view user, std::string_view password, bool publish,
                               std::string_view path, std::string_view remote);
  bool streamVisible(const IdentityPtr& id, const media::Stream& s) const;
  // What anyone who reaches the running service's ports may do without a
  // sign-in, one warning per setting that allows it; empty when nothing.
  std::vector<std::string> anonymousWarnings() const;

  // The RTSP address of a stream path and the RTMP publishing pattern
  // (empty when RTMP is off), for the host the request reached.
  std::string rtspURL(const Request* r, std::string_view path) const;
  std::string rtmpURL(const Request* r) const;

  // The last failure of a started source; none when it was not started.
  std::optional<std::string> sourceError(std::string_view name) const;

  // Streams and sources in one object, the members of GET /api/video/streams.
  void apiStreams(Request& r, Response& w);
  void apiStreamStop(Request& r, Response& w);
  // GET /api/video/live/{rest...}: HLS and the progressive MP4; the HLS of
  // a stream that ended stays for a while, so players reach its end.
  void apiLiveStream(Request& r, Response& w);
  media::LiveOptions liveOptions() const;
  // The recording service: present with or without the live service, so
  // that stored recordings stay listed.
  server::Recordings& recordingService() { return *rec_; }
  // The drone telemetry of the streams (the registry's metadata hook).
  UASTelemetry& uas() { return *uas_; }

  // The number of published streams and the sum of their readers.
  std::pair<int64_t, int64_t> counts() const;

 private:
  // The packagers of streams that ended, by path, until they are forgotten;
  // at most kMaxEnded, the soonest forgotten going first.
  struct EndedStreams {
    static constexpr std::size_t kMaxEnded = 64;
    struct Entry {
      std::shared_ptr<media::Live> live;
      std::chrono::steady_clock::time_point until;
    };
    std::mutex mu;
    std::map<std::string, Entry, std::less<>> byPath;
    void add(const std::shared_ptr<media::Live>& live, std::chrono::milliseconds keep);
    std::shared_ptr<media::Live> find(std::string_view path);
    void pruneLocked(std::chrono::steady_clock::time_point now);
  };
  std::chrono::milliseconds endedKeep() const;

  struct SourceState {
    mutable std::mutex mu;
    std::string err;
  };
  void onPublish(const std::shared_ptr<media::Stream>& s);
  void onUnpublish(const std::shared_ptr<media::Stream>& s);
  void startVideoSource(const VideoSource& src);
  void feedWork(std::function<void()> fn);
  std::string urlHost(const Request* r) const;

  LiveVideoDeps d_;
  std::shared_ptr<media::Registry> reg_;
  std::unique_ptr<media::Server> srv_;
  std::unique_ptr<media::RTMPServer> rtmp_;
  bool running_ = false;
  bool rtspUp_ = false, rtspsUp_ = false;
  std::shared_ptr<EndedStreams> ended_ = std::make_shared<EndedStreams>();
  std::unique_ptr<server::Recordings> rec_;
  std::unique_ptr<UASTelemetry> uas_;

  mutable std::mutex srcMu_;
  std::map<std::string, std::shared_ptr<SourceState>, std::less<>> sources_;
  // Feed writes run one after another off the network threads, in the
  // order the hooks asked for them.
  std::mutex workMu_;
  std::vector<std::function<void()>> work_;
  bool working_ = false;
};

// The retry waits of a camera source: 1, 2, 4 ... units up to 60, and one
// unit again after an attempt that lasted over a minute.
struct SourceBackoff {
  std::chrono::milliseconds unit{1000};
  std::chrono::milliseconds next = unit;
  // The wait after an attempt of that length; the following one doubles.
  std::chrono::milliseconds after(std::chrono::steady_clock::duration lasted) {
    auto wait = lasted > 60 * unit ? unit : next;
    next = std::min<std::chrono::milliseconds>(wait * 2, 60 * unit);
    return wait;
  }
};

// The text with the URL's password (decoded and as written) replaced by
// "***"; a URL that does not parse loses what looks like its user information.
std::string scrubPassword(std::string_view text, std::string_view url);

}  // namespace kelb::server
