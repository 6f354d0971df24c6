// The update area: made on first use, with the server's clock and a
// transport whose requests end when the server stops; a finished install
// asks the serve loop to stop a second later, after its reply has gone out.
#include "server/core/server.hpp"
#include "server/runtime/runtime.hpp"
#include "server/updates/transport.hpp"
#include "server/updates/updates.hpp"

namespace kelb::server {

Updates& Server::UpdateArea() {
  std::call_once(updatesOnce_, [this] {
    UpdateDeps d;
    d.version = version_;
    d.log = log_;
    d.config = [this] { return Config(); };
    d.now = [this] { return WallNow(); };
    d.transport = [this](std::chrono::seconds limit) {
      return updateTransport(limit, [this] { return rt_->stop().Fired(); });
    };
    d.exitSoon = [this] {
      // Without a started runtime no serve loop waits (an in-process server
      // of the command line): the request is only noted.
      if (!startRan_) {
        RequestUpdateExit();
        return;
      }
      afterDelay(std::chrono::seconds(1), "update exit", [this] { RequestUpdateExit(); });
    };
    updates_ = std::make_shared<Updates>(std::move(d));
  });
  return *updates_;
}

}  // namespace kelb::server
