// Video on a running server: the feed store, the live video service with
// its listeners and sources, the TAK video connection routes and the
// dashboard's stream routes.
#include <openssl/ssl.h>

#include "pki/handles.hpp"
#include "pki/tls.hpp"
#include "server/config.hpp"
#include "server/core/server.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/listen.hpp"
#include "server/video/feeds.hpp"
#include "server/video/live_video.hpp"

namespace kelb::server {

Status Server::openVideos() {
  auto v = Videos::OpenVideos(dataDir_, {.log = [this](std::string_view m) {
                                log_.Warn("video feed store notice", {{"err", m}});
                              }});
  if (!v) return std::unexpected(v.error());
  videos_ = std::move(*v);
  LiveVideoDeps d;
  d.rt = rt_.get();
  d.log = log_;
  d.config = [this] { return Config(); };
  d.videos = videos_.get();
  d.mask = [this](const std::vector<std::string>& names) { return dir_->Mask(names); };
  d.anonymous = [this] { return dir_->Anonymous(); };
  d.identityGroups = [this](const IdentityPtr& id) { return dir_->identityGroups(id); };
  d.checkPassword = [this](std::string_view address, std::string_view user, std::string_view password) {
    return dir_->CheckPassword(address, user, password, PasswordUse::SignIn);
  };
  d.listen = [this](int64_t port) { return listenTCPOn("", port); };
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
  if (videoBackoff_.count() > 0) d.backoffUnit = videoBackoff_;
  live_ = std::make_unique<LiveVideo>(std::move(d));
  return Ok();
}

void Server::closeVideos() {
  if (videos_) videos_->Close();
}

Status Server::startLiveVideo() {
  if (!live_) return Ok();
  live_->Start();
  if (live_->Running()) track([this] { live_->Close(); });
  return Ok();
}

void Server::videoRoutes(RouteTable& t) {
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
}

}  // namespace kelb::server
