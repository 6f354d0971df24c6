// Video on a running server: the feed store, the live video service with
// its listeners and sources, the TAK video connection routes and the
// dashboard's stream routes.
#include <openssl/ssl.h>

#include "media/registry.hpp"
#include "pki/handles.hpp"
#include "pki/tls.hpp"
#include "server/core/server.hpp"
#include "server/frame/config.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/listen.hpp"
#include "server/video/feeds.hpp"
#include "server/video/live_video.hpp"
#include "server/video/recording.hpp"

namespace kelb::server {

// Opens the video feed store, builds the live video service on top of it and registers the routes
// of both. openVideos has to come first, because it fills videos_ and live_, which the other
// functions test and use. The service reaches the configuration, the directory and the server
// certificate through callbacks, so it looks them up when it needs them. Handlers and stoppers
// borrow from the two members, which must stay in place until those are gone.
Status Server::openVideos() {
  auto v = Videos::OpenVideos(dataDir_, {.log = [this](std::string_view m) {
                                log_.Warn("video feed store notice", {{"err", m}});
                              }});
  // On failure neither member is set, so the later functions find nothing to start, close or
  // route.
  if (!v) return std::unexpected(v.error());
  videos_ = std::move(*v);
  LiveVideoDeps d;
  d.rt = rt_.get();
  d.log = log_;
  d.config = [this] { return Config(); };
  d.videos = videos_.get();
  d.mask = [this](const std::vector<std::string>& names) { return dir_->Mask(names); };
  d.identityGroups = [this](const IdentityPtr& id) { return dir_->identityGroups(id); };
  // A device enrolled by QR code knows no password but its enrollment code.
  d.checkPassword = [this](std::string_view address, std::string_view user, std::string_view password) {
    return dir_->CheckPassword(address, user, password, PasswordUse::Enrollment);
  };
  // No value means that there is no such user, while an empty list is a user without groups; the
  // two must stay apart.
  d.userGroups = [this](std::string_view user) -> std::optional<std::vector<std::string>> {
    auto u = dir_->User(user);
    if (!u) return std::nullopt;
    return std::move(u->in);
  };
  d.listen = [this](int64_t port) { return listenTCPOn("", port); };
  // Each call makes a new context and loads the certificate again. If that fails, the shared
  // pointer frees the unfinished context.
  d.tls = [this]() -> Result<std::shared_ptr<pki::SslContext>> {
    auto ctx = std::make_shared<pki::SslContext>(SSL_CTX_new(TLS_server_method()));
    if (!*ctx) return Fail("video: cannot make a TLS context");
    SSL_CTX_set_min_proto_version(ctx->native(), TLS1_2_VERSION);
    if (auto st = pki::UseServerCert(ctx->native(), pki_); !st) return std::unexpected(st.error());
    return ctx;
  };
  d.blocking = [this](std::function<void()> fn) { goBlocking("live video feed", std::move(fn)); };
  d.stop = &context();
  d.tasks = &tasks();
  // Zero leaves the value that LiveVideoDeps already holds; only a positive time replaces it. The
  // same goes for the next two settings.
  if (videoBackoff_.count() > 0) d.backoffUnit = videoBackoff_;
  if (liveIdle_.count() > 0) d.liveIdle = liveIdle_;
  if (tsSilence_.count() > 0) d.tsSilence = tsSilence_;
  d.dataDir = dataDir_;
  d.publish = [this](cot::Event ev, const std::vector<std::string>& groups) {
    // Without groups the event takes the plain Publish, not PublishTo with an empty list.
    if (groups.empty()) return Publish(std::move(ev));
    PublishTo(std::move(ev), groups);
  };
  live_ = std::make_unique<LiveVideo>(std::move(d));
  return Ok();
}

void Server::closeVideos() {
  // Closes the feed store alone; the live service has its own closing call, tracked in
  // startLiveVideo.
  if (videos_) videos_->Close();
}

Status Server::startLiveVideo() {
  if (!live_) return Ok();
  live_->Start();
  // Start returns nothing, so Running tells whether there is something to close. The recording
  // stopper below is added either way.
  if (live_->Running()) track([this] { live_->Close(); });
  // Open segments are finished before the general wait for tasks, which
  // is too short for copying a long segment.
  addStopper([this] { live_->recordingService().HaltAll(std::chrono::seconds(60)); });
  return Ok();
}

void Server::expireRecordings() {
  if (live_) live_->recordingService().expireRecordings();
}

void Server::videoRoutes(RouteTable& t) {
  // openVideos sets videos_ and live_ in the same call, so this one test also covers the use of
  // live_ below.
  if (!videos_) return;
  RouteAdders add = t.adders();
  VideoRouteDeps d;
  d.videos = videos_.get();
  d.mask = [this](const std::vector<std::string>& names) { return dir_->Mask(names); };
  d.identityGroups = [this](const IdentityPtr& id) { return dir_->identityGroups(id); };
  d.log = log_;
  videoFeedRoutes(std::move(d), add);
  LiveVideo* live = live_.get();
  add.user("GET /api/video/streams", [live](Request& r, Response& w) { live->apiStreams(r, w); },
           {.name = "apiStreams", .summary = "List live video streams and configured sources"});
  add.admin("DELETE /api/video/streams/{rest...}",
            [live](Request& r, Response& w) { live->apiStreamStop(r, w); },
            {.name = "apiStreamStop", .summary = "Stop a live video stream"});
  add.user("GET /api/video/live/{rest...}", [live](Request& r, Response& w) { live->apiLiveStream(r, w); },
           {.name = "apiLiveStream", .summary = "Watch a live stream as HLS or progressive MP4"});
  // Part of the live service, not a separate object: this pointer is good only as long as live_
  // is.
  Recordings* rec = &live->recordingService();
  add.user("GET /api/video/recordings", [rec](Request& r, Response& w) { rec->apiRecordings(r, w); },
           {.name = "apiRecordings", .summary = "List recordings", .blocking = true});
  add.user("GET /api/video/recordings/{rest...}", [rec](Request& r, Response& w) { rec->apiRecording(r, w); },
           {.name = "apiRecording", .summary = "Download a recording", .blocking = true});
  add.user("DELETE /api/video/recordings/{rest...}",
           [rec](Request& r, Response& w) { rec->apiRecordingDelete(r, w); },
           {.name = "apiRecordingDelete", .summary = "Delete a recording", .blocking = true});
  add.admin("POST /api/video-record/{rest...}",
            [live, rec](Request& r, Response& w) {
              // The registry is asked only while the service runs, and null is passed otherwise.
              // The flag goes along so that the handler can tell a stopped service from a stream
              // that was not found.
              rec->apiRecordStart(r, w, live->Running() ? live->Registry().Get(r.pathValue("rest")) : nullptr,
                                  live->Running());
            },
            {.name = "apiRecordStart", .summary = "Start recording a live stream"});
  add.admin("DELETE /api/video-record/{rest...}",
            [live, rec](Request& r, Response& w) { rec->apiRecordStop(r, w, live->Running()); },
            {.name = "apiRecordStop", .summary = "Stop recording a live stream"});
}

}  // namespace kelb::server
