// The FreeTAKServer-compatible API of the API port over the server's hub,
// directory and stores.
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/client.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

std::shared_ptr<RouteTable> Server::FTSRoutes() {
  auto d = std::make_shared<FtsDeps>();
  d->hub = hub_.get();
  d->dir = dir_.get();
  d->config = [this] { return Config(); };
  d->apiClient = [this] { return apiClient(); };
  d->serverUID = [this] { return UID(); };
  d->repeated = [this] { return RepeatedMessages(); };
  d->videos = [this] { return VideoFeeds(); };
  d->log = log_;
  return ftsRoutes(std::move(d));
}

}  // namespace kelb::server
