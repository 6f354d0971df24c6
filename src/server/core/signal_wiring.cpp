// The prekey directory and the chat file transfers: their two stores in the
// store table and their routes.
#include "server/core/server.hpp"
#include "server/devices/devices.hpp"
#include "server/files/files.hpp"
#include "server/http/routes.hpp"
#include "server/frame/reply.hpp"
#include "server/signal/signal.hpp"

namespace kelb::server {

// Opens and closes the two stores and passes them to their routes through SignalDeps. A store is
// moved into the server only once it has opened, so closing one that never opened does nothing.
// The routes borrow raw pointers, so the stores must be open before signalRoutes runs and must
// stay in place while the routes are in use.
Status Server::openSignal() {
  auto st = SignalStore::Open(dataDir_);
  if (!st) return std::unexpected(st.error());
  signal_ = std::move(*st);
  handouts_ = std::make_unique<HandoutLimiter>();
  return Ok();
}

void Server::closeSignal() {
  if (signal_) signal_->Close();
}

Status Server::openXMPP() {
  auto st = XmppStore::Open(dataDir_);
  if (!st) return std::unexpected(st.error());
  xmpp_ = std::move(*st);
  return Ok();
}

void Server::closeXMPP() {
  if (xmpp_) xmpp_->Close();
}

void Server::signalRoutes(RouteTable& t) {
  if (!signal_ || !xmpp_) return;
  SignalDeps d;
  d.signal = signal_.get();
  d.xmpp = xmpp_.get();
  d.limiter = handouts_.get();
  kelb::server::Devices* devices = DeviceRegister();
  // A missing register and an unknown uid give the same answer, an empty string.
  d.deviceUser = [devices](std::string_view uid) -> std::string {
    if (!devices) return {};
    auto dev = devices->Get(uid);
    return dev ? dev->user : std::string();
  };
  d.uploadLimit = [this] { return uploadLimit(*Config()); };
  d.clientAddress = [](const Request& r) { return requestIP(r, r.remote); };
  d.now = [] { return cot::Now(); };
  signalXMPPRoutes(t.adders(), d);
}

}  // namespace kelb::server
