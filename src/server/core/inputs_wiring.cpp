// The extra TAK listeners of the running server: started in the step
// "feeds and inputs" after the data feeds, reconciled after every change of
// `inputs`, and the TAK input API.
#include "server/core/server.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/http/routes.hpp"
#include "server/inputs/inputs.hpp"
#include "server/inputs/routes.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

Inputs& Server::InputSet() {
  std::call_once(inputsOnce_, [this] {
    InputDeps d;
    d.rt = rt_.get();
    d.log = log_;
    d.hub = hub_.get();
    d.dir = dir_.get();
    d.streams = streams_.get();
    d.config = [this] { return Config(); };
    d.dataFeeds = [this] { return Feeds().allDataFeeds(); };
    // QUIC inputs join here once the QUIC transport exists (d.quic).
    inputs_ = std::make_unique<Inputs>(std::move(d));
  });
  return *inputs_;
}

void Server::syncInputs() {
  InputSet().syncInputs();
}

Status Server::startInputs() {
  Inputs& in = InputSet();
  in.setStarted();
  in.syncInputs();
  return Ok();
}

void Server::inputRoutes(RouteTable& t) {
  InputRoutes(t.adders(),
              InputRouteDeps{.inputs = &InputSet(),
                             .config = [this] { return Config(); },
                             .updateConfig =
                                 [this](const std::function<Status(kelb::server::Config&)>& edit) {
                                   return UpdateConfig(edit);
                                 }});
}

}  // namespace kelb::server
